#include "QNFiles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include "QNTestSupport.h"
#include "QNUniqueFd.h"

namespace {

TEST(QNFiles, ReadsOnlySmallRegularFiles) {
  QNTest::TempDir dir;
  ASSERT_TRUE(QNTest::writeFile(dir.file("four"), "four"));
  ASSERT_TRUE(QNTest::writeFile(dir.file("empty"), ""));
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
  EXPECT_EQ(QNFiles::readSmallFile(dir.file("secret"), 100), "root only");
  EXPECT_EQ(QNFiles::readSmallFile(dir.file("link"), 100), std::nullopt);

  for (const std::string& path : {dir.file("fifo"), std::string("/dev/zero")}) {
    auto read = std::async(std::launch::async, [&] { return QNFiles::readSmallFile(path, 100); });
    const bool answered = read.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_TRUE(answered) << path;
    // Let a reader that blocked go, so the test ends either way.
    if (!answered) QNUniqueFd writer(::open(path.c_str(), O_WRONLY | O_NONBLOCK));
    EXPECT_EQ(read.get(), std::nullopt) << path;
  }
}

// The one reading loop: a stream socket shows what a file cannot (short
// reads, a writer still going, nothing there yet).
TEST(QNFiles, ReadsADescriptorToItsEndWithinTheLimit) {
  struct Case {
    std::string written;
    std::size_t maxSize;
    std::optional<std::string> content;
    int error;
  };
  const std::string large(70000, 'x');  // more than one chunk and one pipe write
  const Case cases[] = {
      {"", 0, "", 0},
      {"four", 4, "four", 0},
      {"four", 3, std::nullopt, EFBIG},
      {large, large.size(), large, 0},
      {large, large.size() - 1, std::nullopt, EFBIG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.written.size()) + " bytes, limit " + std::to_string(c.maxSize));
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    QNUniqueFd reader(ends[0]);
    auto writer = std::async(std::launch::async, [fd = QNUniqueFd(ends[1]), &c]() mutable {
      // Ends early when the reader has given up and closed its end.
      std::string_view rest = c.written;
      while (!rest.empty()) {
        const ssize_t n = ::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      fd.reset();  // the end of the file, for the reader
    });
    const QNFiles::ReadOutcome read = QNFiles::readToEnd(reader.get(), c.maxSize);
    reader.reset();
    writer.get();
    EXPECT_EQ(read.content, c.content);
    EXPECT_EQ(read.error, c.error);
  }
}

TEST(QNFiles, NonBlockingDescriptorWithNothingToReadFailsAtOnce) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
  QNUniqueFd reader(ends[0]);
  QNUniqueFd writer(ends[1]);
  const QNFiles::ReadOutcome read = QNFiles::readToEnd(reader.get(), 100);
  EXPECT_EQ(read.content, std::nullopt);
  EXPECT_EQ(read.error, EAGAIN);
}

// A replacement that cannot be put in place leaves the target as it was and
// no temporary file beside it.
TEST(QNFiles, FailedReplacementLeavesNothingBehind) {
  QNTest::TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("target").c_str(), 0755), 0);
  ASSERT_TRUE(QNTest::writeFile(dir.file("target/inside"), "kept"));
  EXPECT_FALSE(QNFiles::replaceAtomically(dir.file("target"), "new text"));
  EXPECT_EQ(QNTest::readFile(dir.file("target/inside")), "kept");
  EXPECT_FALSE(QNFiles::replaceAtomically(dir.file("missing/file"), "new text"));
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"target"});

  ASSERT_TRUE(QNFiles::replaceAtomically(dir.file("plain"), "new text"));
  EXPECT_EQ(QNTest::readFile(dir.file("plain")), "new text");
}

TEST(QNFiles, SplitsPathsAtTheirLastComponent) {
  const struct {
    std::string path;
    std::string folder;
    std::string name;
  } cases[] = {
      {"/etc/kelvane/vpn.conf", "/etc/kelvane", "vpn.conf"},
      {"/etc/kelvane//", "/etc", "kelvane"},
      {"/vpn.conf", "/", "vpn.conf"},
      {"vpn.conf", "", "vpn.conf"},
      {"a//b", "a", "b"},
      {"/", "/", "/"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QNFiles::deletingLastPathComponent(c.path), c.folder) << c.path;
    EXPECT_EQ(QNFiles::lastPathComponent(c.path), c.name) << c.path;
  }
}

}  // namespace
