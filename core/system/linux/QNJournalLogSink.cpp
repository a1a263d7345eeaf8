/*
 * Turns a log line into one journal entry: each item is a NAME=value string, and a single call
 * sends them all through iovecs pointing into those strings.
 */
#include "QNJournalLogSink.h"

// The journal's location fields would name this file, not the caller.
#define SD_JOURNAL_SUPPRESS_LOCATION 1
#include <sys/uio.h>
#include <syslog.h>
#include <systemd/sd-journal.h>

#include <algorithm>
#include <vector>

bool QNJournalLogSink::isFieldName(std::string_view name) {
  // RETRY_2 passes, while _PID and 2ND fail on their first character and Retry on its lower-case
  // letters.
  if (name.empty() || name.front() == '_' || (name.front() >= '0' && name.front() <= '9'))
    return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

bool QNJournalLogSink::writeLine(QNLogPriority priority, std::string_view text,
                                 std::span<const QNLogField> fields) {
  std::vector<std::string> items;
  items.reserve(4 + fields.size());
  items.push_back("MESSAGE=" + std::string(text));
  items.push_back("PRIORITY=" + std::to_string(static_cast<int>(priority)));
  items.push_back("SYSLOG_IDENTIFIER=" + _identifier);
  // LOG_DAEMON is already shifted for syslog(3): 24 >> 3 gives facility 3.
  items.push_back("SYSLOG_FACILITY=" + std::to_string(LOG_DAEMON >> 3));
  for (const QNLogField& field : fields) {
    if (isFieldName(field.name)) items.push_back(field.name + "=" + field.value);
  }
  std::vector<iovec> vector;
  vector.reserve(items.size());
  // Taken after the last push_back, because the iovecs borrow memory that must stay put until the
  // send returns.
  for (std::string& item : items) vector.push_back({item.data(), item.size()});
  return sd_journal_sendv(vector.data(), static_cast<int>(vector.size())) >= 0;
}
