/*
 * Finds a user's active graphical session through sd-login and builds the environment for a
 * program meant to appear in it. The session that activeGraphicalSession picks, or nothing, can be
 * handed to environmentFor, which edits a copy of an inherited NAME=value list, and to describe,
 * which words it as text. Sockets in the runtime folder are checked on disk before a variable
 * points at them. No state is kept between calls.
 */
#include "QNSessionEnvironment.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "QNSysCalls.h"
#include "QNUniqueFd.h"
#include "QNUserServiceManager.h"

namespace {

constexpr const char* kWaylandSocket = "wayland-0";

struct FreeDeleter {
  void operator()(void* pointer) const { std::free(pointer); }
};
using CString = std::unique_ptr<char, FreeDeleter>;

bool isSocket(const std::string& path) {
  struct stat info {};
  // lstat does not follow links, so a symbolic link to a socket counts as no socket.
  return ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// A socket somebody listens on: one left behind by a bus that has gone would
// only make the program wait for a bus that never answers.
bool isLiveSocket(const std::string& path) {
  if (!isSocket(path)) return false;
  const std::optional<QNSysCalls::UnixAddress> address = QNSysCalls::unixAddress(path);
  if (!address) return false;
  const QNUniqueFd probe(QNSysCalls::socket(AF_UNIX, SOCK_STREAM));
  if (!probe) return false;
  return QNSysCalls::retryInterrupted([&] {
           return QNSysCalls::connect(probe.get(), address->get(), QNSysCalls::UnixAddress::size());
         }) == 0;
}

// Replaces the entry NAME=... or appends one.
void setVariable(std::vector<std::string>& environment, const std::string& name,
                 const std::string& value) {
  // The "=" ends the name: "DISPLAY=" matches "DISPLAY=:0" but not "DISPLAYS=1".
  const std::string prefix = name + "=";
  for (std::string& entry : environment) {
    if (entry.starts_with(prefix)) {
      entry = prefix + value;
      return;
    }
  }
  environment.push_back(prefix + value);
}

// Erases every matching entry, while setVariable stops at the first.
void removeVariable(std::vector<std::string>& environment, const std::string& name) {
  const std::string prefix = name + "=";
  std::erase_if(environment, [&](const std::string& entry) { return entry.starts_with(prefix); });
}

}  // namespace

std::optional<QNGraphicalSession> QNSessionEnvironment::activeGraphicalSession(uid_t userId) {
  char** rawSessions = nullptr;
  // The 1 asks for active sessions only; the array and each id in it are then ours to free.
  const int count = sd_uid_get_sessions(userId, 1, &rawSessions);
  if (count <= 0 || !rawSessions) {
    std::free(rawSessions);
    return std::nullopt;
  }
  std::optional<QNGraphicalSession> found;
  for (int i = 0; i < count; ++i) {
    // Ownership is taken before the skip below, and the loop runs on after a match, so the
    // remaining ids are freed too.
    CString id(rawSessions[i]);
    if (found || !id) continue;
    char* rawType = nullptr;
    if (sd_session_get_type(id.get(), &rawType) < 0) continue;
    CString type(rawType);
    if (!type) continue;
    const std::string kind = type.get();
    if (kind != "x11" && kind != "wayland" && kind != "mir") continue;
    char* rawDisplay = nullptr;
    std::string display;
    // A session without a display is still accepted; the empty string makes environmentFor leave
    // DISPLAY out.
    if (sd_session_get_display(id.get(), &rawDisplay) >= 0 && rawDisplay) display = rawDisplay;
    std::free(rawDisplay);
    found = QNGraphicalSession{id.get(), kind, display};
  }
  // The ids were freed in the loop; this releases the array itself.
  std::free(rawSessions);
  return found;
}

std::vector<std::string> QNSessionEnvironment::environmentFor(
    const std::vector<std::string>& inherited, const std::optional<QNGraphicalSession>& session,
    const std::string& runtimeFolder) {
  std::vector<std::string> environment = inherited;
  if (session) {
    setVariable(environment, "XDG_SESSION_TYPE", session->type);
    setVariable(environment, "XDG_SESSION_ID", session->id);
    // What the session does not have must not come from elsewhere either: a
    // display inherited from another session would open windows there.
    removeVariable(environment, "DISPLAY");
    removeVariable(environment, "WAYLAND_DISPLAY");
    if (!session->display.empty()) setVariable(environment, "DISPLAY", session->display);
    if (session->type == "wayland" && !runtimeFolder.empty() &&
        isSocket(runtimeFolder + "/" + kWaylandSocket)) {
      setVariable(environment, "WAYLAND_DISPLAY", kWaylandSocket);
    }
  }
  // Does not depend on a session. Without a live bus, an inherited address stays as it was.
  if (!runtimeFolder.empty() && isLiveSocket(runtimeFolder + "/bus")) {
    setVariable(environment, "DBUS_SESSION_BUS_ADDRESS",
                QNUserServiceManager::busAddressForPath(runtimeFolder + "/bus"));
  }
  return environment;
}

std::string QNSessionEnvironment::describe(const std::optional<QNGraphicalSession>& session) {
  if (!session) return "no active graphical session";
  // Gives, for example, "session 2 (x11, display :0)".
  std::string text = "session " + session->id + " (" + session->type;
  if (!session->display.empty()) text += ", display " + session->display;
  return text + ")";
}
