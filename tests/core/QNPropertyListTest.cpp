/*
 * Checks how property lists are turned into JSON and how the file reader beneath guards what it
 * opens. Good input, as XML or binary, is compared with the JSON expected of it, while unusable
 * input yields an empty optional instead of an exception. The reader's own tests cover size, file
 * type, links and files that would block. Files made on the spot live in a temporary directory per
 * test, the others come from the source tree.
 */
#include "QNPropertyList.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include "QNFiles.h"
#include "QNTestSupport.h"
#include "QNUniqueFd.h"

using json = nlohmann::json;

namespace {

std::string fixture(const std::string& name) {
  return QNTest::sourceDir() + "/tests/fixtures/" + name;
}

TEST(QNPropertyList, ReadsXMLAndBinaryPropertyLists) {
  const auto xml = QNPropertyList::readFile(fixture("bundles/Versioned.app/Contents/Info.plist"));
  ASSERT_TRUE(xml);
  EXPECT_EQ(*xml, json({{"CFBundleExecutable", "KelvaneNimbrel"},
                        {"CFBundleIdentifier", "com.mervax.MervaxNimbrel"},
                        {"CFBundleShortVersionString", "3.1.4"},
                        {"CFBundleVersion", "159"}}));
  const auto binary = QNPropertyList::readFile(fixture("bundles/Binary.app/Contents/Info.plist"));
  ASSERT_TRUE(binary);
  EXPECT_EQ((*binary)["CFBundleShortVersionString"], "2.7.1");

  QNTest::TempDir dir;
  ASSERT_TRUE(
      QNTest::writeFile(dir.file("kinds.plist"),
                        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                        "<key>n</key><integer>42</integer><key>t</key><true/>"
                        "<key>r</key><real>1.5</real><key>a</key><array><string>x</string>"
                        "<dict><key>k</key><false/></dict></array>"
                        "<key>d</key><data>AAE=</data></dict></plist>\n"));
  // The <data> entry "d" has no counterpart here: a value of that kind is left out, and the rest
  // of the dictionary is kept.
  EXPECT_EQ(QNPropertyList::readFile(dir.file("kinds.plist")),
            json({{"n", 42}, {"t", true}, {"r", 1.5}, {"a", json::array({"x", {{"k", false}}})}}));

  ASSERT_TRUE(QNTest::writeFile(dir.file("garbage.plist"), "this is no property list"));
  ASSERT_TRUE(QNTest::writeFile(dir.file("empty.plist"), ""));
  // Unparsable, empty and missing files all give the same empty result, so a caller cannot tell
  // them apart by it.
  EXPECT_FALSE(QNPropertyList::readFile(dir.file("garbage.plist")));
  EXPECT_FALSE(QNPropertyList::readFile(dir.file("empty.plist")));
  EXPECT_FALSE(QNPropertyList::readFile(dir.file("missing.plist")));
  EXPECT_FALSE(QNPropertyList::readFile(dir.path()));  // a directory
}

TEST(QNPropertyList, LeavesOutWhatNestsTooDeep) {
  std::string nested;
  // The `<=` makes kMaxDepth + 1 arrays, one more than is kept.
  for (int i = 0; i <= QNPropertyList::kMaxDepth; ++i) nested += "<array>";
  for (int i = 0; i <= QNPropertyList::kMaxDepth; ++i) nested += "</array>";
  const auto read = QNPropertyList::fromData(
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>deep</key>" + nested +
      "<key>flat</key><string>kept</string></dict></plist>");
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)["flat"], "kept");
  // The outermost levels stay; the one past the limit is dropped.
  json level = (*read)["deep"];
  // Counts the outermost array as 1 and adds one per array inside it. With the innermost dropped,
  // the array at level kMaxDepth is empty and the walk stops there; had nothing been dropped, it
  // would reach kMaxDepth + 1.
  int depth = 1;
  while (level.is_array() && !level.empty()) {
    level = level[0];
    ++depth;
  }
  EXPECT_EQ(depth, QNPropertyList::kMaxDepth);
}

TEST(QNFiles, ReadsOnlySmallRegularFiles) {
  QNTest::TempDir dir;
  ASSERT_TRUE(QNTest::writeFile(dir.file("four"), "four"));
  ASSERT_TRUE(QNTest::writeFile(dir.file("empty"), ""));
  // The limit is inclusive: four bytes pass with a limit of 4 and are refused, not truncated, with
  // 3. An empty file gives an empty string, which is distinct from the nullopt of a refusal.
  const struct {
    std::string path;
    std::size_t maxSize;
    std::optional<std::string> content;
  } cases[] = {
      {dir.file("four"), 4, "four"},   {dir.file("four"), 3, std::nullopt},
      {dir.file("empty"), 0, ""},      {dir.file("missing"), 100, std::nullopt},
      {dir.path(), 100, std::nullopt}, {"/dev/null", 100, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QNFiles::readSmallFile(c.path, c.maxSize), c.content) << c.path << " " << c.maxSize;
  }
}

// A symbolic link could lend a root-only file to whoever controls the link's
// folder; a FIFO would hold the reader until someone writes to it.
TEST(QNFiles, RefusesLinksAndFifosWithoutWaiting) {
  QNTest::TempDir dir;
  ASSERT_TRUE(QNTest::writeFile(dir.file("secret"), "root only"));
  ASSERT_EQ(::chmod(dir.file("secret").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(dir.file("secret").c_str(), dir.file("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0644), 0);
  // The direct path works, so the refusals below are due to the link and not to the file or its
  // mode.
  EXPECT_EQ(QNFiles::readSmallFile(dir.file("secret"), 100), "root only");
  EXPECT_EQ(QNFiles::readSmallFile(dir.file("link"), 100), std::nullopt);
  // The property list reader has to refuse the link as well, not just the function below it.
  EXPECT_EQ(QNPropertyList::readFile(dir.file("link")), std::nullopt);

  // /dev/zero never reaches an end, so a reader that went on to the end of file would not return.
  for (const std::string& path : {dir.file("fifo"), std::string("/dev/zero")}) {
    // Run on another thread so that a blocked open can be noticed. The future waits for its thread
    // when destroyed, so giving up on it would not be enough.
    auto read = std::async(std::launch::async, [&] { return QNFiles::readSmallFile(path, 100); });
    const bool answered = read.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_TRUE(answered) << path;
    // Let a reader that blocked go, so the test ends either way.
    if (!answered) QNUniqueFd writer(::open(path.c_str(), O_WRONLY | O_NONBLOCK));
    // Reached only after the reader has answered or been let go, since get waits without a limit.
    EXPECT_EQ(read.get(), std::nullopt) << path;
  }
}

}  // namespace
