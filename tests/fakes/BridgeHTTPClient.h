// A raw TCP client for bridge tests: sends exact bytes and reads exact
// replies, so tests see what a browser would see on the wire.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <sys/types.h>

#include "QNUniqueFd.h"

class BridgeHTTPClient {
 public:
  // Connects to 127.0.0.1:`port`; valid() tells whether that worked.
  explicit BridgeHTTPClient(int port);
  // The same from a socket owned by `owner`, as if another account's program
  // had made it (needs root: the socket is made under that file-system uid).
  BridgeHTTPClient(int port, uid_t owner);

  [[nodiscard]] bool valid() const { return _fd.valid(); }
  bool send(const std::string& bytes);
  // One complete reply (head and as many content bytes as its Content-Length
  // says), or nothing when the connection ends or `timeout` passes first.
  [[nodiscard]] std::optional<std::string> readReply(
      std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits for the server to close the connection; true when it did within
  // `timeout`. Everything received meanwhile goes to `received`.
  [[nodiscard]] bool waitForClose(std::string& received,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void close() { _fd.reset(); }
  // Closes with a reset instead of an orderly end, as a crashing or hostile client may.
  void reset();

  // A POST of `body` to /vpn with a correct Content-Length.
  [[nodiscard]] static std::string post(const std::string& body,
                                        const std::string& extraHeaders = "");
  // The XML-RPC body of a call; `params` is the inner text of "params".
  [[nodiscard]] static std::string methodCall(const std::string& name,
                                              const std::string& params = "");
  [[nodiscard]] static std::string stringParam(const std::string& value);
  [[nodiscard]] static std::string intParam(int value);
  // The content of a reply (after the empty line).
  [[nodiscard]] static std::string contentOf(const std::string& reply);

 private:
  void connectSocket(QNUniqueFd fd, int port);
  // Reads more bytes into _pending; false on end, error or timeout.
  bool receiveMore(std::chrono::steady_clock::time_point deadline);

  QNUniqueFd _fd;
  std::string _pending;
};
