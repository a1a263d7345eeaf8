// Which account owns the other end of a TCP connection made on this machine,
// as the kernel records it: the owner of the peer's socket, learnt through the
// kernel's socket diagnostics. A local peer cannot choose what it reports, so
// the bridge can share its room fairly between accounts.
#pragma once

#include <cstdint>
#include <optional>

class QNTCPPeerOwner {
 public:
  // The uid that owns the peer socket of the connected IPv4 TCP socket `fd`,
  // when that peer is a socket of this machine in this network namespace;
  // nothing when it is not, the platform cannot tell, or the lookup fails.
  // Thread-safe; does not touch the descriptor's state. One netlink exchange.
  [[nodiscard]] static std::optional<std::uint32_t> uidOfLocalPeer(int fd);
};
