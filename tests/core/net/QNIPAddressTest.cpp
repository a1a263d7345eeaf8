/*
 * Checks an address class through its text, socket-address and raw-byte factories, reading back
 * version, text, hash, record and reverse-lookup name. Unusable text or socket records still lead
 * to an object, which reports version 0, whereas unusable raw bytes give a null pointer. Two
 * helpers build the kernel records, with ports converted to network order. The cases share no
 * objects, so they can run in any order.
 */
#include "QNIPAddress.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/un.h>

#include <cstring>

namespace {

// Uses EXPECT_EQ because googletest's ASSERT macros need a function returning void; after a failed
// parse the record is still returned and the test goes on.
sockaddr_in ipv4SockAddr(const char* text, uint16_t port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  EXPECT_EQ(inet_pton(AF_INET, text, &in.sin_addr), 1);
  return in;
}

sockaddr_in6 ipv6SockAddr(const char* text, uint16_t port, uint32_t scope) {
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(port);
  in6.sin6_scope_id = scope;
  // A flow value other than zero lets the byte comparison in SocketAddressesAreCopiedWhole notice
  // a copy that leaves this field out.
  in6.sin6_flowinfo = htonl(0x12345);
  EXPECT_EQ(inet_pton(AF_INET6, text, &in6.sin6_addr), 1);
  return in6;
}

const sockaddr* asSockAddr(const void* p) { return static_cast<const sockaddr*>(p); }

}  // namespace

TEST(QNIPAddress, ParsesTextForms) {
  struct Case {
    std::optional<std::string_view> input;
    int64_t version;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"127.94.0.1", 4, "127.94.0.1"},
      {"127.0.0.1", 4, "127.0.0.1"},
      {"0xff000000", 4, "255.0.0.0"},
      {"ff000000", 4, "255.0.0.0"},
      {"7f000001", 4, "127.0.0.1"},
      {"0x1.2.3.45", 4, "1.2.3.45"},
      {"0xFF000000", 0, std::nullopt},
      {"FF000000", 0, std::nullopt},
      {"fe80::1", 6, "fe80::1"},
      {"FE80:0:0:0:0:0:0:1", 6, "fe80::1"},
      {"::1", 6, "::1"},
      {"::ffff:1.2.3.4", 6, "::ffff:1.2.3.4"},
      {"fe80::1%en0", 0, std::nullopt},
      {"[::1]", 0, std::nullopt},
      {"127.0.0.1:80", 0, std::nullopt},
      {" 127.0.0.1", 0, std::nullopt},
      {"127.0.0.1 ", 0, std::nullopt},
      {"1.2.3", 0, std::nullopt},
      {"1.2.3.256", 0, std::nullopt},
      {std::string_view("1.2.3.4\0x", 9), 0, std::nullopt},
      {"", 0, std::nullopt},
      {std::nullopt, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string label(c.input.value_or("<absent>"));
    const auto address = QNIPAddress::ipAddressWithAddress(c.input);
    // Absent or bad text still gives an object, and the lines below dereference it, so a null
    // pointer must end the test here.
    ASSERT_NE(address, nullptr) << label;
    EXPECT_EQ(address->ipVersion(), c.version) << label;
    EXPECT_EQ(address->isValid(), c.version != 0) << label;
    EXPECT_EQ(address->address(), c.text) << label;
    EXPECT_EQ(address->description(), c.text) << label;
    if (c.version == 0) {
      EXPECT_EQ(address->hash(), 0u) << label;
      EXPECT_FALSE(address->arpaAddress().has_value()) << label;
    }
  }
}

TEST(QNIPAddress, HexFormatToDecimal) {
  const std::pair<const char*, const char*> cases[] = {
      {"0xff000000", "255.0.0.0"}, {"0xffffff00", "255.255.255.0"}, {"ffffff00", "255.255.255.0"},
      {"7f000001", "127.0.0.1"},   {"0xFF000000", "FF000000"},      {"0x1.2.3.45", "1.2.3.45"},
      {"127.0.0.1", "127.0.0.1"},  {"0Xff000000", "0Xff000000"},    {"0xff00000", "0xff00000"},
      {"00000000", "0.0.0.0"},     {"ffffffff", "255.255.255.255"}, {"fe80::1", "fe80::1"},
  };
  for (const auto& [input, expected] : cases)
    EXPECT_EQ(QNIPAddress::hexFormatToDecimal(input), expected) << input;
}

TEST(QNIPAddress, IsValidAddressByVersion) {
  EXPECT_TRUE(QNIPAddress::isValidAddress("0xffffff00", 4));
  EXPECT_TRUE(QNIPAddress::isValidAddress("10.0.0.1", 4));
  EXPECT_FALSE(QNIPAddress::isValidAddress("10.0.0.1", 6));
  EXPECT_TRUE(QNIPAddress::isValidAddress("::", 6));
  EXPECT_FALSE(QNIPAddress::isValidAddress("::", 4));
  EXPECT_FALSE(QNIPAddress::isValidAddress("10.0.0.1", 5));
  EXPECT_FALSE(QNIPAddress::isValidAddress(std::nullopt, 4));
}

TEST(QNIPAddress, EqualityAndHashGoByText) {
  const auto a = QNIPAddress::ipAddressWithAddress("0xff000000");
  const auto b = QNIPAddress::ipAddressWithAddress("255.0.0.0");
  EXPECT_TRUE(a->isEqualToIPAddress(b.get()));
  EXPECT_TRUE(a->isEqual(*b));
  EXPECT_EQ(a->hash(), b->hash());

  const auto mapped = QNIPAddress::ipAddressWithAddress("::ffff:1.2.3.4");
  const auto plain = QNIPAddress::ipAddressWithAddress("1.2.3.4");
  EXPECT_FALSE(mapped->isEqual(*plain));
  EXPECT_FALSE(plain->isEqual(*mapped));

  const auto invalid = QNIPAddress::ipAddressWithAddress("nope");
  const auto otherInvalid = QNIPAddress::ipAddressWithAddress("");
  // isEqual accepts the same object even when invalid, while isEqualToIPAddress compares texts and
  // an invalid address has none. Two separate invalid objects are therefore unequal, although both
  // hash to 0.
  EXPECT_TRUE(invalid->isEqual(invalid.get()));
  EXPECT_FALSE(invalid->isEqualToIPAddress(invalid.get()));
  EXPECT_FALSE(invalid->isEqual(*otherInvalid));
  EXPECT_FALSE(a->isEqual(nullptr));
  EXPECT_FALSE(a->isEqualToIPAddress(nullptr));

  // Port, scope and flow information take no part.
  const sockaddr_in p1 = ipv4SockAddr("10.1.2.3", 80);
  const sockaddr_in p2 = ipv4SockAddr("10.1.2.3", 8080);
  const auto s1 = QNIPAddress::ipAddressWithSockAddr(asSockAddr(&p1));
  const auto s2 = QNIPAddress::ipAddressWithSockAddr(asSockAddr(&p2));
  EXPECT_TRUE(s1->isEqual(*s2));
  EXPECT_EQ(s1->hash(), s2->hash());
  EXPECT_TRUE(s1->isEqual(*QNIPAddress::ipAddressWithAddress("10.1.2.3")));
  const sockaddr_in6 q1 = ipv6SockAddr("fe80::1", 1, 3);
  const sockaddr_in6 q2 = ipv6SockAddr("fe80::1", 2, 4);
  EXPECT_TRUE(QNIPAddress(asSockAddr(&q1)).isEqual(QNIPAddress(asSockAddr(&q2))));
}

TEST(QNIPAddress, SocketAddressesAreCopiedWhole) {
  const sockaddr_in in = ipv4SockAddr("192.168.7.9", 986);
  QNIPAddress v4(asSockAddr(&in));
  EXPECT_EQ(v4.ipVersion(), 4);
  EXPECT_EQ(v4.address(), "192.168.7.9");
  EXPECT_EQ(v4.sockAddrLength(), sizeof(sockaddr_in));
  // The comparison takes in port and padding too; it works because the helper zeroes the record
  // before filling it.
  EXPECT_EQ(std::memcmp(v4.getSockAddr(), &in, sizeof in), 0);

  const sockaddr_in6 in6 = ipv6SockAddr("2001:db8::5", 443, 7);
  QNIPAddress v6(asSockAddr(&in6));
  EXPECT_EQ(v6.ipVersion(), 6);
  EXPECT_EQ(v6.address(), "2001:db8::5");
  EXPECT_EQ(v6.sockAddrLength(), sizeof(sockaddr_in6));
  EXPECT_EQ(std::memcmp(v6.getSockAddr(), &in6, sizeof in6), 0);

  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  EXPECT_EQ(QNIPAddress(asSockAddr(&local)).ipVersion(), 0);
  EXPECT_EQ(QNIPAddress(static_cast<const sockaddr*>(nullptr)).ipVersion(), 0);
}

TEST(QNIPAddress, TextFillsOnlyTheAddressField) {
  const auto v4 = QNIPAddress::ipAddressWithAddress("127.94.0.1");
  const auto* in = reinterpret_cast<const sockaddr_in*>(v4->getSockAddr());
  // Parsing text fills in the address bytes but not the family, so the record alone cannot tell
  // the versions apart; ipVersion() does that.
  EXPECT_EQ(in->sin_family, 0);
  EXPECT_EQ(in->sin_port, 0);
  EXPECT_EQ(v4->sockAddrLength(), 0) << "raw bytes carry no record length";
  EXPECT_EQ(v4->sockAddrLength(), 0);
  EXPECT_EQ(ntohl(in->sin_addr.s_addr), 0x7F5E0001u);

  const auto v6 = QNIPAddress::ipAddressWithAddress("::1");
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(v6->getSockAddr());
  EXPECT_EQ(in6->sin6_family, 0);
  EXPECT_EQ(v6->sockAddrLength(), 0);
  EXPECT_EQ(in6->sin6_addr.s6_addr[15], 1);
  EXPECT_EQ(in6->sin6_addr.s6_addr[0], 0);

  // The record is the object's own and reflects later changes.
  const sockaddr_storage* record = v4->getSockAddr();
  v4->setAddress("10.0.0.2", 4);
  EXPECT_EQ(v4->getSockAddr(), record);
  EXPECT_EQ(ntohl(reinterpret_cast<const sockaddr_in*>(record)->sin_addr.s_addr), 0x0A000002u);
}

TEST(QNIPAddress, SetAddressChangesOrInvalidates) {
  QNIPAddress address("10.0.0.1");
  address.setAddress("0xffffff00", 4);
  EXPECT_EQ(address.address(), "255.255.255.0");
  address.setAddress("fe80::2", 6);
  EXPECT_EQ(address.address(), "fe80::2");
  // A failed change does not keep the former address: fe80::2 offered as version 4 clears text and
  // version. A later good call makes the object valid again.
  address.setAddress("fe80::2", 4);
  EXPECT_EQ(address.ipVersion(), 0);
  EXPECT_FALSE(address.address().has_value());
  address.setAddress("10.0.0.1", 4);
  EXPECT_TRUE(address.isValid());
  address.setAddress("10.0.0.1", 7);
  EXPECT_EQ(address.ipVersion(), 0);
  address.setAddress("bad", 4);
  EXPECT_EQ(address.ipVersion(), 0);
}

TEST(QNIPAddress, FromAddressBytes) {
  // Twenty bytes exceed both address sizes, so the later calls also show that just the first 4 or
  // 16 are used.
  const std::vector<uint8_t> twenty = {10,  20,  30,  40,  50,  60,  70,  80,  90,  100,
                                       110, 120, 130, 140, 150, 160, 170, 180, 190, 200};
  // Too few bytes or an unknown version gives null here, unlike bad text, which gives an invalid
  // object.
  EXPECT_EQ(QNIPAddress::ipAddressWithAddressBytes(std::span(twenty).first(3), 4), nullptr);
  EXPECT_EQ(QNIPAddress::ipAddressWithAddressBytes(std::span(twenty).first(15), 6), nullptr);
  EXPECT_EQ(QNIPAddress::ipAddressWithAddressBytes(twenty, 5), nullptr);
  EXPECT_EQ(QNIPAddress::ipAddressWithAddressBytes(twenty, 0), nullptr);

  const auto v4 = QNIPAddress::ipAddressWithAddressBytes(twenty, 4);
  ASSERT_NE(v4, nullptr);
  EXPECT_EQ(v4->address(), "10.20.30.40");
  const auto* in = reinterpret_cast<const sockaddr_in*>(v4->getSockAddr());
  EXPECT_EQ(in->sin_family, AF_INET);
  EXPECT_EQ(in->sin_port, 0);
  EXPECT_EQ(v4->sockAddrLength(), 0) << "raw bytes carry no record length";

  const auto v6 = QNIPAddress::ipAddressWithAddressBytes(twenty, 6);
  ASSERT_NE(v6, nullptr);
  // Pairs of bytes form the groups: 10 and 20 are 0x0a and 0x14, giving a14 without its leading
  // zero.
  EXPECT_EQ(v6->address(), "a14:1e28:323c:4650:5a64:6e78:828c:96a0");
  EXPECT_EQ(reinterpret_cast<const sockaddr_in6*>(v6->getSockAddr())->sin6_family, AF_INET6);
  EXPECT_EQ(v6->sockAddrLength(), 0);
}

TEST(QNIPAddress, ReverseLookupNames) {
  // IPv4 names reverse the four decimal bytes; IPv6 names reverse all 32 hex digits with the zeros
  // written out, so the group 567 counts as 0567 and appears as 7.6.5.0.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"192.168.1.10", "10.1.168.192.in-addr.arpa"},
      {"0xff000000", "0.0.0.255.in-addr.arpa"},
      {"::1", "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.ip6.arpa"},
      {"2001:db8::567:89ab",
       "b.a.9.8.7.6.5.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa"},
      {"2001:db8:1234:5678:9abc:def0:1234:5678",
       "8.7.6.5.4.3.2.1.0.f.e.d.c.b.a.9.8.7.6.5.4.3.2.1.8.b.d.0.1.0.0.2.ip6.arpa"},
      {"garbage", std::nullopt},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(QNIPAddress::ipAddressWithAddress(input)->arpaAddress(), expected) << input;
  }
}

TEST(QNIPAddress, EmptyObject) {
  QNIPAddress empty;
  EXPECT_EQ(empty.ipVersion(), 0);
  EXPECT_EQ(empty.sockAddrLength(), 0);
  const auto* raw = reinterpret_cast<const uint8_t*>(empty.getSockAddr());
  for (size_t i = 0; i < sizeof(sockaddr_storage); ++i) ASSERT_EQ(raw[i], 0) << i;
}
