// The bridge methods against a real IPC endpoint, with a real client endpoint
// in the test acting as the GUI application: the command content it
// receives, the reply values used, the defaults, and that failed checks send
// nothing and start nothing.
// ctest-labels: concurrency

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "QNIPAddress.h"
#include "QNLumetraIPC.h"
#include "QNLumetraIPCDelegate.h"
#include "QNMervaxXMLRPCServer.h"
#include "QNPlatform.h"
#include "QNTestSupport.h"
#include "QNUniqueFd.h"
#include "fakes/BridgeHTTPClient.h"
#include "fakes/FakeSystemServices.h"
#include "fakes/QNLogCapture.h"

using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

using Params = std::vector<QNXMLRPCValue>;

// The GUI side: records every command content and answers with `reply`
// (none: the endpoint's {"status": "OK"}).
class RecordingGUI final : public QNLumetraIPCDelegate {
 public:
  bool validateCommand(const std::string&, const json&, QNLumetraIPC&) override { return true; }
  std::optional<json> processCommand(const std::string& command, const json& data, int,
                                     QNLumetraIPC&) override {
    QNMutexLock lock(_mutex);
    _received.emplace_back(command, data);
    return _reply;
  }
  void setReply(std::optional<json> reply) {
    QNMutexLock lock(_mutex);
    _reply = std::move(reply);
  }
  std::vector<std::pair<std::string, json>> takeReceived() {
    QNMutexLock lock(_mutex);
    return std::exchange(_received, {});
  }

 private:
  QNMutex _mutex;  // guards both fields
  std::optional<json> _reply GUARDED_BY(_mutex);
  std::vector<std::pair<std::string, json>> _received GUARDED_BY(_mutex);
};

// The GUI application's side by hand, from the frame format: takes each
// command off its socket and answers it only when, and as, the test says.
class HandGUI {
 public:
  explicit HandGUI(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    EXPECT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), std::min(path.size() + 1, sizeof address.sun_path));
    EXPECT_TRUE(QNTest::eventually([&] {
      _fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      return _fd.valid() &&
             ::connect(_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }));
  }
  // The next frame's envelope, or none when nothing whole comes in time.
  std::optional<json> nextCommand() {
    char header[5];
    if (!readExactly(header, sizeof header)) return std::nullopt;
    uint32_t length = 0;
    std::memcpy(&length, header + 1, sizeof length);
    std::string payload(length, '\0');
    if (!readExactly(payload.data(), payload.size())) return std::nullopt;
    return json::parse(payload, nullptr, false);
  }
  bool answer(const json& command, const json& content) {
    return QNTest::sendAll(_fd.get(), answerFrame(command, content));
  }
  // The answers in one write, so that they arrive together.
  bool answerAll(const std::vector<std::pair<json, json>>& answers) {
    std::string frames;
    for (const auto& [command, content] : answers) frames += answerFrame(command, content);
    return QNTest::sendAll(_fd.get(), frames);
  }
  void leave() { _fd.reset(); }

 private:
  static std::string answerFrame(const json& command, const json& content) {
    const json reply = {{"command", "reply"},
                        {"messageid", "a" + command.at("messageid").get<std::string>()},
                        {"replyid", command.at("messageid")},
                        {"content", content}};
    return QNTest::ipcFrameBytes(reply.dump());
  }

  bool readExactly(char* into, size_t size) {
    size_t have = 0;
    while (have < size) {
      pollfd ready{.fd = _fd.get(), .events = POLLIN, .revents = 0};
      if (::poll(&ready, 1, 10'000) != 1) return false;
      const ssize_t got = ::recv(_fd.get(), into + have, size - have, 0);
      if (got <= 0) return false;
      have += static_cast<size_t>(got);
    }
    return true;
  }

  QNUniqueFd _fd;
};

class QNMervaxXMLRPCMethodsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _socketPath = _dir.file("ipc.socket");
    _ipc = QNLumetraIPC::ipcWithSocketPath(_socketPath, false);
    ASSERT_NE(_ipc, nullptr);
    _ipc->startServerOnThread();
    _system = std::make_shared<FakeSystemServices>();
    _system->setConsoleUser(QNConsoleUser{"nobody", 65534, 65534});
    _server = QNMervaxXMLRPCServer::serverWithAddress(
        QNIPAddress::ipAddressWithAddress("127.0.0.1"), 0, _ipc, _system);
    ASSERT_NE(_server, nullptr);
  }

  void TearDown() override {
    if (_serveThread.joinable()) {
      _server->shutdown();
      _serveThread.join();
    }
    if (_gui) _gui->shutdown();
    _ipc->shutdown();
    EXPECT_TRUE(_ipc->waitForThreads(10s));
  }

  // Serves the endpoint on its own thread; its port.
  int serve() {
    _serveThread = std::thread([server = _server] { server->serve(); });
    const auto port = _server->waitUntilListening(10s);
    EXPECT_TRUE(port);
    return port.value_or(0);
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

  QNTest::TempDir _dir;
  std::string _socketPath;
  std::shared_ptr<QNLumetraIPC> _ipc;
  std::shared_ptr<QNLumetraIPC> _gui;
  std::shared_ptr<RecordingGUI> _delegate = std::make_shared<RecordingGUI>();
  std::shared_ptr<FakeSystemServices> _system;
  std::shared_ptr<QNMervaxXMLRPCServer> _server;
  std::thread _serveThread;
};

std::string text(size_t length) { return std::string(length, 't'); }

TEST_F(QNMervaxXMLRPCMethodsTest, SendsEachCommandAndReturnsTheReplyValue) {
  connectGUI();
  struct Case {
    const char* method;
    Params params;
    json sent;
    json reply;
    QNXMLRPCValue expected;
  };
  const Case cases[] = {
      {"authorize",
       {std::string("vpn.example"), 443, 8443},
       {{"command", "authorize"}, {"server", "vpn.example"}, {"port", 443}, {"webPort", 8443}},
       {{"result", true}},
       1},
      // A port given as a string is the same number; extra parameters are ignored.
      {"authorize",
       {std::string("vpn.example"), std::string("443"), std::string(" 80x"), 7},
       {{"command", "authorize"}, {"server", "vpn.example"}, {"port", 443}, {"webPort", 80}},
       {{"result", 0}},
       0},
      {"connect",
       {std::string("s"), 65535, 1},
       {{"command", "connect"}, {"server", "s"}, {"port", 65535}, {"webPort", 1}},
       {{"result", "connecting"}},
       std::string("connecting")},
      {"connectWithToken",
       {std::string("s"), 1, 2, text(256)},
       {{"command", "connectWithToken"},
        {"server", "s"},
        {"port", 1},
        {"webPort", 2},
        {"securityToken", text(256)}},
       {{"result", "ok"}},
       std::string("ok")},
      {"disconnect",
       {std::string("tok")},
       {{"command", "disconnect"}, {"securityToken", "tok"}},
       {{"result", "ignored"}},
       std::string("")},
      {"disconnect", {}, {{"command", "disconnect"}, {"securityToken", ""}}, {}, std::string("")},
      {"disconnect",
       {text(300)},
       {{"command", "disconnect"}, {"securityToken", ""}},
       {},
       std::string("")},
      {"suspend", {5}, {{"command", "suspend"}, {"securityToken", ""}}, {}, std::string("")},
      {"suspend",
       {std::string("t")},
       {{"command", "suspend"}, {"securityToken", "t"}},
       {},
       std::string("")},
      {"resume", {}, {{"command", "resume"}}, {{"result", "x"}}, std::string("")},
      {"state", {}, {{"command", "state"}}, {{"result", "connected"}}, std::string("connected")},
      {"connectionTime", {}, {{"command", "connectionTime"}}, {{"result", 42}}, 42},
      {"connectionTime", {}, {{"command", "connectionTime"}}, {{"result", 12.9}}, 12},
      {"connectionTime", {}, {{"command", "connectionTime"}}, {{"result", 5000000000}}, 2147483647},
      {"connectionTimeDisplayable",
       {},
       {{"command", "connectionTimeDisplayable"}},
       {{"result", "00:01:02"}},
       std::string("00:01:02")},
      {"trafficRates",
       {},
       {{"command", "trafficRates"}},
       {{"result", "10,20"}},
       std::string("10,20")},
      {"trafficTotals",
       {},
       {{"command", "trafficTotals"}},
       {{"result", "30,40"}},
       std::string("30,40")},
      {"clientVersion",
       {},
       {{"command", "clientVersion"}},
       {{"version", "5.0,9"}},
       std::string("5.0,9")},
  };
  for (const Case& c : cases) {
    _delegate->setReply(c.reply.is_null() ? std::nullopt : std::optional<json>(c.reply));
    EXPECT_EQ(_server->performXMLMethod(c.method, c.params),
              std::optional<QNXMLRPCValue>(c.expected))
        << c.method << " " << c.sent.dump();
    const auto received = _delegate->takeReceived();
    ASSERT_EQ(received.size(), 1u) << c.method;
    EXPECT_EQ(received[0].first, "serviceCmd");
    EXPECT_EQ(received[0].second, c.sent) << c.method;
  }
  EXPECT_TRUE(_system->launches().empty());
  EXPECT_EQ(_system->sleepCount(), 0);
}

TEST_F(QNMervaxXMLRPCMethodsTest, FallsBackToDefaultsOnMissingKeysAndWrongKinds) {
  connectGUI();
  struct Case {
    const char* method;
    Params params;
    std::optional<json> reply;
    QNXMLRPCValue expected;
  };
  const Case cases[] = {
      {"state", {}, json{{"result", 5}}, std::string("disconnected")},
      {"state", {}, std::nullopt, std::string("disconnected")},  // {"status": "OK"}
      {"authorize", {std::string("s"), 1, 1}, json{{"result", "true"}}, 0},
      {"authorize", {std::string("s"), 1, 1}, json{{"other", 1}}, 0},
      {"connect", {std::string("s"), 1, 1}, json{{"result", 1}}, std::string("")},
      {"connectWithToken",
       {std::string("s"), 1, 1, std::string("t")},
       json{{"result", false}},
       std::string("")},
      {"connectionTime", {}, json{{"result", "5"}}, 0},
      {"connectionTimeDisplayable", {}, json{{"result", json::array()}}, std::string("")},
      {"trafficRates", {}, json{{"result", nullptr}}, std::string("0,0")},
      {"trafficTotals", {}, json{{"result", json::object()}}, std::string("0,0")},
      // No usable version from the GUI and no bundle on the system.
      {"clientVersion", {}, json{{"version", 1}}, std::string("0.0.0,0")},
      {"clientVersion", {}, json{{"result", "1.0,1"}}, std::string("0.0.0,0")},
  };
  for (const Case& c : cases) {
    _delegate->setReply(c.reply);
    EXPECT_EQ(_server->performXMLMethod(c.method, c.params),
              std::optional<QNXMLRPCValue>(c.expected))
        << c.method;
    EXPECT_EQ(_delegate->takeReceived().size(), 1u) << c.method;
  }
}

TEST_F(QNMervaxXMLRPCMethodsTest, FailedChecksSendNothingAndStartNothing) {
  // Without a GUI client any send would first launch and wait: the checks
  // must come before that.
  struct Case {
    const char* method;
    Params params;
    QNXMLRPCValue expected;
  };
  const Case cases[] = {
      {"authorize", {std::string("s"), 443, 0}, 0},
      {"authorize", {std::string("s"), 443}, 0},
      {"authorize", {std::string(""), 443, 443}, 0},
      {"authorize", {std::string("s"), 65536, 443}, 0},
      {"authorize", {std::string("s"), -1, 443}, 0},
      {"authorize", {1, 443, 443}, 0},  // an integer where the server belongs
      {"connect", {std::string("s"), 0, 1}, std::string("")},
      {"connect", {std::string("s"), std::string("http"), 1}, std::string("")},
      {"connectWithToken", {std::string("s"), 1, 1, text(257)}, std::string("")},
      {"connectWithToken", {std::string("s"), 1, 1, std::string("")}, std::string("")},
      {"connectWithToken", {std::string("s"), 1, 1, 5}, std::string("")},
      {"connectWithToken", {std::string("s"), 1, 1}, std::string("")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(_server->performXMLMethod(c.method, c.params),
              std::optional<QNXMLRPCValue>(c.expected))
        << c.method;
  }
  EXPECT_TRUE(_system->launches().empty());
  EXPECT_EQ(_system->sleepCount(), 0);
  EXPECT_EQ(_system->consoleUserQueries(), 0);

  // And with the GUI connected, none of them reaches it.
  connectGUI();
  for (const Case& c : cases) (void)_server->performXMLMethod(c.method, c.params);
  EXPECT_TRUE(_delegate->takeReceived().empty());
}

TEST_F(QNMervaxXMLRPCMethodsTest, UnknownNamesHaveNoResult) {
  for (const char* name : {"State", "", "clientos", "performXMLMethod", " state"}) {
    EXPECT_FALSE(_server->performXMLMethod(name, {})) << name;
  }
}

TEST_F(QNMervaxXMLRPCMethodsTest, AnswersClientOSItself) {
  EXPECT_EQ(_server->performXMLMethod("clientOS", {}),
            std::optional<QNXMLRPCValue>("Mac OS " + QNPlatform::operatingSystemVersion()));
  // Linux keeps no such version file.
  if (::access(QNPlatform::kSystemVersionPath, F_OK) != 0) {
    EXPECT_EQ(_server->clientOS(), "Mac OS 0.0.0");
  }
}

TEST_F(QNMervaxXMLRPCMethodsTest, ClientVersionReadsTheBundleWithoutLaunching) {
  const std::string bundles = QNTest::sourceDir() + "/tests/fixtures/bundles";
  _system->setReadsRealPropertyLists(true);
  const std::pair<const char*, const char*> cases[] = {
      {"Versioned.app", "3.1.4,159"},
      {"Binary.app", "2.7.1,828"},
      {"NoBundleVersion.app", "0.0.0,0"},
      {"Missing.app", "0.0.0,0"},
  };
  for (const auto& [bundle, expected] : cases) {
    const std::string path = bundles + "/" + bundle;
    _system->setBundle(QNMervaxXMLRPCServer::kGUIBundleIdentifier, path);
    _system->addDirectory(path);
    EXPECT_EQ(_server->clientVersion(), expected) << bundle;
  }
  EXPECT_TRUE(_system->launches().empty());
  EXPECT_EQ(_system->sleepCount(), 0);

  // The fixed path wins over the identifier lookup.
  _system->addDirectory(QNMervaxXMLRPCServer::kGUIApplicationPath);
  _system->setPropertyList(
      std::string(QNMervaxXMLRPCServer::kGUIApplicationPath) + "/Contents/Info.plist",
      {{"CFBundleShortVersionString", "9.9"}, {"CFBundleVersion", 99}});
  EXPECT_EQ(_server->clientVersion(), "9.9,99");
}

TEST_F(QNMervaxXMLRPCMethodsTest, WithoutAGUIMethodsWaitThenGiveTheirDefaults) {
  _system->setBundle(QNMervaxXMLRPCServer::kGUIBundleIdentifier, "/bundles/Kelvane Nimbrel.app");
  _system->addDirectory("/bundles/Kelvane Nimbrel.app");
  EXPECT_EQ(_server->state(), "disconnected");
  EXPECT_EQ(_system->sleepCount(), QNMervaxXMLRPCServer::kGUIWaitAttempts);
  ASSERT_EQ(_system->launches().size(), 1u);
  const auto launch = _system->launches().front();
  // The opener is told the console user and drops to it itself.
  EXPECT_EQ(launch.arguments,
            (std::vector<std::string>{"/fake/kelvane-open", "--user", "65534:65534",
                                      "/bundles/Kelvane Nimbrel.app"}));

  // disconnect is sent after a launch too; here nobody answers.
  EXPECT_EQ(_server->disconnectWithSecToken("t"), "");
  EXPECT_EQ(_system->launches().size(), 2u);
}

TEST_F(QNMervaxXMLRPCMethodsTest, ABrowserCallTravelsToTheGUIAndBack) {
  connectGUI();
  _serveThread = std::thread([server = _server] { server->serve(); });
  const auto port = _server->waitUntilListening(10s);
  ASSERT_TRUE(port);

  BridgeHTTPClient client(*port);
  ASSERT_TRUE(client.valid());
  _delegate->setReply(json{{"result", true}});
  ASSERT_TRUE(client.send(BridgeHTTPClient::post(BridgeHTTPClient::methodCall(
      "authorize", BridgeHTTPClient::stringParam("vpn.example") + BridgeHTTPClient::intParam(443) +
                       "<param><value><i4>8443</i4></value></param>"))));
  const auto reply = client.readReply();
  ASSERT_TRUE(reply);
  EXPECT_NE(BridgeHTTPClient::contentOf(*reply).find("<value><int>1</int></value>"),
            std::string::npos);
  const auto received = _delegate->takeReceived();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(
      received[0].second,
      json(
          {{"command", "authorize"}, {"server", "vpn.example"}, {"port", 443}, {"webPort", 8443}}));

  _delegate->setReply(json{{"result", "a<b&c"}});
  ASSERT_TRUE(client.send(BridgeHTTPClient::post(BridgeHTTPClient::methodCall("state"))));
  const auto second = client.readReply();
  ASSERT_TRUE(second);
  EXPECT_NE(BridgeHTTPClient::contentOf(*second).find("<string>a<b&c</string>"), std::string::npos);
}

// A GUI client that takes every command and never answers, so that every
// relayed call waits for its answer: more such calls than the endpoint has
// threads for requests never keep clientOS from being answered, on fresh connections and
// kept-alive ones. Only a bounded number of them wait; the others are answered
// at once with the default, and the waiting ones get it when the GUI goes.
TEST_F(QNMervaxXMLRPCMethodsTest, CallsWaitingForAGUIThatNeverAnswersLeaveRoomForClientOS) {
  HandGUI hung(_socketPath);
  ASSERT_TRUE(QNTest::eventually([&] { return _ipc->clientCount() == 1; }));
  const int port = serve();

  constexpr int kThreads = QNMervaxXMLRPCServer::kMaxRequests;
  constexpr int kCallers = kThreads + 2;
  constexpr int kWaiting = kThreads / 2;  // all of one account
  const std::string state = BridgeHTTPClient::post(BridgeHTTPClient::methodCall("state"));
  std::vector<std::unique_ptr<BridgeHTTPClient>> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.push_back(std::make_unique<BridgeHTTPClient>(port));
    ASSERT_TRUE(callers.back()->valid()) << i;
    ASSERT_TRUE(callers.back()->send(state)) << i;
  }
  // Calls for half the threads wait for the GUI; the others have been
  // answered and are idle.
  ASSERT_TRUE(QNTest::eventually([&] {
    const auto views = _server->connectionViews();
    return _server->guiWaitCount() == kWaiting &&
           std::count_if(views.begin(), views.end(), [](const auto& view) {
             return view.keptAlive && view.idle;
           }) == kCallers - kWaiting;
  }));

  const std::string clientOS = BridgeHTTPClient::post(BridgeHTTPClient::methodCall("clientOS"));
  const auto answered = [](BridgeHTTPClient& page) {
    const auto reply = page.readReply(5s);
    return reply &&
           BridgeHTTPClient::contentOf(*reply).find("<string>Mac OS ") != std::string::npos;
  };
  BridgeHTTPClient kept(port);
  for (int i = 0; i < 20; ++i) {
    BridgeHTTPClient fresh(port);
    EXPECT_TRUE(fresh.send(clientOS) && answered(fresh)) << "fresh call " << i;
    EXPECT_TRUE(kept.send(clientOS) && answered(kept)) << "kept-alive call " << i;
  }
  EXPECT_EQ(_server->guiWaitCount(), kWaiting) << "the calls still wait";

  // The GUI goes: every call has its default, none goes without a reply.
  hung.leave();
  for (size_t i = 0; i < callers.size(); ++i) {
    const auto reply = callers[i]->readReply();
    ASSERT_TRUE(reply) << i;
    EXPECT_NE(BridgeHTTPClient::contentOf(*reply).find("<string>disconnected</string>"),
              std::string::npos)
        << i;
  }
  EXPECT_TRUE(QNTest::eventually([&] { return _server->guiWaitCount() == 0; }));
}

std::string stringResultOf(const std::optional<std::string>& reply) {
  if (!reply) return "(no reply)";
  const std::string content = BridgeHTTPClient::contentOf(*reply);
  const size_t from = content.find("<string>");
  const size_t to = content.find("</string>");
  if (from == std::string::npos || to == std::string::npos) return "(no string in " + content + ")";
  return content.substr(from + 8, to - from - 8);
}

// Calls waiting for the GUI application's answers hold no thread of the
// endpoint, each reply goes to the connection whose call it answers, in
// whatever order the answers come, and every connection goes on serving.
TEST_F(QNMervaxXMLRPCMethodsTest, WaitingRelayedCallsHoldNoThreadAndEachGetsItsOwnAnswer) {
  HandGUI gui(_socketPath);
  ASSERT_TRUE(QNTest::eventually([&] { return _ipc->clientCount() == 1; }));
  const int port = serve();
  constexpr int kCallers = 40;
  std::vector<std::unique_ptr<BridgeHTTPClient>> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.push_back(std::make_unique<BridgeHTTPClient>(port));
    ASSERT_TRUE(callers.back()->send(BridgeHTTPClient::post(BridgeHTTPClient::methodCall(
        "connectWithToken", BridgeHTTPClient::stringParam("vpn.example") +
                                BridgeHTTPClient::intParam(443) + BridgeHTTPClient::intParam(8443) +
                                BridgeHTTPClient::stringParam("caller" + std::to_string(i))))));
  }
  std::vector<json> commands;
  for (int i = 0; i < kCallers; ++i) {
    auto command = gui.nextCommand();
    ASSERT_TRUE(command) << i;
    commands.push_back(std::move(*command));
  }
  EXPECT_EQ(_server->guiWaitCount(), kCallers);
  EXPECT_LT(_server->requestThreadCount(), static_cast<size_t>(kCallers) / 2)
      << "a thread per waiting call";
  // Answered last first, each with the token its call carried, half of them
  // one by one and half together.
  std::vector<std::pair<json, json>> together;
  for (auto command = commands.rbegin(); command != commands.rend(); ++command) {
    const json content = {{"result", command->at("content").at("securityToken")}};
    if (together.size() < commands.size() / 2) {
      together.emplace_back(*command, content);
      continue;
    }
    ASSERT_TRUE(gui.answer(*command, content));
  }
  ASSERT_TRUE(gui.answerAll(together));
  const std::string clientOS = BridgeHTTPClient::post(BridgeHTTPClient::methodCall("clientOS"));
  for (int i = 0; i < kCallers; ++i) {
    EXPECT_EQ(stringResultOf(callers[i]->readReply()), "caller" + std::to_string(i));
    ASSERT_TRUE(callers[i]->send(clientOS));
    EXPECT_EQ(stringResultOf(callers[i]->readReply()).rfind("Mac OS ", 0), 0u) << i;
  }
  EXPECT_EQ(_server->guiWaitCount(), 0);
}

// A call whose answer does not come in time gets its default, and an answer
// that comes after all reaches nobody: not the connection's next call.
TEST_F(QNMervaxXMLRPCMethodsTest, AnAnswerPastItsCallsDeadlineGoesToNobody) {
  _ipc->setReplyTimeout(200ms);
  HandGUI gui(_socketPath);
  ASSERT_TRUE(QNTest::eventually([&] { return _ipc->clientCount() == 1; }));
  const int port = serve();
  BridgeHTTPClient page(port);
  QNLogCapture log;
  ASSERT_TRUE(page.send(BridgeHTTPClient::post(BridgeHTTPClient::methodCall("state"))));
  const auto late = gui.nextCommand();
  ASSERT_TRUE(late);
  EXPECT_EQ(stringResultOf(page.readReply()), "disconnected");
  EXPECT_TRUE(log.contains("No answer from the GUI application to state: no answer in time"));
  EXPECT_EQ(_server->guiWaitCount(), 0);

  ASSERT_TRUE(page.send(BridgeHTTPClient::post(BridgeHTTPClient::methodCall("trafficRates"))));
  const auto next = gui.nextCommand();
  ASSERT_TRUE(next);
  ASSERT_TRUE(gui.answer(*late, {{"result", "connected"}}));
  ASSERT_TRUE(gui.answer(*next, {{"result", "1,2"}}));
  EXPECT_EQ(stringResultOf(page.readReply()), "1,2");
}

// A page that leaves while its call waits leaves nothing behind once the
// answer comes; calls still waiting when the endpoint and the IPC endpoint
// stop end their connections.
TEST_F(QNMervaxXMLRPCMethodsTest, CallsUnderWayEndCleanlyWhenTheirPageOrTheServiceGoes) {
  HandGUI gui(_socketPath);
  ASSERT_TRUE(QNTest::eventually([&] { return _ipc->clientCount() == 1; }));
  const int port = serve();
  const std::string state = BridgeHTTPClient::post(BridgeHTTPClient::methodCall("state"));
  {
    BridgeHTTPClient gone(port);
    ASSERT_TRUE(gone.send(state));
    const auto command = gui.nextCommand();
    ASSERT_TRUE(command);
    gone.reset();
    ASSERT_TRUE(gui.answer(*command, {{"result", "connected"}}));
  }
  EXPECT_TRUE(QNTest::eventually([&] { return _server->guiWaitCount() == 0; }));

  BridgeHTTPClient waiting(port);
  ASSERT_TRUE(waiting.send(state));
  ASSERT_TRUE(gui.nextCommand());
  _server->shutdown();
  _serveThread.join();
  _ipc->shutdown();
  std::string received;
  EXPECT_TRUE(waiting.waitForClose(received, 10s));
}

}  // namespace
