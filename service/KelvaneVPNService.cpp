#include "KelvaneVPNService.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "QNEtherAddress.h"
#include "QNIPAddress.h"
#include "QNIPNetwork.h"
#include "QNLog.h"
#include "QNLumetraIPC.h"
#include "QNMervaxXMLRPCServer.h"
#include "QNProcessRunner.h"
#include "QNSysCalls.h"
#include "QNSystemServices.h"
#include "QNText.h"
#include "QNUnicode.h"
#include "QNUniqueFd.h"
#include "QNVPNConfiguration.h"

namespace {

// Runs `path` with `arguments`, standard output and error captured together.
QNSpawnResult execute(QNProcessRunner& runner, const std::string& path,
                      const std::optional<std::vector<std::string>>& arguments,
                      const std::optional<std::string>& workingDirectory) {
  QNSpawnOptions options;
  options.arguments.push_back(path);
  if (arguments)
    options.arguments.insert(options.arguments.end(), arguments->begin(), arguments->end());
  options.captureOutput = true;
  options.workingDirectory = workingDirectory;
  if (path.empty()) return QNSpawnResult{};
  QNSpawnResult result = runner.spawn(options);
  if (result.status < 0 && result.error != 0) {
    QNLog::logf("Failed to run %s: %s", path.c_str(), QNSysCalls::errorText(result.error).c_str());
  }
  return result;
}

std::vector<std::string> splitAtLineFeeds(std::string_view text) {
  std::vector<std::string> lines;
  for (std::string_view line : QNText::split(text, [](char32_t c) { return c == U'\n'; }))
    lines.emplace_back(line);
  return lines;
}

// Lines cut at every newline character, each on its own (CR LF gives an
// empty line between); nothing when the bytes are not UTF-8.
std::vector<std::string> splitAtNewlines(const std::string& bytes) {
  std::vector<std::string> lines;
  const std::optional<std::u32string> points = QNUnicode::toUtf32(bytes);
  if (!points) return lines;
  for (std::u32string_view line : QNText::split(std::u32string_view(*points), QNText::isNewline))
    lines.push_back(QNUnicode::fromUtf32(line).value_or(std::string()));
  return lines;
}

// Whether something accepts connections on the Unix-domain socket at `path`.
// A full backlog still counts: somebody listens there.
bool socketAnswers(const std::string& path) {
  const std::optional<QNSysCalls::UnixAddress> address = QNSysCalls::unixAddress(path);
  if (!address) return false;
  QNUniqueFd probe(QNSysCalls::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK));
  if (!probe) return false;
  if (QNSysCalls::connect(probe.get(), address->get(), QNSysCalls::UnixAddress::size()) == 0)
    return true;
  return errno == EAGAIN || errno == EINPROGRESS;
}

// How long start waits for one component to listen (or to fail) before it
// starts the next; either happens at once unless the machine is stalled.
constexpr auto kStartStepTimeout = std::chrono::seconds(30);

// The most of the interface command's own words a warning carries.
constexpr size_t kMaxReasonLength = 200;

std::string endpointText(const std::shared_ptr<QNIPAddress>& address, int64_t port) {
  return (address ? address->address().value_or("?") : std::string("?")) + ":" +
         std::to_string(port);
}

// A bridge endpoint that could not listen, and why.
struct FailedEndpoint {
  std::string address;
  std::string endpoint;
  // What a bind of the endpoint gives now (0: it would succeed).
  int error = 0;
};

// The server has said why it could not listen; what the administrator should
// do depends on that reason, which a bind of our own gives again (it is only
// made after the server's own attempt has failed, and released at once).
FailedEndpoint whyNotListening(const std::shared_ptr<QNIPAddress>& address, int64_t port) {
  FailedEndpoint failed{address ? address->address().value_or("?") : "?",
                        endpointText(address, port), EINVAL};
  if (!address || address->ipVersion() != 4 || port < 0 || port > 65535) return failed;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  std::memcpy(&local.sin_addr,
              &reinterpret_cast<const sockaddr_in*>(address->getSockAddr())->sin_addr,
              sizeof local.sin_addr);
  local.sin_port = htons(static_cast<uint16_t>(port));
  const QNUniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe) {
    failed.error = errno;
    return failed;
  }
  // As the server binds: past connections in TIME_WAIT, never beside a listener.
  const int one = 1;
  (void)::setsockopt(probe.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  failed.error =
      ::bind(probe.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 ? 0 : errno;
  return failed;
}

// What to do about the endpoints that could not listen, one clause per reason.
std::string advice(const std::vector<FailedEndpoint>& failed) {
  std::string text;
  std::vector<int> told;
  for (const FailedEndpoint& endpoint : failed) {
    if (std::find(told.begin(), told.end(), endpoint.error) != told.end()) continue;
    told.push_back(endpoint.error);
    std::string addresses;
    std::string endpoints;
    for (const FailedEndpoint& same : failed) {
      if (same.error != endpoint.error) continue;
      addresses += (addresses.empty() ? "" : " and ") + same.address;
      endpoints += (endpoints.empty() ? "" : " and ") + same.endpoint;
    }
    const std::string port = endpoint.endpoint.substr(endpoint.endpoint.rfind(':') + 1);
    std::string clause;
    switch (endpoint.error) {
      case EACCES:
      case EPERM:
        clause = "listening on port " + port +
                 " needs root (CAP_NET_BIND_SERVICE): run as root, as the unit does";
        break;
      case EADDRINUSE:
        clause = "another program holds port " + port;
        clause.append(" on ").append(addresses).append(": `ss -ltnp 'sport = :");
        clause.append(port).append("'` names it");
        break;
      case EADDRNOTAVAIL:
        clause = addresses + " is not an address of this machine (the loopback alias is missing)";
        break;
      case 0:
        clause = endpoints + " could be had again a moment later: start the service again";
        break;
      default:
        clause = "cannot listen on " + endpoints + ": " + QNSysCalls::errorText(endpoint.error);
        break;
    }
    text += (text.empty() ? "" : "; ") + clause;
  }
  return text;
}

bool isAcceptedPeerOf(QNSystemServices& system, uint32_t uid) {
  if (uid == 0) return true;
  // Asked for every relayed command: the id alone, without the account
  // look-up that would cost as much again.
  const std::optional<int32_t> console = system.consoleUserId();
  return console && *console >= 0 && static_cast<uint32_t>(*console) == uid;
}

}  // namespace

KelvaneVPNService::KelvaneVPNService() : KelvaneVPNService(nullptr) {}

KelvaneVPNService::KelvaneVPNService(std::shared_ptr<QNSystemServices> system,
                                     std::shared_ptr<QNProcessRunner> runner)
    : _system(system ? std::move(system) : QNSystemServices::systemDefault()),
      _runner(runner ? std::move(runner) : QNProcessRunner::systemDefault()) {
  QNMutexLock lock(_lock);
  _address1 = QNIPAddress::ipAddressWithAddress(kAddress1);
  _address2 = QNIPAddress::ipAddressWithAddress(kAddress2);
  _interfaceCommandPath = QNSystemServices::helperProgramPath(kInterfaceHelperName);
}

KelvaneVPNService::~KelvaneVPNService() = default;

// ---- Lifecycle ----

KelvaneVPNService::StartOutcome KelvaneVPNService::startService() {
  // The IPC server replaces whatever file is at its path, so a second instance
  // would take the socket of a running one from its GUI clients and, finding
  // the ports taken, end and leave a dead file behind.
  const std::string socketPath = ipcSocketPath();
  if (socketAnswers(socketPath)) {
    QNLog::logf("The service is already running (%s answers); this instance leaves it alone",
                socketPath.c_str());
    return StartOutcome::AlreadyRunning;
  }
  addIPAlias();
  if (stopRequested()) {
    // The stop sequence may have looked at the alias flag before it was set.
    removeIPAlias();
    return StartOutcome::Stopped;
  }

  const std::shared_ptr<QNLumetraIPC> ipc = QNLumetraIPC::ipcWithSocketPath(ipcSocketPath(), false);
  if (ipc) {
    // The peer filter holds the platform services, not this object, so it
    // stays valid for as long as the endpoint lives.
    ipc->setPeerFilter([system = _system](const QNPeerCredentials& peer) {
      return isAcceptedPeerOf(*system, peer.uid);
    });
  }
  {
    QNMutexLock lock(_lock);
    _lumetraIPC = ipc;
    // A stop that came first found no endpoint to shut down; one that comes
    // later finds it started.
    if (_stopRequested) return StartOutcome::Stopped;
    if (ipc) ipc->startServerOnThread();
  }
  // The endpoint's own lines come before the bridge's, whichever thread is
  // quicker; a failed start says so itself, and the bridge goes on without it.
  if (ipc) (void)ipc->waitUntilServing(kStartStepTimeout);
  // The console may pass to another user while the previous user's GUI stays
  // connected: its connection must end then, not only its admission be refused.
  // Lives until the servers below have finished.
  const std::unique_ptr<QNSystemServices::Watch> consoleWatch =
      ipc ? _system->watchConsoleUser([endpoint = std::weak_ptr<QNLumetraIPC>(ipc)] {
        if (const auto ipc = endpoint.lock()) ipc->enforcePeerFilter();
      })
          : nullptr;

  const std::shared_ptr<QNIPAddress> endpoint1 = address1();
  const std::shared_ptr<QNIPAddress> endpoint2 = address2();
  const int64_t servedPort = port();
  const auto serverPort = static_cast<int32_t>(servedPort);
  const auto server1 = QNMervaxXMLRPCServer::serverWithAddress(endpoint1, serverPort, ipc);
  const auto server2 = QNMervaxXMLRPCServer::serverWithAddress(endpoint2, serverPort, ipc);
  const std::shared_ptr<const QNOriginAllowList> origins = originAllowList();
  if (server1) server1->setOriginAllowList(origins);
  if (server2) server2->setOriginAllowList(origins);
  bool stopped = false;
  {
    QNMutexLock lock(_lock);
    _xmlRpcServer1 = server1;
    _xmlRpcServer2 = server2;
    stopped = _stopRequested;
  }
  if (stopped) {
    // A shut-down server's serve returns as soon as it has started.
    if (server1) server1->shutdown();
    if (server2) server2->shutdown();
  }

  auto serveTask = [this](bool first) {
    const std::shared_ptr<QNMervaxXMLRPCServer> server = first ? xmlRpcServer1() : xmlRpcServer2();
    if (server) server->serve();
  };
  // The second loop starts once the first listens or has failed, so that
  // their lines come in one order and both outcomes are known below.
  std::vector<std::thread> tasks;
  bool listening[2] = {false, false};
  for (const bool first : {true, false}) {
    const std::shared_ptr<QNMervaxXMLRPCServer>& server = first ? server1 : server2;
    try {
      tasks.emplace_back(serveTask, first);
    } catch (const std::system_error&) {
      QNLog::log("Failed to start a server thread");
      continue;
    }
    listening[first ? 0 : 1] = server && server->waitUntilListening(kStartStepTimeout).has_value();
  }

  std::vector<FailedEndpoint> failed;
  if (!listening[0]) failed.push_back(whyNotListening(endpoint1, servedPort));
  if (!listening[1]) failed.push_back(whyNotListening(endpoint2, servedPort));
  if (failed.size() == 1 && !stopRequested()) {
    const std::string serving =
        listening[0] ? endpointText(endpoint1, servedPort) : endpointText(endpoint2, servedPort);
    QNLog::write(QNLogPriority::Warning, "Serving on " + serving + " only: " + advice(failed),
                 {{"ENDPOINT", failed.front().endpoint}});
  }
  for (std::thread& task : tasks) task.join();
  if (failed.size() < 2 || stopRequested()) return StartOutcome::Stopped;

  QNLog::write(QNLogPriority::Error,
               "No bridge endpoint is listening; the service ends: " + advice(failed));
  // Nothing is served, so nothing of this run may stay behind: the socket
  // file nobody answers on, an alias that only this run needed.
  stopService();
  const bool permission = std::all_of(failed.begin(), failed.end(), [](const FailedEndpoint& f) {
    return f.error == EACCES || f.error == EPERM;
  });
  return permission ? StartOutcome::NoPermission : StartOutcome::NoEndpoint;
}

void KelvaneVPNService::stopService() {
  std::shared_ptr<QNMervaxXMLRPCServer> server1;
  std::shared_ptr<QNMervaxXMLRPCServer> server2;
  std::shared_ptr<QNLumetraIPC> ipc;
  {
    QNMutexLock lock(_lock);
    _stopRequested = true;
    ++_runningStops;
    server1 = _xmlRpcServer1;
    server2 = _xmlRpcServer2;
    ipc = _lumetraIPC;
  }
  if (server1) server1->shutdown();
  if (server2) server2->shutdown();
  if (ipc) ipc->shutdown();
  removeIPAlias();
  QNLog::flushSuppressed();
  {
    QNMutexLock lock(_lock);
    if (--_runningStops == 0) _stopsFinished.signalAll();
  }
}

void KelvaneVPNService::waitForStopSequence() {
  QNMutexLock lock(_lock);
  while (_runningStops > 0) _stopsFinished.wait(_lock);
}

bool KelvaneVPNService::stopRequested() const {
  QNMutexLock lock(_lock);
  return _stopRequested;
}

bool KelvaneVPNService::isAcceptedPeer(uint32_t uid) const {
  return isAcceptedPeerOf(*_system, uid);
}

// ---- Loopback alias ----

void KelvaneVPNService::addIPAlias() {
  const std::shared_ptr<QNIPAddress> alias = address1();
  const std::optional<std::string> aliasText = alias ? alias->address() : std::nullopt;
  const InterfaceMap map = getIfconfigData(kLoopbackInterface);
  for (const InterfaceEntry& entry : map.inet) {
    if (aliasText && entry.network && entry.network->address() == aliasText) return;
  }
  // Only an alias that is there because of this run is this run's to remove:
  // after a failed command the address is either absent or somebody else's.
  if (runInterfaceCommand("add", {kLoopbackInterface, "alias", aliasText.value_or(std::string()),
                                  "netmask", kAliasNetmask}) == 0)
    setIpAliasAdded(true);
}

void KelvaneVPNService::removeIPAlias() {
  if (!ipAliasAdded()) return;
  const std::shared_ptr<QNIPAddress> alias = address1();
  const std::optional<std::string> aliasText = alias ? alias->address() : std::nullopt;
  (void)runInterfaceCommand("remove",
                            {kLoopbackInterface, "-alias", aliasText.value_or(std::string())});
}

int32_t KelvaneVPNService::runInterfaceCommand(const char* what,
                                               const std::vector<std::string>& arguments) {
  const std::shared_ptr<QNIPAddress> alias = address1();
  const std::string subject = std::string("Cannot ") + what + " the loopback alias " +
                              (alias ? alias->address().value_or("?") : std::string("?")) + ": ";
  const std::optional<std::string> path = interfaceCommandPath();
  if (!path) {
    QNLog::write(QNLogPriority::Warning,
                 subject + "no interface command (" + kInterfaceHelperName + ") beside the service",
                 {{"REASON", "no-interface-command"}});
    return -1;
  }
  const QNSpawnResult outcome = execute(*_runner, *path, arguments, std::nullopt);
  if (outcome.status == 0) return 0;
  // The command is our own helper, which says in its first line what went
  // wrong; nothing in it comes from a page or the application.
  std::string reason;
  if (outcome.output) {
    for (const std::string& line : splitAtLineFeeds(*outcome.output)) {
      if (line.empty()) continue;
      reason = line.substr(0, kMaxReasonLength);
      if (!QNUnicode::isValidUtf8(reason)) reason.clear();
      break;
    }
  }
  if (outcome.status < 0) {
    reason = outcome.error != 0 ? "it could not be run: " + QNSysCalls::errorText(outcome.error)
                                : std::string("it could not be run");
  } else if (reason.empty()) {
    reason = outcome.status > 128 ? "it ended by signal " + std::to_string(outcome.status - 128)
                                  : "it exited with status " + std::to_string(outcome.status);
  }
  QNLog::write(QNLogPriority::Warning, subject + reason,
               {{"EXIT_STATUS", std::to_string(outcome.status)}});
  return outcome.status;
}

KelvaneVPNService::InterfaceMap KelvaneVPNService::getIfconfigData(
    const std::string& interfaceName) {
  InterfaceMap map;
  const std::optional<std::string> path = interfaceCommandPath();
  if (!path) return map;
  const QNSpawnResult outcome =
      execute(*_runner, *path, std::vector<std::string>{interfaceName}, std::nullopt);
  if (!outcome.output) return map;

  const QNVPNConfiguration configuration;
  for (const std::string& line : splitAtNewlines(*outcome.output)) {
    const std::optional<std::vector<std::string>> parsed = configuration.parseLine(line);
    if (!parsed) continue;
    const std::vector<std::string>& w = *parsed;
    const size_t n = w.size();
    if (n == 6 && w[0] == "inet" && w[2] == "-->") {
      map.inet.push_back({std::make_shared<QNIPNetwork>(w[1], std::string_view(w[5])),
                          QNIPAddress::ipAddressWithAddress(w[3])});
    } else if (n == 6 && w[0] == "inet") {
      map.inet.push_back({std::make_shared<QNIPNetwork>(w[1], std::string_view(w[3])), nullptr});
    } else if (n >= 4 && w[0] == "inet6") {
      const std::string_view address = std::string_view(w[1]).substr(0, w[1].find('%'));
      map.inet6.push_back(
          {std::make_shared<QNIPNetwork>(address, QNText::leadingInteger<int64_t>(w[3])), nullptr});
    } else if (n == 2 && w[0] == "ether") {
      map.ether = QNEtherAddress::etherAddressWithAddress(w[1]);
    } else if (n == 4 && w[2] == "mtu") {
      map.mtu = QNText::leadingInteger<int64_t>(w[3]);
    }
  }
  return map;
}

int32_t KelvaneVPNService::runTask(const std::string& path,
                                   const std::optional<std::vector<std::string>>& arguments,
                                   std::vector<std::string>* output,
                                   const std::optional<std::string>& workingDirectory) {
  return runTask(*QNProcessRunner::systemDefault(), path, arguments, output, workingDirectory);
}

int32_t KelvaneVPNService::runTask(QNProcessRunner& runner, const std::string& path,
                                   const std::optional<std::vector<std::string>>& arguments,
                                   std::vector<std::string>* output,
                                   const std::optional<std::string>& workingDirectory) {
  const QNSpawnResult outcome = execute(runner, path, arguments, workingDirectory);
  if (output != nullptr) {
    output->clear();
    if (outcome.output && QNUnicode::isValidUtf8(*outcome.output))
      *output = splitAtLineFeeds(*outcome.output);
  }
  return outcome.status;
}

int32_t KelvaneVPNService::runTask(const std::string& path,
                                   const std::vector<std::string>& arguments) {
  return runTask(path, arguments, nullptr, std::nullopt);
}

// ---- Properties ----

std::shared_ptr<QNMervaxXMLRPCServer> KelvaneVPNService::xmlRpcServer1() const {
  QNMutexLock lock(_lock);
  return _xmlRpcServer1;
}

void KelvaneVPNService::setXmlRpcServer1(std::shared_ptr<QNMervaxXMLRPCServer> server) {
  QNMutexLock lock(_lock);
  _xmlRpcServer1 = std::move(server);
}

std::shared_ptr<QNMervaxXMLRPCServer> KelvaneVPNService::xmlRpcServer2() const {
  QNMutexLock lock(_lock);
  return _xmlRpcServer2;
}

void KelvaneVPNService::setXmlRpcServer2(std::shared_ptr<QNMervaxXMLRPCServer> server) {
  QNMutexLock lock(_lock);
  _xmlRpcServer2 = std::move(server);
}

bool KelvaneVPNService::ipAliasAdded() const {
  QNMutexLock lock(_lock);
  return _ipAliasAdded;
}

void KelvaneVPNService::setIpAliasAdded(bool added) {
  QNMutexLock lock(_lock);
  _ipAliasAdded = added;
}

std::shared_ptr<QNIPAddress> KelvaneVPNService::address1() const {
  QNMutexLock lock(_lock);
  return _address1;
}

void KelvaneVPNService::setAddress1(std::shared_ptr<QNIPAddress> address) {
  QNMutexLock lock(_lock);
  _address1 = std::move(address);
}

std::shared_ptr<QNIPAddress> KelvaneVPNService::address2() const {
  QNMutexLock lock(_lock);
  return _address2;
}

void KelvaneVPNService::setAddress2(std::shared_ptr<QNIPAddress> address) {
  QNMutexLock lock(_lock);
  _address2 = std::move(address);
}

int64_t KelvaneVPNService::port() const {
  QNMutexLock lock(_lock);
  return _port;
}

void KelvaneVPNService::setPort(int64_t port) {
  QNMutexLock lock(_lock);
  _port = port;
}

std::shared_ptr<QNLumetraIPC> KelvaneVPNService::lumetraIPC() const {
  QNMutexLock lock(_lock);
  return _lumetraIPC;
}

void KelvaneVPNService::setLumetraIPC(std::shared_ptr<QNLumetraIPC> ipc) {
  QNMutexLock lock(_lock);
  _lumetraIPC = std::move(ipc);
}

std::optional<std::string> KelvaneVPNService::interfaceCommandPath() const {
  QNMutexLock lock(_lock);
  return _interfaceCommandPath;
}

void KelvaneVPNService::setInterfaceCommandPath(std::optional<std::string> path) {
  QNMutexLock lock(_lock);
  _interfaceCommandPath = std::move(path);
}

std::string KelvaneVPNService::ipcSocketPath() const {
  QNMutexLock lock(_lock);
  return _ipcSocketPath;
}

void KelvaneVPNService::setIpcSocketPath(std::string path) {
  QNMutexLock lock(_lock);
  _ipcSocketPath = std::move(path);
}

std::shared_ptr<const QNOriginAllowList> KelvaneVPNService::originAllowList() const {
  QNMutexLock lock(_lock);
  return _originAllowList;
}

void KelvaneVPNService::setOriginAllowList(std::shared_ptr<const QNOriginAllowList> list) {
  QNMutexLock lock(_lock);
  _originAllowList = std::move(list);
}
