// One browser connection of a bridge endpoint: its bytes read ahead, the
// request being read, the reply going out, and its slot.
//
// A connection is driven in one of two ways. Parked (start()): whenever it
// waits for its peer (the next request, the rest of one, room for a reply) it
// parks in the endpoint's QNConnectionPoller and holds no thread, and a pool
// thread resumes it when the peer has acted or its deadline has passed.
// Served here (serveHere()): the calling thread waits for the peer itself.
// Both run the same steps with the same time limits:
//   - between requests, and while a header block arrives, the peer may be
//     silent for `headerIdle`; while a body arrives, for `bodyIdle`; a whole
//     request, from its first byte to its last, may take `request`;
//   - a reply that makes no progress for `replyStall` ends the connection.
// A request is read from what has arrived, whole: the bytes past it stay in
// this object for the next one (pipelined requests), and nothing of a
// request is read before the reply to the one before has gone. The storage
// a request needed beyond one piece of room (4 KiB) is let go once it has
// been answered, so an idle connection keeps a few KiB at most, and one that
// never sent anything none.
//
// What a request means is the handler's: the connection asks it to judge a
// header block, to answer a call's body, and to log a request it drops.
//
// A parked connection's call may be answered later (a command relayed to
// another program): the connection then parks without a thread until the
// handler finishes the call (finishCall(), on whatever thread has the
// answer, which sends the reply itself or hands it to the pool) or the
// call's deadline passes
// (then it sends what the handler gives for a call without its answer).
// Whatever comes from the peer meanwhile waits, as it does while a call is
// answered on a thread.
//
// Threads: one thread at a time drives a connection (the poller lends it to
// one thread; serveHere() keeps it, and finishCall() takes it back from the
// poller); its slot may be read by the slot keeper on any thread, and the
// keeper ends it by interrupting its socket.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "QNBridgeConnectionSlots.h"
#include "QNBridgeHTTPExchange.h"
#include "QNConnectionPoller.h"
#include "QNThreadAnnotations.h"

class QNBridgeConnection;
class QNTCPSocket;

// What requests mean, for the connections of one endpoint.
class QNBridgeRequestHandler {
 public:
  virtual ~QNBridgeRequestHandler() = default;
  // Judges a header block into `head` (QNBridgeHTTPExchange::judge with the
  // endpoint's origins).
  [[nodiscard]] virtual QNBridgeHTTPExchange::Judgement judge(
      std::string_view block, QNBridgeHTTPExchange::HeadView& head) = 0;
  // How a call is answered.
  enum class Answer { Now, Later, End };
  // Answers a call's body (text, beginning with the XML declaration) for the
  // connection holding `slot` (null: none): the whole reply into `reply`
  // (emptied first) and Now; End to end the connection without one. Given a
  // `connection` that can wait without a thread, a call whose answer comes
  // from another program may instead give Later, once it has called the
  // connection's awaitCall() and arranged for its finishCall().
  [[nodiscard]] virtual Answer answer(std::string_view body, QNBridgeConnectionSlots::Slot* slot,
                                      std::string& reply, QNBridgeConnection* connection) = 0;
  // A call answered Later on the connection holding `slot` is over (its
  // answer came, or its deadline passed); on the thread that goes on with it.
  virtual void callEnded(QNBridgeConnectionSlots::Slot* slot) = 0;
  // A request ends its connection: `reason` is a fixed text, `code` its short
  // name for the journal.
  virtual void dropped(const char* reason, const char* code) = 0;
};

class QNBridgeConnection final : public QNConnectionPoller::Client,
                                 public std::enable_shared_from_this<QNBridgeConnection> {
 public:
  // `slot` is the connection's own, or null for one served outside the slot
  // keeper; `poller` is needed for start() only.
  QNBridgeConnection(std::shared_ptr<QNTCPSocket> socket,
                     std::shared_ptr<QNBridgeConnectionSlots::Slot> slot,
                     std::shared_ptr<QNBridgeRequestHandler> handler, QNBridgeTimeouts timeouts,
                     std::weak_ptr<QNConnectionPoller> poller);
  ~QNBridgeConnection() override;
  QNBridgeConnection(const QNBridgeConnection&) = delete;
  QNBridgeConnection& operator=(const QNBridgeConnection&) = delete;

  // Parks the connection until its first request (or its deadline); false
  // when it cannot be parked, and then it has been closed.
  [[nodiscard]] bool start();
  // Serves requests on the calling thread until the connection ends, then
  // closes it.
  void serveHere();
  // Reads and answers at most one request on the calling thread; true when
  // the connection may carry another. Bytes past the request go back to the
  // socket (QNTCPSocket::unread), so that a later object reads them.
  [[nodiscard]] bool serveOneRequest();

  void resume(QNConnectionPoller::Resumed why) override;

  // For the handler, within answer(): the number of the call it is answering,
  // for finishCall().
  [[nodiscard]] uint64_t callNumber() const { return _callNumber.load(); }
  // For the handler, within answer(), before it gives Later: the connection
  // parks for the call, then runs `start` (which sends the command: nothing
  // of its answer can come before the connection waits for it), and waits
  // until `deadline`; it then sends what `expired` gives (none: it ends
  // without a reply).
  void awaitCall(std::chrono::steady_clock::time_point deadline, std::function<void()> start,
                 std::function<std::optional<std::string>()> expired) EXCLUDES(_callLock);
  // Where a finished call's reply is sent from.
  enum class SendFrom { Here, Pool };
  // The reply to call `number` (none: the connection ends without one), from
  // any thread; nothing when the connection no longer waits for that call.
  // When the connection is parked by then, the calling thread sends the
  // reply, or has a pool thread send it (a thread with more work of its own).
  void finishCall(uint64_t number, std::optional<std::string> reply, SendFrom from)
      EXCLUDES(_callLock);

 private:
  // What a connection does after a step.
  enum class Next { Read, Write, Call, Continue, End };
  enum class Phase { Head, Body, Calling, Sending };
  // Where a call answered later stands: none under way, waiting for its
  // reply, its reply handed over, or given up by the connection.
  enum class CallState { None, Waiting, Done, Abandoned };

  // Runs steps until the connection must wait for its peer or end; `once`
  // stops after the first reply has gone.
  [[nodiscard]] Next advance(bool once);
  [[nodiscard]] Next judgeHead();
  [[nodiscard]] Next answerBody();
  [[nodiscard]] Next receive();
  [[nodiscard]] Next send();
  // The end of what the peer's silence may last now.
  [[nodiscard]] std::chrono::steady_clock::time_point deadline() const;
  // Parks for `next` (Read or Write); false when that cannot be done.
  [[nodiscard]] bool park(Next next);
  // On the calling thread: waits for `next`; false on its deadline or a
  // failed wait.
  [[nodiscard]] bool waitHere(Next next);
  // The deadline of `phase` has passed: the log line it owes, if any.
  void timedOut();
  void end();
  // Takes the request just answered from the bytes read ahead.
  void consumeRequest();
  // The call's wait is over on this thread (its deadline, a stopped pool):
  // its reply, the answer if it came, else what `expired` gives.
  [[nodiscard]] std::optional<std::string> endCallWait() EXCLUDES(_callLock);
  // Goes on with a call answered later, on the thread that has the
  // connection: sends `reply` (none: ends).
  void continueAfterCall(std::optional<std::string> reply);

  const std::shared_ptr<QNTCPSocket> _socket;
  const std::shared_ptr<QNBridgeConnectionSlots::Slot> _slot;
  const std::shared_ptr<QNBridgeRequestHandler> _handler;
  const QNBridgeTimeouts _timeouts;
  const std::weak_ptr<QNConnectionPoller> _poller;

  Phase _phase = Phase::Head;
  // Bytes received and not yet part of an answered request: the request
  // being read, then whatever the peer sent behind it.
  std::string _in;
  // How far the search for a header block's end has looked.
  size_t _searched = 0;
  size_t _headLength = 0;
  // Where the bytes that a refused request leaves in the connection begin
  // (npos: it took everything that came).
  size_t _keepFrom = std::string::npos;
  QNBridgeHTTPExchange::HeadView _head;
  QNBridgeHTTPExchange::Judgement _judgement;
  // The reply going out, and how much of it has gone.
  std::string _reply;
  size_t _replySent = 0;
  bool _stalled = false;
  std::chrono::steady_clock::time_point _firstByte;
  std::chrono::steady_clock::time_point _lastArrival;
  std::chrono::steady_clock::time_point _lastProgress;

  // A call answered later: its deadline and what is sent then, owned like
  // the rest; what the handler hands over is guarded by _callLock.
  std::chrono::steady_clock::time_point _callDeadline;
  std::function<void()> _startCall;
  std::function<std::optional<std::string>()> _expired;
  QNMutex _callLock;
  // Changed, under the lock, as each call answered later ends.
  std::atomic<uint64_t> _callNumber{0};
  CallState _callState GUARDED_BY(_callLock) = CallState::None;
  std::optional<std::string> _callReply GUARDED_BY(_callLock);
};
