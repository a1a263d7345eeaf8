// ctest-labels: concurrency
#include "QNPlatform.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "QNTestSupport.h"

namespace {

std::string fixture(const std::string& name) {
  return QNTest::sourceDir() + "/tests/fixtures/plist/" + name;
}

// F_OK asks only whether the path exists, so a version file that is present but cannot be read
// still counts as present here.
bool systemHasVersionFile() { return ::access(QNPlatform::kSystemVersionPath, F_OK) == 0; }

}  // namespace

// Runs before every other test here that reads the cached version, so the
// threads below really race for the first call; the latch lines them up.
TEST(QNPlatform, ConcurrentFirstCallsAgreeOnTheVersion) {
  // This direct read of the file is the reference for the racing calls. Without a version file it
  // gives "0.0.0", so the test holds on such systems too.
  const std::string expected = QNPlatform::versionFromFile(QNPlatform::kSystemVersionPath);
  // The vector gets its full size before the threads start and is not resized, so the references
  // they hold stay valid. Each thread writes only its own slot, which needs no lock.
  std::vector<std::string> seen(8);
  // The count must equal the number of threads: with a larger one they would wait for ever, with a
  // smaller one some would start early.
  std::latch start(static_cast<std::ptrdiff_t>(seen.size()));
  std::vector<std::thread> threads;
  for (std::string& slot : seen) {
    // Capturing slot by reference binds to the vector element, not to the loop variable, so it
    // outlives the iteration.
    threads.emplace_back([&start, &slot] {
      start.arrive_and_wait();
      for (int round = 0; round < 200; ++round) slot = QNPlatform::operatingSystemVersion();
    });
  }
  // Joining makes the writes to the slots visible to this thread before they are compared.
  for (auto& thread : threads) thread.join();
  for (const auto& version : seen) EXPECT_EQ(version, expected);
}

// Short versions are padded to three components, so 11.0 reads as 11.0.0. A missing key, a value
// of the wrong type, unreadable content and a missing file end in the same "0.0.0" instead of an
// error.
TEST(QNPlatform, ReadsProductVersionFromPropertyLists) {
  const struct {
    const char* file;
    const char* version;
  } cases[] = {
      {"SystemVersion-10.15.7.plist", "10.15.7"}, {"SystemVersion-11.0.plist", "11.0.0"},
      {"SystemVersion-13.plist", "13.0.0"},       {"SystemVersion-12.6.1-binary.plist", "12.6.1"},
      {"SystemVersion-no-key.plist", "0.0.0"},    {"SystemVersion-not-a-string.plist", "0.0.0"},
      {"SystemVersion-garbage.plist", "0.0.0"},   {"no-such-file.plist", "0.0.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QNPlatform::versionFromFile(fixture(c.file)), c.version) << c.file;
  }
  EXPECT_EQ(QNPlatform::versionFromFile(QNTest::sourceDir()), "0.0.0") << "a directory";
}

// The text is split at dots and the first three components count. Each gives its leading integer
// after optional white space and sign, or 0 without digits: "7a.b.3x" becomes 7, 0 and 3. Values
// outside the 32-bit range stop at its ends, as 99999999999 does at 2147483647.
TEST(QNPlatform, NormalizesComponentsByTheirLeadingInteger) {
  const struct {
    const char* product;
    const char* version;
  } cases[] = {
      {"", "0.0.0"},
      {"10.15.7", "10.15.7"},
      {"10.15.7.3", "10.15.7"},
      {"7a.b.3x", "7.0.3"},
      {"10..3", "10.0.3"},
      {"10.", "10.0.0"},
      {" 12.\t-1.+4", "12.-1.4"},
      {"99999999999.1", "2147483647.1.0"},
      {"-99999999999", "-2147483648.0.0"},
      {"2147483647.-2147483648", "2147483647.-2147483648.0"},
      {"-.+.x", "0.0.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QNPlatform::normalizedVersion(c.product), c.version) << c.product;
  }
}

// Digit runs compare by value, so 10.15.7 comes before 10.15.10 and "007" equals "7". When one
// text runs out first it ranks lower, as "1.2" does against "1.2.0". The long row of nines exceeds
// 64 bits, so the comparison must not depend on a machine integer.
TEST(QNPlatform, ComparesNumericAware) {
  const struct {
    const char* left;
    const char* right;
    int order;
  } cases[] = {
      {"9", "15", -1},
      {"10.9.0", "10.15.7", -1},
      {"10.15.7", "10.15.7", 0},
      {"10.15.7", "10.15.10", -1},
      {"007", "7", 0},
      {"1.2", "1.2.0", -1},
      {"", "", 0},
      {"", "0", -1},
      {"A", "a", -1},
      {"a1", "a01b", -1},
      {"1a", "1b", -1},
      {"99999999999999999999999", "1", 1},
      {"x", "1", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QNPlatform::compareNumeric(c.left, c.right), c.order) << c.left << " vs " << c.right;
    // Swapping the sides must flip the sign, and a result of 0 must stay 0.
    EXPECT_EQ(QNPlatform::compareNumeric(c.right, c.left), -c.order) << c.right << " vs " << c.left;
  }
}

TEST(QNPlatform, AtLeastPadsToThreeComponentsAndNeverCuts) {
  const struct {
    std::optional<std::string> wanted;
    bool atLeast;
  } cases[] = {
      {"10.9", true},       {"10.15", true},
      {"10.15.7", true},    {"10", true},
      {"9.99.99", true},    {std::nullopt, true},
      {"10.16", false},     {"11", false},
      {"10.15.8", false},   {"10.15.10", false},
      {"10.15.7.1", false}, {"10.15.7.0", false},  // longer than the three-component system text
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QNPlatform::isVersionAtLeast("10.15.7", c.wanted), c.atLeast)
        << c.wanted.value_or("(absent)");
  }
}

TEST(QNPlatform, EqualityComparesComponentsAsText) {
  const struct {
    std::optional<std::string> version;
    bool equal;
  } cases[] = {
      {"10", true},         {"10.15", true},    {"10.15.7", true}, {"10.15.7.9", true},
      {std::nullopt, true}, {"10.15.8", false}, {"10.015", false}, {"", false},
      {"10.15.", false},    {"11", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QNPlatform::isVersionEqual("10.15.7", c.version), c.equal)
        << c.version.value_or("(absent)");
  }
}

TEST(QNPlatform, SystemWithoutVersionFileReportsZeroOnEveryCall) {
  if (systemHasVersionFile()) GTEST_SKIP() << "this system keeps a version file";
  EXPECT_EQ(QNPlatform::operatingSystemVersion(), "0.0.0");
  // The second call checks that the fallback value is also what later calls get.
  EXPECT_EQ(QNPlatform::operatingSystemVersion(), "0.0.0");
  EXPECT_TRUE(QNPlatform::isOperatingSystemAtLeastVersion("0"));
  EXPECT_TRUE(QNPlatform::isOperatingSystemAtLeastVersion(std::nullopt));
  EXPECT_FALSE(QNPlatform::isOperatingSystemAtLeastVersion("0.0.1"));
  EXPECT_TRUE(QNPlatform::isOperatingSystemEqualTo("0.0"));
  EXPECT_FALSE(QNPlatform::isOperatingSystemEqualTo("10"));
}
