// Who is at the other end of a connected Unix-domain socket, as the kernel saw it
// when the connection was made. The endpoint hands these to its peer filter
// before a client is registered; the policy lives with whoever installs the filter.
#pragma once

#include <cstdint>
#include <optional>

struct QNPeerCredentials {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::int32_t pid = 0;  // 0 where the platform does not report it

  // The credentials of the peer of the connected Unix-domain stream socket `fd`,
  // or none when the platform cannot tell (not a Unix socket, an error).
  // Thread-safe; does not touch the descriptor's state.
  [[nodiscard]] static std::optional<QNPeerCredentials> ofSocket(int fd);

  bool operator==(const QNPeerCredentials&) const = default;
};
