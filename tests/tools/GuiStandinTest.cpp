// The GUI stand-in as the service sees it: the built bundle executable,
// connected to a real server-mode QNLumetraIPC endpoint in a temporary folder,
// answering "serviceCmd" commands from its simulated VPN.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "QNLumetraIPC.h"
#include "QNTestSupport.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string standinPath() {
  return QNTest::binDir() + "/Kelvane Nimbrel.app/Contents/MacOS/KelvaneNimbrel";
}

// The stand-in process; ended and reaped when the object dies.
class Standin {
 public:
  explicit Standin(std::vector<std::string> arguments) {
    // The program path becomes argument 0. This insert has to come before any pointer is taken
    // below, because it moves the strings and would leave earlier pointers dangling.
    arguments.insert(arguments.begin(), standinPath());
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // posix_spawn returns an error number and may leave the pid undefined when it fails, so -1 is
    // put back for started() and the destructor to test.
    if (posix_spawn(&_pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) _pid = -1;
  }
  ~Standin() {
    // Once exitStatus() has reaped the child, its pid may belong to another process, so it must
    // not be signalled again.
    if (_pid > 0 && !_reaped) {
      kill(_pid, SIGKILL);
      waitpid(_pid, nullptr, 0);
    }
  }
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  [[nodiscard]] bool started() const { return _pid > 0; }

  // Its exit status once it has ended within `timeout`, else -1.
  int exitStatus(std::chrono::milliseconds timeout) {
    int status = 0;
    // With WNOHANG, waitpid gives 0 while the child still runs, so the poll goes on until it
    // returns the pid. A child can be reaped only once: after a success, a further call here finds
    // no child and gives -1.
    const bool ended =
        QNTest::eventually([&] { return waitpid(_pid, &status, WNOHANG) == _pid; }, timeout);
    if (!ended) return -1;
    _reaped = true;
    // A death by signal is shifted out of the way of ordinary exit codes, as shells do: SIGKILL
    // (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t _pid = -1;
  bool _reaped = false;
};

class GuiStandinTest : public ::testing::Test {
 protected:
  void SetUp() override { _socketPath = _dir.file("service.socket"); }

  void TearDown() override {
    if (_ipc) {
      _ipc->shutdown();
      EXPECT_TRUE(_ipc->waitForThreads(10s));
    }
  }

  void startServer() {
    _ipc = QNLumetraIPC::ipcWithSocketPath(_socketPath, false);
    ASSERT_NE(_ipc, nullptr);
    _ipc->startServerOnThread();
  }

  std::unique_ptr<Standin> startStandin(long connectDelayMs = 200) {
    auto standin = std::make_unique<Standin>(
        std::vector<std::string>{"--socket", _socketPath, "--wait-seconds", "20",
                                 "--connect-delay-ms", std::to_string(connectDelayMs)});
    EXPECT_TRUE(standin->started());
    return standin;
  }

  bool waitForClient() {
    return QNTest::eventually([&] { return _ipc->clientCount() == 1; }, 20s);
  }

  // The reply content of one serviceCmd command.
  json send(json content) {
    // No reply becomes a null value, so a comparison with the expected content fails instead of an
    // empty optional being dereferenced.
    const auto reply = _ipc->sendMessageToFirstClient("serviceCmd", content);
    return reply ? *reply : json();
  }
  json result(json content) {
    const json reply = send(std::move(content));
    return reply.contains("result") ? reply["result"] : json();
  }
  std::string state() { return result({{"command", "state"}}).get<std::string>(); }

  // Members are destroyed in reverse order, so the folder holding the socket outlives the
  // endpoint.
  QNTest::TempDir _dir;
  std::string _socketPath;
  std::shared_ptr<QNLumetraIPC> _ipc;
};

json server(const std::string& name, int port, int webPort,
            const std::string& command = "connect") {
  return {{"command", command}, {"server", name}, {"port", port}, {"webPort", webPort}};
}

TEST_F(GuiStandinTest, AnswersVersionFromItsBundleAndChecksServers) {
  startServer();
  auto standin = startStandin();
  ASSERT_TRUE(waitForClient());

  const json version = send({{"command", "clientVersion"}});
  EXPECT_EQ(version, json({{"version", "1.0.0,100"}}));

  // Ports 65535 and 1 are the accepted ends of the range and 0 lies just below it. The last case
  // sends the port as the string "443", which counts as no port at all. A bad host gives false
  // from authorize but a text from connect.
  struct Case {
    json content;
    json expected;
  } cases[] = {
      {server("vpn.example.net", 443, 443, "authorize"), true},
      {server("10.0.0.1", 65535, 1, "authorize"), true},
      {server("vpn.example.invalid", 443, 443, "authorize"), false},
      {server("vpn.example.net", 0, 443, "authorize"), false},
      {server("bad host", 443, 443, "authorize"), false},
      {server("", 443, 443, "authorize"), false},
      {server("bad host", 443, 443, "connect"), "invalid server"},
      {json{{"command", "authorize"},
            {"server", "vpn.example.net"},
            {"port", "443"},
            {"webPort", 443}},
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(result(c.content), c.expected) << c.content.dump();
  }
  // Neither authorize nor a refused connect may start a connection.
  EXPECT_EQ(state(), "disconnected");
}

TEST_F(GuiStandinTest, RunsTheConnectionThroughItsStates) {
  startServer();
  // The longer delay leaves room for the "connecting" checks below before the simulated connection
  // is up.
  auto standin = startStandin(300);
  ASSERT_TRUE(waitForClient());

  EXPECT_EQ(result({{"command", "trafficRates"}}), "0,0");
  EXPECT_EQ(result({{"command", "connectionTimeDisplayable"}}), "");
  EXPECT_EQ(result(server("vpn.example.net", 443, 8443)), "connecting");
  EXPECT_EQ(state(), "connecting");
  EXPECT_EQ(result({{"command", "connectionTime"}}), 0);
  // The simulation moves on when a command arrives, so each poll of the state also drives it
  // towards "connected".
  ASSERT_TRUE(QNTest::eventually([&] { return state() == "connected"; }, 10s));
  // A second connect while connected changes nothing.
  EXPECT_EQ(result(server("vpn.example.net", 443, 8443)), "connected");

  // Seconds are cut off, not rounded: 999 ms still reads 0, so the checks below need at least one
  // full second.
  ASSERT_TRUE(QNTest::eventually(
      [&] {
        return result({{"command", "connectionTime"}}).get<long long>() >= 1;
      },
      10s));
  const std::string shown = result({{"command", "connectionTimeDisplayable"}}).get<std::string>();
  EXPECT_TRUE(std::regex_match(shown, std::regex("00:00:0[1-9]"))) << shown;
  // Both numbers must be above zero. The simulated rates guarantee it, as they never fall below
  // 21000 in and 5000 out.
  const std::regex pair("[1-9][0-9]*,[1-9][0-9]*");
  const std::string rates = result({{"command", "trafficRates"}}).get<std::string>();
  EXPECT_TRUE(std::regex_match(rates, pair)) << rates;
  const std::string totals = result({{"command", "trafficTotals"}}).get<std::string>();
  EXPECT_TRUE(std::regex_match(totals, pair)) << totals;

  // An empty token is enough here because the plain "connect" bound none.
  EXPECT_EQ(result({{"command", "suspend"}, {"securityToken", ""}}), "suspended");
  EXPECT_EQ(result({{"command", "trafficRates"}}), "0,0");
  // While suspended nothing flows: the totals stand still (at tens of kilobytes
  // a second, even the milliseconds between two calls would show otherwise).
  const json frozen = result({{"command", "trafficTotals"}});
  EXPECT_EQ(result({{"command", "connectionTime"}}), result({{"command", "connectionTime"}}));
  EXPECT_EQ(result({{"command", "trafficTotals"}}), frozen);
  EXPECT_EQ(result({{"command", "resume"}}), "connected");
  EXPECT_EQ(result({{"command", "disconnect"}, {"securityToken", ""}}), "disconnected");
  // Disconnecting clears the time and the totals, so nothing carries over into a later connection.
  EXPECT_EQ(result({{"command", "connectionTime"}}), 0);
  EXPECT_EQ(result({{"command", "trafficTotals"}}), "0,0");
}

TEST_F(GuiStandinTest, BindsATokenConnectionToItsToken) {
  startServer();
  auto standin = startStandin();
  ASSERT_TRUE(waitForClient());

  json withToken = server("vpn.example.net", 443, 443, "connectWithToken");
  // Five characters are below the minimum of eight, and the refusal comes before any state
  // changes.
  withToken["securityToken"] = "short";
  EXPECT_EQ(result(withToken), "invalid token");
  EXPECT_EQ(state(), "disconnected");

  withToken["securityToken"] = "tok-0123456789";
  EXPECT_EQ(result(withToken), "connecting");
  // The connection stays bound to its token while connecting too, so a wrong or empty one must
  // change nothing.
  EXPECT_EQ(result({{"command", "disconnect"}, {"securityToken", "someone-else"}}),
            "invalid token");
  EXPECT_EQ(result({{"command", "suspend"}, {"securityToken", ""}}), "invalid token");
  // The 200 ms delay may or may not have passed by now, so both "connecting" and "connected" are
  // right.
  EXPECT_NE(state(), "disconnected");
  EXPECT_EQ(result({{"command", "disconnect"}, {"securityToken", "tok-0123456789"}}),
            "disconnected");
}

TEST_F(GuiStandinTest, RefusesWhatItDoesNotKnow) {
  startServer();
  auto standin = startStandin();
  ASSERT_TRUE(waitForClient());

  // A name in the wrong case, a command that is not a string, and no command at all.
  for (const json& content : {json{{"command", "State"}}, json{{"command", 5}}, json::object()}) {
    const json reply = send(content);
    EXPECT_EQ(reply.value("status", ""), "INVALID") << content.dump();
  }
  // Here the command is a known one and only the message type is wrong.
  const auto other = _ipc->sendMessageToFirstClient("otherCmd", json{{"command", "state"}});
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->value("status", ""), "INVALID");
  // The connection is still served afterwards.
  EXPECT_EQ(state(), "disconnected");
}

TEST_F(GuiStandinTest, WaitsForTheServiceAndEndsWithIt) {
  // Started first, it keeps trying until the socket appears.
  auto standin = startStandin();
  std::this_thread::sleep_for(300ms);  // let it find no socket at least once
  startServer();
  ASSERT_TRUE(waitForClient());
  EXPECT_EQ(state(), "disconnected");

  // Exit status 0 shows that losing the service is a normal end. TearDown() calls shutdown() once
  // more on the same endpoint.
  _ipc->shutdown();
  EXPECT_EQ(standin->exitStatus(20s), 0);
}

TEST_F(GuiStandinTest, GivesUpWhenNoServiceAppears) {
  Standin standin({"--socket", _socketPath, "--wait-seconds", "0"});
  ASSERT_TRUE(standin.started());
  EXPECT_EQ(standin.exitStatus(10s), 1);
}

}  // namespace
