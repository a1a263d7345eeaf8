// The listening socket that the service manager opened for this process and
// handed over at start (socket activation), instead of the process making its own.
#pragma once

#include <string_view>

class QNLaunchSockets {
 public:
  // The name the service's socket unit must give its socket; only that one is used.
  static constexpr std::string_view kMasterSocketName = "MasterSocket";

  // The first descriptor handed over under kMasterSocketName, or -1. Each failure
  // writes one diagnostic line; sockets under other names, and further descriptors
  // under this name, are left open (close-on-exec) and reported as ignored. The
  // descriptor stays owned by the service manager's hand-over: callers do not
  // close it. May be called more than once; each call gives the same descriptor.
  [[nodiscard]] static int checkIn();
};
