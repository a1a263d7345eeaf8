/*
 * Checks how a QNHost turns a name into address lists: which lookups it makes, what it keeps, and
 * in what order it gives addresses back. Most tests hand the host a fake resolver with a fixed
 * table, call the host, then compare both the addresses and the recorded resolver calls. Call
 * order within a test matters, because one lookup changes what the next call has to ask for. One
 * test goes through the system resolver instead, and the last ones exercise static text
 * conversions that need no host.
 */
#include "QNHost.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using Call = std::pair<std::string, int>;

// Answers from a fixed table and records every call, so tests can count the
// resolver calls and see which families were asked for.
class FakeResolver {
 public:
  // A second answer for the same name replaces the first, which lets a test change the result
  // between two lookups of one host.
  void answer(const std::string& name, std::vector<std::string> addresses) {
    _answers[name] = std::move(addresses);
  }
  QNHost::Resolver resolver() {
    // The returned function holds a pointer to this object, so the fake must outlive each host
    // that may still look something up. Declaring the fake before the host ensures that.
    return [this](const std::string& name, int family) -> std::optional<std::vector<std::string>> {
      // Recorded before the table is searched, so failed lookups count as calls too.
      _calls.emplace_back(name, family);
      auto found = _answers.find(name);
      if (found == _answers.end()) return std::nullopt;
      std::vector<std::string> out;
      for (const std::string& text : found->second) {
        // The family is found by parsing the text, so one answer may mix IPv4 and IPv6 entries. A
        // request with AF_UNSPEC lets every entry through.
        auto version = QNIPAddress(std::optional<std::string_view>(text)).ipVersion();
        if (family == AF_UNSPEC || (family == AF_INET && version == 4) ||
            (family == AF_INET6 && version == 6)) {
          out.push_back(text);
        }
      }
      // Like the system resolver: no address of the family is a failed call.
      if (out.empty()) return std::nullopt;
      return out;
    };
  }
  [[nodiscard]] const std::vector<Call>& calls() const { return _calls; }
  void clearCalls() { _calls.clear(); }

 private:
  std::map<std::string, std::vector<std::string>> _answers;
  std::vector<Call> _calls;
};

// An absent list and an empty one both come out as an empty vector. Tests that care about absence
// check the optional itself.
std::vector<std::string> texts(const std::optional<QNHost::AddressList>& list) {
  std::vector<std::string> out;
  if (list) {
    for (const QNIPAddress& address : *list) out.push_back(address.address().value_or("?"));
  }
  return out;
}

std::string textOf(const std::optional<QNIPAddress>& address) {
  return address ? address->address().value_or("?") : "(none)";
}

using Strings = std::vector<std::string>;

}  // namespace

TEST(QNHost, AddressLiteralsFillTheirFamilyWithoutLookup) {
  const struct {
    const char* name;
    int family;
    const char* address;
  } cases[] = {
      {"127.0.0.1", 4, "127.0.0.1"},       {"7f000001", 4, "127.0.0.1"},
      {"0x7f000001", 4, "127.0.0.1"},      {"::1", 6, "::1"},
      {"2001:DB8:0::1", 6, "2001:db8::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeResolver fake;
    auto host = QNHost::hostWithName(c.name, fake.resolver());
    ASSERT_TRUE(host);
    // The name keeps the caller's spelling, while the address is normalised: 7f000001 is read as
    // the hex bytes 7f 00 00 01, giving 127.0.0.1.
    EXPECT_EQ(host->domainName(), c.name);
    const auto& own = c.family == 4 ? host->addressesIPv4() : host->addressesIPv6();
    EXPECT_EQ(texts(own), Strings{c.address});
    // These getters only report what is already held, which is why the call list must still be
    // empty on the next line.
    EXPECT_FALSE(c.family == 4 ? host->ipv6Addresses() : host->ipv4Addresses());
    EXPECT_TRUE(fake.calls().empty());

    // address() first asks for the other family, once, then gives the literal.
    EXPECT_EQ(textOf(host->address()), c.address);
    EXPECT_EQ(fake.calls(), (std::vector<Call>{{c.name, c.family == 4 ? AF_INET6 : AF_INET}}));
  }
}

TEST(QNHost, NamesAreEncodedAtConstruction) {
  FakeResolver fake;
  const struct {
    const char* name;
    const char* domainName;
  } cases[] = {
      {"b\u00FCcher.example", "xn--bcher-kva.example"},
      {"j\u00FCrgen@b\u00FCcher.example", "xn--jrgen-kva@xn--bcher-kva.example"},
      {"localhost", "localhost"},
      {" 127.0.0.1", "127.0.0.1"},  // not a literal, but the blank is dropped
  };
  for (const auto& c : cases) {
    auto host = QNHost::hostWithName(c.name, fake.resolver());
    ASSERT_TRUE(host) << c.name;
    EXPECT_EQ(host->domainName(), c.domainName);
    EXPECT_FALSE(host->ipv4Addresses());
    EXPECT_FALSE(host->ipv6Addresses());
  }
  EXPECT_TRUE(fake.calls().empty());
  // The byte C3 opens a two-byte UTF-8 sequence that never gets its second byte, so no host is
  // made.
  EXPECT_EQ(QNHost::hostWithName("bad\xC3", fake.resolver()), nullptr);
}

TEST(QNHost, FirstLookupAsksForBothFamiliesThenOnlyForTheMissingOne) {
  FakeResolver fake;
  fake.answer("v4only.example", {"192.0.2.1", "192.0.2.2"});
  auto host = QNHost::hostWithName("v4only.example", fake.resolver());

  EXPECT_EQ(texts(host->addresses()), (Strings{"192.0.2.1", "192.0.2.2"}));
  EXPECT_EQ(fake.calls(), (std::vector<Call>{{"v4only.example", AF_UNSPEC}}));
  EXPECT_FALSE(host->ipv6Addresses());
  // A failed IPv6 lookup is not remembered, so each round asks for that family once more, while
  // the IPv4 list is reused.
  for (int round = 0; round < 3; ++round) {
    fake.clearCalls();
    EXPECT_EQ(texts(host->addresses()), (Strings{"192.0.2.1", "192.0.2.2"}));
    EXPECT_EQ(fake.calls(), (std::vector<Call>{{"v4only.example", AF_INET6}}));
  }

  // Once the missing family turns up, it is kept and nothing is asked again.
  fake.answer("v4only.example", {"192.0.2.9", "2001:db8::1"});
  fake.clearCalls();
  EXPECT_EQ(texts(host->addresses()), (Strings{"192.0.2.1", "192.0.2.2", "2001:db8::1"}));
  fake.clearCalls();
  EXPECT_EQ(texts(host->addresses()), (Strings{"192.0.2.1", "192.0.2.2", "2001:db8::1"}));
  EXPECT_EQ(textOf(host->address()), "192.0.2.1");
  EXPECT_EQ(texts(host->addressesIPv6()), Strings{"2001:db8::1"});
  EXPECT_TRUE(fake.calls().empty());
}

TEST(QNHost, FamilyListsLookUpOnlyWhenAbsent) {
  FakeResolver fake;
  fake.answer("v6only.example", {"2001:db8::7"});
  auto host = QNHost::hostWithName("v6only.example", fake.resolver());

  EXPECT_FALSE(host->addressesIPv4());
  EXPECT_FALSE(host->addressesIPv4());
  EXPECT_EQ(texts(host->addressesIPv6()), Strings{"2001:db8::7"});
  EXPECT_EQ(texts(host->addressesIPv6()), Strings{"2001:db8::7"});
  // Two AF_INET entries come from the two failed IPv4 calls, but only one AF_INET6 entry, since
  // the second IPv6 call finds the kept list.
  EXPECT_EQ(fake.calls(), (std::vector<Call>{{"v6only.example", AF_INET},
                                             {"v6only.example", AF_INET},
                                             {"v6only.example", AF_INET6}}));
  fake.clearCalls();
  EXPECT_EQ(textOf(host->address()), "2001:db8::7");
  EXPECT_EQ(fake.calls(), (std::vector<Call>{{"v6only.example", AF_INET}}));
}

TEST(QNHost, UnknownNameIsAskedAgainEveryTime) {
  FakeResolver fake;
  auto host = QNHost::hostWithName("nowhere.example", fake.resolver());
  EXPECT_FALSE(host->addresses());
  EXPECT_FALSE(host->address());
  EXPECT_FALSE(host->randomAddress());
  // One call for each of the three getters above. With neither family known, each asks for both at
  // once.
  EXPECT_EQ(fake.calls(), (std::vector<Call>(3, {"nowhere.example", AF_UNSPEC})));
}

TEST(QNHost, RepeatedResultsAreKeptOnceInResolverOrder) {
  FakeResolver fake;
  // One entry per socket type, and the same IPv6 address in two spellings.
  fake.answer("dup.example", {"192.0.2.5", "192.0.2.5", "192.0.2.5", "2001:db8::1",
                              "2001:DB8:0:0::1", "192.0.2.3", "2001:db8::1", "192.0.2.5"});
  auto host = QNHost::hostWithName("dup.example", fake.resolver());
  // Eight answers shrink to three. Within a family the first appearance sets the place, so .5
  // stays ahead of .3, and IPv4 comes before IPv6 although 2001:db8::1 was answered before
  // 192.0.2.3.
  EXPECT_EQ(texts(host->addresses()), (Strings{"192.0.2.5", "192.0.2.3", "2001:db8::1"}));
  EXPECT_EQ(texts(host->ipv4Addresses()), (Strings{"192.0.2.5", "192.0.2.3"}));
  EXPECT_EQ(texts(host->ipv6Addresses()), Strings{"2001:db8::1"});
  // The second argument is the IP version, 4 or 6, not an AF_ constant as in the resolver.
  EXPECT_EQ(texts(host->_dnsLookup("dup.example", 6)), Strings{"2001:db8::1"});
}

TEST(QNHost, RandomAddressPrefersIPv4) {
  FakeResolver fake;
  fake.answer("both.example", {"2001:db8::1", "192.0.2.1", "192.0.2.2"});
  fake.answer("v6.example", {"2001:db8::1", "2001:db8::2"});
  auto both = QNHost::hostWithName("both.example", fake.resolver());
  auto v6 = QNHost::hostWithName("v6.example", fake.resolver());
  std::set<std::string> fromBoth, fromV6;
  // Enough draws to see both candidates: if each is equally likely, missing one has a chance of 2
  // in 2^200.
  for (int i = 0; i < 200; ++i) {
    fromBoth.insert(textOf(both->randomAddress()));
    fromV6.insert(textOf(v6->randomAddress()));
  }
  EXPECT_EQ(fromBoth, (std::set<std::string>{"192.0.2.1", "192.0.2.2"}));
  EXPECT_EQ(fromV6, (std::set<std::string>{"2001:db8::1", "2001:db8::2"}));
  // IPv4 wins here as well, even though the table lists the IPv6 address first.
  EXPECT_EQ(textOf(both->address()), "192.0.2.1");
}

TEST(QNHost, ResolvesLocalhostThroughTheSystem) {
  auto host = QNHost::hostWithName("localhost");
  ASSERT_TRUE(host);
  auto all = texts(host->addresses());
  EXPECT_NE(std::find(all.begin(), all.end(), "127.0.0.1"), all.end())
      << testing::PrintToString(all);
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), all.size()) << "duplicates";
  EXPECT_EQ(textOf(host->address()), "127.0.0.1");

  // The system answers once per socket type; the host keeps each address once.
  auto raw = QNHost::systemResolver("localhost", AF_INET);
  ASSERT_TRUE(raw);
  EXPECT_NE(std::find(raw->begin(), raw->end(), "127.0.0.1"), raw->end());
  // The length 18 counts 9 letters, the zero byte and the 8 characters of ".invalid". Read as a C
  // string, the name would end at localhost and resolve, so the call has to fail instead.
  EXPECT_FALSE(QNHost::systemResolver(std::string("localhost\0.invalid", 18), AF_UNSPEC));
}

TEST(QNHost, CountsCodePointsNotCodeUnits) {
  // Starts at a value no case yields, so a count left unwritten would show.
  std::size_t count = 99;
  // The text is 1 + 4 + 2 = 7 bytes in UTF-8 and four units in UTF-16, but three code points.
  EXPECT_EQ(QNHost::longCharactersWithCount(&count, "a\U0001F600\u00FC"), U"a\U0001F600\u00FC");
  EXPECT_EQ(count, 3u);
  // These bytes spell the surrogate U+D800, which UTF-8 does not allow. The failure also resets
  // the count from 3 to 0.
  EXPECT_EQ(QNHost::longCharactersWithCount(&count, "\xED\xA0\x80"), std::nullopt);
  EXPECT_EQ(count, 0u);
}

// The specified names of the conversions on the host, second names included.
TEST(QNHost, OffersTheNameConversionsUnderItsOwnNames) {
  EXPECT_EQ(QNHost::IDNAEncodedString("b\u00FCcher.example"), "xn--bcher-kva.example");
  EXPECT_EQ(QNHost::IDNAEncodeName("b\u00FCcher.example"), "xn--bcher-kva.example");
  EXPECT_EQ(QNHost::IDNADecodedString("xn--bcher-kva.example"), "b\u00FCcher.example");
  EXPECT_EQ(QNHost::IDNADecodeName("xn--bcher-kva.example"), "b\u00FCcher.example");
  // Plain Punycode works on a single label and carries no "xn--" prefix, unlike the IDNA forms
  // above.
  EXPECT_EQ(QNHost::punycodeEncodedString("b\u00FCcher"), "bcher-kva");
  EXPECT_EQ(QNHost::punycodeDecodedString("bcher-kva"), "b\u00FCcher");
  EXPECT_EQ(QNHost::IDNAEncodedString("bad\xFF"), std::nullopt);
}
