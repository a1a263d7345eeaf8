#include "QNUserServiceManager.h"

#include <sys/stat.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>

#include "QNSysCalls.h"

namespace {

constexpr const char* kManagerName = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnitInterface = "org.freedesktop.systemd1.Unit";
// The manager's answer when a unit of the name is loaded already.
constexpr const char* kUnitExistsError = "org.freedesktop.systemd1.UnitExists";
// Unit names are at most this long, suffix included.
constexpr size_t kMaxUnitNameLength = 255;

// Definite answers that no manager took the call: the bus has nobody owning
// the name and could not activate anybody (the bus answers these itself,
// after any activation it tried has failed), or whatever owns the name is no
// service manager.
constexpr const char* kUnreachableErrors[] = {
    SD_BUS_ERROR_SERVICE_UNKNOWN, SD_BUS_ERROR_NAME_HAS_NO_OWNER, SD_BUS_ERROR_UNKNOWN_OBJECT,
    SD_BUS_ERROR_UNKNOWN_METHOD, SD_BUS_ERROR_UNKNOWN_INTERFACE};
// The bus's errors for an activation that failed ("...Spawn.ChildExited").
constexpr std::string_view kSpawnErrorPrefix = "org.freedesktop.DBus.Error.Spawn.";

struct BusUnref {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
struct SlotUnref {
  void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
struct FreeDeleter {
  void operator()(void* pointer) const { std::free(pointer); }
};
using Bus = std::unique_ptr<sd_bus, BusUnref>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;
using Slot = std::unique_ptr<sd_bus_slot, SlotUnref>;
using CString = std::unique_ptr<char, FreeDeleter>;

std::string errnoText(int code) { return QNSysCalls::errorText(code < 0 ? -code : code); }

// An sd_bus_error freed on every way out.
struct BusError {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  BusError() = default;
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  ~BusError() { sd_bus_error_free(&error); }
  [[nodiscard]] std::string name() const { return error.name ? error.name : ""; }
  // The manager's own words when it gave any, else the error's name or errno.
  [[nodiscard]] std::string text(int code) const {
    if (error.message && *error.message) return error.message;
    if (error.name) return error.name;
    return errnoText(code);
  }
};

// The JobRemoved signals seen while waiting; only ours counts.
struct JobWatch {
  std::string jobPath;  // empty until the manager has named the job
  struct Removed {
    std::string job;
    std::string result;
  };
  std::vector<Removed> removed;

  [[nodiscard]] std::optional<std::string> result() const {
    for (const Removed& entry : removed) {
      if (!jobPath.empty() && entry.job == jobPath) return entry.result;
    }
    return std::nullopt;
  }
};

int onJobRemoved(sd_bus_message* message, void* userdata, sd_bus_error*) {
  auto* watch = static_cast<JobWatch*>(userdata);
  uint32_t id = 0;
  const char* job = nullptr;
  const char* unit = nullptr;
  const char* result = nullptr;
  if (sd_bus_message_read(message, "uoss", &id, &job, &unit, &result) >= 0 && job && result) {
    watch->removed.push_back({job, result});
  }
  return 0;
}

// One property entry "(sv)" with a string value.
int appendStringProperty(sd_bus_message* message, const char* name, const std::string& value) {
  return sd_bus_message_append(message, "(sv)", name, "s", value.c_str());
}

// ExecStart: a(sasb), one command whose failure is not ignored.
int appendExecStart(sd_bus_message* message, const std::vector<std::string>& arguments) {
  int r = sd_bus_message_open_container(message, 'r', "sv");
  if (r >= 0) r = sd_bus_message_append(message, "s", "ExecStart");
  if (r >= 0) r = sd_bus_message_open_container(message, 'v', "a(sasb)");
  if (r >= 0) r = sd_bus_message_open_container(message, 'a', "(sasb)");
  if (r >= 0) r = sd_bus_message_open_container(message, 'r', "sasb");
  if (r >= 0) r = sd_bus_message_append(message, "s", arguments.front().c_str());
  if (r >= 0) r = sd_bus_message_open_container(message, 'a', "s");
  for (const std::string& argument : arguments) {
    if (r >= 0) r = sd_bus_message_append(message, "s", argument.c_str());
  }
  if (r >= 0) r = sd_bus_message_close_container(message);  // as
  if (r >= 0) r = sd_bus_message_append(message, "b", 0);
  // (sasb), a(sasb), the variant, (sv)
  for (int i = 0; i < 4 && r >= 0; ++i) r = sd_bus_message_close_container(message);
  return r;
}

bool isUnreachable(const std::string& name) {
  for (const char* unreachable : kUnreachableErrors) {
    if (name == unreachable) return true;
  }
  return name.starts_with(kSpawnErrorPrefix);
}

uint64_t microsecondsUntil(std::chrono::steady_clock::time_point deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 1;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(left).count());
}

// "(sv)" with an array of strings.
int appendStringsProperty(sd_bus_message* message, const char* name,
                          const std::vector<std::string>& values) {
  int r = sd_bus_message_open_container(message, 'r', "sv");
  if (r >= 0) r = sd_bus_message_append(message, "s", name);
  if (r >= 0) r = sd_bus_message_open_container(message, 'v', "as");
  if (r >= 0) r = sd_bus_message_open_container(message, 'a', "s");
  for (const std::string& value : values) {
    if (r >= 0) r = sd_bus_message_append(message, "s", value.c_str());
  }
  for (int i = 0; i < 3 && r >= 0; ++i) r = sd_bus_message_close_container(message);
  return r;
}

bool isTimeout(int code, const std::string& name) {
  return code == -ETIMEDOUT || name == SD_BUS_ERROR_NO_REPLY || name == SD_BUS_ERROR_TIMEOUT;
}

using Outcome = QNUserServiceManager::Outcome;
using Result = QNUserServiceManager::Result;

Result make(Outcome outcome, const std::string& unit, std::string reason) {
  return Result{outcome, unit, std::move(reason)};
}

// A unit of the name is loaded: the application runs when that unit is active
// or on its way there.
Result existingUnit(sd_bus* bus, const std::string& unit, const std::string& manager) {
  BusError error;
  sd_bus_message* rawReply = nullptr;
  int r = sd_bus_call_method(bus, kManagerName, kManagerPath, kManagerInterface, "GetUnit",
                             &error.error, &rawReply, "s", unit.c_str());
  const Message reply(rawReply);
  if (r < 0) {
    return make(Outcome::Refused, unit,
                manager + " has a unit " + unit + " but does not tell which: " + error.text(r));
  }
  const char* path = nullptr;
  r = sd_bus_message_read(reply.get(), "o", &path);
  if (r < 0 || !path) {
    return make(Outcome::Refused, unit, manager + " named no unit object");
  }
  BusError stateError;
  char* rawState = nullptr;
  r = sd_bus_get_property_string(bus, kManagerName, path, kUnitInterface, "ActiveState",
                                 &stateError.error, &rawState);
  const CString state(rawState);
  if (r < 0 || !state) {
    return make(Outcome::Refused, unit,
                "cannot read the state of " + unit + ": " + stateError.text(r));
  }
  const std::string active = state.get();
  if (active == "active" || active == "activating" || active == "reloading") {
    return make(Outcome::AlreadyRunning, unit, unit + " is " + active + " already");
  }
  return make(Outcome::Refused, unit, unit + " exists in state " + active);
}

}  // namespace

QNUserServiceManager::QNUserServiceManager(std::string busPath, Scope scope)
    : _busPath(std::move(busPath)), _scope(scope) {}

std::string QNUserServiceManager::manager() const {
  return _scope == Scope::User ? "the user's service manager" : "the system's service manager";
}

std::string QNUserServiceManager::busName() const {
  return (_scope == Scope::User ? "the user bus at " : "the system bus at ") + _busPath;
}

std::string QNUserServiceManager::unitNameForApplication(std::string_view identifier,
                                                         std::optional<uint32_t> userId) {
  if (identifier.empty()) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string escaped;
  for (size_t i = 0; i < identifier.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(identifier[i]);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == ':' || c == '_' || (c == '.' && i > 0);
    if (plain) {
      escaped.push_back(static_cast<char>(c));
    } else if (c == '/') {
      escaped.push_back('-');
    } else {
      escaped += "\\x";
      escaped.push_back(kHex[c >> 4]);
      escaped.push_back(kHex[c & 0xf]);
    }
  }
  std::string name = "app-kelvane-" + escaped;
  if (userId) {
    // Appended piece by piece: g++ 12 at -O3 sees a false overlap in
    // "-" + std::to_string(...) (-Wrestrict).
    name += '-';
    name += std::to_string(*userId);
  }
  name += ".service";
  if (name.size() > kMaxUnitNameLength) return "";
  return name;
}

std::string QNUserServiceManager::busAddressForPath(std::string_view path) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string address = "unix:path=";
  for (const char ch : path) {
    const unsigned char c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '/' || c == '.' || c == '*';
    if (plain) {
      address.push_back(ch);
    } else {
      address.push_back('%');
      address.push_back(kHex[c >> 4]);
      address.push_back(kHex[c & 0xf]);
    }
  }
  return address;
}

QNUserServiceManager::Result QNUserServiceManager::start(
    const std::string& unit, const std::string& description,
    const std::vector<std::string>& arguments) const {
  TransientUnit request;
  request.unit = unit;
  request.description = description;
  request.arguments = arguments;
  return start(request, std::chrono::steady_clock::now() + kStartTimeout);
}

QNUserServiceManager::Result QNUserServiceManager::start(
    const TransientUnit& request, std::chrono::steady_clock::time_point deadline) const {
  const std::string& unit = request.unit;
  const std::vector<std::string>& arguments = request.arguments;
  if (unit.empty() || arguments.empty() || arguments.front().empty() ||
      arguments.front().front() != '/') {
    return make(Outcome::Refused, unit, "no unit name or no absolute program path");
  }
  struct stat info {};
  if (::lstat(_busPath.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) {
    return make(Outcome::Unreachable, unit,
                (_scope == Scope::User ? "no user bus at " : "no system bus at ") + _busPath);
  }

  sd_bus* rawBus = nullptr;
  int r = sd_bus_new(&rawBus);
  const Bus bus(rawBus);
  if (r < 0) {
    return make(Outcome::Unreachable, unit, "cannot make a bus connection: " + errnoText(r));
  }
  r = sd_bus_set_address(bus.get(), busAddressForPath(_busPath).c_str());
  if (r >= 0) r = sd_bus_set_bus_client(bus.get(), 1);
  if (r >= 0) r = sd_bus_start(bus.get());
  if (r < 0) {
    // Nothing listens (a socket left behind by a bus that has gone): nobody
    // can have seen a call.
    return make(Outcome::Unreachable, unit, "cannot connect to " + busName() + ": " + errnoText(r));
  }
  // Until the bus has greeted us, nothing of ours has gone out, so a bus that
  // fails now has had no call to pass on. A bus that is being started for
  // this very connection greets late; that is waited for, within the deadline.
  while ((r = sd_bus_is_ready(bus.get())) == 0) {
    r = sd_bus_process(bus.get(), nullptr);
    if (r < 0) {
      return make(Outcome::Unreachable, unit,
                  busName() + " closed before it greeted us: " + errnoText(r));
    }
    if (r > 0) continue;
    if (std::chrono::steady_clock::now() >= deadline) {
      return make(Outcome::Refused, unit, busName() + " did not greet us in time");
    }
    r = sd_bus_wait(bus.get(), microsecondsUntil(deadline));
    if (r < 0 && r != -EINTR) {
      return make(Outcome::Unreachable, unit, "cannot wait on " + busName() + ": " + errnoText(r));
    }
  }
  if (r < 0) {
    return make(Outcome::Unreachable, unit,
                busName() + " closed before it greeted us: " + errnoText(r));
  }

  // Listen for the job's end before asking, so that it cannot pass unseen.
  JobWatch watch;
  sd_bus_slot* rawSlot = nullptr;
  r = sd_bus_match_signal(bus.get(), &rawSlot, kManagerName, kManagerPath, kManagerInterface,
                          "JobRemoved", onJobRemoved, &watch);
  const Slot slot(rawSlot);
  if (r < 0) {
    return make(Outcome::Refused, unit, "cannot watch " + busName() + ": " + errnoText(r));
  }

  sd_bus_message* rawCall = nullptr;
  r = sd_bus_message_new_method_call(bus.get(), &rawCall, kManagerName, kManagerPath,
                                     kManagerInterface, "StartTransientUnit");
  const Message call(rawCall);
  // "fail": a start that conflicts with a job already queued for the unit is
  // refused instead of replacing it.
  if (r >= 0) r = sd_bus_message_append(call.get(), "ss", unit.c_str(), "fail");
  if (r >= 0) r = sd_bus_message_open_container(call.get(), 'a', "(sv)");
  if (r >= 0) r = appendStringProperty(call.get(), "Description", request.description);
  if (r >= 0) r = appendStringProperty(call.get(), "Slice", request.slice);
  // The job then ends only once the program has really been executed, so its
  // result says whether the program could start.
  if (r >= 0) r = appendStringProperty(call.get(), "Type", "exec");
  // A unit whose program has ended or failed goes at once, so that the next
  // launch can use the name again.
  if (r >= 0) r = appendStringProperty(call.get(), "CollectMode", "inactive-or-failed");
  if (r >= 0 && request.userId) {
    r = appendStringProperty(call.get(), "User", std::to_string(*request.userId));
  }
  if (r >= 0 && request.groupId) {
    r = appendStringProperty(call.get(), "Group", std::to_string(*request.groupId));
  }
  if (r >= 0 && !request.environment.empty()) {
    r = appendStringsProperty(call.get(), "Environment", request.environment);
  }
  if (r >= 0 && request.workingDirectory) {
    r = appendStringProperty(call.get(), "WorkingDirectory", *request.workingDirectory);
  }
  if (r >= 0) r = appendExecStart(call.get(), arguments);
  if (r >= 0) r = sd_bus_message_close_container(call.get());
  if (r >= 0) r = sd_bus_message_append(call.get(), "a(sa(sv))", 0);
  if (r < 0) return make(Outcome::Refused, unit, "cannot build the request: " + errnoText(r));

  BusError error;
  sd_bus_message* rawReply = nullptr;
  r = sd_bus_call(bus.get(), call.get(), microsecondsUntil(deadline), &error.error, &rawReply);
  const Message reply(rawReply);
  if (r < 0) {
    const std::string name = error.name();
    if (name == kUnitExistsError) return existingUnit(bus.get(), unit, manager());
    // A manager that is slow to answer may yet start the unit; a second start
    // behind its back could give the user two copies, so this is no reason to
    // fall back.
    if (isTimeout(r, name)) {
      return make(Outcome::Refused, unit, manager() + " did not answer in time");
    }
    if (isUnreachable(name)) {
      return make(Outcome::Unreachable, unit,
                  "no service manager answers on " + busName() + ": " + error.text(r));
    }
    return make(Outcome::Refused, unit, manager() + " refused " + unit + ": " + error.text(r));
  }
  const char* job = nullptr;
  r = sd_bus_message_read(reply.get(), "o", &job);
  if (r < 0 || !job) {
    return make(Outcome::Refused, unit, manager() + " named no start job");
  }
  watch.jobPath = job;

  while (!watch.result()) {
    r = sd_bus_process(bus.get(), nullptr);
    if (r < 0) {
      return make(Outcome::Refused, unit,
                  busName() + " closed before the start of " + unit + " ended: " + errnoText(r));
    }
    if (r > 0) continue;
    if (std::chrono::steady_clock::now() >= deadline) {
      return make(Outcome::Refused, unit, "the start of " + unit + " did not end in time");
    }
    r = sd_bus_wait(bus.get(), microsecondsUntil(deadline));
    if (r < 0 && r != -EINTR) {
      return make(Outcome::Refused, unit, "cannot wait on " + busName() + ": " + errnoText(r));
    }
  }
  const std::string result = *watch.result();
  if (result == "done") return make(Outcome::Started, unit, "started " + unit);
  return make(Outcome::Refused, unit, "the start of " + unit + " ended with \"" + result + "\"");
}
