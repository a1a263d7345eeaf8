// An IP address with its network mask: IPv4 with a mask (and the prefix length
// it stands for), or IPv6 with a prefix length.
//
// The inherited address is the network's address and is stored as given: host
// bits are not cleared, so 10.1.2.3/8 is a network that contains no address at
// all. Validity is the inherited ipVersion (0: invalid; then cidrPrefix is -1
// and every text query gives nothing).
//
// The IPv4 mask is held as a QNIPAddress. setMask() keeps the caller's object
// (shared, not copied), and the IPv4 setters then parse into that same object;
// copying a network copies its mask, so two copies never share one.
//
// Not locked: a network that nobody changes may be read from several threads.
// The one process-wide mask table is built once, under a run-once guard, by
// the first network constructed, and is only read afterwards.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "QNIPAddress.h"

class QNIPNetwork : public QNIPAddress {
 public:
  // An invalid network.
  QNIPNetwork();
  // The address of an AF_INET or AF_INET6 socket address, with no mask and no
  // prefix (cidrPrefix -1) until one is set.
  explicit QNIPNetwork(const sockaddr* sockAddr);
  // setAddress(address, mask): both texts IPv4 (hexadecimal form allowed).
  QNIPNetwork(std::string_view address, std::string_view mask);
  // setAddressWithPrefix(address, prefix).
  QNIPNetwork(std::string_view address, int64_t prefix);

  QNIPNetwork(const QNIPNetwork& other);
  QNIPNetwork& operator=(const QNIPNetwork& other);
  ~QNIPNetwork() override = default;

  // Nothing for absent text; otherwise a network set by setAddressAndMask.
  [[nodiscard]] static std::shared_ptr<QNIPNetwork> networkWithAddressAndMask(
      std::optional<std::string_view> text);
  // Nothing when either text is absent; otherwise a network set by setAddress.
  [[nodiscard]] static std::shared_ptr<QNIPNetwork> networkWithAddress(
      std::optional<std::string_view> address, std::optional<std::string_view> mask);
  [[nodiscard]] static std::shared_ptr<QNIPNetwork> networkWithAddress(std::string_view address,
                                                                       int64_t prefix);
  [[nodiscard]] static std::shared_ptr<QNIPNetwork> networkWithSockAddr(const sockaddr* sockAddr);

  // "address/mask" or "address/prefix", white space and line breaks trimmed at
  // both ends (not around the "/"). A second part that is IPv4 text is a mask;
  // otherwise it must be a decimal integer (optional sign) taken as the prefix.
  // Anything else makes the network invalid.
  void setAddressAndMask(std::string_view text);
  // Both texts must be IPv4 (hexadecimal form allowed) or the network becomes
  // invalid. The prefix is the mask table's value for the mask, -1 for a mask
  // that is not one of the 33 contiguous ones (the mask itself is kept).
  void setAddress(std::string_view address, std::string_view mask);
  // IPv4 address with 0..32, or IPv6 address with 0..128; anything else
  // (another prefix included) makes the network invalid. (Named apart from
  // setAddress because setAddress(text, int64_t) is the inherited setter that
  // takes an IP version.)
  void setAddressWithPrefix(std::string_view address, int64_t prefix);
  using QNIPAddress::setAddress;

  // Keeps `mask` as the mask object (shared) and forgets the prefix (-1).
  // Nothing else is tested or changed. A null mask stands for an empty one.
  void setMask(std::shared_ptr<QNIPAddress> mask);
  // Sets the prefix without any test; callers pass -1, 0..32 (IPv4) or 0..128.
  void setPrefix(int64_t prefix) { cidrPrefix = prefix; }
  // The prefix from the one bits of an IPv6 netmask: nothing gives -1; a
  // `length` of 0 (an empty socket address) gives 0; otherwise every byte of
  // the mask adds its leading ones when it is 0x00, 0x80, ... 0xfe or 0xff, and
  // any other byte makes the prefix -1. Zero bytes do not end the count.
  void setPrefixAsSockAddr(const sockaddr_in6* mask, socklen_t length = sizeof(sockaddr_in6));

  // "0.0.0.0" for 0, the dotted mask of the top `prefix` bits for 1..32,
  // nothing otherwise.
  [[nodiscard]] static std::optional<std::string> ipv4CIDRToMask(int64_t prefix);
  // The prefix of a dotted-decimal contiguous mask; -1 for any other text.
  [[nodiscard]] static int64_t ipv4MaskToCIDR(std::string_view mask);
  // Builds the mask table; only the first call in the process does anything.
  static void generateIPv4CIDRDictionary();

  // IPv4: the mask's text; IPv6: the prefix in decimal; invalid: nothing.
  [[nodiscard]] std::optional<std::string> mask() const;
  // cidrPrefix for a valid network, -1 otherwise.
  [[nodiscard]] int64_t prefix() const { return isValid() ? cidrPrefix : -1; }
  // IPv4: the mask as a number, first octet most significant (the prefix's
  // mask when the prefix is 0..32, else the stored mask). IPv6: the prefix
  // (0 when none is known). Invalid: 0.
  [[nodiscard]] uint64_t maskAsInt() const;
  // "192.168.1.0/255.255.255.0" (IPv4), "fe80::/64" (IPv6); the address alone
  // when neither mask nor prefix is known; nothing when invalid.
  [[nodiscard]] std::optional<std::string> addressAndMask() const;
  // "192.168.1.0/24", "fe80::/64"; the stored mask in place of a missing prefix.
  [[nodiscard]] std::optional<std::string> shortAddressAndMask() const;
  [[nodiscard]] std::optional<std::string> description() const override { return addressAndMask(); }

  // Whether `address` lies inside: its bytes, masked, equal the network's
  // address bytes as stored. An address of the other family (or an invalid
  // one) is never inside.
  [[nodiscard]] bool networkContainsIPAddress(const QNIPAddress* address) const;
  [[nodiscard]] bool networkContainsIPAddress(const QNIPAddress& address) const {
    return networkContainsIPAddress(&address);
  }
  // IPv6: "::" with prefix 0. IPv4: 0.0.0.0 with a mask that is zero or that
  // came from text (a mask from text carries no record length).
  [[nodiscard]] bool isDefault() const;

  [[nodiscard]] const std::shared_ptr<QNIPAddress>& ipv4Mask() const { return _ipv4Mask; }

 protected:
  void makeInvalid();

  std::shared_ptr<QNIPAddress> _ipv4Mask;
  int64_t cidrPrefix = -1;
};
