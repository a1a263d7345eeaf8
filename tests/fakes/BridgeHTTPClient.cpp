/*
 * Drives a loopback connection at the byte level. Both constructors hand a socket to
 * connectSocket, which keeps it only once it is connected. receiveMore appends whatever arrives to
 * _pending, and readReply cuts one reply at a time from its front, so the bytes of a following
 * reply wait there for the next call. The static helpers build request text or split a reply and
 * touch no connection.
 */
#include "BridgeHTTPClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

BridgeHTTPClient::BridgeHTTPClient(int port) {
  connectSocket(QNUniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), port);
}

BridgeHTTPClient::BridgeHTTPClient(int port, uid_t owner) {
  // A new socket belongs to the file-system uid of the thread that makes it,
  // which setfsuid changes for that thread alone.
  QNUniqueFd fd;
  std::thread([&fd, owner] {
    const auto previous = static_cast<uid_t>(::setfsuid(owner));
    fd = QNUniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ::setfsuid(previous);
  }).join();
  connectSocket(std::move(fd), port);
}

void BridgeHTTPClient::connectSocket(QNUniqueFd fd, int port) {
  if (!fd) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return;
  _fd = std::move(fd);
}

void BridgeHTTPClient::reset() {
  // Lingering switched on with a time of zero makes the close drop unsent data and send RST
  // instead of FIN, so the option has to be set before the descriptor is closed.
  const linger abort{1, 0};
  (void)setsockopt(_fd.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  _fd.reset();
}

bool BridgeHTTPClient::send(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // The kernel may take fewer bytes than offered, so each turn resumes at `sent`. MSG_NOSIGNAL
    // turns a closed peer into an error return; without it SIGPIPE could end the test process.
    const ssize_t n = ::send(_fd.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool BridgeHTTPClient::receiveMore(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Computed anew on each turn, so interrupted polls cannot stretch the wait. A rest below one
    // millisecond truncates to zero and counts as timed out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{_fd.get(), POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char chunk[4096];
    const ssize_t n = ::recv(_fd.get(), chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    _pending.append(chunk, static_cast<size_t>(n));
    return true;
  }
}

std::optional<std::string> BridgeHTTPClient::readReply(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t headEnd;
  while ((headEnd = _pending.find("\r\n\r\n")) == std::string::npos) {
    if (!receiveMore(deadline)) return std::nullopt;
  }
  headEnd += 4;
  size_t length = 0;
  const size_t field = _pending.find("\r\nContent-Length: ");
  // A match past the head belongs to the content and is ignored. Without the header the length
  // stays zero, and the reply ends at its empty line.
  if (field != std::string::npos && field < headEnd) {
    // 18 is the length of the searched text, its CR LF included, so parsing starts right at the
    // value. strtoul stops at the next CR: "Content-Length: 42" gives 42.
    length = std::strtoul(_pending.c_str() + field + 18, nullptr, 10);
  }
  while (_pending.size() < headEnd + length) {
    if (!receiveMore(deadline)) return std::nullopt;
  }
  std::string reply = _pending.substr(0, headEnd + length);
  _pending.erase(0, headEnd + length);
  return reply;
}

bool BridgeHTTPClient::waitForClose(std::string& received, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // Copied, not cleared: `received` also holds bytes left over from earlier reads, and a later
      // readReply can still consume them.
      received = _pending;
      return false;
    }
    pollfd entry{_fd.get(), POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A poll that timed out goes back to the top, where the spent deadline ends the wait.
    if (ready == 0) continue;
    char chunk[4096];
    const ssize_t n = ::recv(_fd.get(), chunk, sizeof chunk, 0);
    if (n > 0) {
      _pending.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    received = _pending;
    return true;  // end of stream or a reset: the server is gone
  }
}

std::string BridgeHTTPClient::post(const std::string& body, const std::string& extraHeaders) {
  return "POST /vpn HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n" + extraHeaders +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string BridgeHTTPClient::methodCall(const std::string& name, const std::string& params) {
  return "<?xml version=\"1.0\"?>\r\n<methodCall><methodName>" + name + "</methodName><params>" +
         params + "</params></methodCall>";
}

std::string BridgeHTTPClient::stringParam(const std::string& value) {
  return "<param><value><string>" + value + "</string></value></param>";
}

std::string BridgeHTTPClient::intParam(int value) {
  return "<param><value><int>" + std::to_string(value) + "</int></value></param>";
}

std::string BridgeHTTPClient::contentOf(const std::string& reply) {
  const size_t at = reply.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : reply.substr(at + 4);
}
