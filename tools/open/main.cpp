// kelvane-open BUNDLE
//
// Opens an application bundle for the user this program runs as: reads
// BUNDLE/Contents/Info.plist, takes CFBundleExecutable and starts
// BUNDLE/Contents/MacOS/<CFBundleExecutable> with no arguments, detached from
// us in a session of its own. Exits 0 once the program has started, 1 when it
// could not be started (the reason goes to standard error).

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "QNSystemServices.h"
#include "QNUniqueFd.h"
#include "linux/QNSystemServicesLinux.h"

namespace {

int fail(const std::string& message) {
  std::fprintf(stderr, "kelvane-open: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == '\0') {
    std::fprintf(stderr, "usage: kelvane-open BUNDLE\n");
    return 1;
  }
  std::string bundle = argv[1];
  while (bundle.size() > 1 && bundle.back() == '/') bundle.pop_back();

  QNSystemServicesLinux system;
  if (!system.isDirectory(bundle)) return fail("not an application bundle: " + bundle);
  const auto info = system.readPropertyList(bundle + "/Contents/Info.plist");
  if (!info || !info->is_object()) return fail("cannot read " + bundle + "/Contents/Info.plist");
  const auto name = info->find("CFBundleExecutable");
  if (name == info->end() || !name->is_string()) return fail("the bundle names no executable");
  const std::string executableName = name->get<std::string>();
  // The name must stay inside Contents/MacOS.
  if (executableName.empty() || executableName == "." || executableName == ".." ||
      executableName.find('/') != std::string::npos) {
    return fail("the bundle's executable name is not a plain file name");
  }
  const std::string executable = bundle + "/Contents/MacOS/" + executableName;
  struct stat status {};
  if (::stat(executable.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return fail("no executable at " + executable);
  }

  // The child reports a failed exec through this pipe; a clean close on exec
  // means the program runs.
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  QNUniqueFd readEnd(ends[0]);
  QNUniqueFd writeEnd(ends[1]);

  const char* childArgv[] = {executable.c_str(), nullptr};
  const pid_t child = ::fork();
  if (child < 0) return fail(std::string("fork: ") + std::strerror(errno));
  if (child == 0) {
    ::setsid();
    ::execv(childArgv[0], const_cast<char* const*>(childArgv));
    const int error = errno;
    (void)!::write(writeEnd.get(), &error, sizeof error);
    ::_exit(127);
  }
  writeEnd.reset();
  int error = 0;
  ssize_t got;
  do {
    got = ::read(readEnd.get(), &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof error)) {
    int ignored = 0;
    while (::waitpid(child, &ignored, 0) < 0 && errno == EINTR) {
    }
    return fail("cannot start " + executable + ": " + std::strerror(error));
  }
  // The program is left running on its own; this process ends without waiting,
  // so init adopts it.
  return 0;
}
