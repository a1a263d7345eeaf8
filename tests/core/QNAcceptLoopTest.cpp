// ctest-labels: concurrency
#include "QNAcceptLoop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "QNDescriptors.h"
#include "QNTestSupport.h"

using namespace std::chrono_literals;

namespace {

// Upper bound for waiting on a future; a passing run goes on as soon as the future is ready, so
// the size costs nothing.
constexpr auto kWait = 10s;

// A non-blocking listening socket on 127.0.0.1 and its port.
struct Listener {
  QNUniqueFd fd;
  int port = 0;
};

// The port is left at zero for bind, so the kernel picks a free one and parallel runs do not
// collide. getsockname then writes the chosen port back into `at`, in network byte order.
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

// Returns an empty descriptor when the connection fails, which callers check with valid() before
// they read.
QNUniqueFd connectTo(int port) {
  QNUniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return QNUniqueFd();
  // Without this timeout a peer that never closes would hold receiveUntilClosed, and the test, for
  // good.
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
    // Zero means the peer closed, a negative value an error or the timeout; either way the caller
    // gets what has arrived so far.
    if (got <= 0) return out;
    out.append(chunk, static_cast<size_t>(got));
  }
}

}  // namespace

// The owner sees each descriptor on the accepting thread, before a thread of
// its own exists; a refused one is closed, an admitted one belongs to its work.
TEST(QNAcceptLoop, AdmitsOnTheAcceptingThreadThenServesOnAThreadOfItsOwn) {
  // Taken before the listener, the pipe and the sockets exist, so the comparison at the end covers
  // all of them.
  const auto before = QNTest::openDescriptors();
  Listener listener = listenOnLoopback();
  QNAcceptLoop loop;
  ASSERT_TRUE(loop.makeWakePipe());

  std::mutex mutex;
  std::thread::id loopThread;
  std::vector<std::thread::id> admittedOn;
  // Carries the serving thread's id to the test and tells it that the work has run.
  std::promise<std::thread::id> servedOn;
  int seen = 0;
  std::thread runner([&] {
    {
      // The ids are written on the loop's thread and read by the test's, so both sides take the
      // mutex.
      std::lock_guard lock(mutex);
      loopThread = std::this_thread::get_id();
    }
    // The return value decides: an empty Connection refuses the descriptor, a callable admits it
    // and is later handed ownership of it.
    loop.run(listener.fd.get(), [&](const QNUniqueFd& accepted) -> QNAcceptLoop::Connection {
      std::lock_guard lock(mutex);
      admittedOn.push_back(std::this_thread::get_id());
      EXPECT_NE(fcntl(accepted.get(), F_GETFD) & FD_CLOEXEC, 0);
      if (++seen == 1) return {};  // the first is refused
      // Captures only the promise, because this runs after the admitting callback has returned and
      // its locals are gone.
      return [&servedOn](QNUniqueFd descriptor) {
        servedOn.set_value(std::this_thread::get_id());
        EXPECT_EQ(::send(descriptor.get(), "served", 6, MSG_NOSIGNAL), 6);
      };
    });
  });

  QNUniqueFd refused = connectTo(listener.port);
  ASSERT_TRUE(refused.valid());
  // Waiting for the refusal before connecting again fixes the order, so `seen` is 1 for this
  // connection and 2 for the next.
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
  // The test's own ends have to be closed too, or they would count as leaked in the comparison
  // below.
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
    // The stop comes before there is a pipe to write to, so the request has to be remembered until
    // run looks for it.
    loop.stop();
    ASSERT_TRUE(loop.makeWakePipe());
    auto run = std::async(std::launch::async, [&] { loop.run(listener.fd.get(), never); });
    EXPECT_EQ(run.wait_for(kWait), std::future_status::ready);
  }
  {
    // With no wake pipe there would be no way to interrupt a wait, and run is expected to return
    // rather than start one.
    QNAcceptLoop withoutPipe;
    auto run = std::async(std::launch::async, [&] { withoutPipe.run(listener.fd.get(), never); });
    EXPECT_EQ(run.wait_for(kWait), std::future_status::ready);
  }
  QNAcceptLoop loop;
  ASSERT_TRUE(loop.makeWakePipe());
  auto run = std::async(std::launch::async, [&] { loop.run(listener.fd.get(), never); });
  // Still running after 50 ms shows that the loop really waits, so the end seen below is due to
  // stop.
  ASSERT_EQ(run.wait_for(50ms), std::future_status::timeout);
  std::thread([&] { loop.stop(); }).join();
  EXPECT_EQ(run.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(loop.stopRequested());
}
