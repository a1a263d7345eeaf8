// The browser bridge: a small HTTP/1.1 server on one loopback endpoint that a
// web page calls with XML-RPC method calls on the path "/vpn".
//
// One request at a time per connection, each answered in full before the next
// is read; the connection stays open while requests succeed. Only "POST" and
// "OPTIONS" on "/vpn" are answered, always with status 200; anything that does
// not fit ends the connection without a reply. A POST body is a narrow XML-RPC
// method call, decoded by locating elements by name (no XML parser, nothing
// escaped or unescaped); the method runs as one of the thirteen bridge
// methods, most of which become "serviceCmd" commands to the first GUI client
// of the shared IPC endpoint, starting the GUI application for the console
// user when none is connected.
//
// Limits of the exchange: at most kMaxConnections connections at once, each
// admitted on the accepting thread before a thread exists for it. When all
// are taken, room is made from the local account holding the most
// connections, and only from a connection with no request on the way
// (QNBridgeConnectionSlots says which); when there is none, new connections
// wait in the listen queue. Relayed calls that wait for the GUI application
// at once are bounded per endpoint, in all and per account
// (QNBridgeConnectionSlots::guiWaitBound()), so that they never hold every
// slot: a call beyond the bound gets its method's default at once, as when
// the GUI cannot answer. A reply that waits for a peer that does not read
// may give its slot up, and one that makes no progress for
// kReplyStallTimeout ends its connection. A header block must end within
// kMaxHeaderBlockSize bytes and kMaxHeaderLines lines, and the connection is
// closed when it stays silent for kHeaderIdleTimeout while a header block is
// awaited; a body must arrive completely, with no silence longer than
// kBodyIdleTimeout; and a request, from the first byte of its header block
// to the last byte of its body, must arrive within kRequestTimeout, so that
// a client trickling bytes cannot hold one of the connection slots for ever.
// Storage a large request needed is let go once it has been answered.
//
// Values received from the page or from the GUI application are never logged
// and never reach a command line or a path: they only travel inside command
// contents and replies.
//
// Ownership and threads: created by serverWithAddress() as a shared object;
// serve() runs the accept loop on the calling thread and hands every
// connection to clientConnected() on a thread of its own, which keeps the
// server alive while it runs. After creation the fields are only read, apart
// from the connection slots and the launch state, which have locks of their
// own, so every operation may be called from any thread; shutdown() is meant
// for another thread than the one in serve().
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "QNBridgeConnectionSlots.h"
#include "QNSystemServices.h"
#include "QNThreadAnnotations.h"

class QNIPAddress;
class QNLumetraIPC;
class QNOriginAllowList;
class QNTCPSocket;

// A value of an XML-RPC parameter or method result: a string or a signed
// 32-bit integer (a boolean result is the number 0 or 1).
using QNXMLRPCValue = std::variant<std::string, int32_t>;

// The header block of one request as read from the connection.
struct QNHTTPRequestHead {
  std::string method;
  std::string path;
  // Names exactly as received; a later header of the same spelling replaces
  // an earlier. The bridge itself looks names up without regard to case.
  std::map<std::string, std::string> headers;
};

// A decoded method call.
struct QNXMLRPCCall {
  std::string methodName;
  std::vector<QNXMLRPCValue> params;
};

class QNMervaxXMLRPCServer : public std::enable_shared_from_this<QNMervaxXMLRPCServer> {
 public:
  // The only request path answered, and the only methods.
  static constexpr const char* kPath = "/vpn";
  static constexpr const char* kMethodPost = "POST";
  static constexpr const char* kMethodOptions = "OPTIONS";
  // Announced body sizes accepted, inclusive.
  static constexpr int64_t kMinContentLength = 1;
  static constexpr int64_t kMaxContentLength = 65536;
  // A header block that reaches this many bytes without its terminator ends
  // the connection.
  static constexpr size_t kMaxHeaderBlockSize = 65536;
  // Header lines a request may have. Browsers send about twenty; the bound
  // keeps what one header block costs to judge near its own size.
  static constexpr size_t kMaxHeaderLines = 256;
  // Silence allowed while a header block is awaited (also between requests).
  static constexpr std::chrono::milliseconds kHeaderIdleTimeout{60000};
  // Silence allowed while the rest of an announced body is awaited. Browsers
  // and curl legitimately send a body in a later segment than its header.
  static constexpr std::chrono::milliseconds kBodyIdleTimeout{5000};
  // Time allowed for one whole request once its first byte has come. Pages
  // send a request in one or two segments; this only ends trickling clients.
  static constexpr std::chrono::milliseconds kRequestTimeout{30000};
  // Connections served at once, so that one local process cannot take every
  // thread of the service; a further one takes the slot of a connection of
  // the account holding the most (QNBridgeConnectionSlots).
  static constexpr int kMaxConnections = 128;
  // The longest a reply may make no progress before its connection ends.
  static constexpr std::chrono::milliseconds kReplyStallTimeout{10000};
  // Every body must begin with exactly this.
  static constexpr std::string_view kXMLDeclarationPrefix = "<?xml version=\"1.0\"";

  // The GUI application: its fixed bundle path, which wins when it is a
  // directory, and its bundle identifier for the lookup otherwise.
  static constexpr const char* kGUIApplicationPath = "/Applications/Kelvane Nimbrel.app";
  static constexpr const char* kGUIBundleIdentifier = "com.mervax.MervaxNimbrel";
  // After a launch (or when asked), the client count is tested this many
  // times, kGUIWaitInterval apart.
  static constexpr int kGUIWaitAttempts = 10;
  static constexpr std::chrono::milliseconds kGUIWaitInterval{1000};
  // Everything one launch may take, from its start to the last test,
  // the opener's start and the calls that join the launch included.
  static constexpr std::chrono::milliseconds kGUILaunchWait = kGUIWaitInterval * kGUIWaitAttempts;
  // The version reported when neither the GUI nor its bundle tells one.
  static constexpr const char* kUnknownClientVersion = "0.0.0,0";

  // Time limits of the exchange; tests shorten them.
  struct Timeouts {
    std::chrono::milliseconds headerIdle = kHeaderIdleTimeout;
    std::chrono::milliseconds bodyIdle = kBodyIdleTimeout;
    std::chrono::milliseconds request = kRequestTimeout;
    std::chrono::milliseconds replyStall = kReplyStallTimeout;
  };

  // A server for `address` and `port` whose bridge methods use `ipc` (which
  // may be null: then no GUI client is ever found). Nothing is opened yet.
  // No server without an address (that would listen on every interface).
  [[nodiscard]] static std::shared_ptr<QNMervaxXMLRPCServer> serverWithAddress(
      std::shared_ptr<QNIPAddress> address, int32_t port, std::shared_ptr<QNLumetraIPC> ipc);
  // The same with the platform services and time limits given (tests).
  [[nodiscard]] static std::shared_ptr<QNMervaxXMLRPCServer> serverWithAddress(
      std::shared_ptr<QNIPAddress> address, int32_t port, std::shared_ptr<QNLumetraIPC> ipc,
      std::shared_ptr<QNSystemServices> system);
  [[nodiscard]] static std::shared_ptr<QNMervaxXMLRPCServer> serverWithAddress(
      std::shared_ptr<QNIPAddress> address, int32_t port, std::shared_ptr<QNLumetraIPC> ipc,
      std::shared_ptr<QNSystemServices> system, Timeouts timeouts);

  ~QNMervaxXMLRPCServer();
  QNMervaxXMLRPCServer(const QNMervaxXMLRPCServer&) = delete;
  QNMervaxXMLRPCServer& operator=(const QNMervaxXMLRPCServer&) = delete;

  // Listens and runs the accept loop on the calling thread until shutdown();
  // returns at once when it cannot listen.
  void serve();
  // Ends serve(); callable from any thread, any number of times.
  void shutdown();
  // Refuses requests whose Origin header names an origin not on `list`;
  // nullptr (the default) allows every origin. Any thread, before or while
  // serving.
  void setOriginAllowList(std::shared_ptr<const QNOriginAllowList> list);

  // Waits until serve() listens and returns the bound port (useful with port
  // 0); nothing when it could not listen, has ended, or `timeout` passed.
  [[nodiscard]] std::optional<int32_t> waitUntilListening(std::chrono::milliseconds timeout) const;
  // Connections being served right now (not counting those being ended to
  // free their slot).
  [[nodiscard]] int activeConnectionCount() const;

  // What the bridge knows of a connection when a new one needs its slot.
  using ConnectionView = QNBridgeConnectionSlots::View;
  // The connection to end for a new one (QNBridgeConnectionSlots says which);
  // nothing when none may be ended.
  [[nodiscard]] static std::optional<size_t> connectionToEvict(
      const std::vector<ConnectionView>& connections);
  // The connections being served, as the slot keeper sees them (tests).
  [[nodiscard]] std::vector<ConnectionView> connectionViews() const;
  // Relayed calls waiting for the GUI application right now (tests).
  [[nodiscard]] int guiWaitCount() const;

  // --- HTTP exchange ---

  // One accepted connection, on its own thread: serves requests until one
  // fails or the peer goes, then closes the connection.
  void clientConnected(const std::shared_ptr<QNTCPSocket>& socket);
  // Reads and answers one request; true when the connection may carry another.
  [[nodiscard]] bool readHTTPRequest(QNTCPSocket& socket);
  // Sends one complete reply (status line, headers, content); closes the
  // connection when that fails or makes no progress for the reply stall time.
  void sendHTTPReplyWithStatus(int32_t status, const std::map<std::string, std::string>& headers,
                               const std::string& content, QNTCPSocket& socket);

  // The pure parts of the exchange.

  // Splits a header block (up to and including its "\r\n\r\n") into method,
  // path and headers. Lines end at LF (a CR before it is dropped); the
  // request line splits into words at white space (tab and the space
  // separators). Nothing when the request line has fewer than two words, the
  // block is not UTF-8 or holds a zero byte, or a header line is not what
  // HTTP allows: no colon, a name that is not a token (white space before
  // the colon included), a folded line, a lone CR, or an empty line before
  // the block's end.
  [[nodiscard]] static std::optional<QNHTTPRequestHead> parseHeaderBlock(std::string_view block);
  // The decimal value of a Content-Length text: leading white space skipped,
  // optional sign, digits, the rest ignored; 0 without digits (clamped to the
  // 64-bit range).
  [[nodiscard]] static int64_t parseContentLength(std::string_view value);
  // The exact bytes of a reply.
  [[nodiscard]] static std::string httpReplyText(int32_t status,
                                                 const std::map<std::string, std::string>& headers,
                                                 const std::string& content);
  // The reason phrase of a status ("OK" for 200); "Unknown" outside the table.
  [[nodiscard]] static std::string reasonPhrase(int32_t status);

  // --- XML-RPC codec ---

  // The content of the first element `name` in `data`: the opening tag exactly
  // "<name>", the content non-empty and running to the first closing tag
  // after it, across lines, case-sensitive, unchanged.
  [[nodiscard]] static std::optional<std::string> getXMLTag(std::string_view name,
                                                            std::string_view data);
  // The contents of all such elements, in order, not overlapping.
  [[nodiscard]] static std::vector<std::string> getAllXMLTags(std::string_view name,
                                                              std::string_view data);
  // Method name and parameters of a body; nothing without "methodCall" or
  // "methodName". Parameters that are not string, int or i4 are skipped.
  [[nodiscard]] static std::optional<QNXMLRPCCall> decodeMethodCall(std::string_view body);
  // An int element's content as a signed 32-bit integer, clamped; 0 without
  // digits.
  [[nodiscard]] static int32_t readXMLInteger(std::string_view text);
  // The exact text of a method response holding `values`.
  [[nodiscard]] static std::string methodResponseText(const std::vector<QNXMLRPCValue>& values);

  // Decodes the body, runs the method and sends its response; false (nothing
  // sent) when the body is no method call or names no bridge method.
  [[nodiscard]] bool processXMLRPCRequest(const std::string& body, QNTCPSocket& socket);
  void sendXMLRPCMethodResponse(const std::vector<QNXMLRPCValue>& values, QNTCPSocket& socket);

  // --- Bridge methods ---

  // Runs the bridge method named exactly `name`; nothing for an unknown name.
  [[nodiscard]] std::optional<QNXMLRPCValue> performXMLMethod(
      const std::string& name, const std::vector<QNXMLRPCValue>& params);

  [[nodiscard]] std::string clientOS();
  [[nodiscard]] std::string clientVersion();
  [[nodiscard]] int32_t authorizeServer(const std::string& server, int64_t port, int64_t webPort);
  [[nodiscard]] std::string connect(const std::string& server, int64_t port, int64_t webPort);
  [[nodiscard]] std::string connect(const std::string& server, int64_t port, int64_t webPort,
                                    const std::string& secToken);
  [[nodiscard]] std::string disconnectWithSecToken(const std::string& secToken);
  [[nodiscard]] std::string suspendWithSecToken(const std::string& secToken);
  [[nodiscard]] std::string resume();
  [[nodiscard]] std::string state();
  [[nodiscard]] int32_t connectionTime();
  [[nodiscard]] std::string connectionTimeDisplayable();
  [[nodiscard]] std::string trafficRates();
  [[nodiscard]] std::string trafficTotals();

  // The version recorded in a bundle's Contents/Info.plist as
  // "<short version>,<bundle version>", or kUnknownClientVersion.
  [[nodiscard]] std::string bundleVersion(const std::string& bundlePath);

  // --- GUI application launcher ---

  // True when a GUI client is connected; with `startIfNeeded`, starts the GUI
  // application when none is and waits up to kGUIWaitAttempts intervals. One
  // launch at a time: a call that finds a launch under way starts nothing and
  // waits for that launch's outcome instead.
  [[nodiscard]] bool isGUIApplicationAvailableAndStartIfNeeded(bool startIfNeeded);
  // Calls waiting right now for a launch that another call started (tests).
  [[nodiscard]] int launchWaiterCount() const EXCLUDES(_launchMutex);
  // Starts the GUI application for the console user through the opener,
  // waiting at most `startLimit` for the opener to run. A launch that cannot
  // happen says why in one warning line (rate-limited).
  void launchGUIApplication(std::chrono::milliseconds startLimit = kGUILaunchWait);
  [[nodiscard]] std::optional<std::string> getGUIApplicationPath();
  [[nodiscard]] std::optional<QNConsoleUser> getGUIUser();

 private:
  QNMervaxXMLRPCServer(std::shared_ptr<QNIPAddress> address, int32_t port,
                       std::shared_ptr<QNLumetraIPC> ipc, std::shared_ptr<QNSystemServices> system,
                       Timeouts timeouts);

  class Delegate;

  using Slot = QNBridgeConnectionSlots::Slot;
  // A header block split into views of its text: what parseHeaderBlock()
  // gives, without a copy, and every header in the order received (the last
  // of a name counts).
  struct HeadView {
    std::string_view method;
    std::string_view path;
    std::vector<std::pair<std::string_view, std::string_view>> headers;
  };
  // What a header block asks for, decided before its bytes are taken.
  enum class Verdict { Drop, Preflight, Call };
  // Storage that one connection reuses for all its requests, and its slot
  // (none for a connection served outside the accept loop).
  struct RequestBuffers {
    // The header block, then the body behind it once it has come.
    std::string head;
    size_t headLength = 0;
    HeadView parsed;
    Verdict verdict = Verdict::Drop;
    // Why a dropped request is dropped, for the log line.
    const char* dropReason = "";
    const char* dropCode = "";
    size_t bodyLength = 0;
    std::string content;
    std::string reply;
    Slot* slot = nullptr;
    std::chrono::steady_clock::time_point firstByte;
  };
  // Why a header block is refused.
  enum class HeadFault { None, RequestLine, HeaderLine, TooManyLines };
  // Splits valid UTF-8 text as parseHeaderBlock() does.
  [[nodiscard]] static HeadFault splitHeaderBlock(std::string_view text, HeadView& into);
  // Decides what to do with a header block (the bytes through its
  // terminator) and notes it in `buffers`; the length of the body to take
  // with it.
  size_t judgeHeaderBlock(std::string_view block, RequestBuffers& buffers);
  // Decodes a body, runs its method and sends the reply from `buffers`.
  [[nodiscard]] bool answerCall(std::string_view body, QNTCPSocket& socket,
                                RequestBuffers& buffers);
  // Sends reply bytes; closes the connection when that fails or stalls.
  // While the peer's buffers are full, the slot (if any) says so, so that a
  // peer that does not read cannot keep it.
  void sendReply(std::string_view reply, QNTCPSocket& socket, Slot* slot = nullptr);
  // Appends what methodResponseText() gives.
  static void appendMethodResponse(std::span<const QNXMLRPCValue> values, std::string& out);
  // Appends what httpReplyText() gives without extra headers.
  static void appendReply(int32_t status, std::string_view content, std::string& out);
  static void slotReading(Slot* slot);
  // A complete request is to be answered; false when the connection is being
  // ended for another one.
  [[nodiscard]] static bool slotReplying(Slot* slot);
  static void slotAnswered(Slot* slot);
  // Lets go of storage a large request left, so that an idle connection keeps
  // only a few KiB.
  static void releaseLargeBuffers(RequestBuffers& buffers);
  [[nodiscard]] bool readHTTPRequest(QNTCPSocket& socket, RequestBuffers& buffers);
  // Reads a header block into `buffers.head`; false when it fails (closed, silent,
  // too long). Sets `deadline` to the end of the request's time, counted from
  // its first byte.
  [[nodiscard]] bool readHeaderBlock(QNTCPSocket& socket, RequestBuffers& buffers,
                                     std::chrono::steady_clock::time_point& deadline);
  // Reads body bytes into `into` until it holds `size` bytes; false when it
  // fails.
  [[nodiscard]] bool readBody(QNTCPSocket& socket, size_t size,
                              std::chrono::steady_clock::time_point deadline, std::string& into);
  // The call this thread is answering for a connection of this server, set
  // by readHTTPRequest() for the length of the call. The bridge methods know
  // nothing of connections, yet a call of theirs that would wait for the GUI
  // application must first take a place for that from its connection's slot.
  struct CallInProgress {
    const QNMervaxXMLRPCServer* server = nullptr;
    Slot* slot = nullptr;
  };
  [[nodiscard]] static CallInProgress*& callOnThisThread();
  // Whether the call on this thread may wait for the GUI application to
  // carry out `command` (a method name of ours): always for a call made
  // outside a connection; for one of a connection when its slot holds, or
  // now takes, a place. One that may not says so in a rate-limited line.
  [[nodiscard]] bool mayWaitForGUI(std::string_view command);
  // Gives up the place the call on this thread holds, if any.
  void endGUIWaitOfCall();
  // The GUI check with launch of a relayed method, for a call that may wait.
  [[nodiscard]] bool guiCheckWithLaunch(std::string_view command);
  // Sends one "serviceCmd" command to the first GUI client; its reply.
  [[nodiscard]] std::optional<nlohmann::json> sendCommand(const nlohmann::json& content);
  [[nodiscard]] std::string stringResult(const nlohmann::json& content,
                                         const std::string& fallback);
  [[nodiscard]] int32_t numberResult(const nlohmann::json& content, int32_t fallback);
  std::string tokenCommand(const char* command, const std::string& secToken);
  // "address:port" of the endpoint, for log lines.
  [[nodiscard]] std::string endpointText() const;
  // The rate-limited debug line for a request that ends its connection;
  // `reason` is a fixed text of ours, `code` its short name for the journal.
  void logDroppedRequest(const char* reason, const char* code) const;

  // Set at creation, only read afterwards.
  const std::shared_ptr<QNIPAddress> _address;
  const int32_t _port;
  const std::vector<std::string> allowedPaths;
  const std::vector<std::string> allowedMethods;
  const std::shared_ptr<QNLumetraIPC> lumetraIPC;
  const std::shared_ptr<QNSystemServices> _system;
  const Timeouts _timeouts;
  const std::shared_ptr<QNTCPSocket> serverSocket;
  std::shared_ptr<Delegate> _delegate;  // set in the creator, then only read

  // The connections being served and who makes room when all slots are taken.
  const std::shared_ptr<QNBridgeConnectionSlots> _slots;

  mutable QNMutex _originLock;
  std::shared_ptr<const QNOriginAllowList> _originAllowList GUARDED_BY(_originLock);
  // Whether the list allows every origin, so that a request need not look.
  std::atomic<bool> _everyOrigin{true};

  // One launch and the wait that follows it; calls that join it read its
  // outcome once it has ended.
  struct Launch {
    bool ended = false;
    bool connected = false;
    // When the launch's wait ends at the latest; joined calls wait no longer.
    std::chrono::steady_clock::time_point deadline;
  };
  // The launch under way, if any. Taken alone: nothing else is locked while
  // it is held (the client count is asked for without it).
  mutable QNMutex _launchMutex;  // guards the fields below and every Launch
  QNCondVar _launchEnded{_launchMutex};
  std::shared_ptr<Launch> _currentLaunch GUARDED_BY(_launchMutex);
  int _launchWaiters GUARDED_BY(_launchMutex) = 0;
};
