// Starting other programs: the one way this system runs a program, whether it
// waits for it and reads its output (the interface command) or hands it over
// detached, possibly as another user (the application opener, the application).
//
// Every start, whatever its options:
// - takes an argument vector whose first element is the program's absolute
//   path; nothing goes through a shell;
// - gives the program default signal dispositions and an empty signal mask
//   (the service blocks its stop signals and ignores SIGPIPE);
// - lets no descriptor of ours reach the program beyond its standard ones
//   (ours are close-on-exec; a detached start also closes every other one);
// - leaves no child of ours behind unreaped;
// - runs one of our own helper programs (a path that
//   QNSystemServices::helperProgramPath gave out) only when it passes that
//   check again at this start: a helper that another account could change
//   since it was found is refused with EACCES, and a line says so.
//
// `systemDefault()` is the implementation of the platform the library was built
// for; tests substitute a recording fake (tests/fakes/FakeProcessRunner.h).
//
// Thread-safe: spawn may be called from any thread at any time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// A user to run a program as: the user id, and the group id as its only group.
struct QNRunAsUser {
  int32_t userId = 0;
  int32_t groupId = 0;
  bool operator==(const QNRunAsUser&) const = default;
};

struct QNSpawnOptions {
  // arguments[0] is the program's absolute path and also its argument 0.
  std::vector<std::string> arguments;
  // Standard output and error into one pipe, read to its end and returned;
  // standard input is ours. Without it (and not detached) all three are ours.
  // Not with `detached`.
  bool captureOutput = false;
  // Handed over rather than waited for: the program runs in a session of its
  // own, in a process that is not our child (init or the nearest subreaper
  // adopts it), with standard input, output and error on /dev/null and no
  // other descriptor. spawn returns once the program has replaced the process
  // that was made for it, or has failed to.
  bool detached = false;
  // Only with `detached`: drop to this user before the program starts, for
  // good (a program that could become root again is not started). Never id 0.
  std::optional<QNRunAsUser> runAs;
  // Only with `detached`: how long spawn waits for the program to replace the
  // process made for it. Once that process has dropped to `runAs`, its user
  // may stop it before the exec, and nobody must wait on that for ever; past
  // the time spawn returns -1 with ETIMEDOUT (the process, whatever becomes of
  // it, is not ours to end). No limit when none.
  std::optional<std::chrono::milliseconds> startTimeout;
  // The program's working folder; ours when none.
  std::optional<std::string> workingDirectory;
  // The program's whole environment ("NAME=value" entries); ours when none.
  std::optional<std::vector<std::string>> environment;

  bool operator==(const QNSpawnOptions&) const = default;
};

struct QNSpawnResult {
  // Waited for: the exit status, or 128 plus the signal number when a signal
  // ended the program. Detached: 0 once the program runs. -1 when the program
  // could not be started (or the options are not valid).
  int32_t status = -1;
  // With captureOutput and a started program: all it wrote, as bytes.
  std::optional<std::string> output;
  // Why the start failed, an errno value, when it is known (0 otherwise).
  int error = 0;
  // A process was made for the program, even if the program then failed to
  // start in it (a detached start's failed id change or exec).
  bool processMade = false;

  bool operator==(const QNSpawnResult&) const = default;
};

class QNProcessRunner {
 public:
  virtual ~QNProcessRunner() = default;

  // The platform's own runner, shared by everybody in the process.
  [[nodiscard]] static std::shared_ptr<QNProcessRunner> systemDefault();

  // Whether `options` describe a start this interface makes: a non-empty
  // argument vector with an absolute program path, output captured only when
  // waited for, a user only for a detached start and never id 0. Every
  // implementation refuses what fails this with status -1 and EINVAL, before
  // anything runs.
  [[nodiscard]] static bool isValid(const QNSpawnOptions& options);

  // Starts the program as `options` say and, unless detached, waits for it.
  virtual QNSpawnResult spawn(const QNSpawnOptions& options) = 0;
};
