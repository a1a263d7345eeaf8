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
// user when none is connected. The XML-RPC text is QNXMLRPCCodec's, the
// methods are QNBridgeMethods', the launch is QNGUILauncher's; the server
// keeps their operations as delegations.
//
// Connections are cheap, threads are for requests. A connection waiting for
// its peer (idle between requests, a header block or body on its way, a
// reply the peer does not read) is parked in one poller and holds a
// descriptor and a few hundred bytes; a thread of a pool of kMaxRequests is
// lent to it only when a request has arrived whole (QNBridgeConnection).
// Connections are admitted on the accepting thread, up to the endpoint's
// connection capacity (kMaxConnections, fewer when the process may not open
// that many descriptors). Only when all are taken is room made: from the
// local account holding the most connections, and only from a connection
// with no request on the way (QNBridgeConnectionSlots says which); when there
// is none, new connections wait in the listen queue. A call relayed to a
// GUI application that is connected parks its connection too: the thread
// that reads the application's answer sends the reply (or the pool does,
// with the method's default, when the answer does not come in time). A call
// that must wait for a launch holds its thread. Relayed calls that wait for
// the GUI application at once are bounded per endpoint, in all and per
// account (QNBridgeConnectionSlots::guiWaitBound() of kMaxRequests), so that
// they never hold every thread nor every slot: a call beyond the bound gets
// its method's default at once, as when the GUI cannot answer. The time limits of the
// exchange are QNBridgeTimeouts'; the limits of a request are
// QNBridgeHTTPExchange's.
//
// Values received from the page or from the GUI application are never logged
// and never reach a command line or a path: they only travel inside command
// contents and replies.
//
// Ownership and threads: created by serverWithAddress() as a shared object;
// serve() runs the accept loop on the calling thread and parks every
// connection in the pool it runs meanwhile (or, when no pool can be made,
// hands it to clientConnected() on a thread of its own); a connection keeps
// the server alive while it lives. serve() returns once the accept loop has
// ended and the pool's threads have finished their requests; connections
// still parked then are closed. After creation the fields are only read,
// apart from the connection slots, the pool and the launch state, which have
// locks of their own, so every operation may be called from any thread;
// shutdown() is meant for another thread than the one in serve().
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

#include "QNBridgeConnection.h"
#include "QNBridgeConnectionSlots.h"
#include "QNBridgeHTTPExchange.h"
#include "QNBridgeMethods.h"
#include "QNGUILauncher.h"
#include "QNSystemServices.h"
#include "QNThreadAnnotations.h"
#include "QNXMLRPCCodec.h"

class QNConnectionPoller;
class QNIPAddress;
class QNLumetraIPC;
class QNOriginAllowList;
class QNTCPSocket;

class QNMervaxXMLRPCServer : public std::enable_shared_from_this<QNMervaxXMLRPCServer>,
                             private QNBridgeRequestHandler {
 public:
  static constexpr const char* kPath = QNBridgeHTTPExchange::kPath;
  static constexpr const char* kMethodPost = QNBridgeHTTPExchange::kMethodPost;
  static constexpr const char* kMethodOptions = QNBridgeHTTPExchange::kMethodOptions;
  static constexpr int64_t kMinContentLength = QNBridgeHTTPExchange::kMinContentLength;
  static constexpr int64_t kMaxContentLength = QNBridgeHTTPExchange::kMaxContentLength;
  static constexpr size_t kMaxHeaderBlockSize = QNBridgeHTTPExchange::kMaxHeaderBlockSize;
  static constexpr size_t kMaxHeaderLines = QNBridgeHTTPExchange::kMaxHeaderLines;
  static constexpr std::chrono::milliseconds kHeaderIdleTimeout = QNBridgeTimeouts::kHeaderIdle;
  static constexpr std::chrono::milliseconds kBodyIdleTimeout = QNBridgeTimeouts::kBodyIdle;
  static constexpr std::chrono::milliseconds kRequestTimeout = QNBridgeTimeouts::kRequest;
  static constexpr std::chrono::milliseconds kReplyStallTimeout = QNBridgeTimeouts::kReplyStall;
  static constexpr std::string_view kXMLDeclarationPrefix =
      QNBridgeHTTPExchange::kXMLDeclarationPrefix;
  // Requests handled at once: the threads of the endpoint's pool, so that
  // one local process cannot take every thread of the service.
  static constexpr int kMaxRequests = 128;
  // Connections held at once by default. Parked connections cost a
  // descriptor each, so this is a bound on descriptors and memory (a few
  // MiB), far above what pages open; a further one takes the slot of a
  // connection of the account holding the most (QNBridgeConnectionSlots).
  static constexpr int kMaxConnections = 4096;

  // The GUI application and the waits for it (QNGUILauncher).
  static constexpr const char* kGUIApplicationPath = QNGUILauncher::kApplicationPath;
  static constexpr const char* kGUIBundleIdentifier = QNGUILauncher::kBundleIdentifier;
  static constexpr int kGUIWaitAttempts = QNGUILauncher::kWaitAttempts;
  static constexpr std::chrono::milliseconds kGUIWaitInterval = QNGUILauncher::kWaitInterval;
  static constexpr std::chrono::milliseconds kGUILaunchWait = QNGUILauncher::kLaunchWait;
  // The version reported when neither the GUI nor its bundle tells one.
  static constexpr const char* kUnknownClientVersion = QNBridgeMethods::kUnknownClientVersion;

  // Time limits of the exchange; tests shorten them.
  using Timeouts = QNBridgeTimeouts;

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
  // The same with at most `maxConnections` connections held at once (tests);
  // the descriptors the process may open can lower it further.
  [[nodiscard]] static std::shared_ptr<QNMervaxXMLRPCServer> serverWithAddress(
      std::shared_ptr<QNIPAddress> address, int32_t port, std::shared_ptr<QNLumetraIPC> ipc,
      std::shared_ptr<QNSystemServices> system, Timeouts timeouts, int maxConnections);

  ~QNMervaxXMLRPCServer() override;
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
  // How many connections may be held at once.
  [[nodiscard]] int connectionCapacity() const;
  // Threads of the request pool right now (tests, benchmarks); 0 when not serving.
  [[nodiscard]] size_t requestThreadCount() const;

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

  // One accepted connection, on the calling thread: serves requests until one
  // fails or the peer goes, then closes the connection.
  void clientConnected(const std::shared_ptr<QNTCPSocket>& socket);
  // Reads and answers one request; true when the connection may carry another.
  // Bytes that came behind the request stay with the socket (QNTCPSocket::unread).
  [[nodiscard]] bool readHTTPRequest(QNTCPSocket& socket);
  // Sends one complete reply (status line, headers, content); closes the
  // connection when that fails or makes no progress for the reply stall time.
  void sendHTTPReplyWithStatus(int32_t status, const std::map<std::string, std::string>& headers,
                               const std::string& content, QNTCPSocket& socket);

  // The pure parts of the exchange (QNBridgeHTTPExchange's).
  [[nodiscard]] static std::optional<QNHTTPRequestHead> parseHeaderBlock(std::string_view block);
  [[nodiscard]] static int64_t parseContentLength(std::string_view value);
  [[nodiscard]] static std::string httpReplyText(int32_t status,
                                                 const std::map<std::string, std::string>& headers,
                                                 const std::string& content);
  [[nodiscard]] static std::string reasonPhrase(int32_t status);

  // --- XML-RPC codec (QNXMLRPCCodec) ---

  [[nodiscard]] static std::optional<std::string> getXMLTag(std::string_view name,
                                                            std::string_view data) {
    return QNXMLRPCCodec::getXMLTag(name, data);
  }
  [[nodiscard]] static std::vector<std::string> getAllXMLTags(std::string_view name,
                                                              std::string_view data) {
    return QNXMLRPCCodec::getAllXMLTags(name, data);
  }
  [[nodiscard]] static std::optional<QNXMLRPCCall> decodeMethodCall(std::string_view body) {
    return QNXMLRPCCodec::decodeMethodCall(body);
  }
  [[nodiscard]] static int32_t readXMLInteger(std::string_view text) {
    return QNXMLRPCCodec::readXMLInteger(text);
  }
  [[nodiscard]] static std::string methodResponseText(const std::vector<QNXMLRPCValue>& values) {
    return QNXMLRPCCodec::methodResponseText(values);
  }

  // Decodes the body, runs the method and sends its response; false (nothing
  // sent) when the body is no method call or names no bridge method.
  [[nodiscard]] bool processXMLRPCRequest(const std::string& body, QNTCPSocket& socket);
  void sendXMLRPCMethodResponse(const std::vector<QNXMLRPCValue>& values, QNTCPSocket& socket);

  // --- Bridge methods (QNBridgeMethods) ---

  [[nodiscard]] std::optional<QNXMLRPCValue> performXMLMethod(
      const std::string& name, const std::vector<QNXMLRPCValue>& params) {
    return _methods.performXMLMethod(name, params);
  }

  [[nodiscard]] std::string clientOS() { return _methods.clientOS(); }
  [[nodiscard]] std::string clientVersion() { return _methods.clientVersion(); }
  [[nodiscard]] int32_t authorizeServer(const std::string& server, int64_t port, int64_t webPort) {
    return _methods.authorizeServer(server, port, webPort);
  }
  [[nodiscard]] std::string connect(const std::string& server, int64_t port, int64_t webPort) {
    return _methods.connect(server, port, webPort);
  }
  [[nodiscard]] std::string connect(const std::string& server, int64_t port, int64_t webPort,
                                    const std::string& secToken) {
    return _methods.connect(server, port, webPort, secToken);
  }
  [[nodiscard]] std::string disconnectWithSecToken(const std::string& secToken) {
    return _methods.disconnectWithSecToken(secToken);
  }
  [[nodiscard]] std::string suspendWithSecToken(const std::string& secToken) {
    return _methods.suspendWithSecToken(secToken);
  }
  [[nodiscard]] std::string resume() { return _methods.resume(); }
  [[nodiscard]] std::string state() { return _methods.state(); }
  [[nodiscard]] int32_t connectionTime() { return _methods.connectionTime(); }
  [[nodiscard]] std::string connectionTimeDisplayable() {
    return _methods.connectionTimeDisplayable();
  }
  [[nodiscard]] std::string trafficRates() { return _methods.trafficRates(); }
  [[nodiscard]] std::string trafficTotals() { return _methods.trafficTotals(); }
  [[nodiscard]] std::string bundleVersion(const std::string& bundlePath) {
    return _methods.bundleVersion(bundlePath);
  }

  // --- GUI application launcher (QNGUILauncher) ---

  [[nodiscard]] bool isGUIApplicationAvailableAndStartIfNeeded(bool startIfNeeded) {
    return _launcher.isGUIApplicationAvailableAndStartIfNeeded(startIfNeeded);
  }
  [[nodiscard]] int launchWaiterCount() const { return _launcher.launchWaiterCount(); }
  void launchGUIApplication(std::chrono::milliseconds startLimit = kGUILaunchWait) {
    _launcher.launchGUIApplication(startLimit);
  }
  [[nodiscard]] std::optional<std::string> getGUIApplicationPath() {
    return _launcher.getGUIApplicationPath();
  }
  [[nodiscard]] std::optional<QNConsoleUser> getGUIUser() { return _launcher.getGUIUser(); }

 private:
  QNMervaxXMLRPCServer(std::shared_ptr<QNIPAddress> address, int32_t port,
                       std::shared_ptr<QNLumetraIPC> ipc, std::shared_ptr<QNSystemServices> system,
                       Timeouts timeouts, int maxConnections);

  class Delegate;

  using Slot = QNBridgeConnectionSlots::Slot;

  // What requests mean, for this endpoint's connections.
  [[nodiscard]] QNBridgeHTTPExchange::Judgement judge(
      std::string_view block, QNBridgeHTTPExchange::HeadView& head) override;
  [[nodiscard]] Answer answer(std::string_view body, Slot* slot, std::string& reply,
                              QNBridgeConnection* connection) override;
  void callEnded(Slot* slot) override;
  void dropped(const char* reason, const char* code) override;
  [[nodiscard]] std::shared_ptr<QNBridgeRequestHandler> requestHandler();
  // A connection admitted by the accept loop, parked in the pool.
  void clientAccepted(std::shared_ptr<QNTCPSocket> socket, std::shared_ptr<Slot> slot);

  // Decodes a body and runs its method: the whole reply into `reply`; false
  // (with the log line) when the body is no method call or names no method.
  [[nodiscard]] bool answerCall(std::string_view body, std::string& reply);
  // The same for a connection that can wait for a relayed command without a
  // thread (null: none): Later when its reply will be finished there.
  [[nodiscard]] Answer answerCall(std::string_view body, std::string& reply,
                                  QNBridgeConnection* connection);
  // The whole HTTP reply carrying `value` into `reply`.
  static void replyText(const QNXMLRPCValue& value, std::string& reply);
  // Sends reply bytes; closes the connection when that fails or stalls.
  void sendReply(std::string_view reply, QNTCPSocket& socket);
  // The call this thread is answering for a connection of this server, set
  // by answer() for the length of the call. The bridge methods know
  // nothing of connections, yet a call of theirs that would wait for the GUI
  // application must first take a place for that from its connection's slot.
  struct CallInProgress {
    const QNMervaxXMLRPCServer* server = nullptr;
    Slot* slot = nullptr;
  };
  [[nodiscard]] static CallInProgress*& callOnThisThread();
  // The slot of the call this thread is answering, when it is one of this
  // server's connections: what the bridge methods learn of connections.
  [[nodiscard]] QNBridgeConnectionSlots::Slot* slotOfCallOnThisThread() const;
  // Gives up the place the call on this thread holds, if any.
  void endGUIWaitOfCall() { _methods.endGUIWaitOfCall(); }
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
  // The pool of the accept loop running now, if any.
  mutable QNMutex _poolLock;
  std::shared_ptr<QNConnectionPoller> _pool GUARDED_BY(_poolLock);

  mutable QNMutex _originLock;
  std::shared_ptr<const QNOriginAllowList> _originAllowList GUARDED_BY(_originLock);
  // Whether the list allows every origin, so that a request need not look.
  std::atomic<bool> _everyOrigin{true};

  // The GUI application's launches, and the methods that need it; the
  // methods learn a call's slot from the call record of this thread.
  QNGUILauncher _launcher{lumetraIPC, _system};
  QNBridgeMethods _methods{lumetraIPC, _system, _launcher,
                           QNBridgeMethods::Connections{
                               .slots = _slots,
                               .slotOfCall = [this] { return slotOfCallOnThisThread(); },
                               .endpointText = [this] { return endpointText(); },
                           }};
};
