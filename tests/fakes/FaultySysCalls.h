// A system-call table that hands every call to the operating system, except
// the faults a test plans: an interruption (EINTR), a refusal to wait
// (EAGAIN), or a short transfer that moves at most a few bytes of what was
// asked. Each planned fault names its call, optionally the one descriptor it
// applies to (so that a peer in the same process is left alone), and how many
// calls it hits; faults are delivered in the order they were planned.
//
// Constructing one installs it (QNSysCalls::ScopedTable) and destroying it puts
// the previous table back; at most one exists at a time. What it plans lives
// in state that is never destroyed, so a thread the test could not join (one
// the code under test detached) may still call through the table after the
// fake has gone: it then meets no fault. Thread-safe: the code under test may
// call from any thread while the test plans and counts.
#pragma once

#include <cstddef>

#include "QNSysCalls.h"

class FaultySysCalls {
 public:
  // A recv(2) with MSG_PEEK is a Peek, any other a Receive.
  enum class Call { Poll, Send, Receive, Peek, Read, Write };
  enum class Fault { Interrupted, WouldBlock, Short };
  static constexpr int kAnyDescriptor = -1;

  struct Plan {
    Call call;
    Fault fault;
    int fd = kAnyDescriptor;
    int times = 1;
    // The most bytes a short transfer moves.
    size_t limit = 1;
  };

  FaultySysCalls();
  ~FaultySysCalls();
  FaultySysCalls(const FaultySysCalls&) = delete;
  FaultySysCalls& operator=(const FaultySysCalls&) = delete;

  void inject(const Plan& plan);
  // How many faults have been delivered on `call`.
  [[nodiscard]] int delivered(Call call) const;
  // Whether every planned fault has been delivered.
  [[nodiscard]] bool exhausted() const;

 private:
  QNSysCalls::ScopedTable _installed;
};
