// Socket activation: the service manager passes its sockets as descriptors from
// 3 on, described by LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES in the environment.
#include <sys/socket.h>
#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "QNLaunchSockets.h"
#include "QNLog.h"

int QNLaunchSockets::checkIn() {
  char** names = nullptr;
  // The environment is left in place: changing it is not thread-safe, and a child
  // ignores it anyway because LISTEN_PID names this process. The library marks the
  // descriptors close-on-exec.
  const int count = ::sd_listen_fds_with_names(0, &names);
  std::vector<std::string> socketNames;
  if (names != nullptr) {
    for (int i = 0; i < count; ++i) {
      socketNames.emplace_back(names[i] != nullptr ? names[i] : "");
      std::free(names[i]);
    }
    std::free(names);
  }
  if (count < 0) {
    errno = -count;
    QNLog::log("Checkin failed");
    return -1;
  }
  // Every descriptor has a name ("unknown" when none was given); should the
  // library ever hand back fewer, the rest count as unnamed.
  socketNames.resize(static_cast<std::size_t>(std::max(count, 0)));
  if (count == 0) {
    QNLog::log("Could not get socket dictionary from checkin response");
    return -1;
  }
  if (std::set<std::string>(socketNames.begin(), socketNames.end()).size() >= 2)
    QNLog::log("Some sockets in dictionary will be ignored");

  std::vector<int> master;
  for (int i = 0; i < count; ++i)
    if (socketNames[static_cast<size_t>(i)] == kMasterSocketName)
      master.push_back(SD_LISTEN_FDS_START + i);
  if (master.empty()) {
    QNLog::log("Could not get file descriptor array");
    return -1;
  }
  if (master.size() >= 2) QNLog::log("Some sockets in array will be ignored");

  const int fd = master.front();
  if (::sd_is_socket_unix(fd, SOCK_STREAM, 1, nullptr, 0) <= 0) {
    QNLog::log("Could not get file descriptor array entry: Type mismatch");
    return -1;
  }
  return fd;
}
