/*
 * Delays execs of one file by leaving the kernel's permission events unanswered. The constructor
 * marks the file and starts a thread that polls the fanotify descriptor and an eventfd, collecting
 * event descriptors in `waiting`. release() sets a flag and writes the eventfd, so the thread
 * wakes and answers them.
 */
#include "ExecHold.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

ExecHold::ExecHold(const std::string& path, std::chrono::milliseconds maximum) {
  _fanotify.reset(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY));
  _wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!_fanotify || !_wake) return;
  if (::fanotify_mark(_fanotify.get(), FAN_MARK_ADD, FAN_OPEN_EXEC_PERM, AT_FDCWD, path.c_str()) !=
      0) {
    return;
  }
  _ok = true;
  _thread = std::thread([this, maximum] { run(maximum); });
}

ExecHold::~ExecHold() {
  // Set before release() wakes the thread; otherwise it could see no stop and poll again without a
  // timeout, and join() would hang.
  _stop = true;
  release();
  if (_thread.joinable()) _thread.join();
}

void ExecHold::release() {
  _released = true;
  if (!_wake) return;
  const uint64_t one = 1;
  (void)!::write(_wake.get(), &one, sizeof one);
}

void ExecHold::run(std::chrono::milliseconds maximum) {
  const auto deadline = std::chrono::steady_clock::now() + maximum;
  std::vector<int> waiting;  // event descriptors not answered yet
  const auto answer = [this](int fd) {
    fanotify_response response{};
    response.fd = fd;
    response.response = FAN_ALLOW;
    (void)!::write(_fanotify.get(), &response, sizeof response);
    ::close(fd);
  };
  while (!_stop) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const bool letGo = _released || left.count() <= 0;
    if (letGo) {
      // Execs caught after the release pass through here too: the read below queues them, and the
      // next turn answers them.
      for (const int fd : waiting) answer(fd);
      waiting.clear();
    }
    pollfd ready[2] = {{_fanotify.get(), POLLIN, 0}, {_wake.get(), POLLIN, 0}};
    // The extra millisecond makes up for truncation: with 1.6 ms left, poll waits 2, not 1. Once
    // let go, no deadline remains, so it sleeps until an event.
    const int count = ::poll(ready, 2, letGo ? -1 : static_cast<int>(left.count()) + 1);
    if (count < 0 && errno == EINTR) continue;
    if (ready[1].revents != 0) {
      uint64_t value = 0;
      (void)!::read(_wake.get(), &value, sizeof value);
    }
    if (ready[0].revents == 0) continue;
    alignas(fanotify_event_metadata) char buffer[4096];
    const ssize_t got = ::read(_fanotify.get(), buffer, sizeof buffer);
    if (got <= 0) continue;
    auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
    for (ssize_t length = got; FAN_EVENT_OK(event, length); event = FAN_EVENT_NEXT(event, length)) {
      // A queue overflow event carries no descriptor, so there is nothing to answer.
      if (event->fd < 0) continue;
      if ((event->mask & FAN_OPEN_EXEC_PERM) == 0) {
        ::close(event->fd);
        continue;
      }
      ++_held;
      waiting.push_back(event->fd);
    }
  }
  // Events read on the last turn still need an answer, or their execs would stay blocked.
  for (const int fd : waiting) answer(fd);
}
