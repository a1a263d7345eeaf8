// The bridge server's life and its HTTP exchange.

#include "QNMervaxXMLRPCServer.h"

#include <algorithm>

#include "QNIPAddress.h"
#include "QNLog.h"
#include "QNLumetraIPC.h"
#include "QNOriginAllowList.h"
#include "QNTCPSocket.h"
#include "QNTCPSocketServerDelegate.h"
#include "QNText.h"
#include "QNUnicode.h"

namespace {

constexpr std::string_view kHeaderTerminator = "\r\n\r\n";

std::string toUtf8(std::u32string_view text) {
  // Pieces of valid text cut at code points are valid text again.
  return QNUnicode::fromUtf32(text).value_or(std::string());
}

bool isColon(char32_t c) { return c == U':'; }

// Received bytes as text, the way a buffer hands them out: cut at the first
// zero byte (in place), nothing when the rest is not UTF-8.
std::optional<std::string_view> asText(std::string& bytes) {
  if (const auto zero = bytes.find('\0'); zero != std::string::npos) bytes.resize(zero);
  if (!QNUnicode::isValidUtf8(bytes)) return std::nullopt;
  return std::string_view(bytes);
}

// The end of a wait that allows `silence` from now, but never past `deadline`
// (the end of the request's time).
std::chrono::steady_clock::time_point waitEnd(std::chrono::milliseconds silence,
                                              std::chrono::steady_clock::time_point deadline) {
  const auto now = std::chrono::steady_clock::now();
  return deadline - now <= silence ? deadline : now + silence;
}

// Every browser connection and every refused request: a local process or a
// page can cause them at will.
QNLogLimit gConnectionLines("Client connected");
QNLogLimit gDroppedRequestLines("Request dropped");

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

 private:
  const std::weak_ptr<QNMervaxXMLRPCServer> _server;
};

QNMervaxXMLRPCServer::QNMervaxXMLRPCServer(std::shared_ptr<QNIPAddress> address, int32_t port,
                                           std::shared_ptr<QNLumetraIPC> ipc,
                                           std::shared_ptr<QNSystemServices> system,
                                           Timeouts timeouts)
    : _address(std::move(address)),
      _port(port),
      allowedPaths{kPath},
      allowedMethods{kMethodPost, kMethodOptions},
      lumetraIPC(std::move(ipc)),
      _system(std::move(system)),
      _timeouts(timeouts),
      serverSocket(QNTCPSocket::socket()) {}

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
  // Without an address the socket would listen on every interface; the bridge
  // only ever serves one local endpoint.
  if (!address || !system) return nullptr;
  std::shared_ptr<QNMervaxXMLRPCServer> server(new QNMervaxXMLRPCServer(
      std::move(address), port, std::move(ipc), std::move(system), timeouts));
  if (!server->serverSocket) return nullptr;
  server->_delegate = std::make_shared<Delegate>(server);
  return server;
}

void QNMervaxXMLRPCServer::serve() {
  serverSocket->serveOnAddress(_address, static_cast<int64_t>(_port), _delegate, false);
}

void QNMervaxXMLRPCServer::shutdown() { serverSocket->shutdownServer(); }

void QNMervaxXMLRPCServer::setOriginAllowList(std::shared_ptr<const QNOriginAllowList> list) {
  QNMutexLock lock(_originLock);
  _originAllowList = std::move(list);
}

void QNMervaxXMLRPCServer::logDroppedRequest(const char* reason, const char* code) const {
  const int32_t port =
      serverSocket->waitUntilListening(std::chrono::milliseconds(0)).value_or(_port);
  const std::string endpoint = _address->address().value_or("") + ":" + std::to_string(port);
  QNLog::write(gDroppedRequestLines, QNLogPriority::Debug,
               "Request dropped on " + endpoint + ": " + reason,
               {{"ENDPOINT", endpoint}, {"REASON", code}});
}

std::optional<int32_t> QNMervaxXMLRPCServer::waitUntilListening(
    std::chrono::milliseconds timeout) const {
  return serverSocket->waitUntilListening(timeout);
}

// --- Connection loop ---

// Everything in a slot but the socket is guarded by the server's _slotsMutex.
struct QNMervaxXMLRPCServer::Slot {
  std::shared_ptr<QNTCPSocket> socket;
  ConnectionView view;
  // Chosen to make room for a new connection; it ends at its next wait.
  bool evicted = false;
};

void QNMervaxXMLRPCServer::clientConnected(const std::shared_ptr<QNTCPSocket>& socket) {
  if (!socket) return;
  QNLog::write(gConnectionLines, QNLogPriority::Debug, "Client connected");
  Slot slot{socket, {.since = std::chrono::steady_clock::now()}};
  if (!takeSlot(slot)) {
    socket->close();
    return;
  }
  RequestBuffers buffers;
  buffers.slot = &slot;
  while (socket->isOpen() && readHTTPRequest(*socket, buffers)) {
  }
  releaseSlot(slot);
  socket->close();
}

std::optional<size_t> QNMervaxXMLRPCServer::connectionToEvict(
    const std::vector<ConnectionView>& connections) {
  std::optional<size_t> chosen;
  const auto rank = [](const ConnectionView& view) { return view.keptAlive && view.idle ? 0 : 1; };
  for (size_t i = 0; i < connections.size(); ++i) {
    const ConnectionView& view = connections[i];
    if (view.replying) continue;
    if (!chosen) {
      chosen = i;
      continue;
    }
    const ConnectionView& best = connections[*chosen];
    if (rank(view) < rank(best) || (rank(view) == rank(best) && view.since < best.since)) {
      chosen = i;
    }
  }
  return chosen;
}

bool QNMervaxXMLRPCServer::takeSlot(Slot& slot) {
  QNMutexLock lock(_slotsMutex);
  size_t count = 0;
  for (const Slot* other : _slots) count += other->evicted ? 0 : 1;
  if (count >= static_cast<size_t>(kMaxConnections)) {
    std::vector<Slot*> serving;
    serving.reserve(count);
    for (Slot* other : _slots) {
      if (!other->evicted) serving.push_back(other);
    }
    std::vector<ConnectionView> views;
    views.reserve(serving.size());
    for (const Slot* other : serving) views.push_back(other->view);
    const auto victim = connectionToEvict(views);
    if (!victim) return false;
    serving[*victim]->evicted = true;
    // Its thread wakes in its wait, finds the end of the stream and lets the
    // slot go; until then the entry stays, so its socket stays open.
    serving[*victim]->socket->interrupt();
  }
  _slots.push_back(&slot);
  return true;
}

void QNMervaxXMLRPCServer::releaseSlot(Slot& slot) {
  QNMutexLock lock(_slotsMutex);
  std::erase(_slots, &slot);
}

void QNMervaxXMLRPCServer::slotReading(Slot* slot) {
  if (slot == nullptr) return;
  QNMutexLock lock(_slotsMutex);
  slot->view.idle = false;
}

bool QNMervaxXMLRPCServer::slotReplying(Slot* slot) {
  if (slot == nullptr) return true;
  QNMutexLock lock(_slotsMutex);
  if (slot->evicted) return false;
  slot->view.replying = true;
  return true;
}

void QNMervaxXMLRPCServer::slotAnswered(Slot* slot) {
  if (slot == nullptr) return;
  QNMutexLock lock(_slotsMutex);
  slot->view = {.replying = false,
                .idle = true,
                .keptAlive = true,
                .since = std::chrono::steady_clock::now()};
}

std::vector<QNMervaxXMLRPCServer::ConnectionView> QNMervaxXMLRPCServer::connectionViews() const {
  QNMutexLock lock(_slotsMutex);
  std::vector<ConnectionView> views;
  for (const Slot* slot : _slots) {
    if (!slot->evicted) views.push_back(slot->view);
  }
  return views;
}

int QNMervaxXMLRPCServer::activeConnectionCount() const {
  QNMutexLock lock(_slotsMutex);
  int count = 0;
  for (const Slot* slot : _slots) count += slot->evicted ? 0 : 1;
  return count;
}

bool QNMervaxXMLRPCServer::readHeaderBlock(QNTCPSocket& socket, RequestBuffers& buffers,
                                           std::chrono::steady_clock::time_point& deadline) {
  // Before the first byte the connection is merely idle between requests;
  // from it on, the request's time runs too.
  QNTCPSocket::TerminatedReadLimits limits;
  limits.silence = _timeouts.headerIdle;
  limits.whole = _timeouts.request;
  limits.limit = kMaxHeaderBlockSize;
  limits.endAtLimit = true;
  // Two pointers: small enough to be held without an allocation.
  limits.onFirstByte = [this, &buffers](std::chrono::steady_clock::time_point at) {
    buffers.firstByte = at;
    slotReading(buffers.slot);
  };
  if (!socket.readTerminated(kHeaderTerminator, limits, buffers.head)) return false;
  deadline = buffers.firstByte + _timeouts.request;
  return true;
}

bool QNMervaxXMLRPCServer::readBody(QNTCPSocket& socket, size_t length,
                                    std::chrono::steady_clock::time_point deadline,
                                    std::string& body) {
  body.resize(length);
  size_t have = 0;
  while (have < length) {
    const int64_t got = socket.readData(static_cast<uint32_t>(length - have), body.data() + have);
    if (got < 0) return false;
    if (got == 0 && !socket.waitForReadable(waitEnd(_timeouts.bodyIdle, deadline))) return false;
    have += static_cast<size_t>(got);
  }
  return true;
}

std::optional<QNHTTPRequestHead> QNMervaxXMLRPCServer::parseHeaderBlock(std::string_view block) {
  const auto text = QNUnicode::toUtf32(block);
  if (!text) return std::nullopt;
  const auto lines = QNText::split(std::u32string_view(*text), QNText::isNewline);

  // Tab and the space separators split request-line words and trim header names.
  const auto words = QNText::split(lines.front(), QNText::isWhiteSpace);
  if (words.size() < 2) return std::nullopt;
  QNHTTPRequestHead head{toUtf8(words[0]), toUtf8(words[1]), {}};

  for (size_t i = 1; i < lines.size(); ++i) {
    const auto pieces = QNText::split(lines[i], isColon);
    if (pieces.size() < 2) continue;
    std::u32string_view name = pieces[0];
    while (!name.empty() && QNText::isWhiteSpace(name.front())) name.remove_prefix(1);
    while (!name.empty() && QNText::isWhiteSpace(name.back())) name.remove_suffix(1);
    // The value is everything after the first colon, untrimmed.
    const std::u32string_view value = lines[i].substr(pieces[0].size() + 1);
    head.headers[toUtf8(name)] = toUtf8(value);
  }
  return head;
}

int64_t QNMervaxXMLRPCServer::parseContentLength(std::string_view value) {
  return QNText::leadingInteger<int64_t>(value);
}

bool QNMervaxXMLRPCServer::readHTTPRequest(QNTCPSocket& socket) {
  RequestBuffers buffers;
  return readHTTPRequest(socket, buffers);
}

bool QNMervaxXMLRPCServer::readHTTPRequest(QNTCPSocket& socket, RequestBuffers& buffers) {
  auto deadline = std::chrono::steady_clock::time_point::max();
  if (!readHeaderBlock(socket, buffers, deadline)) return false;
  const auto block = asText(buffers.head);
  if (!block) {
    logDroppedRequest("header block not UTF-8", "header");
    return false;
  }
  const auto head = parseHeaderBlock(*block);
  if (!head) {
    logDroppedRequest("malformed request line", "request-line");
    return false;
  }

  const auto allowed = [](const std::vector<std::string>& list, const std::string& entry) {
    for (const std::string& item : list) {
      if (item == entry) return true;
    }
    return false;
  };
  if (!allowed(allowedMethods, head->method)) {
    logDroppedRequest("method not allowed", "method");
    return false;
  }
  if (!allowed(allowedPaths, head->path)) {
    logDroppedRequest("path not served", "path");
    return false;
  }
  std::shared_ptr<const QNOriginAllowList> origins;
  {
    QNMutexLock lock(_originLock);
    origins = _originAllowList;
  }
  if (origins && !origins->allowsRequestWithHeaders(head->headers)) {
    logDroppedRequest("origin not on the allow-list", "origin");
    return false;
  }

  if (head->method == kMethodOptions) {
    if (!slotReplying(buffers.slot)) return false;
    sendHTTPReplyWithStatus(
        200,
        {{"Access-Control-Allow-Headers", "Origin, X-Requested-With, Content-Type, Accept"},
         {"Access-Control-Allow-Origin", "*"},
         {"Access-Control-Allow-Methods", "POST, OPTIONS"}},
        "", socket);
    slotAnswered(buffers.slot);
    return true;
  }

  const auto lengthHeader = head->headers.find("Content-Length");
  const int64_t length =
      lengthHeader == head->headers.end() ? 0 : parseContentLength(lengthHeader->second);
  if (length < kMinContentLength || length > kMaxContentLength) {
    logDroppedRequest("Content-Length missing or out of range", "length");
    return false;
  }

  std::string& body = buffers.body;
  if (!readBody(socket, static_cast<size_t>(length), deadline, body) || !asText(body)) {
    logDroppedRequest("body incomplete or not UTF-8", "body");
    return false;
  }
  if (!body.starts_with(kXMLDeclarationPrefix)) {
    logDroppedRequest("body does not begin with <?xml version=\"1.0\"", "declaration");
    return false;
  }
  if (!slotReplying(buffers.slot)) return false;
  const bool answered = processXMLRPCRequest(body, socket);
  slotAnswered(buffers.slot);
  return answered;
}

// --- Replies ---

std::string QNMervaxXMLRPCServer::reasonPhrase(int32_t status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not found";
    case 500:
      return "Internal Error";
    case 501:
      return "Not implemented";
    default:
      return "Unknown";
  }
}

std::string QNMervaxXMLRPCServer::httpReplyText(int32_t status,
                                                const std::map<std::string, std::string>& headers,
                                                const std::string& content) {
  std::map<std::string, std::string> all = headers;
  all["Content-Length"] = std::to_string(content.size());
  all["Content-Type"] = "text/xml";
  all["Server"] = "MacNimbrel/1.1";
  all["Pragma"] = "no-cache";
  all["Cache-Control"] = "no-cache";
  all["Access-Control-Allow-Origin"] = "*";

  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
  for (const auto& [name, value] : all) text += name + ": " + value + "\r\n";
  text += "\r\n";
  text += content;
  return text;
}

void QNMervaxXMLRPCServer::sendHTTPReplyWithStatus(
    int32_t status, const std::map<std::string, std::string>& headers, const std::string& content,
    QNTCPSocket& socket) {
  // A reply that cannot go out, or stops going out, ends its connection: a
  // client that sends requests and never reads their answers would otherwise
  // keep its slot for ever.
  if (!socket.sendString(httpReplyText(status, headers, content), _timeouts.replyStall)) {
    socket.close();
  }
}
