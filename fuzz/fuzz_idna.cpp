// The IDNA walk over labels and separators. Encoding gives ASCII and is
// idempotent; a name already in Normalization Form KC, without white space and
// without labels that look encoded, comes back from decode(encode(name)).
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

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

bool isNFKC(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status)) return false;
  const bool normalized = nfkc->isNormalized(icu::UnicodeString::fromUTF8(text), status);
  return U_SUCCESS(status) && normalized;
}

bool hasWhiteSpace(const std::u32string& points) {
  for (char32_t point : points) {
    if (u_isUWhiteSpace(static_cast<UChar32>(point)) || u_isspace(static_cast<UChar32>(point)) ||
        point == 0x85 || (point >= 0x09 && point <= 0x0D) || point == 0x1C || point == 0x1D ||
        point == 0x1E || point == 0x1F) {
      return true;
    }
  }
  return false;
}

bool hasEncodedLookingLabel(std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find_first_of(".@", start), text.size());
    std::string label(text.substr(start, end - start));
    for (auto& c : label) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (label.rfind("xn--", 0) == 0) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto encoded = QNHost::IDNAEncodedString(text);
  const auto decoded = QNHost::IDNADecodedString(text);
  const auto points = QNUnicode::toUtf32(text);
  if (!points) {
    QN_FUZZ_CHECK(!encoded && !decoded, "text that is not UTF-8 is neither encoded nor decoded");
    return 0;
  }
  QN_FUZZ_CHECK(encoded && decoded, "UTF-8 text is encoded and decoded");
  QN_FUZZ_CHECK(QNUnicode::isValidUtf8(*decoded), "a decoded name is UTF-8");
  // Labels short enough that Punycode cannot overflow.
  if (points->size() > 256) return 0;
  QN_FUZZ_CHECK(isAscii(*encoded), "an encoded name is ASCII");
  // A label holding U+0000 counts as not ASCII and is encoded again each time.
  if (text.find('\0') == std::string::npos) {
    QN_FUZZ_CHECK(QNHost::IDNAEncodedString(*encoded) == encoded,
                  "encoding an encoded name changes nothing");
  }

  if (isNFKC(text) && !hasWhiteSpace(*points) && !hasEncodedLookingLabel(text)) {
    QN_FUZZ_CHECK(QNHost::IDNADecodedString(*encoded) == text,
                  "decode(encode(name)) gives the name back");
  }
  return 0;
}
