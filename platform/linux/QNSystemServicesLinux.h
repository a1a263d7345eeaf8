// QNSystemServices on Linux.
//
// - Console user: systemd-logind through sd-login. The active session of seat0
//   is the console; a session of class "greeter" (the login screen) or no
//   active session means nobody is logged in. Name and group come from the
//   user database.
// - Application lookup by bundle identifier: the "*.app" directories directly
//   inside a fixed list of application folders (defaultApplicationFolders()).
//   The service runs as root and starts what it finds, so a folder, and every
//   bundle in it, only counts when it is owned by root and writable by nobody
//   else; otherwise any local account could plant a bundle there.
// - Property lists: the core library's reader (QNPropertyList).
// - Starting a program as a user: a detached start of QNProcessRunner as that
//   user, in the folder "/", with the user's basic environment (PATH, HOME,
//   USER, LOGNAME, XDG_RUNTIME_DIR when it exists) instead of ours.
//
// Thread-safe: the object holds only its folder list, fixed at construction.
#pragma once

#include <string>
#include <vector>

#include "QNSystemServices.h"

class QNSystemServicesLinux final : public QNSystemServices {
 public:
  // The application folders that the daemon searches, in this order:
  // "/Applications", "/usr/local/Applications" (where `cmake --install` with
  // the default prefix puts a bundle) and "/usr/lib/kelvane/Applications" (for
  // distribution packages). Each must be owned by root to count.
  static const std::vector<std::string>& defaultApplicationFolders();

  QNSystemServicesLinux();
  // Searches `applicationFolders` instead of the default list. For tests and
  // tools that run with a bundle in a folder of their own; the daemon always
  // uses the default constructor, so nothing outside the process can change
  // where it looks.
  explicit QNSystemServicesLinux(std::vector<std::string> applicationFolders);

  [[nodiscard]] std::optional<QNConsoleUser> consoleUser() override;
  // logind's answer alone, without the account look-up consoleUser() adds.
  [[nodiscard]] std::optional<int32_t> consoleUserId() override;
  [[nodiscard]] bool isDirectory(const std::string& path) override;
  [[nodiscard]] std::optional<std::string> applicationPathForBundleIdentifier(
      const std::string& identifier) override;
  // A bundle counts when its folder is a trusted directory (below) and the
  // bundle, Contents, Contents/Info.plist, Contents/MacOS and the program
  // Info.plist names there (a plain file name) are all owned by root and
  // writable by nobody else, none of them a symbolic link.
  [[nodiscard]] bool isTrustedApplicationBundle(const std::string& path) override;
  [[nodiscard]] std::optional<nlohmann::json> readPropertyList(const std::string& path) override;
  [[nodiscard]] std::optional<std::string> openProgramPath() override;
  bool startProgramAsUser(const std::vector<std::string>& arguments, int32_t userId,
                          int32_t groupId) override;
  [[nodiscard]] QNStartResult startHelper(const std::vector<std::string>& arguments,
                                          std::chrono::milliseconds timeout) override;
  void sleepFor(std::chrono::milliseconds duration) override;

  // How long startProgramAsUser waits for the program to run.
  static constexpr std::chrono::seconds kProgramStartTimeout{10};
  // Watches logind's seats and sessions (sd_login_monitor).
  [[nodiscard]] std::unique_ptr<Watch> watchConsoleUser(std::function<void()> changed) override;

  // The user logged in on `seat` ("seat0" for the console), by the rules above.
  [[nodiscard]] static std::optional<QNConsoleUser> activeUserOfSeat(const char* seat);
  // The id of that user, by the same rules but for the account look-up.
  [[nodiscard]] static std::optional<int32_t> activeUserIdOfSeat(const char* seat);
  // Whether `path` (absolute) is a directory owned by root that neither its
  // group nor others may write, below ancestors that are root's as well and
  // that nobody else may write unless they are sticky. Symbolic links fail.
  [[nodiscard]] static bool isTrustedDirectory(const std::string& path);

  // helperProgramPath for an executable in `executableFolder`: the helper
  // there, else in its "../libexec/kelvane". The first one found must be a
  // regular file that, with every folder above it (links resolved), is owned
  // by root (or by the user we run as) and not writable by group or others
  // (a sticky folder may be); otherwise a log line says so and the answer is
  // nothing. The path given out is remembered for isHelperStillSound.
  [[nodiscard]] static std::optional<std::string> helperProgramPathIn(
      const std::string& executableFolder, std::string_view name);

  // False when `program` is a helper that helperProgramPath gave out and that
  // no longer passes its check (logged); true for every other program. Asked
  // by every start of QNProcessRunnerLinux.
  [[nodiscard]] static bool isHelperStillSound(const std::string& program);

  // Name of the open-compatible helper program.
  static constexpr const char* kOpenProgramName = "kelvane-open";

 private:
  std::vector<std::string> _applicationFolders;
};
