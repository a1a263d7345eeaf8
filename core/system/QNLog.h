// The process's log: single free-text lines with a priority and, optionally, a
// few named fields (an endpoint, a peer's uid) that the journal stores beside
// the text.
//
// Every line goes to one sink (QNLogSink.h): the system's log unless another is
// installed. On Linux (core/system/linux/) the system's log decides for each line
// where it goes, so that no line is ever lost:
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
// then nothing until the window has passed. One summary line then says how
// many were suppressed: when the window ends, whether or not another line of
// the kind comes, and at the latest when the daemon stops (flushSuppressed).
// Waiting for a window's end takes one thread, started the first time a line
// is suppressed and asleep without a time-out whenever no summary is pending,
// so an idle process is never woken for it; it ends at flushSuppressed and at
// exit.
//
// Never pass a value received from a browser or from the GUI application (a
// token, a request body, a header value): such values may carry secrets and
// may forge log lines. Texts and field values are ours: fixed words, numbers,
// our own addresses and paths, the system's error texts.
//
// Thread-safe: the sinks serialise writers themselves (syslog(3) and
// sd-journal send one datagram per line; standard error gets one write per
// line); each limit, the installed sink and the pending summaries are guarded
// by mutexes of their own. Lock order: a limit's, then the installed sink's,
// then the pending summaries'.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "QNLogSink.h"
#include "QNThreadAnnotations.h"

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
  friend class QNLogLimitSummary;
  const char* const _name;
  QNMutex _mutex;
  // Guarded by _mutex. `_epoch` is the route epoch the counts belong to.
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

  // Writes now every summary that is still pending, as the end of its window
  // would, and ends the thread that waits for windows to end. The daemon
  // calls it in its stop sequence; lines written afterwards are limited as
  // before (a later suppression starts the thread again).
  static void flushSuppressed();

  // Where lines go: `sink` (nullptr: the system's log) and, when
  // `manualClock` is set, the time the limits see instead of the steady clock,
  // which then moves only through advanceManualClock.
  struct Route {
    QNLogSink* sink = nullptr;
    std::optional<std::chrono::steady_clock::time_point> manualClock;
  };
  // Installs `route` and returns the one it replaces; every limit starts over
  // with its full allowance and pending summaries are dropped. The sink must
  // outlive its installation; it is called under a lock that this call takes,
  // so when this returns no line is being written to the sink it replaced.
  static Route exchangeRoute(Route route);
  // Moves the manual clock forward by `by` when `sink` is the installed sink
  // and has one, then writes the summaries whose windows have ended by it.
  static void advanceManualClock(const QNLogSink* sink, std::chrono::steady_clock::duration by);
};
