// ctest-labels: concurrency
// The socket's sends and receives when the system calls under them are
// interrupted, refuse to wait or move fewer bytes than asked: each such path
// is driven on purpose through the fault-injecting system-call table.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <future>
#include <string>
#include <vector>

#include "QNTCPSocket.h"
#include "QNTestSupport.h"
#include "QNUniqueFd.h"
#include "fakes/FaultySysCalls.h"
#include "fakes/QNLogCapture.h"

using namespace std::chrono_literals;
using Call = FaultySysCalls::Call;
using Fault = FaultySysCalls::Fault;
using Plan = FaultySysCalls::Plan;

namespace {

// Checks that a socket's sends, reads and terminated reads give the right bytes when chosen system
// calls fail or fall short. For each case a test opens a fresh loopback pair, sets the socket's
// descriptor in the planned faults, injects them, and then moves data between socket and peer.
// Injection has to come after connecting, because the descriptor is not known before, and ahead of
// the call under test. Each case ends by checking that the planned faults were used up and that
// nothing was logged.
constexpr auto kWait = 10s;

// A connected pair on 127.0.0.1: the service's end wrapped as the accept loop
// hands it over (non-blocking), and a plain blocking peer whose receives give
// up after kWait.
struct Connection {
  std::shared_ptr<QNTCPSocket> socket;
  QNUniqueFd peer;
};

// Any failing step returns an empty Connection, so callers must check `socket` before using either
// end. One thread can play both sides because the kernel completes the connect from the listen
// queue, before accept4 runs.
Connection connectedPair() {
  QNUniqueFd listening(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is still zero at bind, so the kernel picks a free one; getsockname writes it back
  // into `address`, which the connect below then uses.
  if (!listening || ::bind(listening.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listening.get(), 1) != 0 ||
      ::getsockname(listening.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return {};
  }
  QNUniqueFd peer(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!peer || ::connect(peer.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) return {};
  const timeval timeout{static_cast<time_t>(kWait.count()), 0};
  if (::setsockopt(peer.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) return {};
  QNUniqueFd accepted(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!accepted) return {};
  // release() gives up the descriptor, so `accepted` no longer closes it when this function
  // returns.
  auto socket = QNTCPSocket::socketWithExistingSocket(accepted.release(), nullptr, 0);
  if (!socket->setBlocking(false)) return {};
  return {socket, std::move(peer)};
}

// Returns fewer than `count` bytes if the peer closes, a receive fails or its timeout passes, so a
// lost byte shows up as a failed comparison instead of a hang.
std::string receiveExactly(int fd, size_t count) {
  std::string bytes;
  char block[4096];
  while (bytes.size() < count) {
    // Never asks for more than is still missing, so bytes beyond `count` stay in the connection.
    const ssize_t got = ::recv(fd, block, std::min(sizeof block, count - bytes.size()), 0);
    if (got <= 0) break;
    bytes.append(block, static_cast<size_t>(got));
  }
  return bytes;
}

struct FaultCase {
  const char* what;
  std::vector<Plan> plans;  // fd filled in with the socket's
};

}  // namespace

// The faults touch only the start of the payload: in the last case the short sends carry 700 + 700
// + 3 = 1403 bytes, and the remaining 198597 go out through unaltered sends.
TEST(QNTCPSocketFaults, SendStringDeliversEveryByteWhateverTheSendsMeet) {
  const std::vector<FaultCase> cases = {
      {"interrupted three times", {{Call::Send, Fault::Interrupted, 0, 3}}},
      {"refused twice: a full socket, waited for", {{Call::Send, Fault::WouldBlock, 0, 2}}},
      {"refused, and the wait for room interrupted",
       {{Call::Send, Fault::WouldBlock, 0}, {Call::Poll, Fault::Interrupted, 0, 2}}},
      {"five sends of one byte", {{Call::Send, Fault::Short, 0, 5, 1}}},
      {"short, interrupted, refused, short",
       {{Call::Send, Fault::Short, 0, 2, 700},
        {Call::Send, Fault::Interrupted, 0},
        {Call::Send, Fault::WouldBlock, 0},
        {Call::Send, Fault::Short, 0, 1, 3}}},
  };
  const std::string payload = QNTest::distinctBytes(200000);
  for (const FaultCase& c : cases) {
    FaultySysCalls faults;
    QNLogCapture log;
    auto connection = connectedPair();
    ASSERT_TRUE(connection.socket) << c.what;
    // Copied by value because the cases are const and the descriptor differs for each connection.
    for (Plan plan : c.plans) {
      plan.fd = connection.socket->fileDescriptor();
      faults.inject(plan);
    }
    // Read alongside: the payload is larger than the socket buffers hold.
    auto received =
        std::async(std::launch::async, receiveExactly, connection.peer.get(), payload.size());
    EXPECT_TRUE(connection.socket->sendString(payload)) << c.what;
    // get() also waits for the receiving thread, which must be done with the peer's descriptor
    // before `connection` is destroyed.
    EXPECT_EQ(received.get(), payload) << c.what;
    // Without this a case could pass although its faults were never met.
    EXPECT_TRUE(faults.exhausted()) << c.what;
    EXPECT_EQ(log.texts(), std::vector<std::string>()) << c.what;
  }
}

TEST(QNTCPSocketFaults, ReadDataTreatsInterruptionsAsNothingAndReportsShortReceives) {
  struct Case {
    const char* what;
    Plan plan;
    std::vector<std::string> reads;  // what each readData returns, in turn
  };
  const Case cases[] = {
      {"interrupted twice: retried", {Call::Receive, Fault::Interrupted, 0, 2}, {"hello"}},
      {"refused: nothing yet, still open", {Call::Receive, Fault::WouldBlock, 0}, {"", "hello"}},
      {"short by three bytes", {Call::Receive, Fault::Short, 0, 1, 2}, {"he", "llo"}},
  };
  for (const Case& c : cases) {
    FaultySysCalls faults;
    QNLogCapture log;
    auto connection = connectedPair();
    ASSERT_TRUE(connection.socket) << c.what;
    ASSERT_EQ(::send(connection.peer.get(), "hello", 5, 0), 5) << c.what;
    // "hello" has to be there before the first read, so that an empty result can only come from
    // the injected refusal and not from data still on its way.
    ASSERT_TRUE(connection.socket->waitForReadable(std::chrono::steady_clock::now() + kWait));
    Plan plan = c.plan;
    plan.fd = connection.socket->fileDescriptor();
    faults.inject(plan);
    // For the short case the single fault lets two bytes through, "he"; with the plan used up, the
    // second read gets "llo".
    for (const std::string& expected : c.reads) {
      char block[64];
      const int64_t got = connection.socket->readData(sizeof block, block);
      // Must stop the test on a mismatch: a result of -1 would turn into a huge length in the cast
      // below.
      ASSERT_EQ(got, static_cast<int64_t>(expected.size())) << c.what;
      EXPECT_EQ(std::string(block, static_cast<size_t>(got)), expected) << c.what;
      EXPECT_TRUE(connection.socket->isOpen()) << c.what;
    }
    EXPECT_TRUE(faults.exhausted()) << c.what;
    EXPECT_EQ(log.texts(), std::vector<std::string>()) << c.what;
  }
}

// The head is 39 bytes and its terminator starts at offset 35. If each peek's bytes are taken
// before the next, twelve peeks of three cover 36 bytes and end just after the terminator's first
// byte, so a match has to span two peeks.
TEST(QNTCPSocketFaults, TerminatedReadTakesExactlyTheBlockWhateverThePeeksAndTakesMeet) {
  const std::string head = "POST /vpn HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string body = "<?xml";
  const std::vector<FaultCase> cases = {
      {"a peek interrupted", {{Call::Peek, Fault::Interrupted, 0}}},
      {"a peek refused, then a wait", {{Call::Peek, Fault::WouldBlock, 0}}},
      {"peeks of three bytes: the blank line split", {{Call::Peek, Fault::Short, 0, 12, 3}}},
      {"takes of five bytes", {{Call::Receive, Fault::Short, 0, 3, 5}}},
      {"a take interrupted, then refused",
       {{Call::Receive, Fault::Interrupted, 0}, {Call::Receive, Fault::WouldBlock, 0}}},
  };
  for (const FaultCase& c : cases) {
    FaultySysCalls faults;
    QNLogCapture log;
    auto connection = connectedPair();
    ASSERT_TRUE(connection.socket) << c.what;
    // Head and body go out in one send, so the body is already waiting behind the terminator and a
    // read that takes too much would swallow it.
    const std::string sent = head + body;
    ASSERT_EQ(::send(connection.peer.get(), sent.data(), sent.size(), 0),
              static_cast<ssize_t>(sent.size()))
        << c.what;
    for (Plan plan : c.plans) {
      plan.fd = connection.socket->fileDescriptor();
      faults.inject(plan);
    }
    EXPECT_EQ(connection.socket->readStringTerminatedBy("\r\n\r\n", 10), head) << c.what;
    EXPECT_TRUE(faults.exhausted()) << c.what;
    // The body stays for the next read.
    char block[64];
    const int64_t got = connection.socket->readData(sizeof block, block);
    ASSERT_GT(got, 0) << c.what;
    EXPECT_EQ(std::string(block, static_cast<size_t>(got)), body) << c.what;
    EXPECT_EQ(log.texts(), std::vector<std::string>()) << c.what;
  }
}
