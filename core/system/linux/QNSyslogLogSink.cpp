#include "QNSyslogLogSink.h"

#include <syslog.h>

#include <mutex>

namespace {
std::once_flag gOpenOnce;
}  // namespace

bool QNSyslogLogSink::writeLine(QNLogPriority priority, std::string_view text,
                                std::span<const QNLogField> /*fields*/) {
  std::call_once(gOpenOnce, [] { ::openlog(nullptr, LOG_PID | LOG_NDELAY, LOG_DAEMON); });
  // The line is passed as an argument, never as the format.
  ::syslog(static_cast<int>(priority), "%.*s", static_cast<int>(text.size()), text.data());
  return true;
}
