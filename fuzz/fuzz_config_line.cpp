// The configuration line tokenizer against a small reference walk written
// straight from the word rules, over UTF-16 code units. The interface reader
// splits every line of the interface listing with it, so it sees outside text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "QNFuzzCheck.h"
#include "QNUnicode.h"
#include "QNVPNConfiguration.h"

namespace {

bool isLineBreak(char16_t u) {
  return (u >= 0x0A && u <= 0x0D) || u == 0x85 || u == 0x2028 || u == 0x2029;
}

bool isWhite(char16_t u) {
  return u == 0x09 || isLineBreak(u) || u == 0x20 || u == 0xA0 || u == 0x1680 ||
         (u >= 0x2000 && u <= 0x200A) || u == 0x202F || u == 0x205F || u == 0x3000;
}

std::optional<std::vector<std::u16string>> referenceWords(const std::u16string& line) {
  if (line.size() > 1024) return std::nullopt;
  std::size_t begin = 0;
  std::size_t end = line.size();
  while (begin < end && isWhite(line[begin])) ++begin;
  while (end > begin && isWhite(line[end - 1])) --end;
  std::vector<std::u16string> words;
  std::u16string word;
  bool escaped = false;
  bool quoted = false;
  for (std::size_t i = begin; i < end; ++i) {
    const char16_t ch = line[i];
    if (escaped) {
      word += ch;
      escaped = false;
    } else if (ch == u'\\') {
      escaped = true;
    } else if (ch == u'"') {
      quoted = !quoted;
    } else if (quoted) {  // NOLINT(bugprone-branch-clone): a quoted separator is text
      word += ch;
    } else if (isWhite(ch)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else if (ch == u'#' || ch == u';') {
      break;
    } else {
      word += ch;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  if (words.empty()) return std::nullopt;
  return words;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const QNVPNConfiguration configuration;
  const std::string line(reinterpret_cast<const char*>(data), size);
  const auto words = configuration.parseLine(line);

  const auto units = QNUnicode::toUtf16(line);
  if (!units) {
    QN_FUZZ_CHECK(!words, "a line that is not UTF-8 has no words");
    return 0;
  }
  const auto expected = referenceWords(*units);
  QN_FUZZ_CHECK(words.has_value() == expected.has_value(),
                "words present exactly when the reference finds some");
  if (!words) return 0;
  QN_FUZZ_CHECK(words->size() == expected->size(), "same number of words as the reference");
  for (std::size_t i = 0; i < words->size(); ++i) {
    const auto& got = (*words)[i];
    QN_FUZZ_CHECK(!got.empty(), "no empty word");
    // Surrogates belong to no character set, so a pair is never split and
    // every word is text again.
    const auto want = QNUnicode::toUtf8((*expected)[i]);
    QN_FUZZ_CHECK(want && got == *want, "each word equals the reference word");
  }
  return 0;
}
