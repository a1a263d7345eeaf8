// The bridge server's life and its HTTP exchange.

#include "QNMervaxXMLRPCServer.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

#include "QNIPAddress.h"
#include "QNLog.h"
#include "QNLumetraIPC.h"
#include "QNOriginAllowList.h"
#include "QNTCPPeerOwner.h"
#include "QNTCPSocket.h"
#include "QNTCPSocketServerDelegate.h"
#include "QNText.h"
#include "QNUnicode.h"

namespace {

constexpr std::string_view kHeaderTerminator = "\r\n\r\n";

// Whether every byte is below 0x80. Written as one pass without an early exit
// so that the compiler checks many bytes at a time: nearly every request is
// ASCII, and a header block and its body are each checked once per request.
bool isASCII(std::string_view bytes) {
  unsigned char any = 0;
  for (const char c : bytes) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

// Whether bytes are UTF-8; ASCII needs no conversion to tell.
bool isValidText(std::string_view bytes) { return isASCII(bytes) || QNUnicode::isValidUtf8(bytes); }

// Received bytes as text, the way a buffer hands them out: cut at the first
// zero byte, nothing when the rest is not UTF-8.
std::optional<std::string_view> asText(std::string_view bytes) {
  if (const auto zero = bytes.find('\0'); zero != std::string_view::npos) {
    bytes = bytes.substr(0, zero);
  }
  if (!isValidText(bytes)) return std::nullopt;
  return bytes;
}

// The code point at `at` of valid UTF-8 text; `at` moves past it.
char32_t nextCodePoint(std::string_view text, size_t& at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) {
    ++at;
    return lead;
  }
  const char* const bytes = text.data();
  auto index = static_cast<int32_t>(at);
  UChar32 c = 0;
  U8_NEXT(bytes, index, static_cast<int32_t>(text.size()), c);
  at = static_cast<size_t>(index);
  return static_cast<char32_t>(c);
}

// A set of code points (one of QNText's) with a table of its bytes, so that
// the ASCII bytes of a header block are tested without a call each: an ASCII
// byte is in the set or not, any other byte begins a code point to decode.
struct CodePointSet {
  enum Byte : uint8_t { Outside, Inside, Decode };
  explicit CodePointSet(bool (*test)(char32_t)) : test(test) {
    for (char32_t c = 0; c < 0x80; ++c) bytes[c] = test(c) ? Inside : Outside;
    for (size_t c = 0x80; c < bytes.size(); ++c) bytes[c] = Decode;
  }
  [[nodiscard]] bool contains(std::string_view text, size_t& at) const {
    const Byte kind = kindAt(text, at);
    if (kind != Decode) {
      ++at;
      return kind == Inside;
    }
    return test(nextCodePoint(text, at));
  }
  [[nodiscard]] Byte kindAt(std::string_view text, size_t at) const {
    return bytes[static_cast<unsigned char>(text[at])];
  }
  bool (*test)(char32_t);
  std::array<Byte, 0x100> bytes{};
};
const CodePointSet kWhiteSpace(QNText::isWhiteSpace);

// Where the first code point of `text` at or after `from` in `set` begins and
// where it ends; npos for both without one.
struct Found {
  size_t begin;
  size_t end;
};
Found findCodePoint(std::string_view text, size_t from, const CodePointSet& set) {
  for (size_t at = from; at < text.size();) {
    // Runs of ASCII bytes outside the set are passed over in a tight loop.
    while (at < text.size() && set.kindAt(text, at) == CodePointSet::Outside) ++at;
    if (at == text.size()) break;
    const size_t begin = at;
    if (set.contains(text, at)) return {begin, at};
  }
  return {std::string_view::npos, std::string_view::npos};
}

bool isListed(const std::vector<std::string>& list, std::string_view entry) {
  for (const std::string& item : list) {
    if (item == entry) return true;
  }
  return false;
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
      serverSocket(QNTCPSocket::socket()),
      _slots(QNBridgeConnectionSlots::withCapacity(kMaxConnections)) {}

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

// --- Connection loop ---

void QNMervaxXMLRPCServer::clientConnected(const std::shared_ptr<QNTCPSocket>& socket) {
  if (!socket) return;
  QNLog::write(gConnectionLines, QNLogPriority::Debug, "Client connected");
  // A connection from the accept loop was admitted before its thread began;
  // one handed in directly takes its slot now.
  std::shared_ptr<Slot> ownSlot;
  Slot* slot = _slots->attach(socket);
  if (slot == nullptr) {
    ownSlot = _slots->admit(socket->fileDescriptor(),
                            QNTCPPeerOwner::uidOfLocalPeer(socket->fileDescriptor()));
    slot = ownSlot ? _slots->attach(socket) : nullptr;
  }
  if (slot == nullptr) {
    socket->close();
    return;
  }
  RequestBuffers buffers;
  buffers.slot = slot;
  while (socket->isOpen() && readHTTPRequest(*socket, buffers)) {
  }
  _slots->release(slot);
  socket->close();
}

std::optional<size_t> QNMervaxXMLRPCServer::connectionToEvict(
    const std::vector<ConnectionView>& connections) {
  return QNBridgeConnectionSlots::connectionToEvict(connections);
}

void QNMervaxXMLRPCServer::slotReading(Slot* slot) {
  if (slot != nullptr) slot->reading();
}

bool QNMervaxXMLRPCServer::slotReplying(Slot* slot) { return slot == nullptr || slot->replying(); }

void QNMervaxXMLRPCServer::slotAnswered(Slot* slot) {
  if (slot != nullptr) slot->answered();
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

void QNMervaxXMLRPCServer::releaseLargeBuffers(RequestBuffers& buffers) {
  // A header block of many lines, or a large body or reply, would otherwise
  // stay with the connection for as long as it lives.
  constexpr size_t kKeptBytes = 4096;
  constexpr size_t kKeptHeaders = 32;
  if (buffers.head.capacity() > kKeptBytes) std::string().swap(buffers.head);
  if (buffers.content.capacity() > kKeptBytes) std::string().swap(buffers.content);
  if (buffers.reply.capacity() > kKeptBytes) std::string().swap(buffers.reply);
  if (buffers.parsed.headers.capacity() > kKeptHeaders) {
    decltype(buffers.parsed.headers)().swap(buffers.parsed.headers);
  }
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
  // At most two pointers each: small enough to be held without an allocation.
  limits.onFirstByte = [&buffers](std::chrono::steady_clock::time_point at) {
    buffers.firstByte = at;
    slotReading(buffers.slot);
  };
  // The block is judged before it is taken, so that a body to be read comes
  // in the same receive when it is there already; a block that is refused
  // leaves what follows it in the connection, as it always has.
  limits.alsoTake = [this, &buffers](std::string_view block) {
    return judgeHeaderBlock(block, buffers);
  };
  if (!socket.readTerminated(kHeaderTerminator, limits, buffers.head)) return false;
  deadline = buffers.firstByte + _timeouts.request;
  return true;
}

bool QNMervaxXMLRPCServer::readBody(QNTCPSocket& socket, size_t size,
                                    std::chrono::steady_clock::time_point deadline,
                                    std::string& into) {
  size_t have = into.size();
  into.resize(size);
  while (have < size) {
    const int64_t got = socket.readData(static_cast<uint32_t>(size - have), into.data() + have);
    if (got < 0) return false;
    if (got == 0 && !socket.waitForReadable(waitEnd(_timeouts.bodyIdle, deadline))) return false;
    have += static_cast<size_t>(got);
  }
  return true;
}

QNMervaxXMLRPCServer::HeadFault QNMervaxXMLRPCServer::splitHeaderBlock(std::string_view text,
                                                                       HeadView& into) {
  constexpr auto kNotFound = std::string_view::npos;
  into.headers.clear();
  // Lines end at a line feed only, its carriage return dropped: every other
  // character a page can put in a value (U+2028, VT, ...) stays in the value,
  // so nobody upstream and nothing here disagrees on where a line ends.
  size_t from = 0;
  const auto nextLine = [&text, &from](std::string_view& line) {
    if (from >= text.size()) return false;
    const size_t feed = text.find('\n', from);
    const size_t end = feed == kNotFound ? text.size() : feed;
    line = text.substr(from, end - from);
    from = feed == kNotFound ? text.size() : feed + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return true;
  };

  std::string_view requestLine;
  if (!nextLine(requestLine) || requestLine.find('\r') != kNotFound) return HeadFault::RequestLine;
  // The first two words, split at every blank: two blanks make an empty word.
  const Found blank = findCodePoint(requestLine, 0, kWhiteSpace);
  if (blank.begin == kNotFound) return HeadFault::RequestLine;
  const Found nextBlank = findCodePoint(requestLine, blank.end, kWhiteSpace);
  into.method = requestLine.substr(0, blank.begin);
  into.path = requestLine.substr(
      blank.end, nextBlank.begin == kNotFound ? kNotFound : nextBlank.begin - blank.end);

  for (std::string_view line; nextLine(line);) {
    if (into.headers.size() == kMaxHeaderLines) return HeadFault::TooManyLines;
    // The empty line ends the head; one before the block's end would make a
    // reader that ends the head there take what follows for the body.
    if (line.empty()) return from == text.size() ? HeadFault::None : HeadFault::HeaderLine;
    // A lone carriage return, a folded line, or a name that is not a token
    // (white space before the colon included): each is read differently by
    // different HTTP readers, so the connection ends instead.
    if (line.find('\r') != kNotFound || line.front() == ' ' || line.front() == '\t') {
      return HeadFault::HeaderLine;
    }
    const size_t colon = line.find(':');
    if (colon == kNotFound || colon == 0) return HeadFault::HeaderLine;
    const std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), QNText::isHTTPTokenCharacter)) {
      return HeadFault::HeaderLine;
    }
    // The value is everything after the colon, untrimmed.
    into.headers.emplace_back(name, line.substr(colon + 1));
  }
  return HeadFault::None;
}

std::optional<QNHTTPRequestHead> QNMervaxXMLRPCServer::parseHeaderBlock(std::string_view block) {
  if (block.find('\0') != std::string_view::npos || !isValidText(block)) return std::nullopt;
  HeadView view;
  if (splitHeaderBlock(block, view) != HeadFault::None) return std::nullopt;
  QNHTTPRequestHead head{std::string(view.method), std::string(view.path), {}};
  // A later header of a name replaces an earlier.
  for (const auto& [name, value] : view.headers) {
    head.headers.insert_or_assign(std::string(name), std::string(value));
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

size_t QNMervaxXMLRPCServer::judgeHeaderBlock(std::string_view block, RequestBuffers& buffers) {
  buffers.headLength = block.size();
  buffers.bodyLength = 0;
  const auto drop = [&buffers](const char* reason, const char* code) {
    buffers.verdict = Verdict::Drop;
    buffers.dropReason = reason;
    buffers.dropCode = code;
    return size_t{0};
  };
  // A zero byte would end the head early for a reader that treats it as text.
  if (block.find('\0') != std::string_view::npos) {
    return drop("header line not allowed", "header-line");
  }
  if (!isValidText(block)) return drop("header block not UTF-8", "header");
  HeadView& head = buffers.parsed;
  switch (splitHeaderBlock(block, head)) {
    case HeadFault::None:
      break;
    case HeadFault::RequestLine:
      return drop("malformed request line", "request-line");
    case HeadFault::HeaderLine:
      return drop("header line not allowed", "header-line");
    case HeadFault::TooManyLines:
      return drop("too many header lines", "header-lines");
  }
  if (!isListed(allowedMethods, head.method)) return drop("method not allowed", "method");
  if (!isListed(allowedPaths, head.path)) return drop("path not served", "path");
  if (!_everyOrigin.load()) {
    std::shared_ptr<const QNOriginAllowList> origins;
    {
      QNMutexLock lock(_originLock);
      origins = _originAllowList;
    }
    // Every Origin header counts, in whatever letter case: a request that
    // names one allowed origin and one that is not is refused.
    if (origins) {
      for (const auto& [name, value] : head.headers) {
        if (QNText::equalsIgnoringASCIICase(name, "Origin") && !origins->allows(value)) {
          return drop("origin not on the allow-list", "origin");
        }
      }
    }
  }
  // Header names are compared without regard to letter case. Two lengths
  // that differ, or a transfer coding, would let another reader of the same
  // bytes find a different end of the body.
  std::optional<int64_t> length;
  for (const auto& [name, value] : head.headers) {
    if (QNText::equalsIgnoringASCIICase(name, "Transfer-Encoding")) {
      return drop("Transfer-Encoding not supported", "transfer-encoding");
    }
    if (!QNText::equalsIgnoringASCIICase(name, "Content-Length")) continue;
    const int64_t announced = parseContentLength(value);
    if (length && *length != announced) return drop("conflicting Content-Length", "length");
    length = announced;
  }
  if (head.method == kMethodOptions) {
    // No body is read for a pre-flight, so one announced would be read as
    // the next request.
    if (length.value_or(0) != 0) return drop("pre-flight with a body", "length");
    buffers.verdict = Verdict::Preflight;
    return 0;
  }
  if (!length || *length < kMinContentLength || *length > kMaxContentLength) {
    return drop("Content-Length missing or out of range", "length");
  }
  buffers.verdict = Verdict::Call;
  buffers.bodyLength = static_cast<size_t>(*length);
  return buffers.bodyLength;
}

bool QNMervaxXMLRPCServer::readHTTPRequest(QNTCPSocket& socket, RequestBuffers& buffers) {
  auto deadline = std::chrono::steady_clock::time_point::max();
  if (!readHeaderBlock(socket, buffers, deadline)) return false;
  switch (buffers.verdict) {
    case Verdict::Drop:
      logDroppedRequest(buffers.dropReason, buffers.dropCode);
      return false;
    case Verdict::Preflight: {
      if (!slotReplying(buffers.slot)) return false;
      static const std::string kPreflightReply = httpReplyText(
          200,
          {{"Access-Control-Allow-Headers", "Origin, X-Requested-With, Content-Type, Accept"},
           {"Access-Control-Allow-Origin", "*"},
           {"Access-Control-Allow-Methods", "POST, OPTIONS"}},
          "");
      sendReply(kPreflightReply, socket, buffers.slot);
      slotAnswered(buffers.slot);
      releaseLargeBuffers(buffers);
      return true;
    }
    case Verdict::Call:
      break;
  }

  // Whatever of the body came with the header block is behind it already.
  std::optional<std::string_view> body;
  if (readBody(socket, buffers.headLength + buffers.bodyLength, deadline, buffers.head)) {
    body = asText(std::string_view(buffers.head).substr(buffers.headLength));
  }
  if (!body) {
    logDroppedRequest("body incomplete or not UTF-8", "body");
    return false;
  }
  if (!body->starts_with(kXMLDeclarationPrefix)) {
    logDroppedRequest("body does not begin with <?xml version=\"1.0\"", "declaration");
    return false;
  }
  if (!slotReplying(buffers.slot)) return false;
  bool answered = false;
  {
    // Whatever way the call ends, its place to wait for the GUI goes with it
    // and this thread forgets it.
    CallInProgress call{.server = this, .slot = buffers.slot};
    struct Scope {
      QNMervaxXMLRPCServer& server;
      CallInProgress* const previous = callOnThisThread();
      ~Scope() {
        server.endGUIWaitOfCall();
        callOnThisThread() = previous;
      }
    } scope{*this};
    callOnThisThread() = &call;
    answered = answerCall(*body, socket, buffers);
  }
  slotAnswered(buffers.slot);
  releaseLargeBuffers(buffers);
  return answered;
}

// --- Replies ---

namespace {

const char* reasonText(int32_t status) {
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

void appendDecimal(int64_t number, std::string& out) {
  char digits[24];
  const char* const end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  out.append(digits, static_cast<size_t>(end - digits));
}

}  // namespace

std::string QNMervaxXMLRPCServer::reasonPhrase(int32_t status) { return reasonText(status); }

void QNMervaxXMLRPCServer::appendReply(int32_t status, std::string_view content, std::string& out) {
  // The headers every reply carries, in the order of their names, as the
  // general form below sorts them.
  out += "HTTP/1.1 ";
  appendDecimal(status, out);
  out += ' ';
  out += reasonText(status);
  out += "\r\nAccess-Control-Allow-Origin: *\r\nCache-Control: no-cache\r\nContent-Length: ";
  appendDecimal(static_cast<int64_t>(content.size()), out);
  out += "\r\nContent-Type: text/xml\r\nPragma: no-cache\r\nServer: MacNimbrel/1.1\r\n\r\n";
  out += content;
}

std::string QNMervaxXMLRPCServer::httpReplyText(int32_t status,
                                                const std::map<std::string, std::string>& headers,
                                                const std::string& content) {
  if (headers.empty()) {
    std::string text;
    appendReply(status, content, text);
    return text;
  }
  std::map<std::string, std::string> all = headers;
  all["Content-Length"] = std::to_string(content.size());
  all["Content-Type"] = "text/xml";
  all["Server"] = "MacNimbrel/1.1";
  all["Pragma"] = "no-cache";
  all["Cache-Control"] = "no-cache";
  all["Access-Control-Allow-Origin"] = "*";

  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
  for (const auto& [name, value] : all) text.append(name).append(": ").append(value).append("\r\n");
  text += "\r\n";
  text += content;
  return text;
}

void QNMervaxXMLRPCServer::sendHTTPReplyWithStatus(
    int32_t status, const std::map<std::string, std::string>& headers, const std::string& content,
    QNTCPSocket& socket) {
  sendReply(httpReplyText(status, headers, content), socket);
}

void QNMervaxXMLRPCServer::sendReply(std::string_view reply, QNTCPSocket& socket, Slot* slot) {
  // A reply that cannot go out, or stops going out, ends its connection: a
  // client that sends requests and never reads their answers would otherwise
  // keep its slot for ever. While it waits for room, its slot may go to a new
  // connection.
  const auto stalled = [slot](bool full) {
    if (slot != nullptr) slot->sendStalled(full);
  };
  if (!socket.sendString(reply, _timeouts.replyStall, stalled)) socket.close();
}
