/*
 * Classifies code points as kinds of space, reads a decimal number from the front of a text, and
 * searches bytes for a substring. The functions share no state, so they can be called in any
 * order. Number parsing skips ASCII space only, while the search compares raw bytes.
 */
#include "QNText.h"

#include <algorithm>
#include <cstring>

namespace QNText {

bool isASCIISpace(char32_t c) { return c == U' ' || (c >= U'\t' && c <= U'\r'); }

bool isBlank(char32_t c) { return c == U' ' || c == U'\t'; }

bool isNewline(char32_t c) {
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool isWhiteSpace(char32_t c) {
  // Tab, then the space separators of the Unicode character database.
  return c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

bool isWhiteSpaceOrNewline(char32_t c) { return isWhiteSpace(c) || isNewline(c); }

std::int64_t leadingInteger(std::string_view text, std::int64_t min, std::int64_t max) {
  std::size_t i = 0;
  while (i < text.size() && isASCIISpace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // The magnitude, held in 64 unsigned bits: 2^63 is the largest that can
  // still be a value (INT64_MIN); anything larger is out of every range.
  constexpr std::uint64_t kLargest = std::uint64_t{1} << 63;
  std::uint64_t magnitude = 0;
  bool tooLarge = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const auto digit = static_cast<std::uint64_t>(text[i] - '0');
    // Tested before multiplying, so the magnitude never passes 2^63: after 922337203685477580 a
    // digit 8 still fits, a 9 does not.
    if (magnitude > (kLargest - digit) / 10) {
      tooLarge = true;
      break;
    }
    magnitude = magnitude * 10 + digit;
  }
  std::int64_t value;
  if (negative) {
    // 2^63 has no positive int64 counterpart, so it is mapped here rather than cast and negated.
    value = tooLarge || magnitude == kLargest ? std::numeric_limits<std::int64_t>::min()
                                              : -static_cast<std::int64_t>(magnitude);
  } else {
    value = tooLarge || magnitude == kLargest ? std::numeric_limits<std::int64_t>::max()
                                              : static_cast<std::int64_t>(magnitude);
  }
  // Text without digits counts as 0 and is clamped too: "abc" with the range 1 to 10 gives 1.
  // Requires min <= max.
  return std::clamp(value, min, max);
}

std::size_t find(std::string_view data, std::string_view text, std::size_t from) {
  if (text.empty()) return from <= data.size() ? from : std::string_view::npos;
  while (from < data.size() && data.size() - from >= text.size()) {
    // Looks only at starts where the whole text still fits, which keeps the memcmp inside data: 5
    // bytes and a 2-byte text leave 4 starts.
    const void* const first =
        std::memchr(data.data() + from, text[0], data.size() - from - text.size() + 1);
    if (first == nullptr) break;
    const auto at = static_cast<std::size_t>(static_cast<const char*>(first) - data.data());
    if (std::memcmp(data.data() + at + 1, text.data() + 1, text.size() - 1) == 0) return at;
    from = at + 1;
  }
  return std::string_view::npos;
}

}  // namespace QNText
