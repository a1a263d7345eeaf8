// kelvane-open BUNDLE
//
// Opens an application bundle for the user this program runs as: reads
// BUNDLE/Contents/Info.plist, takes CFBundleExecutable and has
// BUNDLE/Contents/MacOS/<CFBundleExecutable> started with no arguments.
//
// The start is handed to the user's own service manager (QNUserServiceManager):
// a transient unit in the user's app.slice named after CFBundleIdentifier, so
// that the application lives in the user's desktop session, with its
// environment, and not in the tree or the sandbox of whoever ran us. A unit of
// that name that is active already means the application runs: nothing more
// is started. Only when no manager can be reached is the program started
// directly, detached from us in a session of its own, with the display of the
// user's active graphical session (QNSessionEnvironment).
//
// One line in the log says which way was taken and why. Exits 0 once the program has started or
// runs already, 1 when it could not be started.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "QNLog.h"
#include "QNProcessRunner.h"
#include "QNSessionEnvironment.h"
#include "QNSystemServices.h"
#include "QNUserServiceManager.h"
#include "linux/QNSystemServicesLinux.h"

namespace {

// Started by the service, our standard error is /dev/null: the log is where
// an administrator finds the line (QNLog adds standard error on a terminal,
// and uses it alone where there is no log to write to).
void say(const std::string& message) { QNLog::write(QNLogPriority::Info, message); }

int fail(const std::string& message) {
  QNLog::write(QNLogPriority::Error, message);
  return 1;
}

// Where the user's bus and sockets live.
std::string runtimeFolder() {
  const char* given = std::getenv("XDG_RUNTIME_DIR");
  if (given && given[0] == '/') return given;
  return "/run/user/" + std::to_string(::getuid());
}

std::string stringValue(const nlohmann::json& info, const char* key) {
  const auto found = info.find(key);
  return found != info.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

// The JSON accessors below are reached only after their type checks; what else
// could escape is an allocation failure, where ending the helper is right.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == '\0') {
    std::fprintf(stderr, "usage: kelvane-open BUNDLE\n");
    return 1;
  }
  std::string bundle = argv[1];
  while (bundle.size() > 1 && bundle.back() == '/') bundle.pop_back();

  QNSystemServicesLinux system;
  if (!system.isDirectory(bundle)) return fail("not an application bundle: " + bundle);
  const auto info = system.readPropertyList(bundle + "/Contents/Info.plist");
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
  const std::string runtime = runtimeFolder();
  const std::string unit = QNUserServiceManager::unitNameForApplication(identifier);

  std::string why;
  if (unit.empty()) {
    why = "the bundle identifier makes no unit name";
  } else {
    const QNUserServiceManager manager(runtime + "/bus");
    const auto result = manager.start(unit, description, {executable});
    switch (result.outcome) {
      case QNUserServiceManager::Outcome::Started:
        say("started " + executable + " as " + unit + " through the user's service manager");
        return 0;
      case QNUserServiceManager::Outcome::AlreadyRunning:
        say("not starting " + executable + " again: " + result.reason);
        return 0;
      case QNUserServiceManager::Outcome::Refused:
        return fail("cannot start " + executable + ": " + result.reason);
      case QNUserServiceManager::Outcome::Unreachable:
        why = result.reason;
        break;
    }
  }

  // No manager to hand the start to: started here, the program at least gets
  // the desktop's display and the user's bus.
  std::vector<std::string> inherited;
  for (char** entry = environ; entry && *entry; ++entry) inherited.emplace_back(*entry);
  const auto session = QNSessionEnvironment::activeGraphicalSession(::getuid());
  // Detached: a session of its own, adopted by init, nothing of ours inherited.
  QNSpawnOptions options;
  options.arguments = {executable};
  options.detached = true;
  options.environment = QNSessionEnvironment::environmentFor(inherited, session, runtime);
  const QNSpawnResult started = QNProcessRunner::systemDefault()->spawn(options);
  if (started.status != 0) {
    return fail("cannot start " + executable + " directly (" + why +
                "): " + std::strerror(started.error));
  }
  say("started " + executable + " directly (" + why + "), with " +
      QNSessionEnvironment::describe(session));
  return 0;
}
