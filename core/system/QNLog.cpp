#include "QNLog.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Guards where lines go and the epoch; held while a line is handed to an
// installed sink, so that exchangeRoute waits for lines being written. The
// system's log needs no such wait (it lives as long as the process) and is
// called without it. Taken after a limit's mutex, before the timer's.
QNMutex gRouteMutex;
QNLog::Route gRoute GUARDED_BY(gRouteMutex);
// Changes whenever the route does, so that every limit starts over.
uint64_t gEpoch GUARDED_BY(gRouteMutex) = 1;

struct RouteState {
  uint64_t epoch;
  Clock::time_point now;
};

RouteState routeState() {
  QNMutexLock lock(gRouteMutex);
  return {gEpoch, gRoute.manualClock.value_or(Clock::now())};
}

std::span<const QNLogField> spanOf(std::initializer_list<QNLogField> fields) {
  return {fields.begin(), fields.size()};
}

}  // namespace

// A friend of QNLogLimit, for the summary's access to its counts.
class QNLogLimitSummary {
 public:
  // Writes `limit`'s summary when lines were suppressed in its window and the
  // window has ended by `now` (at once with `now` unset), for the route of
  // `epoch` only.
  static void writeIfDue(QNLogLimit& limit, uint64_t epoch, std::optional<Clock::time_point> now) {
    QNMutexLock lock(limit._mutex);
    if (limit._epoch != epoch || limit._suppressed == 0) return;
    if (now && *now - limit._windowStart < QNLogLimit::kWindow) return;
    writeLocked(limit);
  }

  // The summary of what the window suppressed, which then counts from 0.
  static void writeLocked(QNLogLimit& limit) REQUIRES(limit._mutex) {
    const std::string count = std::to_string(limit._suppressed);
    QNLog::write(limit._suppressedPriority,
                 std::string(limit._name) + ": suppressed " + count + " lines",
                 {{"SUPPRESSED", count}});
    limit._suppressed = 0;
  }
};

namespace {

// The limits whose windows hold suppressed lines, each with the time its
// window ends, and the one thread that writes their summaries then. The
// thread starts with the first pending summary and sleeps without a time-out
// while none is pending.
class SummaryTimer {
 public:
  // Called with `limit`'s mutex held.
  void schedule(QNLogLimit* limit, Clock::time_point windowEnd) EXCLUDES(_mutex) {
    QNMutexLock lock(_mutex);
    if (_exited) return;
    _pending.emplace_back(limit, windowEnd);
    if (!_thread.joinable()) {
      try {
        _thread = std::thread([this, generation = _generation] { run(generation); });
      } catch (const std::system_error&) {
        // No thread to spare (the process is at its limit): the summary then
        // comes with the next line of its kind or at the flush, as it can.
      }
    }
    _wake.signalAll();
  }

  // Takes out the entries whose windows have ended by `now` (all of them with
  // `all`), for the caller to handle without this lock.
  std::vector<QNLogLimit*> takeDue(Clock::time_point now, bool all) EXCLUDES(_mutex) {
    QNMutexLock lock(_mutex);
    std::vector<QNLogLimit*> due;
    std::erase_if(_pending, [&](const auto& entry) {
      if (!all && entry.second > now) return false;
      due.push_back(entry.first);
      return true;
    });
    return due;
  }

  // Drops what is pending (the route changed: those windows are over) and
  // notes which clock the limits read now. Called with gRouteMutex held, so
  // that no entry of the new route is dropped.
  void reset(bool manualClock) EXCLUDES(_mutex) {
    QNMutexLock lock(_mutex);
    _pending.clear();
    _manualClock = manualClock;
    _wake.signalAll();
  }

  // Ends the thread; with `forGood`, none starts again (the process exits).
  void stop(bool forGood) EXCLUDES(_mutex) {
    std::thread thread;
    {
      QNMutexLock lock(_mutex);
      // A thread started after this one is of the next generation and stays.
      ++_generation;
      _exited = _exited || forGood;
      thread = std::move(_thread);
      _wake.signalAll();
    }
    if (thread.joinable()) thread.join();
  }

 private:
  void run(uint64_t generation) EXCLUDES(_mutex);

  QNMutex _mutex;
  QNCondVar _wake{_mutex};
  std::vector<std::pair<QNLogLimit*, Clock::time_point>> _pending GUARDED_BY(_mutex);
  // While the limits read a manual clock only advanceManualClock ends their
  // windows, and the thread waits to be woken.
  bool _manualClock GUARDED_BY(_mutex) = false;
  uint64_t _generation GUARDED_BY(_mutex) = 0;
  bool _exited GUARDED_BY(_mutex) = false;
  std::thread _thread GUARDED_BY(_mutex);
};

// Never destroyed: a thread may log while the process exits. The thread
// itself is ended by gTimerAtExit.
SummaryTimer& timer() {
  static SummaryTimer* const instance = new SummaryTimer;
  return *instance;
}

struct TimerAtExit {
  ~TimerAtExit() { timer().stop(true); }
} gTimerAtExit;

// The summaries whose windows have ended, at the route's clock (all of them
// with `all`).
void writeDueSummaries(bool all) {
  const RouteState route = routeState();
  for (QNLogLimit* limit : timer().takeDue(route.now, all)) {
    QNLogLimitSummary::writeIfDue(*limit, route.epoch,
                                  all ? std::nullopt : std::optional<Clock::time_point>(route.now));
  }
}

void SummaryTimer::run(uint64_t generation) {
  for (;;) {
    bool due = false;
    {
      QNMutexLock lock(_mutex);
      if (_generation != generation) return;
      if (_pending.empty() || _manualClock) {
        _wake.wait(_mutex);
        continue;
      }
      const auto earliest =
          std::min_element(_pending.begin(), _pending.end(),
                           [](const auto& a, const auto& b) { return a.second < b.second; });
      const Clock::time_point windowEnd = earliest->second;
      if (Clock::now() < windowEnd) {
        (void)_wake.waitUntil(_mutex, windowEnd);
        continue;
      }
      due = true;
    }
    if (due) writeDueSummaries(false);
  }
}

}  // namespace

void QNLog::write(QNLogPriority priority, std::string_view text,
                  std::initializer_list<QNLogField> fields) {
  {
    QNMutexLock lock(gRouteMutex);
    if (gRoute.sink != nullptr) {
      gRoute.sink->writeLine(priority, text, spanOf(fields));
      return;
    }
  }
  QNLogSink::systemLog().writeLine(priority, text, spanOf(fields));
}

void QNLog::write(QNLogLimit& limit, QNLogPriority priority, std::string_view text,
                  std::initializer_list<QNLogField> fields) {
  const RouteState route = routeState();
  // The lines are written under the limit's mutex, so that a summary comes
  // before the lines of the window after it.
  QNMutexLock lock(limit._mutex);
  if (limit._epoch != route.epoch) {
    limit._epoch = route.epoch;
    limit._windowStart = route.now;
    limit._written = 0;
    limit._suppressed = 0;
  } else if (route.now - limit._windowStart >= QNLogLimit::kWindow) {
    // The timer may not have come round to this window yet.
    if (limit._suppressed > 0) QNLogLimitSummary::writeLocked(limit);
    limit._windowStart = route.now;
    limit._written = 0;
  }
  if (limit._written < QNLogLimit::kBurst) {
    ++limit._written;
    write(priority, text, fields);
    return;
  }
  if (limit._suppressed == 0 || priority < limit._suppressedPriority)
    limit._suppressedPriority = priority;
  if (limit._suppressed++ == 0) timer().schedule(&limit, limit._windowStart + QNLogLimit::kWindow);
}

void QNLog::log(std::string_view line) { write(QNLogPriority::Info, line); }

void QNLog::notice(std::string_view line) { write(QNLogPriority::Notice, line); }

void QNLog::logf(const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (length < 0) return;
  log(std::string_view(buffer, std::min<size_t>(static_cast<size_t>(length), sizeof buffer - 1)));
}

void QNLog::flushSuppressed() {
  writeDueSummaries(true);
  timer().stop(false);
}

QNLog::Route QNLog::exchangeRoute(Route route) {
  Route previous;
  {
    QNMutexLock lock(gRouteMutex);
    previous = std::exchange(gRoute, route);
    ++gEpoch;
    timer().reset(gRoute.manualClock.has_value());
  }
  return previous;
}

void QNLog::advanceManualClock(const QNLogSink* sink, std::chrono::steady_clock::duration by) {
  {
    QNMutexLock lock(gRouteMutex);
    if (gRoute.sink != sink || !gRoute.manualClock) return;
    *gRoute.manualClock += by;
  }
  writeDueSummaries(false);
}
