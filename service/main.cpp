// The process entry of kelvane-vpn-service.
//
// Signals: SIGTERM and SIGINT are blocked here, before any thread exists, and
// taken by one waiting thread (QNSignalWaiter). Every delivery runs the stop
// sequence on a new thread, so a second signal runs it again even while an
// earlier stop is still under way.
//
// Exit: once both bridge servers have stopped and no stop sequence is running
// any more, the process waits (briefly, with a limit) for a shut-down IPC
// endpoint's own threads, since its server thread closes the clients and
// removes the socket file after shutdown has returned; then it ends through
// _exit, with status 0 after a stop and a failure status when neither bridge
// endpoint could listen (so that a service manager sees the failure and may
// start it again). Threads that nobody
// waits for may still be running then: browser connection threads (blocked on
// their connection or waiting up to ten seconds for the GUI application), IPC
// receive threads, the signal thread. Returning from main would run the static
// destructors and atexit handlers under their feet (the log facility, the
// platform services, the standard streams), which is a use of destroyed
// objects. _exit ends every thread at once and runs nothing; there is nothing
// it could skip that matters: standard streams are flushed first, syslog(3)
// buffers nothing, and the socket file and the alias were removed by the stop
// sequence before.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>

#include "KelvaneVPNService.h"
#include "QNHeap.h"
#include "QNLog.h"
#include "QNLumetraIPC.h"
#include "QNOriginAllowList.h"
#include "QNSignalWaiter.h"
#include "QNSysCalls.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QN_LEAK_CHECK_AT_EXIT 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QN_LEAK_CHECK_AT_EXIT 1
#endif
#if defined(QN_LEAK_CHECK_AT_EXIT)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// Exit statuses besides 0, as the manual page lists them. 4 is the service
// managers' "insufficient privilege".
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoPermission = 4;

// How long the exit waits for the IPC endpoint to finish after its shutdown:
// its server thread only has to wake, close its clients and unlink the file.
constexpr auto kIPCFinishTimeout = std::chrono::seconds(5);

[[noreturn]] void exitProcess(int status = 0) {
  std::fflush(nullptr);
#if defined(QN_LEAK_CHECK_AT_EXIT)
  // _exit skips the sanitizer's own check at exit; run it here, while every
  // object still in use is reachable from a live thread or from this frame.
  __lsan_do_leak_check();
#endif
  _exit(status);
}

constexpr const char* kUsage =
    "Usage: kelvane-vpn-service [--help | --version]\n"
    "The Kelvane VPN service: the browser bridge on 127.94.0.1:986 and 127.0.0.1:986\n"
    "and the IPC socket of the Kelvane Nimbrel application. Run by the service\n"
    "manager as root; takes no other arguments. See kelvane-vpn-service(8).\n";

// The daemon takes no options, so anything on its command line is a person
// asking about it or a mistake; either way nothing may be started (no port, no
// alias, no socket file). Exit status 2 for a mistake, as command lines have it.
int answerArguments(int argc, char** argv) {
  const std::string_view argument = argv[1];
  if (argc == 2 && argument == "--help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && argument == "--version") {
    std::printf("kelvane-vpn-service %s\n", QN_VERSION);
    return 0;
  }
  // Named, so that a mistake in a unit's ExecStart= or a script is found at once.
  const bool firstKnown = argument == "--help" || argument == "--version";
  const std::string_view unknown = argc > 2 && firstKnown ? std::string_view(argv[2]) : argument;
  std::fprintf(stderr,
               "kelvane-vpn-service: unexpected argument '%.*s': takes no arguments but --help "
               "or --version\n%s",
               static_cast<int>(std::min<size_t>(unknown.size(), 200)), unknown.data(), kUsage);
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) return answerArguments(argc, argv);
  // Every request thread would get an arena of its own from the allocator,
  // which stays resident after the thread ends. The request path allocates
  // next to nothing, so one shared arena costs no contention and keeps an
  // idle service small.
  QNHeap::shareOneArena();
  // A waiting browser connection costs a descriptor, not a thread: the
  // connections held are bounded by descriptors, as many as may be had.
  (void)QNSysCalls::raiseDescriptorLimit();
  // A list that cannot be read must not quietly become "every origin": the
  // service does not start, and the log says which line is wrong.
  const std::optional<QNOriginAllowList> origins =
      QNOriginAllowList::readFile(QNOriginAllowList::kPath);
  if (!origins) exitProcess(kExitFailure);
  const QNSignalWaiter stopSignals({SIGTERM, SIGINT});

  const auto service = std::make_shared<KelvaneVPNService>();
  service->setOriginAllowList(std::make_shared<const QNOriginAllowList>(*origins));
  if (!stopSignals.start([service](int) { service->stopService(); })) {
    // Without the signal thread nothing could ever stop the service cleanly.
    QNLog::write(QNLogPriority::Error, "Failed to start the signal thread; the service ends");
    exitProcess(kExitFailure);
  }

  const KelvaneVPNService::StartOutcome outcome = service->startService();
  service->waitForStopSequence();
  // Every outcome but a second instance's has run the stop sequence, and the
  // endpoint's server thread removes the socket file on its way out.
  if (const std::shared_ptr<QNLumetraIPC> ipc = service->lumetraIPC(); ipc && ipc->isShutdown()) {
    ipc->waitForThreads(kIPCFinishTimeout);
  }
  switch (outcome) {
    case KelvaneVPNService::StartOutcome::Stopped:
    case KelvaneVPNService::StartOutcome::AlreadyRunning:
      exitProcess();
    case KelvaneVPNService::StartOutcome::NoEndpoint:
      exitProcess(kExitFailure);
    case KelvaneVPNService::StartOutcome::NoPermission:
      exitProcess(kExitNoPermission);
  }
  exitProcess(kExitFailure);
}
