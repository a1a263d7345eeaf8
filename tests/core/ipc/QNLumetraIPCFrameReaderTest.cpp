// ctest-labels: concurrency
// How the frame reader waits: between frames in the receive itself when it
// may (one system call per frame), with readiness waits otherwise, and with
// its silence limit kept once a frame has begun, whichever way it waits.
#include "QNLumetraIPCFrameReader.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "QNSysCalls.h"
#include "QNTestSupport.h"
#include "QNUniqueFd.h"

using namespace std::chrono_literals;
using Idle = QNLumetraIPCFrameReader::Idle;
using ReadAhead = QNLumetraIPCFrameReader::ReadAhead;

namespace {

constexpr auto kWait = 10s;

// The operating system's calls, counted: readiness waits, and receives by
// whether they may block.
std::atomic<int> gPolls{0};
std::atomic<int> gBlockingReceives{0};
std::atomic<int> gNonBlockingReceives{0};

QNSysCalls::Table countingTable() {
  QNSysCalls::Table table = QNSysCalls::systemTable();
  table.poll = [](pollfd* entries, nfds_t count, int timeout) {
    ++gPolls;
    return QNSysCalls::systemTable().poll(entries, count, timeout);
  };
  table.recv = [](int fd, void* into, size_t size, int flags) {
    ++((flags & MSG_DONTWAIT) != 0 ? gNonBlockingReceives : gBlockingReceives);
    return QNSysCalls::systemTable().recv(fd, into, size, flags);
  };
  return table;
}

class FrameReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { makePair(QNSysCalls::Blocking::Yes); }
  // A fresh pair whose reading end is in `mode`, and the counts from zero.
  void makePair(QNSysCalls::Blocking mode) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    _reading = QNUniqueFd(fds[0]);
    _writing = QNUniqueFd(fds[1]);
    ASSERT_TRUE(QNSysCalls::setBlocking(_reading.get(), mode));
    resetCounts();
  }
  static void resetCounts() {
    gPolls = 0;
    gBlockingReceives = 0;
    gNonBlockingReceives = 0;
  }
  void write(const std::string& bytes) {
    ASSERT_EQ(::send(_writing.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Waits, as long as kWait at most, until `count` has reached `value`.
  static bool reaches(const std::atomic<int>& count, int value) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (count.load() < value) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }

  // Whether the reading thread behind `future` ends within kWait; if not, the
  // descriptor is shut down so that it ends and the test can report.
  template <typename T>
  bool endsInTime(std::future<T>& future) {
    if (future.wait_for(kWait) == std::future_status::ready) return true;
    ::shutdown(_reading.get(), SHUT_RDWR);
    return false;
  }

  const QNSysCalls::Table _table = countingTable();
  QNUniqueFd _reading;
  QNUniqueFd _writing;
};

// After a receive that emptied the socket, the next frame's wait is the
// receive itself where the reader may block, a readiness wait first where not.
TEST_F(FrameReaderTest, TakesEachFrameWithOneReceiveWhenItMayBlock) {
  struct Case {
    Idle idle;
    int pollsPerFrame;
    int blockingReceivesPerFrame;
    int otherReceivesPerFrame;
  } cases[] = {
      {Idle::InReceive, 0, 1, 0},
      {Idle::Poll, 1, 0, 1},
  };
  constexpr int kFrames = 4;
  for (const Case& c : cases) {
    makePair(QNSysCalls::Blocking::Yes);
    QNLumetraIPCFrameReader reader(_reading.get(), ReadAhead::Yes, c.idle);
    QNSysCalls::ScopedTable counted(_table);
    write(QNTest::ipcFrameBytes("first"));
    ASSERT_EQ(reader.next(kWait), "first");
    resetCounts();
    for (int n = 0; n < kFrames; ++n) {
      const std::string payload = "frame " + std::to_string(n);
      write(QNTest::ipcFrameBytes(payload));
      const auto received = reader.next(kWait);
      ASSERT_TRUE(received) << "frame " << n;
      EXPECT_EQ(*received, payload);
    }
    const bool inReceive = c.idle == Idle::InReceive;
    EXPECT_EQ(gPolls.load(), kFrames * c.pollsPerFrame) << "in receive " << inReceive;
    EXPECT_EQ(gBlockingReceives.load(), kFrames * c.blockingReceivesPerFrame)
        << "in receive " << inReceive;
    EXPECT_EQ(gNonBlockingReceives.load(), kFrames * c.otherReceivesPerFrame)
        << "in receive " << inReceive;
  }
}

// A descriptor in non-blocking mode refuses to wait in the receive; the
// reader then waits for readiness and still gets the frame that comes later.
TEST_F(FrameReaderTest, WaitsForReadinessOnANonBlockingDescriptor) {
  makePair(QNSysCalls::Blocking::No);
  QNLumetraIPCFrameReader reader(_reading.get(), ReadAhead::Yes, Idle::InReceive);
  QNSysCalls::ScopedTable counted(_table);
  auto reading = std::async(std::launch::async, [&] {
    const auto payload = reader.next(kWait);
    return payload ? std::string(*payload) : std::string("(none)");
  });
  EXPECT_TRUE(reaches(gPolls, 1));
  write(QNTest::ipcFrameBytes("late"));
  ASSERT_TRUE(endsInTime(reading));
  EXPECT_EQ(reading.get(), "late");
}

// A receive blocked between frames ends, with no frame, when the descriptor
// is shut down from another thread: that is how the endpoint stops its loop.
TEST_F(FrameReaderTest, AShutdownEndsAReceiveBlockedBetweenFrames) {
  QNLumetraIPCFrameReader reader(_reading.get(), ReadAhead::Yes, Idle::InReceive);
  QNSysCalls::ScopedTable counted(_table);
  auto waiting = std::async(std::launch::async, [&] { return reader.next(kWait).has_value(); });
  // Shut down once the receive has been asked for (earlier would end it too).
  EXPECT_TRUE(reaches(gBlockingReceives, 1));
  ::shutdown(_reading.get(), SHUT_RDWR);
  ASSERT_TRUE(endsInTime(waiting));
  EXPECT_FALSE(waiting.get());
  EXPECT_EQ(gPolls.load(), 0);
}

// Once a frame has begun, a sender that stops mid-frame is given up on after
// the silence limit, even by a reader that waits for new frames in the receive.
TEST_F(FrameReaderTest, KeepsTheSilenceLimitOnceAFrameHasBegun) {
  const std::string frame = QNTest::ipcFrameBytes("a frame cut short");
  struct Case {
    const char* what;
    std::size_t sent;
  } cases[] = {{"inside the header", 3}, {"inside the payload", frame.size() - 4}};
  for (const Case& c : cases) {
    makePair(QNSysCalls::Blocking::Yes);
    QNLumetraIPCFrameReader reader(_reading.get(), ReadAhead::Yes, Idle::InReceive);
    write(frame.substr(0, c.sent));
    auto reading = std::async(std::launch::async, [&] { return reader.next(50ms).has_value(); });
    ASSERT_TRUE(endsInTime(reading)) << c.what;
    EXPECT_FALSE(reading.get()) << c.what;
  }
}

}  // namespace

// What arrived in one receive is counted in whole frames, a frame cut short
// not among them, up to the count asked for.
TEST_F(FrameReaderTest, CountsTheWholeFramesThatHaveArrived) {
  makePair(QNSysCalls::Blocking::Yes);
  QNLumetraIPCFrameReader reader(_reading.get(), ReadAhead::Yes, Idle::InReceive);
  const std::string third = QNTest::ipcFrameBytes("third");
  write(QNTest::ipcFrameBytes("first") + QNTest::ipcFrameBytes("second") + third +
        third.substr(0, 7));
  ASSERT_EQ(reader.next(kWait), "first");
  EXPECT_EQ(reader.wholeFrames(5), 2u);
  EXPECT_EQ(reader.wholeFrames(1), 1u);
  EXPECT_TRUE(reader.hasWholeFrame());
  ASSERT_EQ(reader.next(kWait), "second");
  ASSERT_EQ(reader.next(kWait), "third");
  EXPECT_EQ(reader.wholeFrames(5), 0u) << "only the start of the next";
  EXPECT_FALSE(reader.hasWholeFrame());
  write(third.substr(7));
  ASSERT_EQ(reader.next(kWait), "third");
  EXPECT_EQ(reader.wholeFrames(5), 0u);
}
