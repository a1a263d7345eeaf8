// Finding, starting and waiting for the GUI application. Nothing is remembered
// between calls: the console user and the bundle are looked up at every launch.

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
  if (!connected) launchGUIApplication();
  for (int attempt = 0; attempt < kGUIWaitAttempts; ++attempt) {
    if (lumetraIPC->clientCount() > 0) return true;
    _system->sleepFor(kGUIWaitInterval);
  }
  return false;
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
  if (_system->isDirectory(kGUIApplicationPath)) return std::string(kGUIApplicationPath);
  const auto found = _system->applicationPathForBundleIdentifier(kGUIBundleIdentifier);
  if (found && _system->isDirectory(*found)) return found;
  return std::nullopt;
}

std::optional<QNConsoleUser> QNMervaxXMLRPCServer::getGUIUser() {
  auto user = _system->consoleUser();
  if (!user || user->name.empty() || user->name == kLoginWindowUser) return std::nullopt;
  return user;
}
