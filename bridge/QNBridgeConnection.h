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
// Threads: one thread at a time drives a connection (the poller lends it to
// one thread; serveHere() keeps it); its slot may be read by the slot keeper
// on any thread, and the keeper ends it by interrupting its socket.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "QNBridgeConnectionSlots.h"
#include "QNBridgeHTTPExchange.h"
#include "QNConnectionPoller.h"

class QNTCPSocket;

// What requests mean, for the connections of one endpoint.
class QNBridgeRequestHandler {
 public:
  virtual ~QNBridgeRequestHandler() = default;
  // Judges a header block into `head` (QNBridgeHTTPExchange::judge with the
  // endpoint's origins).
  [[nodiscard]] virtual QNBridgeHTTPExchange::Judgement judge(
      std::string_view block, QNBridgeHTTPExchange::HeadView& head) = 0;
  // Answers a call's body (text, beginning with the XML declaration) for the
  // connection holding `slot` (null: none): the whole reply into `reply`
  // (emptied first); false to end the connection without one.
  [[nodiscard]] virtual bool answer(std::string_view body, QNBridgeConnectionSlots::Slot* slot,
                                    std::string& reply) = 0;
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

 private:
  // What a connection does after a step.
  enum class Next { Read, Write, Continue, End };
  enum class Phase { Head, Body, Sending };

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
};
