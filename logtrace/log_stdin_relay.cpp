// log_stdin_relay: forwards every line read from standard input as one DLT
// log message.

#include <dlt/dlt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

// Reads standard input into one static buffer and logs what each read returns at a single level,
// under one application and context, until end of input. The options set the ids, the level and
// the resend timeout before anything is registered, and main reads them from the file-level
// variables.
#define LINE_SIZE 1024

static struct dlt_context mycontext;
static char apid[DLT_ID_SIZE];
static char ctid[DLT_ID_SIZE];
static int level = DLT_LOG_INFO;
// A negative value means that no timeout was chosen and the library's own setting stays; 0 is
// passed on like any other value.
static int timeout = -1;
static char line[LINE_SIZE];

static void usage()
{
  char version[255];
  dlt_get_version(version, 255);
  printf("Usage: log_stdin_relay [options]\n");
  printf("Adaptor for forwarding input from stdin to DLT daemon.\n");
  printf("%s \n", version);
  printf("Options:\n");
  printf("  -a apid      - Set application id to apid (default: SINA)\n");
  printf("  -c ctid      - Set context id to ctid (default: SINC)\n");
  printf("  -t timeout   - Set timeout when sending messages at exit, in ms (Default: 10000 = "
         "10sec)\n");
  printf("  -v verbosity level - Set verbosity level (Default: INFO, values: FATAL ERROR WARN "
         "INFO DEBUG VERBOSE)\n");
  printf("  -h           - This help\n");
}

static int level_by_name(const char *name)
{
  static const char *const names[] = {"FATAL", "ERROR", "WARN", "INFO", "DEBUG", "VERBOSE"};
  // The names stand in the order of the DLT levels, which start at 1 for FATAL, so WARN at index 2
  // gives 3. The match is case-sensitive.
  for (int i = 0; i < 6; i++)
    if (strcmp(name, names[i]) == 0)
      return i + 1;
  printf("Wrong verbosity level, setting to INFO. Accepted values are: FATAL ERROR WARN INFO "
         "DEBUG VERBOSE\n");
  return DLT_LOG_INFO;
}

int main(int argc, char *argv[])
{
  dlt_set_id(apid, "SINA");
  dlt_set_id(ctid, "SINC");
  int c;
  while ((c = getopt(argc, argv, "a:c:ht:v:")) != -1) {
    switch (c) {
    case 'a': dlt_set_id(apid, optarg); break;
    case 'c': dlt_set_id(ctid, optarg); break;
    case 'h': usage(); return 0;
    case 't': timeout = (int)strtol(optarg, nullptr, 10); break;
    case 'v': level = level_by_name(optarg); break;
    default:
      fprintf(stderr, "Unknown option '%c'\n", optopt);
      return 255;
    }
  }

  dlt_check_library_version("2", "17");
  dlt_register_app(apid, "stdin adaptor application");
  dlt_register_context(&mycontext, ctid, "stdin adaptor context");
  if (timeout >= 0)
    dlt_set_resend_timeout_atexit((uint32_t)timeout);

  // fgets keeps the newline and returns at most 1023 characters, so a line of 2500 with its
  // newline goes out as pieces of 1023, 1023 and 454.
  while (fgets(line, LINE_SIZE, stdin)) {
    // An empty input line still holds its newline and is sent; this skips text that starts with a
    // zero byte.
    if (line[0] == '\0')
      continue;
    struct dlt_context_data record;
    // A higher number is more verbose: with the context at WARN (3), messages at INFO (4) are not
    // sent.
    if (mycontext.log_level_ptr && *mycontext.log_level_ptr >= level &&
        dlt_user_log_write_start(&mycontext, &record, level) > 0) {
      dlt_user_log_write_string(&record, line);
      dlt_user_log_write_finish(&record);
    }
  }

  dlt_unregister_context(&mycontext);
  dlt_unregister_app();
  return 0;
}
