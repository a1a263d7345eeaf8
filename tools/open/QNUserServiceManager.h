// Starting an application through the user's own service manager, as desktop
// launchers do: over the user's bus ($XDG_RUNTIME_DIR/bus) the manager is
// asked for a transient service unit in its app.slice that runs the program.
// The program then gets the environment the desktop session gave the manager
// (display, session bus, locale), runs in the user's own tree of processes
// rather than ours, and ends with the user's session.
//
// The same request goes to the system's manager (on the system bus, asked by
// root) where a user has no manager of their own: then the unit names the
// user, the user's slice ("user-UID.slice"), the environment and the working
// folder itself.
//
// The manager is asked straight away, never first looked for: a bus that is
// starting its manager holds the call until the manager has taken its name,
// whereas "is the name owned?" answers "no" in that moment.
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
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QNUserServiceManager {
 public:
  // How long the manager may take, in all, to answer the call and report the
  // start job's result, unless a caller gives an earlier deadline. The bus
  // holds a call to a manager that is still starting (right after a login
  // the user's bus is itself started by the first connection), so this is
  // also how long a manager may take to come up.
  static constexpr std::chrono::seconds kStartTimeout{8};
  // The slice desktop applications run in.
  static constexpr const char* kApplicationSlice = "app.slice";
  // The system bus, where the system's manager is found.
  static constexpr const char* kSystemBusPath = "/run/dbus/system_bus_socket";

  enum class Outcome {
    // The unit started: its program runs.
    Started,
    // A unit of that name is already active: the application runs already.
    AlreadyRunning,
    // A definite answer that there is no manager to ask: no bus socket,
    // nobody listening on it, a bus that has no manager and could not
    // activate one, or an owner of the name that is no manager. Nothing was
    // started, and nothing will be.
    Unreachable,
    // Anything else: the manager refused the unit, its start job failed, no
    // answer came in time (the manager may still be starting, and may yet
    // run the unit), or the bus went away after the call was sent. Starting
    // the program another way could give the user two copies.
    Refused,
  };

  struct Result {
    Outcome outcome = Outcome::Unreachable;
    // The unit asked for.
    std::string unit;
    // Why, in words of ours and the manager's error text, for the log.
    std::string reason;
  };

  // What to ask for. Only the fields a user's manager needs are set for it;
  // the system's manager also needs whom to run the program as, its
  // environment and its working folder, since it has no session of the
  // user's to take them from.
  struct TransientUnit {
    std::string unit;
    std::string description;
    // arguments[0] is the program's absolute path.
    std::vector<std::string> arguments;
    std::string slice = kApplicationSlice;
    std::optional<uint32_t> userId;
    std::optional<uint32_t> groupId;
    std::vector<std::string> environment;
    std::optional<std::string> workingDirectory;
  };

  enum class Scope { User, System };

  // `busPath` is the bus socket: normally "$XDG_RUNTIME_DIR/bus" for a user's
  // manager, kSystemBusPath for the system's. `scope` only chooses the words
  // of the log lines.
  explicit QNUserServiceManager(std::string busPath, Scope scope = Scope::User);

  // Asks for `request` and waits for the start job's result until `deadline`.
  [[nodiscard]] Result start(const TransientUnit& request,
                             std::chrono::steady_clock::time_point deadline) const;
  // The same for a user's manager, within kStartTimeout.
  [[nodiscard]] Result start(const std::string& unit, const std::string& description,
                             const std::vector<std::string>& arguments) const;

  // "app-kelvane-<identifier>.service" with the identifier escaped as unit
  // names need it (systemd-escape's rules: "/" becomes "-", every byte but
  // letters, digits, ":", "_" and a "." that does not lead becomes "\xNN").
  // With `userId`, "app-kelvane-<identifier>-<userId>.service": the system's
  // manager holds the units of every user. Empty when the identifier is
  // empty or the name would be too long.
  [[nodiscard]] static std::string unitNameForApplication(
      std::string_view identifier, std::optional<uint32_t> userId = std::nullopt);

  // `path` as the value of a D-Bus "unix:path=" address (bytes outside
  // [-0-9A-Za-z_/.*] as "%NN").
  [[nodiscard]] static std::string busAddressForPath(std::string_view path);

 private:
  [[nodiscard]] std::string manager() const;
  [[nodiscard]] std::string busName() const;

  std::string _busPath;
  Scope _scope;
};
