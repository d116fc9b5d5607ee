// log_store_tool: reads DLT storage files, filters and prints their
// messages, cuts and joins them into a new storage file, follows a growing
// file.

#include <dlt/dlt.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

// Works through each input file in two passes: main first reads to the end so that the library
// knows the file's messages, then handle_file fetches the chosen range by number, prints each
// message and copies it to the output. All of it goes through one shared dlt_file, whose counter
// bounds the valid numbers, and one text buffer. The filter must be set before the first read, and
// the output is opened once before the inputs, so messages from several files end up one after
// another in it.
#define TEXT_SIZE 10024

static struct dlt_file file;
static struct dlt_filter filter;
static char text[TEXT_SIZE];

static int vflag, cflag, aflag, sflag, xflag, mflag, wflag;
static char *fvalue, *bvalue, *evalue, *ovalue;
// Stays -1 unless -o is given; handle_file takes a non-negative handle as the sign to copy
// messages.
static int ohandle = -1;

static void usage()
{
  char version[255];
  dlt_get_version(version, 255);
  printf("Usage: log_store_tool [options] [commands] file1 [file2]\n");
  printf("Read DLT files, print DLT messages as ASCII and store the messages again.\n");
  printf("Use filters to filter DLT messages.\n");
  printf("Use Ranges and Output file to cut DLT files.\n");
  printf("Use two files and Output file to join DLT files.\n");
  printf("%s \n", version);
  printf("Commands:\n");
  printf("  -h            Usage\n");
  printf("  -a            Print DLT file; payload as ASCII\n");
  printf("  -x            Print DLT file; payload as hex\n");
  printf("  -m            Print DLT file; payload as hex and ASCII\n");
  printf("  -s            Print DLT file; only headers\n");
  printf("  -o filename   Output messages in new DLT file\n");
  printf("Options:\n");
  printf("  -v            Verbose mode\n");
  printf("  -c            Count number of messages\n");
  printf("  -f filename   Enable filtering of messages\n");
  printf("  -b number     First messages to be handled\n");
  printf("  -e number     Last message to be handled\n");
  printf("  -w            Follow dlt file while file is increasing\n");
}

static void print_message(int number)
{
  // When several print options are given, the first match in the order -x, -a, -m, -s decides the
  // format. With none of them nothing is printed, as when messages are merely copied.
  if (xflag) {
    printf("%d ", number);
    dlt_message_print_hex(&file.msg, text, TEXT_SIZE, vflag);
  } else if (aflag) {
    printf("%d ", number);
    // Header and payload are rendered into the same buffer, so the header must be printed before
    // the payload overwrites it.
    dlt_message_header(&file.msg, text, TEXT_SIZE, vflag);
    printf("%s ", text);
    dlt_message_payload(&file.msg, text, TEXT_SIZE, DLT_OUTPUT_ASCII, vflag);
    printf("[%s]\n", text);
  } else if (mflag) {
    printf("%d ", number);
    dlt_message_print_mixed_plain(&file.msg, text, TEXT_SIZE, vflag);
  } else if (sflag) {
    printf("%d ", number);
    dlt_message_header(&file.msg, text, TEXT_SIZE, vflag);
    printf("%s \n", text);
  }
}

static void write_message()
{
  // Header and payload lie in separate buffers; one writev puts them into the file back to back.
  struct iovec iov[2];
  iov[0].iov_base = file.msg.headerbuffer;
  iov[0].iov_len = (size_t)file.msg.headersize;
  iov[1].iov_base = file.msg.databuffer;
  iov[1].iov_len = (size_t)file.msg.datasize;
  ssize_t want = (ssize_t)(iov[0].iov_len + iov[1].iov_len);
  // A short write counts as a failure too, since it would leave a partial message in the output.
  if (writev(ohandle, iov, 2) != want) {
    printf("in main: writev(ohandle, iov, 2); returned an error!");
    fflush(stdout);
    dlt_file_free(&file, vflag);
    exit(255);
  }
}

// Follows the file until a message past end arrives; returns the new end.
static int follow(int end)
{
  for (;;) {
    // This takes in whatever has been appended since the last call and stops when no further
    // message can be read.
    while (dlt_file_read(&file, 0) >= 0) {
    }
    // Message numbers start at 0, so the last one is counter - 1. With end at 9 and three new
    // messages, counter is 13 and 12 is returned.
    if (file.counter - 1 != end)
      return file.counter - 1;
    // Output still held in stdio would otherwise stay unseen during the wait when stdout is a pipe
    // or file.
    fflush(stdout);
    sleep(1);
  }
}

static void handle_file()
{
  int begin = bvalue ? (int)strtol(bvalue, nullptr, 10) : 0;
  // Following overrides -e: the range then starts out ending at the last message read so far.
  int end = (evalue && !wflag) ? (int)strtol(evalue, nullptr, 10) : file.counter - 1;
  // With no messages counter is 0, so even the default first message is out of range and the
  // program exits.
  if (begin < 0 || begin >= file.counter) {
    fprintf(stderr, "ERROR: Selected first message %d is out of range!\n", begin);
    exit(255);
  }
  // A range is refused, not clamped: with 10 messages the highest end is 9, and -e 10 is an error.
  if (end >= file.counter || end < 0 || begin > end) {
    fprintf(stderr, "ERROR: Selected end message %d is out of range!\n", end);
    exit(255);
  }
  for (int number = begin; number <= end; number++) {
    dlt_file_message(&file, number, vflag);
    print_message(number);
    if (ohandle >= 0)
      write_message();
    // Raising end at the last message keeps the loop going, so number moves on to the first new
    // message without repeating any.
    if (number == end && wflag)
      end = follow(end);
  }
}

// A file that ends inside a message: the message is left out, and nothing
// inside it is read as messages of their own.
static void report_truncated(const char *name)
{
  // A zero incomplete_have means there is no partial message to report. The full length is printed
  // only when incomplete_size is nonzero.
  if (!file.incomplete_have)
    return;
  if (file.incomplete_size)
    fprintf(stderr, "WARNING: %s ends in a truncated message at offset %llu (%zu of %zu bytes)\n",
            name, (unsigned long long)file.incomplete_offset, file.incomplete_have,
            file.incomplete_size);
  else
    fprintf(stderr, "WARNING: %s ends in a truncated message at offset %llu (%zu bytes)\n", name,
            (unsigned long long)file.incomplete_offset, file.incomplete_have);
}

// An output file that is also an input would be overwritten while it is read.
static bool same_file(const struct stat *out, const char *name)
{
  struct stat in;
  // Device and inode identify the file itself, so links and different spellings of a path are
  // caught. An input that cannot be examined counts as different.
  return stat(name, &in) == 0 && in.st_dev == out->st_dev && in.st_ino == out->st_ino;
}

static void open_output(int argc, char *argv[])
{
  // The file is opened without O_TRUNC because it may turn out to be an input; emptying it here
  // would destroy that input before the check below.
  ohandle = open(ovalue, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (ohandle < 0) {
    dlt_file_free(&file, vflag);
    fprintf(stderr, "ERROR: Output file %s cannot be opened!\n", ovalue);
    exit(255);
  }
  struct stat out;
  // Pipes and devices skip both the comparison and the truncation. A regular file is emptied only
  // if inputs were named, so a call without any leaves its contents alone.
  if (fstat(ohandle, &out) == 0 && S_ISREG(out.st_mode)) {
    for (int i = optind; i < argc; i++) {
      if (same_file(&out, argv[i])) {
        dlt_file_free(&file, vflag);
        fprintf(stderr, "ERROR: Output file %s is also an input file!\n", ovalue);
        exit(255);
      }
    }
    // Old contents behind the new messages would read as corrupt messages.
    if (optind < argc && ftruncate(ohandle, 0) < 0) {
      dlt_file_free(&file, vflag);
      fprintf(stderr, "ERROR: Output file %s cannot be opened!\n", ovalue);
      exit(255);
    }
  }
}

int main(int argc, char *argv[])
{
  int c;
  opterr = 0;
  while ((c = getopt(argc, argv, "vcashxmwf:b:e:o:")) != -1) {
    switch (c) {
    case 'v': vflag = 1; break;
    case 'c': cflag = 1; break;
    case 'a': aflag = 1; break;
    case 's': sflag = 1; break;
    case 'x': xflag = 1; break;
    case 'm': mflag = 1; break;
    case 'w': wflag = 1; break;
    case 'h': usage(); return 255;
    case 'f': fvalue = optarg; break;
    case 'b': bvalue = optarg; break;
    case 'e': evalue = optarg; break;
    case 'o': ovalue = optarg; break;
    case '?':
      if (optopt == 'f' || optopt == 'b' || optopt == 'e' || optopt == 'o')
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

  dlt_file_init(&file, vflag);
  if (fvalue) {
    if (dlt_filter_load(&filter, fvalue, vflag) < 0) {
      dlt_file_free(&file, vflag);
      return 255;
    }
    dlt_file_set_filter(&file, &filter, vflag);
  }
  // This has to follow option parsing, because the comparison with the inputs starts at optind.
  if (ovalue)
    open_output(argc, argv);

  for (int i = optind; i < argc; i++) {
    if (dlt_file_open(&file, argv[i], vflag) >= 0) {
      // The empty loop is the first pass: it reads up to the end of the file or an error, and
      // handle_file relies on the resulting counter.
      while (dlt_file_read(&file, vflag) >= 0) {
      }
      // Followed, the rest of it may still come.
      if (!wflag)
        report_truncated(argv[i]);
    }
    // With -c alone the messages are counted but not fetched again.
    if (aflag || sflag || xflag || mflag || ovalue)
      handle_file();
    if (cflag) {
      // counter_total covers the messages read, while counter covers those that passed the filter.
      printf("Total number of messages: %d\n", file.counter_total);
      if (file.filter)
        printf("Filtered number of messages: %d\n", file.counter);
    }
  }

  if (ohandle >= 0)
    close(ohandle);
  if (optind >= argc) {
    fprintf(stderr, "ERROR: No file selected\n");
    usage();
    return 255;
  }
  dlt_file_free(&file, vflag);
  return 0;
}
