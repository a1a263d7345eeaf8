// A QNProcessRunner that runs nothing: it records every start it accepts and
// answers with what the test programmed for that argument vector (a status and
// an output, usually read from tests/fixtures/), or with the answer for a
// program that does not exist. Options that are not valid are refused as the
// real runner refuses them, and not recorded.
//
// Thread-safe: every field is guarded by one mutex; the hook runs without it,
// so it may block (a test holds a start there until it lets it go).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "QNProcessRunner.h"
#include "QNThreadAnnotations.h"

class FakeProcessRunner final : public QNProcessRunner {
 public:
  // What starting `arguments` gives: the status, and the output a captured
  // run returns (a run that is not captured gets none).
  void setResult(std::vector<std::string> arguments, int32_t status, std::string output = "")
      EXCLUDES(_mutex);
  // The answer for argument vectors without a result of their own; by default
  // that of a program that does not exist.
  void setDefaultResult(int32_t status, std::string output = "") EXCLUDES(_mutex);
  // Runs at each accepted start before it is recorded and answered, as a
  // program's own delay would come before its effect.
  void setHook(std::function<void(const QNSpawnOptions&)> hook) EXCLUDES(_mutex);

  [[nodiscard]] std::vector<QNSpawnOptions> spawns() const EXCLUDES(_mutex);

  QNSpawnResult spawn(const QNSpawnOptions& options) override EXCLUDES(_mutex);

 private:
  struct Program {
    int32_t status = 0;
    std::string output;
  };

  mutable QNMutex _mutex;  // guards every field below
  std::map<std::vector<std::string>, Program> _programs GUARDED_BY(_mutex);
  std::optional<Program> _default GUARDED_BY(_mutex);
  std::function<void(const QNSpawnOptions&)> _hook GUARDED_BY(_mutex);
  std::vector<QNSpawnOptions> _spawns GUARDED_BY(_mutex);
};
