// Small helpers shared by the test suites.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "QNUniqueFd.h"
// Most suites that use these helpers also assert their log lines.
#include "fakes/QNLogCapture.h"

// Declared only: a suite that uses the sockets includes their header, so
// that an edit there rebuilds only those suites.
class QNTCPSocket;

namespace QNTest {

// A fresh directory under /tmp, removed with its content when the object dies.
// Throws std::system_error when no directory can be made.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::string& path() const { return _path; }
  [[nodiscard]] std::string file(const std::string& name) const { return _path + "/" + name; }

 private:
  std::string _path;
};

// The descriptors this process has open right now (from /proc/self/fd).
[[nodiscard]] std::set<int> openDescriptors();

// True once the open descriptors are `expected` again, within `timeout`. The
// sanitizer runtimes open a short-lived pipe of their own for some checks, also
// on a thread that is just finishing, so a difference is a leak only when it lasts.
[[nodiscard]] bool descriptorsSettleTo(const std::set<int>& expected,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(2));

// Polls `condition` every few milliseconds until it holds or `timeout` passes.
// For conditions that no primitive can wait on directly (another process, a file).
[[nodiscard]] bool eventually(const std::function<bool()>& condition,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Folder of the built executables (the daemon, its helpers, the GUI stand-in).
[[nodiscard]] std::string binDir();
// The source tree's top folder.
[[nodiscard]] std::string sourceDir();

// A connected TCP pair on loopback without the accept loop: `local` is wrapped
// as the accept loop hands a connection over (non-blocking, `remotePort` as
// recorded), `peer` is the client's plain blocking end with a 10 s receive
// timeout, so a test that waits for bytes that never come fails instead of
// hanging. Failures are reported as test failures.
struct TCPPair {
  std::shared_ptr<QNTCPSocket> local;
  QNUniqueFd peer;
};
[[nodiscard]] TCPPair connectedTCPPair(int remotePort = 0);

// Writes `content` to `path`, replacing it; true on success.
bool writeFile(const std::string& path, const std::string& content);
[[nodiscard]] std::string readFile(const std::string& path);

// Sends all of `bytes` on a blocking socket (no SIGPIPE); false when the
// peer is gone first.
bool sendAll(int fd, const std::string& bytes);
// `size` bytes that differ from their neighbours, so that a lost, doubled or
// moved piece shows.
[[nodiscard]] std::string distinctBytes(size_t size);
// An IPC frame as the wire format has it, written out here rather than by the
// code under test: a marker byte, the payload's length in host byte order,
// the payload.
[[nodiscard]] std::string ipcFrameBytes(const std::string& payload);

}  // namespace QNTest
