/*
 * Plays a VPN client's connection from JSON commands and a clock value handed in by the caller,
 * without opening any connection here. A command is looked up by name, then, under the mutex,
 * advance() brings state, connected time and totals up to the given time before the answer is
 * made. Nothing moves between commands: a connection whose delay has passed becomes connected when
 * the next command arrives. A token given on connecting stays bound until disconnect, and suspend
 * and disconnect must match it.
 */
#include "NimbrelSimulation.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::json;

// A new command needs a value here, a name in kCommands with the array size raised, and a case in
// perform(). An array larger than its list would end in empty names mapped to the first value,
// ClientVersion.
enum class Command {
  ClientVersion,
  Authorize,
  Connect,
  ConnectWithToken,
  Disconnect,
  Suspend,
  Resume,
  State,
  ConnectionTime,
  ConnectionTimeDisplayable,
  TrafficRates,
  TrafficTotals,
};

// What the page polls for comes first.
constexpr std::array<std::pair<std::string_view, Command>, 12> kCommands = {{
    {"state", Command::State},
    {"trafficRates", Command::TrafficRates},
    {"trafficTotals", Command::TrafficTotals},
    {"connectionTime", Command::ConnectionTime},
    {"connectionTimeDisplayable", Command::ConnectionTimeDisplayable},
    {"clientVersion", Command::ClientVersion},
    {"authorize", Command::Authorize},
    {"connect", Command::Connect},
    {"connectWithToken", Command::ConnectWithToken},
    {"disconnect", Command::Disconnect},
    {"suspend", Command::Suspend},
    {"resume", Command::Resume},
}};

// The command `content` names: an object whose "command" is one of the names
// of the command set.
std::optional<Command> commandOf(const json& content) {
  if (!content.is_object()) return std::nullopt;
  const auto it = content.find("command");
  if (it == content.end() || !it->is_string()) return std::nullopt;
  // The view points into `content`, which outlives this lookup. Names match exactly, so "State" is
  // unknown.
  const std::string_view name = it->get_ref<const std::string&>();
  for (const auto& [known, command] : kCommands) {
    if (name == known) return command;
  }
  return std::nullopt;
}

// {"result": value}, built as an object at once: a brace list would first
// build an array of pairs and then look whether it can be an object.
json result(json value) {
  json reply(json::value_t::object);
  reply.get_ref<json::object_t&>().emplace("result", std::move(value));
  return reply;
}

// Tokens the simulated VPN server hands out: 8 to 256 characters of a
// URL-safe alphabet.
constexpr size_t kMinTokenLength = 8;
constexpr size_t kMaxTokenLength = 256;

// A missing key and a value of another type both read as "", which the host and token checks
// refuse.
std::string stringOf(const json& content, const char* key) {
  const auto it = content.find(key);
  return it != content.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a JSON integer counts: "443" as a string and a missing key both give 0, which is not a
// valid port.
long long numberOf(const json& content, const char* key) {
  const auto it = content.find(key);
  return it != content.end() && it->is_number_integer() ? it->get<long long>() : 0;
}

bool isValidPort(long long port) { return port >= 1 && port <= 65535; }

// A host name of letters, digits, "-" and "." (which also covers IPv4 literals).
bool isValidHost(const std::string& host) {
  // The empty test comes first because front() needs a character. 253 is the longest a DNS name
  // can be in text form.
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
  // The size is compared first, as the subtraction would wrap for a shorter host. For
  // "vpn.example.invalid", 19 - 8 = 11, and the text from index 11 is ".invalid".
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

// Checks form only; perform() tests for refused hosts separately. Both ports are required.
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

// Uses the same lookup as perform(), so the two agree on what is known, and needs no lock because
// it reads no member.
bool NimbrelSimulation::isKnownCommand(const json& content) {
  return commandOf(content).has_value();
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

// Hours are not wrapped at a day: 3661 gives "01:01:01" and 360000 gives "100:00:00".
std::string NimbrelSimulation::displayableTime(long long seconds) {
  if (seconds < 0) seconds = 0;
  char text[32];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", seconds / 3600, (seconds / 60) % 60,
                seconds % 60);
  return text;
}

// A pure function of the time since the connection came up, so equal times give equal rates. The
// sine terms keep the incoming rate within 21000 to 75000 and the outgoing one within 5000 to
// 13000, never negative.
std::pair<long long, long long> NimbrelSimulation::ratesAt(Clock::time_point now) const {
  if (_state != State::Connected) return {0, 0};
  const double t = std::chrono::duration<double>(now - _connectedOrigin).count();
  const double in = 48000.0 + 21000.0 * std::sin(t / 3.0) + 6000.0 * std::sin(t * 1.7);
  const double out = 9000.0 + 4000.0 * std::sin(t / 2.3 + 1.0);
  return {static_cast<long long>(in), static_cast<long long>(out)};
}

// Must run with the mutex held. An earlier `now` is raised to the last one, so elapsed time cannot
// be negative.
void NimbrelSimulation::advance(Clock::time_point now) {
  if (now < _lastAdvance) now = _lastAdvance;
  if (_state == State::Connecting && now - _connectingSince >= _options.connectDelay) {
    _state = State::Connected;
    // The connection counts from the moment the delay ended, not from this call. With a 200 ms
    // delay and the next command after 500 ms, the block below adds 300 ms.
    _lastAdvance = _connectingSince + _options.connectDelay;
    _connectedOrigin = _lastAdvance;
  }
  if (_state == State::Connected) {
    const auto elapsed = now - _lastAdvance;
    const double seconds = std::chrono::duration<double>(elapsed).count();
    // The rate at the end of the step stands for the whole step, so the totals depend on how often
    // commands arrive.
    const auto [in, out] = ratesAt(now);
    _totalIn += static_cast<double>(in) * seconds;
    _totalOut += static_cast<double>(out) * seconds;
    _connectedTime += std::chrono::duration_cast<std::chrono::milliseconds>(elapsed);
  }
  // Moved on in every state, so time spent disconnected or suspended is not added later.
  _lastAdvance = now;
}

// A suspended connection still exists: its time stays readable but stops growing.
bool NimbrelSimulation::hasConnection() const {
  return _state == State::Connected || _state == State::Suspended;
}

long long NimbrelSimulation::connectedSeconds() const {
  if (!hasConnection()) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(_connectedTime).count();
}

// Without a bound token anything matches, an empty string included.
bool NimbrelSimulation::tokenMatches(const std::string& token) const {
  return !_token || *_token == token;
}

// Counters start from zero here, and a plain connect passes an empty optional, which leaves the
// connection unbound.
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
  const std::optional<Command> command = commandOf(content);
  if (!command) return std::nullopt;

  // Held until the answer is built, so state, time and totals in it belong together.
  QNMutexLock lock(_mutex);
  advance(now);

  switch (*command) {
    case Command::ClientVersion: {
      json reply(json::value_t::object);
      reply.get_ref<json::object_t&>().emplace("version", _options.version);
      return reply;
    }
    case Command::Authorize:
      return result(acceptsServer(content) && !isRefusedHost(stringOf(content, "server")));
    case Command::Connect:
    case Command::ConnectWithToken: {
      // Checked in every state, so a bad server is refused even while a connection is up.
      if (!acceptsServer(content) || isRefusedHost(stringOf(content, "server")))
        return result("invalid server");
      std::optional<std::string> token;
      if (*command == Command::ConnectWithToken) {
        token = stringOf(content, "securityToken");
        // Tested before startConnecting(), so a refused token leaves the state and any bound token
        // as they were.
        if (!isValidToken(*token)) return result("invalid token");
      }
      // In any other state the running connection and its token are kept, and the answer is the
      // present state.
      if (_state == State::Disconnected) startConnecting(token, now);
      return result(stateName(_state));
    }
    case Command::Disconnect:
      if (!tokenMatches(stringOf(content, "securityToken"))) return result("invalid token");
      _state = State::Disconnected;
      _token.reset();
      _connectedTime = std::chrono::milliseconds(0);
      _totalIn = 0;
      _totalOut = 0;
      return result(stateName(_state));
    case Command::Suspend:
      if (!tokenMatches(stringOf(content, "securityToken"))) return result("invalid token");
      // While still connecting this changes nothing, and the answer is "connecting".
      if (_state == State::Connected) _state = State::Suspended;
      return result(stateName(_state));
    case Command::Resume:
      if (_state == State::Suspended) {
        _state = State::Connected;
        _lastAdvance = now;
      }
      return result(stateName(_state));
    case Command::State:
      return result(stateName(_state));
    case Command::ConnectionTime:
      return result(connectedSeconds());
    case Command::ConnectionTimeDisplayable:
      // No connection gives an empty text, while one that has just come up gives "00:00:00".
      return result(hasConnection() ? displayableTime(connectedSeconds()) : "");
    case Command::TrafficRates: {
      const auto [in, out] = ratesAt(now);
      return result(pairText(in, out));
    }
    case Command::TrafficTotals:
      // The totals are kept as fractions and cut to whole numbers only for the answer, so small
      // steps still add up.
      return result(pairText(static_cast<long long>(_totalIn), static_cast<long long>(_totalOut)));
  }
  return std::nullopt;
}
