#include "QNXMLRPCCodec.h"

#include <charconv>
#include <cstring>
#include <string>

#include "QNText.h"

namespace {

// Finds the next element `name` at or after `from`: the start of its content,
// and the position of its closing tag. The content is never empty, so the
// closing tag is looked for from one character after the opening tag; only the
// first closing tag after that counts.
struct ElementMatch {
  size_t contentStart;
  size_t closeStart;
  size_t closeEnd;
};

// An element's opening and closing tags, "<name>" and "</name>".
struct Tags {
  std::string_view open;
  std::string_view close;
};

// The tags of a name given at run time. Appended rather than written as
// "<" + std::string(name): GCC 12's optimiser takes that operator+ for an
// overlapping copy and warns (-Wrestrict) in Release builds, though the copy
// is sound.
struct TagText {
  explicit TagText(std::string_view name) {
    open.reserve(name.size() + 2);
    open.append("<").append(name).push_back('>');
    close.reserve(name.size() + 3);
    close.append("</").append(name).push_back('>');
  }
  [[nodiscard]] Tags tags() const { return {open, close}; }
  std::string open;
  std::string close;
};

// The tags of the method call's own elements, written out once.
constexpr Tags kMethodCallTags{"<methodCall>", "</methodCall>"};
constexpr Tags kMethodNameTags{"<methodName>", "</methodName>"};
constexpr Tags kParamsTags{"<params>", "</params>"};
constexpr Tags kParamTags{"<param>", "</param>"};
constexpr Tags kValueTags{"<value>", "</value>"};
constexpr Tags kStringTags{"<string>", "</string>"};
constexpr Tags kIntTags{"<int>", "</int>"};
constexpr Tags kI4Tags{"<i4>", "</i4>"};

std::optional<ElementMatch> findElement(const Tags& tags, std::string_view data, size_t from) {
  const size_t openAt = QNText::find(data, tags.open, from);
  if (openAt == std::string_view::npos) return std::nullopt;
  // A character may be several bytes, but the closing tag starts with "<",
  // which never occurs inside one, so one byte on is one character on. When
  // no closing tag follows this opening tag, none follows a later one either.
  const size_t contentStart = openAt + tags.open.size();
  if (contentStart >= data.size()) return std::nullopt;
  const size_t closeAt = QNText::find(data, tags.close, contentStart + 1);
  if (closeAt == std::string_view::npos) return std::nullopt;
  return ElementMatch{contentStart, closeAt, closeAt + tags.close.size()};
}

// The content of the first element in `data` with these tags, as a view of it.
std::optional<std::string_view> elementText(const Tags& tags, std::string_view data) {
  const auto match = findElement(tags, data, 0);
  if (!match) return std::nullopt;
  return data.substr(match->contentStart, match->closeStart - match->contentStart);
}

void appendNumber(int64_t number, std::string& out) {
  char digits[24];
  const char* const end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  out.append(digits, static_cast<size_t>(end - digits));
}

}  // namespace

std::optional<std::string> QNXMLRPCCodec::getXMLTag(std::string_view name, std::string_view data) {
  const auto text = elementText(TagText(name).tags(), data);
  if (!text) return std::nullopt;
  return std::string(*text);
}

std::vector<std::string> QNXMLRPCCodec::getAllXMLTags(std::string_view name,
                                                      std::string_view data) {
  std::vector<std::string> contents;
  const TagText tags(name);
  size_t from = 0;
  while (const auto match = findElement(tags.tags(), data, from)) {
    contents.emplace_back(
        data.substr(match->contentStart, match->closeStart - match->contentStart));
    from = match->closeEnd;
  }
  return contents;
}

int32_t QNXMLRPCCodec::readXMLInteger(std::string_view text) {
  return QNText::leadingInteger<int32_t>(text);
}

std::optional<QNXMLRPCCall> QNXMLRPCCodec::decodeMethodCall(std::string_view body) {
  // Views of the body until a value is kept: only names and string
  // parameters are copied out of it.
  const auto call = elementText(kMethodCallTags, body);
  if (!call) return std::nullopt;
  const auto name = elementText(kMethodNameTags, *call);
  if (!name) return std::nullopt;

  QNXMLRPCCall decoded{std::string(*name), {}};
  if (const auto params = elementText(kParamsTags, *call)) {
    size_t from = 0;
    while (const auto match = findElement(kParamTags, *params, from)) {
      from = match->closeEnd;
      const std::string_view param =
          params->substr(match->contentStart, match->closeStart - match->contentStart);
      const auto value = elementText(kValueTags, param);
      if (!value) continue;
      if (const auto text = elementText(kStringTags, *value)) {
        decoded.params.emplace_back(std::string(*text));
      } else if (const auto number = elementText(kIntTags, *value)) {
        decoded.params.emplace_back(readXMLInteger(*number));
      } else if (const auto number4 = elementText(kI4Tags, *value)) {
        decoded.params.emplace_back(readXMLInteger(*number4));
      }
    }
  }
  return decoded;
}

void QNXMLRPCCodec::appendMethodResponse(std::span<const QNXMLRPCValue> values, std::string& out) {
  out += "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\r\n<methodResponse>\r\n";
  if (!values.empty()) {
    // The one bare LF of the response, after the opening params tag, is what
    // peers have always received.
    out += "  <params>\n";
    for (const QNXMLRPCValue& value : values) {
      if (const auto* text = std::get_if<std::string>(&value)) {
        out += "    <param>\r\n      <value><string>";
        out += *text;
        out += "</string></value>\r\n    </param>\r\n";
      } else {
        out += "    <param>\r\n      <value><int>";
        appendNumber(std::get<int32_t>(value), out);
        out += "</int></value>\r\n    </param>\r\n";
      }
    }
    out += "  </params>";
  }
  out += "\r\n</methodResponse>\r\n";
}

std::string QNXMLRPCCodec::methodResponseText(const std::vector<QNXMLRPCValue>& values) {
  std::string text;
  appendMethodResponse(values, text);
  return text;
}
