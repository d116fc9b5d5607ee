// Administration: scheduler settings, device discovery, Windows PPDs, the
// SAMBA export and the password prompt.
#include "lumo_private.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

// Most functions here send the scheduler one request through lumo::do_request, take any status
// above 2 as failure, and turn the answer into options, callbacks or a temporary file. Replies are
// deleted on every path once their strings have been used. The SAMBA export instead runs a child
// process, feeding it the password over one pipe and collecting its output over another. The
// password prompt talks to the terminal directly and shares static state with a signal handler, so
// that state must be filled before the handler is installed.
int lumoAdminGetServerSettings(http_t *http, int *num_settings, lumo_option_t **settings)
{
  if (!num_settings || !settings) {
    lumo::set_error(IPP_STATUS_ERROR_INTERNAL, "Bad arguments.");
    return 0;
  }
  *num_settings = 0;
  *settings = nullptr;
  ipp_t *resp = lumo::do_request(http, lumo::new_user_request(LUMO_OP_GET_SERVER_SETTINGS, nullptr),
                                 "/admin/");
  if (!resp)
    return 0;
  // IPP keeps 0 to 2 for success, so a reply with ignored attributes (1) still yields settings.
  if (ippGetStatusCode(resp) > 2) {
    ippDelete(resp);
    return 0;
  }
  for (ipp_attribute_t *a = ippFirstAttribute(resp); a; a = ippNextAttribute(resp)) {
    const char *name = ippGetName(a);
    const char *value = ippGetString(a, 0, nullptr);
    // Attributes without a name or a string as first value are skipped; further values of an
    // attribute are not looked at.
    if (ippGetGroupTag(a) == IPP_TAG_PRINTER && name && value)
      *num_settings = lumoAddOption(name, value, *num_settings, settings);
  }
  ippDelete(resp);
  return 1;
}

// Null and empty strings count as clean of control characters. The cast to unsigned keeps UTF-8
// bytes from 0x80 up from looking negative and so being refused.
static bool has_control(const char *s)
{
  for (; s && *s; s++)
    if ((unsigned char)*s < 0x20 || *s == 0x7f)
      return true;
  return false;
}

int lumoAdminSetServerSettings(http_t *http, int num_settings, lumo_option_t *settings)
{
  ipp_t *req = lumo::new_user_request(LUMO_OP_SET_SERVER_SETTINGS, nullptr);
  for (int i = 0; i < num_settings; i++) {
    // A line end in a name or value would start another directive in the
    // scheduler's configuration file.
    if (has_control(settings[i].name) || has_control(settings[i].value)) {
      // The request has not been handed to do_request yet, so it is freed here, and nothing is
      // sent if even one setting is bad.
      ippDelete(req);
      lumo::set_error(IPP_STATUS_ERROR_BAD_REQUEST,
                      std::string("Bad value for setting \"") + settings[i].name + "\".");
      return 0;
    }
    ippAddString(req, IPP_TAG_PRINTER, IPP_TAG_TEXT, settings[i].name, nullptr, settings[i].value);
  }
  ipp_t *resp = lumo::do_request(http, req, "/admin/");
  if (!resp)
    return 0;
  int ok = ippGetStatusCode(resp) <= 2;
  ippDelete(resp);
  return ok;
}

// Returns 0 on success and otherwise an IPP status above 2. Devices reach the caller only through
// the callback, one call for each attribute group that has both a class and a URI.
int lumoGetDevices(http_t *http, int timeout, const char *include_schemes,
                   const char *exclude_schemes, lumo_device_cb_t callback, void *user_data)
{
  ipp_t *req = lumo::new_user_request(LUMO_OP_GET_DEVICES, nullptr);
  if (timeout > 0)
    ippAddInteger(req, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "timeout", timeout);
  int n = 0;
  lumo_option_t *opts = nullptr;
  if (include_schemes && *include_schemes)
    n = lumoAddOption("include-schemes", include_schemes, n, &opts);
  if (exclude_schemes && *exclude_schemes)
    n = lumoAddOption("exclude-schemes", exclude_schemes, n, &opts);
  lumoEncodeOptions2(req, n, opts, IPP_TAG_OPERATION);
  lumoFreeOptions(n, opts);
  ipp_t *resp = lumo::do_request(http, req, "/");
  // Falls back to an internal error so that a missing reply cannot return a success code.
  if (!resp)
    return lumoLastError() > 2 ? lumoLastError() : IPP_STATUS_ERROR_INTERNAL;
  int status = ippGetStatusCode(resp);
  if (status > 2) {
    ippDelete(resp);
    return status;
  }
  // The order fixes the indexes used below: 0 is the class and 4 the URI, the two a device must
  // have, and flush passes the slots in this same order.
  const char *names[6] = {"device-class", "device-id", "device-info", "device-make-and-model",
                          "device-uri", "device-location"};
  const char *vals[6] = {};
  bool have = false;
  // Reports the device gathered so far and clears the slots, so values cannot leak into the next
  // device. Missing optional values become empty strings.
  auto flush = [&]() {
    if (have && vals[0] && vals[4] && callback)
      callback(vals[0], vals[1] ? vals[1] : "", vals[2] ? vals[2] : "", vals[3] ? vals[3] : "",
               vals[4], vals[5] ? vals[5] : "", user_data);
    for (auto &v : vals)
      v = nullptr;
    have = false;
  };
  for (ipp_attribute_t *a = ippFirstAttribute(resp); a; a = ippNextAttribute(resp)) {
    // An attribute outside the printer group marks the end of a device. Several in a row do no
    // harm, since flush does nothing while have is false.
    if (ippGetGroupTag(a) != IPP_TAG_PRINTER) {
      flush();
      continue;
    }
    have = true;
    const char *nm = ippGetName(a);
    for (int i = 0; i < 6 && nm; i++)
      if (!strcmp(nm, names[i]))
        vals[i] = ippGetString(a, 0, nullptr);
  }
  // The last device has no separator after it. This must come before ippDelete because vals points
  // at strings obtained from resp.
  flush();
  ippDelete(resp);
  lumo::set_error(IPP_STATUS_OK, "");
  return 0;
}

// Fetches the PPD of dest, writes it with CR LF line ends to a new temporary file and returns the
// file's path in buffer. On success the file stays on disk for the caller to remove; on failure
// the result is null.
char *lumoAdminCreateWindowsPPD(http_t *http, const char *dest, char *buffer, int bufsize)
{
  if (!dest || !buffer || bufsize < 1) {
    lumo::set_error(IPP_STATUS_ERROR_INTERNAL, "Bad arguments.");
    return nullptr;
  }
  buffer[0] = 0;
  ipp_t *resp = lumo::do_request(http, lumo::new_user_request(LUMO_OP_GET_PPD, dest), "/");
  if (!resp)
    return nullptr;
  int status = ippGetStatusCode(resp);
  ippDelete(resp);
  if (status > 2)
    return nullptr;
  std::string ppd = lumo::last_response_data();
  if (ppd.empty()) {
    lumo::set_error(IPP_STATUS_ERROR_NOT_FOUND, "The printer has no PPD file.");
    return nullptr;
  }
  const char *tmp = getenv("TMPDIR");
  std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/lumo-ppd-XXXXXX";
  // mkstemp keeps the length, so the check can run before a file exists. "/tmp/lumo-ppd-XXXXXX"
  // has 20 characters and needs a bufsize of at least 21 for the ending zero.
  if (path.size() >= (size_t)bufsize) {
    lumo::set_error(IPP_STATUS_ERROR_INTERNAL, "The path buffer is too small.");
    return nullptr;
  }
  // mkstemp replaces the X characters in place, so it needs a writable, zero-ended copy.
  std::vector<char> tmpl(path.begin(), path.end());
  tmpl.push_back(0);
  int fd = mkstemp(tmpl.data());    // created 0600
  if (fd < 0) {
    lumo::set_error(IPP_STATUS_ERROR_INTERNAL, strerror(errno));
    return nullptr;
  }
  // The Windows driver wants CR LF line ends.
  std::string out;
  for (size_t i = 0; i < ppd.size(); i++) {
    // A CR is added only where none precedes the LF: "a\nb\r\n" becomes "a\r\nb\r\n".
    if (ppd[i] == '\n' && (i == 0 || ppd[i - 1] != '\r'))
      out += '\r';
    out += ppd[i];
  }
  bool ok = write(fd, out.data(), out.size()) == (ssize_t)out.size();
  // close stands first so that it runs even after a failed write; its own failure also counts, as
  // some write errors show up only then.
  ok = close(fd) == 0 && ok;
  if (!ok) {
    unlink(tmpl.data());
    lumo::set_error(IPP_STATUS_ERROR_INTERNAL, "Unable to write the PPD file.");
    return nullptr;
  }
  snprintf(buffer, (size_t)bufsize, "%s", tmpl.data());
  return buffer;
}

// The export runs the tool named by LUMO_SMB_TOOL (default "lumo-smb-export")
// as: tool --server S --user U --printer P --ppd FILE. The password goes to
// the tool's standard input, never into its arguments or environment. Exit
// status 0 is success, 2 means the printer or driver files were not found.
int lumoAdminExportSamba(const char *dest, const char *ppd, const char *samba_server,
                         const char *samba_user, const char *samba_password, FILE *logfile)
{
  if (!dest || !ppd || !samba_server || !samba_user || !samba_password) {
    lumo::set_error(IPP_STATUS_ERROR_INTERNAL, "Bad arguments.");
    return 0;
  }
  const char *tool = getenv("LUMO_SMB_TOOL");
  if (!tool || !*tool)
    tool = "lumo-smb-export";
  // in carries the password to the tool, errp brings its output and errors back.
  int in[2], errp[2];
  if (pipe2(in, O_CLOEXEC) < 0)
    return lumo::set_errno_error(errno), 0;
  if (pipe2(errp, O_CLOEXEC) < 0) {
    close(in[0]);
    close(in[1]);
    return lumo::set_errno_error(errno), 0;
  }
  pid_t pid = fork();
  if (pid < 0) {
    // The close calls could change errno, so it is saved first.
    int err = errno;
    close(in[0]); close(in[1]); close(errp[0]); close(errp[1]);
    lumo::set_errno_error(err);
    return 0;
  }
  if (pid == 0) {
    // The copies made by dup2 lose the close-on-exec flag, while the original pipe ends close at
    // exec. The tool therefore holds no write end of its own input and can see its end.
    dup2(in[0], 0);
    dup2(errp[1], 1);
    dup2(errp[1], 2);
    const char *argv[] = {tool, "--server", samba_server, "--user", samba_user,
                          "--printer", dest, "--ppd", ppd, nullptr};
    execvp(tool, (char *const *)argv);
    dprintf(2, "Unable to run %s: %s\n", tool, strerror(errno));
    // Reached only when exec fails. _exit skips the parent's exit handlers and buffered output
    // that fork copied.
    _exit(127);
  }
  close(in[0]);
  // While the parent kept this write end open, the read loop below would never see the end of the
  // output.
  close(errp[1]);
  // A tool that exits before reading the password would otherwise end the calling program with
  // SIGPIPE.
  void (*old)(int) = signal(SIGPIPE, SIG_IGN);
  std::string pw = std::string(samba_password) + "\n";
  ssize_t w = write(in[1], pw.data(), pw.size());
  (void)w;
  close(in[1]);
  signal(SIGPIPE, old);
  std::string log;
  char buf[4096];
  ssize_t n;
  // The output is drained before waitpid; a tool blocked on a full pipe would never exit.
  while ((n = read(errp[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0)
      log.append(buf, (size_t)n);
  close(errp[0]);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (logfile && !log.empty()) {
    fwrite(log.data(), 1, log.size(), logfile);
    fflush(logfile);
  }
  if (WIFEXITED(st) && WEXITSTATUS(st) == 0) {
    lumo::set_error(IPP_STATUS_OK, "");
    return 1;
  }
  std::string detail = lumo::trim(log);
  // Only the last line of the log becomes the error text, so "x\ny" gives "y"; the whole log has
  // already gone to logfile.
  size_t nl = detail.rfind('\n');
  if (nl != std::string::npos)
    detail = detail.substr(nl + 1);
  if (WIFEXITED(st) && WEXITSTATUS(st) == 2)
    lumo::set_error(IPP_STATUS_ERROR_NOT_FOUND,
                    detail.empty() ? "The printer driver files were not found." : detail);
  else
    lumo::set_error(IPP_STATUS_ERROR_INTERNAL,
                    detail.empty() ? "The SAMBA export failed." : detail);
  return 0;
}

// While the prompt has echo off, a signal that ends the program must not
// leave the terminal silent: the handler puts the terminal back, restores
// the caller's handlers and sends the signal again.
static const int password_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// Entry i holds the caller's action for password_signals[i], so the two arrays must keep the same
// length and order.
static struct sigaction password_saved_actions[4];
static int password_tty = -1;
static struct termios password_saved_tty;

// Uses only the statics filled by lumoGetPassword, and only calls that are allowed in a signal
// handler.
static void password_signal(int sig)
{
  tcsetattr(password_tty, TCSAFLUSH, &password_saved_tty);
  for (size_t i = 0; i < sizeof password_signals / sizeof *password_signals; i++)
    sigaction(password_signals[i], &password_saved_actions[i], nullptr);
  // The signal is blocked while its handler runs, so this one is delivered on return, to the
  // caller's restored action.
  raise(sig);
}

// Reads one line from the controlling terminal, even when standard input is redirected. The result
// is a static buffer that the next call overwrites; null means no terminal or an empty entry.
const char *lumoGetPassword(const char *prompt)
{
  static char password[256];
  int fd = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0)
    return nullptr;
  struct termios saved, quiet;
  bool tty = tcgetattr(fd, &saved) == 0;
  if (prompt) {
    ssize_t w = write(fd, prompt, strlen(prompt));
    (void)w;
  }
  if (tty) {
    // The handler reads these, so they are set before it is installed, and it is installed before
    // echo goes off.
    password_tty = fd;
    password_saved_tty = saved;
    struct sigaction sa = {};
    sa.sa_handler = password_signal;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < sizeof password_signals / sizeof *password_signals; i++)
      sigaction(password_signals[i], &sa, &password_saved_actions[i]);
    quiet = saved;
    quiet.c_lflag &= ~(tcflag_t)(ECHO | ECHOE | ECHOK | ECHONL);
    tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  size_t len = 0;
  char c;
  bool got_end = false;
  while (read(fd, &c, 1) == 1) {
    if (c == '\n' || c == '\r') {
      got_end = true;
      break;
    }
    // Keeps at most 255 bytes; the rest of a longer line is read and dropped.
    if (len + 1 < sizeof password)
      password[len++] = c;
  }
  password[len] = 0;
  if (tty) {
    // Echo comes back before the caller's handlers do, so a signal in between still finds a
    // working terminal.
    tcsetattr(fd, TCSAFLUSH, &saved);
    for (size_t i = 0; i < sizeof password_signals / sizeof *password_signals; i++)
      sigaction(password_signals[i], &password_saved_actions[i], nullptr);
    password_tty = -1;
  }
  // The user's Enter was not echoed, so the cursor is moved to the next line here.
  ssize_t w = write(fd, "\n", 1);
  (void)w;
  close(fd);
  if (!got_end && len == 0)
    return nullptr;
  return len ? password : nullptr;
}
