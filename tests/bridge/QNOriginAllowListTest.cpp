// The administrator's origin allow-list: its syntax, reading the file, and the
// bridge server refusing requests from origins not on it.
// ctest-labels: unit concurrency

#include "QNOriginAllowList.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "QNIPAddress.h"
#include "QNLog.h"
#include "QNMervaxXMLRPCServer.h"
#include "QNTestSupport.h"
#include "fakes/BridgeHTTPClient.h"
#include "fakes/FakeSystemServices.h"

using namespace std::chrono_literals;

namespace {

using List = QNOriginAllowList;

List parsed(std::string_view text) {
  auto result = List::parse(text);
  if (const auto* error = std::get_if<List::Error>(&result)) {
    ADD_FAILURE() << "line " << error->line << ": " << error->reason;
    return List::everyOrigin();
  }
  return std::get<List>(std::move(result));
}

// Returns the error by value, because the variant it sits in dies with this call. An empty
// optional means the text parsed as a list.
std::optional<List::Error> errorOf(std::string_view text) {
  auto result = List::parse(text);
  if (const auto* error = std::get_if<List::Error>(&result)) return *error;
  return std::nullopt;
}

// A port is dropped only when it is the default of its own scheme: 443 goes from https but stays
// on http. Other ports lose leading zeros, so 08443 becomes 8443, and IPv6 addresses come out
// lower-case and in their shortest form.
TEST(QNOriginAllowList, WritesEachEntryTheWayBrowsersSendIt) {
  const struct {
    const char* entry;
    const char* origin;
  } cases[] = {
      {"https://portal.example.com", "https://portal.example.com"},
      {"HTTPS://Portal.Example.COM", "https://portal.example.com"},
      {"https://portal.example.com:443", "https://portal.example.com"},
      {"http://portal.example.com:80", "http://portal.example.com"},
      {"http://portal.example.com:443", "http://portal.example.com:443"},
      {"https://vpn.example.com:08443", "https://vpn.example.com:8443"},
      {"http://127.0.0.1:8086", "http://127.0.0.1:8086"},
      {"http://localhost", "http://localhost"},
      {"https://[0:0:0:0:0:0:0:1]:8443", "https://[::1]:8443"},
      {"https://[FE80::A]", "https://[fe80::a]"},
      {"https://xn--bcher-kva.example", "https://xn--bcher-kva.example"},
  };
  for (const auto& c : cases) {
    // Filled in by canonicalOrigin and shown only when the comparison fails, to tell why an entry
    // was refused.
    std::string reason;
    EXPECT_EQ(List::canonicalOrigin(c.entry, &reason), std::optional<std::string>(c.origin))
        << c.entry << ": " << reason;
  }
}

TEST(QNOriginAllowList, NamesTheFirstLineThatIsNoOrigin) {
  // Each entry breaks one rule. Ports 0 and 65536 lie just outside the range 1 to 65535, and +80
  // shows that a sign is refused even before a number in range. A list separated by blanks on one
  // line is refused too, since a line holds one origin.
  const char* const bad[] = {
      "https://portal.example.com/",
      "https://portal.example.com/vpn",
      "https://portal.example.com?a=1",
      "https://user@portal.example.com",
      "ftp://portal.example.com",
      "portal.example.com",
      "https://",
      "https://:8443",
      "https://portal.example.com:",
      "https://portal.example.com:0",
      "https://portal.example.com:65536",
      "https://portal.example.com:+80",
      "https://portal..example.com",
      "https://portal_example.com",
      ("https://b\xC3\xBC"  // the escape ends at the literal's end
       "cher.example"),
      "https://[::1",
      "https://[not-an-address]",
      "https://[::1]8443",
      "https://a.example https://b.example",
      "*",
      "null",
      "NULL",
  };
  for (const char* entry : bad) {
    // Comments, blank lines and a good entry before it do not count as errors.
    const std::string text = "# allowed pages\n\nhttps://good.example\n" + std::string(entry) +
                             "\nhttps://also-good.example\n";
    const std::optional<List::Error> error = errorOf(text);
    // Must be an ASSERT, since the next lines dereference the optional.
    ASSERT_TRUE(error) << entry;
    EXPECT_EQ(error->line, 4) << entry;
    EXPECT_FALSE(error->reason.empty()) << entry;
  }
  // The wildcard gets its own advice, because having no file is what allows every origin. The loop
  // above has already shown that this entry gives an error, so the optional is dereferenced
  // directly.
  EXPECT_EQ(errorOf("*")->reason, "\"*\" is not an origin; to allow every origin, remove the file");
}

TEST(QNOriginAllowList, ReadsEntriesBetweenCommentsBlankLinesAndLineEnds) {
  // Four entries give three origins: PORTAL.example.com:443 is reduced to the same text as the
  // first entry, and the set keeps one of them. The text mixes CRLF and LF ends to show that no
  // carriage return stays attached to an origin.
  const List list = parsed(
      "# The intranet portal\r\n"
      "  https://portal.example.com   # the main page\r\n"
      "\r\n"
      "\thttp://127.0.0.1:8086\n"
      "https://PORTAL.example.com:443\n"
      "# https://commented-out.example\n"
      "https://last.example");  // no final line end
  EXPECT_FALSE(list.allowsEveryOrigin());
  EXPECT_EQ(list.origins(),
            (std::set<std::string>{"https://portal.example.com", "http://127.0.0.1:8086",
                                   "https://last.example"}));
}

TEST(QNOriginAllowList, AllowsOnlyListedOriginsAndRequestsWithoutOne) {
  const List list = parsed("https://portal.example.com\n");
  // The map's keys are case-sensitive, so "Origin" and "origin" can both be present. The check has
  // to look at every spelling, and one unlisted value refuses the request even beside a listed
  // one. An empty value counts as an Origin that is not listed, not as a missing header.
  const struct {
    std::map<std::string, std::string> headers;
    bool allowed;
  } cases[] = {
      {{}, true},
      {{{"Host", "127.0.0.1:986"}}, true},
      // Header values keep the blank after the colon.
      {{{"Origin", " https://portal.example.com"}}, true},
      {{{"Origin", " https://evil.example"}}, false},
      {{{"origin", " https://evil.example"}}, false},
      {{{"ORIGIN", "https://evil.example"}}, false},
      {{{"Origin", " null"}}, false},
      {{{"Origin", " https://portal.example.com:443"}}, false},  // never sent so by a browser
      {{{"Origin", " https://portal.example.com/"}}, false},
      {{{"Origin", ""}}, false},
      {{{"Origin", " https://portal.example.com"}, {"origin", " https://evil.example"}}, false},
  };
  // Header values are compared as sent apart from the leading blank. They are not reduced like
  // file entries, which is why the form with :443 is refused here though a file may contain it.
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& [name, value] : c.headers)
      shown.append(name).append(":").append(value).append("; ");
    EXPECT_EQ(list.allowsRequestWithHeaders(c.headers), c.allowed) << shown;
    EXPECT_TRUE(List::everyOrigin().allowsRequestWithHeaders(c.headers)) << shown;
  }

  // A file without entries leaves only requests without an Origin.
  const List none = parsed("# nobody\n");
  // An empty list is the strictest setting and must not be confused with everyOrigin(), which
  // stands for a missing file.
  EXPECT_FALSE(none.allowsEveryOrigin());
  EXPECT_TRUE(none.allowsRequestWithHeaders({}));
  EXPECT_FALSE(none.allowsRequestWithHeaders({{"Origin", " https://portal.example.com"}}));
}

class QNOriginAllowListFileTest : public ::testing::Test {
 protected:
  // Always writes to the same path, so a later call in one test replaces the earlier file. The
  // explicit chmod gives exactly the wanted bits, whatever the umask or the mode left by an
  // earlier call.
  std::string write(const std::string& content, mode_t mode = 0644) {
    std::string path = _dir.file("allowed-origins");
    EXPECT_TRUE(QNTest::writeFile(path, content));
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }

  QNTest::TempDir _dir;
  QNLogCapture _log;
};

TEST_F(QNOriginAllowListFileTest, NoFileAllowsEveryOriginAndSaysSo) {
  const std::string path = _dir.file("absent");
  // The result has two levels: an empty optional means that the file was refused, while a list,
  // even one that allows everything, means that the service may start.
  const std::optional<List> list = List::readFile(path);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->allowsEveryOrigin());
  EXPECT_TRUE(_log.contains(QNLogPriority::Info, "No origin allow-list at " + path +
                                                     ": every web origin may use the bridge"));
}

TEST_F(QNOriginAllowListFileTest, ReadsAListAndCountsItsOrigins) {
  const std::string path = write("https://a.example\nhttps://b.example\n");
  const std::optional<List> list = List::readFile(path);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->origins(), (std::set<std::string>{"https://a.example", "https://b.example"}));
  EXPECT_TRUE(_log.contains(QNLogPriority::Info,
                            "Origin allow-list " + path + ": 2 web origins may use the bridge"));
}

// One bad line refuses the whole file; the good first entry is not kept. The line number appears
// both in the text and, as a string, in the CONFIG_LINE field.
TEST_F(QNOriginAllowListFileTest, RefusesABadLineWithItsNumber) {
  const std::string path = write("https://a.example\nhttps://b.example/\n");
  EXPECT_FALSE(List::readFile(path));
  const std::string text = "Origin allow-list " + path +
                           ", line 2: an origin has no path or query, not even a final \"/\"; "
                           "the service does not start";
  const std::optional<QNLogLine> line = _log.find(text);
  ASSERT_TRUE(line) << ::testing::PrintToString(_log.texts());
  EXPECT_EQ(line->priority, QNLogPriority::Error);
  EXPECT_EQ(line->fields, (std::vector<QNLogField>{{"CONFIG_FILE", path}, {"CONFIG_LINE", "2"}}));
}

TEST_F(QNOriginAllowListFileTest, RefusesAFileThatIsUnsafeOrNoFile) {
  const struct {
    const char* what;
    // A function rather than a ready path, so that each file is made only when its turn comes.
    // Several cases share one path and would otherwise overwrite each other before being read.
    std::function<std::string()> make;
    const char* reason;
  } cases[] = {
      {"group-writable", [this] { return write("https://a.example\n", 0664); },
       "must not be writable by group or others"},
      {"world-writable", [this] { return write("https://a.example\n", 0646); },
       "must not be writable by group or others"},
      {"a directory",
       [this] {
         // Mode 0755 gives no write access to group or others, so the refusal must come from the
         // kind of file and not from its permissions.
         std::string path = _dir.file("folder");
         EXPECT_EQ(::mkdir(path.c_str(), 0755), 0);
         return path;
       },
       "not a regular file"},
      // A FIFO would block a plain open until somebody writes to it.
      {"a FIFO",
       [this] {
         std::string path = _dir.file("fifo");
         EXPECT_EQ(::mkfifo(path.c_str(), 0644), 0);
         return path;
       },
       "not a regular file"},
      {"too large", [this] { return write(std::string(List::kMaxFileSize + 1, '#')); },
       "larger than 1048576 bytes"},
  };
  // The oversized file consists only of '#', which would parse as one long comment. Its size, one
  // byte over the limit, is thus the only ground for refusing it.
  for (const auto& c : cases) {
    // The first two cases expect the same message for the same path, so a line left over from the
    // first would let the second pass wrongly.
    _log.clear();
    const std::string path = c.make();
    EXPECT_FALSE(List::readFile(path)) << c.what;
    EXPECT_TRUE(_log.contains(QNLogPriority::Error, "Origin allow-list " + path + ": " + c.reason +
                                                        "; the service does not start"))
        << c.what << ": " << ::testing::PrintToString(_log.texts());
  }
}

// The bridge server with a list: what a page from each origin gets.
class QNOriginAllowListServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port, so test runs side by side do not collide. The real
    // number is known only once the server listens.
    _server =
        QNMervaxXMLRPCServer::serverWithAddress(QNIPAddress::ipAddressWithAddress("127.0.0.1"), 0,
                                                nullptr, std::make_shared<FakeSystemServices>());
    ASSERT_NE(_server, nullptr);
    // Set before the serving thread starts, so that no request can be handled without the list.
    _server->setOriginAllowList(
        std::make_shared<const List>(parsed("https://portal.example.com\n")));
    // The thread holds its own shared pointer, which keeps the server alive for as long as serve()
    // runs.
    _thread = std::thread([server = _server] { server->serve(); });
    const auto port = _server->waitUntilListening(10s);
    ASSERT_TRUE(port);
    _port = *port;
  }

  void TearDown() override {
    // Shutdown has to come before the join, which otherwise would wait for a serve() that nobody
    // ends. A std::thread destroyed while still joinable would terminate the whole test program.
    _server->shutdown();
    if (_thread.joinable()) _thread.join();
  }

  std::shared_ptr<QNMervaxXMLRPCServer> _server;
  std::thread _thread;
  int _port = 0;
};

TEST_F(QNOriginAllowListServerTest, ServesListedOriginsAndLocalProgramsAndDropsTheRest) {
  QNLogCapture log;
  const std::string call = BridgeHTTPClient::methodCall("clientOS");
  // Left without the closing blank line, so that each case can add an Origin header or none and
  // then end the header block itself.
  const std::string preflight = "OPTIONS /vpn HTTP/1.1\r\nAccess-Control-Request-Method: POST\r\n";
  const struct {
    const char* what;
    std::string request;
    bool answered;
  } cases[] = {
      {"listed origin", BridgeHTTPClient::post(call, "Origin: https://portal.example.com\r\n"),
       true},
      {"listed origin, pre-flight", preflight + "Origin: https://portal.example.com\r\n\r\n", true},
      {"no origin", BridgeHTTPClient::post(call), true},
      {"no origin, pre-flight", preflight + "\r\n", true},
      {"other origin", BridgeHTTPClient::post(call, "Origin: https://evil.example\r\n"), false},
      {"other origin, pre-flight", preflight + "Origin: https://evil.example\r\n\r\n", false},
      {"opaque origin", BridgeHTTPClient::post(call, "Origin: null\r\n"), false},
  };
  int refused = 0;
  for (const auto& c : cases) {
    // A new connection for each case, because the server closes those it refuses.
    BridgeHTTPClient client(_port);
    ASSERT_TRUE(client.valid()) << c.what;
    ASSERT_TRUE(client.send(c.request)) << c.what;
    if (c.answered) {
      const auto reply = client.readReply();
      ASSERT_TRUE(reply) << c.what;
      EXPECT_TRUE(reply->starts_with("HTTP/1.1 200 OK\r\n")) << c.what;
    } else {
      ++refused;
      // A refused page gets no bytes at all, not even an error status; the connection just closes.
      std::string received;
      EXPECT_TRUE(client.waitForClose(received)) << c.what;
      EXPECT_EQ(received, "") << c.what;
    }
  }
  // The line is written before the connection is closed.
  const std::string text =
      "Request dropped on 127.0.0.1:" + std::to_string(_port) + ": origin not on the allow-list";
  // Three of the seven requests are refused. The exact count also shows that none of the four
  // answered ones was logged as dropped.
  EXPECT_EQ(log.count(text), refused);
  const std::optional<QNLogLine> line = log.find(text);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->priority, QNLogPriority::Debug);
  EXPECT_EQ(line->fields,
            (std::vector<QNLogField>{{"ENDPOINT", "127.0.0.1:" + std::to_string(_port)},
                                     {"REASON", "origin"}}));
  // Both foreign origins contain "evil", so searching every captured text for that word finds any
  // line that repeats what the page sent.
  for (const std::string& written : log.texts())
    EXPECT_EQ(written.find("evil"), std::string::npos) << "the page's origin was logged";
}

}  // namespace
