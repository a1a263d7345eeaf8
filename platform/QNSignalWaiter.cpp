/*
 * Blocks a set of signals on construction; start then runs a detached loop that takes them one by
 * one and gives each its own handler thread.
 */
#include "QNSignalWaiter.h"

#include <pthread.h>

#include <system_error>
#include <thread>

#include "QNLog.h"
#include "QNSysCalls.h"

QNSignalWaiter::QNSignalWaiter(std::initializer_list<int> signals) {
  sigemptyset(&_signals);
  for (const int number : signals) sigaddset(&_signals, number);
  pthread_sigmask(SIG_BLOCK, &_signals, nullptr);
}

bool QNSignalWaiter::start(Handler handler) const {
  // Captured by value, so the loop never touches this object.
  auto wait = [set = _signals, handler = std::move(handler)] {
    for (;;) {
      const int signal =
          QNSysCalls::retryInterrupted([&set] { return sigwaitinfo(&set, nullptr); });
      if (signal < 0) return;
      try {
        std::thread(handler, signal).detach();
      } catch (const std::system_error&) {
        QNLog::log("Failed to start a signal handler thread");
        // Later signals wait until this call returns.
        handler(signal);
      }
    }
  };
  try {
    std::thread(std::move(wait)).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}
