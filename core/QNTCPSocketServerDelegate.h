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
};
