#include "NimbrelSimulation.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <string_view>

#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::json;

constexpr std::array<std::string_view, 12> kCommands = {
    "clientVersion", "authorize",    "connect", "connectWithToken", "disconnect",
    "suspend",       "resume",       "state",   "connectionTime",   "connectionTimeDisplayable",
    "trafficRates",  "trafficTotals"};

// Tokens the simulated VPN server hands out: 8 to 256 characters of a
// URL-safe alphabet.
constexpr size_t kMinTokenLength = 8;
constexpr size_t kMaxTokenLength = 256;

std::string stringOf(const json& content, const char* key) {
  const auto it = content.find(key);
  return it != content.end() && it->is_string() ? it->get<std::string>() : std::string();
}

long long numberOf(const json& content, const char* key) {
  const auto it = content.find(key);
  return it != content.end() && it->is_number_integer() ? it->get<long long>() : 0;
}

bool isValidPort(long long port) { return port >= 1 && port <= 65535; }

// A host name of letters, digits, "-" and "." (which also covers IPv4 literals).
bool isValidHost(const std::string& host) {
  if (host.empty() || host.size() > 253 || host.front() == '.' || host.front() == '-') return false;
  for (const char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Servers under the reserved ".invalid" name never authorize, so a page can
// try the refusal path.
bool isRefusedHost(const std::string& host) {
  constexpr std::string_view kRefused = ".invalid";
  return host.size() >= kRefused.size() &&
         std::string_view(host).substr(host.size() - kRefused.size()) == kRefused;
}

bool isValidToken(const std::string& token) {
  if (token.size() < kMinTokenLength || token.size() > kMaxTokenLength) return false;
  for (const char c : token) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.' || c == '~' || c == '+' || c == '/' ||
                    c == '=';
    if (!ok) return false;
  }
  return true;
}

bool acceptsServer(const json& content) {
  const std::string server = stringOf(content, "server");
  return isValidHost(server) && isValidPort(numberOf(content, "port")) &&
         isValidPort(numberOf(content, "webPort"));
}

std::string pairText(long long a, long long b) {
  return std::to_string(a) + "," + std::to_string(b);
}

}  // namespace

NimbrelSimulation::NimbrelSimulation(Options options) : _options(std::move(options)) {}

bool NimbrelSimulation::isKnownCommand(const json& content) {
  if (!content.is_object()) return false;
  const auto it = content.find("command");
  if (it == content.end() || !it->is_string()) return false;
  const auto& name = it->get_ref<const std::string&>();
  for (const auto command : kCommands) {
    if (name == command) return true;
  }
  return false;
}

const char* NimbrelSimulation::stateName(State state) {
  switch (state) {
    case State::Disconnected:
      return "disconnected";
    case State::Connecting:
      return "connecting";
    case State::Connected:
      return "connected";
    case State::Suspended:
      return "suspended";
  }
  return "disconnected";
}

std::string NimbrelSimulation::displayableTime(long long seconds) {
  if (seconds < 0) seconds = 0;
  char text[32];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", seconds / 3600, (seconds / 60) % 60,
                seconds % 60);
  return text;
}

std::pair<long long, long long> NimbrelSimulation::ratesAt(Clock::time_point now) const {
  if (_state != State::Connected) return {0, 0};
  const double t = std::chrono::duration<double>(now - _connectedOrigin).count();
  const double in = 48000.0 + 21000.0 * std::sin(t / 3.0) + 6000.0 * std::sin(t * 1.7);
  const double out = 9000.0 + 4000.0 * std::sin(t / 2.3 + 1.0);
  return {static_cast<long long>(in), static_cast<long long>(out)};
}

void NimbrelSimulation::advance(Clock::time_point now) {
  if (now < _lastAdvance) now = _lastAdvance;
  if (_state == State::Connecting && now - _connectingSince >= _options.connectDelay) {
    _state = State::Connected;
    _lastAdvance = _connectingSince + _options.connectDelay;
    _connectedOrigin = _lastAdvance;
  }
  if (_state == State::Connected) {
    const auto elapsed = now - _lastAdvance;
    const double seconds = std::chrono::duration<double>(elapsed).count();
    const auto [in, out] = ratesAt(now);
    _totalIn += static_cast<double>(in) * seconds;
    _totalOut += static_cast<double>(out) * seconds;
    _connectedTime += std::chrono::duration_cast<std::chrono::milliseconds>(elapsed);
  }
  _lastAdvance = now;
}

bool NimbrelSimulation::tokenMatches(const std::string& token) const {
  return !_token || *_token == token;
}

void NimbrelSimulation::startConnecting(const std::optional<std::string>& token,
                                        Clock::time_point now) {
  _state = State::Connecting;
  _connectingSince = now;
  _lastAdvance = now;
  _connectedTime = std::chrono::milliseconds(0);
  _totalIn = 0;
  _totalOut = 0;
  _token = token;
}

std::optional<json> NimbrelSimulation::perform(const json& content, Clock::time_point now) {
  if (!isKnownCommand(content)) return std::nullopt;
  const std::string command = content["command"].get<std::string>();

  QNMutexLock lock(_mutex);
  advance(now);
  const auto result = [](json value) { return json{{"result", std::move(value)}}; };

  if (command == "clientVersion") return json{{"version", _options.version}};
  if (command == "authorize") {
    return result(acceptsServer(content) && !isRefusedHost(stringOf(content, "server")));
  }
  if (command == "connect" || command == "connectWithToken") {
    if (!acceptsServer(content) || isRefusedHost(stringOf(content, "server")))
      return result("invalid server");
    std::optional<std::string> token;
    if (command == "connectWithToken") {
      token = stringOf(content, "securityToken");
      if (!isValidToken(*token)) return result("invalid token");
    }
    if (_state == State::Disconnected) startConnecting(token, now);
    return result(stateName(_state));
  }
  if (command == "disconnect") {
    if (!tokenMatches(stringOf(content, "securityToken"))) return result("invalid token");
    _state = State::Disconnected;
    _token.reset();
    _connectedTime = std::chrono::milliseconds(0);
    _totalIn = 0;
    _totalOut = 0;
    return result(stateName(_state));
  }
  if (command == "suspend") {
    if (!tokenMatches(stringOf(content, "securityToken"))) return result("invalid token");
    if (_state == State::Connected) _state = State::Suspended;
    return result(stateName(_state));
  }
  if (command == "resume") {
    if (_state == State::Suspended) {
      _state = State::Connected;
      _lastAdvance = now;
    }
    return result(stateName(_state));
  }
  if (command == "state") return result(stateName(_state));

  const bool hasConnection = _state == State::Connected || _state == State::Suspended;
  const long long seconds =
      hasConnection ? std::chrono::duration_cast<std::chrono::seconds>(_connectedTime).count() : 0;
  if (command == "connectionTime") return result(seconds);
  if (command == "connectionTimeDisplayable")
    return result(hasConnection ? displayableTime(seconds) : "");
  if (command == "trafficRates") {
    const auto [in, out] = ratesAt(now);
    return result(pairText(in, out));
  }
  // trafficTotals
  return result(pairText(static_cast<long long>(_totalIn), static_cast<long long>(_totalOut)));
}
