// The XML-RPC element lookup and method-call decoding against a reference
// scan written from the lookup rule (first "<name>", non-empty content up to
// the first "</name>" after it, no trimming, no unescaping), the integer
// reading against its definition, and the response text of every decoded
// value against its fixed format.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "QNFuzzCheck.h"
#include "QNMervaxXMLRPCServer.h"
#include "QNUnicode.h"

namespace {

using Server = QNMervaxXMLRPCServer;

struct Match {
  std::string content;
  std::size_t end;  // just past the closing tag
};

std::optional<Match> findTag(std::string_view name, std::string_view data, std::size_t from) {
  const std::string open = "<" + std::string(name) + ">";
  const std::string close = "</" + std::string(name) + ">";
  const std::size_t at = data.find(open, from);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t start = at + open.size();
  if (start >= data.size()) return std::nullopt;
  // The content is never empty: the closing tag is looked for one character on.
  const std::size_t stop = data.find(close, start + 1);
  if (stop == std::string_view::npos) return std::nullopt;
  return Match{std::string(data.substr(start, stop - start)), stop + close.size()};
}

std::optional<std::string> tag(std::string_view name, std::string_view data) {
  auto found = findTag(name, data, 0);
  if (!found) return std::nullopt;
  return found->content;
}

std::vector<std::string> allTags(std::string_view name, std::string_view data) {
  std::vector<std::string> contents;
  std::size_t from = 0;
  while (auto found = findTag(name, data, from)) {
    contents.push_back(found->content);
    from = found->end;
  }
  return contents;
}

bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Only defined here for text whose leading blanks are ASCII ones.
std::optional<std::int32_t> referenceInteger(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && isAsciiSpace(text[i])) ++i;
  if (i < text.size() && static_cast<unsigned char>(text[i]) >= 0x80) return std::nullopt;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > (std::int64_t{1} << 32))
      value = std::int64_t{1} << 32;  // saturate well past the range
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<std::int32_t>::max())
    return std::numeric_limits<std::int32_t>::max();
  if (value < std::numeric_limits<std::int32_t>::min())
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

std::string responseFor(const QNXMLRPCValue& value) {
  std::string param;
  if (const auto* text = std::get_if<std::string>(&value)) {
    param =
        "    <param>\r\n      <value><string>" + *text + "</string></value>\r\n    </param>\r\n";
  } else {
    param = "    <param>\r\n      <value><int>" + std::to_string(std::get<std::int32_t>(value)) +
            "</int></value>\r\n    </param>\r\n";
  }
  return "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\r\n<methodResponse>\r\n  <params>\n" + param +
         "  </params>\r\n</methodResponse>\r\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const auto call = Server::decodeMethodCall(body);
  (void)Server::getAllXMLTags("param", body);
  // The bridge only ever hands UTF-8 bodies to the codec; the rule is stated
  // for text.
  if (!QNUnicode::isValidUtf8(body)) return 0;

  static const char* const kNames[] = {"methodCall", "methodName", "params", "param",
                                       "value",      "string",     "int",    "i4"};
  for (const char* name : kNames) {
    QN_FUZZ_CHECK(Server::getXMLTag(name, body) == tag(name, body),
                  "getXMLTag follows the lookup rule");
    QN_FUZZ_CHECK(Server::getAllXMLTags(name, body) == allTags(name, body),
                  "getAllXMLTags follows the lookup rule");
  }

  // The decoder, step by step from the same rule.
  const auto callText = tag("methodCall", body);
  const auto methodName = callText ? tag("methodName", *callText) : std::nullopt;
  QN_FUZZ_CHECK(call.has_value() == methodName.has_value(),
                "a call decodes exactly when it has a method name");
  if (!call) return 0;
  QN_FUZZ_CHECK(call->methodName == *methodName, "the method name is taken unchanged");
  std::vector<QNXMLRPCValue> params;
  if (const auto list = tag("params", *callText)) {
    for (const auto& param : allTags("param", *list)) {
      const auto value = tag("value", param);
      if (!value) continue;
      if (auto text = tag("string", *value)) {
        params.emplace_back(*text);
      } else if (auto number = tag("int", *value)) {
        params.emplace_back(Server::readXMLInteger(*number));
      } else if (auto number4 = tag("i4", *value)) {
        params.emplace_back(Server::readXMLInteger(*number4));
      }
    }
  }
  QN_FUZZ_CHECK(call->params == params,
                "parameters decode as the rule says, skipped ones leave no gap");

  for (const auto& value : call->params) {
    if (const auto* text = std::get_if<std::string>(&value)) {
      if (const auto expected = referenceInteger(*text)) {
        QN_FUZZ_CHECK(Server::readXMLInteger(*text) == *expected, "integer reading with clamping");
      }
    }
    QN_FUZZ_CHECK(Server::methodResponseText({value}) == responseFor(value),
                  "the response text, byte for byte");
  }
  return 0;
}
