// ctest-labels: concurrency
#include "QNAcceptLoop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "QNSysCalls.h"
#include "QNTestSupport.h"

using namespace std::chrono_literals;

namespace {

constexpr auto kWait = 10s;

// A non-blocking listening socket on 127.0.0.1 and its port.
struct Listener {
  QNUniqueFd fd;
  int port = 0;
};

Listener listenOnLoopback() {
  Listener listener{QNUniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0))};
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof at;
  EXPECT_EQ(::bind(listener.fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  EXPECT_EQ(::listen(listener.fd.get(), 16), 0);
  EXPECT_EQ(::getsockname(listener.fd.get(), reinterpret_cast<sockaddr*>(&at), &length), 0);
  listener.port = ntohs(at.sin_port);
  return listener;
}

QNUniqueFd connectTo(int port) {
  QNUniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return QNUniqueFd();
  const timeval tv{10, 0};
  EXPECT_EQ(setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
  return fd;
}

// Everything the peer sends until it closes (or the receive timeout).
std::string receiveUntilClosed(int fd) {
  std::string out;
  char chunk[256];
  for (;;) {
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) return out;
    out.append(chunk, static_cast<size_t>(got));
  }
}

// Runs `onExit` as its thread ends, after the thread's work has returned.
struct ExitMark {
  std::function<void()> onExit;
  ~ExitMark() {
    if (onExit) onExit();
  }
};

}  // namespace

// The owner sees each descriptor on the accepting thread, before a thread of
// its own exists; a refused one is closed, an admitted one belongs to its work.
TEST(QNAcceptLoop, AdmitsOnTheAcceptingThreadThenServesOnAThreadOfItsOwn) {
  const auto before = QNTest::openDescriptors();
  Listener listener = listenOnLoopback();
  QNAcceptLoop loop;
  ASSERT_TRUE(loop.makeWakePipe());

  std::mutex mutex;
  std::thread::id loopThread;
  std::vector<std::thread::id> admittedOn;
  std::promise<std::thread::id> servedOn;
  int seen = 0;
  std::thread runner([&] {
    {
      std::lock_guard lock(mutex);
      loopThread = std::this_thread::get_id();
    }
    loop.run(listener.fd.get(), [&](const QNUniqueFd& accepted) -> QNAcceptLoop::Connection {
      std::lock_guard lock(mutex);
      admittedOn.push_back(std::this_thread::get_id());
      EXPECT_NE(fcntl(accepted.get(), F_GETFD) & FD_CLOEXEC, 0);
      if (++seen == 1) return {};  // the first is refused
      return [&servedOn](QNUniqueFd descriptor) {
        servedOn.set_value(std::this_thread::get_id());
        EXPECT_EQ(::send(descriptor.get(), "served", 6, MSG_NOSIGNAL), 6);
      };
    });
  });

  QNUniqueFd refused = connectTo(listener.port);
  ASSERT_TRUE(refused.valid());
  EXPECT_EQ(receiveUntilClosed(refused.get()), "");
  QNUniqueFd admitted = connectTo(listener.port);
  ASSERT_TRUE(admitted.valid());
  EXPECT_EQ(receiveUntilClosed(admitted.get()), "served");  // closed once its work ended
  auto served = servedOn.get_future();
  ASSERT_EQ(served.wait_for(kWait), std::future_status::ready);

  loop.stop();
  runner.join();
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(admittedOn.size(), 2u);
    EXPECT_EQ(admittedOn[0], loopThread);
    EXPECT_EQ(admittedOn[1], loopThread);
    EXPECT_NE(served.get(), loopThread);
  }
  loop.stop();  // a second call does nothing
  refused.reset();
  admitted.reset();
  listener.fd.reset();
  // The wake pipe went with the end of the loop; the work's thread has let go
  // of its descriptor.
  EXPECT_TRUE(QNTest::descriptorsSettleTo(before));
}

TEST(QNAcceptLoop, EndsAtOnceWhenStoppedBeforeOrWhileItRuns) {
  Listener listener = listenOnLoopback();
  const auto never = [](const QNUniqueFd&) -> QNAcceptLoop::Connection {
    ADD_FAILURE() << "nothing connects";
    return {};
  };
  {
    QNAcceptLoop loop;
    loop.stop();
    ASSERT_TRUE(loop.makeWakePipe());
    auto run = std::async(std::launch::async, [&] { loop.run(listener.fd.get(), never); });
    EXPECT_EQ(run.wait_for(kWait), std::future_status::ready);
  }
  {
    QNAcceptLoop withoutPipe;
    auto run = std::async(std::launch::async, [&] { withoutPipe.run(listener.fd.get(), never); });
    EXPECT_EQ(run.wait_for(kWait), std::future_status::ready);
  }
  QNAcceptLoop loop;
  ASSERT_TRUE(loop.makeWakePipe());
  auto run = std::async(std::launch::async, [&] { loop.run(listener.fd.get(), never); });
  ASSERT_EQ(run.wait_for(50ms), std::future_status::timeout);
  std::thread([&] { loop.stop(); }).join();
  EXPECT_EQ(run.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(loop.stopRequested());
}

// The drained call (by default: the freed heap back to the system) comes once
// each time the last connection thread has gone, on the loop's thread, and only
// after every one of them has exited, not merely returned from its work: what
// a thread frees as it exits (its allocator cache) must be freed by then.
TEST(QNAcceptLoop, TellsOnceTheLastConnectionThreadHasExited) {
  constexpr int kTogether = 8;
  std::mutex mutex;
  std::condition_variable changed;
  int exited = 0;
  std::vector<int> exitedAtDrained;
  std::vector<std::thread::id> drainedOn;
  std::thread::id loopThread;
  QNAcceptLoop loop([&] {
    std::lock_guard lock(mutex);
    exitedAtDrained.push_back(exited);
    drainedOn.push_back(std::this_thread::get_id());
    changed.notify_all();
  });
  ASSERT_TRUE(loop.makeWakePipe());
  Listener listener = listenOnLoopback();
  // The first round's connections all wait for each other, so that none has
  // ended before the last has its thread.
  std::latch together(kTogether);
  int admitted = 0;
  std::thread runner([&] {
    {
      std::lock_guard lock(mutex);
      loopThread = std::this_thread::get_id();
    }
    loop.run(listener.fd.get(), [&](const QNUniqueFd&) -> QNAcceptLoop::Connection {
      const bool firstRound = ++admitted <= kTogether;
      return [&, firstRound](QNUniqueFd descriptor) {
        thread_local ExitMark mark;
        mark.onExit = [&] {
          std::lock_guard lock(mutex);
          ++exited;
          changed.notify_all();
        };
        if (firstRound) together.arrive_and_wait();
        EXPECT_EQ(::send(descriptor.get(), "served", 6, MSG_NOSIGNAL), 6);
      };
    });
  });

  const auto drainedTimes = [&](size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kWait, [&] { return drainedOn.size() >= count; });
  };
  std::vector<QNUniqueFd> clients;
  for (int i = 0; i < kTogether; ++i) clients.push_back(connectTo(listener.port));
  for (const QNUniqueFd& client : clients) EXPECT_EQ(receiveUntilClosed(client.get()), "served");
  ASSERT_TRUE(drainedTimes(1));
  // A later connection alone, once the first round has gone: drained again.
  QNUniqueFd later = connectTo(listener.port);
  EXPECT_EQ(receiveUntilClosed(later.get()), "served");
  ASSERT_TRUE(drainedTimes(2));

  loop.stop();
  runner.join();
  std::lock_guard lock(mutex);
  EXPECT_EQ(exitedAtDrained, (std::vector<int>{kTogether, kTogether + 1}));
  EXPECT_EQ(drainedOn, (std::vector<std::thread::id>{loopThread, loopThread}));
}

// A connection whose work outlasts the loop (and the loop object) still ends
// cleanly: it tells nobody, and the descriptors it shared with the loop close
// with it.
TEST(QNAcceptLoop, ConnectionThatOutlivesTheLoopEndsOnItsOwn) {
  const auto before = QNTest::openDescriptors();
  Listener listener = listenOnLoopback();
  std::promise<void> started;
  std::promise<void> release;
  std::promise<void> ended;
  int drained = 0;
  QNUniqueFd client;
  {
    QNAcceptLoop loop([&drained] { ++drained; });
    ASSERT_TRUE(loop.makeWakePipe());
    std::thread runner([&] {
      loop.run(listener.fd.get(), [&](const QNUniqueFd&) -> QNAcceptLoop::Connection {
        return [&](QNUniqueFd descriptor) {
          thread_local ExitMark mark;
          mark.onExit = [&ended] { ended.set_value(); };
          started.set_value();
          release.get_future().wait();
          EXPECT_EQ(::send(descriptor.get(), "late", 4, MSG_NOSIGNAL), 4);
        };
      });
    });
    client = connectTo(listener.port);
    ASSERT_TRUE(client.valid());
    started.get_future().wait();
    loop.stop();
    runner.join();
  }
  release.set_value();
  ASSERT_EQ(ended.get_future().wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(receiveUntilClosed(client.get()), "late");
  EXPECT_EQ(drained, 0);
  client.reset();
  listener.fd.reset();
  EXPECT_TRUE(QNTest::descriptorsSettleTo(before));
}

// While its owner has no room, the loop leaves new connections in the listen
// queue (asking again every retry pause) and takes them once there is room.
TEST(QNAcceptLoop, LeavesConnectionsQueuedWhileItsOwnerHasNoRoom) {
  Listener listener = listenOnLoopback();
  QNAcceptLoop loop;
  ASSERT_TRUE(loop.makeWakePipe());
  std::atomic<bool> room{false};
  std::atomic<int> asked{0};
  std::atomic<int> admitted{0};
  std::thread runner([&] {
    loop.run(
        listener.fd.get(),
        [&](const QNUniqueFd&) -> QNAcceptLoop::Connection {
          ++admitted;
          return [](QNUniqueFd descriptor) {
            EXPECT_EQ(::send(descriptor.get(), "served", 6, MSG_NOSIGNAL), 6);
          };
        },
        [&] {
          ++asked;
          return room.load();
        });
  });
  QNUniqueFd waiting = connectTo(listener.port);
  ASSERT_TRUE(waiting.valid());
  // Asked again twice after the connection was queued: it was seen and left.
  const int before = asked.load();
  ASSERT_TRUE(QNTest::eventually([&] { return asked.load() >= before + 2; }));
  EXPECT_EQ(admitted.load(), 0);
  room = true;
  EXPECT_EQ(receiveUntilClosed(waiting.get()), "served");
  EXPECT_EQ(admitted.load(), 1);
  loop.stop();
  runner.join();
}
