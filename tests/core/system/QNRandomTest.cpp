/*
 * Exercises the random helpers through their public calls: integer draws with and without a start,
 * picks from lists, and secure bytes, including a source that fails. Draws are not seeded, so the
 * distribution checks repeat them often enough that chance alone practically cannot fail a test.
 * The final test swaps the source behind the secure bytes and has to put the previous one back,
 * because the replacement outlives the call.
 */
#include "QNRandom.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

TEST(QNRandom, BadBoundsGiveMinusOneAndTrivialBoundsZero) {
  EXPECT_EQ(QNRandom::randomInRange(-5), -1);
  EXPECT_EQ(QNRandom::randomInRange(std::numeric_limits<std::int64_t>::min()), -1);
  EXPECT_EQ(QNRandom::randomInRange(0), 0);
  EXPECT_EQ(QNRandom::randomInRange(1), 0);
  // The end is exclusive, yet equal ends give the start instead of an error; an end below the
  // start or a negative start gives -1.
  EXPECT_EQ(QNRandom::randomInRange(5, 5), 5);
  EXPECT_EQ(QNRandom::randomInRange(5, 4), -1);
  EXPECT_EQ(QNRandom::randomInRange(-1, 3), -1);
  EXPECT_EQ(QNRandom::randomInRange(-3, -1), -1);
}

TEST(QNRandom, DrawsUniformlyBelowTheBound) {
  constexpr int kDraws = 60000;
  std::array<int, 6> counts{};
  for (int i = 0; i < kDraws; ++i) {
    std::int64_t value = QNRandom::randomInRange(6);
    ASSERT_GE(value, 0);
    ASSERT_LT(value, 6);
    ++counts[static_cast<std::size_t>(value)];
  }
  // 10000 expected per face with a standard deviation near 91: a band of
  // +-800 is far beyond chance yet catches a skewed or stuck generator.
  for (int count : counts) {
    EXPECT_GT(count, 9200);
    EXPECT_LT(count, 10800);
  }
}

TEST(QNRandom, RangeWithStartStaysInsideAndReachesEveryValue) {
  std::set<std::int64_t> seen;
  // One given value out of three is missed by all 300 draws with probability (2/3)^300, so a
  // missing value points to a wrong range, not to bad luck.
  for (int i = 0; i < 300; ++i) {
    std::int64_t value = QNRandom::randomInRange(2, 5);
    ASSERT_GE(value, 2);
    ASSERT_LT(value, 5);
    seen.insert(value);
  }
  EXPECT_EQ(seen, (std::set<std::int64_t>{2, 3, 4}));
}

TEST(QNRandom, BoundsBeyondThirtyTwoBitsAreNotCut) {
  // Cut to its low 32 bits, 3 * 2^32 would be 0 and every draw 0.
  const std::int64_t bounds[] = {std::int64_t{3} << 32, std::numeric_limits<std::int64_t>::max()};
  for (std::int64_t bound : bounds) {
    int above32 = 0;
    for (int i = 0; i < 64; ++i) {
      std::int64_t value = QNRandom::randomInRange(bound);
      ASSERT_GE(value, 0);
      ASSERT_LT(value, bound);
      if (value > std::numeric_limits<std::uint32_t>::max()) ++above32;
    }
    // For 3 * 2^32 two thirds of the range lies above 32 bits, about 43 of 64 draws, and nearly
    // all of it for the larger bound, so more than 16 is a lenient floor.
    EXPECT_GT(above32, 16) << bound;
  }
}

TEST(QNRandom, PicksListElements) {
  EXPECT_EQ(QNRandom::randomObjectInArray(std::vector<std::string>{"only"}), "only");
  EXPECT_EQ(QNRandom::randomObjectInArray(std::vector<int>{}), std::nullopt);
  EXPECT_EQ(QNRandom::randomObjectInArray(std::optional<std::vector<int>>{}), std::nullopt);
  const std::optional<std::vector<int>> list = std::vector<int>{7, 8, 9};
  std::set<int> seen;
  // A missing pick becomes -1, which is not in the list and would spoil the comparison below.
  for (int i = 0; i < 200; ++i) seen.insert(QNRandom::randomObjectInArray(list).value_or(-1));
  EXPECT_EQ(seen, (std::set<int>{7, 8, 9}));
}

TEST(QNRandom, SecureBytesHaveTheAskedLength) {
  EXPECT_TRUE(QNRandom::secureRandomBytes(0).empty());
  EXPECT_TRUE(QNRandom::secureRandomBytes(-3).empty());
  EXPECT_EQ(QNRandom::secureRandomBytes(16).size(), 16u);
  EXPECT_NE(QNRandom::secureRandomBytes(32), QNRandom::secureRandomBytes(32));
  // Large requests may come back from the system in parts.
  auto big = QNRandom::secureRandomBytes(1 << 20);
  ASSERT_EQ(big.size(), std::size_t{1} << 20);
  EXPECT_GT(std::count(big.begin(), big.end(), 0), 0);
  EXPECT_LT(std::count(big.begin(), big.end(), 0), 8192);  // about 4096 expected
}

TEST(QNRandom, FailingSecureSourceRaisesTheNamedException) {
  auto previous = QNRandom::exchangeSecureSource([](void*, std::size_t) { return false; });
  try {
    (void)QNRandom::secureRandomBytes(16);
    ADD_FAILURE() << "no exception";
  } catch (const QNRandomException& e) {
    EXPECT_EQ(e.name(), "secureRandomBytes failed");
    EXPECT_EQ(e.reason(), "secureRandomBytes failed due to SecRandomCopyBytes error");
  }
  // Integers keep drawing from the system generator meanwhile.
  EXPECT_EQ(QNRandom::randomInRange(5, 6), 5);
  // Without this the next call, and later tests in the same process, would still meet the failing
  // source.
  QNRandom::exchangeSecureSource(previous);
  EXPECT_EQ(QNRandom::secureRandomBytes(4).size(), 4u);
}
