// print_move: moves one job, or every job of a source destination, to
// another destination.
#include <lumo/lumo.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

static const char *prog;
static int num_dests = -1;          // -1: not loaded yet
static lumo_dest_t *dests;

static void usage(void)
{
  _lumoLangPuts(stdout, "Usage: print_move job/src dest");
  exit(1);
}

static bool is_dest(const char *name)
{
  if (num_dests < 0)
    num_dests = lumoGetDests(&dests);
  return lumoGetDest(name, nullptr, num_dests, dests) != nullptr;
}

// Base 10; an id past the largest possible one stays at it, so that no
// other job is hit.
static int job_number(const char *s)
{
  long v = strtol(s, nullptr, 10);
  return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : (int)v;
}

static std::string printer_uri(const char *name)
{
  char uri[1024];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0, "/printers/%s", name);
  return uri;
}

int main(int argc, char **argv)
{
  _lumoSetLocale(argv);
  prog = argv[0];
  if (argc < 3)
    usage();

  int job_id = 0;
  const char *source = nullptr, *target = nullptr;
  bool have_first = false;
  for (int i = 1; i < argc; i++) {
    const char *arg = argv[i];
    if (arg[0] == '-' && arg[1]) {
      for (int j = 1; arg[j]; j++) {
        if (arg[j] == 'E') {
          lumoSetEncryption(HTTP_ENCRYPTION_REQUIRED);
        } else if (arg[j] == 'h') {
          if (arg[j + 1]) {
            lumoSetServer(arg + j + 1);
          } else if (i + 1 < argc) {
            lumoSetServer(argv[++i]);
          } else {
            _lumoLangPuts(stderr, "Error: need hostname after \"-h\" option.");
            exit(1);
          }
          break;
        } else {
          _lumoLangPrintf(stderr, "%s: Unknown option \"%c\".", prog, arg[j]);
          exit(1);
        }
      }
    } else if (!have_first) {
      have_first = true;
      const char *dash = strrchr(arg, '-');
      if (dash && !is_dest(arg))
        job_id = job_number(dash + 1);
      else if (isdigit((unsigned char)arg[0]) && !is_dest(arg))
        job_id = job_number(arg);
      else
        source = arg;
    } else if (!target) {
      target = arg;
    } else {
      _lumoLangPrintf(stderr, "print_move: Unknown argument \"%s\".", arg);
      exit(1);
    }
  }
  if (!target || (job_id == 0 && !source))
    usage();

  http_t *http = httpConnectEncrypt(lumoServer(), ippPort(), lumoEncryption());
  if (!http) {
    _lumoLangPrintf(stderr, "print_move: Unable to connect to server: %s", strerror(errno));
    exit(1);
  }

  ipp_t *req = ippNewRequest(LUMO_OP_MOVE_JOB);
  if (job_id != 0) {
    char uri[1024];
    snprintf(uri, sizeof uri, "ipp://localhost/jobs/%d", job_id);
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri);
  } else {
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printer_uri(source).c_str());
  }
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, lumoUser());
  ippAddString(req, IPP_TAG_JOB, IPP_TAG_URI, "job-printer-uri", nullptr, printer_uri(target).c_str());
  ippDelete(lumoDoRequest(http, req, "/jobs"));
  httpClose(http);
  lumoFreeDests(num_dests < 0 ? 0 : num_dests, dests);
  if (lumoLastError() > 2) {
    _lumoLangPrintf(stderr, "print_move: %s", lumoLastErrorString());
    return 1;
  }
  return 0;
}
