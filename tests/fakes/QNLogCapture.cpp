/*
 * Swaps itself in as the log's route on construction and puts the previous route back on
 * destruction, which is what makes captures nest. Lines then arrive through writeLine(); most
 * queries search a copy taken by lines(), while waitFor() searches the stored lines under the
 * lock.
 */
#include "QNLogCapture.h"

QNLogCapture::QNLogCapture(Clock clock) {
  QNLog::Route route{this, std::nullopt};
  if (clock == Clock::Manual) route.manualClock = std::chrono::steady_clock::now();
  _outer = QNLog::exchangeRoute(route);
}

QNLogCapture::~QNLogCapture() { (void)QNLog::exchangeRoute(_outer); }

bool QNLogCapture::writeLine(QNLogPriority priority, std::string_view text,
                             std::span<const QNLogField> fields) {
  QNMutexLock lock(_mutex);
  // The text and fields come in as views, so they are copied to outlive the call.
  _lines.push_back(QNLogLine{priority, std::string(text),
                             std::vector<QNLogField>(fields.begin(), fields.end())});
  _recorded.signalAll();
  return true;
}

std::vector<QNLogLine> QNLogCapture::lines() const {
  QNMutexLock lock(_mutex);
  return _lines;
}

std::vector<std::string> QNLogCapture::texts() const {
  std::vector<std::string> result;
  // Moving is fine here because lines() returned a copy; the stored lines keep their text.
  for (auto& line : lines()) result.push_back(std::move(line.text));
  return result;
}

int QNLogCapture::count(std::string_view text) const {
  int n = 0;
  for (const auto& line : lines())
    if (line.text == text) ++n;
  return n;
}

bool QNLogCapture::contains(QNLogPriority priority, std::string_view text) const {
  for (const auto& line : lines())
    if (line.priority == priority && line.text == text) return true;
  return false;
}

std::optional<QNLogLine> QNLogCapture::find(std::string_view text) const {
  for (auto& line : lines())
    if (line.text == text) return std::move(line);
  return std::nullopt;
}

bool QNLogCapture::waitFor(std::string_view text, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  QNMutexLock lock(_mutex);
  for (;;) {
    // Searched before the deadline is checked, so a timeout of 0 still finds a line already
    // recorded. Each wake-up searches again, since the new line may be a different one.
    for (const QNLogLine& line : _lines)
      if (line.text == text) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    (void)_recorded.waitUntil(_mutex, deadline);
  }
}

void QNLogCapture::clear() {
  QNMutexLock lock(_mutex);
  _lines.clear();
}

void QNLogCapture::advanceClock(std::chrono::steady_clock::duration by) {
  QNLog::advanceManualClock(this, by);
}
