// The library's destination and administration calls against a private
// stand-in scheduler.
#include <lumo/lumo.h>

#include <fstream>
#include <gtest/gtest.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// A missing file reads as an empty string, which start() uses to wait for the port file.
std::string slurp(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the file. The temporary stream is closed at the end of the statement, so the text is on
// file before the next call looks for it.
void spit(const std::string &path, const std::string &text)
{
  std::ofstream(path, std::ios::binary) << text;
}

// Gives each test its own scheduler process, directory and port. A test calls start() with its
// configuration first, since dir and the server address are set there; files it needs later go
// into dir.
class Scheduler : public ::testing::Test {
 protected:
  std::string dir;
  // -1 means no child. TearDown signals only a pid above 0, because kill(-1) would reach every
  // process the user may signal.
  pid_t pid = -1;

  void start(const std::string &conf)
  {
    const char *base = getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/lumo-admin-test.XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable buffer ending in a zero.
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back(0);
    ASSERT_NE(nullptr, mkdtemp(buf.data())) << t;
    dir = buf.data();
    // "@DIR@" in the configuration stands for the test's directory.
    std::string text = conf;
    for (size_t at; (at = text.find("@DIR@")) != std::string::npos;)
      text.replace(at, 5, dir);
    spit(dir + "/conf", text);
    pid = fork();
    if (pid == 0) {
      execl(LUMO_SCHEDD, "lumo-schedd", "-c", (dir + "/conf").c_str(), "-l", (dir + "/log").c_str(), "-p",
            (dir + "/port").c_str(), (char *)nullptr);
      // Reached only if execl failed; _exit keeps the child from running on as a second copy of
      // the test program.
      _exit(127);
    }
    std::string port;
    // The scheduler writes its port to a file when it is up; this looks up to 500 times, 10 ms
    // apart, so for about 5 seconds.
    for (int i = 0; i < 500 && port.empty(); i++) {
      usleep(10000);
      port = slurp(dir + "/port");
    }
    ASSERT_FALSE(port.empty()) << "scheduler did not start";
    // Drops the newline: in "43121\n" the last other character is at 4, so everything from 5 on is
    // erased.
    port.erase(port.find_last_not_of("\n") + 1);
    lumoSetServer(("127.0.0.1:" + port).c_str());
    lumoSetUser("tester");
  }

  void TearDown() override
  {
    // The child is waited for before its directory is removed, so it cannot write there during the
    // removal, and no zombie is left.
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    if (!dir.empty())
      system(("rm -rf '" + dir + "'").c_str());
    // The environment and the server setting belong to the whole test process and would otherwise
    // carry over into the next test.
    unsetenv("LUMO_INSTANCES");
    unsetenv("LUMO_SMB_TOOL");
    lumoSetServer(nullptr);
  }
};

// The options as "name=value " in array order, so one comparison checks names, values and order;
// the trailing space is part of the expected strings.
std::string options_of(const lumo_dest_t *d)
{
  std::string s;
  for (int i = 0; i < d->num_options; i++)
    s += std::string(d->options[i].name) + "=" + d->options[i].value + " ";
  return s;
}

}  // namespace

TEST_F(Scheduler, DestinationsWithInstancesAndDefault)
{
  start("printer laser sides-default=one-sided copies-default=1\nprinter inkjet\ndefault inkjet\n");
  spit(dir + "/instances", "# instances\nDest laser/draft copies=2 print-quality=3\nDest nosuch/x a=b\n");
  setenv("LUMO_INSTANCES", (dir + "/instances").c_str(), 1);
  lumo_dest_t *dests = nullptr;
  int n = lumoGetDests2(nullptr, &dests);
  // laser, laser/draft and inkjet. The instance of nosuch is left out because the scheduler has no
  // such printer.
  ASSERT_EQ(3, n);
  EXPECT_STREQ("laser", dests[0].name);
  EXPECT_EQ(nullptr, dests[0].instance);
  EXPECT_EQ("sides=one-sided copies=1 ", options_of(&dests[0]));
  lumo_dest_t *draft = lumoGetDest("laser", "draft", n, dests);
  ASSERT_NE(nullptr, draft);
  // An instance starts from its printer's defaults: copies=2 replaces copies=1 in place, and
  // print-quality is added at the end.
  EXPECT_EQ("sides=one-sided copies=2 print-quality=3 ", options_of(draft));
  // No name asks for the default destination, which the configuration sets to inkjet.
  lumo_dest_t *def = lumoGetDest(nullptr, nullptr, n, dests);
  ASSERT_NE(nullptr, def);
  EXPECT_STREQ("inkjet", def->name);
  lumoFreeDests(n, dests);

  lumo_dest_t *d = lumoGetNamedDest(nullptr, "laser", "draft");
  ASSERT_NE(nullptr, d);
  EXPECT_EQ("sides=one-sided copies=2 print-quality=3 ", options_of(d));
  lumoFreeDests(1, d);
  d = lumoGetNamedDest(nullptr, nullptr, nullptr);
  ASSERT_NE(nullptr, d);
  EXPECT_STREQ("inkjet", d->name);
  lumoFreeDests(1, d);
  EXPECT_EQ(nullptr, lumoGetNamedDest(nullptr, "nosuch", nullptr));
  EXPECT_EQ(IPP_STATUS_ERROR_NOT_FOUND, lumoLastError());
  EXPECT_STREQ("The printer or class \"nosuch\" does not exist.", lumoLastErrorString());
  // The printer exists but the instance does not; this must fail like an unknown printer, not fall
  // back to plain laser.
  EXPECT_EQ(nullptr, lumoGetNamedDest(nullptr, "laser", "photo"));
  EXPECT_EQ(IPP_STATUS_ERROR_NOT_FOUND, lumoLastError());
}

TEST_F(Scheduler, ServerSettingsRoundTripAndRefuseLineBreaks)
{
  start("printer laser\nsetting _debug_logging=0 MaxJobs=100\n");
  http_t *http = httpConnectEncrypt(lumoServer(), ippPort(), lumoEncryption());
  ASSERT_NE(nullptr, http);
  int n = 0;
  lumo_option_t *o = nullptr;
  ASSERT_TRUE(lumoAdminGetServerSettings(http, &n, &o));
  ASSERT_EQ(2, n);
  EXPECT_STREQ("_debug_logging", o[0].name);
  EXPECT_STREQ("0", o[0].value);
  EXPECT_STREQ("100", lumoGetOption("MaxJobs", n, o));
  lumoFreeOptions(n, o);

  n = 0;
  o = nullptr;
  n = lumoAddOption("_debug_logging", "1", n, &o);
  EXPECT_TRUE(lumoAdminSetServerSettings(http, n, o));
  // Written out unchanged, the value would become two lines of configuration, the second a
  // directive of its own. The whole request must be refused, although o also holds a valid
  // setting.
  n = lumoAddOption("MaxJobs", "5\nListen 0.0.0.0:631", n, &o);
  EXPECT_FALSE(lumoAdminSetServerSettings(http, n, o));
  EXPECT_EQ(IPP_STATUS_ERROR_BAD_REQUEST, lumoLastError());
  lumoFreeOptions(n, o);

  n = 0;
  o = nullptr;
  ASSERT_TRUE(lumoAdminGetServerSettings(http, &n, &o));
  // The accepted change is still there and MaxJobs has kept its old value, so the refused request
  // changed neither.
  EXPECT_STREQ("1", lumoGetOption("_debug_logging", n, o));
  EXPECT_STREQ("100", lumoGetOption("MaxJobs", n, o));
  lumoFreeOptions(n, o);
  httpClose(http);
}

struct device_seen {
  std::vector<std::string> lines;
};

// Joins the fields with bars, so an empty one shows as two bars in a row, as in "network||Net".
// data is the device_seen passed to lumoGetDevices.
static void on_device(const char *cls, const char *id, const char *info, const char *mm, const char *uri,
                      const char *loc, void *data)
{
  ((device_seen *)data)->lines.push_back(std::string(cls) + "|" + id + "|" + info + "|" + mm + "|" + uri + "|" + loc);
}

TEST_F(Scheduler, DevicesFilteredBySchemeReturnZero)
{
  start("device device-class=direct device-uri=usb://Acme/P1 device-info=P1 device-make-and-model=\"Acme P1\" "
        "device-id=MFG:Acme; device-location=desk\n"
        "device device-class=network device-uri=socket://10.0.0.9 device-info=Net device-make-and-model=Unknown "
        "device-id= device-location=\n");
  device_seen seen;
  // The fourth argument excludes a scheme and the third, used below, includes one, so each call
  // leaves one of the two devices. The return value is a status, 0 for success, and not the number
  // of devices.
  EXPECT_EQ(0, lumoGetDevices(nullptr, 5, nullptr, "usb", on_device, &seen));
  ASSERT_EQ(1u, seen.lines.size());
  EXPECT_EQ("network||Net|Unknown|socket://10.0.0.9|", seen.lines[0]);
  seen.lines.clear();
  EXPECT_EQ(0, lumoGetDevices(nullptr, 0, "usb", nullptr, on_device, &seen));
  ASSERT_EQ(1u, seen.lines.size());
  EXPECT_EQ("direct|MFG:Acme;|P1|Acme P1|usb://Acme/P1|desk", seen.lines[0]);
}

TEST_F(Scheduler, WindowsPpdIsAPrivateTemporaryFile)
{
  start("printer laser ppd=@DIR@/laser.ppd\nprinter bare\n");
  spit(dir + "/laser.ppd", "*PPD-Adobe: \"4.3\"\n*ModelName: \"Laser\"\n");
  char path[1024];
  ASSERT_NE(nullptr, lumoAdminCreateWindowsPPD(nullptr, "laser", path, sizeof path));
  struct stat st;
  ASSERT_EQ(0, stat(path, &st));
  // Only the owner may read or write the file.
  EXPECT_EQ(0600u, st.st_mode & 0777);
  // The source has bare newlines; the copy must end each line with a carriage return and a
  // newline.
  EXPECT_EQ("*PPD-Adobe: \"4.3\"\r\n*ModelName: \"Laser\"\r\n", slurp(path));
  // The file is left to the caller, who has to delete it.
  unlink(path);
  EXPECT_EQ(nullptr, lumoAdminCreateWindowsPPD(nullptr, "bare", path, sizeof path));
  EXPECT_EQ(IPP_STATUS_ERROR_NOT_FOUND, lumoLastError());
}

TEST_F(Scheduler, SambaExportKeepsThePasswordOffTheCommandLine)
{
  start("printer laser\n");
  std::string tool = dir + "/smbtool";
  spit(tool, "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/argv\"\ncat > \"$(dirname \"$0\")/stdin\"\n"
             "echo \"exporting $6\" >&2\nexit ${FAKE_RC:-0}\n");
  chmod(tool.c_str(), 0700);
  setenv("LUMO_SMB_TOOL", tool.c_str(), 1);
  char logbuf[256] = "";
  FILE *log = fmemopen(logbuf, sizeof logbuf, "w");
  EXPECT_TRUE(lumoAdminExportSamba("laser", "/tmp/x.ppd", "smbhost", "alice", "s3cret", log));
  // Closing the stream flushes it into logbuf, so the buffer is compared only afterwards.
  fclose(log);
  EXPECT_EQ("--server smbhost --user alice --printer laser --ppd /tmp/x.ppd\n", slurp(dir + "/argv"));
  // The password arrives on standard input with a newline and does not appear in the arguments
  // checked above.
  EXPECT_EQ("s3cret\n", slurp(dir + "/stdin"));
  EXPECT_STREQ("exporting laser\n", logbuf);
  // The tool inherits the variable. Exit status 2 must become "not found", and 1 an internal error
  // whose text is the line the tool wrote to stderr, without its newline.
  setenv("FAKE_RC", "2", 1);
  EXPECT_FALSE(lumoAdminExportSamba("laser", "/tmp/x.ppd", "smbhost", "alice", "s3cret", nullptr));
  EXPECT_EQ(IPP_STATUS_ERROR_NOT_FOUND, lumoLastError());
  setenv("FAKE_RC", "1", 1);
  EXPECT_FALSE(lumoAdminExportSamba("laser", "/tmp/x.ppd", "smbhost", "alice", "s3cret", nullptr));
  EXPECT_EQ(IPP_STATUS_ERROR_INTERNAL, lumoLastError());
  EXPECT_STREQ("exporting laser", lumoLastErrorString());
  // TearDown does not clear this variable, so the test does it here.
  unsetenv("FAKE_RC");
}
