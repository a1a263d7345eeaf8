/*
 * Checks how IPC envelopes are turned into frames and read back, with exact bytes or JSON trees as
 * the measure. Outgoing frames come from message() or invalidAnswer() as an optional that may be
 * empty, and get their number later through withNumber() or appendTo(). Incoming payload text goes
 * to inspect(), which reports on the envelope and can fill in a content tree, and to decode(),
 * which builds the whole tree. The two readers are compared with each other, so a change to one of
 * them has to keep their results in step.
 */
#include "QNLumetraIPCFrame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>

using nlohmann::json;

namespace {

// Splits off the header after checking it: a zero byte, then four bytes of length in the machine's
// own byte order. The length covers the payload alone, so a 10-byte payload needs a frame of
// kHeaderSize + 10 bytes. The frame must hold at least five bytes, because they are read before
// any check.
std::string payloadOf(const std::string& frame) {
  std::uint32_t length;
  std::memcpy(&length, frame.data() + 1, 4);
  EXPECT_EQ(frame[0], '\0');
  EXPECT_EQ(length + QNLumetraIPCFrame::kHeaderSize, frame.size());
  return frame.substr(QNLumetraIPCFrame::kHeaderSize);
}

TEST(QNLumetraIPCFrameTest, WritesTheEnvelopeWithTheNumberItIsGiven) {
  const auto frame = QNLumetraIPCFrame::message("serviceCmd", json{{"a", "é/"}}, "12");
  ASSERT_TRUE(frame);
  // One built frame is numbered repeatedly, so the number cannot be baked in by message(). Going
  // from 7 to 2147483647 adds nine digits, and the length in the header has to grow by nine as
  // well.
  for (const std::int32_t number : {0, 7, 2147483647}) {
    // The library keeps object keys sorted, so dump() writes command, content, messageid, replyid
    // whatever order is used here. It also leaves "é" and "/" unescaped, and the frame must match
    // that byte for byte.
    const json expected = {{"command", "serviceCmd"},
                           {"content", {{"a", "é/"}}},
                           {"messageid", std::to_string(number)},
                           {"replyid", "12"}};
    EXPECT_EQ(payloadOf(frame->withNumber(number)), expected.dump()) << number;
  }
  std::string two;
  frame->appendTo(two, 1);
  frame->appendTo(two, 2);
  EXPECT_EQ(two, frame->withNumber(1) + frame->withNumber(2));
}

TEST(QNLumetraIPCFrameTest, RefusesWhatCannotBeSent) {
  // The byte 0xff never occurs in UTF-8, so this command has no valid JSON text.
  EXPECT_FALSE(QNLumetraIPCFrame::message("bad\xff", json::object(), std::nullopt));
  // The padding alone fills the bound, and the envelope around it takes the payload past it.
  EXPECT_FALSE(QNLumetraIPCFrame::message(
      "x", json{{"pad", std::string(QNLumetraIPCFrame::kMaxPayloadSize, 'p')}}, std::nullopt));
}

TEST(QNLumetraIPCFrameTest, InspectsEnvelopesWithoutATree) {
  struct Case {
    const char* payload;
    bool decodable;
    // True when command and messageid are strings and content is an object. An envelope can be
    // decodable and still not count.
    bool counts;
    const char* command;
    // Empty both for a missing reply id and for one that is not a string: "replyid":3 leaves the
    // envelope counting, but without a reply id.
    std::optional<std::string> replyId;
  };
  const Case cases[] = {
      {R"({"command":"reply","messageid":"3","content":{},"replyid":"2"})", true, true, "reply",
       "2"},
      {R"({"command":"serviceCmd","messageid":"7","content":{"x":[1,{"command":5}]}})", true, true,
       "serviceCmd", std::nullopt},
      {R"({"command":"x","messageid":7,"content":{}})", true, false, "", std::nullopt},
      {R"({"command":"x","messageid":"7","content":[]})", true, false, "", std::nullopt},
      {R"({"command":"x","messageid":"7"})", true, false, "", std::nullopt},
      {R"({"command":"x","messageid":"7","content":{},"replyid":3})", true, true, "x",
       std::nullopt},
      // The last of repeated keys counts, as in a tree.
      {R"({"command":1,"command":"y","messageid":"7","content":{}})", true, true, "y",
       std::nullopt},
      {R"([{"command":"x","messageid":"7","content":{}}])", false, false, "", std::nullopt},
      {R"("text")", false, false, "", std::nullopt},
      {R"({"command":"x",)", false, false, "", std::nullopt},
      {"", false, false, "", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto envelope = QNLumetraIPCFrame::inspect(c.payload);
    ASSERT_EQ(envelope.has_value(), c.decodable) << c.payload;
    if (!envelope) continue;
    EXPECT_EQ(envelope->counts, c.counts) << c.payload;
    // Where the envelope does not count, the empty command in the table is only a filler and is
    // not compared.
    if (c.counts) {
      EXPECT_EQ(envelope->command, c.command) << c.payload;
    }
    EXPECT_EQ(envelope->replyId, c.replyId) << c.payload;
  }
  // The brackets are balanced, so the text is valid JSON and its depth is the only ground for
  // refusing it.
  const std::string deep = std::string(QNLumetraIPCFrame::kMaxDepth + 1, '[') +
                           std::string(QNLumetraIPCFrame::kMaxDepth + 1, ']');
  EXPECT_FALSE(QNLumetraIPCFrame::inspect(R"({"a":)" + deep + "}"));
}

// A tree costs tens of bytes per value: a payload of more values than the
// bound gets none, however short its text.
TEST(QNLumetraIPCFrameTest, BuildsTreesOnlyWithinTheValueBound) {
  // The text starts with one zero and the loop adds the rest, so arrayOf(3) ends in [0,0,0]. An
  // argument of 0 would still give one zero.
  const auto arrayOf = [](std::size_t values) {
    std::string text = R"({"command":"x","messageid":"1","content":{"z":[0)";
    for (std::size_t n = 1; n < values; ++n) text += ",0";
    return text + "]}}";
  };
  // The envelope, its three members and the array hold five values besides the zeros.
  const std::size_t fits = QNLumetraIPCFrame::kMaxTreeValues - 5;
  EXPECT_TRUE(QNLumetraIPCFrame::decode(arrayOf(fits)));
  EXPECT_FALSE(QNLumetraIPCFrame::decode(arrayOf(fits + 1)));
  EXPECT_TRUE(QNLumetraIPCFrame::inspect(arrayOf(fits + 1))) << "still answerable";
  // The same bound holds for a content tree built while inspecting, values
  // outside the content included.
  std::optional<json> content;
  ASSERT_TRUE(QNLumetraIPCFrame::inspect(arrayOf(fits), content));
  ASSERT_TRUE(content);
  EXPECT_EQ(content->at("z").size(), fits);
  EXPECT_TRUE(QNLumetraIPCFrame::inspect(arrayOf(fits + 1), content)) << "still answerable";
  EXPECT_FALSE(content);
  // Here the content is complete and tiny before the long array begins. The envelope, its three
  // members and the array make five values, and fits + 1 zeros bring the total to kMaxTreeValues +
  // 1.
  std::string after = R"({"command":"x","messageid":"1","content":{},"z":[0)";
  for (std::size_t n = 1; n < fits + 1; ++n) after += ",0";
  after += "]}";
  ASSERT_TRUE(QNLumetraIPCFrame::inspect(after, content));
  EXPECT_FALSE(QNLumetraIPCFrame::decode(after));
  EXPECT_FALSE(content) << "values past the bound after the content";
}

// The content tree built while inspecting is the "content" of the tree
// decode() gives, value for value, and there is none where decode() gives
// none or the envelope has no content.
TEST(QNLumetraIPCFrameTest, BuildsWhileInspectingTheContentDecodeGives) {
  const char* const payloads[] = {
      R"({"command":"serviceCmd","content":{"command":"state"},"messageid":"7"})",
      R"({"content":{"a":[1,-2,3.5,18446744073709551615,true,false,null,"s",[],{}]},"x":{}})",
      R"({"content":{"o":{"p":{"q":[[1,[2,{"r":[3]}]],{"s":{}}]}},"t":"\u00e9\n\"\\"}})",
      R"({"content":{"k":1,"k":{"a":2},"l":[{"k":1,"k":2}],"m":{"k":[1],"k":[]}}})",
      // The last of repeated contents; a "content" deeper down is not the envelope's.
      R"({"content":{"a":1},"x":{"content":5},"content":[{"b":2}],"y":[{"content":{}}]})",
      R"({"content":[1,{"content":2}],"content":{"c":3}})",
      R"({"content":"text"})",
      R"({"x":[{"content":{}}]})",
      R"( { "content" : [ 1 , { "a" : "b" } ] } )",
      R"({})",
      R"([{"content":{}}])",
      R"({"content":{"a":)",
      R"({"content":{}}{)",
  };
  for (const char* payload : payloads) {
    // Starts out filled, so a payload without a usable content, such as the one cut short, passes
    // only if inspect() clears it.
    std::optional<json> content = json("left from before");
    const auto envelope = QNLumetraIPCFrame::inspect(payload, content);
    EXPECT_EQ(envelope.has_value(), QNLumetraIPCFrame::inspect(payload).has_value()) << payload;
    const auto decoded = QNLumetraIPCFrame::decode(payload);
    const std::optional<json> expected = decoded && decoded->contains("content")
                                             ? std::optional(decoded->at("content"))
                                             : std::nullopt;
    EXPECT_EQ(content, expected) << payload;
    if (content && expected) {
      // The library's == treats 1 and 1.0 as equal. Comparing the text as well catches a number
      // that was stored as another type.
      EXPECT_EQ(content->dump(), expected->dump()) << payload;
    }
  }
}

TEST(QNLumetraIPCFrameTest, QuotesARefusedEnvelopeAsItCameWithoutWhiteSpace) {
  // White space between tokens has to go, while the blanks inside the string stay. The escaped
  // quote tests this: taken for the end of the string, it would cost the blank that follows it.
  const std::string received = "{ \"command\" :\t\"a b\\\" \" ,\n\"content\" : { } }";
  const auto frame = QNLumetraIPCFrame::invalidAnswer(received, "4");
  ASSERT_TRUE(frame);
  const std::string payload = payloadOf(frame->withNumber(9));
  EXPECT_EQ(payload, R"({"command":"reply","content":{"message":{"command":"a b\" ","content":{}},)"
                     R"("status":"INVALID"},"messageid":"9","replyid":"4"})");
  EXPECT_EQ(json::parse(payload).at("content").at("message"), json::parse(received));
}

}  // namespace
