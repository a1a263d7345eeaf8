#include "QNLumetraIPCFrameReader.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "QNLumetraIPCFrame.h"
#include "QNSysCalls.h"

namespace {

constexpr std::size_t kHeaderSize = QNLumetraIPCFrame::kHeaderSize;
// A buffer that grew past this for one large frame is given back after it.
constexpr std::size_t kKeptCapacity = 64 * 1024;

std::chrono::steady_clock::time_point deadlineFor(
    std::optional<std::chrono::milliseconds> silence) {
  if (!silence) return QNSysCalls::kNoDeadline;
  return std::chrono::steady_clock::now() + std::max(*silence, std::chrono::milliseconds::zero());
}

}  // namespace

std::size_t QNLumetraIPCFrameReader::wholeFrames(std::size_t atMost) const {
  std::size_t count = 0;
  std::size_t at = _start;
  while (count < atMost && _buffer.size() - at >= kHeaderSize) {
    std::uint32_t length;
    std::memcpy(&length, _buffer.data() + at + 1, sizeof length);
    if (_buffer.size() - at - kHeaderSize < length) break;
    at += kHeaderSize + length;
    ++count;
  }
  return count;
}

std::optional<std::string_view> QNLumetraIPCFrameReader::next(std::chrono::milliseconds silence) {
  if (_start == _buffer.size()) {
    _start = 0;
    _buffer.clear();
    if (_buffer.capacity() > kKeptCapacity) std::string().swap(_buffer);
  }
  while (buffered() < kHeaderSize) {
    const auto limit = buffered() > 0 ? std::optional(silence) : std::nullopt;
    if (!receive(kHeaderSize - buffered(), limit, kHeaderSize)) return std::nullopt;
  }
  std::uint32_t length;
  std::memcpy(&length, _buffer.data() + _start + 1, sizeof length);
  if (length == 0 || length > QNLumetraIPCFrame::kMaxPayloadSize) return std::nullopt;
  const std::size_t frameSize = kHeaderSize + length;
  while (buffered() < frameSize) {
    if (!receive(std::min(frameSize - buffered(), kPieceSize), silence, frameSize))
      return std::nullopt;
  }
  const std::string_view payload(_buffer.data() + _start + kHeaderSize, length);
  _start += frameSize;
  return payload;
}

bool QNLumetraIPCFrameReader::receive(std::size_t wanted,
                                      std::optional<std::chrono::milliseconds> silence,
                                      std::size_t frameSize) {
  if (_start > 0) {
    _buffer.erase(0, _start);
    _start = 0;
  }
  if (_readAhead == ReadAhead::Yes) wanted = kPieceSize;
  const std::size_t had = _buffer.size();
  if (had + wanted > _buffer.capacity()) {
    // Doubling, but never past the frame (and one piece of the next): a 16 MiB
    // frame costs 16 MiB here, not the 32 a doubling from 9 would take.
    const std::size_t cap = frameSize + kPieceSize;
    _buffer.reserve(std::max(had + wanted, std::min(2 * _buffer.capacity(), cap)));
  }
  _buffer.resize(had + wanted);
  const auto deadline = deadlineFor(silence);
  // With no time limit the receive may be the wait; on a descriptor in
  // non-blocking mode it says so at once, and the readiness wait follows.
  bool inReceive = _idle == Idle::InReceive && !silence;
  // A receive that came back short emptied the socket: the next one would
  // only say so, so the wait comes first.
  bool waitFirst = _emptied && !inReceive;
  for (;;) {
    if (waitFirst && QNSysCalls::waitFor(_fd, POLLIN, deadline) != QNSysCalls::WaitResult::Ready)
      break;
    waitFirst = true;
    const ssize_t received =
        QNSysCalls::receive(_fd, _buffer.data() + had, wanted, inReceive ? 0 : MSG_DONTWAIT);
    if (received > 0) {
      _emptied = static_cast<std::size_t>(received) < wanted;
      _buffer.resize(had + static_cast<std::size_t>(received));
      return true;
    }
    if (received == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
    inReceive = false;
  }
  _buffer.resize(had);
  return false;
}
