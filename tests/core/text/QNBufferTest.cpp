/*
 * Pins down the behaviour of a fixed-capacity byte queue kept in circular storage: writes append
 * or overwrite from a position counted from the oldest byte, reads take from the front, and peeks
 * and rawData copy without taking. wrapped() places the oldest byte at a chosen storage index, so
 * that the same operations can be checked with content running over the end of storage. Refused
 * writes must change nothing and log one line, which QNLogCapture collects when it is created
 * before the call. The first definition is a hook that lets allocation failure be tested under
 * AddressSanitizer.
 */
#include "QNBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include "QNLog.h"
#include "fakes/QNLogCapture.h"

// Huge capacities must come back as an allocation failure, not abort the run.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the name AddressSanitizer looks for
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes sequence(uint8_t first, size_t count) {
  Bytes out(count);
  std::iota(out.begin(), out.end(), first);
  return out;
}

std::shared_ptr<QNBuffer> make(int64_t size) {
  auto buffer = QNBuffer::initWithSize(size);
  EXPECT_NE(buffer, nullptr);
  return buffer;
}

// A buffer of `size` whose oldest byte sits at storage index `start`, holding
// `held` bytes 0xA0, 0xA1, ...
std::shared_ptr<QNBuffer> wrapped(int64_t size, int64_t start, int64_t held) {
  auto buffer = make(size);
  // Writing and removing start bytes moves the read position there. With size 8, start 6 and held
  // 5, 0xA0 and 0xA1 land at 6 and 7 and the other three at 0 to 2. The filler differs from the
  // content, so stale bytes show up.
  const Bytes filler(static_cast<size_t>(start), 0xEE);
  if (start > 0) {
    EXPECT_TRUE(buffer->writeRawData(filler.data(), start));
    buffer->removeData(start);
  }
  const Bytes content = sequence(0xA0, static_cast<size_t>(held));
  if (held > 0) {
    EXPECT_TRUE(buffer->writeRawData(content.data(), held));
  }
  return buffer;
}

}  // namespace

TEST(QNBuffer, DefaultCapacityTakes65536BytesAndRefusesOneMore) {
  QNLogCapture log;
  auto buffer = QNBuffer::init();
  ASSERT_NE(buffer, nullptr);
  const Bytes block(65536, 0x5A);
  EXPECT_TRUE(buffer->writeRawData(block.data(), 65536));
  EXPECT_EQ(buffer->availableLength(), 0);
  EXPECT_FALSE(buffer->writeByte('x'));
  EXPECT_EQ(log.texts(), std::vector<std::string>{"Buffer is full"});
  EXPECT_EQ(buffer->length(), 65536);
  EXPECT_EQ(buffer->rawData(), block);
}

TEST(QNBuffer, CapacityRules) {
  QNLogCapture log;
  // A negative size selects the default capacity, while 0 is taken literally and gives a buffer
  // that is full and empty at once.
  EXPECT_EQ(make(-1)->availableLength(), 65536);
  auto empty = make(0);
  EXPECT_EQ(empty->availableLength(), 0);
  EXPECT_FALSE(empty->writeByte('a'));
  EXPECT_FALSE(empty->rawData().has_value());
  EXPECT_EQ(empty->readDataLengthTerminatedBy('a'), -1);
  EXPECT_EQ(log.count("Buffer is full"), 1);
}

TEST(QNBuffer, AllocationFailureYieldsNoBufferAndLogs) {
  QNLogCapture log;
  EXPECT_EQ(QNBuffer::initWithSize(INT64_MAX), nullptr);
  EXPECT_EQ(QNBuffer::initWithSize(int64_t{1} << 46), nullptr);
  EXPECT_EQ(log.count("Buffer memory allocation failed"), 2);
}

TEST(QNBuffer, RefusedWritesLeaveEverythingAsItWas) {
  struct Case {
    const char* name;
    bool absent;
    int64_t count;
    int64_t position;
  };
  // The buffer holds 5 of 8 bytes. Appending 4 would need 9, and so would 7 bytes from position 2,
  // although the first three would merely overwrite; such a write is refused whole, not cut to
  // fit.
  const Case cases[] = {
      {"absent bytes", true, 3, -1},
      {"zero count", false, 0, -1},
      {"negative count", false, -4, -1},
      {"append past capacity", false, 4, -1},
      {"overwrite past capacity", false, 7, 2},
  };
  for (const Case& c : cases) {
    QNLogCapture log;
    auto buffer = wrapped(8, 6, 5);
    const auto before = buffer->rawData();
    const Bytes data(16, 0x11);
    EXPECT_FALSE(buffer->writeRawData(c.absent ? nullptr : data.data(), c.count, c.position))
        << c.name;
    EXPECT_EQ(log.texts(), std::vector<std::string>{"Buffer is full"}) << c.name;
    EXPECT_EQ(buffer->length(), 5) << c.name;
    EXPECT_EQ(buffer->rawData(), before) << c.name;
  }
}

// Each case writes `data` at `position` into a buffer prepared by wrapped(), then
// expects the whole content.
TEST(QNBuffer, WritesAtPositionsAcrossTheWrap) {
  struct Case {
    const char* name;
    int64_t size, start, held;
    Bytes data;
    // Counted from the oldest byte; a negative value or one past the length appends, leaving no
    // gap.
    int64_t position;
    Bytes expected;
  };
  const Bytes held2 = sequence(0xA0, 2);
  Bytes appended10 = held2;
  for (uint8_t b : sequence(0x00, 10)) appended10.push_back(b);
  // In the first case the held bytes sit at 12 and 13, so the append puts two bytes at 14 and 15
  // and eight at 0 to 7. In the wrapped overwrite, position 2 is storage index (6 + 2) % 8 = 0;
  // indexes 0 to 2 are replaced and 3 is new, so the length grows from 5 to 6, not by 4.
  const Case cases[] = {
      {"append splits at the end of storage", 16, 12, 2, sequence(0x00, 10), -1, appended10},
      {"overwrite three, append one",
       16,
       0,
       5,
       bytesOf("wxyz"),
       2,
       {0xA0, 0xA1, 'w', 'x', 'y', 'z'}},
      {"overwrite three, append one, wrapped",
       8,
       6,
       5,
       bytesOf("wxyz"),
       2,
       {0xA0, 0xA1, 'w', 'x', 'y', 'z'}},
      {"position past length appends",
       16,
       0,
       5,
       bytesOf("q"),
       7,
       {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 'q'}},
      {"negative position appends", 8, 7, 2, bytesOf("q"), -3, {0xA0, 0xA1, 'q'}},
      {"overwrite inside, wrapped", 8, 6, 5, bytesOf("mn"), 1, {0xA0, 'm', 'n', 0xA3, 0xA4}},
      {"fills exactly to the end of storage",
       8,
       0,
       3,
       bytesOf("abcde"),
       -1,
       {0xA0, 0xA1, 0xA2, 'a', 'b', 'c', 'd', 'e'}},
  };
  for (const Case& c : cases) {
    auto buffer = wrapped(c.size, c.start, c.held);
    ASSERT_TRUE(
        buffer->writeRawData(c.data.data(), static_cast<int64_t>(c.data.size()), c.position))
        << c.name;
    EXPECT_EQ(buffer->length(), static_cast<int64_t>(c.expected.size())) << c.name;
    EXPECT_EQ(buffer->peekRawData(buffer->length()), c.expected) << c.name;
    // Appending after the write must continue right behind the newest byte.
    if (buffer->availableLength() > 0) {
      ASSERT_TRUE(buffer->writeByte('!')) << c.name;
      Bytes more = c.expected;
      more.push_back('!');
      EXPECT_EQ(buffer->readRawData(buffer->length()), more) << c.name;
    }
  }
}

TEST(QNBuffer, ReadTakesBytesInWrittenOrderAcrossTheWrap) {
  auto buffer = wrapped(16, 12, 2);
  const Bytes ten = sequence(0x00, 10);
  ASSERT_TRUE(buffer->writeRawData(ten.data(), 10));
  const auto all = buffer->rawData();
  EXPECT_EQ(buffer->length(), 12);  // rawData takes nothing
  const auto read = buffer->readRawData(12);
  EXPECT_EQ(read, all);
  Bytes expected = sequence(0xA0, 2);
  expected.insert(expected.end(), ten.begin(), ten.end());
  EXPECT_EQ(read, expected);
  EXPECT_EQ(buffer->length(), 0);
  EXPECT_FALSE(buffer->rawData().has_value());
}

TEST(QNBuffer, BadCountsTakeAndReturnNothing) {
  // 6 is one more than is held, and INT64_MAX would overflow if it were added to a nonzero
  // position.
  for (int64_t count : {int64_t{0}, int64_t{-1}, int64_t{6}, INT64_MAX}) {
    auto buffer = wrapped(8, 5, 5);
    EXPECT_FALSE(buffer->readRawData(count).has_value()) << count;
    EXPECT_FALSE(buffer->peekRawData(count).has_value()) << count;
    EXPECT_FALSE(buffer->readDataWithLength(count).has_value()) << count;
    EXPECT_EQ(buffer->readBufferWithLength(count), nullptr) << count;
    EXPECT_FALSE(buffer->readStringWithLength(count).has_value()) << count;
    buffer->removeData(count);
    EXPECT_EQ(buffer->length(), 5) << count;
    EXPECT_EQ(buffer->rawData(), sequence(0xA0, 5)) << count;
  }
}

TEST(QNBuffer, FullBufferEmptiesAndRefills) {
  auto buffer = make(4);
  // In a ring the read and write positions coincide both when it is full and when it is empty, so
  // positions alone cannot tell the two states apart; the lengths checked below must.
  ASSERT_TRUE(buffer->writeInt32(7));
  EXPECT_EQ(buffer->availableLength(), 0);
  buffer->removeData(4);
  EXPECT_EQ(buffer->length(), 0);
  EXPECT_EQ(buffer->availableLength(), 4);
  EXPECT_TRUE(buffer->writeInt32(-9));
  EXPECT_EQ(buffer->readInt32(), -9);
}

TEST(QNBuffer, TypedValuesRoundTripInHostByteOrder) {
  auto buffer = wrapped(32, 27, 0);  // every value below crosses the wrap somewhere
  ASSERT_TRUE(buffer->writeInt16(258));
  // 258 is 0x0102, so a little-endian host stores 2 first; the expectation holds on such hosts.
  EXPECT_EQ(buffer->peekRawData(2), (Bytes{2, 1}));
  ASSERT_TRUE(buffer->writeByte('z'));
  ASSERT_TRUE(buffer->writeInt8(-5));
  // The int32 starts at index 27 + 2 + 1 + 1 = 31 and continues at 0 to 2, so its bytes are split
  // across the end of storage.
  ASSERT_TRUE(buffer->writeInt32(-123456789));
  ASSERT_TRUE(buffer->writeInt64(INT64_MIN + 3));
  ASSERT_TRUE(buffer->writeFloat(1.5f));
  ASSERT_TRUE(buffer->writeDouble(-2.25));
  EXPECT_EQ(buffer->length(), 2 + 1 + 1 + 4 + 8 + 4 + 8);
  EXPECT_EQ(buffer->readInt16(), 258);
  EXPECT_EQ(buffer->readByte(), 'z');
  EXPECT_EQ(buffer->readInt8(), -5);
  EXPECT_EQ(buffer->readInt32(), -123456789);
  EXPECT_EQ(buffer->readInt64(), INT64_MIN + 3);
  EXPECT_EQ(buffer->readFloat(), 1.5f);
  EXPECT_EQ(buffer->readDouble(), -2.25);
  EXPECT_EQ(buffer->length(), 0);
}

TEST(QNBuffer, TypedReadsWithTooFewBytesGiveZeroAndTakeNothing) {
  auto buffer = make(16);
  ASSERT_TRUE(buffer->writeRawData("abc", 3));
  // Zero is also a legal stored value, so the return alone cannot signal a shortage; a caller has
  // to look at length() for that. Here three bytes are held and four needed.
  EXPECT_EQ(buffer->readInt32(), 0);
  EXPECT_EQ(buffer->readInt64(), 0);
  EXPECT_EQ(buffer->readFloat(), 0.0f);
  EXPECT_EQ(buffer->readDouble(), 0.0);
  EXPECT_EQ(buffer->length(), 3);
  EXPECT_EQ(buffer->readInt16(), static_cast<int16_t>('a' | ('b' << 8)));
  EXPECT_EQ(buffer->readInt16(), 0);
  EXPECT_EQ(buffer->readByte(), 'c');
  EXPECT_EQ(buffer->readByte(), 0);
  EXPECT_EQ(buffer->readInt8(), 0);
}

TEST(QNBuffer, Int16AtPositionOverwritesInPlace) {
  auto buffer = make(8);
  ASSERT_TRUE(buffer->writeRawData("abcd", 4));
  // The low byte 0x38 is '8' and the high byte 0x39 is '9', so memory order on a little-endian
  // host spells 89.
  ASSERT_TRUE(buffer->writeInt16(0x3938, 0));
  EXPECT_EQ(buffer->length(), 4);
  EXPECT_EQ(buffer->rawData(), bytesOf("89cd"));
  ASSERT_TRUE(buffer->writeInt16(0x3938, 3));  // one byte over, one appended
  EXPECT_EQ(buffer->rawData(), bytesOf("89c89"));
}

TEST(QNBuffer, StringReads) {
  struct Case {
    const char* name;
    Bytes stored;
    std::optional<std::string> expected;
    int64_t left;
  };
  // In these cases readString empties the buffer whatever the outcome: the text ends at the first
  // zero byte, but the bytes behind it go too. In the third case 0xC3 opens a two-byte sequence
  // that 0x28 cannot continue, so no text results and the bytes are still gone.
  const Case cases[] = {
      {"stops at zero byte, takes all", {'a', 'b', 0, 'c', 'd'}, "ab", 0},
      {"plain text", bytesOf("h\xC3\xA9llo"), "h\xC3\xA9llo", 0},
      {"not UTF-8, taken all the same", {'a', 0xC3, 0x28}, std::nullopt, 0},
      {"leading zero gives the empty text", {0, 'x'}, "", 0},
  };
  for (const Case& c : cases) {
    auto buffer = make(16);
    ASSERT_TRUE(buffer->writeRawData(c.stored.data(), static_cast<int64_t>(c.stored.size())))
        << c.name;
    EXPECT_EQ(buffer->readString(), c.expected) << c.name;
    EXPECT_EQ(buffer->length(), c.left) << c.name;
  }
  EXPECT_FALSE(make(4)->readString().has_value());
}

TEST(QNBuffer, StringWithLengthNeedsThatManyBytes) {
  auto buffer = make(16);
  ASSERT_TRUE(buffer->writeString("abcdef"));
  EXPECT_FALSE(buffer->readStringWithLength(7).has_value());
  EXPECT_EQ(buffer->length(), 6);
  EXPECT_EQ(buffer->readStringWithLength(4), "abcd");
  EXPECT_EQ(buffer->readString(), "ef");
}

TEST(QNBuffer, TerminatorSearchAndTerminatedStringRead) {
  auto buffer = make(16);
  ASSERT_TRUE(buffer->writeString("ab\ncd"));
  // The result is the number of bytes before the terminator, 2 here, whereas
  // readStringTerminatedBy also takes the terminator, 3 bytes.
  EXPECT_EQ(buffer->readDataLengthTerminatedBy('\n'), 2);
  EXPECT_EQ(buffer->readDataLengthTerminatedBy('z'), -1);
  EXPECT_EQ(buffer->readStringTerminatedBy('z'), std::nullopt);
  EXPECT_EQ(buffer->length(), 5);
  EXPECT_EQ(buffer->readStringTerminatedBy('\n'), "ab\n");
  EXPECT_EQ(buffer->readString(), "cd");
  // Bytes already taken no longer count, even if storage still contains them.
  EXPECT_EQ(buffer->readDataLengthTerminatedBy('c'), -1);

  // The oldest byte at storage index 0 after a wrap, then a terminator found
  // only past the end of storage.
  auto wrap = wrapped(4, 3, 1);
  ASSERT_TRUE(wrap->writeRawData(";xy", 3));
  wrap->removeData(1);
  EXPECT_EQ(wrap->readDataLengthTerminatedBy(';'), 0);
  auto across = wrapped(6, 4, 3);  // 0xA0 0xA1 at 4, 5; 0xA2 at 0
  // A distance from the oldest byte, not the storage index, which is 0 here.
  EXPECT_EQ(across->readDataLengthTerminatedBy(0xA2), 2);
}

TEST(QNBuffer, TerminatedWithBytes) {
  auto buffer = make(16);
  ASSERT_TRUE(buffer->writeString("\r\n"));
  EXPECT_FALSE(buffer->terminatedWithBytes("\r\n\r\n", 4));
  // A count of zero or less asks for nothing and matches, but a null pointer is refused even then.
  EXPECT_TRUE(buffer->terminatedWithBytes("\r\n\r\n", 0));
  EXPECT_TRUE(buffer->terminatedWithBytes("", -2));
  EXPECT_FALSE(buffer->terminatedWithBytes(nullptr, 0));
  ASSERT_TRUE(buffer->writeString("\r\n"));
  EXPECT_TRUE(buffer->terminatedWithBytes("\r\n\r\n", 4));
  EXPECT_FALSE(buffer->terminatedWithBytes("x\r\n\r\n", 5));

  // The newest bytes straddling the end of storage, and ending exactly on it.
  for (int64_t start : {4, 5, 6, 7, 0}) {
    // Two held bytes come first, so start 4 puts the four newest at 6, 7, 0 and 1, and start 5 at
    // 7, 0, 1 and 2.
    auto wrap = wrapped(8, start, 2);
    ASSERT_TRUE(wrap->writeString("\r\n\r\n"));
    EXPECT_TRUE(wrap->terminatedWithBytes("\r\n\r\n", 4)) << start;
    // 0xA1 directly precedes the terminator and 0xA0 comes one earlier, so the fifth byte checks
    // that the comparison reaches back to the right place.
    EXPECT_TRUE(wrap->terminatedWithBytes("\xA1\r\n\r\n", 5)) << start;
    EXPECT_FALSE(wrap->terminatedWithBytes("\xA0\r\n\r\n", 5)) << start;
  }
}

TEST(QNBuffer, ByteStringsAndSubBuffers) {
  QNLogCapture log;
  auto buffer = wrapped(8, 6, 0);
  EXPECT_FALSE(buffer->writeString(""));
  EXPECT_FALSE(buffer->writeData({}));
  EXPECT_FALSE(buffer->writeString("\xFF"));
  // Empty input and text that is not UTF-8 are refused with the same message as a lack of room, so
  // the log does not tell these cases apart.
  EXPECT_EQ(log.count("Buffer is full"), 3);
  ASSERT_TRUE(buffer->writeData(bytesOf("abcdef")));
  EXPECT_EQ(buffer->peekDataWithLength(3), bytesOf("abc"));
  auto sub = buffer->readBufferWithLength(4);
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->length(), 4);
  // The new buffer's capacity equals the requested count, so it starts out full.
  EXPECT_EQ(sub->availableLength(), 0);
  EXPECT_EQ(sub->rawData(), bytesOf("abcd"));
  EXPECT_EQ(buffer->readDataWithLength(2), bytesOf("ef"));

  auto target = make(8);
  ASSERT_TRUE(target->writeString("<"));
  EXPECT_TRUE(target->writeBuffer(*sub));
  EXPECT_EQ(sub->length(), 4);  // the source keeps its bytes
  EXPECT_EQ(target->rawData(), bytesOf("<abcd"));
  EXPECT_FALSE(target->writeBuffer(*sub));  // 9 bytes do not fit 8
  EXPECT_FALSE(target->writeBuffer(*make(4)));
  EXPECT_EQ(target->rawData(), bytesOf("<abcd"));
}
