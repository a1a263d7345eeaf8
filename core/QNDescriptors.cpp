/*
 * Creates sockets, accepted connections and wake pipes whose descriptors are closed on exec, and
 * waits for a descriptor to become ready. Where the configuration offers atomic flags, the
 * creating call sets close-on-exec itself; otherwise a second fcntl step does, and a descriptor
 * that fails it is closed. Nothing here keeps state between calls.
 */
#include "QNDescriptors.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "QNConfig.h"

namespace QNDescriptors {

namespace {

[[maybe_unused]] bool setCloseOnExec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

// Hands `fd` out once it is close-on-exec; otherwise closes it keeping the
// errno of the failure that made us give it up.
[[maybe_unused]] int closeOnExecOrGiveUp(QNUniqueFd fd) {
  // An empty `fd` skips the flag step, so errno from the failed socket or accept call stays as it
  // was.
  if (fd && !setCloseOnExec(fd.get())) {
    const int error = errno;
    fd.reset();
    errno = error;
    return -1;
  }
  return fd.release();
}

}  // namespace

int socket(int domain, int type) {
#if QN_HAVE_SOCK_CLOEXEC
  return ::socket(domain, type | SOCK_CLOEXEC, 0);
#else
  return closeOnExecOrGiveUp(QNUniqueFd(::socket(domain, type, 0)));
#endif
}

int accept(int listening) {
#if QN_HAVE_ACCEPT4
  return ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
#else
  return closeOnExecOrGiveUp(QNUniqueFd(::accept(listening, nullptr, nullptr)));
#endif
}

std::optional<WakePipe> wakePipe() {
  int fds[2];
#if QN_HAVE_PIPE2
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  WakePipe pipe{QNUniqueFd(fds[0]), QNUniqueFd(fds[1])};
#else
  if (::pipe(fds) != 0) return std::nullopt;
  // Both ends get an owner before the first check, so each early return below closes them.
  WakePipe pipe{QNUniqueFd(fds[0]), QNUniqueFd(fds[1])};
  if (!setCloseOnExec(fds[0]) || !setCloseOnExec(fds[1])) return std::nullopt;
#endif
  // Only the write end becomes non-blocking: a writer facing a full pipe gets an error instead of
  // waiting.
  const int flags = ::fcntl(pipe.writeEnd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(pipe.writeEnd.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return std::nullopt;
  return pipe;
}

WaitResult waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    int wait = -1;
    if (deadline != kNoDeadline) {
      const auto now = std::chrono::steady_clock::now();
      // Rounded up, so that a wait never ends before its deadline.
      const auto left = deadline <= now
                            ? 0
                            : std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      // With 2.3 ms left, `wait` is 3; a deadline already past gives 0, which still polls once.
      wait = static_cast<int>(left > INT_MAX ? INT_MAX : left);
    }
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, wait);
    // A hang-up or socket error also counts as Ready, leaving the caller's next read or write to
    // report it.
    if (ready > 0) return (entry.revents & POLLNVAL) != 0 ? WaitResult::Failed : WaitResult::Ready;
    if (ready == 0) {
      // A wait cut to INT_MAX milliseconds can run out before the deadline, so the loop goes round
      // again.
      if (wait > 0 && std::chrono::steady_clock::now() < deadline) continue;
      return WaitResult::TimedOut;
    }
    // After a signal the time left is computed afresh, so interruptions don't lengthen the wait.
    if (errno != EINTR) return WaitResult::Failed;
  }
}

}  // namespace QNDescriptors
