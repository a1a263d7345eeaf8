/*
 * Checks the two helpers that let a thread wait on a descriptor and be woken: the pipe used for
 * waking, and the wait with a deadline. The wait's cases build a fresh pipe each and bring it into
 * the state under test, so no case inherits data or closed ends from another. Deadlines are points
 * on the steady clock, given as offsets from the start of the wait.
 */
#include "QNDescriptors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>

using namespace std::chrono_literals;
using QNDescriptors::WaitResult;

TEST(QNDescriptors, WakePipeIsCloseOnExecAndNeverBlocksItsWriter) {
  auto pipe = QNDescriptors::wakePipe();
  ASSERT_TRUE(pipe);
  for (const QNUniqueFd* end : {&pipe->readEnd, &pipe->writeEnd})
    EXPECT_NE(fcntl(end->get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(fcntl(pipe->writeEnd.get(), F_GETFL) & O_NONBLOCK, 0);
  const char byte = 0;
  ssize_t written;
  // Nobody reads, so the pipe fills up; the loop ends only because the write end is non-blocking.
  while ((written = ::write(pipe->writeEnd.get(), &byte, 1)) == 1) {
  }
  EXPECT_EQ(written, -1);  // a full pipe refuses instead of blocking
  EXPECT_EQ(errno, EAGAIN);
}

TEST(QNDescriptors, WaitForReportsReadinessTimeoutAndFailure) {
  const auto now = [] { return std::chrono::steady_clock::now(); };
  struct Case {
    const char* what;
    bool withData;
    bool readerClosed;  // wait on the write end of a pipe nobody reads
    bool closedDescriptor;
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
    auto pipe = QNDescriptors::wakePipe();
    ASSERT_TRUE(pipe) << c.what;
    if (c.withData) {
      ASSERT_EQ(::write(pipe->writeEnd.get(), "x", 1), 1) << c.what;
    }
    int fd = pipe->readEnd.get();
    short events = POLLIN;
    // With its reader gone, the write end has an error condition, which poll reports whatever
    // events were asked for; that counts as Ready, not Failed.
    if (c.readerClosed) {
      pipe->readEnd.reset();
      fd = pipe->writeEnd.get();
      events = POLLOUT | POLLIN;
    }
    // release gives up ownership first, so the wrapper does not close the same number again later,
    // when it may belong to something else.
    if (c.closedDescriptor) {
      fd = pipe->readEnd.release();
      ::close(fd);
    }
    const auto start = now();
    EXPECT_EQ(QNDescriptors::waitFor(fd, events, start + c.fromNow), c.expected) << c.what;
    // A timeout must not come early; for the deadline already passed this holds trivially.
    if (c.expected == WaitResult::TimedOut) {
      EXPECT_GE(now(), start + c.fromNow) << c.what;
    }
  }
}
