// The process's log: single free-text lines written to the system log with
// syslog(3), which adds time and process name.
//
// Two kinds of line exist. Diagnostic lines are the ordinary log of every
// component ("Client connected", "Buffer is full"); notice lines are the few IPC
// server lines written at priority notice ("LumetraHelper started").
//
// Never pass a value received from a browser or from the GUI application: such
// values may carry secrets (tokens) and may forge log lines.
//
// Thread-safe: syslog(3) serialises writers, and the capture is guarded by a mutex.
#pragma once

#include <string>
#include <string_view>
#include <vector>

enum class QNLogKind { Diagnostic, Notice };

struct QNLogLine {
  QNLogKind kind;
  std::string text;
  bool operator==(const QNLogLine&) const = default;
};

class QNLog {
 public:
  // A diagnostic line (syslog priority info).
  static void log(std::string_view line);
  // printf-style diagnostic line; the format must be a literal of ours.
  static void logf(const char* format, ...) __attribute__((format(printf, 1, 2)));
  // A notice line (syslog priority notice, 5).
  static void notice(std::string_view line);

  static void write(QNLogKind kind, std::string_view line);
};

// While an instance lives, every line is recorded in it instead of going to the
// system log, so tests can assert exact lines. Captures nest; the innermost one
// records. Create and destroy captures on one thread (a test body); lines may be
// written from any thread.
class QNLogCapture {
 public:
  QNLogCapture();
  ~QNLogCapture();
  QNLogCapture(const QNLogCapture&) = delete;
  QNLogCapture& operator=(const QNLogCapture&) = delete;

  [[nodiscard]] std::vector<QNLogLine> lines() const;
  [[nodiscard]] std::vector<std::string> texts() const;
  // Number of lines equal to `text`, of any kind.
  [[nodiscard]] int count(std::string_view text) const;
  [[nodiscard]] bool contains(std::string_view text) const { return count(text) > 0; }
  [[nodiscard]] bool contains(QNLogKind kind, std::string_view text) const;
  void clear();

 private:
  QNLogCapture* _outer;  // the capture that was innermost before this one
};
