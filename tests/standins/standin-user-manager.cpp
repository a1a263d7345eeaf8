// A stand-in for a user's service manager, for the tests of kelvane-open: on
// the bus at the given socket it owns org.freedesktop.systemd1 and answers
// what kelvane-open asks of a manager, and nothing else.
//
//   qn-standin-user-manager --bus PATH [--env NAME=VALUE]... [--refuse | --fail-jobs | --silent]
//
// - StartTransientUnit(name, mode, properties, aux): prints one line
//   "StartTransientUnit unit=<name> slice=<Slice> type=<Type> exec=<path> argv=<a|b|...>"
//   on standard output (and, when the request names any of them, a line
//   "Properties user=<User> group=<Group> cwd=<WorkingDirectory> env=<a|b|...>"), then starts the
//   ExecStart program as its own child in a session of its own, with exactly the --env entries as
//   its environment (the environment a desktop session would have given the manager) and the
//   request's Environment entries, and
//   answers with a job whose JobRemoved signal follows the reply: "done" once
//   the program was executed, "failed" when it could not be. A unit whose
//   program still runs exists: a second start of it gets UnitExists.
//   --refuse answers every start with an AccessDenied error, --fail-jobs
//   starts nothing and ends every job "failed", --silent never answers a start.
// - GetUnit(name) and the unit's ActiveState ("active" while its program
//   runs).
//
// Runs until killed. Not a model of a real manager beyond these calls.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr const char* kName = "org.freedesktop.systemd1";
constexpr const char* kPath = "/org/freedesktop/systemd1";
constexpr const char* kUnitPrefix = "/org/freedesktop/systemd1/unit";

struct Unit {
  std::string objectPath;
  pid_t pid = -1;
};

struct Manager {
  std::vector<std::string> environment;
  bool refuse = false;
  bool failJobs = false;
  bool silent = false;
  uint32_t lastJob = 0;
  std::map<std::string, Unit> units;  // by unit name

  // Forgets units whose program has ended, as CollectMode=inactive-or-failed does.
  void reap() {
    for (auto it = units.begin(); it != units.end();) {
      int status = 0;
      if (::waitpid(it->second.pid, &status, WNOHANG) == it->second.pid) {
        it = units.erase(it);
      } else {
        ++it;
      }
    }
  }
};

std::string objectPathOf(const std::string& unit) {
  std::string path = kUnitPrefix;
  path += '/';
  for (const unsigned char c : unit) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      path.push_back(static_cast<char>(c));
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "_%02x", c);
      path += escaped;
    }
  }
  return path;
}

// Starts the program at command[0] with the argument vector command[1...] and
// `environment`; false when exec failed.
bool startProgram(const std::vector<std::string>& command,
                  const std::vector<std::string>& environment, pid_t& pid) {
  if (command.size() < 2) return false;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  std::vector<const char*> args;
  for (size_t i = 1; i < command.size(); ++i) args.push_back(command[i].c_str());
  args.push_back(nullptr);
  std::vector<const char*> env;
  for (const std::string& entry : environment) env.push_back(entry.c_str());
  env.push_back(nullptr);
  pid = ::fork();
  if (pid < 0) {
    ::close(ends[0]);
    ::close(ends[1]);
    return false;
  }
  if (pid == 0) {
    ::setsid();
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
    }
    ::execve(command[0].c_str(), const_cast<char* const*>(args.data()),
             const_cast<char* const*>(env.data()));
    const int error = errno;
    (void)!::write(ends[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(ends[1]);
  int error = 0;
  ssize_t got;
  do {
    got = ::read(ends[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  ::close(ends[0]);
  if (got == static_cast<ssize_t>(sizeof error)) {
    ::waitpid(pid, nullptr, 0);
    pid = -1;
    return false;
  }
  return true;
}

// Reads the properties array of StartTransientUnit; keeps what is printed.
struct Extra {
  std::string user, group, workingDirectory;
  std::vector<std::string> environment;
  bool any = false;
};

int readProperties(sd_bus_message* m, std::string& slice, std::string& type,
                   std::vector<std::string>& argv, Extra& extra) {
  int r = sd_bus_message_enter_container(m, 'a', "(sv)");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'r', "sv")) > 0) {
    const char* name = nullptr;
    if ((r = sd_bus_message_read(m, "s", &name)) < 0) return r;
    const std::string key = name;
    if (key == "Slice" || key == "Type") {
      const char* value = nullptr;
      if ((r = sd_bus_message_read(m, "v", "s", &value)) < 0) return r;
      (key == "Slice" ? slice : type) = value;
    } else if (key == "User" || key == "Group" || key == "WorkingDirectory") {
      const char* value = nullptr;
      if ((r = sd_bus_message_read(m, "v", "s", &value)) < 0) return r;
      (key == "User" ? extra.user : key == "Group" ? extra.group : extra.workingDirectory) = value;
      extra.any = true;
    } else if (key == "Environment") {
      if ((r = sd_bus_message_enter_container(m, 'v', "as")) < 0) return r;
      char** entries = nullptr;
      if ((r = sd_bus_message_read_strv(m, &entries)) < 0) return r;
      for (char** entry = entries; entry && *entry; ++entry) {
        extra.environment.emplace_back(*entry);
        std::free(*entry);
      }
      std::free(entries);
      if ((r = sd_bus_message_exit_container(m)) < 0) return r;
      extra.any = true;
    } else if (key == "ExecStart") {
      if ((r = sd_bus_message_enter_container(m, 'v', "a(sasb)")) < 0) return r;
      if ((r = sd_bus_message_enter_container(m, 'a', "(sasb)")) < 0) return r;
      while ((r = sd_bus_message_enter_container(m, 'r', "sasb")) > 0) {
        const char* path = nullptr;
        if ((r = sd_bus_message_read(m, "s", &path)) < 0) return r;
        char** args = nullptr;
        if ((r = sd_bus_message_read_strv(m, &args)) < 0) return r;
        int ignore = 0;
        if ((r = sd_bus_message_read(m, "b", &ignore)) < 0) return r;
        // The path first, then the argument vector (its argument 0 included).
        argv.assign(1, path);
        for (char** arg = args; arg && *arg; ++arg) {
          argv.emplace_back(*arg);
          std::free(*arg);
        }
        std::free(args);
        if ((r = sd_bus_message_exit_container(m)) < 0) return r;
      }
      if (r < 0) return r;
      if ((r = sd_bus_message_exit_container(m)) < 0) return r;
      if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    } else {
      if ((r = sd_bus_message_skip(m, "v")) < 0) return r;
    }
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

int startTransientUnit(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  auto* manager = static_cast<Manager*>(userdata);
  const char* name = nullptr;
  const char* mode = nullptr;
  int r = sd_bus_message_read(m, "ss", &name, &mode);
  if (r < 0) return r;
  std::string slice, type;
  std::vector<std::string> argv;
  Extra extra;
  if ((r = readProperties(m, slice, type, argv, extra)) < 0) return r;

  std::string joined;
  for (size_t i = 1; i < argv.size(); ++i) joined += (i == 1 ? "" : "|") + argv[i];
  std::printf("StartTransientUnit unit=%s slice=%s type=%s exec=%s argv=%s\n", name, slice.c_str(),
              type.c_str(), argv.empty() ? "" : argv[0].c_str(), joined.c_str());
  if (extra.any) {
    std::string environment;
    for (const std::string& entry : extra.environment) {
      environment += (environment.empty() ? "" : "|") + entry;
    }
    std::printf("Properties user=%s group=%s cwd=%s env=%s\n", extra.user.c_str(),
                extra.group.c_str(), extra.workingDirectory.c_str(), environment.c_str());
  }
  std::fflush(stdout);

  // Handled, but no reply: the caller is left to its own time limit.
  if (manager->silent) return 1;
  if (manager->refuse) {
    return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED,
                            "transient units are not allowed for this user");
  }
  manager->reap();
  if (manager->units.contains(name)) {
    return sd_bus_error_setf(error, "org.freedesktop.systemd1.UnitExists",
                             "Unit %s was already loaded or has a fragment file.", name);
  }
  if (argv.empty()) return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "no ExecStart");

  bool started = false;
  pid_t pid = -1;
  // A unit that brings its own environment (the system's manager's case)
  // gets it on top of the manager's.
  std::vector<std::string> environment = manager->environment;
  environment.insert(environment.end(), extra.environment.begin(), extra.environment.end());
  if (!manager->failJobs) started = startProgram(argv, environment, pid);
  if (started) manager->units[name] = Unit{objectPathOf(name), pid};

  const uint32_t id = ++manager->lastJob;
  const std::string job = std::string(kPath) + "/job/" + std::to_string(id);
  r = sd_bus_reply_method_return(m, "o", job.c_str());
  if (r < 0) return r;
  sd_bus_emit_signal(sd_bus_message_get_bus(m), kPath, "org.freedesktop.systemd1.Manager",
                     "JobRemoved", "uoss", id, job.c_str(), name, started ? "done" : "failed");
  return 1;
}

int getUnit(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  auto* manager = static_cast<Manager*>(userdata);
  const char* name = nullptr;
  const int r = sd_bus_message_read(m, "s", &name);
  if (r < 0) return r;
  manager->reap();
  const auto found = manager->units.find(name);
  if (found == manager->units.end()) {
    return sd_bus_error_setf(error, "org.freedesktop.systemd1.NoSuchUnit", "Unit %s not loaded.",
                             name);
  }
  return sd_bus_reply_method_return(m, "o", found->second.objectPath.c_str());
}

int activeState(sd_bus*, const char* path, const char*, const char*, sd_bus_message* reply,
                void* userdata, sd_bus_error*) {
  auto* manager = static_cast<Manager*>(userdata);
  manager->reap();
  for (const auto& [name, unit] : manager->units) {
    if (unit.objectPath == path) return sd_bus_message_append(reply, "s", "active");
  }
  return sd_bus_message_append(reply, "s", "inactive");
}

int findUnit(sd_bus*, const char* path, const char*, void* userdata, void** found, sd_bus_error*) {
  auto* manager = static_cast<Manager*>(userdata);
  for (const auto& [name, unit] : manager->units) {
    if (unit.objectPath == path) {
      *found = manager;
      return 1;
    }
  }
  return 0;
}

const sd_bus_vtable kManagerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("StartTransientUnit", "ssa(sv)a(sa(sv))", "o", startTransientUnit,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetUnit", "s", "o", getUnit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("JobRemoved", "uoss", 0),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable kUnitVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("ActiveState", "s", activeState, 0, 0),
    SD_BUS_VTABLE_END,
};

int usage() {
  std::fprintf(stderr,
               "usage: qn-standin-user-manager --bus PATH [--env NAME=VALUE]... [--refuse] "
               "[--fail-jobs] [--silent]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Manager manager;
  std::string busPath;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--bus" && i + 1 < argc) {
      busPath = argv[++i];
    } else if (arg == "--env" && i + 1 < argc) {
      manager.environment.emplace_back(argv[++i]);
    } else if (arg == "--refuse") {
      manager.refuse = true;
    } else if (arg == "--fail-jobs") {
      manager.failJobs = true;
    } else if (arg == "--silent") {
      manager.silent = true;
    } else {
      return usage();
    }
  }
  if (busPath.empty()) return usage();

  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, ("unix:path=" + busPath).c_str());
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  if (r >= 0) {
    r = sd_bus_add_object_vtable(bus, nullptr, kPath, "org.freedesktop.systemd1.Manager",
                                 kManagerVtable, &manager);
  }
  if (r >= 0) {
    r = sd_bus_add_fallback_vtable(bus, nullptr, kUnitPrefix, "org.freedesktop.systemd1.Unit",
                                   kUnitVtable, findUnit, &manager);
  }
  if (r >= 0) r = sd_bus_request_name(bus, kName, 0);
  if (r < 0) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the stand-in runs on one thread
    std::fprintf(stderr, "qn-standin-user-manager: %s\n", std::strerror(-r));
    return 1;
  }
  for (;;) {
    r = sd_bus_process(bus, nullptr);
    if (r < 0) {
      // NOLINTNEXTLINE(concurrency-mt-unsafe): the stand-in runs on one thread
      std::fprintf(stderr, "qn-standin-user-manager: bus: %s\n", std::strerror(-r));
      return 1;
    }
    if (r > 0) continue;
    r = sd_bus_wait(bus, UINT64_MAX);
    if (r < 0 && r != -EINTR) return 1;
  }
}
