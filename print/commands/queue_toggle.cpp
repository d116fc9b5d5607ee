// queue_toggle: starts or stops a destination's accepting of jobs, or its
// printing, by the name it is started under (accept, reject, enable,
// disable and their queue_ forms); options hold or release new jobs, attach
// a reason and purge each destination's jobs.
#include <lumo/lumo.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Maps the name the program was started under to an IPP operation and sends it for each
// destination on the command line. main reads arguments from left to right and calls toggle
// whenever it meets a destination, so options affect only the destinations after them: in "reject
// lab1 -c lab2", only lab2 is purged. The first failed request ends the program, leaving later
// destinations untouched.
static const char *prog;

struct invocation {
  const char *name;
  int op;
};

// Compared exactly with the last path component of argv[0], so "/usr/sbin/reject" selects
// LUMO_OP_REJECT_JOBS.
static const invocation names[] = {
    {"queue_toggle", LUMO_OP_ACCEPT_JOBS},   {"accept", LUMO_OP_ACCEPT_JOBS},
    {"queue_reject", LUMO_OP_REJECT_JOBS},   {"reject", LUMO_OP_REJECT_JOBS},
    {"queue_disable", IPP_OP_PAUSE_PRINTER}, {"disable", IPP_OP_PAUSE_PRINTER},
    {"queue_enable", IPP_OP_RESUME_PRINTER}, {"enable", IPP_OP_RESUME_PRINTER},
};

// The host part is "localhost" whatever server -h has chosen; that choice goes through
// lumoSetServer.
static std::string printer_uri(const char *dest)
{
  char uri[1024];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0, "/printers/%s", dest);
  return uri;
}

// Sends the operation and then, if purge is set, a second request to purge the jobs. It exits on
// failure, so jobs are purged only after the operation itself has succeeded.
static void toggle(int op, const char *dest, const char *reason, bool purge)
{
  std::string uri = printer_uri(dest);
  ipp_t *req = ippNewRequest(op);
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, lumoUser());
  if (reason)
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_TEXT, "printer-state-message", nullptr, reason);
  // The response is freed unread, since the outcome is taken from lumoLastError. IPP status values
  // up to 2 count as success here.
  ippDelete(lumoDoRequest(nullptr, req, "/admin/"));
  if (lumoLastError() > 2) {
    _lumoLangPrintf(stderr, "%s: Operation failed: %s", prog, ippErrorString(lumoLastError()));
    exit(1);
  }
  if (!purge)
    return;
  req = ippNewRequest(IPP_OP_PURGE_JOBS);
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippDelete(lumoDoRequest(nullptr, req, "/admin/"));
  if (lumoLastError() > 2) {
    _lumoLangPrintf(stderr, "%s: %s", prog, lumoLastErrorString());
    exit(1);
  }
}

int main(int argc, char **argv)
{
  _lumoSetLocale(argv);
  prog = argv[0];
  const char *base = strrchr(argv[0], '/');
  base = base ? base + 1 : argv[0];
  // Stays -1 when no table entry matches, which the check after the loop reports before any option
  // is read.
  int op = -1;
  for (const auto &n : names)
    if (!strcmp(base, n.name))
      op = n.op;
  if (op < 0) {
    _lumoLangPrintf(stderr, "%s: Don't know what to do.", prog);
    return 1;
  }

  const char *reason = nullptr;
  bool purge = false;
  for (int i = 1; i < argc; i++) {
    const char *arg = argv[i];
    // The long options are tested before the letters; otherwise the second dash would be rejected
    // as an unknown letter. They replace the operation chosen by the program name for all
    // destinations that follow.
    if (!strcmp(arg, "--hold")) {
      op = IPP_OP_HOLD_NEW_JOBS;
    } else if (!strcmp(arg, "--release")) {
      op = IPP_OP_RELEASE_HELD_NEW_JOBS;
    } else if (arg[0] == '-') {
      for (int j = 1; arg[j]; j++) {
        char opt = arg[j];
        if (opt == 'E') {
          lumoSetEncryption(HTTP_ENCRYPTION_REQUIRED);
          continue;
        }
        if (opt == 'c') {
          purge = true;
          continue;
        }
        if (!strchr("Uhr", opt)) {
          _lumoLangPrintf(stderr, "%s: Error - unknown option \"%c\".", prog, opt);
          return 1;
        }
        // The value is the rest of the argument or else the next one: "-rbusy" and "-r busy" are
        // equal, and "-cr busy" sets purge as well.
        const char *value = arg[j + 1] ? arg + j + 1 : i + 1 < argc ? argv[++i] : nullptr;
        if (!value) {
          _lumoLangPrintf(stderr,
                          opt == 'U'   ? "%s: Error - expected username after \"-U\" option."
                          : opt == 'h' ? "%s: Error - expected hostname after \"-h\" option."
                                       : "%s: Error - expected reason text after \"-r\" option.",
                          prog);
          return 1;
        }
        if (opt == 'U')
          lumoSetUser(value);
        else if (opt == 'h')
          lumoSetServer(value);
        else
          reason = value;
        // The remaining characters belonged to the value, so the letter loop stops here.
        break;
      }
    } else {
      toggle(op, arg, reason, purge);
    }
  }
  return 0;
}
