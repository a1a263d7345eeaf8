#include "QNProcessRunnerLinux.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

#include "QNSysCalls.h"
#include "QNSystemServicesLinux.h"
#include "QNUniqueFd.h"

namespace {

// The argument vector or environment as the exec calls take it; points into
// `strings`, which must outlive it.
std::vector<char*> pointerVector(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (std::string& text : strings) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

bool makePipe(QNUniqueFd& readEnd, QNUniqueFd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  return true;
}

int32_t statusOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return -1;
}

bool reap(pid_t child, int* waitStatus) {
  return QNSysCalls::retryInterrupted([&] { return ::waitpid(child, waitStatus, 0); }) >= 0;
}

QNSpawnResult failure(int error) {
  QNSpawnResult result;
  result.error = error;
  return result;
}

QNSpawnResult spawnAndWait(const QNSpawnOptions& options) {
  std::vector<std::string> arguments = options.arguments;
  std::vector<char*> argv = pointerVector(arguments);
  std::vector<std::string> environment = options.environment.value_or(std::vector<std::string>());
  std::vector<char*> envp = pointerVector(environment);

  QNUniqueFd readEnd;
  QNUniqueFd writeEnd;
  if (options.captureOutput && !makePipe(readEnd, writeEnd)) return failure(errno);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  if (options.captureOutput) {
    // The duplicates lose close-on-exec; the pipe's own two ends close at exec.
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDERR_FILENO);
  }
  if (options.workingDirectory) {
    posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory->c_str());
  }
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t child = 0;
  const int error = posix_spawn(&child, argv[0], &actions, &attributes, argv.data(),
                                options.environment ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  writeEnd.reset();
  if (error != 0) return failure(error);

  std::string bytes;
  if (options.captureOutput) {
    char buffer[4096];
    for (;;) {
      const ssize_t count = QNSysCalls::read(readEnd.get(), buffer, sizeof buffer);
      if (count <= 0) break;
      bytes.append(buffer, static_cast<size_t>(count));
    }
    readEnd.reset();
  }

  int waitStatus = 0;
  QNSpawnResult result;
  result.processMade = true;
  if (!reap(child, &waitStatus)) {
    result.error = errno;
    return result;
  }
  result.status = statusOf(waitStatus);
  if (options.captureOutput) result.output = std::move(bytes);
  return result;
}

// In the grandchild: reports `error` through `reportFd` and ends. Status 0, so
// that whoever adopted the process sees nothing amiss in a failed start.
[[noreturn]] void failInChild(int reportFd, int error) {
  (void)!::write(reportFd, &error, sizeof error);
  ::_exit(0);
}

void closeRange(unsigned first, unsigned last, int highestFd) {
  if (first > last) return;
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, first, last, 0U) == 0) return;
#endif
  for (long fd = first; fd <= last && fd < highestFd; ++fd) ::close(static_cast<int>(fd));
}

// Whether `fd` became readable (or reached its end) within `timeout`.
bool waitReadable(int fd, std::chrono::milliseconds timeout) {
  return QNSysCalls::waitFor(fd, POLLIN, QNSysCalls::deadlineAfter(timeout)) ==
         QNSysCalls::WaitResult::Ready;
}

QNSpawnResult spawnDetached(const QNSpawnOptions& options) {
  // Everything the child needs is made before fork: after it, in a process
  // that may run many threads, only async-signal-safe calls are allowed.
  std::vector<std::string> arguments = options.arguments;
  std::vector<char*> argv = pointerVector(arguments);
  std::vector<std::string> environment = options.environment.value_or(std::vector<std::string>());
  std::vector<char*> envp = pointerVector(environment);
  char* const* const programEnvironment = options.environment ? envp.data() : environ;
  const char* const workingDirectory =
      options.workingDirectory ? options.workingDirectory->c_str() : nullptr;
  const bool changeUser = options.runAs.has_value();
  const gid_t group = changeUser ? static_cast<gid_t>(options.runAs->groupId) : 0;
  const uid_t user = changeUser ? static_cast<uid_t>(options.runAs->userId) : 0;

  QNUniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devNull) return failure(errno);
  QNUniqueFd readEnd;
  QNUniqueFd writeEnd;
  if (!makePipe(readEnd, writeEnd)) return failure(errno);
  const long openMax = ::sysconf(_SC_OPEN_MAX);
  const int highestFd = openMax > 0 && openMax < INT_MAX ? static_cast<int>(openMax) : 65536;
  const int nullFd = devNull.get();
  const int pipeFd = writeEnd.get();

  const pid_t child = ::fork();
  if (child < 0) return failure(errno);
  if (child == 0) {
    // The intermediate child only makes the real one and ends, so that the
    // program is adopted by init and we never have a child to reap.
    const pid_t grandchild = ::fork();
    if (grandchild < 0) failInChild(pipeFd, errno);
    if (grandchild > 0) ::_exit(0);

    // Above the standard descriptors, whatever numbers the pipe got.
    const int reportFd = ::fcntl(pipeFd, F_DUPFD_CLOEXEC, 3);
    if (reportFd < 0) failInChild(pipeFd, errno);

    ::setsid();
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    ::sigemptyset(&defaultAction.sa_mask);
    for (int number = 1; number < NSIG; ++number) ::sigaction(number, &defaultAction, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    // NOLINTNEXTLINE(concurrency-mt-unsafe): a forked child has one thread
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    // When we run with a standard descriptor closed, /dev/null was opened in
    // its place, and dup2 onto itself would keep close-on-exec: the program
    // would start with that descriptor closed, and the next file it opens
    // would become its output.
    for (const int standard : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
      const int done =
          standard == nullFd ? ::fcntl(standard, F_SETFD, 0) : ::dup2(nullFd, standard);
      if (done < 0) failInChild(reportFd, errno);
    }
    closeRange(3, static_cast<unsigned>(reportFd) - 1, highestFd);
    closeRange(static_cast<unsigned>(reportFd) + 1, ~0U, highestFd);

    if (changeUser) {
      if (::setgroups(1, &group) != 0 || ::setgid(group) != 0 || ::setuid(user) != 0)
        failInChild(reportFd, errno);
      // Dropping privileges must be final: a process that can become root
      // again has not dropped them.
      if (::setuid(0) == 0 || ::getuid() != user || ::getgid() != group)
        failInChild(reportFd, EPERM);
    }
    if (workingDirectory != nullptr && ::chdir(workingDirectory) != 0) failInChild(reportFd, errno);
    ::execve(argv[0], argv.data(), programEnvironment);
    failInChild(reportFd, errno);
  }

  writeEnd.reset();
  int waitStatus = 0;
  reap(child, &waitStatus);
  QNSpawnResult result;
  result.processMade = true;
  // The pipe ends when the grandchild has exec'd; a failed step in either
  // child sends its errno first. A grandchild stopped before its exec (by the
  // user it now runs as) would hold us here without the time limit.
  if (options.startTimeout && !waitReadable(readEnd.get(), *options.startTimeout)) {
    result.error = ETIMEDOUT;
    return result;
  }
  int error = 0;
  const ssize_t got = QNSysCalls::read(readEnd.get(), &error, sizeof error);
  if (got == static_cast<ssize_t>(sizeof error)) {
    result.error = error;
  } else if (got != 0) {
    result.error = got < 0 ? errno : EIO;
  } else {
    result.status = 0;
  }
  return result;
}

}  // namespace

std::shared_ptr<QNProcessRunner> QNProcessRunner::systemDefault() {
  static const std::shared_ptr<QNProcessRunner> instance = std::make_shared<QNProcessRunnerLinux>();
  return instance;
}

QNSpawnResult QNProcessRunnerLinux::spawn(const QNSpawnOptions& options) {
  if (!isValid(options)) return failure(EINVAL);
  if (!QNSystemServicesLinux::isHelperStillSound(options.arguments.front())) {
    return failure(EACCES);
  }
  return options.detached ? spawnDetached(options) : spawnAndWait(options);
}
