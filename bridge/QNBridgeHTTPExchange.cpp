#include "QNBridgeHTTPExchange.h"

#include <algorithm>
#include <charconv>

#include "QNOriginAllowList.h"
#include "QNText.h"
#include "QNUnicode.h"

namespace {

const QNText::CodePointSet kWhiteSpace(QNText::isWhiteSpace);

bool isListed(std::span<const std::string> list, std::string_view entry) {
  return std::find(list.begin(), list.end(), entry) != list.end();
}

const char* reasonText(int32_t status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not found";
    case 500:
      return "Internal Error";
    case 501:
      return "Not implemented";
    default:
      return "Unknown";
  }
}

void appendDecimal(int64_t number, std::string& out) {
  char digits[24];
  const char* const end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  out.append(digits, static_cast<size_t>(end - digits));
}

}  // namespace

QNBridgeHTTPExchange::HeadFault QNBridgeHTTPExchange::splitHeaderBlock(std::string_view text,
                                                                       HeadView& into) {
  constexpr auto kNotFound = std::string_view::npos;
  into.headers.clear();
  // Lines end at a line feed only, its carriage return dropped: every other
  // character a page can put in a value (U+2028, VT, ...) stays in the value,
  // so nobody upstream and nothing here disagrees on where a line ends.
  size_t from = 0;
  const auto nextLine = [&text, &from](std::string_view& line) {
    if (from >= text.size()) return false;
    const size_t feed = text.find('\n', from);
    const size_t end = feed == kNotFound ? text.size() : feed;
    line = text.substr(from, end - from);
    from = feed == kNotFound ? text.size() : feed + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return true;
  };

  std::string_view requestLine;
  if (!nextLine(requestLine) || requestLine.find('\r') != kNotFound) return HeadFault::RequestLine;
  // The first two words, split at every blank: two blanks make an empty word.
  const auto blank = kWhiteSpace.findIn(requestLine, 0);
  if (blank.begin == kNotFound) return HeadFault::RequestLine;
  const auto nextBlank = kWhiteSpace.findIn(requestLine, blank.end);
  into.method = requestLine.substr(0, blank.begin);
  into.path = requestLine.substr(
      blank.end, nextBlank.begin == kNotFound ? kNotFound : nextBlank.begin - blank.end);

  for (std::string_view line; nextLine(line);) {
    if (into.headers.size() == kMaxHeaderLines) return HeadFault::TooManyLines;
    // The empty line ends the head; one before the block's end would make a
    // reader that ends the head there take what follows for the body.
    if (line.empty()) return from == text.size() ? HeadFault::None : HeadFault::HeaderLine;
    // A lone carriage return, a folded line, or a name that is not a token
    // (white space before the colon included): each is read differently by
    // different HTTP readers, so the connection ends instead.
    if (line.find('\r') != kNotFound || line.front() == ' ' || line.front() == '\t') {
      return HeadFault::HeaderLine;
    }
    const size_t colon = line.find(':');
    if (colon == kNotFound || colon == 0) return HeadFault::HeaderLine;
    const std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), QNText::isHTTPTokenCharacter)) {
      return HeadFault::HeaderLine;
    }
    // The value is everything after the colon, untrimmed.
    into.headers.emplace_back(name, line.substr(colon + 1));
  }
  return HeadFault::None;
}

std::optional<QNHTTPRequestHead> QNBridgeHTTPExchange::parseHeaderBlock(std::string_view block) {
  if (block.find('\0') != std::string_view::npos || !QNUnicode::isValidUtf8(block)) {
    return std::nullopt;
  }
  HeadView view;
  if (splitHeaderBlock(block, view) != HeadFault::None) return std::nullopt;
  QNHTTPRequestHead head{std::string(view.method), std::string(view.path), {}};
  // A later header of a name replaces an earlier.
  for (const auto& [name, value] : view.headers) {
    head.headers.insert_or_assign(std::string(name), std::string(value));
  }
  return head;
}

int64_t QNBridgeHTTPExchange::parseContentLength(std::string_view value) {
  return QNText::leadingInteger<int64_t>(value);
}

std::optional<std::string_view> QNBridgeHTTPExchange::bodyText(std::string_view bytes) {
  if (const auto zero = bytes.find('\0'); zero != std::string_view::npos) {
    bytes = bytes.substr(0, zero);
  }
  if (!QNUnicode::isValidUtf8(bytes)) return std::nullopt;
  return bytes;
}

QNBridgeHTTPExchange::Judgement QNBridgeHTTPExchange::judge(std::string_view block,
                                                            const Allowed& allowed,
                                                            HeadView& head) {
  const auto drop = [](const char* reason, const char* code) {
    return Judgement{.verdict = Verdict::Drop, .dropReason = reason, .dropCode = code};
  };
  // A zero byte would end the head early for a reader that treats it as text.
  if (block.find('\0') != std::string_view::npos) {
    return drop("header line not allowed", "header-line");
  }
  if (!QNUnicode::isValidUtf8(block)) return drop("header block not UTF-8", "header");
  switch (splitHeaderBlock(block, head)) {
    case HeadFault::None:
      break;
    case HeadFault::RequestLine:
      return drop("malformed request line", "request-line");
    case HeadFault::HeaderLine:
      return drop("header line not allowed", "header-line");
    case HeadFault::TooManyLines:
      return drop("too many header lines", "header-lines");
  }
  if (!isListed(allowed.methods, head.method)) return drop("method not allowed", "method");
  if (!isListed(allowed.paths, head.path)) return drop("path not served", "path");
  // Every Origin header counts, in whatever letter case: a request that
  // names one allowed origin and one that is not is refused.
  if (allowed.origins != nullptr) {
    for (const auto& [name, value] : head.headers) {
      if (QNText::equalsIgnoringASCIICase(name, "Origin") && !allowed.origins->allows(value)) {
        return drop("origin not on the allow-list", "origin");
      }
    }
  }
  // Header names are compared without regard to letter case. Two lengths
  // that differ, or a transfer coding, would let another reader of the same
  // bytes find a different end of the body.
  std::optional<int64_t> length;
  for (const auto& [name, value] : head.headers) {
    if (QNText::equalsIgnoringASCIICase(name, "Transfer-Encoding")) {
      return drop("Transfer-Encoding not supported", "transfer-encoding");
    }
    if (!QNText::equalsIgnoringASCIICase(name, "Content-Length")) continue;
    const int64_t announced = parseContentLength(value);
    if (length && *length != announced) return drop("conflicting Content-Length", "length");
    length = announced;
  }
  if (head.method == kMethodOptions) {
    // No body is read for a pre-flight, so one announced would be read as
    // the next request.
    if (length.value_or(0) != 0) return drop("pre-flight with a body", "length");
    return Judgement{.verdict = Verdict::Preflight};
  }
  if (!length || *length < kMinContentLength || *length > kMaxContentLength) {
    return drop("Content-Length missing or out of range", "length");
  }
  return Judgement{.verdict = Verdict::Call, .bodyLength = static_cast<size_t>(*length)};
}

std::string QNBridgeHTTPExchange::reasonPhrase(int32_t status) { return reasonText(status); }

void QNBridgeHTTPExchange::appendReply(int32_t status, std::string_view content, std::string& out) {
  // The headers every reply carries, in the order of their names, as the
  // general form below sorts them.
  out += "HTTP/1.1 ";
  appendDecimal(status, out);
  out += ' ';
  out += reasonText(status);
  out += "\r\nAccess-Control-Allow-Origin: *\r\nCache-Control: no-cache\r\nContent-Length: ";
  appendDecimal(static_cast<int64_t>(content.size()), out);
  out += "\r\nContent-Type: text/xml\r\nPragma: no-cache\r\nServer: MacNimbrel/1.1\r\n\r\n";
  out += content;
}

std::string QNBridgeHTTPExchange::httpReplyText(int32_t status,
                                                const std::map<std::string, std::string>& headers,
                                                const std::string& content) {
  if (headers.empty()) {
    std::string text;
    appendReply(status, content, text);
    return text;
  }
  std::map<std::string, std::string> all = headers;
  all["Content-Length"] = std::to_string(content.size());
  all["Content-Type"] = "text/xml";
  all["Server"] = "MacNimbrel/1.1";
  all["Pragma"] = "no-cache";
  all["Cache-Control"] = "no-cache";
  all["Access-Control-Allow-Origin"] = "*";

  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
  for (const auto& [name, value] : all) text.append(name).append(": ").append(value).append("\r\n");
  text += "\r\n";
  text += content;
  return text;
}

const std::string& QNBridgeHTTPExchange::preflightReply() {
  static const std::string kReply = httpReplyText(
      200,
      {{"Access-Control-Allow-Headers", "Origin, X-Requested-With, Content-Type, Accept"},
       {"Access-Control-Allow-Origin", "*"},
       {"Access-Control-Allow-Methods", "POST, OPTIONS"}},
      "");
  return kReply;
}
