#include "QNLumetraIPCClient.h"

bool QNLumetraIPCClient::attach(std::shared_ptr<QNLumetraIPCConnection> connection) {
  QNMutexLock lock(_lock);
  if (_ended || _connection) return false;
  _descriptor.store(connection->descriptor());
  _connection = std::move(connection);
  _state.store(1);
  return true;
}

std::shared_ptr<QNLumetraIPCConnection> QNLumetraIPCClient::connection(int socket) const {
  QNMutexLock lock(_lock);
  if (_connection && _connection->descriptor() == socket) return _connection;
  return nullptr;
}

void QNLumetraIPCClient::detach() {
  std::shared_ptr<QNLumetraIPCConnection> connection;
  {
    QNMutexLock lock(_lock);
    connection = std::move(_connection);
    _connection.reset();
    _descriptor.store(-1);
    _state.store(0);
  }
  if (connection) connection->close();
}

void QNLumetraIPCClient::end() {
  std::shared_ptr<QNLumetraIPCConnection> connection;
  {
    QNMutexLock lock(_lock);
    _ended = true;
    connection = _connection;
    _state.store(0);
  }
  // Shut down, not closed: the receive loop may be blocked on it, and the
  // descriptor closes once nobody holds the connection; closing here could
  // hand the number to another file.
  if (connection) connection->close();
}
