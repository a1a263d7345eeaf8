#include "QNText.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin32 = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kMax32 = std::numeric_limits<std::int32_t>::max();

struct IntegerCase {
  std::string text;
  std::int64_t min;
  std::int64_t max;
  std::int64_t expected;
};

void PrintTo(const IntegerCase& c, std::ostream* out) {
  *out << testing::PrintToString(c.text) << " in [" << c.min << ", " << c.max << "]";
}

class QNTextLeadingInteger : public testing::TestWithParam<IntegerCase> {};

TEST_P(QNTextLeadingInteger, ReadsAndClampsToTheCallersRange) {
  const IntegerCase& c = GetParam();
  EXPECT_EQ(QNText::leadingInteger(c.text, c.min, c.max), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QNTextLeadingInteger,
    testing::Values(
        // What is read: white space, one sign, digits up to the first other character.
        IntegerCase{"", kMin64, kMax64, 0}, IntegerCase{"abc", kMin64, kMax64, 0},
        IntegerCase{"12abc", kMin64, kMax64, 12}, IntegerCase{"0099", kMin64, kMax64, 99},
        IntegerCase{" \t\n\v\f\r42 ", kMin64, kMax64, 42},
        IntegerCase{"\xC2\xA0"
                    "5",
                    kMin64, kMax64, 0},  // no-break space is not ASCII white space
        IntegerCase{"+7", kMin64, kMax64, 7}, IntegerCase{"-5", kMin64, kMax64, -5},
        IntegerCase{"-0", kMin64, kMax64, 0}, IntegerCase{"- 3", kMin64, kMax64, 0},
        IntegerCase{"+-3", kMin64, kMax64, 0}, IntegerCase{"--3", kMin64, kMax64, 0},
        IntegerCase{"-", kMin64, kMax64, 0}, IntegerCase{"1 2", kMin64, kMax64, 1},
        IntegerCase{std::string("7\0"
                                "8",
                                3),
                    kMin64, kMax64, 7},
        // The 64-bit limits, exactly and one past.
        IntegerCase{"9223372036854775807", kMin64, kMax64, kMax64},
        IntegerCase{"9223372036854775808", kMin64, kMax64, kMax64},
        IntegerCase{"-9223372036854775808", kMin64, kMax64, kMin64},
        IntegerCase{"-9223372036854775809", kMin64, kMax64, kMin64},
        IntegerCase{"-9223372036854775807", kMin64, kMax64, kMin64 + 1},
        // Far past them, where a naive accumulator wraps around.
        IntegerCase{"18446744073709551616", kMin64, kMax64, kMax64},
        IntegerCase{"18446744073709551626", kMin64, kMax64, kMax64},
        IntegerCase{"99999999999999999999999", kMin64, kMax64, kMax64},
        IntegerCase{"-99999999999999999999999", kMin64, kMax64, kMin64},
        IntegerCase{"000000000000000000000000042", kMin64, kMax64, 42},
        // The 32-bit range.
        IntegerCase{"2147483647", kMin32, kMax32, kMax32},
        IntegerCase{"2147483648", kMin32, kMax32, kMax32},
        IntegerCase{"-2147483648", kMin32, kMax32, kMin32},
        IntegerCase{"-2147483649", kMin32, kMax32, kMin32},
        IntegerCase{"99999999999", kMin32, kMax32, kMax32},
        IntegerCase{"-99999999999999999999999", kMin32, kMax32, kMin32},
        // Other ranges: the nearer limit.
        IntegerCase{"-5", 0, 65535, 0}, IntegerCase{"70000", 0, 65535, 65535},
        IntegerCase{"80", 0, 65535, 80}, IntegerCase{"3", 10, 20, 10}, IntegerCase{"", 10, 20, 10},
        IntegerCase{"-1", -20, -10, -10}));

TEST(QNText, LeadingIntegerOfATypeUsesItsRange) {
  EXPECT_EQ(QNText::leadingInteger<std::int32_t>("99999999999"), INT32_MAX);
  EXPECT_EQ(QNText::leadingInteger<std::int32_t>("-99999999999"), INT32_MIN);
  EXPECT_EQ(QNText::leadingInteger<std::int16_t>("40000"), INT16_MAX);
  EXPECT_EQ(QNText::leadingInteger<std::int64_t>("-9223372036854775809"), INT64_MIN);
}

// Members of each set at the edges of its ranges, and the characters next to
// them that are not members.
TEST(QNText, CharacterSetsHoldExactlyTheirMembers) {
  enum Set { ASCIISpace = 1, Blank = 2, Newline = 4, WhiteSpace = 8 };
  const struct {
    char32_t c;
    int sets;
  } cases[] = {
      {0x00, 0},
      {0x08, 0},
      {0x09, ASCIISpace | Blank | WhiteSpace},
      {0x0A, ASCIISpace | Newline},
      {0x0B, ASCIISpace | Newline},
      {0x0C, ASCIISpace | Newline},
      {0x0D, ASCIISpace | Newline},
      {0x0E, 0},
      {0x1F, 0},
      {0x20, ASCIISpace | Blank | WhiteSpace},
      {0x21, 0},
      {U'0', 0},
      {0x84, 0},
      {0x85, Newline},
      {0x86, 0},
      {0xA0, WhiteSpace},
      {0x1680, WhiteSpace},
      {0x180E, 0},
      {0x1FFF, 0},
      {0x2000, WhiteSpace},
      {0x200A, WhiteSpace},
      {0x200B, 0},
      {0x2027, 0},
      {0x2028, Newline},
      {0x2029, Newline},
      {0x202A, 0},
      {0x202F, WhiteSpace},
      {0x205F, WhiteSpace},
      {0x3000, WhiteSpace},
      {0xD800, 0},
      {0xFEFF, 0},
      {0x10FFFF, 0},
      {0xFFFFFF85, 0},  // not U+0085, whatever the low bits
  };
  for (const auto& [c, sets] : cases) {
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<std::uint32_t>(c));
    EXPECT_EQ(QNText::isASCIISpace(c), (sets & ASCIISpace) != 0);
    EXPECT_EQ(QNText::isBlank(c), (sets & Blank) != 0);
    EXPECT_EQ(QNText::isNewline(c), (sets & Newline) != 0);
    EXPECT_EQ(QNText::isWhiteSpace(c), (sets & WhiteSpace) != 0);
    EXPECT_EQ(QNText::isWhiteSpaceOrNewline(c), (sets & (WhiteSpace | Newline)) != 0);
  }
}

// The white-space set is written out by hand; the character database is the
// authority on which characters are space separators.
TEST(QNText, WhiteSpaceIsTabAndTheSpaceSeparatorsOfTheCharacterDatabase) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    const bool separator = u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
    ASSERT_EQ(QNText::isWhiteSpace(c), c == 0x09 || separator)
        << "U+" << std::hex << static_cast<std::uint32_t>(c);
  }
}

bool isLineFeed(char32_t c) { return c == U'\n'; }

struct SplitCase {
  std::string text;
  bool (*isSeparator)(char32_t);
  QNText::EmptyLastPiece emptyLast;
  std::vector<std::string> pieces;
};

void PrintTo(const SplitCase& c, std::ostream* out) {
  *out << testing::PrintToString(c.text) << (c.isSeparator == isLineFeed ? " at LF" : " at breaks")
       << (c.emptyLast == QNText::EmptyLastPiece::Drop ? ", empty last dropped" : "");
}

class QNTextSplit : public testing::TestWithParam<SplitCase> {};

TEST_P(QNTextSplit, CutsAtEverySeparator) {
  const SplitCase& c = GetParam();
  std::vector<std::string> pieces;
  for (std::string_view piece : QNText::split(std::string_view(c.text), c.isSeparator, c.emptyLast))
    pieces.emplace_back(piece);
  EXPECT_EQ(pieces, c.pieces);
}

using enum QNText::EmptyLastPiece;
using Lines = std::vector<std::string>;

INSTANTIATE_TEST_SUITE_P(
    Cases, QNTextSplit,
    testing::Values(
        // Every line break, as the configuration and header readers cut.
        SplitCase{"", QNText::isNewline, Keep, Lines{""}},
        SplitCase{"a", QNText::isNewline, Keep, Lines{"a"}},
        SplitCase{"a\nb", QNText::isNewline, Keep, Lines{"a", "b"}},
        SplitCase{"a\r\nb", QNText::isNewline, Keep, Lines{"a", "", "b"}},
        SplitCase{"a\rb", QNText::isNewline, Keep, Lines{"a", "b"}},
        SplitCase{"a\n", QNText::isNewline, Keep, Lines{"a", ""}},
        SplitCase{"\n", QNText::isNewline, Keep, Lines{"", ""}},
        SplitCase{"a\v\fb", QNText::isNewline, Keep, Lines{"a", "", "b"}},
        SplitCase{"a\tb c", QNText::isNewline, Keep, Lines{"a\tb c"}},
        // LF alone, as command output is cut: a CR stays with its line.
        SplitCase{"", isLineFeed, Keep, Lines{""}},
        SplitCase{"a\nb", isLineFeed, Keep, Lines{"a", "b"}},
        SplitCase{"a\r\nb", isLineFeed, Keep, Lines{"a\r", "b"}},
        SplitCase{"a\rb", isLineFeed, Keep, Lines{"a\rb"}},
        SplitCase{"a\n", isLineFeed, Keep, Lines{"a", ""}},
        SplitCase{"a\n\n", isLineFeed, Keep, Lines{"a", "", ""}},
        // Without an empty last piece, as a text file's lines are read.
        SplitCase{"", isLineFeed, Drop, Lines{}}, SplitCase{"a", isLineFeed, Drop, Lines{"a"}},
        SplitCase{"a\n", isLineFeed, Drop, Lines{"a"}},
        SplitCase{"a\r\n", isLineFeed, Drop, Lines{"a\r"}},
        SplitCase{"a\n\n", isLineFeed, Drop, Lines{"a", ""}},
        SplitCase{"\n", isLineFeed, Drop, Lines{""}},
        SplitCase{"\na", isLineFeed, Drop, Lines{"", "a"}},
        // In UTF-8 a byte of a longer sequence is never a separator, though
        // it may have the value of one (U+0085 here).
        SplitCase{"\xC5\x85|\xC2\x85", QNText::isNewline, Keep, Lines{"\xC5\x85|\xC2\x85"}}));

TEST(QNText, SplitsWideText) {
  EXPECT_EQ(QNText::split(std::u16string_view(u"a\u2028b\u0085c\r\n"), QNText::isNewline),
            (std::vector<std::u16string_view>{u"a", u"b", u"c", u"", u""}));
  EXPECT_EQ(QNText::split(std::u32string_view(U"GET  /x"), QNText::isWhiteSpace),
            (std::vector<std::u32string_view>{U"GET", U"", U"/x"}));
}

}  // namespace

TEST(QNText, FindsTextAsStringViewFindDoes) {
  struct Case {
    std::string_view data;
    std::string_view text;
    std::size_t from;
  };
  const Case cases[] = {
      {"\r\n\r\n", "\r\n\r\n", 0},
      {"ab\r\n\r\r\n\r\nc", "\r\n\r\n", 0},
      {"aaab", "aab", 0},
      {"abcabc", "abc", 1},
      {"abc", "abc", 3},
      {"abc", "abcd", 0},
      {"abc", "", 0},
      {"abc", "", 3},
      {"abc", "", 4},
      {"", "a", 0},
      {"xyz", "q", 0},
      {std::string_view("a\0b", 3), std::string_view("\0b", 2), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.data) + " / " + std::string(c.text));
    EXPECT_EQ(QNText::find(c.data, c.text, c.from), c.data.find(c.text, c.from));
  }
}

TEST(QNText, TrimsWholeCharactersOfTheGivenKindAtBothEnds) {
  struct Case {
    std::string_view text;
    bool (*isTrimmed)(char32_t);
    std::string_view expected;
  };
  const Case cases[] = {
      {"", QNText::isBlank, ""},
      {" \t ", QNText::isBlank, ""},
      {" \thttps://a.example\t ", QNText::isBlank, "https://a.example"},
      {"a b", QNText::isBlank, "a b"},
      // Blanks only: a line break or a no-break space stays.
      {"\na\n", QNText::isBlank, "\na\n"},
      {"\xC2\xA0"
       "a",
       QNText::isBlank,
       "\xC2\xA0"
       "a"},
      // White space and line breaks beyond ASCII, one to three bytes long.
      {"\xC2\xA0\xE2\x80\xA8 10.0.0.0/8\xE3\x80\x80\xC2\x85\r\n", QNText::isWhiteSpaceOrNewline,
       "10.0.0.0/8"},
      {"\xE2\x80\xA9", QNText::isWhiteSpaceOrNewline, ""},
      // A four-byte character at the end is whole and not white space.
      {" \xF0\x9F\x98\x80 ", QNText::isWhiteSpaceOrNewline, "\xF0\x9F\x98\x80"},
      // The overlong form of a space is no space; a cut or stray
      // continuation byte ends the trimming on its side.
      {"\xC0\xA0"
       "a\xC0\xA0",
       QNText::isWhiteSpaceOrNewline,
       "\xC0\xA0"
       "a\xC0\xA0"},
      {" \xE2\x80 ", QNText::isWhiteSpaceOrNewline, "\xE2\x80"},
      {"\x80 a \x80", QNText::isWhiteSpaceOrNewline, "\x80 a \x80"},
      {" \xED\xA0\x80 ", QNText::isWhiteSpaceOrNewline, "\xED\xA0\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(QNText::trimmed(c.text, c.isTrimmed), c.expected);
  }
}
