// Holds every exec of one file until released: the kernel asks a fanotify
// listener (FAN_OPEN_EXEC_PERM) before it lets an execve open the file, and
// this one does not answer until release(). A process caught there stands
// exactly where a process stopped by its user between fork and exec stands:
// made, not yet the program. Needs root (CAP_SYS_ADMIN) and a kernel with
// fanotify permission events; ok() says whether the hold is in place.
//
// Thread-safe: release() and held() may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "QNUniqueFd.h"

class ExecHold {
 public:
  // `maximum`: the hold lets go by itself after this long, so that a test of
  // code that waits without limit still ends (and fails on its time).
  explicit ExecHold(const std::string& path,
                    std::chrono::milliseconds maximum = std::chrono::seconds(30));
  ExecHold(const ExecHold&) = delete;
  ExecHold& operator=(const ExecHold&) = delete;
  ~ExecHold();

  [[nodiscard]] bool ok() const { return _ok; }
  // Execs held so far.
  [[nodiscard]] int held() const { return _held.load(); }
  // Lets the held execs, and all later ones, go on.
  void release();

 private:
  void run(std::chrono::milliseconds maximum);

  QNUniqueFd _fanotify;
  QNUniqueFd _wake;  // an eventfd
  bool _ok = false;
  std::atomic<int> _held{0};
  std::atomic<bool> _released{false};
  std::atomic<bool> _stop{false};
  std::thread _thread;
};
