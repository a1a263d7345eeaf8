// The HTTP side of one bridge request, without a connection: what a header
// block asks for, the text of a body, and the bytes of a reply.
//
// A header block is judged before its bytes are taken from the connection,
// so that the body it announces can come with it in the same receive, and
// so that a block that is refused leaves what follows it in the connection.
// Everything here is a pure function of its arguments; the one view a
// judgement fills is the caller's, and reused across requests.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class QNOriginAllowList;

// The header block of one request as read from the connection.
struct QNHTTPRequestHead {
  std::string method;
  std::string path;
  // Names exactly as received; a later header of the same spelling replaces
  // an earlier. The bridge itself looks names up without regard to case.
  std::map<std::string, std::string> headers;
};

// Time limits of the exchange; tests shorten them.
struct QNBridgeTimeouts {
  // Silence allowed while a header block is awaited (also between requests).
  static constexpr std::chrono::milliseconds kHeaderIdle{60000};
  // Silence allowed while the rest of an announced body is awaited. Browsers
  // and curl legitimately send a body in a later segment than its header.
  static constexpr std::chrono::milliseconds kBodyIdle{5000};
  // Time allowed for one whole request once its first byte has come. Pages
  // send a request in one or two segments; this only ends trickling clients.
  static constexpr std::chrono::milliseconds kRequest{30000};
  // The longest a reply may make no progress before its connection ends.
  static constexpr std::chrono::milliseconds kReplyStall{10000};

  std::chrono::milliseconds headerIdle = kHeaderIdle;
  std::chrono::milliseconds bodyIdle = kBodyIdle;
  std::chrono::milliseconds request = kRequest;
  std::chrono::milliseconds replyStall = kReplyStall;
};

class QNBridgeHTTPExchange {
 public:
  static constexpr std::string_view kHeaderTerminator = "\r\n\r\n";
  // The only request path answered, and the only methods.
  static constexpr const char* kPath = "/vpn";
  static constexpr const char* kMethodPost = "POST";
  static constexpr const char* kMethodOptions = "OPTIONS";
  // Announced body sizes accepted, inclusive.
  static constexpr int64_t kMinContentLength = 1;
  static constexpr int64_t kMaxContentLength = 65536;
  // A header block that reaches this many bytes without its terminator ends
  // the connection.
  static constexpr size_t kMaxHeaderBlockSize = 65536;
  // Header lines a request may have. Browsers send about twenty; the bound
  // keeps what one header block costs to judge near its own size.
  static constexpr size_t kMaxHeaderLines = 256;
  // Every body must begin with exactly this.
  static constexpr std::string_view kXMLDeclarationPrefix = "<?xml version=\"1.0\"";

  // A header block split into views of its text, every header in the order
  // received (the last of a name counts).
  struct HeadView {
    std::string_view method;
    std::string_view path;
    std::vector<std::pair<std::string_view, std::string_view>> headers;
  };
  // What a header block asks for.
  enum class Verdict { Drop, Preflight, Call };
  struct Judgement {
    Verdict verdict = Verdict::Drop;
    // The body to take with the block (a call's announced length).
    size_t bodyLength = 0;
    // Why a dropped request is dropped: a fixed text for the log line, and
    // its short name for the journal.
    const char* dropReason = "";
    const char* dropCode = "";
  };
  // What an endpoint answers.
  struct Allowed {
    std::span<const std::string> methods;
    std::span<const std::string> paths;
    // Null: every origin.
    const QNOriginAllowList* origins = nullptr;
  };
  // Judges a header block (the bytes through its terminator) into `head`:
  // its form, method, path and origin, and the headers that frame its body.
  [[nodiscard]] static Judgement judge(std::string_view block, const Allowed& allowed,
                                       HeadView& head);

  // Splits a header block (up to and including its "\r\n\r\n") into method,
  // path and headers. Lines end at LF (a CR before it is dropped); the
  // request line splits into words at white space (tab and the space
  // separators). Nothing when the request line has fewer than two words, the
  // block is not UTF-8 or holds a zero byte, or a header line is not what
  // HTTP allows: no colon, a name that is not a token (white space before
  // the colon included), a folded line, a lone CR, or an empty line before
  // the block's end.
  [[nodiscard]] static std::optional<QNHTTPRequestHead> parseHeaderBlock(std::string_view block);
  // The decimal value of a Content-Length text: leading white space skipped,
  // optional sign, digits, the rest ignored; 0 without digits (clamped to the
  // 64-bit range).
  [[nodiscard]] static int64_t parseContentLength(std::string_view value);
  // A received body as text, the way a buffer hands it out: cut at the first
  // zero byte; nothing when the rest is not UTF-8.
  [[nodiscard]] static std::optional<std::string_view> bodyText(std::string_view bytes);

  // The exact bytes of a reply.
  [[nodiscard]] static std::string httpReplyText(int32_t status,
                                                 const std::map<std::string, std::string>& headers,
                                                 const std::string& content);
  // Appends what httpReplyText() gives without extra headers.
  static void appendReply(int32_t status, std::string_view content, std::string& out);
  // The reply to every accepted pre-flight.
  [[nodiscard]] static const std::string& preflightReply();
  // The reason phrase of a status ("OK" for 200); "Unknown" outside the table.
  [[nodiscard]] static std::string reasonPhrase(int32_t status);

 private:
  enum class HeadFault { None, RequestLine, HeaderLine, TooManyLines };
  [[nodiscard]] static HeadFault splitHeaderBlock(std::string_view text, HeadView& into);
};
