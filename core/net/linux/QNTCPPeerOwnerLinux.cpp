/*
 * Finds which user owns the other end of an IPv4 TCP connection by asking the kernel over netlink.
 * The descriptor's two addresses are swapped into one lookup request, sent on a netlink socket
 * opened for this call, and the uid comes from the first reply message. A failed step gives no
 * value, which is not the same as uid 0.
 */
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "QNSysCalls.h"
#include "QNTCPPeerOwner.h"
#include "QNUniqueFd.h"

namespace {

// The request for exactly one socket: the peer's, whose source is our
// destination and whose destination is our source.
struct Request {
  nlmsghdr header;
  inet_diag_req_v2 diag;
};

}  // namespace

std::optional<std::uint32_t> QNTCPPeerOwner::uidOfLocalPeer(int fd) {
  sockaddr_in local{};
  sockaddr_in peer{};
  socklen_t localLength = sizeof local;
  socklen_t peerLength = sizeof peer;
  // An IPv6 socket reports AF_INET6 even for a mapped IPv4 peer, so it ends here.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 ||
      local.sin_family != AF_INET || peer.sin_family != AF_INET) {
    return std::nullopt;
  }
  QNUniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag) return std::nullopt;

  Request request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without NLM_F_DUMP this asks for a single socket, not a listing.
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.diag.sdiag_family = AF_INET;
  request.diag.sdiag_protocol = IPPROTO_TCP;
  request.diag.idiag_states = ~0U;
  // With us at port 8080 and the peer at 50000, this asks for source 50000, destination 8080. Both
  // sides use network byte order, so nothing is converted.
  request.diag.id.idiag_sport = peer.sin_port;
  request.diag.id.idiag_dport = local.sin_port;
  std::memcpy(&request.diag.id.idiag_src[0], &peer.sin_addr, sizeof peer.sin_addr);
  std::memcpy(&request.diag.id.idiag_dst[0], &local.sin_addr, sizeof local.sin_addr);
  // The peer's cookie is unknown; zeros would be compared and fail to match.
  request.diag.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.diag.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  // A zero nl_pid addresses the kernel.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  const ssize_t sent = QNSysCalls::retryInterrupted([&] {
    return ::sendto(diag.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                    sizeof kernel);
  });
  if (sent != static_cast<ssize_t>(sizeof request)) return std::nullopt;

  // The kernel answers an exact lookup at once, from the calling thread's
  // system call, so the receive does not wait on anything outside.
  alignas(nlmsghdr) char reply[1024];
  const ssize_t got = QNSysCalls::receive(diag.get(), reply, sizeof reply, 0);
  if (got <= 0) return std::nullopt;
  auto length = static_cast<unsigned>(got);
  for (auto* message = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(message, length);
       message = NLMSG_NEXT(message, length)) {
    if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;  // an error or the end
    // Checked before the cast, so that idiag_uid lies within the message.
    if (message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
    return found->idiag_uid;
  }
  return std::nullopt;
}
