/*
 * Tests which handed-over descriptor the launch code picks, what it logs when it ignores or
 * refuses one, and whether a server leaves the socket in place when it stops. A case opens
 * descriptors, lets handOver place and announce them, runs the code under test and turns the
 * outcome into text. The assertions work on that text in the parent, since a failed assertion in a
 * forked child would be lost with it.
 */
#include "QNLaunchSockets.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "QNLog.h"
#include "QNLumetraIPC.h"
#include "QNTestSupport.h"

namespace {

// The service manager passes its sockets as descriptors 3, 4, ... and names them
// in the environment. That can only be set up in a process of its own, so each
// case runs in a child, which reports what it saw as text through a pipe.
std::string inChild(const std::function<std::string()>& body) {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child < 0) return "no fork";
  if (child == 0) {
    ::close(pipe[0]);
    // Out of the way of the descriptors the hand-over occupies.
    const int out = ::fcntl(pipe[1], F_DUPFD_CLOEXEC, 200);
    ::close(pipe[1]);
    const std::string report = body();
    const ssize_t written = ::write(out, report.data(), report.size());
    ::_exit(written == static_cast<ssize_t>(report.size()) ? 0 : 1);
  }
  ::close(pipe[1]);
  std::string report;
  char buffer[512];
  for (;;) {
    pollfd ready{pipe[0], POLLIN, 0};
    // The 30 seconds apply to each wait, not to the whole run. On timeout the child is killed so
    // that the waitpid below cannot hang.
    if (::poll(&ready, 1, 30000) <= 0) {
      report += "<timeout>";
      ::kill(child, SIGKILL);
      break;
    }
    const ssize_t n = ::read(pipe[0], buffer, sizeof buffer);
    // Zero is end of file, reached once the child has exited; this depends on the parent having
    // closed its own write end.
    if (n <= 0) break;
    report.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // A crash or an incomplete write adds text, so the comparison fails even when the report itself
  // looks right.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) report += "<child failed>";
  return report;
}

int listeningUnixSocket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copying one byte less than the size keeps the final zero of the cleared structure; a longer
  // path would be cut.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  // A failure returns -1, which handOver then cannot duplicate, so the case ends as "setup
  // failed".
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return -1;
  if (::listen(fd, 5) != 0) return -1;
  return fd;
}

// In the child: puts `sockets` at descriptors 3, 4, ... and describes them as the
// service manager does. An empty `names` leaves LISTEN_FDNAMES unset.
bool handOver(const std::vector<int>& sockets, const std::string& names,
              bool forThisProcess = true) {
  std::vector<int> moved;
  // Moves the sockets to 100 and above first, since one may already sit at 3 or 4 and dup2 would
  // close it while filling an earlier place.
  for (const int fd : sockets) moved.push_back(::fcntl(fd, F_DUPFD, 100));
  for (std::size_t i = 0; i < moved.size(); ++i)
    if (::dup2(moved[i], 3 + static_cast<int>(i)) < 0) return false;
  // A neighbouring number stands for another process, so checkIn must act as if nothing had been
  // handed over.
  const pid_t pid = forThisProcess ? ::getpid() : ::getpid() + 1;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): in a forked child, one thread
  ::setenv("LISTEN_PID", std::to_string(pid).c_str(), 1);
  // NOLINTNEXTLINE(concurrency-mt-unsafe): in a forked child, one thread
  ::setenv("LISTEN_FDS", std::to_string(sockets.size()).c_str(), 1);
  // NOLINTNEXTLINE(concurrency-mt-unsafe): in a forked child, one thread
  if (!names.empty()) ::setenv("LISTEN_FDNAMES", names.c_str(), 1);
  return true;
}

std::string checkInReport() {
  QNLogCapture log;
  const int fd = QNLaunchSockets::checkIn();
  std::string report = "fd " + std::to_string(fd);
  for (const std::string& line : log.texts()) report += "; " + line;
  return report;
}

TEST(QNLaunchSocketsTest, TakesTheSocketNamedMasterSocket) {
  struct Case {
    const char* name;
    int sockets;        // listening Unix sockets handed over
    std::string names;  // LISTEN_FDNAMES, empty: unset
    bool forThisProcess;
    std::string expected;
  };
  // Names match by position from descriptor 3: in Other:MasterSocket the second name belongs to 4.
  // Surplus sockets cause a log line but no refusal.
  const Case cases[] = {
      {"one named socket", 1, "MasterSocket", true, "fd 3"},
      {"another name first", 2, "Other:MasterSocket", true,
       "fd 4; Some sockets in dictionary will be ignored"},
      {"two under the name", 2, "MasterSocket:MasterSocket", true,
       "fd 3; Some sockets in array will be ignored"},
      {"only other names", 1, "Other", true, "fd -1; Could not get file descriptor array"},
      {"unnamed", 1, "", true, "fd -1; Could not get file descriptor array"},
      {"none handed over", 0, "", true,
       "fd -1; Could not get socket dictionary from checkin response"},
      {"meant for another process", 1, "MasterSocket", false,
       "fd -1; Could not get socket dictionary from checkin response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QNTest::TempDir dir;
    const std::string report = inChild([&] {
      std::vector<int> sockets;
      for (int i = 0; i < c.sockets; ++i)
        sockets.push_back(
            listeningUnixSocket(dir.file(std::string("s").append(std::to_string(i)))));
      if (c.sockets > 0 && !handOver(sockets, c.names, c.forThisProcess))
        return std::string("setup failed");
      return checkInReport();
    });
    EXPECT_EQ(report, c.expected);
  }
}

TEST(QNLaunchSocketsTest, RefusesAHandedOverDescriptorThatIsNotAListeningSocket) {
  const std::string report = inChild([] {
    int pipe[2];
    if (::pipe(pipe) != 0) return std::string("setup failed");
    // A pipe end under the right name shows that the type is checked as well as the name.
    if (!handOver({pipe[0]}, "MasterSocket")) return std::string("setup failed");
    return checkInReport();
  });
  EXPECT_EQ(report, "fd -1; Could not get file descriptor array entry: Type mismatch");
}

TEST(QNLaunchSocketsTest, EndpointServesOnTheHandedOverSocketAndLeavesIt) {
  QNTest::TempDir dir;
  const std::string path = dir.file("handed.sock");
  const std::string report = inChild([&] {
    const int listening = listeningUnixSocket(path);
    if (!handOver({listening}, "MasterSocket")) return std::string("setup failed");
    QNLogCapture log;
    // The path is only where clients connect; the server makes no socket there.
    auto server = QNLumetraIPC::ipcWithSocketPath(path, true);
    server->startServerOnThread();
    if (!QNTest::eventually([&] { return log.contains("LumetraHelper started"); }))
      return std::string("not started");
    const int client = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
      return std::string("cannot connect");
    // The socket listens before the server starts, so connect can succeed from the backlog alone;
    // the client count shows that the server accepted it.
    if (!QNTest::eventually([&] { return server->clientCount() == 1; }))
      return std::string("not counted");
    server->shutdown();
    // The checks below need the threads to have ended, as a running one could still close or
    // remove the socket afterwards.
    if (!server->waitForThreads(std::chrono::seconds(10))) return std::string("did not finish");
    std::string result = "served";
    // F_GETFD fails on a closed descriptor and changes nothing on an open one.
    if (::fcntl(3, F_GETFD) < 0) result += ", handed-over socket closed";
    if (::access(path.c_str(), F_OK) != 0) result += ", socket file removed";
    return result;
  });
  EXPECT_EQ(report, "served");
}

}  // namespace
