// print_remove: removes print jobs the way the classic line-printer removal
// command does: the current job of a destination, jobs by id, or all jobs.
#include <lumo/lumo.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

static const char *prog;
static lumo_dest_t *default_dest;
static std::string current;         // current destination; empty: none
// Why the default destination could not be looked up, when the scheduler
// failed (rather than answering that there is none); empty otherwise. It is
// reported in place of "No default destination." as long as the default is
// the current destination.
static std::string default_failure;
static bool job_handled;

static void finish(int status)
{
  lumoFreeDests(1, default_dest);
  exit(status);
}

// Whether a failed lookup failed because of the scheduler or the connection
// to it, not because the destination does not exist.
static bool lookup_failed(void)
{
  return lumoLastError() > 2 && lumoLastError() != IPP_STATUS_ERROR_NOT_FOUND;
}

static void failure_exit(const char *message)
{
  _lumoLangPrintf(stderr, "%s: %s", prog, message);
  finish(1);
}

static void load_default(void)
{
  lumoFreeDests(1, default_dest);
  default_dest = lumoGetNamedDest(nullptr, nullptr, nullptr);
  current = default_dest ? default_dest->name : "";
  default_failure = !default_dest && lookup_failed() ? lumoLastErrorString() : "";
}

static void set_current(const std::string &name)
{
  current = name;
  default_failure.clear();
}

static void cancel_or_exit(int job_id)
{
  if (job_id <= 0 && current.empty() && !default_failure.empty())
    failure_exit(default_failure.c_str());
  if (lumoCancelJob2(nullptr, current.empty() ? nullptr : current.c_str(), job_id, 0) != 0)
    failure_exit(lumoLastErrorString());
}

// Whether the scheduler knows the destination. A failure of the scheduler
// or the connection ends the command with its cause, when must_answer is
// set (else the name is taken as unknown).
static bool dest_exists(const char *name, bool must_answer)
{
  lumo_dest_t *d = lumoGetNamedDest(nullptr, name, nullptr);
  lumoFreeDests(1, d);
  if (!d && must_answer && lookup_failed())
    failure_exit(lumoLastErrorString());
  return d != nullptr;
}

static int parse_letters(int argc, char **argv, int i)
{
  const char *arg = argv[i];
  for (int j = 1; arg[j]; j++) {
    char opt = arg[j];
    const char *value = nullptr;
    if (strchr("PUh", opt)) {
      if (arg[j + 1])
        value = arg + j + 1;
      else if (i + 1 < argc)
        value = argv[++i];
      if (!value) {
        _lumoLangPrintf(stderr, opt == 'h' ? "%s: Error - expected hostname after \"-h\" option."
                                : opt == 'U' ? "%s: Error - expected username after \"-U\" option."
                                             : "%s: Error - expected destination after \"-P\" option.",
                        prog);
        finish(1);
      }
    }
    switch (opt) {
      case 'E':
        lumoSetEncryption(HTTP_ENCRYPTION_REQUIRED);
        break;
      case 'P': {
        std::string name = value;
        name = name.substr(0, name.find('/'));
        if (!dest_exists(name.c_str(), true)) {
          _lumoLangPrintf(stderr, "%s: Error - unknown destination \"%s\".", prog, name.c_str());
          finish(1);
        }
        set_current(name);
        break;
      }
      case 'U':
        lumoSetUser(value);
        break;
      case 'h':
        lumoSetServer(value);
        load_default();
        break;
      default:
        _lumoLangPrintf(stderr, "%s: Error - unknown option \"%c\".", prog, opt);
        finish(1);
    }
    if (value)
      break;
  }
  return i;
}

static void handle_argument(const char *arg)
{
  job_handled = true;
  bool digits = arg[0] >= '0' && arg[0] <= '9';
  // An argument that may be a job id is one when the lookup fails: its
  // cancellation then reports any failure of the scheduler.
  if (dest_exists(arg, !digits)) {
    set_current(arg);
    cancel_or_exit(LUMO_JOBID_CURRENT);
  } else if (digits) {
    // Base 10 from the leading digits; ids past the largest possible one
    // stay at it, so that no other job is hit.
    long long v = 0;
    for (const char *p = arg; *p >= '0' && *p <= '9'; p++)
      v = std::min(v * 10 + (*p - '0'), (long long)INT_MAX);
    int job_id = (int)v;
    set_current("");
    cancel_or_exit(job_id);
  } else if (!strcmp(arg, "-")) {
    cancel_or_exit(LUMO_JOBID_ALL);
  } else {
    _lumoLangPrintf(stderr, "%s: Error - unknown destination \"%s\".", prog, arg);
    finish(1);
  }
}

int main(int argc, char **argv)
{
  _lumoSetLocale(argv);
  prog = argv[0];
  load_default();
  for (int i = 1; i < argc; i++) {
    if (argv[i][0] == '-' && argv[i][1])
      i = parse_letters(argc, argv, i);
    else
      handle_argument(argv[i]);
  }
  if (!job_handled)
    cancel_or_exit(LUMO_JOBID_CURRENT);
  finish(0);
}
