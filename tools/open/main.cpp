// kelvane-open [--user UID:GID] BUNDLE
//
// Opens an application bundle for a user: reads BUNDLE/Contents/Info.plist,
// takes CFBundleExecutable and has BUNDLE/Contents/MacOS/<CFBundleExecutable>
// started with no arguments. Without --user it opens the bundle for the user
// it runs as; with it (root only, as the service runs it) for that user.
//
// The start is handed, in this order, to:
// 1. the user's own service manager (QNUserServiceManager): a transient unit
//    in the user's app.slice named after CFBundleIdentifier, so that the
//    application lives in the user's desktop session, with its environment,
//    and not in the tree or the sandbox of whoever ran us. The manager is
//    asked at once, and the bus holds the call while the manager starts. A
//    unit of that name that is active already means the application runs.
//    Run by root, this step runs in a child process of ours that has dropped
//    to the user: the user's bus is the user's to answer, and nothing it
//    says is parsed with root's rights;
// 2. only on a definite answer that the user has no manager, and only when we
//    are root: the system's service manager, for a unit that runs the program
//    as the user in "user-UID.slice", with the session's display and the
//    user's basic environment, in the user's home folder: outside whatever
//    unit and sandbox we run in;
// 3. only where there is no system manager either (no systemd): a direct
//    start, detached from us in a session of its own, as the user, with the
//    display of the user's active graphical session (QNSessionEnvironment).
//
// The way taken is logged at notice, a start that could not happen at warning
// with the reason. Exits 0 once the program has started or runs already, 1
// when it could not be started.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "QNLog.h"
#include "QNProcessRunner.h"
#include "QNSessionEnvironment.h"
#include "QNSysCalls.h"
#include "QNSystemServices.h"
#include "QNUniqueFd.h"
#include "QNUserServiceManager.h"

namespace {

using Manager = QNUserServiceManager;
using Outcome = QNUserServiceManager::Outcome;
using Clock = std::chrono::steady_clock;

// What the system's manager, and a direct start, may take once the user's
// manager has answered.
constexpr std::chrono::seconds kFallbackTimeout{5};
constexpr const char* kBasicPath = "PATH=/usr/local/bin:/usr/bin:/bin";

// Started by the service, our standard error is /dev/null: the log is where
// an administrator finds the line (QNLog adds standard error on a terminal,
// and uses it alone where there is no log to write to).
void say(const std::string& message) { QNLog::write(QNLogPriority::Notice, message); }

int fail(const std::string& message) {
  QNLog::write(QNLogPriority::Warning, message);
  return 1;
}

std::string stringValue(const nlohmann::json& info, const char* key) {
  const auto found = info.find(key);
  return found != info.end() && found->is_string() ? found->get<std::string>() : std::string();
}

struct Account {
  uid_t userId = 0;
  gid_t groupId = 0;
  std::string name;
  std::string home;
};

std::optional<Account> accountOf(uid_t userId, gid_t groupId) {
  std::vector<char> storage(1 << 16);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(userId, &entry, storage.data(), storage.size(), &found) != 0 || !found) {
    return Account{userId, groupId, "", ""};
  }
  return Account{userId, groupId, entry.pw_name ? entry.pw_name : "",
                 entry.pw_dir ? entry.pw_dir : ""};
}

bool parseIds(const std::string& text, uid_t& userId, gid_t& groupId) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  uint32_t user = 0;
  uint32_t group = 0;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  const auto first = std::from_chars(begin, begin + colon, user);
  const auto second = std::from_chars(begin + colon + 1, end, group);
  if (first.ec != std::errc() || first.ptr != begin + colon || second.ec != std::errc() ||
      second.ptr != end || user == 0 || group == 0 || user > INT32_MAX || group > INT32_MAX) {
    return false;
  }
  userId = user;
  groupId = group;
  return true;
}

// The user's manager asked by a child of ours that runs as the user. The
// child reports the outcome and its reason through a pipe; one that has not
// reported by `deadline` is ended, and counts as no answer in time.
Manager::Result askUserManagerAs(const Account& account, const Manager& manager,
                                 const Manager::TransientUnit& request,
                                 Clock::time_point deadline) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return Manager::Result{Outcome::Refused, request.unit,
                           "cannot make a pipe: " + QNSysCalls::errorText(errno)};
  }
  QNUniqueFd readEnd(ends[0]);
  QNUniqueFd writeEnd(ends[1]);
  const pid_t child = ::fork();
  if (child < 0) {
    return Manager::Result{Outcome::Refused, request.unit,
                           "cannot fork: " + QNSysCalls::errorText(errno)};
  }
  if (child == 0) {
    readEnd.reset();
    const gid_t group = account.groupId;
    if (::setgroups(1, &group) != 0 || ::setgid(group) != 0 || ::setuid(account.userId) != 0 ||
        ::setuid(0) == 0) {
      ::_exit(2);
    }
    const Manager::Result result = manager.start(request, deadline);
    std::string report(1, static_cast<char>('0' + static_cast<int>(result.outcome)));
    report += result.reason;
    (void)QNSysCalls::writeAll(writeEnd.get(), report);
    ::_exit(0);
  }
  writeEnd.reset();

  std::string report;
  bool ended = false;
  while (!ended) {
    if (Clock::now() >= deadline ||
        QNSysCalls::waitFor(readEnd.get(), POLLIN, deadline) != QNSysCalls::WaitResult::Ready)
      break;
    char buffer[1024];
    const ssize_t got = QNSysCalls::read(readEnd.get(), buffer, sizeof buffer);
    if (got <= 0) {
      ended = true;
    } else {
      report.append(buffer, static_cast<size_t>(got));
    }
  }
  // Ours to end: it still runs as far as the signal is concerned, whatever
  // its user did to it.
  if (!ended) ::kill(child, SIGKILL);
  (void)QNSysCalls::retryInterrupted([child] { return ::waitpid(child, nullptr, 0); });
  if (!ended) {
    return Manager::Result{Outcome::Refused, request.unit,
                           "the user's service manager did not answer in time"};
  }
  if (report.empty() || report[0] < '0' || report[0] > '3') {
    return Manager::Result{Outcome::Refused, request.unit,
                           "could not ask as the user (no report from the child)"};
  }
  return Manager::Result{static_cast<Outcome>(report[0] - '0'), request.unit, report.substr(1)};
}

// The environment a program started for `account` gets where no user
// manager provides one: the account's basics and the session's display.
std::vector<std::string> environmentFor(const Account& account, const std::string& runtime,
                                        const std::optional<QNGraphicalSession>& session) {
  std::vector<std::string> basic = {kBasicPath};
  if (!account.home.empty()) basic.push_back("HOME=" + account.home);
  if (!account.name.empty()) {
    basic.push_back("USER=" + account.name);
    basic.push_back("LOGNAME=" + account.name);
  }
  struct stat info {};
  if (::stat(runtime.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    basic.push_back("XDG_RUNTIME_DIR=" + runtime);
  }
  return QNSessionEnvironment::environmentFor(basic, session, runtime);
}

std::string homeOrRoot(const Account& account) {
  struct stat info {};
  if (!account.home.empty() && account.home.front() == '/' &&
      ::stat(account.home.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    return account.home;
  }
  return "/";
}

}  // namespace

// The JSON accessors below are reached only after their type checks; what else
// could escape is an allocation failure, where ending the helper is right.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
  std::optional<std::string> ids;
  int next = 1;
  if (argc == 4 && std::strcmp(argv[1], "--user") == 0) {
    ids = argv[2];
    next = 3;
  }
  if (argc != next + 1 || argv[next][0] == '\0') {
    std::fprintf(stderr, "usage: kelvane-open [--user UID:GID] BUNDLE\n");
    return 1;
  }
  std::string bundle = argv[next];
  while (bundle.size() > 1 && bundle.back() == '/') bundle.pop_back();

  const bool root = ::geteuid() == 0;
  uid_t userId = ::getuid();
  gid_t groupId = ::getgid();
  if (ids) {
    if (!root) return fail("only root opens a bundle for another user");
    if (!parseIds(*ids, userId, groupId)) return fail("not a user and group: " + *ids);
  } else if (root || userId == 0) {
    return fail("the application never runs as root; name the user with --user");
  }
  const Account account = *accountOf(userId, groupId);

  const std::shared_ptr<QNSystemServices> services = QNSystemServices::systemDefault();
  if (!services->isDirectory(bundle)) return fail("not an application bundle: " + bundle);
  // Run by root we start what the bundle names as somebody else: it must be
  // as well guarded as what the service itself would open.
  if (root && !services->isTrustedApplicationBundle(bundle)) {
    return fail("not a trusted application bundle: " + bundle);
  }
  const auto info = services->readPropertyList(bundle + "/Contents/Info.plist");
  if (!info || !info->is_object()) return fail("cannot read " + bundle + "/Contents/Info.plist");
  const auto name = info->find("CFBundleExecutable");
  if (name == info->end() || !name->is_string()) return fail("the bundle names no executable");
  const std::string executableName = name->get<std::string>();
  // The name must stay inside Contents/MacOS.
  if (executableName.empty() || executableName == "." || executableName == ".." ||
      executableName.find('/') != std::string::npos) {
    return fail("the bundle's executable name is not a plain file name");
  }
  const std::string executable = bundle + "/Contents/MacOS/" + executableName;
  struct stat status {};
  if (::stat(executable.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return fail("no executable at " + executable);
  }

  std::string identifier = stringValue(*info, "CFBundleIdentifier");
  if (identifier.empty()) identifier = executableName;
  std::string description = stringValue(*info, "CFBundleName");
  if (description.empty()) description = executableName;
  // Root takes the user's runtime folder from nobody's environment.
  std::string runtime = "/run/user/" + std::to_string(userId);
  if (!root) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): one thread, environment never changed
    const char* given = std::getenv("XDG_RUNTIME_DIR");
    if (given && given[0] == '/') runtime = given;
  }

  // 1. The user's own manager.
  Manager::TransientUnit request;
  request.unit = Manager::unitNameForApplication(identifier);
  request.description = description;
  request.arguments = {executable};
  if (request.unit.empty())
    return fail("the bundle identifier " + identifier + " makes no unit name");
  const Manager userManager(runtime + "/bus");
  const auto userDeadline = Clock::now() + Manager::kStartTimeout;
  const Manager::Result user = root ? askUserManagerAs(account, userManager, request, userDeadline)
                                    : userManager.start(request, userDeadline);
  switch (user.outcome) {
    case Outcome::Started:
      say("started " + executable + " as " + user.unit + " through the user's service manager");
      return 0;
    case Outcome::AlreadyRunning:
      say("not starting " + executable + " again: " + user.reason);
      return 0;
    case Outcome::Refused:
      return fail("cannot start " + executable + ": " + user.reason);
    case Outcome::Unreachable:
      break;
  }
  const std::string why = user.reason;
  const auto session = QNSessionEnvironment::activeGraphicalSession(userId);

  // 2. The system's manager, for a unit of the user's in the user's slice.
  std::string noSystemManager = "not root, so the system's service manager was not asked";
  if (root) {
    Manager::TransientUnit unit = request;
    unit.unit = Manager::unitNameForApplication(identifier, userId);
    unit.slice = "user-" + std::to_string(userId) + ".slice";
    unit.userId = userId;
    unit.groupId = groupId;
    unit.environment = environmentFor(account, runtime, session);
    unit.workingDirectory = homeOrRoot(account);
    if (unit.unit.empty())
      return fail("the bundle identifier " + identifier + " makes no unit name");
    const Manager systemManager(Manager::kSystemBusPath, Manager::Scope::System);
    const Manager::Result system = systemManager.start(unit, Clock::now() + kFallbackTimeout);
    switch (system.outcome) {
      case Outcome::Started:
        say("started " + executable + " as " + unit.unit + " in " + unit.slice +
            " through the system's service manager (" + why + "), with " +
            QNSessionEnvironment::describe(session));
        return 0;
      case Outcome::AlreadyRunning:
        say("not starting " + executable + " again: " + system.reason);
        return 0;
      case Outcome::Refused:
        return fail("cannot start " + executable + " (" + why + "): " + system.reason);
      case Outcome::Unreachable:
        noSystemManager = system.reason;
        break;
    }
  }

  // 3. No manager at all: started here, the program at least gets the
  // desktop's display and, when one answers, the user's bus.
  QNSpawnOptions options;
  options.arguments = {executable};
  options.detached = true;
  options.startTimeout = kFallbackTimeout;
  if (root) {
    options.runAs = QNRunAsUser{static_cast<int32_t>(userId), static_cast<int32_t>(groupId)};
    options.workingDirectory = homeOrRoot(account);
    options.environment = environmentFor(account, runtime, session);
  } else {
    std::vector<std::string> inherited;
    for (char** entry = environ; entry && *entry; ++entry) inherited.emplace_back(*entry);
    options.environment = QNSessionEnvironment::environmentFor(inherited, session, runtime);
  }
  const QNSpawnResult started = QNProcessRunner::systemDefault()->spawn(options);
  if (started.status != 0) {
    return fail("cannot start " + executable + " directly (" + why + "; " + noSystemManager +
                "): " + QNSysCalls::errorText(started.error));
  }
  say("started " + executable + " directly (" + why + "; " + noSystemManager + "), with " +
      QNSessionEnvironment::describe(session));
  return 0;
}
