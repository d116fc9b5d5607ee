// The filter launcher: credentials, nice value, umask and channel flags of
// the started program (reported by a probe), option parsing and the error
// statuses. The credential cases need root and use the unprivileged ids
// 65534 and 65533 only.

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "harness.h"

#ifndef SANDBOX_EXEC_PATH
#error SANDBOX_EXEC_PATH and SANDBOX_PROBE_PATH must name the built programs
#endif

namespace {

// Runs the launcher as a separate process for each case and judges it by exit status, error text
// and output. A launch describes one start, run_launcher turns it into a run_spec for the harness,
// and successful cases start a probe whose printed state report turns into a map. Option errors
// give status 1 with the usage text, and later failures 100 plus an errno value. Identity changes
// happen in the child, through child_setup or the launcher itself, so the test process keeps its
// own credentials.
const std::string usage =
    "Usage: sandbox_exec [-g gid] [-n nice-value] [-u uid] /path/to/profile "
    "/path/to/program argv0 argv1 ... argvN\n";

// The tests fill this with braces, often giving just the arguments, so args has to remain the
// first member. Descriptors left at -1 are closed in the child.
struct launch {
  std::vector<std::string> args;  // after argv[0]
  int fd3 = -1, fd4 = -1;
  std::function<void()> child_setup;
  std::string program = SANDBOX_EXEC_PATH;
};

run_result run_launcher(const launch &l)
{
  run_spec spec;
  spec.program = l.program;
  // The launcher's argv[0] is fixed here, whatever path l.program holds.
  spec.argv = {"sandbox_exec"};
  spec.argv.insert(spec.argv.end(), l.args.begin(), l.args.end());
  // The C locale keeps system error messages in the wording that the tests compare exactly.
  spec.env = {"LC_ALL=C", "PATH=/usr/bin:/bin"};
  spec.fd3 = l.fd3;
  spec.fd4 = l.fd4;
  spec.child_setup = l.child_setup;
  return run_program(spec);
}

// The probe's "name=value" lines.
std::map<std::string, std::string> report(const run_result &r)
{
  // Lines without "=" are ignored, and a repeated name keeps its last value. Looking up a missing
  // name with [] gives an empty string, so an absent field fails a comparison instead of crashing.
  std::map<std::string, std::string> m;
  size_t pos = 0;
  while (pos < r.out.size()) {
    size_t end = r.out.find('\n', pos);
    if (end == std::string::npos)
      end = r.out.size();
    std::string line = r.out.substr(pos, end - pos);
    size_t eq = line.find('=');
    if (eq != std::string::npos)
      m[line.substr(0, eq)] = line.substr(eq + 1);
    // Steps over the newline. After a last line without one, pos ends up past the size and the
    // loop stops.
    pos = end + 1;
  }
  return m;
}

// Options must come first, then the profile path, the program path and the program's own argv.
// That argv[0] differs from the path, which shows that the two are passed separately.
std::vector<std::string> probe_args(std::vector<std::string> options = {})
{
  options.insert(options.end(), {"/profile/unused", SANDBOX_PROBE_PATH, "probe-argv0", "one", "two"});
  return options;
}

// Runs the child as the unprivileged user 65534 before it starts the launcher.
void become_nobody()
{
  gid_t g = 65534;
  // Groups go first, then the group id and the user id last, because a process that has given up
  // root may no longer change its groups. Setting the real, effective and saved ids together
  // leaves no way back to root.
  if (setgroups(1, &g) || setresgid(65534, 65534, 65534) || setresuid(65534, 65534, 65534))
    _exit(99);
}

// A nice value is inherited and added to, so expectations start from the test's own value rather
// than from 0.
int base_nice() { return getpriority(PRIO_PROCESS, 0); }

// Copies of the built programs in a folder that the unprivileged user can
// reach whatever the build folder's permissions are.
class program_copies {
 public:
  // mkdtemp creates the folder with access for its owner only; 0755 lets user 65534 enter it. The
  // copies vanish with this object, so it must outlive the launches that use them.
  program_copies() { chmod(dir_.path().c_str(), 0755); }
  std::string install(const std::string &from, const std::string &name, mode_t mode)
  {
    std::string to = dir_.path() + "/" + name;
    std::string cmd = "cp '" + from + "' '" + to + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
    EXPECT_EQ(chown(to.c_str(), 0, 0), 0);
    // Comes after chown because changing the owner can clear the set-id bits. The whole mode is
    // replaced, so installing over an earlier copy drops that copy's bits.
    EXPECT_EQ(chmod(to.c_str(), mode), 0);
    return to;
  }

 private:
  temp_dir dir_;
};

TEST(SandboxExec, UsageErrors)
{
  // Option letters may share one word and take their values in turn: in "-uz 1 2" the u takes 1
  // before z is found unknown, and in "-ug 7" the g is left without a value. 4294967295 is refused
  // because it equals (uid_t)-1, which the set-id calls take as "leave unchanged".
  struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-x", "p", "prog", "a"}, "sandbox_exec: Unknown option '-x'.\n" + usage},
      {{"--", "p", "prog", "a"}, "sandbox_exec: Unknown option '--'.\n" + usage},
      {{"-uz", "1", "2", "p", "prog", "a"}, "sandbox_exec: Unknown option '-z'.\n" + usage},
      {{"-u"}, usage},
      {{"-ug", "7"}, usage},
      {{"p", "prog"}, "sandbox_exec: Insufficient arguments.\n" + usage},
      {{"-u", "7", "p", "prog"}, "sandbox_exec: Insufficient arguments.\n" + usage},
      {{}, "sandbox_exec: Insufficient arguments.\n" + usage},
      // Values that are not numbers never become id 0.
      {{"-u", "abc", "p", "prog", "a"}, "sandbox_exec: Bad value \"abc\" for option '-u'.\n" + usage},
      {{"-g", "12x", "p", "prog", "a"}, "sandbox_exec: Bad value \"12x\" for option '-g'.\n" + usage},
      {{"-u", "", "p", "prog", "a"}, "sandbox_exec: Bad value \"\" for option '-u'.\n" + usage},
      {{"-u", "-1", "p", "prog", "a"}, "sandbox_exec: Bad value \"-1\" for option '-u'.\n" + usage},
      {{"-u", "4294967295", "p", "prog", "a"},
       "sandbox_exec: Bad value \"4294967295\" for option '-u'.\n" + usage},
      {{"-g", "99999999999", "p", "prog", "a"},
       "sandbox_exec: Bad value \"99999999999\" for option '-g'.\n" + usage},
      {{"-n", "1.5", "p", "prog", "a"}, "sandbox_exec: Bad value \"1.5\" for option '-n'.\n" + usage},
      {{"-n", "+", "p", "prog", "a"}, "sandbox_exec: Bad value \"+\" for option '-n'.\n" + usage},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    run_result r = run_launcher({c.args});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    // No output shows that nothing was started after the bad arguments.
    EXPECT_EQ(r.out, "");
  }
}

TEST(SandboxExec, MissingProgramGives100PlusErrno)
{
  run_result r = run_launcher({{"p", "/nonexistent/filter", "filter"}});
  // ENOENT is 2 on Linux, so the status is 102.
  EXPECT_EQ(r.status, 100 + ENOENT);
  EXPECT_EQ(r.err, "DEBUG: execv failed: No such file or directory\n");
  temp_dir dir;
  // temp_dir writes files with mode 0644. Without any execute bit even root gets EACCES, so the
  // result does not depend on who runs the test.
  std::string plain = dir.write("not-executable", "data");
  r = run_launcher({{"p", plain, "x"}});
  EXPECT_EQ(r.status, 100 + EACCES);
  EXPECT_EQ(r.err, "DEBUG: execv failed: Permission denied\n");
}

TEST(SandboxExec, ArgumentVectorUmaskAndChannels)
{
  // fd 3 is a file opened for appending, fd 4 a socket; both blocking.
  temp_dir dir;
  std::string log = dir.write("log", "");
  int fd3 = open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // A lone "-" is accepted as an option word without letters, and a nice value of 0 is valid.
  launch l{probe_args({"-", "-n", "0"})};
  l.fd3 = fd3;
  l.fd4 = sv[0];
  run_result r = run_launcher(l);
  ASSERT_EQ(r.status, 0) << r.err;
  auto m = report(r);
  EXPECT_EQ(m["umask"], "077");
  EXPECT_EQ(m["fd3"], "nonblock,append,wronly");  // the other flags are kept
  EXPECT_EQ(m["fd4"], "nonblock");
  EXPECT_EQ(m["argv0"], "probe-argv0");
  EXPECT_EQ(m["argv1"], "one");
  EXPECT_EQ(m["argv2"], "two");
  // The vector must end after the given arguments, with nothing added by the launcher.
  EXPECT_EQ(m.count("argv3"), 0u);
  // The flags live in the shared open file description: our end sees them too.
  EXPECT_TRUE(fcntl(fd3, F_GETFL) & O_NONBLOCK);
  close(fd3);
  close(sv[0]);
  close(sv[1]);

  // Closed channels are no error.
  r = run_launcher({probe_args()});
  ASSERT_EQ(r.status, 0) << r.err;
  m = report(r);
  EXPECT_EQ(m["fd3"], "closed");
  EXPECT_EQ(m["fd4"], "closed");
}

// Inside a user namespace that maps only root, the launcher is root but the
// kernel refuses unmapped ids and supplementary groups.
TEST(SandboxExec, CredentialFailuresGive100PlusErrno)
{
  // unshare replaces itself with the given command, so the status seen here is the launcher's own.
  auto in_namespace = [](std::vector<std::string> args) {
    run_spec spec;
    spec.program = "/usr/bin/unshare";
    spec.argv = {"unshare", "-U", "--map-root-user"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env = {"LC_ALL=C", "PATH=/usr/bin:/bin"};
    return run_program(spec);
  };
  // Tries a harmless command first, since some systems forbid unprivileged user namespaces; the
  // case is then skipped instead of failing.
  if (access("/usr/bin/unshare", X_OK) || in_namespace({"/bin/true"}).status != 0)
    GTEST_SKIP() << "no user namespaces here";
  struct {
    std::vector<std::string> options;
    int status;
  } cases[] = {
      {{"-g", "65534"}, 100 + EINVAL},  // setgid: the group is not mapped
      {{"-u", "65534"}, 100 + EPERM},   // setgroups: denied in this namespace
  };
  for (auto &c : cases) {
    std::vector<std::string> args = {SANDBOX_EXEC_PATH};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"p", SANDBOX_PROBE_PATH, "probe"});
    run_result r = in_namespace(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, "");  // the program never ran
  }
}

class SandboxExecAsRoot : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // Skipping in SetUp also keeps the test body from running.
    if (getuid() != 0)
      GTEST_SKIP() << "needs root";
  }
};

TEST_F(SandboxExecAsRoot, SwitchesUserGroupAndNice)
{
  // The fields after the options are what the probe must report; nice is the expected increment,
  // not the final value. In "-ug 65534 65533" the user takes the first number and the group the
  // second. With -g, the supplementary list shrinks to that one group.
  struct {
    std::vector<std::string> options;
    const char *uid, *gid, *groups;
    int nice;
  } cases[] = {
      {{"-u", "65534", "-g", "65534", "-n", "5"}, "65534", "65534", "65534", 5},
      {{"-ug", "65534", "65533"}, "65534", "65533", "65533", 0},
      {{"-nu", "3", "65534"}, "65534", "0", "0", 3},  // the group stays the caller's
      {{"-g", "65534"}, "0", "65534", "65534", 0},
      // -u 0 keeps root and applies no nice value.
      {{"-u", "0", "-n", "7"}, "0", "0", "0", 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.options[0] + " " + c.options[1]);
    run_result r = run_launcher({probe_args(c.options)});
    ASSERT_EQ(r.status, 0) << r.err;
    auto m = report(r);
    EXPECT_EQ(m["uid"], c.uid);
    EXPECT_EQ(m["euid"], c.uid);
    EXPECT_EQ(m["gid"], c.gid);
    EXPECT_EQ(m["egid"], c.gid);
    EXPECT_EQ(m["groups"], c.groups);
    // The kernel caps the nice value at 19: from a base of 16, an increment of 5 gives 19 and not
    // 21.
    EXPECT_EQ(m["nice"], std::to_string(std::min(base_nice() + c.nice, 19)));
    EXPECT_EQ(m["umask"], "077");
  }
}

TEST_F(SandboxExecAsRoot, NonRootCallerKeepsItsCredentials)
{
  program_copies copies;
  std::string probe = copies.install(SANDBOX_PROBE_PATH, "probe", 0755);
  // Asks for user and group 0 on purpose. A caller without root must get neither, yet the program
  // still has to start under the caller's own ids.
  launch l{{"-u", "0", "-g", "0", "p", probe, "probe"}};
  l.program = copies.install(SANDBOX_EXEC_PATH, "sandbox_exec", 0755);
  l.child_setup = become_nobody;
  run_result r = run_launcher(l);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto m = report(r);
  EXPECT_EQ(m["uid"], "65534");
  EXPECT_EQ(m["euid"], "65534");
  EXPECT_EQ(m["gid"], "65534");
  EXPECT_EQ(m["groups"], "65534");

  // Its own nice increment still applies.
  l.args = {"-n", "4", "p", probe, "probe"};
  r = run_launcher(l);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(report(r)["nice"], std::to_string(std::min(base_nice() + 4, 19)));
}

TEST_F(SandboxExecAsRoot, SetIdInstallIsRefused)
{
  // Copies of the launcher and the probe, set-user-id root.
  program_copies copies;
  std::string probe = copies.install(SANDBOX_PROBE_PATH, "probe", 04755);
  // Runs the set-user-id probe directly as user 65534. An effective id other than 0 means that the
  // file system ignores the bit, and the cases below would prove nothing.
  launch check{{}};
  check.program = probe;
  check.child_setup = become_nobody;
  if (report(run_launcher(check))["euid"] != "0")
    GTEST_SKIP() << "set-user-id programs do not run here (nosuid)";

  std::string plain_probe = copies.install(SANDBOX_PROBE_PATH, "plain_probe", 0755);
  // 04755 gives the caller root's effective user id and 02755 root's effective group id, as the
  // copies belong to root in both respects. Either one alone must be enough for a refusal.
  for (mode_t mode : {04755, 02755}) {
    SCOPED_TRACE(mode);
    launch l{{"-u", "0", "-g", "0", "p", plain_probe, "probe"}};
    l.program = copies.install(SANDBOX_EXEC_PATH, "sandbox_exec", mode);
    l.child_setup = become_nobody;
    run_result r = run_launcher(l);
    // EPERM is 1, so the status is 101. The empty output below confirms that the probe was not
    // started.
    EXPECT_EQ(r.status, 100 + EPERM);
    EXPECT_EQ(r.err, "sandbox_exec: Refusing to run with elevated privileges.\n");
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
