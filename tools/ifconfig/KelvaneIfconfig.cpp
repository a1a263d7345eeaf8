// kelvane-ifconfig: the interface command of the daemon on Linux.
//
// It understands exactly three argument lists:
//   IFACE                               print the interface's state
//   IFACE alias ADDR netmask MASK       add the IPv4 address ADDR with MASK
//   IFACE -alias ADDR                   remove the IPv4 address ADDR
// and prints the state in the line format the daemon reads: a first line
// "NAME: flags=HEX<NAMES> mtu N", then tab-indented "ether", "inet" and "inet6"
// lines. The loopback name "lo0" stands for Linux "lo". Exit status 0 on
// success, 1 on any error (with a message on standard error).
//
// Everything goes through rtnetlink: no shell and no other program is run, so
// no argument can change what gets executed.

// <net/if.h> before the kernel headers: glibc's definitions then win.
#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// The text of an errno value. The program runs on one thread, so the buffer
// strerror may keep is nobody else's.
std::string errorText(int error) {
  return std::strerror(error);  // NOLINT(concurrency-mt-unsafe): one thread
}

const char* gProgram = "kelvane-ifconfig";

void fail(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", gProgram, message.c_str());
}

void usage() {
  std::fprintf(stderr,
               "usage: %s IFACE\n"
               "       %s IFACE alias ADDR netmask MASK\n"
               "       %s IFACE -alias ADDR\n",
               gProgram, gProgram, gProgram);
}

// The loopback interface has another name on this system.
std::string kernelName(const std::string& name) { return name == "lo0" ? std::string("lo") : name; }

struct SocketCloser {
  void operator()(mnl_socket* socket) const { mnl_socket_close(socket); }
};
using NetlinkSocket = std::unique_ptr<mnl_socket, SocketCloser>;

NetlinkSocket openNetlink() {
  NetlinkSocket socket(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC));
  if (!socket) return nullptr;
  if (mnl_socket_bind(socket.get(), 0, MNL_SOCKET_AUTOPID) < 0) return nullptr;
  // A kernel that never answers must not hang the daemon's start or stop.
  timeval timeout{};
  timeout.tv_sec = 5;
  if (setsockopt(mnl_socket_get_fd(socket.get()), SOL_SOCKET, SO_RCVTIMEO, &timeout,
                 sizeof timeout) != 0) {
    return nullptr;
  }
  return socket;
}

// Sends one request and feeds every answer to `callback` until the kernel
// says done (dumps) or acknowledges (changes). Returns 0 or an errno value;
// EINTR means the kernel marked a dump as interrupted (what it lists changed
// while the parts were being sent, so they do not agree): the rest of that
// dump is still queued on the socket, and the caller starts over on a new one.
int transact(mnl_socket* socket, nlmsghdr* request, mnl_cb_t callback, void* data) {
  const unsigned int portId = mnl_socket_get_portid(socket);
  const unsigned int sequence = request->nlmsg_seq;
  if (mnl_socket_sendto(socket, request, request->nlmsg_len) < 0) return errno;
  std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE * 4);
  for (;;) {
    const ssize_t received = mnl_socket_recvfrom(socket, buffer.data(), buffer.size());
    if (received < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    const int result =
        mnl_cb_run(buffer.data(), static_cast<size_t>(received), sequence, portId, callback, data);
    if (result < 0) return errno != 0 ? errno : EIO;
    if (result == MNL_CB_STOP) return 0;
  }
}

struct LinkState {
  unsigned int flags = 0;
  unsigned short type = 0;
  std::optional<uint32_t> mtu;
  std::vector<unsigned char> hardwareAddress;
};

struct AddressEntry {
  int family = 0;
  int prefixLength = 0;
  int scope = 0;
  uint32_t flags = 0;
  std::vector<unsigned char> local;      // IFA_LOCAL
  std::vector<unsigned char> address;    // IFA_ADDRESS (the peer on point-to-point links)
  std::vector<unsigned char> broadcast;  // IFA_BROADCAST
};

std::vector<unsigned char> attributeBytes(const nlattr* attribute) {
  const auto* begin = static_cast<const unsigned char*>(mnl_attr_get_payload(attribute));
  return {begin, begin + mnl_attr_get_payload_len(attribute)};
}

int linkAttribute(const nlattr* attribute, void* data) {
  auto* link = static_cast<LinkState*>(data);
  switch (mnl_attr_get_type(attribute)) {
    case IFLA_MTU:
      if (mnl_attr_validate(attribute, MNL_TYPE_U32) >= 0) link->mtu = mnl_attr_get_u32(attribute);
      break;
    case IFLA_ADDRESS:
      link->hardwareAddress = attributeBytes(attribute);
      break;
    default:
      break;
  }
  return MNL_CB_OK;
}

int linkMessage(const nlmsghdr* message, void* data) {
  if (message->nlmsg_type != RTM_NEWLINK) return MNL_CB_OK;
  const auto* info = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(message));
  auto* link = static_cast<LinkState*>(data);
  link->flags = info->ifi_flags;
  link->type = info->ifi_type;
  mnl_attr_parse(message, sizeof(ifinfomsg), linkAttribute, link);
  return MNL_CB_OK;
}

struct AddressDump {
  unsigned int index = 0;
  std::vector<AddressEntry> entries;
};

int addressAttribute(const nlattr* attribute, void* data) {
  auto* entry = static_cast<AddressEntry*>(data);
  switch (mnl_attr_get_type(attribute)) {
    case IFA_LOCAL:
      entry->local = attributeBytes(attribute);
      break;
    case IFA_ADDRESS:
      entry->address = attributeBytes(attribute);
      break;
    case IFA_BROADCAST:
      entry->broadcast = attributeBytes(attribute);
      break;
    case IFA_FLAGS:
      if (mnl_attr_validate(attribute, MNL_TYPE_U32) >= 0)
        entry->flags = mnl_attr_get_u32(attribute);
      break;
    default:
      break;
  }
  return MNL_CB_OK;
}

int addressMessage(const nlmsghdr* message, void* data) {
  if (message->nlmsg_type != RTM_NEWADDR) return MNL_CB_OK;
  const auto* info = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(message));
  auto* dump = static_cast<AddressDump*>(data);
  if (info->ifa_index != dump->index) return MNL_CB_OK;
  if (info->ifa_family != AF_INET && info->ifa_family != AF_INET6) return MNL_CB_OK;
  AddressEntry entry;
  entry.family = info->ifa_family;
  entry.prefixLength = info->ifa_prefixlen;
  entry.scope = info->ifa_scope;
  entry.flags = info->ifa_flags;
  mnl_attr_parse(message, sizeof(ifaddrmsg), addressAttribute, &entry);
  dump->entries.push_back(std::move(entry));
  return MNL_CB_OK;
}

std::string formatAddress(int family, const std::vector<unsigned char>& bytes) {
  const size_t expected = family == AF_INET ? 4 : 16;
  if (bytes.size() != expected) return {};
  char text[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(family, bytes.data(), text, sizeof text) == nullptr) return {};
  return text;
}

// Kernel flag bits translated to the bit values and names of the line format.
struct FlagName {
  unsigned int kernelBit;
  unsigned int printedBit;
  const char* name;
};
constexpr FlagName kFlagNames[] = {
    {IFF_UP, 0x1, "UP"},
    {IFF_BROADCAST, 0x2, "BROADCAST"},
    {IFF_DEBUG, 0x4, "DEBUG"},
    {IFF_LOOPBACK, 0x8, "LOOPBACK"},
    {IFF_POINTOPOINT, 0x10, "POINTOPOINT"},
    {IFF_RUNNING, 0x40, "RUNNING"},
    {IFF_NOARP, 0x80, "NOARP"},
    {IFF_PROMISC, 0x100, "PROMISC"},
    {IFF_ALLMULTI, 0x200, "ALLMULTI"},
    {IFF_MULTICAST, 0x8000, "MULTICAST"},
};

std::string flagsText(unsigned int kernelFlags) {
  unsigned int printed = 0;
  std::string names;
  for (const FlagName& flag : kFlagNames) {
    if ((kernelFlags & flag.kernelBit) == 0) continue;
    printed |= flag.printedBit;
    if (!names.empty()) names += ',';
    names += flag.name;
  }
  char head[32];
  std::snprintf(head, sizeof head, "flags=%x<", printed);
  return head + names + ">";
}

std::string inetLine(const AddressEntry& entry, unsigned int linkFlags) {
  const std::string local =
      formatAddress(AF_INET, entry.local.empty() ? entry.address : entry.local);
  if (local.empty()) return {};
  const uint32_t mask = entry.prefixLength == 0 ? 0 : 0xffffffffu << (32 - entry.prefixLength);
  char maskText[16];
  std::snprintf(maskText, sizeof maskText, "0x%08x", mask);

  std::string line = "\tinet " + local;
  const std::string peer = formatAddress(AF_INET, entry.address);
  if ((linkFlags & IFF_POINTOPOINT) != 0 && !entry.local.empty() && !peer.empty() &&
      entry.local != entry.address) {
    line += " --> " + peer;
  }
  line += " netmask ";
  line += maskText;
  const std::string broadcast = formatAddress(AF_INET, entry.broadcast);
  if (!broadcast.empty()) line += " broadcast " + broadcast;
  return line;
}

std::string inet6Line(const AddressEntry& entry, const std::string& shownName, unsigned int index) {
  std::string address = formatAddress(AF_INET6, entry.local.empty() ? entry.address : entry.local);
  if (address.empty()) return {};
  const bool linkLocal = entry.scope == RT_SCOPE_LINK;
  if (linkLocal) address += "%" + shownName;
  std::string line = "\tinet6 " + address + " prefixlen " + std::to_string(entry.prefixLength);
  const uint32_t flags = entry.flags;
  if ((flags & IFA_F_DEPRECATED) != 0) line += " deprecated";
  if ((flags & IFA_F_TENTATIVE) != 0) line += " tentative";
  if ((flags & IFA_F_TEMPORARY) != 0) line += " temporary";
  if (linkLocal) {
    char scope[24];
    std::snprintf(scope, sizeof scope, " scopeid 0x%x", index);
    line += scope;
  }
  return line + " ";
}

// Lists the addresses of dump.index. A dump the kernel marks as interrupted is
// read again from the start, on a fresh socket, a bounded number of times: a
// change while interfaces come up (an IPv6 address ending duplicate detection,
// a VPN adding its address) must not make the reading fail.
int dumpAddresses(unsigned int sequence, AddressDump& dump) {
  constexpr int kAttempts = 16;
  int error = EINTR;
  for (int attempt = 0; attempt < kAttempts && error == EINTR; ++attempt) {
    NetlinkSocket socket = openNetlink();
    if (!socket) return errno != 0 ? errno : EIO;
    alignas(nlmsghdr) char request[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr* header = mnl_nlmsg_put_header(request);
    header->nlmsg_type = RTM_GETADDR;
    header->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    header->nlmsg_seq = sequence + static_cast<unsigned int>(attempt);
    auto* addressRequest =
        static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(header, sizeof(ifaddrmsg)));
    addressRequest->ifa_family = AF_UNSPEC;
    dump.entries.clear();
    error = transact(socket.get(), header, addressMessage, &dump);
  }
  return error;
}

int showInterface(const std::string& shownName, unsigned int index) {
  NetlinkSocket socket = openNetlink();
  if (!socket) {
    fail(std::string("netlink: ") + errorText(errno));
    return 1;
  }
  const auto sequence = static_cast<unsigned int>(time(nullptr));

  alignas(nlmsghdr) char request[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* header = mnl_nlmsg_put_header(request);
  header->nlmsg_type = RTM_GETLINK;
  // The acknowledgement marks the end of a single answer.
  header->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  header->nlmsg_seq = sequence;
  auto* linkRequest =
      static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(header, sizeof(ifinfomsg)));
  linkRequest->ifi_family = AF_UNSPEC;
  linkRequest->ifi_index = static_cast<int>(index);
  LinkState link;
  if (const int error = transact(socket.get(), header, linkMessage, &link); error != 0) {
    if (error == ENODEV) {
      fail("interface " + shownName + " does not exist");
    } else {
      fail(std::string("reading the interface: ") + errorText(error));
    }
    return 1;
  }

  AddressDump dump;
  dump.index = index;
  if (const int error = dumpAddresses(sequence + 1, dump); error != 0) {
    fail(std::string("reading the addresses: ") +
         (error == EINTR ? "they kept changing while being read" : errorText(error)));
    return 1;
  }

  std::string out = shownName + ": " + flagsText(link.flags);
  if (link.mtu) out += " mtu " + std::to_string(*link.mtu);
  out += "\n";
  if (link.type == ARPHRD_ETHER && link.hardwareAddress.size() == 6) {
    char ether[32];
    const auto& b = link.hardwareAddress;
    std::snprintf(ether, sizeof ether, "\tether %02x:%02x:%02x:%02x:%02x:%02x \n", b[0], b[1], b[2],
                  b[3], b[4], b[5]);
    out += ether;
  }
  for (const AddressEntry& entry : dump.entries) {
    const std::string line =
        entry.family == AF_INET ? inetLine(entry, link.flags) : inet6Line(entry, shownName, index);
    if (!line.empty()) out += line + "\n";
  }
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
    fail("cannot write the output");
    return 1;
  }
  return 0;
}

std::optional<in_addr> parseAddress(const char* text) {
  in_addr address{};
  if (inet_pton(AF_INET, text, &address) != 1) return std::nullopt;
  return address;
}

// A mask is dotted decimal or "0x" with eight hexadecimal digits; it must be
// contiguous, since the kernel stores a prefix length.
std::optional<int> parseMask(const char* text) {
  uint32_t mask = 0;
  if (std::strncmp(text, "0x", 2) == 0 || std::strncmp(text, "0X", 2) == 0) {
    const char* digits = text + 2;
    if (std::strlen(digits) != 8) return std::nullopt;
    for (const char* p = digits; *p != 0; ++p) {
      const char c = *p;
      unsigned int value = 0;
      if (c >= '0' && c <= '9') {
        value = static_cast<unsigned int>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        value = static_cast<unsigned int>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        value = static_cast<unsigned int>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
      mask = (mask << 4) | value;
    }
  } else {
    const std::optional<in_addr> dotted = parseAddress(text);
    if (!dotted) return std::nullopt;
    mask = ntohl(dotted->s_addr);
  }
  const uint32_t inverted = ~mask;
  if ((inverted & (inverted + 1)) != 0) return std::nullopt;  // holes in the mask
  int prefix = 0;
  while (prefix < 32 && (mask & (0x80000000u >> prefix)) != 0) ++prefix;
  return prefix;
}

int changeAddress(bool add, const std::string& shownName, unsigned int index, in_addr address,
                  int prefix) {
  NetlinkSocket socket = openNetlink();
  if (!socket) {
    fail(std::string("netlink: ") + errorText(errno));
    return 1;
  }
  alignas(nlmsghdr) char request[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* header = mnl_nlmsg_put_header(request);
  header->nlmsg_type = add ? RTM_NEWADDR : RTM_DELADDR;
  // Adding an address that is already there succeeds and refreshes it, as the
  // command does on the system whose interface it imitates.
  header->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | (add ? NLM_F_CREATE | NLM_F_REPLACE : 0);
  header->nlmsg_seq = static_cast<unsigned int>(time(nullptr));
  auto* info = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(header, sizeof(ifaddrmsg)));
  info->ifa_family = AF_INET;
  info->ifa_index = index;
  if (add) {
    info->ifa_prefixlen = static_cast<unsigned char>(prefix);
    const bool loopbackNet = (ntohl(address.s_addr) >> 24) == 127;
    info->ifa_scope = loopbackNet ? RT_SCOPE_HOST : RT_SCOPE_UNIVERSE;
    mnl_attr_put(header, IFA_LOCAL, sizeof address, &address);
    mnl_attr_put(header, IFA_ADDRESS, sizeof address, &address);
    if (prefix < 31 && !loopbackNet) {
      in_addr broadcast{};
      const uint32_t mask = prefix == 0 ? 0 : 0xffffffffu << (32 - prefix);
      broadcast.s_addr = htonl(ntohl(address.s_addr) | ~mask);
      mnl_attr_put(header, IFA_BROADCAST, sizeof broadcast, &broadcast);
    }
  } else {
    // Only the local address: the kernel then removes it whatever its prefix.
    mnl_attr_put(header, IFA_LOCAL, sizeof address, &address);
  }
  if (const int error = transact(socket.get(), header, nullptr, nullptr); error != 0) {
    fail(std::string(add ? "adding" : "removing") + " the address on " + shownName + ": " +
         errorText(error));
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 0 && argv[0] != nullptr) {
    const char* slash = std::strrchr(argv[0], '/');
    gProgram = slash != nullptr ? slash + 1 : argv[0];
  }
  enum class Action { Show, Add, Remove };
  Action action;
  if (argc == 2) {
    action = Action::Show;
  } else if (argc == 6 && std::strcmp(argv[2], "alias") == 0 &&
             std::strcmp(argv[4], "netmask") == 0) {
    action = Action::Add;
  } else if (argc == 4 && std::strcmp(argv[2], "-alias") == 0) {
    action = Action::Remove;
  } else {
    usage();
    return 1;
  }

  const std::string shownName = argv[1];
  const std::string name = kernelName(shownName);
  const unsigned int index =
      name.empty() || name.size() >= IFNAMSIZ ? 0 : if_nametoindex(name.c_str());
  if (index == 0) {
    fail("interface " + shownName + " does not exist");
    return 1;
  }
  if (action == Action::Show) return showInterface(shownName, index);

  const std::optional<in_addr> address = parseAddress(argv[3]);
  if (!address) {
    fail(std::string("bad IPv4 address: ") + argv[3]);
    return 1;
  }
  int prefix = 32;
  if (action == Action::Add) {
    const std::optional<int> parsed = parseMask(argv[5]);
    if (!parsed) {
      fail(std::string("bad netmask: ") + argv[5]);
      return 1;
    }
    prefix = *parsed;
  }
  return changeAddress(action == Action::Add, shownName, index, *address, prefix);
}
