// The load the benchmark needs besides wrk's steady keep-alive traffic, on
// one thread with non-blocking sockets so that its own scheduling does not
// shape the figures:
//
//   qn-bench-client capture ADDRESS PORT REQUEST_FILE
//       sends the request once and writes the exact reply bytes to stdout;
//   qn-bench-client burst ADDRESS PORT COUNT REQUEST_FILE TIMEOUT_MS
//       starts COUNT connections at once, sends the request on each as soon as
//       it is connected and prints one line with how many connected and were
//       answered within TIMEOUT_MS, and p50 / max of both times, measured from
//       the start of the burst;
//   qn-bench-client hold ADDRESS PORT COUNT REQUEST_FILE READY_FILE SECONDS
//       opens COUNT connections one after the other, each answered once,
//       then keeps them open and idle, creates READY_FILE holding the number
//       answered, and closes them all on SIGTERM or SIGINT, or after SECONDS;
//   qn-bench-client idle ADDRESS PORT COUNT READY_FILE SECONDS
//       opens COUNT connections at once that never send a byte, creates
//       READY_FILE holding the number connected once each has connected or
//       failed, and closes them as hold does.
//
// A reply is complete when its header block and the Content-Length body behind
// it have arrived. Exit status 0 when every connection was answered.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Connection {
  int fd = -1;
  bool sent = false;
  bool failed = false;
  std::optional<int64_t> connectedUs;
  std::optional<int64_t> answeredUs;
  std::string received;
};

// True once `text` holds a whole reply: the header block and its body.
bool replyComplete(std::string_view text) {
  const auto headEnd = text.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return false;
  size_t length = 0;
  constexpr std::string_view kName = "\r\nContent-Length:";
  const auto at = text.substr(0, headEnd + 2).find(kName);
  if (at != std::string_view::npos)
    length = std::strtoul(text.data() + at + kName.size(), nullptr, 10);
  return text.size() >= headEnd + 4 + length;
}

std::optional<std::string> readFile(const char* path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

int64_t microsecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

bool sendRequest(Connection& connection, const std::string& request) {
  // A request of a few hundred bytes fits in the empty send buffer of a
  // connection that has just been established.
  const ssize_t sent = ::send(connection.fd, request.data(), request.size(), MSG_NOSIGNAL);
  return sent == static_cast<ssize_t>(request.size());
}

// Starts `count` connections back to back and drives them until each is
// answered or has failed, or `timeout` has passed since the first connect.
std::vector<Connection> runBurst(const sockaddr_in& address, size_t count,
                                 const std::string& request, std::chrono::milliseconds timeout) {
  std::vector<Connection> connections(count);
  const int poller = epoll_create1(EPOLL_CLOEXEC);
  if (poller < 0) {
    std::perror("epoll_create1");
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the client runs on one thread
    std::exit(1);
  }
  const auto start = Clock::now();
  size_t pending = 0;
  for (size_t i = 0; i < count; ++i) {
    auto& connection = connections[i];
    connection.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (connection.fd < 0) {
      connection.failed = true;
      continue;
    }
    const int result =
        ::connect(connection.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    if (result != 0 && errno != EINPROGRESS) {
      connection.failed = true;
      continue;
    }
    epoll_event event{};
    event.events = EPOLLOUT | EPOLLIN;
    event.data.u64 = i;
    if (epoll_ctl(poller, EPOLL_CTL_ADD, connection.fd, &event) != 0) {
      connection.failed = true;
      continue;
    }
    ++pending;
  }

  const auto deadline = start + timeout;
  std::vector<epoll_event> events(count > 0 ? count : 1);
  char chunk[4096];
  while (pending > 0 && Clock::now() < deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    const int ready = epoll_wait(poller, events.data(), static_cast<int>(events.size()),
                                 static_cast<int>(std::max<int64_t>(left, 1)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    for (int e = 0; e < ready; ++e) {
      auto& connection = connections[events[e].data.u64];
      if (connection.failed || connection.answeredUs) continue;
      bool done = false;
      if (!connection.connectedUs) {
        int error = 0;
        socklen_t length = sizeof error;
        getsockopt(connection.fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
          connection.failed = true;
          done = true;
        } else {
          connection.connectedUs = microsecondsSince(start);
          connection.sent = sendRequest(connection, request);
          if (!connection.sent) {
            connection.failed = true;
            done = true;
          } else {
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.u64 = events[e].data.u64;
            epoll_ctl(poller, EPOLL_CTL_MOD, connection.fd, &event);
          }
        }
      } else {
        for (;;) {
          const ssize_t received = ::recv(connection.fd, chunk, sizeof chunk, 0);
          if (received > 0) {
            connection.received.append(chunk, static_cast<size_t>(received));
            continue;
          }
          if (received < 0 && errno == EINTR) continue;
          if (received == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) connection.failed = true;
          break;
        }
        if (replyComplete(connection.received)) {
          connection.answeredUs = microsecondsSince(start);
          connection.failed = false;
          done = true;
        } else if (connection.failed) {
          done = true;
        }
      }
      if (done) {
        epoll_ctl(poller, EPOLL_CTL_DEL, connection.fd, nullptr);
        --pending;
      }
    }
  }
  ::close(poller);
  return connections;
}

std::string percentiles(const char* name, std::vector<int64_t> values) {
  const std::string prefix = std::string(" ") + name;
  if (values.empty()) return prefix + "_p50_us=-1" + prefix + "_max_us=-1";
  std::sort(values.begin(), values.end());
  return prefix + "_p50_us=" + std::to_string(values[(values.size() - 1) / 2]) + prefix +
         "_max_us=" + std::to_string(values.back());
}

void closeAll(std::vector<Connection>& connections) {
  for (auto& connection : connections) {
    if (connection.fd >= 0) ::close(connection.fd);
    connection.fd = -1;
  }
}

size_t answeredCount(const std::vector<Connection>& connections) {
  return static_cast<size_t>(
      std::count_if(connections.begin(), connections.end(),
                    [](const Connection& c) { return c.answeredUs.has_value(); }));
}

void report(const std::vector<Connection>& connections) {
  std::vector<int64_t> connected, answered;
  size_t failed = 0;
  for (const auto& connection : connections) {
    if (connection.connectedUs) connected.push_back(*connection.connectedUs);
    if (connection.answeredUs) answered.push_back(*connection.answeredUs);
    if (connection.failed) ++failed;
  }
  std::printf("QN_BURST count=%zu connected=%zu answered=%zu failed=%zu%s%s\n", connections.size(),
              connected.size(), answered.size(), failed, percentiles("connect", connected).c_str(),
              percentiles("answer", answered).c_str());
}

// Opens `count` connections that send nothing: the number that connected
// within `timeout`, their descriptors left open in `connections`.
size_t openSilent(const sockaddr_in& address, size_t count, std::chrono::milliseconds timeout,
                  std::vector<Connection>& connections) {
  connections.resize(count);
  const int poller = epoll_create1(EPOLL_CLOEXEC);
  if (poller < 0) {
    std::perror("epoll_create1");
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the client runs on one thread
    std::exit(1);
  }
  const auto start = Clock::now();
  size_t pending = 0;
  for (size_t i = 0; i < count; ++i) {
    auto& connection = connections[i];
    connection.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (connection.fd < 0 || (::connect(connection.fd, reinterpret_cast<const sockaddr*>(&address),
                                        sizeof address) != 0 &&
                              errno != EINPROGRESS)) {
      connection.failed = true;
      continue;
    }
    epoll_event event{};
    event.events = EPOLLOUT;
    event.data.u64 = i;
    if (epoll_ctl(poller, EPOLL_CTL_ADD, connection.fd, &event) != 0) {
      connection.failed = true;
      continue;
    }
    ++pending;
  }
  const auto deadline = start + timeout;
  std::vector<epoll_event> events(count > 0 ? count : 1);
  while (pending > 0 && Clock::now() < deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    const int ready = epoll_wait(poller, events.data(), static_cast<int>(events.size()),
                                 static_cast<int>(std::max<int64_t>(left, 1)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    for (int e = 0; e < ready; ++e) {
      auto& connection = connections[events[e].data.u64];
      int error = 0;
      socklen_t length = sizeof error;
      getsockopt(connection.fd, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0) {
        connection.failed = true;
      } else {
        connection.connectedUs = microsecondsSince(start);
      }
      epoll_ctl(poller, EPOLL_CTL_DEL, connection.fd, nullptr);
      --pending;
    }
  }
  ::close(poller);
  return static_cast<size_t>(
      std::count_if(connections.begin(), connections.end(),
                    [](const Connection& c) { return c.connectedUs.has_value(); }));
}

int usage() {
  std::fprintf(stderr,
               "usage: qn-bench-client capture ADDRESS PORT REQUEST_FILE\n"
               "       qn-bench-client burst ADDRESS PORT COUNT REQUEST_FILE TIMEOUT_MS\n"
               "       qn-bench-client hold ADDRESS PORT COUNT REQUEST_FILE READY_FILE SECONDS\n"
               "       qn-bench-client idle ADDRESS PORT COUNT READY_FILE SECONDS\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return usage();
  const std::string mode = argv[1];
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[3])));
  if (inet_pton(AF_INET, argv[2], &address.sin_addr) != 1) return usage();

  if (mode == "capture" && argc == 5) {
    const auto request = readFile(argv[4]);
    if (!request) return usage();
    auto connections = runBurst(address, 1, *request, std::chrono::seconds(10));
    const bool answered = answeredCount(connections) == 1;
    if (answered)
      std::fwrite(connections[0].received.data(), 1, connections[0].received.size(), stdout);
    closeAll(connections);
    return answered ? 0 : 1;
  }
  if (mode == "idle" && argc == 7) {
    const auto count = static_cast<size_t>(std::strtoul(argv[4], nullptr, 10));
    if (count == 0) return usage();
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    std::vector<Connection> connections;
    const size_t connected = openSilent(address, count, std::chrono::seconds(30), connections);
    {
      std::ofstream ready(argv[5]);
      ready << connected << "\n";
    }
    timespec limit{};
    limit.tv_sec = std::strtol(argv[6], nullptr, 10);
    while (sigtimedwait(&stop, nullptr, &limit) < 0 && errno == EINTR) {
    }
    closeAll(connections);
    return connected == count ? 0 : 1;
  }
  if ((mode == "burst" && argc == 7) || (mode == "hold" && argc == 8)) {
    const auto count = static_cast<size_t>(std::strtoul(argv[4], nullptr, 10));
    const auto request = readFile(argv[5]);
    if (!request || count == 0) return usage();
    // Blocked before the connections exist, so that a stop request during the
    // burst waits for sigtimedwait below instead of ending the process.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    const auto timeout =
        std::chrono::milliseconds(mode == "burst" ? std::strtol(argv[6], nullptr, 10) : 30'000);
    // A burst opens them all at once; idle connections are opened one after
    // the other, so that their figures do not depend on how the server copes
    // with a burst.
    std::vector<Connection> connections;
    if (mode == "burst") {
      connections = runBurst(address, count, *request, timeout);
    } else {
      for (size_t i = 0; i < count; ++i) {
        auto one = runBurst(address, 1, *request, timeout);
        connections.push_back(std::move(one.front()));
      }
    }
    const size_t answered = answeredCount(connections);
    report(connections);
    std::fflush(stdout);
    if (mode == "hold") {
      {
        std::ofstream ready(argv[6]);
        ready << answered << "\n";
      }
      timespec limit{};
      limit.tv_sec = std::strtol(argv[7], nullptr, 10);
      while (sigtimedwait(&stop, nullptr, &limit) < 0 && errno == EINTR) {
      }
    }
    closeAll(connections);
    return answered == count ? 0 : 1;
  }
  return usage();
}
