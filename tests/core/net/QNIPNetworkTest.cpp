/*
 * Exercises a network made of an address plus a mask or prefix: parsing, conversion, containment,
 * default-route detection and copying. Address, mask object and prefix are separate pieces of
 * state, and several cases turn on setters that change one without the others. A prefix of -1
 * means that none is known, which can also hold for a valid network; an invalid one reports
 * version 0 as well. Table cases build a fresh network per row, while the setter cases reuse one
 * object, so the order of their calls matters.
 */
#include "QNIPNetwork.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Text = std::optional<std::string>;

// An empty optional means the getter must return nothing. For IPv6 the mask is the prefix written
// in decimal, such as "64", and not an address.
struct TextCase {
  const char* text;
  int64_t ipVersion;
  Text mask;
  int64_t prefix;
  Text addressAndMask;
  Text shortAddressAndMask;
};

TEST(QNIPNetworkTest, ParsesTextForms) {
  const TextCase cases[] = {
      {"10.0.0.0/255.0.0.0", 4, "255.0.0.0", 8, "10.0.0.0/255.0.0.0", "10.0.0.0/8"},
      {"10.0.0.0/8", 4, "255.0.0.0", 8, "10.0.0.0/255.0.0.0", "10.0.0.0/8"},
      {"192.168.1.0/0xffffff00", 4, "255.255.255.0", 24, "192.168.1.0/255.255.255.0",
       "192.168.1.0/24"},
      {"192.168.1.0/ffffff00", 4, "255.255.255.0", 24, "192.168.1.0/255.255.255.0",
       "192.168.1.0/24"},
      {"  10.0.0.0/8\n", 4, "255.0.0.0", 8, "10.0.0.0/255.0.0.0", "10.0.0.0/8"},
      {"\u00a010.0.0.0/8\u2028", 4, "255.0.0.0", 8, "10.0.0.0/255.0.0.0", "10.0.0.0/8"},
      {"10.0.0.0/+8", 4, "255.0.0.0", 8, "10.0.0.0/255.0.0.0", "10.0.0.0/8"},
      {"0.0.0.0/0", 4, "0.0.0.0", 0, "0.0.0.0/0.0.0.0", "0.0.0.0/0"},
      {"1.2.3.4/32", 4, "255.255.255.255", 32, "1.2.3.4/255.255.255.255", "1.2.3.4/32"},
      {"fe80::/64", 6, "64", 64, "fe80::/64", "fe80::/64"},
      {"2001:DB8::1/128", 6, "128", 128, "2001:db8::1/128", "2001:db8::1/128"},
      // A mask with holes is kept, but no prefix is known for it.
      {"10.0.0.0/255.0.255.0", 4, "255.0.255.0", -1, "10.0.0.0/255.0.255.0",
       "10.0.0.0/255.0.255.0"},
      {"10.0.0.0", 0, std::nullopt, -1, std::nullopt, std::nullopt},
      {"10.0.0.0/8/8", 0, std::nullopt, -1, std::nullopt, std::nullopt},
      {"10.0.0.0 / 8", 0, std::nullopt, -1, std::nullopt, std::nullopt},
      {"10.0.0.0/33", 0, std::nullopt, -1, std::nullopt, std::nullopt},
      {"10.0.0.0/-1", 0, std::nullopt, -1, std::nullopt, std::nullopt},
      {"10.0.0.0/+-0", 0, std::nullopt, -1, std::nullopt, std::nullopt},
      {"10.0.0.0/++8", 0, std::nullopt, -1, std::nullopt, std::nullopt},
      {"10.0.0.0/8x", 0, std::nullopt, -1, std::nullopt, std::nullopt},
      {"10.0.0.0/", 0, std::nullopt, -1, std::nullopt, std::nullopt},
      {"10.0.0.0/0xFFFFFF00", 0, std::nullopt, -1, std::nullopt, std::nullopt},
      {"fe80::/129", 0, std::nullopt, -1, std::nullopt, std::nullopt},
      {"fe80::/255.255.0.0", 0, std::nullopt, -1, std::nullopt, std::nullopt},
      {"fe80::1%lo0/64", 0, std::nullopt, -1, std::nullopt, std::nullopt},
      {"/8", 0, std::nullopt, -1, std::nullopt, std::nullopt},
      {"", 0, std::nullopt, -1, std::nullopt, std::nullopt},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.text);
    const auto network = QNIPNetwork::networkWithAddressAndMask(c.text);
    // Text that cannot be parsed gives an invalid network; a null pointer is kept for an absent
    // argument, as checked after the loop.
    ASSERT_NE(network, nullptr);
    EXPECT_EQ(network->ipVersion(), c.ipVersion);
    EXPECT_EQ(network->mask(), c.mask);
    EXPECT_EQ(network->prefix(), c.prefix);
    EXPECT_EQ(network->addressAndMask(), c.addressAndMask);
    EXPECT_EQ(network->description(), c.addressAndMask);
    EXPECT_EQ(network->shortAddressAndMask(), c.shortAddressAndMask);
  }
  EXPECT_EQ(QNIPNetwork::networkWithAddressAndMask(std::nullopt), nullptr);
  EXPECT_EQ(QNIPNetwork::networkWithAddressAndMask(std::string_view("\xff/8", 3))->ipVersion(), 0);
}

TEST(QNIPNetworkTest, BuildsFromTheInterfaceListingWords) {
  const QNIPNetwork network("192.168.1.5", "0xffffff00");
  EXPECT_EQ(network.ipVersion(), 4);
  EXPECT_EQ(network.address(), "192.168.1.5");
  EXPECT_EQ(network.mask(), "255.255.255.0");
  EXPECT_EQ(network.prefix(), 24);
  EXPECT_EQ(network.shortAddressAndMask(), "192.168.1.5/24");
  EXPECT_EQ(network.addressAndMask(), "192.168.1.5/255.255.255.0");

  const QNIPNetwork v6("fe80::1", int64_t{64});
  EXPECT_EQ(v6.mask(), "64");
  EXPECT_EQ(v6.addressAndMask(), "fe80::1/64");

  // Any non-empty texts give an object; bad ones an invalid network.
  const auto bad =
      QNIPNetwork::networkWithAddress(std::string_view("bogus"), std::string_view("0xffffffff"));
  ASSERT_NE(bad, nullptr);
  // A good mask does not rescue a bad address: the whole network is invalid. An absent argument
  // gives null instead.
  EXPECT_EQ(bad->ipVersion(), 0);
  EXPECT_EQ(bad->address(), std::nullopt);
  EXPECT_EQ(QNIPNetwork::networkWithAddress(std::nullopt, std::string_view("255.0.0.0")), nullptr);
  EXPECT_EQ(QNIPNetwork::networkWithAddress(std::string_view("10.0.0.0"), std::nullopt), nullptr);
}

TEST(QNIPNetworkTest, PrefixRangesPerFamily) {
  struct Case {
    const char* address;
    int64_t prefix;
    int64_t ipVersion;
    Text mask;
  };
  // Both ends of each range are tried: 0 to 32 for IPv4 and 0 to 128 for IPv6. One step outside
  // invalidates the network instead of clamping the prefix.
  const Case cases[] = {
      {"10.0.0.1", 0, 4, "0.0.0.0"},     {"10.0.0.1", 32, 4, "255.255.255.255"},
      {"10.0.0.1", 33, 0, std::nullopt}, {"10.0.0.1", -1, 0, std::nullopt},
      {"fe80::1", 128, 6, "128"},        {"fe80::1", 0, 6, "0"},
      {"fe80::1", 129, 0, std::nullopt}, {"fe80::1", -1, 0, std::nullopt},
      {"bogus", 8, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address) + "/" + std::to_string(c.prefix));
    const QNIPNetwork network(c.address, c.prefix);
    EXPECT_EQ(network.ipVersion(), c.ipVersion);
    EXPECT_EQ(network.mask(), c.mask);
    EXPECT_EQ(network.prefix(), c.ipVersion == 0 ? -1 : c.prefix);
  }
  // A failing setter makes even a valid network invalid.
  QNIPNetwork network("10.0.0.0", int64_t{8});
  // 40 is beyond 32, so the earlier /8 is dropped and not kept. The mask then reads as 0, yet that
  // must not make the network a default route.
  network.setAddressWithPrefix("10.0.0.0", 40);
  EXPECT_EQ(network.ipVersion(), 0);
  EXPECT_EQ(network.prefix(), -1);
  EXPECT_EQ(network.maskAsInt(), 0u);
  EXPECT_FALSE(network.isDefault());
}

TEST(QNIPNetworkTest, ConvertsBetweenMasksAndPrefixes) {
  EXPECT_EQ(QNIPNetwork::ipv4CIDRToMask(0), "0.0.0.0");
  EXPECT_EQ(QNIPNetwork::ipv4CIDRToMask(1), "128.0.0.0");
  EXPECT_EQ(QNIPNetwork::ipv4CIDRToMask(8), "255.0.0.0");
  EXPECT_EQ(QNIPNetwork::ipv4CIDRToMask(25), "255.255.255.128");
  EXPECT_EQ(QNIPNetwork::ipv4CIDRToMask(32), "255.255.255.255");
  EXPECT_EQ(QNIPNetwork::ipv4CIDRToMask(33), std::nullopt);
  EXPECT_EQ(QNIPNetwork::ipv4CIDRToMask(-1), std::nullopt);
  // Every table row goes back to its prefix.
  for (int64_t prefix = 0; prefix <= 32; ++prefix) {
    EXPECT_EQ(QNIPNetwork::ipv4MaskToCIDR(*QNIPNetwork::ipv4CIDRToMask(prefix)), prefix) << prefix;
  }
  EXPECT_EQ(QNIPNetwork::ipv4MaskToCIDR("255.0.255.0"), -1);
  EXPECT_EQ(QNIPNetwork::ipv4MaskToCIDR("0xffffff00"), -1);  // the table holds dotted texts only

  EXPECT_EQ(QNIPNetwork("10.0.0.0", int64_t{24}).maskAsInt(), 0xFFFFFF00u);
  EXPECT_EQ(QNIPNetwork("10.0.0.0", int64_t{0}).maskAsInt(), 0u);
  EXPECT_EQ(QNIPNetwork("10.0.0.0", "255.0.255.0").maskAsInt(), 0xFF00FF00u);
  EXPECT_EQ(QNIPNetwork("fe80::", int64_t{64}).maskAsInt(), 64u);

  QNIPNetwork withMaskObject("10.0.0.0", int64_t{8});
  // Setting a mask object clears the prefix and does not work out 24 from the mask, so the short
  // form has to fall back to the full mask.
  withMaskObject.setMask(QNIPAddress::ipAddressWithAddress("255.255.255.0"));
  EXPECT_EQ(withMaskObject.prefix(), -1);
  EXPECT_EQ(withMaskObject.maskAsInt(), 0xFFFFFF00u);
  EXPECT_EQ(withMaskObject.addressAndMask(), "10.0.0.0/255.255.255.0");
  EXPECT_EQ(withMaskObject.shortAddressAndMask(), "10.0.0.0/255.255.255.0");
}

TEST(QNIPNetworkTest, ContainmentComparesTheStoredAddressUnmasked) {
  struct Case {
    const char* network;
    const char* address;
    bool inside;
  };
  const Case cases[] = {
      {"192.168.1.0/24", "192.168.1.77", true},
      {"192.168.1.0/24", "192.168.1.0", true},
      {"192.168.1.0/24", "192.168.2.1", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "0.0.0.0", true},
      {"::/0", "2001:db8::1", true},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      {"2001:db8::/33", "2001:db8:7fff::1", true},
      {"fe80::1/128", "fe80::1", true},
      {"fe80::1/128", "fe80::2", false},
      {"10.1.2.3/8", "10.1.2.3", false},
      {"10.1.2.3/8", "10.0.0.0", false},
      {"10.1.2.3/32", "10.1.2.3", true},
      // Another family is never inside, not even an all-zero network.
      {"0.0.0.0/0", "::1", false},
      {"::/0", "1.2.3.4", false},
      {"10.0.0.0/8", "bogus", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.network) + " " + c.address);
    const auto network = QNIPNetwork::networkWithAddressAndMask(c.network);
    // Without this, a network that failed to parse would make the rows expecting false pass for
    // the wrong reason.
    ASSERT_TRUE(network->isValid());
    const QNIPAddress address(c.address);
    EXPECT_EQ(network->networkContainsIPAddress(address), c.inside);
  }
  EXPECT_FALSE(QNIPNetwork("10.0.0.0", int64_t{8}).networkContainsIPAddress(nullptr));
  EXPECT_FALSE(QNIPNetwork().networkContainsIPAddress(QNIPAddress("0.0.0.0")));
}

TEST(QNIPNetworkTest, SetPrefixLeavesTheMaskAndWidensContainment) {
  QNIPNetwork network("10.0.0.0", "255.255.255.0");
  // Replaces the prefix alone. Both printed forms now follow 16, while mask() still returns the
  // stored 255.255.255.0.
  network.setPrefix(16);
  EXPECT_EQ(network.shortAddressAndMask(), "10.0.0.0/16");
  EXPECT_EQ(network.addressAndMask(), "10.0.0.0/255.255.0.0");
  EXPECT_EQ(network.mask(), "255.255.255.0");
  EXPECT_TRUE(network.networkContainsIPAddress(QNIPAddress("10.0.5.1")));
  EXPECT_TRUE(network.networkContainsIPAddress(QNIPAddress("10.0.0.9")));
  EXPECT_FALSE(network.networkContainsIPAddress(QNIPAddress("10.1.0.1")));

  // Without a prefix only the stored mask counts.
  network.setPrefix(-1);
  EXPECT_FALSE(network.networkContainsIPAddress(QNIPAddress("10.0.5.1")));
  EXPECT_TRUE(network.networkContainsIPAddress(QNIPAddress("10.0.0.9")));
}

TEST(QNIPNetworkTest, RecognisesTheDefaultRoute) {
  struct Case {
    const char* text;
    bool isDefault;
  };
  const Case cases[] = {
      {"0.0.0.0/0", true}, {"0.0.0.0/255.0.0.0", true}, {"::/0", true},
      {"::/64", false},    {"10.0.0.0/0", false},       {"::1/0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(QNIPNetwork::networkWithAddressAndMask(c.text)->isDefault(), c.isDefault);
  }
  EXPECT_FALSE(QNIPNetwork().isDefault());

  // A mask that came from a socket address carries a length and must be zero.
  sockaddr_in maskRecord{};
  maskRecord.sin_family = AF_INET;
  inet_pton(AF_INET, "255.0.0.0", &maskRecord.sin_addr);
  QNIPNetwork network("0.0.0.0", int64_t{8});
  network.setMask(
      QNIPAddress::ipAddressWithSockAddr(reinterpret_cast<const sockaddr*>(&maskRecord)));
  EXPECT_FALSE(network.isDefault());
  maskRecord.sin_addr.s_addr = 0;
  network.setMask(
      QNIPAddress::ipAddressWithSockAddr(reinterpret_cast<const sockaddr*>(&maskRecord)));
  EXPECT_TRUE(network.isDefault());

  // A mask built from raw bytes is no socket address: its length is zero, so only the network's
  // own address decides.
  const uint8_t maskBytes[] = {255, 0, 0, 0};
  const auto rawMask = QNIPAddress::ipAddressWithAddressBytes(maskBytes, 4);
  ASSERT_TRUE(rawMask);
  EXPECT_EQ(rawMask->sockAddrLength(), 0);
  EXPECT_EQ(rawMask->address(), "255.0.0.0");
  network.setMask(rawMask);
  EXPECT_TRUE(network.isDefault());
  QNIPNetwork notDefault("10.0.0.0", int64_t{8});
  notDefault.setMask(rawMask);
  EXPECT_FALSE(notDefault.isDefault());
}

TEST(QNIPNetworkTest, CountsTheOneBitsOfAnIPv6Netmask) {
  // Fills the leading bytes of a mask; the value-initialised rest stays zero. At most 16 bytes may
  // be passed, since memcpy does not check the size of sin6_addr.
  auto maskOf = [](std::vector<uint8_t> bytes) {
    sockaddr_in6 mask{};
    mask.sin6_family = AF_INET6;
    std::memcpy(&mask.sin6_addr, bytes.data(), bytes.size());
    return mask;
  };
  QNIPNetwork network("fe80::", int64_t{10});
  const sockaddr_in6 sixtyFour = maskOf({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff});
  network.setPrefixAsSockAddr(&sixtyFour);
  EXPECT_EQ(network.prefix(), 64);
  const sockaddr_in6 partial = maskOf({0xff, 0xfe});
  network.setPrefixAsSockAddr(&partial);
  EXPECT_EQ(network.prefix(), 15);
  // Zero bytes do not end the count.
  const sockaddr_in6 holes = maskOf({0xff, 0x00, 0xc0});
  network.setPrefixAsSockAddr(&holes);
  // 0xff gives 8 ones, 0x00 none and 0xc0 two, which makes 10.
  EXPECT_EQ(network.prefix(), 10);
  // 0x81 is 10000001 in binary: a one that follows a zero within the same byte fits no prefix, so
  // the result is -1.
  const sockaddr_in6 odd = maskOf({0xff, 0x81});
  network.setPrefixAsSockAddr(&odd);
  EXPECT_EQ(network.prefix(), -1);
  // Passing 0 as the second argument makes the same mask count as prefix 0, and a null mask gives
  // -1.
  network.setPrefixAsSockAddr(&sixtyFour, 0);
  EXPECT_EQ(network.prefix(), 0);
  network.setPrefixAsSockAddr(nullptr);
  EXPECT_EQ(network.prefix(), -1);
}

TEST(QNIPNetworkTest, SocketAddressNetworkHasNoMaskYet) {
  sockaddr_in record{};
  record.sin_family = AF_INET;
  record.sin_port = htons(80);
  inet_pton(AF_INET, "192.0.2.7", &record.sin_addr);
  const auto network = QNIPNetwork::networkWithSockAddr(reinterpret_cast<const sockaddr*>(&record));
  EXPECT_EQ(network->ipVersion(), 4);
  EXPECT_EQ(network->prefix(), -1);
  EXPECT_EQ(network->mask(), std::nullopt);
  // With neither mask nor prefix, both forms are the bare address with no slash; the port is left
  // out.
  EXPECT_EQ(network->addressAndMask(), "192.0.2.7");
  EXPECT_EQ(network->shortAddressAndMask(), "192.0.2.7");
}

TEST(QNIPNetworkTest, EqualsAddressesByTextWhateverTheMask) {
  const QNIPNetwork a("10.0.0.1", int64_t{8});
  const QNIPNetwork b("10.0.0.1", "255.255.255.255");
  const QNIPAddress plain("10.0.0.1");
  // Equality looks at the address text alone and holds in both directions between network and
  // plain address, so the hash must ignore mask and prefix as well.
  EXPECT_TRUE(a.isEqual(b));
  EXPECT_TRUE(a.isEqual(plain));
  EXPECT_TRUE(plain.isEqual(a));
  EXPECT_EQ(a.hash(), plain.hash());
  EXPECT_FALSE(a.isEqual(QNIPNetwork("10.0.0.2", int64_t{8})));
}

TEST(QNIPNetworkTest, SharesAGivenMaskButCopiesOwnTheirs) {
  auto mask = QNIPAddress::ipAddressWithAddress("255.255.0.0");
  QNIPNetwork network("10.0.0.0", int64_t{8});
  network.setMask(mask);
  // Compares pointers: the network holds the caller's object itself and not a copy of it.
  EXPECT_EQ(network.ipv4Mask(), mask);

  QNIPNetwork copy = network;
  copy.setAddress("10.0.0.0", "255.0.0.0");
  EXPECT_EQ(network.mask(), "255.255.0.0");
  EXPECT_EQ(copy.mask(), "255.0.0.0");
}

TEST(QNIPNetworkTest, BuildsOnSeveralThreadsAtOnce) {
  std::vector<std::thread> threads;
  // Starts at -2, since -1 already means no prefix, so a slot left unwritten would show. The
  // vector is not resized while the threads run and each thread writes its own slot, so no lock is
  // needed.
  std::vector<int64_t> prefixes(8, -2);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back(
        [i, &prefixes] { prefixes[i] = QNIPNetwork("10.0.0.0", "255.255.255.0").prefix(); });
  }
  for (auto& thread : threads) thread.join();
  for (const int64_t prefix : prefixes) EXPECT_EQ(prefix, 24);
}

}  // namespace
