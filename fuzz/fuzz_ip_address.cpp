// IP address text: parsing against inet_pton after the hexadecimal rule, then
// text → address → text is stable, equality and hash follow the text, the
// reverse-lookup name has its fixed shape, and raw bytes give the same address.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "QNFuzzAddressModel.h"
#include "QNFuzzCheck.h"
#include "QNIPAddress.h"

namespace {

// Builds the expected reverse-lookup name from the raw address bytes in the socket record rather
// than from the printed text, so it checks arpaAddress independently. Any version other than 4 is
// read as an IPv6 record, so the address must be valid; the caller returns early for an invalid
// one.
std::string arpaOf(const QNIPAddress& address) {
  const auto* record = address.getSockAddr();
  std::string name;
  if (address.ipVersion() == 4) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(
        &reinterpret_cast<const sockaddr_in*>(record)->sin_addr);
    for (int i = 3; i >= 0; --i) name += std::to_string(bytes[i]) + ".";
    return name + "in-addr.arpa";
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(
      &reinterpret_cast<const sockaddr_in6*>(record)->sin6_addr);
  static const char digits[] = "0123456789abcdef";
  // Each byte gives two hexadecimal digits, the low half first, because the whole name runs
  // backwards: a last byte of 0xb8 starts it with "8.b.". Sixteen bytes give 32 digits, each
  // followed by a dot.
  for (int i = 15; i >= 0; --i) {
    name += digits[bytes[i] & 0xf];
    name += '.';
    name += digits[bytes[i] >> 4];
    name += '.';
  }
  return name + "ip6.arpa";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // IPv4 is judged on the converted text, so input that becomes dotted decimal under the
  // hexadecimal rule counts as valid IPv4.
  const std::string hex = QNFuzzModel::hexFormatToDecimal(text);
  const auto v4 = QNFuzzModel::canonical(hex, AF_INET);
  // IPv6 is tried on the text as it stands (no valid IPv6 text has the
  // hexadecimal form, so the conversion inside setAddress cannot change it).
  const auto v6 = QNFuzzModel::canonical(text, AF_INET6);

  QN_FUZZ_CHECK(QNIPAddress::isValidAddress(text, 4) == v4.has_value(),
                "isValidAddress for IPv4 follows inet_pton");
  QN_FUZZ_CHECK(QNIPAddress::isValidAddress(text, 6) == v6.has_value(),
                "isValidAddress for IPv6 follows inet_pton without the hexadecimal rule");

  const QNIPAddress address(text);
  if (v4) {
    QN_FUZZ_CHECK(address.ipVersion() == 4, "IPv4 text gives an IPv4 address");
    QN_FUZZ_CHECK(address.address() == v4, "the text form is inet_ntop's");
  } else if (v6) {
    QN_FUZZ_CHECK(address.ipVersion() == 6, "IPv6 text gives an IPv6 address");
    QN_FUZZ_CHECK(address.address() == v6, "the text form is inet_ntop's");
  } else {
    QN_FUZZ_CHECK(address.ipVersion() == 0 && !address.isValid(), "other text gives no address");
    QN_FUZZ_CHECK(!address.address() && !address.arpaAddress() && address.hash() == 0,
                  "an invalid address has no text, no name and hash 0");
    QN_FUZZ_CHECK(!address.isEqualToIPAddress(address) && address.isEqual(address),
                  "an invalid address equals only itself, by identity");
    // Everything below dereferences the printed text and reads the socket record, so an address
    // without either must not get that far.
    return 0;
  }

  const auto printed = address.address();
  const QNIPAddress again(*printed);
  QN_FUZZ_CHECK(again.ipVersion() == address.ipVersion(),
                "the text form parses to the same version");
  QN_FUZZ_CHECK(again.address() == printed, "text → address → text is stable");
  QN_FUZZ_CHECK(again.isEqual(address) && address.isEqualToIPAddress(again), "equal by text");
  // The two are separate objects, so this holds only if the hash comes from the address and not
  // from object identity.
  QN_FUZZ_CHECK(again.hash() == address.hash(), "equal addresses hash equally");
  QN_FUZZ_CHECK(address.description() == printed, "description is the text form");
  QN_FUZZ_CHECK(address.arpaAddress() == arpaOf(address), "the reverse-lookup name");

  // The width is that of sin_addr or sin6_addr. The two fields sit at different offsets, so the
  // version must also choose the record type for the cast below.
  const std::size_t width = address.ipVersion() == 4 ? 4 : 16;
  const auto* record = address.getSockAddr();
  const auto* raw = address.ipVersion() == 4
                        ? reinterpret_cast<const std::uint8_t*>(
                              &reinterpret_cast<const sockaddr_in*>(record)->sin_addr)
                        : reinterpret_cast<const std::uint8_t*>(
                              &reinterpret_cast<const sockaddr_in6*>(record)->sin6_addr);
  const auto fromBytes = QNIPAddress::ipAddressWithAddressBytes(
      std::span<const std::uint8_t>(raw, width), address.ipVersion());
  QN_FUZZ_CHECK(fromBytes && fromBytes->address() == printed,
                "the address bytes give the same address");
  // One byte short means 3 bytes for IPv4 or 15 for IPv6.
  QN_FUZZ_CHECK(!QNIPAddress::ipAddressWithAddressBytes(
                    std::span<const std::uint8_t>(raw, width - 1), address.ipVersion()),
                "too few bytes give no object");

  // A failed setAddress leaves nothing valid behind.
  QNIPAddress changed(*printed);
  changed.setAddress(text + "/", address.ipVersion());
  QN_FUZZ_CHECK(changed.ipVersion() == 0 && !changed.address(),
                "a bad text makes the address invalid");
  return 0;
}
