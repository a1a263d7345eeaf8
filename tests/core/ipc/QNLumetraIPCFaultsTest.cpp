// ctest-labels: concurrency
// The service end of the IPC channel when the system calls under its sends and
// receives are interrupted, refuse to wait or move fewer bytes than asked:
// each such path is driven on purpose through the fault-injecting table. The
// GUI end is played byte by byte with the C library, so that it meets none of
// the faults and checks the frames against the wire format.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "QNLumetraIPC.h"
#include "QNTestSupport.h"
#include "QNUniqueFd.h"
#include "fakes/FaultySysCalls.h"
#include "fakes/QNLogCapture.h"

using nlohmann::json;
using namespace std::chrono_literals;
using Call = FaultySysCalls::Call;
using Fault = FaultySysCalls::Fault;
using Plan = FaultySysCalls::Plan;

namespace {

constexpr auto kWait = 10s;
constexpr int kAny = FaultySysCalls::kAnyDescriptor;

bool receiveRaw(int fd, char* into, std::size_t size) {
  while (size > 0) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) <= 0)
      return false;
    const ssize_t n = ::recv(fd, into, size, 0);
    if (n <= 0) return false;
    into += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The marker byte and the envelope of the next frame; nothing on a short stream.
std::optional<std::pair<char, json>> receiveFrame(int fd) {
  char header[5];
  if (!receiveRaw(fd, header, sizeof header)) return std::nullopt;
  std::uint32_t length;
  std::memcpy(&length, header + 1, 4);
  std::string payload(length, '\0');
  if (!receiveRaw(fd, payload.data(), length)) return std::nullopt;
  return std::pair(header[0], json::parse(payload));
}

QNUniqueFd connectRaw(const std::string& path) {
  QNUniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return {};
  return fd;
}

struct FaultCase {
  const char* what;
  std::vector<Plan> plans;
};

// Faults on `call` that every whole transfer must come through unchanged.
std::vector<FaultCase> faultCases(Call call) {
  return {
      {"interrupted three times", {{call, Fault::Interrupted, kAny, 3}}},
      {"refused twice, then a wait for readiness", {{call, Fault::WouldBlock, kAny, 2}}},
      {"refused, and the wait interrupted twice",
       {{call, Fault::WouldBlock, kAny}, {Call::Poll, Fault::Interrupted, kAny, 2}}},
      {"twelve transfers of one byte: the header cut everywhere",
       {{call, Fault::Short, kAny, 12, 1}}},
      {"short, interrupted, refused, short",
       {{call, Fault::Short, kAny, 2, 700},
        {call, Fault::Interrupted, kAny},
        {call, Fault::WouldBlock, kAny},
        {call, Fault::Short, kAny, 1, 3}}},
  };
}

class QNLumetraIPCFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _server = QNLumetraIPC::ipcWithSocketPath(_dir.file("ipc.sock"), false);
    // A frame that goes astray fails the case within the wait, not the default's.
    _server->setReplyTimeout(kWait);
    _server->startServerOnThread();
    ASSERT_TRUE(_server->waitUntilServing(kWait));
    _peer = connectRaw(_dir.file("ipc.sock"));
    ASSERT_TRUE(_peer);
    ASSERT_TRUE(QNTest::eventually([&] { return _server->clientCount() == 1; }));
    _linesBefore = _log.texts().size();
  }

  void TearDown() override {
    _server->shutdown();
    EXPECT_TRUE(_server->waitForThreads(kWait));
  }

  // Sends `content` to the GUI end through the faults of `plans` and answers
  // it with `answer`; what the sender got back.
  std::optional<json> exchange(const std::vector<Plan>& plans, const json& content,
                               const json& answer, json& received) {
    for (const Plan& plan : plans) _faults.inject(plan);
    auto reply = std::async(std::launch::async, [&] {
      return _server->sendMessageToFirstClient("serviceCmd", content);
    });
    const auto frame = receiveFrame(_peer.get());
    if (!frame) return std::nullopt;
    EXPECT_EQ(frame->first, '\0');
    received = frame->second;
    const json envelope = {{"command", "reply"},
                           {"messageid", "1"},
                           {"replyid", received.at("messageid")},
                           {"content", answer}};
    EXPECT_TRUE(QNTest::sendAll(_peer.get(), QNTest::ipcFrameBytes(envelope.dump())));
    if (reply.wait_for(kWait) != std::future_status::ready) return std::nullopt;
    return reply.get();
  }

  // Made first and gone last: every thread of the endpoint calls through it.
  FaultySysCalls _faults;
  QNLogCapture _log;
  QNTest::TempDir _dir;
  std::shared_ptr<QNLumetraIPC> _server;
  QNUniqueFd _peer;
  size_t _linesBefore = 0;
};

}  // namespace

// One case per endpoint, so that a fault a case leaves undelivered cannot
// reach the next.
class QNLumetraIPCSendFaultsTest : public QNLumetraIPCFaultsTest,
                                   public ::testing::WithParamInterface<size_t> {};
class QNLumetraIPCReceiveFaultsTest : public QNLumetraIPCFaultsTest,
                                      public ::testing::WithParamInterface<size_t> {};

TEST_P(QNLumetraIPCSendFaultsTest, SendsEachFrameWholeWhateverItsSendsMeet) {
  const FaultCase c = faultCases(Call::Send).at(GetParam());
  // Three pieces: the frame's cut points are met by the faults as well.
  const json content = {{"command", "state"}, {"pad", QNTest::distinctBytes(3000)}};
  json received;
  EXPECT_EQ(exchange(c.plans, content, {{"result", "connected"}}, received),
            json({{"result", "connected"}}))
      << c.what;
  EXPECT_EQ(received.at("command"), "serviceCmd") << c.what;
  EXPECT_EQ(received.at("content"), content) << c.what;
  EXPECT_TRUE(_faults.exhausted()) << c.what;
  EXPECT_EQ(_log.texts().size(), _linesBefore) << c.what;
}

TEST_P(QNLumetraIPCReceiveFaultsTest, ReadsEachFrameWholeWhateverItsReceivesMeet) {
  const FaultCase c = faultCases(Call::Receive).at(GetParam());
  const json answer = {{"result", QNTest::distinctBytes(3000)}};
  json received;
  EXPECT_EQ(exchange(c.plans, {{"command", "state"}}, answer, received), answer) << c.what;
  EXPECT_TRUE(_faults.exhausted()) << c.what;
  EXPECT_EQ(_log.texts().size(), _linesBefore) << c.what;
}

INSTANTIATE_TEST_SUITE_P(EachFault, QNLumetraIPCSendFaultsTest,
                         ::testing::Range<size_t>(0, faultCases(Call::Send).size()));
INSTANTIATE_TEST_SUITE_P(EachFault, QNLumetraIPCReceiveFaultsTest,
                         ::testing::Range<size_t>(0, faultCases(Call::Receive).size()));
