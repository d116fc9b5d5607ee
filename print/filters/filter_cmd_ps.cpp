// filter_cmd_ps: turns a printer command file into PostScript jobs for a
// PostScript printer. AutoConfigure queries the printer over the back channel
// for the current value of each PPD option and reports the answers to the
// scheduler as new defaults.
//
//   filter_cmd_ps job-id user title copies options [file]

#include <lumo/lumo.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "filter_common.h"

static ppd_file_t *ppd;

static const char self_test_page[] =
    "\r%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%\n"
    "\r%%%% If you can read this, you are using the wrong driver for your printer. %%%%\n"
    "\r%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%\n"
    "0 setgray\n"
    "2 setlinewidth\n"
    "initclip newpath clippath gsave stroke grestore pathbbox\n"
    "exch pop exch pop exch 9 add exch 9 sub moveto\n"
    "/Courier findfont 12 scalefont setfont\n"
    "0 -12 rmoveto gsave product show grestore\n"
    "0 -12 rmoveto gsave version show ( ) show revision 20 string cvs show grestore\n"
    "0 -12 rmoveto gsave serialnumber 20 string cvs show grestore\n"
    "showpage";

static const char error_prologue[] =
    "/lumo_handleerror {\n"
    "  $error /newerror false put\n"
    "  (:PostScript error in \") print lumo_query_keyword print (\": ) print\n"
    "  $error /errorname get 128 string cvs print\n"
    "  (; offending command:) print $error /command get 128 string cvs print (\n) print flush\n"
    "} bind def\n"
    "errordict /timeout {} put\n"
    "/lumo_query_keyword (?Unknown) def\n";

static void begin_job(void)
{
  if (ppd->jcl_begin) {
    fputs(ppd->jcl_begin, stdout);
    if (ppd->jcl_ps)
      fputs(ppd->jcl_ps, stdout);
  }
  fputs("%!\n", stdout);
  fputs("userdict dup(\\004)cvn{}put (\\004\\004)cvn{}put\n\n", stdout);
  fflush(stdout);
}

static void end_job(void)
{
  if (ppd->jcl_end)
    fputs(ppd->jcl_end, stdout);
  else
    putchar(0x04);
  fflush(stdout);
}

// Logs PostScript query code as DEBUG lines, control bytes escaped, so that
// nothing in it can start a log line of its own.
static void log_code(const char *code)
{
  char line[1024];
  size_t n = 0;
  for (const unsigned char *p = (const unsigned char *)code; *p; p++) {
    unsigned char c = *p;
    if (c == '\n') {
      line[n] = '\0';
      fprintf(stderr, "DEBUG: %s\\n\n", line);
      n = 0;
    } else if (c < 32 || c >= 128) {
      if (n >= 1020) {
        line[n] = '\0';
        fprintf(stderr, "DEBUG: %s\n", line);
        n = 0;
      }
      if (c == '\r') {
        line[n++] = '\\';
        line[n++] = 'r';
      } else if (c == '\t') {
        line[n++] = '\\';
        line[n++] = 't';
      } else {
        snprintf(line + n, sizeof line - n, "\\%03o", c);
        n += 4;
      }
    } else {
      if (n >= 1023) {
        line[n] = '\0';
        fprintf(stderr, "DEBUG: %s\n", line);
        n = 0;
      }
      line[n++] = (char)c;
    }
  }
  if (n) {
    line[n] = '\0';
    fprintf(stderr, "DEBUG: %s\n", line);
  }
}

static void send_query(const char *keyword, const char *code)
{
  printf("/lumo_query_keyword (?%s) def\n", keyword);
  fputs("{ (", stdout);
  for (const char *p = code; *p; p++) {
    if (*p == '(' || *p == ')' || *p == '\\')
      putchar('\\');
    putchar(*p);
  }
  fputs(") cvx exec } stopped { lumo_handleerror } if clear\n", stdout);
  fflush(stdout);
}

static bool is_trimmed(unsigned char c)
{
  return c <= ' ' || c == 0x7f;
}

// What one query may cost: the printer's answers to it are read for at most
// this long and up to this many bytes in all, so that a printer that keeps
// talking without ever answering cannot hold the filter.
static const double query_timeout = 10.0;
static const size_t query_bytes = 8192;

enum { ANSWER_TIMEOUT = -1, ANSWER_TOO_LONG = -2 };

struct query_budget {
  double deadline;            // monotonic clock, seconds
  size_t bytes;               // still to be read
};

static double monotonic_seconds(void)
{
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

// Reads one answer: back-channel data up to a line end. The answer is cut at
// its first line end, so that a printer cannot add log lines of its own.
// Returns the bytes received, or ANSWER_TIMEOUT when the query's time ran
// out (or the channel ended) before a line end, ANSWER_TOO_LONG when its
// byte allowance did.
static int read_answer(char *answer, size_t size, char **text, query_budget &budget)
{
  size_t len = 0;
  while (len < size - 1) {
    if (budget.bytes == 0)
      return ANSWER_TOO_LONG;
    double left = budget.deadline - monotonic_seconds();
    if (left <= 0)
      return ANSWER_TIMEOUT;
    size_t want = size - 1 - len;
    if (want > budget.bytes)
      want = budget.bytes;
    ssize_t r = lumoBackChannelRead(answer + len, want, left);
    if (r <= 0)
      return ANSWER_TIMEOUT;
    len += (size_t)r;
    budget.bytes -= (size_t)r;
    if (answer[len - 1] == '\r' || answer[len - 1] == '\n')
      break;
  }
  answer[len] = '\0';
  char *start = answer;
  char *end = answer + len;
  while (start < end && is_trimmed((unsigned char)*start))
    start++;
  for (char *p = start; p < end; p++) {
    if (*p == '\r' || *p == '\n') {
      end = p;
      break;
    }
  }
  while (end > start && is_trimmed((unsigned char)end[-1]))
    end--;
  *end = '\0';
  *text = start;
  return (int)len;
}

// Queries one option; false when the printer gave no answer in time.
static bool query_option(ppd_option_t *option, const char *code)
{
  const char *keyword = option->keyword;
  fprintf(stderr, "DEBUG: Querying %s...\n", keyword);
  log_code(code);
  send_query(keyword, code);

  int none = 0;
  lumoSideChannelDoRequest(LUMO_SC_CMD_DRAIN_OUTPUT, nullptr, &none, 5.0);

  query_budget budget = {monotonic_seconds() + query_timeout, query_bytes};
  char answer[1024];
  for (;;) {
    char *text;
    int got = read_answer(answer, sizeof answer, &text, budget);
    if (got == ANSWER_TIMEOUT) {
      fprintf(stderr, "DEBUG: No answer to query for option %s within %d seconds.\n", keyword,
              (int)query_timeout);
      return false;
    }
    if (got == ANSWER_TOO_LONG) {
      fprintf(stderr, "DEBUG: No answer to query for option %s within %zu bytes.\n", keyword, query_bytes);
      return false;
    }
    fprintf(stderr, "DEBUG: Got %d bytes.\n", got);
    if (!*text)
      continue;
    if (const char *colon = strchr(text, ':')) {
      fprintf(stderr, "DEBUG%s\n", colon);
      return true;
    }
    if (ppdFindChoice(option, text)) {
      fprintf(stderr, "PPD: Default%s=%s\n", keyword, text);
      return true;
    }
    if (!_lumo_strcasecmp(text, "Unknown"))
      return true;
  }
}

// Returns the command's exit status.
static int auto_configure(void)
{
  char reply[1];
  int len = 1;
  int status = lumoSideChannelDoRequest(LUMO_SC_CMD_GET_BIDI, reply, &len, 30.0);
  if (status != LUMO_SC_STATUS_OK || len != 1 || reply[0] != 1) {
    fputs("DEBUG: Unable to auto-configure PostScript Printer - no bidirectional I/O available!\n",
          stderr);
    return 1;
  }

  begin_job();
  fputs(error_prologue, stdout);
  putchar('\n');
  fflush(stdout);

  do {
    sleep(1);
    len = 1;
    status = lumoSideChannelDoRequest(LUMO_SC_CMD_GET_CONNECTED, reply, &len, 5.0);
  } while (status == LUMO_SC_STATUS_OK && len == 1 && reply[0] == 0);

  fputs("DEBUG: Auto-configuring PostScript printer...\n", stderr);

  bool incomplete = false;
  for (ppd_option_t *option = ppdFirstOption(ppd); option; option = ppdNextOption(ppd)) {
    char name[PPD_MAX_NAME + 1];
    snprintf(name, sizeof name, "?%s", option->keyword);
    ppd_attr_t *attr = ppdFindAttr(ppd, name, nullptr);
    if (!attr || !attr->value || !attr->value[0]) {
      fprintf(stderr, "DEBUG: Skipping %s option...\n", option->keyword);
      continue;
    }
    if (!query_option(option, attr->value))
      incomplete = true;
  }

  fflush(stdout);
  end_job();
  if (incomplete)
    _lumoLangPrintFilter(stderr, "WARNING", "Unable to configure printer options.");
  return 0;
}

static void print_self_test_page(void)
{
  begin_job();
  fputs(self_test_page, stdout);
  putchar('\n');
  end_job();
}

static void report_levels(void)
{
  begin_job();
  end_job();
}

int main(int argc, char *argv[])
{
  if (!filter_start(argc, argv))
    return 1;

  const char *ppd_path = getenv("PPD");
  if (!ppd_path || !(ppd = ppdOpenFile(ppd_path))) {
    fputs("ERROR: Unable to open PPD file!\n", stderr);
    return 1;
  }

  lumo_file_t *fp = argc == 7 ? lumoFileOpen(argv[6], "r") : lumoFileStdin();
  if (!fp) {
    perror("ERROR: Unable to open command file - ");
    return 1;
  }

  int status = 0;
  char line[1024];
  char *value;
  int linenum = 0;
  while (lumoFileGetConf(fp, line, sizeof line, &value, &linenum)) {
    if (!_lumo_strcasecmp(line, "AutoConfigure")) {
      if (auto_configure())
        status = 1;
    } else if (!_lumo_strcasecmp(line, "PrintSelfTestPage")) {
      print_self_test_page();
    } else if (!_lumo_strcasecmp(line, "ReportLevels")) {
      report_levels();
    } else {
      _lumoLangPrintFilter(stderr, "ERROR", "Invalid printer command \"%s\".", line);
      status = 1;
    }
  }

  lumoFileClose(fp);
  ppdClose(ppd);
  return status;
}
