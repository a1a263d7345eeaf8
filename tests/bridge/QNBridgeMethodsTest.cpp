// The bridge methods' bound on calls that wait for the GUI application, seen
// from the methods' side: a relayed call holds its connection's place only
// while it waits, and a call beyond the bound gives its method's default at
// once, starting nothing, sending nothing and saying so. A real IPC endpoint,
// with a real client endpoint in the test acting as the GUI application.
// ctest-labels: concurrency

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "QNBridgeConnectionSlots.h"
#include "QNBridgeMethods.h"
#include "QNGUILauncher.h"
#include "QNLumetraIPC.h"
#include "QNLumetraIPCDelegate.h"
#include "QNTestSupport.h"
#include "fakes/FakeSystemServices.h"
#include "fakes/QNLogCapture.h"

using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

using Slot = QNBridgeConnectionSlots::Slot;

// The GUI side: answers every command with a result named after it and
// notes how many places to wait were held while it was asked.
class CountingGUI final : public QNLumetraIPCDelegate {
 public:
  explicit CountingGUI(std::shared_ptr<QNBridgeConnectionSlots> keeper)
      : _keeper(std::move(keeper)) {}
  bool validateCommand(const std::string&, const json&, QNLumetraIPC&) override { return true; }
  std::optional<json> processCommand(const std::string&, const json& data, int,
                                     QNLumetraIPC&) override {
    QNMutexLock lock(_mutex);
    _placesSeen.push_back(_keeper->guiWaitCount());
    return json{{"result", data.value("command", "") + " answered"}};
  }
  std::vector<int> takePlacesSeen() {
    QNMutexLock lock(_mutex);
    return std::exchange(_placesSeen, {});
  }

 private:
  const std::shared_ptr<QNBridgeConnectionSlots> _keeper;
  QNMutex _mutex;  // guards the field below
  std::vector<int> _placesSeen GUARDED_BY(_mutex);
};

// An endpoint of 8 slots: 6 places to wait in all, 4 per account. The call on
// the test's thread comes on `_current` (none while it is null).
class QNBridgeMethodsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _socketPath = _dir.file("ipc.socket");
    _ipc = QNLumetraIPC::ipcWithSocketPath(_socketPath, false);
    ASSERT_NE(_ipc, nullptr);
    _ipc->startServerOnThread();
    ASSERT_TRUE(_ipc->waitUntilServing(10s));
    _system->setConsoleUser(QNConsoleUser{"nobody", 65534, 65534});
    // A launch would find the application and start it.
    _system->setBundle(QNGUILauncher::kBundleIdentifier, "/bundles/Kelvane Nimbrel.app");
    _system->addDirectory("/bundles/Kelvane Nimbrel.app");
    _launcher = std::make_unique<QNGUILauncher>(_ipc, _system);
    _methods = std::make_unique<QNBridgeMethods>(
        _ipc, _system, *_launcher,
        QNBridgeMethods::Connections{.slots = _keeper,
                                     .slotOfCall = [this] { return _current; },
                                     .endpointText = [] { return std::string("127.0.0.1:986"); }});
  }

  void TearDown() override {
    if (_gui) _gui->shutdown();
    _ipc->shutdown();
    EXPECT_TRUE(_ipc->waitForThreads(10s));
  }

  void connectGUI() {
    ASSERT_TRUE(QNTest::eventually([&] {
      auto gui = QNLumetraIPC::ipcWithSocketPath(_socketPath, false);
      gui->setDelegate(_delegate);
      if (!gui->connect()) return false;
      _gui = gui;
      return true;
    }));
    ASSERT_TRUE(QNTest::eventually([&] { return _ipc->clientCount() == 1; }));
  }

  std::shared_ptr<Slot> admit(std::optional<uint32_t> account) {
    auto slot = _keeper->admit(_nextFd++, account);
    EXPECT_NE(slot, nullptr);
    return slot;
  }

  QNTest::TempDir _dir;
  std::string _socketPath;
  std::shared_ptr<QNLumetraIPC> _ipc;
  std::shared_ptr<QNLumetraIPC> _gui;
  const std::shared_ptr<FakeSystemServices> _system = std::make_shared<FakeSystemServices>();
  const std::shared_ptr<QNBridgeConnectionSlots> _keeper = QNBridgeConnectionSlots::withCapacity(8);
  const std::shared_ptr<CountingGUI> _delegate = std::make_shared<CountingGUI>(_keeper);
  std::unique_ptr<QNGUILauncher> _launcher;
  std::unique_ptr<QNBridgeMethods> _methods;
  Slot* _current = nullptr;
  int _nextFd = 100;
};

TEST_F(QNBridgeMethodsTest, ARelayedCallHoldsItsConnectionsPlaceOnlyWhileItWaits) {
  connectGUI();
  // Outside any connection a call waits without a place.
  EXPECT_EQ(_methods->performXMLMethod("state", {}),
            std::optional<QNXMLRPCValue>(std::string("state answered")));
  EXPECT_EQ(_delegate->takePlacesSeen(), std::vector<int>{0});

  const auto slot = admit(1000);
  _current = slot.get();
  for (const char* method : {"state", "trafficRates", "connectionTimeDisplayable"}) {
    EXPECT_EQ(_methods->performXMLMethod(method, {}),
              std::optional<QNXMLRPCValue>(std::string(method) + " answered"));
    EXPECT_EQ(_delegate->takePlacesSeen(), std::vector<int>{1}) << method;
    EXPECT_EQ(_keeper->guiWaitCount(), 0) << method << ": the place goes with the call";
  }
  // A method that never waits takes no place, and gives none back that
  // another call of the account holds.
  const auto other = admit(1000);
  ASSERT_TRUE(_keeper->beginGUIWait(*other));
  EXPECT_TRUE(_methods->performXMLMethod("clientOS", {}));
  EXPECT_EQ(_keeper->guiWaitCount(), 1);
}

TEST_F(QNBridgeMethodsTest, ACallBeyondTheBoundGetsItsDefaultAtOnce) {
  struct Case {
    std::optional<uint32_t> account;
    const char* method;
    std::vector<QNXMLRPCValue> params;
    QNXMLRPCValue expected;
  };
  const std::vector<QNXMLRPCValue> server{std::string("vpn.example"), 443, 8443};
  const Case cases[] = {
      {1000, "state", {}, std::string("disconnected")},
      {1000, "authorize", server, 0},
      {1000, "connectionTime", {}, 0},
      {1000, "trafficTotals", {}, std::string("0,0")},
      {1000, "disconnect", {std::string("t")}, std::string("")},
      {std::nullopt, "connect", server, std::string("")},
      {std::nullopt, "resume", {}, std::string("")},
  };
  // Every place is taken: account 1000 holds its half of the slots.
  std::vector<std::shared_ptr<Slot>> waiting;
  const auto wait = [&](std::optional<uint32_t> account) {
    waiting.push_back(admit(account));
    ASSERT_TRUE(_keeper->beginGUIWait(*waiting.back()));
  };
  for (int i = 0; i < 4; ++i) wait(1000);
  for (int i = 0; i < 2; ++i) wait(std::nullopt);
  const auto mine = admit(1000);
  const auto alsoUnknown = admit(std::nullopt);

  for (const bool guiConnected : {false, true}) {
    if (guiConnected) connectGUI();
    for (const Case& c : cases) {
      QNLogCapture log;
      _current = c.account ? mine.get() : alsoUnknown.get();
      EXPECT_EQ(_methods->performXMLMethod(c.method, c.params),
                std::optional<QNXMLRPCValue>(c.expected))
          << c.method;
      const std::string who = c.account ? "account 1000" : "an unknown account";
      const std::string line = std::string("Too many calls waiting for the GUI application on ") +
                               "127.0.0.1:986: " + c.method + " for " + who +
                               " answered with its default";
      // The endpoint's own threads may log meanwhile; this is the call's one line.
      EXPECT_EQ(log.count(line), 1) << c.method;
      const std::optional<QNLogLine> said = log.find(line);
      ASSERT_TRUE(said) << c.method;
      EXPECT_EQ(said->priority, QNLogPriority::Warning);
      EXPECT_EQ(said->fields, (std::vector<QNLogField>{
                                  {"ENDPOINT", "127.0.0.1:986"},
                                  {"XMLRPC_METHOD", c.method},
                                  {"PEER_UID", c.account ? "1000" : ""},
                              }));
      EXPECT_EQ(_keeper->guiWaitCount(), 6) << c.method << " took a place";
    }
  }
  // Neither a launch nor a command: the bound comes before both.
  EXPECT_TRUE(_system->launches().empty());
  EXPECT_EQ(_system->sleepCount(), 0);
  EXPECT_TRUE(_delegate->takePlacesSeen().empty());

  // A place given back lets the account's next call wait again.
  _keeper->endGUIWait(*waiting[0]);
  _current = mine.get();
  EXPECT_EQ(_methods->performXMLMethod("state", {}),
            std::optional<QNXMLRPCValue>(std::string("state answered")));
  EXPECT_EQ(_delegate->takePlacesSeen(), std::vector<int>{6});
}

}  // namespace
