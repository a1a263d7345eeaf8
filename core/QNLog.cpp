#include "QNLog.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Guards where lines go and the epoch; held while a line is handed to an
// installed sink, so that exchangeRoute waits for lines being written. The
// system's log needs no such wait (it lives as long as the process) and is
// called without it. Taken after a limit's mutex, never before one.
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
    if (limit._suppressed > 0) {
      const std::string count = std::to_string(limit._suppressed);
      write(limit._suppressedPriority,
            std::string(limit._name) + ": suppressed " + count + " lines", {{"SUPPRESSED", count}});
    }
    limit._windowStart = route.now;
    limit._written = 0;
    limit._suppressed = 0;
  }
  if (limit._written < QNLogLimit::kBurst) {
    ++limit._written;
    write(priority, text, fields);
    return;
  }
  if (limit._suppressed == 0 || priority < limit._suppressedPriority)
    limit._suppressedPriority = priority;
  ++limit._suppressed;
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

QNLog::Route QNLog::exchangeRoute(Route route) {
  Route previous;
  {
    QNMutexLock lock(gRouteMutex);
    previous = std::exchange(gRoute, route);
    ++gEpoch;
  }
  return previous;
}

void QNLog::advanceManualClock(const QNLogSink* sink, std::chrono::steady_clock::duration by) {
  QNMutexLock lock(gRouteMutex);
  if (gRoute.sink != sink || !gRoute.manualClock) return;
  *gRoute.manualClock += by;
}
