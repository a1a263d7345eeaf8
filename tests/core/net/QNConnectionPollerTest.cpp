// ctest-labels: concurrency
#include "QNConnectionPoller.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "QNSysCalls.h"
#include "QNTestSupport.h"
#include "QNThreadAnnotations.h"
#include "QNUniqueFd.h"

using namespace std::chrono_literals;

namespace {

using Resumed = QNConnectionPoller::Resumed;
using Wait = QNConnectionPoller::Wait;

// One end of a socket pair parked in the pool, the other end the test's.
struct Pair {
  QNUniqueFd parked;
  QNUniqueFd peer;
};

Pair socketPair() {
  int ends[2] = {-1, -1};
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends), 0);
  return {QNUniqueFd(ends[0]), QNUniqueFd(ends[1])};
}

// Counts its resumptions; the work of each may be held at a gate that the
// test opens, a wait it announces as a relayed call does.
class Recorder final : public QNConnectionPoller::Client {
 public:
  void resume(Resumed why) override {
    (why == Resumed::Ready ? ready : late).fetch_add(1);
    bool gated = false;
    {
      QNMutexLock lock(_mutex);
      ++inside;
      _changed.signalAll();
      gated = held;
    }
    if (gated) QNConnectionPoller::aboutToBlock();
    QNMutexLock lock(_mutex);
    while (held) _changed.wait(_mutex);
    --inside;
  }
  void hold() {
    QNMutexLock lock(_mutex);
    held = true;
  }
  void open() {
    QNMutexLock lock(_mutex);
    held = false;
    _changed.signalAll();
  }
  int resumedInside() {
    QNMutexLock lock(_mutex);
    return inside;
  }

  std::atomic<int> ready{0};
  std::atomic<int> late{0};

 private:
  QNMutex _mutex;
  QNCondVar _changed{_mutex};
  bool held GUARDED_BY(_mutex) = false;
  int inside GUARDED_BY(_mutex) = 0;
};

void poke(const Pair& pair) { ASSERT_EQ(::write(pair.peer.get(), "x", 1), 1); }

// Clients parked together and made ready at once, each held inside its
// resume at its gate until the test opens them all.
struct HeldClients {
  std::vector<Pair> pairs;
  std::vector<std::shared_ptr<Recorder>> clients;

  [[nodiscard]] int inside() const {
    int count = 0;
    for (const auto& client : clients) count += client->resumedInside();
    return count;
  }
  [[nodiscard]] int ready() const {
    int count = 0;
    for (const auto& client : clients) count += client->ready.load();
    return count;
  }
  void openAll() const {
    for (const auto& client : clients) client->open();
  }
};

HeldClients parkHeld(QNConnectionPoller& poller, size_t count) {
  HeldClients held;
  for (size_t i = 0; i < count; ++i) {
    held.pairs.push_back(socketPair());
    held.clients.push_back(std::make_shared<Recorder>());
    held.clients.back()->hold();
    EXPECT_TRUE(poller.park(held.pairs.back().parked.get(), held.clients.back(), Wait::Readable,
                            QNSysCalls::kNoDeadline));
    poke(held.pairs.back());
  }
  return held;
}

std::shared_ptr<QNConnectionPoller> pool(size_t threads, std::chrono::milliseconds linger = 50ms,
                                         size_t shards = 1) {
  QNConnectionPoller::Options options;
  options.maxThreads = threads;
  options.shards = shards;
  options.idleThreadLinger = linger;
  auto made = QNConnectionPoller::create(options);
  EXPECT_NE(made, nullptr);
  return made;
}

// Whether stop() returns within the test's patience.
bool stopsPromptly(QNConnectionPoller& poller) {
  auto stopped = std::async(std::launch::async, [&poller] { poller.stop(); });
  return stopped.wait_for(10s) == std::future_status::ready;
}

// The timer descriptors this process has open now.
std::set<int> timerDescriptors() {
  std::set<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(entry.path(), error);
    if (!error && target.string() == "anon_inode:[timerfd]") {
      found.insert(std::stoi(entry.path().filename().string()));
    }
  }
  return found;
}

// The one timer a pool made while `make` ran, or -1.
template <typename Make>
int timerOfPool(Make&& make) {
  const std::set<int> before = timerDescriptors();
  make();
  int made = -1;
  for (const int fd : timerDescriptors()) {
    if (!before.contains(fd)) {
      EXPECT_EQ(made, -1) << "more than one new timer";
      made = fd;
    }
  }
  return made;
}

// Whether the kernel has the timer armed: it would wake a pool thread.
bool timerArmed(int fd) {
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
  std::string line;
  while (std::getline(info, line)) {
    if (line.rfind("it_value:", 0) == 0) return line.find("(0, 0)") == std::string::npos;
  }
  ADD_FAILURE() << "no it_value in the timer's fdinfo";
  return true;
}

}  // namespace

// A connection is resumed once per parking, for readiness or for its
// deadline, never both and never twice.
TEST(QNConnectionPoller, ResumesAParkedConnectionOnceForItsPeerOrItsDeadline) {
  const auto poller = pool(4);
  const Pair waiting = socketPair();
  const auto byPeer = std::make_shared<Recorder>();
  ASSERT_TRUE(poller->park(waiting.parked.get(), byPeer, Wait::Readable, QNSysCalls::kNoDeadline));
  EXPECT_EQ(poller->parkedCount(), 1u);
  poke(waiting);
  ASSERT_TRUE(QNTest::eventually([&] { return byPeer->ready.load() == 1; }));
  poke(waiting);  // disarmed until it parks again
  EXPECT_TRUE(QNTest::eventually([&] { return poller->parkedCount() == 0; }));

  const Pair silent = socketPair();
  const auto byDeadline = std::make_shared<Recorder>();
  ASSERT_TRUE(poller->park(silent.parked.get(), byDeadline, Wait::Readable,
                           std::chrono::steady_clock::now() + 50ms));
  ASSERT_TRUE(QNTest::eventually([&] { return byDeadline->late.load() == 1; }));
  poke(silent);
  // Parked again with room to write: ready at once.
  ASSERT_TRUE(
      poller->park(silent.parked.get(), byDeadline, Wait::Writable, QNSysCalls::kNoDeadline));
  ASSERT_TRUE(QNTest::eventually([&] { return byDeadline->ready.load() == 1; }));
  EXPECT_EQ(byDeadline->late.load(), 1);
  EXPECT_EQ(byPeer->ready.load(), 1);
  EXPECT_EQ(byPeer->late.load(), 0);
}

// The earliest of many deadlines comes first, whatever order they were
// parked in, and one far away holds nothing up.
TEST(QNConnectionPoller, DeadlinesComeInTheirOrder) {
  const auto poller = pool(2);
  const auto now = std::chrono::steady_clock::now();
  std::vector<Pair> pairs;
  std::vector<std::shared_ptr<Recorder>> clients;
  for (const auto after : {10min, 0min, 10min}) {
    pairs.push_back(socketPair());
    clients.push_back(std::make_shared<Recorder>());
    ASSERT_TRUE(
        poller->park(pairs.back().parked.get(), clients.back(), Wait::Readable, now + after));
  }
  ASSERT_TRUE(QNTest::eventually([&] { return clients[1]->late.load() == 1; }));
  EXPECT_EQ(clients[0]->late.load() + clients[2]->late.load(), 0);
  EXPECT_EQ(poller->parkedCount(), 2u);
}

// A deadline that has passed by the time it is parked still comes, however
// the timer's firing falls against the parkings of other threads.
TEST(QNConnectionPoller, ADeadlinePassedAtItsParkingStillComes) {
  constexpr int kParkers = 4;
  constexpr int kEach = 250;
  const auto poller = pool(4);
  std::vector<Pair> pairs(kParkers * kEach);
  std::vector<std::shared_ptr<Recorder>> clients(pairs.size());
  for (size_t i = 0; i < pairs.size(); ++i) {
    pairs[i] = socketPair();
    clients[i] = std::make_shared<Recorder>();
  }
  std::vector<std::thread> parkers;
  std::atomic<int> refused{0};
  for (int p = 0; p < kParkers; ++p) {
    parkers.emplace_back([&, p] {
      for (int i = p * kEach; i < (p + 1) * kEach; ++i) {
        const auto index = static_cast<size_t>(i);
        if (!poller->park(pairs[index].parked.get(), clients[index], Wait::Readable,
                          std::chrono::steady_clock::now())) {
          ++refused;
        }
      }
    });
  }
  for (auto& parker : parkers) parker.join();
  EXPECT_EQ(refused.load(), 0);
  const auto late = [&] {
    int count = 0;
    for (const auto& client : clients) count += client->late.load();
    return count;
  };
  EXPECT_TRUE(QNTest::eventually([&] { return late() == kParkers * kEach; }))
      << late() << " of " << kParkers * kEach;
  EXPECT_EQ(poller->parkedCount(), 0u);
}

// A client that goes leaves no deadline of its own armed: an idle pool sleeps
// without a time limit, however many deadlines the client listed on its way.
TEST(QNConnectionPoller, AGoneClientLeavesNoDeadlineArmed) {
  struct Case {
    const char* name;
    // Deadlines of the client's parkings, each ended by its peer.
    std::vector<std::chrono::minutes> parkings;
  };
  const Case cases[] = {
      {"parked once", {10min}},
      {"parked again with an earlier deadline", {10min, 5min}},
      {"parked again with a later deadline", {5min, 10min}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<QNConnectionPoller> poller;
    const int timer = timerOfPool([&] { poller = pool(2); });
    ASSERT_GE(timer, 0);
    const Pair pair = socketPair();
    auto client = std::make_shared<Recorder>();
    int parkings = 0;
    for (const auto after : c.parkings) {
      ASSERT_TRUE(poller->park(pair.parked.get(), client, Wait::Readable,
                               std::chrono::steady_clock::now() + after));
      ++parkings;
      EXPECT_TRUE(timerArmed(timer));
      poke(pair);
      ASSERT_TRUE(QNTest::eventually([&] { return client->ready.load() == parkings; }));
      // Back with the test alone once the pool thread has let go of it.
      ASSERT_TRUE(QNTest::eventually([&] { return client.use_count() == 1; }));
    }
    client.reset();
    EXPECT_FALSE(timerArmed(timer));

    // Another client's deadline is still armed, and goes with it too.
    const Pair other = socketPair();
    auto waiting = std::make_shared<Recorder>();
    ASSERT_TRUE(poller->park(other.parked.get(), waiting, Wait::Readable,
                             std::chrono::steady_clock::now() + 10min));
    EXPECT_TRUE(timerArmed(timer));
    poke(other);
    ASSERT_TRUE(QNTest::eventually([&] { return waiting.use_count() == 1; }));
    waiting.reset();
    EXPECT_FALSE(timerArmed(timer));
  }
}

// Threads are made while every one is busy, never more than the bound, and
// leave again once there is no work.
TEST(QNConnectionPoller, GrowsWhileBusyUpToItsBoundAndShrinksWhenIdle) {
  constexpr size_t kBound = 4;
  const auto poller = pool(kBound);
  EXPECT_EQ(poller->threadCount(), 0u) << "threads come with clients";
  const HeldClients held = parkHeld(*poller, kBound + 2);
  ASSERT_TRUE(QNTest::eventually([&] { return held.inside() == static_cast<int>(kBound); }));
  EXPECT_EQ(poller->threadCount(), kBound);
  held.openAll();
  ASSERT_TRUE(QNTest::eventually([&] { return held.ready() == static_cast<int>(kBound + 2); }));
  EXPECT_TRUE(QNTest::eventually([&] { return poller->threadCount() == 1; }));
}

// A shard's thread serves every connection that is ready with no other
// thread; one that announces a long wait hands the rest of what it took on,
// and they are served while it waits.
TEST(QNConnectionPoller, OneThreadServesAShardUntilAResumeAnnouncesAWait) {
  const auto poller = pool(4, 10min);
  std::vector<Pair> pairs;
  std::vector<std::shared_ptr<Recorder>> clients;
  for (int i = 0; i < 50; ++i) {
    pairs.push_back(socketPair());
    clients.push_back(std::make_shared<Recorder>());
    ASSERT_TRUE(poller->park(pairs.back().parked.get(), clients.back(), Wait::Readable,
                             QNSysCalls::kNoDeadline));
  }
  const auto readyCount = [&] {
    int count = 0;
    for (const auto& client : clients) count += client->ready.load();
    return count;
  };
  for (const auto& pair : pairs) poke(pair);
  ASSERT_TRUE(QNTest::eventually([&] { return readyCount() == 50; }));
  EXPECT_EQ(poller->threadCount(), 1u);

  // Ready together, so that one wait most likely takes both.
  clients[0]->hold();
  for (const auto& client : clients) {
    ASSERT_TRUE(poller->park(pairs[&client - clients.data()].parked.get(), client, Wait::Readable,
                             QNSysCalls::kNoDeadline));
  }
  poke(pairs[0]);
  poke(pairs[1]);
  EXPECT_TRUE(QNTest::eventually([&] { return clients[1]->ready.load() == 2; }));
  EXPECT_EQ(clients[0]->resumedInside(), 1);
  clients[0]->open();
  EXPECT_TRUE(stopsPromptly(*poller));
}

// Connections are spread over the shards, each of which grows for its own
// work, and a shard whose clients have all gone keeps no thread; a client
// that comes later gets one again.
TEST(QNConnectionPoller, ShardsServeTheirClientsAndAnEmptyShardKeepsNoThread) {
  const auto poller = pool(8, 20ms, 2);
  HeldClients held = parkHeld(*poller, 4);
  ASSERT_TRUE(QNTest::eventually([&] { return held.inside() == 4; }));
  // Two at work in each shard, and one more waiting in each.
  EXPECT_TRUE(QNTest::eventually([&] { return poller->threadCount() == 6; }))
      << poller->threadCount();
  held.openAll();
  ASSERT_TRUE(QNTest::eventually([&] { return held.inside() == 0; }));
  held.clients.clear();
  EXPECT_TRUE(QNTest::eventually([&] { return poller->threadCount() == 0; }))
      << poller->threadCount();

  const Pair later = socketPair();
  const auto served = std::make_shared<Recorder>();
  ASSERT_TRUE(poller->park(later.parked.get(), served, Wait::Readable, QNSysCalls::kNoDeadline));
  poke(later);
  EXPECT_TRUE(QNTest::eventually([&] { return served->ready.load() == 1; }));
  EXPECT_TRUE(stopsPromptly(*poller));
}

// A shard's load ends when it is back to one thread after growing, and also
// when its last thread leaves, though it never grew: either hands the heap's
// freed pages back once.
TEST(QNConnectionPoller, AShardThatNeverGrewIsDrainedWhenItsLastThreadLeaves) {
  std::atomic<int> drained{0};
  QNConnectionPoller::Options options;
  options.maxThreads = 2;
  options.shards = 1;
  options.idleThreadLinger = 20ms;
  options.drained = [&drained] { ++drained; };
  const auto poller = QNConnectionPoller::create(options);
  ASSERT_NE(poller, nullptr);
  {
    const Pair pair = socketPair();
    auto client = std::make_shared<Recorder>();
    ASSERT_TRUE(poller->park(pair.parked.get(), client, Wait::Readable, QNSysCalls::kNoDeadline));
    poke(pair);
    ASSERT_TRUE(QNTest::eventually([&] { return client->ready.load() == 1; }));
    ASSERT_TRUE(QNTest::eventually([&] { return client.use_count() == 1; }));
  }
  ASSERT_TRUE(QNTest::eventually([&] { return poller->threadCount() == 0; }));
  EXPECT_EQ(drained.load(), 1);
}

// Stopping lets parked connections go unresumed and refuses new parkings at
// once; a thread at work leaves when its work has returned.
TEST(QNConnectionPoller, StopLetsParkedConnectionsGoAndLeavesWorkUnderWayToFinish) {
  const auto poller = pool(8, 10min);
  const Pair busy = socketPair();
  const auto working = std::make_shared<Recorder>();
  working->hold();
  ASSERT_TRUE(poller->park(busy.parked.get(), working, Wait::Readable, QNSysCalls::kNoDeadline));
  poke(busy);
  ASSERT_TRUE(QNTest::eventually([&] { return working->resumedInside() == 1; }));
  std::vector<Pair> pairs;
  std::weak_ptr<Recorder> parked;
  {
    auto client = std::make_shared<Recorder>();
    parked = client;
    pairs.push_back(socketPair());
    ASSERT_TRUE(
        poller->park(pairs.back().parked.get(), client, Wait::Readable, QNSysCalls::kNoDeadline));
  }
  ASSERT_TRUE(stopsPromptly(*poller));
  EXPECT_TRUE(parked.expired());
  EXPECT_EQ(poller->threadCount(), 1u) << "the one at work";
  const Pair late = socketPair();
  EXPECT_FALSE(poller->park(late.parked.get(), std::make_shared<Recorder>(), Wait::Readable,
                            QNSysCalls::kNoDeadline));
  working->open();
  EXPECT_TRUE(QNTest::eventually([&] { return poller->threadCount() == 0; }));
  EXPECT_EQ(working->ready.load(), 1);
}

// Every thread of a grown pool sees the stop, also those that wait without
// a time limit.
TEST(QNConnectionPoller, StopsAGrownPoolWhoseThreadsAllWait) {
  constexpr size_t kBound = 16;
  const auto poller = pool(kBound, 10min);
  const HeldClients held = parkHeld(*poller, kBound);
  ASSERT_TRUE(QNTest::eventually([&] { return poller->threadCount() == kBound; }));
  held.openAll();
  ASSERT_TRUE(QNTest::eventually([&] { return held.ready() == static_cast<int>(kBound); }));
  EXPECT_TRUE(stopsPromptly(*poller));
  // A thread that had just finished its work when the stop came leaves by itself.
  EXPECT_TRUE(QNTest::eventually([&] { return poller->threadCount() == 0; }));
}

// While every other thread is at work, the one that waits stays however long
// nothing comes, and takes the next ready connection.
TEST(QNConnectionPoller, TheLastWaitingThreadStaysWhileOthersWork) {
  const auto poller = pool(8, 20ms);
  const HeldClients busy = parkHeld(*poller, 3);
  ASSERT_TRUE(QNTest::eventually([&] { return busy.inside() == 3; }));
  // Many lingers pass without work, and the waiting thread stays.
  EXPECT_FALSE(QNTest::eventually([&] { return poller->threadCount() < 4; }, 300ms));
  const Pair next = socketPair();
  const auto served = std::make_shared<Recorder>();
  ASSERT_TRUE(poller->park(next.parked.get(), served, Wait::Readable, QNSysCalls::kNoDeadline));
  poke(next);
  EXPECT_TRUE(QNTest::eventually([&] { return served->ready.load() == 1; }));
  busy.openAll();
}

// A client parked for something other than its connection is resumed only
// by its deadline, or taken back by whoever has what it waited for; what its
// peer sent meanwhile resumes it once it parks for it again.
TEST(QNConnectionPoller, AClientParkedElsewhereIsTakenBackOrResumedByItsDeadline) {
  const auto poller = pool(1, 10min);
  const Pair waiting = socketPair();
  const auto client = std::make_shared<Recorder>();
  EXPECT_FALSE(QNConnectionPoller::takeBack(client)) << "never parked";
  EXPECT_FALSE(QNConnectionPoller::resumeSoon(client)) << "never parked";
  ASSERT_TRUE(poller->park(waiting.parked.get(), client, Wait::Elsewhere, QNSysCalls::kNoDeadline));
  poke(waiting);
  // The pool's one thread has seen the poke once it has resumed a client
  // poked after it.
  const Pair marker = socketPair();
  const auto later = std::make_shared<Recorder>();
  ASSERT_TRUE(poller->park(marker.parked.get(), later, Wait::Readable, QNSysCalls::kNoDeadline));
  poke(marker);
  ASSERT_TRUE(QNTest::eventually([&] { return later->ready.load() == 1; }));
  EXPECT_EQ(client->ready.load() + client->late.load(), 0);
  EXPECT_EQ(poller->parkedCount(), 1u);

  ASSERT_TRUE(QNConnectionPoller::takeBack(client));
  EXPECT_FALSE(QNConnectionPoller::takeBack(client)) << "taken once";
  EXPECT_EQ(poller->parkedCount(), 0u);
  ASSERT_TRUE(poller->park(waiting.parked.get(), client, Wait::Readable, QNSysCalls::kNoDeadline));
  ASSERT_TRUE(QNTest::eventually([&] { return client->ready.load() == 1; }))
      << "the poke that came while it waited elsewhere";

  ASSERT_TRUE(poller->park(waiting.parked.get(), client, Wait::Elsewhere,
                           std::chrono::steady_clock::now() + 20ms));
  ASSERT_TRUE(QNTest::eventually([&] { return client->late.load() == 1; }));
  EXPECT_FALSE(QNConnectionPoller::takeBack(client)) << "its deadline had it";
  // Handed to the pool by the one that has it.
  ASSERT_TRUE(QNConnectionPoller::resumeSoon(client));
  ASSERT_TRUE(QNTest::eventually([&] { return client->ready.load() == 2; }));

  ASSERT_TRUE(poller->park(waiting.parked.get(), client, Wait::Elsewhere, QNSysCalls::kNoDeadline));
  ASSERT_TRUE(stopsPromptly(*poller));
  EXPECT_FALSE(QNConnectionPoller::takeBack(client)) << "let go by the stop";
  EXPECT_FALSE(QNConnectionPoller::resumeSoon(client));
  EXPECT_EQ(client->ready.load(), 2);
  EXPECT_EQ(client->late.load(), 1);
}

// Taking back and a deadline that comes at the same moment: exactly one of
// them has each client.
TEST(QNConnectionPoller, TakingBackAndADeadlineNeverBothHaveAClient) {
  constexpr size_t kClients = 1000;
  const auto poller = pool(4, 10min, 2);
  std::vector<Pair> pairs(kClients);
  std::vector<std::shared_ptr<Recorder>> clients(kClients);
  std::vector<char> taken(kClients, 0);
  for (size_t i = 0; i < kClients; ++i) {
    pairs[i] = socketPair();
    clients[i] = std::make_shared<Recorder>();
    ASSERT_TRUE(poller->park(pairs[i].parked.get(), clients[i], Wait::Elsewhere,
                             std::chrono::steady_clock::now()));
    taken[i] = QNConnectionPoller::takeBack(clients[i]) ? 1 : 0;
  }
  const auto settled = [&] {
    for (size_t i = 0; i < kClients; ++i) {
      if (taken[i] + clients[i]->late.load() != 1) return false;
    }
    return true;
  };
  EXPECT_TRUE(QNTest::eventually(settled));
  for (size_t i = 0; i < kClients; ++i) {
    ASSERT_EQ(taken[i] + clients[i]->late.load(), 1) << i;
    ASSERT_EQ(clients[i]->ready.load(), 0) << i;
  }
  EXPECT_EQ(poller->parkedCount(), 0u);
}
