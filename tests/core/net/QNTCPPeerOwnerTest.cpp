// The owner of a local TCP peer, as the kernel's socket diagnostics report it,
// for peers whose sockets were made by different accounts.
#include "QNTCPPeerOwner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include "QNUniqueFd.h"

namespace {

struct Listener {
  QNUniqueFd fd;
  sockaddr_in at{};
};

Listener listenOnLoopback() {
  Listener listener{QNUniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))};
  listener.at.sin_family = AF_INET;
  listener.at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof listener.at;
  EXPECT_EQ(
      ::bind(listener.fd.get(), reinterpret_cast<sockaddr*>(&listener.at), sizeof listener.at), 0);
  EXPECT_EQ(::listen(listener.fd.get(), 4), 0);
  EXPECT_EQ(::getsockname(listener.fd.get(), reinterpret_cast<sockaddr*>(&listener.at), &length),
            0);
  return listener;
}

// A socket owned by `uid`: the kernel gives a new socket the file-system uid
// of the thread that makes it, which only that thread's setfsuid changes.
QNUniqueFd socketOwnedBy(uid_t uid) {
  QNUniqueFd made;
  std::thread([&] {
    const auto previous = static_cast<uid_t>(::setfsuid(uid));
    made = QNUniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ::setfsuid(previous);
  }).join();
  return made;
}

}  // namespace

TEST(QNTCPPeerOwner, TellsTheAccountThatOwnsTheLocalPeer) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make sockets for another account";
  Listener listener = listenOnLoopback();
  for (const uid_t uid : {uid_t{0}, uid_t{4242}, uid_t{65534}}) {
    SCOPED_TRACE(uid);
    QNUniqueFd peer = socketOwnedBy(uid);
    ASSERT_TRUE(peer.valid());
    ASSERT_EQ(
        ::connect(peer.get(), reinterpret_cast<const sockaddr*>(&listener.at), sizeof listener.at),
        0);
    QNUniqueFd accepted(::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted.valid());
    EXPECT_EQ(QNTCPPeerOwner::uidOfLocalPeer(accepted.get()), std::optional<uint32_t>(uid));
  }
}

TEST(QNTCPPeerOwner, TellsNothingWithoutALocalTCPPeer) {
  Listener listener = listenOnLoopback();
  // The listening socket has no peer, a Unix socket is no TCP socket, and a
  // peer that has gone leaves no socket to look up.
  EXPECT_EQ(QNTCPPeerOwner::uidOfLocalPeer(listener.fd.get()), std::nullopt);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const QNUniqueFd first(pair[0]);
  const QNUniqueFd second(pair[1]);
  EXPECT_EQ(QNTCPPeerOwner::uidOfLocalPeer(first.get()), std::nullopt);
  EXPECT_EQ(QNTCPPeerOwner::uidOfLocalPeer(-1), std::nullopt);

  QNUniqueFd peer(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(
      ::connect(peer.get(), reinterpret_cast<const sockaddr*>(&listener.at), sizeof listener.at),
      0);
  QNUniqueFd accepted(::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted.valid());
  const linger abort{1, 0};
  ASSERT_EQ(setsockopt(peer.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
  peer.reset();  // reset: nothing of it remains
  EXPECT_EQ(QNTCPPeerOwner::uidOfLocalPeer(accepted.get()), std::nullopt);
}
