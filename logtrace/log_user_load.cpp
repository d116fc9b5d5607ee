// log_user_load: sends a configurable stream of log messages, each with a
// number and a raw data block, to load the DLT daemon or a local log file.

#include <dlt/dlt.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

// A message's payload holds the number (type info and 4 bytes) and the raw
// block (type info, 16-bit length and the bytes).
static const int largest_block = DLT_USER_PAYLOAD_MAX - (4 + 4) - (4 + 2);

static struct dlt_context context_info;
static int vflag;
static char *fvalue;
static char *nvalue, *rvalue, *dvalue, *svalue;

static void usage()
{
  char version[255];
  dlt_get_version(version, 255);
  printf("Usage: log_user_load [options]\n");
  printf("Test user application providing Test messages.\n");
  printf("%s \n", version);
  printf("Options:\n");
  printf("  -v            Verbose mode\n");
  printf("  -f filename   Use local log file instead of sending to daemon\n");
  printf("  -n count      Number of messages to be sent per test (Default: 10000)\n");
  printf("  -r repeat     How often test is repeated (Default: 100)\n");
  printf("  -d delay      Delay between sent messages in uSec (Default: 1000)\n");
  printf("  -s size       Size of extra message data in bytes (Default: 100)\n");
}

static void pause_us(int delay)
{
  if (delay > 0)
    usleep((useconds_t)delay);
}

static int testall(int count, int repeat, int delay, int size)
{
  unsigned char *buffer = (unsigned char *)malloc(size > 0 ? (size_t)size : 1);
  if (!buffer) {
    fprintf(stderr, "ERROR: Cannot allocate %d bytes of message data\n", size);
    return -1;
  }
  for (int i = 0; i < size; i++)
    buffer[i] = (unsigned char)(i % 256);
  for (int r = 0; r < repeat; r++) {
    for (int k = 1; k <= count; k++) {
      struct dlt_context_data record;
      if (context_info.log_level_ptr && *context_info.log_level_ptr >= DLT_LOG_INFO &&
          dlt_user_log_write_start(&context_info, &record, DLT_LOG_INFO) > 0) {
        dlt_user_log_write_int(&record, k);
        dlt_user_log_write_raw(&record, buffer, (uint16_t)size);
        dlt_user_log_write_finish(&record);
      }
      pause_us(delay);
    }
  }
  free(buffer);
  return 0;
}

static int number(const char *text, int fallback)
{
  return text ? (int)strtol(text, nullptr, 10) : fallback;
}

int main(int argc, char *argv[])
{
  int c;
  opterr = 0;
  while ((c = getopt(argc, argv, "vf:n:r:d:s:")) != -1) {
    switch (c) {
    case 'v': vflag = 1; break;
    case 'f': fvalue = optarg; break;
    case 'n': nvalue = optarg; break;
    case 'r': rvalue = optarg; break;
    case 'd': dvalue = optarg; break;
    case 's': svalue = optarg; break;
    case '?':
      if (optopt == 'd' || optopt == 'f' || optopt == 'n' || optopt == 'r' || optopt == 's')
        fprintf(stderr, "Option -%c requires an argument.\n", optopt);
      else if (isprint((unsigned char)optopt))
        fprintf(stderr, "Unknown option `-%c'.\n", optopt);
      else
        fprintf(stderr, "Unknown option character `\\x%x'.\n", (unsigned char)optopt);
      usage();
      return 255;
    default:
      abort();
    }
  }
  int count = number(nvalue, 10000);
  int repeat = number(rvalue, 100);
  int delay = number(dvalue, 1000);
  int size = number(svalue, 100);
  // The block must fit one message beside the number: larger blocks would
  // be refused by the library and the messages sent without them.
  if (size < 0 || size > largest_block) {
    fprintf(stderr, "ERROR: Size of extra message data %d is out of range (0 to %d)\n", size,
            largest_block);
    usage();
    return 255;
  }

  if (fvalue && dlt_init_file(fvalue) < 0)
    return 255;
  dlt_check_library_version("2", "17");
  dlt_register_app("DIFT", "DLT Interface Test");
  dlt_register_context(&context_info, "INFO", "Information context");

  printf("Tests starting\n");
  fflush(stdout);
  testall(count, repeat, delay, size);
  printf("Tests finished\n");

  dlt_unregister_context(&context_info);
  dlt_unregister_app();
  return 0;
}
