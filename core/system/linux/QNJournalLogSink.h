// Native journal entries through sd-journal: MESSAGE, PRIORITY,
// SYSLOG_IDENTIFIER, SYSLOG_FACILITY (daemon) and the line's fields whose
// names the journal accepts; no location fields (they would name this file).
//
// Thread-safe: sd-journal sends one datagram per line.
#pragma once

#include <string>

#include "QNLogSink.h"

class QNJournalLogSink final : public QNLogSink {
 public:
  explicit QNJournalLogSink(std::string identifier) : _identifier(std::move(identifier)) {}

  // False when sd-journal reports a failure. sd-journal reports a missing
  // socket as success, so a caller that must know looks for the socket first.
  bool writeLine(QNLogPriority priority, std::string_view text,
                 std::span<const QNLogField> fields) override;

  // Whether `name` is one the journal accepts for a field of ours.
  [[nodiscard]] static bool isFieldName(std::string_view name);

 private:
  const std::string _identifier;
};
