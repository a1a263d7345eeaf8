// A first-in, first-out byte queue of fixed capacity, kept in one circular block
// that is allocated once, at creation, and never grows, moves or compacts.
//
// A write that does not fit is refused as a whole ("Buffer is full" in the log)
// and leaves the buffer unchanged. Positions are logical: 0 is the oldest stored
// byte, length() is just past the newest. Multi-byte values are stored in host
// byte order; the buffer knows nothing of network byte order.
//
// Reads that return bytes hand the caller a new block of exactly the requested
// size; a count of zero, a negative count or one above length() yields nothing
// and takes nothing.
//
// Not thread-safe: a buffer has no lock and is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class QNBuffer {
 public:
  static constexpr int64_t kDefaultSize = 65536;

  // Capacity 65,536 bytes; nullptr when the storage cannot be allocated.
  [[nodiscard]] static std::shared_ptr<QNBuffer> init();
  // A negative capacity means 65,536; zero is accepted (every write is then
  // refused). nullptr, with "Buffer memory allocation failed" in the log, when
  // the storage cannot be allocated.
  [[nodiscard]] static std::shared_ptr<QNBuffer> initWithSize(int64_t size);

  ~QNBuffer();
  QNBuffer(const QNBuffer&) = delete;
  QNBuffer& operator=(const QNBuffer&) = delete;

  // Writes `size` bytes at logical `position`. A negative position or one past
  // length() appends. The write may overwrite stored bytes and append more at
  // once, as long as position + size fits the capacity.
  [[nodiscard]] bool writeRawData(const void* bytes, int64_t size, int64_t position);
  // Appends.
  [[nodiscard]] bool writeRawData(const void* bytes, int64_t size);

  // Takes the `count` oldest bytes out.
  [[nodiscard]] std::optional<std::vector<uint8_t>> readRawData(int64_t count);
  // Copies the `count` oldest bytes and leaves them stored.
  [[nodiscard]] std::optional<std::vector<uint8_t>> peekRawData(int64_t count) const;
  // A copy of everything stored; nothing when the buffer is empty.
  [[nodiscard]] std::optional<std::vector<uint8_t>> rawData() const;
  // Discards the `count` oldest bytes (nothing happens for a bad count).
  void removeData(int64_t count);

  [[nodiscard]] int64_t length() const { return _length; }
  [[nodiscard]] int64_t availableLength() const { return _size - _length; }

  // Whether the newest stored bytes equal `bytes`. Absent bytes: false; a
  // count of zero or less: true (when at least that many bytes are stored).
  [[nodiscard]] bool terminatedWithBytes(const void* bytes, int32_t length) const;

  // Typed appends; each returns the result of the append.
  bool writeByte(char value);
  bool writeInt8(int8_t value);
  bool writeInt16(int16_t value);
  bool writeInt16(int16_t value, int16_t position);
  bool writeInt32(int32_t value);
  bool writeInt64(int64_t value);
  bool writeFloat(float value);
  bool writeDouble(double value);
  // The UTF-8 bytes, without terminator or length prefix. Text that is not
  // valid UTF-8 and the empty string are refused like an absent block.
  bool writeString(std::string_view value);
  bool writeData(std::span<const uint8_t> data);
  // Appends a copy of everything stored in `other`; `other` keeps its bytes.
  bool writeBuffer(const QNBuffer& other);

  // Typed reads from the front. With fewer bytes stored than the width, nothing
  // is taken and the result is 0 (0.0 for the floating ones).
  [[nodiscard]] char readByte();
  [[nodiscard]] int8_t readInt8();
  [[nodiscard]] int16_t readInt16();
  [[nodiscard]] int32_t readInt32();
  [[nodiscard]] int64_t readInt64();
  [[nodiscard]] float readFloat();
  [[nodiscard]] double readDouble();

  // Takes `count` bytes out; the text is those bytes up to the first zero byte
  // among them, as UTF-8. Nothing (and nothing taken) when fewer are stored;
  // nothing, with the bytes taken all the same, when they are not UTF-8.
  [[nodiscard]] std::optional<std::string> readStringWithLength(int64_t count);
  // readStringWithLength(length()); nothing on an empty buffer.
  [[nodiscard]] std::optional<std::string> readString();
  [[nodiscard]] std::optional<std::vector<uint8_t>> readDataWithLength(int64_t count);
  // Takes `count` bytes out into a new buffer whose capacity is exactly `count`.
  [[nodiscard]] std::shared_ptr<QNBuffer> readBufferWithLength(int64_t count);
  [[nodiscard]] std::optional<std::vector<uint8_t>> peekDataWithLength(int64_t count) const;
  // Position of the first stored byte equal to `terminator` (the number of
  // bytes before it), or -1. Takes nothing out.
  [[nodiscard]] int64_t readDataLengthTerminatedBy(uint8_t terminator) const;
  // When `terminator` is stored, the text up to and including it (taken out);
  // otherwise nothing, and nothing is taken.
  [[nodiscard]] std::optional<std::string> readStringTerminatedBy(uint8_t terminator);

 private:
  struct Private {
    explicit Private() = default;
  };

 public:
  // Use init() or initWithSize(); `storage` holds `size` bytes.
  QNBuffer(Private, std::unique_ptr<uint8_t[]> storage, int64_t size);

 private:
  // Storage index of logical position `position` (0 ≤ position < _size).
  [[nodiscard]] int64_t storageIndex(int64_t position) const;
  // Copies the `count` bytes from the front into `out` without changing state.
  void copyFront(int64_t count, uint8_t* out) const;
  template <typename T>
  T readValue();

  std::unique_ptr<uint8_t[]> _rawData;
  int64_t _size = 0;
  int64_t _startIndex = 0;
  int64_t _endIndex = 0;
  int64_t _length = 0;
};
