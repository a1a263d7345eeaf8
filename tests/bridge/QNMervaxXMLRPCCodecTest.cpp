// The bridge's pure text handling: element location, method-call decoding,
// integer reading, the response bytes, header-block parsing and reply bytes.

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include "QNMervaxXMLRPCServer.h"
#include "QNUnicode.h"

namespace {

using Server = QNMervaxXMLRPCServer;
using Params = std::vector<QNXMLRPCValue>;

// An element's content runs from just after the first exact opening tag to the nearest closing tag
// that leaves at least one character between them. That one rule explains the odd rows: in
// "<a></a>later</a>" the close right behind the opening tag cannot end the element, so it becomes
// content and the search goes on to the next close.
TEST(QNMervaxXMLRPCCodec, LocatesElementsByTheirExactTag) {
  struct Case {
    const char* name;
    std::string data;
    // nullopt stands for no match; no row expects an empty string, because an element without
    // content counts as not found.
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"a", "<a>x</a>", "x"},
      {"a", "pre<a>one</a><a>two</a>", "one"},
      {"a", "<a>line1\r\nline2\n</a>", "line1\r\nline2\n"},  // spans lines
      {"a", "<A>x</A>", std::nullopt},                       // case-sensitive
      {"a", "<a id=\"1\">x</a>", std::nullopt},              // no attributes
      {"a", "<a >x</a>", std::nullopt},                      // nothing else in the brackets
      {"a", "<a>x", std::nullopt},                           // no closing tag
      {"a", "<a></a>", std::nullopt},                        // content never empty
      {"a", "<a></a>later</a>", "</a>later"},                // ... so it runs on to a later close
      {"a", "<a><a>in</a>out</a>", "<a>in"},                 // first closing tag ends it
      {"a", "<a>a&amp;b</a>", "a&amp;b"},                    // nothing unescaped
      {"a", "<a> spaced </a>", " spaced "},                  // nothing trimmed
      {"param", "<params><param>p</param></params>", "p"},   // params is not param
      {"a", "<a>\xC3\xA4</a>", "\xC3\xA4"},                  // one multi-byte character
      {"a", "", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Server::getXMLTag(c.name, c.data), c.expected) << c.data;
  }
}

// Each search resumes behind the closing tag of the match before it, so results come in document
// order and the blank and newline between elements are dropped.
TEST(QNMervaxXMLRPCCodec, CollectsAllElementsWithoutOverlap) {
  EXPECT_EQ(Server::getAllXMLTags("p", "<p>1</p> <p>2</p>\n<p>3</p>"),
            (std::vector<std::string>{"1", "2", "3"}));
  // One result, not two: the first element may not be empty, so it takes its own close and the
  // second opening tag as content and ends at the last close, leaving nothing for a further match.
  EXPECT_EQ(Server::getAllXMLTags("p", "<p></p><p>2</p>"), (std::vector<std::string>{"</p><p>2"}));
  EXPECT_TRUE(Server::getAllXMLTags("p", "<q>1</q>").empty());
}

// Reading skips leading white space, takes one optional sign and then digits up to the first other
// character. The sign must touch its digits, so "- 3" gives 0, and leading zeros do not mean
// octal, so "0099" gives 99. Text without digits also gives 0, so a caller cannot tell it from a
// real zero.
TEST(QNMervaxXMLRPCCodec, ReadsIntegersWithClamping) {
  const std::pair<const char*, int32_t> cases[] = {
      {"12abc", 12},
      {"abc", 0},
      {"99999999999", 2147483647},
      {" -7", -7},
      {"+5", 5},
      {"-99999999999", -2147483648},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483648},
      {"", 0},
      {"\n\t 42 ", 42},
      {"- 3", 0},
      {"0099", 99},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(Server::readXMLInteger(text), expected) << text;
  }
}

// Puts both arguments into the envelope as they are, without escaping. With empty `params` the
// call has no params element at all, which must decode to an empty list. The XML declaration in
// front shows that text before methodCall is tolerated.
std::string call(const std::string& name, const std::string& params) {
  return "<?xml version=\"1.0\"?><methodCall><methodName>" + name + "</methodName>" + params +
         "</methodCall>";
}

// Decoding narrows step by step, from the call to each param and its value, under the same
// exact-tag rule as above. Hence an attribute on methodCall refuses the whole body, and an empty
// string element cannot swallow the "b" of the next param, which lies outside its own value. An
// index in the result need not be the index in the call: in the row with five params only the
// fifth yields anything, and its 12 lands at index 0.
TEST(QNMervaxXMLRPCCodec, DecodesMethodCalls) {
  struct Case {
    std::string body;
    // nullopt marks a body that must be refused as a whole; `params` is then not compared.
    std::optional<std::string> name;
    Params params;
  };
  const Case cases[] = {
      {call("state", ""), "state", {}},
      {call(" state ", ""), " state ", {}},
      {call("connect",
            "<params><param><value><string>vpn.example</string></value></param>"
            "<param><value><int>443</int></value></param>"
            "<param><value><i4>8443</i4></value></param></params>"),
       "connect",
       {std::string("vpn.example"), 443, 8443}},
      // Unsupported kinds and untyped values are skipped; later ones move up.
      {call("x",
            "<params><param><value><boolean>1</boolean></value></param>"
            "<param><value>untyped</value></param>"
            "<param><value><double>1.5</double></value></param>"
            "<param><nothing/></param>"
            "<param><value><int>12abc</int></value></param></params>"),
       "x",
       {12}},
      // An empty string element with no later closing string tag in its value
      // yields nothing.
      {call("x",
            "<params><param><value><string></string></value></param>"
            "<param><value><string>b</string></value></param></params>"),
       "x",
       {std::string("b")}},
      {call("x", "<params><param><value><string>a&amp;b</string></value></param></params>"),
       "x",
       {std::string("a&amp;b")}},
      // A string element wins over an int element in the same value.
      {call("x", "<params><param><value><int>1</int><string>s</string></value></param></params>"),
       "x",
       {std::string("s")}},
      {"<methodCall attr=\"1\"><methodName>state</methodName></methodCall>", std::nullopt, {}},
      {"<methodCall><name>state</name></methodCall>", std::nullopt, {}},
      {"<methodName>state</methodName>", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    const auto decoded = Server::decodeMethodCall(c.body);
    if (!c.name) {
      EXPECT_FALSE(decoded) << c.body;
      continue;
    }
    // Has to stop the test on failure, as the lines below dereference the result.
    ASSERT_TRUE(decoded) << c.body;
    EXPECT_EQ(decoded->methodName, *c.name);
    EXPECT_EQ(decoded->params, c.params) << c.body;
  }
}

// The whole text is compared because its line ends are mixed: the opening params line ends in a
// bare \n, the others in \r\n. Making them uniform would change the bytes sent and fail here.
TEST(QNMervaxXMLRPCCodec, WritesTheResponseBytesExactly) {
  EXPECT_EQ(Server::methodResponseText({std::string("connected")}),
            "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\r\n"
            "<methodResponse>\r\n"
            "  <params>\n"
            "    <param>\r\n"
            "      <value><string>connected</string></value>\r\n"
            "    </param>\r\n"
            "  </params>\r\n"
            "</methodResponse>\r\n");
  EXPECT_EQ(Server::methodResponseText({-42}),
            "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\r\n"
            "<methodResponse>\r\n"
            "  <params>\n"
            "    <param>\r\n"
            "      <value><int>-42</int></value>\r\n"
            "    </param>\r\n"
            "  </params>\r\n"
            "</methodResponse>\r\n");
  // Nothing is escaped on the way out.
  EXPECT_NE(Server::methodResponseText({std::string("<&>")}).find("<string><&></string>"),
            std::string::npos);
  // Without a value the params block disappears but its line end stays, which leaves an empty line
  // inside methodResponse.
  EXPECT_EQ(Server::methodResponseText({}),
            "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\r\n<methodResponse>\r\n\r\n"
            "</methodResponse>\r\n");
}

// A header's value starts right behind the first colon and keeps its leading blank, so later
// colons belong to the value and whoever reads a number from it must skip white space. For a
// repeated name the last value wins.
TEST(QNMervaxXMLRPCCodec, ParsesHeaderBlocks) {
  const auto head = Server::parseHeaderBlock(
      "POST /vpn HTTP/1.1\r\nHost: localhost:986\r\nX:a:b:c\r\nContent-Length: 12\r\n"
      "Dup: 1\r\nDup: 2\r\n\r\n");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->method, "POST");
  EXPECT_EQ(head->path, "/vpn");
  EXPECT_EQ(head->headers.at("Host"), " localhost:986");
  EXPECT_EQ(head->headers.at("X"), "a:b:c");
  EXPECT_EQ(head->headers.at("Content-Length"), " 12");
  EXPECT_EQ(head->headers.at("Dup"), " 2");

  struct Case {
    std::string block;
    std::optional<std::pair<std::string, std::string>> methodAndPath;
  };
  // The request line is split at every single white space character, Unicode ones included, and
  // needs at least two words; the version may be missing. Two blanks enclose an empty word, which
  // becomes the path and pushes "/vpn" to third place. The line separator row is refused because
  // only "POST" remains on the first line.
  const Case cases[] = {
      {"POST /vpn\r\n\r\n", std::make_pair("POST", "/vpn")},
      {"POST  /vpn HTTP/1.1\r\n\r\n", std::make_pair("POST", "")},  // two blanks: empty word
      {"POST\t/vpn\r\n\r\n", std::make_pair("POST", "/vpn")},
      {"POST\xC2\xA0/vpn\r\n\r\n", std::make_pair("POST", "/vpn")},  // no-break space splits
      {"POST\xE2\x80\xA8/vpn\r\n\r\n", std::nullopt},                // line separator ends the line
      {"POST\r\n\r\n", std::nullopt},
      {"\r\nPOST /vpn HTTP/1.1\r\n\r\n", std::nullopt},  // empty request line
      {"POST /vpn\xFF\r\n\r\n", std::nullopt},           // not UTF-8
  };
  for (const Case& c : cases) {
    const auto parsed = Server::parseHeaderBlock(c.block);
    if (!c.methodAndPath) {
      EXPECT_FALSE(parsed) << c.block;
      continue;
    }
    ASSERT_TRUE(parsed) << c.block;
    EXPECT_EQ(parsed->method, c.methodAndPath->first) << c.block;
    EXPECT_EQ(parsed->path, c.methodAndPath->second) << c.block;
  }
}

// Follows the rules of readXMLInteger, but clamps at 64 bits. Negative and large numbers come back
// unchanged, so a range check is left to the caller.
TEST(QNMervaxXMLRPCCodec, ReadsContentLengthLikeADecimalScanner) {
  const std::pair<const char*, int64_t> cases[] = {
      {" 12", 12}, {"12abc", 12}, {"abc", 0},       {"", 0},
      {"-5", -5},  {"+7", 7},     {"65537", 65537}, {"99999999999999999999999", INT64_MAX},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(Server::parseContentLength(text), expected) << text;
  }
}

// Extra headers join the fixed ones, but a fixed header wins over an extra one of the same name.
TEST(QNMervaxXMLRPCCodec, WritesReplyHeadersAndContent) {
  const std::string reply =
      Server::httpReplyText(200, {{"Server", "mine"}, {"X-Extra", "1"}}, "abc");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\nabc")) << reply;
  // Each needle carries the line ends on both sides, so it matches only a complete header line,
  // wherever it stands in the block.
  for (const char* line : {"\r\nContent-Length: 3\r\n", "\r\nContent-Type: text/xml\r\n",
                           "\r\nServer: MacNimbrel/1.1\r\n", "\r\nPragma: no-cache\r\n",
                           "\r\nCache-Control: no-cache\r\n",
                           "\r\nAccess-Control-Allow-Origin: *\r\n", "\r\nX-Extra: 1\r\n"}) {
    EXPECT_NE(reply.find(line), std::string::npos) << line;
  }
  // The caller's Server value must be gone altogether, not sent as a second line.
  EXPECT_EQ(reply.find("mine"), std::string::npos);
  // Without extra headers, the bytes every reply has always had: the headers
  // in the order of their names.
  EXPECT_EQ(Server::httpReplyText(200, {}, "abc"),
            "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nCache-Control: no-cache\r\n"
            "Content-Length: 3\r\nContent-Type: text/xml\r\nPragma: no-cache\r\n"
            "Server: MacNimbrel/1.1\r\n\r\nabc");
  EXPECT_EQ(Server::httpReplyText(404, {}, ""),
            "HTTP/1.1 404 Not found\r\nAccess-Control-Allow-Origin: *\r\nCache-Control: "
            "no-cache\r\nContent-Length: 0\r\nContent-Type: text/xml\r\nPragma: no-cache\r\n"
            "Server: MacNimbrel/1.1\r\n\r\n");
  // The length counts UTF-8 bytes.
  EXPECT_NE(Server::httpReplyText(200, {}, "\xC3\xA4").find("Content-Length: 2\r\n"),
            std::string::npos);

  const std::pair<int32_t, const char*> reasons[] = {
      {200, "OK"},        {400, "Bad request"},    {403, "Forbidden"},
      {404, "Not found"}, {500, "Internal Error"}, {501, "Not implemented"}};
  for (const auto& [status, reason] : reasons) {
    // The line end belongs to the prefix; without it a longer reason phrase would pass too.
    EXPECT_TRUE(Server::httpReplyText(status, {}, "")
                    .starts_with("HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n"));
  }
}

}  // namespace
