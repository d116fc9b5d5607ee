// print_control: the classic line-printer control program's interface on top
// of the scheduler. Only "status" and "help" are implemented; every other
// command is answered as not implemented. One command from the arguments, or
// an interactive loop reading commands from standard input.
#include <lumo/lumo.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

static http_t *http;

// True when word (length n >= min) is a prefix of full.
static bool is_prefix(const char *word, const char *full, size_t min)
{
  size_t n = strlen(word);
  return n >= min && n <= strlen(full) && strncmp(word, full, n) == 0;
}

// A parameter's list names the printer when one of its words (split at
// commas and white space) equals the name exactly.
static bool list_names(const char *list, const char *name)
{
  const char *p = list;
  while (*p) {
    while (*p == ',' || isspace((unsigned char)*p))
      p++;
    const char *start = p;
    while (*p && *p != ',' && !isspace((unsigned char)*p))
      p++;
    if (p > start && (size_t)(p - start) == strlen(name) && strncmp(start, name, (size_t)(p - start)) == 0)
      return true;
  }
  return false;
}

struct queue_info {
  std::string device_uri = "file:/dev/null";
  bool accepting = true;
  int state = IPP_PSTATE_IDLE;
  std::string name;
  bool named = false;
  int count = 0;
};

static void report(const queue_info &q, const char *param)
{
  if (!q.named)
    return;
  if (param && strcmp(param, "all") != 0 && !list_names(param, q.name.c_str()))
    return;
  printf("%s:\n", q.name.c_str());
  fflush(stdout);
  const std::string &uri = q.device_uri;
  if (uri.compare(0, 5, "file:") == 0)
    _lumoLangPrintf(stdout, "\tprinter is on device '%s' speed -1", uri.c_str() + 5);
  else if (uri.find(':') != std::string::npos)
    _lumoLangPrintf(stdout, "\tprinter is on device '%s' speed -1", uri.substr(0, uri.find(':')).c_str());
  _lumoLangPuts(stdout, q.accepting ? "\tqueuing is enabled" : "\tqueuing is disabled");
  _lumoLangPuts(stdout, q.state == IPP_PSTATE_STOPPED ? "\tprinting is disabled" : "\tprinting is enabled");
  if (q.count == 0)
    _lumoLangPuts(stdout, "\tno entries");
  else
    _lumoLangPrintf(stdout, "\t%d entries", q.count);
  _lumoLangPuts(stdout, "\tdaemon present");
}

static void show_status(const char *param)
{
  if (!http)
    return;
  static const char *const wanted[] = {"device-uri", "printer-is-accepting-jobs", "printer-name",
                                       "printer-state", "queued-job-count"};
  ipp_t *req = ippNewRequest(LUMO_OP_GET_PRINTERS);
  ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 5, nullptr, wanted);
  ipp_t *resp = lumoDoRequest(http, req, "/");
  if (!resp)
    return;
  ipp_attribute_t *a = ippFirstAttribute(resp);
  while (a) {
    while (a && ippGetGroupTag(a) != IPP_TAG_PRINTER)
      a = ippNextAttribute(resp);
    if (!a)
      break;
    queue_info q;
    for (; a && ippGetGroupTag(a) == IPP_TAG_PRINTER; a = ippNextAttribute(resp)) {
      const char *n = ippGetName(a);
      int tag = ippGetValueTag(a);
      if (!n)
        continue;
      if (!strcmp(n, "device-uri") && tag == IPP_TAG_URI)
        q.device_uri = ippGetString(a, 0, nullptr);
      else if (!strcmp(n, "printer-is-accepting-jobs") && tag == IPP_TAG_BOOLEAN)
        q.accepting = ippGetBoolean(a, 0);
      else if (!strcmp(n, "printer-name") && tag == IPP_TAG_NAME) {
        q.name = ippGetString(a, 0, nullptr);
        q.named = true;
      } else if (!strcmp(n, "printer-state") && tag == IPP_TAG_ENUM)
        q.state = ippGetInteger(a, 0);
      else if (!strcmp(n, "queued-job-count") && tag == IPP_TAG_INTEGER)
        q.count = ippGetInteger(a, 0);
    }
    report(q, param);
  }
  ippDelete(resp);
}

static void show_help(const char *param)
{
  if (!param)
    _lumoLangPrintf(stdout, "Commands may be abbreviated.  Commands are:\n\nexit    help    quit    status  ?");
  else if (is_prefix(param, "help", 1) || !strcmp(param, "?"))
    _lumoLangPrintf(stdout, "help\t\tGet help on commands.");
  else if (is_prefix(param, "status", 4))
    _lumoLangPrintf(stdout, "status\t\tShow status of daemon and queue.");
  else
    _lumoLangPrintf(stdout, "?Invalid help command unknown.");
}

static void run_command(const char *command, const char *param)
{
  if (is_prefix(command, "status", 4))
    show_status(param);
  else if (is_prefix(command, "help", 1) || !strcmp(command, "?"))
    show_help(param);
  else
    _lumoLangPrintf(stdout, "%s is not implemented by the LUMO version of print_control.", command);
}

static void interactive(void)
{
  char line[1024];
  for (;;) {
    _lumoLangPuts(stdout, "print_control> ");
    if (!fgets(line, sizeof line, stdin))
      break;
    char *p = line;
    while (isspace((unsigned char)*p))
      p++;
    size_t len = strlen(p);
    while (len && isspace((unsigned char)p[len - 1]))
      p[--len] = 0;
    if (!*p)
      continue;
    char *param = p;
    while (*param && !isspace((unsigned char)*param))
      param++;
    if (*param) {
      *param++ = 0;
      while (isspace((unsigned char)*param))
        param++;
    }
    if (is_prefix(p, "quit", 1) || is_prefix(p, "exit", 2))
      break;
    run_command(p, *param ? param : nullptr);
  }
}

int main(int argc, char **argv)
{
  _lumoSetLocale(argv);
  http = httpConnectEncrypt(lumoServer(), ippPort(), lumoEncryption());
  if (argc > 1)
    run_command(argv[1], argc > 2 ? argv[2] : nullptr);
  else
    interactive();
  httpClose(http);
  return 0;
}
