// ctest-labels: unit concurrency
#include "QNLog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "fakes/QNLogCapture.h"

namespace {

// These live as long as the test program and are shared by its tests; the tests stay independent
// because each new capture restores the full allowance.
QNLogLimit gTestLimit("Test line");
QNLogLimit gOtherLimit("Other line");

}  // namespace

TEST(QNLog, CaptureRecordsExactLinesPrioritiesAndFields) {
  QNLogCapture capture;
  QNLog::log("Client connected");
  QNLog::notice("LumetraHelper started");
  QNLog::logf("Socket read error: %s", "Connection reset by peer");
  QNLog::write(QNLogPriority::Warning, "Cannot listen on 127.0.0.1:986: Address already in use",
               {{"ENDPOINT", "127.0.0.1:986"}, {"ERRNO", "98"}});
  // Joined at once, so this line is certain to be the last one recorded.
  std::thread([] { QNLog::log("from another thread"); }).join();
  const std::vector<QNLogLine> expected = {
      {QNLogPriority::Info, "Client connected"},
      {QNLogPriority::Notice, "LumetraHelper started"},
      {QNLogPriority::Info, "Socket read error: Connection reset by peer"},
      {QNLogPriority::Warning,
       "Cannot listen on 127.0.0.1:986: Address already in use",
       {{"ENDPOINT", "127.0.0.1:986"}, {"ERRNO", "98"}}},
      {QNLogPriority::Info, "from another thread"},
  };
  EXPECT_EQ(capture.lines(), expected);
  EXPECT_TRUE(capture.contains(QNLogPriority::Notice, "LumetraHelper started"));
  EXPECT_FALSE(capture.contains(QNLogPriority::Info, "LumetraHelper started"));
  // A missing line would leave nothing to dereference here; the comparison of all lines above has
  // already reported such a case.
  EXPECT_EQ(capture.find("from another thread")->priority, QNLogPriority::Info);
  EXPECT_EQ(capture.find("never written"), std::nullopt);
}

// Captures nest: the inner one takes the lines while it lives, and its end hands recording back to
// the outer one, which never sees "inner".
TEST(QNLog, InnermostCaptureRecords) {
  QNLogCapture outer;
  {
    QNLogCapture inner;
    QNLog::log("inner");
    EXPECT_EQ(inner.count("inner"), 1);
  }
  QNLog::log("outer");
  EXPECT_EQ(outer.texts(), std::vector<std::string>{"outer"});
}

TEST(QNLogLimit, WritesABurstThenSummarisesTheRestOnceTheWindowHasPassed) {
  QNLogCapture capture;
  // Seven lines over the burst are suppressed, at indices kBurst to kBurst + 6. The Notice at
  // kBurst + 3 is among them, so it is never written itself and shows only in the summary's
  // priority.
  const int flood = QNLogLimit::kBurst + 7;
  for (int i = 0; i < flood; ++i) {
    // The most severe suppressed priority is the summary's.
    const QNLogPriority priority =
        i == QNLogLimit::kBurst + 3 ? QNLogPriority::Notice : QNLogPriority::Debug;
    QNLog::write(gTestLimit, priority, "Request dropped", {{"REASON", "path"}});
  }
  EXPECT_EQ(capture.count("Request dropped"), QNLogLimit::kBurst);

  // Not yet: the window has not passed, the line is suppressed too.
  capture.advanceClock(QNLogLimit::kWindow - std::chrono::milliseconds(1));
  // This is the eighth suppressed line: seven from the flood and this one make the 8 in the
  // summary below.
  QNLog::write(gTestLimit, QNLogPriority::Debug, "Request dropped");
  EXPECT_EQ(capture.count("Request dropped"), QNLogLimit::kBurst);
  // The total equals the burst, so no summary has been written early either.
  EXPECT_EQ(capture.lines().size(), static_cast<size_t>(QNLogLimit::kBurst));

  // The two steps add up to exactly kWindow, so a window counts as over at its full length, not
  // only beyond it.
  capture.advanceClock(std::chrono::milliseconds(1));
  // Drops the recorded burst but not the limit's count, which the summary still needs.
  capture.clear();
  // The summary is not written by the clock moving; the next line through the same limit brings it
  // out, ahead of itself.
  QNLog::write(gTestLimit, QNLogPriority::Debug, "Request dropped");
  const std::vector<QNLogLine> expected = {
      {QNLogPriority::Notice, "Test line: suppressed 8 lines", {{"SUPPRESSED", "8"}}},
      {QNLogPriority::Debug, "Request dropped"},
  };
  EXPECT_EQ(capture.lines(), expected);

  // A window in which nothing was suppressed ends without a summary.
  capture.advanceClock(QNLogLimit::kWindow);
  capture.clear();
  QNLog::write(gTestLimit, QNLogPriority::Debug, "Request dropped");
  EXPECT_EQ(capture.texts(), std::vector<std::string>{"Request dropped"});
}

TEST(QNLogLimit, EachKindOfLineHasItsOwnAllowance) {
  QNLogCapture capture;
  // Twice the burst uses up gTestLimit entirely; a line through another limit, or through none,
  // must still come out.
  for (int i = 0; i < 2 * QNLogLimit::kBurst; ++i)
    QNLog::write(gTestLimit, QNLogPriority::Debug, "flood");
  QNLog::write(gOtherLimit, QNLogPriority::Warning, "Refused IPC client");
  QNLog::write(QNLogPriority::Error, "unlimited");
  EXPECT_EQ(capture.count("flood"), QNLogLimit::kBurst);
  EXPECT_TRUE(capture.contains(QNLogPriority::Warning, "Refused IPC client"));
  EXPECT_TRUE(capture.contains("unlimited"));
}

TEST(QNLogLimit, EveryCaptureStartsWithTheFullAllowance) {
  // The second round would find the allowance spent by the first if it carried over, since both
  // use the same limit object.
  for (int round = 0; round < 2; ++round) {
    QNLogCapture capture;
    for (int i = 0; i < QNLogLimit::kBurst + 1; ++i)
      QNLog::write(gTestLimit, QNLogPriority::Debug, "line");
    EXPECT_EQ(capture.count("line"), QNLogLimit::kBurst) << "round " << round;
  }
}

// Every line of a flood from many threads is either written or counted in the
// summary, never both and never neither.
TEST(QNLogLimit, AccountsForEveryLineUnderConcurrentWriters) {
  QNLogCapture capture;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 500;
  // Holds the writers back until all threads exist, so that they compete for the allowance instead
  // of running one after another.
  std::atomic<bool> go{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&go] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kPerThread; ++i) QNLog::write(gTestLimit, QNLogPriority::Debug, "x");
    });
  }
  go.store(true);
  // All writers must be done before the clock moves, or late lines would fall into the next window
  // and the count would be off.
  for (std::thread& writer : writers) writer.join();
  capture.advanceClock(QNLogLimit::kWindow);
  // One more line is needed to draw out the summary of the flood.
  QNLog::write(gTestLimit, QNLogPriority::Debug, "x");

  const std::vector<QNLogLine> lines = capture.lines();
  // The burst, the summary and the closing line; the summary therefore sits at index kBurst.
  ASSERT_EQ(lines.size(), static_cast<size_t>(QNLogLimit::kBurst + 2));
  const QNLogLine& summary = lines[QNLogLimit::kBurst];
  // 8 threads of 500 lines make 4000, less the burst that was written.
  const int suppressed = kThreads * kPerThread - QNLogLimit::kBurst;
  EXPECT_EQ(summary.text, "Test line: suppressed " + std::to_string(suppressed) + " lines");
  EXPECT_EQ(lines.back().text, "x");
}
