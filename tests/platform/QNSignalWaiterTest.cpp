// ctest-labels: concurrency
#include "QNSignalWaiter.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// What the handler saw, and a gate that holds its first run.
struct Deliveries {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> signals;
  std::vector<std::thread::id> threads;
  bool released = false;

  bool waitForCount(size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return signals.size() >= count; });
  }
};

// Every test here runs in a process of its own (one per CTest case), with no
// thread but this one when the waiter blocks its signals.
TEST(QNSignalWaiter, RunsTheHandlerOnAThreadOfItsOwnForEveryDelivery) {
  const QNSignalWaiter waiter({SIGUSR1, SIGUSR2});
  EXPECT_TRUE(sigismember(&waiter.signals(), SIGUSR1));
  EXPECT_FALSE(sigismember(&waiter.signals(), SIGTERM));
  auto deliveries = std::make_shared<Deliveries>();
  ASSERT_TRUE(waiter.start([deliveries](int signal) {
    std::unique_lock lock(deliveries->mutex);
    deliveries->signals.push_back(signal);
    deliveries->threads.push_back(std::this_thread::get_id());
    deliveries->changed.notify_all();
    // The first run stays here until released: the next delivery must not
    // wait for it.
    if (deliveries->signals.size() == 1) {
      deliveries->changed.wait_for(lock, 10s, [&] { return deliveries->released; });
    }
  }));

  // Blocked here, the signal is pending for the waiting thread; its default
  // action (ending the process) never runs.
  ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
  ASSERT_TRUE(deliveries->waitForCount(1));
  ASSERT_EQ(::kill(::getpid(), SIGUSR2), 0);
  ASSERT_TRUE(deliveries->waitForCount(2));
  {
    std::lock_guard lock(deliveries->mutex);
    deliveries->released = true;
    EXPECT_EQ(deliveries->signals, (std::vector<int>{SIGUSR1, SIGUSR2}));
    EXPECT_NE(deliveries->threads[0], deliveries->threads[1]);
    EXPECT_NE(deliveries->threads[0], std::this_thread::get_id());
  }
  deliveries->changed.notify_all();
  // A third delivery of a signal already seen runs again.
  ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
  ASSERT_TRUE(deliveries->waitForCount(3));
}

TEST(QNSignalWaiter, BlocksItsSignalsInTheCallingThread) {
  sigset_t before;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
  ASSERT_FALSE(sigismember(&before, SIGUSR1));
  const QNSignalWaiter waiter({SIGUSR1});
  sigset_t after;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
  EXPECT_TRUE(sigismember(&after, SIGUSR1));
  EXPECT_FALSE(sigismember(&after, SIGUSR2));
  // Threads made from now on inherit the mask.
  bool blockedThere = false;
  std::thread([&] {
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    blockedThere = sigismember(&mask, SIGUSR1);
  }).join();
  EXPECT_TRUE(blockedThere);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace
