#include "QNLog.h"

#include <gtest/gtest.h>

#include <thread>

TEST(QNLog, CaptureRecordsExactLinesAndKinds) {
  QNLogCapture capture;
  QNLog::log("Client connected");
  QNLog::notice("LumetraHelper started");
  QNLog::logf("Socket read error: %s", "Connection reset by peer");
  std::thread([] { QNLog::log("from another thread"); }).join();
  const std::vector<QNLogLine> expected = {
      {QNLogKind::Diagnostic, "Client connected"},
      {QNLogKind::Notice, "LumetraHelper started"},
      {QNLogKind::Diagnostic, "Socket read error: Connection reset by peer"},
      {QNLogKind::Diagnostic, "from another thread"},
  };
  EXPECT_EQ(capture.lines(), expected);
  EXPECT_TRUE(capture.contains(QNLogKind::Notice, "LumetraHelper started"));
  EXPECT_FALSE(capture.contains(QNLogKind::Diagnostic, "LumetraHelper started"));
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
