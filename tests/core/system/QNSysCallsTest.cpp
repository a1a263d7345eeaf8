/*
 * Drives thin wrappers over poll, send, write, read and fcntl against real pipes and socket pairs,
 * and checks the results and, for several failures, the errno left behind. FaultySysCalls is the
 * second ingredient: a test injects plans for interruptions, refusals or short transfers, runs a
 * wrapper, then asks whether the plans were used up, so that a pass cannot come from faults that
 * never happened. Deadlines are steady-clock time points, which lets a test compare the clock with
 * the same value after the call.
 */
#include "QNSysCalls.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "QNTestSupport.h"
#include "fakes/FaultySysCalls.h"

using namespace std::chrono_literals;
using QNSysCalls::TransferResult;
using QNSysCalls::WaitResult;
using Call = FaultySysCalls::Call;
using Fault = FaultySysCalls::Fault;

namespace {

// Both ends of a connected stream pair. A failed socketPair() leaves both empty, so testing near
// is enough.
struct SocketPair {
  QNUniqueFd near;
  QNUniqueFd far;
};

SocketPair socketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
  return {QNUniqueFd(fds[0]), QNUniqueFd(fds[1])};
}

// Everything waiting on `fd`, without waiting for more.
std::string drain(int fd) {
  std::string all;
  char block[4096];
  for (;;) {
    // MSG_DONTWAIT makes an empty socket return -1 instead of blocking, and a closed peer gives 0;
    // both end the loop with what was collected.
    const ssize_t got = ::recv(fd, block, sizeof block, MSG_DONTWAIT);
    if (got <= 0) return all;
    all.append(block, static_cast<size_t>(got));
  }
}

// A table of faults on one call, as each whole-transfer test meets them.
struct FaultCase {
  const char* what;
  std::vector<FaultySysCalls::Plan> plans;
};

// Plans read as call, fault, descriptor, repeat count and, for short transfers, the bytes let
// through. With five one-byte transfers the caller must go on at offset 5; in the last case four
// transfers of seven bytes leave it at offset 28 when the interruption comes.
std::vector<FaultCase> faultCases(Call call) {
  return {
      {"interrupted three times", {{call, Fault::Interrupted, FaultySysCalls::kAnyDescriptor, 3}}},
      {"refused twice, then a wait for readiness",
       {{call, Fault::WouldBlock, FaultySysCalls::kAnyDescriptor, 2}}},
      {"a wait for readiness that is itself interrupted",
       {{call, Fault::WouldBlock},
        {Call::Poll, Fault::Interrupted, FaultySysCalls::kAnyDescriptor, 2}}},
      {"short by all but one byte, five times",
       {{call, Fault::Short, FaultySysCalls::kAnyDescriptor, 5, 1}}},
      {"short by all but seven bytes, then interrupted, then refused",
       {{call, Fault::Short, FaultySysCalls::kAnyDescriptor, 4, 7},
        {call, Fault::Interrupted},
        {call, Fault::WouldBlock}}},
  };
}

}  // namespace

TEST(QNSysCalls, WakePipeIsCloseOnExecAndNeverBlocksItsWriter) {
  auto pipe = QNSysCalls::wakePipe();
  ASSERT_TRUE(pipe);
  for (const QNUniqueFd* end : {&pipe->readEnd, &pipe->writeEnd})
    EXPECT_NE(fcntl(end->get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(fcntl(pipe->writeEnd.get(), F_GETFL) & O_NONBLOCK, 0);
  const char byte = 0;
  ssize_t written;
  // Fills the pipe a byte at a time until a write is refused; were the write end blocking, this
  // loop would hang, as nobody reads.
  while ((written = ::write(pipe->writeEnd.get(), &byte, 1)) == 1) {
  }
  EXPECT_EQ(written, -1);  // a full pipe refuses instead of blocking
  EXPECT_EQ(errno, EAGAIN);
}

TEST(QNSysCalls, WaitForReportsReadinessTimeoutAndFailure) {
  const auto now = [] { return std::chrono::steady_clock::now(); };
  struct Case {
    const char* what;
    bool withData;
    bool readerClosed;  // wait on the write end of a pipe nobody reads
    bool closedDescriptor;
    // Added to the time taken just before the wait; a negative value is a deadline already passed.
    std::chrono::milliseconds fromNow;
    WaitResult expected;
  };
  const Case cases[] = {
      {"data waiting", true, false, false, 1000ms, WaitResult::Ready},
      {"data, deadline passed: looks once", true, false, false, -5ms, WaitResult::Ready},
      {"nothing, deadline passed", false, false, false, -5ms, WaitResult::TimedOut},
      {"nothing until the deadline", false, false, false, 30ms, WaitResult::TimedOut},
      {"the other end gone", false, true, false, 1000ms, WaitResult::Ready},
      {"no open descriptor", false, false, true, 1000ms, WaitResult::Failed},
  };
  for (const Case& c : cases) {
    auto pipe = QNSysCalls::wakePipe();
    ASSERT_TRUE(pipe) << c.what;
    if (c.withData) {
      ASSERT_EQ(::write(pipe->writeEnd.get(), "x", 1), 1) << c.what;
    }
    int fd = pipe->readEnd.get();
    short events = POLLIN;
    // With its reader gone, poll flags an error condition on the write end, and the expected
    // result for that is Ready, not Failed.
    if (c.readerClosed) {
      pipe->readEnd.reset();
      fd = pipe->writeEnd.get();
      events = POLLOUT | POLLIN;
    }
    if (c.closedDescriptor) {
      // release() gives up ownership before the explicit close, so the wrapper does not close the
      // number again, perhaps after it was reused.
      fd = pipe->readEnd.release();
      ::close(fd);
    }
    const auto start = now();
    EXPECT_EQ(QNSysCalls::waitFor(fd, events, start + c.fromNow), c.expected) << c.what;
    if (c.expected == WaitResult::TimedOut) {
      EXPECT_GE(now(), start + c.fromNow) << c.what;
    }
  }
}

TEST(QNSysCalls, WaitForWaitsOnAfterInterruptionsForTheTimeLeft) {
  FaultySysCalls faults;
  auto pipe = QNSysCalls::wakePipe();
  ASSERT_TRUE(pipe);
  faults.inject({Call::Poll, Fault::Interrupted, pipe->readEnd.get(), 3});
  const auto deadline = std::chrono::steady_clock::now() + 30ms;
  EXPECT_EQ(QNSysCalls::waitFor(pipe->readEnd.get(), POLLIN, deadline), WaitResult::TimedOut);
  EXPECT_GE(std::chrono::steady_clock::now(), deadline);
  // A plain timeout would satisfy the checks above; the count proves that the wait was interrupted
  // three times and went on.
  EXPECT_EQ(faults.delivered(Call::Poll), 3);
}

TEST(QNSysCalls, SetBlockingSwitchesTheModeBothWays) {
  auto pair = socketPair();
  ASSERT_TRUE(pair.near);
  const int fd = pair.near.get();
  ASSERT_TRUE(QNSysCalls::setBlocking(fd, QNSysCalls::Blocking::No));
  EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  ASSERT_TRUE(QNSysCalls::setBlocking(fd, QNSysCalls::Blocking::Yes));
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  const int closed = pair.far.release();
  ::close(closed);
  EXPECT_FALSE(QNSysCalls::setBlocking(closed, QNSysCalls::Blocking::No));
  EXPECT_EQ(errno, EBADF);
}

TEST(QNSysCalls, SendAllDeliversEveryByteInOrderWhateverTheSendsMeet) {
  // Small enough to fit the socket's buffer, so that no reader is needed, and
  // several pieces long.
  const std::string payload = QNTest::distinctBytes(10000);
  for (const FaultCase& c : faultCases(Call::Send)) {
    FaultySysCalls faults;
    auto pair = socketPair();
    ASSERT_TRUE(pair.near) << c.what;
    for (const auto& plan : c.plans) faults.inject(plan);
    // Pieces of at most 1024 bytes mean at least ten sends for 10000 bytes, nine full ones and one
    // of 784, so faults can hit in mid-transfer.
    EXPECT_EQ(QNSysCalls::sendAll(pair.near.get(), payload.data(), payload.size(), 1024,
                                  QNSysCalls::deadlineAfter(5s)),
              TransferResult::Done)
        << c.what;
    EXPECT_TRUE(faults.exhausted()) << c.what;
    EXPECT_EQ(drain(pair.far.get()), payload) << c.what;
  }
}

TEST(QNSysCalls, SendAllReportsAGonePeerAFullSocketAndAPassedDeadline) {
  {
    // A peer that has gone is an error, not a signal that ends the test.
    auto pair = socketPair();
    pair.far.reset();
    EXPECT_EQ(QNSysCalls::sendAll(pair.near.get(), "x", 1, 1024, QNSysCalls::deadlineAfter(1s)),
              TransferResult::Failed);
    EXPECT_EQ(errno, EPIPE);
  }
  {
    // A peer that never reads: the socket fills and the deadline ends the send.
    auto pair = socketPair();
    const std::string payload = QNTest::distinctBytes(4 << 20);
    const auto deadline = QNSysCalls::deadlineAfter(50ms);
    EXPECT_EQ(QNSysCalls::sendAll(pair.near.get(), payload.data(), payload.size(), 65536, deadline),
              TransferResult::TimedOut);
    EXPECT_GE(std::chrono::steady_clock::now(), deadline);
  }
  {
    // A refusal after the deadline has passed looks for room once, without
    // waiting: there is room, so the send goes on.
    FaultySysCalls faults;
    auto pair = socketPair();
    // The socket itself has room; this injected refusal is what makes sendAll look for readiness
    // with a deadline one second gone.
    faults.inject({Call::Send, Fault::WouldBlock});
    EXPECT_EQ(
        QNSysCalls::sendAll(pair.near.get(), "x", 1, 1024, std::chrono::steady_clock::now() - 1s),
        TransferResult::Done);
    EXPECT_TRUE(faults.exhausted());
    EXPECT_EQ(drain(pair.far.get()), "x");
  }
}

TEST(QNSysCalls, WriteAllGoesOnAfterShortWritesAndInterruptions) {
  FaultySysCalls faults;
  auto pipe = QNSysCalls::wakePipe();
  ASSERT_TRUE(pipe);
  // Three writes pass two bytes each, so 6 of the 300 bytes are out by the time the interruptions
  // come; a retry that restarted or skipped would show in the comparison below.
  faults.inject({Call::Write, Fault::Short, pipe->writeEnd.get(), 3, 2});
  faults.inject({Call::Write, Fault::Interrupted, pipe->writeEnd.get(), 2});
  const std::string text = QNTest::distinctBytes(300);
  ASSERT_TRUE(QNSysCalls::writeAll(pipe->writeEnd.get(), text));
  EXPECT_TRUE(faults.exhausted());
  // One byte more than was written, so that a repeated byte would raise the count read instead of
  // going unnoticed.
  std::string read(text.size() + 1, '\0');
  ASSERT_EQ(QNSysCalls::read(pipe->readEnd.get(), read.data(), read.size()),
            static_cast<ssize_t>(text.size()));
  read.resize(text.size());
  EXPECT_EQ(read, text);
  const int closed = pipe->readEnd.release();
  ::close(closed);
  EXPECT_FALSE(QNSysCalls::writeAll(closed, text));
  EXPECT_EQ(errno, EBADF);
}

TEST(QNSysCalls, UnixAddressTakesOnlyPathsThatNameOneFile) {
  const size_t room = sizeof(sockaddr_un{}.sun_path);
  struct Case {
    std::string path;
    bool valid;
  };
  // sun_path must hold the path and its NUL: a slash and room - 2 letters make room - 1 characters
  // and fit, one letter more does not. The explicit length 8 keeps the inner NUL in the string; as
  // a C string that path would end early and name /run/a instead.
  const Case cases[] = {
      {"/run/service.sock", true},
      {"", false},
      {std::string("/run/a\0b", 8), false},
      {"/" + std::string(room - 2, 'x'), true},  // its NUL just fits
      {"/" + std::string(room - 1, 'x'), false},
  };
  for (const Case& c : cases) {
    const auto address = QNSysCalls::unixAddress(c.path);
    ASSERT_EQ(address.has_value(), c.valid) << c.path.size() << " bytes";
    if (!address) continue;
    EXPECT_EQ(address->address.sun_family, AF_UNIX);
    // Reading the field as a C string also relies on the terminating NUL being there.
    EXPECT_EQ(std::string(address->address.sun_path), c.path);
  }
}

TEST(QNSysCalls, ErrorTextIsTheSystemsTextForKnownAndUnknownNumbers) {
  EXPECT_EQ(QNSysCalls::errorText(EPIPE), "Broken pipe");
  EXPECT_EQ(QNSysCalls::errorText(ENOENT), "No such file or directory");
  EXPECT_EQ(QNSysCalls::errorText(99999), "Unknown error 99999");
}
