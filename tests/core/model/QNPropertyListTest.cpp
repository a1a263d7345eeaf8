/*
 * Checks how property lists become JSON values, from XML as well as binary input. The tests on
 * files go through readFile, with fixtures or files written to a temporary directory, while the
 * nesting test passes its text straight to fromData. Input that cannot be read yields no value at
 * all, whereas a single unsupported or too deeply nested entry is left out and its neighbours
 * stay.
 */
#include "QNPropertyList.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <nlohmann/json.hpp>

#include "QNTestSupport.h"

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
  // The data entry "d" has no counterpart in the expected object: it is dropped without failing
  // the whole list. Integers, booleans and reals keep their kind.
  EXPECT_EQ(QNPropertyList::readFile(dir.file("kinds.plist")),
            json({{"n", 42}, {"t", true}, {"r", 1.5}, {"a", json::array({"x", {{"k", false}}})}}));

  ASSERT_TRUE(QNTest::writeFile(dir.file("garbage.plist"), "this is no property list"));
  ASSERT_TRUE(QNTest::writeFile(dir.file("empty.plist"), ""));
  EXPECT_FALSE(QNPropertyList::readFile(dir.file("garbage.plist")));
  EXPECT_FALSE(QNPropertyList::readFile(dir.file("empty.plist")));
  EXPECT_FALSE(QNPropertyList::readFile(dir.file("missing.plist")));
  EXPECT_FALSE(QNPropertyList::readFile(dir.path()));  // a directory
}

TEST(QNPropertyList, LeavesOutWhatNestsTooDeep) {
  std::string nested;
  // The <= writes one array more than kMaxDepth, so exactly one level lies past the limit.
  for (int i = 0; i <= QNPropertyList::kMaxDepth; ++i) nested += "<array>";
  for (int i = 0; i <= QNPropertyList::kMaxDepth; ++i) nested += "</array>";
  const auto read = QNPropertyList::fromData(
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>deep</key>" + nested +
      "<key>flat</key><string>kept</string></dict></plist>");
  ASSERT_TRUE(read);
  // This key comes after the nested value, so it shows that reading goes on behind the dropped
  // level.
  EXPECT_EQ((*read)["flat"], "kept");
  // The outermost levels stay; the one past the limit is dropped.
  json level = (*read)["deep"];
  // Counting starts at 1 because level already holds the outermost array. With a limit of 3, four
  // arrays are written, two descents follow, and the third array is found empty.
  int depth = 1;
  while (level.is_array() && !level.empty()) {
    // The assignment takes its argument by value, so the element is copied before the array that
    // owns it is released.
    level = level[0];
    ++depth;
  }
  EXPECT_EQ(depth, QNPropertyList::kMaxDepth);
}

// The reading is QNFiles::readSmallFile's, so a link's target is not read.
TEST(QNPropertyList, RefusesASymbolicLink) {
  QNTest::TempDir dir;
  ASSERT_TRUE(
      QNTest::writeFile(dir.file("Info.plist"), "<?xml version=\"1.0\"?><plist><dict/></plist>"));
  // Reading the file by its own name must work first; otherwise the refusal below could come from
  // bad content instead of the link.
  ASSERT_TRUE(QNPropertyList::readFile(dir.file("Info.plist")));
  ASSERT_EQ(::symlink(dir.file("Info.plist").c_str(), dir.file("link").c_str()), 0);
  EXPECT_EQ(QNPropertyList::readFile(dir.file("link")), std::nullopt);
}

}  // namespace
