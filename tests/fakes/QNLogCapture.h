// While an instance lives, every line is recorded in it instead of going to
// the log, so tests can assert exact lines. Captures nest; the innermost one
// records. A new capture gives every QNLogLimit its full allowance. By
// default the limits then see a clock that only advanceClock() moves, so a
// test decides when a window has passed (and its summary is written); a
// capture made with RealClock leaves them the steady clock, for tests of the
// summary that is written when a window ends by itself. Create and destroy
// captures on one thread (a test body); lines may be written from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QNLog.h"
#include "QNThreadAnnotations.h"

class QNLogCapture final : public QNLogSink {
 public:
  enum class Clock { Manual, RealClock };

  explicit QNLogCapture(Clock clock = Clock::Manual);
  ~QNLogCapture() override;
  QNLogCapture(const QNLogCapture&) = delete;
  QNLogCapture& operator=(const QNLogCapture&) = delete;

  bool writeLine(QNLogPriority priority, std::string_view text,
                 std::span<const QNLogField> fields) override;

  [[nodiscard]] std::vector<QNLogLine> lines() const;
  [[nodiscard]] std::vector<std::string> texts() const;
  // Number of lines equal to `text`, of any priority.
  [[nodiscard]] int count(std::string_view text) const;
  [[nodiscard]] bool contains(std::string_view text) const { return count(text) > 0; }
  [[nodiscard]] bool contains(QNLogPriority priority, std::string_view text) const;
  // The first line equal to `text`, to look at its priority and fields.
  [[nodiscard]] std::optional<QNLogLine> find(std::string_view text) const;
  // Waits until a line equal to `text` has been recorded; false when none
  // came within `timeout`.
  [[nodiscard]] bool waitFor(std::string_view text, std::chrono::milliseconds timeout) const;
  void clear();
  // Moves the limits' clock forward (a capture made with the manual clock
  // that is the innermost one); summaries whose windows end by then are
  // written before this returns.
  void advanceClock(std::chrono::steady_clock::duration by);

 private:
  QNLog::Route _outer;
  mutable QNMutex _mutex;
  mutable QNCondVar _recorded{_mutex};
  std::vector<QNLogLine> _lines GUARDED_BY(_mutex);
};
