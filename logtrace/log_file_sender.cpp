// log_file_sender: transfers one file through DLT file-transfer messages.

#include <dlt/dlt.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

// Parses the options, registers an application and one context, hands the file to the library's
// file-transfer calls and unregisters, the context before the application. The options land in the
// file-level ids, flags and package timeout, which main reads once parsing is done.
static struct dlt_context fileContext;
static char apid[DLT_ID_SIZE];
static char ctid[DLT_ID_SIZE];
static int dflag, iflag;
static int timeout = 1;

static void usage()
{
  char version[255];
  dlt_get_version(version, 255);
  printf("Usage: log_file_sender [options] absolute-path-to-file\n");
  printf("Simple filetransfer example");
  printf("%s \n", version);
  printf("Options:\n");
  printf("-a apid      - Set application id to apid (default: FLTR)\n");
  printf("-c ctid      - Set context id to ctid (default: FLTR)\n");
  printf("-t ms        - Timeout between file packages in ms (minimum 1 ms)\n");
  printf("-d           - Flag to delete the file after the transfer (default: false)\n");
  printf("-i           - Flag to log file infos to DLT before transfer file (default: false)\n");
  printf("-h           - This help\n");
}

int main(int argc, char *argv[])
{
  // The defaults go in before parsing, so -a and -c simply overwrite them.
  dlt_set_id(apid, "FLTR");
  dlt_set_id(ctid, "FLTR");
  int c;
  // This silences getopt's own error messages; the '?' case below prints the program's instead.
  opterr = 0;
  while ((c = getopt(argc, argv, "idf:t:a:c:h")) != -1) {
    switch (c) {
    case 'd': dflag = 1; break;
    case 'i': iflag = 1; break;
    case 'f': break;
    case 't': timeout = (int)strtol(optarg, nullptr, 10); break;
    case 'a': dlt_set_id(apid, optarg); break;
    case 'c': dlt_set_id(ctid, optarg); break;
    case 'h': usage(); break;
    case '?':
      // optopt holds the offending letter. The cast to unsigned char keeps the argument within the
      // range isprint accepts, and an unprintable character is shown in hex.
      if (optopt == 'a' || optopt == 'c' || optopt == 't')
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
  // After parsing, optind is the index of the first operand, so reaching argc means that no file
  // was named.
  if (optind >= argc) {
    fprintf(stderr, "ERROR: No absolute path to file specified\n");
    usage();
    return 255;
  }
  // With several operands, the last one is the file sent.
  const char *file = argv[argc - 1];

  dlt_check_library_version("2", "17");
  dlt_register_app(apid, "Filetransfer application");
  dlt_register_context(&fileContext, ctid, "Filetransfer context");
  if (iflag)
    dlt_user_log_file_infoAbout(&fileContext, file);
  if (dlt_user_log_file_complete(&fileContext, file, dflag, timeout) < 0)
    printf("File couldn't be transferred. Please check the dlt log messages.\n");
  dlt_unregister_context(&fileContext);
  dlt_unregister_app();
  return 0;
}
