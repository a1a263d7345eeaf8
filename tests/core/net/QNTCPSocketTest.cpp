// ctest-labels: concurrency
#include "QNTCPSocket.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "QNBuffer.h"
#include "QNIPAddress.h"
#include "QNLog.h"
#include "QNSysCalls.h"
#include "QNTCPSocketServerDelegate.h"
#include "QNTestSupport.h"
#include "QNUniqueFd.h"

using namespace std::chrono_literals;

namespace {

constexpr auto kWait = 10s;

std::shared_ptr<QNIPAddress> loopback() { return QNIPAddress::ipAddressWithAddress("127.0.0.1"); }

void setReceiveTimeout(int fd, std::chrono::milliseconds timeout) {
  timeval tv{static_cast<time_t>(timeout.count() / 1000),
             static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
}

// A plain blocking client on 127.0.0.1; every receive gives up after kWait.
QNUniqueFd connectTo(int port) {
  QNUniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_TRUE(fd.valid());
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return QNUniqueFd();
  setReceiveTimeout(fd.get(), kWait);
  return fd;
}

void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    ASSERT_GT(sent, 0);
    data.remove_prefix(static_cast<size_t>(sent));
  }
}

// Everything the peer sends until it closes (or the receive timeout).
std::string receiveUntilClosed(int fd) {
  std::string out;
  char chunk[4096];
  while (true) {
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) return out;
    out.append(chunk, static_cast<size_t>(got));
  }
}

std::string receiveExactly(int fd, size_t count) {
  std::string out;
  char chunk[4096];
  while (out.size() < count) {
    const ssize_t got = ::recv(fd, chunk, std::min(sizeof chunk, count - out.size()), 0);
    if (got <= 0) break;
    out.append(chunk, static_cast<size_t>(got));
  }
  return out;
}

// Runs a handler for every connection and counts the handlers that finished.
class Delegate : public QNTCPSocketServerDelegate {
 public:
  explicit Delegate(std::function<void(std::shared_ptr<QNTCPSocket>)> handler)
      : _handler(std::move(handler)) {}

  void clientConnected(std::shared_ptr<QNTCPSocket> client) override {
    {
      std::lock_guard lock(_mutex);
      ++_started;
    }
    _handler(client);
    client.reset();  // the handler's connection is closed before it counts as done
    std::lock_guard lock(_mutex);
    ++_finished;
    _changed.notify_all();
  }

  bool waitFinished(int count) {
    std::unique_lock lock(_mutex);
    return _changed.wait_for(lock, kWait, [&] { return _finished >= count; });
  }
  int started() {
    std::lock_guard lock(_mutex);
    return _started;
  }

 private:
  std::function<void(std::shared_ptr<QNTCPSocket>)> _handler;
  std::mutex _mutex;
  std::condition_variable _changed;
  int _started = 0;
  int _finished = 0;
};

// An accept loop on the calling-thread form, run on a thread this test joins.
class Server {
 public:
  Server(const std::shared_ptr<QNTCPSocketServerDelegate>& delegate, int64_t port = 0)
      : _socket(QNTCPSocket::socket()), _thread([this, delegate, port] {
          _socket->serveOnAddress(loopback(), port, delegate, false);
        }) {}
  ~Server() { stop(); }

  // The listening port, or nothing when the loop did not listen.
  std::optional<int32_t> port() { return _socket->waitUntilListening(kWait); }
  QNTCPSocket& socket() { return *_socket; }
  void stop() {
    _socket->shutdownServer();
    if (_thread.joinable()) _thread.join();
  }

 private:
  std::shared_ptr<QNTCPSocket> _socket;
  std::thread _thread;
};

// Processor time the whole process has used so far.
std::chrono::microseconds processCpuTime() {
  rusage usage{};
  EXPECT_EQ(getrusage(RUSAGE_SELF, &usage), 0);
  const auto micros = [](const timeval& tv) {
    return std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
  };
  return micros(usage.ru_utime) + micros(usage.ru_stime);
}

// Processor time the process uses while it has nothing to do but wait for
// `window`: a thread that retries in a tight loop uses nearly all of it.
std::chrono::microseconds cpuTimeDuring(std::chrono::milliseconds window) {
  const auto before = processCpuTime();
  std::this_thread::sleep_for(window);
  return processCpuTime() - before;
}

template <typename F>
std::string thrownMessage(F&& f) {
  try {
    f();
  } catch (const QNInternalInconsistencyException& e) {
    return e.what();
  }
  return "<nothing thrown>";
}

}  // namespace

// At namespace scope, so that its name is just its class name.
class BareSocket : public QNSocket {};

namespace {

size_t threadCount() {
  size_t count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread reads this stream
    while (const dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
  }
  return count;
}

// Threads of the process before any test ran (the sanitizers may keep their own).
size_t gBaselineThreads = 0;

class ThreadBaseline : public ::testing::Environment {
 public:
  void SetUp() override {
    // ThreadSanitizer starts its own background thread with the first thread
    // the process makes; let that happen before counting.
    std::thread([] {}).join();
    gBaselineThreads = threadCount();
  }
};
const auto* const kThreadBaseline = ::testing::AddGlobalTestEnvironment(new ThreadBaseline);

// The process's descriptors once only `extraThreads` threads of the tests run
// beside the baseline. Detached handler and loop threads go on letting go of
// their references after they report; while they run, the sanitizer runtime
// may hold short-lived descriptors of its own, which are no leak.
std::set<int> settledDescriptors(size_t extraThreads = 0) {
  EXPECT_TRUE(QNTest::eventually([&] { return threadCount() <= gBaselineThreads + extraThreads; }))
      << threadCount() << " threads";
  return QNTest::openDescriptors();
}

// What each descriptor refers to, so that a leak names its kind.
std::string describe(const std::set<int>& fds) {
  std::string out;
  for (int fd : fds) {
    char target[256] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    out += std::to_string(fd) + "->" + (n > 0 ? std::string(target, static_cast<size_t>(n)) : "?") +
           " ";
  }
  return out;
}

#define EXPECT_SAME_DESCRIPTORS(before, ...)                               \
  do {                                                                     \
    const auto now = settledDescriptors(__VA_ARGS__);                      \
    EXPECT_EQ(now, before) << describe(now) << " vs " << describe(before); \
  } while (0)

}  // namespace

TEST(QNSocket, AbstractOperationsThrowNamingTheClass) {
  const auto tcp = QNTCPSocket::socket();
  const std::string tcpMessage = "The class QNTCPSocket is abstract and must be subclassed.";
  EXPECT_EQ(thrownMessage([&] { tcp->writeData({1, 2}); }), tcpMessage);
  EXPECT_EQ(thrownMessage([&] { (void)tcp->readData(4u); }), tcpMessage);
  EXPECT_NO_THROW(tcp->close());
  EXPECT_FALSE(tcp->isOpen());

  BareSocket bare;
  const std::string bareMessage = "The class BareSocket is abstract and must be subclassed.";
  EXPECT_EQ(thrownMessage([&] { (void)bare.isOpen(); }), bareMessage);
  EXPECT_EQ(thrownMessage([&] { bare.close(); }), bareMessage);
  EXPECT_EQ(thrownMessage([&] { bare.writeData({}); }), bareMessage);
  EXPECT_EQ(thrownMessage([&] { (void)bare.readData(1u); }), bareMessage);
}

TEST(QNTCPSocket, NewAndWrappedSocketState) {
  const auto fresh = QNTCPSocket::socket();
  EXPECT_FALSE(fresh->isOpen());
  EXPECT_EQ(fresh->remotePort(), 0);
  EXPECT_FALSE(fresh->remoteHost().has_value());
  EXPECT_EQ(fresh->readData(8, *QNBuffer::init()), -1);
  EXPECT_EQ(fresh->readLineWithTimeout(1), std::nullopt);

  QNTest::TCPPair pair = QNTest::connectedTCPPair(4242);
  EXPECT_TRUE(pair.local->isOpen());
  EXPECT_EQ(pair.local->remotePort(), 4242);
  EXPECT_FALSE(pair.local->remoteHost().has_value());
  pair.local->close();
  pair.local->close();
  EXPECT_FALSE(pair.local->isOpen());
  EXPECT_EQ(pair.local->remotePort(), 0);
  EXPECT_EQ(pair.local->fileDescriptor(), -1);
  char byte;
  EXPECT_EQ(pair.local->readData(1, &byte), -1);
  EXPECT_EQ(receiveUntilClosed(pair.peer.get()), "");  // the peer sees the close
}

TEST(QNTCPSocket, ConnectsAndRefusesBadHosts) {
  const auto before = settledDescriptors();
  for (const std::optional<std::string_view> host :
       {std::optional<std::string_view>(""), std::optional<std::string_view>()}) {
    const auto client = QNTCPSocket::socket();
    EXPECT_FALSE(client->connectToHost(host, 80, 2));
    EXPECT_FALSE(client->isOpen());
  }
  auto delegate = std::make_shared<Delegate>(
      [](const std::shared_ptr<QNTCPSocket>& c) { EXPECT_TRUE(c->sendString("hello\n")); });
  int port;
  {
    Server server(delegate);
    ASSERT_TRUE(server.port());
    port = *server.port();
    const auto client = QNTCPSocket::socket();
    ASSERT_TRUE(client->connectToHost("127.0.0.1", port));
    EXPECT_TRUE(client->isOpen());
    EXPECT_EQ(client->remoteHost(), "127.0.0.1");
    EXPECT_EQ(client->remotePort(), port);
    EXPECT_NE(fcntl(client->fileDescriptor(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(client->readLineWithTimeout(10), "hello\n");
    ASSERT_TRUE(delegate->waitFinished(1));
    client->close();
    EXPECT_FALSE(client->remoteHost().has_value());
  }
  // Nobody listens there any more: refused, not hung.
  const auto late = QNTCPSocket::socket();
  EXPECT_FALSE(late->connectToHost("127.0.0.1", port, 5));
  EXPECT_SAME_DESCRIPTORS(before);
}

TEST(QNTCPSocket, TerminatedReadLeavesTheRestOfTheStream) {
  QNTest::TCPPair pair = QNTest::connectedTCPPair();
  sendAll(pair.peer.get(), "ab\r\n\r\ncd");
  EXPECT_EQ(pair.local->readStringTerminatedBy("\r\n\r\n", -1), "ab\r\n\r\n");
  const auto rest = QNBuffer::init();
  ASSERT_TRUE(QNTest::eventually([&] { return pair.local->readData(16, *rest) > 0; }));
  EXPECT_EQ(rest->readString(), "cd");

  sendAll(pair.peer.get(), "one\ntwo\n");
  EXPECT_EQ(pair.local->readLineWithTimeout(5), "one\n");
  const auto second = pair.local->readDataTerminatedByString("\n", 5);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->readString(), "two\n");

  // A terminated read hands back the text up to a zero byte and nothing for
  // bytes that are not UTF-8, having taken them either way.
  sendAll(pair.peer.get(), std::string_view("x\0y\n\xFF\n", 6));
  EXPECT_EQ(pair.local->readLineWithTimeout(5), "x");
  EXPECT_EQ(pair.local->readLineWithTimeout(5), std::nullopt);
  EXPECT_TRUE(pair.local->isOpen());
  char byte;
  EXPECT_EQ(pair.local->readData(1, &byte), 0);
}

TEST(QNTCPSocket, TimeoutBoundsSilenceNotTheWholeRead) {
  QNTest::TCPPair pair = QNTest::connectedTCPPair();
  // The peer trickles 8 bytes, one every 250 ms, then the terminator: 2 s in all,
  // twice the timeout, with no silence as long as it.
  std::thread trickle([fd = pair.peer.get()] {
    for (char c : std::string("abcdefgh\n")) {
      std::this_thread::sleep_for(250ms);
      sendAll(fd, std::string_view(&c, 1));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(pair.local->readLineWithTimeout(1), "abcdefgh\n");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
  trickle.join();

  sendAll(pair.peer.get(), "no end");
  const auto silent = std::chrono::steady_clock::now();
  EXPECT_EQ(pair.local->readLineWithTimeout(1), std::nullopt);
  const auto waited = std::chrono::steady_clock::now() - silent;
  EXPECT_GE(waited, 900ms);
  EXPECT_LT(waited, 5s);
  EXPECT_TRUE(pair.local->isOpen());
}

TEST(QNTCPSocket, PeerClosingMidReadEndsIt) {
  QNTest::TCPPair pair = QNTest::connectedTCPPair();
  sendAll(pair.peer.get(), "partial");
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    pair.peer.reset();
  });
  EXPECT_EQ(pair.local->readStringTerminatedBy("\r\n", -1), std::nullopt);
  closer.join();
  EXPECT_FALSE(pair.local->isOpen());
  EXPECT_EQ(pair.local->readLineWithTimeout(1), std::nullopt);
}

TEST(QNTCPSocket, ReceiveResults) {
  QNLogCapture log;
  QNTest::TCPPair pair = QNTest::connectedTCPPair();
  char block[8];
  EXPECT_EQ(pair.local->readData(8, block), 0);  // nothing pending
  EXPECT_EQ(pair.local->readData(0, block), 0);
  EXPECT_TRUE(pair.local->isOpen());

  // Bytes the buffer refuses are lost but still counted.
  sendAll(pair.peer.get(), "12345");
  const auto small = QNBuffer::initWithSize(2);
  ASSERT_TRUE(QNTest::eventually([&] {
    pollfd p{pair.local->fileDescriptor(), POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }));
  EXPECT_EQ(pair.local->readData(5, *small), 5);
  EXPECT_EQ(small->length(), 0);
  EXPECT_EQ(log.count("Error: Socket data could not be written to buffer"), 1);
  EXPECT_EQ(log.count("Buffer is full"), 1);

  // A reset is an error, not an end: logged, -1, the socket stays open.
  const linger abort{1, 0};
  ASSERT_EQ(setsockopt(pair.peer.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
  pair.peer.reset();
  ASSERT_TRUE(QNTest::eventually([&] {
    pollfd p{pair.local->fileDescriptor(), POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }));
  EXPECT_EQ(pair.local->readData(8, block), -1);
  EXPECT_TRUE(log.contains("Socket read error: Connection reset by peer"));
  EXPECT_TRUE(pair.local->isOpen());
  EXPECT_EQ(pair.local->readData(8, block), -1);  // then the end of the stream
  EXPECT_FALSE(pair.local->isOpen());
}

TEST(QNTCPSocket, Sending) {
  QNLogCapture log;
  QNTest::TCPPair pair = QNTest::connectedTCPPair();
  const auto buffer = QNBuffer::init();
  ASSERT_TRUE(buffer->writeString("0123456789"));
  EXPECT_EQ(pair.local->sendBuffer(*buffer, true), 10);
  EXPECT_EQ(buffer->length(), 0);
  EXPECT_EQ(pair.local->sendBuffer(*buffer), 0);
  EXPECT_EQ(receiveExactly(pair.peer.get(), 10), "0123456789");
  EXPECT_EQ(pair.local->sendRawData(nullptr, 5, true), 0);
  EXPECT_EQ(pair.local->sendRawData("abc", 0, true), 0);
  EXPECT_TRUE(pair.local->sendString("done"));
  EXPECT_EQ(receiveExactly(pair.peer.get(), 4), "done");

  // Far more than the socket buffers hold, to a peer that reads slowly: the
  // waiting send must retry until everything went out.
  const std::string big(4 << 20, 'z');
  std::future<std::string> received = std::async(std::launch::async, [fd = pair.peer.get(), &big] {
    std::this_thread::sleep_for(50ms);
    return receiveExactly(fd, big.size());
  });
  EXPECT_EQ(pair.local->sendRawData(big.data(), static_cast<int32_t>(big.size()), true),
            static_cast<int64_t>(big.size()));
  EXPECT_EQ(received.get().size(), big.size());

  // A peer that reset the connection: an error for the buffer send, logged,
  // leaving the unsent bytes in the buffer.
  const linger abort{1, 0};
  ASSERT_EQ(setsockopt(pair.peer.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
  pair.peer.reset();
  ASSERT_TRUE(QNTest::eventually([&] {
    pollfd p{pair.local->fileDescriptor(), POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }));
  ASSERT_TRUE(buffer->writeString("lost"));
  EXPECT_EQ(pair.local->sendBuffer(*buffer, true), -1);
  EXPECT_EQ(buffer->length(), 4);
  bool logged = false;
  for (const std::string& line : log.texts())
    logged = logged || line.rfind("Socket write error: ", 0) == 0;
  EXPECT_TRUE(logged);
  EXPECT_EQ(pair.local->sendRawData("x", 1, true), -1);
}

TEST(QNTCPSocket, ServesClientsConcurrentlyOnTheirOwnThreads) {
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  bool overlapped = false;
  std::set<std::thread::id> threads;
  auto delegate = std::make_shared<Delegate>([&](const std::shared_ptr<QNTCPSocket>& client) {
    EXPECT_TRUE(client->isOpen());
    EXPECT_FALSE(client->remoteHost().has_value());
    EXPECT_EQ(client->remotePort(), 0);
    const int fd = client->fileDescriptor();
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    // Replies are not held back for the acknowledgement of earlier ones.
    int noDelay = 0;
    socklen_t size = sizeof noDelay;
    EXPECT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0);
    EXPECT_NE(noDelay, 0);
    {
      std::unique_lock lock(mutex);
      threads.insert(std::this_thread::get_id());
      ++inside;
      changed.notify_all();
      // Neither handler goes on before the other has arrived.
      overlapped = changed.wait_for(lock, kWait, [&] { return inside >= 2; });
    }
    const auto line = client->readLineWithTimeout(10);
    EXPECT_TRUE(line.has_value());
    EXPECT_TRUE(client->sendString("echo " + line.value_or("")));
    client->close();
  });
  Server server(delegate);
  const auto port = server.port();
  ASSERT_TRUE(port);
  QNUniqueFd first = connectTo(*port);
  QNUniqueFd second = connectTo(*port);
  ASSERT_TRUE(first.valid() && second.valid());
  sendAll(second.get(), "two\n");
  sendAll(first.get(), "one\n");
  EXPECT_EQ(receiveUntilClosed(first.get()), "echo one\n");
  EXPECT_EQ(receiveUntilClosed(second.get()), "echo two\n");
  ASSERT_TRUE(delegate->waitFinished(2));
  std::lock_guard lock(mutex);
  EXPECT_TRUE(overlapped);
  EXPECT_EQ(threads.size(), 2u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(QNTCPSocket, ServeAndShutdownLeaveNoDescriptorBehind) {
  const auto before = settledDescriptors();
  auto delegate = std::make_shared<Delegate>([](const std::shared_ptr<QNTCPSocket>& client) {
    EXPECT_EQ(client->readLineWithTimeout(10), "hi\n");
    client->close();
  });
  int port;
  {
    Server server(delegate);
    ASSERT_TRUE(server.port());
    port = *server.port();
    EXPECT_TRUE(server.socket().isOpen());
    EXPECT_EQ(server.socket().remotePort(), port);
    QNUniqueFd client = connectTo(port);
    sendAll(client.get(), "hi\n");
    EXPECT_EQ(receiveUntilClosed(client.get()), "");
    ASSERT_TRUE(delegate->waitFinished(1));

    const auto stopStarted = std::chrono::steady_clock::now();
    server.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopStarted, 2s);
    EXPECT_FALSE(server.socket().isOpen());
    EXPECT_TRUE(server.socket().waitUntilServerEnded(0ms));
    server.socket().shutdownServer();  // a second call does nothing
  }
  EXPECT_FALSE(connectTo(port).valid());  // the port is closed
  EXPECT_SAME_DESCRIPTORS(before);
}

TEST(QNTCPSocket, ShutdownFromAnotherThreadEndsTheNewThreadLoop) {
  const auto before = settledDescriptors();
  auto delegate = std::make_shared<Delegate>([](const std::shared_ptr<QNTCPSocket>&) {});
  auto server = QNTCPSocket::socket();
  server->serveOnAddress(loopback(), 0, delegate);  // returns at once
  ASSERT_TRUE(server->waitUntilListening(kWait));
  std::thread([server] { server->shutdownServer(); }).join();
  ASSERT_TRUE(server->waitUntilServerEnded(kWait));
  EXPECT_FALSE(server->isOpen());
  EXPECT_EQ(delegate->started(), 0);
  EXPECT_SAME_DESCRIPTORS(before);
}

TEST(QNTCPSocket, ShutdownBeforeTheLoopEndsItRightAfterListening) {
  const auto before = settledDescriptors();
  auto delegate = std::make_shared<Delegate>([](const std::shared_ptr<QNTCPSocket>&) {});
  auto server = QNTCPSocket::socket();
  server->shutdownServer();
  auto loop = std::async(std::launch::async,
                         [&] { server->serveOnAddress(loopback(), 0, delegate, false); });
  ASSERT_EQ(loop.wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(server->isOpen());
  EXPECT_EQ(delegate->started(), 0);
  EXPECT_SAME_DESCRIPTORS(before);
  // An object serves once.
  server->serveOnAddress(loopback(), 0, delegate, false);
  EXPECT_FALSE(server->waitUntilListening(0ms));
}

TEST(QNTCPSocket, SecondLiveListenerFailsAndItsLoopReturnsAtOnce) {
  auto delegate = std::make_shared<Delegate>([](const std::shared_ptr<QNTCPSocket>&) {});
  Server first(delegate);
  const auto port = first.port();
  ASSERT_TRUE(port);
  const auto before = settledDescriptors(1);  // the first loop runs
  auto second = QNTCPSocket::socket();
  auto loop = std::async(std::launch::async,
                         [&] { second->serveOnAddress(loopback(), *port, delegate, false); });
  const bool returned = loop.wait_for(kWait) == std::future_status::ready;
  if (!returned) second->shutdownServer();
  EXPECT_TRUE(returned);
  loop.get();
  EXPECT_FALSE(second->isOpen());
  EXPECT_FALSE(second->waitUntilListening(0ms));
  EXPECT_TRUE(second->waitUntilServerEnded(0ms));
  EXPECT_SAME_DESCRIPTORS(before, 1);  // the failed descriptor is closed

  const auto direct = QNTCPSocket::socket();
  EXPECT_FALSE(direct->listenOnAddress(loopback(), *port));
  EXPECT_FALSE(direct->isOpen());
  EXPECT_SAME_DESCRIPTORS(before, 1);
}

TEST(QNTCPSocket, RestartsAtOnceAfterTheServerClosedFirst) {
  auto delegate = std::make_shared<Delegate>([](const std::shared_ptr<QNTCPSocket>& client) {
    EXPECT_EQ(client->readLineWithTimeout(10), "bye\n");
    client->close();  // the server side closes first and keeps the TIME_WAIT entry
  });
  int port;
  {
    Server server(delegate);
    ASSERT_TRUE(server.port());
    port = *server.port();
    QNUniqueFd client = connectTo(port);
    sendAll(client.get(), "bye\n");
    EXPECT_EQ(receiveUntilClosed(client.get()), "");
    client.reset();  // an orderly close on the client side too
    ASSERT_TRUE(delegate->waitFinished(1));
  }
  Server again(delegate, port);
  EXPECT_EQ(again.port(), port);
}

TEST(QNTCPSocket, ListensOnlyOnIPv4AddressesAndPorts) {
  const auto before = settledDescriptors();
  const std::pair<std::shared_ptr<QNIPAddress>, int64_t> refused[] = {
      {QNIPAddress::ipAddressWithAddress("::1"), 0},
      {QNIPAddress::ipAddressWithAddress("not an address"), 0},
      {loopback(), 65536},
      {loopback(), -1},
  };
  for (const auto& [address, port] : refused) {
    const auto socket = QNTCPSocket::socket();
    EXPECT_FALSE(socket->listenOnAddress(address, port))
        << address->description().value_or("invalid") << " " << port;
    EXPECT_FALSE(socket->isOpen());
  }
  EXPECT_SAME_DESCRIPTORS(before);

  const auto listening = QNTCPSocket::socket();
  ASSERT_TRUE(listening->listenOnAddress(QNIPAddress::ipAddressWithAddress("127.0.0.1"), 0));
  EXPECT_GT(listening->remotePort(), 0);
  const int fd = listening->fileDescriptor();
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length), 0);
  EXPECT_EQ(bound.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(ntohs(bound.sin_port), listening->remotePort());
}

// A burst of connections completes while nothing accepts yet, as when a page
// opens several at once and the loop is busy: each must be queued by the
// kernel at once rather than wait for its SYN to be sent again.
TEST(QNTCPSocket, ListenQueueTakesABurstOfConnectionsBeforeAnyAccept) {
  const auto listening = QNTCPSocket::socket();
  ASSERT_TRUE(listening->listenOnAddress(loopback(), 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(listening->remotePort()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<QNUniqueFd> clients;
  for (int i = 0; i < QNTCPSocket::kListenBacklog; ++i) {
    QNUniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    ASSERT_TRUE(fd.valid());
    const int result = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to);
    ASSERT_TRUE(result == 0 || errno == EINPROGRESS) << i;
    clients.push_back(std::move(fd));
  }
  // Queued connections are established; unqueued ones stay pending (their SYN
  // is dropped) until the queue has room, which here it never gets.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  int established = 0;
  for (const QNUniqueFd& fd : clients) {
    if (QNSysCalls::waitFor(fd.get(), POLLOUT, deadline) != QNSysCalls::WaitResult::Ready) continue;
    int error = -1;
    socklen_t length = sizeof error;
    established += getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }
  EXPECT_EQ(established, QNTCPSocket::kListenBacklog);
}

TEST(QNTCPSocket, ConnectGivesUpAfterItsTimeout) {
  // A listener whose accept queue is full drops further connection requests
  // unanswered, like a host that never replies (unless the kernel is set to
  // refuse them instead).
  if (QNTest::readFile("/proc/sys/net/ipv4/tcp_abort_on_overflow").starts_with("1")) {
    GTEST_SKIP() << "the kernel refuses connections beyond a full queue";
  }
  QNUniqueFd listening(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof at;
  ASSERT_EQ(bind(listening.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(listen(listening.get(), 0), 0);
  ASSERT_EQ(getsockname(listening.get(), reinterpret_cast<sockaddr*>(&at), &length), 0);
  const int port = ntohs(at.sin_port);
  const QNUniqueFd queued = connectTo(port);  // fills the queue of one
  ASSERT_TRUE(queued.valid());

  const auto client = QNTCPSocket::socket();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client->connectToHost("127.0.0.1", port, 1));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 900ms);
  EXPECT_LT(waited, 5s);
  EXPECT_FALSE(client->isOpen());
  EXPECT_EQ(client->fileDescriptor(), -1);
}

TEST(QNTCPSocket, WaitingSendRestsWhileThePeerDoesNotRead) {
  QNTest::TCPPair pair = QNTest::connectedTCPPair();
  // Small socket buffers fill after a few kilobytes.
  const int small = 16 * 1024;
  ASSERT_EQ(setsockopt(pair.local->fileDescriptor(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small),
            0);
  ASSERT_EQ(setsockopt(pair.peer.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  const std::string big(2 << 20, 'w');
  const auto buffer = QNBuffer::initWithSize(60000);
  ASSERT_TRUE(buffer->writeData(std::span(reinterpret_cast<const uint8_t*>(big.data()), 60000)));

  auto sending = std::async(std::launch::async, [&] {
    const int64_t raw = pair.local->sendRawData(big.data(), static_cast<int32_t>(big.size()), true);
    return std::make_pair(raw, pair.local->sendBuffer(*buffer, true));
  });
  // Should an assertion end the test early, closing the peer with bytes unread
  // resets the connection, so the send fails and the future can finish.
  struct ClosePeerFirst {
    QNUniqueFd& peer;
    ~ClosePeerFirst() { peer.reset(); }
  } closePeerFirst{pair.peer};
  // The first moments fill the buffers; after that the sender has nothing to
  // do until the peer reads.
  ASSERT_EQ(sending.wait_for(100ms), std::future_status::timeout);
  const auto used = cpuTimeDuring(600ms);
  EXPECT_LT(used, 200ms) << "the waiting send spun for " << used.count() << " us";
  ASSERT_EQ(sending.wait_for(0ms), std::future_status::timeout);

  EXPECT_EQ(receiveExactly(pair.peer.get(), big.size() + 60000).size(), big.size() + 60000);
  ASSERT_EQ(sending.wait_for(kWait), std::future_status::ready);
  const auto [raw, buffered] = sending.get();
  EXPECT_EQ(raw, static_cast<int64_t>(big.size()));
  EXPECT_EQ(buffered, 60000);
  EXPECT_EQ(buffer->length(), 0);
}

// A send to a peer that reads nothing gives up once no byte has gone out for
// its stall time; the same send to a reading peer goes through.
TEST(QNTCPSocket, SendWithAStallTimeGivesUpOnAPeerThatStopsReading) {
  QNTest::TCPPair pair = QNTest::connectedTCPPair();
  const int small = 16 * 1024;
  ASSERT_EQ(setsockopt(pair.local->fileDescriptor(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small),
            0);
  ASSERT_EQ(setsockopt(pair.peer.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  const std::string big(2 << 20, 's');
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(pair.local->sendString(big, 300ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_TRUE(pair.local->isOpen());

  QNTest::TCPPair reading = QNTest::connectedTCPPair();
  auto received = std::async(std::launch::async, [fd = reading.peer.get(), &big] {
    return receiveExactly(fd, big.size()).size();
  });
  EXPECT_TRUE(reading.local->sendString(big, 10s));
  EXPECT_EQ(received.get(), big.size());
}

// A terminated read waits inside its receive, with the descriptor blocking;
// every other receive and send must still return at once.
TEST(QNTCPSocket, NothingElseWaitsAfterATerminatedRead) {
  QNTest::TCPPair pair = QNTest::connectedTCPPair();
  sendAll(pair.peer.get(), "line\n");
  EXPECT_EQ(pair.local->readLineWithTimeout(1), "line\n");
  // The descriptor is as the read found it: non-blocking, no receive timeout.
  const int fd = pair.local->fileDescriptor();
  EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  timeval timeout{1, 1};
  socklen_t length = sizeof timeout;
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, &length), 0);
  EXPECT_EQ(timeout.tv_sec, 0);
  EXPECT_EQ(timeout.tv_usec, 0);
  char block[8];
  EXPECT_EQ(pair.local->readData(8, block), 0);

  const int small = 16 * 1024;
  ASSERT_EQ(setsockopt(pair.local->fileDescriptor(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small),
            0);
  ASSERT_EQ(setsockopt(pair.peer.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  const std::string big(2 << 20, 'n');
  const int64_t sent = pair.local->sendRawData(big.data(), static_cast<int32_t>(big.size()), false);
  EXPECT_GT(sent, 0);
  EXPECT_LT(sent, static_cast<int64_t>(big.size()));
  EXPECT_FALSE(pair.local->sendString(big, 300ms));
  EXPECT_TRUE(pair.local->isOpen());
}

// interrupt() from another thread ends a wait of the connection's own thread
// at once, and the peer sees the end; the descriptor stays until close().
TEST(QNTCPSocket, InterruptEndsTheOwnersWaitFromAnotherThread) {
  QNTest::TCPPair pair = QNTest::connectedTCPPair();
  auto reading = std::async(std::launch::async,
                            [&] { return pair.local->readStringTerminatedBy("\r\n\r\n", -1); });
  ASSERT_EQ(reading.wait_for(50ms), std::future_status::timeout);
  std::thread([&] { pair.local->interrupt(); }).join();
  ASSERT_EQ(reading.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(reading.get(), std::nullopt);
  EXPECT_FALSE(pair.local->isOpen());  // the read found the end and closed it
  EXPECT_EQ(receiveUntilClosed(pair.peer.get()), "");
  pair.local->interrupt();  // after close: nothing to reach
}

// With the descriptor table full, a pending connection cannot be accepted and
// keeps the listening socket readable; the loop must rest, not spin, and must
// take the connection once a descriptor is free again.
TEST(QNTCPSocket, AcceptLoopRestsWhileDescriptorsRunOutAndRecovers) {
  auto delegate = std::make_shared<Delegate>([](const std::shared_ptr<QNTCPSocket>& client) {
    EXPECT_TRUE(client->sendString("served\n"));
  });
  Server server(delegate);
  const auto port = server.port();
  ASSERT_TRUE(port);
  settledDescriptors(1);  // nothing but the loop runs beside this test

  // The client's descriptor exists before the table fills; connecting needs no new one.
  QNUniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(client.valid());
  setReceiveTimeout(client.get(), kWait);

  // clang's UBSan checks a virtual call's object type the first time it meets
  // the type, through a pipe of its own; with no descriptor left it reports
  // the object as invalid. Meet it while descriptors are still there.
  (void)delegate->started();
  rlimit original{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
  const std::set<int> open = QNTest::openDescriptors();
  rlimit lowered = original;
  lowered.rlim_cur = static_cast<rlim_t>(*open.rbegin()) + 8;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<QNUniqueFd> fillers;
  while (true) {
    const int fd = fcntl(client.get(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) break;
    fillers.emplace_back(fd);
  }
  const int fillError = errno;

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(*port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  const auto used = connected ? cpuTimeDuring(600ms) : 0us;
  const int served = delegate->started();

  fillers.clear();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &original), 0);
  ASSERT_EQ(fillError, EMFILE);
  ASSERT_TRUE(connected);
  EXPECT_EQ(served, 0);
  EXPECT_LT(used, 200ms) << "the accept loop spun for " << used.count() << " us";
  EXPECT_EQ(receiveUntilClosed(client.get()), "served\n");
  ASSERT_TRUE(delegate->waitFinished(1));
}

// ---- the terminated read against the one it replaced ----------------------

namespace {

using Limits = QNTCPSocket::TerminatedReadLimits;

// The terminated read as it was before it peeked: one receive per byte, the
// terminator tested after each, through the public receive and wait alone.
bool readOneByteAtATime(QNTCPSocket& socket, std::string_view terminator, const Limits& limits,
                        std::string& collected) {
  collected.clear();
  if (!socket.isOpen()) return false;
  const auto buffer = QNBuffer::initWithSize(static_cast<int64_t>(limits.limit));
  auto readEnd = QNSysCalls::kNoDeadline;
  for (;;) {
    auto until = limits.silence.count() > 0 ? std::chrono::steady_clock::now() + limits.silence
                                            : QNSysCalls::kNoDeadline;
    if (readEnd < until) until = readEnd;
    if (!socket.waitForReadable(until)) return false;
    const int64_t got = socket.readData(1, *buffer);
    if (got < 0) return false;
    if (got == 0) continue;
    if (buffer->length() == 1 && readEnd == QNSysCalls::kNoDeadline && limits.whole.count() > 0) {
      readEnd = std::chrono::steady_clock::now() + limits.whole;
    }
    if (buffer->terminatedWithBytes(terminator.data(), static_cast<int32_t>(terminator.size()))) {
      const auto bytes = buffer->rawData();
      collected.assign(bytes->begin(), bytes->end());
      return true;
    }
    if (limits.endAtLimit && buffer->length() >= static_cast<int64_t>(limits.limit)) return false;
  }
}

bool readByPeeking(QNTCPSocket& socket, std::string_view terminator, const Limits& limits,
                   std::string& collected) {
  return socket.readTerminated(terminator, limits, collected);
}

using Reader = bool (*)(QNTCPSocket&, std::string_view, const Limits&, std::string&);

// What the peer does, in order.
struct Step {
  enum Kind { Send, Drained, Close, Reset } kind;
  std::string bytes;
};
Step sendStep(std::string bytes) { return {Step::Send, std::move(bytes)}; }
const Step kDrained{Step::Drained, ""};  // wait until the reader took all that was sent
const Step kClose{Step::Close, ""};
const Step kReset{Step::Reset, ""};

struct Outcome {
  std::vector<std::optional<std::string>> reads;
  bool openAfter = false;
  // What the connection still held after the reads, and what came after them.
  std::string rest;
  std::set<std::string> logLines;

  bool operator==(const Outcome&) const = default;
};

// Bytes waiting to be received on `fd`.
int pending(int fd) {
  int count = 0;
  return ioctl(fd, FIONREAD, &count) == 0 ? count : -1;
}

Outcome runReads(Reader reader, const std::vector<Step>& steps, std::string_view terminator,
                 const Limits& limits, int reads) {
  QNLogCapture log;
  QNTest::TCPPair pair = QNTest::connectedTCPPair();
  Outcome outcome;
  std::thread reading([&] {
    std::string collected;
    for (int i = 0; i < reads; ++i) {
      const bool read = reader(*pair.local, terminator, limits, collected);
      outcome.reads.push_back(read ? std::optional(collected) : std::nullopt);
    }
  });
  bool peerGone = false;
  for (const Step& step : steps) {
    switch (step.kind) {
      case Step::Send:
        sendAll(pair.peer.get(), step.bytes);
        break;
      case Step::Drained:
        EXPECT_TRUE(QNTest::eventually([&] { return pending(pair.local->fileDescriptor()) == 0; }));
        break;
      case Step::Reset: {
        const linger abort{1, 0};
        EXPECT_EQ(setsockopt(pair.peer.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
        [[fallthrough]];
      }
      case Step::Close:
        pair.peer.reset();
        peerGone = true;
        break;
    }
  }
  reading.join();
  outcome.openAfter = pair.local->isOpen();
  if (!peerGone) {
    sendAll(pair.peer.get(), "AFTER");
    ::shutdown(pair.peer.get(), SHUT_WR);
  }
  char block[4096];
  while (pair.local->waitForReadable(std::chrono::steady_clock::now() + kWait)) {
    const int64_t got = pair.local->readData(sizeof block, block);
    if (got < 0) break;
    outcome.rest.append(block, static_cast<size_t>(got));
  }
  const auto texts = log.texts();
  outcome.logLines = {texts.begin(), texts.end()};
  return outcome;
}

std::string describe(const Outcome& outcome) {
  std::string out = "reads:";
  for (const auto& read : outcome.reads) {
    out += " " + (read ? "[" + std::to_string(read->size()) + " bytes, ends " +
                             read->substr(read->size() < 8 ? 0 : read->size() - 8) + "]"
                       : std::string("nothing"));
  }
  out += outcome.openAfter ? " open" : " closed";
  out += ", rest " + std::to_string(outcome.rest.size()) + " bytes: " + outcome.rest.substr(0, 40) +
         ", log:";
  for (const auto& line : outcome.logLines) out += " [" + line + "]";
  return out;
}

constexpr std::string_view kBlank = "\r\n\r\n";
const Limits kHeaderLimits{.silence = 10s,
                           .whole = 20s,
                           .limit = 65536,
                           .endAtLimit = true,
                           .onFirstByte = {},
                           .alsoTake = {}};
const Limits kPublicLimits{.silence = 10s,
                           .whole = 0s,
                           .limit = 65536,
                           .endAtLimit = false,
                           .onFirstByte = {},
                           .alsoTake = {}};

struct ReadCase {
  std::string what;
  std::vector<Step> steps;
  Limits limits;
  int reads;
  Outcome expected;  // log lines: only those listed must appear
};

// A header block of exactly `size` bytes, terminator included.
std::string blockOfSize(size_t size) {
  const std::string start = "POST /vpn HTTP/1.1\r\nX-Filler: ";
  return start + std::string(size - start.size() - kBlank.size(), 'a') + std::string(kBlank);
}

std::vector<ReadCase> readCases() {
  std::vector<ReadCase> cases;
  const auto add = [&](std::string what, std::vector<Step> steps, Limits limits, int reads,
                       std::vector<std::optional<std::string>> results, bool open, std::string rest,
                       std::set<std::string> log = {}) {
    cases.push_back({std::move(what), std::move(steps), std::move(limits), reads,
                     Outcome{std::move(results), open, std::move(rest), std::move(log)}});
  };
  const Limits quiet{.silence = 300ms,
                     .whole = 0s,
                     .limit = 65536,
                     .endAtLimit = true,
                     .onFirstByte = {},
                     .alsoTake = {}};

  add("pipelined blocks in one segment", {sendStep("A: 1\r\n\r\nB: 2\r\n\r\nbody")}, kHeaderLimits,
      2, {"A: 1\r\n\r\n", "B: 2\r\n\r\n"}, true, "bodyAFTER");
  // Every way to cut the stream at the boundaries around and inside the terminator.
  const std::string head = "POST /vpn HTTP/1.1\r\nHost: x";
  const std::string stream = head + std::string(kBlank) + "next";
  for (unsigned cuts = 1; cuts < 32; ++cuts) {
    std::vector<Step> steps;
    size_t from = 0;
    std::string name = "cut at";
    for (size_t cut = 0; cut <= 4; ++cut) {
      if ((cuts & (1u << cut)) == 0) continue;
      const size_t at = head.size() + cut;
      if (at > from) steps.push_back(sendStep(stream.substr(from, at - from)));
      // Until the terminator is complete the reader must take everything.
      if (cut < 4) steps.push_back(kDrained);
      from = at;
      name.append(" ").append(std::to_string(cut));
    }
    steps.push_back(sendStep(stream.substr(from)));
    add(name, steps, kHeaderLimits, 1, {head + std::string(kBlank)}, true, "nextAFTER");
  }
  std::vector<Step> byteByByte;
  const std::string small = "GET / HTTP/1.1\r\n\r\nrest";
  for (size_t i = 0; i < small.size(); ++i) {
    byteByByte.push_back(sendStep(small.substr(i, 1)));
    if (i + 1 < small.size() - 4) byteByByte.push_back(kDrained);
  }
  add("byte by byte", byteByByte, kHeaderLimits, 1, {"GET / HTTP/1.1\r\n\r\n"}, true, "restAFTER");
  add("a terminator that begins inside a false start",
      {sendStep("a\r\n\r"), kDrained, sendStep("\r\n\r\nb")}, kHeaderLimits, 1, {"a\r\n\r\r\n\r\n"},
      true, "bAFTER");
  add("NUL and bytes that are not UTF-8", {sendStep(std::string("X: a\0b\xFF\xC0\r\n\r\nz", 13))},
      kHeaderLimits, 1, {std::string("X: a\0b\xFF\xC0\r\n\r\n", 12)}, true, "zAFTER");

  for (const size_t size : {size_t{65535}, size_t{65536}}) {
    for (const Limits& limits : {kHeaderLimits, kPublicLimits}) {
      add(std::to_string(size) + "-byte block" + (limits.endAtLimit ? "" : ", public"),
          {sendStep(blockOfSize(size) + "tail")}, limits, 1, {blockOfSize(size)}, true,
          "tailAFTER");
    }
  }
  // One byte too many: the header read ends having taken exactly the limit;
  // the public read drops what lies beyond it until the connection ends.
  const std::string tooLong = blockOfSize(65537);
  add("65537-byte block", {sendStep(tooLong + "tail")}, kHeaderLimits, 1, {std::nullopt}, true,
      tooLong.substr(65536) + "tailAFTER");
  add("65537-byte block, public", {sendStep(tooLong + "tail"), kDrained, kClose}, kPublicLimits, 1,
      {std::nullopt}, false, "",
      {"Buffer is full", "Error: Socket data could not be written to buffer"});

  add("silence before the block", {}, quiet, 1, {std::nullopt}, true, "AFTER");
  add("silence inside the block: what came is lost", {sendStep("POST /vpn HT")}, quiet, 1,
      {std::nullopt}, true, "AFTER");
  add("the whole time runs out while the peer still might send",
      {sendStep("POST /vpn HT"), kDrained},
      Limits{.silence = 10s,
             .whole = 300ms,
             .limit = 65536,
             .endAtLimit = true,
             .onFirstByte = {},
             .alsoTake = {}},
      1, {std::nullopt}, true, "AFTER");
  add("the peer closes inside the block", {sendStep("POST /vpn HT"), kDrained, kClose},
      kHeaderLimits, 2, {std::nullopt, std::nullopt}, false, "");
  add("the peer resets inside the block", {sendStep("POST /vpn HT"), kDrained, kReset},
      kHeaderLimits, 1, {std::nullopt}, true, "", {"Socket read error: Connection reset by peer"});
  return cases;
}

}  // namespace

// Same bytes returned, same closes, same log lines and the same rest left in
// the connection as the read that took one byte per receive.
TEST(QNTCPSocket, PeekingTerminatedReadTakesWhatTheByteAtATimeReadTook) {
  for (const ReadCase& c : readCases()) {
    SCOPED_TRACE(c.what);
    const Outcome before = runReads(readOneByteAtATime, c.steps, kBlank, c.limits, c.reads);
    const Outcome after = runReads(readByPeeking, c.steps, kBlank, c.limits, c.reads);
    EXPECT_EQ(after, before) << "peeking: " << describe(after)
                             << "\none at a time: " << describe(before);
    Outcome expected = c.expected;
    std::set<std::string> listed;
    for (const auto& line : after.logLines)
      if (expected.logLines.contains(line)) listed.insert(line);
    expected.logLines = c.expected.logLines;
    Outcome seen = after;
    seen.logLines = listed;
    EXPECT_EQ(seen, expected) << describe(after);
  }
}

// What a terminated read takes after its terminator when asked to: as much as
// asked of what has arrived, never more, and only once the terminator is there.
TEST(QNTCPSocket, TerminatedReadTakesWhatItIsAskedForAfterTheTerminator) {
  struct Case {
    const char* what;
    std::vector<std::string> segments;  // each sent once the reader took the one before
    size_t asked;
    std::string collected;
    std::string rest;
  };
  const Case cases[] = {
      {"fewer than arrived", {"A: 1\r\n\r\nbodyXYZ"}, 4, "A: 1\r\n\r\nbody", "XYZAFTER"},
      {"more than arrived", {"A: 1\r\n\r\nbo"}, 4, "A: 1\r\n\r\nbo", "AFTER"},
      {"nothing", {"A: 1\r\n\r\nbody"}, 0, "A: 1\r\n\r\n", "bodyAFTER"},
      {"the terminator in a later segment",
       {"A: 1\r\n", "\r\nbodyXYZ"},
       4,
       "A: 1\r\n\r\nbody",
       "XYZAFTER"},
      {"a terminator inside what is taken",
       {"A\r\n\r\nB\r\n\r\nC"},
       5,
       "A\r\n\r\nB\r\n\r\n",
       "CAFTER"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QNTest::TCPPair pair = QNTest::connectedTCPPair();
    std::vector<std::string> asked;
    Limits limits = kHeaderLimits;
    limits.alsoTake = [&](std::string_view block) {
      asked.emplace_back(block);
      return c.asked;
    };
    std::string collected;
    std::thread reading(
        [&] { EXPECT_TRUE(pair.local->readTerminated(kBlank, limits, collected)); });
    for (size_t i = 0; i < c.segments.size(); ++i) {
      // Before the terminator the reader takes everything.
      if (i > 0) {
        EXPECT_TRUE(QNTest::eventually([&] { return pending(pair.local->fileDescriptor()) == 0; }));
      }
      sendAll(pair.peer.get(), c.segments[i]);
    }
    reading.join();
    EXPECT_EQ(collected, c.collected);
    // Asked with exactly the bytes through the first terminator.
    ASSERT_FALSE(asked.empty());
    for (const std::string& block : asked) {
      EXPECT_EQ(block, c.collected.substr(0, c.collected.find(kBlank) + kBlank.size()));
    }
    sendAll(pair.peer.get(), "AFTER");
    ::shutdown(pair.peer.get(), SHUT_WR);
    std::string rest;
    char block[64];
    while (pair.local->waitForReadable(std::chrono::steady_clock::now() + kWait)) {
      const int64_t got = pair.local->readData(sizeof block, block);
      if (got < 0) break;
      rest.append(block, static_cast<size_t>(got));
    }
    EXPECT_EQ(rest, c.rest);
  }
}
