// Descriptors opened close-on-exec from the start, so that a program the
// service launches never inherits a listening socket or a connection. Where the
// platform lacks the atomic forms (SOCK_CLOEXEC, accept4, pipe2) the flag is set
// right after, in one place.
#pragma once

namespace QNDescriptors {

// A socket(2) of `domain` and `type`; -1 with errno on failure.
[[nodiscard]] int socket(int domain, int type);
// accept(2) on `listening`, without the peer's address; -1 with errno on failure.
[[nodiscard]] int accept(int listening);
// A wake-up pipe: read end, write end. The write end is non-blocking, so that a
// wake-up can never block whoever sends it. False on failure, nothing left open.
[[nodiscard]] bool wakePipe(int fds[2]);

}  // namespace QNDescriptors
