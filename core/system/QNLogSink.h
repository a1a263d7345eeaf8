// Where the log's lines end up. QNLog (QNLog.h) decides what is written; a
// sink only carries a line somewhere. The system's log is the sink of the
// operating system at hand (core/system/<system>/); tests install one that records.
//
// Thread-safe: a sink is called from any thread, several at once, and must
// serialise its own writers (one datagram or one write per line). A sink never
// calls QNLog: it is called under QNLog's locks.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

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

class QNLogSink {
 public:
  virtual ~QNLogSink() = default;

  // One line; true when this sink took it (false lets a caller try another).
  virtual bool writeLine(QNLogPriority priority, std::string_view text,
                         std::span<const QNLogField> fields) = 0;

  // The system's log, as the operating system at hand keeps it; lives as long
  // as the process.
  [[nodiscard]] static QNLogSink& systemLog();
};
