/*
 * Assembles prefix, text and line break in one string before writing, so that writeAll can
 * normally pass the kernel the whole line at once.
 */
#include "QNStandardErrorLogSink.h"

#include <unistd.h>

#include <algorithm>

#include "QNSysCalls.h"

bool QNStandardErrorLogSink::writeLine(QNLogPriority priority, std::string_view text,
                                       std::span<const QNLogField> /*fields*/) {
  std::string line;
  if (_format == Format::JournalStream) {
    // Appended: GCC 12 warns (-Wrestrict, falsely) on "<" + std::to_string(...).
    line.append("<").append(std::to_string(static_cast<int>(priority))).append(">");
  } else {
    line = _identifier + "[" + std::to_string(::getpid()) + "]: ";
  }
  // Replacement starts here, past the prefix, and runs before the closing line break is appended.
  const size_t start = line.size();
  line.append(text);
  std::replace_if(
      line.begin() + static_cast<std::ptrdiff_t>(start), line.end(),
      [](char c) { return c == '\n' || c == '\r'; }, ' ');
  line.push_back('\n');
  return QNSysCalls::writeAll(STDERR_FILENO, line);
}
