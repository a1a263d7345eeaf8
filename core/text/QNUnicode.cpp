/*
 * Converts between UTF-8, UTF-16 and UTF-32 with ICU, using UTF-16 as the hub: toUtf32() starts
 * from toUtf16(), and fromUtf32() ends in toUtf8(). Validation therefore rests on the two ICU
 * calls, plus a check in fromUtf32() for what UTF-16 could hide. isASCII() and nextCodePoint()
 * work on the bytes directly and allocate nothing.
 */
#include "QNUnicode.h"

#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <limits>

namespace QNUnicode {

namespace {

// ICU lengths are int32_t; half the maximum leaves headroom for output buffers larger than the
// input.
bool fitsInt32(size_t size) {
  return size <= static_cast<size_t>(std::numeric_limits<int32_t>::max() / 2);
}

}  // namespace

std::optional<std::u16string> toUtf16(std::string_view utf8) {
  if (utf8.empty()) return std::u16string();
  if (!fitsInt32(utf8.size())) return std::nullopt;
  // A UTF-16 form never has more units than the UTF-8 form has bytes.
  std::u16string out(utf8.size(), u'\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &length,
                utf8.data(), static_cast<int32_t>(utf8.size()), &status);
  // ASCII input fills the buffer exactly, leaving no room for a terminator; ICU reports that as a
  // warning, which U_FAILURE does not count.
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<size_t>(length));
  return out;
}

std::optional<std::string> toUtf8(std::u16string_view utf16) {
  if (utf16.empty()) return std::string();
  if (!fitsInt32(utf16.size() * 2)) return std::nullopt;
  // One unit needs at most three bytes, and a surrogate pair four for its two units. The size
  // check above keeps this product within int32_t.
  std::string out(utf16.size() * 3, '\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &length,
              reinterpret_cast<const UChar*>(utf16.data()), static_cast<int32_t>(utf16.size()),
              &status);
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<size_t>(length));
  return out;
}

std::optional<std::u32string> toUtf32(std::string_view utf8) {
  auto utf16 = toUtf16(utf8);
  if (!utf16) return std::nullopt;
  std::u32string out;
  out.reserve(utf16->size());
  for (size_t i = 0; i < utf16->size();) {
    UChar32 c;
    // toUtf16() yields only paired surrogates, so each step gives a whole code point and needs no
    // error check.
    U16_NEXT(utf16->data(), i, utf16->size(), c);
    out.push_back(static_cast<char32_t>(c));
  }
  return out;
}

std::optional<std::string> fromUtf32(std::u32string_view utf32) {
  std::u16string utf16;
  utf16.reserve(utf32.size());
  for (char32_t c : utf32) {
    // Surrogates must be refused here: D83D followed by DE00 would become a valid pair in UTF-16
    // and pass toUtf8() as U+1F600.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    if (c < 0x10000) {
      utf16.push_back(static_cast<char16_t>(c));
    } else {
      utf16.push_back(static_cast<char16_t>(U16_LEAD(c)));
      utf16.push_back(static_cast<char16_t>(U16_TRAIL(c)));
    }
  }
  return toUtf8(utf16);
}

// ASCII passes at any length; other text over the size limit of toUtf16() counts as invalid.
bool isValidUtf8(std::string_view bytes) { return isASCII(bytes) || toUtf16(bytes).has_value(); }

bool isASCII(std::string_view bytes) {
  // One pass without an early exit, so that the compiler checks many bytes
  // at a time: nearly all protocol text is ASCII.
  unsigned char any = 0;
  for (const char c : bytes) any |= static_cast<unsigned char>(c);
  // The OR keeps a top bit set by any byte; empty input leaves 0 and counts as ASCII.
  return any < 0x80;
}

char32_t nextCodePoint(std::string_view text, std::size_t& at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) {
    ++at;
    return lead;
  }
  const char* const bytes = text.data();
  auto index = static_cast<int32_t>(at);
  UChar32 c = 0;
  // Malformed input would make `c` negative and come back as a value beyond U+10FFFF, not as an
  // error, so callers must validate first.
  U8_NEXT(bytes, index, static_cast<int32_t>(text.size()), c);
  at = static_cast<std::size_t>(index);
  return static_cast<char32_t>(c);
}

}  // namespace QNUnicode
