#include "QNTCPSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>
#include <thread>

#include "QNBuffer.h"
#include "QNConfig.h"
#include "QNDescriptors.h"
#include "QNIPAddress.h"
#include "QNLog.h"
#include "QNTCPSocketServerDelegate.h"

namespace {

constexpr int32_t kStateOpen = 1;
constexpr int32_t kStateClosed = 2;
constexpr int kListenBacklog = 5;
constexpr int32_t kDefaultConnectTimeout = 30;
// A single receive never needs a larger temporary block than a default buffer
// holds; a short receive is always allowed, so larger counts are only capped.
constexpr uint32_t kMaxReceiveBlock = 65536;

#if QN_HAVE_MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

std::string errorText(int error) {
  char text[256];
  // The GNU variant may return a static string instead of filling `text`.
  return strerror_r(error, text, sizeof text);
}

// How long the accept loop rests after a failure that would otherwise repeat
// at once, such as a full descriptor table: the pending connection stays
// queued and the listening socket stays readable, so retrying at once would
// only burn a processor until a descriptor frees up.
constexpr int kAcceptPauseMs = 100;
// The longest a waiting send rests before it tries again even when the socket
// has not reported room; a wake-up as soon as there is room comes first.
constexpr int kSendPauseMs = 100;

// Whether an accept failure concerns only the one connection it was about
// (which is gone from the queue), so that the next accept may follow at once.
bool acceptFailureIsTransient(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED ||
         error == EPROTO;
}

// Waits until `fd` shows `events`; 1 ready, 0 timed out, -1 failed. A negative
// timeout waits without limit. Interruptions resume with the time that is left.
int waitFor(int fd, short events, int64_t timeoutMs) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  while (true) {
    int wait = -1;
    if (timeoutMs >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      wait = left <= 0 ? 0 : static_cast<int>(left > INT_MAX ? INT_MAX : left);
    }
    pollfd entry{fd, events, 0};
    const int result = poll(&entry, 1, wait);
    if (result < 0 && errno == EINTR) continue;
    if (result <= 0) return result;
    return 1;
  }
}

// Rests until `fd` has room to send, at most kSendPauseMs; whatever the wait
// reports, the caller simply tries the send again.
void restUntilWritable(int fd) {
  pollfd entry{fd, POLLOUT, 0};
  [[maybe_unused]] const int ready = poll(&entry, 1, kSendPauseMs);
}

}  // namespace

// ---- creation -------------------------------------------------------------

QNTCPSocket::QNTCPSocket(Private) {}

QNTCPSocket::QNTCPSocket(Private, int32_t socket, int32_t port)
    : _socket(socket), _port(port), _socketState(kStateOpen) {}

std::shared_ptr<QNTCPSocket> QNTCPSocket::socket() {
  return std::make_shared<QNTCPSocket>(Private());
}

std::shared_ptr<QNTCPSocket> QNTCPSocket::socketWithExistingSocket(int32_t socket,
                                                                   std::shared_ptr<QNIPAddress>,
                                                                   int32_t port) {
  return std::make_shared<QNTCPSocket>(Private(), socket, port);
}

QNTCPSocket::~QNTCPSocket() {
  close();
  discardSocket();
  if (_wakeRead >= 0) ::close(_wakeRead);
  QNMutexLock lock(_wakeMutex);
  if (_wakeWrite >= 0) ::close(_wakeWrite);
}

bool QNTCPSocket::makeSocket() {
  // Connect and listen make a fresh descriptor; never leave an earlier one behind.
  close();
  discardSocket();
  const int fd = QNDescriptors::socket(AF_INET, SOCK_STREAM);
  if (fd < 0) return false;
  _socket = fd;
  return true;
}

void QNTCPSocket::discardSocket() {
  if (_socketState.load() == kStateOpen) return;
  const int fd = _socket.exchange(-1);
  if (fd >= 0) ::close(fd);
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
  bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0;
  if (!connected) {
    if (errno != EINPROGRESS) {
      discardSocket();
      return false;
    }
    if (waitFor(fd, POLLOUT, static_cast<int64_t>(timeout < 0 ? 0 : timeout) * 1000) != 1) {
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
    discardSocket();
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
    internalServeOnData(std::move(address), port, std::move(delegate));
    return;
  }
  auto self = shared_from_this();
  try {
    std::thread([self, address = std::move(address), port,
                 delegate = std::move(delegate)]() mutable {
      self->internalServeOnData(std::move(address), port, std::move(delegate));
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

// The analysis cannot see that _phaseChanged waits on _phaseMutex.
std::optional<int32_t> QNTCPSocket::waitUntilListening(std::chrono::milliseconds timeout)
    NO_THREAD_SAFETY_ANALYSIS {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  QNMutexLock lock(_phaseMutex);
  while (_phase == ServerPhase::Idle || _phase == ServerPhase::Starting) {
    if (!_phaseChanged.waitUntil(deadline) &&
        (_phase == ServerPhase::Idle || _phase == ServerPhase::Starting)) {
      return std::nullopt;
    }
  }
  if (_phase != ServerPhase::Listening) return std::nullopt;
  return _listeningPort;
}

bool QNTCPSocket::waitUntilServerEnded(std::chrono::milliseconds timeout)
    NO_THREAD_SAFETY_ANALYSIS {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  QNMutexLock lock(_phaseMutex);
  while (_phase != ServerPhase::Failed && _phase != ServerPhase::Ended) {
    if (!_phaseChanged.waitUntil(deadline) && _phase != ServerPhase::Failed &&
        _phase != ServerPhase::Ended) {
      return false;
    }
  }
  return true;
}

void QNTCPSocket::internalServeOnData(std::shared_ptr<QNIPAddress> address, int64_t port,
                                      std::shared_ptr<QNTCPSocketServerDelegate> delegate) {
  {
    QNMutexLock lock(_phaseMutex);
    // Two loops on one object would share one descriptor and one wake pipe.
    if (_phase != ServerPhase::Idle) return;
    _phase = ServerPhase::Starting;
  }
  {
    QNMutexLock lock(_activeSocketsMutex);
    _activeSockets = {};
  }
  if (!listenOnAddress(address, port)) {
    setServerPhase(ServerPhase::Failed);
    return;
  }
  int pipeEnds[2];
  if (!QNDescriptors::wakePipe(pipeEnds)) {
    close();
    setServerPhase(ServerPhase::Failed);
    return;
  }
  _wakeRead = pipeEnds[0];
  {
    QNMutexLock lock(_wakeMutex);
    _wakeWrite = pipeEnds[1];
  }
  setServerPhase(ServerPhase::Listening);

  const int listening = _socket.load();
  while (!_shutdown.load()) {
    pollfd entries[2] = {{listening, POLLIN, 0}, {_wakeRead, POLLIN, 0}};
    // A failed or interrupted wait, or a failed accept, is passed over; the
    // flag decides. Failures that would come straight back rest a moment on
    // the wake pipe alone, so a stop still ends the rest at once.
    const int ready = poll(entries, 2, -1);
    bool pause = false;
    if (ready > 0 && (entries[0].revents & POLLIN) != 0) {
      const int accepted = QNDescriptors::accept(listening);
      if (accepted >= 0) {
        serveConnection(accepted, delegate);
      } else {
        pause = !acceptFailureIsTransient(errno);
      }
    } else if (ready < 0) {
      pause = errno != EINTR;
    } else if (ready > 0) {
      pause = (entries[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    }
    if (pause && !_shutdown.load()) {
      pollfd wake{_wakeRead, POLLIN, 0};
      [[maybe_unused]] const int woken = poll(&wake, 1, kAcceptPauseMs);
    }
  }

  {
    QNMutexLock lock(_activeSocketsMutex);
    for (const int32_t fd : _activeSockets) ::close(fd);
    _activeSockets.clear();
  }
  close();
  {
    QNMutexLock lock(_wakeMutex);
    ::close(_wakeWrite);
    _wakeWrite = -1;
  }
  ::close(_wakeRead);
  _wakeRead = -1;
  setServerPhase(ServerPhase::Ended);
}

void QNTCPSocket::serveConnection(int descriptor,
                                  const std::shared_ptr<QNTCPSocketServerDelegate>& delegate) {
  auto connection = socketWithExistingSocket(descriptor, nullptr, 0);
  // Linux hands out accepted sockets in blocking mode whatever the listening
  // socket's mode, and every connection must start non-blocking.
  if (!delegate || !connection->setBlocking(false)) return;  // dropping it closes it
  try {
    std::thread([connection = std::move(connection), delegate]() mutable {
      delegate->clientConnected(std::move(connection));
    }).detach();
  } catch (const std::system_error&) {
    // No thread for it: the connection closes as it goes out of scope here.
  }
}

void QNTCPSocket::shutdownServer() {
  if (_shutdown.exchange(true)) return;
  QNMutexLock lock(_wakeMutex);
  if (_wakeWrite >= 0) {
    const char wake = 0;
    // The pipe is non-blocking and never read, so at most a full pipe fails
    // here, which still leaves the read end readable.
    [[maybe_unused]] const ssize_t written = ::write(_wakeWrite, &wake, 1);
  }
}

// ---- reading --------------------------------------------------------------

int64_t QNTCPSocket::readData(uint32_t count, void* toArray) {
  if (_socketState.load() != kStateOpen || toArray == nullptr) return -1;
  // A receive of zero bytes reports 0 like a closed peer; there is nothing to ask for.
  if (count == 0) return 0;
  ssize_t received;
  do {
    received = recv(_socket.load(), toArray, count, MSG_DONTWAIT);
  } while (received < 0 && errno == EINTR);
  if (received > 0) return received;
  if (received == 0) {
    close();
    return -1;
  }
  const int error = errno;
  if (error == EAGAIN || error == EWOULDBLOCK) return 0;
  QNLog::logf("Socket read error: %s", errorText(error).c_str());
  return -1;
}

int64_t QNTCPSocket::readData(uint32_t count, QNBuffer& toBuffer) {
  if (_socketState.load() != kStateOpen) return -1;
  std::vector<uint8_t> block(count < kMaxReceiveBlock ? count : kMaxReceiveBlock);
  const int64_t received = readData(static_cast<uint32_t>(block.size()), block.data());
  if (received > 0 && !toBuffer.writeRawData(block.data(), received)) {
    QNLog::log("Error: Socket data could not be written to buffer");
  }
  return received;
}

std::shared_ptr<QNBuffer> QNTCPSocket::readDataTerminatedBy(const void* terminator,
                                                            int32_t terminalLength,
                                                            int32_t timeout) {
  if (!isOpen()) return nullptr;
  auto buffer = QNBuffer::init();
  if (!buffer) return nullptr;
  const int64_t waitMs = timeout > 0 ? static_cast<int64_t>(timeout) * 1000 : -1;
  while (true) {
    if (waitFor(_socket.load(), POLLIN, waitMs) != 1) return nullptr;
    const int64_t received = readData(1, *buffer);
    if (received < 0) return nullptr;
    if (received > 0 && buffer->terminatedWithBytes(terminator, terminalLength)) return buffer;
  }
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

int64_t QNTCPSocket::sendRawData(const void* bytes, int32_t length, bool waitForAll) {
  if (bytes == nullptr || length <= 0) return 0;
  const auto* data = static_cast<const uint8_t*>(bytes);
  int64_t offset = 0;
  // A peer that stops reading fills the socket's buffers; a waiting send then
  // rests until there is room instead of retrying in a tight loop.
  bool full = false;
  do {
    if (full) restUntilWritable(_socket.load());
    const ssize_t sent =
        ::send(_socket.load(), data + offset, static_cast<size_t>(length - offset), kSendFlags);
    const int error = errno;
    full = sent < 0 && (error == EAGAIN || error == EWOULDBLOCK);
    if (sent >= 0) {
      offset += sent;
    } else if (!full && error != EINTR) {
      return -1;
    }
  } while (waitForAll && offset != length);
  return offset;
}

bool QNTCPSocket::sendString(std::string_view string) {
  if (string.size() > INT32_MAX) return false;
  const auto length = static_cast<int32_t>(string.size());
  return sendRawData(string.data(), length, true) == length;
}

int64_t QNTCPSocket::sendBuffer(QNBuffer& buffer, bool waitForAll) {
  const auto copy = buffer.rawData();
  if (!copy) return 0;
  const auto total = static_cast<int64_t>(copy->size());
  int64_t offset = 0;
  bool full = false;
  do {
    if (full) restUntilWritable(_socket.load());
    const ssize_t sent = ::send(_socket.load(), copy->data() + offset,
                                static_cast<size_t>(total - offset), kSendFlags);
    const int error = errno;
    full = sent < 0 && (error == EAGAIN || error == EWOULDBLOCK);
    if (sent > 0) {
      buffer.removeData(sent);
      offset += sent;
    } else if (sent < 0 && !full && error != EINTR) {
      QNLog::logf("Socket write error: %s", errorText(error).c_str());
      return -1;
    }
  } while (waitForAll && offset != total);
  return offset;
}

int64_t QNTCPSocket::sendBuffer(QNBuffer& buffer) { return sendBuffer(buffer, false); }

// ---- options and state ----------------------------------------------------

bool QNTCPSocket::setBlocking(bool blocking) {
  const int fd = _socket.load();
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  if (fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) != 0) return false;
  _nonBlocking = blocking;
  return true;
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
  const int fd = _socket.exchange(-1);
  if (fd >= 0) ::close(fd);
  {
    QNMutexLock lock(_hostMutex);
    _host.reset();
  }
  _port = 0;
}
