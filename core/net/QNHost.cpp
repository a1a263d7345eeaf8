/*
 * Builds a host from a name and answers questions about its addresses from two lists, one per
 * family, that start absent and fill on demand. hostWithName settles the name first: an address
 * literal fills one list at once, any other text is stored IDNA-encoded. The reading calls fill
 * absent lists through _dnsLookup, the one place that calls the resolver and turns its texts into
 * distinct addresses. address() and randomAddress() run addresses() for that effect, then read the
 * lists.
 */
#include "QNHost.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstring>
#include <utility>

#include "QNIDNA.h"
#include "QNRandom.h"
#include "QNUnicode.h"

std::optional<std::vector<std::string>> QNHost::systemResolver(const std::string& name,
                                                               int family) {
  if (name.find('\0') != std::string::npos) return std::nullopt;
  // With the socket type left at zero, getaddrinfo may give the same address once for each socket
  // type; _dnsLookup drops those repeats.
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = family;
  addrinfo* results = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &results) != 0) return std::nullopt;
  std::vector<std::string> texts;
  for (const addrinfo* result = results; result; result = result->ai_next) {
    char text[INET6_ADDRSTRLEN] = {0};
    const void* field = nullptr;
    if (result->ai_family == AF_INET) {
      field = &reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr;
    } else if (result->ai_family == AF_INET6) {
      field = &reinterpret_cast<const sockaddr_in6*>(result->ai_addr)->sin6_addr;
    } else {
      continue;
    }
    if (::inet_ntop(result->ai_family, field, text, sizeof text)) texts.emplace_back(text);
  }
  ::freeaddrinfo(results);
  // May be empty when no result had a usable family; _dnsLookup turns that into an absent list.
  return texts;
}

QNHost::QNHost(std::string domainName, Resolver resolver)
    : _domainName(std::move(domainName)), _resolver(std::move(resolver)) {}

std::shared_ptr<QNHost> QNHost::hostWithName(std::string_view name) {
  return hostWithName(name, systemResolver);
}

std::shared_ptr<QNHost> QNHost::hostWithName(std::string_view name, Resolver resolver) {
  // Calling an empty std::function throws, so it is replaced here, before _dnsLookup can reach it.
  if (!resolver) resolver = systemResolver;
  QNIPAddress literal{std::optional<std::string_view>(name)};
  if (literal.isValid()) {
    std::shared_ptr<QNHost> host(new QNHost(std::string(name), std::move(resolver)));
    (literal.ipVersion() == 4 ? host->_ipv4Addresses : host->_ipv6Addresses) = AddressList{literal};
    return host;
  }
  std::optional<std::string> encoded = QNIDNA::encodedName(name);
  if (!encoded) return nullptr;
  return std::shared_ptr<QNHost>(new QNHost(std::move(*encoded), std::move(resolver)));
}

std::optional<QNHost::AddressList> QNHost::_dnsLookup(const std::string& name, int ipVersion) {
  int family = ipVersion == 4 ? AF_INET : ipVersion == 6 ? AF_INET6 : AF_UNSPEC;
  std::optional<std::vector<std::string>> texts = _resolver(name, family);
  if (!texts) return std::nullopt;
  AddressList list;
  for (const std::string& text : *texts) {
    QNIPAddress address{std::optional<std::string_view>(text)};
    if (!address.isValid()) continue;
    bool seen = false;
    for (const QNIPAddress& known : list) {
      // Compares canonical text, so two spellings of one IPv6 address count as one; the first one
      // found keeps its position.
      if (known.isEqual(address)) {
        seen = true;
        break;
      }
    }
    if (!seen) list.push_back(std::move(address));
  }
  // Keeps the rule that a present list has at least one entry, which front() in address() depends
  // on.
  if (list.empty()) return std::nullopt;
  return list;
}

std::optional<QNHost::AddressList> QNHost::addresses() {
  // Version 0 asks for both families at once. The later branches run when exactly one list is
  // known, which is also how a literal host comes to ask for its other family.
  if (!_ipv4Addresses && !_ipv6Addresses) {
    if (std::optional<AddressList> found = _dnsLookup(_domainName, 0)) {
      AddressList v4, v6;
      for (QNIPAddress& address : *found) {
        (address.ipVersion() == 4 ? v4 : v6).push_back(std::move(address));
      }
      // An empty half stays absent instead of becoming an empty list: if only IPv4 addresses came
      // back, the next call asks for IPv6 alone.
      if (!v4.empty()) _ipv4Addresses = std::move(v4);
      if (!v6.empty()) _ipv6Addresses = std::move(v6);
    }
  } else if (!_ipv4Addresses) {
    _ipv4Addresses = _dnsLookup(_domainName, 4);
  } else if (!_ipv6Addresses) {
    _ipv6Addresses = _dnsLookup(_domainName, 6);
  }
  if (!_ipv4Addresses && !_ipv6Addresses) return std::nullopt;
  AddressList all;
  if (_ipv4Addresses) all = *_ipv4Addresses;
  if (_ipv6Addresses) all.insert(all.end(), _ipv6Addresses->begin(), _ipv6Addresses->end());
  return all;
}

const std::optional<QNHost::AddressList>& QNHost::addressesIPv4() {
  if (!_ipv4Addresses) _ipv4Addresses = _dnsLookup(_domainName, 4);
  // Refers to the member itself, so the reference lasts as long as the host, and an absent list
  // seen through it can be filled by a later call.
  return _ipv4Addresses;
}

const std::optional<QNHost::AddressList>& QNHost::addressesIPv6() {
  if (!_ipv6Addresses) _ipv6Addresses = _dnsLookup(_domainName, 6);
  return _ipv6Addresses;
}

std::optional<QNIPAddress> QNHost::address() {
  (void)addresses();
  if (_ipv4Addresses) return _ipv4Addresses->front();
  if (_ipv6Addresses) return _ipv6Addresses->front();
  return std::nullopt;
}

std::optional<QNIPAddress> QNHost::randomAddress() {
  (void)addresses();
  if (_ipv4Addresses) return QNRandom::randomObjectInArray(_ipv4Addresses);
  return QNRandom::randomObjectInArray(_ipv6Addresses);
}

std::optional<std::u32string> QNHost::longCharactersWithCount(std::size_t* count,
                                                              std::string_view forString) {
  std::optional<std::u32string> codePoints = QNUnicode::toUtf32(forString);
  // A failed conversion also writes 0, so the returned optional, not the count, tells whether the
  // text was valid.
  if (count) *count = codePoints ? codePoints->size() : 0;
  return codePoints;
}

std::optional<std::string> QNHost::punycodeEncodedString(std::string_view label) {
  return QNIDNA::punycodeEncoded(label);
}

std::optional<std::string> QNHost::punycodeDecodedString(std::string_view text) {
  return QNIDNA::punycodeDecoded(text);
}

std::optional<std::string> QNHost::IDNAEncodedString(std::string_view text) {
  return QNIDNA::encodedName(text);
}

std::optional<std::string> QNHost::IDNADecodedString(std::string_view text) {
  return QNIDNA::decodedName(text);
}
