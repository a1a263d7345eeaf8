// One IPv4 or IPv6 address value, made from text (the hexadecimal IPv4 word
// that interface listings print included), from a socket address or from raw
// address bytes.
//
// The address lives in a platform socket-address record (getSockAddr()), laid
// out as sockaddr_in or sockaddr_in6, so sin_addr / sin6_addr sit where the
// platform puts them. Linux socket addresses carry no length byte, so the record's
// length is kept beside it (sockAddrLength()): zero for an address parsed from
// text, the size of the socket address for one copied from a socket address.
//
// ipVersion() alone says which view of the record is meaningful; 0 means the
// object holds no valid address. Equality and hash go by the canonical text
// (address()), so port, scope and flow information never take part.
//
// A value type with no lock: an address nobody changes may be read from several
// threads at once.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

class QNIPAddress {
 public:
  // An empty object: record zero, ipVersion 0.
  QNIPAddress();
  // Valid IPv4 if `address` is IPv4 text (hexadecimal form included), else valid
  // IPv6 if it is IPv6 text, else ipVersion 0. Absent text gives ipVersion 0.
  explicit QNIPAddress(std::optional<std::string_view> address);
  // Copies an AF_INET or AF_INET6 socket address whole (port, scope and flow
  // information included); any other family (or nullptr) gives ipVersion 0.
  explicit QNIPAddress(const sockaddr* sockAddr);
  virtual ~QNIPAddress() = default;
  QNIPAddress(const QNIPAddress&) = default;
  QNIPAddress& operator=(const QNIPAddress&) = default;

  [[nodiscard]] static std::shared_ptr<QNIPAddress> ipAddressWithAddress(
      std::optional<std::string_view> address);
  [[nodiscard]] static std::shared_ptr<QNIPAddress> ipAddressWithSockAddr(const sockaddr* sockAddr);
  // nullptr unless ipVersion is 4 with at least 4 bytes or 6 with at least 16;
  // the first 4 (16) bytes are the address in network byte order, the rest is
  // ignored.
  [[nodiscard]] static std::shared_ptr<QNIPAddress> ipAddressWithAddressBytes(
      std::span<const uint8_t> bytes, int64_t ipVersion);

  // Parses `address` (after hexFormatToDecimal, whatever the version) as the
  // given version. Success writes only the address field and sets ipVersion;
  // failure, or a version other than 4 and 6, sets ipVersion 0.
  void setAddress(std::string_view address, int64_t ipVersion);

  // The canonical text ("127.94.0.1", "::1"), or nothing for an invalid address.
  [[nodiscard]] std::optional<std::string> address() const;
  [[nodiscard]] virtual std::optional<std::string> description() const;
  // The reverse-lookup domain name (in-addr.arpa / ip6.arpa), or nothing.
  [[nodiscard]] std::optional<std::string> arpaAddress() const;
  [[nodiscard]] int64_t ipVersion() const { return _ipVersion; }
  [[nodiscard]] bool isValid() const { return _ipVersion == 4 || _ipVersion == 6; }

  // The record inside this object (not a copy): valid while the object lives,
  // and it reflects later changes.
  [[nodiscard]] const sockaddr_storage* getSockAddr() const { return &_addr; }
  // The record's length byte: 0 when the address came from text.
  [[nodiscard]] uint8_t sockAddrLength() const { return _addrLength; }

  // Whether `address` is valid text of that version (version 4 after
  // hexFormatToDecimal; version 6 as it stands). Reads nothing of the object.
  [[nodiscard]] static bool isValidAddress(std::optional<std::string_view> address,
                                           int64_t ipVersion);
  // "0xff000000" and "ff000000" become "255.0.0.0"; a 10-character text with a
  // "0x" prefix loses the prefix even when the rest is not converted; anything
  // else is returned unchanged.
  [[nodiscard]] static std::string hexFormatToDecimal(std::string_view address);

  // True when both texts exist and are equal.
  [[nodiscard]] bool isEqualToIPAddress(const QNIPAddress* other) const;
  [[nodiscard]] bool isEqualToIPAddress(const QNIPAddress& other) const {
    return isEqualToIPAddress(&other);
  }
  // True for this very object, otherwise as isEqualToIPAddress (a derived
  // network compares by its address text too).
  [[nodiscard]] bool isEqual(const QNIPAddress* other) const;
  [[nodiscard]] bool isEqual(const QNIPAddress& other) const { return isEqual(&other); }
  // Hash of the text; 0 for an invalid address.
  [[nodiscard]] uint64_t hash() const;

 protected:
  // Back to the state of a new object: record zero, length 0, ipVersion 0.
  void resetRecord();
  // Parses text of exactly that version into the address field; no hex form.
  [[nodiscard]] bool parseInto(std::string_view text, int64_t ipVersion);

  sockaddr_storage _addr;
  uint8_t _addrLength = 0;
  int64_t _ipVersion = 0;
};
