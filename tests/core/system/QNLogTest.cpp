// ctest-labels: unit concurrency
#include "QNLog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "fakes/QNLogCapture.h"

namespace {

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
  EXPECT_EQ(capture.find("from another thread")->priority, QNLogPriority::Info);
  EXPECT_EQ(capture.find("never written"), std::nullopt);
}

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

TEST(QNLogLimit, WritesABurstThenSummarisesTheRestWhenTheWindowEnds) {
  QNLogCapture capture;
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
  QNLog::write(gTestLimit, QNLogPriority::Debug, "Request dropped");
  EXPECT_EQ(capture.count("Request dropped"), QNLogLimit::kBurst);
  EXPECT_EQ(capture.lines().size(), static_cast<size_t>(QNLogLimit::kBurst));

  // The window ends: its summary is written without waiting for another line
  // of the kind, and the next line opens a window of its own.
  capture.clear();
  capture.advanceClock(std::chrono::milliseconds(1));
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
  for (int i = 0; i < 2 * QNLogLimit::kBurst; ++i)
    QNLog::write(gTestLimit, QNLogPriority::Debug, "flood");
  QNLog::write(gOtherLimit, QNLogPriority::Warning, "Refused IPC client");
  QNLog::write(QNLogPriority::Error, "unlimited");
  EXPECT_EQ(capture.count("flood"), QNLogLimit::kBurst);
  EXPECT_TRUE(capture.contains(QNLogPriority::Warning, "Refused IPC client"));
  EXPECT_TRUE(capture.contains("unlimited"));
}

TEST(QNLogLimit, EveryCaptureStartsWithTheFullAllowance) {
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
  std::atomic<bool> go{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&go] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kPerThread; ++i) QNLog::write(gTestLimit, QNLogPriority::Debug, "x");
    });
  }
  go.store(true);
  for (std::thread& writer : writers) writer.join();
  capture.advanceClock(QNLogLimit::kWindow);
  QNLog::write(gTestLimit, QNLogPriority::Debug, "x");

  const std::vector<QNLogLine> lines = capture.lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(QNLogLimit::kBurst + 2));
  const QNLogLine& summary = lines[QNLogLimit::kBurst];
  const int suppressed = kThreads * kPerThread - QNLogLimit::kBurst;
  EXPECT_EQ(summary.text, "Test line: suppressed " + std::to_string(suppressed) + " lines");
  EXPECT_EQ(lines.back().text, "x");
}

// A burst followed by silence: the summary comes when the window ends, once.
TEST(QNLogLimit, SummaryNeedsNoFurtherLineOfItsKind) {
  QNLogCapture capture;
  for (int i = 0; i < QNLogLimit::kBurst + 3; ++i)
    QNLog::write(gTestLimit, QNLogPriority::Info, "Client connected");
  QNLog::write(gOtherLimit, QNLogPriority::Info, "Other");
  capture.clear();
  capture.advanceClock(QNLogLimit::kWindow);
  const std::vector<QNLogLine> expected = {
      {QNLogPriority::Info, "Test line: suppressed 3 lines", {{"SUPPRESSED", "3"}}},
  };
  EXPECT_EQ(capture.lines(), expected);
  capture.advanceClock(10 * QNLogLimit::kWindow);
  QNLog::flushSuppressed();
  EXPECT_EQ(capture.lines(), expected);
}

// At stop the summary of a window still open is written at once; a flush
// with nothing suppressed writes nothing, and the limit goes on counting.
TEST(QNLogLimit, FlushWritesWhatTheOpenWindowSuppressed) {
  QNLogCapture capture;
  QNLog::flushSuppressed();
  EXPECT_TRUE(capture.lines().empty());
  for (int i = 0; i < QNLogLimit::kBurst + 2; ++i)
    QNLog::write(gTestLimit, QNLogPriority::Warning, "Refused");
  capture.clear();
  QNLog::flushSuppressed();
  QNLog::flushSuppressed();
  EXPECT_EQ(capture.texts(), std::vector<std::string>{"Test line: suppressed 2 lines"});
  EXPECT_EQ(capture.find("Test line: suppressed 2 lines")->priority, QNLogPriority::Warning);

  // Still the same window: suppressed again, summarised when it ends.
  capture.clear();
  QNLog::write(gTestLimit, QNLogPriority::Warning, "Refused");
  EXPECT_TRUE(capture.lines().empty());
  capture.advanceClock(QNLogLimit::kWindow);
  EXPECT_EQ(capture.texts(), std::vector<std::string>{"Test line: suppressed 1 lines"});
}

// A summary pending when the route changes belongs to the old route.
TEST(QNLogLimit, ANewCaptureDropsThePendingSummary) {
  QNLogCapture outer;
  for (int i = 0; i < QNLogLimit::kBurst + 1; ++i)
    QNLog::write(gTestLimit, QNLogPriority::Debug, "line");
  {
    QNLogCapture inner;
    inner.advanceClock(QNLogLimit::kWindow);
    QNLog::flushSuppressed();
    EXPECT_TRUE(inner.lines().empty());
  }
  outer.clear();
  outer.advanceClock(QNLogLimit::kWindow);
  QNLog::flushSuppressed();
  EXPECT_TRUE(outer.lines().empty());
}

namespace {

int threadCount() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++count;
  return count;
}

}  // namespace

// On the steady clock the summary comes by itself when the window ends, from
// the thread that waits for it; the flush at stop ends that thread.
TEST(QNLogLimit, SummaryOnTheSteadyClockComesWhenTheWindowEnds) {
  QNLogCapture capture(QNLogCapture::Clock::RealClock);
  QNLog::flushSuppressed();
  const int threadsBefore = threadCount();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < QNLogLimit::kBurst + 4; ++i)
    QNLog::write(gTestLimit, QNLogPriority::Info, "Client connected");
  EXPECT_EQ(threadCount(), threadsBefore + 1);
  ASSERT_TRUE(capture.waitFor("Test line: suppressed 4 lines", 3 * QNLogLimit::kWindow));
  EXPECT_GE(std::chrono::steady_clock::now() - start, QNLogLimit::kWindow);
  EXPECT_EQ(capture.lines().size(), static_cast<size_t>(QNLogLimit::kBurst + 1));
  QNLog::flushSuppressed();
  EXPECT_EQ(threadCount(), threadsBefore);
  EXPECT_EQ(capture.lines().size(), static_cast<size_t>(QNLogLimit::kBurst + 1));
}
