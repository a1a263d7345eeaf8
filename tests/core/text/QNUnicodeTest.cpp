/*
 * Checks that QNUnicode converts between UTF-8, UTF-16 and UTF-32 without loss, and refuses
 * malformed input in each source encoding.
 */
#include "QNUnicode.h"

#include <gtest/gtest.h>

TEST(QNUnicode, ConvertsValidTextBothWays) {
  const std::string text = "a\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80";  // a ü € 😀
  auto utf16 = QNUnicode::toUtf16(text);
  ASSERT_TRUE(utf16);
  EXPECT_EQ(*utf16, u"a\u00FC\u20AC\U0001F600");
  EXPECT_EQ(utf16->size(), 5u);  // the emoji is two code units
  EXPECT_EQ(QNUnicode::toUtf8(*utf16), text);
  EXPECT_EQ(QNUnicode::toUtf32(text), U"a\u00FC\u20AC\U0001F600");
  EXPECT_EQ(QNUnicode::fromUtf32(U"a\u00FC\u20AC\U0001F600"), text);
  // The explicit length 3 keeps the zero byte, which must not end the conversion.
  EXPECT_EQ(QNUnicode::toUtf16(std::string("a\0b", 3)), std::u16string(u"a\0b", 3));
}

TEST(QNUnicode, RefusesInvalidEncodings) {
  // In order: a cut sequence, an overlong slash, the surrogate U+D800, a byte UTF-8 never uses, a
  // stray continuation byte, and U+110000.
  for (const std::string bad :
       {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xFF", "ab\x80", "\xF4\x90\x80\x80"}) {
    EXPECT_FALSE(QNUnicode::toUtf16(bad)) << testing::PrintToString(bad);
    EXPECT_FALSE(QNUnicode::isValidUtf8(bad));
  }
  EXPECT_FALSE(QNUnicode::toUtf8(std::u16string(1, char16_t(0xD800))));
  EXPECT_FALSE(QNUnicode::fromUtf32(std::u32string(1, char32_t(0xDC00))));
  EXPECT_FALSE(QNUnicode::fromUtf32(std::u32string(1, char32_t(0x110000))));
}
