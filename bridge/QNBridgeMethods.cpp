#include "QNBridgeMethods.h"

#include <climits>
#include <functional>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "QNConnectionPoller.h"
#include "QNGUILauncher.h"
#include "QNLog.h"
#include "QNLumetraIPC.h"
#include "QNPlatform.h"
#include "QNText.h"
#include "QNUnicode.h"

namespace {

constexpr const char* kServiceCommand = "serviceCmd";

// Relayed calls without an answer: a page can ask again and again while the
// GUI application is slow or gone.
QNLogLimit gUnansweredCallLines("No answer from the GUI application");
// Relayed calls beyond the bound of those that may wait: any local program
// can cause them at will.
QNLogLimit gBusyWaitLines("Too many calls waiting for the GUI application");
constexpr int64_t kMinPort = 1;
constexpr int64_t kMaxPort = 65535;
constexpr size_t kMaxTokenLength = 256;  // UTF-16 code units

// A string parameter, or "" for an integer one (which no string check accepts).
std::string stringParam(const std::vector<QNXMLRPCValue>& params, size_t index) {
  if (index >= params.size()) return {};
  if (const auto* text = std::get_if<std::string>(&params[index])) return *text;
  return {};
}

// An integer parameter; a string one is read as a decimal integer (leading
// white space, optional sign, digits up to the first other character, 0
// without digits, clamped to 64 bits).
int64_t integerParam(const std::vector<QNXMLRPCValue>& params, size_t index) {
  if (index >= params.size()) return 0;
  if (const auto* number = std::get_if<int32_t>(&params[index])) return *number;
  return QNText::leadingInteger<int64_t>(std::get<std::string>(params[index]));
}

size_t utf16Length(const std::string& text) {
  const auto units = QNUnicode::toUtf16(text);
  return units ? units->size() : text.size();
}

bool validPort(int64_t port) { return port >= kMinPort && port <= kMaxPort; }

bool validServerCall(const std::string& server, int64_t port, int64_t webPort) {
  return validPort(port) && validPort(webPort) && !server.empty();
}

// A string of the page's that could not be a token is not passed on.
std::string acceptedToken(const std::string& secToken) {
  return utf16Length(secToken) <= kMaxTokenLength ? secToken : std::string();
}

}  // namespace

struct QNBridgeMethods::Relay {
  // Its "command" is one of the bridge's own method names, never the page's text.
  nlohmann::json content;
  Reading reading;
  // The value when the GUI application cannot answer.
  QNXMLRPCValue fallback;
};

// A command relayed without waiting: the endpoint's reply table holds it
// until the answer comes or its caller gives up.
class QNBridgeMethods::RelayedCommand final : public QNBridgeMethods::Relayed,
                                              public std::enable_shared_from_this<RelayedCommand> {
 public:
  RelayedCommand(std::shared_ptr<QNLumetraIPC> ipc, Relay relay, Finish finish)
      : _ipc(std::move(ipc)),
        _relay(std::move(relay)),
        _finish(std::move(finish)),
        _deadline(_ipc->replyDeadline()) {}

  [[nodiscard]] std::chrono::steady_clock::time_point deadline() const override {
    return _deadline;
  }
  void send() override {
    auto pending = _ipc->sendMessageToFirstClient(
        kServiceCommand, _relay.content,
        [self = shared_from_this()](const std::optional<nlohmann::json>& reply) {
          self->answered(reply);
        });
    if (!pending) {
      // Not sent (the application left a moment ago, or its connection is
      // failing): the call is over.
      unanswered(commandOf(_relay.content), "the GUI application is gone");
      Finish finish = std::move(_finish);
      finish(_relay.fallback);
      return;
    }
    QNMutexLock lock(_lock);
    _pending = pending;
  }
  [[nodiscard]] QNXMLRPCValue expire() override {
    std::shared_ptr<QNLumetraIPCReplyTable::Waiter> pending;
    {
      QNMutexLock lock(_lock);
      pending = _pending.lock();
    }
    if (_ipc->withdrawReply(pending)) unanswered(commandOf(_relay.content), "no answer in time");
    return _relay.fallback;
  }

 private:
  // On the thread that has the answer, or knows there is none.
  void answered(const std::optional<nlohmann::json>& reply) {
    // The time-out is expire()'s: none here means the connection ended.
    if (!reply && !_ipc->isShutdown()) {
      unanswered(commandOf(_relay.content), "the GUI application is gone");
    }
    Finish finish = std::move(_finish);
    finish(valueOf(_relay, reply));
  }

  // The call may outlive its methods (the endpoint's table holds it).
  const std::shared_ptr<QNLumetraIPC> _ipc;
  const Relay _relay;
  // Taken by the one thread that has the answer, or knows there is none.
  Finish _finish;
  const std::chrono::steady_clock::time_point _deadline;
  // The command in the table: a deadline that comes at once may look for
  // it while it is being sent.
  QNMutex _lock;
  std::weak_ptr<QNLumetraIPCReplyTable::Waiter> _pending GUARDED_BY(_lock);
};

QNBridgeMethods::QNBridgeMethods(std::shared_ptr<QNLumetraIPC> ipc,
                                 std::shared_ptr<QNSystemServices> system, QNGUILauncher& launcher,
                                 Connections connections)
    : _ipc(std::move(ipc)),
      _system(std::move(system)),
      _launcher(launcher),
      _connections(std::move(connections)) {}

std::optional<QNBridgeMethods::Plan> QNBridgeMethods::planOf(
    const std::string& name, const std::vector<QNXMLRPCValue>& params) {
  using Planner = std::function<Plan(QNBridgeMethods&, const std::vector<QNXMLRPCValue>&)>;
  const auto relay = [](const char* command, Reading reading, const char* fallback) {
    return Plan(Relay{{{"command", command}}, reading, std::string(fallback)});
  };
  static const std::unordered_map<std::string, Planner> kMethods = {
      {"clientOS", [](auto& s, const auto&) -> Plan { return s.clientOS(); }},
      {"clientVersion", [](auto& s, const auto&) -> Plan { return s.clientVersion(); }},
      {"authorize",
       [](auto&, const auto& p) -> Plan {
         if (p.size() < 3) return int32_t{0};
         return serverPlan("authorize", stringParam(p, 0), integerParam(p, 1), integerParam(p, 2),
                           Reading::Number, int32_t{0});
       }},
      {"connect",
       [](auto&, const auto& p) -> Plan {
         if (p.size() < 3) return std::string();
         return serverPlan("connect", stringParam(p, 0), integerParam(p, 1), integerParam(p, 2),
                           Reading::String, std::string());
       }},
      {"connectWithToken",
       [](auto&, const auto& p) -> Plan {
         if (p.size() < 4) return std::string();
         return tokenServerPlan(stringParam(p, 0), integerParam(p, 1), integerParam(p, 2),
                                stringParam(p, 3));
       }},
      {"disconnect",
       [](auto&, const auto& p) -> Plan { return tokenPlan("disconnect", stringParam(p, 0)); }},
      {"suspend",
       [](auto&, const auto& p) -> Plan { return tokenPlan("suspend", stringParam(p, 0)); }},
      {"resume", [relay](auto&, const auto&) { return relay("resume", Reading::Nothing, ""); }},
      {"state",
       [relay](auto&, const auto&) { return relay("state", Reading::String, "disconnected"); }},
      {"connectionTime",
       [](auto&, const auto&) -> Plan {
         return Relay{{{"command", "connectionTime"}}, Reading::Number, int32_t{0}};
       }},
      {"connectionTimeDisplayable",
       [relay](auto&, const auto&) {
         return relay("connectionTimeDisplayable", Reading::String, "");
       }},
      {"trafficRates",
       [relay](auto&, const auto&) { return relay("trafficRates", Reading::String, "0,0"); }},
      {"trafficTotals",
       [relay](auto&, const auto&) { return relay("trafficTotals", Reading::String, "0,0"); }},
  };
  const auto method = kMethods.find(name);
  if (method == kMethods.end()) return std::nullopt;
  return method->second(*this, params);
}

QNBridgeMethods::Plan QNBridgeMethods::serverPlan(const char* command, const std::string& server,
                                                  int64_t port, int64_t webPort, Reading reading,
                                                  QNXMLRPCValue fallback) {
  if (!validServerCall(server, port, webPort)) return fallback;
  return Relay{{{"command", command}, {"server", server}, {"port", port}, {"webPort", webPort}},
               reading,
               std::move(fallback)};
}

QNBridgeMethods::Plan QNBridgeMethods::tokenServerPlan(const std::string& server, int64_t port,
                                                       int64_t webPort,
                                                       const std::string& secToken) {
  const size_t tokenLength = utf16Length(secToken);
  if (tokenLength < 1 || tokenLength > kMaxTokenLength) return std::string();
  Plan plan = serverPlan("connectWithToken", server, port, webPort, Reading::String, std::string());
  if (auto* relay = std::get_if<Relay>(&plan)) relay->content["securityToken"] = secToken;
  return plan;
}

QNBridgeMethods::Plan QNBridgeMethods::tokenPlan(const char* command, const std::string& secToken) {
  // A token that could not be valid is not passed on; the command still is.
  return Relay{{{"command", command}, {"securityToken", acceptedToken(secToken)}},
               Reading::Nothing,
               std::string()};
}

std::optional<QNXMLRPCValue> QNBridgeMethods::performXMLMethod(
    const std::string& name, const std::vector<QNXMLRPCValue>& params) {
  std::optional<Plan> plan = planOf(name, params);
  if (!plan) return std::nullopt;
  QNXMLRPCValue result = perform(std::move(*plan));
  // The wait is over; the reply that follows may stall on its own terms.
  endGUIWaitOfCall();
  return result;
}

std::optional<QNBridgeMethods::Started> QNBridgeMethods::startXMLMethod(
    const std::string& name, const std::vector<QNXMLRPCValue>& params,
    const std::function<Finish()>& finisher) {
  std::optional<Plan> plan = planOf(name, params);
  if (!plan) return std::nullopt;
  auto* relay = std::get_if<Relay>(&*plan);
  // A launch is waited for here, and so is a command without a caller to
  // finish it.
  if (relay == nullptr || !finisher || !_ipc || _ipc->clientCount() == 0) {
    QNXMLRPCValue result = perform(std::move(*plan));
    endGUIWaitOfCall();
    return Started{.value = std::move(result), .relayed = nullptr};
  }
  if (!takeGUIWait(commandOf(relay->content))) {
    return Started{.value = std::move(relay->fallback), .relayed = nullptr};
  }
  auto relayed = std::make_shared<RelayedCommand>(_ipc, std::move(*relay), finisher());
  return Started{.value = std::nullopt, .relayed = std::move(relayed)};
}

QNXMLRPCValue QNBridgeMethods::perform(Plan plan) {
  if (auto* value = std::get_if<QNXMLRPCValue>(&plan)) return std::move(*value);
  const Relay& relay = std::get<Relay>(plan);
  if (!guiCheckWithLaunch(commandOf(relay.content))) return relay.fallback;
  return valueOf(relay, sendCommand(relay.content));
}

QNXMLRPCValue QNBridgeMethods::valueOf(const Relay& relay,
                                       const std::optional<nlohmann::json>& reply) {
  if (relay.reading == Reading::Nothing || !reply || !reply->is_object()) return relay.fallback;
  const auto value = reply->find("result");
  if (value == reply->end()) return relay.fallback;
  if (relay.reading == Reading::String) {
    if (!value->is_string()) return relay.fallback;
    return value->get<std::string>();
  }
  if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
  // Numbers beyond the 32-bit range are sent as the nearest limit rather
  // than wrapped into a different, plausible-looking value.
  if (value->is_number_unsigned()) {
    const uint64_t number = value->get<uint64_t>();
    return number > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(number);
  }
  if (value->is_number_integer()) {
    const int64_t number = value->get<int64_t>();
    if (number > INT32_MAX) return INT32_MAX;
    if (number < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(number);
  }
  if (value->is_number_float()) {
    const double number = value->get<double>();
    if (number >= static_cast<double>(INT32_MAX)) return INT32_MAX;
    if (number <= static_cast<double>(INT32_MIN)) return INT32_MIN;
    return static_cast<int32_t>(number);
  }
  return relay.fallback;
}

std::string_view QNBridgeMethods::commandOf(const nlohmann::json& content) {
  const auto named = content.find("command");
  return named != content.end() && named->is_string()
             ? std::string_view(named->get_ref<const std::string&>())
             : std::string_view();
}

void QNBridgeMethods::unanswered(std::string_view command, const char* why) {
  QNLog::write(gUnansweredCallLines, QNLogPriority::Warning,
               "No answer from the GUI application to " + std::string(command) + ": " + why,
               {{"XMLRPC_METHOD", std::string(command)}});
}

QNBridgeConnectionSlots::Slot* QNBridgeMethods::slotOfCall() const {
  return _connections.slots && _connections.slotOfCall ? _connections.slotOfCall() : nullptr;
}

bool QNBridgeMethods::mayWaitForGUI(std::string_view command) {
  if (!takeGUIWait(command)) return false;
  // The wait may be long: the connection pool serves the thread's other
  // connections elsewhere meanwhile.
  QNConnectionPoller::aboutToBlock();
  return true;
}

bool QNBridgeMethods::takeGUIWait(std::string_view command) {
  QNBridgeConnectionSlots::Slot* const slot = slotOfCall();
  if (slot == nullptr || _connections.slots->beginGUIWait(*slot)) return true;
  // The call is answered at once with what it gives when the GUI cannot
  // answer, and its connection stays one that may give way to a new one.
  const std::string endpoint = _connections.endpointText ? _connections.endpointText() : "";
  const std::optional<uint32_t> owner = slot->owner();
  const std::string uid = owner ? std::to_string(*owner) : std::string();
  QNLog::write(
      gBusyWaitLines, QNLogPriority::Warning,
      "Too many calls waiting for the GUI application on " + endpoint + ": " +
          std::string(command) + " for " +
          (owner ? "account " + uid : std::string("an unknown account")) +
          " answered with its default",
      {{"ENDPOINT", endpoint}, {"XMLRPC_METHOD", std::string(command)}, {"PEER_UID", uid}});
  return false;
}

void QNBridgeMethods::endGUIWaitOfCall() {
  if (QNBridgeConnectionSlots::Slot* const slot = slotOfCall()) endGUIWait(*slot);
}

void QNBridgeMethods::endGUIWait(QNBridgeConnectionSlots::Slot& slot) {
  if (_connections.slots) _connections.slots->endGUIWait(slot);
}

bool QNBridgeMethods::guiCheckWithLaunch(std::string_view command) {
  // Without an IPC endpoint there is nothing to wait for.
  if (_ipc && !mayWaitForGUI(command)) return false;
  return _launcher.isGUIApplicationAvailableAndStartIfNeeded(true);
}

std::optional<nlohmann::json> QNBridgeMethods::sendCommand(const nlohmann::json& content) {
  if (!_ipc) return std::nullopt;
  const std::string_view method = commandOf(content);
  if (!mayWaitForGUI(method)) return std::nullopt;
  std::optional<nlohmann::json> reply = _ipc->sendMessageToFirstClient(kServiceCommand, content);
  if (!reply && !_ipc->isShutdown()) {
    unanswered(method,
               _ipc->clientCount() == 0 ? "the GUI application is gone" : "no answer in time");
  }
  return reply;
}

std::string QNBridgeMethods::clientOS() { return "Mac OS " + QNPlatform::operatingSystemVersion(); }

std::string QNBridgeMethods::clientVersion() {
  if (_launcher.isGUIApplicationAvailableAndStartIfNeeded(false)) {
    const auto reply = sendCommand({{"command", "clientVersion"}});
    if (reply && reply->is_object()) {
      const auto version = reply->find("version");
      if (version != reply->end() && version->is_string()) return version->get<std::string>();
    }
  }
  const auto bundle = _launcher.getGUIApplicationPath();
  if (!bundle) return kUnknownClientVersion;
  return bundleVersion(*bundle);
}

std::string QNBridgeMethods::bundleVersion(const std::string& bundlePath) {
  const auto plist = _system->readPropertyList(bundlePath + "/Contents/Info.plist");
  if (!plist || !plist->is_object()) return kUnknownClientVersion;
  const auto text = [&](const char* key) -> std::optional<std::string> {
    const auto value = plist->find(key);
    if (value == plist->end()) return std::nullopt;
    if (value->is_string()) return value->get<std::string>();
    if (value->is_number_integer() || value->is_number_unsigned() || value->is_number_float()) {
      return value->dump();
    }
    if (value->is_boolean()) return value->get<bool>() ? "1" : "0";
    return std::nullopt;
  };
  const auto shortVersion = text("CFBundleShortVersionString");
  const auto bundleVersion = text("CFBundleVersion");
  if (!shortVersion || !bundleVersion) return kUnknownClientVersion;
  return *shortVersion + "," + *bundleVersion;
}

int32_t QNBridgeMethods::authorizeServer(const std::string& server, int64_t port, int64_t webPort) {
  return std::get<int32_t>(
      perform(serverPlan("authorize", server, port, webPort, Reading::Number, int32_t{0})));
}

std::string QNBridgeMethods::connect(const std::string& server, int64_t port, int64_t webPort) {
  return std::get<std::string>(
      perform(serverPlan("connect", server, port, webPort, Reading::String, std::string())));
}

std::string QNBridgeMethods::connect(const std::string& server, int64_t port, int64_t webPort,
                                     const std::string& secToken) {
  return std::get<std::string>(perform(tokenServerPlan(server, port, webPort, secToken)));
}

std::string QNBridgeMethods::disconnectWithSecToken(const std::string& secToken) {
  return std::get<std::string>(perform(tokenPlan("disconnect", secToken)));
}

std::string QNBridgeMethods::suspendWithSecToken(const std::string& secToken) {
  return std::get<std::string>(perform(tokenPlan("suspend", secToken)));
}

std::string QNBridgeMethods::resume() {
  return std::get<std::string>(perform(*planOf("resume", {})));
}

std::string QNBridgeMethods::state() {
  return std::get<std::string>(perform(*planOf("state", {})));
}

int32_t QNBridgeMethods::connectionTime() {
  return std::get<int32_t>(perform(*planOf("connectionTime", {})));
}

std::string QNBridgeMethods::connectionTimeDisplayable() {
  return std::get<std::string>(perform(*planOf("connectionTimeDisplayable", {})));
}

std::string QNBridgeMethods::trafficRates() {
  return std::get<std::string>(perform(*planOf("trafficRates", {})));
}

std::string QNBridgeMethods::trafficTotals() {
  return std::get<std::string>(perform(*planOf("trafficTotals", {})));
}
