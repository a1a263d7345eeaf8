// The bridge server's life and the connections of its endpoint.

#include "QNMervaxXMLRPCServer.h"

#include <sys/resource.h>

#include <algorithm>

#include "QNConnectionPoller.h"
#include "QNIPAddress.h"
#include "QNLog.h"
#include "QNLumetraIPC.h"
#include "QNOriginAllowList.h"
#include "QNTCPPeerOwner.h"
#include "QNTCPSocket.h"
#include "QNTCPSocketServerDelegate.h"

namespace {

// How long a thread of the request pool stays without work before it leaves.
constexpr std::chrono::milliseconds kIdleThreadLinger{2000};

// Every browser connection and every refused request: a local process or a
// page can cause them at will.
QNLogLimit gConnectionLines("Client connected");
QNLogLimit gDroppedRequestLines("Request dropped");

// At most `wanted` connections, within the descriptors this process may
// open. Both endpoints share them with the IPC endpoint and its clients, the
// journal and the programs the service starts, which keep a reserve.
int connectionCapacityWithin(int wanted) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return wanted;
  constexpr rlim_t kReserve = 256;
  constexpr rlim_t kEndpoints = 2;
  const rlim_t room = files.rlim_cur > 2 * kReserve ? (files.rlim_cur - kReserve) / kEndpoints
                                                    : files.rlim_cur / (2 * kEndpoints);
  return static_cast<int>(std::clamp<rlim_t>(room, 1, static_cast<rlim_t>(std::max(wanted, 1))));
}

}  // namespace

// The accept loop's delegate. It holds the server weakly (the server owns it),
// and each connection thread holds the server strongly while it serves.
class QNMervaxXMLRPCServer::Delegate final : public QNTCPSocketServerDelegate {
 public:
  explicit Delegate(std::weak_ptr<QNMervaxXMLRPCServer> server) : _server(std::move(server)) {}
  void clientConnected(std::shared_ptr<QNTCPSocket> client) override {
    if (const auto server = _server.lock()) {
      server->clientConnected(client);
    } else if (client) {
      client->close();
    }
  }
  bool readyToAccept() override {
    const auto server = _server.lock();
    return !server || server->_slots->canMakeRoom();
  }
  bool admitConnection(int fd, std::shared_ptr<void>& keep) override {
    const auto server = _server.lock();
    if (!server) return false;
    auto slot = server->_slots->admit(fd, QNTCPPeerOwner::uidOfLocalPeer(fd));
    if (!slot) return false;
    keep = std::move(slot);
    return true;
  }
  bool servesWithoutThreads() override {
    const auto server = _server.lock();
    if (!server) return false;
    QNMutexLock lock(server->_poolLock);
    return server->_pool != nullptr;
  }
  void clientAccepted(std::shared_ptr<QNTCPSocket> client, std::shared_ptr<void> keep) override {
    if (const auto server = _server.lock()) {
      server->clientAccepted(std::move(client), std::static_pointer_cast<Slot>(std::move(keep)));
    } else if (client) {
      client->close();
    }
  }

 private:
  const std::weak_ptr<QNMervaxXMLRPCServer> _server;
};

QNMervaxXMLRPCServer::QNMervaxXMLRPCServer(std::shared_ptr<QNIPAddress> address, int32_t port,
                                           std::shared_ptr<QNLumetraIPC> ipc,
                                           std::shared_ptr<QNSystemServices> system,
                                           Timeouts timeouts, int maxConnections)
    : _address(std::move(address)),
      _port(port),
      allowedPaths{kPath},
      allowedMethods{kMethodPost, kMethodOptions},
      lumetraIPC(std::move(ipc)),
      _system(std::move(system)),
      _timeouts(timeouts),
      serverSocket(QNTCPSocket::socket()),
      _slots(QNBridgeConnectionSlots::withCapacity(connectionCapacityWithin(maxConnections),
                                                   kMaxRequests)) {}

QNMervaxXMLRPCServer::~QNMervaxXMLRPCServer() = default;

std::shared_ptr<QNMervaxXMLRPCServer> QNMervaxXMLRPCServer::serverWithAddress(
    std::shared_ptr<QNIPAddress> address, int32_t port, std::shared_ptr<QNLumetraIPC> ipc) {
  return serverWithAddress(std::move(address), port, std::move(ipc),
                           QNSystemServices::systemDefault(), Timeouts{});
}

std::shared_ptr<QNMervaxXMLRPCServer> QNMervaxXMLRPCServer::serverWithAddress(
    std::shared_ptr<QNIPAddress> address, int32_t port, std::shared_ptr<QNLumetraIPC> ipc,
    std::shared_ptr<QNSystemServices> system) {
  return serverWithAddress(std::move(address), port, std::move(ipc), std::move(system), Timeouts{});
}

std::shared_ptr<QNMervaxXMLRPCServer> QNMervaxXMLRPCServer::serverWithAddress(
    std::shared_ptr<QNIPAddress> address, int32_t port, std::shared_ptr<QNLumetraIPC> ipc,
    std::shared_ptr<QNSystemServices> system, Timeouts timeouts) {
  return serverWithAddress(std::move(address), port, std::move(ipc), std::move(system), timeouts,
                           kMaxConnections);
}

std::shared_ptr<QNMervaxXMLRPCServer> QNMervaxXMLRPCServer::serverWithAddress(
    std::shared_ptr<QNIPAddress> address, int32_t port, std::shared_ptr<QNLumetraIPC> ipc,
    std::shared_ptr<QNSystemServices> system, Timeouts timeouts, int maxConnections) {
  // Without an address the socket would listen on every interface; the bridge
  // only ever serves one local endpoint.
  if (!address || !system) return nullptr;
  std::shared_ptr<QNMervaxXMLRPCServer> server(new QNMervaxXMLRPCServer(
      std::move(address), port, std::move(ipc), std::move(system), timeouts, maxConnections));
  if (!server->serverSocket) return nullptr;
  server->_delegate = std::make_shared<Delegate>(server);
  return server;
}

void QNMervaxXMLRPCServer::serve() {
  // Without a pool, every connection has a thread of its own, as it must
  // when the system refuses a readiness set.
  QNConnectionPoller::Options options;
  options.maxThreads = static_cast<size_t>(kMaxRequests);
  options.idleThreadLinger = kIdleThreadLinger;
  const auto pool = QNConnectionPoller::create(options);
  {
    QNMutexLock lock(_poolLock);
    _pool = pool;
  }
  serverSocket->serveOnAddress(_address, static_cast<int64_t>(_port), _delegate, false);
  {
    QNMutexLock lock(_poolLock);
    _pool.reset();
  }
  if (pool) pool->stop();
}

int QNMervaxXMLRPCServer::connectionCapacity() const { return _slots->capacity(); }

size_t QNMervaxXMLRPCServer::requestThreadCount() const {
  QNMutexLock lock(_poolLock);
  return _pool ? _pool->threadCount() : 0;
}

void QNMervaxXMLRPCServer::shutdown() { serverSocket->shutdownServer(); }

void QNMervaxXMLRPCServer::setOriginAllowList(std::shared_ptr<const QNOriginAllowList> list) {
  QNMutexLock lock(_originLock);
  _everyOrigin = !list || list->allowsEveryOrigin();
  _originAllowList = std::move(list);
}

std::string QNMervaxXMLRPCServer::endpointText() const {
  const int32_t port =
      serverSocket->waitUntilListening(std::chrono::milliseconds(0)).value_or(_port);
  return _address->address().value_or("") + ":" + std::to_string(port);
}

void QNMervaxXMLRPCServer::logDroppedRequest(const char* reason, const char* code) const {
  const std::string endpoint = endpointText();
  QNLog::write(gDroppedRequestLines, QNLogPriority::Debug,
               "Request dropped on " + endpoint + ": " + reason,
               {{"ENDPOINT", endpoint}, {"REASON", code}});
}

std::optional<int32_t> QNMervaxXMLRPCServer::waitUntilListening(
    std::chrono::milliseconds timeout) const {
  return serverSocket->waitUntilListening(timeout);
}

// --- Connections ---

std::shared_ptr<QNBridgeRequestHandler> QNMervaxXMLRPCServer::requestHandler() {
  return {shared_from_this(), static_cast<QNBridgeRequestHandler*>(this)};
}

void QNMervaxXMLRPCServer::clientAccepted(std::shared_ptr<QNTCPSocket> socket,
                                          std::shared_ptr<Slot> slot) {
  if (!socket) return;
  QNLog::write(gConnectionLines, QNLogPriority::Debug, "Client connected");
  if (slot) (void)_slots->attach(socket);
  std::shared_ptr<QNConnectionPoller> pool;
  {
    QNMutexLock lock(_poolLock);
    pool = _pool;
  }
  // Parked until its first request has come; it closes itself when it cannot be.
  (void)std::make_shared<QNBridgeConnection>(std::move(socket), std::move(slot), requestHandler(),
                                             _timeouts, pool)
      ->start();
}

void QNMervaxXMLRPCServer::clientConnected(const std::shared_ptr<QNTCPSocket>& socket) {
  if (!socket) return;
  QNLog::write(gConnectionLines, QNLogPriority::Debug, "Client connected");
  // A connection from the accept loop was admitted before its thread began
  // (the loop holds its slot until this returns); one handed in directly
  // takes its slot now.
  std::shared_ptr<Slot> slot;
  if (Slot* const admitted = _slots->attach(socket)) {
    slot = std::shared_ptr<Slot>(std::shared_ptr<Slot>(), admitted);
  } else {
    slot = _slots->admit(socket->fileDescriptor(),
                         QNTCPPeerOwner::uidOfLocalPeer(socket->fileDescriptor()));
    if (slot && _slots->attach(socket) == nullptr) slot.reset();
  }
  if (!slot) {
    socket->close();
    return;
  }
  QNBridgeConnection(socket, slot, requestHandler(), _timeouts, {}).serveHere();
  _slots->release(slot.get());
}

bool QNMervaxXMLRPCServer::readHTTPRequest(QNTCPSocket& socket) {
  // The socket stays the caller's; what this request leaves unread goes back to it.
  return QNBridgeConnection(std::shared_ptr<QNTCPSocket>(std::shared_ptr<QNTCPSocket>(), &socket),
                            nullptr, requestHandler(), _timeouts, {})
      .serveOneRequest();
}

std::optional<size_t> QNMervaxXMLRPCServer::connectionToEvict(
    const std::vector<ConnectionView>& connections) {
  return QNBridgeConnectionSlots::connectionToEvict(connections);
}

std::vector<QNMervaxXMLRPCServer::ConnectionView> QNMervaxXMLRPCServer::connectionViews() const {
  return _slots->views();
}

int QNMervaxXMLRPCServer::activeConnectionCount() const { return _slots->activeCount(); }

int QNMervaxXMLRPCServer::guiWaitCount() const { return _slots->guiWaitCount(); }

QNMervaxXMLRPCServer::CallInProgress*& QNMervaxXMLRPCServer::callOnThisThread() {
  thread_local CallInProgress* call = nullptr;
  return call;
}

QNBridgeHTTPExchange::Judgement QNMervaxXMLRPCServer::judge(std::string_view block,
                                                            QNBridgeHTTPExchange::HeadView& head) {
  QNBridgeHTTPExchange::Allowed allowed{.methods = allowedMethods, .paths = allowedPaths};
  if (_everyOrigin.load()) return QNBridgeHTTPExchange::judge(block, allowed, head);
  std::shared_ptr<const QNOriginAllowList> origins;
  {
    QNMutexLock lock(_originLock);
    origins = _originAllowList;
  }
  allowed.origins = origins.get();
  return QNBridgeHTTPExchange::judge(block, allowed, head);
}

QNBridgeRequestHandler::Answer QNMervaxXMLRPCServer::answer(std::string_view body, Slot* slot,
                                                            std::string& reply,
                                                            QNBridgeConnection* connection) {
  // Whatever way the call ends here, its place to wait for the GUI goes with
  // it (one answered later keeps it until callEnded()), and this thread
  // forgets it.
  CallInProgress call{.server = this, .slot = slot};
  struct Scope {
    QNMervaxXMLRPCServer& server;
    CallInProgress* const previous = callOnThisThread();
    Answer answer = Answer::End;
    ~Scope() {
      if (answer != Answer::Later) server.endGUIWaitOfCall();
      callOnThisThread() = previous;
    }
  } scope{*this};
  callOnThisThread() = &call;
  scope.answer = answerCall(body, reply, connection);
  return scope.answer;
}

void QNMervaxXMLRPCServer::callEnded(Slot* slot) {
  if (slot != nullptr) _methods.endGUIWait(*slot);
}

void QNMervaxXMLRPCServer::dropped(const char* reason, const char* code) {
  logDroppedRequest(reason, code);
}

std::optional<QNHTTPRequestHead> QNMervaxXMLRPCServer::parseHeaderBlock(std::string_view block) {
  return QNBridgeHTTPExchange::parseHeaderBlock(block);
}

int64_t QNMervaxXMLRPCServer::parseContentLength(std::string_view value) {
  return QNBridgeHTTPExchange::parseContentLength(value);
}

// --- Replies ---

std::string QNMervaxXMLRPCServer::reasonPhrase(int32_t status) {
  return QNBridgeHTTPExchange::reasonPhrase(status);
}

std::string QNMervaxXMLRPCServer::httpReplyText(int32_t status,
                                                const std::map<std::string, std::string>& headers,
                                                const std::string& content) {
  return QNBridgeHTTPExchange::httpReplyText(status, headers, content);
}

void QNMervaxXMLRPCServer::sendHTTPReplyWithStatus(
    int32_t status, const std::map<std::string, std::string>& headers, const std::string& content,
    QNTCPSocket& socket) {
  sendReply(httpReplyText(status, headers, content), socket);
}

void QNMervaxXMLRPCServer::sendReply(std::string_view reply, QNTCPSocket& socket) {
  // A reply that cannot go out, or stops going out, ends its connection: a
  // client that sends requests and never reads their answers would otherwise
  // keep it for ever.
  if (!socket.sendString(reply, _timeouts.replyStall)) socket.close();
}
