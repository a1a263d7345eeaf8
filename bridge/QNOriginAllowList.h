// The administrator's list of the web origins that may drive the VPN through
// the bridge. Without the file every origin may, as browsers allow it; with
// it, a request or pre-flight whose Origin header names an origin that is not
// listed is refused like any other refused request (the connection is closed
// without a reply). Requests without an Origin header (local programs, which
// could leave it out anyway) are not affected.
//
// The file, /etc/kelvane/allowed-origins, is read once when the service
// starts. Its syntax:
//
//   # The pages of our intranet portal may control the VPN.
//   https://portal.example.com
//   https://vpn.example.com:8443     # a port other than the scheme's own
//   http://127.0.0.1:8086
//
// - One origin per line: "http://" or "https://", a host, and optionally ":"
//   and a port from 1 to 65535; no path (not even a final "/"), no query, no
//   user name. That is the form a browser sends, so an entry matches exactly
//   the pages served from it.
// - The host is a DNS name (letters, digits, "-" and "."; an internationalised
//   name in its ASCII "xn--" form), an IPv4 address, or an IPv6 address in
//   brackets as browsers write it ("[::1]"). Scheme and host may be written in
//   any letter case; the scheme's own port (80 for http, 443 for https) may be
//   written or left out.
// - "#" starts a comment that runs to the end of the line; blank lines and
//   blanks around an entry are ignored.
// - "*" and "null" are not accepted: to allow every origin, remove the file;
//   "null" is what any page can make itself look like (a sandboxed frame).
// - A file without any entry allows no web origin at all: only local programs
//   that send no Origin header are served.
// - The file must be owned by root and writable by nobody else, since it
//   decides which pages may start VPN connections.
//
// Any line that does not fit, or a file that cannot be read, stops the
// service from starting, with a log line naming the file, the line and what
// is wrong, rather than serving every origin unnoticed.
//
// Immutable once made; shared by both bridge servers and all their
// connection threads without a lock.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

class QNOriginAllowList {
 public:
  static constexpr const char* kPath = "/etc/kelvane/allowed-origins";
  // A larger file is refused: a list of origins is a few lines.
  static constexpr size_t kMaxFileSize = 1 << 20;

  // Why a text is not a list: the 1-based line and a sentence saying what is
  // wrong with it (0 for the file as a whole).
  struct Error {
    int line = 0;
    std::string reason;
    bool operator==(const Error&) const = default;
  };

  // A list that allows every origin, as when there is no file.
  [[nodiscard]] static QNOriginAllowList everyOrigin();
  // The entries of a file's text.
  [[nodiscard]] static std::variant<QNOriginAllowList, Error> parse(std::string_view text);
  // The list in the file at `path`: every origin when there is no file;
  // nothing when it cannot be read, is unsafe or does not parse, after an
  // error line in the log that names the file and the line.
  [[nodiscard]] static std::optional<QNOriginAllowList> readFile(const std::string& path);

  // The canonical form of one entry ("https://a.example" for
  // "HTTPS://A.Example:443"); nothing, with `reason` set, when it is none.
  [[nodiscard]] static std::optional<std::string> canonicalOrigin(std::string_view entry,
                                                                  std::string* reason);

  [[nodiscard]] bool allowsEveryOrigin() const { return !_origins.has_value(); }
  // Whether an Origin header's value (blanks around it ignored) is allowed.
  [[nodiscard]] bool allows(std::string_view origin) const;
  // Whether a request with these headers may be served: true unless a
  // header named Origin, in any letter case, names an origin not allowed.
  [[nodiscard]] bool allowsRequestWithHeaders(
      const std::map<std::string, std::string>& headers) const;
  // The listed origins, canonical; empty when every origin is allowed.
  [[nodiscard]] std::set<std::string> origins() const {
    return _origins.value_or(std::set<std::string>{});
  }

 private:
  QNOriginAllowList() = default;
  std::optional<std::set<std::string>> _origins;  // nothing: every origin
};
