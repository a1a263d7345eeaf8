/*
 * Classifies code points, reads leading integers, and trims, compares and searches text without
 * copying it. trimmed() accepts arbitrary bytes, so it goes through decodeAt(), where length 0
 * marks a bad sequence; CodePointSet relies on valid UTF-8 and decodes through QNUnicode instead.
 * The character tests have the signature both of them take as a function pointer. The only state
 * is the table a CodePointSet fills at construction, and returned views and offsets refer to the
 * caller's bytes.
 */
#include "QNText.h"

#include "QNUnicode.h"

#include <algorithm>
#include <cstring>

namespace {

// The code point of the UTF-8 sequence that starts at `text[at]` and its
// length; none unless the sequence is whole and valid (no overlong form, no
// surrogate, nothing past U+10FFFF).
struct Decoded {
  char32_t point = 0;
  std::size_t length = 0;
};

// Needs `at` < text.size(), as the lead byte is read unchecked. E2 82 AC matches the three-byte
// form: payload 2, then 0x82, then 0x20AC, with length 3.
Decoded decodeAt(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  // Sequence length, the lead byte's payload and the smallest code point that
  // needs this length.
  struct Form {
    unsigned char mask;
    unsigned char marker;
    std::size_t length;
    char32_t smallest;
  };
  constexpr Form kForms[] = {
      {0xE0, 0xC0, 2, 0x80}, {0xF0, 0xE0, 3, 0x800}, {0xF8, 0xF0, 4, 0x10000}};
  const Form* form = nullptr;
  // The patterns exclude each other, so at most one matches; a continuation byte or a lead from
  // 0xF8 up matches none.
  for (const Form& candidate : kForms) {
    if ((lead & candidate.mask) == candidate.marker) form = &candidate;
  }
  if (form == nullptr) return {};
  const std::size_t length = form->length;
  char32_t point = lead & static_cast<unsigned char>(~form->mask);
  // Must come before the loop, which would otherwise read past the end of a truncated sequence.
  if (text.size() - at < length) return {};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {};
    point = (point << 6) | (byte(i) & 0x3F);
  }
  // C0 A0 decodes to 0x20, below the 0x80 a two-byte form must reach, so an overlong space is not
  // taken for a space.
  if (point < form->smallest || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return {};
  return {point, length};
}

}  // namespace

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
  // One sign at most is consumed: "+-5" stops at the second sign and gives 0.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // The magnitude, held in 64 unsigned bits: 2^63 is the largest that can
  // still be a value (INT64_MIN); anything larger is out of every range.
  constexpr std::uint64_t kLargest = std::uint64_t{1} << 63;
  std::uint64_t magnitude = 0;
  bool tooLarge = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const auto digit = static_cast<std::uint64_t>(text[i] - '0');
    // Tests magnitude * 10 + digit > 2^63 without computing it, so nothing wraps. After
    // 922337203685477580 a final 8 still passes and gives exactly 2^63, while a 9 is too large.
    if (magnitude > (kLargest - digit) / 10) {
      tooLarge = true;
      break;
    }
    magnitude = magnitude * 10 + digit;
  }
  std::int64_t value;
  if (negative) {
    // 2^63 has no positive int64 counterpart to negate, so it is mapped to the minimum directly.
    value = tooLarge || magnitude == kLargest ? std::numeric_limits<std::int64_t>::min()
                                              : -static_cast<std::int64_t>(magnitude);
  } else {
    value = tooLarge || magnitude == kLargest ? std::numeric_limits<std::int64_t>::max()
                                              : static_cast<std::int64_t>(magnitude);
  }
  return std::clamp(value, min, max);
}

std::string_view trimmed(std::string_view text, bool (*isTrimmed)(char32_t)) {
  while (!text.empty()) {
    const Decoded first = decodeAt(text, 0);
    if (first.length == 0 || !isTrimmed(first.point)) break;
    text.remove_prefix(first.length);
  }
  while (!text.empty()) {
    // The last sequence starts at most three continuation bytes before the end.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const Decoded last = decodeAt(text, start);
    // The sequence must reach exactly to the end: in 20 80 the space decodes with length 1 but two
    // bytes remain, so the stray byte stops the trimming.
    if (last.length != text.size() - start || !isTrimmed(last.point)) break;
    text.remove_suffix(last.length);
  }
  return text;
}

bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Folds by range instead of setting bit 0x20, which would also make "[" equal to "{".
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool isHTTPTokenCharacter(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also matches the terminating NUL of its string, so '\0' has to be ruled out first.
  return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

std::size_t find(std::string_view data, std::string_view text, std::size_t from) {
  if (text.empty()) return from <= data.size() ? from : std::string_view::npos;
  while (from < data.size() && data.size() - from >= text.size()) {
    const void* const first =
        std::memchr(data.data() + from, text[0], data.size() - from - text.size() + 1);
    if (first == nullptr) break;
    const auto at = static_cast<std::size_t>(static_cast<const char*>(first) - data.data());
    if (std::memcmp(data.data() + at + 1, text.data() + 1, text.size() - 1) == 0) return at;
    from = at + 1;
  }
  return std::string_view::npos;
}

// Answers for ASCII are fixed here, so `test` must give the same result for the same code point
// each time.
CodePointSet::CodePointSet(bool (*test)(char32_t)) : _test(test) {
  for (char32_t c = 0; c < 0x80; ++c) _bytes[c] = test(c) ? Inside : Outside;
  for (std::size_t c = 0x80; c < sizeof _bytes; ++c) _bytes[c] = Decode;
}

CodePointSet::Found CodePointSet::findIn(std::string_view text, std::size_t from) const {
  for (std::size_t at = from; at < text.size();) {
    // Runs of ASCII bytes outside the set are passed over in a tight loop.
    while (at < text.size() && _bytes[static_cast<unsigned char>(text[at])] == Outside) ++at;
    if (at == text.size()) break;
    const std::size_t begin = at;
    const Byte kind = _bytes[static_cast<unsigned char>(text[at])];
    if (kind == Inside) return {begin, at + 1};
    // nextCodePoint() moves `at` past the sequence, which gives the end of a match or the place to
    // resume; `begin` was saved for that reason.
    if (_test(QNUnicode::nextCodePoint(text, at))) return {begin, at};
  }
  return {std::string_view::npos, std::string_view::npos};
}

}  // namespace QNText
