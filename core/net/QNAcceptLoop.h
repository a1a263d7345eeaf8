// The accept loop under every listening socket of the library (the TCP server
// socket, the IPC endpoint): it waits on a listening descriptor and on a wake
// pipe, shows each accepted descriptor to its owner on the accepting thread,
// and starts a thread of its own for each connection the owner takes on.
//
// The owner's `Admit` call runs on the accepting thread before any thread
// exists for the connection, so a check there (a peer's credentials, a cap)
// costs a refused peer no thread. It returns the work for the connection's
// thread, or nothing to refuse the connection, which the loop then closes,
// or takes the descriptor over itself.
//
// Errors that concern only the connection they were about (it is gone from the
// queue: an abort, an interruption) are passed over at once. Errors that an
// instant retry cannot cure (no descriptor, memory or thread left, a failed
// wait, a listening socket in an error state) make the loop rest kRetryPause
// on the wake pipe alone: the pending connection keeps the listening socket
// readable, and retrying at once would only burn a processor until resources
// free up. A stop ends the rest at once.
//
// The loop joins each connection thread once its work has ended, and each time
// the last one has gone it runs `drained` on its own thread; by default that
// hands the heap pages the connections freed back to the system (glibc keeps
// freed pages below the top of its heap resident until asked). Joining first
// matters: a thread's allocator cache goes back to the heap only as the thread
// exits, after its work has returned. Threads still running when the loop ends
// are left to finish by themselves.
//
// Threads: makeWakePipe() and run() on the one thread that runs the loop;
// stop() and stopRequested() from any thread, also before the loop runs and
// after it has ended.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <thread>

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
  // to refuse it. An owner that serves the connection without a thread of
  // the loop's (it parks it until a request has come) moves the descriptor
  // out and returns no work.
  using Admit = std::function<Connection(QNUniqueFd&)>;

  // Asked before each accept: false leaves connections in the listen queue
  // until a connection thread has ended or kRetryPause has passed.
  using Ready = std::function<bool()>;

  // Run when no connection thread is left after one has ended.
  using Drained = std::function<void()>;

  QNAcceptLoop();
  explicit QNAcceptLoop(Drained drained);
  ~QNAcceptLoop();
  QNAcceptLoop(const QNAcceptLoop&) = delete;
  QNAcceptLoop& operator=(const QNAcceptLoop&) = delete;

  // Makes the wake pipes; false when they cannot be made, with nothing left open.
  [[nodiscard]] bool makeWakePipe() EXCLUDES(_wakeMutex);
  // Accepts on `listening` (owned by the caller, best non-blocking, so that a
  // connection that vanishes between the wait and the accept cannot hold the
  // loop) until stop(), on the calling thread; returns at once when stop()
  // came first or there is no wake pipe. Closes the wake pipe when it returns,
  // so a loop runs once.
  void run(int listening, const Admit& admit) EXCLUDES(_wakeMutex);
  void run(int listening, const Admit& admit, const Ready& mayAccept) EXCLUDES(_wakeMutex);
  // Asks the loop to end; only the first call has an effect.
  void stop() EXCLUDES(_wakeMutex);
  [[nodiscard]] bool stopRequested() const { return _stop.load(); }

 private:
  // What connection threads share with the loop and keep while they run,
  // also after the loop has gone: who has finished, and a pipe that wakes the
  // loop to join them.
  struct Finished;

  // Starts the connection's thread; false when none could be started.
  [[nodiscard]] bool startConnection(QNUniqueFd descriptor, Connection connection);
  // Joins the threads that have said they are finished.
  void joinFinished();
  void restUnlessWoken() const;

  const Drained _drained;
  // Both only on the loop's thread.
  std::shared_ptr<Finished> _finished;
  std::map<uint64_t, std::thread> _threads;
  uint64_t _nextThread = 0;

  std::atomic<bool> _stop{false};
  // The read end belongs to the loop's thread; the write end is made, written
  // and closed under _wakeMutex because stop() runs on other threads.
  QNUniqueFd _wakeRead;
  QNMutex _wakeMutex;
  QNUniqueFd _wakeWrite GUARDED_BY(_wakeMutex);
};
