#include "QNLog.h"

// The journal's location fields would name this file, not the caller.
#define SD_JOURNAL_SUPPRESS_LOCATION 1
#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

constexpr const char* kJournalSocketPath = "/run/systemd/journal/socket";
constexpr const char* kSyslogSocketPath = "/dev/log";

// Guards the capture stack, every capture's lines, the capture epoch and the
// limits' clock while a capture lives. Taken after a limit's mutex, never
// before one.
QNMutex gCaptureMutex;
QNLogCapture* gCapture GUARDED_BY(gCaptureMutex) = nullptr;
std::vector<std::pair<const QNLogCapture*, QNLogLine>> gCaptured GUARDED_BY(gCaptureMutex);
// Changes whenever a capture begins or ends, so that every limit starts over.
uint64_t gEpoch GUARDED_BY(gCaptureMutex) = 1;
std::chrono::steady_clock::time_point gCaptureNow GUARDED_BY(gCaptureMutex);

// What standard error is, looked at once: the descriptor does not change
// under a running daemon.
struct StandardError {
  bool isTerminal = false;
  bool isJournalStream = false;
};

std::once_flag gStandardErrorOnce;
StandardError gStandardError;  // written once under gStandardErrorOnce

void inspectStandardError() {
  gStandardError.isTerminal = ::isatty(STDERR_FILENO) == 1;
  // The service manager names the stream it connected as "<device>:<inode>";
  // a descriptor inherited further down (a shell started from the unit) may
  // carry the variable without being that stream any more.
  const char* stream = std::getenv("JOURNAL_STREAM");
  struct stat status;
  if (stream == nullptr || ::fstat(STDERR_FILENO, &status) != 0) return;
  const std::string_view text(stream);
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  const auto first = std::from_chars(text.data(), text.data() + colon, device);
  const auto second = std::from_chars(text.data() + colon + 1, text.data() + text.size(), inode);
  if (first.ec != std::errc() || first.ptr != text.data() + colon || second.ec != std::errc() ||
      second.ptr != text.data() + text.size()) {
    return;
  }
  gStandardError.isJournalStream = static_cast<unsigned long long>(status.st_dev) == device &&
                                   static_cast<unsigned long long>(status.st_ino) == inode;
}

bool isSocketAt(const char* path) {
  struct stat status;
  return ::stat(path, &status) == 0 && S_ISSOCK(status.st_mode);
}

const char* identifier() { return program_invocation_short_name; }

int syslogPriority(QNLogPriority priority) { return static_cast<int>(priority); }

bool isJournalFieldName(std::string_view name) {
  if (name.empty() || name.front() == '_' || (name.front() >= '0' && name.front() <= '9'))
    return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

bool sendToJournal(QNLogPriority priority, std::string_view text,
                   std::initializer_list<QNLogField> fields) {
  std::vector<std::string> items;
  items.reserve(4 + fields.size());
  items.push_back("MESSAGE=" + std::string(text));
  items.push_back("PRIORITY=" + std::to_string(syslogPriority(priority)));
  items.push_back(std::string("SYSLOG_IDENTIFIER=") + identifier());
  items.push_back("SYSLOG_FACILITY=" + std::to_string(LOG_DAEMON >> 3));
  for (const QNLogField& field : fields) {
    if (isJournalFieldName(field.name)) items.push_back(field.name + "=" + field.value);
  }
  std::vector<iovec> vector;
  vector.reserve(items.size());
  for (std::string& item : items) vector.push_back({item.data(), item.size()});
  return sd_journal_sendv(vector.data(), static_cast<int>(vector.size())) >= 0;
}

std::once_flag gSyslogOnce;

void sendToSyslog(QNLogPriority priority, std::string_view text) {
  std::call_once(gSyslogOnce, [] { ::openlog(nullptr, LOG_PID | LOG_NDELAY, LOG_DAEMON); });
  // The line is passed as an argument, never as the format.
  ::syslog(syslogPriority(priority), "%.*s", static_cast<int>(text.size()), text.data());
}

// One write per line, so that lines of several threads do not interleave.
void sendToStandardError(QNLogPriority priority, std::string_view text, bool asJournalStream) {
  std::string line;
  if (asJournalStream) {
    // Appended: GCC 12 warns (-Wrestrict, falsely) on "<" + std::to_string(...).
    line.append("<").append(std::to_string(syslogPriority(priority))).append(">");
  } else {
    line = std::string(identifier()) + "[" + std::to_string(::getpid()) + "]: ";
  }
  const size_t start = line.size();
  line.append(text);
  // One line stays one line.
  std::replace_if(
      line.begin() + static_cast<std::ptrdiff_t>(start), line.end(),
      [](char c) { return c == '\n' || c == '\r'; }, ' ');
  line.push_back('\n');
  std::string_view rest(line);
  while (!rest.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    rest.remove_prefix(static_cast<size_t>(written));
  }
}

void deliver(QNLogPriority priority, std::string_view text,
             std::initializer_list<QNLogField> fields) {
  std::call_once(gStandardErrorOnce, inspectStandardError);
  const StandardError& standardError = gStandardError;
  // The sockets are looked for at every line: the journal may start after us
  // or go away for a restart. sd-journal reports a missing socket as success,
  // so even a journal stream on standard error does not spare the look.
  bool delivered = false;
  if (isSocketAt(kJournalSocketPath)) delivered = sendToJournal(priority, text, fields);
  if (!delivered && isSocketAt(kSyslogSocketPath)) {
    sendToSyslog(priority, text);
    delivered = true;
  }
  if (!delivered || standardError.isTerminal) {
    sendToStandardError(priority, text, standardError.isJournalStream && !standardError.isTerminal);
  }
}

}  // namespace

void QNLog::write(QNLogPriority priority, std::string_view text,
                  std::initializer_list<QNLogField> fields) {
  {
    QNMutexLock lock(gCaptureMutex);
    if (gCapture != nullptr) {
      gCaptured.emplace_back(
          gCapture, QNLogLine{priority, std::string(text), std::vector<QNLogField>(fields)});
      return;
    }
  }
  deliver(priority, text, fields);
}

void QNLog::write(QNLogLimit& limit, QNLogPriority priority, std::string_view text,
                  std::initializer_list<QNLogField> fields) {
  uint64_t epoch = 0;
  std::chrono::steady_clock::time_point now;
  {
    QNMutexLock lock(gCaptureMutex);
    epoch = gEpoch;
    now = gCapture != nullptr ? gCaptureNow : std::chrono::steady_clock::now();
  }
  // The lines are written under the limit's mutex, so that a summary comes
  // before the lines of the window after it.
  QNMutexLock lock(limit._mutex);
  if (limit._epoch != epoch) {
    limit._epoch = epoch;
    limit._windowStart = now;
    limit._written = 0;
    limit._suppressed = 0;
  } else if (now - limit._windowStart >= QNLogLimit::kWindow) {
    if (limit._suppressed > 0) {
      const std::string count = std::to_string(limit._suppressed);
      write(limit._suppressedPriority,
            std::string(limit._name) + ": suppressed " + count + " lines", {{"SUPPRESSED", count}});
    }
    limit._windowStart = now;
    limit._written = 0;
    limit._suppressed = 0;
  }
  if (limit._written < QNLogLimit::kBurst) {
    ++limit._written;
    write(priority, text, fields);
    return;
  }
  if (limit._suppressed == 0 || priority < limit._suppressedPriority)
    limit._suppressedPriority = priority;
  ++limit._suppressed;
}

void QNLog::log(std::string_view line) { write(QNLogPriority::Info, line); }

void QNLog::notice(std::string_view line) { write(QNLogPriority::Notice, line); }

void QNLog::logf(const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (length < 0) return;
  log(std::string_view(buffer, std::min<size_t>(static_cast<size_t>(length), sizeof buffer - 1)));
}

QNLogCapture::QNLogCapture() {
  QNMutexLock lock(gCaptureMutex);
  _outer = gCapture;
  _outerNow = gCaptureNow;
  gCapture = this;
  gCaptureNow = std::chrono::steady_clock::now();
  ++gEpoch;
}

QNLogCapture::~QNLogCapture() {
  QNMutexLock lock(gCaptureMutex);
  gCapture = _outer;
  gCaptureNow = _outerNow;
  ++gEpoch;
  std::erase_if(gCaptured, [this](const auto& entry) { return entry.first == this; });
}

std::vector<QNLogLine> QNLogCapture::lines() const {
  QNMutexLock lock(gCaptureMutex);
  std::vector<QNLogLine> result;
  for (const auto& [owner, line] : gCaptured)
    if (owner == this) result.push_back(line);
  return result;
}

std::vector<std::string> QNLogCapture::texts() const {
  std::vector<std::string> result;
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

void QNLogCapture::clear() {
  QNMutexLock lock(gCaptureMutex);
  std::erase_if(gCaptured, [this](const auto& entry) { return entry.first == this; });
}

void QNLogCapture::advanceClock(std::chrono::steady_clock::duration by) {
  QNMutexLock lock(gCaptureMutex);
  if (gCapture == this) gCaptureNow += by;
}
