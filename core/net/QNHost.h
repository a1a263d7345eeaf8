// One host: a name (or an address literal) and the IPv4 and IPv6 addresses the
// system resolver gives for it, looked up on demand and remembered. The
// conversions of internationalized domain names are QNIDNA's; the host offers
// them under its own names too.
//
// Lists: an absent list means "not looked up yet, or looked up and nothing
// found"; a present list is never empty and is never looked up again. A family
// without results is asked for again on the next call that needs it. Every
// reading call makes at most one resolver call, which blocks until the
// resolver answers.
//
// Not thread-safe: the reading operations fill the lists, so one host object
// must not be used from several threads at once. The static conversions hold no
// state and may be called from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QNIPAddress.h"

class QNHost {
 public:
  using AddressList = std::vector<QNIPAddress>;

  // The system resolver as a host reaches it: for `name` and `family` (AF_INET,
  // AF_INET6 or AF_UNSPEC), the address of every result as text, in resolver
  // order, duplicates kept; none when the call fails. Tests pass their own.
  using Resolver =
      std::function<std::optional<std::vector<std::string>>(const std::string& name, int family)>;

  // getaddrinfo with only the family set in the hints, each result's address
  // formatted with inet_ntop. A name holding a NUL byte fails without a call:
  // the resolver would silently look up only the part before it.
  [[nodiscard]] static std::optional<std::vector<std::string>> systemResolver(
      const std::string& name, int family);

  // An address literal (hexadecimal IPv4 form included) keeps its text as
  // domainName and fills its family's list; any other name is IDNA-encoded.
  // No lookup happens here. nullptr when `name` is not valid UTF-8.
  [[nodiscard]] static std::shared_ptr<QNHost> hostWithName(std::string_view name);
  [[nodiscard]] static std::shared_ptr<QNHost> hostWithName(std::string_view name,
                                                            Resolver resolver);

  [[nodiscard]] const std::string& domainName() const { return _domainName; }
  // The lists as they stand, without a lookup.
  [[nodiscard]] const std::optional<AddressList>& ipv4Addresses() const { return _ipv4Addresses; }
  [[nodiscard]] const std::optional<AddressList>& ipv6Addresses() const { return _ipv6Addresses; }

  // The IPv4 list followed by the IPv6 list; none when both are absent. Looks up
  // what is missing first: both families in one call when nothing is known,
  // else the one absent family.
  [[nodiscard]] std::optional<AddressList> addresses();
  // One family's list, looked up first if absent.
  [[nodiscard]] const std::optional<AddressList>& addressesIPv4();
  [[nodiscard]] const std::optional<AddressList>& addressesIPv6();
  // After addresses(): the first IPv4 address, else the first IPv6 one.
  [[nodiscard]] std::optional<QNIPAddress> address();
  // After addresses(): a uniformly chosen IPv4 address if any are known, else
  // an IPv6 one.
  [[nodiscard]] std::optional<QNIPAddress> randomAddress();

  // One resolver call for `name`: version 4 asks for IPv4, 6 for IPv6, anything
  // else for both. Addresses in resolver order, each text once (so scope
  // identifiers are not kept); none when the call fails or finds nothing.
  [[nodiscard]] std::optional<AddressList> _dnsLookup(const std::string& name, int ipVersion);

  // QNIDNA::encodedName, QNIDNA::decodedName, QNIDNA::punycodeEncoded and
  // QNIDNA::punycodeDecoded.
  [[nodiscard]] static std::optional<std::string> IDNAEncodedString(std::string_view text);
  [[nodiscard]] static std::optional<std::string> IDNAEncodeName(std::string_view text) {
    return IDNAEncodedString(text);
  }
  [[nodiscard]] static std::optional<std::string> IDNADecodedString(std::string_view text);
  [[nodiscard]] static std::optional<std::string> IDNADecodeName(std::string_view text) {
    return IDNADecodedString(text);
  }
  [[nodiscard]] static std::optional<std::string> punycodeEncodedString(std::string_view label);
  [[nodiscard]] static std::optional<std::string> punycodeDecodedString(std::string_view text);
  // The code points of `forString` (one per character, also beyond the Basic
  // Multilingual Plane), with their number in `*count` when count is given.
  // None for invalid UTF-8.
  [[nodiscard]] static std::optional<std::u32string> longCharactersWithCount(
      std::size_t* count, std::string_view forString);

 private:
  QNHost(std::string domainName, Resolver resolver);

  std::string _domainName;
  std::optional<AddressList> _ipv4Addresses;
  std::optional<AddressList> _ipv6Addresses;
  Resolver _resolver;
};
