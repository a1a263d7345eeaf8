// The small pieces of text handling that every reader in the system shares:
// which characters are white space or line breaks, how a leading decimal
// integer reads, and how text is cut into lines or other pieces. Kept in one
// place so that two readers never disagree on what a space, a line or a
// number is.
//
// The character tests take a code point; text in UTF-16 or UTF-32 passes its
// code units as they are.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

namespace QNText {

// The C library's white space: space, tab, LF, VT, FF and CR.
[[nodiscard]] bool isASCIISpace(char32_t c);
// What separates words on one line of a plain-text file: space and tab.
[[nodiscard]] bool isBlank(char32_t c);
// Line breaks: U+000A..U+000D, U+0085, U+2028 and U+2029.
[[nodiscard]] bool isNewline(char32_t c);
// White space within a line: tab and the space separators (general category Zs).
[[nodiscard]] bool isWhiteSpace(char32_t c);
// White space and line breaks: the two sets above together.
[[nodiscard]] bool isWhiteSpaceOrNewline(char32_t c);

// `text` (UTF-8) without the characters at either end for which `isTrimmed`
// holds, e.g. isBlank or isWhiteSpaceOrNewline. Only whole, valid UTF-8
// sequences are taken off: a byte that does not start one (or an overlong
// form of a trimmed character) ends the trimming on its side.
[[nodiscard]] std::string_view trimmed(std::string_view text, bool (*isTrimmed)(char32_t));

// Whether two texts are equal when ASCII letters are compared without regard
// to case (every other byte exactly): how protocol names such as HTTP header
// names compare.
[[nodiscard]] bool equalsIgnoringASCIICase(std::string_view a, std::string_view b);
// Whether `c` may appear in an HTTP token (a method or a header name):
// letters, digits and !#$%&'*+-.^_`|~.
[[nodiscard]] bool isHTTPTokenCharacter(char c);

// A set of code points, given by one of the tests above, that valid UTF-8
// text is scanned for. ASCII bytes are looked up in a table, so a scan makes
// no call per byte; only other bytes are decoded and tested.
class CodePointSet {
 public:
  explicit CodePointSet(bool (*test)(char32_t));
  // Where a code point found begins, and where it ends.
  struct Found {
    std::size_t begin;
    std::size_t end;
  };
  // The first code point in the set at or after `from` in valid UTF-8
  // `text`; npos for both without one.
  [[nodiscard]] Found findIn(std::string_view text, std::size_t from) const;

 private:
  enum Byte : unsigned char { Outside, Inside, Decode };
  bool (*_test)(char32_t);
  Byte _bytes[0x100];
};

// Where `text` first occurs in `data` at or after `from`; npos when it does
// not (`from` itself for an empty `text` that fits). memchr to each place where
// its first byte occurs, then one comparison: string_view::find compares at
// every byte, and memmem spends more on setting up than a request takes to
// search.
[[nodiscard]] std::size_t find(std::string_view data, std::string_view text, std::size_t from = 0);

// Decimal text the way the C library's conversions read it: leading ASCII
// white space, one optional sign, then digits up to the first other
// character; 0 without digits. A value outside [min, max] (min <= max) gives
// the nearer limit, however many digits follow.
[[nodiscard]] std::int64_t leadingInteger(std::string_view text, std::int64_t min,
                                          std::int64_t max);
// The same, within the range of T.
template <std::signed_integral T>
[[nodiscard]] T leadingInteger(std::string_view text) {
  return static_cast<T>(
      leadingInteger(text, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
}

namespace detail {
template <typename Char, typename IsSeparator>
bool isSeparatorUnit(Char unit, IsSeparator& isSeparator) {
  if constexpr (sizeof(Char) == 1) {
    const auto byte = static_cast<unsigned char>(unit);
    return byte < 0x80 && isSeparator(static_cast<char32_t>(byte));
  } else {
    return isSeparator(static_cast<char32_t>(unit));
  }
}
}  // namespace detail

// Whether split() keeps an empty last piece.
enum class EmptyLastPiece { Keep, Drop };

// Cuts `text` at every code unit for which `isSeparator` holds, the separators
// themselves left out: n separators give n + 1 pieces, empty ones included.
// In UTF-8 text (char units) only ASCII separators count: a byte of a longer
// sequence never is one, though its value may be that of a separator.
// Lines are split with isNewline, so CR LF ends two lines (an empty one
// between), or with a test for LF alone, which leaves a CR at the end of its
// line. With EmptyLastPiece::Drop an empty last piece is left out: a final
// separator then opens no line of its own, and empty text has no pieces.
template <typename Char, typename IsSeparator>
[[nodiscard]] std::vector<std::basic_string_view<Char>> split(
    std::basic_string_view<Char> text, IsSeparator isSeparator,
    EmptyLastPiece emptyLast = EmptyLastPiece::Keep) {
  std::vector<std::basic_string_view<Char>> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (detail::isSeparatorUnit(text[i], isSeparator)) {
      pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (start < text.size() || emptyLast == EmptyLastPiece::Keep) {
    pieces.push_back(text.substr(start));
  }
  return pieces;
}

}  // namespace QNText
