#include "QNAcceptLoop.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "QNDescriptors.h"

namespace {

// Whether an accept failure concerns only the one connection it was about
// (which is gone from the queue), so that the next accept may follow at once.
bool acceptFailureIsTransient(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED ||
         error == EPROTO;
}

}  // namespace

bool QNAcceptLoop::makeWakePipe() {
  auto pipe = QNDescriptors::wakePipe();
  if (!pipe) return false;
  _wakeRead = std::move(pipe->readEnd);
  QNMutexLock lock(_wakeMutex);
  _wakeWrite = std::move(pipe->writeEnd);
  return true;
}

void QNAcceptLoop::run(int listening, const Admit& admit) {
  while (_wakeRead && !_stop.load()) {
    pollfd entries[2] = {{listening, POLLIN, 0}, {_wakeRead.get(), POLLIN, 0}};
    const int ready = ::poll(entries, 2, -1);
    const int waitError = errno;
    bool rest = false;
    if (ready > 0 && (entries[0].revents & POLLIN) != 0) {
      QNUniqueFd accepted(QNDescriptors::accept(listening));
      const int acceptError = errno;
      if (!accepted) {
        rest = !acceptFailureIsTransient(acceptError);
      } else if (Connection connection = admit ? admit(accepted) : Connection()) {
        rest = !startConnection(std::move(accepted), std::move(connection));
      }
    } else if (ready < 0) {
      rest = waitError != EINTR;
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
}

bool QNAcceptLoop::startConnection(QNUniqueFd descriptor, Connection connection) {
  try {
    std::thread([descriptor = std::move(descriptor), connection = std::move(connection)]() mutable {
      connection(std::move(descriptor));
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void QNAcceptLoop::restUnlessWoken() const {
  // The wake byte is never read, so after a stop this returns at once.
  (void)QNDescriptors::waitFor(_wakeRead.get(), POLLIN,
                               std::chrono::steady_clock::now() + kRetryPause);
}

void QNAcceptLoop::stop() {
  if (_stop.exchange(true)) return;
  QNMutexLock lock(_wakeMutex);
  if (_wakeWrite) {
    const char wake = 0;
    // The pipe is non-blocking and never read, so at most a full pipe fails
    // here, which still leaves the read end readable.
    while (::write(_wakeWrite.get(), &wake, 1) < 0 && errno == EINTR) {
    }
  }
}
