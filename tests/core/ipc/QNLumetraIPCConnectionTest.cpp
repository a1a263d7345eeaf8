// ctest-labels: concurrency
#include "QNLumetraIPCConnection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "QNLumetraIPCFrameReader.h"

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Frames of the given sizes back to back: their starts.
std::vector<std::size_t> startsOf(const std::vector<std::size_t>& sizes) {
  std::vector<std::size_t> starts;
  std::size_t at = 0;
  for (const std::size_t size : sizes) {
    starts.push_back(at);
    at += size;
  }
  return starts;
}

// Every way a frame's header can lie across a 1,024-byte mark: no piece ends
// inside the first five bytes of a frame, no piece is longer than 1,024 bytes,
// and the pieces cover the batch.
TEST(QNLumetraIPCConnectionTest, NeverCutsInsideAFramesFirstFiveBytes) {
  for (std::size_t offset = 0; offset < 8; ++offset) {
    for (const std::size_t tail : {6u, 200u, 3000u}) {
      // A first frame that ends `offset` bytes before the mark, then more.
      const std::vector<std::size_t> sizes = {1024 - offset, tail, 7, 1500};
      const auto starts = startsOf(sizes);
      std::size_t total = 0;
      for (const std::size_t size : sizes) total += size;
      const auto ends = QNLumetraIPCConnection::pieceEnds(total, starts);
      std::size_t begin = 0;
      for (const std::size_t end : ends) {
        EXPECT_GT(end, begin) << "offset " << offset << " tail " << tail;
        EXPECT_LE(end - begin, QNLumetraIPCConnection::kPieceSize);
        for (const std::size_t start : starts) {
          EXPECT_FALSE(end > start && end < start + QNLumetraIPCFrame::kHeaderSize)
              << "cut at " << end << " inside the header at " << start << " (offset " << offset
              << ", tail " << tail << ")";
        }
        begin = end;
      }
      EXPECT_EQ(begin, total);
    }
  }
  // One frame alone goes in full pieces, as the wire format says.
  EXPECT_EQ(QNLumetraIPCConnection::pieceEnds(3005, {0}),
            (std::vector<std::size_t>{1024, 2048, 3005}));
}

class Pair : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    _local = QNUniqueFd(fds[0]);
    _peer = QNUniqueFd(fds[1]);
  }
  std::shared_ptr<QNLumetraIPCConnection> connection() {
    return std::make_shared<QNLumetraIPCConnection>(std::move(_local), std::nullopt,
                                                    [this] { return ++_number; });
  }
  std::atomic<std::int32_t> _number{0};
  QNUniqueFd _local;
  QNUniqueFd _peer;
};

// Senders on many threads: every frame arrives whole, and the numbers rise in
// the order the frames arrive.
TEST_F(Pair, NumbersFramesInTheOrderTheyLeave) {
  const auto link = connection();
  constexpr int kThreads = 8;
  constexpr int kFrames = 200;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int n = 0; n < kFrames; ++n) {
        const json content = {{"pad", std::string(static_cast<std::size_t>(t * 37 + n % 50), 'x')}};
        auto frame = QNLumetraIPCFrame::message("x", content, std::nullopt);
        ASSERT_TRUE(frame);
        const auto flush =
            n % 3 == 0 ? QNLumetraIPCConnection::Flush::Later : QNLumetraIPCConnection::Flush::Now;
        EXPECT_EQ(link->send(std::move(*frame), flush, 10s),
                  QNLumetraIPCConnection::Result::Queued);
      }
      EXPECT_TRUE(link->flush(10s));
    });
  }
  QNLumetraIPCFrameReader reader(_peer.get(), QNLumetraIPCFrameReader::ReadAhead::Yes);
  long last = 0;
  for (int n = 0; n < kThreads * kFrames; ++n) {
    const auto payload = reader.next(10s);
    ASSERT_TRUE(payload) << "frame " << n;
    const long number = std::stol(json::parse(*payload).at("messageid").get<std::string>());
    EXPECT_GT(number, last);
    last = number;
  }
  for (auto& sender : senders) sender.join();
}

// A closed connection takes no frames and so no numbers.
TEST_F(Pair, TakesNoNumberOnceClosed) {
  const auto link = connection();
  link->close();
  auto frame = QNLumetraIPCFrame::message("x", json::object(), std::nullopt);
  ASSERT_TRUE(frame);
  EXPECT_EQ(link->send(std::move(*frame), QNLumetraIPCConnection::Flush::Now, 1s),
            QNLumetraIPCConnection::Result::Refused);
  EXPECT_EQ(_number.load(), 0);
}

}  // namespace
