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

}  // namespace

QNBridgeMethods::QNBridgeMethods(std::shared_ptr<QNLumetraIPC> ipc,
                                 std::shared_ptr<QNSystemServices> system, QNGUILauncher& launcher,
                                 Connections connections)
    : _ipc(std::move(ipc)),
      _system(std::move(system)),
      _launcher(launcher),
      _connections(std::move(connections)) {}

std::optional<QNXMLRPCValue> QNBridgeMethods::performXMLMethod(
    const std::string& name, const std::vector<QNXMLRPCValue>& params) {
  using Method = std::function<QNXMLRPCValue(QNBridgeMethods&, const std::vector<QNXMLRPCValue>&)>;
  static const std::unordered_map<std::string, Method> kMethods = {
      {"clientOS", [](auto& s, const auto&) -> QNXMLRPCValue { return s.clientOS(); }},
      {"clientVersion", [](auto& s, const auto&) -> QNXMLRPCValue { return s.clientVersion(); }},
      {"authorize",
       [](auto& s, const auto& p) -> QNXMLRPCValue {
         if (p.size() < 3) return s.authorizeServer("", 0, 0);
         return s.authorizeServer(stringParam(p, 0), integerParam(p, 1), integerParam(p, 2));
       }},
      {"connect",
       [](auto& s, const auto& p) -> QNXMLRPCValue {
         if (p.size() < 3) return s.connect("", 0, 0);
         return s.connect(stringParam(p, 0), integerParam(p, 1), integerParam(p, 2));
       }},
      {"connectWithToken",
       [](auto& s, const auto& p) -> QNXMLRPCValue {
         if (p.size() < 4) return s.connect("", 0, 0, "");
         return s.connect(stringParam(p, 0), integerParam(p, 1), integerParam(p, 2),
                          stringParam(p, 3));
       }},
      {"disconnect",
       [](auto& s, const auto& p) -> QNXMLRPCValue {
         return s.disconnectWithSecToken(stringParam(p, 0));
       }},
      {"suspend",
       [](auto& s, const auto& p) -> QNXMLRPCValue {
         return s.suspendWithSecToken(stringParam(p, 0));
       }},
      {"resume", [](auto& s, const auto&) -> QNXMLRPCValue { return s.resume(); }},
      {"state", [](auto& s, const auto&) -> QNXMLRPCValue { return s.state(); }},
      {"connectionTime", [](auto& s, const auto&) -> QNXMLRPCValue { return s.connectionTime(); }},
      {"connectionTimeDisplayable",
       [](auto& s, const auto&) -> QNXMLRPCValue { return s.connectionTimeDisplayable(); }},
      {"trafficRates", [](auto& s, const auto&) -> QNXMLRPCValue { return s.trafficRates(); }},
      {"trafficTotals", [](auto& s, const auto&) -> QNXMLRPCValue { return s.trafficTotals(); }},
  };
  const auto method = kMethods.find(name);
  if (method == kMethods.end()) return std::nullopt;
  QNXMLRPCValue result = method->second(*this, params);
  // The wait is over; the reply that follows may stall on its own terms.
  endGUIWaitOfCall();
  return result;
}

QNBridgeConnectionSlots::Slot* QNBridgeMethods::slotOfCall() const {
  return _connections.slots && _connections.slotOfCall ? _connections.slotOfCall() : nullptr;
}

bool QNBridgeMethods::mayWaitForGUI(std::string_view command) {
  QNBridgeConnectionSlots::Slot* const slot = slotOfCall();
  if (slot == nullptr || _connections.slots->beginGUIWait(*slot)) {
    // The wait may be long: the connection pool serves the thread's other
    // connections elsewhere meanwhile.
    QNConnectionPoller::aboutToBlock();
    return true;
  }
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
  if (QNBridgeConnectionSlots::Slot* const slot = slotOfCall()) {
    _connections.slots->endGUIWait(*slot);
  }
}

bool QNBridgeMethods::guiCheckWithLaunch(std::string_view command) {
  // Without an IPC endpoint there is nothing to wait for.
  if (_ipc && !mayWaitForGUI(command)) return false;
  return _launcher.isGUIApplicationAvailableAndStartIfNeeded(true);
}

std::optional<nlohmann::json> QNBridgeMethods::sendCommand(const nlohmann::json& content) {
  if (!_ipc) return std::nullopt;
  // The command is always one of the bridge's own method names, never the page's text.
  const auto named = content.find("command");
  const std::string_view method = named != content.end() && named->is_string()
                                      ? std::string_view(named->get_ref<const std::string&>())
                                      : std::string_view();
  if (!mayWaitForGUI(method)) return std::nullopt;
  std::optional<nlohmann::json> reply = _ipc->sendMessageToFirstClient(kServiceCommand, content);
  if (!reply && !_ipc->isShutdown()) {
    const char* why =
        _ipc->clientCount() == 0 ? "the GUI application is gone" : "no answer in time";
    QNLog::write(gUnansweredCallLines, QNLogPriority::Warning,
                 "No answer from the GUI application to " + std::string(method) + ": " + why,
                 {{"XMLRPC_METHOD", std::string(method)}});
  }
  return reply;
}

std::string QNBridgeMethods::stringResult(const nlohmann::json& content,
                                          const std::string& fallback) {
  const auto reply = sendCommand(content);
  if (!reply || !reply->is_object()) return fallback;
  const auto value = reply->find("result");
  if (value == reply->end() || !value->is_string()) return fallback;
  return value->get<std::string>();
}

int32_t QNBridgeMethods::numberResult(const nlohmann::json& content, int32_t fallback) {
  const auto reply = sendCommand(content);
  if (!reply || !reply->is_object()) return fallback;
  const auto value = reply->find("result");
  if (value == reply->end()) return fallback;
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
  return fallback;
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
  if (!validServerCall(server, port, webPort)) return 0;
  if (!guiCheckWithLaunch("authorize")) return 0;
  return numberResult(
      {{"command", "authorize"}, {"server", server}, {"port", port}, {"webPort", webPort}}, 0);
}

std::string QNBridgeMethods::connect(const std::string& server, int64_t port, int64_t webPort) {
  if (!validServerCall(server, port, webPort)) return "";
  if (!guiCheckWithLaunch("connect")) return "";
  return stringResult(
      {{"command", "connect"}, {"server", server}, {"port", port}, {"webPort", webPort}}, "");
}

std::string QNBridgeMethods::connect(const std::string& server, int64_t port, int64_t webPort,
                                     const std::string& secToken) {
  if (!validServerCall(server, port, webPort)) return "";
  const size_t tokenLength = utf16Length(secToken);
  if (tokenLength < 1 || tokenLength > kMaxTokenLength) return "";
  if (!guiCheckWithLaunch("connectWithToken")) return "";
  return stringResult({{"command", "connectWithToken"},
                       {"server", server},
                       {"port", port},
                       {"webPort", webPort},
                       {"securityToken", secToken}},
                      "");
}

std::string QNBridgeMethods::tokenCommand(const char* command, const std::string& secToken) {
  if (!guiCheckWithLaunch(command)) return "";
  // A token that could not be valid is not passed on; the command still is.
  const size_t tokenLength = utf16Length(secToken);
  const std::string token = tokenLength <= kMaxTokenLength ? secToken : std::string();
  (void)sendCommand({{"command", command}, {"securityToken", token}});
  return "";
}

std::string QNBridgeMethods::disconnectWithSecToken(const std::string& secToken) {
  return tokenCommand("disconnect", secToken);
}

std::string QNBridgeMethods::suspendWithSecToken(const std::string& secToken) {
  return tokenCommand("suspend", secToken);
}

std::string QNBridgeMethods::resume() {
  if (!guiCheckWithLaunch("resume")) return "";
  (void)sendCommand({{"command", "resume"}});
  return "";
}

std::string QNBridgeMethods::state() {
  if (!guiCheckWithLaunch("state")) return "disconnected";
  return stringResult({{"command", "state"}}, "disconnected");
}

int32_t QNBridgeMethods::connectionTime() {
  if (!guiCheckWithLaunch("connectionTime")) return 0;
  return numberResult({{"command", "connectionTime"}}, 0);
}

std::string QNBridgeMethods::connectionTimeDisplayable() {
  if (!guiCheckWithLaunch("connectionTimeDisplayable")) return "";
  return stringResult({{"command", "connectionTimeDisplayable"}}, "");
}

std::string QNBridgeMethods::trafficRates() {
  if (!guiCheckWithLaunch("trafficRates")) return "0,0";
  return stringResult({{"command", "trafficRates"}}, "0,0");
}

std::string QNBridgeMethods::trafficTotals() {
  if (!guiCheckWithLaunch("trafficTotals")) return "0,0";
  return stringResult({{"command", "trafficTotals"}}, "0,0");
}
