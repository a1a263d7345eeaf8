// Descriptors opened close-on-exec from the start, so that a program the
// service launches never inherits a listening socket or a connection. Where the
// platform lacks the atomic forms (SOCK_CLOEXEC, accept4, pipe2) the flag is set
// right after, in one place. Also the one readiness wait of the library.
#pragma once

#include <chrono>
#include <optional>

#include "QNUniqueFd.h"

namespace QNDescriptors {

// A socket(2) of `domain` and `type`; -1 with errno on failure.
[[nodiscard]] int socket(int domain, int type);
// accept(2) on `listening`, without the peer's address; -1 with errno on failure.
[[nodiscard]] int accept(int listening);

// A wake-up pipe. The write end is non-blocking, so that a wake-up can never
// block whoever sends it.
struct WakePipe {
  QNUniqueFd readEnd;
  QNUniqueFd writeEnd;
};
// Nothing on failure, with nothing left open.
[[nodiscard]] std::optional<WakePipe> wakePipe();

// A deadline that never comes: the wait has no time limit.
inline constexpr std::chrono::steady_clock::time_point kNoDeadline =
    std::chrono::steady_clock::time_point::max();

enum class WaitResult { Ready, TimedOut, Failed };

// Waits until `fd` shows one of the poll(2) `events` or reports an error or a
// hang-up (which the next read or write then reports itself): Ready. TimedOut
// when `deadline` passes first; a deadline that has already passed looks once
// without waiting. Failed when the wait fails or `fd` is no open descriptor. An
// interruption waits on for the time that is left.
[[nodiscard]] WaitResult waitFor(int fd, short events,
                                 std::chrono::steady_clock::time_point deadline);

}  // namespace QNDescriptors
