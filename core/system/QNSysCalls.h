// The system calls of the sockets, the IPC channel and the service, and the
// loops every caller would otherwise write around them: descriptors opened
// close-on-exec from the start, retrying an interrupted call, the readiness
// wait with a deadline, the blocking mode, sending all of a buffer before a
// deadline, writing all of a buffer, naming a Unix-domain socket, and the text
// of an error number.
//
// Every call that reads, writes, waits or switches a mode goes through one
// table of function pointers (`Table`), normally the operating system's own.
// Tests install another with `ScopedTable` to inject interruptions, refusals
// and short transfers on a chosen call (tests/fakes/FaultySysCalls.h); the
// program never replaces it. The table is read atomically on every call, so
// an installed table is seen by every thread's next call; its installer keeps
// it alive until the guard has put the previous one back.
//
// Failures: a function that returns -1 or a failed result leaves errno as the
// failing call set it. Thread-safe: nothing here keeps state beyond the table
// pointer, and errorText is safe on any thread (strerror is not).
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "QNUniqueFd.h"

namespace QNSysCalls {

// ---- the table --------------------------------------------------------------

// The calls the functions below make. The status-flag entries are fcntl(2)'s
// F_GETFL and F_SETFL.
struct Table {
  int (*poll)(pollfd* entries, nfds_t count, int timeoutMilliseconds);
  ssize_t (*send)(int fd, const void* data, size_t size, int flags);
  ssize_t (*recv)(int fd, void* into, size_t size, int flags);
  ssize_t (*read)(int fd, void* into, size_t size);
  ssize_t (*write)(int fd, const void* data, size_t size);
  int (*getStatusFlags)(int fd);
  int (*setStatusFlags)(int fd, int flags);
  int (*connect)(int fd, const sockaddr* address, socklen_t length);
};

// The operating system's calls.
[[nodiscard]] const Table& systemTable();
// The table in use now.
[[nodiscard]] const Table& current();

// Puts `table` in use for its lifetime and the previous table back afterwards.
// Guards are meant to nest on one thread (a test's), not to overlap from two.
class ScopedTable {
 public:
  explicit ScopedTable(const Table& table);
  ~ScopedTable();
  ScopedTable(const ScopedTable&) = delete;
  ScopedTable& operator=(const ScopedTable&) = delete;

 private:
  const Table* _previous;
};

// ---- descriptors ------------------------------------------------------------

// A socket(2) of `domain` and `type`, close-on-exec; -1 with errno on failure.
[[nodiscard]] int socket(int domain, int type);
// accept(2) on `listening`, without the peer's address, close-on-exec; -1 with
// errno on failure (an interruption included: the accept loop decides).
[[nodiscard]] int accept(int listening);

// A wake-up pipe, close-on-exec. The write end is non-blocking, so that a
// wake-up can never block whoever sends it.
struct WakePipe {
  QNUniqueFd readEnd;
  QNUniqueFd writeEnd;
};
// Nothing on failure, with nothing left open.
[[nodiscard]] std::optional<WakePipe> wakePipe();

enum class Blocking { Yes, No };
// Switches O_NONBLOCK on `fd`; false when the flags cannot be read or set.
[[nodiscard]] bool setBlocking(int fd, Blocking mode);

// ---- single calls, interruptions retried ------------------------------------

// Calls `call` again for as long as it fails with EINTR, and returns what the
// last call returned. Only for calls that may be repeated as they are.
template <typename Call>
auto retryInterrupted(Call&& call) -> decltype(call()) {
  for (;;) {
    const auto result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

// read(2), write(2), send(2) and recv(2) through the table, an interruption
// retried. A send never raises SIGPIPE where the platform can say so
// (MSG_NOSIGNAL): a peer that has gone is an EPIPE, not the end of the program.
[[nodiscard]] ssize_t read(int fd, void* into, size_t size);
[[nodiscard]] ssize_t write(int fd, const void* data, size_t size);
[[nodiscard]] ssize_t send(int fd, const void* data, size_t size, int flags);
[[nodiscard]] ssize_t receive(int fd, void* into, size_t size, int flags);
// connect(2) through the table, once: an interrupted connect goes on in the
// background, and what a second call would say depends on the kind of socket.
[[nodiscard]] int connect(int fd, const sockaddr* address, socklen_t length);
// poll(2) through the table, once, for callers that wait on several
// descriptors and decide themselves what an interruption means.
[[nodiscard]] int poll(pollfd* entries, nfds_t count, int timeoutMilliseconds);

// Writes all of `data` to the blocking descriptor `fd`, going on after short
// writes and interruptions; false on an error (errno set) or a write that
// takes nothing (errno untouched).
[[nodiscard]] bool writeAll(int fd, std::string_view data);

// ---- waits ------------------------------------------------------------------

// A deadline that never comes: the wait has no time limit.
inline constexpr std::chrono::steady_clock::time_point kNoDeadline =
    std::chrono::steady_clock::time_point::max();

// Now plus `timeout`, cut to a century (milliseconds::max() means "as long as
// it takes") instead of overflowing the clock; a negative timeout is now.
[[nodiscard]] std::chrono::steady_clock::time_point deadlineAfter(
    std::chrono::milliseconds timeout);

enum class WaitResult { Ready, TimedOut, Failed };

// Waits until `fd` shows one of the poll(2) `events` or reports an error or a
// hang-up (which the next read or write then reports itself): Ready. TimedOut
// when `deadline` passes first; a deadline that has already passed looks once
// without waiting. Failed when the wait fails or `fd` is no open descriptor. An
// interruption waits on for the time that is left.
[[nodiscard]] WaitResult waitFor(int fd, short events,
                                 std::chrono::steady_clock::time_point deadline);
// The same wait on several descriptors: how many show something (their
// `revents` say what), 0 when the deadline passes first, -1 when the wait fails.
[[nodiscard]] int waitForAny(pollfd* entries, nfds_t count,
                             std::chrono::steady_clock::time_point deadline);

// ---- whole transfers --------------------------------------------------------

enum class TransferResult { Done, Failed, TimedOut };

// Sends all of `size` bytes in pieces of at most `pieceSize`, none of which
// waits in the kernel, so that the mode of `fd` does not matter: a full socket
// is waited for until `deadline` (once it has passed, a look for room is all).
// A short send is taken up where it stopped. Done; Failed on an error (errno
// set), a send that takes nothing or a failed wait; TimedOut when the deadline
// passes with bytes left (how many went out is not said: the stream is no
// longer usable).
[[nodiscard]] TransferResult sendAll(int fd, const void* data, size_t size, size_t pieceSize,
                                     std::chrono::steady_clock::time_point deadline);

// ---- limits -----------------------------------------------------------------

// Raises the process's soft limit of open descriptors to its hard limit, so
// that every connection the hard limit allows can be held; the soft limit in
// force afterwards (0 when it cannot be read). A system or sandbox that
// refuses the change leaves the limit as it was.
std::uint64_t raiseDescriptorLimit();

// ---- addresses and errors ---------------------------------------------------

// The address of a Unix-domain socket at a path in the file system.
struct UnixAddress {
  sockaddr_un address;
  [[nodiscard]] const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address); }
  [[nodiscard]] static constexpr socklen_t size() { return sizeof(sockaddr_un); }
};
// Nothing when `path` is empty, holds a NUL (the address would name another
// file) or does not fit with the NUL that ends it.
[[nodiscard]] std::optional<UnixAddress> unixAddress(std::string_view path);

// The text of the errno value `error`, as strerror gives it, on any thread.
[[nodiscard]] std::string errorText(int error);

}  // namespace QNSysCalls
