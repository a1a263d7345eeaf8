#include "QNBridgeConnection.h"

#include <poll.h>

#include <algorithm>
#include <climits>

#include "QNSysCalls.h"
#include "QNTCPSocket.h"
#include "QNText.h"

namespace {

using Clock = std::chrono::steady_clock;
using Exchange = QNBridgeHTTPExchange;

// Room made for each receive: a page's request is one segment of well under
// this, and a larger one grows the room as it comes.
constexpr size_t kReceivePiece = 4096;
// Storage a connection keeps across requests; anything larger that one
// request needed goes back once that request is answered.
constexpr size_t kKeptBytes = 4096;
constexpr size_t kKeptHeaders = 32;

Clock::time_point earlier(Clock::time_point a, Clock::time_point b) { return a < b ? a : b; }

}  // namespace

QNBridgeConnection::QNBridgeConnection(std::shared_ptr<QNTCPSocket> socket,
                                       std::shared_ptr<QNBridgeConnectionSlots::Slot> slot,
                                       std::shared_ptr<QNBridgeRequestHandler> handler,
                                       QNBridgeTimeouts timeouts,
                                       std::weak_ptr<QNConnectionPoller> poller)
    : _socket(std::move(socket)),
      _slot(std::move(slot)),
      _handler(std::move(handler)),
      _timeouts(timeouts),
      _poller(std::move(poller)),
      _lastArrival(Clock::now()) {}

QNBridgeConnection::~QNBridgeConnection() = default;

// ---- drivers -----------------------------------------------------------------

bool QNBridgeConnection::start() {
  if (park(Next::Read)) return true;
  end();
  return false;
}

void QNBridgeConnection::resume(QNConnectionPoller::Resumed why) {
  if (_phase == Phase::Calling) {
    // The call's deadline has passed, or its reply was handed to the pool.
    continueAfterCall(endCallWait());
    return;
  }
  if (why == QNConnectionPoller::Resumed::DeadlinePassed) {
    timedOut();
    end();
    return;
  }
  const Next next = advance(false);
  if (next == Next::Call) {
    // Once parked, the connection may be another thread's at any moment.
    const std::function<void()> start = std::move(_startCall);
    if (park(next)) {
      start();
    } else {
      // The pool has stopped: the call ends unsent, and so does the connection.
      continueAfterCall(std::nullopt);
    }
    return;
  }
  if (next == Next::End || !park(next)) end();
}

void QNBridgeConnection::awaitCall(Clock::time_point deadline, std::function<void()> start,
                                   std::function<std::optional<std::string>()> expired) {
  _callDeadline = deadline;
  _startCall = std::move(start);
  _expired = std::move(expired);
  QNMutexLock lock(_callLock);
  _callState = CallState::Waiting;
}

void QNBridgeConnection::finishCall(uint64_t number, std::optional<std::string> reply,
                                    SendFrom from) {
  std::optional<std::string> toSend;
  bool taken = false;
  {
    QNMutexLock lock(_callLock);
    if (number != _callNumber.load() || _callState != CallState::Waiting) return;
    _callState = CallState::Done;
    _callReply = std::move(reply);
    // Taken back under the lock, so that the deadline and this thread agree
    // on who goes on with it.
    taken = QNConnectionPoller::takeBack(shared_from_this());
    if (taken && from == SendFrom::Here) toSend = std::move(_callReply);
  }
  if (!taken) return;
  if (from == SendFrom::Here) {
    continueAfterCall(std::move(toSend));
  } else if (!QNConnectionPoller::resumeSoon(shared_from_this())) {
    // The pool has stopped: the connection ends here.
    continueAfterCall(std::nullopt);
  }
}

std::optional<std::string> QNBridgeConnection::endCallWait() {
  {
    QNMutexLock lock(_callLock);
    if (_callState == CallState::Done) return std::move(_callReply);
    _callState = CallState::Abandoned;
  }
  return _expired();
}

void QNBridgeConnection::continueAfterCall(std::optional<std::string> reply) {
  _startCall = nullptr;
  _expired = nullptr;
  _handler->callEnded(_slot.get());
  {
    QNMutexLock lock(_callLock);
    // A new number: an answer to this call that comes after all is nobody's.
    ++_callNumber;
    _callState = CallState::None;
    _callReply.reset();
  }
  if (!reply) {
    if (_slot) _slot->answered();
    end();
    return;
  }
  _reply = std::move(*reply);
  _phase = Phase::Sending;
  _replySent = 0;
  _lastProgress = Clock::now();
  // Only the reply is sent here: this may be the thread that reads another
  // program's answers, which must not serve the next request. One that came
  // already goes to the pool.
  const Next next = advance(true);
  if (next == Next::Continue) {
    if (_in.empty() ? park(Next::Read) : QNConnectionPoller::resumeSoon(shared_from_this())) return;
  } else if (next != Next::End && park(next)) {
    return;
  }
  end();
}

void QNBridgeConnection::serveHere() {
  for (;;) {
    const Next next = advance(false);
    if (next == Next::End) break;
    if (!waitHere(next)) {
      timedOut();
      break;
    }
  }
  end();
}

bool QNBridgeConnection::serveOneRequest() {
  bool mayGoOn = false;
  for (;;) {
    const Next next = advance(true);
    if (next == Next::Continue) {
      mayGoOn = true;
      break;
    }
    if (next == Next::End) break;
    if (!waitHere(next)) {
      timedOut();
      break;
    }
  }
  // What came behind the request is the next one's, and what came behind a
  // refused one was never part of it: either stays with the connection for
  // whoever reads it next.
  const size_t keepFrom = mayGoOn ? 0 : _keepFrom;
  if (_socket->isOpen() && keepFrom < _in.size()) {
    _socket->unread(std::string_view(_in).substr(keepFrom));
  }
  return mayGoOn;
}

bool QNBridgeConnection::park(Next next) {
  const auto poller = _poller.lock();
  if (!poller) return false;
  auto wait = QNConnectionPoller::Wait::Readable;
  if (next == Next::Write) wait = QNConnectionPoller::Wait::Writable;
  if (next == Next::Call) wait = QNConnectionPoller::Wait::Elsewhere;
  return poller->park(_socket->fileDescriptor(), shared_from_this(), wait, deadline());
}

bool QNBridgeConnection::waitHere(Next next) {
  if (next == Next::Read) return _socket->waitForReadable(deadline());
  return QNSysCalls::waitFor(_socket->fileDescriptor(), POLLOUT, deadline()) ==
         QNSysCalls::WaitResult::Ready;
}

Clock::time_point QNBridgeConnection::deadline() const {
  if (_phase == Phase::Calling) return _callDeadline;
  if (_phase == Phase::Sending) return _lastProgress + _timeouts.replyStall;
  // Before the first byte the connection is merely idle between requests;
  // from it on, the request's time runs too.
  if (_in.empty() && _phase == Phase::Head) return _lastArrival + _timeouts.headerIdle;
  const auto silence = _phase == Phase::Head ? _timeouts.headerIdle : _timeouts.bodyIdle;
  return earlier(_lastArrival + silence, _firstByte + _timeouts.request);
}

void QNBridgeConnection::timedOut() {
  // A silent or trickling header block, and a stalled reply, end the
  // connection without a word, as a peer that goes does; a body that never
  // came whole is a refused request.
  if (_phase == Phase::Body) _handler->dropped("body incomplete or not UTF-8", "body");
}

void QNBridgeConnection::end() {
  if (_stalled && _slot) _slot->sendStalled(false);
  _stalled = false;
  _socket->close();
}

// ---- steps -------------------------------------------------------------------

QNBridgeConnection::Next QNBridgeConnection::advance(bool once) {
  for (;;) {
    Next next = Next::End;
    switch (_phase) {
      case Phase::Head:
        next = judgeHead();
        break;
      case Phase::Body:
        next = answerBody();
        break;
      case Phase::Calling:
        return Next::Call;
      case Phase::Sending:
        next = send();
        // A reply has gone: one request was served.
        if (next == Next::Continue && once) return Next::Continue;
        break;
    }
    if (next == Next::Read) next = receive();
    if (next != Next::Continue) return next;
  }
}

QNBridgeConnection::Next QNBridgeConnection::judgeHead() {
  // Only the first kMaxHeaderBlockSize bytes may hold the block, its
  // terminator included; a terminator may have begun in what was searched.
  const std::string_view in(_in);
  const size_t limit = std::min(in.size(), Exchange::kMaxHeaderBlockSize);
  const size_t from = _searched >= Exchange::kHeaderTerminator.size() - 1
                          ? _searched - (Exchange::kHeaderTerminator.size() - 1)
                          : 0;
  const size_t at = QNText::find(in.substr(0, limit), Exchange::kHeaderTerminator, from);
  if (at == std::string_view::npos) {
    _searched = limit;
    if (in.size() < Exchange::kMaxHeaderBlockSize) return Next::Read;
    _keepFrom = Exchange::kMaxHeaderBlockSize;
    return Next::End;
  }
  _searched = 0;
  _headLength = at + Exchange::kHeaderTerminator.size();
  _judgement = _handler->judge(in.substr(0, _headLength), _head);
  switch (_judgement.verdict) {
    case Exchange::Verdict::Drop:
      _handler->dropped(_judgement.dropReason, _judgement.dropCode);
      _keepFrom = _headLength;
      return Next::End;
    case Exchange::Verdict::Preflight:
      if (_slot && !_slot->replying()) return Next::End;
      _reply = Exchange::preflightReply();
      consumeRequest();
      return Next::Continue;
    case Exchange::Verdict::Call:
      _phase = Phase::Body;
      return Next::Continue;
  }
  return Next::End;
}

QNBridgeConnection::Next QNBridgeConnection::answerBody() {
  if (_in.size() - _headLength < _judgement.bodyLength) return Next::Read;
  _keepFrom = _headLength + _judgement.bodyLength;
  const auto body =
      Exchange::bodyText(std::string_view(_in).substr(_headLength, _judgement.bodyLength));
  if (!body) {
    _handler->dropped("body incomplete or not UTF-8", "body");
    return Next::End;
  }
  if (!body->starts_with(Exchange::kXMLDeclarationPrefix)) {
    _handler->dropped("body does not begin with <?xml version=\"1.0\"", "declaration");
    return Next::End;
  }
  if (_slot && !_slot->replying()) return Next::End;
  // Only a parked connection can wait for a call without a thread.
  QNBridgeConnection* const later = _poller.expired() ? nullptr : this;
  switch (_handler->answer(*body, _slot.get(), _reply, later)) {
    case QNBridgeRequestHandler::Answer::Now:
      consumeRequest();
      return Next::Continue;
    case QNBridgeRequestHandler::Answer::Later:
      consumeRequest();
      _phase = Phase::Calling;
      return Next::Call;
    case QNBridgeRequestHandler::Answer::End:
      break;
  }
  if (_slot) _slot->answered();
  return Next::End;
}

void QNBridgeConnection::consumeRequest() {
  _keepFrom = std::string::npos;
  const size_t length = _phase == Phase::Body ? _headLength + _judgement.bodyLength : _headLength;
  _in.erase(0, length);
  _phase = Phase::Sending;
  _replySent = 0;
  _lastProgress = Clock::now();
}

QNBridgeConnection::Next QNBridgeConnection::receive() {
  const size_t have = _in.size();
  // While a body is awaited, room for all of it; otherwise a piece.
  size_t room = kReceivePiece;
  if (_phase == Phase::Body) room = std::max(room, _headLength + _judgement.bodyLength - have);
  _in.resize(have + room);
  const int64_t got = _socket->readData(static_cast<uint32_t>(std::min<size_t>(room, UINT32_MAX)),
                                        _in.data() + have);
  _in.resize(have + static_cast<size_t>(std::max<int64_t>(got, 0)));
  if (got < 0) return Next::End;
  if (got == 0) {
    // Nothing yet. A waiting connection keeps at most one piece of room, so
    // that a steady keep-alive peer costs the shared heap nothing per request.
    if (_in.empty() && _in.capacity() > kKeptBytes) std::string().swap(_in);
    return Next::Read;
  }
  const auto now = Clock::now();
  if (have == 0 && _phase == Phase::Head) {
    _firstByte = now;
    if (_slot) _slot->reading();
  }
  _lastArrival = now;
  return Next::Continue;
}

QNBridgeConnection::Next QNBridgeConnection::send() {
  while (_replySent < _reply.size()) {
    const size_t left = std::min<size_t>(_reply.size() - _replySent, INT32_MAX);
    const int64_t sent =
        _socket->sendRawData(_reply.data() + _replySent, static_cast<int32_t>(left), false);
    if (sent < 0) return Next::End;
    if (sent == 0) {
      // While the peer's buffers are full, the slot says so, so that a peer
      // that does not read cannot keep it.
      if (!_stalled && _slot) _slot->sendStalled(true);
      _stalled = true;
      return Next::Write;
    }
    _replySent += static_cast<size_t>(sent);
    _lastProgress = Clock::now();
    if (_stalled && _slot) _slot->sendStalled(false);
    _stalled = false;
  }
  if (_slot) _slot->answered();
  // A header block of many lines, or a large body or reply, would otherwise
  // stay with the connection for as long as it lives.
  if (_reply.capacity() > kKeptBytes) std::string().swap(_reply);
  if (_in.capacity() > kKeptBytes && _in.size() <= kKeptBytes) _in.shrink_to_fit();
  if (_head.headers.capacity() > kKeptHeaders) decltype(_head.headers)().swap(_head.headers);
  _reply.clear();
  _replySent = 0;
  _phase = Phase::Head;
  _lastArrival = Clock::now();
  if (!_in.empty()) {
    // The next request came with this one.
    _firstByte = _lastArrival;
    if (_slot) _slot->reading();
  }
  return Next::Continue;
}
