// kelvane-open BUNDLE
//
// Opens an application bundle for the user this program runs as: reads
// BUNDLE/Contents/Info.plist, takes CFBundleExecutable and starts
// BUNDLE/Contents/MacOS/<CFBundleExecutable> with no arguments, detached from
// us in a session of its own, with standard descriptors on /dev/null. Exits 0 once the program has
// started, 1 when it could not be started (the reason goes to standard error).

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "QNProcessRunner.h"
#include "QNSystemServices.h"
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

  // Detached: a session of its own, adopted by init, nothing of ours inherited.
  QNSpawnOptions options;
  options.arguments = {executable};
  options.detached = true;
  const QNSpawnResult started = QNProcessRunner::systemDefault()->spawn(options);
  if (started.status != 0) {
    return fail("cannot start " + executable + ": " + std::strerror(started.error));
  }
  return 0;
}
