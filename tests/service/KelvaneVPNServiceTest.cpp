// ctest-labels: concurrency
#include "KelvaneVPNService.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "QNEtherAddress.h"
#include "QNIPAddress.h"
#include "QNIPNetwork.h"
#include "QNLog.h"
#include "QNLumetraIPC.h"
#include "QNMervaxXMLRPCServer.h"
#include "QNTestSupport.h"
#include "QNUniqueFd.h"
#include "fakes/FakeProcessRunner.h"
#include "fakes/FakeSystemServices.h"

namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

std::string fixture(const std::string& name) {
  return QNTest::readFile(QNTest::sourceDir() + "/tests/fixtures/ifconfig/" + name);
}

// The interface command, faked: a listing call ("<path> NAME") prints the
// listing set for NAME (the usual complaint, status 1, for an unknown one);
// any other call exits with `exitStatusOfChanges`. Every argument list is
// recorded, as "arg|arg|...|".
class FakeInterfaceCommand {
 public:
  static constexpr const char* kPath = "/fake/kelvane-ifconfig";

  // With `gated`, a removal waits (up to ten seconds) until openGate().
  explicit FakeInterfaceCommand(int exitStatusOfChanges = 0, bool gated = false)
      : _runner(std::make_shared<FakeProcessRunner>()) {
    _runner->setDefaultResult(exitStatusOfChanges);
    _runner->setResult({kPath, "nosuch0"}, 1, fixture("nosuch0.txt"));
    if (gated) {
      _runner->setHook([this](const QNSpawnOptions& options) {
        if (options.arguments.size() < 3 || options.arguments[2] != "-alias") return;
        std::unique_lock lock(_gateMutex);
        _gateReached = true;
        _gateChanged.notify_all();
        _gateChanged.wait_for(lock, 10s, [this] { return _gateOpen; });
      });
    }
  }
  [[nodiscard]] std::string path() const { return kPath; }
  [[nodiscard]] std::shared_ptr<FakeProcessRunner> runner() const { return _runner; }
  void setListing(const std::string& interfaceName, const std::string& content) const {
    _runner->setResult({kPath, interfaceName}, 0, content);
  }
  // Waits (up to ten seconds) until a removal is held at the gate.
  [[nodiscard]] bool gateReached() {
    std::unique_lock lock(_gateMutex);
    return _gateChanged.wait_for(lock, 10s, [this] { return _gateReached; });
  }
  void openGate() {
    {
      std::lock_guard lock(_gateMutex);
      _gateOpen = true;
    }
    _gateChanged.notify_all();
  }
  [[nodiscard]] Lines calls() const {
    Lines lines;
    for (const QNSpawnOptions& options : _runner->spawns()) {
      // Output and error on one pipe, as for every run of the command.
      EXPECT_TRUE(options.captureOutput);
      EXPECT_FALSE(options.detached);
      std::string line;
      for (size_t i = 1; i < options.arguments.size(); ++i) line += options.arguments[i] + "|";
      lines.push_back(line);
    }
    return lines;
  }

 private:
  const std::shared_ptr<FakeProcessRunner> _runner;
  std::mutex _gateMutex;
  std::condition_variable _gateChanged;
  bool _gateOpen = false;
  bool _gateReached = false;
};

const std::string kAddAlias = "lo0|alias|127.94.0.1|netmask|255.255.255.255|";
const std::string kRemoveAlias = "lo0|-alias|127.94.0.1|";

// ---- The program runner ----

TEST(KelvaneVPNServiceTest, RunTaskCollectsBothStreamsAsLines) {
  struct Case {
    const char* script;
    int32_t status;
    Lines lines;
  };
  const Case cases[] = {
      {"printf 'a\\nb\\n'; printf 'err\\n' >&2", 0, {"a", "b", "err", ""}},
      {"printf 'no final feed'", 0, {"no final feed"}},
      {"printf 'crlf\\r\\n\\n'", 0, {"crlf\r", "", ""}},
      {"true", 0, {""}},
      {"printf 'caf\\303\\251\\n'; exit 3", 3, {"caf\u00e9", ""}},
      {"printf 'bad \\377\\n'; exit 4", 4, {}},
      {"kill -9 $$", 137, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Lines lines = {"left over"};
    EXPECT_EQ(KelvaneVPNService::runTask("/bin/sh", Lines{"-c", c.script}, &lines, std::nullopt),
              c.status);
    if (c.status == 137) continue;  // a killed shell prints nothing we rely on
    EXPECT_EQ(lines, c.lines);
  }
}

TEST(KelvaneVPNServiceTest, RunTaskPassesArgumentsWithoutAShell) {
  QNTest::TempDir dir;
  Lines lines;
  const std::string tricky = "$(touch " + dir.file("x") + "); echo `id` | cat > " + dir.file("y");
  EXPECT_EQ(KelvaneVPNService::runTask("/bin/echo", Lines{tricky, "*"}, &lines, std::nullopt), 0);
  EXPECT_EQ(lines, (Lines{tricky + " *", ""}));
  EXPECT_NE(::access(dir.file("x").c_str(), F_OK), 0);
  EXPECT_NE(::access(dir.file("y").c_str(), F_OK), 0);

  // No argument list at all.
  EXPECT_EQ(KelvaneVPNService::runTask("/bin/echo", std::nullopt, &lines, std::nullopt), 0);
  EXPECT_EQ(lines, (Lines{"", ""}));
}

TEST(KelvaneVPNServiceTest, RunTaskUsesTheWorkingDirectory) {
  QNTest::TempDir dir;
  char resolved[PATH_MAX];
  ASSERT_NE(::realpath(dir.path().c_str(), resolved), nullptr);
  Lines lines;
  EXPECT_EQ(KelvaneVPNService::runTask("/bin/pwd", Lines{"-P"}, &lines, dir.path()), 0);
  EXPECT_EQ(lines, (Lines{resolved, ""}));
  EXPECT_NE(KelvaneVPNService::runTask("/bin/pwd", Lines{}, &lines, dir.file("missing")), 0);
}

TEST(KelvaneVPNServiceTest, RunTaskReportsAProgramThatCannotStart) {
  Lines lines = {"left over"};
  EXPECT_EQ(KelvaneVPNService::runTask("/nonexistent/program", Lines{"x"}, &lines, std::nullopt),
            -1);
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(KelvaneVPNService::runTask("", Lines{}), -1);
  EXPECT_EQ(KelvaneVPNService::runTask("/bin/false", Lines{}), 1);
}

TEST(KelvaneVPNServiceTest, RunTaskLeaksNoDescriptorAndNoChild) {
  const std::set<int> before = QNTest::openDescriptors();
  for (int i = 0; i < 20; ++i) {
    Lines lines;
    // The shell lists its descriptors with what they point at.
    ASSERT_EQ(KelvaneVPNService::runTask(
                  "/bin/sh",
                  Lines{"-c", "for f in /proc/$$/fd/*; do echo \"${f##*/} $(readlink $f)\"; done"},
                  &lines, std::nullopt),
              0);
    std::map<std::string, std::string> targets;
    for (const std::string& line : lines) {
      const size_t space = line.find(' ');
      if (space != std::string::npos) targets[line.substr(0, space)] = line.substr(space + 1);
    }
    ASSERT_EQ(targets.count("1"), 1u);
    EXPECT_EQ(targets["1"].rfind("pipe:", 0), 0u) << targets["1"];
    EXPECT_EQ(targets["2"], targets["1"]);
    // Neither end of the output pipe reaches the child under another number.
    for (const auto& [fd, target] : targets) {
      if (fd != "1" && fd != "2") {
        EXPECT_NE(target, targets["1"]) << "descriptor " << fd;
      }
    }
  }
  EXPECT_TRUE(QNTest::descriptorsSettleTo(before))
      << testing::PrintToString(QNTest::openDescriptors());
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// ---- Reading an interface ----

TEST(KelvaneVPNServiceTest, ReadsTheLoopbackListing) {
  FakeInterfaceCommand command;
  command.setListing("lo0", fixture("lo0.txt"));
  KelvaneVPNService service(nullptr, command.runner());
  service.setInterfaceCommandPath(command.path());
  const auto map = service.getIfconfigData("lo0");
  // "inet 127.0.0.1 netmask 0xff000000" has four words: no rule takes it.
  EXPECT_TRUE(map.inet.empty());
  ASSERT_EQ(map.inet6.size(), 2u);
  EXPECT_EQ(map.inet6[0].network->shortAddressAndMask(), "::1/128");
  EXPECT_EQ(map.inet6[1].network->shortAddressAndMask(), "fe80::1/64");
  EXPECT_EQ(map.inet6[0].peer, nullptr);
  EXPECT_EQ(map.inet6[1].peer, nullptr);
  EXPECT_EQ(map.ether, nullptr);
  EXPECT_EQ(map.mtu, 16384);
  EXPECT_EQ(command.calls(), (Lines{"lo0|"}));
}

TEST(KelvaneVPNServiceTest, ReadsAnEthernetListing) {
  FakeInterfaceCommand command;
  command.setListing("en0", fixture("en0.txt"));
  KelvaneVPNService service(nullptr, command.runner());
  service.setInterfaceCommandPath(command.path());
  const auto map = service.getIfconfigData("en0");
  ASSERT_EQ(map.inet.size(), 1u);
  EXPECT_EQ(map.inet[0].network->address(), "192.168.1.23");
  EXPECT_EQ(map.inet[0].network->mask(), "255.255.255.0");
  EXPECT_EQ(map.inet[0].network->prefix(), 24);
  EXPECT_EQ(map.inet[0].peer, nullptr);
  ASSERT_EQ(map.inet6.size(), 2u);
  EXPECT_EQ(map.inet6[0].network->shortAddressAndMask(), "fe80::10a5:4b3c:d2e1:f0a9/64");
  EXPECT_EQ(map.inet6[1].network->shortAddressAndMask(), "2001:db8:1f70::5a1/64");
  ASSERT_NE(map.ether, nullptr);
  EXPECT_EQ(map.ether->address(), "3c:22:fb:0a:1b:2c");
  EXPECT_EQ(map.mtu, 1500);
}

TEST(KelvaneVPNServiceTest, ReadsAPointToPointListing) {
  FakeInterfaceCommand command;
  command.setListing("utun3", fixture("utun3.txt"));
  KelvaneVPNService service(nullptr, command.runner());
  service.setInterfaceCommandPath(command.path());
  const auto map = service.getIfconfigData("utun3");
  ASSERT_EQ(map.inet.size(), 1u);
  EXPECT_EQ(map.inet[0].network->addressAndMask(), "10.8.0.6/255.255.255.255");
  ASSERT_NE(map.inet[0].peer, nullptr);
  EXPECT_EQ(map.inet[0].peer->address(), "10.8.0.5");
  ASSERT_EQ(map.inet6.size(), 1u);
  EXPECT_EQ(map.inet6[0].network->address(), "fe80::a8bb:ccff:fedd:eeff");
  EXPECT_EQ(map.inet6[0].network->prefix(), 64);
  EXPECT_EQ(map.ether, nullptr);
  EXPECT_EQ(map.mtu, 1380);
}

TEST(KelvaneVPNServiceTest, AppliesTheFirstMatchingRuleOnly) {
  FakeInterfaceCommand command;
  command.setListing("odd0", fixture("odd0.txt"));
  KelvaneVPNService service(nullptr, command.runner());
  service.setInterfaceCommandPath(command.path());
  const auto map = service.getIfconfigData("odd0");
  // The comment is no word; the five-word line counts for nothing.
  ASSERT_EQ(map.inet.size(), 1u);
  EXPECT_EQ(map.inet[0].network->shortAddressAndMask(), "10.0.0.1/8");
  ASSERT_EQ(map.inet6.size(), 2u);
  EXPECT_EQ(map.inet6[0].network->shortAddressAndMask(), "fd00::7/48");
  EXPECT_EQ(map.inet6[1].network->shortAddressAndMask(),
            "fd00::8/56");  // digits up to the first other
  // The last two-word ether line wins; the three-word one is no ether line.
  ASSERT_NE(map.ether, nullptr);
  EXPECT_EQ(map.ether->address(), "02:1a:2b:3c:4d:5e");
  // Only four-word lines with "mtu" third set it; the last one wins.
  EXPECT_EQ(map.mtu, 9000);
}

TEST(KelvaneVPNServiceTest, UnreadableListingsGiveTheEmptyMap) {
  FakeInterfaceCommand command;
  command.setListing("bin0", fixture("bin0-not-utf8.txt"));
  KelvaneVPNService service(nullptr, command.runner());
  service.setInterfaceCommandPath(command.path());
  for (const char* name : {"nosuch0", "bin0"}) {
    SCOPED_TRACE(name);
    const auto map = service.getIfconfigData(name);
    EXPECT_TRUE(map.inet.empty());
    EXPECT_TRUE(map.inet6.empty());
    EXPECT_EQ(map.ether, nullptr);
    EXPECT_EQ(map.mtu, std::nullopt);
  }
  service.setInterfaceCommandPath(std::nullopt);
  EXPECT_TRUE(service.getIfconfigData("lo0").inet6.empty());
}

// ---- The alias ----

TEST(KelvaneVPNServiceTest, AliasCommandsFollowWhatTheListingShows) {
  struct Case {
    const char* listing;
    int changeStatus;
    bool added;
    Lines calls;  // after an add and two removals
  };
  const Case cases[] = {
      {"lo0.txt", 0, true, {"lo0|", kAddAlias, kRemoveAlias, kRemoveAlias}},
      // A four-word line does not count.
      {"lo0-alias-four-words.txt", 0, true, {"lo0|", kAddAlias, kRemoveAlias, kRemoveAlias}},
      {"lo0-alias-six-words.txt", 0, false, {"lo0|"}},
      // A failed command added nothing, so the stop has nothing to remove
      // (and must not take an address somebody else adds meanwhile).
      {"lo0.txt", 1, false, {"lo0|", kAddAlias}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.listing) + " " + std::to_string(c.changeStatus));
    FakeInterfaceCommand command(c.changeStatus);
    command.setListing("lo0", fixture(c.listing));
    KelvaneVPNService service(nullptr, command.runner());
    service.setInterfaceCommandPath(command.path());
    service.addIPAlias();
    EXPECT_EQ(service.ipAliasAdded(), c.added);
    service.removeIPAlias();
    service.removeIPAlias();
    EXPECT_EQ(service.ipAliasAdded(), c.added);  // never set back
    EXPECT_EQ(command.calls(), c.calls);
  }
}

// Without the capability to change the interface nothing used to be said, and
// the alias still looked fine, since Linux takes all of 127/8 as local.
TEST(KelvaneVPNServiceTest, AFailedAliasCommandIsLoggedWithItsReason) {
  struct Case {
    const char* change;  // "add" or "remove"
    int32_t status;
    std::string output;
    std::string reason;
  };
  const std::string denied = "kelvane-ifconfig: adding the address on lo0: Operation not permitted";
  const Case cases[] = {
      {"add", 1, "\n" + denied + "\nusage: ...\n", denied},  // the first line with words
      {"add", 1, "", "it exited with status 1"},
      {"add", 137, "", "it ended by signal 9"},
      {"add", 1, std::string(500, 'x'), std::string(200, 'x')},  // bounded
      {"add", 1, "\xff\xfe\n", "it exited with status 1"},       // not text
      {"add", -1, "", "it could not be run"},
      {"remove", 1, "kelvane-ifconfig: removing the address on lo0: No such device\n",
       "kelvane-ifconfig: removing the address on lo0: No such device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.change) + " " + std::to_string(c.status) + " " + c.output);
    FakeInterfaceCommand command;
    command.setListing("lo0", fixture("lo0.txt"));
    const bool adding = c.change == std::string("add");
    command.runner()->setResult(
        adding
            ? std::vector<std::string>{FakeInterfaceCommand::kPath, "lo0", "alias", "127.94.0.1",
                                       "netmask", "255.255.255.255"}
            : std::vector<std::string>{FakeInterfaceCommand::kPath, "lo0", "-alias", "127.94.0.1"},
        c.status, c.output);
    KelvaneVPNService service(nullptr, command.runner());
    service.setInterfaceCommandPath(command.path());
    QNLogCapture log;
    service.addIPAlias();
    service.removeIPAlias();
    const std::string line =
        std::string("Cannot ") + c.change + " the loopback alias 127.94.0.1: " + c.reason;
    EXPECT_TRUE(log.contains(QNLogPriority::Warning, line))
        << ::testing::PrintToString(log.texts());
    EXPECT_EQ(log.count(line), 1);
  }

  // No helper beside the service: said once, at the add; nothing to remove.
  KelvaneVPNService service(nullptr, std::make_shared<FakeProcessRunner>());
  service.setInterfaceCommandPath(std::nullopt);
  QNLogCapture log;
  service.addIPAlias();
  service.removeIPAlias();
  EXPECT_FALSE(service.ipAliasAdded());
  EXPECT_TRUE(log.contains(QNLogPriority::Warning,
                           "Cannot add the loopback alias 127.94.0.1: no interface command "
                           "(kelvane-ifconfig) beside the service"));
  EXPECT_EQ(log.texts().size(), 1u);
}

TEST(KelvaneVPNServiceTest, AliasTextComesFromAddress1) {
  FakeInterfaceCommand command;
  command.setListing("lo0", fixture("lo0.txt"));
  KelvaneVPNService service(nullptr, command.runner());
  service.setInterfaceCommandPath(command.path());
  service.setAddress1(QNIPAddress::ipAddressWithAddress("127.94.0.7"));
  service.addIPAlias();
  service.removeIPAlias();
  EXPECT_EQ(command.calls(), (Lines{"lo0|", "lo0|alias|127.94.0.7|netmask|255.255.255.255|",
                                    "lo0|-alias|127.94.0.7|"}));
}

TEST(KelvaneVPNServiceTest, DefaultsTouchNothing) {
  KelvaneVPNService service;
  EXPECT_EQ(service.address1()->address(), "127.94.0.1");
  EXPECT_EQ(service.address2()->address(), "127.0.0.1");
  EXPECT_EQ(service.port(), 986);
  EXPECT_EQ(service.xmlRpcServer1(), nullptr);
  EXPECT_EQ(service.xmlRpcServer2(), nullptr);
  EXPECT_EQ(service.lumetraIPC(), nullptr);
  EXPECT_FALSE(service.ipAliasAdded());
  EXPECT_EQ(service.ipcSocketPath(), "/var/run/com.mervax.NimbrelService.socket");
  // The platform's helper, found next to our own executable in the build tree.
  EXPECT_EQ(service.interfaceCommandPath(), QNTest::binDir() + "/kelvane-ifconfig");
}

// ---- Peer policy ----

TEST(KelvaneVPNServiceTest, AcceptsRootAndTheConsoleUserOnly) {
  auto system = std::make_shared<FakeSystemServices>();
  KelvaneVPNService service(system);
  system->setConsoleUser(QNConsoleUser{"alice", 1234, 1234});
  EXPECT_TRUE(service.isAcceptedPeer(0));
  EXPECT_TRUE(service.isAcceptedPeer(1234));
  EXPECT_FALSE(service.isAcceptedPeer(1000));
  // Decided at the moment of the connection.
  system->setConsoleUser(QNConsoleUser{"bob", 1000, 1000});
  EXPECT_TRUE(service.isAcceptedPeer(1000));
  EXPECT_FALSE(service.isAcceptedPeer(1234));
  system->setConsoleUser(std::nullopt);
  EXPECT_TRUE(service.isAcceptedPeer(0));
  EXPECT_FALSE(service.isAcceptedPeer(1000));
}

// ---- Lifecycle ----

// The runs below serve on 127.0.0.1 only, so that is the alias they keep.
const std::string kAddRunAlias = "lo0|alias|127.0.0.1|netmask|255.255.255.255|";
const std::string kRemoveRunAlias = "lo0|-alias|127.0.0.1|";

// A service wired to loopback, a fake interface command and a socket in a
// temporary folder, started on a thread of its own.
class ServiceRun {
 public:
  explicit ServiceRun(int64_t port = 0, bool gatedRemoval = false)
      : _command(0, gatedRemoval),
        _system(std::make_shared<FakeSystemServices>()),
        _service(_system, _command.runner()) {
    ::chmod(_dir.path().c_str(), 0755);
    _command.setListing("lo0", fixture("lo0.txt"));
    _service.setInterfaceCommandPath(_command.path());
    _service.setIpcSocketPath(socketPath());
    _service.setAddress1(QNIPAddress::ipAddressWithAddress("127.0.0.1"));
    _service.setAddress2(QNIPAddress::ipAddressWithAddress("127.0.0.1"));
    _service.setPort(port);
  }
  ~ServiceRun() {
    _command.openGate();
    if (_started.valid()) {
      _service.stopService();
      (void)_started.wait_for(10s);
    }
    if (const auto ipc = _service.lumetraIPC()) {
      ipc->shutdown();
      ipc->waitForThreads(10s);
    }
  }
  void start() {
    _started = std::async(std::launch::async, [this] { return _service.startService(); });
  }
  // How start ended; only once startReturnedWithin() has said it has.
  [[nodiscard]] KelvaneVPNService::StartOutcome outcome() { return _started.get(); }
  [[nodiscard]] bool startReturnedWithin(std::chrono::milliseconds timeout) {
    return _started.wait_for(timeout) == std::future_status::ready;
  }
  [[nodiscard]] bool bothServersListening() {
    return QNTest::eventually(
               [this] { return _service.xmlRpcServer1() && _service.xmlRpcServer2(); }) &&
           _service.xmlRpcServer1()->waitUntilListening(10s) &&
           _service.xmlRpcServer2()->waitUntilListening(10s);
  }
  // The IPC endpoint is made before the bridge servers, and its server runs
  // on a thread of its own: a client may connect only once it serves.
  [[nodiscard]] bool ipcServing() {
    return QNTest::eventually([this] { return _service.lumetraIPC() != nullptr; }) &&
           _service.lumetraIPC()->waitUntilServing(10s);
  }
  [[nodiscard]] std::string socketPath() const { return _dir.file("service.socket"); }
  [[nodiscard]] bool socketExists() const { return ::access(socketPath().c_str(), F_OK) == 0; }

  KelvaneVPNService& service() { return _service; }
  FakeSystemServices& system() { return *_system; }
  FakeInterfaceCommand& command() { return _command; }

 private:
  QNTest::TempDir _dir;
  FakeInterfaceCommand _command;
  std::shared_ptr<FakeSystemServices> _system;
  KelvaneVPNService _service;
  std::future<KelvaneVPNService::StartOutcome> _started;
};

TEST(KelvaneVPNServiceTest, StartsEverythingAndStopsInOrder) {
  ServiceRun run;
  run.start();
  ASSERT_TRUE(run.bothServersListening());
  ASSERT_TRUE(run.ipcServing());
  struct stat info {};
  ASSERT_EQ(::stat(run.socketPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0776u);
  EXPECT_TRUE(run.service().ipAliasAdded());
  EXPECT_FALSE(run.startReturnedWithin(100ms));

  std::thread stopper([&] { run.service().stopService(); });
  EXPECT_TRUE(run.startReturnedWithin(10s));
  stopper.join();
  run.service().waitForStopSequence();
  EXPECT_TRUE(run.service().lumetraIPC()->isShutdown());
  EXPECT_TRUE(QNTest::eventually([&] { return !run.socketExists(); }));
  EXPECT_EQ(run.command().calls(), (Lines{"lo0|", kAddRunAlias, kRemoveRunAlias}));

  // A later stop shuts down nothing new and runs the removal again.
  run.service().stopService();
  EXPECT_EQ(run.command().calls(), (Lines{"lo0|", kAddRunAlias, kRemoveRunAlias, kRemoveRunAlias}));
}

TEST(KelvaneVPNServiceTest, ConcurrentStopsEachRunTheWholeSequence) {
  ServiceRun run;
  run.start();
  ASSERT_TRUE(run.bothServersListening());
  std::vector<std::thread> stoppers;
  for (int i = 0; i < 4; ++i) stoppers.emplace_back([&] { run.service().stopService(); });
  EXPECT_TRUE(run.startReturnedWithin(10s));
  for (auto& stopper : stoppers) stopper.join();
  run.service().waitForStopSequence();
  EXPECT_EQ(run.command().calls(), (Lines{"lo0|", kAddRunAlias, kRemoveRunAlias, kRemoveRunAlias,
                                          kRemoveRunAlias, kRemoveRunAlias}));
}

TEST(KelvaneVPNServiceTest, TheMainThreadWaitsForARunningStop) {
  ServiceRun run(0, /*gatedRemoval=*/true);
  run.start();
  ASSERT_TRUE(run.bothServersListening());
  std::thread stopper([&] { run.service().stopService(); });
  // Both loops end, and the IPC endpoint is shut down, before the stop
  // removes the alias.
  EXPECT_TRUE(run.startReturnedWithin(10s));
  ASSERT_TRUE(run.command().gateReached());
  EXPECT_TRUE(run.service().lumetraIPC()->isShutdown());
  auto waited = std::async(std::launch::async, [&] { run.service().waitForStopSequence(); });
  EXPECT_EQ(waited.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(run.command().calls(), (Lines{"lo0|", kAddRunAlias}));
  run.command().openGate();
  EXPECT_EQ(waited.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(run.command().calls(), (Lines{"lo0|", kAddRunAlias, kRemoveRunAlias}));
  stopper.join();
}

TEST(KelvaneVPNServiceTest, ARunLeavesNoDescriptorBehind) {
  const std::set<int> before = QNTest::openDescriptors();
  {
    ServiceRun run;
    run.start();
    ASSERT_TRUE(run.bothServersListening());
    const int32_t port = *run.service().xmlRpcServer1()->waitUntilListening(1s);
    // A browser connection and a GUI client, both open when the stop comes.
    QNUniqueFd browser(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(::connect(browser.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_TRUE(run.ipcServing());
    auto gui = QNLumetraIPC::ipcWithSocketPath(run.socketPath(), false);
    ASSERT_TRUE(gui->connect());
    ASSERT_TRUE(QNTest::eventually([&] { return run.service().lumetraIPC()->clientCount() == 1; }));
    ASSERT_TRUE(QNTest::eventually([&] {
      return run.service().xmlRpcServer1()->activeConnectionCount() +
                 run.service().xmlRpcServer2()->activeConnectionCount() ==
             1;
    }));

    run.service().stopService();
    ASSERT_TRUE(run.startReturnedWithin(10s));
    ASSERT_TRUE(run.service().lumetraIPC()->waitForThreads(10s));
    // The service's side of the browser connection ends once the peer goes.
    browser.reset();
    EXPECT_TRUE(QNTest::eventually([&] {
      return run.service().xmlRpcServer1()->activeConnectionCount() +
                 run.service().xmlRpcServer2()->activeConnectionCount() ==
             0;
    }));
    EXPECT_TRUE(gui->waitForThreads(10s));
  }
  EXPECT_TRUE(QNTest::eventually([&] { return QNTest::openDescriptors() == before; }));
}

// A second instance used to unlink the running one's socket file, find both
// ports taken and end, leaving GUIs nothing to connect to.
TEST(KelvaneVPNServiceTest, ASecondInstanceLeavesARunningOneAlone) {
  ServiceRun first;
  first.start();
  ASSERT_TRUE(first.bothServersListening());
  ASSERT_TRUE(first.ipcServing());
  struct stat before {};
  ASSERT_EQ(::stat(first.socketPath().c_str(), &before), 0);

  ServiceRun second;
  second.service().setIpcSocketPath(first.socketPath());
  QNLogCapture log;
  second.start();
  EXPECT_TRUE(second.startReturnedWithin(10s));
  EXPECT_TRUE(log.contains("The service is already running (" + first.socketPath() +
                           " answers); this instance leaves it alone"));
  // Not even the interface was looked at; nothing was made.
  EXPECT_TRUE(second.command().calls().empty());
  EXPECT_FALSE(second.service().ipAliasAdded());
  EXPECT_EQ(second.service().lumetraIPC(), nullptr);
  EXPECT_EQ(second.service().xmlRpcServer1(), nullptr);

  // The first one's file is the same, and GUIs still reach it there.
  struct stat after {};
  ASSERT_EQ(::stat(first.socketPath().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  auto gui = QNLumetraIPC::ipcWithSocketPath(first.socketPath(), false);
  ASSERT_TRUE(gui->connect());
  EXPECT_TRUE(QNTest::eventually([&] { return first.service().lumetraIPC()->clientCount() == 1; }));
  first.service().stopService();
  EXPECT_TRUE(gui->waitForThreads(10s));
}

// What no longer answers is a leftover of an earlier run, and is replaced.
TEST(KelvaneVPNServiceTest, AStaleSocketFileIsReplaced) {
  ServiceRun run;
  {
    QNUniqueFd stale(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, run.socketPath().c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(stale.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ASSERT_TRUE(run.socketExists());
  run.start();
  ASSERT_TRUE(run.ipcServing());
  auto gui = QNLumetraIPC::ipcWithSocketPath(run.socketPath(), false);
  ASSERT_TRUE(gui->connect());
  run.service().stopService();
  EXPECT_TRUE(gui->waitForThreads(10s));
}

// A port of 127.0.0.1 that a listener of the test holds.
class TakenPort {
 public:
  TakenPort() : _socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(_socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(_socket.get(), 1), 0);
    socklen_t length = sizeof address;
    EXPECT_EQ(::getsockname(_socket.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    _port = ntohs(address.sin_port);
  }
  [[nodiscard]] int64_t port() const { return _port; }

 private:
  QNUniqueFd _socket;
  int64_t _port = 0;
};

// Ending at once with status 0 and everything left in place looked like a
// clean run to a service manager and to a person alike.
TEST(KelvaneVPNServiceTest, FailsAndRunsTheStopSequenceWhenNeitherServerCanListen) {
  const TakenPort taken;
  const std::string port = std::to_string(taken.port());
  QNLogCapture log;
  ServiceRun run(taken.port());
  run.start();
  ASSERT_TRUE(run.startReturnedWithin(10s));
  EXPECT_EQ(run.outcome(), KelvaneVPNService::StartOutcome::NoEndpoint);
  // The stop sequence ran: the alias this run added is gone, and so is the
  // socket file once the endpoint's thread has finished.
  EXPECT_EQ(run.command().calls(), (Lines{"lo0|", kAddRunAlias, kRemoveRunAlias}));
  ASSERT_NE(run.service().lumetraIPC(), nullptr);
  EXPECT_TRUE(run.service().lumetraIPC()->isShutdown());
  EXPECT_TRUE(run.service().lumetraIPC()->waitForThreads(10s));
  EXPECT_FALSE(run.socketExists());
  EXPECT_TRUE(log.contains(QNLogPriority::Error,
                           "No bridge endpoint is listening; the service ends: another program "
                           "holds port " +
                               port + " on 127.0.0.1 and 127.0.0.1: `ss -ltnp 'sport = :" + port +
                               "'` names it"))
      << ::testing::PrintToString(log.texts());
}

TEST(KelvaneVPNServiceTest, KeepsServingWhenOnlyOneServerCanListen) {
  // Both endpoints on one port of one address: the first one started gets it.
  int64_t free = 0;
  {
    const TakenPort probe;
    free = probe.port();
  }
  const std::string port = std::to_string(free);
  QNLogCapture log;
  ServiceRun run(free);
  run.start();
  ASSERT_TRUE(QNTest::eventually(
      [&] { return run.service().xmlRpcServer1() && run.service().xmlRpcServer2(); }));
  EXPECT_TRUE(run.service().xmlRpcServer1()->waitUntilListening(10s).has_value());
  EXPECT_FALSE(run.service().xmlRpcServer2()->waitUntilListening(10s).has_value());
  EXPECT_FALSE(run.startReturnedWithin(200ms));
  EXPECT_TRUE(QNTest::eventually([&] {
    return log.contains(QNLogPriority::Warning,
                        "Serving on 127.0.0.1:" + port + " only: another program holds port " +
                            port + " on 127.0.0.1: `ss -ltnp 'sport = :" + port + "'` names it");
  })) << ::testing::PrintToString(log.texts());
  run.service().stopService();
  ASSERT_TRUE(run.startReturnedWithin(10s));
  EXPECT_EQ(run.outcome(), KelvaneVPNService::StartOutcome::Stopped);
}

// An administrator compares a start with the healthy one the documentation
// shows; the IPC endpoint and the two bridge servers used to start at once.
TEST(KelvaneVPNServiceTest, TheStartLinesComeInOneOrder) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    QNLogCapture log;
    ServiceRun run;
    run.start();
    ASSERT_TRUE(run.bothServersListening());
    const std::string first =
        "Listening on 127.0.0.1:" +
        std::to_string(*run.service().xmlRpcServer1()->waitUntilListening(1s));
    const std::string second =
        "Listening on 127.0.0.1:" +
        std::to_string(*run.service().xmlRpcServer2()->waitUntilListening(1s));
    Lines started;
    for (const std::string& text : log.texts()) {
      if (text.starts_with("Listening on") || text == "LumetraHelper started")
        started.push_back(text);
    }
    EXPECT_EQ(started, (Lines{"Listening on Unix socket " + run.socketPath(),
                              "LumetraHelper started", first, second}));
    run.service().stopService();
    ASSERT_TRUE(run.startReturnedWithin(10s));
  }
}

TEST(KelvaneVPNServiceTest, AStopBeforeStartIsNotLost) {
  ServiceRun run;
  run.service().stopService();
  run.start();
  EXPECT_TRUE(run.startReturnedWithin(10s));
  EXPECT_FALSE(run.socketExists());
  EXPECT_EQ(run.service().xmlRpcServer1(), nullptr);
  // The alias that start added is removed again.
  EXPECT_EQ(run.command().calls(), (Lines{"lo0|", kAddRunAlias, kRemoveRunAlias}));
}

// Connects to the socket as `uid` in a child process; true when the service
// keeps the connection open for a second, false when it closes it.
bool connectionKeptAs(const std::string& socketPath, uid_t uid) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) _exit(3);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(4);
    pollfd wait{fd, POLLIN, 0};
    const int ready = ::poll(&wait, 1, 1000);
    char byte;
    if (ready == 1 && ::read(fd, &byte, 1) == 0) _exit(1);  // closed by the service
    _exit(ready == 0 ? 0 : 5);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 1))
      << status;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(KelvaneVPNServiceTest, TheIPCEndpointServesOnlyRootAndTheConsoleUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as other users";
  ServiceRun run;
  run.system().setConsoleUser(QNConsoleUser{"alice", 4242, 4242});
  run.start();
  ASSERT_TRUE(run.ipcServing());
  EXPECT_TRUE(connectionKeptAs(run.socketPath(), 4242));
  EXPECT_FALSE(connectionKeptAs(run.socketPath(), 4343));
  EXPECT_TRUE(connectionKeptAs(run.socketPath(), 0));
}

}  // namespace

namespace {

// A connection made as `uid` by a thread that switches for the connect alone
// (the raw system call changes the calling thread only); invalid on failure.
QNUniqueFd connectAs(const std::string& socketPath, uid_t uid) {
  QNUniqueFd made;
  std::thread([&] {
    if (::syscall(SYS_setresuid, -1, uid, -1) != 0) return;
    QNUniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
      made = std::move(fd);
    (void)::syscall(SYS_setresuid, -1, 0, -1);
  }).join();
  return made;
}

// The console passes to another user while the first user's GUI is connected
// (a fake seat switch): the service ends that connection, and keeps root's.
TEST(KelvaneVPNServiceTest, AConsoleSwitchEndsThePreviousUsersConnection) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as other users";
  QNLogCapture log;
  ServiceRun run;
  run.system().setConsoleUser(QNConsoleUser{"alice", 4242, 4242});
  run.start();
  ASSERT_TRUE(run.ipcServing());
  const QNUniqueFd alice = connectAs(run.socketPath(), 4242);
  const QNUniqueFd root = connectAs(run.socketPath(), 0);
  ASSERT_TRUE(alice.valid() && root.valid());
  const auto ipc = run.service().lumetraIPC();
  ASSERT_TRUE(QNTest::eventually([&] { return ipc->clientCount() == 2; }));
  // The service watches the console once its endpoint serves, on its own thread.
  ASSERT_TRUE(QNTest::eventually([&] { return run.system().watchesConsoleUser(); }));

  run.system().setConsoleUser(QNConsoleUser{"bob", 4343, 4343});
  pollfd ended{alice.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&ended, 1, 10000), 1);
  char byte;
  EXPECT_EQ(::recv(alice.get(), &byte, 1, 0), 0) << "closed without a message";
  EXPECT_TRUE(QNTest::eventually([&] { return ipc->clientCount() == 1; }));
  EXPECT_TRUE(log.contains("Disconnected an IPC client that no longer passes the peer check"));
  pollfd kept{root.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&kept, 1, 0), 0) << "root's connection stays";
}

}  // namespace
