// Lines on standard error, one write(2) per line so that lines of several
// threads do not interleave. A line reads "<identifier>[<pid>]: <text>", or
// "<N><text>" with its syslog priority N when standard error is a journal
// stream (the journal reads the prefix). Line breaks inside the text become
// spaces: one line stays one line. Fields are not written.
//
// Thread-safe: no state but what the constructor sets.
#pragma once

#include <string>

#include "QNLogSink.h"

class QNStandardErrorLogSink final : public QNLogSink {
 public:
  enum class Format { Plain, JournalStream };

  QNStandardErrorLogSink(std::string identifier, Format format)
      : _identifier(std::move(identifier)), _format(format) {}

  // False when standard error takes nothing (closed, or a write fails).
  bool writeLine(QNLogPriority priority, std::string_view text,
                 std::span<const QNLogField> fields) override;

 private:
  const std::string _identifier;
  const Format _format;
};
