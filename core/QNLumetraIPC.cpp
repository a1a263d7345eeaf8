#include "QNLumetraIPC.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string_view>
#include <system_error>
#include <thread>

#include "QNAcceptLoop.h"
#include "QNConfig.h"
#include "QNDescriptors.h"
#include "QNLaunchSockets.h"
#include "QNLog.h"
#include "QNUniqueFd.h"

using nlohmann::json;

namespace {

constexpr std::size_t kHeaderSize = 5;
// Answers held back for one send while more commands are waiting: at most this much.
constexpr std::size_t kAnswerBatchBytes = 16 * 1024;

// Refused IPC clients: any local account can connect as often as it likes.
QNLogLimit gRefusedPeerLines("Refused IPC client");
// Commands the delegate refuses: an admitted peer may send them as fast as it likes.
QNLogLimit gInvalidCommandLines("Invalid command");

// The moment a wait that starts now and lasts `timeout` ends. A timeout too long
// for the clock (milliseconds::max() for "as long as it takes") is cut to a
// century instead of overflowing; a negative one ends at once.
std::chrono::steady_clock::time_point deadlineAfter(std::chrono::milliseconds timeout) {
  constexpr std::chrono::milliseconds kLongest = std::chrono::hours(24 * 365 * 100);
  return std::chrono::steady_clock::now() +
         std::clamp(timeout, std::chrono::milliseconds::zero(), kLongest);
}

int sendFlags() {
#if QN_HAVE_MSG_NOSIGNAL
  return MSG_NOSIGNAL;
#else
  return 0;
#endif
}

// Sends all of `data` in pieces of at most kPieceSize bytes, giving up at
// `deadline`. The connection stays in blocking mode for its receive loop, so
// each piece is sent without waiting and the wait for room is a poll: a peer
// that stops reading holds its own connection's senders until the deadline,
// and nobody else.
enum class SendResult { Sent, Failed, TimedOut };

SendResult sendAll(int fd, const char* data, std::size_t size,
                   std::chrono::steady_clock::time_point deadline) {
  using Result = SendResult;
  while (size > 0) {
    const std::size_t piece = std::min(size, QNLumetraIPC::kPieceSize);
    const ssize_t sent = ::send(fd, data, piece, sendFlags() | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Result::Failed;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Result::TimedOut;
      pollfd entry{fd, POLLOUT, 0};
      const int ready =
          ::poll(&entry, 1, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)));
      if (ready < 0 && errno != EINTR) return Result::Failed;
      continue;
    }
    if (sent == 0) return Result::Failed;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return Result::Sent;
}

ssize_t receiveSome(int fd, void* buffer, std::size_t size) {
  for (;;) {
    const ssize_t received = ::recv(fd, buffer, size, 0);
    if (received < 0 && errno == EINTR) continue;
    return received;
  }
}

// Waits until `fd` has something to read (data, its end or an error); false
// after `silence` without any.
bool readableWithin(int fd, std::chrono::milliseconds silence) {
  const auto deadline = deadlineAfter(silence);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{fd, POLLIN, 0};
    const int ready =
        ::poll(&entry, 1, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;  // the receive reports the error
  }
}

// Appends exactly `size` more bytes to `into`, received in pieces of at most
// kPieceSize, each within `silence` of the one before; false at the end of the
// stream, on an error or after such a silence. The string grows with what
// arrives, so a length that is announced and never sent costs nothing. Bytes
// already there are taken without a wait, so a frame that has arrived costs
// its receives and nothing more.
bool receiveExactly(int fd, std::string& into, std::size_t size,
                    std::chrono::milliseconds silence) {
  while (size > 0) {
    const std::size_t piece = std::min(size, QNLumetraIPC::kPieceSize);
    const std::size_t had = into.size();
    into.resize(had + piece);
    const ssize_t received = ::recv(fd, into.data() + had, piece, MSG_DONTWAIT);
    into.resize(had + static_cast<std::size_t>(std::max<ssize_t>(received, 0)));
    if (received > 0) {
      size -= static_cast<std::size_t>(received);
      continue;
    }
    if (received == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (!readableWithin(fd, silence)) return false;
  }
  return true;
}

// Whether the arrays and objects of a JSON text nest at most `limit` deep. Only
// brackets outside strings count; the parser judges everything else.
bool nestingWithin(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// A payload's envelope; none for bad JSON or a top level that is not an object.
std::optional<json> decodeEnvelope(std::string_view payload) {
  if (!nestingWithin(payload, QNLumetraIPC::kMaxJsonDepth)) return std::nullopt;
  json message = json::parse(payload.begin(), payload.end(), nullptr, false);
  if (message.is_discarded() || !message.is_object()) return std::nullopt;
  return message;
}

// Appends `text` as a JSON string, in the library's own writing. Printable
// ASCII without quotes or backslashes (every command name and message number)
// needs no escape and goes as it is; anything else goes through the library,
// which escapes it and throws for text that is not UTF-8.
void appendJSONString(std::string& out, const std::string& text) {
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x7f && byte != '"' && byte != '\\';
  });
  if (!plain) {
    out += json(text).dump();
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

// What a message's data sends as its content: none and JSON null are the
// empty object. Whatever else is not an object cannot be sent.
const json& contentOf(const std::optional<json>& data) {
  static const json kEmpty = json::object();
  return data && !data->is_null() ? *data : kEmpty;
}

// A received message counts only with these three keys of these types.
bool envelopeCounts(const json& message) {
  const auto command = message.find("command");
  const auto messageId = message.find("messageid");
  const auto content = message.find("content");
  return command != message.end() && command->is_string() && messageId != message.end() &&
         messageId->is_string() && content != message.end() && content->is_object();
}

// The frames of one connection's receive loop. Each receive takes whatever has
// arrived (up to kPieceSize bytes), so frames that come in together cost one
// system call between them instead of three each. A wait for data is a poll
// for input rather than a blocking receive: a thread asleep in a receive is
// also woken each time the peer takes in what this end sent (the socket's
// room to write changed), and such a wake-up does nothing but cost both ends.
// The buffer holds at most one frame plus one piece, and grows with the bytes
// that arrived, never with the length a header announces.
class FrameReader {
 public:
  explicit FrameReader(int fd) : _fd(fd) {}

  // The next frame's payload; nothing at the end of the stream, on an error, on
  // a zero or oversized length, or after `silence` without a byte once the
  // frame has begun. Before a frame the wait is unbounded.
  std::optional<std::string_view> next(std::chrono::milliseconds silence) {
    if (_start == _buffer.size()) {
      _buffer.clear();
      _start = 0;
    }
    while (buffered() < kHeaderSize) {
      if (!receive(buffered() > 0 ? std::optional(silence) : std::nullopt)) return std::nullopt;
    }
    std::uint32_t length;
    std::memcpy(&length, _buffer.data() + _start + 1, sizeof length);
    if (length == 0 || length > QNLumetraIPC::kMaxFrameSize) return std::nullopt;
    while (buffered() < kHeaderSize + length) {
      if (!receive(silence)) return std::nullopt;
    }
    const std::string_view payload(_buffer.data() + _start + kHeaderSize, length);
    _start += kHeaderSize + length;
    return payload;
  }

  // Whether the next frame is here in full, so that next() needs no system call.
  [[nodiscard]] bool hasWholeFrame() const {
    if (buffered() < kHeaderSize) return false;
    std::uint32_t length;
    std::memcpy(&length, _buffer.data() + _start + 1, sizeof length);
    return buffered() >= kHeaderSize + length;
  }

 private:
  std::size_t buffered() const { return _buffer.size() - _start; }

  // Appends what has arrived, waiting for it when nothing has: for at most
  // `silence`, or as long as it takes without one. The view next() returned
  // last is invalid afterwards.
  bool receive(std::optional<std::chrono::milliseconds> silence) {
    if (_start > 0) {
      _buffer.erase(0, _start);
      _start = 0;
    }
    const std::size_t had = _buffer.size();
    _buffer.resize(had + QNLumetraIPC::kPieceSize);
    // A receive that came back short emptied the socket: the next one would
    // only say so, so the wait comes first.
    bool waitFirst = _emptied;
    for (;;) {
      if (waitFirst && !waitForInput(silence)) break;
      waitFirst = true;
      const ssize_t received =
          ::recv(_fd, _buffer.data() + had, QNLumetraIPC::kPieceSize, MSG_DONTWAIT);
      if (received > 0) {
        _emptied = static_cast<std::size_t>(received) < QNLumetraIPC::kPieceSize;
        _buffer.resize(had + static_cast<std::size_t>(received));
        return true;
      }
      if (received < 0 && errno == EINTR) {
        waitFirst = false;
        continue;
      }
      if (received == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
    }
    _buffer.resize(had);
    return false;
  }

  // False after `silence` without input, or when the wait itself fails.
  bool waitForInput(std::optional<std::chrono::milliseconds> silence) const {
    if (silence) return readableWithin(_fd, *silence);
    pollfd entry{_fd, POLLIN, 0};
    return ::poll(&entry, 1, -1) >= 0 || errno == EINTR;
  }

  const int _fd;
  std::string _buffer;
  std::size_t _start = 0;  // where the next frame begins in _buffer
  bool _emptied = false;   // the last receive took everything there was
};

}  // namespace

// ---------------------------------------------------------------- creation

std::shared_ptr<QNLumetraIPC> QNLumetraIPC::ipc() {
  return ipcWithSocketPath(kDefaultSocketPath, true);
}

std::shared_ptr<QNLumetraIPC> QNLumetraIPC::ipcWithSocketPath(const std::string& path,
                                                              bool useLaunchdSocket) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
  return std::shared_ptr<QNLumetraIPC>(new QNLumetraIPC(path, useLaunchdSocket));
}

QNLumetraIPC::QNLumetraIPC(std::string path, bool useLaunchdSocket)
    : _path(std::move(path)), _useLaunchdSocket(useLaunchdSocket) {}

// Nothing runs any more (every thread holds a reference); the members close
// what is left.
QNLumetraIPC::~QNLumetraIPC() = default;

// ---------------------------------------------------------------- settings

std::shared_ptr<QNLumetraIPCDelegate> QNLumetraIPC::delegate() const {
  QNMutexLock lock(_settingsLock);
  return _delegate.lock();
}

void QNLumetraIPC::setDelegate(std::weak_ptr<QNLumetraIPCDelegate> delegate) {
  QNMutexLock lock(_settingsLock);
  _delegate = std::move(delegate);
}

void QNLumetraIPC::setPeerFilter(PeerFilter filter) {
  QNMutexLock lock(_settingsLock);
  _peerFilter = std::move(filter);
}

void QNLumetraIPC::setReplyTimeout(std::chrono::milliseconds timeout) {
  QNMutexLock lock(_settingsLock);
  _replyTimeout = timeout;
}

std::chrono::milliseconds QNLumetraIPC::replyTimeout() const {
  QNMutexLock lock(_settingsLock);
  return _replyTimeout;
}

void QNLumetraIPC::setSendTimeout(std::chrono::milliseconds timeout) {
  QNMutexLock lock(_settingsLock);
  _sendTimeout = timeout;
}

std::chrono::milliseconds QNLumetraIPC::sendTimeout() const {
  QNMutexLock lock(_settingsLock);
  return _sendTimeout;
}

std::shared_ptr<QNLumetraIPC> QNLumetraIPC::selfReference() const {
  QNMutexLock lock(_selfLock);
  return _selfReference;
}

void QNLumetraIPC::setSelfReference(std::shared_ptr<QNLumetraIPC> reference) {
  std::shared_ptr<QNLumetraIPC> previous;
  {
    QNMutexLock lock(_selfLock);
    previous = std::exchange(_selfReference, std::move(reference));
  }
  // `previous` may be the last reference: it goes only after the lock is released.
}

void QNLumetraIPC::setLastMessageIdForTesting(std::int32_t lastMessageId) {
  QNMutexLock lock(_numberLock);
  _lastMessageId = lastMessageId;
}

void QNLumetraIPC::threadStarted() {
  QNMutexLock lock(_threadsLock);
  ++_runningThreads;
}

void QNLumetraIPC::threadFinished() {
  QNMutexLock lock(_threadsLock);
  if (--_runningThreads == 0) _threadsIdle.signalAll();
}

bool QNLumetraIPC::waitForThreads(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  QNMutexLock lock(_threadsLock);
  while (_runningThreads > 0) {
    if (!_threadsIdle.waitUntil(_threadsLock, deadline)) return _runningThreads == 0;
  }
  return true;
}

// ---------------------------------------------------------------- sending

std::int32_t QNLumetraIPC::nextMessageId() {
  QNMutexLock lock(_numberLock);
  _lastMessageId =
      _lastMessageId == std::numeric_limits<std::int32_t>::max() ? 0 : _lastMessageId + 1;
  return _lastMessageId;
}

std::shared_ptr<QNLumetraIPC::Connection> QNLumetraIPC::registeredConnection(int socket) {
  QNMutexLock lock(_connectionsLock);
  for (const auto& connection : _connections) {
    if (connection->descriptor.get() == socket) return connection;
  }
  return nullptr;
}

std::vector<std::shared_ptr<QNLumetraIPC::Connection>> QNLumetraIPC::registeredConnections() {
  QNMutexLock lock(_connectionsLock);
  return _connections;
}

std::optional<json> QNLumetraIPC::sendMessage(const std::string& command,
                                              const std::optional<json>& data,
                                              const std::optional<std::string>& replyId,
                                              bool getReply, int socket) {
  const json& content = contentOf(data);
  if (!content.is_object()) return std::nullopt;
  std::shared_ptr<Connection> connection;
  if (_mode.load() == 0) {
    // A server speaks only to its registered clients.
    connection = registeredConnection(socket);
    if (!connection) return std::nullopt;
  }
  return send(command, content, replyId, getReply, socket, connection);
}

std::optional<std::string> QNLumetraIPC::frameFor(const std::string& command, const json& content,
                                                  const std::optional<std::string>& replyId,
                                                  std::string& messageId) {
  messageId = std::to_string(nextMessageId());
  // The envelope's text, written key by key in the order the library keeps
  // them (sorted): the same bytes as dumping an envelope object, without
  // building one for every frame.
  std::string frame(kHeaderSize, '\0');
  try {
    frame += R"({"command":)";
    appendJSONString(frame, command);
    frame += R"(,"content":)";
    frame += content.dump();
    frame += R"(,"messageid":)";
    appendJSONString(frame, messageId);
    if (replyId) {
      frame += R"(,"replyid":)";
      appendJSONString(frame, *replyId);
    }
    frame += '}';
  } catch (const json::exception&) {
    return std::nullopt;  // a string that is not UTF-8 cannot be written as JSON
  }
  const std::size_t payloadSize = frame.size() - kHeaderSize;
  if (payloadSize > kMaxFrameSize) return std::nullopt;  // the peer would refuse it
  const auto length = static_cast<std::uint32_t>(payloadSize);
  std::memcpy(frame.data() + 1, &length, sizeof length);
  return frame;
}

bool QNLumetraIPC::transmit(int socket, const std::shared_ptr<Connection>& connection,
                            std::string frames) {
  const auto timeout = std::min(sendTimeout(), replyTimeout());
  if (connection) return sendOnConnection(connection, std::move(frames), timeout);
  // Client mode: the connection is closed only under this lock, after
  // _socketState is cleared, so it stays open while the frames go out.
  QNMutexLock lock(_lock);
  if (_mode.load() == 1 && _socketState.load() == 0) return false;
  const SendResult result = sendAll(socket, frames.data(), frames.size(), deadlineAfter(timeout));
  if (result == SendResult::Sent) return true;
  // Part of a frame may have gone out, and the peer would read whatever came
  // next as its rest: the connection is of no further use. It is shut down;
  // its receive loop sees the end and cleans up.
  if (result == SendResult::TimedOut) QNLog::log("Disconnected an IPC peer that stopped reading");
  ::shutdown(socket, SHUT_RDWR);
  return false;
}

std::optional<json> QNLumetraIPC::send(const std::string& command, const json& content,
                                       const std::optional<std::string>& replyId, bool getReply,
                                       int socket, const std::shared_ptr<Connection>& connection) {
  if (replyId) getReply = false;
  std::string messageId;
  std::optional<std::string> frame = frameFor(command, content, replyId, messageId);
  if (!frame) return std::nullopt;

  std::shared_ptr<WaitRecord> record;
  if (getReply) {
    record = std::make_shared<WaitRecord>(socket);
    QNMutexLock waiting(_waitingMessagesLock);
    // A connection that has ended woke its waiters already; this one would wait in vain.
    if (connection && connection->ended.load()) return std::nullopt;
    _waitingMessages[messageId] = record;
  }
  // Only this sender's own record: once numbering has wrapped, the number may
  // name a newer request by now.
  const auto withdraw = [&] {
    if (!record) return;
    QNMutexLock waiting(_waitingMessagesLock);
    const auto entry = _waitingMessages.find(messageId);
    if (entry != _waitingMessages.end() && entry->second == record) _waitingMessages.erase(entry);
  };

  const bool sent = transmit(socket, connection, std::move(*frame));
  if (!sent) {
    withdraw();
    return std::nullopt;
  }
  if (!record) return std::nullopt;

  // The flags are set under the record's lock, so an answer that arrived before
  // this point is seen here and not waited for.
  const auto deadline = deadlineAfter(replyTimeout());
  std::optional<json> reply;
  bool replied;
  std::shared_ptr<WakeList> wakes;
  {
    QNMutexLock lock(record->lock);
    while (!record->replied && !record->connectionEnded && !_shutdown.load()) {
      if (!record->condition.waitUntil(record->lock, deadline)) break;
    }
    replied = record->replied;
    reply = std::move(record->reply);
    wakes = std::move(record->wakeList);
  }
  // A late answer finds no record any more and is dropped; a delivered one
  // took the record out already.
  if (!replied) {
    withdraw();
    // An answer delivered between the wait's end and the withdrawal brought
    // a list to wake with it.
    QNMutexLock lock(record->lock);
    wakes = std::move(record->wakeList);
  }
  // The answers that came with this one are woken before this caller goes
  // on: whoever is awake shares the waking.
  if (wakes) wakes->wakeAll();
  if (_shutdown.load()) return std::nullopt;
  return reply;
}

bool QNLumetraIPC::sendOnConnection(const std::shared_ptr<Connection>& connection,
                                    std::string frame, std::chrono::milliseconds timeout) {
  // One thread at a time writes to the connection; the others append their
  // frames for it and go on at once. Nobody queues for the lock behind a
  // system call, so many callers cost the peer one wake-up and a few sends
  // instead of a hand-over of the lock for every frame.
  std::string batch;
  {
    QNMutexLock lock(connection->sendLock);
    if (connection->broken) return false;
    if (connection->sending) {
      connection->outgoing += frame;
      return true;
    }
    connection->sending = true;
    batch = std::move(frame);
  }
  const int socket = connection->descriptor.get();
  SendResult result;
  for (;;) {
    result = sendAll(socket, batch.data(), batch.size(), deadlineAfter(timeout));
    batch.clear();
    QNMutexLock lock(connection->sendLock);
    if (result != SendResult::Sent) {
      connection->broken = true;
      connection->outgoing.clear();
      connection->sending = false;
      break;
    }
    if (connection->outgoing.empty()) {
      connection->sending = false;
      return true;
    }
    batch.swap(connection->outgoing);
  }
  // Part of a frame may have gone out, and the peer would read whatever came
  // next as its rest: the connection is of no further use. It is shut down
  // (the record held here keeps the descriptor open); its receive loop sees
  // the end and cleans up as for any other end. The senders whose frames were
  // left unsent are woken now rather than when that loop gets there.
  if (result == SendResult::TimedOut) QNLog::log("Disconnected an IPC peer that stopped reading");
  ::shutdown(socket, SHUT_RDWR);
  {
    QNMutexLock waiting(_waitingMessagesLock);
    connection->ended.store(true);
  }
  wakeWaiters(socket);
  return false;
}

QNLumetraIPC::PeerFilter QNLumetraIPC::peerFilter() const {
  QNMutexLock lock(_settingsLock);
  return _peerFilter;
}

std::optional<json> QNLumetraIPC::sendMessageToFirstClient(const std::string& command,
                                                           const std::optional<json>& data) {
  if (_mode.load() != 0) return std::nullopt;
  const json& content = contentOf(data);
  if (!content.is_object()) return std::nullopt;
  // Asked again now, not only at admission: the console may have passed to
  // another user since this client connected, and its commands (tokens
  // included) must not reach the previous user's application.
  const PeerFilter filter = peerFilter();
  for (const auto& connection : registeredConnections()) {
    if (filter && !(connection->peer && filter(*connection->peer))) continue;
    return send(command, content, std::nullopt, true, connection->descriptor.get(), connection);
  }
  return std::nullopt;
}

std::optional<json> QNLumetraIPC::sendMessage(const std::string& command,
                                              const std::optional<json>& data) {
  return sendMessage(command, data, std::nullopt, true, _socket.load());
}

void QNLumetraIPC::sendMessageAndDontWait(const std::string& command,
                                          const std::optional<json>& data) {
  (void)sendMessage(command, data, std::nullopt, false, _socket.load());
}

void QNLumetraIPC::wakeWaiters(std::optional<int> socket) {
  std::vector<std::shared_ptr<WaitRecord>> woken;
  {
    QNMutexLock waiting(_waitingMessagesLock);
    for (auto& [id, record] : _waitingMessages) {
      if (socket && record->socket != *socket) continue;
      QNMutexLock lock(record->lock);
      if (socket) record->connectionEnded = true;
      woken.push_back(record);
    }
  }
  // Signalled once no lock is held, so the waiters do not wake into a wait for one.
  for (const auto& record : woken) record->condition.signalAll();
}

// ---------------------------------------------------------------- receiving

std::optional<json> QNLumetraIPC::getMessage(int socket, std::chrono::milliseconds silence) {
  // Before a frame the wait is unbounded: a client may stay quiet between commands.
  unsigned char marker;
  if (receiveSome(socket, &marker, 1) != 1) return std::nullopt;
  std::string header;
  if (!receiveExactly(socket, header, sizeof(std::uint32_t), silence)) return std::nullopt;
  std::uint32_t length;
  std::memcpy(&length, header.data(), sizeof length);
  if (length == 0 || length > kMaxFrameSize) return std::nullopt;

  std::string payload;
  if (!receiveExactly(socket, payload, length, silence)) return std::nullopt;
  return decodeEnvelope(payload);
}

bool QNLumetraIPC::setBlocking(int socket) {
  const int flags = ::fcntl(socket, F_GETFL);
  if (flags < 0) return false;
  return ::fcntl(socket, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

void QNLumetraIPC::runDelegateCommand(int socket, const json& envelope, std::string& answers) {
  const std::string& command = envelope.at("command").get_ref<const std::string&>();
  const json& content = envelope.at("content");
  const std::string& messageId = envelope.at("messageid").get_ref<const std::string&>();

  const auto answer = [&](const json& reply) {
    std::string replyNumber;
    if (auto frame = frameFor("reply", reply, messageId, replyNumber)) answers += *frame;
  };
  const auto delegate = this->delegate();
  if (delegate && delegate->validateCommand(command, content, *this)) {
    std::optional<json> result = delegate->processCommand(command, content, socket, *this);
    answer(result ? std::move(*result) : json{{"status", "OK"}});
    return;
  }
  answer(json{{"status", "INVALID"}, {"message", envelope}});
  QNLog::write(gInvalidCommandLines, QNLogPriority::Info, "Invalid command");
}

void QNLumetraIPC::WakeList::wakeAll() {
  // A waiter that looks before the list is complete leaves the waking to the
  // receive loop, which then goes on past its record.
  if (!complete.load(std::memory_order_acquire)) return;
  for (std::size_t at; (at = next.fetch_add(1)) < records.size();) {
    records[at]->condition.signalAll();
  }
}

void QNLumetraIPC::WakeList::wakeUntilHelped() {
  for (std::size_t at; (at = next.fetch_add(1)) < records.size();) {
    WaitRecord& record = *records[at];
    bool helps;
    {
      // Its waiter takes the list under this lock after `complete` was set,
      // so it sees the list complete and wakes the others.
      QNMutexLock lock(record.lock);
      helps = record.wakeList != nullptr;
    }
    record.condition.signalAll();
    if (helps) return;
  }
}

void QNLumetraIPC::deliverReply(int socket, json& message, const std::shared_ptr<WakeList>& wakes) {
  const auto replyId = message.find("replyid");
  if (replyId == message.end() || !replyId->is_string()) return;
  std::shared_ptr<WaitRecord> record;
  {
    QNMutexLock waiting(_waitingMessagesLock);
    const auto entry = _waitingMessages.find(replyId->get_ref<const std::string&>());
    // Only the connection a request went out on may answer it; another client
    // must not slip its own answer in under a guessed number.
    if (entry == _waitingMessages.end() || entry->second->socket != socket) return;
    // Taken out here, so the answered sender has nothing left to withdraw and
    // does not queue for this lock behind the next reply's delivery.
    record = std::move(entry->second);
    _waitingMessages.erase(entry);
    // Still under the waiting lock: a sender that gave up and withdraws after
    // this finds the list in its record and does its share of the waking.
    QNMutexLock lock(record->lock);
    record->reply = std::move(message.at("content"));
    record->replied = true;
    record->wakeList = wakes;
  }
  // Woken once the receive is used up, after the record's lock is released:
  // the waiter takes it at once instead of waking only to block on it.
  wakes->records.push_back(std::move(record));
}

void QNLumetraIPC::processMessages(int socket) {
  if (_mode.load() == 0) {
    // Server mode: the connection is this loop's to close.
    serveConnection(std::make_shared<Connection>(QNUniqueFd(socket),
                                                 QNPeerCredentials::ofSocket(socket), false));
    return;
  }
  receiveLoop(socket, nullptr);
  _socketState.store(0);
  shutdown();
  closeOwnedSocket();
  // Again, not only in shutdown: a shutdown that ran between the connect and
  // the start of this thread dropped the reference before it was taken.
  setSelfReference(nullptr);
  if (const auto delegate = this->delegate()) delegate->clientDisconnected(*this);
}

void QNLumetraIPC::receiveLoop(int socket, const std::shared_ptr<Connection>& connection) {
  if (const auto delegate = this->delegate()) delegate->clientConnected(*this);
  setBlocking(socket);
  FrameReader frames(socket);
  // Answers to commands that arrived together go out together, once no
  // further whole frame is waiting: one send, and one wake-up of the peer,
  // for the lot.
  std::string answers;
  const auto sendAnswers = [&] {
    if (!answers.empty()) (void)transmit(socket, connection, std::exchange(answers, {}));
  };
  std::shared_ptr<WakeList> wakes;
  const auto wakeAnswered = [&] {
    if (!wakes) return;
    wakes->complete.store(true, std::memory_order_release);
    wakes->wakeUntilHelped();
    wakes.reset();
  };
  while (!_shutdown.load()) {
    const std::optional<std::string_view> payload = frames.next(kFrameSilenceTimeout);
    if (!payload) break;
    std::optional<json> message = decodeEnvelope(*payload);
    if (!message) break;
    if (envelopeCounts(*message)) {
      if (message->at("command") == "reply") {
        if (!wakes) wakes = std::make_shared<WakeList>();
        deliverReply(socket, *message, wakes);
      } else {
        runDelegateCommand(socket, *message, answers);
      }
    }
    if (!frames.hasWholeFrame() || answers.size() >= kAnswerBatchBytes) {
      wakeAnswered();
      sendAnswers();
    }
  }
  wakeAnswered();
  sendAnswers();
}

void QNLumetraIPC::serveConnection(const std::shared_ptr<Connection>& connection) {
  {
    QNMutexLock lock(_connectionsLock);
    _connections.push_back(connection);
  }
  receiveLoop(connection->descriptor.get(), connection);
  endServerConnection(connection);
  if (const auto delegate = this->delegate()) delegate->clientDisconnected(*this);
}

void QNLumetraIPC::endServerConnection(const std::shared_ptr<Connection>& connection) {
  const int socket = connection->descriptor.get();
  // A sender waiting for room on this connection gives up at once.
  ::shutdown(socket, SHUT_RDWR);
  {
    QNMutexLock lock(_connectionsLock);
    const auto entry = std::find(_connections.begin(), _connections.end(), connection);
    if (entry != _connections.end()) _connections.erase(entry);
    // Freed with the registration, so a client that sees the count drop can take the slot.
    if (connection->admitted) --_admitted;
  }
  {
    // Under the waiting lock: a sender either registered its wait before this
    // and is woken below, or sees the flag and does not wait.
    QNMutexLock waiting(_waitingMessagesLock);
    connection->ended.store(true);
  }
  wakeWaiters(socket);
  // The descriptor closes when the last sender still holding the record is done.
}

void QNLumetraIPC::closeOwnedSocket() {
  QNMutexLock lock(_lock);
  QNMutexLock socketLock(_socketLock);
  _socket.store(-1);
  _ownedSocket.reset();
}

// ---------------------------------------------------------------- server

void QNLumetraIPC::startServerOnThread() {
  // An endpoint serves once. Checked before the self-reference is taken: a
  // thread that found the server already run would leave it set for good.
  if (_serverStarted.exchange(true)) return;
  _mode.store(0);
  auto self = shared_from_this();
  setSelfReference(self);
  threadStarted();
  try {
    std::thread([self] {
      self->runServer();
      self->threadFinished();
    }).detach();
  } catch (const std::system_error&) {
    threadFinished();
    setSelfReference(nullptr);
  }
}

void QNLumetraIPC::finishFailedStart() {
  setServerPhase(ServerPhase::Failed);
  // Nothing runs on behalf of this endpoint any more; whoever created it decides
  // how long it lives.
  setSelfReference(nullptr);
}

int QNLumetraIPC::getSocketFromLaunchd() { return QNLaunchSockets::checkIn(); }

bool QNLumetraIPC::makeSocketAddress(void* address) const {
  auto* unixAddress = static_cast<sockaddr_un*>(address);
  std::memset(unixAddress, 0, sizeof *unixAddress);
  unixAddress->sun_family = AF_UNIX;
  static_assert(kMaxSocketPathBytes < sizeof unixAddress->sun_path);
  if (_path.empty() || _path.size() > kMaxSocketPathBytes) return false;
  if (_path.find('\0') != std::string::npos) return false;  // would name another file
  std::memcpy(unixAddress->sun_path, _path.data(), _path.size());
  return true;
}

bool QNLumetraIPC::listen() {
  QNUniqueFd fd(QNDescriptors::socket(AF_UNIX, SOCK_STREAM));
  if (!fd) return false;
  sockaddr_un address;
  if (!makeSocketAddress(&address)) {
    errno = ENAMETOOLONG;
    return false;
  }
  ::unlink(_path.c_str());  // a stale socket from an earlier run
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return false;
  ::chmod(_path.c_str(), kSocketPermissions);
  if (::listen(fd.get(), kListenBacklog) != 0) {
    const int error = errno;  // kept for the caller's log line
    ::unlink(_path.c_str());
    errno = error;
    return false;
  }
  QNMutexLock lock(_socketLock);
  _socket.store(fd.get());
  _ownedSocket = std::move(fd);
  return true;
}

QNAcceptLoop::Connection QNLumetraIPC::admit(const QNUniqueFd& socket) {
  const std::optional<QNPeerCredentials> peer = QNPeerCredentials::ofSocket(socket.get());
  if (const PeerFilter filter = peerFilter(); filter && !(peer && filter(*peer))) {
    // Refused by the peer filter: closed unserved, before any thread exists for it.
    if (!peer) {
      QNLog::write(gRefusedPeerLines, QNLogPriority::Warning,
                   "Refused IPC client: its credentials cannot be read");
    } else {
      const std::string uid = std::to_string(peer->uid);
      const std::string pid = std::to_string(peer->pid);
      QNLog::write(gRefusedPeerLines, QNLogPriority::Warning,
                   "Refused IPC client uid " + uid + " pid " + pid,
                   {{"PEER_UID", uid}, {"PEER_PID", pid}});
    }
    return {};
  }
  {
    QNMutexLock lock(_connectionsLock);
    const bool root = peer && peer->uid == 0;
    const int limit = root ? kMaxConnections : kMaxConnections - kConnectionsReservedForRoot;
    if (_admitted >= limit) {
      QNLog::write(gRefusedPeerLines, QNLogPriority::Warning,
                   "Too many IPC connections; refused one");
      return {};
    }
    ++_admitted;
  }
  threadStarted();
  // The connection gives its admission back as it is unregistered; work that
  // never ran (no thread could be started for it) gives it back when dropped.
  struct Admission {
    explicit Admission(std::shared_ptr<QNLumetraIPC> endpoint) : endpoint(std::move(endpoint)) {}
    Admission(const Admission&) = delete;
    Admission& operator=(const Admission&) = delete;
    ~Admission() {
      if (!ran) {
        QNMutexLock lock(endpoint->_connectionsLock);
        --endpoint->_admitted;
      }
      endpoint->threadFinished();
    }
    const std::shared_ptr<QNLumetraIPC> endpoint;
    bool ran = false;  // set by the connection's own thread, read after it is done
  };
  auto admission = std::make_shared<Admission>(shared_from_this());
  return [admission, peer](QNUniqueFd descriptor) {
    admission->ran = true;
    admission->endpoint->serveConnection(
        std::make_shared<Connection>(std::move(descriptor), peer, true));
  };
}

void QNLumetraIPC::startServerAndBlock() {
  if (_serverStarted.exchange(true)) return;
  runServer();
}

void QNLumetraIPC::runServer() {
  _mode.store(0);

  if (_useLaunchdSocket) {
    const int fd = getSocketFromLaunchd();
    if (fd < 0) {
      QNLog::notice("Failed to get socket from launchd");
      finishFailedStart();
      return;
    }
    QNMutexLock lock(_socketLock);
    _socket.store(fd);
  } else if (!listen()) {
    const int error = errno;
    QNLog::write(QNLogPriority::Warning,
                 "Cannot listen on Unix socket " + _path + ": " + std::strerror(error),
                 {{"SOCKET_PATH", _path}, {"ERRNO", std::to_string(error)}});
    QNLog::log("Failed to listen on Unix socket");
    finishFailedStart();
    return;
  }
  const int listening = _socket.load();
  // Non-blocking, so that a connection gone between the wait and the accept
  // cannot hold the loop; accepted connections do not inherit the mode.
  const int flags = ::fcntl(listening, F_GETFL);
  if (flags >= 0) (void)::fcntl(listening, F_SETFL, flags | O_NONBLOCK);

  if (!_acceptLoop.makeWakePipe()) {
    QNLog::notice("Failed to create control pipe");
    if (!_useLaunchdSocket) {
      closeOwnedSocket();
      ::unlink(_path.c_str());
    }
    finishFailedStart();
    return;
  }
  if (!_useLaunchdSocket) {
    QNLog::write(QNLogPriority::Info, "Listening on Unix socket " + _path,
                 {{"SOCKET_PATH", _path}});
  }
  QNLog::notice("LumetraHelper started");
  setServerPhase(ServerPhase::Serving);
  _acceptLoop.run(listening, [this](const QNUniqueFd& client) -> QNAcceptLoop::Connection {
    if (_shutdown.load()) return {};  // accepted after shutdown was asked for: closed unserved
    return admit(client);
  });

  for (const auto& connection : registeredConnections())
    ::shutdown(connection->descriptor.get(), SHUT_RDWR);
  if (!_useLaunchdSocket) {
    closeOwnedSocket();
    ::unlink(_path.c_str());
  }
  setServerPhase(ServerPhase::Ended);
  setSelfReference(nullptr);
  QNLog::notice("LumetraHelper finished");
}

void QNLumetraIPC::setServerPhase(ServerPhase phase) {
  QNMutexLock lock(_phaseLock);
  _phase = phase;
  _phaseChanged.signalAll();
}

bool QNLumetraIPC::waitUntilServing(std::chrono::milliseconds timeout) {
  const auto deadline = deadlineAfter(timeout);
  QNMutexLock lock(_phaseLock);
  while (_phase == ServerPhase::Idle) {
    if (!_phaseChanged.waitUntil(_phaseLock, deadline)) break;
  }
  return _phase == ServerPhase::Serving;
}

int QNLumetraIPC::clientCount() {
  if (_mode.load() != 0) return 0;
  QNMutexLock lock(_connectionsLock);
  return static_cast<int>(_connections.size());
}

bool QNLumetraIPC::shutdownIfNoClients() {
  QNMutexLock lock(_connectionsLock);
  if (!_connections.empty()) return false;
  shutdown();
  return true;
}

void QNLumetraIPC::disconnectClient(int client) {
  // Only a registered client: its descriptor is open while the record is held.
  if (const auto connection = registeredConnection(client))
    ::shutdown(connection->descriptor.get(), SHUT_RDWR);
}

void QNLumetraIPC::enforcePeerFilter() {
  const PeerFilter filter = peerFilter();
  if (!filter) return;
  for (const auto& connection : registeredConnections()) {
    if (connection->peer && filter(*connection->peer)) continue;
    QNLog::log("Disconnected an IPC client that no longer passes the peer check");
    ::shutdown(connection->descriptor.get(), SHUT_RDWR);
  }
}

// ---------------------------------------------------------------- client

bool QNLumetraIPC::connect() { return connectOnNewThread(true); }

bool QNLumetraIPC::connectOnNewThread(bool newThread) {
  if (_shutdown.load()) return false;
  QNUniqueFd fd(QNDescriptors::socket(AF_UNIX, SOCK_STREAM));
  if (!fd) return false;
  setBlocking(fd.get());
  sockaddr_un address;
  if (!makeSocketAddress(&address) ||
      ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    QNLog::log("Failed to connect to Unix socket");
    return false;
  }
  int socket;
  {
    // Checked under the lock shutdown takes, so a shutdown either sees this
    // connection (and ends it) or is seen here.
    QNMutexLock lock(_socketLock);
    if (_shutdown.load() || _socket.load() >= 0) return false;
    socket = fd.get();
    _socket.store(socket);
    _ownedSocket = std::move(fd);
    _socketState.store(1);
  }
  if (!newThread) {
    processMessages(socket);
    return true;
  }
  auto self = shared_from_this();
  setSelfReference(self);
  threadStarted();
  try {
    std::thread([self, socket] {
      self->processMessages(socket);
      self->threadFinished();
    }).detach();
  } catch (const std::system_error&) {
    threadFinished();
    _socketState.store(0);
    closeOwnedSocket();
    setSelfReference(nullptr);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- shutdown

void QNLumetraIPC::shutdown() {
  if (_shutdown.exchange(true)) return;
  if (_mode.load() == 0) {
    _acceptLoop.stop();
    wakeWaiters(std::nullopt);
    return;
  }
  {
    // Shut down, not closed: the receive loop may be blocked on it, and closes it
    // itself when it ends; closing here could hand the number to another file.
    QNMutexLock lock(_socketLock);
    const int fd = _socket.load();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  _socketState.store(0);
  wakeWaiters(std::nullopt);
  setSelfReference(nullptr);
}
