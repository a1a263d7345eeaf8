// Finding, starting and waiting for the GUI application: the decisions with a
// fake console user, bundle locator and sleep, and one real launch through
// the open helper of a small bundle whose executable connects back, with the
// real one-second waits.
// ctest-labels: concurrency

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "QNIPAddress.h"
#include "QNLog.h"
#include "QNLumetraIPC.h"
#include "QNMervaxXMLRPCServer.h"
#include "QNPeerCredentials.h"
#include "QNTestSupport.h"
#include "QNUniqueFd.h"
#include "fakes/ExecHold.h"
#include "fakes/FakeSystemServices.h"
#include "linux/QNSystemServicesLinux.h"

using namespace std::chrono_literals;

namespace {

using Server = QNMervaxXMLRPCServer;

class QNMervaxXMLRPCLauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _socketPath = _dir.file("ipc.socket");
    _ipc = QNLumetraIPC::ipcWithSocketPath(_socketPath, false);
    ASSERT_NE(_ipc, nullptr);
    _ipc->setPeerFilter([this](const QNPeerCredentials& peer) {
      QNMutexLock lock(_peersMutex);
      _peers.push_back(peer);
      return true;
    });
    _ipc->startServerOnThread();
    _system = std::make_shared<FakeSystemServices>();
    _system->setConsoleUser(QNConsoleUser{"nobody", 65534, 65534});
    _system->addDirectory("/apps/Kelvane Nimbrel.app");
    _system->setBundle(Server::kGUIBundleIdentifier, "/apps/Kelvane Nimbrel.app");
    _server =
        Server::serverWithAddress(QNIPAddress::ipAddressWithAddress("127.0.0.1"), 0, _ipc, _system);
    ASSERT_NE(_server, nullptr);
  }

  void TearDown() override {
    if (_gui) _gui->shutdown();
    _ipc->shutdown();
    EXPECT_TRUE(_ipc->waitForThreads(10s));
  }

  void connectGUI() {
    ASSERT_TRUE(QNTest::eventually([&] {
      auto gui = QNLumetraIPC::ipcWithSocketPath(_socketPath, false);
      if (!gui->connect()) return false;
      _gui = gui;
      return true;
    }));
    ASSERT_TRUE(QNTest::eventually([&] { return _ipc->clientCount() == 1; }));
  }

  std::vector<QNPeerCredentials> peers() {
    QNMutexLock lock(_peersMutex);
    return _peers;
  }

  QNTest::TempDir _dir;
  std::string _socketPath;
  std::shared_ptr<QNLumetraIPC> _ipc;
  std::shared_ptr<QNLumetraIPC> _gui;
  std::shared_ptr<FakeSystemServices> _system;
  std::shared_ptr<Server> _server;
  QNMutex _peersMutex;  // guards _peers
  std::vector<QNPeerCredentials> _peers GUARDED_BY(_peersMutex);
};

TEST_F(QNMervaxXMLRPCLauncherTest, AConnectedClientAnswersAtOnce) {
  connectGUI();
  EXPECT_TRUE(_server->isGUIApplicationAvailableAndStartIfNeeded(true));
  EXPECT_TRUE(_server->isGUIApplicationAvailableAndStartIfNeeded(false));
  EXPECT_TRUE(_system->launches().empty());
  EXPECT_EQ(_system->sleepCount(), 0);
}

TEST_F(QNMervaxXMLRPCLauncherTest, WithoutStartingNoClientMeansFalseAtOnce) {
  EXPECT_FALSE(_server->isGUIApplicationAvailableAndStartIfNeeded(false));
  EXPECT_TRUE(_system->launches().empty());
  EXPECT_EQ(_system->sleepCount(), 0);
  EXPECT_EQ(_system->consoleUserQueries(), 0);
}

TEST_F(QNMervaxXMLRPCLauncherTest, WithoutAnIPCEndpointNothingIsAvailable) {
  auto server = Server::serverWithAddress(QNIPAddress::ipAddressWithAddress("127.0.0.1"), 0,
                                          nullptr, _system);
  EXPECT_FALSE(server->isGUIApplicationAvailableAndStartIfNeeded(true));
  EXPECT_TRUE(_system->launches().empty());
  EXPECT_EQ(_system->sleepCount(), 0);
}

// Every launch that cannot happen says why, at warning; one that can is told
// at notice. Either way the call costs the whole wait.
TEST_F(QNMervaxXMLRPCLauncherTest, LaunchesOnlyForARealUserAndBundleAndSaysWhyNot) {
  const std::string bundle = "/apps/Kelvane Nimbrel.app";
  const std::string noBundle = std::string(
                                   "Cannot start the GUI application: no trusted "
                                   "application bundle at ") +
                               Server::kGUIApplicationPath + " or with the identifier " +
                               Server::kGUIBundleIdentifier;
  const std::string nobody = "Cannot start the GUI application: nobody is logged in at the console";
  const std::string rootIds =
      "Cannot start the GUI application: the console user has user or "
      "group id 0";
  struct Case {
    const char* what;
    std::optional<QNConsoleUser> user;
    bool hasBundle;
    bool hasOpener;
    QNStartResult openerStarts;
    bool launched;
    QNLogLine line;
  };
  const QNConsoleUser user{"nobody", 65534, 65534};
  const QNStartResult runs{true, ""};
  const Case cases[] = {
      {"nobody logged in", std::nullopt, true, true, runs, false, {QNLogPriority::Warning, nobody}},
      {"login window",
       QNConsoleUser{"loginwindow", 65534, 65534},
       true,
       true,
       runs,
       false,
       {QNLogPriority::Warning, nobody}},
      {"empty name",
       QNConsoleUser{"", 65534, 65534},
       true,
       true,
       runs,
       false,
       {QNLogPriority::Warning, nobody}},
      {"root",
       QNConsoleUser{"root", 0, 0},
       true,
       true,
       runs,
       false,
       {QNLogPriority::Warning, rootIds}},
      {"user id 0",
       QNConsoleUser{"toor", 0, 65534},
       true,
       true,
       runs,
       false,
       {QNLogPriority::Warning, rootIds}},
      {"group id 0",
       QNConsoleUser{"wheel", 65534, 0},
       true,
       true,
       runs,
       false,
       {QNLogPriority::Warning, rootIds}},
      {"no bundle", user, false, true, runs, false, {QNLogPriority::Warning, noBundle}},
      {"no opener",
       user,
       true,
       false,
       runs,
       false,
       {QNLogPriority::Warning,
        "Cannot start the GUI application: the opener is not installed, or not trusted"}},
      {"opener fails",
       user,
       true,
       true,
       QNStartResult{false, "it did not run within 10000 ms"},
       true,
       {QNLogPriority::Warning,
        "Cannot start the GUI application: the opener "
        "/fake/kelvane-open failed: it did not run within 10000 ms"}},
      {"a user",
       user,
       true,
       true,
       runs,
       true,
       {QNLogPriority::Notice,
        "Opening " + bundle + " for the console user",
        {{"USER_ID", "65534"}}}},
  };
  for (const Case& c : cases) {
    auto system = std::make_shared<FakeSystemServices>();
    system->setConsoleUser(c.user);
    if (c.hasBundle) {
      system->addDirectory(bundle);
      system->setBundle(Server::kGUIBundleIdentifier, bundle);
    }
    if (!c.hasOpener) system->setOpenProgram(std::nullopt);
    system->setHelperResult(c.openerStarts);
    auto server =
        Server::serverWithAddress(QNIPAddress::ipAddressWithAddress("127.0.0.1"), 0, _ipc, system);
    QNLogCapture log;
    EXPECT_FALSE(server->isGUIApplicationAvailableAndStartIfNeeded(true)) << c.what;
    EXPECT_EQ(system->sleepCount(), Server::kGUIWaitAttempts) << c.what;
    EXPECT_EQ(system->sleptFor(), Server::kGUIWaitAttempts * Server::kGUIWaitInterval) << c.what;
    EXPECT_EQ(system->launches().size(), c.launched ? 1u : 0u) << c.what;
    // The IPC server's own thread logs into the capture as well.
    std::vector<QNLogLine> launcherLines = log.lines();
    std::erase_if(launcherLines, [](const QNLogLine& line) {
      return !line.text.starts_with("Cannot start the GUI") && !line.text.starts_with("Opening ");
    });
    EXPECT_EQ(launcherLines, std::vector<QNLogLine>{c.line}) << c.what;
    // The opener may take no longer to start than the launch's whole wait.
    if (c.launched) {
      EXPECT_EQ(system->helperTimeout(), Server::kGUILaunchWait) << c.what;
    }
  }
}

TEST_F(QNMervaxXMLRPCLauncherTest, FindsTheBundleByFixedPathThenByIdentifier) {
  struct Case {
    const char* what;
    bool fixedPathIsDirectory;
    std::optional<std::string> lookedUp;
    bool lookedUpIsDirectory;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"fixed path wins", true, "/other/Kelvane Nimbrel.app", true, Server::kGUIApplicationPath},
      {"fixed path not a directory", false, "/other/Kelvane Nimbrel.app", true,
       "/other/Kelvane Nimbrel.app"},
      {"found path not a directory", false, "/other/Kelvane Nimbrel.app", false, std::nullopt},
      {"nothing found", false, std::nullopt, false, std::nullopt},
  };
  for (const Case& c : cases) {
    auto system = std::make_shared<FakeSystemServices>();
    system->setConsoleUser(QNConsoleUser{"nobody", 65534, 65534});
    if (c.fixedPathIsDirectory) system->addDirectory(Server::kGUIApplicationPath);
    if (c.lookedUp) system->setBundle(Server::kGUIBundleIdentifier, *c.lookedUp);
    if (c.lookedUp && c.lookedUpIsDirectory) system->addDirectory(*c.lookedUp);
    auto server =
        Server::serverWithAddress(QNIPAddress::ipAddressWithAddress("127.0.0.1"), 0, _ipc, system);
    EXPECT_EQ(server->getGUIApplicationPath(), c.expected) << c.what;
    server->launchGUIApplication();
    const auto launches = system->launches();
    if (!c.expected) {
      EXPECT_TRUE(launches.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(launches.size(), 1u) << c.what;
    // The opener runs as we do and drops to the user itself.
    EXPECT_EQ(launches[0].arguments, (std::vector<std::string>{"/fake/kelvane-open", "--user",
                                                               "65534:65534", *c.expected}));
    EXPECT_EQ(launches[0].userId, 0);
  }

  // A bundle planted at the fixed path, there but not guarded as the look-up
  // requires (a writable /Applications), loses to what the look-up finds.
  auto planted = std::make_shared<FakeSystemServices>();
  planted->addUntrustedDirectory(Server::kGUIApplicationPath);
  planted->setBundle(Server::kGUIBundleIdentifier, "/other/Kelvane Nimbrel.app");
  planted->addDirectory("/other/Kelvane Nimbrel.app");
  auto server =
      Server::serverWithAddress(QNIPAddress::ipAddressWithAddress("127.0.0.1"), 0, _ipc, planted);
  EXPECT_EQ(server->getGUIApplicationPath(), "/other/Kelvane Nimbrel.app");
}

TEST_F(QNMervaxXMLRPCLauncherTest, WithoutTheOpenProgramNothingStarts) {
  _system->setOpenProgram(std::nullopt);
  QNLogCapture log;
  _server->launchGUIApplication();
  EXPECT_TRUE(_system->launches().empty());
}

// An opener held between its creation and its exec (as a user could once
// stop it) holds neither the launch nor the calls that join it past the
// launch's wait; each then answers from the client count.
TEST_F(QNMervaxXMLRPCLauncherTest, AHeldOpenerHoldsNoCallPastTheLaunchWait) {
  if (::geteuid() != 0) GTEST_SKIP() << "holding an exec needs root";
  ASSERT_EQ(::chmod(_dir.path().c_str(), 0755), 0);
  const std::string opener = _dir.file("held-opener");
  ASSERT_TRUE(QNTest::writeFile(opener, QNTest::readFile("/bin/true")));
  ASSERT_EQ(::chmod(opener.c_str(), 0755), 0);
  // Lets go by itself well after the launch's wait, so that a launch that
  // waits without limit fails here on its time rather than hanging.
  ExecHold hold(opener, Server::kGUILaunchWait + 15s);
  if (!hold.ok()) GTEST_SKIP() << "no fanotify permission events here";
  _system->setOpenProgram(opener);
  _system->setRealLauncher(std::make_shared<QNSystemServicesLinux>());

  constexpr int kCallers = 3;
  std::vector<int> results(kCallers, -1);
  std::vector<std::chrono::steady_clock::duration> took(kCallers);
  const auto before = std::chrono::steady_clock::now();
  std::vector<std::thread> callers;
  callers.emplace_back([&] {
    results[0] = _server->isGUIApplicationAvailableAndStartIfNeeded(true);
    took[0] = std::chrono::steady_clock::now() - before;
  });
  ASSERT_TRUE(QNTest::eventually([&] { return hold.held() == 1; }));
  for (int i = 1; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      results[i] = _server->isGUIApplicationAvailableAndStartIfNeeded(true);
      took[i] = std::chrono::steady_clock::now() - before;
    });
  }
  EXPECT_TRUE(QNTest::eventually([&] { return _server->launchWaiterCount() == kCallers - 1; }));
  for (std::thread& caller : callers) caller.join();
  hold.release();

  EXPECT_EQ(results, std::vector<int>(kCallers, 0));
  for (int i = 0; i < kCallers; ++i) {
    EXPECT_LT(took[i], Server::kGUILaunchWait + 2s) << "caller " << i;
  }
  EXPECT_GE(took[0], Server::kGUILaunchWait - 1s);
  EXPECT_EQ(_system->launches().size(), 1u);
  EXPECT_EQ(_server->launchWaiterCount(), 0);
}

TEST_F(QNMervaxXMLRPCLauncherTest, AClientConnectingDuringTheWaitEndsIt) {
  // The GUI connects two and a half seconds after the launch: during the
  // third sleep. The fourth test then finds it.
  _system->setSleepHook([this](int count) {
    if (count == 3) connectGUI();
  });
  EXPECT_TRUE(_server->isGUIApplicationAvailableAndStartIfNeeded(true));
  EXPECT_EQ(_system->sleepCount(), 3);
  EXPECT_EQ(_system->launches().size(), 1u);
}

// The first call launches; the others arrive during its first wait and must
// start nothing, then get that launch's outcome. Parameter: whether the
// application connects during that wait.
class QNMervaxXMLRPCLaunchSharingTest : public QNMervaxXMLRPCLauncherTest,
                                        public ::testing::WithParamInterface<bool> {};

TEST_P(QNMervaxXMLRPCLaunchSharingTest, ConcurrentCallsShareOneLaunch) {
  constexpr int kCallers = 8;
  const bool guiConnects = GetParam();
  std::vector<std::thread> joiners;
  std::vector<int> results(kCallers, -1);
  _system->setSleepHook([&](int count) {
    if (count != 1) return;
    for (int i = 1; i < kCallers; ++i) {
      joiners.emplace_back(
          [&, i] { results[i] = _server->isGUIApplicationAvailableAndStartIfNeeded(true); });
    }
    EXPECT_TRUE(QNTest::eventually([&] { return _server->launchWaiterCount() == kCallers - 1; }));
    if (guiConnects) connectGUI();
  });
  results[0] = _server->isGUIApplicationAvailableAndStartIfNeeded(true);
  for (std::thread& joiner : joiners) joiner.join();

  EXPECT_EQ(_system->launches().size(), 1u);
  EXPECT_EQ(_system->sleepCount(), guiConnects ? 1 : Server::kGUIWaitAttempts);
  EXPECT_EQ(results, std::vector<int>(kCallers, guiConnects ? 1 : 0));
  EXPECT_EQ(_server->launchWaiterCount(), 0);

  // Once that launch has ended, a call that still finds nobody launches anew.
  _system->setSleepHook(nullptr);
  EXPECT_EQ(_server->isGUIApplicationAvailableAndStartIfNeeded(true), guiConnects);
  EXPECT_EQ(_system->launches().size(), guiConnects ? 1u : 2u);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, QNMervaxXMLRPCLaunchSharingTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "GUIConnects" : "GUINeverConnects";
                         });

// A bundle in a folder of its own whose executable waits for a byte from the
// FIFO `gatePath`, then connects to `socketPath` and stays connected until the
// server goes. Without the byte (the FIFO's writers gone) it ends unconnected.
std::string makeConnectingBundle(const std::string& folder, const std::string& socketPath,
                                 const std::string& gatePath) {
  std::string bundle = folder + "/Kelvane Nimbrel.app";
  ::mkdir(bundle.c_str(), 0755);
  ::mkdir((bundle + "/Contents").c_str(), 0755);
  ::mkdir((bundle + "/Contents/MacOS").c_str(), 0755);
  EXPECT_TRUE(
      QNTest::writeFile(bundle + "/Contents/Info.plist",
                        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n"
                        "<dict>\n<key>CFBundleExecutable</key><string>ConnectBack</string>\n"
                        "<key>CFBundleIdentifier</key><string>com.mervax.MervaxNimbrel</string>\n"
                        "</dict>\n</plist>\n"));
  const std::string executable = bundle + "/Contents/MacOS/ConnectBack";
  EXPECT_TRUE(QNTest::writeFile(executable,
                                "#!/usr/bin/perl\n"
                                "use Socket;\n"
                                "open(my $gate, '<', '" +
                                    gatePath +
                                    "') or exit 1;\n"
                                    "sysread($gate, my $go, 1) == 1 or exit 1;\n"
                                    "socket(my $s, PF_UNIX, SOCK_STREAM, 0) or exit 1;\n"
                                    "connect($s, pack_sockaddr_un('" +
                                    socketPath +
                                    "')) or exit 1;\n"
                                    "sysread($s, my $byte, 1);\n"));
  ::chmod(executable.c_str(), 0755);
  return bundle;
}

TEST_F(QNMervaxXMLRPCLauncherTest, StartsARealBundleForTheConsoleUserAndWaitsForIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting a program as another user needs root";
  const auto open = QNSystemServices::helperProgramPath(QNSystemServicesLinux::kOpenProgramName);
  ASSERT_TRUE(open) << "kelvane-open is not built next to the tests";
  // The user must reach the socket and the bundle.
  ASSERT_EQ(::chmod(_dir.path().c_str(), 0755), 0);
  // The program connects only once the first check has found nobody: however
  // the scheduler orders the two, the call must then wait for it for real.
  // Held open for reading and writing, the FIFO never blocks the program's
  // open, and closing it lets a program still waiting go.
  const std::string gatePath = _dir.file("gate");
  ASSERT_EQ(::mkfifo(gatePath.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(gatePath.c_str(), 0644), 0);
  QNUniqueFd gate(::open(gatePath.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(gate);
  const std::string bundle = makeConnectingBundle(_dir.path(), _socketPath, gatePath);

  auto system = std::make_shared<FakeSystemServices>();
  system->setConsoleUser(QNConsoleUser{"nobody", 65534, 65534});
  system->addDirectory(bundle);
  system->setBundle(Server::kGUIBundleIdentifier, bundle);
  system->setOpenProgram(*open);
  system->setRealLauncher(std::make_shared<QNSystemServicesLinux>());
  system->setRealSleep(true);
  system->setSleepHook([&](int count) {
    if (count == 1) {
      EXPECT_EQ(::write(gate.get(), "g", 1), 1);
    }
  });
  auto server =
      Server::serverWithAddress(QNIPAddress::ipAddressWithAddress("127.0.0.1"), 0, _ipc, system);

  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(server->isGUIApplicationAvailableAndStartIfNeeded(true));
  const auto waited = std::chrono::steady_clock::now() - before;
  // At least one real one-second wait passed, and fewer than all of them.
  EXPECT_GE(system->sleepCount(), 1);
  EXPECT_LT(system->sleepCount(), Server::kGUIWaitAttempts);
  EXPECT_GE(waited, Server::kGUIWaitInterval);

  const auto connected = peers();
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0].uid, 65534u);
  EXPECT_EQ(connected[0].gid, 65534u);

  // Nothing of ours is left to reap.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
