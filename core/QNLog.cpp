#include "QNLog.h"

#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "QNThreadAnnotations.h"

namespace {

// Guards the capture stack and every capture's lines.
QNMutex gCaptureMutex;
QNLogCapture* gCapture GUARDED_BY(gCaptureMutex) = nullptr;
std::vector<std::pair<const QNLogCapture*, QNLogLine>> gCaptured GUARDED_BY(gCaptureMutex);

std::once_flag gOpenOnce;

void openSystemLog() {
  // Echo to standard error when a person runs the daemon in a terminal; under a
  // service manager standard error is the journal already, which gets syslog too.
  int options = LOG_PID | LOG_NDELAY;
  if (::isatty(STDERR_FILENO) == 1) options |= LOG_PERROR;
  ::openlog(nullptr, options, LOG_DAEMON);
}

}  // namespace

void QNLog::write(QNLogKind kind, std::string_view line) {
  {
    QNMutexLock lock(gCaptureMutex);
    if (gCapture != nullptr) {
      gCaptured.emplace_back(gCapture, QNLogLine{kind, std::string(line)});
      return;
    }
  }
  std::call_once(gOpenOnce, openSystemLog);
  const int priority = kind == QNLogKind::Notice ? LOG_NOTICE : LOG_INFO;
  // The line is passed as an argument, never as the format.
  ::syslog(priority, "%.*s", static_cast<int>(line.size()), line.data());
}

void QNLog::log(std::string_view line) { write(QNLogKind::Diagnostic, line); }

void QNLog::notice(std::string_view line) { write(QNLogKind::Notice, line); }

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
  gCapture = this;
}

QNLogCapture::~QNLogCapture() {
  QNMutexLock lock(gCaptureMutex);
  gCapture = _outer;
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

bool QNLogCapture::contains(QNLogKind kind, std::string_view text) const {
  for (const auto& line : lines())
    if (line.kind == kind && line.text == text) return true;
  return false;
}

void QNLogCapture::clear() {
  QNMutexLock lock(gCaptureMutex);
  std::erase_if(gCaptured, [this](const auto& entry) { return entry.first == this; });
}
