// The process's log: single free-text lines with a priority and, optionally, a
// few named fields (an endpoint, a peer's uid) that the journal stores beside
// the text.
//
// Where a line goes is decided for each line, so that no line is ever lost:
// - the journal (native entries with MESSAGE, PRIORITY, SYSLOG_IDENTIFIER and
//   the fields) when its socket exists, which it does whenever standard error
//   is connected to it (JOURNAL_STREAM names standard error's device and
//   inode) and wherever else it runs;
// - otherwise syslog(3), facility daemon, when the syslog socket exists;
// - standard error as well when it is a terminal, and instead when neither of
//   the above took the line (no journal, no syslog socket: a container, a
//   test namespace). There a line reads "<program>[<pid>]: <text>"; when
//   standard error is itself a journal stream it carries the priority as a
//   "<N>" prefix instead, which the journal understands.
// The identifier is the program's name, so the daemon's lines are found with
// `journalctl -t kelvane-vpn-service`.
//
// Lines that someone outside the service can cause at will (a browser
// connection, a refused request, a refused IPC peer) go through a QNLogLimit,
// so that no client can flood the log: a burst of kBurst lines per kWindow,
// then nothing until the window has passed, when one summary line says how
// many were suppressed.
//
// Never pass a value received from a browser or from the GUI application (a
// token, a request body, a header value): such values may carry secrets and
// may forge log lines. Texts and field values are ours: fixed words, numbers,
// our own addresses and paths, the system's error texts.
//
// Thread-safe: the sinks serialise writers themselves (syslog(3) and
// sd-journal send one datagram per line; standard error gets one write per
// line), the capture and each limit are guarded by a mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QNThreadAnnotations.h"

// The syslog priorities this system uses, with their syslog numbers.
enum class QNLogPriority { Error = 3, Warning = 4, Notice = 5, Info = 6, Debug = 7 };
// The earlier name, still used by some tests.
using QNLogKind = QNLogPriority;

// One named value stored with a line in the journal. Names are upper-case
// letters, digits and "_", not starting with "_" or a digit (the journal's own
// rule); a field with another name is not sent.
struct QNLogField {
  std::string name;
  std::string value;
  bool operator==(const QNLogField&) const = default;
};

struct QNLogLine {
  QNLogPriority priority;
  std::string text;
  std::vector<QNLogField> fields = {};
  bool operator==(const QNLogLine&) const = default;
};

// The allowance of one kind of line that outside parties can cause. Create
// each as an object of static storage duration (it must outlive every thread
// that logs through it); `name` is a literal of ours that the summary line
// names.
class QNLogLimit {
 public:
  static constexpr int kBurst = 20;
  static constexpr std::chrono::seconds kWindow{5};

  constexpr explicit QNLogLimit(const char* name) : _name(name) {}
  QNLogLimit(const QNLogLimit&) = delete;
  QNLogLimit& operator=(const QNLogLimit&) = delete;

 private:
  friend class QNLog;
  const char* const _name;
  QNMutex _mutex;
  // Guarded by _mutex. `_epoch` is the capture epoch the counts belong to.
  uint64_t _epoch GUARDED_BY(_mutex) = 0;
  std::chrono::steady_clock::time_point _windowStart GUARDED_BY(_mutex){};
  int _written GUARDED_BY(_mutex) = 0;
  int64_t _suppressed GUARDED_BY(_mutex) = 0;
  // The most severe priority among the suppressed lines (lowest number).
  QNLogPriority _suppressedPriority GUARDED_BY(_mutex) = QNLogPriority::Debug;
};

class QNLog {
 public:
  // One line at `priority`.
  static void write(QNLogPriority priority, std::string_view text,
                    std::initializer_list<QNLogField> fields = {});
  // One line within the allowance of `limit`: written, suppressed, or
  // preceded by the summary of what the window before suppressed
  // ("<limit name>: suppressed N lines", field SUPPRESSED=N).
  static void write(QNLogLimit& limit, QNLogPriority priority, std::string_view text,
                    std::initializer_list<QNLogField> fields = {});

  // An ordinary line (priority info).
  static void log(std::string_view line);
  // printf-style ordinary line; the format must be a literal of ours.
  static void logf(const char* format, ...) __attribute__((format(printf, 1, 2)));
  // A notice line (priority notice, 5).
  static void notice(std::string_view line);
};

// While an instance lives, every line is recorded in it instead of going to
// the log, so tests can assert exact lines. Captures nest; the innermost one
// records. A new capture gives every QNLogLimit its full allowance, and while
// a capture lives the limits see a clock that only advanceClock() moves, so a
// test decides when a window has passed. Create and destroy captures on one
// thread (a test body); lines may be written from any thread.
class QNLogCapture {
 public:
  QNLogCapture();
  ~QNLogCapture();
  QNLogCapture(const QNLogCapture&) = delete;
  QNLogCapture& operator=(const QNLogCapture&) = delete;

  [[nodiscard]] std::vector<QNLogLine> lines() const;
  [[nodiscard]] std::vector<std::string> texts() const;
  // Number of lines equal to `text`, of any priority.
  [[nodiscard]] int count(std::string_view text) const;
  [[nodiscard]] bool contains(std::string_view text) const { return count(text) > 0; }
  [[nodiscard]] bool contains(QNLogPriority priority, std::string_view text) const;
  // The first line equal to `text`, to look at its priority and fields.
  [[nodiscard]] std::optional<QNLogLine> find(std::string_view text) const;
  void clear();
  // Moves the limits' clock forward.
  void advanceClock(std::chrono::steady_clock::duration by);

 private:
  // Both guarded by the capture mutex of QNLog.cpp: the capture that was
  // innermost before this one, and the limits' clock as it stood then.
  QNLogCapture* _outer;
  std::chrono::steady_clock::time_point _outerNow;
};
