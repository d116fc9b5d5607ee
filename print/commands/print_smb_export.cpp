// print_smb_export: exports print queues to a SAMBA (SMB/CIFS) server for
// Windows clients. For each printer the print library builds a Windows PPD
// file, exports it with the printer, and the file is removed afterwards.
#include <lumo/lumo.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

// Builds a temporary Windows PPD for each printer and sends it to the SAMBA server, then deletes
// it. main works through the arguments in order, so a named printer is exported as soon as it is
// reached, with the options read so far, while -a takes effect after the last argument. The
// exports share one server connection, one user name and one password, held in the statics below.
// Code that ends the run goes through finish, which removes a pending PPD and wipes the password;
// the signal handler removes the PPD by itself.
static const char *prog;
static std::string samba_server;     // from -H; empty: the default
static std::string samba_user;
static std::string samba_password;
// Set by -U user%password or by the first prompt. It stays set for the rest of the run, so later
// printers are exported without another prompt.
static bool have_password;
static bool verbose;
static http_t *http;

// The temporary PPD being exported, removed on every way out (signals too).
static char ppd_path[1024];
// True only while ppd_path names a file that must be deleted. The signal handler reads it too,
// hence the volatile sig_atomic_t.
static volatile sig_atomic_t ppd_pending;

static void remove_ppd(void)
{
  if (ppd_pending) {
    // The file goes before the flag is cleared. In the opposite order, a signal arriving between
    // the two steps would find nothing pending and leave the PPD behind.
    unlink(ppd_path);
    ppd_pending = 0;
  }
}

// Cleans up, then restores the default action and raises the signal again, so that the parent
// process sees a death by that signal and not an ordinary exit.
static void on_signal(int sig)
{
  remove_ppd();
  signal(sig, SIG_DFL);
  raise(sig);
}

static void forget_password(void)
{
  if (!samba_password.empty())
    memset(&samba_password[0], 0, samba_password.size());
  samba_password.clear();
}

// Does not return. Callers such as usage and connect_or_exit rely on that and have no error path
// of their own.
static void finish(int status)
{
  remove_ppd();
  forget_password();
  exit(status);
}

static void usage(void)
{
  static const char *const lines[] = {
      "Usage: print_smb_export [options] printer1 ... printerN",
      "       print_smb_export [options] -a",
      "",
      "Options:",
      "",
      "  -E                      Encrypt the connection.",
      "  -H samba-server         Use the named SAMBA server.",
      "  -U username             Specify username.",
      "  -a                      Export all printers.",
      "  -h server[:port]        Specify server address.",
      "  -v                      Be verbose.",
  };
  for (const char *l : lines)
    _lumoLangPuts(stdout, l);
  finish(1);
}

static http_t *connect_or_exit(void)
{
  http_t *h = httpConnectEncrypt(lumoServer(), ippPort(), lumoEncryption());
  if (!h) {
    _lumoLangPrintf(stderr, "%s: Unable to connect to server.", prog);
    finish(1);
  }
  return h;
}

// The SAMBA server of the next export: -H, else the print server (or
// "localhost" when that is a local socket).
static std::string current_samba_server(void)
{
  if (!samba_server.empty())
    return samba_server;
  const char *s = lumoServer();
  return s[0] == '/' ? "localhost" : s;
}

// Returns 0 once the printer is exported and 1 otherwise, after printing a message when there is
// no PPD or no password. It may run many times, and each run reuses ppd_path, so the file must be
// gone before it returns.
static int export_dest(const char *dest)
{
  std::string server = current_samba_server();
  if (!lumoAdminCreateWindowsPPD(http, dest, ppd_path, sizeof ppd_path)) {
    _lumoLangPrintf(stderr, "print_smb_export: No PPD file for printer \"%s\" - %s", dest, lumoLastErrorString());
    return 1;
  }
  // Set only after the library has filled in ppd_path; from here on, finish and the signal handler
  // will delete the file.
  ppd_pending = 1;
  int status = 1;
  for (int attempt = 0; attempt < 3; attempt++) {
    if (!have_password) {
      char prompt[1024];
      snprintf(prompt, sizeof prompt,
               _lumoLangString(lumoLangDefault(), "Password for %s required to access %s via SAMBA: "),
               samba_user.c_str(), server.c_str());
      const char *pw = lumoGetPassword(prompt);
      if (!pw) {
        _lumoLangPrintf(stderr, "%s: No password for %s to access %s via SAMBA; \"%s\" not exported.", prog,
                        samba_user.c_str(), server.c_str(), dest);
        break;
      }
      // The password is copied before the library's buffer is wiped on the next line; the other
      // way round would store an empty string.
      samba_password = pw;
      memset((void *)pw, 0, strlen(pw));
      have_password = true;
    }
    if (lumoAdminExportSamba(dest, ppd_path, server.c_str(), samba_user.c_str(), samba_password.c_str(),
                             verbose ? stderr : nullptr)) {
      status = 0;
      break;
    }
    if (lumoLastError() == IPP_STATUS_ERROR_NOT_FOUND)
      break;
  }
  remove_ppd();
  return status;
}

static void export_all(void)
{
  lumo_dest_t *dests = nullptr;
  int n = lumoGetDests2(http, &dests);
  // An empty list is an error only when the last request failed as well. A server with no printers
  // exports nothing and the run still succeeds.
  if (n == 0 && lumoLastError() > 2) {
    _lumoLangPrintf(stderr, "%s: Unable to list the printers - %s", prog, lumoLastErrorString());
    finish(1);
  }
  for (int i = 0; i < n; i++) {
    // export_dest is given the name alone, which cannot tell an instance from its printer, so
    // entries with an instance are passed over.
    if (dests[i].instance)
      continue;
    if (export_dest(dests[i].name) != 0) {
      // Freed here because finish exits and the call after the loop is not reached.
      lumoFreeDests(n, dests);
      finish(1);
    }
  }
  lumoFreeDests(n, dests);
}

int main(int argc, char **argv)
{
  _lumoSetLocale(argv);
  prog = argv[0];
  samba_user = lumoUser();
  // Installed before the arguments are read, because the loop below already creates PPD files.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
    signal(sig, on_signal);

  bool export_all_flag = false;
  for (int i = 1; i < argc; i++) {
    char *arg = argv[i];
    // Options are compared whole, so letters cannot be combined: "-Ev" matches nothing and ends in
    // usage.
    if (!strcmp(arg, "-E")) {
      lumoSetEncryption(HTTP_ENCRYPTION_REQUIRED);
    } else if (!strcmp(arg, "-H") || !strcmp(arg, "-U") || !strcmp(arg, "-h")) {
      if (i + 1 >= argc)
        usage();
      char *value = argv[++i];
      if (arg[1] == 'H') {
        samba_server = value;
      } else if (arg[1] == 'h') {
        lumoSetServer(value);
      } else {
        // Splits at the first percent sign: "ann%a%b" gives the user "ann" and the password "a%b".
        char *pct = strchr(value, '%');
        if (pct) {
          forget_password();
          samba_password = pct + 1;
          have_password = true;
          // Keep the password out of the process's visible command line.
          memset(pct + 1, 0, strlen(pct + 1));
          samba_user.assign(value, (size_t)(pct - value));
        } else {
          samba_user = value;
        }
      }
    } else if (!strcmp(arg, "-a")) {
      export_all_flag = true;
    } else if (!strcmp(arg, "-v")) {
      verbose = true;
    } else if (arg[0] == '-') {
      usage();
    } else {
      // Connects at the first printer name, so that -h and -E given before it apply to the
      // connection.
      if (!http)
        http = connect_or_exit();
      if (export_dest(arg) != 0)
        finish(1);
    }
  }

  // The export of all printers lists them on a fresh connection.
  httpClose(http);
  http = connect_or_exit();
  if (export_all_flag)
    export_all();
  httpClose(http);
  finish(0);
}
