// The thirteen bridge methods a page may call, and the "serviceCmd" commands
// most of them send to the first GUI client of the IPC endpoint.
//
// clientOS is answered here; clientVersion asks the GUI application when one
// is connected and otherwise reads the installed bundle; every other method
// checks its parameters, makes sure the GUI application runs (starting it
// through the launcher when none is connected) and relays a command. A method
// whose check fails, or whose command gets no usable answer, gives its
// default at once: nothing is sent and nothing started for a call that could
// not be valid.
//
// The page's values (server, ports, token) only ever travel inside a command
// content: they are never logged, never reach a command line or path, and are
// not kept after the call.
//
// A relayed call that waits for the GUI application (for its launch, or for
// its answer) keeps its connection busy for up to tens of seconds. Such a call
// first takes a place to wait from its connection's slot, within the bound the
// slot keeper sets (QNBridgeConnectionSlots::guiWaitBound()); a call beyond
// the bound gets its method's default at once and says so in a rate-limited
// line. The methods know nothing else of connections: Connections tells them
// which slot the call on this thread came on, if any.
//
// A caller that can wait without a thread starts a call (startXMLMethod()):
// a relayed command to a GUI application that is connected then does not
// wait on the calling thread; its value is handed on by the thread that reads
// the answer. A call that must launch the application still waits where it
// was made.
//
// Ownership and threads: made with the IPC endpoint (which may be null: then
// no GUI client is ever found and nothing is sent), the system services and
// the launcher, which must outlive it. Nothing changes after creation, so
// every method may be called from any thread at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "QNBridgeConnectionSlots.h"
#include "QNXMLRPCCodec.h"

class QNGUILauncher;
class QNLumetraIPC;
class QNSystemServices;

class QNBridgeMethods {
 public:
  // The version reported when neither the GUI nor its bundle tells one.
  static constexpr const char* kUnknownClientVersion = "0.0.0,0";

  // Where the calls come from, for the bound of those that wait for the GUI
  // application. Left empty, every call is one made outside a connection,
  // which may always wait.
  struct Connections {
    // The keeper of the slots below.
    std::shared_ptr<QNBridgeConnectionSlots> slots;
    // The slot of the connection whose request this thread is answering; null
    // for a call made outside any connection of `slots`.
    std::function<QNBridgeConnectionSlots::Slot*()> slotOfCall;
    // "address:port" of the endpoint, for log lines.
    std::function<std::string()> endpointText;
  };

  QNBridgeMethods(std::shared_ptr<QNLumetraIPC> ipc, std::shared_ptr<QNSystemServices> system,
                  QNGUILauncher& launcher, Connections connections = {});
  QNBridgeMethods(const QNBridgeMethods&) = delete;
  QNBridgeMethods& operator=(const QNBridgeMethods&) = delete;

  // Runs the bridge method named exactly `name`; nothing for an unknown name.
  // The call's place to wait for the GUI application, if it took one, is
  // given up before this returns.
  [[nodiscard]] std::optional<QNXMLRPCValue> performXMLMethod(
      const std::string& name, const std::vector<QNXMLRPCValue>& params);

  // A relayed command under way (startXMLMethod()).
  class Relayed {
   public:
    virtual ~Relayed() = default;
    // When its caller gives up waiting for the answer.
    [[nodiscard]] virtual std::chrono::steady_clock::time_point deadline() const = 0;
    // Sends the command, once its caller is ready for the answer: that (or
    // the default, when the command cannot go) then goes to the call's
    // finish, on this thread when it cannot go.
    virtual void send() = 0;
    // The answer is no longer wanted (its deadline has passed): the call's
    // value without it. The call's `finish` may be under way on another
    // thread still, which then had the answer first.
    [[nodiscard]] virtual QNXMLRPCValue expire() = 0;
  };
  // What becomes of a relayed call's value.
  using Finish = std::function<void(const QNXMLRPCValue&)>;
  // A started call: its value now, or the command under way.
  struct Started {
    std::optional<QNXMLRPCValue> value;
    std::shared_ptr<Relayed> relayed;
  };
  // Runs the method named `name` as performXMLMethod() does, except that a
  // command relayed to a GUI application that is connected now is not waited
  // for, given a `finisher` (which makes what becomes of the call's value,
  // only for such a command): the command is then the caller's to send
  // (Relayed::send()), and its Finish gets the value once, on the thread
  // that has the answer (or learns there is none), unless the caller gives
  // up first (Relayed::expire()). The call's place to wait for the GUI
  // application stays taken until the caller gives it up (endGUIWait()).
  // Nothing for an unknown name.
  [[nodiscard]] std::optional<Started> startXMLMethod(const std::string& name,
                                                      const std::vector<QNXMLRPCValue>& params,
                                                      const std::function<Finish()>& finisher);

  [[nodiscard]] std::string clientOS();
  [[nodiscard]] std::string clientVersion();
  [[nodiscard]] int32_t authorizeServer(const std::string& server, int64_t port, int64_t webPort);
  [[nodiscard]] std::string connect(const std::string& server, int64_t port, int64_t webPort);
  [[nodiscard]] std::string connect(const std::string& server, int64_t port, int64_t webPort,
                                    const std::string& secToken);
  [[nodiscard]] std::string disconnectWithSecToken(const std::string& secToken);
  [[nodiscard]] std::string suspendWithSecToken(const std::string& secToken);
  [[nodiscard]] std::string resume();
  [[nodiscard]] std::string state();
  [[nodiscard]] int32_t connectionTime();
  [[nodiscard]] std::string connectionTimeDisplayable();
  [[nodiscard]] std::string trafficRates();
  [[nodiscard]] std::string trafficTotals();

  // The version recorded in a bundle's Contents/Info.plist as
  // "<short version>,<bundle version>", or kUnknownClientVersion.
  [[nodiscard]] std::string bundleVersion(const std::string& bundlePath);

  // Gives up the place to wait for the GUI application that the call on this
  // thread holds, if any.
  void endGUIWaitOfCall();
  // Gives up the place to wait for the GUI application that a started call
  // on `slot` holds, if any.
  void endGUIWait(QNBridgeConnectionSlots::Slot& slot);

 private:
  // How a relayed command's answer becomes the call's value.
  enum class Reading { String, Number, Nothing };
  // What a relayed method asks of the GUI application.
  struct Relay;
  class RelayedCommand;
  // A method's work: its value at once (parameters that cannot be valid, or
  // a method answered here), or a command to relay.
  using Plan = std::variant<QNXMLRPCValue, Relay>;
  [[nodiscard]] std::optional<Plan> planOf(const std::string& name,
                                           const std::vector<QNXMLRPCValue>& params);
  static Plan serverPlan(const char* command, const std::string& server, int64_t port,
                         int64_t webPort, Reading reading, QNXMLRPCValue fallback);
  static Plan tokenServerPlan(const std::string& server, int64_t port, int64_t webPort,
                              const std::string& secToken);
  static Plan tokenPlan(const char* command, const std::string& secToken);
  // Carries out a plan on the calling thread.
  [[nodiscard]] QNXMLRPCValue perform(Plan plan);
  // The value an answer (or none) gives.
  [[nodiscard]] static QNXMLRPCValue valueOf(const Relay& relay,
                                             const std::optional<nlohmann::json>& reply);
  // The command name of a relay, for log lines.
  [[nodiscard]] static std::string_view commandOf(const nlohmann::json& content);
  // Logs a relayed command left without an answer.
  static void unanswered(std::string_view command, const char* why);
  // Whether the call on this thread may wait for the GUI application: as
  // mayWaitForGUI(), without announcing a wait to the connection pool.
  [[nodiscard]] bool takeGUIWait(std::string_view command);
  // Whether the call on this thread may wait for the GUI application to
  // carry out `command` (a method name of ours): always for a call made
  // outside a connection; for one of a connection when its slot holds, or
  // now takes, a place. One that may not says so in a rate-limited line.
  [[nodiscard]] bool mayWaitForGUI(std::string_view command);
  // The GUI check with launch of a relayed method, for a call that may wait.
  [[nodiscard]] bool guiCheckWithLaunch(std::string_view command);
  // Sends one "serviceCmd" command to the first GUI client; its reply.
  [[nodiscard]] std::optional<nlohmann::json> sendCommand(const nlohmann::json& content);
  // The slot of the call on this thread, if it came on a connection.
  [[nodiscard]] QNBridgeConnectionSlots::Slot* slotOfCall() const;

  // Set at creation, only read afterwards.
  const std::shared_ptr<QNLumetraIPC> _ipc;
  const std::shared_ptr<QNSystemServices> _system;
  QNGUILauncher& _launcher;
  const Connections _connections;
};
