#include "QNLumetraIPC.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <string_view>
#include <system_error>
#include <thread>

#include "QNAcceptLoop.h"
#include "QNLaunchSockets.h"
#include "QNLog.h"
#include "QNLumetraIPCFrameReader.h"
#include "QNSysCalls.h"
#include "QNUniqueFd.h"

using nlohmann::json;

namespace {

// Refused IPC clients: any local account can connect as often as it likes.
QNLogLimit gRefusedPeerLines("Refused IPC client");
// Commands the delegate refuses: an admitted peer may send them as fast as it likes.
QNLogLimit gInvalidCommandLines("Invalid command");

using QNSysCalls::deadlineAfter;

// The address of the socket at `path`; nothing when the path is longer than
// kMaxSocketPathBytes or does not name one file.
std::optional<QNSysCalls::UnixAddress> socketAddress(const std::string& path) {
  if (path.size() > QNLumetraIPC::kMaxSocketPathBytes) return std::nullopt;
  return QNSysCalls::unixAddress(path);
}

// Frames behind the one being handled that make its handler hand work to
// other threads (moreFramesHaveArrived()): their wake-ups pay only when
// there is that much of it.
constexpr std::size_t kManyFramesBehind = 4;
// Set by a receive loop while its thread handles a frame with that many
// others behind it.
thread_local bool gMoreFramesArrived = false;

// What a message's data sends as its content: none and JSON null are the
// empty object. Whatever else is not an object cannot be sent.
const json& contentOf(const std::optional<json>& data) {
  static const json kEmpty = json::object();
  return data && !data->is_null() ? *data : kEmpty;
}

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

void QNLumetraIPC::setAnswersInBatches(bool batches) {
  QNMutexLock lock(_settingsLock);
  _answersInBatches = batches;
}

bool QNLumetraIPC::answersInBatches() const {
  QNMutexLock lock(_settingsLock);
  return _answersInBatches;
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

std::shared_ptr<QNLumetraIPCConnection> QNLumetraIPC::makeConnection(
    QNUniqueFd descriptor, std::optional<QNPeerCredentials> peer) {
  // Every thread that uses a connection holds the endpoint.
  return std::make_shared<QNLumetraIPCConnection>(std::move(descriptor), peer,
                                                  [this] { return nextMessageId(); });
}

std::shared_ptr<QNLumetraIPCConnection> QNLumetraIPC::connectionFor(int socket) {
  if (_mode.load() == Mode::Client) {
    if (socket < 0 || _client.descriptor() < 0) return nullptr;
    if (auto connection = _client.connection(socket)) return connection;
    // Another descriptor the caller owns, while connected: sent on as it is,
    // through a duplicate that this call's connection object may close.
    QNUniqueFd duplicate(::fcntl(socket, F_DUPFD_CLOEXEC, 0));
    if (!duplicate) return nullptr;
    return makeConnection(std::move(duplicate), std::nullopt);
  }
  QNMutexLock lock(_connectionsLock);
  for (const auto& connection : _connections) {
    if (connection->descriptor() == socket) return connection;
  }
  return nullptr;
}

std::vector<std::shared_ptr<QNLumetraIPCConnection>> QNLumetraIPC::registeredConnections() {
  QNMutexLock lock(_connectionsLock);
  return _connections;
}

std::chrono::milliseconds QNLumetraIPC::transmitTimeout() const {
  return std::min(sendTimeout(), replyTimeout());
}

std::optional<json> QNLumetraIPC::sendMessage(const std::string& command,
                                              const std::optional<json>& data,
                                              const std::optional<std::string>& replyId,
                                              bool getReply, int socket) {
  const json& content = contentOf(data);
  if (!content.is_object()) return std::nullopt;
  // Server mode: only registered clients. Client mode: only while connected,
  // so that a send before the connection takes no number.
  const auto connection = connectionFor(socket);
  if (!connection) return std::nullopt;
  return send(command, content, replyId, getReply, connection);
}

std::optional<json> QNLumetraIPC::send(const std::string& command, const json& content,
                                       const std::optional<std::string>& replyId, bool getReply,
                                       const std::shared_ptr<QNLumetraIPCConnection>& connection) {
  if (replyId) getReply = false;
  const auto waiter = post(command, content, replyId, getReply, {}, connection);
  if (!waiter) return std::nullopt;
  std::optional<json> reply = _replies.wait(waiter, deadlineAfter(replyTimeout()));
  if (_shutdown.load()) return std::nullopt;
  return reply;
}

std::shared_ptr<QNLumetraIPCReplyTable::Waiter> QNLumetraIPC::post(
    const std::string& command, const json& content, const std::optional<std::string>& replyId,
    bool expectsReply, QNLumetraIPCReplyTable::Handler handler,
    const std::shared_ptr<QNLumetraIPCConnection>& connection) {
  std::optional<QNLumetraIPCFrame> frame = QNLumetraIPCFrame::message(command, content, replyId);
  if (!frame) return nullptr;

  struct Registration {
    QNLumetraIPCReplyTable& replies;
    int socket;
    QNLumetraIPCReplyTable::Handler handler;
    std::shared_ptr<QNLumetraIPCReplyTable::Waiter> waiter;
  } registration{_replies, connection->descriptor(), std::move(handler), nullptr};
  QNLumetraIPCConnection::Numbered numbered;
  if (expectsReply) {
    // Registered as the frame is numbered, before it can reach the peer, so
    // that an early answer finds its caller.
    numbered = [at = &registration](std::int32_t number) {
      at->waiter = at->replies.add(std::to_string(number), at->socket, std::move(at->handler));
      return at->waiter != nullptr;
    };
  }
  const auto result = connection->send(std::move(*frame), QNLumetraIPCConnection::Flush::Now,
                                       transmitTimeout(), numbered);
  if (result != QNLumetraIPCConnection::Result::Queued) {
    if (registration.waiter) (void)_replies.withdraw(registration.waiter);
    if (result == QNLumetraIPCConnection::Result::Failed) connectionFailed(*connection);
    return nullptr;
  }
  return registration.waiter;
}

void QNLumetraIPC::connectionFailed(const QNLumetraIPCConnection& connection) {
  _replies.endConnection(connection.descriptor());
}

QNLumetraIPC::PeerFilter QNLumetraIPC::peerFilter() const {
  QNMutexLock lock(_settingsLock);
  return _peerFilter;
}

std::shared_ptr<QNLumetraIPCConnection> QNLumetraIPC::firstClient() {
  if (_mode.load() != Mode::Server) return nullptr;
  // Asked again now, not only at admission: the console may have passed to
  // another user since this client connected, and its commands (tokens
  // included) must not reach the previous user's application.
  const PeerFilter filter = peerFilter();
  for (const auto& connection : registeredConnections()) {
    if (filter && !(connection->peer() && filter(*connection->peer()))) continue;
    return connection;
  }
  return nullptr;
}

std::optional<json> QNLumetraIPC::sendMessageToFirstClient(const std::string& command,
                                                           const std::optional<json>& data) {
  const json& content = contentOf(data);
  if (!content.is_object()) return std::nullopt;
  const auto connection = firstClient();
  if (!connection) return std::nullopt;
  return send(command, content, std::nullopt, true, connection);
}

QNLumetraIPC::PendingReply QNLumetraIPC::sendMessageToFirstClient(
    const std::string& command, const std::optional<json>& data,
    QNLumetraIPCReplyTable::Handler answered) {
  const json& content = contentOf(data);
  if (!content.is_object() || !answered) return nullptr;
  const auto connection = firstClient();
  if (!connection) return nullptr;
  return post(command, content, std::nullopt, true, std::move(answered), connection);
}

bool QNLumetraIPC::withdrawReply(const PendingReply& pending) {
  return pending && _replies.withdraw(pending);
}

std::chrono::steady_clock::time_point QNLumetraIPC::replyDeadline() const {
  return deadlineAfter(replyTimeout());
}

std::optional<json> QNLumetraIPC::sendMessage(const std::string& command,
                                              const std::optional<json>& data) {
  return sendMessage(command, data, std::nullopt, true, _client.descriptor());
}

void QNLumetraIPC::sendMessageAndDontWait(const std::string& command,
                                          const std::optional<json>& data) {
  (void)sendMessage(command, data, std::nullopt, false, _client.descriptor());
}

// ---------------------------------------------------------------- receiving

std::optional<json> QNLumetraIPC::getMessage(int socket, std::chrono::milliseconds silence) {
  // No read-ahead: whatever follows the frame stays in the socket for its reader.
  QNLumetraIPCFrameReader reader(socket, QNLumetraIPCFrameReader::ReadAhead::No);
  const std::optional<std::string_view> payload = reader.next(silence);
  if (!payload) return std::nullopt;
  return QNLumetraIPCFrame::decode(*payload);
}

bool QNLumetraIPC::setBlocking(int socket) {
  return QNSysCalls::setBlocking(socket, QNSysCalls::Blocking::Yes);
}

void QNLumetraIPC::processMessages(int socket) {
  if (_mode.load() == Mode::Server) {
    // Server mode: the connection is this loop's to close.
    serveConnection(makeConnection(QNUniqueFd(socket), QNPeerCredentials::ofSocket(socket)), false);
    return;
  }
  const auto connection = connectionFor(socket);
  if (!connection) return;
  receiveLoop(connection);
  _client.disconnected();
  shutdown();
  _client.detach();
  // Again, not only in shutdown: a shutdown that ran between the connect and
  // the start of this thread dropped the reference before it was taken.
  setSelfReference(nullptr);
  if (const auto delegate = this->delegate()) delegate->clientDisconnected(*this);
}

bool QNLumetraIPC::moreFramesHaveArrived() { return gMoreFramesArrived; }

void QNLumetraIPC::receiveLoop(const std::shared_ptr<QNLumetraIPCConnection>& connection) {
  if (const auto delegate = this->delegate()) delegate->clientConnected(*this);
  const int socket = connection->descriptor();
  setBlocking(socket);
  // Between frames the thread waits for readiness, not in the receive: a
  // receive blocked on a Unix stream socket is also woken each time the peer
  // reads what this end sent (the room to send is signalled on the same
  // queue), and under load those wake-ups, on both ends, cost more than the
  // one system call a readiness wait adds.
  QNLumetraIPCFrameReader frames(socket, QNLumetraIPCFrameReader::ReadAhead::Yes,
                                 QNLumetraIPCFrameReader::Idle::Poll);
  // Nearly every frame is a reply or a command for the delegate, both of
  // which need the content's tree (a reply's is built whether or not anybody
  // waits for it), so it is built in the pass that inspects the frame.
  std::optional<json> content;
  while (!_shutdown.load()) {
    const std::optional<std::string_view> payload = frames.next(kFrameSilenceTimeout);
    if (!payload) break;
    const std::optional<QNLumetraIPCFrame::Envelope> envelope =
        QNLumetraIPCFrame::inspect(*payload, content);
    if (!envelope) break;
    if (envelope->counts) {
      gMoreFramesArrived = frames.wholeFrames(kManyFramesBehind) == kManyFramesBehind;
      const bool decoded = envelope->command == "reply"
                               ? deliverReply(socket, *payload, *envelope, content)
                               : answerCommand(connection, *payload, *envelope, content);
      gMoreFramesArrived = false;
      if (!decoded) break;
    }
    content.reset();
    // Answers held while more commands had arrived go out once none is left:
    // one send, and one wake-up of the peer, for the lot.
    if (!frames.hasWholeFrame()) flushAnswers(connection);
  }
  flushAnswers(connection);
}

std::optional<json> QNLumetraIPC::receivedContent(std::string_view payload,
                                                  const QNLumetraIPCFrame::Envelope& envelope,
                                                  std::optional<json>& built) {
  if (built) return std::move(built);
  // Also where a tree left out while inspecting was too large: decode says
  // so without a parse.
  std::optional<json> message = QNLumetraIPCFrame::decode(payload, envelope);
  if (!message) return std::nullopt;
  return std::move(message->at("content"));
}

bool QNLumetraIPC::deliverReply(int socket, std::string_view payload,
                                const QNLumetraIPCFrame::Envelope& envelope,
                                std::optional<json>& built) {
  // Decoded before the reply table is asked (one look at its lock per reply,
  // which every sender on the connection also takes); the tree's size is
  // bounded whether or not anybody waits for it.
  if (!envelope.replyId) return true;
  std::optional<json> content = receivedContent(payload, envelope, built);
  if (!content) return false;
  (void)_replies.deliver(*envelope.replyId, socket, std::move(*content));
  return true;
}

bool QNLumetraIPC::answerCommand(const std::shared_ptr<QNLumetraIPCConnection>& connection,
                                 std::string_view payload,
                                 const QNLumetraIPCFrame::Envelope& envelope,
                                 std::optional<json>& built) {
  const auto delegate = this->delegate();
  const bool batches = answersInBatches();
  if (delegate) {
    // The delegate sees each command only after every earlier answer has left.
    if (!batches) flushAnswers(connection);
    const std::optional<json> content = receivedContent(payload, envelope, built);
    if (!content) return false;
    if (delegate->validateCommand(envelope.command, *content, *this)) {
      std::optional<json> result =
          delegate->processCommand(envelope.command, *content, connection->descriptor(), *this);
      const json reply = result ? std::move(*result) : json{{"status", "OK"}};
      answer(connection, QNLumetraIPCFrame::message("reply", reply, envelope.messageId), !batches);
      return true;
    }
  }
  // The refusal quotes the envelope as it came, without a tree of it.
  // Without a delegate the server answers a burst in one send; a client, or
  // an endpoint with a delegate, answers each before the next unless asked
  // for batches.
  answer(connection, QNLumetraIPCFrame::invalidAnswer(payload, envelope.messageId),
         !batches && (delegate != nullptr || _mode.load() == Mode::Client));
  QNLog::write(gInvalidCommandLines, QNLogPriority::Info, "Invalid command");
  return true;
}

void QNLumetraIPC::answer(const std::shared_ptr<QNLumetraIPCConnection>& connection,
                          std::optional<QNLumetraIPCFrame> frame, bool now) {
  if (!frame) return;
  const auto flush =
      now ? QNLumetraIPCConnection::Flush::Now : QNLumetraIPCConnection::Flush::Later;
  if (connection->send(std::move(*frame), flush, transmitTimeout()) ==
      QNLumetraIPCConnection::Result::Failed)
    connectionFailed(*connection);
}

void QNLumetraIPC::flushAnswers(const std::shared_ptr<QNLumetraIPCConnection>& connection) {
  if (!connection->flush(transmitTimeout())) connectionFailed(*connection);
}

void QNLumetraIPC::serveConnection(const std::shared_ptr<QNLumetraIPCConnection>& connection,
                                   bool admitted) {
  {
    QNMutexLock lock(_connectionsLock);
    _connections.push_back(connection);
  }
  receiveLoop(connection);
  endServerConnection(connection, admitted);
  if (const auto delegate = this->delegate()) delegate->clientDisconnected(*this);
}

void QNLumetraIPC::endServerConnection(const std::shared_ptr<QNLumetraIPCConnection>& connection,
                                       bool admitted) {
  // Takes no more frames (nor numbers); a sender waiting for room gives up at once.
  connection->close();
  {
    QNMutexLock lock(_connectionsLock);
    const auto entry = std::find(_connections.begin(), _connections.end(), connection);
    if (entry != _connections.end()) _connections.erase(entry);
    // Freed with the registration, so a client that sees the count drop can take the slot.
    if (admitted) --_admitted;
  }
  // Every request registered on it did so before the close above, under the
  // connection's lock, so each is woken here.
  _replies.endConnection(connection->descriptor());
  // The descriptor closes when the last sender still holding the connection is done.
}

void QNLumetraIPC::closeListeningSocket() {
  QNMutexLock lock(_socketLock);
  _socket.store(-1);
  _ownedSocket.reset();
}

// ---------------------------------------------------------------- server

void QNLumetraIPC::startServerOnThread() {
  // An endpoint serves once. Checked before the self-reference is taken: a
  // thread that found the server already run would leave it set for good.
  if (_serverStarted.exchange(true)) return;
  _mode.store(Mode::Server);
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

bool QNLumetraIPC::listen() {
  QNUniqueFd fd(QNSysCalls::socket(AF_UNIX, SOCK_STREAM));
  if (!fd) return false;
  const std::optional<QNSysCalls::UnixAddress> address = socketAddress(_path);
  if (!address) {
    errno = ENAMETOOLONG;
    return false;
  }
  ::unlink(_path.c_str());  // a stale socket from an earlier run
  if (::bind(fd.get(), address->get(), QNSysCalls::UnixAddress::size()) != 0) return false;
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
        admission->endpoint->makeConnection(std::move(descriptor), peer), true);
  };
}

void QNLumetraIPC::startServerAndBlock() {
  if (_serverStarted.exchange(true)) return;
  runServer();
}

void QNLumetraIPC::runServer() {
  _mode.store(Mode::Server);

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
                 "Cannot listen on Unix socket " + _path + ": " + QNSysCalls::errorText(error),
                 {{"SOCKET_PATH", _path}, {"ERRNO", std::to_string(error)}});
    QNLog::log("Failed to listen on Unix socket");
    finishFailedStart();
    return;
  }
  const int listening = _socket.load();
  // Non-blocking, so that a connection gone between the wait and the accept
  // cannot hold the loop; accepted connections do not inherit the mode.
  (void)QNSysCalls::setBlocking(listening, QNSysCalls::Blocking::No);

  if (!_acceptLoop.makeWakePipe()) {
    QNLog::notice("Failed to create control pipe");
    if (!_useLaunchdSocket) {
      closeListeningSocket();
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

  for (const auto& connection : registeredConnections()) connection->close();
  if (!_useLaunchdSocket) {
    closeListeningSocket();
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
  if (_mode.load() != Mode::Server) return 0;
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
  if (_mode.load() != Mode::Server) return;
  if (const auto connection = connectionFor(client)) connection->close();
}

void QNLumetraIPC::enforcePeerFilter() {
  const PeerFilter filter = peerFilter();
  if (!filter) return;
  for (const auto& connection : registeredConnections()) {
    const auto& peer = connection->peer();
    if (peer && filter(*peer)) continue;
    // Once per connection: it stays registered until its loop has ended, and
    // the owner may ask again meanwhile.
    if (!connection->markDisconnected()) {
      if (peer) {
        const std::string uid = std::to_string(peer->uid);
        const std::string pid = std::to_string(peer->pid);
        QNLog::write(QNLogPriority::Info,
                     "Disconnected an IPC client that no longer passes the peer check",
                     {{"PEER_UID", uid}, {"PEER_PID", pid}});
      } else {
        QNLog::log("Disconnected an IPC client that no longer passes the peer check");
      }
    }
    connection->close();
  }
}

// ---------------------------------------------------------------- client

bool QNLumetraIPC::connect() { return connectOnNewThread(true); }

bool QNLumetraIPC::connectOnNewThread(bool newThread) {
  if (_shutdown.load()) return false;
  QNUniqueFd fd(QNSysCalls::socket(AF_UNIX, SOCK_STREAM));
  if (!fd) return false;
  setBlocking(fd.get());
  const std::optional<QNSysCalls::UnixAddress> address = socketAddress(_path);
  if (!address ||
      QNSysCalls::connect(fd.get(), address->get(), QNSysCalls::UnixAddress::size()) != 0) {
    QNLog::log("Failed to connect to Unix socket");
    return false;
  }
  const int socket = fd.get();
  if (!_client.attach(makeConnection(std::move(fd), std::nullopt))) return false;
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
    _client.detach();
    setSelfReference(nullptr);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- shutdown

void QNLumetraIPC::shutdown() {
  if (_shutdown.exchange(true)) return;
  if (_mode.load() == Mode::Server) {
    _acceptLoop.stop();
    _replies.close();
    return;
  }
  _client.end();
  _replies.close();
  setSelfReference(nullptr);
}
