// The accept loop under every listening socket of the library (the TCP server
// socket, the IPC endpoint): it waits on a listening descriptor and on a wake
// pipe, shows each accepted descriptor to its owner on the accepting thread,
// and starts a thread of its own for each connection the owner takes on.
//
// The owner's `Admit` call runs on the accepting thread before any thread
// exists for the connection, so a check there (a peer's credentials, a cap)
// costs a refused peer no thread. It returns the work for the connection's
// thread, or nothing to refuse the connection, which the loop then closes.
//
// Errors that concern only the connection they were about (it is gone from the
// queue: an abort, an interruption) are passed over at once. Errors that an
// instant retry cannot cure (no descriptor, memory or thread left, a failed
// wait, a listening socket in an error state) make the loop rest kRetryPause
// on the wake pipe alone: the pending connection keeps the listening socket
// readable, and retrying at once would only burn a processor until resources
// free up. A stop ends the rest at once.
//
// Threads: makeWakePipe() and run() on the one thread that runs the loop;
// stop() and stopRequested() from any thread, also before the loop runs and
// after it has ended.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>

#include "QNThreadAnnotations.h"
#include "QNUniqueFd.h"

class QNAcceptLoop {
 public:
  static constexpr std::chrono::milliseconds kRetryPause{100};

  // The work for one accepted connection, run on a new thread of its own; it
  // receives the descriptor. When no thread can be started the work is dropped
  // without running (so what it holds is released) and the descriptor closed.
  using Connection = std::function<void(QNUniqueFd)>;
  // Sees each accepted descriptor (close-on-exec, otherwise as accept(2) made
  // it) on the accepting thread; the work for its thread, or an empty function
  // to refuse it.
  using Admit = std::function<Connection(const QNUniqueFd&)>;

  QNAcceptLoop() = default;
  QNAcceptLoop(const QNAcceptLoop&) = delete;
  QNAcceptLoop& operator=(const QNAcceptLoop&) = delete;

  // Makes the wake pipe; false when it cannot be made, with nothing left open.
  [[nodiscard]] bool makeWakePipe() EXCLUDES(_wakeMutex);
  // Accepts on `listening` (owned by the caller, best non-blocking, so that a
  // connection that vanishes between the wait and the accept cannot hold the
  // loop) until stop(), on the calling thread; returns at once when stop()
  // came first or there is no wake pipe. Closes the wake pipe when it returns,
  // so a loop runs once.
  void run(int listening, const Admit& admit) EXCLUDES(_wakeMutex);
  // Asks the loop to end; only the first call has an effect.
  void stop() EXCLUDES(_wakeMutex);
  [[nodiscard]] bool stopRequested() const { return _stop.load(); }

 private:
  // Starts the connection's thread; false when none could be started.
  [[nodiscard]] static bool startConnection(QNUniqueFd descriptor, Connection connection);
  void restUnlessWoken() const;

  std::atomic<bool> _stop{false};
  // The read end belongs to the loop's thread; the write end is made, written
  // and closed under _wakeMutex because stop() runs on other threads.
  QNUniqueFd _wakeRead;
  QNMutex _wakeMutex;
  QNUniqueFd _wakeWrite GUARDED_BY(_wakeMutex);
};
