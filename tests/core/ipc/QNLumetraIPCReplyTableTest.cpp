// ctest-labels: concurrency
#include "QNLumetraIPCReplyTable.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Gives wait() a point in time, not a duration. The ten seconds are only an upper bound, which a
// passing test does not use up.
auto soon(std::chrono::milliseconds after = 10s) {
  return std::chrono::steady_clock::now() + after;
}

template <typename T>
bool ready(std::future<T>& future) {
  // Asked before get(), which would block without limit. A false result fails the test instead of
  // hanging it there.
  return future.wait_for(10s) == std::future_status::ready;
}

TEST(QNLumetraIPCReplyTableTest, HandsEachReplyToItsOwnCallerOnly) {
  QNLumetraIPCReplyTable table;
  // Both requests are on connection 7, so only the number can tell them apart.
  const auto first = table.add("1", 7);
  const auto second = table.add("2", 7);
  ASSERT_TRUE(first && second);
  // The thread may reach wait() before or after the delivery below, and the reply must arrive in
  // either order.
  auto waiting = std::async(std::launch::async, [&] { return table.wait(second, soon()); });
  EXPECT_TRUE(table.deliver("2", 7, json{{"n", 2}}));
  ASSERT_TRUE(ready(waiting));
  EXPECT_EQ(waiting.get(), json({{"n", 2}}));
  EXPECT_FALSE(table.deliver("2", 7, json{{"n", 3}})) << "answered once";
  EXPECT_EQ(table.size(), 1u);
  // Delivered before its caller waits: the wait returns at once.
  EXPECT_TRUE(table.deliver("1", 7, json{{"n", 1}}));
  EXPECT_EQ(table.wait(first, soon()), json({{"n", 1}}));
  EXPECT_EQ(table.size(), 0u);
}

TEST(QNLumetraIPCReplyTableTest, TakesRepliesOnlyFromTheConnectionTheRequestWentOutOn) {
  QNLumetraIPCReplyTable table;
  const auto waiter = table.add("5", 7);
  EXPECT_TRUE(table.isWaiting("5", 7));
  EXPECT_FALSE(table.isWaiting("5", 8));
  // The number is right but the connection is not. The refusal must also leave the request
  // pending, or the genuine delivery after it would fail.
  EXPECT_FALSE(table.deliver("5", 8, json{{"forged", true}}));
  EXPECT_TRUE(table.deliver("5", 7, json{{"real", true}}));
  EXPECT_EQ(table.wait(waiter, soon()), json({{"real", true}}));
}

TEST(QNLumetraIPCReplyTableTest, WithdrawsARequestWhoseWaitTimedOut) {
  QNLumetraIPCReplyTable table;
  const auto waiter = table.add("3", 7);
  // Nothing calls withdraw() here: wait() itself has to remove the request when the deadline
  // passes, which the size of 0 then shows.
  EXPECT_EQ(table.wait(waiter, soon(20ms)), std::nullopt);
  EXPECT_EQ(table.size(), 0u);
  EXPECT_FALSE(table.deliver("3", 7, json::object())) << "a late reply is dropped";
}

// Numbers wrap: a request that gave up must not withdraw a newer one that
// took its number meanwhile, and the newer one gets the reply.
TEST(QNLumetraIPCReplyTableTest, KeepsTheNewerRequestWhenANumberComesRound) {
  QNLumetraIPCReplyTable table;
  const auto older = table.add("0", 7);
  const auto newer = table.add("0", 7);
  // Both requests have the same number and connection, so removal on timeout has to go by the
  // waiter. Removing by number would take out the newer request and lose its reply.
  EXPECT_EQ(table.wait(older, soon(10ms)), std::nullopt);
  EXPECT_TRUE(table.isWaiting("0", 7));
  EXPECT_TRUE(table.deliver("0", 7, json{{"for", "newer"}}));
  EXPECT_EQ(table.wait(newer, soon()), json({{"for", "newer"}}));
}

TEST(QNLumetraIPCReplyTableTest, WakesTheWaitersOfAConnectionThatEnds) {
  QNLumetraIPCReplyTable table;
  const auto onEnded = table.add("1", 7);
  const auto onOther = table.add("2", 8);
  auto waiting = std::async(std::launch::async, [&] { return table.wait(onEnded, soon()); });
  table.endConnection(7);
  ASSERT_TRUE(ready(waiting));
  EXPECT_EQ(waiting.get(), std::nullopt);
  EXPECT_TRUE(table.isWaiting("2", 8)) << "other connections' requests wait on";
  // Nobody waits for this request, so it is removed by hand. The size then reaches 0 only if
  // endConnection() removed the other one too.
  table.withdraw(onOther);
  EXPECT_EQ(table.size(), 0u);
}

TEST(QNLumetraIPCReplyTableTest, CloseWakesEveryWaiterAndTakesNoMore) {
  QNLumetraIPCReplyTable table;
  std::vector<std::future<std::optional<json>>> waiting;
  // Each request gets its own connection, so close() has to reach across all of them.
  for (int n = 0; n < 4; ++n) {
    const auto waiter = table.add(std::to_string(n), n);
    // The waiter is copied into the lambda because the loop variable is gone by the time the
    // thread runs. The table may be captured by reference: the futures are destroyed before it,
    // and destroying them waits for their threads.
    waiting.push_back(
        std::async(std::launch::async, [&table, waiter] { return table.wait(waiter, soon()); }));
  }
  table.close();
  for (auto& wait : waiting) {
    ASSERT_TRUE(ready(wait));
    EXPECT_EQ(wait.get(), std::nullopt);
  }
  // After close() a request gets a null waiter, so callers have to check the result of add().
  EXPECT_EQ(table.add("9", 1), nullptr);
}

// Many callers and one deliverer: every caller gets its own reply.
TEST(QNLumetraIPCReplyTableTest, DeliversToManyConcurrentCallers) {
  QNLumetraIPCReplyTable table;
  constexpr int kCallers = 16;
  std::vector<std::shared_ptr<QNLumetraIPCReplyTable::Waiter>> waiters;
  // Every request is registered before a thread starts or a reply is delivered, so no delivery can
  // come too early. The vector does not change afterwards, which lets the threads read it without
  // a lock.
  for (int n = 0; n < kCallers; ++n) waiters.push_back(table.add(std::to_string(n), 3));
  std::vector<std::future<std::optional<json>>> waiting;
  for (int n = 0; n < kCallers; ++n) {
    waiting.push_back(std::async(std::launch::async, [&, n] {
      return table.wait(waiters[static_cast<std::size_t>(n)], soon());
    }));
  }
  // Replies go out from 15 down to 0, the reverse of registration, so handing them out in order of
  // arrival would give callers the wrong ones.
  for (int n = kCallers - 1; n >= 0; --n)
    EXPECT_TRUE(table.deliver(std::to_string(n), 3, json{{"n", n}}));
  for (int n = 0; n < kCallers; ++n) {
    ASSERT_TRUE(ready(waiting[static_cast<std::size_t>(n)]));
    EXPECT_EQ(waiting[static_cast<std::size_t>(n)].get(), json({{"n", n}}));
  }
}

// A request with a handler is nobody's wait: its reply, or the end of its
// connection or of the table, runs the handler once on the thread that has
// it; a withdrawn one never runs it.
TEST(QNLumetraIPCReplyTableTest, HandsARequestWithAHandlerItsReplyOrNoneOnce) {
  QNLumetraIPCReplyTable table;
  // Needs no lock, since everything in this test runs on one thread. Its order is therefore the
  // order in which the handlers ran.
  std::vector<std::pair<std::string, std::optional<json>>> handled;
  const auto handler = [&handled](const std::string& name) {
    // The name is copied because the parameter it comes from is a reference that ends with the
    // outer call, long before the handler runs.
    return [&handled, name](std::optional<json> reply) {
      handled.emplace_back(name, std::move(reply));
    };
  };
  const auto replied = table.add("1", 7, handler("replied"));
  // The only request on connection 8, so ending that connection must leave the three on 7 alone.
  const auto ended = table.add("2", 8, handler("ended"));
  const auto withdrawn = table.add("3", 7, handler("withdrawn"));
  const auto closed = table.add("4", 7, handler("closed"));
  ASSERT_TRUE(replied && ended && withdrawn && closed);

  EXPECT_TRUE(table.deliver("1", 7, json{{"n", 1}}));
  // The result tells the caller who came first: false means the request was already settled, true
  // that it was removed and its handler will not run.
  EXPECT_FALSE(table.withdraw(replied)) << "already answered";
  table.endConnection(8);
  EXPECT_TRUE(table.withdraw(withdrawn));
  EXPECT_FALSE(table.deliver("3", 7, json{{"n", 3}}));
  table.close();
  EXPECT_FALSE(table.deliver("4", 7, json{{"n", 4}}));
  EXPECT_EQ(table.size(), 0u);

  // An empty reply stands for an ended connection or a closed table. The withdrawn request has no
  // entry at all, and a handler that ran twice would show up as an extra one.
  const std::vector<std::pair<std::string, std::optional<json>>> expected = {
      {"replied", json{{"n", 1}}}, {"ended", std::nullopt}, {"closed", std::nullopt}};
  EXPECT_EQ(handled, expected);
}

}  // namespace
