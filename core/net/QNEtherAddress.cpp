#include "QNEtherAddress.h"

// <net/if.h> before anything that may pull in the kernel's interface header.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/ether.h>
#include <netpacket/packet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "QNUniqueFd.h"

namespace {

bool allZero(const std::array<uint8_t, 6>& bytes) {
  for (const uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

// The first six bytes of the interface's hardware address as the kernel
// reports it; like the routing answer elsewhere, the reported address length
// is not consulted.
std::optional<std::array<uint8_t, 6>> hardwareAddressOf(const std::string& name) {
  if (name.empty() || name.size() >= IFNAMSIZ) return std::nullopt;
  QNUniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket) return std::nullopt;
  ifreq request{};
  std::memcpy(request.ifr_name, name.data(), name.size());
  if (::ioctl(socket.get(), SIOCGIFHWADDR, &request) != 0) return std::nullopt;
  std::array<uint8_t, 6> bytes{};
  std::memcpy(bytes.data(), request.ifr_hwaddr.sa_data, bytes.size());
  return bytes;
}

}  // namespace

QNEtherAddress::QNEtherAddress(std::string_view address) { setAddress(address); }

std::shared_ptr<QNEtherAddress> QNEtherAddress::etherAddressWithAddress(std::string_view address) {
  return std::make_shared<QNEtherAddress>(address);
}

void QNEtherAddress::setAddress(std::string_view address) {
  _addr.fill(0);
  if (address.find('\0') != std::string_view::npos) return;
  const std::string terminated(address);
  ether_addr parsed{};
  // The reentrant form: the plain one returns storage shared by the process.
  if (ether_aton_r(terminated.c_str(), &parsed) == nullptr) return;
  std::memcpy(_addr.data(), parsed.ether_addr_octet, _addr.size());
}

std::string QNEtherAddress::address() const {
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", _addr[0], _addr[1], _addr[2],
                _addr[3], _addr[4], _addr[5]);
  return text;
}

std::shared_ptr<QNEtherAddress> QNEtherAddress::etherAddressForInterface(
    std::optional<std::string_view> name) {
  if (!name) return nullptr;
  const std::string interfaceName(*name);
  if (interfaceName.find('\0') != std::string::npos) return nullptr;
  if (if_nametoindex(interfaceName.c_str()) == 0) return nullptr;
  const std::optional<std::array<uint8_t, 6>> bytes = hardwareAddressOf(interfaceName);
  if (!bytes || allZero(*bytes)) return nullptr;
  auto result = std::make_shared<QNEtherAddress>();
  result->_addr = *bytes;
  return result;
}

std::shared_ptr<QNEtherAddress> QNEtherAddress::etherAddressWithFirstInterface() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0 || list == nullptr) return nullptr;
  std::shared_ptr<QNEtherAddress> found;
  // AF_PACKET entries are the link-level ones here, one per interface, in the
  // kernel's interface order.
  for (const ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET ||
        entry->ifa_name == nullptr)
      continue;
    found = etherAddressForInterface(entry->ifa_name);
  }
  freeifaddrs(list);
  return found;
}
