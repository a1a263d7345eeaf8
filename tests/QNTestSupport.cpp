/*
 * Gives the test suites scratch folders, descriptor snapshots, polling, file access and raw socket
 * peers. A leak test takes a snapshot of the open descriptors first and later polls until the same
 * set is back. The socket helpers build a real loopback connection and produce bytes for it
 * without using the frame code under test. Nothing here keeps state between calls except the
 * folder that each TempDir owns.
 */
#include "QNTestSupport.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "QNTCPSocket.h"

namespace QNTest {

TempDir::TempDir() {
  // A writable array, because mkdtemp replaces the X characters in place.
  char pattern[] = "/tmp/qntest.XXXXXX";
  const char* made = ::mkdtemp(pattern);
  // Without a folder, file() would name paths under "/": stop the test instead.
  if (made == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  _path = made;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  if (!_path.empty()) std::filesystem::remove_all(_path, ignored);
}

std::set<int> openDescriptors() {
  std::set<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  // Reading the folder opens a descriptor that is itself listed; it is left out, or two snapshots
  // could differ by it alone.
  const int own = ::dirfd(dir);
  // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread reads this stream
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != own) fds.insert(fd);
  }
  ::closedir(dir);
  return fds;
}

bool descriptorsSettleTo(const std::set<int>& expected, std::chrono::milliseconds timeout) {
  return eventually([&] { return openDescriptors() == expected; }, timeout);
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Tested before the clock, so even a zero timeout checks the condition once.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string binDir() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): tests never set these two
  if (const char* dir = std::getenv("QN_BIN_DIR")) return dir;
  return QN_BIN_DIR;
}

std::string sourceDir() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): tests never set these two
  if (const char* dir = std::getenv("QN_SOURCE_DIR")) return dir;
  return QN_SOURCE_DIR;
}

bool writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

std::string readFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string, just like an empty one.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

TCPPair connectedTCPPair(int remotePort) {
  QNUniqueFd listening(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof at;
  EXPECT_EQ(bind(listening.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  EXPECT_EQ(listen(listening.get(), 1), 0);
  // The bind asked for port 0, so the kernel chose one; the connect below needs the real number.
  EXPECT_EQ(getsockname(listening.get(), reinterpret_cast<sockaddr*>(&at), &length), 0);
  TCPPair pair;
  pair.peer.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // One thread can connect before it accepts, since the kernel completes the handshake from the
  // listen backlog.
  EXPECT_EQ(::connect(pair.peer.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  const timeval timeout{10, 0};
  EXPECT_EQ(setsockopt(pair.peer.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout), 0);
  const int accepted = accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_GE(accepted, 0);
  pair.local = QNTCPSocket::socketWithExistingSocket(accepted, nullptr, remotePort);
  EXPECT_TRUE(pair.local->setBlocking(false));
  return pair;
}

bool sendAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // send may take only part of the bytes, so each round continues at the first unsent one.
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string distinctBytes(size_t size) {
  std::string bytes(size, '\0');
  // Neighbours are 7 or 8 letters apart modulo 26, so they never match: index 0 gives 'a', 1 'h',
  // 25 't', 26 'b'. The sequence repeats after 676 bytes.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return bytes;
}

std::string ipcFrameBytes(const std::string& payload) {
  // Byte 0 stays zero as the marker; the length fills bytes 1 to 4, so a 3-byte payload on a
  // little-endian host starts 00 03 00 00 00.
  std::string frame(5, '\0');
  const auto length = static_cast<std::uint32_t>(payload.size());
  std::memcpy(frame.data() + 1, &length, sizeof length);
  return frame + payload;
}

}  // namespace QNTest
