// QNProcessRunner on Linux.
//
// - Waited-for starts (the interface command): posix_spawn with the argument
//   vector, standard output and error on one pipe when captured, the signal
//   mask emptied and every disposition set to its default; the pipe is read to
//   its end, then the child is reaped.
// - Detached starts (the application opener, the application for a user):
//   fork, and in the child only async-signal-safe calls, since the parent may
//   run many threads. The child forks once more and ends, so the program is
//   adopted by init and we never have a child to reap; the grandchild makes a
//   session of its own, resets its signals, puts /dev/null on its standard
//   descriptors, closes every other one but a close-on-exec pipe, changes its
//   groups and ids when asked (and checks it cannot become root again), goes
//   to its working folder and execs. A failed step writes its errno to the
//   pipe and ends the grandchild with status 0; a clean end of the pipe means
//   the program runs. With a start time limit the wait for that end is
//   bounded: past it, the process is left to whoever runs it now.
// - A helper of ours (QNSystemServicesLinux::isHelperStillSound) is checked
//   again before each start, waited-for or detached.
//
// Thread-safe: no state.
#pragma once

#include "QNProcessRunner.h"

class QNProcessRunnerLinux final : public QNProcessRunner {
 public:
  QNSpawnResult spawn(const QNSpawnOptions& options) override;
};
