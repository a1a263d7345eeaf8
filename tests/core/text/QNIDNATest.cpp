#include "QNIDNA.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "QNUnicode.h"

TEST(QNIDNA, PunycodeExamplesBothWays) {
  const struct {
    const char* label;
    const char* punycode;
  } cases[] = {
      {"b\u00FCcher", "bcher-kva"},
      {"B\u00FCcher", "Bcher-kva"},
      {"m\u00FCnchen", "mnchen-3ya"},
      {"\u00FC", "tda"},
      {"abc", "abc-"},
      {"\U0001F600", "e28h"},
      {"a\U0001F600b", "ab-no82a"},
      {"b\u00FC cher", "b cher-3ya"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QNIDNA::punycodeEncoded(c.label), c.punycode) << c.punycode;
    EXPECT_EQ(QNIDNA::punycodeDecoded(c.punycode), c.label) << c.punycode;
  }
}

// Labels in many scripts, with mixed case and hyphens, given as code points.
TEST(QNIDNA, PunycodeSampleStringsBothWays) {
  const struct {
    std::u32string codePoints;
    const char* punycode;
  } cases[] = {
      {U"\u0644\u064A\u0647\u0645\u0627\u0628\u062A\u0643\u0644\u0645\u0648\u0634\u0639\u0631"
       U"\u0628\u064A\u061F",
       "egbpdaj6bu4bxfgehfvwxn"},
      {U"\u4ED6\u4EEC\u4E3A\u4EC0\u4E48\u4E0D\u8BF4\u4E2D\u6587", "ihqwcrb4cv8a8dqg056pqjye"},
      {U"\u4ED6\u5011\u7232\u4EC0\u9EBD\u4E0D\u8AAA\u4E2D\u6587", "ihqwctvzc91f659drss3x8bo0yb"},
      {U"Pro\u010Dprost\u011Bnemluv\u00ED\u010Desky", "Proprostnemluvesky-uyb24dma41a"},
      {U"\u05DC\u05DE\u05D4\u05D4\u05DD\u05E4\u05E9\u05D5\u05D8\u05DC\u05D0\u05DE\u05D3\u05D1"
       U"\u05E8\u05D9\u05DD\u05E2\u05D1\u05E8\u05D9\u05EA",
       "4dbcagdahymbxekheh6e0a7fei0b"},
      {U"\u092F\u0939\u0932\u094B\u0917\u0939\u093F\u0928\u094D\u0926\u0940\u0915\u094D\u092F"
       U"\u094B\u0902\u0928\u0939\u0940\u0902\u092C\u094B\u0932\u0938\u0915\u0924\u0947\u0939"
       U"\u0948\u0902",
       "i1baa7eci9glrd9b2ae1bj0hfcgg6iyaf8o0a1dig0cd"},
      {U"\u306A\u305C\u307F\u3093\u306A\u65E5\u672C\u8A9E\u3092\u8A71\u3057\u3066\u304F\u308C"
       U"\u306A\u3044\u306E\u304B",
       "n8jok5ay5dzabd5bym9f0cm5685rrjetr6pdxa"},
      {U"\uC138\uACC4\uC758\uBAA8\uB4E0\uC0AC\uB78C\uB4E4\uC774\uD55C\uAD6D\uC5B4\uB97C\uC774"
       U"\uD574\uD55C\uB2E4\uBA74\uC5BC\uB9C8\uB098\uC88B\uC744\uAE4C",
       "989aomsvi5e83db1d2a355cv1e0vak1dwrv93d5xbh15a0dt30a5jpsd879ccm6fea98c"},
      {U"\u043F\u043E\u0447\u0435\u043C\u0443\u0436\u0435\u043E\u043D\u0438\u043D\u0435\u0433"
       U"\u043E\u0432\u043E\u0440\u044F\u0442\u043F\u043E\u0440\u0443\u0441\u0441\u043A\u0438",
       "b1abfaaepdrnnbgefbadotcwatmq2g4l"},
      {U"Porqu\u00E9nopuedensimplementehablarenEspa\u00F1ol",
       "PorqunopuedensimplementehablarenEspaol-fmd56a"},
      {U"T\u1EA1isaoh\u1ECDkh\u00F4ngth\u1EC3ch\u1EC9n\u00F3iti\u1EBFngVi\u1EC7t",
       "TisaohkhngthchnitingVit-kjcr8268qyxafd2f1b9g"},
      {U"3\u5E74B\u7D44\u91D1\u516B\u5148\u751F", "3B-ww4c5e180e575a65lsy2b"},
      {U"\u5B89\u5BA4\u5948\u7F8E\u6075-with-SUPER-MONKEYS",
       "-with-SUPER-MONKEYS-pc58ag80a8qai00g7n9n"},
      {U"Hello-Another-Way-\u305D\u308C\u305E\u308C\u306E\u5834\u6240",
       "Hello-Another-Way--fc4qua05auwb3674vfr0b"},
      {U"\u3072\u3068\u3064\u5C4B\u6839\u306E\u4E0B2", "2-u9tlzr9756bt3uc0v"},
      {U"Maji\u3067Koi\u3059\u308B5\u79D2\u524D", "MajiKoi5-783gue6qz075azm5e"},
      {U"\u30D1\u30D5\u30A3\u30FCde\u30EB\u30F3\u30D0", "de-jg4avhby1noc0d"},
      {U"\u305D\u306E\u30B9\u30D4\u30FC\u30C9\u3067", "d9juau41awczczp"},
      {U"-> $1.00 <-", "-> $1.00 <--"},
  };
  for (const auto& c : cases) {
    const std::string label = QNUnicode::fromUtf32(c.codePoints).value();
    EXPECT_EQ(QNIDNA::punycodeEncoded(label), c.punycode);
    EXPECT_EQ(QNIDNA::punycodeDecoded(c.punycode), label) << c.punycode;
  }
  // Digits read case-insensitively: the mixed-case form of the Russian sample.
  EXPECT_EQ(QNIDNA::punycodeDecoded("b1abfaaepdrnnbgefbaDotcwatmq2g4l"),
            QNUnicode::fromUtf32(cases[8].codePoints));
}

TEST(QNIDNA, PunycodeDecodingRefusesInvalidInput) {
  const char* const cases[] = {
      "bcher-kva!",     // not a digit
      "-tda",           // a leading "-" is no delimiter, and "-" is no digit
      "b\xC3\xBC-tda",  // a non-basic character in the basic part
      "tda\xC3\xBC",    // a non-basic character among the digits
      "9",              // the text ends inside a number
      "ib9b",           // decodes to a surrogate, which is no character
      "en32g",          // decodes to U+110000, beyond Unicode
      "99999999999",    // the number overflows 32 bits
      "xw902716a",      // a number just below 2^32 that carries the code point past it
  };
  for (const char* text : cases) {
    EXPECT_EQ(QNIDNA::punycodeDecoded(text), std::nullopt) << testing::PrintToString(text);
  }
}

TEST(QNIDNA, PunycodeEncodingOverflowsOnlyPastThirtyTwoBits) {
  // Each basic character before U+10FFFF multiplies the first delta, which
  // reaches 2^32 with 3855 of them.
  const std::string highest = "\U0010FFFF";
  const std::string fits = std::string(3854, 'a') + highest;
  const std::string overflows = std::string(3855, 'a') + highest;
  auto encoded = QNIDNA::punycodeEncoded(fits);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(QNIDNA::punycodeDecoded(*encoded), fits);
  EXPECT_EQ(QNIDNA::punycodeEncoded(overflows), std::nullopt);
  // A label without an encoded form stays as it is rather than vanish.
  EXPECT_EQ(QNIDNA::encodedName(overflows + ".example"), overflows + ".example");
  EXPECT_EQ(QNIDNA::punycodeEncoded("bad\xC3"), std::nullopt);
}

// A label of many distinct characters in scrambled order: coding it one pass
// per distinct character, or moving the output on every insertion, takes
// minutes at this size.
TEST(QNIDNA, PunycodeCodesLongLabelsWithoutQuadraticWork) {
  constexpr std::uint32_t kCount = 100000;
  std::u32string codePoints;
  for (std::uint32_t k = 0; k < kCount; ++k)
    codePoints += static_cast<char32_t>(0x10000 + (k * 7919) % kCount);
  codePoints.insert(codePoints.begin() + kCount / 2, U'x');
  const std::string label = QNUnicode::fromUtf32(codePoints).value();
  const auto encoded = QNIDNA::punycodeEncoded(label);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(encoded->substr(0, 2), "x-");
  // EXPECT_TRUE: a failure should not print 400 KB of text.
  EXPECT_TRUE(QNIDNA::punycodeDecoded(*encoded) == label);
}

TEST(QNIDNA, EncodesNamesLabelByLabel) {
  const struct {
    const char* text;
    const char* encoded;
  } cases[] = {
      {"b\u00FCcher.example", "xn--bcher-kva.example"},
      {"\uFF42\u00FC\uFF43\uFF48\uFF45\uFF52\uFF0Eexample", "xn--bcher-kva.example"},
      {"plain.example", "plain.example"},
      {"Plain.EXAMPLE", "Plain.EXAMPLE"},
      {" b\u00FCcher. example", "xn--bcher-kva.example"},
      {"\n\t\u2028b\u00FCcher.\r\nexample", "xn--bcher-kva.example"},
      {"b\u00FC cher.example", "xn--b cher-3ya.example"},
      {"B\u00FCcher.example", "xn--Bcher-kva.example"},
      {"j\u00FCrgen@b\u00FCcher.example", "xn--jrgen-kva@xn--bcher-kva.example"},
      {"xn--bcher-kva..@.example.", "xn--bcher-kva..@.example."},
      {"\uFB01.example", "fi.example"},
      {"u\u0308.example", "xn--tda.example"},  // composed to one character first
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QNIDNA::encodedName(c.text), c.encoded) << testing::PrintToString(c.text);
  }
  EXPECT_EQ(QNIDNA::encodedName("bad\xFF"), std::nullopt);
}

TEST(QNIDNA, DecodesNamesLabelByLabel) {
  const struct {
    const char* text;
    const char* decoded;
  } cases[] = {
      {"XN--bcher-kva.example", "b\u00FCcher.example"},
      {"xn--BCHER-KVA.example", "B\u00FCCHER.example"},
      {"xn--bcher!kva.example", ".example"},
      {"www.xn--bcher!kva", "www."},
      {"xn--jrgen-kva@xn--bcher-kva.example", "j\u00FCrgen@b\u00FCcher.example"},
      {" xn--bcher-kva. example", "b\u00FCcher.example"},
      {"plain.example", "plain.example"},
      {"xn--.example", ".example"},
      {"\uFF58n--bcher-kva.example", "\uFF58n--bcher-kva.example"},  // not normalized
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QNIDNA::decodedName(c.text), c.decoded) << c.text;
  }
  EXPECT_EQ(QNIDNA::decodedName("bad\xFF"), std::nullopt);
}
