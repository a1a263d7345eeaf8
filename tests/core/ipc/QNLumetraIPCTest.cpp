// ctest-labels: concurrency
#include "QNLumetraIPC.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "QNLog.h"
#include "QNTestSupport.h"
#include "QNUniqueFd.h"

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr auto kWait = 10s;

// ---- The far end of a connection, spoken byte by byte from the test side, so
// the endpoint is checked against the wire format rather than against itself.

bool writeFrame(int fd, const json& envelope) {
  return QNTest::sendAll(fd, QNTest::ipcFrameBytes(envelope.dump()));
}

// Reads exactly `size` bytes before `deadline`; false on end of stream or timeout.
bool readExactly(int fd, char* buffer, std::size_t size,
                 std::chrono::steady_clock::time_point deadline) {
  while (size > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
    const ssize_t n = ::recv(fd, buffer, size, 0);
    if (n <= 0) return false;
    buffer += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::string> readFramePayload(int fd, std::chrono::milliseconds timeout = kWait) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char header[5];
  if (!readExactly(fd, header, 5, deadline)) return std::nullopt;
  std::uint32_t length;
  std::memcpy(&length, header + 1, 4);
  std::string payload(length, '\0');
  if (!readExactly(fd, payload.data(), length, deadline)) return std::nullopt;
  return payload;
}

std::optional<json> readFrame(int fd, std::chrono::milliseconds timeout = kWait) {
  const auto payload = readFramePayload(fd, timeout);
  if (!payload) return std::nullopt;
  return json::parse(*payload);
}

// True when the peer ends the connection before `timeout` without sending anything.
bool endsWithoutData(int fd, std::chrono::milliseconds timeout = kWait) {
  pollfd ready{fd, POLLIN, 0};
  if (::poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char byte;
  return ::recv(fd, &byte, 1, 0) == 0;
}

sockaddr_un unixAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

QNUniqueFd connectRaw(const std::string& path) {
  QNUniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_un address = unixAddress(path);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return {};
  return fd;
}

// A listening socket that plays the service for a client-mode endpoint.
QNUniqueFd listenRaw(const std::string& path) {
  QNUniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_un address = unixAddress(path);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
  if (::listen(fd.get(), 5) != 0) return {};
  return fd;
}

QNUniqueFd acceptRaw(int listening) {
  pollfd ready{listening, POLLIN, 0};
  if (::poll(&ready, 1, 10000) <= 0) return {};
  return QNUniqueFd(::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC));
}

json command(const std::string& id, json content = json::object()) {
  return {{"command", "serviceCmd"}, {"messageid", id}, {"content", std::move(content)}};
}

json reply(const std::string& id, const json& request, json content) {
  return {{"command", "reply"},
          {"messageid", id},
          {"replyid", request.at("messageid")},
          {"content", std::move(content)}};
}

template <typename T>
bool ready(std::future<T>& future, std::chrono::milliseconds timeout = kWait) {
  return future.wait_for(timeout) == std::future_status::ready;
}

// A delegate whose answers the test chooses; it counts its notifications.
class ScriptedDelegate : public QNLumetraIPCDelegate {
 public:
  std::function<bool(const std::string&)> accept = [](const std::string&) { return true; };
  std::function<std::optional<json>(const json&)> answer = [](const json&) { return std::nullopt; };
  std::atomic<int> connected{0};
  std::atomic<int> disconnected{0};

  void clientConnected(QNLumetraIPC&) override { ++connected; }
  bool validateCommand(const std::string& name, const json&, QNLumetraIPC&) override {
    return accept(name);
  }
  std::optional<json> processCommand(const std::string&, const json& data, int,
                                     QNLumetraIPC&) override {
    return answer(data);
  }
  void clientDisconnected(QNLumetraIPC&) override { ++disconnected; }
};

class QNLumetraIPCTest : public ::testing::Test {
 protected:
  void SetUp() override { _descriptorsBefore = QNTest::openDescriptors(); }

  void TearDown() override {
    for (auto& endpoint : _endpoints) {
      endpoint->shutdown();
      EXPECT_TRUE(endpoint->waitForThreads(kWait)) << "an endpoint thread did not finish";
    }
    _endpoints.clear();
    _raw.clear();
    EXPECT_TRUE(QNTest::descriptorsSettleTo(_descriptorsBefore))
        << "descriptors leaked: " << testing::PrintToString(QNTest::openDescriptors());
  }

  std::shared_ptr<QNLumetraIPC> track(std::shared_ptr<QNLumetraIPC> endpoint) {
    _endpoints.push_back(endpoint);
    return endpoint;
  }

  std::shared_ptr<QNLumetraIPC> startServer(const std::string& path) {
    auto server = track(QNLumetraIPC::ipcWithSocketPath(path, false));
    server->startServerOnThread();
    EXPECT_TRUE(server->waitUntilServing(kWait));
    return server;
  }

  // A raw client of `server`, connected and registered.
  int rawClient(QNLumetraIPC& server) {
    const int before = server.clientCount();
    _raw.push_back(connectRaw(_dir.file("ipc.sock")));
    EXPECT_TRUE(_raw.back().valid());
    EXPECT_TRUE(QNTest::eventually([&] { return server.clientCount() == before + 1; }));
    return _raw.back().get();
  }

  // A client-mode endpoint connected to a raw listening socket of the test.
  struct ClientPair {
    std::shared_ptr<QNLumetraIPC> client;
    int peer;
  };
  ClientPair connectedClient() {
    _raw.push_back(listenRaw(_dir.file("fake.sock")));
    const int listening = _raw.back().get();
    auto client = track(QNLumetraIPC::ipcWithSocketPath(_dir.file("fake.sock"), false));
    EXPECT_TRUE(client->connectOnNewThread(true));
    _raw.push_back(acceptRaw(listening));
    EXPECT_TRUE(_raw.back().valid());
    return {client, _raw.back().get()};
  }

  std::string socketPath() const { return _dir.file("ipc.sock"); }

  QNLogCapture log;
  QNTest::TempDir _dir;
  std::vector<std::shared_ptr<QNLumetraIPC>> _endpoints;
  std::vector<QNUniqueFd> _raw;
  std::set<int> _descriptorsBefore;
};

// ---------------------------------------------------------------- framing

TEST_F(QNLumetraIPCTest, NumbersMessagesFromOneAndWrapsAfterTheLargestNumber) {
  auto [client, peer] = connectedClient();

  client->sendMessageAndDontWait("first", std::nullopt);
  const auto first = readFramePayload(peer);
  ASSERT_TRUE(first);
  EXPECT_EQ(json::parse(*first),
            json({{"command", "first"}, {"messageid", "1"}, {"content", json::object()}}));
  EXPECT_EQ(first->find_first_of("\n "), std::string::npos) << "written compactly: " << *first;

  client->setLastMessageIdForTesting(2147483646);
  for (const char* expected : {"2147483647", "0", "1"}) {
    client->sendMessageAndDontWait("next", json{{"k", "v"}});
    const auto frame = readFrame(peer);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->at("messageid"), expected);
    EXPECT_EQ(frame->at("content"), json({{"k", "v"}}));
    EXPECT_FALSE(frame->contains("replyid"));
  }

  // An answer the loop sends takes the next number too.
  ASSERT_TRUE(writeFrame(peer, command("7")));
  const auto answer = readFrame(peer);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->at("messageid"), "2");
  EXPECT_EQ(answer->at("replyid"), "7");
}

// The envelope is written by hand for speed; it must be byte for byte what the
// JSON library writes for the same object, escapes and all.
TEST_F(QNLumetraIPCTest, WritesEnvelopesAsTheJSONLibraryDoes) {
  auto [client, peer] = connectedClient();
  struct Case {
    const char* name;
    std::string command;
    json content;
  };
  const Case cases[] = {
      {"plain", "serviceCmd", json{{"command", "state"}}},
      {"empty command", "", json::object()},
      {"quote and backslash", "a\"b\\c", json{{"k", "\"\\"}}},
      {"control characters", std::string("tab\there\nnul\0end", 16), json{{"k", "\x01\x1f"}}},
      {"delete", "del\x7f", json::object()},
      {"non-ASCII UTF-8", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac",
       json{{"\xc3\xa4", "\xf0\x9f\x94\x91"}}},
      {"nested content", "x", json{{"b", json::array({1, 2.5, nullptr, true})}, {"a", {{"z", 1}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client->sendMessageAndDontWait(c.command, c.content);
    const auto payload = readFramePayload(peer);
    ASSERT_TRUE(payload);
    const json sent = json::parse(*payload);
    const json expected = {
        {"command", c.command}, {"messageid", sent.at("messageid")}, {"content", c.content}};
    EXPECT_EQ(*payload, expected.dump());
  }

  // A command that is not UTF-8 cannot be written: nothing goes out for it.
  client->sendMessageAndDontWait("bad\xff", json::object());
  client->sendMessageAndDontWait("marker", std::nullopt);
  const auto marker = readFrame(peer);
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->at("command"), "marker");

  // An answer carries the reply id it was asked with, escaped the same way.
  const std::string asked = "7\"\\\n\xc3\xa9";
  ASSERT_TRUE(writeFrame(peer, command(asked)));
  const auto answer = readFramePayload(peer);
  ASSERT_TRUE(answer);
  const json reply = json::parse(*answer);
  EXPECT_EQ(reply.at("replyid"), asked);
  const json expected = {{"command", "reply"},
                         {"messageid", reply.at("messageid")},
                         {"content", reply.at("content")},
                         {"replyid", asked}};
  EXPECT_EQ(*answer, expected.dump());
}

TEST_F(QNLumetraIPCTest, SendsOnlyObjectsAsContent) {
  const ClientPair pair = connectedClient();
  struct Case {
    const char* name;
    std::optional<json> data;
    std::optional<json> sent;  // the content on the wire; none: nothing sent
  };
  const Case cases[] = {
      {"none", std::nullopt, json::object()},        {"JSON null", json(), json::object()},
      {"an object", json{{"a", 1}}, json{{"a", 1}}}, {"a list", json::array({1}), std::nullopt},
      {"a string", json("text"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pair.client->sendMessageAndDontWait("x", c.data);
    // A marker frame after each case shows whether the case sent anything.
    pair.client->sendMessageAndDontWait("marker", std::nullopt);
    auto frame = readFrame(pair.peer);
    ASSERT_TRUE(frame);
    if (c.sent) {
      EXPECT_EQ(frame->at("content"), *c.sent);
      frame = readFrame(pair.peer);
      ASSERT_TRUE(frame);
    }
    EXPECT_EQ(frame->at("command"), "marker");
  }
}

TEST_F(QNLumetraIPCTest, SendsFramesInPiecesOfAtMost1024Bytes) {
  auto [client, peer] = connectedClient();
  (void)peer;
  // A packet socket keeps each send apart, so the pieces can be seen as sent.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  QNUniqueFd sending(pair[0]), receiving(pair[1]);

  client->setLastMessageIdForTesting(41);
  json content = {{"pad", ""}};
  const std::size_t bare =
      json({{"command", "x"}, {"messageid", "42"}, {"content", content}}).dump().size();
  content["pad"] = std::string(3000 - bare, 'p');
  EXPECT_FALSE(client->sendMessage("x", content, std::nullopt, false, sending.get()));

  std::vector<std::size_t> pieces;
  std::string frame;
  char buffer[4096];
  while (frame.size() < 3005) {
    pollfd ready{receiving.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 10000), 1);
    const ssize_t n = ::recv(receiving.get(), buffer, sizeof buffer, 0);
    ASSERT_GT(n, 0);
    pieces.push_back(static_cast<std::size_t>(n));
    frame.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(pieces, (std::vector<std::size_t>{1024, 1024, 957}));
  std::uint32_t length;
  std::memcpy(&length, frame.data() + 1, 4);
  EXPECT_EQ(frame[0], '\0');
  EXPECT_EQ(length, 3000u);
  EXPECT_EQ(json::parse(frame.substr(5)).at("content"), content);
}

TEST_F(QNLumetraIPCTest, ReadsAFrameThatArrivesInPieces) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  QNUniqueFd writer(pair[0]), reader(pair[1]);
  const json envelope = command("5", {{"pad", std::string(2950, 'q')}});
  const std::string frame = QNTest::ipcFrameBytes(envelope.dump());
  ASSERT_GT(frame.size(), 3000u);

  auto message =
      std::async(std::launch::async, [&] { return QNLumetraIPC::getMessage(reader.get()); });
  // Each piece is written only once the reader has taken the one before, so
  // the reader must put the payload together from several receives.
  for (std::size_t at = 0; at < frame.size(); at += 1024) {
    ASSERT_TRUE(QNTest::sendAll(writer.get(), frame.substr(at, 1024)));
    ASSERT_TRUE(QNTest::eventually([&] {
      int pending = -1;
      return ::ioctl(reader.get(), FIONREAD, &pending) == 0 && pending == 0;
    }));
  }
  ASSERT_TRUE(ready(message));
  EXPECT_EQ(message.get(), envelope);
}

TEST_F(QNLumetraIPCTest, RefusesFramesThatCannotBeDecoded) {
  const std::string deep = std::string(QNLumetraIPC::kMaxJsonDepth + 1, '[') +
                           std::string(QNLumetraIPC::kMaxJsonDepth + 1, ']');
  struct Case {
    const char* name;
    std::string bytes;  // everything the peer sends
    bool decodes;
  };
  auto header = [](std::uint32_t length) {
    std::string bytes(5, '\0');
    std::memcpy(bytes.data() + 1, &length, 4);
    return bytes;
  };
  const Case cases[] = {
      {"an object", QNTest::ipcFrameBytes(R"({"a":1})"), true},
      {"any marker byte", std::string("\x7f").append(QNTest::ipcFrameBytes(R"({"a":1})").substr(1)),
       true},
      {"zero length", header(0), false},
      {"not JSON", QNTest::ipcFrameBytes("{nope"), false},
      {"a top-level list", QNTest::ipcFrameBytes("[1,2]"), false},
      {"a top-level string", QNTest::ipcFrameBytes(R"("text")"), false},
      {"invalid UTF-8", QNTest::ipcFrameBytes("{\"a\":\"\xff\"}"), false},
      {"nesting too deep", QNTest::ipcFrameBytes(R"({"a":)" + deep + "}"), false},
      {"payload cut short", header(10) + "{}", false},
      // Refused from the header alone: no payload follows, so a reader that
      // tried to take it would block here instead of answering.
      {"length above the bound", header(QNLumetraIPC::kMaxFrameSize + 1), false},
      {"largest length", header(0xffffffffu), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    QNUniqueFd writer(pair[0]), reader(pair[1]);
    auto message =
        std::async(std::launch::async, [&] { return QNLumetraIPC::getMessage(reader.get()); });
    ASSERT_TRUE(QNTest::sendAll(writer.get(), c.bytes));
    if (c.name == std::string("payload cut short")) ::shutdown(writer.get(), SHUT_WR);
    ASSERT_TRUE(ready(message));
    EXPECT_EQ(message.get().has_value(), c.decodes);
  }
}

TEST_F(QNLumetraIPCTest, AcceptsAPayloadOfExactlyTheBound) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  QNUniqueFd writer(pair[0]), reader(pair[1]);
  const std::string shell = R"({"pad":""})";
  const std::string payload =
      R"({"pad":")" + std::string(QNLumetraIPC::kMaxFrameSize - shell.size(), 'x') + R"("})";
  ASSERT_EQ(payload.size(), QNLumetraIPC::kMaxFrameSize);
  auto message =
      std::async(std::launch::async, [&] { return QNLumetraIPC::getMessage(reader.get()); });
  std::thread writing([&] { QNTest::sendAll(writer.get(), QNTest::ipcFrameBytes(payload)); });
  const bool done = ready(message, 60s);
  writing.join();
  ASSERT_TRUE(done);
  const auto value = message.get();
  ASSERT_TRUE(value);
  EXPECT_EQ(value->at("pad").get_ref<const std::string&>().size(), payload.size() - shell.size());
}

// ---------------------------------------------------------------- receive loop

TEST_F(QNLumetraIPCTest, AnswersCommandsWithoutADelegateAsInvalid) {
  auto server = startServer(socketPath());
  const int peer = rawClient(*server);

  ASSERT_TRUE(writeFrame(peer, command("7")));
  const auto answer = readFrame(peer);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->at("command"), "reply");
  EXPECT_EQ(answer->at("replyid"), "7");
  EXPECT_EQ(answer->at("messageid"), "1");
  EXPECT_EQ(answer->at("content"), json({{"status", "INVALID"}, {"message", command("7")}}));
  EXPECT_TRUE(QNTest::eventually([&] { return log.count("Invalid command") == 1; }));
}

// Every invalid command is answered, but a flood of them costs the log a
// burst of lines and, once the window has passed, one summary.
TEST_F(QNLumetraIPCTest, LimitsTheLinesAFloodOfInvalidCommandsCauses) {
  auto server = startServer(socketPath());
  const int peer = rawClient(*server);
  const int flood = 3 * QNLogLimit::kBurst;
  const auto sendAndRead = [&](int id) {
    ASSERT_TRUE(writeFrame(peer, command(std::to_string(id))));
    const auto answer = readFrame(peer);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->at("content").at("status"), "INVALID");
  };
  for (int id = 1; id <= flood; ++id) sendAndRead(id);
  EXPECT_EQ(log.count("Invalid command"), QNLogLimit::kBurst);

  log.advanceClock(QNLogLimit::kWindow);
  sendAndRead(flood + 1);
  const std::string summary =
      "Invalid command: suppressed " + std::to_string(flood - QNLogLimit::kBurst) + " lines";
  EXPECT_TRUE(QNTest::eventually([&] { return log.contains(QNLogPriority::Info, summary); }))
      << ::testing::PrintToString(log.texts());
  EXPECT_TRUE(
      QNTest::eventually([&] { return log.count("Invalid command") == QNLogLimit::kBurst + 1; }));
}

TEST_F(QNLumetraIPCTest, DropsEnvelopesThatDoNotCountAndReadsOn) {
  auto server = startServer(socketPath());
  const int peer = rawClient(*server);
  const json dropped[] = {
      {{"command", "serviceCmd"}, {"messageid", 7}, {"content", json::object()}},
      {{"command", "serviceCmd"}, {"messageid", "8"}, {"content", json::array()}},
      {{"command", 3}, {"messageid", "9"}, {"content", json::object()}},
      {{"messageid", "10"}, {"content", json::object()}},
      {{"command", "serviceCmd"}, {"content", json::object()}},
      {{"command", "serviceCmd"}, {"messageid", "11"}},
      // An answer that matches no waiting request.
      {{"command", "reply"}, {"messageid", "12"}, {"replyid", "999"}, {"content", json::object()}},
      {{"command", "reply"}, {"messageid", "13"}, {"content", json::object()}},
  };
  for (const json& envelope : dropped) ASSERT_TRUE(writeFrame(peer, envelope));
  ASSERT_TRUE(writeFrame(peer, command("14")));

  // The first thing to come back answers the last frame: nothing before it was answered.
  const auto answer = readFrame(peer);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->at("replyid"), "14");
  EXPECT_EQ(server->clientCount(), 1);
}

TEST_F(QNLumetraIPCTest, EndsTheConnectionOnAFrameThatCannotBeDecoded) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string zero(5, '\0');
  std::string huge(5, '\0');
  const std::uint32_t tooLong = QNLumetraIPC::kMaxFrameSize + 1;
  std::memcpy(huge.data() + 1, &tooLong, 4);
  const Case cases[] = {
      {"zero length", zero},
      {"not JSON", QNTest::ipcFrameBytes("not json")},
      {"a top-level list", QNTest::ipcFrameBytes(R"([{"command":"serviceCmd"}])")},
      {"length above the bound", huge},
  };
  auto server = startServer(socketPath());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int peer = rawClient(*server);
    ASSERT_TRUE(QNTest::sendAll(peer, c.bytes));
    EXPECT_TRUE(endsWithoutData(peer));
    EXPECT_TRUE(QNTest::eventually([&] { return server->clientCount() == 0; }));
  }
}

TEST_F(QNLumetraIPCTest, HandsCommandsToTheDelegateAndAnswersOnTheirConnection) {
  auto delegate = std::make_shared<ScriptedDelegate>();
  delegate->accept = [](const std::string& name) { return name != "refused"; };
  delegate->answer = [](const json& data) -> std::optional<json> {
    if (data.contains("ask")) return json{{"result", data.at("ask")}};
    return std::nullopt;
  };
  auto server = startServer(socketPath());
  server->setDelegate(delegate);
  const int one = rawClient(*server);
  const int two = rawClient(*server);

  ASSERT_TRUE(writeFrame(two, command("20", {{"ask", "state"}})));
  ASSERT_TRUE(writeFrame(one, command("21")));
  ASSERT_TRUE(
      writeFrame(one, {{"command", "refused"}, {"messageid", "22"}, {"content", json::object()}}));

  const auto forTwo = readFrame(two);
  ASSERT_TRUE(forTwo);
  EXPECT_EQ(forTwo->at("replyid"), "20");
  EXPECT_EQ(forTwo->at("content"), json({{"result", "state"}}));
  const auto first = readFrame(one);
  const auto second = readFrame(one);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->at("replyid"), "21");
  EXPECT_EQ(first->at("content"), json({{"status", "OK"}}));
  EXPECT_EQ(second->at("replyid"), "22");
  EXPECT_EQ(second->at("content").at("status"), "INVALID");
  EXPECT_EQ(delegate->connected.load(), 2);
}

// ---------------------------------------------------------------- requests and replies

TEST_F(QNLumetraIPCTest, GivesConcurrentSendersTheirOwnRepliesInAnyOrder) {
  auto server = startServer(socketPath());
  const int peer = rawClient(*server);

  auto first = std::async(std::launch::async, [&] {
    return server->sendMessageToFirstClient("serviceCmd", json{{"n", 1}});
  });
  auto second = std::async(std::launch::async, [&] {
    return server->sendMessageToFirstClient("serviceCmd", json{{"n", 2}});
  });
  const auto a = readFrame(peer);
  const auto b = readFrame(peer);
  ASSERT_TRUE(a && b);
  // Answered in reverse order of arrival.
  ASSERT_TRUE(writeFrame(peer, reply("100", *b, {{"echo", b->at("content").at("n")}})));
  ASSERT_TRUE(writeFrame(peer, reply("101", *a, {{"echo", a->at("content").at("n")}})));

  ASSERT_TRUE(ready(first) && ready(second));
  EXPECT_EQ(first.get(), json({{"echo", 1}}));
  EXPECT_EQ(second.get(), json({{"echo", 2}}));
}

TEST_F(QNLumetraIPCTest, SendsToTheFirstRegisteredClient) {
  auto server = startServer(socketPath());
  EXPECT_FALSE(server->sendMessageToFirstClient("serviceCmd", std::nullopt))
      << "no client: none at once";

  const int one = rawClient(*server);
  const int two = rawClient(*server);
  auto answered = std::async(std::launch::async, [&] {
    return server->sendMessageToFirstClient("serviceCmd", std::nullopt);
  });
  const auto request = readFrame(one);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->at("content"), json::object());
  // Another client cannot answer a request that went out to the first one.
  ASSERT_TRUE(writeFrame(two, reply("1", *request, {{"from", "two"}})));
  ASSERT_TRUE(writeFrame(one, reply("2", *request, {{"from", "one"}})));
  ASSERT_TRUE(ready(answered));
  EXPECT_EQ(answered.get(), json({{"from", "one"}}));

  _raw[0].reset();  // the first client leaves
  ASSERT_TRUE(QNTest::eventually([&] { return server->clientCount() == 1; }));
  auto next = std::async(std::launch::async, [&] {
    return server->sendMessageToFirstClient("serviceCmd", std::nullopt);
  });
  const auto moved = readFrame(two);
  ASSERT_TRUE(moved);
  ASSERT_TRUE(writeFrame(two, reply("3", *moved, {{"from", "two"}})));
  ASSERT_TRUE(ready(next));
  EXPECT_EQ(next.get(), json({{"from", "two"}}));
}

TEST_F(QNLumetraIPCTest, WakesAServerSenderWhenItsConnectionEndsOrTheEndpointShutsDown) {
  for (const bool byShutdown : {false, true}) {
    SCOPED_TRACE(byShutdown ? "shutdown" : "connection ended");
    QNTest::TempDir dir;
    auto server = track(QNLumetraIPC::ipcWithSocketPath(dir.file("s.sock"), false));
    server->setReplyTimeout(std::chrono::minutes(5));  // the wake, not the bound, must end the wait
    server->startServerOnThread();
    ASSERT_TRUE(server->waitUntilServing(kWait));
    QNUniqueFd peer = connectRaw(dir.file("s.sock"));
    ASSERT_TRUE(QNTest::eventually([&] { return server->clientCount() == 1; }));

    auto waiting = std::async(std::launch::async, [&] {
      return server->sendMessageToFirstClient("serviceCmd", std::nullopt);
    });
    ASSERT_TRUE(readFrame(peer.get()));  // the request is out; its sender waits
    if (byShutdown)
      server->shutdown();
    else
      peer.reset();
    ASSERT_TRUE(ready(waiting));
    EXPECT_FALSE(waiting.get());
  }
}

TEST_F(QNLumetraIPCTest, BoundsTheWaitForAReply) {
  auto server = startServer(socketPath());
  server->setReplyTimeout(200ms);
  const int peer = rawClient(*server);

  const auto started = std::chrono::steady_clock::now();
  auto waiting = std::async(std::launch::async, [&] {
    return server->sendMessageToFirstClient("serviceCmd", std::nullopt);
  });
  const auto request = readFrame(peer);
  ASSERT_TRUE(request);
  ASSERT_TRUE(ready(waiting));
  EXPECT_FALSE(waiting.get());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);

  // A late answer is dropped; the connection and the next request go on as usual.
  server->setReplyTimeout(kWait);
  ASSERT_TRUE(writeFrame(peer, reply("1", *request, {{"late", true}})));
  auto next = std::async(std::launch::async, [&] {
    return server->sendMessageToFirstClient("serviceCmd", std::nullopt);
  });
  const auto again = readFrame(peer);
  ASSERT_TRUE(again);
  ASSERT_TRUE(writeFrame(peer, reply("2", *again, {{"fresh", true}})));
  ASSERT_TRUE(ready(next));
  EXPECT_EQ(next.get(), json({{"fresh", true}}));
}

// A client that stops reading fills its socket buffer; the frame that no
// longer fits must not hold the endpoint lock, and every sender queued behind
// it, for ever. The send gives up at the bound, the half-sent connection is
// ended, and the endpoint serves the next client.
TEST_F(QNLumetraIPCTest, GivesUpASendToAClientThatStopsReading) {
  auto server = startServer(socketPath());
  server->setReplyTimeout(300ms);
  const int stuck = rawClient(*server);
  const int small = 4096;
  ASSERT_EQ(::setsockopt(stuck, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);

  const json big = {{"data", std::string(8 * 1024 * 1024, 'x')}};
  const auto started = std::chrono::steady_clock::now();
  auto sending = std::async(std::launch::async,
                            [&] { return server->sendMessageToFirstClient("serviceCmd", big); });
  ASSERT_TRUE(ready(sending));
  EXPECT_FALSE(sending.get());
  EXPECT_LT(std::chrono::steady_clock::now() - started, kWait);
  ASSERT_TRUE(QNTest::eventually([&] { return server->clientCount() == 0; }));

  const int next = rawClient(*server);
  auto answered = std::async(std::launch::async, [&] {
    return server->sendMessageToFirstClient("serviceCmd", std::nullopt);
  });
  const auto request = readFrame(next);
  ASSERT_TRUE(request);
  ASSERT_TRUE(writeFrame(next, reply("1", *request, {{"ok", true}})));
  ASSERT_TRUE(ready(answered));
  EXPECT_EQ(answered.get(), json({{"ok", true}}));
}

TEST_F(QNLumetraIPCTest, TakesReplyTimeoutsAtTheEndsOfTheirRange) {
  auto server = startServer(socketPath());
  const int peer = rawClient(*server);

  // As long as it takes: the clock must not overflow, the answer still counts.
  server->setReplyTimeout(std::chrono::milliseconds::max());
  auto answered = std::async(std::launch::async, [&] {
    return server->sendMessageToFirstClient("serviceCmd", std::nullopt);
  });
  const auto request = readFrame(peer);
  ASSERT_TRUE(request);
  ASSERT_TRUE(writeFrame(peer, reply("1", *request, {{"ok", 1}})));
  ASSERT_TRUE(ready(answered));
  EXPECT_EQ(answered.get(), json({{"ok", 1}}));

  // Negative: the request goes out, and the sender gives up at once.
  server->setReplyTimeout(-1s);
  auto unanswered = std::async(std::launch::async, [&] {
    return server->sendMessageToFirstClient("serviceCmd", std::nullopt);
  });
  ASSERT_TRUE(ready(unanswered));
  EXPECT_FALSE(unanswered.get());
  EXPECT_TRUE(readFrame(peer));
}

// ---------------------------------------------------------------- client mode

TEST_F(QNLumetraIPCTest, ServesAClientEndpointWithADelegate) {
  auto server = startServer(socketPath());
  auto delegate = std::make_shared<ScriptedDelegate>();
  delegate->answer = [](const json& data) -> std::optional<json> {
    return json{{"result", data.at("cmd")}};
  };
  auto client = track(QNLumetraIPC::ipcWithSocketPath(socketPath(), false));
  client->setDelegate(delegate);
  ASSERT_TRUE(client->connect());
  EXPECT_EQ(client->socketState(), 1);
  EXPECT_EQ(client->clientCount(), 0);
  ASSERT_TRUE(QNTest::eventually([&] { return server->clientCount() == 1; }));

  EXPECT_EQ(server->sendMessageToFirstClient("serviceCmd", json{{"cmd", "state"}}),
            json({{"result", "state"}}));
  // The client's own commands reach a server without a delegate: "INVALID".
  const auto answer = client->sendMessage("hello", std::nullopt);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->at("status"), "INVALID");

  client->shutdown();
  EXPECT_TRUE(client->waitForThreads(kWait));
  EXPECT_TRUE(QNTest::eventually([&] { return server->clientCount() == 0; }));
  EXPECT_EQ(delegate->connected.load(), 1);
  EXPECT_EQ(delegate->disconnected.load(), 1);
}

TEST_F(QNLumetraIPCTest, ClientShutsDownWhenTheServerClosesItsConnection) {
  // Not a structured binding: lambdas below capture the endpoint.
  const ClientPair pair = connectedClient();
  const auto& client = pair.client;
  const int peer = pair.peer;
  client->setReplyTimeout(std::chrono::minutes(5));
  auto waiting = std::async(std::launch::async,
                            [&] { return client->sendMessage("serviceCmd", std::nullopt); });
  ASSERT_TRUE(readFrame(peer));
  _raw.back().reset();  // the server closes the connection

  ASSERT_TRUE(ready(waiting));
  EXPECT_FALSE(waiting.get());
  EXPECT_TRUE(client->waitForThreads(kWait));
  EXPECT_TRUE(client->isShutdown());
  EXPECT_EQ(client->socketState(), 0);
  EXPECT_FALSE(client->sendMessage("later", std::nullopt)) << "nothing to send on";
  EXPECT_FALSE(client->connect()) << "an endpoint is used once";
}

TEST_F(QNLumetraIPCTest, ClientShutdownWakesItsWaitingSender) {
  const ClientPair pair = connectedClient();
  const auto& client = pair.client;
  const int peer = pair.peer;
  client->setReplyTimeout(std::chrono::minutes(5));
  auto waiting = std::async(std::launch::async,
                            [&] { return client->sendMessage("serviceCmd", std::nullopt); });
  ASSERT_TRUE(readFrame(peer));
  client->shutdown();
  ASSERT_TRUE(ready(waiting));
  EXPECT_FALSE(waiting.get());
  EXPECT_TRUE(endsWithoutData(peer));
}

TEST_F(QNLumetraIPCTest, ClientCanRunItsLoopOnTheCallingThread) {
  _raw.push_back(listenRaw(_dir.file("fake.sock")));
  auto client = track(QNLumetraIPC::ipcWithSocketPath(_dir.file("fake.sock"), false));
  auto loop = std::async(std::launch::async, [&] { return client->connectOnNewThread(false); });
  QNUniqueFd peer = acceptRaw(_raw.back().get());
  ASSERT_TRUE(peer.valid());
  ASSERT_TRUE(writeFrame(peer.get(), command("3")));
  ASSERT_TRUE(readFrame(peer.get()));
  EXPECT_EQ(loop.wait_for(100ms), std::future_status::timeout)
      << "the loop runs until the connection ends";
  peer.reset();
  ASSERT_TRUE(ready(loop));
  EXPECT_TRUE(loop.get());
  EXPECT_TRUE(client->isShutdown());
}

TEST_F(QNLumetraIPCTest, ClientReportsAPathWhereNothingListens) {
  auto client = track(QNLumetraIPC::ipcWithSocketPath(_dir.file("nobody.sock"), false));
  EXPECT_FALSE(client->connect());
  EXPECT_TRUE(log.contains("Failed to connect to Unix socket"));
  EXPECT_FALSE(client->sendMessage("x", std::nullopt));
  EXPECT_EQ(client->selfReference(), nullptr);
}

// ---------------------------------------------------------------- server life

TEST_F(QNLumetraIPCTest, DefaultEndpointUsesTheFixedPathAndTheHandedOverSocket) {
  auto endpoint = QNLumetraIPC::ipc();
  EXPECT_EQ(endpoint->path(), "/var/run/com.quintor.LumetraHelper.socket");
  EXPECT_TRUE(endpoint->useLaunchdSocket());
  EXPECT_EQ(endpoint->mode(), 1);
  EXPECT_EQ(endpoint->clientCount(), 0);
}

TEST_F(QNLumetraIPCTest, ReplacesAStaleSocketFileAndOpensItToLocalUsers) {
  ASSERT_TRUE(QNTest::writeFile(socketPath(), "left over"));
  const mode_t umaskBefore = ::umask(0077);  // the permission bits are set, not left to the umask
  auto server = startServer(socketPath());
  ::umask(umaskBefore);
  struct stat info {};
  ASSERT_EQ(::stat(socketPath().c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0776u);
  EXPECT_TRUE(log.contains(QNLogKind::Notice, "LumetraHelper started"));

  server->shutdown();
  server->shutdown();  // a second call does nothing
  ASSERT_TRUE(server->waitForThreads(kWait));
  EXPECT_NE(::access(socketPath().c_str(), F_OK), 0) << "the socket file is removed";
  EXPECT_EQ(log.count("LumetraHelper finished"), 1);
  EXPECT_TRUE(log.contains(QNLogKind::Notice, "LumetraHelper finished"));
  EXPECT_EQ(server->selfReference(), nullptr);
}

TEST_F(QNLumetraIPCTest, RefusesSocketPathsThatDoNotFitTheAddress) {
  for (const std::size_t length : {std::size_t{103}, std::size_t{104}, std::size_t{120}}) {
    SCOPED_TRACE(length);
    log.clear();
    std::string path = _dir.path() + "/";
    path += std::string(length - path.size(), 'p');
    auto server = QNLumetraIPC::ipcWithSocketPath(path, false);
    // On the calling thread: returns when the start fails, serves otherwise.
    auto serving = std::async(std::launch::async, [&] { server->startServerAndBlock(); });
    const bool fits = length <= QNLumetraIPC::kMaxSocketPathBytes;
    EXPECT_EQ(server->waitUntilServing(kWait), fits);
    if (fits) server->shutdown();
    ASSERT_TRUE(ready(serving));
    EXPECT_EQ(log.contains("Failed to listen on Unix socket"),
              length > QNLumetraIPC::kMaxSocketPathBytes);
  }
}

TEST_F(QNLumetraIPCTest, SaysWhenItServesAndWhenItNoLongerDoes) {
  auto server = track(QNLumetraIPC::ipcWithSocketPath(socketPath(), false));
  EXPECT_FALSE(server->waitUntilServing(0ms)) << "not started";
  auto serving = std::async(std::launch::async, [&] { return server->waitUntilServing(kWait); });
  server->startServerOnThread();
  ASSERT_TRUE(ready(serving));
  ASSERT_TRUE(serving.get());
  // Serving means accepting: a client that connects at once is taken.
  QNUniqueFd peer = connectRaw(socketPath());
  ASSERT_TRUE(peer.valid());
  EXPECT_TRUE(QNTest::eventually([&] { return server->clientCount() == 1; }));

  server->shutdown();
  ASSERT_TRUE(server->waitForThreads(kWait));
  EXPECT_FALSE(server->waitUntilServing(kWait)) << "ended: answered at once, not after the wait";
}

TEST_F(QNLumetraIPCTest, ShutdownBeforeTheLoopStillStartsAndFinishes) {
  auto server = track(QNLumetraIPC::ipcWithSocketPath(socketPath(), false));
  server->startServerOnThread();
  server->shutdown();
  ASSERT_TRUE(server->waitForThreads(kWait));
  EXPECT_EQ(log.texts(),
            (std::vector<std::string>{"Listening on Unix socket " + socketPath(),
                                      "LumetraHelper started", "LumetraHelper finished"}));
  EXPECT_EQ(server->clientCount(), 0);
}

TEST_F(QNLumetraIPCTest, ServesOnceAndThenLetsGoOfItself) {
  auto server = startServer(socketPath());
  server->shutdown();
  ASSERT_TRUE(server->waitForThreads(kWait));
  server->startServerOnThread();
  server->startServerAndBlock();
  ASSERT_TRUE(server->waitForThreads(kWait));
  EXPECT_EQ(log.count("LumetraHelper started"), 1);
  EXPECT_EQ(server->selfReference(), nullptr) << "a second start must not keep the endpoint alive";
}

TEST_F(QNLumetraIPCTest, ReportsAMissingHandedOverSocket) {
  auto server = QNLumetraIPC::ipcWithSocketPath(socketPath(), true);
  server->startServerAndBlock();
  // The check-in's own reason comes first.
  EXPECT_EQ(log.texts(),
            (std::vector<std::string>{"Could not get socket dictionary from checkin response",
                                      "Failed to get socket from launchd"}));
  EXPECT_TRUE(log.contains(QNLogKind::Notice, "Failed to get socket from launchd"));
  EXPECT_EQ(server->mode(), 0);
  EXPECT_EQ(server->clientCount(), 0);
  EXPECT_FALSE(server->waitUntilServing(kWait));
  EXPECT_FALSE(server->sendMessageToFirstClient("serviceCmd", std::nullopt));
}

TEST_F(QNLumetraIPCTest, CountsClientsAndKeepsServingWhileOneIsConnected) {
  auto server = startServer(socketPath());
  EXPECT_EQ(server->clientCount(), 0);
  rawClient(*server);
  EXPECT_EQ(server->clientCount(), 1);
  EXPECT_FALSE(server->shutdownIfNoClients());
  EXPECT_FALSE(server->isShutdown());
  _raw.back().reset();
  ASSERT_TRUE(QNTest::eventually([&] { return server->clientCount() == 0; }));
  EXPECT_TRUE(server->shutdownIfNoClients());
  ASSERT_TRUE(server->waitForThreads(kWait));
  EXPECT_TRUE(log.contains("LumetraHelper finished"));
}

TEST_F(QNLumetraIPCTest, ShutdownClosesEachConnectedClientOnce) {
  auto delegate = std::make_shared<ScriptedDelegate>();
  auto server = track(QNLumetraIPC::ipcWithSocketPath(socketPath(), false));
  server->setDelegate(delegate);
  server->startServerOnThread();
  ASSERT_TRUE(server->waitUntilServing(kWait));
  const int one = rawClient(*server);
  const int two = rawClient(*server);

  server->shutdown();
  EXPECT_TRUE(endsWithoutData(one));
  EXPECT_TRUE(endsWithoutData(two));
  ASSERT_TRUE(server->waitForThreads(kWait));
  EXPECT_EQ(delegate->disconnected.load(), 2);
  EXPECT_EQ(server->clientCount(), 0);
  _raw.clear();
  // Every descriptor the server had is closed (the fixture compares the sets).
  EXPECT_TRUE(QNTest::descriptorsSettleTo(_descriptorsBefore))
      << testing::PrintToString(QNTest::openDescriptors());
}

// Learns the number of the connection each command came on.
struct RecordingDelegate : ScriptedDelegate {
  std::promise<int> seen;
  std::optional<json> processCommand(const std::string&, const json&, int client,
                                     QNLumetraIPC&) override {
    seen.set_value(client);
    return std::nullopt;
  }
};

TEST_F(QNLumetraIPCTest, DisconnectsOneClientOnRequest) {
  auto delegate = std::make_shared<RecordingDelegate>();
  auto server = startServer(socketPath());
  server->setDelegate(delegate);
  const int leaving = rawClient(*server);
  const int staying = rawClient(*server);
  ASSERT_TRUE(writeFrame(leaving, command("1")));
  ASSERT_TRUE(readFrame(leaving));
  auto client = delegate->seen.get_future();
  ASSERT_TRUE(ready(client));

  server->disconnectClient(-5);  // not a client: nothing happens
  server->disconnectClient(client.get());
  EXPECT_TRUE(endsWithoutData(leaving));
  ASSERT_TRUE(QNTest::eventually([&] { return server->clientCount() == 1; }));
  EXPECT_EQ(delegate->disconnected.load(), 1);
  server->setDelegate({});
  ASSERT_TRUE(writeFrame(staying, command("2")));
  EXPECT_TRUE(readFrame(staying));
}

// Out of descriptors, every accept fails while the listening socket stays
// readable. The loop must pause between attempts rather than spin on a core,
// and serve the waiting client once descriptors are free again.
TEST_F(QNLumetraIPCTest, PausesInsteadOfSpinningWhileOutOfDescriptors) {
  auto server = startServer(socketPath());
  QNUniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(client.valid());
  const sockaddr_un address = unixAddress(socketPath());

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowestFree = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit exhausted = saved;
  exhausted.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &exhausted), 0);
  const bool connected =
      ::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;

  // Nothing to wait for here: the process's CPU time over a stretch of wall
  // time shows whether the server thread spins.
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  const auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(300ms);
  const auto wall = std::chrono::steady_clock::now() - started;
  ::getrusage(RUSAGE_SELF, &after);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(connected);

  auto cpu = [](const rusage& usage) {
    return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  };
  EXPECT_LT(cpu(after) - cpu(before), wall / 2) << "the accept loop spins";
  EXPECT_TRUE(QNTest::eventually([&] { return server->clientCount() == 1; }))
      << "served once it can";
}

// ---------------------------------------------------------------- peer filter

TEST_F(QNLumetraIPCTest, PeerFilterSeesTheClientsCredentialsBeforeItIsRegistered) {
  for (const bool allowed : {false, true}) {
    SCOPED_TRACE(allowed ? "allowed" : "refused");
    QNTest::TempDir dir;
    const std::string path = dir.file("s.sock");
    std::promise<QNPeerCredentials> seen;
    std::atomic<bool> once{false};
    auto server = track(QNLumetraIPC::ipcWithSocketPath(path, false));
    auto delegate = std::make_shared<ScriptedDelegate>();
    server->setDelegate(delegate);
    server->setPeerFilter([&, allowed](const QNPeerCredentials& credentials) {
      if (!once.exchange(true)) seen.set_value(credentials);
      return allowed;
    });
    server->startServerOnThread();
    ASSERT_TRUE(server->waitUntilServing(kWait));
    QNUniqueFd peer = connectRaw(path);
    ASSERT_TRUE(peer.valid());

    auto credentials = seen.get_future();
    ASSERT_TRUE(ready(credentials));
    const QNPeerCredentials who = credentials.get();
    EXPECT_EQ(who.uid, ::getuid());
    EXPECT_EQ(who.gid, ::getgid());
    EXPECT_EQ(who.pid, ::getpid());

    if (allowed) {
      ASSERT_TRUE(QNTest::eventually([&] { return server->clientCount() == 1; }));
      // The loop registers the client first and tells the delegate after.
      EXPECT_TRUE(QNTest::eventually([&] { return delegate->connected.load() == 1; }));
      ASSERT_TRUE(writeFrame(peer.get(), command("4")));
      EXPECT_TRUE(readFrame(peer.get()));
    } else {
      EXPECT_TRUE(endsWithoutData(peer.get())) << "closed at once";
      EXPECT_EQ(server->clientCount(), 0);
      EXPECT_FALSE(server->sendMessageToFirstClient("serviceCmd", std::nullopt));
      EXPECT_EQ(delegate->connected.load(), 0) << "never registered";
    }
    server->shutdown();
    ASSERT_TRUE(server->waitForThreads(kWait));
  }
}

}  // namespace

namespace {

// ---------------------------------------------------------------- hostile peers

// A raw connection made by a thread that runs as `uid` for the connect alone,
// so the kernel records that user as the peer. The switch is made with the raw
// system call, which changes the calling thread only (the C library's wrapper
// would change every thread of the test). Needs root; invalid otherwise.
QNUniqueFd connectRawAs(const std::string& path, uid_t uid) {
  QNUniqueFd made;
  std::thread([&] {
    if (::syscall(SYS_setresuid, -1, uid, -1) != 0) return;
    made = connectRaw(path);
    (void)::syscall(SYS_setresuid, -1, 0, -1);
  }).join();
  return made;
}

std::size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t total = 0, resident = 0;
  statm >> total >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

std::size_t unreadByPeer(int fd) {
  int queued = 0;
  return ::ioctl(fd, SIOCOUTQ, &queued) == 0 ? static_cast<std::size_t>(queued) : SIZE_MAX;
}

class QNLumetraIPCHostileTest : public QNLumetraIPCTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
    QNLumetraIPCTest::SetUp();
    // Other users must reach the socket in the test's folder.
    ASSERT_EQ(::chmod(_dir.path().c_str(), 0755), 0);
  }
};

constexpr uid_t kConsoleUser = 61001;
constexpr uid_t kNextConsoleUser = 61002;

// The console passes from one user to another while the first user's GUI
// stays connected: from then on it gets none of the commands (they carry the
// new user's tokens), and enforcing the filter ends its connection.
TEST_F(QNLumetraIPCHostileTest, AppliesThePeerFilterForTheWholeLifeOfAConnection) {
  std::atomic<uid_t> console{kConsoleUser};
  auto server = track(QNLumetraIPC::ipcWithSocketPath(socketPath(), false));
  server->setPeerFilter(
      [&](const QNPeerCredentials& peer) { return peer.uid == 0 || peer.uid == console.load(); });
  server->startServerOnThread();
  ASSERT_TRUE(server->waitUntilServing(kWait));
  _raw.push_back(connectRawAs(socketPath(), kConsoleUser));
  const int previous = _raw.back().get();
  ASSERT_TRUE(QNTest::eventually([&] { return server->clientCount() == 1; }));
  _raw.push_back(connectRaw(socketPath()));  // root's own tool, second in line
  const int root = _raw.back().get();
  ASSERT_TRUE(QNTest::eventually([&] { return server->clientCount() == 2; }));

  auto answerOn = [&](int peer, const char* who) {
    auto answered = std::async(std::launch::async, [&] {
      return server->sendMessageToFirstClient("serviceCmd", json{{"command", "state"}});
    });
    const auto request = readFrame(peer);
    if (!request) return std::optional<json>();
    EXPECT_TRUE(writeFrame(peer, reply("1", *request, {{"from", who}})));
    EXPECT_TRUE(ready(answered));
    return answered.get();
  };
  EXPECT_EQ(answerOn(previous, "console"), json({{"from", "console"}}));

  console = kNextConsoleUser;
  EXPECT_EQ(answerOn(root, "root"), json({{"from", "root"}})) << "the first client that passes";
  // Asked twice, as the owner may for one console switch, before the
  // connection's loop has ended: one line for the one client, naming it.
  server->enforcePeerFilter();
  server->enforcePeerFilter();
  EXPECT_TRUE(endsWithoutData(previous)) << "nothing sent to it, then disconnected";
  EXPECT_TRUE(QNTest::eventually([&] { return server->clientCount() == 1; }));
  server->enforcePeerFilter();
  const char* const kLine = "Disconnected an IPC client that no longer passes the peer check";
  EXPECT_EQ(log.count(kLine), 1);
  const auto line = log.find(kLine);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->fields, (std::vector<QNLogField>{{"PEER_UID", std::to_string(kConsoleUser)},
                                                   {"PEER_PID", std::to_string(::getpid())}}));
  EXPECT_EQ(answerOn(root, "root"), json({{"from", "root"}}));
}

// Every peer check runs on the one accepting thread: a refused peer costs no
// thread of its own.
TEST_F(QNLumetraIPCTest, ChecksPeersOnTheAcceptingThread) {
  QNMutex lock;
  std::set<pid_t> threads;
  std::atomic<int> checks{0};
  auto server = track(QNLumetraIPC::ipcWithSocketPath(socketPath(), false));
  server->setPeerFilter([&](const QNPeerCredentials&) {
    {
      QNMutexLock locked(lock);
      threads.insert(static_cast<pid_t>(::syscall(SYS_gettid)));
    }
    ++checks;
    return false;
  });
  server->startServerOnThread();
  ASSERT_TRUE(server->waitUntilServing(kWait));
  for (int i = 0; i < 20; ++i) {
    QNUniqueFd peer = connectRaw(socketPath());
    ASSERT_TRUE(peer.valid());
    EXPECT_TRUE(endsWithoutData(peer.get()));
  }
  ASSERT_TRUE(QNTest::eventually([&] { return checks.load() == 20; }));
  QNMutexLock locked(lock);
  EXPECT_EQ(threads.size(), 1u) << "a thread per refused peer";
}

// Connections beyond the cap are closed at once; peers other than root leave
// room for root's own tools.
TEST_F(QNLumetraIPCHostileTest, CapsConnectionsAndKeepsRoomForRoot) {
  auto server = startServer(socketPath());
  const int others = QNLumetraIPC::kMaxConnections - QNLumetraIPC::kConnectionsReservedForRoot;
  for (int i = 0; i < others; ++i) {
    _raw.push_back(connectRawAs(socketPath(), kConsoleUser));
    ASSERT_TRUE(_raw.back().valid());
  }
  ASSERT_TRUE(QNTest::eventually([&] { return server->clientCount() == others; }));
  QNUniqueFd refused = connectRawAs(socketPath(), kConsoleUser);
  ASSERT_TRUE(refused.valid());
  EXPECT_TRUE(endsWithoutData(refused.get())) << "beyond the cap for other users";
  for (int i = others; i < QNLumetraIPC::kMaxConnections; ++i) rawClient(*server);
  QNUniqueFd rootRefused = connectRaw(socketPath());
  ASSERT_TRUE(rootRefused.valid());
  EXPECT_TRUE(endsWithoutData(rootRefused.get())) << "beyond the cap for root";
  EXPECT_EQ(server->clientCount(), QNLumetraIPC::kMaxConnections);
  EXPECT_TRUE(log.contains("Too many IPC connections; refused one"));

  _raw.back().reset();  // a slot comes free
  ASSERT_TRUE(QNTest::eventually(
      [&] { return server->clientCount() == QNLumetraIPC::kMaxConnections - 1; }));
  rawClient(*server);
}

// Announcing the largest frame and sending almost nothing of it must not make
// the server hold memory for the announced length; peers beyond the cap are
// refused outright.
TEST_F(QNLumetraIPCTest, HoldsNoMemoryForAnnouncedButUnsentFrames) {
  // ThreadSanitizer's shadow memory for the connection threads alone outgrows the bound, so the
  // figure means something only in the other builds.
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "resident memory is not comparable under ThreadSanitizer";
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
  GTEST_SKIP() << "resident memory is not comparable under ThreadSanitizer";
#endif
#endif
  auto server = startServer(socketPath());
  std::string announce(5, '\0');
  const std::uint32_t length = QNLumetraIPC::kMaxFrameSize;
  std::memcpy(announce.data() + 1, &length, 4);
  announce += "{\"a\"";
  const std::size_t before = residentBytes();
  std::vector<QNUniqueFd> peers;
  for (int i = 0; i < 100; ++i) {
    peers.push_back(connectRaw(socketPath()));
    ASSERT_TRUE(peers.back().valid());
    (void)QNTest::sendAll(peers.back().get(), announce);  // a refused peer may be closed already
  }
  ASSERT_TRUE(
      QNTest::eventually([&] { return server->clientCount() == QNLumetraIPC::kMaxConnections; }));
  const auto closedByServer = [](const QNUniqueFd& peer) {
    pollfd state{peer.get(), POLLIN, 0};
    return ::poll(&state, 1, 0) == 1;
  };
  ASSERT_TRUE(QNTest::eventually([&] {
    return std::count_if(peers.begin(), peers.end(), closedByServer) ==
           100 - QNLumetraIPC::kMaxConnections;
  })) << "the connections beyond the cap are refused";
  // Every admitted connection's bytes have been taken in by the server.
  for (const QNUniqueFd& peer : peers) {
    if (closedByServer(peer)) continue;
    EXPECT_TRUE(QNTest::eventually([&] { return unreadByPeer(peer.get()) == 0; }));
  }
  const std::size_t grown = residentBytes() - std::min(before, residentBytes());
  EXPECT_LT(grown, 8u << 20) << "resident memory grew by " << (grown >> 20) << " MiB";
}

// Silence once a frame has begun ends the read; silence between frames does not.
TEST_F(QNLumetraIPCTest, EndsAFrameLeftHalfSentAfterTheSilenceBound) {
  struct Case {
    const char* name;
    std::string before;  // sent, then silence, then the rest of the frame
    bool decodes;
  };
  const std::string frame = QNTest::ipcFrameBytes(R"({"a":1})");
  const Case cases[] = {
      {"silent before the frame", "", true},
      {"silent inside the header", frame.substr(0, 3), false},
      {"silent inside the payload", frame.substr(0, 8), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    QNUniqueFd writer(pair[0]), reader(pair[1]);
    auto message = std::async(std::launch::async,
                              [&] { return QNLumetraIPC::getMessage(reader.get(), 100ms); });
    ASSERT_TRUE(QNTest::sendAll(writer.get(), c.before));
    if (!c.decodes) {
      ASSERT_TRUE(ready(message)) << "the read waits on";
      EXPECT_FALSE(message.get());
      continue;
    }
    EXPECT_EQ(message.wait_for(300ms), std::future_status::timeout)
        << "a quiet client is waited for";
    ASSERT_TRUE(QNTest::sendAll(writer.get(), frame));
    ASSERT_TRUE(ready(message));
    EXPECT_TRUE(message.get());
  }
}

// A second admitted client sends a large command and stops reading, so the
// answer to it cannot go out. Calls to the first client must not wait for it.
TEST_F(QNLumetraIPCTest, ASlowClientDelaysOnlyItsOwnSends) {
  auto server = startServer(socketPath());
  server->setSendTimeout(std::chrono::minutes(5));  // the stuck answer stays stuck throughout
  server->setReplyTimeout(std::chrono::minutes(5));
  const int first = rawClient(*server);
  const int slow = rawClient(*server);
  const int small = 4096;
  ASSERT_EQ(::setsockopt(slow, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  // Answered "INVALID" with the whole command echoed back: more than fits.
  ASSERT_TRUE(writeFrame(slow, command("9", {{"pad", std::string(300 * 1024, 'p')}})));
  // The answer has begun to arrive and no longer fits: its send is stuck.
  ASSERT_TRUE(QNTest::eventually([&] {
    int pending = 0;
    return ::ioctl(slow, FIONREAD, &pending) == 0 && pending > 0;
  }));

  for (int call = 0; call < 3; ++call) {
    auto answered = std::async(std::launch::async, [&] {
      return server->sendMessageToFirstClient("serviceCmd", json{{"call", call}});
    });
    const auto request = readFrame(first);
    ASSERT_TRUE(request);
    ASSERT_TRUE(writeFrame(first, reply("1", *request, {{"ok", call}})));
    ASSERT_TRUE(ready(answered)) << "a call to the first client waited for the slow one";
    EXPECT_EQ(answered.get(), json({{"ok", call}}));
  }
  EXPECT_EQ(server->clientCount(), 2);
}

// Commands that arrive together, one split across receives and one that does
// not count among them, are each answered once and in order; so is one that
// comes in two parts with a pause inside its header.
TEST_F(QNLumetraIPCTest, AnswersCommandsThatArriveTogetherInOrder) {
  auto delegate = std::make_shared<ScriptedDelegate>();
  delegate->answer = [](const json& data) -> std::optional<json> {
    return json{{"echo", data.at("n")}};
  };
  auto server = startServer(socketPath());
  server->setDelegate(delegate);
  const int peer = rawClient(*server);

  std::string burst;
  std::vector<std::string> expected;
  for (int n = 0; n < 40; ++n) {
    json content = {{"n", n}};
    // Longer than one receive takes, so it lies across several of them.
    if (n == 7) content["pad"] = std::string(3 * QNLumetraIPC::kPieceSize, 'p');
    burst += QNTest::ipcFrameBytes(command(std::to_string(100 + n), content).dump());
    expected.push_back(std::to_string(100 + n));
    if (n == 20) burst += QNTest::ipcFrameBytes(R"({"command":"serviceCmd","messageid":7})");
  }
  ASSERT_TRUE(QNTest::sendAll(peer, burst));
  for (int n = 0; n < 40; ++n) {
    const auto answer = readFrame(peer);
    ASSERT_TRUE(answer) << "answer " << n;
    EXPECT_EQ(answer->at("replyid"), expected[static_cast<std::size_t>(n)]);
    EXPECT_EQ(answer->at("content"), json({{"echo", n}}));
  }

  const std::string last = QNTest::ipcFrameBytes(command("200", {{"n", 99}}).dump());
  ASSERT_TRUE(QNTest::sendAll(peer, last.substr(0, 3)));
  ASSERT_TRUE(QNTest::eventually([&] { return unreadByPeer(peer) == 0; }))
      << "the server takes in the first part";
  ASSERT_TRUE(QNTest::sendAll(peer, last.substr(3)));
  const auto answer = readFrame(peer);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->at("replyid"), "200");
  EXPECT_EQ(answer->at("content"), json({{"echo", 99}}));
  EXPECT_FALSE(readFrame(peer, 200ms)) << "each command is answered once";
}

// Many callers at once on one connection: every request reaches the client
// whole, and every caller gets the answer to its own request, with the client
// answering several at a time in reverse order.
TEST_F(QNLumetraIPCTest, GivesEachOfManyConcurrentCallersItsOwnAnswer) {
  auto server = startServer(socketPath());
  const int peer = rawClient(*server);
  constexpr int kCallers = 12;
  constexpr int kCalls = 25;

  std::atomic<bool> stop{false};
  std::thread client([&] {
    std::vector<json> pending;
    int number = 1000;
    while (!stop.load()) {
      pollfd readable{peer, POLLIN, 0};
      std::optional<json> request;
      if (::poll(&readable, 1, 50) == 1) {
        request = readFrame(peer);
        if (!request) return;
        pending.push_back(*request);
      }
      // Answers whatever has come in once the requests pause or pile up.
      if (pending.empty() || (request && pending.size() < 5)) continue;
      std::string answers;
      std::reverse(pending.begin(), pending.end());
      for (const json& request : pending) {
        answers += QNTest::ipcFrameBytes(
            reply(std::to_string(number++), request, {{"echo", request.at("content")}}).dump());
      }
      pending.clear();
      if (!QNTest::sendAll(peer, answers)) return;
    }
  });

  std::vector<std::future<int>> callers;
  for (int caller = 0; caller < kCallers; ++caller) {
    callers.push_back(std::async(std::launch::async, [&, caller] {
      int answered = 0;
      for (int call = 0; call < kCalls; ++call) {
        const json content = {{"caller", caller}, {"call", call}};
        if (server->sendMessageToFirstClient("serviceCmd", content) == json{{"echo", content}})
          ++answered;
      }
      return answered;
    }));
  }
  for (auto& caller : callers) {
    ASSERT_TRUE(ready(caller));
    EXPECT_EQ(caller.get(), kCalls);
  }
  stop.store(true);
  client.join();
  EXPECT_EQ(server->clientCount(), 1) << "the connection stayed whole throughout";
}

// The numbers a connection receives rise in the order its frames arrive,
// while callers on several threads send to it and its own commands are
// answered at the same time.
TEST_F(QNLumetraIPCTest, NumbersFramesInTheOrderTheyLeave) {
  auto server = startServer(socketPath());
  const int peer = rawClient(*server);
  constexpr int kCallers = 8;
  constexpr int kCalls = 40;
  constexpr int kCommands = 200;

  std::atomic<bool> stop{false};
  std::vector<long> numbers;  // the client thread's until it is joined
  std::atomic<int> answers{0};
  std::thread client([&] {
    int next = 5000;
    while (!stop.load()) {
      pollfd readable{peer, POLLIN, 0};
      if (::poll(&readable, 1, 50) != 1) continue;
      const auto frame = readFrame(peer);
      if (!frame) return;
      numbers.push_back(std::stol(frame->at("messageid").get<std::string>()));
      if (frame->at("command") == "reply") {
        ++answers;
      } else if (!writeFrame(peer, reply(std::to_string(next++), *frame, {{"ok", true}}))) {
        return;
      }
    }
  });
  std::thread commands([&] {
    for (int n = 0; n < kCommands; n += 4) {
      std::string four;
      for (int k = 0; k < 4; ++k)
        four += QNTest::ipcFrameBytes(command(std::to_string(n + k)).dump());
      if (!QNTest::sendAll(peer, four)) return;
    }
  });
  std::vector<std::future<int>> callers;
  for (int caller = 0; caller < kCallers; ++caller) {
    callers.push_back(std::async(std::launch::async, [&] {
      int answered = 0;
      for (int call = 0; call < kCalls; ++call)
        answered += server->sendMessageToFirstClient("serviceCmd", std::nullopt).has_value();
      return answered;
    }));
  }
  for (auto& caller : callers) {
    ASSERT_TRUE(ready(caller));
    EXPECT_EQ(caller.get(), kCalls);
  }
  commands.join();
  ASSERT_TRUE(QNTest::eventually([&] { return server->clientCount() == 1; }));
  // The last answers may still be on their way.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (unreadByPeer(peer) == 0 && answers == kCommands) break;
    std::this_thread::yield();
  }
  stop.store(true);
  client.join();
  EXPECT_EQ(answers, kCommands);
  ASSERT_EQ(numbers.size(), static_cast<std::size_t>(kCallers * kCalls + kCommands));
  EXPECT_EQ(std::adjacent_find(numbers.begin(), numbers.end(), std::greater_equal<>()),
            numbers.end())
      << "the numbers on the connection rise strictly";
}

// With a delegate, the answer to one command has left before the delegate is
// handed the next one, even when both arrived in one write.
TEST_F(QNLumetraIPCTest, AnswersEachCommandBeforeTheDelegateSeesTheNext) {
  auto delegate = std::make_shared<ScriptedDelegate>();
  auto server = startServer(socketPath());
  server->setDelegate(delegate);
  const int peer = rawClient(*server);
  // Bytes waiting at the peer as each command is handed over; the peer reads
  // nothing until all three have been.
  std::array<std::atomic<int>, 3> waitingAtPeer{};
  std::atomic<int> handed{0};
  delegate->answer = [&](const json&) -> std::optional<json> {
    int queued = 0;
    EXPECT_EQ(::ioctl(peer, FIONREAD, &queued), 0);
    waitingAtPeer[static_cast<std::size_t>(handed.load() % 3)].store(queued);
    ++handed;
    return std::nullopt;
  };
  ASSERT_TRUE(QNTest::sendAll(peer, QNTest::ipcFrameBytes(command("1").dump()) +
                                        QNTest::ipcFrameBytes(command("2").dump()) +
                                        QNTest::ipcFrameBytes(command("3").dump())));
  ASSERT_TRUE(QNTest::eventually([&] { return handed.load() == 3; }));
  for (const char* id : {"1", "2", "3"}) {
    const auto answer = readFrame(peer);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->at("replyid"), id);
  }
  EXPECT_EQ(waitingAtPeer[0].load(), 0);
  EXPECT_GT(waitingAtPeer[1].load(), 0) << "answer 1 had left before command 2 was handed over";
  EXPECT_GT(waitingAtPeer[2].load(), waitingAtPeer[1].load());
}

// Asked for batches, the answers to commands that came together leave
// together after the last of them, still in order and each once.
TEST_F(QNLumetraIPCTest, AnswersABurstInOneSendWhenAskedForBatches) {
  auto delegate = std::make_shared<ScriptedDelegate>();
  auto server = startServer(socketPath());
  server->setDelegate(delegate);
  server->setAnswersInBatches(true);
  const int peer = rawClient(*server);
  std::atomic<int> leftBeforeLast{-1};
  std::atomic<int> handed{0};
  delegate->answer = [&](const json&) -> std::optional<json> {
    if (++handed == 3) {
      int queued = 0;
      EXPECT_EQ(::ioctl(peer, FIONREAD, &queued), 0);
      leftBeforeLast.store(queued);
    }
    return std::nullopt;
  };
  ASSERT_TRUE(QNTest::sendAll(peer, QNTest::ipcFrameBytes(command("1").dump()) +
                                        QNTest::ipcFrameBytes(command("2").dump()) +
                                        QNTest::ipcFrameBytes(command("3").dump())));
  for (const char* id : {"1", "2", "3"}) {
    const auto answer = readFrame(peer);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->at("replyid"), id);
  }
  EXPECT_EQ(leftBeforeLast.load(), 0) << "nothing had left before the last command";
  EXPECT_FALSE(readFrame(peer, 200ms)) << "each command is answered once";
}

// A send before the connection exists sends nothing and uses no number.
TEST_F(QNLumetraIPCTest, ClientTakesNoNumberWhileNotConnected) {
  _raw.push_back(listenRaw(_dir.file("fake.sock")));
  const int listening = _raw.back().get();
  auto client = track(QNLumetraIPC::ipcWithSocketPath(_dir.file("fake.sock"), false));
  client->sendMessageAndDontWait("early", std::nullopt);
  EXPECT_FALSE(client->sendMessage("early", std::nullopt));
  ASSERT_TRUE(client->connectOnNewThread(true));
  _raw.push_back(acceptRaw(listening));
  const int peer = _raw.back().get();
  client->sendMessageAndDontWait("first", std::nullopt);
  const auto first = readFrame(peer);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->at("command"), "first");
  EXPECT_EQ(first->at("messageid"), "1");
}

// A peer that stops reading, reconnecting as often as it likes, gets its
// disconnections logged within the limit for lines that peers can cause.
TEST_F(QNLumetraIPCTest, LimitsTheLinesOfPeersThatStopReading) {
  auto server = startServer(socketPath());
  server->setSendTimeout(20ms);
  const json big = {{"data", std::string(1024 * 1024, 'x')}};
  constexpr int kRounds = QNLogLimit::kBurst + 5;
  for (int round = 0; round < kRounds; ++round) {
    const int stuck = rawClient(*server);
    const int small = 4096;
    ASSERT_EQ(::setsockopt(stuck, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    EXPECT_FALSE(server->sendMessageToFirstClient("serviceCmd", big));
    ASSERT_TRUE(QNTest::eventually([&] { return server->clientCount() == 0; }));
    _raw.clear();
  }
  EXPECT_EQ(log.count("Disconnected an IPC peer that stopped reading"), QNLogLimit::kBurst);
}

// A refused command is answered from the text it came in: the answer quotes
// the envelope exactly, also one too large to be given a tree.
TEST_F(QNLumetraIPCTest, QuotesARefusedCommandWithoutDecodingIt) {
  auto server = startServer(socketPath());
  const int peer = rawClient(*server);
  std::string zeros = "[0";
  while (zeros.size() < 4 * QNLumetraIPCFrame::kMaxTreeValues) zeros += ",0";
  zeros += "]";
  const std::string sent =
      R"({ "command" : "serviceCmd", "content" : {"z": )" + zeros + R"(},  "messageid" : "9"})";
  ASSERT_TRUE(QNTest::sendAll(peer, QNTest::ipcFrameBytes(sent)));
  const auto answer = readFramePayload(peer);
  ASSERT_TRUE(answer);
  const std::string compact = json::parse(sent).dump();
  EXPECT_EQ(*answer, R"({"command":"reply","content":{"message":)" + compact +
                         R"(,"status":"INVALID"},"messageid":"1","replyid":"9"})");
  EXPECT_EQ(server->clientCount(), 1);
}

}  // namespace
