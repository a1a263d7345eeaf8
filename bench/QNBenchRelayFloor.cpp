// The floor a relayed call is measured against: the hops of a browser call
// that the daemon forwards to the GUI application and back, with no work in
// any of them. One thread per HTTP connection reads a request the way the
// reference server does (4 KiB at a time into a kept buffer, the header block
// and its Content-Length body), sends a 16-byte frame over one Unix-domain
// stream socket and sleeps on its own wake object. An echo peer, a second
// process as the GUI application is, sends every frame back as it came. One
// reader thread takes the echoed frames and wakes the thread each one names,
// directly, which then answers with one send of fixed reply bytes read from a
// file at start (scripts/bench captures the daemon's own reply to the same
// call, so both send the same bytes). No parsing beyond that, no logging, no
// limits: whatever a relayed call costs above this is the price of the code
// on the way.
//
//   qn-bench-relayfloor ADDRESS PORT REPLY_FILE [READY_FILE]
//
// READY_FILE is created once the socket listens and the echo peer runs. The
// server runs until it is signalled; the echo peer ends with it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr size_t kReadSize = 4096;
constexpr int kListenBacklog = 128;
// More than the largest connection count the benchmark opens; a connection
// past it is closed at once.
constexpr size_t kSlots = 4096;

// What goes to the echo peer and comes back: which connection is waiting, and
// for its how-manyth request (a stale frame would be a fault of the relay).
struct Frame {
  uint64_t slot;
  uint64_t sequence;
};
static_assert(sizeof(Frame) == 16);

// One per connection slot, never freed, so that the reader may wake a slot
// whose connection has just ended without touching freed memory.
struct Waiter {
  std::mutex lock;
  std::condition_variable woken;
  uint64_t answered = 0;  // the sequence of the last frame that came back
};

std::string gReply;
int gRelay = -1;  // this process's end of the Unix-domain socket
std::array<Waiter, kSlots> gWaiters;
std::mutex gSlotsLock;
std::vector<size_t> gFreeSlots;

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::_Exit(1);
}

bool sendAll(int fd, const char* data, size_t size) {
  size_t offset = 0;
  while (offset < size) {
    const ssize_t sent = ::send(fd, data + offset, size - offset, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    offset += static_cast<size_t>(sent);
  }
  return true;
}

// The body length a header block announces; 0 when it names none.
size_t contentLength(std::string_view head) {
  constexpr std::string_view kName = "\r\nContent-Length:";
  const auto at = head.find(kName);
  if (at == std::string_view::npos) return 0;
  return std::strtoul(head.data() + at + kName.size(), nullptr, 10);
}

// The GUI application's stand-in at its cheapest: every byte that arrives goes
// back as it came, so frames return whole and in order.
[[noreturn]] void echoPeer(int fd) {
  char chunk[kReadSize];
  for (;;) {
    const ssize_t received = ::recv(fd, chunk, sizeof chunk, 0);
    if (received < 0 && errno == EINTR) continue;
    if (received <= 0) std::_Exit(0);  // the relay has gone
    if (!sendAll(fd, chunk, static_cast<size_t>(received))) std::_Exit(0);
  }
}

// Reads what the echo peer sends back and wakes each frame's connection.
void readEchoes() {
  std::vector<char> pending;
  char chunk[kReadSize];
  for (;;) {
    const ssize_t received = ::recv(gRelay, chunk, sizeof chunk, 0);
    if (received < 0 && errno == EINTR) continue;
    if (received <= 0) {
      std::fprintf(stderr, "qn-bench-relayfloor: the echo peer has gone\n");
      std::_Exit(1);
    }
    pending.insert(pending.end(), chunk, chunk + received);
    size_t offset = 0;
    for (; pending.size() - offset >= sizeof(Frame); offset += sizeof(Frame)) {
      Frame frame;
      std::memcpy(&frame, pending.data() + offset, sizeof frame);
      if (frame.slot >= kSlots) {
        std::fprintf(stderr, "qn-bench-relayfloor: an echoed frame names no slot\n");
        std::_Exit(1);
      }
      Waiter& waiter = gWaiters[frame.slot];
      {
        const std::lock_guard<std::mutex> hold(waiter.lock);
        waiter.answered = frame.sequence;
      }
      waiter.woken.notify_one();
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(offset));
  }
}

bool takeSlot(size_t& slot) {
  const std::lock_guard<std::mutex> hold(gSlotsLock);
  if (gFreeSlots.empty()) return false;
  slot = gFreeSlots.back();
  gFreeSlots.pop_back();
  return true;
}

void giveSlot(size_t slot) {
  const std::lock_guard<std::mutex> hold(gSlotsLock);
  gFreeSlots.push_back(slot);
}

// One round trip through the echo peer for the request just read.
void relay(size_t slot, uint64_t sequence) {
  const Frame frame{slot, sequence};
  // One send of 16 bytes on a Unix-domain stream socket is one buffer in the
  // kernel: frames of concurrent senders never interleave.
  if (::send(gRelay, &frame, sizeof frame, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof frame))
    die("qn-bench-relayfloor: send to the echo peer");
  Waiter& waiter = gWaiters[slot];
  std::unique_lock<std::mutex> hold(waiter.lock);
  waiter.woken.wait(hold, [&] { return waiter.answered == sequence; });
}

void serveConnection(int fd) {
  size_t slot = 0;
  if (!takeSlot(slot)) {
    ::close(fd);
    return;
  }
  uint64_t sequence = 0;
  {
    // A slot's last connection may have left its sequence behind.
    const std::lock_guard<std::mutex> hold(gWaiters[slot].lock);
    sequence = gWaiters[slot].answered;
  }
  std::string pending;
  char chunk[kReadSize];
  for (;;) {
    const auto headEnd = pending.find("\r\n\r\n");
    if (headEnd != std::string::npos) {
      const size_t total =
          headEnd + 4 + contentLength(std::string_view(pending).substr(0, headEnd + 2));
      if (pending.size() >= total) {
        relay(slot, ++sequence);
        if (!sendAll(fd, gReply.data(), gReply.size())) break;
        pending.erase(0, total);
        continue;
      }
    }
    const ssize_t received = ::recv(fd, chunk, sizeof chunk, 0);
    if (received < 0 && errno == EINTR) continue;
    if (received <= 0) break;
    pending.append(chunk, static_cast<size_t>(received));
  }
  ::close(fd);
  giveSlot(slot);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    std::fprintf(stderr, "usage: qn-bench-relayfloor ADDRESS PORT REPLY_FILE [READY_FILE]\n");
    return 2;
  }
  std::ifstream replyFile(argv[3], std::ios::binary);
  gReply.assign(std::istreambuf_iterator<char>(replyFile), std::istreambuf_iterator<char>());
  if (!replyFile || gReply.empty()) {
    std::fprintf(stderr, "qn-bench-relayfloor: cannot read the reply from %s\n", argv[3]);
    return 1;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
  if (inet_pton(AF_INET, argv[1], &address.sin_addr) != 1) {
    std::fprintf(stderr, "qn-bench-relayfloor: not an IPv4 address: %s\n", argv[1]);
    return 2;
  }

  // The echo peer is forked before any thread exists.
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
    die("qn-bench-relayfloor: socketpair");
  const pid_t parent = ::getpid();
  const pid_t peer = ::fork();
  if (peer < 0) die("qn-bench-relayfloor: fork");
  if (peer == 0) {
    ::close(ends[0]);
    (void)::prctl(PR_SET_NAME, "relayfloor-echo");
    // Ends with the relay even if that is killed before the socket closes.
    (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) std::_Exit(0);
    echoPeer(ends[1]);
  }
  ::close(ends[1]);
  gRelay = ends[0];
  gFreeSlots.reserve(kSlots);
  for (size_t slot = kSlots; slot > 0; --slot) gFreeSlots.push_back(slot - 1);
  std::thread(readEchoes).detach();

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  if (listener < 0 || setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, kListenBacklog) != 0)
    die("qn-bench-relayfloor: listen");
  if (argc == 5) {
    std::ofstream ready(argv[4]);
    if (!ready) die("qn-bench-relayfloor: ready file");
  }
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      die("qn-bench-relayfloor: accept");
    }
    // As the daemon does for its connections: each reply leaves in one segment at once.
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread(serveConnection, fd).detach();
  }
}
