/*
 * Keeps one address in a socket-address record, with _ipVersion choosing which layout of it is
 * read. Text goes through hexFormatToDecimal and parseInto into the address field, while socket
 * addresses are copied whole and raw bytes are first wrapped in one. Reading goes back through
 * address(), whose canonical text also serves equality, the hash and the IPv4 reverse name. A
 * change to that text therefore changes all of them.
 */
#include "QNIPAddress.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

namespace {

// Any version but 4 selects the IPv6 field, so callers check the version before they come here.
void* addressField(sockaddr_storage& record, int64_t ipVersion) {
  if (ipVersion == 4) return &reinterpret_cast<sockaddr_in&>(record).sin_addr;
  return &reinterpret_cast<sockaddr_in6&>(record).sin6_addr;
}

const void* addressField(const sockaddr_storage& record, int64_t ipVersion) {
  if (ipVersion == 4) return &reinterpret_cast<const sockaddr_in&>(record).sin_addr;
  return &reinterpret_cast<const sockaddr_in6&>(record).sin6_addr;
}

int familyOf(int64_t ipVersion) { return ipVersion == 4 ? AF_INET : AF_INET6; }

bool isLowerHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Expects a character that isLowerHexDigit accepted; digits sort before letters, so one comparison
// separates them: '7' gives 7, 'f' gives 15.
int hexValue(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

}  // namespace

QNIPAddress::QNIPAddress() { resetRecord(); }

QNIPAddress::QNIPAddress(std::optional<std::string_view> address) {
  resetRecord();
  if (!address) return;
  // Each check parses into a separate probe object, so this one is written only once the version
  // is known.
  if (isValidAddress(address, 4)) {
    setAddress(*address, 4);
  } else if (isValidAddress(address, 6)) {
    setAddress(*address, 6);
  }
}

QNIPAddress::QNIPAddress(const sockaddr* sockAddr) {
  resetRecord();
  if (sockAddr == nullptr) return;
  // The family decides how many bytes are read, so the caller's storage must hold a whole
  // sockaddr_in6 or sockaddr_in, not just the generic header.
  if (sockAddr->sa_family == AF_INET6) {
    std::memcpy(&_addr, sockAddr, sizeof(sockaddr_in6));
    _addrLength = sizeof(sockaddr_in6);
    _ipVersion = 6;
  } else if (sockAddr->sa_family == AF_INET) {
    std::memcpy(&_addr, sockAddr, sizeof(sockaddr_in));
    _addrLength = sizeof(sockaddr_in);
    _ipVersion = 4;
  }
}

std::shared_ptr<QNIPAddress> QNIPAddress::ipAddressWithAddress(
    std::optional<std::string_view> address) {
  return std::make_shared<QNIPAddress>(address);
}

std::shared_ptr<QNIPAddress> QNIPAddress::ipAddressWithSockAddr(const sockaddr* sockAddr) {
  return std::make_shared<QNIPAddress>(sockAddr);
}

std::shared_ptr<QNIPAddress> QNIPAddress::ipAddressWithAddressBytes(std::span<const uint8_t> bytes,
                                                                    int64_t ipVersion) {
  std::shared_ptr<QNIPAddress> address;
  // The size is tested before the copy reads the bytes; a short span or another version leaves the
  // pointer null.
  if (ipVersion == 4 && bytes.size() >= 4) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    std::memcpy(&in.sin_addr, bytes.data(), 4);
    address = ipAddressWithSockAddr(reinterpret_cast<const sockaddr*>(&in));
  } else if (ipVersion == 6 && bytes.size() >= 16) {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    std::memcpy(&in6.sin6_addr, bytes.data(), 16);
    address = ipAddressWithSockAddr(reinterpret_cast<const sockaddr*>(&in6));
  }
  // Raw bytes are not a socket address: only the family and the address field are set, and the
  // length byte stays zero like every other byte the caller did not give.
  if (address) address->_addrLength = 0;
  return address;
}

void QNIPAddress::resetRecord() {
  std::memset(&_addr, 0, sizeof _addr);
  _addrLength = 0;
  _ipVersion = 0;
}

bool QNIPAddress::parseInto(std::string_view text, int64_t ipVersion) {
  if (ipVersion != 4 && ipVersion != 6) return false;
  // inet_pton needs a terminated string; an embedded zero byte must not cut the
  // text short into something valid.
  if (text.find('\0') != std::string_view::npos) return false;
  const std::string terminated(text);
  // Sized for IPv6, which covers IPv4 as well. Parsing lands here first, so text that fails leaves
  // the record as it was.
  unsigned char parsed[sizeof(in6_addr)];
  if (inet_pton(familyOf(ipVersion), terminated.c_str(), parsed) != 1) return false;
  std::memcpy(addressField(_addr, ipVersion), parsed,
              ipVersion == 4 ? sizeof(in_addr) : sizeof(in6_addr));
  return true;
}

void QNIPAddress::setAddress(std::string_view address, int64_t ipVersion) {
  if (parseInto(hexFormatToDecimal(address), ipVersion)) {
    _ipVersion = ipVersion;
  } else {
    // Bytes of an earlier address may still be in the record; version 0 is what makes address()
    // return nothing.
    _ipVersion = 0;
  }
}

std::optional<std::string> QNIPAddress::address() const {
  if (!isValid()) return std::nullopt;
  char text[INET6_ADDRSTRLEN];
  if (inet_ntop(familyOf(_ipVersion), addressField(_addr, _ipVersion), text, sizeof text) ==
      nullptr) {
    return std::nullopt;
  }
  return std::string(text);
}

std::optional<std::string> QNIPAddress::description() const { return address(); }

std::optional<std::string> QNIPAddress::arpaAddress() const {
  if (_ipVersion == 4) {
    const auto text = address();
    if (!text) return std::nullopt;
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
      const size_t dot = text->find('.', start);
      parts.push_back(
          text->substr(start, dot == std::string::npos ? std::string::npos : dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    if (parts.size() != 4) return std::nullopt;
    return parts[3] + "." + parts[2] + "." + parts[1] + "." + parts[0] + ".in-addr.arpa";
  }
  if (_ipVersion == 6) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const auto* bytes = static_cast<const uint8_t*>(addressField(_addr, 6));
    std::string name;
    name.reserve(32 * 2 + sizeof ".ip6.arpa");
    // Goes from the last byte to the first and, within a byte, low half before high: a final byte
    // 0x1f starts the name with "f.1.". All 32 digits are written, zeros included, and the dot
    // after the last one joins the suffix.
    for (int i = 15; i >= 0; --i) {
      name += kDigits[bytes[i] & 0x0f];
      name += '.';
      name += kDigits[bytes[i] >> 4];
      name += '.';
    }
    name += "ip6.arpa";
    return name;
  }
  return std::nullopt;
}

bool QNIPAddress::isValidAddress(std::optional<std::string_view> address, int64_t ipVersion) {
  if (!address) return false;
  // parseInto needs an object to write to; this one is thrown away, so checking a text changes no
  // caller's address.
  QNIPAddress probe;
  if (ipVersion == 4) return probe.parseInto(hexFormatToDecimal(*address), 4);
  if (ipVersion == 6) return probe.parseInto(*address, 6);
  return false;
}

std::string QNIPAddress::hexFormatToDecimal(std::string_view address) {
  std::string_view text = address;
  // Only this exact length loses its prefix, leaving the eight digits tested next.
  if (text.size() == 10 && text.substr(0, 2) == "0x") text.remove_prefix(2);
  if (text.size() == 8) {
    bool allHex = true;
    for (char c : text) allHex = allHex && isLowerHexDigit(c);
    if (allHex) {
      int values[4];
      for (int i = 0; i < 4; ++i)
        values[i] = hexValue(text[2 * i]) * 16 + hexValue(text[2 * i + 1]);
      char out[16];
      std::snprintf(out, sizeof out, "%d.%d.%d.%d", values[0], values[1], values[2], values[3]);
      return out;
    }
  }
  return std::string(text);
}

bool QNIPAddress::isEqualToIPAddress(const QNIPAddress* other) const {
  if (other == nullptr) return false;
  const auto mine = address();
  const auto theirs = other->address();
  // Two invalid addresses have no text and so do not compare equal.
  return mine && theirs && *mine == *theirs;
}

bool QNIPAddress::isEqual(const QNIPAddress* other) const {
  // Makes an invalid object equal to itself, which the text comparison would deny.
  if (other == this) return true;
  return isEqualToIPAddress(other);
}

uint64_t QNIPAddress::hash() const {
  const auto text = address();
  if (!text) return 0;
  // Hashes the same text that isEqual compares, so equal addresses get equal hashes; the two must
  // change together.
  return std::hash<std::string>{}(*text);
}
