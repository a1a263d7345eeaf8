// The platform interfaces' contracts, run against the Linux implementation and
// against the fakes the other suites use in its place, so that a fake cannot
// drift from what the real thing does. Each "world" makes an implementation and
// arranges what the case needs: the Linux world runs real programs and makes
// real folders; the fake world is told what those would do.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "QNTestSupport.h"
#include "fakes/FakeProcessRunner.h"
#include "fakes/FakeSystemServices.h"
#include "linux/QNProcessRunnerLinux.h"
#include "linux/QNSystemServicesLinux.h"

namespace {

using json = nlohmann::json;
using Arguments = std::vector<std::string>;

std::string fixture(const std::string& name) {
  return QNTest::sourceDir() + "/tests/fixtures/" + name;
}

// ---- The process runner ----

struct LinuxRunnerWorld {
  QNProcessRunnerLinux runner;
  // A real program does what it does by itself.
  void program(const Arguments&, int32_t, const std::string&) {}
};

// Told in advance what the real program would do, so both worlds can be held to the same expected
// result.
struct FakeRunnerWorld {
  FakeProcessRunner runner;
  void program(const Arguments& arguments, int32_t status, const std::string& output) {
    runner.setResult(arguments, status, output);
  }
};

// The suite is instantiated once for each world, and each gets a fresh runner per test. The tests
// write this-> because the base class depends on the template parameter.
template <typename World>
class QNProcessRunnerContract : public testing::Test {
 protected:
  QNSpawnResult spawn(const QNSpawnOptions& options) { return _world.runner.spawn(options); }
  World _world;
};

using RunnerWorlds = testing::Types<LinuxRunnerWorld, FakeRunnerWorld>;
TYPED_TEST_SUITE(QNProcessRunnerContract, RunnerWorlds);

QNSpawnOptions optionsFor(Arguments arguments) {
  QNSpawnOptions options;
  options.arguments = std::move(arguments);
  return options;
}

TYPED_TEST(QNProcessRunnerContract, RefusesWhatItDoesNotMakeBeforeAnythingRuns) {
  QNTest::TempDir dir;
  const std::string marker = dir.file("ran");
  const Arguments touch = {"/bin/sh", "-c", "touch " + marker};
  // Programmed to succeed, so a fake that skipped its check would answer status 0 for the cases
  // built on these arguments, and the comparison with EINVAL would fail.
  this->_world.program(touch, 0, "");
  struct Case {
    const char* what;
    QNSpawnOptions options;
  };
  std::vector<Case> cases = {
      {"no arguments", optionsFor({})},
      {"empty program", optionsFor({"", "-c", "true"})},
      {"relative program", optionsFor({"bin/sh", "-c", "touch " + marker})},
  };
  QNSpawnOptions both = optionsFor(touch);
  both.captureOutput = true;
  both.detached = true;
  cases.push_back({"captured and detached", both});
  QNSpawnOptions waitedAsUser = optionsFor(touch);
  waitedAsUser.runAs = QNRunAsUser{65534, 65534};
  cases.push_back({"a user for a waited-for start", waitedAsUser});
  // One id of 0 is enough for a refusal: first user 0 with an ordinary group, then an ordinary
  // user with group 0.
  for (const QNRunAsUser user : {QNRunAsUser{0, 65534}, QNRunAsUser{65534, 0}}) {
    QNSpawnOptions asRoot = optionsFor(touch);
    asRoot.detached = true;
    asRoot.runAs = user;
    cases.push_back({"detached as id 0", asRoot});
  }
  for (const Case& c : cases) {
    EXPECT_FALSE(QNProcessRunner::isValid(c.options)) << c.what;
    // The fields are the status, the output, the error and whether a process was made; a refusal
    // gives -1, no output, EINVAL and false.
    EXPECT_EQ(this->spawn(c.options), (QNSpawnResult{-1, std::nullopt, EINVAL, false})) << c.what;
  }
  // The marker would exist if a shell had run any touch command above, the one with the relative
  // program name included.
  EXPECT_NE(::access(marker.c_str(), F_OK), 0);
}

TYPED_TEST(QNProcessRunnerContract, GivesTheStatusAndOnlyCapturedOutput) {
  struct Case {
    Arguments arguments;
    int32_t status;
    std::string output;
  };
  // The first case expects both streams in one output, in the order they were written. The second
  // captures nothing, which must give an empty string rather than no output. In the third the
  // shell kills itself with signal 9, which is reported as 128 + 9 = 137, and what it printed
  // before that is kept.
  const Case cases[] = {
      {{"/bin/sh", "-c", "printf 'out\\n'; printf 'err\\n' >&2; exit 3"}, 3, "out\nerr\n"},
      {{"/bin/true"}, 0, ""},
      {{"/bin/sh", "-c", "printf 'partial'; kill -9 $$"}, 137, "partial"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    this->_world.program(c.arguments, c.status, c.output);
    QNSpawnOptions captured = optionsFor(c.arguments);
    captured.captureOutput = true;
    EXPECT_EQ(this->spawn(captured), (QNSpawnResult{c.status, c.output, 0, true}));
  }
  // Not captured: the same status and no output at all.
  const Arguments quiet = {"/bin/sh", "-c", "exit 5"};
  this->_world.program(quiet, 5, "");
  EXPECT_EQ(this->spawn(optionsFor(quiet)), (QNSpawnResult{5, std::nullopt, 0, true}));
}

TYPED_TEST(QNProcessRunnerContract, AProgramThatIsNotThereDoesNotStart) {
  // Nothing is programmed for this path and no default is set, so the fake falls through to its
  // ENOENT answer. Output was asked for, yet there must be none, as no program ran.
  QNSpawnOptions waited = optionsFor({"/nonexistent/program", "x"});
  waited.captureOutput = true;
  EXPECT_EQ(this->spawn(waited), (QNSpawnResult{-1, std::nullopt, ENOENT, false}));
  // Detached, the process is made first and reports the failed exec.
  QNSpawnOptions detached = optionsFor({"/nonexistent/program"});
  detached.detached = true;
  EXPECT_EQ(this->spawn(detached), (QNSpawnResult{-1, std::nullopt, ENOENT, true}));
}

TYPED_TEST(QNProcessRunnerContract, ADetachedStartReturnsOnceTheProgramRuns) {
  QNTest::TempDir dir;
  const Arguments arguments = {"/bin/sh", "-c", "touch " + dir.file("ran")};
  this->_world.program(arguments, 0, "");
  QNSpawnOptions options = optionsFor(arguments);
  options.detached = true;
  // Status 0 here means that the program was started; a detached start does not wait for its exit
  // status.
  EXPECT_EQ(this->spawn(options), (QNSpawnResult{0, std::nullopt, 0, true}));
  // Nothing of ours is left to reap, right after the call.
  errno = 0;
  // With WNOHANG, 0 would mean a child still running and a positive value one that had ended but
  // was not reaped. Only -1 with ECHILD says there is no child at all, and errno is cleared first
  // so that an old value cannot pass for it.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// ---- The system services ----

struct LinuxServicesWorld {
  QNSystemServicesLinux services;
  void makeDirectory(const std::string& path) { EXPECT_EQ(::mkdir(path.c_str(), 0755), 0); }
};

struct FakeServicesWorld {
  FakeSystemServices services;
  // Lets the fake pass unknown paths on to the real platform, so both worlds read the same fixture
  // files.
  FakeServicesWorld() { services.setReadsRealPropertyLists(true); }
  void makeDirectory(const std::string& path) { services.addDirectory(path); }
};

template <typename World>
class QNSystemServicesContract : public testing::Test {
 protected:
  World _world;
};

using ServicesWorlds = testing::Types<LinuxServicesWorld, FakeServicesWorld>;
TYPED_TEST_SUITE(QNSystemServicesContract, ServicesWorlds);

TYPED_TEST(QNSystemServicesContract, ReadsPropertyListsOrNothing) {
  QNSystemServices& services = this->_world.services;
  // One fixture is an XML property list and the other a binary one; both must come back as the
  // same kind of JSON object.
  const auto xml = services.readPropertyList(fixture("bundles/Versioned.app/Contents/Info.plist"));
  ASSERT_TRUE(xml);
  EXPECT_EQ((*xml)["CFBundleShortVersionString"], "3.1.4");
  const auto binary = services.readPropertyList(fixture("bundles/Binary.app/Contents/Info.plist"));
  ASSERT_TRUE(binary);
  EXPECT_EQ((*binary)["CFBundleShortVersionString"], "2.7.1");
  // Unparsable content, a missing file and a folder must all give no value, so a caller cannot
  // tell these failures apart.
  for (const std::string& path : {fixture("plist/SystemVersion-garbage.plist"),
                                  fixture("no-such.plist"), fixture("bundles")}) {
    EXPECT_FALSE(services.readPropertyList(path)) << path;
  }
}

TYPED_TEST(QNSystemServicesContract, TellsDirectoriesFromTheRest) {
  QNTest::TempDir dir;
  const std::string folder = dir.file("folder");
  this->_world.makeDirectory(folder);
  // Written to disk in both worlds, but the fake is not told of it: it knows only the folders
  // added to it and answers false for any other path. The Linux world has to tell the file from a
  // folder itself.
  ASSERT_TRUE(QNTest::writeFile(dir.file("file"), ""));
  QNSystemServices& services = this->_world.services;
  EXPECT_TRUE(services.isDirectory(folder));
  EXPECT_FALSE(services.isDirectory(dir.file("file")));
  EXPECT_FALSE(services.isDirectory(dir.file("missing")));
}

TYPED_TEST(QNSystemServicesContract, NeverStartsAnythingAsRootOrByARelativeName) {
  QNSystemServices& services = this->_world.services;
  // Each call breaks a single rule and is otherwise acceptable, so each rule is tested alone: user
  // 0, group 0, a relative program, and no arguments.
  EXPECT_FALSE(services.startProgramAsUser({"/bin/true"}, 0, 65534));
  EXPECT_FALSE(services.startProgramAsUser({"/bin/true"}, 65534, 0));
  EXPECT_FALSE(services.startProgramAsUser({"true"}, 65534, 65534));
  EXPECT_FALSE(services.startProgramAsUser({}, 65534, 65534));
}

}  // namespace
