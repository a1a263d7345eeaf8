// QNLumetraIPCConnection: one connection of an IPC endpoint (a client of the
// server, or the client's one connection to it) with its send queue.
//
// A frame is numbered as it joins the queue, under the queue's lock, so the
// numbers on one connection rise in the order its frames leave. One thread at
// a time writes (the sender at work); a thread that finds one at work leaves
// its frame to it and goes on, so nobody queues for a lock behind a system
// call. The sender at work sends what has gathered in pieces of at most
// kPieceSize bytes, each cut at a frame's start or inside a frame past its
// first kHeaderSize bytes: a reader that takes a frame's marker byte and its
// 4 length bytes with one receive each always gets them whole.
//
// A send that fails, or that finds no room for the send timeout (the peer
// stopped reading), leaves part of a frame on the wire, after which the peer
// would read anything as its rest: the connection then takes no more frames
// and is shut down for reading and writing, which ends its receive loop.
// close() does the same without a failure (the endpoint's end, a client
// disconnected). A connection that takes no more frames takes no more numbers.
//
// The descriptor stays open for as long as anybody holds the object, so a
// sender that found the connection never writes to a number that meanwhile
// names another file.
//
// Thread-safe. Lock order: the queue's lock, then whatever `numbered`
// callbacks take (the number source, the reply table).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "QNLumetraIPCFrame.h"
#include "QNPeerCredentials.h"
#include "QNThreadAnnotations.h"
#include "QNUniqueFd.h"

class QNLumetraIPCConnection {
 public:
  static constexpr std::size_t kPieceSize = QNLumetraIPCFrame::kPieceSize;

  // Called under the queue's lock for each frame as it joins the queue: gives
  // the frame's number and may register it (a request that waits); false
  // keeps the frame out of the queue.
  using Numbered = std::function<bool(std::int32_t number)>;
  // The source of message numbers, shared by all connections of an endpoint.
  using NumberSource = std::function<std::int32_t()>;

  enum class Flush { Now, Later };
  enum class Result {
    Queued,   // in the queue, numbered (sent, being sent, or held for a flush)
    Refused,  // the connection takes no more frames, or `numbered` said no: no number used
    Failed,   // this thread's send failed: the connection is shut down now
  };

  QNLumetraIPCConnection(QNUniqueFd descriptor, std::optional<QNPeerCredentials> peer,
                         NumberSource numbers);

  [[nodiscard]] int descriptor() const { return _descriptor.get(); }
  // As the kernel saw the peer at connect (server mode).
  [[nodiscard]] const std::optional<QNPeerCredentials>& peer() const { return _peer; }

  // Numbers `frame` and queues it. With Flush::Now the queue goes out before
  // this returns, unless another thread is at work on it (which then sends
  // this frame too); Flush::Later holds it for the next flush or for
  // whichever sender comes first. `timeout` bounds each wait for room.
  Result send(QNLumetraIPCFrame frame, Flush flush, std::chrono::milliseconds timeout,
              const Numbered& numbered = {}) EXCLUDES(_queueLock);
  // Sends what is held; false when this thread's send failed.
  bool flush(std::chrono::milliseconds timeout) EXCLUDES(_queueLock);
  // Takes no more frames and shuts the descriptor down; a sender at work
  // gives up at its next piece.
  void close() EXCLUDES(_queueLock);
  [[nodiscard]] bool closed() const EXCLUDES(_queueLock);

  // Sets the flag and tells whether it was set before (one log line per
  // connection for a disconnection, whoever asks how often).
  bool markDisconnected() { return _disconnected.exchange(true); }

  // The pieces in which `frames` go out: piece ends, each at most kPieceSize
  // past the one before, never inside the first kHeaderSize bytes of a frame.
  // `starts` are the frames' offsets in ascending order, the first 0.
  [[nodiscard]] static std::vector<std::size_t> pieceEnds(std::size_t size,
                                                          const std::vector<std::size_t>& starts);

 private:
  // Sends the batch, then whatever gathered meanwhile, until the queue is
  // empty; the caller has become the sender at work.
  bool drain(std::string batch, std::vector<std::size_t> starts, std::chrono::milliseconds timeout)
      EXCLUDES(_queueLock);
  enum class SendResult { Sent, Failed, TimedOut };
  SendResult sendPieces(const std::string& batch, const std::vector<std::size_t>& starts,
                        std::chrono::steady_clock::time_point deadline);
  void fail(SendResult result) EXCLUDES(_queueLock);

  const QNUniqueFd _descriptor;
  const std::optional<QNPeerCredentials> _peer;
  const NumberSource _numbers;
  std::atomic<bool> _disconnected{false};

  mutable QNMutex _queueLock;
  // The frames in the order they are to go out, and where each begins.
  std::string _queue GUARDED_BY(_queueLock);
  std::vector<std::size_t> _starts GUARDED_BY(_queueLock);
  bool _sending GUARDED_BY(_queueLock) = false;  // a sender is at work
  bool _closed GUARDED_BY(_queueLock) = false;   // no more frames
};
