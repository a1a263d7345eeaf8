#include "QNAcceptLoop.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "QNHeap.h"
#include "QNSysCalls.h"

namespace {

// Whether an accept failure concerns only the one connection it was about
// (which is gone from the queue), so that the next accept may follow at once.
bool acceptFailureIsTransient(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED ||
         error == EPROTO;
}

}  // namespace

struct QNAcceptLoop::Finished {
  explicit Finished(QNSysCalls::WakePipe pipe) : wake(std::move(pipe)) {}

  // On the connection's own thread, as the last thing its work does.
  void add(uint64_t thread) EXCLUDES(mutex) {
    {
      QNMutexLock lock(mutex);
      threads.push_back(thread);
    }
    // A full pipe (never read: the loop has ended) leaves it readable anyway.
    const char byte = 0;
    (void)QNSysCalls::write(wake.writeEnd.get(), &byte, 1);
  }

  [[nodiscard]] std::vector<uint64_t> take() EXCLUDES(mutex) {
    QNMutexLock lock(mutex);
    return std::exchange(threads, {});
  }

  // Both ends stay open while a thread may still write, so that a write never
  // meets a pipe without a reader.
  const QNSysCalls::WakePipe wake;
  QNMutex mutex;
  std::vector<uint64_t> threads GUARDED_BY(mutex);
};

QNAcceptLoop::QNAcceptLoop() : QNAcceptLoop(QNHeap::releaseFreedMemory) {}

QNAcceptLoop::QNAcceptLoop(Drained drained) : _drained(std::move(drained)) {}

QNAcceptLoop::~QNAcceptLoop() = default;

bool QNAcceptLoop::makeWakePipe() {
  auto finished = QNSysCalls::wakePipe();
  if (!finished) return false;
  auto pipe = QNSysCalls::wakePipe();
  if (!pipe) return false;
  _finished = std::make_shared<Finished>(std::move(*finished));
  _wakeRead = std::move(pipe->readEnd);
  QNMutexLock lock(_wakeMutex);
  _wakeWrite = std::move(pipe->writeEnd);
  return true;
}

void QNAcceptLoop::run(int listening, const Admit& admit) { run(listening, admit, Ready()); }

void QNAcceptLoop::run(int listening, const Admit& admit, const Ready& mayAccept) {
  while (_wakeRead && !_stop.load()) {
    // While the owner has no room, the listening socket is left out of the
    // wait: its queue holds the new connections, and the kernel's backlog
    // bounds them.
    const bool accepting = !mayAccept || mayAccept();
    pollfd entries[3] = {{accepting ? listening : -1, POLLIN, 0},
                         {_wakeRead.get(), POLLIN, 0},
                         {_finished->wake.readEnd.get(), POLLIN, 0}};
    const int ready = QNSysCalls::waitForAny(
        entries, 3,
        accepting ? QNSysCalls::kNoDeadline : std::chrono::steady_clock::now() + kRetryPause);
    if (ready > 0 && (entries[2].revents & POLLIN) != 0) joinFinished();
    bool rest = false;
    if (ready > 0 && (entries[0].revents & POLLIN) != 0) {
      QNUniqueFd accepted(QNSysCalls::accept(listening));
      const int acceptError = errno;
      if (!accepted) {
        rest = !acceptFailureIsTransient(acceptError);
      } else if (Connection connection = admit ? admit(accepted) : Connection()) {
        rest = !startConnection(std::move(accepted), std::move(connection));
      }
    } else if (ready < 0) {
      rest = true;
    } else if (ready > 0) {
      // An error condition on the listening socket is reported again at once.
      rest = (entries[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    }
    if (rest && !_stop.load()) restUnlessWoken();
  }
  {
    QNMutexLock lock(_wakeMutex);
    _wakeWrite.reset();
  }
  _wakeRead.reset();
  for (auto& [id, thread] : _threads) thread.detach();
  _threads.clear();
  _finished.reset();
}

bool QNAcceptLoop::startConnection(QNUniqueFd descriptor, Connection connection) {
  // The thread's place is made first, so that a thread that has started is
  // always one the loop will join.
  const uint64_t key = _nextThread++;
  try {
    std::thread& thread = _threads[key];
    thread = std::thread([finished = _finished, key, descriptor = std::move(descriptor),
                          connection = std::move(connection)]() mutable {
      connection(std::move(descriptor));
      // What the work held goes before the loop is told, though the join
      // waits for the whole thread anyway.
      connection = nullptr;
      finished->add(key);
    });
    return true;
  } catch (const std::exception&) {
    // No thread, or no place for one.
    _threads.erase(key);
    return false;
  }
}

void QNAcceptLoop::joinFinished() {
  // One byte per finished thread; whatever a read leaves wakes the loop again.
  char bytes[256];
  [[maybe_unused]] const ssize_t got =
      QNSysCalls::read(_finished->wake.readEnd.get(), bytes, sizeof bytes);
  const std::vector<uint64_t> finished = _finished->take();
  for (const uint64_t key : finished) {
    const auto found = _threads.find(key);
    if (found == _threads.end()) continue;
    found->second.join();
    _threads.erase(found);
  }
  if (!finished.empty() && _threads.empty() && _drained) _drained();
}

void QNAcceptLoop::restUnlessWoken() const {
  // The wake byte is never read, so after a stop this returns at once.
  (void)QNSysCalls::waitFor(_wakeRead.get(), POLLIN,
                            std::chrono::steady_clock::now() + kRetryPause);
}

void QNAcceptLoop::stop() {
  if (_stop.exchange(true)) return;
  QNMutexLock lock(_wakeMutex);
  if (_wakeWrite) {
    const char wake = 0;
    // The pipe is non-blocking and never read, so at most a full pipe fails
    // here, which still leaves the read end readable.
    (void)QNSysCalls::write(_wakeWrite.get(), &wake, 1);
  }
}
