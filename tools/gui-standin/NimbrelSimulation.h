// The simulated VPN behind the GUI stand-in: what the desktop application would
// do with each "serviceCmd" command the service relays from a web page.
//
// States: disconnected → connecting → connected, connected ⇄ suspended, and
// back to disconnected from any of them. A connection becomes connected once
// `connectDelay` has passed after the connect command; the connection timer
// counts only connected time (it stands still while suspended) and restarts
// with each new connection; traffic flows only while connected, at rates that
// vary smoothly with time, and the totals are the rates summed up.
//
// A connection made with a security token is bound to it: disconnect and
// suspend must present the same token. A connection made without one accepts
// any token.
//
// Time is passed in by the caller, so tests can drive the clock. Thread-safe:
// one mutex guards all state; commands may arrive from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "QNThreadAnnotations.h"

class NimbrelSimulation {
 public:
  using Clock = std::chrono::steady_clock;

  enum class State { Disconnected, Connecting, Connected, Suspended };

  struct Options {
    // How long a connection stays in the connecting state.
    std::chrono::milliseconds connectDelay{1500};
    // The answer to "clientVersion": "<short version>,<bundle version>".
    std::string version = "0.0.0,0";
  };

  explicit NimbrelSimulation(Options options);

  // Whether `content` is a command this application carries out: an object
  // whose "command" is one of the names of the command set.
  [[nodiscard]] static bool isKnownCommand(const nlohmann::json& content);

  // Carries out one command at time `now` and returns the reply content
  // ({"result": ...} or, for clientVersion, {"version": ...}); nothing for a
  // command that isKnownCommand() refuses.
  [[nodiscard]] std::optional<nlohmann::json> perform(const nlohmann::json& content,
                                                      Clock::time_point now) EXCLUDES(_mutex);

  [[nodiscard]] static const char* stateName(State state);
  // "HH:MM:SS" (hours keep counting past 99).
  [[nodiscard]] static std::string displayableTime(long long seconds);

 private:
  // Moves time forward to `now`: finishes a connect whose delay is over, adds
  // connected time and traffic.
  void advance(Clock::time_point now) REQUIRES(_mutex);
  [[nodiscard]] bool tokenMatches(const std::string& token) const REQUIRES(_mutex);
  void startConnecting(const std::optional<std::string>& token, Clock::time_point now)
      REQUIRES(_mutex);
  [[nodiscard]] std::pair<long long, long long> ratesAt(Clock::time_point now) const
      REQUIRES(_mutex);
  // Connected or suspended: a connection that has been made.
  [[nodiscard]] bool hasConnection() const REQUIRES(_mutex);
  // Whole seconds of connected time, 0 without a connection.
  [[nodiscard]] long long connectedSeconds() const REQUIRES(_mutex);

  const Options _options;
  mutable QNMutex _mutex;  // guards everything below
  State _state GUARDED_BY(_mutex) = State::Disconnected;
  Clock::time_point _connectingSince GUARDED_BY(_mutex);
  Clock::time_point _lastAdvance GUARDED_BY(_mutex);
  Clock::time_point _connectedOrigin GUARDED_BY(_mutex);  // start of the rate curve
  std::chrono::milliseconds _connectedTime GUARDED_BY(_mutex){0};
  double _totalIn GUARDED_BY(_mutex) = 0;
  double _totalOut GUARDED_BY(_mutex) = 0;
  std::optional<std::string> _token GUARDED_BY(_mutex);  // the connection's token, if any
};
