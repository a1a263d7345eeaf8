// The system's log on Linux: the journal, else syslog, and standard error as
// well or instead (QNLog.h says when).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "QNJournalLogSink.h"
#include "QNLogSink.h"
#include "QNStandardErrorLogSink.h"
#include "QNSyslogLogSink.h"

namespace {

constexpr const char* kJournalSocketPath = "/run/systemd/journal/socket";
constexpr const char* kSyslogSocketPath = "/dev/log";

bool isSocketAt(const char* path) {
  struct stat status;
  return ::stat(path, &status) == 0 && S_ISSOCK(status.st_mode);
}

// The service manager names the stream it connected as "<device>:<inode>"; a
// descriptor inherited further down (a shell started from the unit) may carry
// the variable without being that stream any more.
bool standardErrorIsJournalStream() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the service never changes its environment
  const char* stream = std::getenv("JOURNAL_STREAM");
  struct stat status;
  if (stream == nullptr || ::fstat(STDERR_FILENO, &status) != 0) return false;
  const std::string_view text(stream);
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  const auto first = std::from_chars(text.data(), text.data() + colon, device);
  const auto second = std::from_chars(text.data() + colon + 1, text.data() + text.size(), inode);
  if (first.ec != std::errc() || first.ptr != text.data() + colon || second.ec != std::errc() ||
      second.ptr != text.data() + text.size()) {
    return false;
  }
  return static_cast<unsigned long long>(status.st_dev) == device &&
         static_cast<unsigned long long>(status.st_ino) == inode;
}

class SystemLog final : public QNLogSink {
 public:
  // What standard error is, looked at once: the descriptor does not change
  // under a running daemon.
  SystemLog()
      : _standardErrorIsTerminal(::isatty(STDERR_FILENO) == 1),
        _journal(program_invocation_short_name),
        _standardError(program_invocation_short_name,
                       standardErrorIsJournalStream() && !_standardErrorIsTerminal
                           ? QNStandardErrorLogSink::Format::JournalStream
                           : QNStandardErrorLogSink::Format::Plain) {}

  bool writeLine(QNLogPriority priority, std::string_view text,
                 std::span<const QNLogField> fields) override {
    // The sockets are looked for at every line: the journal may start after
    // us or go away for a restart. sd-journal reports a missing socket as
    // success, so even a journal stream on standard error does not spare the
    // look.
    bool delivered = false;
    if (isSocketAt(kJournalSocketPath)) delivered = _journal.writeLine(priority, text, fields);
    if (!delivered && isSocketAt(kSyslogSocketPath))
      delivered = _syslog.writeLine(priority, text, fields);
    if (!delivered || _standardErrorIsTerminal) {
      const bool written = _standardError.writeLine(priority, text, fields);
      delivered = delivered || written;
    }
    return delivered;
  }

 private:
  const bool _standardErrorIsTerminal;
  QNJournalLogSink _journal;
  QNSyslogLogSink _syslog;
  QNStandardErrorLogSink _standardError;
};

}  // namespace

QNLogSink& QNLogSink::systemLog() {
  // Never destroyed: threads may log while the process exits.
  static SystemLog* const log = new SystemLog;
  return *log;
}
