/*
 * Keeps queued bytes in one fixed circular block, where the start index marks the oldest byte and
 * the end index the place for the next append. Both indexes coincide when the buffer is empty and
 * when it is full, so the stored length alone tells the two apart. Appends, typed writes and
 * overwrites all end in the positioned writeRawData; reads that take bytes out copy them through
 * peekRawData and then advance the start with removeData, which erases nothing. Either kind of
 * copy splits in two where it crosses the end of the block.
 */
#include "QNBuffer.h"

#include <cstring>
#include <new>

#include "QNLog.h"
#include "QNUnicode.h"

std::shared_ptr<QNBuffer> QNBuffer::init() { return initWithSize(kDefaultSize); }

std::shared_ptr<QNBuffer> QNBuffer::initWithSize(int64_t size) {
  if (size < 0) size = kDefaultSize;
  // A zero-capacity buffer still gets a (one-byte) block so that "no block"
  // means only an allocation failure.
  const auto blockSize = static_cast<uint64_t>(size == 0 ? 1 : size);
  // Checked before the narrowing to size_t below, which could otherwise turn a huge request into a
  // small block where size_t is narrower than 64 bits.
  if (blockSize > static_cast<uint64_t>(PTRDIFF_MAX)) {
    QNLog::log("Buffer memory allocation failed");
    return nullptr;
  }
  std::unique_ptr<uint8_t[]> storage(new (std::nothrow) uint8_t[static_cast<size_t>(blockSize)]);
  if (!storage) {
    QNLog::log("Buffer memory allocation failed");
    return nullptr;
  }
  // The requested size is passed on, not blockSize, so a zero-capacity buffer has no room even
  // though its block holds one byte.
  return std::make_shared<QNBuffer>(Private(), std::move(storage), size);
}

QNBuffer::QNBuffer(Private, std::unique_ptr<uint8_t[]> storage, int64_t size)
    : _rawData(std::move(storage)), _size(size) {}

QNBuffer::~QNBuffer() = default;

int64_t QNBuffer::storageIndex(int64_t position) const {
  const int64_t index = _startIndex + position;
  // One subtraction is enough, as both the start index and the position are below the capacity:
  // with capacity 8 and start 6, position 3 gives 9 and wraps to 1.
  return index >= _size ? index - _size : index;
}

bool QNBuffer::writeRawData(const void* bytes, int64_t size, int64_t position) {
  if (position < 0 || position > _length) position = _length;
  // position + size cannot overflow: position ≤ _length ≤ _size, and size is
  // compared against what is left.
  if (bytes == nullptr || size <= 0 || size > _size - position) {
    QNLog::log("Buffer is full");
    return false;
  }
  // Only the part past the current end adds to the length: with 10 bytes stored, writing 5 at
  // position 8 replaces 2 and grows the buffer by 3.
  const int64_t growth = position + size - _length > 0 ? position + size - _length : 0;
  const int64_t index = position == _length ? _endIndex : storageIndex(position);
  const auto* source = static_cast<const uint8_t*>(bytes);
  int64_t newEnd;
  // With capacity 8, index 6 and 5 bytes, 2 go to places 6 and 7, the other 3 to places 0 to 2,
  // and the new end is 3.
  if (index + size > _size) {
    const int64_t first = _size - index;
    std::memcpy(_rawData.get() + index, source, static_cast<size_t>(first));
    std::memcpy(_rawData.get(), source + first, static_cast<size_t>(size - first));
    newEnd = size - first;
  } else {
    std::memcpy(_rawData.get() + index, source, static_cast<size_t>(size));
    newEnd = index + size == _size ? 0 : index + size;
  }
  // A write that stays inside the stored bytes must leave the end index alone, or the next append
  // would land on live data.
  if (growth > 0) {
    _length += growth;
    _endIndex = newEnd;
  }
  return true;
}

bool QNBuffer::writeRawData(const void* bytes, int64_t size) {
  return writeRawData(bytes, size, _length);
}

// Callers have already checked that the count is between 1 and the stored length; nothing is
// checked here.
void QNBuffer::copyFront(int64_t count, uint8_t* out) const {
  if (_startIndex + count > _size) {
    const int64_t first = _size - _startIndex;
    std::memcpy(out, _rawData.get() + _startIndex, static_cast<size_t>(first));
    std::memcpy(out + first, _rawData.get(), static_cast<size_t>(count - first));
  } else {
    std::memcpy(out, _rawData.get() + _startIndex, static_cast<size_t>(count));
  }
}

std::optional<std::vector<uint8_t>> QNBuffer::peekRawData(int64_t count) const {
  if (count <= 0 || count > _length) return std::nullopt;
  std::vector<uint8_t> out(static_cast<size_t>(count));
  copyFront(count, out.data());
  return out;
}

void QNBuffer::removeData(int64_t count) {
  if (count <= 0 || count > _length) return;
  _startIndex += count;
  // The count never exceeds the capacity, so a single subtraction brings the index back into
  // range.
  if (_startIndex >= _size) _startIndex -= _size;
  _length -= count;
}

std::optional<std::vector<uint8_t>> QNBuffer::readRawData(int64_t count) {
  auto out = peekRawData(count);
  if (out) removeData(count);
  return out;
}

std::optional<std::vector<uint8_t>> QNBuffer::rawData() const { return peekRawData(_length); }

bool QNBuffer::terminatedWithBytes(const void* bytes, int32_t length) const {
  if (bytes == nullptr) return false;
  if (_length < length) return false;
  if (length <= 0) return true;
  const auto* expected = static_cast<const uint8_t*>(bytes);
  for (int32_t j = 0; j < length; ++j) {
    int64_t index = _endIndex - length + j;
    // The tail may lie across the wrap: with capacity 8, end 1 and length 3, the indexes -2, -1
    // and 0 become 6, 7 and 0.
    if (index < 0) index += _size;
    if (_rawData[static_cast<size_t>(index)] != expected[j]) return false;
  }
  return true;
}

bool QNBuffer::writeByte(char value) { return writeRawData(&value, sizeof value); }
bool QNBuffer::writeInt8(int8_t value) { return writeRawData(&value, sizeof value); }
bool QNBuffer::writeInt16(int16_t value) { return writeRawData(&value, sizeof value); }
// A position inside the stored bytes overwrites in place; a negative one or one past the length
// appends instead. The parameter type limits positions to 32767.
bool QNBuffer::writeInt16(int16_t value, int16_t position) {
  return writeRawData(&value, sizeof value, position);
}
bool QNBuffer::writeInt32(int32_t value) { return writeRawData(&value, sizeof value); }
bool QNBuffer::writeInt64(int64_t value) { return writeRawData(&value, sizeof value); }
bool QNBuffer::writeFloat(float value) { return writeRawData(&value, sizeof value); }
bool QNBuffer::writeDouble(double value) { return writeRawData(&value, sizeof value); }

bool QNBuffer::writeString(std::string_view value) {
  // Bytes that are not UTF-8 are not a string; refuse them like absent bytes.
  if (!QNUnicode::isValidUtf8(value)) return writeRawData(nullptr, 0);
  return writeRawData(value.data(), static_cast<int64_t>(value.size()));
}

bool QNBuffer::writeData(std::span<const uint8_t> data) {
  // An empty span may carry a null pointer; the empty write is refused either way.
  return writeRawData(data.empty() ? nullptr : data.data(), static_cast<int64_t>(data.size()));
}

bool QNBuffer::writeBuffer(const QNBuffer& other) {
  // The full copy is taken before anything is written, so a buffer can also be appended to itself.
  const auto copy = other.rawData();
  if (!copy) return writeRawData(nullptr, 0);
  return writeRawData(copy->data(), static_cast<int64_t>(copy->size()));
}

template <typename T>
T QNBuffer::readValue() {
  // A short buffer gives the same zero as a stored zero, so a caller that must tell them apart
  // checks length() first.
  const auto bytes = readRawData(sizeof(T));
  if (!bytes) return T{};
  T value;
  // Copying the bytes avoids reading a T through a pointer that may not be aligned for it.
  std::memcpy(&value, bytes->data(), sizeof(T));
  return value;
}

char QNBuffer::readByte() { return readValue<char>(); }
int8_t QNBuffer::readInt8() { return readValue<int8_t>(); }
int16_t QNBuffer::readInt16() { return readValue<int16_t>(); }
int32_t QNBuffer::readInt32() { return readValue<int32_t>(); }
int64_t QNBuffer::readInt64() { return readValue<int64_t>(); }
float QNBuffer::readFloat() { return readValue<float>(); }
double QNBuffer::readDouble() { return readValue<double>(); }

std::optional<std::string> QNBuffer::readStringWithLength(int64_t count) {
  // The bytes leave the queue here, before the text is cut or checked, so the next read starts
  // after all of them whatever the outcome.
  const auto bytes = readRawData(count);
  if (!bytes) return std::nullopt;
  std::string text(bytes->begin(), bytes->end());
  if (const auto zero = text.find('\0'); zero != std::string::npos) text.resize(zero);
  if (!QNUnicode::isValidUtf8(text)) return std::nullopt;
  return text;
}

std::optional<std::string> QNBuffer::readString() { return readStringWithLength(_length); }

std::optional<std::vector<uint8_t>> QNBuffer::readDataWithLength(int64_t count) {
  return readRawData(count);
}

std::shared_ptr<QNBuffer> QNBuffer::readBufferWithLength(int64_t count) {
  if (count <= 0 || count > _length) return nullptr;
  // The new buffer is allocated before any bytes are taken, so a failed allocation leaves this one
  // unchanged.
  auto buffer = initWithSize(count);
  if (!buffer) return nullptr;
  const auto bytes = readRawData(count);
  if (!buffer->writeRawData(bytes->data(), count)) return nullptr;
  return buffer;
}

std::optional<std::vector<uint8_t>> QNBuffer::peekDataWithLength(int64_t count) const {
  return peekRawData(count);
}

int64_t QNBuffer::readDataLengthTerminatedBy(uint8_t terminator) const {
  int64_t index = _startIndex;
  for (int64_t position = 0; position < _length; ++position) {
    if (_rawData[static_cast<size_t>(index)] == terminator) return position;
    // The index wraps at the end of the block while the position keeps counting from the oldest
    // byte.
    if (++index == _size) index = 0;
  }
  return -1;
}

std::optional<std::string> QNBuffer::readStringTerminatedBy(uint8_t terminator) {
  const int64_t position = readDataLengthTerminatedBy(terminator);
  if (position < 0) return std::nullopt;
  // The extra one takes the terminator too: for "ab;" and ';' the position is 2 and 3 bytes are
  // read. A zero terminator is taken but cut from the text.
  return readStringWithLength(position + 1);
}
