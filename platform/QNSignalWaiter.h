// Signals taken by a thread of their own instead of a handler: the signals are
// blocked in every thread, so the kernel keeps them pending until the waiting
// thread takes them with sigwaitinfo, and what a delivery triggers runs as
// ordinary code on a thread of its own, once per delivery.
//
// The dispositions stay at their defaults: a signal that is blocked everywhere
// and collected by sigwaitinfo never runs its default action, whereas SIG_IGN
// would make the kernel discard it before sigwaitinfo could see it.
//
// Thread-safe: start may be called once, from any thread; the waiting thread
// holds everything it uses.
#pragma once

#include <signal.h>

#include <functional>
#include <initializer_list>

class QNSignalWaiter {
 public:
  using Handler = std::function<void(int signal)>;

  // Blocks `signals` in the calling thread. Made on the main thread before any
  // other thread exists, so that every thread inherits the mask and none of
  // them takes the signals; a thread made earlier keeps its own mask.
  explicit QNSignalWaiter(std::initializer_list<int> signals);

  // The signals this waiter takes.
  [[nodiscard]] const sigset_t& signals() const { return _signals; }

  // Starts the waiting thread, which runs for the life of the process (it is
  // detached): each delivery runs `handler` with the signal's number on a new
  // detached thread, or on the waiting thread itself when no thread can be
  // had, so that no delivery is lost. False when the waiting thread could not
  // be started.
  [[nodiscard]] bool start(Handler handler) const;

 private:
  sigset_t _signals;
};
