// Lines through syslog(3), facility daemon, with the process id; opened on
// the first line. The fields are not sent (syslog has no place for them).
//
// Thread-safe: syslog(3) sends one datagram per line.
#pragma once

#include "QNLogSink.h"

class QNSyslogLogSink final : public QNLogSink {
 public:
  // Always true: syslog(3) reports nothing.
  bool writeLine(QNLogPriority priority, std::string_view text,
                 std::span<const QNLogField> fields) override;
};
