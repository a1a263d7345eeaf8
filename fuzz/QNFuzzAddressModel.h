// Reference versions of the address text rules, written from their definition
// and checked against the library by the address and network fuzz targets.
#pragma once

#include <arpa/inet.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace QNFuzzModel {

// The hexadecimal IPv4 word of interface listings: a 10-character "0x..."
// loses its prefix; 8 lower-case hex digits become dotted decimal.
inline std::string hexFormatToDecimal(std::string_view text) {
  std::string rest(text);
  if (rest.size() == 10 && rest[0] == '0' && rest[1] == 'x') rest.erase(0, 2);
  if (rest.size() != 8) return rest;
  for (char c : rest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return rest;
  }
  unsigned bytes[4];
  for (int i = 0; i < 4; ++i)
    bytes[i] = static_cast<unsigned>(std::stoul(rest.substr(2 * i, 2), nullptr, 16));
  char out[16];
  std::snprintf(out, sizeof out, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
  return out;
}

// inet_pton + inet_ntop for one family. Text holding a NUL byte is no address:
// the C parser would stop at the NUL and accept a prefix.
inline std::optional<std::string> canonical(std::string_view text, int family) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string terminated(text);
  unsigned char raw[16];
  if (inet_pton(family, terminated.c_str(), raw) != 1) return std::nullopt;
  char out[INET6_ADDRSTRLEN];
  if (!inet_ntop(family, raw, out, sizeof out)) return std::nullopt;
  return std::string(out);
}

}  // namespace QNFuzzModel
