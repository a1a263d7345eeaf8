// Finding, starting and waiting for the GUI application, for the bridge
// methods that need it connected to the IPC endpoint.
//
// Nothing is remembered between launches: the console user and the bundle are
// looked up at every launch, so that a change of user or a reinstalled
// application counts at once. Only the launch under way is known, so that the
// calls a page fires at once share it instead of each starting a copy of the
// application. One launch, and every call that joins it, takes at most
// kLaunchWait, whatever the opener or the system does meanwhile.
//
// The application is never started for user or group id 0, and only from a
// bundle the system services call trusted. A launch that cannot happen says
// why in one rate-limited warning line.
//
// Ownership and threads: made with the IPC endpoint (which may be null: then
// no GUI client is ever found) and the system services, both shared. Every
// operation may be called from any thread; the launch state has a lock of its
// own, held alone and never while the system or the endpoint is asked.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "QNSystemServices.h"
#include "QNThreadAnnotations.h"

class QNLumetraIPC;

class QNGUILauncher {
 public:
  // The GUI application: its fixed bundle path, which wins when it is a
  // trusted bundle, and its bundle identifier for the look-up otherwise.
  static constexpr const char* kApplicationPath = "/Applications/Kelvane Nimbrel.app";
  static constexpr const char* kBundleIdentifier = "com.mervax.MervaxNimbrel";
  // After a launch, the client count is tested this many times,
  // kWaitInterval apart.
  static constexpr int kWaitAttempts = 10;
  static constexpr std::chrono::milliseconds kWaitInterval{1000};
  // Everything one launch may take, from its start to the last test,
  // the opener's start and the calls that join the launch included.
  static constexpr std::chrono::milliseconds kLaunchWait = kWaitInterval * kWaitAttempts;

  QNGUILauncher(std::shared_ptr<QNLumetraIPC> ipc, std::shared_ptr<QNSystemServices> system);
  QNGUILauncher(const QNGUILauncher&) = delete;
  QNGUILauncher& operator=(const QNGUILauncher&) = delete;

  // True when a GUI client is connected; with `startIfNeeded`, starts the GUI
  // application when none is and waits up to kWaitAttempts intervals. One
  // launch at a time: a call that finds a launch under way starts nothing and
  // waits for that launch's outcome instead.
  [[nodiscard]] bool isGUIApplicationAvailableAndStartIfNeeded(bool startIfNeeded)
      EXCLUDES(_launchMutex);
  // Calls waiting right now for a launch that another call started (tests).
  [[nodiscard]] int launchWaiterCount() const EXCLUDES(_launchMutex);
  // Starts the GUI application for the console user through the opener,
  // waiting at most `startLimit` for the opener to run. A launch that cannot
  // happen says why in one warning line (rate-limited).
  void launchGUIApplication(std::chrono::milliseconds startLimit = kLaunchWait);
  // The trusted bundle to start: the fixed path, else what the look-up by
  // identifier finds; nothing when neither is there.
  [[nodiscard]] std::optional<std::string> getGUIApplicationPath();
  // The user at the console, unless nobody is or the login screen holds it.
  [[nodiscard]] std::optional<QNConsoleUser> getGUIUser();

 private:
  // One launch and the wait that follows it; calls that join it read its
  // outcome once it has ended.
  struct Launch {
    bool ended = false;
    bool connected = false;
    // When the launch's wait ends at the latest; joined calls wait no longer.
    std::chrono::steady_clock::time_point deadline;
  };

  // Set at creation, only read afterwards.
  const std::shared_ptr<QNLumetraIPC> _ipc;
  const std::shared_ptr<QNSystemServices> _system;

  // The launch under way, if any. Taken alone: nothing else is locked while
  // it is held (the client count is asked for without it).
  mutable QNMutex _launchMutex;  // guards the fields below and every Launch
  QNCondVar _launchEnded{_launchMutex};
  std::shared_ptr<Launch> _currentLaunch GUARDED_BY(_launchMutex);
  int _launchWaiters GUARDED_BY(_launchMutex) = 0;
};
