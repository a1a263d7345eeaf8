/*
 * Routes polls, transfers, connects and status-flag changes through the table gTable points to,
 * while opening descriptors and reading limits call the system directly. The single calls sit at
 * the bottom: read, write, send and receive retry interruptions, and poll and connect do not. The
 * waits build on poll and recompute the time left on each round. sendAll joins both layers, trying
 * to send first and waiting for room only after the socket has refused. Descriptors under
 * construction are held by QNUniqueFd, so an early return closes them.
 */
#include "QNSysCalls.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>

#include "QNConfig.h"

namespace QNSysCalls {

namespace {

#if QN_HAVE_MSG_NOSIGNAL
constexpr int kNoSignal = MSG_NOSIGNAL;
#else
// Zero changes nothing when send ORs it into the caller's flags.
constexpr int kNoSignal = 0;
#endif

int systemGetStatusFlags(int fd) { return ::fcntl(fd, F_GETFL); }
int systemSetStatusFlags(int fd, int flags) { return ::fcntl(fd, F_SETFL, flags); }

// The entries are positional and must follow the order of the fields in Table.
constexpr Table kSystemTable{
    ::poll, ::send, ::recv, ::read, ::write, systemGetStatusFlags, systemSetStatusFlags, ::connect,
};

// Holds a borrowed pointer, not a copy. The release on installing and the acquire in current()
// make a table's contents visible to a thread that sees its address.
std::atomic<const Table*> gTable{&kSystemTable};

[[maybe_unused]] bool setCloseOnExec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

// Hands `fd` out once it is close-on-exec; otherwise closes it keeping the
// errno of the failure that made us give it up.
[[maybe_unused]] int closeOnExecOrGiveUp(QNUniqueFd fd) {
  // A failed socket or accept arrives as -1, skips this block and leaves as -1 with its errno
  // untouched.
  if (fd && !setCloseOnExec(fd.get())) {
    const int error = errno;
    fd.reset();
    errno = error;
    return -1;
  }
  return fd.release();
}

// POSIX lets the two codes differ, so both are tested.
bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// Each GNU and XSI flavour of strerror_r is met by one of these: the GNU one
// may return a static string instead of filling the buffer, the XSI one fills
// it or fails.
[[maybe_unused]] std::string strerrorResult(const char* text, const char*) { return text; }
[[maybe_unused]] std::string strerrorResult(int failed, const char* buffer) {
  return failed == 0 ? std::string(buffer) : std::string();
}

}  // namespace

const Table& systemTable() { return kSystemTable; }

const Table& current() { return *gTable.load(std::memory_order_acquire); }

ScopedTable::ScopedTable(const Table& table)
    : _previous(gTable.exchange(&table, std::memory_order_acq_rel)) {}

// Guards must end in reverse order: if B was installed over A, B's end puts A back and A's end
// then restores what preceded it.
ScopedTable::~ScopedTable() { gTable.store(_previous, std::memory_order_release); }

// ---- descriptors ------------------------------------------------------------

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
  WakePipe pipe{QNUniqueFd(fds[0]), QNUniqueFd(fds[1])};
  // Both ends already have owners here, so failing on either one closes the two.
  if (!setCloseOnExec(fds[0]) || !setCloseOnExec(fds[1])) return std::nullopt;
#endif
  // Only the write end is switched; the read end keeps blocking mode.
  if (!setBlocking(pipe.writeEnd.get(), Blocking::No)) return std::nullopt;
  return pipe;
}

bool setBlocking(int fd, Blocking mode) {
  // One table serves both calls, so the flags are read and set through the same one even if
  // another is installed in between.
  const Table& calls = current();
  const int flags = calls.getStatusFlags(fd);
  if (flags < 0) return false;
  // The other status flags are carried over, since F_SETFL replaces the whole set.
  const int wanted = mode == Blocking::Yes ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
  return calls.setStatusFlags(fd, wanted) == 0;
}

// ---- single calls -----------------------------------------------------------

ssize_t read(int fd, void* into, size_t size) {
  // The table is looked up inside the lambda, so a retry uses whichever one is installed by then.
  return retryInterrupted([&] { return current().read(fd, into, size); });
}

ssize_t write(int fd, const void* data, size_t size) {
  return retryInterrupted([&] { return current().write(fd, data, size); });
}

ssize_t send(int fd, const void* data, size_t size, int flags) {
  return retryInterrupted([&] { return current().send(fd, data, size, flags | kNoSignal); });
}

ssize_t receive(int fd, void* into, size_t size, int flags) {
  return retryInterrupted([&] { return current().recv(fd, into, size, flags); });
}

int connect(int fd, const sockaddr* address, socklen_t length) {
  return current().connect(fd, address, length);
}

int poll(pollfd* entries, nfds_t count, int timeoutMilliseconds) {
  return current().poll(entries, count, timeoutMilliseconds);
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = QNSysCalls::write(fd, data.data(), data.size());
    if (written <= 0) return false;
    // If 4 of 10 bytes were taken, the next round offers the remaining 6.
    data.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

// ---- waits ------------------------------------------------------------------

std::chrono::steady_clock::time_point deadlineAfter(std::chrono::milliseconds timeout) {
  // The clamp comes before the addition, because adding a huge timeout to the clock's finer ticks
  // would overflow.
  constexpr std::chrono::milliseconds kLongest = std::chrono::hours(24 * 365 * 100);
  return std::chrono::steady_clock::now() +
         std::clamp(timeout, std::chrono::milliseconds::zero(), kLongest);
}

int waitForAny(pollfd* entries, nfds_t count, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // poll takes -1 as no time limit.
    int wait = -1;
    if (deadline != kNoDeadline) {
      const auto now = std::chrono::steady_clock::now();
      // Rounded up, so that a wait never ends before its deadline.
      const auto left = deadline <= now
                            ? 0
                            : std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      // poll's timeout is an int, so a longer wait is cut into slices: with 3,000,000,000 ms left,
      // the first one lasts 2,147,483,647 ms.
      wait = static_cast<int>(left > INT_MAX ? INT_MAX : left);
    }
    const int ready = QNSysCalls::poll(entries, count, wait);
    if (ready > 0) return ready;
    if (ready == 0) {
      // A slice that ran out before the deadline starts another round. A wait of 0 was the single
      // look and ends here.
      if (wait > 0 && std::chrono::steady_clock::now() < deadline) continue;
      return 0;
    }
    if (errno != EINTR) return -1;
  }
}

WaitResult waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  pollfd entry{fd, events, 0};
  const int ready = waitForAny(&entry, 1, deadline);
  // poll counts a descriptor that is not open as ready, marked POLLNVAL, so a positive count alone
  // does not mean success.
  if (ready > 0) return (entry.revents & POLLNVAL) != 0 ? WaitResult::Failed : WaitResult::Ready;
  return ready == 0 ? WaitResult::TimedOut : WaitResult::Failed;
}

// ---- whole transfers --------------------------------------------------------

TransferResult sendAll(int fd, const void* data, size_t size, size_t pieceSize,
                       std::chrono::steady_clock::time_point deadline) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    // MSG_DONTWAIT turns a full socket into an error return even in blocking mode, which keeps the
    // deadline in the hands of waitFor.
    const ssize_t sent = QNSysCalls::send(fd, bytes, std::min(size, pieceSize), MSG_DONTWAIT);
    if (sent == 0) return TransferResult::Failed;
    if (sent < 0) {
      if (!wouldBlock(errno)) return TransferResult::Failed;
      const WaitResult room = waitFor(fd, POLLOUT, deadline);
      if (room == WaitResult::TimedOut) return TransferResult::TimedOut;
      if (room != WaitResult::Ready) return TransferResult::Failed;
      // Nothing was sent, so the same bytes are offered again. If waitFor woke for an error or
      // hang-up, this send reports it.
      continue;
    }
    bytes += sent;
    size -= static_cast<size_t>(sent);
  }
  return TransferResult::Done;
}

// ---- addresses and errors ---------------------------------------------------

std::optional<UnixAddress> unixAddress(std::string_view path) {
  UnixAddress result{};
  result.address.sun_family = AF_UNIX;
  // Equality is refused too: a 108-byte sun_path holds at most 107 characters, and the zeroed
  // struct supplies the closing NUL.
  if (path.empty() || path.size() >= sizeof result.address.sun_path) return std::nullopt;
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  std::memcpy(result.address.sun_path, path.data(), path.size());
  return result;
}

std::uint64_t raiseDescriptorLimit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return 0;
  if (files.rlim_cur < files.rlim_max) {
    const rlim_t before = files.rlim_cur;
    files.rlim_cur = files.rlim_max;
    // On refusal the old value is put back, so that the limit returned is the one in force.
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0) files.rlim_cur = before;
  }
  return static_cast<std::uint64_t>(files.rlim_cur);
}

std::string errorText(int error) {
  char buffer[256];
  buffer[0] = '\0';
  // The return type of strerror_r, char* or int, selects the overload. An empty result falls
  // through to the numbered text below.
  std::string text = strerrorResult(strerror_r(error, buffer, sizeof buffer), buffer);
  return text.empty() ? "Unknown error " + std::to_string(error) : text;
}

}  // namespace QNSysCalls
