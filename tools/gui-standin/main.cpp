// The GUI stand-in: plays the desktop VPN application towards the service. It
// connects to the service's IPC socket as a client and answers every
// "serviceCmd" command from a simulated VPN (NimbrelSimulation), so the
// browser bridge, the demo page and the end-to-end tests have a real peer.
//
//   KelvaneNimbrel [--socket PATH] [--wait-seconds N] [--connect-delay-ms N]
//
// It waits up to --wait-seconds for the socket to appear (the service may still
// be starting), serves one connection, and ends when the service closes it.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "NimbrelSimulation.h"
#include "QNLumetraIPC.h"
#include "QNLumetraIPCDelegate.h"
#include "QNSystemServices.h"

namespace {

constexpr const char* kServiceSocketPath = "/var/run/com.mervax.NimbrelService.socket";
constexpr const char* kServiceCommand = "serviceCmd";
constexpr auto kRetryInterval = std::chrono::milliseconds(200);

bool isAction(const std::string& command) {
  return command == "connect" || command == "connectWithToken" || command == "disconnect" ||
         command == "suspend" || command == "resume";
}

class StandinDelegate final : public QNLumetraIPCDelegate {
 public:
  explicit StandinDelegate(NimbrelSimulation::Options options) : _simulation(std::move(options)) {}

  void clientConnected(QNLumetraIPC&) override {
    std::fprintf(stderr, "gui-standin: connected to the service\n");
  }

  bool validateCommand(const std::string& command, const nlohmann::json& data,
                       QNLumetraIPC&) override {
    return command == kServiceCommand && NimbrelSimulation::isKnownCommand(data);
  }

  std::optional<nlohmann::json> processCommand(const std::string&, const nlohmann::json& data, int,
                                               QNLumetraIPC&) override {
    auto reply = _simulation.perform(data, NimbrelSimulation::Clock::now());
    // Actions are shown, the page's polling is not. Only the command name and
    // the new state: the content carries server names and security tokens.
    const auto& name = data["command"].get_ref<const std::string&>();
    if (isAction(name) && reply && (*reply)["result"].is_string()) {
      std::fprintf(stderr, "gui-standin: %s -> %s\n", name.c_str(),
                   (*reply)["result"].get_ref<const std::string&>().c_str());
    }
    return reply;
  }

  void clientDisconnected(QNLumetraIPC&) override {
    std::fprintf(stderr, "gui-standin: the service closed the connection\n");
  }

 private:
  NimbrelSimulation _simulation;
};

// "<CFBundleShortVersionString>,<CFBundleVersion>" from the Info.plist of the
// bundle this executable sits in (Contents/MacOS/<name>), or nothing when it is
// not in a bundle.
std::optional<std::string> bundleVersion() {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return std::nullopt;
  std::string executable(path, static_cast<size_t>(length));
  const auto macos = executable.rfind('/');
  if (macos == std::string::npos) return std::nullopt;
  const auto contents = executable.rfind('/', macos - 1);
  if (contents == std::string::npos ||
      executable.compare(contents, macos - contents, "/MacOS") != 0) {
    return std::nullopt;
  }
  const std::string plist = executable.substr(0, contents) + "/Info.plist";
  const auto info = QNSystemServices::systemDefault()->readPropertyList(plist);
  if (!info || !info->is_object()) return std::nullopt;
  const auto shortVersion = info->find("CFBundleShortVersionString");
  const auto bundleVersion = info->find("CFBundleVersion");
  if (shortVersion == info->end() || bundleVersion == info->end() || !shortVersion->is_string() ||
      !bundleVersion->is_string()) {
    return std::nullopt;
  }
  return shortVersion->get<std::string>() + "," + bundleVersion->get<std::string>();
}

bool isSocketFile(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

void usage() {
  std::fprintf(stderr,
               "usage: KelvaneNimbrel [--socket PATH] [--wait-seconds N] [--connect-delay-ms N]\n");
}

std::optional<long> numberArgument(const char* text) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 0) return std::nullopt;
  return value;
}

}  // namespace

// The JSON accessors main reaches (through bundleVersion) run only after their
// type checks; what else could escape is an allocation failure, where ending
// the stand-in is right.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
  std::string socketPath = kServiceSocketPath;
  long waitSeconds = 30;
  NimbrelSimulation::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    const bool hasValue = i + 1 < argc;
    if (option == "--socket" && hasValue) {
      socketPath = argv[++i];
    } else if ((option == "--wait-seconds" || option == "--connect-delay-ms") && hasValue) {
      const auto value = numberArgument(argv[++i]);
      if (!value) {
        usage();
        return 2;
      }
      if (option == "--wait-seconds") {
        waitSeconds = *value;
      } else {
        options.connectDelay = std::chrono::milliseconds(*value);
      }
    } else if (option == "-psn" || option.rfind("-psn_", 0) == 0) {
      // A process-serial argument that application launchers may add; nothing to do.
    } else {
      usage();
      return 2;
    }
  }
  if (const auto version = bundleVersion()) options.version = *version;

  auto delegate = std::make_shared<StandinDelegate>(options);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
  for (;;) {
    if (isSocketFile(socketPath)) {
      auto endpoint = QNLumetraIPC::ipcWithSocketPath(socketPath, false);
      if (!endpoint) return 1;
      endpoint->setDelegate(delegate);
      // The simulation's commands do not depend on an earlier answer having
      // left, and the service relays many calls at once: answers that can go
      // together go in one send.
      endpoint->setAnswersInBatches(true);
      // Runs the receive loop on this thread until the service closes the connection.
      if (endpoint->connectOnNewThread(false)) return 0;
      // A failed connect leaves the endpoint holding itself; let it go.
      endpoint->shutdown();
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      std::fprintf(stderr, "gui-standin: no service at %s\n", socketPath.c_str());
      return 1;
    }
    std::this_thread::sleep_for(kRetryInterval);
  }
}
