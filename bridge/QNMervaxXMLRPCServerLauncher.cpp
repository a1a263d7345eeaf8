// Finding, starting and waiting for the GUI application. Nothing is remembered
// between launches: the console user and the bundle are looked up at every
// launch; only the launch under way is known, so that calls arriving during
// its wait share it.

#include "QNLumetraIPC.h"
#include "QNMervaxXMLRPCServer.h"

namespace {
constexpr const char* kLoginWindowUser = "loginwindow";
}

bool QNMervaxXMLRPCServer::isGUIApplicationAvailableAndStartIfNeeded(bool startIfNeeded) {
  if (!lumetraIPC) return false;
  const bool connected = lumetraIPC->clientCount() > 0;
  // Without a launch there is nothing to wait for: the answer is what was
  // seen just now, even when that client leaves before a second look.
  if (!startIfNeeded) return connected;
  if (connected) return true;

  // A page fires several calls at once; each would otherwise start its own
  // copy of the application before the first one has had time to connect.
  std::shared_ptr<Launch> launch;
  {
    QNMutexLock lock(_launchMutex);
    if (_currentLaunch) {
      const std::shared_ptr<Launch> joined = _currentLaunch;
      ++_launchWaiters;
      while (!joined->ended) _launchEnded.wait(_launchMutex);
      --_launchWaiters;
      return joined->connected;
    }
    launch = std::make_shared<Launch>();
    _currentLaunch = launch;
  }

  // Ends the launch however this call leaves, so that no joined call waits
  // for ever.
  bool found = false;
  struct EndLaunch {
    QNMervaxXMLRPCServer& server;
    const std::shared_ptr<Launch>& launch;
    const bool& found;
    ~EndLaunch() {
      QNMutexLock lock(server._launchMutex);
      launch->ended = true;
      launch->connected = found;
      server._currentLaunch.reset();
      server._launchEnded.signalAll();
    }
  } endLaunch{*this, launch, found};

  launchGUIApplication();
  for (int attempt = 0; attempt < kGUIWaitAttempts && !found; ++attempt) {
    found = lumetraIPC->clientCount() > 0;
    if (!found) _system->sleepFor(kGUIWaitInterval);
  }
  return found;
}

int QNMervaxXMLRPCServer::launchWaiterCount() const {
  QNMutexLock lock(_launchMutex);
  return _launchWaiters;
}

void QNMervaxXMLRPCServer::launchGUIApplication() {
  const auto user = getGUIUser();
  // The GUI application never runs with the service's privileges.
  if (!user || user->userId == 0 || user->groupId == 0) return;
  const auto bundle = getGUIApplicationPath();
  if (!bundle) return;
  const auto open = _system->openProgramPath();
  if (!open) return;
  (void)_system->startProgramAsUser({*open, *bundle}, user->userId, user->groupId);
}

std::optional<std::string> QNMervaxXMLRPCServer::getGUIApplicationPath() {
  // The fixed path wins, so it must be as well guarded as what the look-up finds.
  if (_system->isTrustedApplicationBundle(kGUIApplicationPath)) {
    return std::string(kGUIApplicationPath);
  }
  auto found = _system->applicationPathForBundleIdentifier(kGUIBundleIdentifier);
  if (found && _system->isDirectory(*found)) return found;
  return std::nullopt;
}

std::optional<QNConsoleUser> QNMervaxXMLRPCServer::getGUIUser() {
  auto user = _system->consoleUser();
  if (!user || user->name.empty() || user->name == kLoginWindowUser) return std::nullopt;
  return user;
}
