#include "QNLumetraIPCFrame.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

// The most digits a message number has ("2147483647").
constexpr std::size_t kNumberDigits = 10;

// Appends `text` as a JSON string. Printable ASCII without quotes or
// backslashes (every command name and message number) needs no escape and goes
// as it is; anything else goes through the library, which escapes it and
// throws for text that is not UTF-8.
void appendJSONString(std::string& out, const std::string& text) {
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x7f && byte != '"' && byte != '\\';
  });
  if (!plain) {
    out += json(text).dump();
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

// Appends the JSON text `text` without the white space between its tokens.
void appendCompact(std::string& out, std::string_view text) {
  bool inString = false;
  bool escaped = false;
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      out.append(text.substr(run, at - run));
      run = at + 1;
    }
  }
  out.append(text.substr(run));
}

// The frame's parts around the number: everything up to `"messageid":"`,
// and the rest from the closing quote. `appendContent` writes the content's
// text in place, so a large one is never held twice.
std::optional<std::pair<std::string, std::string>> parts(
    const std::string& command, const std::function<void(std::string&)>& appendContent,
    const std::optional<std::string>& replyId) {
  std::string before(QNLumetraIPCFrame::kHeaderSize, '\0');
  std::string after = "\"";
  try {
    before += R"({"command":)";
    appendJSONString(before, command);
    before += R"(,"content":)";
    appendContent(before);
    before += R"(,"messageid":")";
    if (replyId) {
      after += R"(,"replyid":)";
      appendJSONString(after, *replyId);
    }
    after += '}';
  } catch (const json::exception&) {
    return std::nullopt;  // a string that is not UTF-8 cannot be written as JSON
  }
  const std::size_t longest =
      before.size() - QNLumetraIPCFrame::kHeaderSize + kNumberDigits + after.size();
  if (longest > QNLumetraIPCFrame::kMaxPayloadSize)
    return std::nullopt;  // the peer would refuse it
  return std::pair(std::move(before), std::move(after));
}

// Counts values, follows the nesting and notes the envelope's keys, building
// nothing. Returning false stops the parse (too deep).
class EnvelopeReader : public json::json_sax_t {
 public:
  explicit EnvelopeReader(QNLumetraIPCFrame::Envelope& envelope) : _envelope(envelope) {}

  bool null() override { return scalar(Kind::Other); }
  bool boolean(bool) override { return scalar(Kind::Other); }
  bool number_integer(number_integer_t) override { return scalar(Kind::Other); }
  bool number_unsigned(number_unsigned_t) override { return scalar(Kind::Other); }
  bool number_float(number_float_t, const string_t&) override { return scalar(Kind::Other); }
  bool string(string_t& value) override {
    if (_depth == 1) {
      if (_key == "command") _command = value;
      if (_key == "messageid") _messageId = value;
      if (_key == "replyid") _replyId = value;
    }
    return scalar(Kind::String);
  }
  bool binary(binary_t&) override { return scalar(Kind::Other); }
  bool start_object(std::size_t) override { return open(Kind::Object); }
  bool end_object() override {
    --_depth;
    return true;
  }
  bool start_array(std::size_t) override { return open(Kind::Other); }
  bool end_array() override {
    --_depth;
    return true;
  }
  bool key(string_t& key) override {
    if (_depth == 1) _key = key;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const json::exception&) override {
    return false;
  }

  bool topLevelIsObject() const { return _topLevelObject; }
  void finish() {
    _envelope.counts = _commandKind == Kind::String && _messageIdKind == Kind::String &&
                       _contentKind == Kind::Object;
    if (_envelope.counts) {
      _envelope.command = std::move(_command);
      _envelope.messageId = std::move(_messageId);
    }
    if (_replyIdKind == Kind::String) _envelope.replyId = std::move(_replyId);
  }

 private:
  enum class Kind { Missing, String, Object, Other };

  bool scalar(Kind kind) {
    ++_envelope.values;
    note(kind);
    return true;
  }
  bool open(Kind kind) {
    ++_envelope.values;
    if (_depth == 0) _topLevelObject = kind == Kind::Object;
    note(kind);
    return ++_depth <= QNLumetraIPCFrame::kMaxDepth;
  }
  // Repeated keys: the last one counts, as in a tree of the payload.
  void note(Kind kind) {
    if (_depth != 1) return;
    if (_key == "command") {
      _commandKind = kind;
    } else if (_key == "messageid") {
      _messageIdKind = kind;
    } else if (_key == "content") {
      _contentKind = kind;
    } else if (_key == "replyid") {
      _replyIdKind = kind;
    }
  }

  QNLumetraIPCFrame::Envelope& _envelope;
  int _depth = 0;
  bool _topLevelObject = false;
  std::string _key;  // the last key of the top-level object
  std::string _command;
  std::string _messageId;
  std::string _replyId;
  Kind _commandKind = Kind::Missing;
  Kind _messageIdKind = Kind::Missing;
  Kind _contentKind = Kind::Missing;
  Kind _replyIdKind = Kind::Missing;
};

}  // namespace

std::optional<QNLumetraIPCFrame> QNLumetraIPCFrame::message(
    const std::string& command, const json& content, const std::optional<std::string>& replyId) {
  std::string contentText;
  try {
    contentText = content.dump();
  } catch (const json::exception&) {
    return std::nullopt;
  }
  auto texts = parts(
      command, [&](std::string& out) { out += contentText; }, replyId);
  if (!texts) return std::nullopt;
  return QNLumetraIPCFrame(std::move(texts->first), std::move(texts->second));
}

std::optional<QNLumetraIPCFrame> QNLumetraIPCFrame::invalidAnswer(std::string_view received,
                                                                  const std::string& messageId) {
  // The keys in sorted order, as the library writes them.
  const auto content = [&](std::string& out) {
    // Compacting never lengthens the text: room for all of it at once.
    out.reserve(out.size() + received.size() + 64);
    out += R"({"message":)";
    appendCompact(out, received);
    out += R"(,"status":"INVALID"})";
  };
  auto texts = parts("reply", content, messageId);
  if (!texts) return std::nullopt;
  return QNLumetraIPCFrame(std::move(texts->first), std::move(texts->second));
}

void QNLumetraIPCFrame::appendTo(std::string& out, std::int32_t number) const {
  const std::size_t start = out.size();
  out += _before;
  char digits[kNumberDigits + 1];
  const auto written = std::to_chars(digits, digits + sizeof digits, number);
  out.append(digits, written.ptr);
  out += _after;
  const auto length = static_cast<std::uint32_t>(out.size() - start - kHeaderSize);
  std::memcpy(out.data() + start + 1, &length, sizeof length);
}

void QNLumetraIPCFrame::moveTo(std::string& out, std::int32_t number) && {
  if (!out.empty()) {
    appendTo(out, number);
    return;
  }
  out = std::move(_before);
  char digits[kNumberDigits + 1];
  const auto written = std::to_chars(digits, digits + sizeof digits, number);
  out.append(digits, written.ptr);
  out += _after;
  const auto length = static_cast<std::uint32_t>(out.size() - kHeaderSize);
  std::memcpy(out.data() + 1, &length, sizeof length);
}

std::string QNLumetraIPCFrame::withNumber(std::int32_t number) const {
  std::string frame;
  appendTo(frame, number);
  return frame;
}

std::optional<QNLumetraIPCFrame::Envelope> QNLumetraIPCFrame::inspect(std::string_view payload) {
  Envelope envelope;
  EnvelopeReader reader(envelope);
  if (!json::sax_parse(payload.begin(), payload.end(), &reader) || !reader.topLevelIsObject())
    return std::nullopt;
  reader.finish();
  return envelope;
}

std::optional<json> QNLumetraIPCFrame::decode(std::string_view payload) {
  const auto envelope = inspect(payload);
  if (!envelope) return std::nullopt;
  return decode(payload, *envelope);
}

std::optional<json> QNLumetraIPCFrame::decode(std::string_view payload, const Envelope& envelope) {
  if (envelope.values > kMaxTreeValues) return std::nullopt;
  json message = json::parse(payload.begin(), payload.end(), nullptr, false);
  if (message.is_discarded() || !message.is_object()) return std::nullopt;
  return message;
}
