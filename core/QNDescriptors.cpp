#include "QNDescriptors.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "QNConfig.h"

namespace QNDescriptors {

namespace {

[[maybe_unused]] bool setCloseOnExec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

// Closes `fd` keeping the errno of the failure that made us give it up.
[[maybe_unused]] int giveUp(int fd) {
  const int error = errno;
  ::close(fd);
  errno = error;
  return -1;
}

}  // namespace

int socket(int domain, int type) {
#if QN_HAVE_SOCK_CLOEXEC
  return ::socket(domain, type | SOCK_CLOEXEC, 0);
#else
  const int fd = ::socket(domain, type, 0);
  if (fd >= 0 && !setCloseOnExec(fd)) return giveUp(fd);
  return fd;
#endif
}

int accept(int listening) {
#if QN_HAVE_ACCEPT4
  return ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
#else
  const int fd = ::accept(listening, nullptr, nullptr);
  if (fd >= 0 && !setCloseOnExec(fd)) return giveUp(fd);
  return fd;
#endif
}

bool wakePipe(int fds[2]) {
#if QN_HAVE_PIPE2
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
#else
  if (::pipe(fds) != 0) return false;
  if (!setCloseOnExec(fds[0]) || !setCloseOnExec(fds[1])) {
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
  }
#endif
  const int flags = ::fcntl(fds[1], F_GETFL);
  if (flags < 0 || ::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK) != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
  }
  return true;
}

}  // namespace QNDescriptors
