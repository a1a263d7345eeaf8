// The HTTP request reader of the bridge, on a real connection object: each
// input is the whole byte stream a client sends before it stops writing, fed
// through a socket pair. Requests are read and answered until one fails; the
// client must then have received exactly one reply per request that
// succeeded, and nothing for the one that failed. The bridge has no IPC
// endpoint here, so no method waits for a GUI application. The header block
// splitting and Content-Length reading are also run on their own.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "QNFuzzCheck.h"
#include "QNFuzzSocketPair.h"
#include "QNIPAddress.h"
#include "QNMervaxXMLRPCServer.h"
#include "QNTCPSocket.h"

namespace {

std::size_t countOf(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

QNMervaxXMLRPCServer& bridge() {
  static const auto server = QNMervaxXMLRPCServer::serverWithAddress(
      QNIPAddress::ipAddressWithAddress("127.0.0.1"), 0, nullptr);
  return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (const auto end = input.find("\r\n\r\n"); end != std::string_view::npos) {
    if (const auto head = QNMervaxXMLRPCServer::parseHeaderBlock(input.substr(0, end + 4))) {
      if (const auto length = head->headers.find("Content-Length"); length != head->headers.end()) {
        (void)QNMervaxXMLRPCServer::parseContentLength(length->second);
      }
    }
  }

  QNFuzzSocketPair pair;
  pair.feedAndFinish(data, size);
  const auto connection = QNTCPSocket::socketWithExistingSocket(pair.releaseReader(), nullptr, 0);
  QN_FUZZ_CHECK(connection && connection->isOpen(),
                "a connected descriptor makes an open connection");

  std::string received;
  std::size_t answered = 0;
  // Each request takes at least its header block's four bytes, so the loop
  // must end within that many rounds.
  for (std::size_t rounds = 0; connection->isOpen() && bridge().readHTTPRequest(*connection);
       ++rounds) {
    QN_FUZZ_CHECK(rounds <= size / 4, "the reader stops at the end of the stream");
    ++answered;
    char scratch[65536];
    for (;;) {
      const ssize_t got = ::recv(pair.feeder(), scratch, sizeof scratch, MSG_DONTWAIT);
      if (got <= 0) break;
      received.append(scratch, static_cast<std::size_t>(got));
    }
  }
  connection->close();
  char scratch[65536];
  for (;;) {
    const ssize_t got = ::recv(pair.feeder(), scratch, sizeof scratch, MSG_DONTWAIT);
    if (got <= 0) break;
    received.append(scratch, static_cast<std::size_t>(got));
  }
  QN_FUZZ_CHECK(countOf(received, "HTTP/1.1 200 OK\r\n") == answered,
                "one reply per answered request and none for a failed one");
  if (answered > 0)
    QN_FUZZ_CHECK(received.rfind("HTTP/1.1 200 OK\r\n", 0) == 0, "the stream starts with a reply");
  return 0;
}
