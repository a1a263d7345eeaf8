// The operating-system services that the browser bridge and the service need
// beyond sockets: who is logged in at the console, where an application bundle
// is installed, reading property lists, finding our own helper programs,
// starting a program as another user, and sleeping.
//
// The bridge reaches all of it through this one interface, so that tests can
// substitute a fake console user, a fake bundle locator or a sleep that only
// records. `systemDefault()` is the implementation of the platform the library
// was built for; it is created once and lives for the whole process.
//
// Thread-safe: every operation may be called from any thread at any time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

// The user who holds the console: name, numeric user id and group id.
struct QNConsoleUser {
  std::string name;
  int32_t userId = 0;
  int32_t groupId = 0;
  bool operator==(const QNConsoleUser&) const = default;
};

// What came of starting a program that is handed over rather than waited for.
struct QNStartResult {
  bool started = false;
  // Why not, in words for the log (an errno text, a time limit), when not.
  std::string failure;
  bool operator==(const QNStartResult&) const = default;
};

class QNSystemServices {
 public:
  virtual ~QNSystemServices() = default;

  // The platform's own implementation, shared by everybody in the process.
  [[nodiscard]] static std::shared_ptr<QNSystemServices> systemDefault();

  // The user logged in at the console right now, or nothing when nobody is
  // (no session, or the login screen holds the console). Ids are reported as
  // the system has them; callers decide what they accept (the bridge never
  // launches anything for user or group id 0).
  [[nodiscard]] virtual std::optional<QNConsoleUser> consoleUser() = 0;
  // Only the user id of the console's user, for checks that need nothing more
  // and run often (every command relayed to the GUI application asks). A
  // platform may answer it without looking the account up: then a console
  // session whose account cannot be found still has its id here.
  [[nodiscard]] virtual std::optional<int32_t> consoleUserId() {
    const std::optional<QNConsoleUser> user = consoleUser();
    return user ? std::optional<int32_t>(user->userId) : std::nullopt;
  }

  // Whether `path` exists and is a directory (symbolic links followed).
  [[nodiscard]] virtual bool isDirectory(const std::string& path) = 0;

  // The path of an installed application bundle ("<Name>.app" directory)
  // whose Contents/Info.plist carries `identifier` as CFBundleIdentifier, or
  // nothing. Only trusted application folders are searched (see the platform
  // implementation for the list and what "trusted" means there).
  [[nodiscard]] virtual std::optional<std::string> applicationPathForBundleIdentifier(
      const std::string& identifier) = 0;

  // Whether the application bundle at `path` may be started and believed:
  // the same checks as a bundle that applicationPathForBundleIdentifier finds
  // (see the platform implementation), without the identifier. For bundles
  // found by a fixed path rather than by the look-up.
  [[nodiscard]] virtual bool isTrustedApplicationBundle(const std::string& path) = 0;

  // Reads the property list file at `path` (XML or binary) as JSON-shaped
  // data: dictionaries become objects, arrays arrays, strings strings,
  // integers numbers, reals numbers, booleans booleans, dates and data are
  // left out. Nothing when the file cannot be read or parsed.
  [[nodiscard]] virtual std::optional<nlohmann::json> readPropertyList(const std::string& path) = 0;

  // The program that opens an application bundle for the user it runs as
  // (given the bundle path as its one argument), or nothing when it is not
  // installed.
  [[nodiscard]] virtual std::optional<std::string> openProgramPath() = 0;

  // Starts `arguments[0]` (an absolute path) with `arguments` as its argument
  // vector, as user `userId` with group `groupId` as its only group, in a
  // child process that inherits no descriptor of ours (standard input, output
  // and error go to /dev/null), default signal dispositions and an empty
  // signal mask. Returns once the program has been handed over to a detached
  // process, or after a bounded wait for it (the user may stop the process
  // between its change of ids and its exec); leaves no child of ours behind
  // to reap. False when the start
  // could not even be attempted (bad arguments, a user or group id of 0, no
  // process could be made); a failure inside the child is not reported.
  virtual bool startProgramAsUser(const std::vector<std::string>& arguments, int32_t userId,
                                  int32_t groupId) = 0;

  // Starts `arguments[0]`, one of our own helper programs (helperProgramPath),
  // with `arguments`, as the user we run as, detached like startProgramAsUser
  // (nothing of ours inherited, no child left to reap), in the folder "/" with
  // only a PATH of system folders in its environment. Waits at most `timeout`
  // for the program to run. Used for the opener, which must stay root to ask
  // the system's service manager for a user's unit and drops to the user
  // itself for everything else.
  [[nodiscard]] virtual QNStartResult startHelper(const std::vector<std::string>& arguments,
                                                  std::chrono::milliseconds timeout) = 0;

  // Blocks the calling thread for `duration`.
  virtual void sleepFor(std::chrono::milliseconds duration) = 0;

  // A running watch; dropping it ends the watch (its last call has returned by then).
  class Watch {
   public:
    virtual ~Watch() = default;
  };
  // Calls `changed` on a thread of the watch's own whenever the console may
  // have passed to another user (a login, a logout, a switch of the active
  // session), until the watch is dropped. Nothing where the system gives no
  // such notice; callers then rely on asking consoleUser() when it matters.
  // NOLINTNEXTLINE(performance-unnecessary-value-param): a sink, the implementations keep it
  [[nodiscard]] virtual std::unique_ptr<Watch> watchConsoleUser(std::function<void()> changed) {
    (void)changed;
    return nullptr;
  }

  // The path of one of our own helper programs (for example "kelvane-open"):
  // next to the running executable (the build tree), else in the folder
  // "../libexec/kelvane" relative to it (an installed tree). Nothing when
  // neither holds an executable file of that name, or when the one found, or
  // any folder above it, could be changed by another account (logged). Every
  // later start of the path through QNProcessRunner checks it again.
  [[nodiscard]] static std::optional<std::string> helperProgramPath(std::string_view name);
};
