#include "QNGUILauncher.h"

#include <algorithm>

#include "QNLog.h"
#include "QNLumetraIPC.h"

namespace {
constexpr const char* kLoginWindowUser = "loginwindow";

// A page that polls while nobody can be served would repeat the same line.
QNLogLimit gLaunchWarnings("GUI application launch warnings");

void cannotLaunch(const std::string& why) {
  QNLog::write(gLaunchWarnings, QNLogPriority::Warning, "Cannot start the GUI application: " + why);
}
}  // namespace

QNGUILauncher::QNGUILauncher(std::shared_ptr<QNLumetraIPC> ipc,
                             std::shared_ptr<QNSystemServices> system)
    : _ipc(std::move(ipc)), _system(std::move(system)) {}

bool QNGUILauncher::isGUIApplicationAvailableAndStartIfNeeded(bool startIfNeeded) {
  if (!_ipc) return false;
  const bool connected = _ipc->clientCount() > 0;
  // Without a launch there is nothing to wait for: the answer is what was
  // seen just now, even when that client leaves before a second look.
  if (!startIfNeeded) return connected;
  if (connected) return true;

  // A page fires several calls at once; each would otherwise start its own
  // copy of the application before the first one has had time to connect.
  std::shared_ptr<Launch> launch;
  const auto deadline = std::chrono::steady_clock::now() + kLaunchWait;
  {
    QNMutexLock lock(_launchMutex);
    if (_currentLaunch) {
      const std::shared_ptr<Launch> joined = _currentLaunch;
      ++_launchWaiters;
      // No longer than the launch itself may take: a launch held up past its
      // own limit must not hold its joiners too.
      while (!joined->ended && _launchEnded.waitUntil(_launchMutex, joined->deadline)) {
      }
      --_launchWaiters;
      if (joined->ended) return joined->connected;
    } else {
      launch = std::make_shared<Launch>();
      launch->deadline = deadline;
      _currentLaunch = launch;
    }
  }
  if (!launch) return _ipc->clientCount() > 0;

  // Ends the launch however this call leaves, so that no joined call waits
  // for ever.
  bool found = false;
  struct EndLaunch {
    QNGUILauncher& launcher;
    const std::shared_ptr<Launch>& launch;
    const bool& found;
    ~EndLaunch() {
      QNMutexLock lock(launcher._launchMutex);
      launch->ended = true;
      launch->connected = found;
      launcher._currentLaunch.reset();
      launcher._launchEnded.signalAll();
    }
  } endLaunch{*this, launch, found};

  launchGUIApplication(kLaunchWait);
  for (int attempt = 0; attempt < kWaitAttempts && !found; ++attempt) {
    found = _ipc->clientCount() > 0;
    if (found) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    _system->sleepFor(std::min(kWaitInterval, left));
  }
  return found;
}

int QNGUILauncher::launchWaiterCount() const {
  QNMutexLock lock(_launchMutex);
  return _launchWaiters;
}

void QNGUILauncher::launchGUIApplication(std::chrono::milliseconds startLimit) {
  const auto user = getGUIUser();
  if (!user) return cannotLaunch("nobody is logged in at the console");
  // The GUI application never runs with the service's privileges.
  if (user->userId == 0 || user->groupId == 0) {
    return cannotLaunch("the console user has user or group id 0");
  }
  const auto bundle = getGUIApplicationPath();
  if (!bundle) {
    return cannotLaunch(std::string("no trusted application bundle at ") + kApplicationPath +
                        " or with the identifier " + kBundleIdentifier);
  }
  const auto open = _system->openProgramPath();
  if (!open) return cannotLaunch("the opener is not installed, or not trusted");
  // The opener stays root only to ask the system's service manager for a unit
  // of the user's, and drops to the user for everything else.
  const std::string ids = std::to_string(user->userId) + ":" + std::to_string(user->groupId);
  const QNStartResult started = _system->startHelper({*open, "--user", ids, *bundle}, startLimit);
  if (!started.started) return cannotLaunch("the opener " + *open + " failed: " + started.failure);
  QNLog::write(QNLogPriority::Notice, "Opening " + *bundle + " for the console user",
               {{"USER_ID", std::to_string(user->userId)}});
}

std::optional<std::string> QNGUILauncher::getGUIApplicationPath() {
  // The fixed path wins, so it must be as well guarded as what the look-up finds.
  if (_system->isTrustedApplicationBundle(kApplicationPath)) {
    return std::string(kApplicationPath);
  }
  auto found = _system->applicationPathForBundleIdentifier(kBundleIdentifier);
  if (found && _system->isDirectory(*found)) return found;
  return std::nullopt;
}

std::optional<QNConsoleUser> QNGUILauncher::getGUIUser() {
  auto user = _system->consoleUser();
  if (!user || user->name.empty() || user->name == kLoginWindowUser) return std::nullopt;
  return user;
}
