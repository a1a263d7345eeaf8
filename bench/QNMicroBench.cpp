// Micro-benchmarks of the work each browser call costs beyond the terminated
// read of its header block: header splitting, the XML-RPC decode and encode,
// the reply text, QNBuffer copies across the wrap, one IPC frame decoded and
// a whole IPC request/reply round trip beside the bare thread hand-overs it
// makes, the line tokenizer and Punycode.
// They report; nothing here asserts a speed.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "QNBuffer.h"
#include "QNHost.h"
#include "QNLumetraIPC.h"
#include "QNLumetraIPCDelegate.h"
#include "QNMervaxXMLRPCServer.h"
#include "QNVPNConfiguration.h"

namespace {

using Server = QNMervaxXMLRPCServer;

// What a current browser sends with a cross-origin XML-RPC call.
const std::string kHeaderBlock =
    "POST /vpn HTTP/1.1\r\n"
    "Host: 127.94.0.1:986\r\n"
    "Connection: keep-alive\r\n"
    "Content-Length: 196\r\n"
    "sec-ch-ua-platform: \"Linux\"\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/142.0.0.0 Safari/537.36\r\n"
    "Content-Type: text/xml\r\n"
    "Accept: */*\r\n"
    "Origin: https://www.example.com\r\n"
    "Sec-Fetch-Site: cross-site\r\n"
    "Sec-Fetch-Mode: cors\r\n"
    "Sec-Fetch-Dest: empty\r\n"
    "Referer: https://www.example.com/\r\n"
    "Accept-Encoding: gzip, deflate, br, zstd\r\n"
    "Accept-Language: en-US,en;q=0.9\r\n"
    "\r\n";

const std::string kConnectCall =
    "<?xml version=\"1.0\"?>\r\n<methodCall>\r\n  <methodName>connect</methodName>\r\n  "
    "<params>\r\n"
    "    <param><value><string>vpn.example.com</string></value></param>\r\n"
    "    <param><value><int>443</int></value></param>\r\n"
    "    <param><value><i4>8443</i4></value></param>\r\n  </params>\r\n</methodCall>\r\n";

void BM_HTTPHeaderSplit(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Server::parseHeaderBlock(kHeaderBlock));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kHeaderBlock.size()));
}
BENCHMARK(BM_HTTPHeaderSplit);

void BM_XMLRPCDecodeCall(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Server::decodeMethodCall(kConnectCall));
}
BENCHMARK(BM_XMLRPCDecodeCall);

void BM_XMLRPCEncodeResponse(benchmark::State& state) {
  const std::vector<QNXMLRPCValue> values{std::string("connected")};
  for (auto _ : state) benchmark::DoNotOptimize(Server::methodResponseText(values));
}
BENCHMARK(BM_XMLRPCEncodeResponse);

void BM_HTTPReplyText(benchmark::State& state) {
  const std::string content = Server::methodResponseText({std::string("connected")});
  for (auto _ : state) benchmark::DoNotOptimize(Server::httpReplyText(200, {}, content));
}
BENCHMARK(BM_HTTPReplyText);

// A 4 KiB buffer kept part full, so every write and read of `range` bytes
// crosses the end of the block now and then.
void BM_BufferWrapWriteRead(benchmark::State& state) {
  const auto size = state.range(0);
  auto buffer = QNBuffer::initWithSize(4096);
  std::vector<uint8_t> chunk(static_cast<size_t>(size), 0x5a);
  (void)buffer->writeRawData(chunk.data(), 1000);
  for (auto _ : state) {
    if (!buffer->writeRawData(chunk.data(), size)) state.SkipWithError("write refused");
    benchmark::DoNotOptimize(buffer->readRawData(size));
  }
  state.SetBytesProcessed(state.iterations() * size * 2);
}
BENCHMARK(BM_BufferWrapWriteRead)->Arg(16)->Arg(1024)->Arg(3000);

// One frame of a typical reply, decoded from a socket pair.
void BM_IPCFrameDecode(benchmark::State& state) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  const std::string payload =
      R"({"command":"reply","messageid":"12","replyid":"7","content":{"result":"connected"}})";
  std::string frame(5, '\0');
  const auto length = static_cast<uint32_t>(payload.size());
  std::memcpy(&frame[1], &length, 4);
  frame += payload;
  for (auto _ : state) {
    if (::send(fds[1], frame.data(), frame.size(), 0) != static_cast<ssize_t>(frame.size())) {
      state.SkipWithError("send");
      break;
    }
    benchmark::DoNotOptimize(QNLumetraIPC::getMessage(fds[0]));
  }
  ::close(fds[0]);
  ::close(fds[1]);
}
BENCHMARK(BM_IPCFrameDecode);

// The GUI side of the round trip: answers "state" at once.
class Answerer : public QNLumetraIPCDelegate {
 public:
  bool validateCommand(const std::string&, const nlohmann::json&, QNLumetraIPC&) override {
    return true;
  }
  std::optional<nlohmann::json> processCommand(const std::string&, const nlohmann::json&, int,
                                               QNLumetraIPC&) override {
    return nlohmann::json{{"result", "connected"}};
  }
};

// A "serviceCmd" request framed, sent to a real client endpoint, answered and
// matched: what every relayed browser call adds.
void BM_IPCRoundTrip(benchmark::State& state) {
  char folder[] = "/tmp/qn-bench-XXXXXX";
  if (!::mkdtemp(folder)) {
    state.SkipWithError("mkdtemp");
    return;
  }
  const std::string path = std::string(folder) + "/ipc.socket";
  auto server = QNLumetraIPC::ipcWithSocketPath(path, false);
  server->startServerOnThread();
  // Connecting before the server listens fails and logs a line per attempt.
  if (!server->waitUntilServing(std::chrono::seconds(5))) {
    state.SkipWithError("the server endpoint did not listen");
    server->shutdown();
    (void)server->waitForThreads(std::chrono::seconds(5));
    ::rmdir(folder);
    return;
  }
  auto answerer = std::make_shared<Answerer>();
  auto client = QNLumetraIPC::ipcWithSocketPath(path, false);
  client->setDelegate(answerer);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  bool connected = false;
  while (!connected && std::chrono::steady_clock::now() < deadline) {
    connected = client->connect();
    if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  while (connected && server->clientCount() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!connected || server->clientCount() == 0) {
    state.SkipWithError("the client endpoint did not connect");
  } else {
    const nlohmann::json content{{"command", "state"}};
    for (auto _ : state) {
      auto reply = server->sendMessageToFirstClient("serviceCmd", content);
      if (!reply) {
        state.SkipWithError("no reply");
        break;
      }
      benchmark::DoNotOptimize(reply);
    }
  }
  client->shutdown();
  server->shutdown();
  (void)client->waitForThreads(std::chrono::seconds(5));
  (void)server->waitForThreads(std::chrono::seconds(5));
  ::rmdir(folder);
}
BENCHMARK(BM_IPCRoundTrip)->UseRealTime();

// The floor under that round trip: one byte passed around a ring of three
// threads over Unix stream sockets, the same three hand-overs (to the GUI
// application, to the connection's receive thread, back to the caller) with
// no work at all. On a virtual machine a hand-over to a sleeping thread costs
// what the hypervisor takes to wake its CPU, which no code on top can save.
void BM_ThreadRingRoundTrip(benchmark::State& state) {
  int links[3][2];
  for (auto& link : links) {
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, link) != 0) {
      state.SkipWithError("socketpair");
      return;
    }
  }
  // Each relay passes on what it reads until its input ends.
  const auto relay = [](int from, int to) {
    char byte;
    while (::read(from, &byte, 1) == 1) {
      if (::write(to, &byte, 1) != 1) break;
    }
    ::close(to);
  };
  std::thread second(relay, links[0][1], links[1][0]);
  std::thread third(relay, links[1][1], links[2][0]);
  char byte = 'x';
  for (auto _ : state) {
    if (::write(links[0][0], &byte, 1) != 1 || ::read(links[2][1], &byte, 1) != 1) {
      state.SkipWithError("the ring broke");
      break;
    }
  }
  ::close(links[0][0]);
  second.join();
  third.join();
  ::close(links[0][1]);
  ::close(links[1][1]);
  ::close(links[2][1]);
}
BENCHMARK(BM_ThreadRingRoundTrip)->UseRealTime();

void BM_ParseLine(benchmark::State& state) {
  const QNVPNConfiguration configuration;
  const std::string line = "\tinet6 fe80::1%lo0 prefixlen 64 scopeid 0x1";
  for (auto _ : state) benchmark::DoNotOptimize(configuration.parseLine(line));
}
BENCHMARK(BM_ParseLine);

void BM_PunycodeEncode(benchmark::State& state) {
  const std::string label = "münchen-straßenbahn-ξ";
  for (auto _ : state) benchmark::DoNotOptimize(QNHost::punycodeEncodedString(label));
}
BENCHMARK(BM_PunycodeEncode);

void BM_PunycodeDecode(benchmark::State& state) {
  const std::string text = *QNHost::punycodeEncodedString("münchen-straßenbahn-ξ");
  for (auto _ : state) benchmark::DoNotOptimize(QNHost::punycodeDecodedString(text));
}
BENCHMARK(BM_PunycodeDecode);

}  // namespace

BENCHMARK_MAIN();
