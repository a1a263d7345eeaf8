// A connected Unix stream socket pair for feeding a reader that wants a
// descriptor. Both ends close-on-exec; closed on destruction.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

class QNFuzzSocketPair {
 public:
  QNFuzzSocketPair() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, _fds) != 0) {
      std::perror("socketpair");
      std::abort();
    }
    // Room for the largest input in one go, so feeding never blocks.
    int size = 1 << 20;
    ::setsockopt(_fds[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(_fds[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  ~QNFuzzSocketPair() {
    closeReader();
    closeFeeder();
  }
  QNFuzzSocketPair(const QNFuzzSocketPair&) = delete;
  QNFuzzSocketPair& operator=(const QNFuzzSocketPair&) = delete;

  // The end the code under test reads.
  int reader() const { return _fds[0]; }
  // The end the harness writes to and drains.
  int feeder() const { return _fds[1]; }
  // Hands the reading end to an owner that closes it.
  int releaseReader() {
    const int fd = _fds[0];
    _fds[0] = -1;
    return fd;
  }

  // Writes everything, then ends the stream in that direction, so a reader
  // sees the end of input instead of waiting for more.
  void feedAndFinish(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
      const ssize_t sent = ::send(_fds[1], bytes, size, MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) break;
      bytes += sent;
      size -= static_cast<std::size_t>(sent);
    }
    ::shutdown(_fds[1], SHUT_WR);
  }

  // Reads and discards whatever the code under test sent so far.
  std::size_t drain() {
    char scratch[16384];
    std::size_t total = 0;
    for (;;) {
      const ssize_t got = ::recv(_fds[1], scratch, sizeof scratch, MSG_DONTWAIT);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return total;
      total += static_cast<std::size_t>(got);
    }
  }

  void closeReader() {
    if (_fds[0] >= 0) ::close(_fds[0]);
    _fds[0] = -1;
  }
  void closeFeeder() {
    if (_fds[1] >= 0) ::close(_fds[1]);
    _fds[1] = -1;
  }

 private:
  int _fds[2] = {-1, -1};
};
