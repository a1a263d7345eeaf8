// QNLumetraIPCFrameReader: the frames arriving on one connection, read from
// its descriptor without changing the descriptor's mode (each receive is
// non-blocking; waits are readiness waits), unless the reader is told that
// it may wait in the receive itself between frames.
//
// With ReadAhead::Yes (a connection's receive loop) each receive takes
// whatever has arrived, up to a piece, so frames that come in together cost
// one system call between them; the bytes past a frame stay here for the next
// call. With ReadAhead::No (a single getMessage on a descriptor somebody else
// reads too) no byte past the frame is taken from the socket.
//
// With Idle::InReceive the wait for a new frame, which has no time limit, is
// the receive itself when the descriptor is in blocking mode: one system call
// per wake-up instead of a readiness wait and then the receive. Nothing else
// changes: once a frame has begun its silence limit is kept with readiness
// waits, and a descriptor in non-blocking mode is waited for as before. A
// receive blocked this way ends when the descriptor is shut down, as a
// readiness wait does.
//
// Memory: the buffer grows with the bytes that arrived, never with the length
// a header announces, and never past one frame plus one piece; a large frame's
// room is given back once it has been read.
//
// Thread-compatible: one reader per descriptor, used by one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "QNLumetraIPCFrame.h"

class QNLumetraIPCFrameReader {
 public:
  enum class ReadAhead { No, Yes };
  enum class Idle { Poll, InReceive };
  // Payloads are received in pieces of at most this many bytes.
  static constexpr std::size_t kPieceSize = QNLumetraIPCFrame::kPieceSize;

  QNLumetraIPCFrameReader(int fd, ReadAhead readAhead, Idle idle = Idle::Poll)
      : _fd(fd), _readAhead(readAhead), _idle(idle) {}

  // The next frame's payload, valid until the next call. None at the end of
  // the stream, on an error, on a zero length or one above the payload bound,
  // or after `silence` without a byte once the frame has begun; before a frame
  // the wait has no limit.
  [[nodiscard]] std::optional<std::string_view> next(std::chrono::milliseconds silence);
  // Whether the next frame is here in full, so that next() needs no system call.
  [[nodiscard]] bool hasWholeFrame() const { return wholeFrames(1) == 1; }
  // How many frames are here in full, counting up to `atMost`.
  [[nodiscard]] std::size_t wholeFrames(std::size_t atMost) const;

 private:
  [[nodiscard]] std::size_t buffered() const { return _buffer.size() - _start; }
  // Receives at most `wanted` more bytes (a piece with read-ahead), waiting
  // for them as long as it takes or for at most `silence`. `frameSize` is how
  // long the frame being read is, as far as known: the buffer's room never
  // grows past it and one piece.
  [[nodiscard]] bool receive(std::size_t wanted, std::optional<std::chrono::milliseconds> silence,
                             std::size_t frameSize);

  const int _fd;
  const ReadAhead _readAhead;
  const Idle _idle;
  std::string _buffer;
  std::size_t _start = 0;  // where the next frame begins in _buffer
  bool _emptied = false;   // the last receive took everything there was
};
