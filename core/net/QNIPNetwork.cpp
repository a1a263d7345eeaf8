/*
 * Parses, stores and prints an IP network and tests whether an address lies in it. Text enters
 * through setAddressAndMask, which splits it at the slash and hands over to setAddress or
 * setAddressWithPrefix; an IPv4 prefix becomes mask text and goes on to setAddress, so both forms
 * fill the mask object and cidrPrefix. Input that fails the checks ends in makeInvalid. The
 * queries branch on _ipVersion; for IPv4, maskAsInt and addressAndMask prefer a usable cidrPrefix
 * and fall back on the stored mask.
 */
#include "QNIPNetwork.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "QNText.h"
#include "QNUnicode.h"

namespace {

// Mask text (dotted decimal) to prefix length; built once, then only read.
std::once_flag gMaskTableOnce;
const std::map<std::string, int64_t, std::less<>>* gMaskTable = nullptr;

// Both ends are handled apart because shifting a 32-bit value by 32 is undefined. Prefix 20 shifts
// by 12 and gives 0xfffff000.
uint32_t prefixMaskBits(int64_t prefix) {
  return prefix <= 0 ? 0 : (prefix >= 32 ? 0xffffffffu : 0xffffffffu << (32 - prefix));
}

const uint8_t* ipv4Bytes(const sockaddr_storage* record) {
  return reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(record)->sin_addr);
}

const uint8_t* ipv6Bytes(const sockaddr_storage* record) {
  return reinterpret_cast<const uint8_t*>(
      &reinterpret_cast<const sockaddr_in6*>(record)->sin6_addr);
}

uint32_t ipv4Number(const sockaddr_storage* record) {
  const uint8_t* b = ipv4Bytes(record);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

// A decimal integer with an optional sign and nothing else; nothing when the
// text is not one or does not fit.
std::optional<int64_t> parsePrefixNumber(std::string_view text) {
  // One sign at most: from_chars takes a '-' of its own, so after a '+' the
  // text must go on with a digit.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // Stopping before the end means trailing characters, so "24x" is refused. "-3" does parse;
  // setAddressWithPrefix then rejects the range.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

QNIPNetwork::QNIPNetwork() : _ipv4Mask(std::make_shared<QNIPAddress>()) {
  generateIPv4CIDRDictionary();
}

QNIPNetwork::QNIPNetwork(const sockaddr* sockAddr)
    : QNIPAddress(sockAddr), _ipv4Mask(std::make_shared<QNIPAddress>()) {
  generateIPv4CIDRDictionary();
}

// Delegating first creates the mask object, which setAddress writes through without a null test.
QNIPNetwork::QNIPNetwork(std::string_view address, std::string_view mask) : QNIPNetwork() {
  setAddress(address, mask);
}

QNIPNetwork::QNIPNetwork(std::string_view address, int64_t prefix) : QNIPNetwork() {
  setAddressWithPrefix(address, prefix);
}

QNIPNetwork::QNIPNetwork(const QNIPNetwork& other)
    : QNIPAddress(other),
      _ipv4Mask(std::make_shared<QNIPAddress>(*other._ipv4Mask)),
      cidrPrefix(other.cidrPrefix) {}

QNIPNetwork& QNIPNetwork::operator=(const QNIPNetwork& other) {
  if (this != &other) {
    QNIPAddress::operator=(other);
    // A new object, not a write into the old one, which a caller may still share through setMask.
    _ipv4Mask = std::make_shared<QNIPAddress>(*other._ipv4Mask);
    cidrPrefix = other.cidrPrefix;
  }
  return *this;
}

std::shared_ptr<QNIPNetwork> QNIPNetwork::networkWithAddressAndMask(
    std::optional<std::string_view> text) {
  if (!text) return nullptr;
  // Text that cannot be parsed still yields an object, so a non-null result does not mean a valid
  // network.
  auto network = std::make_shared<QNIPNetwork>();
  network->setAddressAndMask(*text);
  return network;
}

std::shared_ptr<QNIPNetwork> QNIPNetwork::networkWithAddress(
    std::optional<std::string_view> address, std::optional<std::string_view> mask) {
  if (!address || !mask) return nullptr;
  return std::make_shared<QNIPNetwork>(*address, *mask);
}

std::shared_ptr<QNIPNetwork> QNIPNetwork::networkWithAddress(std::string_view address,
                                                             int64_t prefix) {
  return std::make_shared<QNIPNetwork>(address, prefix);
}

std::shared_ptr<QNIPNetwork> QNIPNetwork::networkWithSockAddr(const sockaddr* sockAddr) {
  return std::make_shared<QNIPNetwork>(sockAddr);
}

// Resets only the version and the prefix; the address bytes and the mask object keep their last
// contents.
void QNIPNetwork::makeInvalid() {
  _ipVersion = 0;
  cidrPrefix = -1;
}

void QNIPNetwork::generateIPv4CIDRDictionary() {
  std::call_once(gMaskTableOnce, [] {
    auto* table = new std::map<std::string, int64_t, std::less<>>();
    (*table)["0.0.0.0"] = 0;
    // ipv4CIDRToMask computes its text without the table. If it called back into this function,
    // the run-once guard would wait on itself. It has a value for each prefix from 1 to 32, so the
    // dereference holds.
    for (int64_t prefix = 1; prefix <= 32; ++prefix) (*table)[*ipv4CIDRToMask(prefix)] = prefix;
    gMaskTable = table;  // lives until the process ends
  });
}

std::optional<std::string> QNIPNetwork::ipv4CIDRToMask(int64_t prefix) {
  if (prefix < 0 || prefix > 32) return std::nullopt;
  const uint32_t bits = prefixMaskBits(prefix);
  char text[16];
  std::snprintf(text, sizeof text, "%d.%d.%d.%d", static_cast<int>(bits >> 24),
                static_cast<int>((bits >> 16) & 0xff), static_cast<int>((bits >> 8) & 0xff),
                static_cast<int>(bits & 0xff));
  return std::string(text);
}

int64_t QNIPNetwork::ipv4MaskToCIDR(std::string_view mask) {
  // Makes this static lookup usable before any network has been constructed.
  generateIPv4CIDRDictionary();
  const auto found = gMaskTable->find(mask);
  return found == gMaskTable->end() ? -1 : found->second;
}

void QNIPNetwork::setAddressAndMask(std::string_view text) {
  if (!QNUnicode::isValidUtf8(text)) {
    makeInvalid();
    return;
  }
  const std::string_view whole = QNText::trimmed(text, QNText::isWhiteSpaceOrNewline);
  const size_t slash = whole.find('/');
  // Exactly one slash is accepted: none, or a second one, makes the network invalid.
  if (slash == std::string::npos || whole.find('/', slash + 1) != std::string::npos) {
    makeInvalid();
    return;
  }
  const std::string_view address = whole.substr(0, slash);
  const std::string_view second = whole.substr(slash + 1);
  // The mask form is tried before the number, so text valid as both is taken as a mask.
  if (isValidAddress(second, 4)) {
    setAddress(address, second);
    return;
  }
  if (const std::optional<int64_t> prefix = parsePrefixNumber(second)) {
    setAddressWithPrefix(address, *prefix);
    return;
  }
  makeInvalid();
}

void QNIPNetwork::setAddress(std::string_view address, std::string_view mask) {
  // Both texts are checked before either is stored, so a bad mask cannot leave a new address
  // beside the old mask.
  if (!isValidAddress(address, 4) || !isValidAddress(mask, 4)) {
    makeInvalid();
    return;
  }
  QNIPAddress::setAddress(address, 4);
  _ipv4Mask->setAddress(mask, 4);
  // The table's keys are dotted decimal, so a hexadecimal mask must be converted before the
  // lookup.
  cidrPrefix = ipv4MaskToCIDR(hexFormatToDecimal(mask));
  _ipVersion = 4;
}

void QNIPNetwork::setAddressWithPrefix(std::string_view address, int64_t prefix) {
  if (isValidAddress(address, 4)) {
    const std::optional<std::string> mask = ipv4CIDRToMask(prefix);
    if (mask) {
      setAddress(address, *mask);
    } else {
      makeInvalid();
    }
    return;
  }
  if (isValidAddress(address, 6) && prefix >= 0 && prefix <= 128) {
    // The IPv4 mask object is left alone; the IPv6 branches of the queries read only cidrPrefix.
    QNIPAddress::setAddress(address, 6);
    cidrPrefix = prefix;
    _ipVersion = 6;
    return;
  }
  makeInvalid();
}

void QNIPNetwork::setMask(std::shared_ptr<QNIPAddress> mask) {
  _ipv4Mask = mask ? std::move(mask) : std::make_shared<QNIPAddress>();
  // An old prefix would otherwise win over the new mask in maskAsInt and addressAndMask.
  cidrPrefix = -1;
}

void QNIPNetwork::setPrefixAsSockAddr(const sockaddr_in6* mask, socklen_t length) {
  if (mask == nullptr) {
    cidrPrefix = -1;
    return;
  }
  if (length == 0) {
    cidrPrefix = 0;
    return;
  }
  int64_t count = 0;
  for (const uint8_t byte : mask->sin6_addr.s6_addr) {
    int ones = -1;
    for (int n = 0; n <= 8; ++n) {
      // The low byte of 0xff00 >> n has n leading ones: n = 3 gives 0x1fe0, hence 0xe0. A byte
      // such as 0xa0 matches no n.
      if (byte == static_cast<uint8_t>(0xff00u >> n)) ones = n;
    }
    if (ones < 0) {
      cidrPrefix = -1;
      return;
    }
    count += ones;
  }
  cidrPrefix = count;
}

std::optional<std::string> QNIPNetwork::mask() const {
  if (_ipVersion == 4) return _ipv4Mask->address();
  if (_ipVersion == 6) return std::to_string(cidrPrefix);
  return std::nullopt;
}

uint64_t QNIPNetwork::maskAsInt() const {
  if (_ipVersion == 4) {
    // Prefix 24 gives 0xffffff00, whatever the stored mask holds; setPrefix does not update that
    // mask.
    if (cidrPrefix >= 0 && cidrPrefix <= 32) return prefixMaskBits(cidrPrefix);
    return ipv4Number(_ipv4Mask->getSockAddr());
  }
  if (_ipVersion == 6) return cidrPrefix >= 0 ? static_cast<uint64_t>(cidrPrefix) : 0;
  return 0;
}

std::optional<std::string> QNIPNetwork::addressAndMask() const {
  const std::optional<std::string> text = address();
  if (!text) return std::nullopt;
  if (_ipVersion == 4) {
    std::optional<std::string> maskText = ipv4CIDRToMask(cidrPrefix);
    if (!maskText) maskText = mask();
    return maskText ? *text + "/" + *maskText : *text;
  }
  return cidrPrefix >= 0 ? *text + "/" + std::to_string(cidrPrefix) : *text;
}

std::optional<std::string> QNIPNetwork::shortAddressAndMask() const {
  const std::optional<std::string> text = address();
  if (!text) return std::nullopt;
  if (cidrPrefix >= 0) return *text + "/" + std::to_string(cidrPrefix);
  const std::optional<std::string> maskText = _ipVersion == 4 ? mask() : std::nullopt;
  return maskText ? *text + "/" + *maskText : *text;
}

bool QNIPNetwork::networkContainsIPAddress(const QNIPAddress* address) const {
  if (address == nullptr || !isValid() || address->ipVersion() != _ipVersion) return false;
  const sockaddr_storage* theirs = address->getSockAddr();
  if (_ipVersion == 4) {
    const uint8_t* net = ipv4Bytes(&_addr);
    const uint8_t* candidate = ipv4Bytes(theirs);
    auto insideWith = [&](const uint8_t mask[4]) {
      for (int i = 0; i < 4; ++i) {
        if ((candidate[i] & mask[i]) != net[i]) return false;
      }
      return true;
    };
    if (cidrPrefix >= 0 && cidrPrefix <= 32) {
      const uint32_t bits = prefixMaskBits(cidrPrefix);
      const uint8_t prefixMask[4] = {static_cast<uint8_t>(bits >> 24),
                                     static_cast<uint8_t>(bits >> 16),
                                     static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
      if (insideWith(prefixMask)) return true;
    }
    // Reached also when the prefix mask did not match, so an address that fits either mask counts
    // as inside.
    return insideWith(ipv4Bytes(_ipv4Mask->getSockAddr()));
  }
  if (cidrPrefix < 0 || cidrPrefix > 128) return false;
  const uint8_t* net = ipv6Bytes(&_addr);
  uint8_t masked[16];
  // Masking works on a copy because the caller's address must stay unchanged.
  std::memcpy(masked, ipv6Bytes(theirs), sizeof masked);
  for (int i = 0; i < 16; ++i) {
    // Prefix bits left for byte i. With prefix 20, bytes 0 and 1 stay whole, byte 2 has 4 left and
    // is masked with 0xf0, and later bytes become 0.
    const int64_t kept = cidrPrefix - 8 * i;
    if (kept >= 8) continue;
    masked[i] = kept <= 0 ? 0 : static_cast<uint8_t>(masked[i] & (0xff00u >> kept));
  }
  return std::memcmp(masked, net, sizeof masked) == 0;
}

bool QNIPNetwork::isDefault() const {
  if (_ipVersion == 6) {
    const uint8_t* bytes = ipv6Bytes(&_addr);
    for (int i = 0; i < 16; ++i) {
      if (bytes[i] != 0) return false;
    }
    return cidrPrefix == 0;
  }
  // The IPv4 answer rests on the address and the stored mask; cidrPrefix is not consulted, so
  // setPrefix cannot change it.
  if (_ipVersion == 4) {
    if (ipv4Number(&_addr) != 0) return false;
    return ipv4Number(_ipv4Mask->getSockAddr()) == 0 || _ipv4Mask->sockAddrLength() == 0;
  }
  return false;
}
