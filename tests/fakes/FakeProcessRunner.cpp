/*
 * Answers each start from a map keyed by the whole argument vector, then from the default, then
 * with ENOENT. A start is validated first, handed to the hook next, and only then recorded and
 * looked up, so a hook can still program the answer of the very start it is called for.
 */
#include "FakeProcessRunner.h"

#include <cerrno>

void FakeProcessRunner::setResult(std::vector<std::string> arguments, int32_t status,
                                  std::string output) {
  QNMutexLock lock(_mutex);
  _programs[std::move(arguments)] = Program{status, std::move(output)};
}

void FakeProcessRunner::setDefaultResult(int32_t status, std::string output) {
  QNMutexLock lock(_mutex);
  _default = Program{status, std::move(output)};
}

void FakeProcessRunner::setHook(std::function<void(const QNSpawnOptions&)> hook) {
  QNMutexLock lock(_mutex);
  _hook = std::move(hook);
}

std::vector<QNSpawnOptions> FakeProcessRunner::spawns() const {
  QNMutexLock lock(_mutex);
  return _spawns;
}

QNSpawnResult FakeProcessRunner::spawn(const QNSpawnOptions& options) {
  QNSpawnResult result;
  if (!isValid(options)) {
    result.error = EINVAL;
    return result;
  }
  std::function<void(const QNSpawnOptions&)> hook;
  {
    // The hook is copied here and called after the lock is released, so it can call setResult() or
    // spawns() on this object.
    QNMutexLock lock(_mutex);
    hook = _hook;
  }
  if (hook) hook(options);
  std::optional<Program> program;
  {
    QNMutexLock lock(_mutex);
    _spawns.push_back(options);
    const auto found = _programs.find(options.arguments);
    // A result set for exactly these arguments wins over the default.
    program = found != _programs.end() ? std::optional<Program>(found->second) : _default;
  }
  if (!program) {
    // As for a program that is not there: a detached start made its process
    // first and learns of the failed exec from it.
    result.error = ENOENT;
    result.processMade = options.detached;
    return result;
  }
  result.processMade = true;
  result.status = program->status;
  if (options.captureOutput) result.output = program->output;
  return result;
}
