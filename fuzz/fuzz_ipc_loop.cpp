// The IPC receive loop of a real server-mode endpoint, as a GUI client sees it:
// each input is sent on a fresh connection, whose every answer is read until
// the service closes it. The envelope check, reply matching, the delegate and
// the "INVALID" answer all run on outside bytes. After the close the client
// must no longer be registered.
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "QNFuzzCheck.h"
#include "QNLumetraIPC.h"
#include "QNLumetraIPCDelegate.h"

namespace {

// Accepts the command "accept" and answers "echo" with its content, so both
// delegate branches are reached.
class FuzzDelegate : public QNLumetraIPCDelegate {
 public:
  bool validateCommand(const std::string& command, const nlohmann::json&, QNLumetraIPC&) override {
    return command == "accept" || command == "echo";
  }
  std::optional<nlohmann::json> processCommand(const std::string& command,
                                               const nlohmann::json& data, int,
                                               QNLumetraIPC&) override {
    if (command == "echo") return data;
    return std::nullopt;
  }
};

struct Server {
  std::shared_ptr<FuzzDelegate> delegate = std::make_shared<FuzzDelegate>();
  std::shared_ptr<QNLumetraIPC> ipc;
  std::string path;

  Server() {
    char folder[] = "/tmp/qn-fuzz-ipc-XXXXXX";
    if (!::mkdtemp(folder)) std::abort();
    path = std::string(folder) + "/ipc.socket";
    ipc = QNLumetraIPC::ipcWithSocketPath(path, false);
    ipc->setDelegate(delegate);
    ipc->setReplyTimeout(std::chrono::milliseconds(200));
    ipc->startServerOnThread();
    QN_FUZZ_CHECK(ipc->waitUntilServing(std::chrono::seconds(5)), "the IPC server listens");
  }
};

Server& server() {
  // Lives for the process; only its socket file and folder are tidied at exit.
  static Server* instance = [] {
    auto* made = new Server;
    std::atexit([] {
      const std::string path = server().path;
      ::unlink(path.c_str());
      ::rmdir(path.substr(0, path.rfind('/')).c_str());
    });
    return made;
  }();
  return *instance;
}

int connectClient(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  QN_FUZZ_CHECK(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0,
                "the serving IPC server takes a connection");
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Server& s = server();
  const int fd = connectClient(s.path);

  // Write the input and read the answers at the same time: the service answers
  // each command before it reads the next frame.
  std::size_t sent = 0;
  bool writing = true;
  if (size == 0) {
    ::shutdown(fd, SHUT_WR);
    writing = false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  char scratch[16384];
  for (;;) {
    QN_FUZZ_CHECK(std::chrono::steady_clock::now() < deadline,
                  "the service ends a finished connection");
    pollfd entry{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    if (::poll(&entry, 1, 100) < 0 && errno != EINTR) std::abort();
    if (writing && (entry.revents & POLLOUT)) {
      const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) writing = false;
      if (sent == size) writing = false;
      if (!writing) ::shutdown(fd, SHUT_WR);
    }
    if (entry.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    }
  }
  ::close(fd);

  // The service shuts the connection down a moment before it unregisters it,
  // so the count may lag the close briefly, but not for long.
  const auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (s.ipc->clientCount() != 0) {
    QN_FUZZ_CHECK(std::chrono::steady_clock::now() < settle,
                  "a closed connection is no longer a client");
    std::this_thread::yield();
  }
  return 0;
}
