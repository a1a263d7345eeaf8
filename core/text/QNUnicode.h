// The one place where text changes encoding. Interfaces carry UTF-8 in
// std::string; where lengths or character classes are measured in UTF-16 code
// units, callers convert here. Invalid input is "not text": std::nullopt.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace QNUnicode {

// Strict UTF-8 → UTF-16: overlong forms, surrogates and truncated sequences fail.
[[nodiscard]] std::optional<std::u16string> toUtf16(std::string_view utf8);
// UTF-16 → UTF-8; an unpaired surrogate fails.
[[nodiscard]] std::optional<std::string> toUtf8(std::u16string_view utf16);
// UTF-8 → UTF-32 code points; invalid UTF-8 fails.
[[nodiscard]] std::optional<std::u32string> toUtf32(std::string_view utf8);
// UTF-32 → UTF-8; surrogates and values above U+10FFFF fail.
[[nodiscard]] std::optional<std::string> fromUtf32(std::u32string_view utf32);
// Whether `bytes` are UTF-8 by the rules of toUtf16(); ASCII needs no
// conversion to tell.
[[nodiscard]] bool isValidUtf8(std::string_view bytes);
// Whether every byte is below 0x80.
[[nodiscard]] bool isASCII(std::string_view bytes);
// The code point that begins at `at` (< size) of valid UTF-8 `text`; `at`
// moves past it.
[[nodiscard]] char32_t nextCodePoint(std::string_view text, std::size_t& at);

}  // namespace QNUnicode
