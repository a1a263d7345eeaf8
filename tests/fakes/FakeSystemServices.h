// A QNSystemServices that keeps its state in memory: a console user, the
// directories that exist, a bundle locator, property lists, and a sleep that
// only counts unless told to sleep for real (and may run a hook, so a test can act "during" a
// wait). Launches are refused by the real launcher's rules (root, a relative program) and
// otherwise recorded; with `realLauncher` set they are also carried out by the real platform,
// so a test can start a real program for a fake user.
//
// Thread-safe: every field is guarded by one mutex; hooks run without it.
#pragma once

#include <functional>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "QNSystemServices.h"
#include "QNThreadAnnotations.h"

class FakeSystemServices final : public QNSystemServices {
 public:
  struct Launch {
    std::vector<std::string> arguments;
    // The ids of startProgramAsUser; 0 for startHelper, which runs as we do.
    int32_t userId = 0;
    int32_t groupId = 0;
  };

  // Also tells a running console watch, on the calling thread, like a seat change.
  void setConsoleUser(std::optional<QNConsoleUser> user) EXCLUDES(_mutex);
  void addDirectory(const std::string& path) EXCLUDES(_mutex);
  // A directory that is there but fails the bundle trust checks; every other
  // directory added above passes them.
  void addUntrustedDirectory(const std::string& path) EXCLUDES(_mutex);
  void setBundle(const std::string& identifier, const std::string& path) EXCLUDES(_mutex);
  void setPropertyList(const std::string& path, nlohmann::json content) EXCLUDES(_mutex);
  // Property lists not set above are read from disk by the real platform.
  void setReadsRealPropertyLists(bool real) EXCLUDES(_mutex);
  void setOpenProgram(std::optional<std::string> path) EXCLUDES(_mutex);
  void setRealLauncher(std::shared_ptr<QNSystemServices> launcher) EXCLUDES(_mutex);
  // What startHelper answers when there is no real launcher (started by default).
  void setHelperResult(QNStartResult result) EXCLUDES(_mutex);
  // Sleeps for real (still counting) instead of returning at once.
  void setRealSleep(bool real) EXCLUDES(_mutex);
  // Runs at each sleep with the number of sleeps so far (1 for the first).
  void setSleepHook(std::function<void(int)> hook) EXCLUDES(_mutex);

  [[nodiscard]] std::vector<Launch> launches() const EXCLUDES(_mutex);
  [[nodiscard]] int sleepCount() const EXCLUDES(_mutex);
  [[nodiscard]] std::chrono::milliseconds sleptFor() const EXCLUDES(_mutex);
  [[nodiscard]] int consoleUserQueries() const EXCLUDES(_mutex);

  std::optional<QNConsoleUser> consoleUser() override EXCLUDES(_mutex);
  bool isDirectory(const std::string& path) override EXCLUDES(_mutex);
  bool isTrustedApplicationBundle(const std::string& path) override EXCLUDES(_mutex);
  std::optional<std::string> applicationPathForBundleIdentifier(
      const std::string& identifier) override EXCLUDES(_mutex);
  std::optional<nlohmann::json> readPropertyList(const std::string& path) override EXCLUDES(_mutex);
  std::optional<std::string> openProgramPath() override EXCLUDES(_mutex);
  bool startProgramAsUser(const std::vector<std::string>& arguments, int32_t userId,
                          int32_t groupId) override EXCLUDES(_mutex);
  QNStartResult startHelper(const std::vector<std::string>& arguments,
                            std::chrono::milliseconds timeout) override EXCLUDES(_mutex);
  // The time limit of the last startHelper.
  [[nodiscard]] std::chrono::milliseconds helperTimeout() const EXCLUDES(_mutex);
  void sleepFor(std::chrono::milliseconds duration) override EXCLUDES(_mutex);
  // One watch at a time; a second replaces the first.
  std::unique_ptr<Watch> watchConsoleUser(std::function<void()> changed) override EXCLUDES(_mutex);
  // Whether someone watches the console user now: a change before that is
  // nobody's to see.
  [[nodiscard]] bool watchesConsoleUser() const EXCLUDES(_mutex);

 private:
  mutable QNMutex _mutex;  // guards every field below
  std::optional<QNConsoleUser> _consoleUser GUARDED_BY(_mutex);
  std::set<std::string> _directories GUARDED_BY(_mutex);
  std::set<std::string> _untrusted GUARDED_BY(_mutex);
  std::map<std::string, std::string> _bundles GUARDED_BY(_mutex);
  std::map<std::string, nlohmann::json> _propertyLists GUARDED_BY(_mutex);
  bool _realPropertyLists GUARDED_BY(_mutex) = false;
  std::optional<std::string> _openProgram GUARDED_BY(_mutex) = std::string("/fake/kelvane-open");
  std::shared_ptr<QNSystemServices> _realLauncher GUARDED_BY(_mutex);
  std::function<void(int)> _sleepHook GUARDED_BY(_mutex);
  std::vector<Launch> _launches GUARDED_BY(_mutex);
  QNStartResult _helperResult GUARDED_BY(_mutex){true, ""};
  std::chrono::milliseconds _helperTimeout GUARDED_BY(_mutex){0};
  bool _realSleep GUARDED_BY(_mutex) = false;
  int _sleeps GUARDED_BY(_mutex) = 0;
  std::chrono::milliseconds _slept GUARDED_BY(_mutex){0};
  int _consoleQueries GUARDED_BY(_mutex) = 0;
  std::shared_ptr<std::function<void()>> _consoleWatch GUARDED_BY(_mutex);
};
