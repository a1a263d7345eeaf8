// The Linux system services: property lists, bundle lookup over trusted
// folders only, helper paths, starting a program as another user with
// nothing of ours inherited, and the open-compatible helper.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>

#include "QNLog.h"
#include "QNProcessRunner.h"
#include "QNTestSupport.h"
#include "QNUniqueFd.h"
#include "fakes/ExecHold.h"
#include "linux/QNSystemServicesLinux.h"

using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

// Makes "<folder>/<name>" as a bundle with `identifier`; returns its path.
std::string makeBundle(const std::string& folder, const std::string& name,
                       const std::string& identifier, const std::string& executable = "Run") {
  std::string bundle = folder + "/" + name;
  EXPECT_EQ(::mkdir(bundle.c_str(), 0755), 0);
  EXPECT_EQ(::mkdir((bundle + "/Contents").c_str(), 0755), 0);
  EXPECT_EQ(::mkdir((bundle + "/Contents/MacOS").c_str(), 0755), 0);
  EXPECT_TRUE(QNTest::writeFile(bundle + "/Contents/Info.plist",
                                "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                                "<key>CFBundleIdentifier</key><string>" +
                                    identifier +
                                    "</string>"
                                    "<key>CFBundleExecutable</key><string>" +
                                    executable +
                                    "</string>"
                                    "</dict></plist>"));
  QNTest::writeFile(bundle + "/Contents/MacOS/Run", "#!/bin/sh\n");
  ::chmod((bundle + "/Contents/MacOS/Run").c_str(), 0755);
  return bundle;
}

TEST(QNSystemServicesLinux, FindsBundlesOnlyInTrustedPlaces) {
  if (::geteuid() != 0) GTEST_SKIP() << "trusted folders are root's";
  QNTest::TempDir dir;
  const std::string first = dir.file("first");
  const std::string second = dir.file("second");
  ASSERT_EQ(::mkdir(first.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(second.c_str(), 0755), 0);
  QNSystemServicesLinux system({first, second});
  const std::string id = "com.mervax.MervaxNimbrel";

  EXPECT_FALSE(system.applicationPathForBundleIdentifier(id));
  makeBundle(first, "Other.app", "com.example.other");
  makeBundle(first, "NotABundle", id);
  const std::string good = makeBundle(second, "Good.app", id);
  EXPECT_EQ(system.applicationPathForBundleIdentifier(id), good);
  EXPECT_FALSE(system.applicationPathForBundleIdentifier("com.mervax"));

  // Each of these turns the bundle into one that does not count.
  struct Case {
    const char* what;
    std::function<void()> spoil;
    std::function<void()> repair;
  };
  const std::string plist = good + "/Contents/Info.plist";
  const Case cases[] = {
      {"group-writable bundle", [&] { ::chmod(good.c_str(), 0775); },
       [&] { ::chmod(good.c_str(), 0755); }},
      {"world-writable Contents", [&] { ::chmod((good + "/Contents").c_str(), 0757); },
       [&] { ::chmod((good + "/Contents").c_str(), 0755); }},
      {"Info.plist of another owner", [&] { (void)!::chown(plist.c_str(), 65534, 65534); },
       [&] { (void)!::chown(plist.c_str(), 0, 0); }},
      {"writable executable", [&] { ::chmod((good + "/Contents/MacOS/Run").c_str(), 0777); },
       [&] { ::chmod((good + "/Contents/MacOS/Run").c_str(), 0755); }},
      {"folder of another owner", [&] { (void)!::chown(second.c_str(), 65534, 0); },
       [&] { (void)!::chown(second.c_str(), 0, 0); }},
      {"writable parent of the folder", [&] { ::chmod(dir.path().c_str(), 0777); },
       [&] { ::chmod(dir.path().c_str(), 0700); }},
  };
  for (const Case& c : cases) {
    c.spoil();
    EXPECT_FALSE(system.applicationPathForBundleIdentifier(id)) << c.what;
    c.repair();
    EXPECT_EQ(system.applicationPathForBundleIdentifier(id), good) << c.what;
  }

  // A symbolic link to a good bundle does not count, nor an executable name
  // that leaves the bundle.
  QNTest::TempDir other;
  const std::string third = other.file("third");
  ASSERT_EQ(::mkdir(third.c_str(), 0755), 0);
  QNSystemServicesLinux linked({third});
  ASSERT_EQ(::symlink(good.c_str(), (third + "/Link.app").c_str()), 0);
  EXPECT_FALSE(linked.applicationPathForBundleIdentifier(id));
  makeBundle(third, "Escape.app", id, "../../../../bin/sh");
  EXPECT_FALSE(linked.applicationPathForBundleIdentifier(id));

  EXPECT_FALSE(QNSystemServicesLinux::isTrustedDirectory("relative/path"));
  EXPECT_FALSE(QNSystemServicesLinux::isTrustedDirectory(dir.file("missing")));
  EXPECT_TRUE(QNSystemServicesLinux::isTrustedDirectory(first));
}

// The fixed bundle path is checked like a bundle the look-up finds: a bundle
// planted where a non-root account can write does not count.
TEST(QNSystemServicesLinux, TrustsABundleByPathOnlyAsTheLookUpWould) {
  if (::geteuid() != 0) GTEST_SKIP() << "trusted folders are root's";
  QNTest::TempDir dir;
  const std::string folder = dir.file("Applications");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  const std::string bundle = makeBundle(folder, "Kelvane Nimbrel.app", "any.identifier");
  const std::string plist = bundle + "/Contents/Info.plist";
  QNSystemServicesLinux system;
  ASSERT_TRUE(system.isTrustedApplicationBundle(bundle));

  const std::string elsewhere = dir.file("elsewhere.plist");
  ASSERT_EQ(::rename(plist.c_str(), elsewhere.c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), plist.c_str()), 0);
  EXPECT_FALSE(system.isTrustedApplicationBundle(bundle)) << "symlinked Info.plist";
  ASSERT_EQ(::unlink(plist.c_str()), 0);
  ASSERT_EQ(::rename(elsewhere.c_str(), plist.c_str()), 0);

  struct Case {
    const char* what;
    std::function<void()> spoil;
    std::function<void()> repair;
  };
  const Case cases[] = {
      {"folder writable by others", [&] { ::chmod(folder.c_str(), 0777); },
       [&] { ::chmod(folder.c_str(), 0755); }},
      {"bundle of another owner", [&] { (void)!::chown(bundle.c_str(), 65534, 65534); },
       [&] { (void)!::chown(bundle.c_str(), 0, 0); }},
      {"group-writable Info.plist", [&] { ::chmod(plist.c_str(), 0664); },
       [&] { ::chmod(plist.c_str(), 0644); }},
      {"writable executable", [&] { ::chmod((bundle + "/Contents/MacOS/Run").c_str(), 0757); },
       [&] { ::chmod((bundle + "/Contents/MacOS/Run").c_str(), 0755); }},
  };
  for (const Case& c : cases) {
    c.spoil();
    EXPECT_FALSE(system.isTrustedApplicationBundle(bundle)) << c.what;
    c.repair();
    EXPECT_TRUE(system.isTrustedApplicationBundle(bundle)) << c.what;
  }
  for (const std::string& path : {std::string("relative.app"), std::string("/"), folder + "/",
                                  folder + "/Missing.app", plist}) {
    EXPECT_FALSE(system.isTrustedApplicationBundle(path)) << path;
  }
}

TEST(QNSystemServicesLinux, FindsHelpersNextToTheExecutable) {
  const auto open = QNSystemServices::helperProgramPath(QNSystemServicesLinux::kOpenProgramName);
  ASSERT_TRUE(open) << "kelvane-open is not built next to the tests";
  EXPECT_EQ(*open, QNTest::binDir() + "/kelvane-open");
  EXPECT_EQ(QNSystemServicesLinux().openProgramPath(), open);
  EXPECT_FALSE(QNSystemServices::helperProgramPath("no-such-helper"));
  EXPECT_FALSE(QNSystemServices::helperProgramPath("../bin/kelvane-open"));
  EXPECT_FALSE(QNSystemServices::helperProgramPath(""));
}

// The daemon runs its helpers as root: one that another account could change
// is refused with a line that says why, and no other is tried in its place.
TEST(QNSystemServicesLinux, RefusesHelpersOthersCouldChange) {
  QNTest::TempDir dir;
  const std::string bin = dir.file("bin");
  const std::string libexec = dir.file("libexec");
  const std::string installed = libexec + "/kelvane";
  for (const std::string& folder : {bin, libexec, installed}) {
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  }
  const std::string helper = bin + "/kelvane-ifconfig";
  const std::string installedHelper = installed + "/kelvane-ifconfig";
  for (const std::string& path : {helper, installedHelper}) {
    ASSERT_TRUE(QNTest::writeFile(path, "#!/bin/sh\n"));
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }
  const auto find = [&] {
    return QNSystemServicesLinux::helperProgramPathIn(bin, "kelvane-ifconfig");
  };
  const std::string refusal = "Refusing helper program " + helper +
                              ": it and every folder above it must be owned by root and not "
                              "writable by group or others";

  EXPECT_EQ(find(), helper);
  ASSERT_EQ(::unlink(helper.c_str()), 0);
  EXPECT_EQ(find(), bin + "/../libexec/kelvane/kelvane-ifconfig");
  ASSERT_TRUE(QNTest::writeFile(helper, "#!/bin/sh\n"));

  struct Case {
    const char* what;
    std::function<void()> spoil;
    bool needsRoot;
  };
  const Case cases[] = {
      {"group-writable helper", [&] { ::chmod(helper.c_str(), 0775); }, false},
      {"helper writable by others", [&] { ::chmod(helper.c_str(), 0757); }, false},
      {"group-writable folder", [&] { ::chmod(bin.c_str(), 0775); }, false},
      {"helper of another owner", [&] { (void)!::chown(helper.c_str(), 65534, 65534); }, true},
      // The install prefix of another account: the helper and its folder are
      // root's, but that account may rename the folder and put its own there.
      {"folder above of another owner", [&] { (void)!::chown(dir.path().c_str(), 65534, 65534); },
       true},
      {"folder above writable by others", [&] { ::chmod(dir.path().c_str(), 0777); }, false},
  };
  for (const Case& c : cases) {
    if (c.needsRoot && ::geteuid() != 0) continue;
    ::chmod(helper.c_str(), 0755);
    ::chmod(bin.c_str(), 0755);
    ::chmod(dir.path().c_str(), 0700);
    (void)!::chown(helper.c_str(), ::geteuid(), ::getegid());
    (void)!::chown(dir.path().c_str(), ::geteuid(), ::getegid());
    ASSERT_EQ(find(), helper) << c.what;
    c.spoil();
    QNLogCapture log;
    // The sound one in the installed folder is not taken instead.
    EXPECT_EQ(find(), std::nullopt) << c.what;
    EXPECT_EQ(log.texts(), std::vector<std::string>{refusal}) << c.what;
  }
}

// A helper is checked again at every start: the one found at the daemon's
// start may since have been swapped (here: its folder, whose parent another
// account has come to own, renamed and replaced by that account's own).
TEST(QNSystemServicesLinux, AHelperSwappedAfterItsCheckIsNotRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another account";
  QNTest::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string bin = dir.file("bin");
  ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
  const std::string helper = bin + "/kelvane-ifconfig";
  const std::string ran = dir.file("ran");
  ASSERT_TRUE(QNTest::writeFile(helper, "#!/bin/sh\necho checked >>" + ran + "\n"));
  ASSERT_EQ(::chmod(helper.c_str(), 0755), 0);
  const auto found = QNSystemServicesLinux::helperProgramPathIn(bin, "kelvane-ifconfig");
  ASSERT_EQ(found, helper);

  QNSpawnOptions options;
  options.arguments = {*found};
  const auto runner = QNProcessRunner::systemDefault();
  EXPECT_EQ(runner->spawn(options).status, 0);
  EXPECT_EQ(QNTest::readFile(ran), "checked\n");

  ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::rename(bin.c_str(), dir.file("bin.old").c_str()), 0);
  ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
  ASSERT_TRUE(QNTest::writeFile(helper, "#!/bin/sh\necho swapped >>" + ran + "\n"));
  ASSERT_EQ(::chmod(helper.c_str(), 0755), 0);
  ASSERT_EQ(::chown(helper.c_str(), 65534, 65534), 0);
  {
    QNLogCapture log;
    const QNSpawnResult result = runner->spawn(options);
    EXPECT_EQ(result.status, -1);
    EXPECT_EQ(result.error, EACCES);
    EXPECT_FALSE(result.processMade);
    EXPECT_EQ(log.texts(), std::vector<std::string>{
                               "Refusing helper program " + helper +
                               ": it and every folder above it must be owned by root and not "
                               "writable by group or others"});
  }
  EXPECT_EQ(QNTest::readFile(ran), "checked\n");
  // Even root's own file there is refused while the folder above is not root's.
  ASSERT_EQ(::chown(helper.c_str(), 0, 0), 0);
  {
    QNLogCapture log;
    EXPECT_EQ(runner->spawn(options).error, EACCES);
  }
  // Programs that are no helper of ours are not the check's business.
  options.arguments = {"/bin/true"};
  EXPECT_EQ(runner->spawn(options).status, 0);
}

// Between its change of ids and its exec the process made for a program is
// its user's, who may stop it there. A detached start then waits no longer
// than its time limit. The kernel holding the exec stands in for the stop.
TEST(QNSystemServicesLinux, AStartHeldBeforeItsExecEndsAtItsTimeLimit) {
  if (::geteuid() != 0) GTEST_SKIP() << "holding an exec needs root";
  QNTest::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string program = dir.file("held");
  ASSERT_TRUE(QNTest::writeFile(program, QNTest::readFile("/bin/true")));
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  ExecHold hold(program, 20s);
  if (!hold.ok()) GTEST_SKIP() << "no fanotify permission events here";

  QNSpawnOptions options;
  options.arguments = {program};
  options.detached = true;
  options.runAs = QNRunAsUser{65534, 65534};
  options.startTimeout = 300ms;
  const auto before = std::chrono::steady_clock::now();
  const QNSpawnResult result = QNProcessRunner::systemDefault()->spawn(options);
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_EQ(result.status, -1);
  EXPECT_EQ(result.error, ETIMEDOUT);
  EXPECT_TRUE(result.processMade);
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 10s);
  EXPECT_EQ(hold.held(), 1);
  hold.release();

  // The same start, not held, runs within its limit.
  const QNSpawnResult free = QNProcessRunner::systemDefault()->spawn(options);
  EXPECT_EQ(free.status, 0);
}

TEST(QNSystemServicesLinux, NobodyIsOnASeatThatDoesNotExist) {
  EXPECT_FALSE(QNSystemServicesLinux::activeUserOfSeat("seat-that-does-not-exist"));
  // Whatever this machine has at its console, asking never fails.
  const auto user = QNSystemServicesLinux().consoleUser();
  if (user) {
    EXPECT_FALSE(user->name.empty());
  }
}

// logind's records written by hand into a private /run, in a child with a
// mount namespace of its own: what the console user is for each of them.
TEST(QNSystemServicesLinux, ReadsTheConsoleUserFromLogindsRecords) {
  if (::geteuid() != 0) GTEST_SKIP() << "a private /run needs root";
  struct Case {
    const char* name;
    const char* sessionClass;  // nullptr: no seat record at all
    int32_t userId;
    std::string expected;  // "<consoleUserId> <consoleUser's id or ->"
  };
  // An id no account has: its session is still the console's, but only the
  // id can be given for it.
  constexpr int32_t kNoAccount = 2000000001;
  const Case cases[] = {
      {"a user's session", "user", 65534, "65534 65534"},
      {"a session that logind is still setting up", "user-early", 65534, "65534 65534"},
      {"the login screen", "greeter", 65534, "- -"},
      {"a user without an account entry", "user", kNoAccount, std::to_string(kNoAccount) + " -"},
      {"no seat", nullptr, 65534, "- -"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int output[2];
    ASSERT_EQ(::pipe(output), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(output[0]);
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("qn-run", "/run", "tmpfs", 0, "mode=0755") != 0) {
        ::_exit(2);
      }
      ::mkdir("/run/systemd", 0755);
      ::mkdir("/run/systemd/seats", 0755);
      ::mkdir("/run/systemd/sessions", 0755);
      const std::string uid = std::to_string(c.userId);
      if (c.sessionClass) {
        std::ofstream("/run/systemd/seats/seat0")
            << "IS_SEAT0=1\nACTIVE=c1\nACTIVE_UID=" << uid << "\nSESSIONS=c1\nUIDS=" << uid << "\n";
        std::ofstream("/run/systemd/sessions/c1")
            << "UID=" << uid << "\nACTIVE=1\nSTATE=active\nTYPE=x11\nCLASS=" << c.sessionClass
            << "\nSEAT=seat0\n";
      }
      QNSystemServicesLinux system;
      const auto id = system.consoleUserId();
      const auto user = system.consoleUser();
      const std::string answer =
          (id ? std::to_string(*id) : "-") + " " + (user ? std::to_string(user->userId) : "-");
      (void)!::write(output[1], answer.data(), answer.size());
      ::_exit(0);
    }
    ::close(output[1]);
    std::string answer;
    char buffer[64];
    for (ssize_t n; (n = ::read(output[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, n);
    ::close(output[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child could not set up /run";
    EXPECT_EQ(answer, c.expected);
  }
}

TEST(QNSystemServicesLinux, RefusesToStartAnythingAsRootOrUnclear) {
  QNSystemServicesLinux system;
  EXPECT_FALSE(system.startProgramAsUser({"/bin/true"}, 0, 65534));
  EXPECT_FALSE(system.startProgramAsUser({"/bin/true"}, 65534, 0));
  EXPECT_FALSE(system.startProgramAsUser({"true"}, 65534, 65534));
  EXPECT_FALSE(system.startProgramAsUser({}, 65534, 65534));
}

TEST(QNSystemServicesLinux, StartsAProgramAsTheUserWithNothingOfOurs) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting a program as another user needs root";
  QNTest::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string out = dir.file("out");
  ASSERT_EQ(::mkdir(out.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(out.c_str(), 0777), 0);
  // Run through "sh -c", so the shell opens no script file of its own.
  const std::string script =
      "o=" + out +
      "\n"
      // Read with builtins before anything else: while the shell forks a
      // command it blocks every signal for a moment, which /proc would show.
      "while read -r k v; do case $k in SigBlk:|SigIgn:) printf '%s\\t%s\\n' \"$k\" \"$v\";; esac;"
      " done < /proc/$$/status > $o/signals\n"
      "id -u > $o/uid; id -G > $o/groups\n"
      // One command, no pipeline: the pipes of a pipeline would show as the
      // shell's own descriptors while it forks.
      "ls -l /proc/$$/fd > $o/fds\n"
      "env | sort > $o/env\n"
      "echo \"$1\" > $o/arg\n"
      "touch $o/done\n";

  // A descriptor without close-on-exec, a blocked and an ignored signal: none
  // of them may reach the program.
  const std::string leakedPath = dir.file("leaked");
  QNUniqueFd leaked(::open(leakedPath.c_str(), O_RDONLY | O_CREAT, 0600));
  ASSERT_TRUE(leaked);
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
  struct sigaction ignore {
  }, previousAction{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &previousAction), 0);
  // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread runs here
  setenv("QN_SERVICE_SECRET_FOR_TEST", "1", 1);

  QNSystemServicesLinux system;
  const bool started =
      system.startProgramAsUser({"/bin/sh", "-c", script, "sh", "a b"}, 65534, 65534);

  // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread runs here
  // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread runs here
  unsetenv("QN_SERVICE_SECRET_FOR_TEST");
  ::sigaction(SIGUSR2, &previousAction, nullptr);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_TRUE(started);
  // No child of ours is left to reap, right after the call.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  ASSERT_TRUE(QNTest::eventually([&] { return ::access((out + "/done").c_str(), F_OK) == 0; }));
  EXPECT_EQ(QNTest::readFile(out + "/uid"), "65534\n");
  EXPECT_EQ(QNTest::readFile(out + "/groups"), "65534\n");
  // Our descriptor must not be there. Beside the standard three (all on
  // /dev/null) the shell may hold the file it redirects ls into and saved
  // copies of its standard descriptors, so anything else counts as ours.
  std::set<std::string> numbers;
  std::istringstream listing(QNTest::readFile(out + "/fds"));
  for (std::string line; std::getline(listing, line);) {
    const size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const std::string target = line.substr(arrow + 4);
    const std::string number =
        line.substr(line.rfind(' ', arrow - 1) + 1, arrow - line.rfind(' ', arrow - 1) - 1);
    EXPECT_NE(target, leakedPath) << "descriptor " << number;
    numbers.insert(number);
    if (target != out + "/fds") {
      EXPECT_EQ(target, "/dev/null") << "descriptor " << number;
    }
  }
  for (const char* standard : {"0", "1", "2"}) EXPECT_EQ(numbers.count(standard), 1u) << standard;
  EXPECT_EQ(QNTest::readFile(out + "/signals"),
            "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
  EXPECT_EQ(QNTest::readFile(out + "/arg"), "a b\n");
  const std::string environment = QNTest::readFile(out + "/env");
  EXPECT_EQ(environment.find("QN_SERVICE_SECRET_FOR_TEST"), std::string::npos);
  EXPECT_NE(environment.find("USER=nobody\n"), std::string::npos);
}

TEST(QNSystemServicesLinux, GivesTheProgramStandardDescriptorsWhenOursAreClosed) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting a program as another user needs root";
  QNTest::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const std::string out = dir.file("fds");
  // Only builtins until the list is taken: a pipeline would show the pipes the
  // shell still holds while it forks the later commands. The glob holds the
  // folder open while it reads it, so only names still open afterwards count.
  const std::string script =
      "s=\n"
      "for f in /proc/$$/fd/*; do [ -e \"$f\" ] && s=\"$s${f##*/} \"; done\n"
      "printf '%s' \"$s\" > " +
      out + ".tmp; mv " + out + ".tmp " + out + "\n";

  // With our standard input closed, /dev/null for the program is opened as
  // descriptor 0 itself.
  QNUniqueFd savedInput(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3));
  ::close(STDIN_FILENO);
  const bool started =
      QNSystemServicesLinux().startProgramAsUser({"/bin/sh", "-c", script}, 65534, 65534);
  if (savedInput) ::dup2(savedInput.get(), STDIN_FILENO);
  ASSERT_TRUE(started);
  ASSERT_TRUE(QNTest::eventually([&] { return ::access(out.c_str(), F_OK) == 0; }));
  EXPECT_EQ(QNTest::readFile(out), "0 1 2 ");
}

TEST(QNSystemServicesLinux, AFailedStartEndsTheChildWithStatusZero) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting a program as another user needs root";
  // As the subreaper of our descendants we inherit the detached child and can
  // see how it ended.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct Unreap {
    ~Unreap() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } unreap;
  QNTest::TempDir dir;
  const pid_t self = ::getpid();
  const std::vector<std::string> programs = {"/nonexistent/program", dir.path(), "/bin/true"};
  for (const std::string& program : programs) {
    const bool started = QNSystemServicesLinux().startProgramAsUser({program}, 65534, 65534);
    // A child that came back here would run on as a copy of this test.
    if (::getpid() != self) ::_exit(99);
    EXPECT_TRUE(started) << program;

    int status = -1;
    pid_t ended = 0;
    EXPECT_TRUE(QNTest::eventually([&] {
      ended = ::waitpid(-1, &status, WNOHANG);
      return ended > 0;
    })) << program;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << program << " status " << status;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << program;
    EXPECT_EQ(errno, ECHILD) << program;
  }
}

// Runs kelvane-open with `arguments`; its exit status.
int runOpen(const std::vector<std::string>& arguments) {
  const std::string program = QNTest::binDir() + "/kelvane-open";
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(KelvaneOpen, StartsTheBundleExecutableDetached) {
  QNTest::TempDir dir;
  const std::string bundle = makeBundle(dir.path(), "Report.app", "com.example.report");
  // Written by the program, which may run as another user.
  const std::string out = dir.file("out");
  ASSERT_EQ(::mkdir(out.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(out.c_str(), 0777), 0);
  const std::string marker = out + "/started";
  ASSERT_TRUE(QNTest::writeFile(bundle + "/Contents/MacOS/Run",
                                "#!/bin/sh\n"
                                "ps -o sid= -p $$ | tr -d ' ' > " +
                                    marker +
                                    ".tmp\n"
                                    "echo $$ >> " +
                                    marker +
                                    ".tmp\n"
                                    "mv " +
                                    marker + ".tmp " + marker + "\n"));
  // As the service runs it (root, naming the user) or as a user runs it.
  std::vector<std::string> user;
  if (::geteuid() == 0) {
    // Root's opener would ask the system's manager first; a unit test must
    // not start units on the host.
    if (::access("/run/dbus/system_bus_socket", F_OK) == 0) {
      GTEST_SKIP() << "this host has a system bus";
    }
    user = {"--user", "65534:65534"};
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  }
  const auto open = [&](const std::string& path) {
    std::vector<std::string> arguments = user;
    arguments.push_back(path);
    return runOpen(arguments);
  };
  ASSERT_EQ(open(bundle), 0);
  ASSERT_TRUE(QNTest::eventually([&] { return ::access(marker.c_str(), F_OK) == 0; }));
  // A session of its own: the program leads it.
  const std::string text = QNTest::readFile(marker);
  const size_t newline = text.find('\n');
  ASSERT_NE(newline, std::string::npos);
  EXPECT_EQ(text.substr(0, newline) + "\n", text.substr(newline + 1)) << text;
  EXPECT_EQ(open(bundle + "/"), 0);
}

TEST(KelvaneOpen, RefusesWhatIsNoUsableBundle) {
  QNTest::TempDir dir;
  const std::string escape =
      makeBundle(dir.path(), "Escape.app", "x", "../../Escape.app/Contents/MacOS/Run");
  const std::string missing = makeBundle(dir.path(), "Missing.app", "x", "NotThere");
  const std::string noPlist = dir.file("NoPlist.app");
  ASSERT_EQ(::mkdir(noPlist.c_str(), 0755), 0);
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"no argument", {}},
      {"two arguments", {escape, missing}},
      {"empty argument", {""}},
      {"no such bundle", {dir.file("None.app")}},
      {"no Info.plist", {noPlist}},
      {"executable outside the bundle", {escape}},
      {"missing executable", {missing}},
  };
  for (const auto& [what, arguments] : cases) EXPECT_EQ(runOpen(arguments), 1) << what;
}

}  // namespace
