// The receiver of an IPC endpoint's connection events and incoming commands.
//
// The endpoint calls these on the receive thread of the connection concerned,
// one call at a time per connection, in this order: clientConnected once,
// then validateCommand and (when it accepted) processCommand for each incoming
// command, then clientDisconnected once. Calls for different connections of a
// server endpoint may run at the same time, so an implementation shared by
// several connections must be thread-safe.
//
// The endpoint does not own its delegate (it holds a std::weak_ptr), so a
// delegate that dies first is simply no longer called.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

class QNLumetraIPC;

class QNLumetraIPCDelegate {
 public:
  virtual ~QNLumetraIPCDelegate() = default;

  // A connection's receive loop starts; no message has been read yet.
  virtual void clientConnected(QNLumetraIPC& sender) { (void)sender; }

  // Whether to accept an incoming command (any message but "reply"). `data` is
  // the message's content object. Refused commands get an "INVALID" answer.
  virtual bool validateCommand(const std::string& command, const nlohmann::json& data,
                               QNLumetraIPC& sender) = 0;

  // Carries out an accepted command and returns the answer's content object, or
  // none for {"status": "OK"}. `client` is the connection's descriptor: it
  // identifies the connection and may be passed back to the endpoint's
  // sendMessage while the connection lasts, but must not be read, written or
  // closed directly. The answer goes back on the same connection.
  virtual std::optional<nlohmann::json> processCommand(const std::string& command,
                                                       const nlohmann::json& data, int client,
                                                       QNLumetraIPC& sender) = 0;

  // The connection's receive loop has ended (and, in server mode, its descriptor is closed).
  virtual void clientDisconnected(QNLumetraIPC& sender) { (void)sender; }
};
