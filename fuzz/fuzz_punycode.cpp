// Punycode: every label that encodes decodes back to itself, encodings are
// ASCII, and decoding outside text never crashes; what decodes re-encodes to
// something that decodes to the same label.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "QNFuzzCheck.h"
#include "QNHost.h"
#include "QNUnicode.h"

namespace {

bool isAscii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  if (const auto decoded = QNHost::punycodeDecodedString(text)) {
    QN_FUZZ_CHECK(QNUnicode::isValidUtf8(*decoded), "a decoded label is UTF-8");
    const auto again = QNHost::punycodeEncodedString(*decoded);
    QN_FUZZ_CHECK(again.has_value(), "a label that was decoded also encodes");
    QN_FUZZ_CHECK(QNHost::punycodeDecodedString(*again) == decoded,
                  "its encoding decodes to the same label");
  }

  const auto encoded = QNHost::punycodeEncodedString(text);
  if (!QNUnicode::isValidUtf8(text)) {
    QN_FUZZ_CHECK(!encoded, "text that is not UTF-8 has no encoding");
    return 0;
  }
  if (!encoded) return 0;  // arithmetic overflow: only very long labels
  QN_FUZZ_CHECK(isAscii(*encoded), "an encoding is ASCII");
  QN_FUZZ_CHECK(QNHost::punycodeDecodedString(*encoded) == text,
                "encode then decode gives the label back");

  std::size_t count = 0;
  const auto points = QNHost::longCharactersWithCount(&count, text);
  QN_FUZZ_CHECK(points && points->size() == count, "the code point count matches the code points");
  QN_FUZZ_CHECK(QNUnicode::fromUtf32(*points) == text, "the code points are the text's");
  return 0;
}
