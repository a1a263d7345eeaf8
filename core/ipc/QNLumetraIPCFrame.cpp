#include "QNLumetraIPCFrame.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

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
// text in place, so a large one is never held twice; `contentSize` is about
// how long it is. The first part has room for the whole frame when nothing
// needs an escape, so that neither its writing nor the frame's, number and
// rest appended, grows it again.
std::optional<std::pair<std::string, std::string>> parts(
    const std::string& command, const std::function<void(std::string&)>& appendContent,
    const std::optional<std::string>& replyId, std::size_t contentSize) {
  // The envelope's keys, quotes and separators: 40 bytes, 53 with a reply id.
  constexpr std::size_t kEnvelopeText = 64;
  std::string before;
  before.reserve(QNLumetraIPCFrame::kHeaderSize + kEnvelopeText + command.size() + contentSize +
                 kNumberDigits + (replyId ? replyId->size() : 0));
  before.assign(QNLumetraIPCFrame::kHeaderSize, '\0');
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

// Counts values, follows the nesting and notes the envelope's keys. Given a
// tree to fill it also builds the tree of the envelope's "content" as it
// goes, and lets go of it once the values pass kMaxTreeValues; given none it
// builds nothing. Returning false stops the parse (too deep).
class EnvelopeReader : public json::json_sax_t {
 public:
  EnvelopeReader(QNLumetraIPCFrame::Envelope& envelope, std::optional<json>* tree)
      : _envelope(envelope), _tree(tree) {}

  bool null() override { return scalar(Kind::Other, nullptr); }
  bool boolean(bool value) override { return scalar(Kind::Other, value); }
  bool number_integer(number_integer_t value) override { return scalar(Kind::Other, value); }
  bool number_unsigned(number_unsigned_t value) override { return scalar(Kind::Other, value); }
  bool number_float(number_float_t value, const string_t&) override {
    return scalar(Kind::Other, value);
  }
  bool string(string_t& value) override {
    if (_depth == 1) {
      if (_key == "command") _command = value;
      if (_key == "messageid") _messageId = value;
      if (_key == "replyid") _replyId = value;
    }
    return scalar(Kind::String, std::move(value));
  }
  bool binary(binary_t&) override { return scalar(Kind::Other, nullptr); }
  bool start_object(std::size_t) override { return open(Kind::Object, json::value_t::object); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Kind::Other, json::value_t::array); }
  bool end_array() override { return close(); }
  bool key(string_t& key) override {
    if (_depth == 1) {
      _key = key;
      _inContent = _tree != nullptr && _key == "content";
      // A repeated "content": the last one stays, as json::parse keeps it.
      if (_inContent) _tree->reset();
      return true;
    }
    // Repeated keys inside it likewise.
    if (_inContent) _slot = &(*_open.back())[key];
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const json::exception&) override {
    dropTree();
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

  template <typename Value>
  bool scalar(Kind kind, Value&& value) {
    ++_envelope.values;
    note(kind);
    (void)place(std::forward<Value>(value));
    return true;
  }
  bool open(Kind kind, json::value_t type) {
    ++_envelope.values;
    if (_depth == 0) _topLevelObject = kind == Kind::Object;
    note(kind);
    if (json* container = place(type)) _open.push_back(container);
    return ++_depth <= QNLumetraIPCFrame::kMaxDepth;
  }
  bool close() {
    --_depth;
    if (_inContent && !_open.empty()) _open.pop_back();
    return true;
  }
  // Puts a value of the content where the tree is at, giving where it went;
  // nothing for a value outside the content or once no tree is built.
  template <typename Value>
  json* place(Value&& value) {
    if (!_inContent) return nullptr;
    if (_envelope.values > QNLumetraIPCFrame::kMaxTreeValues) {
      dropTree();
      return nullptr;
    }
    if (_open.empty()) return &_tree->emplace(std::forward<Value>(value));
    json& container = *_open.back();
    if (container.is_array()) {
      container.emplace_back(std::forward<Value>(value));
      return &container.back();
    }
    *_slot = json(std::forward<Value>(value));
    return _slot;
  }
  void dropTree() {
    if (!_tree) return;
    _tree->reset();
    _tree = nullptr;
    _inContent = false;
    _open.clear();
    _open.shrink_to_fit();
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
  std::optional<json>* _tree;  // none: no tree is (or is any longer) built
  bool _inContent = false;     // the value being read is the content or in it
  std::vector<json*> _open;    // the tree's containers open now, innermost last
  json* _slot = nullptr;       // where the value after the last key goes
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
      command, [&](std::string& out) { out += contentText; }, replyId, contentText.size());
  if (!texts) return std::nullopt;
  return QNLumetraIPCFrame(std::move(texts->first), std::move(texts->second));
}

std::optional<QNLumetraIPCFrame> QNLumetraIPCFrame::invalidAnswer(std::string_view received,
                                                                  const std::string& messageId) {
  // Compacting never lengthens the text: room for all of it at once.
  constexpr std::size_t kAroundMessage = 32;  // {"message":...,"status":"INVALID"}
  // The keys in sorted order, as the library writes them.
  const auto content = [&](std::string& out) {
    out += R"({"message":)";
    appendCompact(out, received);
    out += R"(,"status":"INVALID"})";
  };
  auto texts = parts("reply", content, messageId, received.size() + kAroundMessage);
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

namespace {

std::optional<QNLumetraIPCFrame::Envelope> inspectInto(std::string_view payload,
                                                       std::optional<json>* tree) {
  QNLumetraIPCFrame::Envelope envelope;
  EnvelopeReader reader(envelope, tree);
  if (!json::sax_parse(payload.begin(), payload.end(), &reader) || !reader.topLevelIsObject()) {
    if (tree) tree->reset();
    return std::nullopt;
  }
  // Values past the bound after the content end: decode() would give no tree.
  if (tree && envelope.values > QNLumetraIPCFrame::kMaxTreeValues) tree->reset();
  reader.finish();
  return envelope;
}

}  // namespace

std::optional<QNLumetraIPCFrame::Envelope> QNLumetraIPCFrame::inspect(std::string_view payload) {
  return inspectInto(payload, nullptr);
}

std::optional<QNLumetraIPCFrame::Envelope> QNLumetraIPCFrame::inspect(
    std::string_view payload, std::optional<json>& content) {
  content.reset();
  return inspectInto(payload, &content);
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
