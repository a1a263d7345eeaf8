// KelvaneVPNService: the daemon's one long-lived object. It owns the IPC
// endpoint that the GUI application connects to and the two browser-bridge
// servers, and keeps the loopback alias of the first endpoint.
//
// Start (startService, on the main thread): add the alias unless the loopback
// interface already lists it, start the IPC server on its own thread, create
// one bridge server per endpoint address, run both accept loops on threads of
// their own and return once both have ended. Each component is started only
// once the one before it listens (or has failed), so the start's lines come in
// one order. When something already answers on the IPC socket, another
// instance serves: start logs that and returns at once, touching neither the
// socket file, the alias nor the ports. When neither endpoint can listen, start
// says why and what to do, runs the stop sequence itself (so the socket file
// and an alias it added go) and reports the failure; with one endpoint it
// serves on that one and says at warning why the other is missing.
//
// Stop (stopService, on a thread per stop signal): shut down bridge server 1,
// bridge server 2, the IPC endpoint, then remove the alias when this process
// added it. It may run several times, also at once; later runs shut down
// nothing new and run the removal command again while ipAliasAdded is true.
// A stop that arrives while start is still under way is not lost: start shuts
// down or leaves unstarted whatever it creates after that moment.
//
// waitForStopSequence() lets the main thread wait, after startService has
// returned, until no stop sequence is running any more.
//
// Thread-safe: every property accessor is indivisible (one mutex guards them
// all), and start, stop and the alias operations may run on different threads.
// The interface command and the IPC socket path are fixed values of the
// platform; tests replace them before startService.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QNThreadAnnotations.h"

class QNEtherAddress;
class QNIPAddress;
class QNIPNetwork;
class QNLumetraIPC;
class QNMervaxXMLRPCServer;
class QNOriginAllowList;
class QNProcessRunner;
class QNSystemServices;

class KelvaneVPNService {
 public:
  static constexpr const char* kIPCSocketPath = "/var/run/com.mervax.NimbrelService.socket";
  static constexpr const char* kAddress1 = "127.94.0.1";
  static constexpr const char* kAddress2 = "127.0.0.1";
  static constexpr int64_t kPort = 986;
  // The loopback interface and the mask of the alias, as the interface
  // command names them.
  static constexpr const char* kLoopbackInterface = "lo0";
  static constexpr const char* kAliasNetmask = "255.255.255.255";
  // The interface command on this platform: our own helper next to the
  // service's executable (or in ../libexec/kelvane relative to it).
  static constexpr const char* kInterfaceHelperName = "kelvane-ifconfig";

  // One "inet" or "inet6" line of an interface listing: the network (address
  // with mask or prefix) and, for a point-to-point line, the peer; a null peer
  // is the empty marker.
  struct InterfaceEntry {
    std::shared_ptr<QNIPNetwork> network;
    std::shared_ptr<QNIPAddress> peer;
  };
  // What getIfconfigData reads from an interface listing. inet and inet6 are
  // in output order; ether and mtu come from the last matching line, if any.
  struct InterfaceMap {
    std::vector<InterfaceEntry> inet;
    std::vector<InterfaceEntry> inet6;
    std::shared_ptr<QNEtherAddress> ether;
    std::optional<int64_t> mtu;
  };

  // The defaults: 127.94.0.1, 127.0.0.1, port 986, no components, alias not
  // added, the platform's interface command and console-user query. Touches no
  // system state.
  KelvaneVPNService();
  // The same with the platform services and the program runner given (tests
  // use a fake console user and a recording runner); null takes the
  // platform's own.
  explicit KelvaneVPNService(std::shared_ptr<QNSystemServices> system,
                             std::shared_ptr<QNProcessRunner> runner = nullptr);
  ~KelvaneVPNService();
  KelvaneVPNService(const KelvaneVPNService&) = delete;
  KelvaneVPNService& operator=(const KelvaneVPNService&) = delete;

  // ---- Lifecycle ----

  // How a start ended, for the process's exit status.
  enum class StartOutcome {
    // Served until a stop, or a stop came while starting.
    Stopped,
    // The IPC socket answers: another instance serves; nothing was touched.
    AlreadyRunning,
    // Neither bridge endpoint could listen; the stop sequence has run.
    NoEndpoint,
    // The same, and every endpoint failed for want of the right to listen on
    // the port (not root, no CAP_NET_BIND_SERVICE).
    NoPermission,
  };

  // Starts everything and returns when both bridge server loops have ended.
  // Call once. Returns at once, having started nothing, when the IPC socket
  // answers (the service is already running).
  [[nodiscard]] StartOutcome startService();
  // Ends the server loops, shuts the IPC endpoint down and removes the alias
  // if this process added it. Any thread, any number of times.
  void stopService();
  // Blocks until no stopService call is running.
  void waitForStopSequence();

  // ---- Loopback alias ----

  // Adds address1 to the loopback interface with mask 255.255.255.255 unless
  // a six-word inet line of its listing shows it; sets ipAliasAdded when the
  // command succeeded. A failed command is logged at warning with the
  // command's own words, and leaves nothing for the stop to remove.
  void addIPAlias();
  // Removes address1 from the loopback interface when ipAliasAdded is true.
  void removeIPAlias();
  // Runs the interface command for `interfaceName` and reads its output.
  [[nodiscard]] InterfaceMap getIfconfigData(const std::string& interfaceName);

  // Runs `path` with `arguments` (an argument vector, never a shell), standard
  // output and error into one pipe, in `workingDirectory` when given, with the
  // service's standard input and environment. Waits for the program. With
  // `output`, the UTF-8 text is split at every LF (a final LF gives a last empty
  // line); output that is not UTF-8 gives no lines. Returns the exit status,
  // 128 plus the signal number when a signal ended the program, and -1 when it
  // could not be started (then `output` gets no lines). Runs through the
  // platform's runner, or through `runner` when given.
  static int32_t runTask(const std::string& path,
                         const std::optional<std::vector<std::string>>& arguments,
                         std::vector<std::string>* output,
                         const std::optional<std::string>& workingDirectory);
  static int32_t runTask(const std::string& path, const std::vector<std::string>& arguments);
  static int32_t runTask(QNProcessRunner& runner, const std::string& path,
                         const std::optional<std::vector<std::string>>& arguments,
                         std::vector<std::string>* output,
                         const std::optional<std::string>& workingDirectory);

  // ---- Properties ----

  [[nodiscard]] std::shared_ptr<QNMervaxXMLRPCServer> xmlRpcServer1() const EXCLUDES(_lock);
  void setXmlRpcServer1(std::shared_ptr<QNMervaxXMLRPCServer> server) EXCLUDES(_lock);
  [[nodiscard]] std::shared_ptr<QNMervaxXMLRPCServer> xmlRpcServer2() const EXCLUDES(_lock);
  void setXmlRpcServer2(std::shared_ptr<QNMervaxXMLRPCServer> server) EXCLUDES(_lock);
  [[nodiscard]] bool ipAliasAdded() const EXCLUDES(_lock);
  void setIpAliasAdded(bool added) EXCLUDES(_lock);
  [[nodiscard]] std::shared_ptr<QNIPAddress> address1() const EXCLUDES(_lock);
  void setAddress1(std::shared_ptr<QNIPAddress> address) EXCLUDES(_lock);
  [[nodiscard]] std::shared_ptr<QNIPAddress> address2() const EXCLUDES(_lock);
  void setAddress2(std::shared_ptr<QNIPAddress> address) EXCLUDES(_lock);
  [[nodiscard]] int64_t port() const EXCLUDES(_lock);
  void setPort(int64_t port) EXCLUDES(_lock);
  [[nodiscard]] std::shared_ptr<QNLumetraIPC> lumetraIPC() const EXCLUDES(_lock);
  void setLumetraIPC(std::shared_ptr<QNLumetraIPC> ipc) EXCLUDES(_lock);

  // Fixed values that tests replace: the interface command's program (nothing
  // when the platform's helper was not found) and the IPC socket path.
  [[nodiscard]] std::optional<std::string> interfaceCommandPath() const EXCLUDES(_lock);
  void setInterfaceCommandPath(std::optional<std::string> path) EXCLUDES(_lock);
  [[nodiscard]] std::string ipcSocketPath() const EXCLUDES(_lock);
  void setIpcSocketPath(std::string path) EXCLUDES(_lock);
  // The administrator's origin allow-list that both bridge servers get at
  // start; nothing (the default) allows every origin.
  [[nodiscard]] std::shared_ptr<const QNOriginAllowList> originAllowList() const EXCLUDES(_lock);
  void setOriginAllowList(std::shared_ptr<const QNOriginAllowList> list) EXCLUDES(_lock);

  // Whether a client with user id `uid` may use the IPC endpoint: root, or the
  // user logged in at the console at this moment.
  [[nodiscard]] bool isAcceptedPeer(uint32_t uid) const;

 private:
  [[nodiscard]] bool stopRequested() const EXCLUDES(_lock);
  // Runs the interface command; -1 when there is none. `what` names the
  // change for the warning a failure gives ("add", "remove").
  int32_t runInterfaceCommand(const char* what, const std::vector<std::string>& arguments);

  const std::shared_ptr<QNSystemServices> _system;
  const std::shared_ptr<QNProcessRunner> _runner;

  // Guards every property and the stop bookkeeping. A leaf: nothing else is
  // locked while it is held, apart from starting the IPC server thread.
  mutable QNMutex _lock;
  QNCondVar _stopsFinished{_lock};
  std::shared_ptr<QNMervaxXMLRPCServer> _xmlRpcServer1 GUARDED_BY(_lock);
  std::shared_ptr<QNMervaxXMLRPCServer> _xmlRpcServer2 GUARDED_BY(_lock);
  bool _ipAliasAdded GUARDED_BY(_lock) = false;
  std::shared_ptr<QNIPAddress> _address1 GUARDED_BY(_lock);
  std::shared_ptr<QNIPAddress> _address2 GUARDED_BY(_lock);
  int64_t _port GUARDED_BY(_lock) = kPort;
  std::shared_ptr<QNLumetraIPC> _lumetraIPC GUARDED_BY(_lock);
  std::optional<std::string> _interfaceCommandPath GUARDED_BY(_lock);
  std::string _ipcSocketPath GUARDED_BY(_lock) = kIPCSocketPath;
  std::shared_ptr<const QNOriginAllowList> _originAllowList GUARDED_BY(_lock);
  // Set by the first stopService; start reads it after creating each component.
  bool _stopRequested GUARDED_BY(_lock) = false;
  // stopService calls running right now.
  int _runningStops GUARDED_BY(_lock) = 0;
};
