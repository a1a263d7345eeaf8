#include "QNEtherAddress.h"

#include <gtest/gtest.h>

#include <net/if.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(QNEtherAddressTest, ParsesAndPrintsLowerCase) {
  struct Case {
    const char* text;
    const char* printed;
  };
  const Case cases[] = {
      {"02:1a:2b:3c:4d:5e", "02:1a:2b:3c:4d:5e"},
      {"02:1A:2B:3C:4D:5E", "02:1a:2b:3c:4d:5e"},
      {"0:1c:42:0:0:8", "00:1c:42:00:00:08"},
      {"ff:ff:ff:ff:ff:ff", "ff:ff:ff:ff:ff:ff"},
      {"00:00:00:00:00:00", "00:00:00:00:00:00"},
      // Texts of another form read as no address.
      {"02:1a:2b:3c:4d", "00:00:00:00:00:00"},
      {"02-1a-2b-3c-4d-5e", "00:00:00:00:00:00"},
      {"02:1a:2b:3c:4d:5g", "00:00:00:00:00:00"},
      {"123:1a:2b:3c:4d:5e", "00:00:00:00:00:00"},
      {"", "00:00:00:00:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(QNEtherAddress(c.text).address(), c.printed);
    EXPECT_EQ(QNEtherAddress::etherAddressWithAddress(c.text)->address(), c.printed);
  }
  EXPECT_EQ(QNEtherAddress().address(), "00:00:00:00:00:00");
  EXPECT_EQ(QNEtherAddress(std::string_view("02:1a:2b:3c:4d:5e\0", 18)).address(),
            "00:00:00:00:00:00");

  const QNEtherAddress parsed("0:1c:42:0:0:8");
  const std::array<uint8_t, 6> expected = {0x00, 0x1c, 0x42, 0x00, 0x00, 0x08};
  EXPECT_EQ(parsed.bytes(), expected);

  // A rejected text replaces an earlier address.
  QNEtherAddress changed("02:1a:2b:3c:4d:5e");
  changed.setAddress("nonsense");
  EXPECT_EQ(changed.address(), "00:00:00:00:00:00");
}

TEST(QNEtherAddressTest, UnknownAndLoopbackInterfacesHaveNoAddress) {
  EXPECT_EQ(QNEtherAddress::etherAddressForInterface(std::nullopt), nullptr);
  EXPECT_EQ(QNEtherAddress::etherAddressForInterface("no-such-if0"), nullptr);
  EXPECT_EQ(QNEtherAddress::etherAddressForInterface(""), nullptr);
  EXPECT_EQ(QNEtherAddress::etherAddressForInterface(std::string(IFNAMSIZ + 4, 'x')), nullptr);
  EXPECT_EQ(QNEtherAddress::etherAddressForInterface("lo"), nullptr);
}

int runIp(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  std::string program = "ip";
  argv.push_back(program.data());
  std::vector<std::string> copies = arguments;
  for (std::string& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "ip", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs `body` on a thread of its own in a fresh network namespace (a network
// namespace belongs to one thread, and children it starts inherit it), so the
// host's interfaces are neither seen nor touched.
template <typename Body>
void inPrivateNetworkNamespace(Body body) {
  bool entered = false;
  std::thread thread([&] {
    if (unshare(CLONE_NEWNET) != 0) return;
    entered = true;
    body();
  });
  thread.join();
  if (!entered) GTEST_SKIP() << "cannot make a network namespace (needs root)";
}

TEST(QNEtherAddressTest, ReadsInterfacesOfTheKernel) {
  inPrivateNetworkNamespace([] {
    // Only the loopback interface, whose address is all zero.
    EXPECT_EQ(QNEtherAddress::etherAddressWithFirstInterface(), nullptr);

    ASSERT_EQ(runIp({"link", "add", "qa0", "address", "02:1a:2b:3c:4d:5e", "type", "veth", "peer",
                     "name", "qb0", "address", "0a:00:00:00:00:07"}),
              0);
    const auto a = QNEtherAddress::etherAddressForInterface("qa0");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->address(), "02:1a:2b:3c:4d:5e");
    const auto b = QNEtherAddress::etherAddressForInterface("qb0");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->address(), "0a:00:00:00:00:07");

    // The first interface after loopback in the system's order wins.
    const auto first = QNEtherAddress::etherAddressWithFirstInterface();
    ASSERT_NE(first, nullptr);
    const bool qaFirst = if_nametoindex("qa0") < if_nametoindex("qb0");
    EXPECT_EQ(first->address(), qaFirst ? a->address() : b->address());

    // A tunnel without a hardware address is passed over.
    if (runIp({"tuntap", "add", "mode", "tun", "qt0"}) == 0) {
      EXPECT_EQ(QNEtherAddress::etherAddressForInterface("qt0"), nullptr);
    }
  });
}

}  // namespace
