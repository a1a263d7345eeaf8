// Receives the connections that a QNTCPSocket accept loop accepts.
#pragma once

#include <memory>

class QNTCPSocket;

class QNTCPSocketServerDelegate {
 public:
  virtual ~QNTCPSocketServerDelegate() = default;
  // Called on a thread made for this one connection, which is in non-blocking
  // mode. From then on the connection belongs to the delegate, which must close
  // it (destroying the last reference closes it too). Calls for different
  // connections run concurrently.
  virtual void clientConnected(std::shared_ptr<QNTCPSocket> client) = 0;

  // On the accepting thread, before each accept: whether a connection may be
  // taken on now. While false, connections wait in the listen queue; the
  // loop asks again when a connection has ended, and at least every
  // QNAcceptLoop::kRetryPause.
  virtual bool readyToAccept() { return true; }
  // On the accepting thread, for the accepted descriptor `fd` (not yet
  // wrapped), before any thread exists for it: false refuses the connection,
  // which is then closed. What is left in `keep` lives until the
  // connection's clientConnected() has returned.
  virtual bool admitConnection(int /*fd*/, std::shared_ptr<void>& /*keep*/) { return true; }

  // Whether the delegate serves its connections without a thread each: then
  // every admitted connection goes to clientAccepted() on the accepting
  // thread instead of clientConnected() on a thread of its own, with what
  // admitConnection() left in `keep`. Asked once, as the loop starts.
  virtual bool servesWithoutThreads() { return false; }
  // The connection (non-blocking, no Nagle delay) belongs to the delegate
  // from here; it must not wait for the peer on this thread. By default it
  // goes to clientConnected() there and then.
  virtual void clientAccepted(std::shared_ptr<QNTCPSocket> client, std::shared_ptr<void> keep) {
    clientConnected(std::move(client));
    keep.reset();
  }
};
