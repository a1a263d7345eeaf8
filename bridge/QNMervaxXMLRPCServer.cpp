// The bridge server's life and its HTTP exchange.

#include "QNMervaxXMLRPCServer.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <climits>

#include "QNIPAddress.h"
#include "QNLog.h"
#include "QNLumetraIPC.h"
#include "QNOriginAllowList.h"
#include "QNTCPSocket.h"
#include "QNTCPSocketServerDelegate.h"
#include "QNUnicode.h"

namespace {

constexpr std::string_view kHeaderTerminator = "\r\n\r\n";

bool isNewline(char32_t c) {
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Tab and the space separators split request-line words and trim header names.
bool isWhiteSpace(char32_t c) {
  return c == 0x09 || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

std::string toUtf8(std::u32string_view text) {
  // Pieces of valid text cut at code points are valid text again.
  return QNUnicode::fromUtf32(text).value_or(std::string());
}

std::vector<std::u32string_view> split(std::u32string_view text, bool (*isSeparator)(char32_t)) {
  std::vector<std::u32string_view> pieces;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (isSeparator(text[i])) {
      pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  pieces.push_back(text.substr(start));
  return pieces;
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

void QNMervaxXMLRPCServer::clientConnected(const std::shared_ptr<QNTCPSocket>& socket) {
  if (!socket) return;
  QNLog::write(gConnectionLines, QNLogPriority::Debug, "Client connected");
  struct Slot {
    std::atomic<int>& count;
    ~Slot() { count.fetch_sub(1); }
  } slot{_activeConnections};
  if (_activeConnections.fetch_add(1) >= kMaxConnections) {
    socket->close();
    return;
  }
  RequestBuffers buffers;
  while (socket->isOpen() && readHTTPRequest(*socket, buffers)) {
  }
  socket->close();
}

bool QNMervaxXMLRPCServer::readHeaderBlock(QNTCPSocket& socket, std::string& block,
                                           std::chrono::steady_clock::time_point& deadline) {
  // Before the first byte the connection is merely idle between requests;
  // from it on, the request's time runs too.
  QNTCPSocket::TerminatedReadLimits limits;
  limits.silence = _timeouts.headerIdle;
  limits.whole = _timeouts.request;
  limits.limit = kMaxHeaderBlockSize;
  limits.endAtLimit = true;
  std::chrono::steady_clock::time_point firstByte;
  if (!socket.readTerminated(kHeaderTerminator, limits, block, &firstByte)) return false;
  deadline = firstByte + _timeouts.request;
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
  const auto lines = split(*text, isNewline);

  const auto words = split(lines.front(), isWhiteSpace);
  if (words.size() < 2) return std::nullopt;
  QNHTTPRequestHead head{toUtf8(words[0]), toUtf8(words[1]), {}};

  for (size_t i = 1; i < lines.size(); ++i) {
    const auto pieces = split(lines[i], isColon);
    if (pieces.size() < 2) continue;
    std::u32string_view name = pieces[0];
    while (!name.empty() && isWhiteSpace(name.front())) name.remove_prefix(1);
    while (!name.empty() && isWhiteSpace(name.back())) name.remove_suffix(1);
    // The value is everything after the first colon, untrimmed.
    const std::u32string_view value = lines[i].substr(pieces[0].size() + 1);
    head.headers[toUtf8(name)] = toUtf8(value);
  }
  return head;
}

int64_t QNMervaxXMLRPCServer::parseContentLength(std::string_view value) {
  size_t at = 0;
  while (at < value.size() && (value[at] == ' ' || value[at] == '\t' || value[at] == '\n' ||
                               value[at] == '\r' || value[at] == '\v' || value[at] == '\f')) {
    ++at;
  }
  bool negative = false;
  if (at < value.size() && (value[at] == '+' || value[at] == '-')) {
    negative = value[at] == '-';
    ++at;
  }
  int64_t result = 0;
  for (; at < value.size() && value[at] >= '0' && value[at] <= '9'; ++at) {
    const int digit = value[at] - '0';
    if (result > (INT64_MAX - digit) / 10) return negative ? INT64_MIN : INT64_MAX;
    result = result * 10 + digit;
  }
  return negative ? -result : result;
}

bool QNMervaxXMLRPCServer::readHTTPRequest(QNTCPSocket& socket) {
  RequestBuffers buffers;
  return readHTTPRequest(socket, buffers);
}

bool QNMervaxXMLRPCServer::readHTTPRequest(QNTCPSocket& socket, RequestBuffers& buffers) {
  auto deadline = std::chrono::steady_clock::time_point::max();
  if (!readHeaderBlock(socket, buffers.head, deadline)) return false;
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
    sendHTTPReplyWithStatus(
        200,
        {{"Access-Control-Allow-Headers", "Origin, X-Requested-With, Content-Type, Accept"},
         {"Access-Control-Allow-Origin", "*"},
         {"Access-Control-Allow-Methods", "POST, OPTIONS"}},
        "", socket);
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
  return processXMLRPCRequest(body, socket);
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
  // A failed send shows at the next read of this connection, which then ends it.
  (void)socket.sendString(httpReplyText(status, headers, content));
}
