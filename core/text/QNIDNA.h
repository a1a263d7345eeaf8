// Internationalized domain names: the conversion of a name to and from its
// ASCII form ("xn--" labels), and the Punycode coder (RFC 3492) it uses for
// one label. The encoding normalizes to Normalization Form KC first (ICU).
//
// Thread-safe: no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

class QNIDNA {
 public:
  QNIDNA() = delete;

  // The ASCII-compatible form: the text in Normalization Form KC, split into
  // labels at runs of "." and "@" (copied unchanged); white space at the start
  // and right after a run of separators is dropped; labels of ASCII only are
  // copied unchanged (case kept), others become "xn--" plus their Punycode. A
  // label too long to encode (its Punycode arithmetic would overflow) is kept
  // as it stands. None when `text` is not valid UTF-8.
  [[nodiscard]] static std::optional<std::string> encodedName(std::string_view text);
  // The Unicode form: walked like encoding but not normalized; a label whose
  // lower-case form begins with "xn--" is replaced by the Punycode decoding of
  // the rest, or left out (its separators stay) when that fails. None when
  // `text` is not valid UTF-8.
  [[nodiscard]] static std::optional<std::string> decodedName(std::string_view text);

  // Punycode of one label, without "xn--": basic code points (up to 0x7F)
  // copied with their case, "-" after them when there are any, then lower-case
  // digits. None on arithmetic overflow or when `label` is not valid UTF-8.
  // Long labels cost O(n log n), not one pass per distinct code point.
  [[nodiscard]] static std::optional<std::string> punycodeEncoded(std::string_view label);
  // The label that Punycode `text` (without "xn--") stands for; digits are read
  // case-insensitively. None for invalid Punycode, overflow, or code points
  // that are no Unicode scalar values (surrogates, beyond U+10FFFF).
  [[nodiscard]] static std::optional<std::string> punycodeDecoded(std::string_view text);
};
