/*
 * Asks the kernel through SO_PEERCRED who is at the other end of a socket and returns the ids in
 * fixed-width fields, or nothing on failure.
 */
#include <sys/socket.h>
#include <sys/types.h>

#include "QNPeerCredentials.h"

std::optional<QNPeerCredentials> QNPeerCredentials::ofSocket(int fd) {
  struct ucred credentials {};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
  // Any other length means the structure was not filled as a whole.
  if (length != sizeof credentials) return std::nullopt;
  // An unconnected socket reports the "nobody known" triple (pid 0, ids -1).
  if (credentials.pid == 0 && credentials.uid == static_cast<uid_t>(-1)) return std::nullopt;
  QNPeerCredentials result;
  result.uid = static_cast<std::uint32_t>(credentials.uid);
  result.gid = static_cast<std::uint32_t>(credentials.gid);
  result.pid = static_cast<std::int32_t>(credentials.pid);
  return result;
}
