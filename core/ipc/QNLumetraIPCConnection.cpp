/*
 * Queues outgoing frames for one socket and writes them in batches, with the queue's lock released
 * during the writes. A thread in send or flush either leaves the queue to the thread already
 * writing, or sets _sending, swaps the queue out and enters drain. That loop writes batch after
 * batch through sendPieces until nothing is queued. A failed write ends in fail, which drops the
 * queue and sets _closed; nothing clears that flag again.
 */
#include "QNLumetraIPCConnection.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "QNLog.h"
#include "QNSysCalls.h"

namespace {

// A peer that never reads can cause this line as often as it reconnects.
QNLogLimit gStoppedReadingLines("Disconnected an IPC peer that stopped reading");

}  // namespace

QNLumetraIPCConnection::QNLumetraIPCConnection(QNUniqueFd descriptor,
                                               std::optional<QNPeerCredentials> peer,
                                               NumberSource numbers)
    : _descriptor(std::move(descriptor)), _peer(peer), _numbers(std::move(numbers)) {}

std::vector<std::size_t> QNLumetraIPCConnection::pieceEnds(std::size_t size,
                                                           const std::vector<std::size_t>& starts) {
  std::vector<std::size_t> ends;
  std::size_t begin = 0;
  auto next = starts.begin();  // the first frame start past `begin`
  while (begin < size) {
    std::size_t end = std::min(size, begin + kPieceSize);
    while (next != starts.end() && *next <= begin) ++next;
    // The last frame starting inside this piece: a cut within its header
    // moves back to its start. A piece is far longer than a header, so the
    // frame is never the one the piece began with.
    auto last = std::upper_bound(next, starts.end(), end - 1);
    if (last != next) {
      const std::size_t start = *std::prev(last);
      // With a 5-byte header, a frame starting 3 bytes before the cut gives end - start = 3, so
      // this piece ends 3 bytes earlier and the frame opens the next one. With 5 or more bytes
      // inside, the cut stays.
      if (end < size && end - start < QNLumetraIPCFrame::kHeaderSize && start > begin) end = start;
    }
    ends.push_back(end);
    begin = end;
  }
  return ends;
}

QNLumetraIPCConnection::Result QNLumetraIPCConnection::send(QNLumetraIPCFrame frame, Flush flush,
                                                            std::chrono::milliseconds timeout,
                                                            const Numbered& numbered) {
  std::string batch;
  std::vector<std::size_t> starts;
  {
    QNMutexLock lock(_queueLock);
    if (_closed) return Result::Refused;
    const std::int32_t number = _numbers();
    if (numbered && !numbered(number)) return Result::Refused;
    // Taken before the append, so it is this frame's offset; each swap empties the queue, so every
    // batch counts from 0.
    _starts.push_back(_queue.size());
    std::move(frame).moveTo(_queue, number);
    if (_sending || flush == Flush::Later) return Result::Queued;
    _sending = true;
    batch.swap(_queue);
    starts.swap(_starts);
  }
  return drain(std::move(batch), std::move(starts), timeout) ? Result::Queued : Result::Failed;
}

bool QNLumetraIPCConnection::flush(std::chrono::milliseconds timeout) {
  std::string batch;
  std::vector<std::size_t> starts;
  {
    QNMutexLock lock(_queueLock);
    // True can also mean that another thread is writing; its failure is not reported here.
    if (_sending || _closed || _queue.empty()) return true;
    _sending = true;
    batch.swap(_queue);
    starts.swap(_starts);
  }
  return drain(std::move(batch), std::move(starts), timeout);
}

bool QNLumetraIPCConnection::drain(std::string batch, std::vector<std::size_t> starts,
                                   std::chrono::milliseconds timeout) {
  for (;;) {
    // Each batch gets a fresh deadline, shared by all its pieces.
    const SendResult result = sendPieces(batch, starts, QNSysCalls::deadlineAfter(timeout));
    // The swap below turns these buffers into the new queue, so bytes already sent must be gone.
    batch.clear();
    starts.clear();
    if (result != SendResult::Sent) {
      fail(result);
      return false;
    }
    QNMutexLock lock(_queueLock);
    // Checked and cleared under the lock send takes: a frame queued earlier is seen here, and a
    // later one finds _sending false, so its own thread can write it.
    if (_queue.empty() || _closed) {
      _sending = false;
      return true;
    }
    batch.swap(_queue);
    starts.swap(_starts);
  }
}

QNLumetraIPCConnection::SendResult QNLumetraIPCConnection::sendPieces(
    const std::string& batch, const std::vector<std::size_t>& starts,
    std::chrono::steady_clock::time_point deadline) {
  const int fd = _descriptor.get();
  std::size_t begin = 0;
  for (const std::size_t end : pieceEnds(batch.size(), starts)) {
    // A piece goes out whole or waits for room: a partial send is taken up
    // where it stopped, so the cut of the piece stays where it was chosen.
    switch (QNSysCalls::sendAll(fd, batch.data() + begin, end - begin, end - begin, deadline)) {
      case QNSysCalls::TransferResult::Done:
        break;
      case QNSysCalls::TransferResult::TimedOut:
        return SendResult::TimedOut;
      case QNSysCalls::TransferResult::Failed:
        return SendResult::Failed;
    }
    begin = end;
  }
  return SendResult::Sent;
}

void QNLumetraIPCConnection::fail(SendResult result) {
  {
    QNMutexLock lock(_queueLock);
    _closed = true;
    _sending = false;
    // This also discards frames whose senders were already told Queued.
    _queue.clear();
    _queue.shrink_to_fit();
    _starts.clear();
  }
  // Only a timeout touches the flag; other failures neither set it nor log.
  if (result == SendResult::TimedOut && !markDisconnected()) {
    QNLog::write(gStoppedReadingLines, QNLogPriority::Info,
                 "Disconnected an IPC peer that stopped reading");
  }
  ::shutdown(_descriptor.get(), SHUT_RDWR);
}

void QNLumetraIPCConnection::close() {
  {
    QNMutexLock lock(_queueLock);
    // _sending stays as it is: a thread inside drain clears it itself, there or in fail.
    _closed = true;
  }
  ::shutdown(_descriptor.get(), SHUT_RDWR);
}

bool QNLumetraIPCConnection::closed() const {
  QNMutexLock lock(_queueLock);
  return _closed;
}
