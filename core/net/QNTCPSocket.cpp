#include "QNTCPSocket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "QNBuffer.h"
#include "QNIPAddress.h"
#include "QNLog.h"
#include "QNSysCalls.h"
#include "QNTCPSocketServerDelegate.h"
#include "QNText.h"

namespace {

constexpr int32_t kStateOpen = 1;
constexpr int32_t kStateClosed = 2;
constexpr int32_t kDefaultConnectTimeout = 30;
// A single receive never needs a larger temporary block than a default buffer
// holds; a short receive is always allowed, so larger counts are only capped.
constexpr uint32_t kMaxReceiveBlock = 65536;
// Receives into a QNBuffer of up to this many bytes use a block on the stack.
constexpr uint32_t kStackReceiveBlock = 4096;
// A terminated read peeks at most this much at a time: a header block is far
// shorter, and the collecting storage then grows with the bytes that come,
// not with the limit.
constexpr size_t kPeekStep = 4096;

// A send never waits in the kernel, whatever mode a terminated read left the
// descriptor in: a full socket is waited for apart, with its own time limit.
constexpr int kSendFlags = MSG_DONTWAIT;

// Any local program may open connections and reset them as fast as it likes;
// each reset is a read error, and the log must not grow with them.
QNLogLimit gSocketErrorLines("Socket error");

void logSocketError(const char* what, int error) {
  QNLog::write(gSocketErrorLines, QNLogPriority::Info,
               std::string("Socket ") + what + " error: " + QNSysCalls::errorText(error));
}

// The longest a waiting send rests before it tries again even when the socket
// has not reported room; a wake-up as soon as there is room comes first.
constexpr std::chrono::milliseconds kSendPause{100};

bool setDescriptorBlocking(int fd, bool blocking) {
  return QNSysCalls::setBlocking(fd,
                                 blocking ? QNSysCalls::Blocking::Yes : QNSysCalls::Blocking::No);
}

}  // namespace

// ---- creation -------------------------------------------------------------

QNTCPSocket::QNTCPSocket(Private) {}

QNTCPSocket::QNTCPSocket(Private, QNUniqueFd socket, int32_t port)
    : _descriptor(std::move(socket)),
      _socket(_descriptor.get()),
      _port(port),
      _socketState(kStateOpen) {}

std::shared_ptr<QNTCPSocket> QNTCPSocket::socket() {
  return std::make_shared<QNTCPSocket>(Private());
}

std::shared_ptr<QNTCPSocket> QNTCPSocket::socketWithExistingSocket(
    int32_t socket, const std::shared_ptr<QNIPAddress>&, int32_t port) {
  return std::make_shared<QNTCPSocket>(Private(), QNUniqueFd(socket), port);
}

QNTCPSocket::~QNTCPSocket() { close(); }

bool QNTCPSocket::makeSocket() {
  // Connect and listen make a fresh descriptor; never leave an earlier one behind.
  close();
  discardSocket();
  QNUniqueFd fd(QNSysCalls::socket(AF_INET, SOCK_STREAM));
  if (!fd) return false;
  QNMutexLock lock(_descriptorMutex);
  _socket = fd.get();
  _descriptor = std::move(fd);
  return true;
}

void QNTCPSocket::discardSocket() {
  if (_socketState.load() == kStateOpen) return;
  QNMutexLock lock(_descriptorMutex);
  _socket = -1;
  _descriptor.reset();
}

// ---- client ---------------------------------------------------------------

bool QNTCPSocket::connectToHost(std::optional<std::string_view> host, int32_t port) {
  return connectToHost(host, port, kDefaultConnectTimeout);
}

bool QNTCPSocket::connectToHost(std::optional<std::string_view> host, int32_t port,
                                int32_t timeout) {
  if (!makeSocket()) return false;
  const bool modeSet = setBlocking(false);
  if (!host || !modeSet || host->empty() || host->find('\0') != std::string_view::npos ||
      port < 0 || port > 65535) {
    discardSocket();
    return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string name(*host);
  if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    discardSocket();
    return false;
  }
  sockaddr_in target{};
  std::memcpy(&target, found->ai_addr, sizeof target);
  freeaddrinfo(found);
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<uint16_t>(port));

  const int fd = _socket.load();
  bool connected =
      QNSysCalls::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0;
  if (!connected) {
    if (errno != EINPROGRESS) {
      discardSocket();
      return false;
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(timeout < 0 ? 0 : timeout);
    if (QNSysCalls::waitFor(fd, POLLOUT, deadline) != QNSysCalls::WaitResult::Ready) {
      discardSocket();
      return false;
    }
    int pending = 0;
    socklen_t pendingLength = sizeof pending;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &pendingLength) != 0 || pending != 0) {
      discardSocket();
      return false;
    }
  }
  {
    QNMutexLock lock(_hostMutex);
    _host = name;
  }
  _port = port;
  _socketState = kStateOpen;
  return true;
}

// ---- server ---------------------------------------------------------------

bool QNTCPSocket::listenOnAddress(const std::shared_ptr<QNIPAddress>& address, int64_t port) {
  if (!makeSocket()) return false;
  if (!setBlocking(false)) {
    discardSocket();
    return false;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  // Only IPv4 can be bound here. Reading the IPv4 position of another record
  // would bind whatever bytes lie there (all zeros for IPv6 text: every
  // interface), so any other address is refused, as is a port that does not fit.
  bool usable = port >= 0 && port <= 65535;
  if (address) {
    usable = usable && address->ipVersion() == 4;
    std::memcpy(&local.sin_addr,
                &reinterpret_cast<const sockaddr_in*>(address->getSockAddr())->sin_addr,
                sizeof local.sin_addr);
  }
  local.sin_port = htons(static_cast<uint16_t>(port));
  const int fd = _socket.load();
  // Address reuse lets a restarted server bind past connections of the previous
  // run that linger in TIME_WAIT; a second live listener still fails to bind.
  // Port sharing stays off so no other process can listen on the same port.
  const int one = 1;
  if (!usable || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      listen(fd, kListenBacklog) != 0) {
    // Kept for the caller, which reports why.
    const int error = usable ? errno : EINVAL;
    discardSocket();
    errno = error;
    return false;
  }
  sockaddr_in bound{};
  socklen_t boundLength = sizeof bound;
  int32_t actualPort = static_cast<int32_t>(port);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength) == 0)
    actualPort = ntohs(bound.sin_port);
  _port = actualPort;
  _socketState = kStateOpen;
  return true;
}

void QNTCPSocket::serveOnAddress(std::shared_ptr<QNIPAddress> address, int64_t port,
                                 std::shared_ptr<QNTCPSocketServerDelegate> delegate) {
  serveOnAddress(std::move(address), port, std::move(delegate), true);
}

void QNTCPSocket::serveOnAddress(std::shared_ptr<QNIPAddress> address, int64_t port,
                                 std::shared_ptr<QNTCPSocketServerDelegate> delegate,
                                 bool newThread) {
  if (!newThread) {
    internalServeOnData(address, port, std::move(delegate));
    return;
  }
  auto self = shared_from_this();
  try {
    std::thread([self, address = std::move(address), port,
                 delegate = std::move(delegate)]() mutable {
      self->internalServeOnData(address, port, std::move(delegate));
    }).detach();
  } catch (const std::system_error&) {
    QNMutexLock lock(_phaseMutex);
    if (_phase == ServerPhase::Idle) {
      _phase = ServerPhase::Failed;
      _phaseChanged.signalAll();
    }
  }
}

void QNTCPSocket::setServerPhase(ServerPhase phase) {
  QNMutexLock lock(_phaseMutex);
  _phase = phase;
  if (phase == ServerPhase::Listening) _listeningPort = _port.load();
  _phaseChanged.signalAll();
}

std::optional<int32_t> QNTCPSocket::waitUntilListening(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  QNMutexLock lock(_phaseMutex);
  while (_phase == ServerPhase::Idle || _phase == ServerPhase::Starting) {
    if (!_phaseChanged.waitUntil(_phaseMutex, deadline) &&
        (_phase == ServerPhase::Idle || _phase == ServerPhase::Starting)) {
      return std::nullopt;
    }
  }
  if (_phase != ServerPhase::Listening) return std::nullopt;
  return _listeningPort;
}

bool QNTCPSocket::waitUntilServerEnded(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  QNMutexLock lock(_phaseMutex);
  while (_phase != ServerPhase::Failed && _phase != ServerPhase::Ended) {
    if (!_phaseChanged.waitUntil(_phaseMutex, deadline) && _phase != ServerPhase::Failed &&
        _phase != ServerPhase::Ended) {
      return false;
    }
  }
  return true;
}

namespace {

// The accept loop asks the delegate these while descriptors may have run out:
// it rests on EMFILE and asks again. A sanitizer's check of a virtual call's
// object type needs a pipe of its own when its cache of checked types misses,
// and with no descriptor left it reports a sound delegate as invalid. The
// check stays on every other call of the delegate.
__attribute__((no_sanitize("vptr"))) bool delegateReady(QNTCPSocketServerDelegate& delegate) {
  return delegate.readyToAccept();
}

__attribute__((no_sanitize("vptr"))) bool delegateAdmits(QNTCPSocketServerDelegate& delegate,
                                                         int descriptor,
                                                         std::shared_ptr<void>& keep) {
  return delegate.admitConnection(descriptor, keep);
}

__attribute__((no_sanitize("vptr"))) bool delegateServesWithoutThreads(
    QNTCPSocketServerDelegate& delegate) {
  return delegate.servesWithoutThreads();
}

__attribute__((no_sanitize("vptr"))) void delegateTakes(QNTCPSocketServerDelegate& delegate,
                                                        std::shared_ptr<QNTCPSocket> client,
                                                        std::shared_ptr<void> keep) {
  delegate.clientAccepted(std::move(client), std::move(keep));
}

}  // namespace

void QNTCPSocket::internalServeOnData(const std::shared_ptr<QNIPAddress>& address, int64_t port,
                                      std::shared_ptr<QNTCPSocketServerDelegate> delegate) {
  {
    QNMutexLock lock(_phaseMutex);
    // Two loops on one object would share one descriptor and one wake pipe.
    if (_phase != ServerPhase::Idle) return;
    _phase = ServerPhase::Starting;
  }
  const std::string endpoint =
      (address ? address->address().value_or("") : std::string("0.0.0.0")) + ":";
  const auto cannotListen = [&endpoint, port](int error) {
    const std::string where = endpoint + std::to_string(port);
    QNLog::write(QNLogPriority::Warning,
                 "Cannot listen on " + where + ": " + QNSysCalls::errorText(error),
                 {{"ENDPOINT", where}, {"ERRNO", std::to_string(error)}});
  };
  if (!listenOnAddress(address, port)) {
    cannotListen(errno);
    setServerPhase(ServerPhase::Failed);
    return;
  }
  if (!_acceptLoop.makeWakePipe()) {
    cannotListen(errno);
    close();
    setServerPhase(ServerPhase::Failed);
    return;
  }
  const std::string listening = endpoint + std::to_string(_port.load());
  QNLog::write(QNLogPriority::Info, "Listening on " + listening, {{"ENDPOINT", listening}});
  setServerPhase(ServerPhase::Listening);

  const bool withoutThreads = delegate && delegateServesWithoutThreads(*delegate);
  const auto admit = [&delegate, withoutThreads](QNUniqueFd& accepted) {
    // Linux hands out accepted sockets in blocking mode whatever the listening
    // socket's mode, and every connection must start non-blocking.
    std::shared_ptr<void> keep;
    if (!delegate || !setDescriptorBlocking(accepted.get(), false) ||
        !delegateAdmits(*delegate, accepted.get(), keep))
      return QNAcceptLoop::Connection();
    const auto wrap = [](QNUniqueFd descriptor) {
      auto client = std::make_shared<QNTCPSocket>(Private(), std::move(descriptor), 0);
      // A reply leaves as soon as it is written, also right behind an earlier
      // one the peer has not acknowledged yet (pipelined requests): Nagle's
      // wait for that acknowledgement would meet the peer's delayed one, some
      // 40 ms for every reply after the first.
      client->setNoDelay();
      return client;
    };
    if (withoutThreads) {
      delegateTakes(*delegate, wrap(std::move(accepted)), std::move(keep));
      return QNAcceptLoop::Connection();
    }
    return QNAcceptLoop::Connection(
        [delegate, keep = std::move(keep), wrap](QNUniqueFd descriptor) {
          delegate->clientConnected(wrap(std::move(descriptor)));
        });
  };
  _acceptLoop.run(_socket.load(), admit,
                  [&delegate] { return !delegate || delegateReady(*delegate); });

  close();
  setServerPhase(ServerPhase::Ended);
}

void QNTCPSocket::shutdownServer() { _acceptLoop.stop(); }

// ---- reading --------------------------------------------------------------

int64_t QNTCPSocket::receive(void* into, size_t count, int flags) {
  if (!_unread.empty()) {
    const size_t given = std::min(count, _unread.size());
    std::memcpy(into, _unread.data(), given);
    if ((flags & MSG_PEEK) == 0) _unread.erase(0, given);
    return static_cast<int64_t>(given);
  }
  const ssize_t received = QNSysCalls::receive(_socket.load(), into, count, flags | MSG_DONTWAIT);
  if (received > 0) return received;
  if (received == 0) {
    close();
    return -1;
  }
  const int error = errno;
  if (error == EAGAIN || error == EWOULDBLOCK) return 0;
  logSocketError("read", error);
  return -1;
}

void QNTCPSocket::unread(std::string_view bytes) { _unread.insert(0, bytes); }

int64_t QNTCPSocket::readData(uint32_t count, void* toArray) {
  if (_socketState.load() != kStateOpen || toArray == nullptr) return -1;
  // A receive of zero bytes reports 0 like a closed peer; there is nothing to ask for.
  if (count == 0) return 0;
  return receive(toArray, count, 0);
}

bool QNTCPSocket::waitForReadable(std::chrono::steady_clock::time_point deadline) {
  if (_socketState.load() != kStateOpen) return false;
  if (!_unread.empty()) return true;
  return QNSysCalls::waitFor(_socket.load(), POLLIN, deadline) == QNSysCalls::WaitResult::Ready;
}

int64_t QNTCPSocket::readData(uint32_t count, QNBuffer& toBuffer) {
  if (_socketState.load() != kStateOpen) return -1;
  uint8_t small[kStackReceiveBlock];
  std::vector<uint8_t> large;
  uint8_t* block = small;
  if (count > kStackReceiveBlock) {
    large.resize(count < kMaxReceiveBlock ? count : kMaxReceiveBlock);
    block = large.data();
  }
  const int64_t received = readData(count < kMaxReceiveBlock ? count : kMaxReceiveBlock, block);
  if (received > 0 && !toBuffer.writeRawData(block, received)) {
    QNLog::log("Error: Socket data could not be written to buffer");
  }
  return received;
}

bool QNTCPSocket::readTerminated(std::string_view terminator, const TerminatedReadLimits& limits,
                                 std::string& collected) {
  return readTerminated(terminator.data(), terminator.size(), limits, collected);
}

bool QNTCPSocket::readTerminated(const char* terminator, size_t terminatorLength,
                                 const TerminatedReadLimits& limits, std::string& collected) {
  collected.clear();
  if (!isOpen()) return false;
  const std::string_view wanted(terminator == nullptr ? "" : terminator,
                                terminator == nullptr ? 0 : terminatorLength);
  auto readEnd = QNSysCalls::kNoDeadline;
  std::shared_ptr<QNBuffer> refusing;  // takes what comes past the limit
  for (;;) {
    auto until = limits.silence.count() > 0 ? std::chrono::steady_clock::now() + limits.silence
                                            : QNSysCalls::kNoDeadline;
    if (readEnd < until) until = readEnd;

    const size_t start = collected.size();
    if (start >= limits.limit) {
      if (!waitForReadable(until)) return false;
      if (!refusing) refusing = QNBuffer::initWithSize(0);
      if (!refusing || readData(kStackReceiveBlock, *refusing) < 0) return false;
      continue;
    }
    const size_t step = std::min(limits.limit - start, kPeekStep);
    // Peeked into a block on the stack, then appended: the collecting
    // storage is not filled ahead of every peek.
    char block[kPeekStep];
    // The wait is a readiness wait, not a blocking receive with a receive
    // timeout: the descriptor stays non-blocking, as its owner set it.
    const int64_t peeked = waitForReadable(until) ? receive(block, step, MSG_PEEK) : kPeekTimedOut;
    if (peeked <= 0) {
      if (peeked < 0) return false;
      continue;  // the readiness was not for data after all
    }
    collected.append(block, static_cast<size_t>(peeked));
    // Through the terminator's end when it is there, counting the tail already
    // collected, in which a terminator may have begun; else all that was peeked.
    size_t take = static_cast<size_t>(peeked);
    size_t through = take;  // how much of `take` belongs to the terminated bytes
    bool complete = false;
    if (terminator != nullptr) {
      if (wanted.empty()) {
        take = 1;
        complete = true;
      } else {
        const size_t from = start >= wanted.size() - 1 ? start - (wanted.size() - 1) : 0;
        const size_t at =
            QNText::find(std::string_view(collected.data(), start + take), wanted, from);
        if (at != std::string_view::npos) {
          take = at + wanted.size() - start;
          complete = true;
        }
      }
      through = take;
      if (complete && limits.alsoTake) {
        const size_t more = limits.alsoTake(std::string_view(collected.data(), start + take));
        take += std::min(more, static_cast<size_t>(peeked) - take);
      }
    }
    const int64_t received = receive(collected.data() + start, take, 0);
    collected.resize(start + static_cast<size_t>(received > 0 ? received : 0));
    if (received < 0) return false;
    if (received > 0 && start == 0) {
      const auto now = std::chrono::steady_clock::now();
      if (limits.onFirstByte) limits.onFirstByte(now);
      if (limits.whole.count() > 0) readEnd = now + limits.whole;
    }
    // A short receive leaves the rest of the peeked bytes for the next round.
    if (complete && static_cast<size_t>(received) >= through) return true;
    if (limits.endAtLimit && collected.size() >= limits.limit) return false;
  }
}

std::shared_ptr<QNBuffer> QNTCPSocket::readDataTerminatedBy(const void* terminator,
                                                            int32_t terminalLength,
                                                            int32_t timeout) {
  if (!isOpen()) return nullptr;
  auto buffer = QNBuffer::init();
  if (!buffer) return nullptr;
  TerminatedReadLimits limits;
  if (timeout > 0) limits.silence = std::chrono::seconds(timeout);
  limits.limit = static_cast<size_t>(buffer->availableLength());
  std::string collected;
  if (!readTerminated(static_cast<const char*>(terminator),
                      terminalLength > 0 ? static_cast<size_t>(terminalLength) : 0, limits,
                      collected) ||
      !buffer->writeRawData(collected.data(), static_cast<int64_t>(collected.size()))) {
    return nullptr;
  }
  return buffer;
}

std::shared_ptr<QNBuffer> QNTCPSocket::readDataTerminatedByString(std::string_view terminator,
                                                                  int32_t timeout) {
  if (terminator.size() > INT32_MAX) return nullptr;
  return readDataTerminatedBy(terminator.data(), static_cast<int32_t>(terminator.size()), timeout);
}

std::optional<std::string> QNTCPSocket::readStringTerminatedBy(std::string_view terminator,
                                                               int32_t timeout) {
  const auto buffer = readDataTerminatedByString(terminator, timeout);
  if (!buffer) return std::nullopt;
  return buffer->readString();
}

std::optional<std::string> QNTCPSocket::readLineWithTimeout(int32_t timeout) {
  return readStringTerminatedBy("\n", timeout);
}

// ---- writing --------------------------------------------------------------

QNTCPSocket::SendOutcome QNTCPSocket::sendBytes(const uint8_t* data, size_t size, bool waitForAll,
                                                std::chrono::milliseconds stall,
                                                const std::function<void(bool)>* onFull) {
  bool reportedFull = false;
  const auto report = [onFull, &reportedFull](bool full) {
    if (onFull == nullptr || !*onFull || full == reportedFull) return;
    reportedFull = full;
    (*onFull)(full);
  };
  const SendOutcome outcome = sendBytesReporting(data, size, waitForAll, stall, report);
  report(false);
  return outcome;
}

template <typename Report>
QNTCPSocket::SendOutcome QNTCPSocket::sendBytesReporting(const uint8_t* data, size_t size,
                                                         bool waitForAll,
                                                         std::chrono::milliseconds stall,
                                                         const Report& report) {
  size_t offset = 0;
  // A peer that stops reading fills the socket's buffers; a waiting send then
  // rests until there is room instead of retrying in a tight loop. The clock
  // is read only then: a send that goes out at once (nearly every one) needs
  // no time. The last progress is when a full socket was first found after
  // bytes went out, a moment after they did.
  bool full = false;
  bool progressed = true;  // the start counts as progress
  std::chrono::steady_clock::time_point progress;
  do {
    if (full) {
      const auto now = std::chrono::steady_clock::now();
      if (progressed) progress = now;
      progressed = false;
      auto until = now + kSendPause;
      if (stall.count() > 0) {
        if (now - progress >= stall) return {static_cast<int64_t>(offset), ETIMEDOUT};
        until = std::min(until, progress + stall);
      }
      // Whatever the wait reports, the send is simply tried again.
      (void)QNSysCalls::waitFor(_socket.load(), POLLOUT, until);
    }
    const ssize_t sent = QNSysCalls::send(_socket.load(), data + offset, size - offset, kSendFlags);
    const int error = errno;
    full = sent < 0 && (error == EAGAIN || error == EWOULDBLOCK);
    report(full);
    if (sent > 0) progressed = true;
    if (sent >= 0) {
      offset += static_cast<size_t>(sent);
    } else if (!full) {
      return {static_cast<int64_t>(offset), error};
    }
  } while (waitForAll && offset != size);
  return {static_cast<int64_t>(offset), 0};
}

int64_t QNTCPSocket::sendRawData(const void* bytes, int32_t length, bool waitForAll) {
  if (bytes == nullptr || length <= 0) return 0;
  const SendOutcome outcome =
      sendBytes(static_cast<const uint8_t*>(bytes), static_cast<size_t>(length), waitForAll);
  return outcome.error != 0 ? -1 : outcome.sent;
}

bool QNTCPSocket::sendString(std::string_view string) {
  if (string.size() > INT32_MAX) return false;
  const auto length = static_cast<int32_t>(string.size());
  return sendRawData(string.data(), length, true) == length;
}

bool QNTCPSocket::sendString(std::string_view string, std::chrono::milliseconds stall) {
  const SendOutcome outcome =
      sendBytes(reinterpret_cast<const uint8_t*>(string.data()), string.size(), true, stall);
  return outcome.error == 0 && static_cast<size_t>(outcome.sent) == string.size();
}

bool QNTCPSocket::sendString(std::string_view string, std::chrono::milliseconds stall,
                             const std::function<void(bool)>& onFull) {
  const SendOutcome outcome = sendBytes(reinterpret_cast<const uint8_t*>(string.data()),
                                        string.size(), true, stall, &onFull);
  return outcome.error == 0 && static_cast<size_t>(outcome.sent) == string.size();
}

int64_t QNTCPSocket::sendBuffer(QNBuffer& buffer, bool waitForAll) {
  const auto copy = buffer.rawData();
  if (!copy) return 0;
  const SendOutcome outcome = sendBytes(copy->data(), copy->size(), waitForAll);
  // What went out leaves the buffer, also when a later send failed.
  if (outcome.sent > 0) buffer.removeData(outcome.sent);
  if (outcome.error != 0) {
    logSocketError("write", outcome.error);
    return -1;
  }
  return outcome.sent;
}

int64_t QNTCPSocket::sendBuffer(QNBuffer& buffer) { return sendBuffer(buffer, false); }

// ---- options and state ----------------------------------------------------

bool QNTCPSocket::setBlocking(bool blocking) {
  return setDescriptorBlocking(_socket.load(), blocking);
}

void QNTCPSocket::setNoDelay() {
  const int one = 1;
  [[maybe_unused]] const int ignored =
      setsockopt(_socket.load(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

std::optional<std::string> QNTCPSocket::remoteHost() const {
  QNMutexLock lock(_hostMutex);
  return _host;
}

bool QNTCPSocket::isOpen() { return _socketState.load() == kStateOpen; }

void QNTCPSocket::close() {
  int32_t expected = kStateOpen;
  if (!_socketState.compare_exchange_strong(expected, kStateClosed)) return;
  // The number is forgotten so that a later send cannot reach a descriptor
  // that the process has since opened under the same number.
  {
    QNMutexLock lock(_descriptorMutex);
    _socket = -1;
    _descriptor.reset();
  }
  {
    QNMutexLock lock(_hostMutex);
    _host.reset();
  }
  _port = 0;
}

void QNTCPSocket::interrupt() {
  QNMutexLock lock(_descriptorMutex);
  if (_descriptor) ::shutdown(_descriptor.get(), SHUT_RDWR);
}
