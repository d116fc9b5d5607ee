// cancel: cancels print jobs by id, by destination, by user, or all of them.
#include <lumo/lumo.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

static const char *prog;
static int op = IPP_OP_CANCEL_JOB;
static bool purge;
static const char *user;
static http_t *http;
static int num_dests;
static lumo_dest_t *dests;
static bool dests_loaded;

static void connect_or_exit(const char *message)
{
  if (http)
    return;
  http = httpConnectEncrypt(lumoServer(), ippPort(), lumoEncryption());
  if (!http) {
    _lumoLangPrintf(stderr, message, prog);
    exit(1);
  }
}

static void send_or_exit(ipp_t *request, const char *resource)
{
  ipp_t *response = lumoDoRequest(http, request, resource);
  if (!response || lumoLastError() > 2) {
    _lumoLangPrintf(stderr, "%s: %s failed: %s", prog,
                    op == IPP_OP_PURGE_JOBS ? "purge-jobs" : "cancel-job", lumoLastErrorString());
    ippDelete(response);
    exit(1);
  }
  ippDelete(response);
}

static void add_user(ipp_t *request)
{
  if (user) {
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, user);
    ippAddBoolean(request, IPP_TAG_OPERATION, "my-jobs", 1);
  } else {
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, lumoUser());
  }
}

static bool known_dest(const char *name)
{
  return lumoGetDest(name, nullptr, num_dests, dests) != nullptr;
}

// One request for a destination (dest not NULL) or a job.
static void cancel_one(const char *dest, int job_id)
{
  char uri[1024];   // uri(MAX): 1023 octets (RFC 8011 section 5.1.6)
  if (dest && httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0,
                               "/printers/%s", dest) != HTTP_URI_OK) {
    // Never another URI in its place ("/printers/" would be every printer).
    _lumoLangPrintf(stderr, "%s: Error - the destination name \"%s\" is too long for a printer URI.", prog,
                    dest);
    exit(1);
  }
  connect_or_exit("%s: Unable to connect to server.");
  ipp_t *request = ippNewRequest(op);
  if (dest) {
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job_id);
  } else {
    snprintf(uri, sizeof uri, "ipp://localhost/jobs/%d", job_id);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri);
  }
  add_user(request);
  // Cancelling all jobs for a named user is Cancel-My-Jobs from here on;
  // this request keeps the code it was made with.
  if (user && op == IPP_OP_CANCEL_JOBS)
    op = IPP_OP_CANCEL_MY_JOBS;
  if (purge)
    ippAddBoolean(request, IPP_TAG_OPERATION, "purge-jobs", 1);
  send_or_exit(request, op == IPP_OP_CANCEL_JOBS ? "/admin/" : "/jobs/");
}

// Base 10 from the leading digits; ids past the largest possible one stay
// at it, so that no other job is hit.
static int leading_number(const char *s)
{
  long long v = 0;
  for (; isdigit((unsigned char)*s); s++)
    v = std::min(v * 10 + (*s - '0'), (long long)INT_MAX);
  return (int)v;
}

// Job id of a destination-job-id or job-id argument; false if neither.
static bool parse_job_id(const char *arg, int *job_id)
{
  for (const char *p = arg; (p = strchr(p, '-')); p++) {
    if (isdigit((unsigned char)p[1])) {
      *job_id = leading_number(strrchr(arg, '-') + 1);
      return true;
    }
  }
  if (isdigit((unsigned char)arg[0])) {
    *job_id = leading_number(arg);
    return true;
  }
  return false;
}

static int handle_argument(int argc, char **argv, int i)
{
  const char *arg = argv[i];
  if (!dests_loaded) {
    num_dests = lumoGetDests(&dests);
    dests_loaded = true;
  }
  if (!strcmp(arg, "-")) {
    cancel_one("", 0);
    return i;
  }
  if (known_dest(arg)) {
    cancel_one(arg, 0);
    return i;
  }
  int job_id;
  if (!parse_job_id(arg, &job_id)) {
    _lumoLangPrintf(stderr, "%s: Error - unknown destination \"%s\".", prog, arg);
    exit(1);
  }
  op = IPP_OP_CANCEL_JOB;
  // "42 laser": the destination only names where job 42 is.
  if (job_id != 0 && i + 1 < argc && known_dest(argv[i + 1]))
    i++;
  cancel_one(nullptr, job_id);
  return i;
}

static int parse_letters(int argc, char **argv, int i)
{
  const char *arg = argv[i];
  for (int j = 1; arg[j]; j++) {
    char opt = arg[j];
    const char *value = nullptr;
    if (strchr("Uhu", opt)) {
      if (arg[j + 1])
        value = arg + j + 1;
      else if (i + 1 < argc)
        value = argv[++i];
      if (!value) {
        _lumoLangPrintf(stderr, opt == 'h' ? "%s: Error - expected hostname after \"-h\" option."
                                : opt == 'U' ? "%s: Error - expected username after \"-U\" option."
                                             : "%s: Error - expected username after \"-u\" option.",
                        prog);
        exit(1);
      }
    }
    switch (opt) {
      case 'E':
        lumoSetEncryption(HTTP_ENCRYPTION_REQUIRED);
        if (http)
          httpEncryption(http, HTTP_ENCRYPTION_REQUIRED);
        break;
      case 'U':
        lumoSetUser(value);
        break;
      case 'a':
        op = purge ? IPP_OP_PURGE_JOBS : IPP_OP_CANCEL_JOBS;
        break;
      case 'h':
        if (http) {
          httpClose(http);
          http = nullptr;
        }
        lumoSetServer(value);
        break;
      case 'u':
        user = value;
        op = IPP_OP_CANCEL_MY_JOBS;
        break;
      case 'x':
        purge = true;
        if (op == IPP_OP_CANCEL_JOBS)
          op = IPP_OP_PURGE_JOBS;
        break;
      default:
        _lumoLangPrintf(stderr, "%s: Error - unknown option \"%c\".", prog, opt);
        exit(1);
    }
    if (value)
      break;
  }
  return i;
}

int main(int argc, char **argv)
{
  _lumoSetLocale(argv);
  prog = argv[0];
  if (argc < 2)
    return 0;
  for (int i = 1; i < argc; i++) {
    if (argv[i][0] == '-' && argv[i][1])
      i = parse_letters(argc, argv, i);
    else
      i = handle_argument(argc, argv, i);
  }

  if ((num_dests == 0 || !dests_loaded) && op != IPP_OP_CANCEL_JOB) {
    connect_or_exit("%s: Unable to contact server.");
    ipp_t *request = ippNewRequest(op);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/printers/");
    add_user(request);
    ippAddBoolean(request, IPP_TAG_OPERATION, "purge-jobs", purge ? 1 : 0);
    send_or_exit(request, "/admin/");
  }
  lumoFreeDests(num_dests, dests);
  httpClose(http);
  return 0;
}
