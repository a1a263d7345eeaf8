#include "QNSystemServicesLinux.h"

#include <dirent.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "QNLog.h"
#include "QNProcessRunner.h"
#include "QNPropertyList.h"
#include "QNSysCalls.h"
#include "QNThreadAnnotations.h"
#include "QNUniqueFd.h"

namespace {

// Where our helper programs live relative to an installed executable.
constexpr const char* kInstalledHelperFolder = "../libexec/kelvane";

struct FreeDeleter {
  void operator()(void* pointer) const { std::free(pointer); }
};
using CString = std::unique_ptr<char, FreeDeleter>;

// Owned by root and writable by nobody else; symbolic links are not followed,
// so a link cannot lend its target's trust to a path someone else controls.
bool isTrustedEntry(const std::string& path, bool directory) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return false;
  if (directory ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode)) return false;
  return info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Whether `path` and every folder above it are owned by root (or by the user
// we run as: a helper of our own account gains nobody anything when we do not
// run as root) and writable by nobody else; a folder that others may write
// only counts when it is sticky (like /tmp), where nobody may rename what is
// not theirs. Whoever may rename any folder on the way may put another one in
// its place, so the file's own bits are not enough. Symbolic links are
// resolved first (an installed tree may link its folders), and then each real
// folder is checked.
bool isOwnedChain(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return false;
  std::string current = resolved;
  const auto owned = [](const struct stat& info) {
    return info.st_uid == 0 || info.st_uid == ::geteuid();
  };
  struct stat info {};
  if (::lstat(current.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || !owned(info) ||
      (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return false;
  }
  while (current != "/") {
    const size_t slash = current.rfind('/');
    current = slash == 0 ? "/" : current.substr(0, slash);
    if (::lstat(current.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || !owned(info)) {
      return false;
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0) return false;
  }
  return true;
}

// The helpers handed out, so that each start of one checks it again: the
// check at the daemon's start says nothing about the moment, maybe days
// later, when the alias is removed. Never destroyed, so that a thread still
// starting a program while the process exits finds it intact.
struct HelperRegistry {
  QNMutex mutex;
  std::set<std::string> paths GUARDED_BY(mutex);
};
HelperRegistry& helperRegistry() {
  static auto* registry = new HelperRegistry;  // NOLINT(cppcoreguidelines-owning-memory)
  return *registry;
}

void logRefusedHelper(const std::string& path) {
  QNLog::logf(
      "Refusing helper program %s: it and every folder above it must be owned by root and "
      "not writable by group or others",
      path.c_str());
}

bool isSinglePathComponent(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// The Info.plist of `bundle` when the bundle is guarded as well as the folder
// it is in: it, its Contents, its Info.plist, its MacOS folder and the program
// that Info.plist names are root's and nobody else's to write. What the bundle
// runs must be as well guarded as the bundle itself.
std::optional<nlohmann::json> trustedBundleInfo(const std::string& bundle) {
  const std::string contents = bundle + "/Contents";
  const std::string infoPlist = contents + "/Info.plist";
  if (!isTrustedEntry(bundle, true) || !isTrustedEntry(contents, true) ||
      !isTrustedEntry(infoPlist, false)) {
    return std::nullopt;
  }
  auto info = QNPropertyList::readFile(infoPlist);
  if (!info || !info->is_object()) return std::nullopt;
  const auto executable = info->find("CFBundleExecutable");
  if (executable == info->end() || !executable->is_string() ||
      !isSinglePathComponent(executable->get<std::string>()) ||
      !isTrustedEntry(contents + "/MacOS", true) ||
      !isTrustedEntry(contents + "/MacOS/" + executable->get<std::string>(), false)) {
    return std::nullopt;
  }
  return info;
}

std::optional<std::string> ownExecutableFolder() {
  char path[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return std::nullopt;
  std::string executable(path, static_cast<size_t>(length));
  const size_t slash = executable.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  return executable.substr(0, slash == 0 ? 1 : slash);
}

bool isExecutableFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

struct PasswdEntry {
  std::string name;
  std::string home;
  gid_t groupId = 0;
};

std::optional<PasswdEntry> passwdEntryOf(uid_t userId) {
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> storage(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
  for (;;) {
    passwd entry{};
    passwd* result = nullptr;
    const int error = ::getpwuid_r(userId, &entry, storage.data(), storage.size(), &result);
    if (error == ERANGE && storage.size() < (1u << 20)) {
      storage.resize(storage.size() * 2);
      continue;
    }
    if (error != 0 || !result) return std::nullopt;
    return PasswdEntry{entry.pw_name ? entry.pw_name : "", entry.pw_dir ? entry.pw_dir : "",
                       entry.pw_gid};
  }
}

}  // namespace

std::shared_ptr<QNSystemServices> QNSystemServices::systemDefault() {
  static const std::shared_ptr<QNSystemServices> instance =
      std::make_shared<QNSystemServicesLinux>();
  return instance;
}

std::optional<std::string> QNSystemServices::helperProgramPath(std::string_view name) {
  const auto folder = ownExecutableFolder();
  if (!folder) return std::nullopt;
  return QNSystemServicesLinux::helperProgramPathIn(*folder, name);
}

std::optional<std::string> QNSystemServicesLinux::helperProgramPathIn(
    const std::string& executableFolder, std::string_view name) {
  if (!isSinglePathComponent(std::string(name))) return std::nullopt;
  for (const std::string& helperFolder :
       {executableFolder, executableFolder + "/" + kInstalledHelperFolder}) {
    const std::string candidate = helperFolder + "/" + std::string(name);
    if (!isExecutableFile(candidate)) continue;
    // We run it as root: whoever may change it or a folder above it would
    // run code as root. One that fails is not passed over for another.
    if (!isOwnedChain(candidate)) {
      logRefusedHelper(candidate);
      return std::nullopt;
    }
    HelperRegistry& registry = helperRegistry();
    QNMutexLock lock(registry.mutex);
    registry.paths.insert(candidate);
    return candidate;
  }
  return std::nullopt;
}

bool QNSystemServicesLinux::isHelperStillSound(const std::string& program) {
  {
    HelperRegistry& registry = helperRegistry();
    QNMutexLock lock(registry.mutex);
    if (!registry.paths.contains(program)) return true;
  }
  if (isOwnedChain(program)) return true;
  logRefusedHelper(program);
  return false;
}

const std::vector<std::string>& QNSystemServicesLinux::defaultApplicationFolders() {
  static const std::vector<std::string> folders = {
      "/Applications",
      "/usr/local/Applications",
      "/usr/lib/kelvane/Applications",
  };
  return folders;
}

QNSystemServicesLinux::QNSystemServicesLinux() : _applicationFolders(defaultApplicationFolders()) {}

QNSystemServicesLinux::QNSystemServicesLinux(std::vector<std::string> applicationFolders)
    : _applicationFolders(std::move(applicationFolders)) {}

std::optional<QNConsoleUser> QNSystemServicesLinux::consoleUser() {
  return activeUserOfSeat("seat0");
}

std::optional<int32_t> QNSystemServicesLinux::consoleUserId() {
  return activeUserIdOfSeat("seat0");
}

std::optional<int32_t> QNSystemServicesLinux::activeUserIdOfSeat(const char* seat) {
  char* rawSession = nullptr;
  uid_t userId = 0;
  if (sd_seat_get_active(seat, &rawSession, &userId) < 0) return std::nullopt;
  CString session(rawSession);
  if (!session) return std::nullopt;

  char* rawClass = nullptr;
  if (sd_session_get_class(session.get(), &rawClass) < 0) return std::nullopt;
  CString sessionClass(rawClass);
  // The login screen runs in a "greeter" session; only a real user's session
  // means somebody is logged in.
  if (!sessionClass) return std::nullopt;
  const std::string kind = sessionClass.get();
  if (kind != "user" && kind != "user-early") return std::nullopt;
  if (userId > static_cast<uid_t>(INT32_MAX)) return std::nullopt;
  return static_cast<int32_t>(userId);
}

std::optional<QNConsoleUser> QNSystemServicesLinux::activeUserOfSeat(const char* seat) {
  const std::optional<int32_t> userId = activeUserIdOfSeat(seat);
  if (!userId) return std::nullopt;
  const auto entry = passwdEntryOf(static_cast<uid_t>(*userId));
  if (!entry || entry->groupId > static_cast<gid_t>(INT32_MAX)) return std::nullopt;
  return QNConsoleUser{entry->name, *userId, static_cast<int32_t>(entry->groupId)};
}

bool QNSystemServicesLinux::isDirectory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool QNSystemServicesLinux::isTrustedDirectory(const std::string& path) {
  if (path.empty() || path.front() != '/' || !isTrustedEntry(path, true)) return false;
  // Whoever may rename an ancestor may put another folder in its place, so
  // every ancestor must be root's too; a sticky one (like /tmp) only lets
  // owners rename their own entries, which is as good.
  std::string ancestor = path;
  for (;;) {
    const size_t slash = ancestor.rfind('/');
    if (slash == std::string::npos) return true;
    ancestor = slash == 0 ? "/" : ancestor.substr(0, slash);
    struct stat info {};
    if (::lstat(ancestor.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != 0) {
      return false;
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0) return false;
    if (ancestor == "/") return true;
  }
}

std::optional<std::string> QNSystemServicesLinux::applicationPathForBundleIdentifier(
    const std::string& identifier) {
  for (const std::string& folder : _applicationFolders) {
    if (!isTrustedDirectory(folder)) continue;
    DIR* directory = ::opendir(folder.c_str());
    if (!directory) continue;
    std::vector<std::string> names;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread reads this stream
    while (const dirent* entry = ::readdir(directory)) {
      const std::string name = entry->d_name;
      if (name.size() > 4 && name.ends_with(".app") && name.front() != '.') names.push_back(name);
    }
    ::closedir(directory);
    std::sort(names.begin(), names.end());

    for (const std::string& name : names) {
      std::string bundle = folder;
      bundle += '/';
      bundle += name;
      const auto info = trustedBundleInfo(bundle);
      if (!info) continue;
      const auto found = info->find("CFBundleIdentifier");
      if (found == info->end() || !found->is_string() || found->get<std::string>() != identifier) {
        continue;
      }
      return bundle;
    }
  }
  return std::nullopt;
}

bool QNSystemServicesLinux::isTrustedApplicationBundle(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == path.size()) return false;
  return isTrustedDirectory(path.substr(0, slash)) && trustedBundleInfo(path).has_value();
}

std::optional<nlohmann::json> QNSystemServicesLinux::readPropertyList(const std::string& path) {
  return QNPropertyList::readFile(path);
}

std::optional<std::string> QNSystemServicesLinux::openProgramPath() {
  return helperProgramPath(kOpenProgramName);
}

bool QNSystemServicesLinux::startProgramAsUser(const std::vector<std::string>& arguments,
                                               int32_t userId, int32_t groupId) {
  QNSpawnOptions options;
  options.arguments = arguments;
  options.detached = true;
  options.runAs = QNRunAsUser{userId, groupId};
  // A string, not the literal: GCC 12 warns (-Wrestrict, falsely) on assigning
  // a literal to an optional<std::string>.
  options.workingDirectory = std::string("/");
  options.startTimeout = kProgramStartTimeout;
  if (!QNProcessRunner::isValid(options)) return false;

  // The program gets the user's own basic environment, not the service's.
  const auto entry = passwdEntryOf(static_cast<uid_t>(userId));
  std::vector<std::string> environment = {"PATH=/usr/local/bin:/usr/bin:/bin"};
  if (entry) {
    environment.push_back("HOME=" + entry->home);
    environment.push_back("USER=" + entry->name);
    environment.push_back("LOGNAME=" + entry->name);
  }
  const std::string runtimeFolder = "/run/user/" + std::to_string(userId);
  if (isDirectory(runtimeFolder)) environment.push_back("XDG_RUNTIME_DIR=" + runtimeFolder);
  options.environment = std::move(environment);

  // A failure inside the child (ids, working folder, exec) is not ours to
  // report; only a start that could not even be attempted is.
  return QNProcessRunner::systemDefault()->spawn(options).processMade;
}

QNStartResult QNSystemServicesLinux::startHelper(const std::vector<std::string>& arguments,
                                                 std::chrono::milliseconds timeout) {
  QNSpawnOptions options;
  options.arguments = arguments;
  options.detached = true;
  options.startTimeout = timeout;
  options.workingDirectory = std::string("/");
  options.environment =
      std::vector<std::string>{"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
  const QNSpawnResult result = QNProcessRunner::systemDefault()->spawn(options);
  if (result.status == 0) return QNStartResult{true, ""};
  if (result.error == ETIMEDOUT) {
    return QNStartResult{false, "it did not run within " + std::to_string(timeout.count()) + " ms"};
  }
  return QNStartResult{false, result.error != 0 ? QNSysCalls::errorText(result.error)
                                                : std::string("it could not be started")};
}

void QNSystemServicesLinux::sleepFor(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
}

namespace {

// logind's notices on a thread of their own, with a wake pipe to end it.
class LoginWatch final : public QNSystemServices::Watch {
 public:
  LoginWatch(sd_login_monitor* monitor, QNSysCalls::WakePipe wake, std::function<void()> changed)
      : _monitor(monitor), _wake(std::move(wake)) {
    try {
      _thread = std::thread([this, changed = std::move(changed)] { run(changed); });
    } catch (...) {
      sd_login_monitor_unref(_monitor);
      throw;
    }
  }
  LoginWatch(const LoginWatch&) = delete;
  LoginWatch& operator=(const LoginWatch&) = delete;
  ~LoginWatch() override {
    const char wake = 0;
    (void)QNSysCalls::write(_wake.writeEnd.get(), &wake, 1);
    _thread.join();
    sd_login_monitor_unref(_monitor);
  }

 private:
  void run(const std::function<void()>& changed) {
    for (;;) {
      pollfd ready[2] = {{sd_login_monitor_get_fd(_monitor), POLLIN, 0},
                         {_wake.readEnd.get(), POLLIN, 0}};
      if (QNSysCalls::waitForAny(ready, 2, QNSysCalls::kNoDeadline) < 0) return;
      if (ready[1].revents != 0) return;
      if (ready[0].revents == 0) continue;
      sd_login_monitor_flush(_monitor);
      changed();
    }
  }

  sd_login_monitor* const _monitor;
  const QNSysCalls::WakePipe _wake;
  std::thread _thread;
};

}  // namespace

std::unique_ptr<QNSystemServices::Watch> QNSystemServicesLinux::watchConsoleUser(
    std::function<void()> changed) {
  sd_login_monitor* monitor = nullptr;
  // Every category: a seat's active session, sessions and users all bear on who
  // holds the console. A spurious notice only makes the caller ask again.
  if (sd_login_monitor_new(nullptr, &monitor) < 0) return nullptr;
  std::optional<QNSysCalls::WakePipe> wake = QNSysCalls::wakePipe();
  if (!wake) {
    sd_login_monitor_unref(monitor);
    return nullptr;
  }
  try {
    return std::make_unique<LoginWatch>(monitor, std::move(*wake), std::move(changed));
  } catch (const std::system_error&) {
    return nullptr;  // no thread could be started; the watch's parts are released
  }
}
