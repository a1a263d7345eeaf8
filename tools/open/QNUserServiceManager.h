// Starting an application through the user's own service manager, as desktop
// launchers do: over the user's bus ($XDG_RUNTIME_DIR/bus) the manager is
// asked for a transient service unit in its app.slice that runs the program.
// The program then gets the environment the desktop session gave the manager
// (display, session bus, locale), runs in the user's own tree of processes
// rather than ours, and ends with the user's session.
//
// The unit is named after the application's identifier by the desktop
// convention for application units, without the random instance part:
// "app-kelvane-<identifier, escaped>.service". The name is stable on purpose:
// the application runs once per user, and the manager itself refuses a second
// unit of a name that is loaded, which is how a second launch learns that the
// application already runs, even when two launches race.
//
// Not thread-safe: one object per launch, used by one thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

class QNUserServiceManager {
 public:
  // How long the manager may take to answer the call, and then to report the
  // start job's result.
  static constexpr std::chrono::seconds kCallTimeout{5};
  static constexpr std::chrono::seconds kJobTimeout{10};
  // The slice desktop applications run in.
  static constexpr const char* kApplicationSlice = "app.slice";

  enum class Outcome {
    // The unit started: its program runs.
    Started,
    // A unit of that name is already active: the application runs already.
    AlreadyRunning,
    // Nothing to ask: no bus, nothing that answers as the manager on it, or
    // the bus could not carry the call. Nothing was started.
    Unreachable,
    // The manager answered and did not start the program (it refused the
    // unit, the start job failed, or no result came in time). Starting the
    // program anyway would go behind the manager's back.
    Refused,
  };

  struct Result {
    Outcome outcome = Outcome::Unreachable;
    // The unit asked for.
    std::string unit;
    // Why, in words of ours and the manager's error text, for the log.
    std::string reason;
  };

  // `busPath` is the user bus socket, normally "$XDG_RUNTIME_DIR/bus".
  explicit QNUserServiceManager(std::string busPath);

  // Asks for the unit `unit` running `arguments` (arguments[0] is the
  // program's absolute path) described as `description`, and waits for the
  // start job's result.
  [[nodiscard]] Result start(const std::string& unit, const std::string& description,
                             const std::vector<std::string>& arguments) const;

  // "app-kelvane-<identifier>.service" with the identifier escaped as unit
  // names need it (systemd-escape's rules: "/" becomes "-", every byte but
  // letters, digits, ":", "_" and a "." that does not lead becomes "\xNN").
  // Empty when the identifier is empty or the name would be too long.
  [[nodiscard]] static std::string unitNameForApplication(std::string_view identifier);

  // `path` as the value of a D-Bus "unix:path=" address (bytes outside
  // [-0-9A-Za-z_/.*] as "%NN").
  [[nodiscard]] static std::string busAddressForPath(std::string_view path);

 private:
  std::string _busPath;
};
