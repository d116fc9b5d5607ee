// lumo-smb-export: the helper liblumo runs to export one printer and its
// Windows PostScript driver to a SAMBA server (lumoAdminExportSamba).
//
// Usage: lumo-smb-export --server S --user U --printer P --ppd FILE
//
// The password is the first line of standard input. It reaches the SMB
// client tools through a pipe named by PASSWD_FD, never through their
// command line, their environment or a file.
//
// Steps, with Debian's smbclient and rpcclient:
//   1. smbclient //S/print$ -U U -c "mkdir W32X86; put ..." copies the PPD
//      (as P.ppd) and the Windows driver files into the W32X86 folder;
//   2. rpcclient S -U U -c "adddriver ..." registers the driver as P;
//   3. rpcclient S -U U -c "setdriver P P" binds the printer to it.
//
// Settings (environment):
//   LUMO_SMB_DRIVERS   folder of the Windows driver files pscript5.dll,
//                      ps5ui.dll, pscript.hlp, pscript.ntf
//                      (default /usr/share/lumo/drivers)
//   LUMO_SMBCLIENT     smbclient program (default "smbclient")
//   LUMO_RPCCLIENT     rpcclient program (default "rpcclient")
//
// Exit status: 0 success; 2 the driver files or the printer's PPD were not
// found; 1 any other failure (bad arguments, a tool failed).
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

static const char *const driver_files[] = {"pscript5.dll", "ps5ui.dll", "pscript.hlp", "pscript.ntf"};

static std::string password;

static void forget_password(void)
{
  if (!password.empty())
    memset(&password[0], 0, password.size());
  password.clear();
}

[[noreturn]] static void die(int status, const char *fmt, const char *arg)
{
  fprintf(stderr, fmt, arg);
  fputc('\n', stderr);
  forget_password();
  exit(status);
}

static const char *setting(const char *name, const char *fallback)
{
  const char *v = getenv(name);
  return v && *v ? v : fallback;
}

// Names that go into the tools' command strings are refused when they hold
// anything those command languages give a meaning to (separators, quotes,
// escapes, the driver string's ':' and ',' separators) or white space.
static bool plain_name(const std::string &s)
{
  if (s.empty() || s[0] == '-')
    return false;
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7f || strchr("\"';:,\\/%|&<>`$*?", c))
      return false;
  return true;
}

// Local paths go into smbclient's command string inside double quotes.
static bool plain_path(const std::string &s)
{
  if (s.empty())
    return false;
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f || c == '"' || c == ';' || c == '\\')
      return false;
  return true;
}

// Runs a tool with the password on a pipe named by PASSWD_FD; returns its
// exit status (or 1 when it could not run or died by a signal). Its output
// goes to our standard error, which the library collects.
static int run_tool(const std::vector<std::string> &args)
{
  int pw[2];
  if (pipe(pw) < 0)
    die(1, "Unable to create a pipe: %s", strerror(errno));
  fflush(stderr);
  pid_t pid = fork();
  if (pid < 0)
    die(1, "Unable to start a process: %s", strerror(errno));
  if (pid == 0) {
    close(pw[1]);
    int fd = pw[0];
    if (fd < 3) {
      fd = fcntl(pw[0], F_DUPFD, 3);
      close(pw[0]);
    }
    char num[16];
    snprintf(num, sizeof num, "%d", fd);
    setenv("PASSWD_FD", num, 1);
    unsetenv("PASSWD");
    unsetenv("PASSWD_FILE");
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) {
      dup2(devnull, 0);
      close(devnull);
    }
    dup2(2, 1);
    std::vector<char *> argv;
    for (const auto &a : args)
      argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    fprintf(stderr, "Unable to run %s: %s\n", argv[0], strerror(errno));
    _exit(127);
  }
  close(pw[0]);
  signal(SIGPIPE, SIG_IGN);
  std::string line = password + "\n";
  ssize_t w = write(pw[1], line.data(), line.size());
  (void)w;
  memset(&line[0], 0, line.size());
  close(pw[1]);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 1;
}

int main(int argc, char **argv)
{
  std::string server, user, printer, ppd;
  for (int i = 1; i < argc; i++) {
    std::string *slot = !strcmp(argv[i], "--server")    ? &server
                        : !strcmp(argv[i], "--user")    ? &user
                        : !strcmp(argv[i], "--printer") ? &printer
                        : !strcmp(argv[i], "--ppd")     ? &ppd
                                                        : nullptr;
    if (!slot || i + 1 >= argc)
      die(1, "Usage: lumo-smb-export --server S --user U --printer P --ppd FILE (bad argument \"%s\")", argv[i]);
    *slot = argv[++i];
  }
  if (server.empty() || user.empty() || printer.empty() || ppd.empty())
    die(1, "%s", "Usage: lumo-smb-export --server S --user U --printer P --ppd FILE");

  char buf[1024];
  if (fgets(buf, sizeof buf, stdin)) {
    password = buf;
    memset(buf, 0, sizeof buf);
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r'))
      password.pop_back();
  }

  if (!plain_name(printer))
    die(1, "The printer name \"%s\" cannot be exported to SAMBA.", printer.c_str());
  if (!plain_name(server))
    die(1, "Bad SAMBA server name \"%s\".", server.c_str());
  // The user goes to the tools as an argument of its own; a '%' in it would
  // be read as the start of a password.
  bool bad_user = user[0] == '-' || user.find('%') != std::string::npos;
  for (unsigned char c : user)
    bad_user = bad_user || c < 0x20 || c == 0x7f;
  if (bad_user)
    die(1, "Bad SAMBA user name \"%s\".", user.c_str());

  std::string dir = setting("LUMO_SMB_DRIVERS", "/usr/share/lumo/drivers");
  if (!plain_path(dir))
    die(1, "Bad driver folder \"%s\".", dir.c_str());
  if (!plain_path(ppd))
    die(1, "Bad PPD path \"%s\".", ppd.c_str());
  struct stat st;
  if (stat(ppd.c_str(), &st) < 0)
    die(2, "Unable to find the PPD file \"%s\".", ppd.c_str());
  for (const char *f : driver_files)
    if (stat((dir + "/" + f).c_str(), &st) < 0)
      die(2, "Unable to find Windows driver file \"%s\".", (dir + "/" + f).c_str());

  const std::string smbclient = setting("LUMO_SMBCLIENT", "smbclient");
  const std::string rpcclient = setting("LUMO_RPCCLIENT", "rpcclient");

  std::string copy = "mkdir W32X86; put \"" + ppd + "\" \"W32X86/" + printer + ".ppd\"";
  for (const char *f : driver_files)
    copy += std::string("; put \"") + dir + "/" + f + "\" \"W32X86/" + f + "\"";
  if (run_tool({smbclient, "//" + server + "/print$", "-U", user, "-c", copy}) != 0)
    die(1, "Unable to copy the Windows driver files for \"%s\".", printer.c_str());

  // Printer name : driver : data file : configuration : help : monitor :
  // default data type : all files.
  std::string driver = printer + ":pscript5.dll:" + printer + ".ppd:ps5ui.dll:pscript.hlp:NULL:RAW:" +
                       "pscript5.dll," + printer + ".ppd,ps5ui.dll,pscript.hlp,pscript.ntf";
  if (run_tool({rpcclient, server, "-U", user, "-c", "adddriver \"Windows NT x86\" \"" + driver + "\""}) != 0)
    die(1, "Unable to install the Windows driver for \"%s\".", printer.c_str());
  if (run_tool({rpcclient, server, "-U", user, "-c", "setdriver " + printer + " " + printer}) != 0)
    die(1, "Unable to set the Windows driver for \"%s\".", printer.c_str());

  forget_password();
  return 0;
}
