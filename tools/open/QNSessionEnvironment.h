// The environment a program started directly (without the user's service
// manager) needs to reach the user's desktop: the display of the user's active
// graphical session as logind records it, and the user's session bus.
//
// logind keeps, for each session, its type ("x11", "wayland", "tty", ...) and,
// for X11, its display. A Wayland compositor's socket is not recorded there;
// it is only named when the usual "wayland-0" socket exists in the runtime
// folder. Nothing is guessed beyond that (no X authority file).
//
// Thread-safe: no state.
#pragma once

#include <sys/types.h>
#include <optional>
#include <string>
#include <vector>

struct QNGraphicalSession {
  std::string id;
  std::string type;     // "x11", "wayland" or "mir"
  std::string display;  // the X11 display, possibly empty
};

class QNSessionEnvironment {
 public:
  // The first active session of `userId` whose type is graphical.
  [[nodiscard]] static std::optional<QNGraphicalSession> activeGraphicalSession(uid_t userId);

  // `inherited` ("NAME=value" entries) with the session's variables set over
  // it: XDG_SESSION_TYPE and XDG_SESSION_ID, DISPLAY when logind records one,
  // WAYLAND_DISPLAY for a Wayland session whose socket exists in
  // `runtimeFolder`, and DBUS_SESSION_BUS_ADDRESS when `runtimeFolder`/bus is a
  // socket that something listens on. Without a session only the bus is
  // added.
  [[nodiscard]] static std::vector<std::string> environmentFor(
      const std::vector<std::string>& inherited, const std::optional<QNGraphicalSession>& session,
      const std::string& runtimeFolder);

  // How `session` reads in a log line: "session 3 (x11, display :0)".
  [[nodiscard]] static std::string describe(const std::optional<QNGraphicalSession>& session);
};
