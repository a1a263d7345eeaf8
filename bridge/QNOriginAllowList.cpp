/*
 * Reads the administrator's list of web origins and answers whether a request's Origin header is
 * on it. readFile opens and checks the file and hands its text to parse, which passes each entry
 * through canonicalOrigin and collects the results in a set. The lookups then compare a header's
 * value with those canonical strings. An absent set allows every origin, while a present but empty
 * one allows none, so the two must not be confused. Each refusal in readFile is logged and returns
 * nothing, which is distinct from the list that allows everything.
 */
#include "QNOriginAllowList.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "QNFiles.h"
#include "QNLog.h"
#include "QNSysCalls.h"
#include "QNText.h"
#include "QNUniqueFd.h"

namespace {

// Maps A to Z by hand, so the result does not depend on the process's locale and other bytes pass
// unchanged.
std::string lowered(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return result;
}

bool isHostCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

// A port written as decimal digits, 1 to 65535; nothing otherwise.
std::optional<int> readPort(std::string_view text) {
  // Five digits at most keep the sum within 99999, so the int cannot overflow before the range
  // check. Leading zeros count towards the five: "00080" reads as 80, "000080" is refused.
  if (text.empty() || text.size() > 5) return std::nullopt;
  int port = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

constexpr const char* kFormReason =
    "an origin is http:// or https://, a host and an optional :port, like "
    "https://portal.example.com";

bool isASCII(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

void logRefusal(const std::string& path, int line, const std::string& reason) {
  std::string text = "Origin allow-list " + path;
  if (line > 0) text += ", line " + std::to_string(line);
  text += ": " + reason + "; the service does not start";
  QNLog::write(QNLogPriority::Error, text,
               {{"CONFIG_FILE", path}, {"CONFIG_LINE", std::to_string(line)}});
}

}  // namespace

QNOriginAllowList QNOriginAllowList::everyOrigin() { return QNOriginAllowList(); }

std::optional<std::string> QNOriginAllowList::canonicalOrigin(std::string_view entry,
                                                              std::string* reason) {
  const auto fail = [reason](const char* why) -> std::optional<std::string> {
    if (reason != nullptr) *reason = why;
    return std::nullopt;
  };
  // Tested first so that an internationalised name gets this advice; the host check further down
  // would refuse it with a more general reason.
  if (!isASCII(entry))
    return fail("a host is written in its ASCII form (an internationalised name as xn--...)");
  const size_t separator = entry.find("://");
  if (separator == std::string_view::npos) return fail(kFormReason);
  const std::string scheme = lowered(entry.substr(0, separator));
  if (scheme != "http" && scheme != "https") return fail(kFormReason);
  const int defaultPort = scheme == "http" ? 80 : 443;

  const std::string_view authority = entry.substr(separator + 3);
  if (authority.find_first_of("/?#") != std::string_view::npos)
    return fail("an origin has no path or query, not even a final \"/\"");
  if (authority.find('@') != std::string_view::npos) return fail("an origin has no user name");

  std::string host;
  std::string_view portText;
  bool hasPort = false;
  // Brackets are handled apart because an IPv6 address contains colons itself, and the first colon
  // would otherwise be taken for the start of the port.
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("an IPv6 address is closed with \"]\"");
    const std::string address(authority.substr(1, close - 1));
    in6_addr bytes;
    char text[INET6_ADDRSTRLEN];
    // Converting to bytes and back gives one spelling per address: "0:0:0:0:0:0:0:1" becomes
    // "::1".
    if (::inet_pton(AF_INET6, address.c_str(), &bytes) != 1 ||
        ::inet_ntop(AF_INET6, &bytes, text, sizeof text) == nullptr) {
      return fail("the address in brackets is not an IPv6 address");
    }
    // The compressed form is the one browsers send.
    host = "[" + std::string(text) + "]";
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return fail(kFormReason);
      hasPort = true;
      portText = after.substr(1);
    }
  } else {
    const size_t colon = authority.find(':');
    const std::string_view name = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      hasPort = true;
      portText = authority.substr(colon + 1);
    }
    if (name.empty()) return fail("an origin names a host");
    // A final dot passes and is kept, so "a.example." and "a.example" are different entries.
    if (!std::all_of(name.begin(), name.end(), isHostCharacter) || name.front() == '.' ||
        name.find("..") != std::string_view::npos) {
      return fail("a host is a DNS name (letters, digits, \"-\", \".\") or an IP address");
    }
    host = lowered(name);
  }

  std::string origin = scheme + "://" + host;
  if (hasPort) {
    const std::optional<int> port = readPort(portText);
    if (!port) return fail("a port is a number from 1 to 65535");
    if (*port != defaultPort) origin += ":" + std::to_string(*port);
  }
  return origin;
}

std::variant<QNOriginAllowList, QNOriginAllowList::Error> QNOriginAllowList::parse(
    std::string_view text) {
  QNOriginAllowList list;
  // Makes the set present before any line is read. Without this, a file of comments alone would
  // yield a list that allows every origin.
  list._origins.emplace();
  int number = 0;
  // A final line feed opens no line of its own; a CR ending a line is not part of it.
  const auto isLineFeed = [](char32_t c) { return c == U'\n'; };
  for (std::string_view line : QNText::split(text, isLineFeed, QNText::EmptyLastPiece::Drop)) {
    ++number;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = QNText::trimmed(line.substr(0, line.find('#')), QNText::isBlank);
    if (line.empty()) continue;
    if (std::any_of(line.begin(), line.end(), [](char c) { return QNText::isBlank(c); }))
      return Error{number, "one origin per line, without blanks inside"};
    // This and "null" are caught before canonicalOrigin, which would refuse both for their form
    // without saying why they cannot be listed.
    if (line == "*")
      return Error{number, "\"*\" is not an origin; to allow every origin, remove the file"};
    if (lowered(line) == "null")
      return Error{number, "\"null\" cannot be allowed: any page can send it"};
    std::string reason;
    std::optional<std::string> origin = canonicalOrigin(line, &reason);
    if (!origin) return Error{number, reason};
    // Entries with the same canonical form collapse into one, so the count logged later can be
    // lower than the number of lines.
    list._origins->insert(std::move(*origin));
  }
  return list;
}

std::optional<QNOriginAllowList> QNOriginAllowList::readFile(const std::string& path) {
  // Non-blocking, so that a FIFO put there cannot hold the start.
  QNUniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) {
    // Kept at once, since building the message or logging may overwrite errno.
    const int error = errno;
    // Only a missing file means every origin. Other failures, such as EACCES, refuse, so an
    // unreadable list is not mistaken for none.
    if (error == ENOENT) {
      QNLog::write(QNLogPriority::Info,
                   "No origin allow-list at " + path + ": every web origin may use the bridge",
                   {{"CONFIG_FILE", path}});
      return everyOrigin();
    }
    logRefusal(path, 0, QNSysCalls::errorText(error));
    return std::nullopt;
  }
  // Asks the open descriptor, not the path, so the checks below concern the very file that is read
  // even if the path is replaced meanwhile.
  struct stat status;
  if (::fstat(fd.get(), &status) != 0) {
    logRefusal(path, 0, QNSysCalls::errorText(errno));
    return std::nullopt;
  }
  if (!S_ISREG(status.st_mode)) {
    logRefusal(path, 0, "not a regular file");
    return std::nullopt;
  }
  // The service runs as root; the second owner only lets tests run unprivileged.
  if (status.st_uid != 0 && status.st_uid != ::geteuid()) {
    logRefusal(path, 0, "must be owned by root");
    return std::nullopt;
  }
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    logRefusal(path, 0, "must not be writable by group or others");
    return std::nullopt;
  }
  if (status.st_size > static_cast<off_t>(kMaxFileSize)) {
    logRefusal(path, 0, "larger than " + std::to_string(kMaxFileSize) + " bytes");
    return std::nullopt;
  }

  // The limit is passed again because the file may have grown since its size was checked.
  const QNFiles::ReadOutcome read = QNFiles::readToEnd(fd.get(), kMaxFileSize);
  if (!read.content) {
    logRefusal(path, 0,
               read.error == EFBIG ? "larger than " + std::to_string(kMaxFileSize) + " bytes"
                                   : QNSysCalls::errorText(read.error));
    return std::nullopt;
  }
  const std::string& text = *read.content;

  auto parsed = parse(text);
  if (const Error* error = std::get_if<Error>(&parsed)) {
    logRefusal(path, error->line, error->reason);
    return std::nullopt;
  }
  QNOriginAllowList& list = std::get<QNOriginAllowList>(parsed);
  const std::string count = std::to_string(list._origins->size());
  QNLog::write(QNLogPriority::Info,
               "Origin allow-list " + path + ": " + count + " web origins may use the bridge",
               {{"CONFIG_FILE", path}, {"ALLOWED_ORIGINS", count}});
  // The move is written out because list is a reference into parsed, which a plain return would
  // copy.
  return std::move(list);
}

bool QNOriginAllowList::allows(std::string_view origin) const {
  if (!_origins) return true;
  // The value is not canonicalised: apart from the trimming it must equal a stored origin byte for
  // byte.
  return _origins->contains(std::string(QNText::trimmed(origin, QNText::isBlank)));
}

bool QNOriginAllowList::allowsRequestWithHeaders(
    const std::map<std::string, std::string>& headers) const {
  if (!_origins) return true;
  // The map's keys are case-sensitive, so "Origin" and "origin" can both be present; a find would
  // see one of them, while this loop requires each to be allowed.
  for (const auto& [name, value] : headers) {
    if (lowered(name) == "origin" && !allows(value)) return false;
  }
  return true;
}
