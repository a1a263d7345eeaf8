// QNLumetraIPCClient: the one connection of an endpoint in client mode, and
// whether it is connected.
//
// A connection is attached once connected and detached when its receive loop
// has ended; end() finishes the client for good (the endpoint's shutdown): an
// attached connection takes no more frames and is shut down, and nothing can
// be attached any more, so a shutdown racing a connect either ends that
// connection or makes the connect fail. A send looks the connection up here,
// so that nothing is sent, and no number used, while none is attached.
//
// Thread-safe; _lock is a leaf.
#pragma once

#include <atomic>
#include <memory>

#include "QNLumetraIPCConnection.h"
#include "QNThreadAnnotations.h"

class QNLumetraIPCClient {
 public:
  // Takes `connection` as the one connection; false when one is attached
  // already or the client has ended (the connection is then left alone).
  [[nodiscard]] bool attach(std::shared_ptr<QNLumetraIPCConnection> connection) EXCLUDES(_lock);
  // The attached connection when `socket` is its descriptor.
  [[nodiscard]] std::shared_ptr<QNLumetraIPCConnection> connection(int socket) const
      EXCLUDES(_lock);
  // The attached connection's descriptor, -1 while none is.
  [[nodiscard]] int descriptor() const { return _descriptor.load(); }
  // 1 while connected, 0 otherwise.
  [[nodiscard]] int state() const { return _state.load(); }
  // The connection's receive loop has ended: not connected any more.
  void disconnected() { _state.store(0); }
  // Lets go of the connection; its descriptor closes once no sender holds it.
  void detach() EXCLUDES(_lock);
  // Ends the client for good (see above).
  void end() EXCLUDES(_lock);

 private:
  mutable QNMutex _lock;
  std::shared_ptr<QNLumetraIPCConnection> _connection GUARDED_BY(_lock);
  bool _ended GUARDED_BY(_lock) = false;
  std::atomic<int> _descriptor{-1};
  std::atomic<int> _state{0};
};
