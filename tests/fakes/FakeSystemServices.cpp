/*
 * Plays the operating system from values the test sets: setters and queries meet in fields under
 * one mutex. Anything that leaves the object, such as the console callback, the sleep hook, the
 * real launcher or a read from disk, is copied or decided under the lock and called after it is
 * released, so it may call back in. The two start methods build spawn options first and let
 * QNProcessRunner::isValid refuse them before anything is recorded.
 */
#include "FakeSystemServices.h"

#include <thread>

#include "QNProcessRunner.h"

void FakeSystemServices::setConsoleUser(std::optional<QNConsoleUser> user) {
  std::shared_ptr<std::function<void()>> watch;
  {
    QNMutexLock lock(_mutex);
    _consoleUser = std::move(user);
    // Sharing the function keeps it alive for the call below even if its watch is destroyed in
    // between. The new user is already stored, so a callback that asks consoleUser() sees it.
    watch = _consoleWatch;
  }
  if (watch) (*watch)();
}

std::unique_ptr<QNSystemServices::Watch> FakeSystemServices::watchConsoleUser(
    std::function<void()> changed) {
  // Holds a reference to the fake and locks its mutex on destruction, so the fake must outlive the
  // watch.
  class FakeWatch final : public Watch {
   public:
    FakeWatch(FakeSystemServices& owner, std::shared_ptr<std::function<void()>> changed)
        : _owner(owner), _changed(std::move(changed)) {}
    ~FakeWatch() override {
      QNMutexLock lock(_owner._mutex);
      // Clears the slot only while it still holds this watch's own function. If a second watch has
      // replaced the first, destroying the first leaves the second in place.
      if (_owner._consoleWatch == _changed) _owner._consoleWatch = nullptr;
    }

   private:
    FakeSystemServices& _owner;
    const std::shared_ptr<std::function<void()>> _changed;
  };
  // The shared pointer also serves as the watch's identity: std::function objects cannot be
  // compared with each other, but the pointers to them can.
  auto callback = std::make_shared<std::function<void()>>(std::move(changed));
  {
    QNMutexLock lock(_mutex);
    _consoleWatch = callback;
  }
  return std::make_unique<FakeWatch>(*this, callback);
}

bool FakeSystemServices::watchesConsoleUser() const {
  QNMutexLock lock(_mutex);
  return _consoleWatch != nullptr;
}

void FakeSystemServices::addDirectory(const std::string& path) {
  QNMutexLock lock(_mutex);
  _directories.insert(path);
}

void FakeSystemServices::setBundle(const std::string& identifier, const std::string& path) {
  QNMutexLock lock(_mutex);
  _bundles[identifier] = path;
}

void FakeSystemServices::setPropertyList(const std::string& path, nlohmann::json content) {
  QNMutexLock lock(_mutex);
  _propertyLists[path] = std::move(content);
}

void FakeSystemServices::setReadsRealPropertyLists(bool real) {
  QNMutexLock lock(_mutex);
  _realPropertyLists = real;
}

void FakeSystemServices::setOpenProgram(std::optional<std::string> path) {
  QNMutexLock lock(_mutex);
  _openProgram = std::move(path);
}

void FakeSystemServices::setRealLauncher(std::shared_ptr<QNSystemServices> launcher) {
  QNMutexLock lock(_mutex);
  _realLauncher = std::move(launcher);
}

void FakeSystemServices::setSleepHook(std::function<void(int)> hook) {
  QNMutexLock lock(_mutex);
  _sleepHook = std::move(hook);
}

std::vector<FakeSystemServices::Launch> FakeSystemServices::launches() const {
  QNMutexLock lock(_mutex);
  return _launches;
}

int FakeSystemServices::sleepCount() const {
  QNMutexLock lock(_mutex);
  return _sleeps;
}

std::chrono::milliseconds FakeSystemServices::sleptFor() const {
  QNMutexLock lock(_mutex);
  return _slept;
}

int FakeSystemServices::consoleUserQueries() const {
  QNMutexLock lock(_mutex);
  return _consoleQueries;
}

std::optional<QNConsoleUser> FakeSystemServices::consoleUser() {
  QNMutexLock lock(_mutex);
  ++_consoleQueries;
  return _consoleUser;
}

void FakeSystemServices::addUntrustedDirectory(const std::string& path) {
  QNMutexLock lock(_mutex);
  _directories.insert(path);
  _untrusted.insert(path);
}

bool FakeSystemServices::isDirectory(const std::string& path) {
  QNMutexLock lock(_mutex);
  return _directories.contains(path);
}

bool FakeSystemServices::isTrustedApplicationBundle(const std::string& path) {
  QNMutexLock lock(_mutex);
  // Needs the path in the one set and absent from the other. Nothing takes a path out of
  // _untrusted, so a later addDirectory() does not make it pass.
  return _directories.contains(path) && !_untrusted.contains(path);
}

std::optional<std::string> FakeSystemServices::applicationPathForBundleIdentifier(
    const std::string& identifier) {
  QNMutexLock lock(_mutex);
  const auto found = _bundles.find(identifier);
  if (found == _bundles.end()) return std::nullopt;
  return found->second;
}

std::optional<nlohmann::json> FakeSystemServices::readPropertyList(const std::string& path) {
  {
    QNMutexLock lock(_mutex);
    const auto found = _propertyLists.find(path);
    // A list set by the test wins over a file on disk with the same path, even when real reading
    // is on.
    if (found != _propertyLists.end()) return found->second;
    if (!_realPropertyLists) return std::nullopt;
  }
  return QNSystemServices::systemDefault()->readPropertyList(path);
}

std::optional<std::string> FakeSystemServices::openProgramPath() {
  QNMutexLock lock(_mutex);
  return _openProgram;
}

bool FakeSystemServices::startProgramAsUser(const std::vector<std::string>& arguments,
                                            int32_t userId, int32_t groupId) {
  // Refused as the real launcher refuses it: by the process facility's rule.
  QNSpawnOptions options;
  options.arguments = arguments;
  // A user is accepted only for a detached start; without this line isValid would refuse every
  // launch, whatever its ids.
  options.detached = true;
  options.runAs = QNRunAsUser{userId, groupId};
  if (!QNProcessRunner::isValid(options)) return false;
  std::shared_ptr<QNSystemServices> real;
  {
    QNMutexLock lock(_mutex);
    // Recorded before the real launcher is tried, so launches() also lists a start that the
    // launcher then fails.
    _launches.push_back({arguments, userId, groupId});
    real = _realLauncher;
  }
  return real ? real->startProgramAsUser(arguments, userId, groupId) : true;
}

void FakeSystemServices::setHelperResult(QNStartResult result) {
  QNMutexLock lock(_mutex);
  _helperResult = std::move(result);
}

QNStartResult FakeSystemServices::startHelper(const std::vector<std::string>& arguments,
                                              std::chrono::milliseconds timeout) {
  QNSpawnOptions options;
  options.arguments = arguments;
  options.detached = true;
  options.startTimeout = timeout;
  // A refused helper start leaves both the launches and the last time limit as they were.
  if (!QNProcessRunner::isValid(options)) return QNStartResult{false, "invalid arguments"};
  std::shared_ptr<QNSystemServices> real;
  QNStartResult result;
  {
    QNMutexLock lock(_mutex);
    _launches.push_back({arguments, 0, 0});
    _helperTimeout = timeout;
    real = _realLauncher;
    result = _helperResult;
  }
  // With a real launcher its own answer is returned and the one set by setHelperResult() is
  // ignored.
  return real ? real->startHelper(arguments, timeout) : result;
}

std::chrono::milliseconds FakeSystemServices::helperTimeout() const {
  QNMutexLock lock(_mutex);
  return _helperTimeout;
}

void FakeSystemServices::setRealSleep(bool real) {
  QNMutexLock lock(_mutex);
  _realSleep = real;
}

void FakeSystemServices::sleepFor(std::chrono::milliseconds duration) {
  std::function<void(int)> hook;
  int count = 0;
  bool real = false;
  {
    QNMutexLock lock(_mutex);
    // Counted under the lock, so concurrent sleeps get different numbers. Sleeps of 100 ms and
    // then 250 ms call the hook with 1 and 2, and leave sleepCount() at 2 and sleptFor() at 350
    // ms.
    count = ++_sleeps;
    _slept += duration;
    hook = _sleepHook;
    real = _realSleep;
  }
  // Comes before the real sleep but after the counting, so sleepCount() already includes this
  // sleep when the hook asks.
  if (hook) hook(count);
  if (real) std::this_thread::sleep_for(duration);
}
