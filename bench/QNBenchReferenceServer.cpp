// The yardstick the daemon's HTTP exchange is measured against: the plainest
// server that does the same job on the same model, one thread per connection.
// Each thread reads 4 KiB at a time into a buffer it keeps, finds the end of
// the header block and the Content-Length body behind it, and answers every
// request with one send of the fixed reply bytes read from a file at start
// (scripts/bench captures them from the daemon, so both servers send the same
// bytes). No parsing beyond that, no logging, no limits: whatever the daemon
// spends above this is the price of its own code.
//
//   qn-bench-refserver ADDRESS PORT REPLY_FILE [READY_FILE]
//
// READY_FILE is created once the socket listens. The server runs until it is
// signalled.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>

namespace {

constexpr size_t kReadSize = 4096;
constexpr int kListenBacklog = 128;

std::string gReply;

// The body length a header block announces; 0 when it names none.
size_t contentLength(std::string_view head) {
  constexpr std::string_view kName = "\r\nContent-Length:";
  const auto at = head.find(kName);
  if (at == std::string_view::npos) return 0;
  return std::strtoul(head.data() + at + kName.size(), nullptr, 10);
}

bool sendAll(int fd, const std::string& text) {
  size_t offset = 0;
  while (offset < text.size()) {
    const ssize_t sent = ::send(fd, text.data() + offset, text.size() - offset, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    offset += static_cast<size_t>(sent);
  }
  return true;
}

void serveConnection(int fd) {
  std::string pending;
  char chunk[kReadSize];
  for (;;) {
    const auto headEnd = pending.find("\r\n\r\n");
    if (headEnd != std::string::npos) {
      const size_t total =
          headEnd + 4 + contentLength(std::string_view(pending).substr(0, headEnd + 2));
      if (pending.size() >= total) {
        if (!sendAll(fd, gReply)) break;
        pending.erase(0, total);
        continue;
      }
    }
    const ssize_t received = ::recv(fd, chunk, sizeof chunk, 0);
    if (received < 0 && errno == EINTR) continue;
    if (received <= 0) break;
    pending.append(chunk, static_cast<size_t>(received));
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    std::fprintf(stderr, "usage: qn-bench-refserver ADDRESS PORT REPLY_FILE [READY_FILE]\n");
    return 2;
  }
  std::ifstream replyFile(argv[3], std::ios::binary);
  gReply.assign(std::istreambuf_iterator<char>(replyFile), std::istreambuf_iterator<char>());
  if (!replyFile || gReply.empty()) {
    std::fprintf(stderr, "qn-bench-refserver: cannot read the reply from %s\n", argv[3]);
    return 1;
  }

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
  if (inet_pton(AF_INET, argv[1], &address.sin_addr) != 1) {
    std::fprintf(stderr, "qn-bench-refserver: not an IPv4 address: %s\n", argv[1]);
    return 2;
  }
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  if (listener < 0 || setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, kListenBacklog) != 0) {
    std::perror("qn-bench-refserver: listen");
    return 1;
  }
  if (argc == 5) {
    std::ofstream ready(argv[4]);
    if (!ready) {
      std::perror("qn-bench-refserver: ready file");
      return 1;
    }
  }
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::perror("qn-bench-refserver: accept");
      return 1;
    }
    // As the daemon does for its connections: each reply leaves in one segment at once.
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread(serveConnection, fd).detach();
  }
}
