// The HTTP exchange of a real bridge server on 127.0.0.1, seen from a raw TCP
// client: what is answered, what ends the connection without a byte, and the
// limits on header blocks, bodies and connections.
// ctest-labels: concurrency

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <map>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "QNIPAddress.h"
#include "QNLog.h"
#include "QNMervaxXMLRPCServer.h"
#include "QNOriginAllowList.h"
#include "QNSysCalls.h"
#include "QNTCPSocket.h"
#include "QNTestSupport.h"
#include "fakes/BridgeHTTPClient.h"
#include "fakes/FakeSystemServices.h"

using namespace std::chrono_literals;

namespace {

using Client = BridgeHTTPClient;

const std::string kClientOSReply =
    "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\r\n<methodResponse>\r\n  <params>\n    <param>\r\n"
    "      <value><string>Mac OS 0.0.0</string></value>\r\n    </param>\r\n  </params>\r\n"
    "</methodResponse>\r\n";

class QNMervaxXMLRPCServerTest : public ::testing::Test {
 protected:
  void TearDown() override { stop(); }

  // Endpoints that must make room hold this many connections.
  static constexpr int kSlots = 128;

  void start(QNMervaxXMLRPCServer::Timeouts timeouts = {},
             int maxConnections = QNMervaxXMLRPCServer::kMaxConnections) {
    _system = std::make_shared<FakeSystemServices>();
    _server =
        QNMervaxXMLRPCServer::serverWithAddress(QNIPAddress::ipAddressWithAddress("127.0.0.1"), 0,
                                                nullptr, _system, timeouts, maxConnections);
    ASSERT_NE(_server, nullptr);
    _thread = std::thread([server = _server] { server->serve(); });
    const auto port = _server->waitUntilListening(10s);
    ASSERT_TRUE(port);
    _port = *port;
  }

  void stop() {
    if (_server) _server->shutdown();
    if (_thread.joinable()) _thread.join();
  }

  std::unique_ptr<Client> connect() {
    auto client = std::make_unique<Client>(_port);
    EXPECT_TRUE(client->valid());
    return client;
  }

  std::shared_ptr<FakeSystemServices> _system;
  std::shared_ptr<QNMervaxXMLRPCServer> _server;
  std::thread _thread;
  int _port = 0;
};

std::string clientOSCall() { return Client::post(Client::methodCall("clientOS")); }

TEST_F(QNMervaxXMLRPCServerTest, EndsConnectionsWithoutAReplyForRequestsThatDoNotFit) {
  start();
  const std::string call = Client::methodCall("clientOS");
  const std::string length = "Content-Length: " + std::to_string(call.size()) + "\r\n";
  struct Case {
    const char* what;
    std::string request;
  };
  const Case cases[] = {
      {"GET", "GET /vpn HTTP/1.1\r\n" + length + "\r\n" + call},
      {"lower-case method", "post /vpn HTTP/1.1\r\n" + length + "\r\n" + call},
      {"trailing slash", "POST /vpn/ HTTP/1.1\r\n" + length + "\r\n" + call},
      {"upper-case path", "POST /VPN HTTP/1.1\r\n" + length + "\r\n" + call},
      {"query", "POST /vpn?a=1 HTTP/1.1\r\n" + length + "\r\n" + call},
      {"two blanks", "POST  /vpn HTTP/1.1\r\n" + length + "\r\n" + call},
      {"method only", "POST\r\n\r\n"},
      {"empty line first", "\r\nPOST /vpn HTTP/1.1\r\n" + length + "\r\n" + call},
      {"no length", "POST /vpn HTTP/1.1\r\n\r\n" + call},
      {"length 0", "POST /vpn HTTP/1.1\r\nContent-Length: 0\r\n\r\n"},
      {"negative length", "POST /vpn HTTP/1.1\r\nContent-Length: -5\r\n\r\n"},
      {"length 65537", "POST /vpn HTTP/1.1\r\nContent-Length: 65537\r\n\r\n" + call},
      {"single-quoted declaration", Client::post("<?xml version='1.0'?><methodCall><methodName>"
                                                 "clientOS</methodName></methodCall>")},
      {"blank before declaration", Client::post(" " + call)},
      {"byte-order mark", Client::post("\xEF\xBB\xBF" + call)},
      {"body not UTF-8", Client::post("<?xml version=\"1.0\"?>\xFF<methodCall><methodName>clientOS"
                                      "</methodName></methodCall>")},
      {"no methodCall", Client::post("<?xml version=\"1.0\"?><methodName>clientOS</methodName>")},
      {"attribute on methodCall",
       Client::post("<?xml version=\"1.0\"?><methodCall a=\"1\"><methodName>clientOS"
                    "</methodName></methodCall>")},
      {"unknown method", Client::post(Client::methodCall("State"))},
      {"name with blanks", Client::post(Client::methodCall(" clientOS "))},
      {"header block not UTF-8", "POST /vpn HTTP/1.1\r\nX: \xFF\r\n" + length + "\r\n" + call},
  };
  for (const Case& c : cases) {
    auto client = connect();
    ASSERT_TRUE(client->send(c.request)) << c.what;
    std::string received;
    EXPECT_TRUE(client->waitForClose(received)) << c.what;
    EXPECT_EQ(received, "") << c.what;
  }
}

TEST_F(QNMervaxXMLRPCServerTest, AnswersPreflightAndKeepsTheConnection) {
  start();
  auto client = connect();
  ASSERT_TRUE(
      client->send("OPTIONS /vpn HTTP/1.1\r\nOrigin: http://page.example\r\n"
                   "Access-Control-Request-Method: POST\r\n\r\n"));
  const auto reply = client->readReply();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->starts_with("HTTP/1.1 200 OK\r\n")) << *reply;
  EXPECT_TRUE(reply->ends_with("\r\n\r\n")) << *reply;
  const std::string head = reply->substr(0, reply->find("\r\n\r\n"));
  int headerLines = 0;
  for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
    ++headerLines;
  }
  EXPECT_EQ(headerLines, 8) << *reply;
  for (const char* line :
       {"\r\nAccess-Control-Allow-Headers: Origin, X-Requested-With, Content-Type, Accept\r\n",
        "\r\nAccess-Control-Allow-Origin: *\r\n",
        "\r\nAccess-Control-Allow-Methods: POST, OPTIONS\r\n", "\r\nContent-Length: 0\r\n",
        "\r\nContent-Type: text/xml\r\n", "\r\nServer: MacNimbrel/1.1\r\n",
        "\r\nPragma: no-cache\r\n", "\r\nCache-Control: no-cache\r\n"}) {
    EXPECT_NE(reply->find(line), std::string::npos) << line;
  }

  ASSERT_TRUE(client->send(clientOSCall()));
  const auto second = client->readReply();
  ASSERT_TRUE(second);
  EXPECT_EQ(Client::contentOf(*second), kClientOSReply);
}

TEST_F(QNMervaxXMLRPCServerTest, AnswersPipelinedRequestsInOrder) {
  start();
  auto client = connect();
  // Also a request line without protocol version, and the second request in
  // the same segment as the first.
  ASSERT_TRUE(client->send(
      clientOSCall() + Client::post(Client::methodCall("clientVersion")) +
      "POST /vpn\r\nContent-Length: " + std::to_string(Client::methodCall("clientOS").size()) +
      "\r\n\r\n" + Client::methodCall("clientOS")));
  const auto first = client->readReply();
  const auto second = client->readReply();
  const auto third = client->readReply();
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(Client::contentOf(*first), kClientOSReply);
  EXPECT_NE(Client::contentOf(*second).find("<string>0.0.0,0</string>"), std::string::npos);
  EXPECT_EQ(Client::contentOf(*third), kClientOSReply);
}

// A request with `headers` (each line with its own end) and a clientOS body.
std::string postWithHeaders(const std::string& headers, const std::string& body) {
  return "POST /vpn HTTP/1.1\r\n" + headers + "\r\n" + body;
}

// Header lines end at a line feed alone. A separator that other readers of
// Unicode text take for a line end is a byte of its value: a page that puts
// one in a Content-Type value and a second Content-Length behind it gets one
// answer for one request, never a second request made of its body. Lines HTTP
// does not allow, and lengths that disagree, end the connection.
TEST_F(QNMervaxXMLRPCServerTest, ReadsHeaderLinesAsHTTPDefinesThem) {
  start();
  const std::string call = Client::methodCall("clientOS");
  const std::string smuggled = clientOSCall();
  const std::string length = std::to_string(call.size());
  const std::string whole = std::to_string(call.size() + smuggled.size());
  // The body a page sends; read by the shorter length it would be one call
  // and then a second request of the page's making.
  const std::string body = call + smuggled;
  const auto hidden = [&](const std::string& separator) {
    return postWithHeaders("Content-Length: " + whole + "\r\nContent-Type: text/xml" + separator +
                               "Content-Length: " + length + "\r\n",
                           body);
  };
  struct Case {
    const char* what;
    std::string request;
    bool answered;
  };
  const Case cases[] = {
      {"U+2028 in a value", hidden("\xE2\x80\xA8"), true},
      {"U+2029 in a value", hidden("\xE2\x80\xA9"), true},
      {"U+0085 in a value", hidden("\xC2\x85"), true},
      {"VT in a value", hidden("\v"), true},
      {"FF in a value", hidden("\f"), true},
      {"lower-case name", postWithHeaders("content-length: " + length + "\r\n", call), true},
      {"upper-case name", postWithHeaders("CONTENT-LENGTH: " + length + "\r\n", call), true},
      {"mixed-case name", postWithHeaders("cOnTeNt-LeNgTh: " + length + "\r\n", call), true},
      {"no blank after the colon", postWithHeaders("Content-Length:" + length + "\r\n", call),
       true},
      {"lines ended by LF alone",
       "POST /vpn HTTP/1.1\nHost: a\nContent-Length: " + length + "\r\n\r\n" + call, true},
      {"the same length twice",
       postWithHeaders("Content-Length: " + length + "\r\ncontent-length: " + length + "\r\n",
                       call),
       true},
      {"two lengths, the longer last",
       postWithHeaders("Content-Length: " + length + "\r\nContent-Length: " + whole + "\r\n", body),
       false},
      {"two lengths, the shorter last",
       postWithHeaders("Content-Length: " + whole + "\r\nContent-Length: " + length + "\r\n", body),
       false},
      {"two lengths in different case",
       postWithHeaders("Content-Length: " + whole + "\r\ncontent-length: " + length + "\r\n", body),
       false},
      {"blank before the colon", postWithHeaders("Content-Length : " + length + "\r\n", call),
       false},
      {"tab before the colon", postWithHeaders("Content-Length\t: " + length + "\r\n", call),
       false},
      {"blank before the name", postWithHeaders(" Content-Length: " + length + "\r\n", call),
       false},
      {"folded line",
       postWithHeaders("Content-Length: " + length + "\r\nX-A: 1\r\n\tcontinued\r\n", call), false},
      {"line without a colon",
       postWithHeaders("Content-Length: " + length + "\r\nNoColon\r\n", call), false},
      {"empty name", postWithHeaders("Content-Length: " + length + "\r\n: x\r\n", call), false},
      {"name that is not a token",
       postWithHeaders("Content-Length: " + length + "\r\nX(a): 1\r\n", call), false},
      {"name with U+2028",
       postWithHeaders("Content-Length: " + length + "\r\nX\xE2\x80\xA8Y: 1\r\n", call), false},
      {"lone CR in a value",
       postWithHeaders("Content-Length: " + length + "\r\nX-A: 1\rContent-Length: 5\r\n", call),
       false},
      {"zero byte in a value",
       postWithHeaders("Content-Length: " + length + "\r\nX-A: 1" + std::string(1, '\0') + "\r\n",
                       call),
       false},
      {"empty LF line inside the head",
       postWithHeaders("X-A: 1\n\nContent-Length: " + length + "\r\n", call), false},
      {"transfer coding",
       postWithHeaders("Content-Length: " + length + "\r\nTransfer-Encoding: chunked\r\n", call),
       false},
      {"pre-flight announcing a body",
       "OPTIONS /vpn HTTP/1.1\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n" +
           smuggled,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto client = connect();
    ASSERT_TRUE(client->send(c.request));
    if (!c.answered) {
      std::string received;
      EXPECT_TRUE(client->waitForClose(received));
      EXPECT_EQ(received, "");
      continue;
    }
    const auto reply = client->readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(Client::contentOf(*reply), kClientOSReply);
    // The next reply answers the next request: nothing was read as a request
    // in between.
    ASSERT_TRUE(client->send(Client::post(Client::methodCall("clientVersion"))));
    const auto next = client->readReply();
    ASSERT_TRUE(next);
    EXPECT_NE(Client::contentOf(*next).find("<string>0.0.0,0</string>"), std::string::npos)
        << *next;
  }
}

// Origin is found in any letter case, and every Origin header counts: one
// that is not listed refuses the request wherever it stands.
TEST_F(QNMervaxXMLRPCServerTest, ChecksEveryOriginHeaderInAnyLetterCase) {
  start();
  auto list = QNOriginAllowList::parse("http://page.example\n");
  ASSERT_TRUE(std::holds_alternative<QNOriginAllowList>(list));
  _server->setOriginAllowList(
      std::make_shared<const QNOriginAllowList>(std::get<QNOriginAllowList>(std::move(list))));
  const std::string call = Client::methodCall("clientOS");
  const std::string length = "Content-Length: " + std::to_string(call.size()) + "\r\n";
  const std::pair<std::string, bool> cases[] = {
      {"Origin: http://page.example\r\n", true},
      {"origin: http://page.example\r\n", true},
      {"origin: http://other.example\r\n", false},
      {"ORIGIN: http://other.example\r\n", false},
      {"Origin: http://page.example\r\nOrigin: http://other.example\r\n", false},
      {"Origin: http://other.example\r\nOrigin: http://page.example\r\n", false},
      {"Origin: http://page.example\r\norigin: http://other.example\r\n", false},
  };
  for (const auto& [origins, answered] : cases) {
    SCOPED_TRACE(origins);
    auto client = connect();
    ASSERT_TRUE(client->send(postWithHeaders(length + origins, call)));
    if (answered) {
      EXPECT_TRUE(client->readReply());
    } else {
      std::string received;
      EXPECT_TRUE(client->waitForClose(received));
      EXPECT_EQ(received, "");
    }
  }
}

// The header block as the pure reader gives it: lines at LF only, values
// untrimmed and holding every other separator, and the blocks it refuses.
TEST(QNMervaxXMLRPCServerHead, SplitsHeaderBlocksAtLineFeedsOnly) {
  using Server = QNMervaxXMLRPCServer;
  using Headers = std::map<std::string, std::string>;
  struct Case {
    std::string block;
    std::optional<Headers> headers;  // nothing: refused
  };
  const Case cases[] = {
      {"POST /vpn HTTP/1.1\r\nHost: localhost:986\r\nX:a:b:c\r\n\r\n",
       Headers{{"Host", " localhost:986"}, {"X", "a:b:c"}}},
      {"POST /vpn\r\nCT: a\xE2\x80\xA8"
       "B: c\r\n\r\n",
       Headers{{"CT",
                " a\xE2\x80\xA8"
                "B: c"}}},
      {"POST /vpn\r\nCT: a\vb\fc\xC2\x85"
       "d\xE2\x80\xA9\r\n\r\n",
       Headers{{"CT",
                " a\vb\fc\xC2\x85"
                "d\xE2\x80\xA9"}}},
      {"POST /vpn\nA: 1\nB: 2\n\n", Headers{{"A", " 1"}, {"B", " 2"}}},
      {"POST /vpn\r\nDup: 1\r\nDup: 2\r\n\r\n", Headers{{"Dup", " 2"}}},
      {"POST /vpn\r\nA: 1\r\na: 2\r\n\r\n", Headers{{"A", " 1"}, {"a", " 2"}}},
      {"POST /vpn\r\n!#$%&'*+-.^_`|~09az: v\r\n\r\n", Headers{{"!#$%&'*+-.^_`|~09az", " v"}}},
      {"POST /vpn\r\nA :1\r\n\r\n", std::nullopt},
      {"POST /vpn\r\n A:1\r\n\r\n", std::nullopt},
      {"POST /vpn\r\nA:1\r\n folded\r\n\r\n", std::nullopt},
      {"POST /vpn\r\nA\r\n\r\n", std::nullopt},
      {"POST /vpn\r\n:1\r\n\r\n", std::nullopt},
      {"POST /vpn\r\nA\"B:1\r\n\r\n", std::nullopt},
      {"POST /vpn\r\nA:1\rB:2\r\n\r\n", std::nullopt},
      {"POST /vpn\r\nA:1\n\nB:2\r\n\r\n", std::nullopt},
      {std::string("POST /vpn\r\nA:1\0\r\n\r\n", 19), std::nullopt},
      {"POST /vpn\rA:1\r\n\r\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    const auto parsed = Server::parseHeaderBlock(c.block);
    ASSERT_EQ(parsed.has_value(), c.headers.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->method, "POST");
    EXPECT_EQ(parsed->path, "/vpn");
    EXPECT_EQ(parsed->headers, *c.headers);
  }
  // The request line still splits into words at Unicode white space, and a
  // line separator there is part of a word.
  const auto nbsp = Server::parseHeaderBlock("POST\xC2\xA0/vpn\r\n\r\n");
  ASSERT_TRUE(nbsp);
  EXPECT_EQ(nbsp->path, "/vpn");
  const auto separator = Server::parseHeaderBlock("POST\xE2\x80\xA8/vpn\r\n\r\n");
  EXPECT_FALSE(separator);
}

TEST_F(QNMervaxXMLRPCServerTest, AcceptsABodyOfExactly65536Bytes) {
  start();
  std::string body = Client::methodCall("clientOS");
  body.append(65536 - body.size(), ' ');
  auto client = connect();
  ASSERT_TRUE(client->send(Client::post(body)));
  const auto reply = client->readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(Client::contentOf(*reply), kClientOSReply);

  body.push_back(' ');
  auto refused = connect();
  ASSERT_TRUE(refused->send(Client::post(body)));
  std::string received;
  EXPECT_TRUE(refused->waitForClose(received));
  EXPECT_EQ(received, "");
}

TEST_F(QNMervaxXMLRPCServerTest, WaitsForABodySentAfterItsHeaderBlock) {
  start();
  const std::string body = Client::methodCall("clientOS");
  auto client = connect();
  const std::string request = Client::post(body, "Expect: 100-continue\r\n");
  const size_t headEnd = request.find("\r\n\r\n") + 4;
  ASSERT_TRUE(client->send(request.substr(0, headEnd)));
  // The delay of a client that holds its body back, not a wait for the server.
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(client->send(body.substr(0, 10)));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(client->send(body.substr(10)));
  const auto reply = client->readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(Client::contentOf(*reply), kClientOSReply);
}

TEST_F(QNMervaxXMLRPCServerTest, ClosesWhenTheBodyStaysSilent) {
  start({.headerIdle = 60s, .bodyIdle = 300ms});
  auto client = connect();
  const std::string request = clientOSCall();
  ASSERT_TRUE(client->send(request.substr(0, request.size() - 5)));
  const auto before = std::chrono::steady_clock::now();
  std::string received;
  EXPECT_TRUE(client->waitForClose(received, 10s));
  EXPECT_EQ(received, "");
  EXPECT_GE(std::chrono::steady_clock::now() - before, 250ms);
}

TEST_F(QNMervaxXMLRPCServerTest, ClosesIdleConnectionsAwaitingAHeaderBlock) {
  start({.headerIdle = 300ms, .bodyIdle = 5s});
  auto silent = connect();
  auto partial = connect();
  ASSERT_TRUE(partial->send("POST /vpn HTTP/1.1\r\nHost: x"));
  std::string received;
  EXPECT_TRUE(silent->waitForClose(received, 10s));
  EXPECT_EQ(received, "");
  EXPECT_TRUE(partial->waitForClose(received, 10s));
  EXPECT_EQ(received, "");

  // A connection that keeps talking is not idle: it is answered, then closed
  // only after it falls silent.
  auto answered = connect();
  ASSERT_TRUE(answered->send(clientOSCall()));
  EXPECT_TRUE(answered->readReply());
  EXPECT_TRUE(answered->waitForClose(received, 10s));
}

// Never silent for long, yet never done: a client that trickles its request
// a byte at a time loses the connection once the request's time is up, in the
// header block and in the body alike; one that sends in time is answered.
TEST_F(QNMervaxXMLRPCServerTest, EndsARequestThatTricklesPastItsTime) {
  start({.headerIdle = 60s, .bodyIdle = 5s, .request = 600ms});
  const std::string request = clientOSCall();
  const size_t headEnd = request.find("\r\n\r\n") + 4;
  for (const size_t sentAtOnce : {size_t{0}, headEnd}) {
    SCOPED_TRACE(sentAtOnce == 0 ? "header block" : "body");
    auto client = connect();
    ASSERT_TRUE(client->send(request.substr(0, sentAtOnce)));
    const auto before = std::chrono::steady_clock::now();
    bool closed = false;
    for (size_t at = sentAtOnce; at < request.size() && !closed; ++at) {
      // The pace of the trickling client, not a wait for the server.
      std::this_thread::sleep_for(50ms);
      closed = !client->send(request.substr(at, 1));
      if (std::chrono::steady_clock::now() - before > 5s) break;
    }
    std::string received;
    EXPECT_TRUE(client->waitForClose(received, 10s));
    EXPECT_EQ(received, "");
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  }
  auto prompt = connect();
  ASSERT_TRUE(prompt->send(request));
  EXPECT_TRUE(prompt->readReply());
}

TEST_F(QNMervaxXMLRPCServerTest, EndsAHeaderBlockThatReachesTheLimit) {
  start();
  // A block of exactly the limit that ends with its terminator is read.
  std::string request = clientOSCall();
  const size_t headEnd = request.find("\r\n\r\n") + 4;
  const std::string filler = "X-Filler: ";
  const size_t fillerSize = QNMervaxXMLRPCServer::kMaxHeaderBlockSize - headEnd - filler.size() - 2;
  request.insert(headEnd - 2, filler + std::string(fillerSize, 'a') + "\r\n");
  ASSERT_EQ(request.find("\r\n\r\n") + 4, QNMervaxXMLRPCServer::kMaxHeaderBlockSize);
  auto client = connect();
  ASSERT_TRUE(client->send(request));
  const auto reply = client->readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(Client::contentOf(*reply), kClientOSReply);

  // One byte more before the terminator, and the connection ends at once,
  // while the client is still sending.
  auto tooLong = connect();
  // The server may close before it has read everything, so the send itself
  // may fail with a reset.
  (void)tooLong->send("POST /vpn HTTP/1.1\r\nX-Filler: " +
                      std::string(QNMervaxXMLRPCServer::kMaxHeaderBlockSize, 'a'));
  std::string received;
  EXPECT_TRUE(tooLong->waitForClose(received, 10s));
  EXPECT_EQ(received, "");
}

// A full endpoint (its descriptors run short) ends the connection that has
// gone longest without completing a request, idle keep-alive ones first, for
// a new one, which is then served at once.
TEST_F(QNMervaxXMLRPCServerTest, AFullEndpointMakesRoomForANewConnection) {
  start({}, kSlots);
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 1; i <= kSlots; ++i) {
    held.push_back(connect());
    ASSERT_TRUE(QNTest::eventually([&] { return _server->activeConnectionCount() == i; }));
  }
  // Nothing was ever answered: the oldest connection goes.
  auto first = connect();
  ASSERT_TRUE(first->send(clientOSCall()));
  EXPECT_TRUE(first->readReply());
  std::string received;
  EXPECT_TRUE(held.front()->waitForClose(received));
  EXPECT_EQ(received, "");

  // Now `first` and then a younger one are idle keep-alive connections; the
  // one idle longest goes before any older connection that never completed a
  // request. A reply reaches the client just before its connection counts as
  // answered.
  const auto keptAliveIdle = [&](size_t count) {
    return QNTest::eventually([&] {
      const auto views = _server->connectionViews();
      return static_cast<size_t>(std::count_if(views.begin(), views.end(), [](const auto& view) {
               return view.keptAlive && view.idle;
             })) == count;
    });
  };
  ASSERT_TRUE(keptAliveIdle(1));
  Client& keptAlive = *held.back();
  ASSERT_TRUE(keptAlive.send(clientOSCall()));
  ASSERT_TRUE(keptAlive.readReply());
  ASSERT_TRUE(keptAliveIdle(2));
  auto second = connect();
  ASSERT_TRUE(second->send(clientOSCall()));
  EXPECT_TRUE(second->readReply());
  EXPECT_TRUE(first->waitForClose(received));
  EXPECT_EQ(received, "");
  EXPECT_EQ(_server->activeConnectionCount(), kSlots);

  // Everyone else is still served.
  ASSERT_TRUE(held[1]->send(clientOSCall()));
  EXPECT_TRUE(held[1]->readReply());
}

// Past the cap, room comes from the account holding the most connections:
// the page's own kept-alive connection, the one idle longest, stays, and its
// next call is answered, while another account's connection gives way.
TEST_F(QNMervaxXMLRPCServerTest, MakesRoomFromTheAccountHoldingTheMost) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another account";
  constexpr uid_t kOther = 4242;
  start({}, kSlots);
  auto page = connect();
  ASSERT_TRUE(page->send(clientOSCall()));
  ASSERT_TRUE(page->readReply());
  std::vector<std::unique_ptr<Client>> others;
  for (int i = 1; i < kSlots; ++i) {
    others.push_back(std::make_unique<Client>(_port, kOther));
    ASSERT_TRUE(others.back()->valid());
    ASSERT_TRUE(others.back()->send(clientOSCall()));
    ASSERT_TRUE(others.back()->readReply());
  }
  ASSERT_TRUE(QNTest::eventually([&] {
    const auto views = _server->connectionViews();
    return views.size() == static_cast<size_t>(kSlots) &&
           std::all_of(views.begin(), views.end(),
                       [](const auto& view) { return view.keptAlive && view.idle; });
  }));

  auto fresh = connect();
  ASSERT_TRUE(fresh->send(clientOSCall()));
  EXPECT_TRUE(fresh->readReply());
  ASSERT_TRUE(page->send(clientOSCall()));
  EXPECT_TRUE(page->readReply());
  // The other account's oldest connection went.
  std::string received;
  EXPECT_TRUE(others.front()->waitForClose(received));
  EXPECT_EQ(received, "");
}

namespace {

// A plain connection that the test holds without a client object.
QNUniqueFd rawConnect(int port) {
  QNUniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
    return QNUniqueFd();
  return fd;
}

// Whether the server has ended this connection (the end of the stream, or a reset).
bool endedByServer(int fd) {
  char byte;
  const ssize_t got = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

int countEnded(const std::vector<QNUniqueFd>& connections) {
  int ended = 0;
  for (const QNUniqueFd& fd : connections) ended += endedByServer(fd.get()) ? 1 : 0;
  return ended;
}

}  // namespace

// 1,000 clients that connect and say nothing, then 140 that trickle a header
// a byte a second, each more than an endpoint short of descriptors has
// slots: fresh requests are still answered, long before any deadline could
// free a slot, because each new connection takes the slot of the one longest
// without a completed request.
TEST_F(QNMervaxXMLRPCServerTest,
       FreshRequestsAreAnsweredOnAnEndpointFullOfIdleAndTricklingClients) {
  constexpr int kIdle = 1000;
  constexpr int kTrickling = 140;
  if (QNSysCalls::raiseDescriptorLimit() < 4096) GTEST_SKIP() << "needs 4096 descriptors";
  // Deadlines far beyond the test: only a slot made free for it can answer.
  start({.headerIdle = 600s, .bodyIdle = 600s, .request = 600s, .replyStall = 10s}, kSlots);
  constexpr auto kLong = 60s;

  const auto fresh = [&](std::vector<std::unique_ptr<Client>>& kept) {
    auto client = connect();
    const auto sent = std::chrono::steady_clock::now();
    const bool answered = client->send(clientOSCall()) && client->readReply().has_value();
    const auto took = std::chrono::steady_clock::now() - sent;
    kept.push_back(std::move(client));  // kept open: the next one must find room again
    return answered ? std::optional(took) : std::nullopt;
  };
  const auto report = [](const char* phase, int answered, int asked,
                         std::chrono::steady_clock::duration slowest) {
    std::printf("%s: %d of %d fresh requests answered, slowest %.1f ms\n", phase, answered, asked,
                std::chrono::duration<double, std::milli>(slowest).count());
  };

  std::vector<QNUniqueFd> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(rawConnect(_port));
    ASSERT_TRUE(idle.back().valid()) << i;
  }
  // All but the newest kSlots gave up their slots to later ones.
  ASSERT_TRUE(QNTest::eventually([&] { return countEnded(idle) == kIdle - kSlots; }, kLong))
      << countEnded(idle);
  std::vector<std::unique_ptr<Client>> kept;
  int answered = 0;
  auto slowest = std::chrono::steady_clock::duration::zero();
  for (int i = 0; i < 5; ++i) {
    if (const auto took = fresh(kept)) {
      ++answered;
      slowest = std::max(slowest, *took);
    }
  }
  report("1,000 idle connections", answered, 5, slowest);
  EXPECT_EQ(answered, 5);
  kept.clear();  // their slots are free again

  std::vector<QNUniqueFd> trickling;
  const std::string header =
      "POST /vpn HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(1000, 'a');
  for (int i = 0; i < kTrickling; ++i) {
    trickling.push_back(rawConnect(_port));
    ASSERT_TRUE(trickling.back().valid()) << i;
    ASSERT_EQ(::send(trickling.back().get(), header.data(), 1, MSG_NOSIGNAL), 1);
  }
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    // The pace of the trickling clients, not a wait for the server.
    for (size_t at = 1; at < header.size() && !stop.load(); ++at) {
      std::this_thread::sleep_for(1s);
      for (const QNUniqueFd& fd : trickling)
        (void)::send(fd.get(), header.data() + at, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  });
  // Every idle connection went, then the oldest of the trickling ones.
  EXPECT_TRUE(QNTest::eventually(
      [&] { return countEnded(idle) == kIdle && countEnded(trickling) == kTrickling - kSlots; },
      kLong))
      << countEnded(idle) << " idle and " << countEnded(trickling) << " trickling ended";
  answered = 0;
  slowest = std::chrono::steady_clock::duration::zero();
  for (int i = 0; i < 42; ++i) {
    if (const auto took = fresh(kept)) {
      ++answered;
      slowest = std::max(slowest, *took);
    }
  }
  report("140 trickling connections", answered, 42, slowest);
  EXPECT_EQ(answered, 42);
  stop = true;
  trickle.join();
}

// Waiting connections hold no thread: 1,000 that say nothing and 200 kept
// alive between requests cost the endpoint no thread and lose their places
// to nobody, and a burst of 64 fresh connections calling at once is answered
// in full while they wait.
TEST_F(QNMervaxXMLRPCServerTest, WaitingConnectionsHoldNoThreadAndNoneIsEndedForABurst) {
  constexpr int kSilent = 1000;
  constexpr int kKeptAlive = 200;
  constexpr int kBurst = 64;
  if (QNSysCalls::raiseDescriptorLimit() < 4096) GTEST_SKIP() << "needs 4096 descriptors";
  start();
  ASSERT_GE(_server->connectionCapacity(), kSilent + kKeptAlive + kBurst);

  std::vector<QNUniqueFd> silent;
  for (int i = 0; i < kSilent; ++i) {
    silent.push_back(rawConnect(_port));
    ASSERT_TRUE(silent.back().valid()) << i;
  }
  std::vector<std::unique_ptr<Client>> keptAlive;
  for (int i = 0; i < kKeptAlive; ++i) {
    keptAlive.push_back(connect());
    ASSERT_TRUE(keptAlive.back()->send(clientOSCall()));
    ASSERT_TRUE(keptAlive.back()->readReply()) << i;
  }
  ASSERT_TRUE(
      QNTest::eventually([&] { return _server->activeConnectionCount() == kSilent + kKeptAlive; }));
  // The pool grew for the calls, not for the connections.
  EXPECT_LT(_server->requestThreadCount(), static_cast<size_t>(kKeptAlive / 4));

  std::vector<std::future<bool>> burst;
  for (int i = 0; i < kBurst; ++i) {
    burst.push_back(std::async(std::launch::async, [this] {
      auto client = connect();
      return client->send(clientOSCall()) && client->readReply().has_value();
    }));
  }
  int answered = 0;
  for (auto& call : burst) answered += call.get() ? 1 : 0;
  EXPECT_EQ(answered, kBurst);
  EXPECT_EQ(countEnded(silent), 0);
  for (int i = 0; i < kKeptAlive; ++i) {
    ASSERT_TRUE(keptAlive[i]->send(clientOSCall()));
    EXPECT_TRUE(keptAlive[i]->readReply()) << i;
  }
  EXPECT_LE(_server->requestThreadCount(), static_cast<size_t>(QNMervaxXMLRPCServer::kMaxRequests));
}

TEST(QNMervaxXMLRPCServerSlots, ChoosesTheConnectionToEndForANewOne) {
  using View = QNMervaxXMLRPCServer::ConnectionView;
  const auto t = [](int seconds) {
    return std::chrono::steady_clock::time_point() + std::chrono::seconds(seconds);
  };
  enum Flag : unsigned { Replying = 1, Stalled = 2, Idle = 4, KeptAlive = 8, Unread = 16 };
  const auto view = [&t](unsigned flags, int since, std::optional<uint32_t> account = 1000) {
    View made;
    made.replying = (flags & Replying) != 0;
    made.sendStalled = (flags & Stalled) != 0;
    made.idle = (flags & Idle) != 0;
    made.keptAlive = (flags & KeptAlive) != 0;
    made.unread = (flags & Unread) != 0;
    made.account = account;
    made.since = t(since);
    return made;
  };
  const View replying = view(Replying | KeptAlive, 1);
  const View keptAliveIdle = view(Idle | KeptAlive, 50);
  const View olderKeptAliveIdle = view(Idle | KeptAlive, 40);
  const View keptAliveReading = view(KeptAlive, 2);
  const View neverSent = view(Idle, 3);
  const View trickling = view(0, 4);
  const View requestOnItsWay = view(Idle | KeptAlive | Unread, 1);
  const View stalled = view(Replying | Stalled | KeptAlive | Unread, 60);
  const View hostileIdle = view(Idle | KeptAlive, 90, 4242);
  const View hostileReplying = view(Replying | KeptAlive, 1, 4242);
  const View hostileStalled = view(Replying | Stalled | KeptAlive | Unread, 95, 4242);
  const View unknownOwner = view(Idle | KeptAlive, 1, std::nullopt);
  struct Case {
    const char* what;
    std::vector<View> connections;
    std::optional<size_t> expected;
  };
  const Case cases[] = {
      {"none", {}, std::nullopt},
      {"all replying", {replying, replying}, std::nullopt},
      {"never one that is replying, however old", {replying, trickling}, 1},
      {"idle keep-alive before older others", {neverSent, trickling, keptAliveIdle}, 2},
      {"the longest idle keep-alive", {keptAliveIdle, olderKeptAliveIdle}, 1},
      {"one reading its next request is no longer idle", {keptAliveReading, neverSent}, 0},
      {"otherwise the longest without a completed request", {trickling, neverSent}, 1},
      {"never one with bytes unread", {requestOnItsWay, keptAliveIdle}, 1},
      {"only bytes unread: none", {requestOnItsWay, requestOnItsWay}, std::nullopt},
      {"a stalled reply before idle ones", {keptAliveIdle, stalled}, 1},
      {"from the account holding the most",
       {olderKeptAliveIdle, hostileIdle, hostileReplying, keptAliveIdle, hostileReplying},
       1},
      {"the stalled reply of the account holding the most",
       {olderKeptAliveIdle, hostileReplying, hostileStalled, hostileIdle},
       2},
      {"the next account when the largest has none to give",
       {hostileReplying, hostileReplying, hostileReplying, keptAliveIdle, neverSent},
       3},
      {"an unknown owner counts as one account", {unknownOwner, keptAliveIdle, unknownOwner}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QNMervaxXMLRPCServer::connectionToEvict(c.connections), c.expected) << c.what;
  }
}

// A client that pipelines requests and never reads the replies stalls the
// reply send; once no byte has gone out for the stall time its connection
// ends and its slot is free.
TEST_F(QNMervaxXMLRPCServerTest, EndsAConnectionWhoseRepliesStopGoingOut) {
  start({.headerIdle = 60s, .bodyIdle = 5s, .request = 30s, .replyStall = 300ms});
  QNUniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(client.valid());
  // A small receive buffer that never grows: the replies fill it at once.
  const int small = 4096;
  ASSERT_EQ(setsockopt(client.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(_port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  std::string requests;
  for (int i = 0; i < 20000; ++i) requests += clientOSCall();
  // Sends until everything is out or the server ends the connection.
  auto sending = std::async(std::launch::async, [&] {
    for (std::string_view rest = requests; !rest.empty();) {
      const ssize_t sent = ::send(client.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
      if (sent <= 0) return;
      rest.remove_prefix(static_cast<size_t>(sent));
    }
  });
  ASSERT_TRUE(QNTest::eventually([&] { return _server->activeConnectionCount() == 1; }));
  EXPECT_TRUE(QNTest::eventually([&] { return _server->activeConnectionCount() == 0; }));
  ::shutdown(client.get(), SHUT_RDWR);  // ends the sender, whatever happened
  EXPECT_EQ(sending.wait_for(10s), std::future_status::ready);
}

TEST_F(QNMervaxXMLRPCServerTest, LogsEveryConnection) {
  QNLogCapture log;
  start();
  connect()->close();
  auto client = connect();
  ASSERT_TRUE(client->send(clientOSCall()));
  EXPECT_TRUE(client->readReply());
  EXPECT_TRUE(QNTest::eventually([&] { return log.count("Client connected") == 2; }));
}

TEST_F(QNMervaxXMLRPCServerTest, ServeReturnsAtOnceWhenItCannotListen) {
  start();
  auto second = QNMervaxXMLRPCServer::serverWithAddress(
      QNIPAddress::ipAddressWithAddress("127.0.0.1"), _port, nullptr, _system);
  ASSERT_NE(second, nullptr);
  second->serve();  // the port is taken: returns without serving
  EXPECT_FALSE(second->waitUntilListening(0ms));
}

// ---- request reads on a raw connection ------------------------------------

struct Exchange {
  int answered = 0;
  std::string received;  // everything the bridge sent
  bool openAfter = false;
  std::string rest;  // what the connection held after the last request, then "AFTER"
};

// What the peer does: send bytes, or wait until the bridge took all it sent.
struct Move {
  std::string bytes;  // empty: wait until drained
  bool close = false;
};

// Serves requests on `connection` the way a connection thread does, while the
// peer makes its moves.
Exchange exchange(QNMervaxXMLRPCServer& server, const std::vector<Move>& moves) {
  QNTest::TCPPair connection = QNTest::connectedTCPPair();
  Exchange result;
  std::thread serving([&] {
    while (connection.local->isOpen() && server.readHTTPRequest(*connection.local))
      ++result.answered;
  });
  bool closed = false;
  for (const Move& move : moves) {
    if (move.close) {
      ::shutdown(connection.peer.get(), SHUT_WR);
      closed = true;
    } else if (move.bytes.empty()) {
      EXPECT_TRUE(QNTest::eventually([&] {
        int count = 0;
        return ioctl(connection.local->fileDescriptor(), FIONREAD, &count) == 0 && count == 0;
      }));
    } else {
      EXPECT_EQ(::send(connection.peer.get(), move.bytes.data(), move.bytes.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(move.bytes.size()));
    }
  }
  serving.join();
  result.openAfter = connection.local->isOpen();
  if (!closed) {
    EXPECT_EQ(::send(connection.peer.get(), "AFTER", 5, MSG_NOSIGNAL), 5);
    ::shutdown(connection.peer.get(), SHUT_WR);
  }
  char block[4096];
  while (connection.local->waitForReadable(std::chrono::steady_clock::now() + 10s)) {
    const int64_t got = connection.local->readData(sizeof block, block);
    if (got < 0) break;
    result.rest.append(block, static_cast<size_t>(got));
  }
  ::shutdown(connection.peer.get(), SHUT_RD);
  for (ssize_t got; (got = ::recv(connection.peer.get(), block, sizeof block, MSG_DONTWAIT)) > 0;)
    result.received.append(block, static_cast<size_t>(got));
  return result;
}

// Requests taken off a raw connection: what is answered, whether the
// connection stays open, and that nothing after a request's end was taken.
TEST(QNMervaxXMLRPCServerReads, AnswersAndLeavesTheStreamAsReadByteForByte) {
  const auto server = QNMervaxXMLRPCServer::serverWithAddress(
      QNIPAddress::ipAddressWithAddress("127.0.0.1"), 0, nullptr,
      std::make_shared<FakeSystemServices>(), {.headerIdle = 1s, .bodyIdle = 1s, .request = 20s});
  ASSERT_NE(server, nullptr);
  const std::string request = clientOSCall();
  const size_t headEnd = request.find("\r\n\r\n");
  const std::string head = request.substr(0, headEnd);
  const std::string body = request.substr(headEnd + 4);
  const Move drained{"", false};
  const Move close{"", true};
  struct Case {
    std::string what;
    std::vector<Move> moves;
    int answered;
    bool open;
    std::string rest;
  };
  std::vector<Case> cases = {
      {"pipelined, then half a header", {{request + request + "POST /vpn HT"}}, 2, true, "AFTER"},
      {"silence before the header", {}, 0, true, "AFTER"},
      {"the peer closes inside the header", {{"POST /vpn HT"}, drained, close}, 0, false, ""},
      {"GET with a body: the body stays",
       {{"GET /vpn HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"}},
       0,
       true,
       "helloAFTER"},
      // A zero byte in a header line refuses the block.
      {"NUL in a header",
       {{std::string("POST /vpn HTTP/1.1\r\nX: a\0b\r\n", 28) + head.substr(head.find("\r\n") + 2) +
         "\r\n\r\n" + body}},
       0,
       true,
       body + "AFTER"},
      {"invalid UTF-8 in a header",
       {{head + "\r\nX: \xFF\r\n\r\n" + body}},
       0,
       true,
       body + "AFTER"},
      // A body is taken only for a request that is to be answered, whether it
      // came with its header block or after it.
      {"a length out of range: the body stays",
       {{"POST /vpn HTTP/1.1\r\nContent-Length: 0\r\n\r\nhello"}},
       0,
       true,
       "helloAFTER"},
      {"a body that is no call is taken, not what follows",
       {{Client::post("<?xml version=\"1.0\"?><nothing/>") + "NEXT"}},
       0,
       true,
       "NEXTAFTER"},
      {"a body that is not UTF-8 is taken, not what follows",
       {{Client::post("<?xml version=\"1.0\"?>\xFF") + "NEXT"}},
       0,
       true,
       "NEXTAFTER"},
      {"the body after its header block", {{head + "\r\n\r\n"}, drained, {body}}, 1, true, "AFTER"},
      {"the body cut in two",
       {{request.substr(0, headEnd + 9)}, drained, {request.substr(headEnd + 9)}},
       1,
       true,
       "AFTER"},
      {"the peer closes inside the body",
       {{request.substr(0, headEnd + 9)}, drained, close},
       0,
       false,
       ""},
      // Two lengths that differ: nothing of the body is taken, whichever
      // comes last.
      {"a second, right length",
       {{head.substr(0, head.find("\r\n")) + "\r\nContent-Length: 3" +
         head.substr(head.find("\r\n")) + "\r\n\r\n" + body}},
       0,
       true,
       body + "AFTER"},
      {"a second, short length",
       {{head + "\r\nContent-Length: 3\r\n\r\n" + body}},
       0,
       true,
       body + "AFTER"},
  };
  // A body longer than the header read looks at in one go, pipelined.
  const std::string longCall = Client::post(
      "<?xml version=\"1.0\"?><!--" + std::string(9000, '-') +
      "--><methodCall><methodName>clientOS</methodName><params></params></methodCall>");
  cases.push_back({"a long body", {{longCall + request + longCall}}, 3, true, "AFTER"});
  for (unsigned cuts = 1; cuts < 32; ++cuts) {
    Case c{"terminator cut at", {}, 1, true, "AFTER"};
    size_t from = 0;
    for (size_t cut = 0; cut <= 4; ++cut) {
      if ((cuts & (1u << cut)) == 0) continue;
      if (headEnd + cut > from) c.moves.push_back({request.substr(from, headEnd + cut - from)});
      if (cut < 4) c.moves.push_back(drained);
      from = headEnd + cut;
      c.what.append(" ").append(std::to_string(cut));
    }
    c.moves.push_back({request.substr(from)});
    cases.push_back(c);
  }
  Case byteByByte{"byte by byte", {}, 1, true, "AFTER"};
  for (size_t i = 0; i < request.size(); ++i) {
    byteByByte.moves.push_back({request.substr(i, 1)});
    if (i < headEnd + 3) byteByByte.moves.push_back(drained);
  }
  cases.push_back(byteByByte);
  for (const size_t size : {size_t{65535}, size_t{65536}, size_t{65537}}) {
    std::string block = request;
    const std::string filler = "X-Filler: ";
    block.insert(headEnd + 2,
                 filler + std::string(size - headEnd - 4 - filler.size() - 2, 'a') + "\r\n");
    ASSERT_EQ(block.find("\r\n\r\n") + 4, size);
    const bool fits = size <= QNMervaxXMLRPCServer::kMaxHeaderBlockSize;
    // Too long: the read ends having taken exactly the limit.
    cases.push_back({std::to_string(size) + "-byte header block",
                     {{block}},
                     fits ? 1 : 0,
                     true,
                     fits ? "AFTER" : block.substr(65536) + "AFTER"});
  }

  // Each on a connection and thread of its own, all at once: most end only
  // by the header silence.
  std::vector<std::future<Exchange>> exchanges;
  for (const Case& c : cases) {
    exchanges.push_back(
        std::async(std::launch::async, [&server, &c] { return exchange(*server, c.moves); }));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const Exchange seen = exchanges[i].get();
    EXPECT_EQ(seen.answered, c.answered);
    EXPECT_EQ(seen.openAfter, c.open);
    EXPECT_EQ(seen.rest, c.rest);
    std::string replies;
    for (int i = 0; i < c.answered; ++i) {
      replies += QNMervaxXMLRPCServer::httpReplyText(200, {}, kClientOSReply);
    }
    EXPECT_EQ(seen.received, replies);
  }
}

TEST(QNMervaxXMLRPCServerCreation, NeedsAnAddressToServe) {
  EXPECT_EQ(QNMervaxXMLRPCServer::serverWithAddress(nullptr, 986, nullptr,
                                                    std::make_shared<FakeSystemServices>()),
            nullptr);
}

}  // namespace

// Each refused request leaves one debug line that says why, and none of what
// the page sent (the method name it asked for, its parameters).
TEST_F(QNMervaxXMLRPCServerTest, LogsWhyARequestIsDroppedButNothingThePageSent) {
  start();
  QNLogCapture log;
  const std::string call = Client::methodCall("clientOS");
  const std::string length = "Content-Length: " + std::to_string(call.size()) + "\r\n";
  const struct {
    const char* reason;
    std::string request;
  } cases[] = {
      {"header", "POST /vpn HTTP/1.1\r\nX: \xFF\r\n\r\n"},
      {"request-line", "POST\r\n\r\n"},
      {"method", "GET /vpn HTTP/1.1\r\n" + length + "\r\n" + call},
      {"path", "POST /vpn/secret-path HTTP/1.1\r\n" + length + "\r\n" + call},
      {"length", "POST /vpn HTTP/1.1\r\nContent-Length: 65537\r\n\r\n"},
      {"body", Client::post("<?xml version=\"1.0\"?>\xFF<methodCall/>")},
      {"declaration", Client::post("<?xml version='1.0'?><methodCall><methodName>clientOS"
                                   "</methodName></methodCall>")},
      {"call", Client::post("<?xml version=\"1.0\"?><methodName>secret-name</methodName>")},
      {"method-name",
       Client::post(Client::methodCall("secret-name", Client::stringParam("secret-token-1234")))},
  };
  const std::string endpoint = "127.0.0.1:" + std::to_string(_port);
  for (const auto& c : cases) {
    log.clear();
    auto client = connect();
    ASSERT_TRUE(client->send(c.request)) << c.reason;
    std::string received;
    ASSERT_TRUE(client->waitForClose(received)) << c.reason;
    std::vector<QNLogLine> drops;
    for (const QNLogLine& line : log.lines()) {
      if (line.text.starts_with("Request dropped on " + endpoint + ": ")) drops.push_back(line);
      EXPECT_EQ(line.text.find("secret"), std::string::npos) << c.reason << ": " << line.text;
    }
    ASSERT_EQ(drops.size(), 1u) << c.reason << ": " << ::testing::PrintToString(log.texts());
    EXPECT_EQ(drops[0].priority, QNLogPriority::Debug) << c.reason;
    EXPECT_EQ(drops[0].fields,
              (std::vector<QNLogField>{{"ENDPOINT", endpoint}, {"REASON", c.reason}}))
        << c.reason;
  }
}

// Every reset is a read error; a flood of them costs a burst of lines, then a
// summary once the window has passed.
TEST_F(QNMervaxXMLRPCServerTest, LimitsTheLinesAFloodOfResetConnectionsCauses) {
  start();
  QNLogCapture log;
  const int flood = 3 * QNLogLimit::kBurst;
  const std::string partial = "POST /vpn HTTP/1.1\r\nHost: x";
  const auto resetOne = [&] {
    auto client = connect();
    ASSERT_TRUE(client->send(partial));
    // The server has the connection (and is reading it) once it counts it.
    ASSERT_TRUE(QNTest::eventually([&] { return _server->activeConnectionCount() == 1; }));
    client->reset();
    ASSERT_TRUE(QNTest::eventually([&] { return _server->activeConnectionCount() == 0; }));
  };
  for (int i = 0; i < flood; ++i) resetOne();
  const std::string text = "Socket read error: Connection reset by peer";
  EXPECT_EQ(log.count(text), QNLogLimit::kBurst);

  log.advanceClock(QNLogLimit::kWindow);
  resetOne();
  const std::string summary =
      "Socket error: suppressed " + std::to_string(flood - QNLogLimit::kBurst) + " lines";
  EXPECT_TRUE(log.contains(QNLogPriority::Info, summary)) << ::testing::PrintToString(log.texts());
  EXPECT_EQ(log.count(text), QNLogLimit::kBurst + 1);
}

// A client that sends nothing but bad requests gets a burst of lines, then
// silence until the window has passed, then one summary of what was left out.
TEST_F(QNMervaxXMLRPCServerTest, LimitsTheLinesAFloodOfBadRequestsCauses) {
  start();
  QNLogCapture log;
  const int flood = 3 * QNLogLimit::kBurst;
  const std::string bad = "GET /vpn HTTP/1.1\r\n\r\n";
  // One connection ends at its first bad request, so each needs its own.
  for (int i = 0; i < flood; ++i) {
    auto client = connect();
    ASSERT_TRUE(client->send(bad));
    std::string received;
    ASSERT_TRUE(client->waitForClose(received));
  }
  const std::string text =
      "Request dropped on 127.0.0.1:" + std::to_string(_port) + ": method not allowed";
  EXPECT_EQ(log.count(text), QNLogLimit::kBurst);
  EXPECT_TRUE(
      QNTest::eventually([&] { return log.count("Client connected") == QNLogLimit::kBurst; }));

  log.advanceClock(QNLogLimit::kWindow);
  auto client = connect();
  ASSERT_TRUE(client->send(bad));
  std::string received;
  ASSERT_TRUE(client->waitForClose(received));
  const std::string summary =
      "Request dropped: suppressed " + std::to_string(flood - QNLogLimit::kBurst) + " lines";
  EXPECT_TRUE(log.contains(QNLogPriority::Debug, summary)) << ::testing::PrintToString(log.texts());
  EXPECT_EQ(log.count(text), QNLogLimit::kBurst + 1);
}
