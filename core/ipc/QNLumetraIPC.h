// QNLumetraIPC: one end of the local channel between the service (server mode)
// and the GUI application (client mode) over a Unix-domain stream socket.
//
// Every message is a frame: one marker byte (0 when sent, ignored on receipt), a
// 4-byte payload length in host byte order, then the payload, a compact JSON
// envelope {"command", "messageid", "content"[, "replyid"]}. A sender may wait
// for the "reply" whose "replyid" is its "messageid"; each connection's receive
// loop matches replies to waiting senders and hands other commands to the
// delegate, answering each on the connection it came from.
//
// Life: made by a creator (always through std::shared_ptr), then either started
// as a server (startServerOnThread / startServerAndBlock) or connected as a
// client (connectOnNewThread), and finally shut down; an endpoint is used once.
// While one of its threads runs, the endpoint holds a reference to itself (and
// each thread holds one), so the creator may let go of it at any time.
//
// Thread-safe: every public operation may be called from any thread, except
// setDelegate, setPeerFilter, setReplyTimeout, setSendTimeout and
// setAnswersInBatches, which are meant to be called
// before the endpoint is started (they are synchronised nonetheless).
//
// Server mode: the peer filter decides on the accepting thread, before a thread
// exists for the connection, and again whenever a command goes to "the first
// client" and when the owner asks for enforcePeerFilter: a client admitted for
// one console user is not served once the console belongs to another. Each
// connection's frames go out in order, numbered as they join its queue (so
// the numbers on a connection rise as its frames leave), in pieces that never
// cut a frame's first five bytes, written by one sender at a time: a
// sender that finds another at work appends its frame for it and goes on, so
// nobody queues for a lock behind a system call. A client that stops reading
// delays only what is sent to it, and for at most kSendTimeout before it is
// disconnected.
//
// The parts, each with its own contract: QNLumetraIPCFrame (the bytes of a
// message, the look at a received one), QNLumetraIPCFrameReader (the one frame
// reader, also under getMessage), QNLumetraIPCReplyTable (waiting requests and
// their replies), QNLumetraIPCConnection (a connection with its send queue and
// numbering), QNLumetraIPCClient (client mode's one connection). This class
// admits clients, runs the server and the receive loops.
//
// Lock order (a lock is only ever taken while holding locks listed before it):
//   _connectionsLock
//   a connection's queue lock
//   _numberLock, the reply table's lock (then a waiting request's lock)
//   _socketLock, _phaseLock, _selfLock, _threadsLock, _settingsLock and the
//   client's lock (leaves)
// Nobody sends while holding a lock of this class.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QNAcceptLoop.h"
#include "QNLumetraIPCClient.h"
#include "QNLumetraIPCConnection.h"
#include "QNLumetraIPCDelegate.h"
#include "QNLumetraIPCFrame.h"
#include "QNLumetraIPCReplyTable.h"
#include "QNPeerCredentials.h"
#include "QNThreadAnnotations.h"
#include "QNUniqueFd.h"

class QNLumetraIPC : public std::enable_shared_from_this<QNLumetraIPC> {
 public:
  // The socket of a default endpoint (see ipc()).
  static constexpr const char* kDefaultSocketPath = "/var/run/com.quintor.LumetraHelper.socket";
  // A frame announcing a longer payload ends its connection unread: one local peer
  // must not make the service allocate up to 4 GiB.
  static constexpr std::uint32_t kMaxFrameSize = QNLumetraIPCFrame::kMaxPayloadSize;
  // Longest socket path in bytes; the address field holds it with its terminating zero.
  static constexpr std::size_t kMaxSocketPathBytes = 103;
  // Frames are sent and payloads received in pieces of at most this many bytes;
  // a payload's memory grows with the pieces that arrived, never with the length
  // its header announces.
  static constexpr std::size_t kPieceSize = QNLumetraIPCFrame::kPieceSize;
  // Once a frame has begun, a gap this long with no further byte ends the
  // connection: a half-sent frame must not hold a connection (and its slot) for
  // ever. Between frames a client may be silent as long as it likes.
  static constexpr std::chrono::milliseconds kFrameSilenceTimeout = std::chrono::seconds(10);
  // The longest a frame may take to go out to a peer with no room in its
  // socket (or the reply timeout, when shorter; see setSendTimeout); then the
  // peer is taken to have stopped reading and is disconnected.
  static constexpr std::chrono::milliseconds kSendTimeout = std::chrono::seconds(2);
  // Server mode: connections admitted at once. Peers other than root get all
  // but kConnectionsReservedForRoot of them, so that a flood from an admitted
  // user cannot lock out root's own tools.
  static constexpr int kMaxConnections = 16;
  static constexpr int kConnectionsReservedForRoot = 4;
  // How long a sender waits for its reply by default before it gives up with none.
  static constexpr std::chrono::milliseconds kDefaultReplyTimeout = std::chrono::seconds(30);
  // Permission bits of a socket file the server makes: any local user may connect
  // (the peer filter decides who is served).
  static constexpr unsigned kSocketPermissions = 0776;
  static constexpr int kListenBacklog = 5;
  // Nesting deeper than this in a received envelope makes the frame undecodable:
  // writing such a value back (the "INVALID" answer) would recurse without bound.
  static constexpr int kMaxJsonDepth = QNLumetraIPCFrame::kMaxDepth;

  // Called with the credentials of each connecting client before it is admitted;
  // false refuses it: its connection is closed at once, it is never counted by
  // clientCount and never sent anything. Runs on the accepting thread, and again
  // on a sender's thread for every command sent to the first client and in
  // enforcePeerFilter, so it must be thread-safe and quick, and its verdict may
  // change over time (the console user changes).
  using PeerFilter = std::function<bool(const QNPeerCredentials&)>;

  // An endpoint for kDefaultSocketPath whose server takes its socket from the
  // service manager's hand-over.
  [[nodiscard]] static std::shared_ptr<QNLumetraIPC> ipc();
  // An endpoint for `path`; with useLaunchdSocket its server takes the socket from
  // the service manager's hand-over instead of making one at `path`. Makes the
  // whole process ignore SIGPIPE, so writes to a vanished peer fail everywhere.
  [[nodiscard]] static std::shared_ptr<QNLumetraIPC> ipcWithSocketPath(const std::string& path,
                                                                       bool useLaunchdSocket);

  ~QNLumetraIPC();
  QNLumetraIPC(const QNLumetraIPC&) = delete;
  QNLumetraIPC& operator=(const QNLumetraIPC&) = delete;

  // ---- Server side ----

  // Runs startServerAndBlock on a new thread and returns at once. An endpoint
  // serves once: a later start of either kind does nothing.
  void startServerOnThread();
  // Serves until shutdown: accepts clients and runs one receive loop thread per
  // client. Returns early (logging why) when the socket or wake pipe cannot be made.
  void startServerAndBlock();
  // The service manager's socket, or -1.
  [[nodiscard]] int getSocketFromLaunchd();
  // Makes the listening socket at the path (stale file removed, permissions
  // kSocketPermissions, backlog kListenBacklog).
  [[nodiscard]] bool listen();
  // Waits until the server accepts connections (its socket listens and its loop
  // runs): true then, for as long as it serves; false when `timeout` passes first,
  // when the start failed or the server has ended. A client that connects after a
  // true answer is accepted. For tests and for callers that must not race the start.
  [[nodiscard]] bool waitUntilServing(std::chrono::milliseconds timeout) EXCLUDES(_phaseLock);
  // Connected clients (0 in client mode).
  [[nodiscard]] int clientCount();
  // Shuts down and returns true when no client is connected; otherwise false.
  bool shutdownIfNoClients();
  // Ends one client's connection; its receive loop then unregisters and closes it.
  void disconnectClient(int client);
  // Ends the connection of every registered client that the peer filter now
  // refuses, with a log line for each. The owner calls it when the filter's
  // verdict may have changed (the console passed to another user).
  void enforcePeerFilter();

  // ---- Client side ----

  // connectOnNewThread(true).
  [[nodiscard]] bool connect();
  // Connects to the path and runs the receive loop on a new thread (true) or on
  // the calling thread until the connection ends (false). The end of the
  // connection shuts the endpoint down.
  [[nodiscard]] bool connectOnNewThread(bool newThread);

  // ---- Both ----

  // Ends the endpoint; only the first call does anything. Wakes every sender
  // waiting for a reply (it gets none). Server mode: the server loop closes every
  // client, removes its socket file and finishes on its own thread.
  void shutdown();
  [[nodiscard]] bool isShutdown() const { return _shutdown.load(); }

  // Frames and sends one message on `socket`. `data` must be an object (none:
  // {}). With a reply id the message is an answer and never waits. With getReply
  // it waits for the answer's content, giving none when the send fails, the
  // connection ends, the endpoint shuts down or the reply timeout passes. In
  // server mode only registered clients are sent to.
  std::optional<nlohmann::json> sendMessage(const std::string& command,
                                            const std::optional<nlohmann::json>& data,
                                            const std::optional<std::string>& replyId,
                                            bool getReply, int socket);
  // Server mode: sends to the first registered client that passes the peer filter
  // now, and waits for its answer.
  std::optional<nlohmann::json> sendMessageToFirstClient(const std::string& command,
                                                         const std::optional<nlohmann::json>& data);
  // A command sent without waiting for its answer.
  using PendingReply = std::shared_ptr<QNLumetraIPCReplyTable::Waiter>;
  // Server mode: sends as above without waiting. `answered` gets the answer's
  // content, or none when the connection or the endpoint ends first, exactly
  // once, on the thread that has it (the connection's receive loop, or the
  // one that ends it), possibly before this returns; unless withdrawReply()
  // takes the command back first. Null when nothing was sent (no client, a
  // failed send): then `answered` is never called.
  [[nodiscard]] PendingReply sendMessageToFirstClient(const std::string& command,
                                                      const std::optional<nlohmann::json>& data,
                                                      QNLumetraIPCReplyTable::Handler answered);
  // Within a reply's handler: whether several whole frames have arrived on
  // the connection behind that reply, so that work the handler could do
  // itself is better handed to other threads while this one reads on.
  [[nodiscard]] static bool moreFramesHaveArrived();
  // Takes back a command sent above whose answer is no longer wanted; true
  // when its handler will not be called.
  bool withdrawReply(const PendingReply& pending);
  // When an answer to a command sent now is given up (the reply timeout).
  [[nodiscard]] std::chrono::steady_clock::time_point replyDeadline() const;
  // Client mode: sends on the connection and waits for the answer.
  std::optional<nlohmann::json> sendMessage(const std::string& command,
                                            const std::optional<nlohmann::json>& data);
  // Client mode: sends on the connection without waiting.
  void sendMessageAndDontWait(const std::string& command,
                              const std::optional<nlohmann::json>& data);

  // Reads one frame from `socket` (blocking) and decodes its envelope; none when
  // the frame cannot be read or decoded (end of stream, error, zero or oversized
  // length, `silence` without a byte once the frame has begun, bad JSON, a top
  // level that is not an object).
  [[nodiscard]] static std::optional<nlohmann::json> getMessage(
      int socket, std::chrono::milliseconds silence = kFrameSilenceTimeout);
  // The receive loop of one connection; returns when it ends. Server mode: the
  // loop registers the client, and closes the descriptor at its end.
  void processMessages(int socket);
  // Clears the descriptor's non-blocking mode; true when that worked.
  static bool setBlocking(int socket);

  // ---- Settings ----

  [[nodiscard]] std::shared_ptr<QNLumetraIPCDelegate> delegate() const;
  void setDelegate(std::weak_ptr<QNLumetraIPCDelegate> delegate);
  void setPeerFilter(PeerFilter filter);
  // Bounds every wait for a reply (kDefaultReplyTimeout unless changed).
  // milliseconds::max() waits as long as it takes; zero or less does not wait.
  void setReplyTimeout(std::chrono::milliseconds timeout);
  // Bounds each frame's send to a client with no room (kSendTimeout unless
  // changed; the reply timeout when that is shorter).
  void setSendTimeout(std::chrono::milliseconds timeout);
  // With a delegate, each answer leaves before the delegate is handed the
  // next command (the default). With batches, the answers to commands that
  // arrived together leave together once the last of them is handled: one
  // send, and one wake-up of the peer, for a delegate whose commands do not
  // depend on an earlier answer having left.
  void setAnswersInBatches(bool batches);

  [[nodiscard]] std::shared_ptr<QNLumetraIPC> selfReference() const;
  void setSelfReference(std::shared_ptr<QNLumetraIPC> reference);

  [[nodiscard]] const std::string& path() const { return _path; }
  [[nodiscard]] bool useLaunchdSocket() const { return _useLaunchdSocket; }
  // 1 client mode (from creation), 0 server mode (from server start).
  [[nodiscard]] int mode() const { return _mode.load() == Mode::Client ? 1 : 0; }
  // Client mode: 1 connected, 0 not.
  [[nodiscard]] int socketState() const { return _client.state(); }

  // Waits until no thread of this endpoint runs any more (server thread, receive
  // loops); false when `timeout` passed first. For orderly exits and tests.
  bool waitForThreads(std::chrono::milliseconds timeout);

  // Test seam: the number of the last message sent, so that numbering near its
  // wrap can be exercised without 2^31 sends.
  void setLastMessageIdForTesting(std::int32_t lastMessageId);

 private:
  enum class Mode { Server, Client };
  enum class ServerPhase { Idle, Serving, Failed, Ended };

  QNLumetraIPC(std::string path, bool useLaunchdSocket);

  std::int32_t nextMessageId() EXCLUDES(_numberLock);
  [[nodiscard]] std::shared_ptr<QNLumetraIPCConnection> makeConnection(
      QNUniqueFd descriptor, std::optional<QNPeerCredentials> peer);
  // The connection `socket` names: a registered client (server mode) or the
  // one connection (client mode); none when it is not (or no longer) one.
  [[nodiscard]] std::shared_ptr<QNLumetraIPCConnection> connectionFor(int socket)
      EXCLUDES(_connectionsLock);
  [[nodiscard]] std::vector<std::shared_ptr<QNLumetraIPCConnection>> registeredConnections()
      EXCLUDES(_connectionsLock);
  [[nodiscard]] PeerFilter peerFilter() const EXCLUDES(_settingsLock);
  std::optional<nlohmann::json> send(const std::string& command, const nlohmann::json& content,
                                     const std::optional<std::string>& replyId, bool getReply,
                                     const std::shared_ptr<QNLumetraIPCConnection>& connection);
  // Frames and queues one message on `connection`; with `expectsReply`, its
  // request for the answer, registered as the frame is numbered (for
  // `handler`, or to be waited for). Null when nothing was sent or no
  // answer is expected.
  std::shared_ptr<QNLumetraIPCReplyTable::Waiter> post(
      const std::string& command, const nlohmann::json& content,
      const std::optional<std::string>& replyId, bool expectsReply,
      QNLumetraIPCReplyTable::Handler handler,
      const std::shared_ptr<QNLumetraIPCConnection>& connection);
  // Server mode: the first registered client that the peer filter passes now.
  [[nodiscard]] std::shared_ptr<QNLumetraIPCConnection> firstClient() EXCLUDES(_connectionsLock);
  // Queues an answer on the connection; the connection's end wakes its waiters.
  void answer(const std::shared_ptr<QNLumetraIPCConnection>& connection,
              std::optional<QNLumetraIPCFrame> frame, bool now);
  void flushAnswers(const std::shared_ptr<QNLumetraIPCConnection>& connection);
  // A send on the connection failed: it is shut down, and its waiters get none now
  // rather than when its receive loop gets there.
  void connectionFailed(const QNLumetraIPCConnection& connection);
  // The longest a frame may wait for room.
  [[nodiscard]] std::chrono::milliseconds transmitTimeout() const;
  // The server itself, once per endpoint (startServerOnThread and
  // startServerAndBlock make sure of that).
  void runServer();
  // On the accepting thread: the peer check and the connection cap. The work for
  // the connection's own thread, or an empty function to refuse it.
  [[nodiscard]] QNAcceptLoop::Connection admit(const QNUniqueFd& socket) EXCLUDES(_connectionsLock);
  void serveConnection(const std::shared_ptr<QNLumetraIPCConnection>& connection, bool admitted);
  void endServerConnection(const std::shared_ptr<QNLumetraIPCConnection>& connection,
                           bool admitted);
  void receiveLoop(const std::shared_ptr<QNLumetraIPCConnection>& connection);
  // The tree of a counted frame's content: `built` (taken) when the receive
  // loop built it while inspecting the frame, otherwise decoded from the
  // payload now; none when it cannot be decoded.
  static std::optional<nlohmann::json> receivedContent(std::string_view payload,
                                                       const QNLumetraIPCFrame::Envelope& envelope,
                                                       std::optional<nlohmann::json>& built);
  // A received reply for a waiting request; false when it cannot be decoded.
  bool deliverReply(int socket, std::string_view payload,
                    const QNLumetraIPCFrame::Envelope& envelope,
                    std::optional<nlohmann::json>& built);
  // Hands a command to the delegate, or refuses it, and queues the answer;
  // false when the command cannot be decoded.
  bool answerCommand(const std::shared_ptr<QNLumetraIPCConnection>& connection,
                     std::string_view payload, const QNLumetraIPCFrame::Envelope& envelope,
                     std::optional<nlohmann::json>& built);
  void closeListeningSocket() EXCLUDES(_socketLock);
  void threadStarted() EXCLUDES(_threadsLock);
  void threadFinished() EXCLUDES(_threadsLock);
  [[nodiscard]] std::chrono::milliseconds replyTimeout() const EXCLUDES(_settingsLock);
  [[nodiscard]] std::chrono::milliseconds sendTimeout() const EXCLUDES(_settingsLock);
  [[nodiscard]] bool answersInBatches() const EXCLUDES(_settingsLock);
  void finishFailedStart();
  void setServerPhase(ServerPhase phase) EXCLUDES(_phaseLock);

  const std::string _path;
  const bool _useLaunchdSocket;

  // Numbers are taken by a connection as a frame joins its queue.
  QNMutex _numberLock;
  std::int32_t _lastMessageId GUARDED_BY(_numberLock) = 0;

  QNLumetraIPCReplyTable _replies;

  // Server mode: the listening socket (_ownedSocket holds it unless it is the
  // service manager's, which is never closed here).
  QNMutex _socketLock;
  std::atomic<int> _socket{-1};
  QNUniqueFd _ownedSocket GUARDED_BY(_socketLock);
  // Client mode: the one connection.
  QNLumetraIPCClient _client;
  std::atomic<Mode> _mode{Mode::Client};
  std::atomic<bool> _shutdown{false};
  std::atomic<bool> _serverStarted{false};

  // Server mode: accepts clients, with the peer check and the cap on its thread.
  QNAcceptLoop _acceptLoop;

  // Server mode: how far the start has come (waitUntilServing).
  QNMutex _phaseLock;
  QNCondVar _phaseChanged{_phaseLock};
  ServerPhase _phase GUARDED_BY(_phaseLock) = ServerPhase::Idle;

  // Server mode: connected clients in the order their receive loops registered
  // them, and the connections admitted (registered or about to be).
  QNMutex _connectionsLock;
  std::vector<std::shared_ptr<QNLumetraIPCConnection>> _connections GUARDED_BY(_connectionsLock);
  int _admitted GUARDED_BY(_connectionsLock) = 0;

  mutable QNMutex _settingsLock;
  std::weak_ptr<QNLumetraIPCDelegate> _delegate GUARDED_BY(_settingsLock);
  PeerFilter _peerFilter GUARDED_BY(_settingsLock);
  std::chrono::milliseconds _replyTimeout GUARDED_BY(_settingsLock) = kDefaultReplyTimeout;
  std::chrono::milliseconds _sendTimeout GUARDED_BY(_settingsLock) = kSendTimeout;
  bool _answersInBatches GUARDED_BY(_settingsLock) = false;

  mutable QNMutex _selfLock;
  std::shared_ptr<QNLumetraIPC> _selfReference GUARDED_BY(_selfLock);

  QNMutex _threadsLock;
  QNCondVar _threadsIdle{_threadsLock};
  int _runningThreads GUARDED_BY(_threadsLock) = 0;
};
