// print_submit: submits files, or standard input, as one print job.
#include <lumo/lumo.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <unistd.h>

// Turns the command line into one print job. main reads every argument first, gathering options,
// files, title and destination in the statics below, and looks up the default destination only if
// none was named. With files it submits them in one call; without, it creates a job and streams
// standard input into it as a single document. Errors that stop the run go to standard error and
// exit with status 1.
static const int max_files = 1000;

static const char *prog;
// The option calls take the address of options and return the new count, so the count and the
// pointer must be updated together.
static int num_options;
static lumo_option_t *options;
// Holds pointers into argv, not copies; the strings live as long as the process.
static const char *files[max_files];
static int num_files;
static const char *title;
static std::string dest_name;   // as given: a name too long for a URI is refused, not cut
// Set even when the lookup in set_destination finds nothing, so a named destination is never
// replaced by the default one.
static bool have_dest;
static bool remove_files;

static void fail_exit(void) { exit(1); }

static bool version_trouble(int status)
{
  return status == IPP_STATUS_ERROR_BAD_REQUEST || status == IPP_STATUS_ERROR_VERSION_NOT_SUPPORTED;
}

// Adds the destination's options that the command line has not set.
static void merge_dest_options(lumo_dest_t *dest)
{
  for (int i = 0; i < dest->num_options; i++)
    if (!lumoGetOption(dest->options[i].name, num_options, options))
      num_options = lumoAddOption(dest->options[i].name, dest->options[i].value, num_options, &options);
}

// Splits a value such as "lab/draft" at its last slash into the printer "lab" and the instance
// "draft", then merges the options stored for that pair. Finding no such destination is not fatal
// here: the name is kept and the submission reports any problem.
static void set_destination(const char *value)
{
  dest_name = value;
  have_dest = true;
  size_t slash = dest_name.rfind('/');
  // The instance has to be copied out before dest_name is cut at the slash below.
  std::string instance = slash == std::string::npos ? "" : dest_name.substr(slash + 1);
  if (slash != std::string::npos)
    dest_name.erase(slash);
  lumo_dest_t *dest = lumoGetNamedDest(nullptr, dest_name.c_str(),
                                       slash == std::string::npos ? nullptr : instance.c_str());
  if (dest) {
    merge_dest_options(dest);
    lumoFreeDests(1, dest);
  } else if (version_trouble(lumoLastError())) {
    _lumoLangPrintf(stderr, "%s: Error - add '/version=1.1' to server name.", prog);
    fail_exit();
  }
}

// The copies value: base 10 from its leading digits.
static int parse_copies(const char *s)
{
  // "12abc" gives 12, while "abc", "-3" and an empty string give 0, which the caller refuses as
  // less than 1.
  long long v = 0;
  for (; *s >= '0' && *s <= '9'; s++) {
    v = v * 10 + (*s - '0');
    // Clamping at each digit keeps v small enough that the next multiplication by 10 cannot
    // overflow, however long the number is.
    if (v > INT_MAX)
      v = INT_MAX;
  }
  return (int)v;
}

static void add_file(const char *path)
{
  // The array is full at 1000 entries. A further path is reported and left out, and the run goes
  // on with the files already taken.
  if (num_files >= max_files) {
    _lumoLangPrintf(stderr, "%s: Error - too many files - \"%s\".", prog, path);
    return;
  }
  // Checked while arguments are still being read, so an unreadable file stops the run before any
  // job exists.
  if (access(path, R_OK) != 0) {
    _lumoLangPrintf(stderr, "%s: Error - unable to access \"%s\" - %s", prog, path, strerror(errno));
    fail_exit();
  }
  files[num_files++] = path;
  // The first file names the job unless a title is already set: "/tmp/a.txt" gives "a.txt". A
  // later -C, -J or -T still replaces it.
  if (!title) {
    const char *base = strrchr(path, '/');
    title = base ? base + 1 : path;
  }
}

// Handles the option letters of one argument; returns the index of the last
// argument used.
static int parse_letters(int argc, char **argv, int i)
{
  const char *arg = argv[i];
  // Letters may be combined. In "-lP lab", l sets raw and P then takes "lab" from the next
  // argument.
  for (int j = 1; arg[j]; j++) {
    char opt = arg[j];
    // Filled in by cases whose message needs only the program name, and printed after the switch.
    // Cases that must also name the letter print their own message.
    const char *missing = nullptr;
    bool takes_value = strchr("H#CJTUPo1234iw", opt) != nullptr;
    const char *value = nullptr;
    // The value is the rest of this argument if there is one, as in "-Plab", and otherwise the
    // next argument. Taking the next one advances i, and the returned index keeps main from
    // reading it again as a file. With neither, value stays null and the case reports it.
    if (takes_value) {
      if (arg[j + 1])
        value = arg + j + 1;
      else if (i + 1 < argc)
        value = argv[++i];
    }
    switch (opt) {
      case 'E':
        lumoSetEncryption(HTTP_ENCRYPTION_REQUIRED);
        break;
      case 'H':
        if (!value)
          missing = "%s: Error - expected hostname after \"-H\" option.";
        else
          lumoSetServer(value);
        break;
      case 'U':
        if (!value)
          missing = "%s: Error - expected username after \"-U\" option.";
        else
          lumoSetUser(value);
        break;
      case 'P':
        if (!value)
          missing = "%s: Error - expected destination after \"-P\" option.";
        else
          set_destination(value);
        break;
      case '#':
        if (!value) {
          missing = "%s: Error - expected copies after \"-#\" option.";
        } else {
          int copies = parse_copies(value);
          if (copies < 1) {
            _lumoLangPrintf(stderr, "%s: Error - copies must be 1 or more.", prog);
            fail_exit();
          }
          num_options = lumoAddIntegerOption("copies", copies, num_options, &options);
        }
        break;
      case 'C':
      case 'J':
      case 'T':
        if (!value) {
          _lumoLangPrintf(stderr, "%s: Error - expected name after \"-%c\" option.", prog, opt);
          fail_exit();
        }
        title = value;
        break;
      case 'h':
        num_options = lumoAddOption("job-sheets", "none", num_options, &options);
        break;
      case 'l':
        num_options = lumoAddOption("raw", "true", num_options, &options);
        break;
      case 'm': {
        char host[1024];
        httpGetHostname(nullptr, host, sizeof host);
        std::string uri = std::string("mailto:") + lumoUser() + "@" + host;
        if (uri.size() > 1023)
          uri.resize(1023);
        num_options = lumoAddOption("notify-recipient-uri", uri.c_str(), num_options, &options);
        break;
      }
      case 'o':
        if (!value)
          missing = "%s: Error - expected option=value after \"-o\" option.";
        else
          num_options = lumoParseOptions(value, num_options, &options);
        break;
      case 'p':
        num_options = lumoAddOption("prettyprint", "true", num_options, &options);
        break;
      case 'q':
        num_options = lumoAddOption("job-hold-until", "indefinite", num_options, &options);
        break;
      case 'r':
        remove_files = true;
        break;
      // Accepted without any effect.
      case 's':
        break;
      case '1':
      case '2':
      case '3':
      case '4':
      case 'i':
      case 'w':
        // The value is required and consumed although the modifier is not supported; otherwise it
        // would be taken for a file name.
        if (!value) {
          _lumoLangPrintf(stderr, "%s: Error - expected value after \"-%c\" option.", prog, opt);
          fail_exit();
        }
        _lumoLangPrintf(stderr, "%s: Warning - \"%c\" format modifier not supported - output may not be correct.",
                        prog, opt);
        break;
      case 'c':
      case 'd':
      case 'f':
      case 'g':
      case 'n':
      case 't':
      case 'v':
        _lumoLangPrintf(stderr, "%s: Warning - \"%c\" format modifier not supported - output may not be correct.",
                        prog, opt);
        break;
      default:
        _lumoLangPrintf(stderr, "%s: Error - unknown option \"%c\".", prog, opt);
        fail_exit();
    }
    if (missing) {
      _lumoLangPrintf(stderr, missing, prog);
      fail_exit();
    }
    // The rest of the argument was the value, so it must not be read as more letters.
    if (takes_value)
      break;
  }
  return i;
}

static void find_default_destination(void)
{
  lumo_dest_t *dest = lumoGetNamedDest(nullptr, nullptr, nullptr);
  if (!dest) {
    if (version_trouble(lumoLastError())) {
      _lumoLangPrintf(stderr, "%s: Error - add '/version=1.1' to server name.", prog);
      fail_exit();
    }
    // Ask once more to tell a missing default from a silent scheduler.
    dest = lumoGetNamedDest(nullptr, nullptr, nullptr);
    if (!dest) {
      // Only a not-found answer means that no default exists, and the library's text is shown for
      // it. Other errors are reported as a scheduler that does not respond.
      if (lumoLastError() == IPP_STATUS_ERROR_NOT_FOUND)
        _lumoLangPrintf(stderr, "%s: Error - %s", prog, lumoLastErrorString());
      else
        _lumoLangPrintf(stderr, "%s: Error - scheduler not responding.", prog);
      fail_exit();
    }
  }
  // The name is copied because dest is freed at the end.
  dest_name = dest->name;
  have_dest = true;
  merge_dest_options(dest);
  lumoFreeDests(1, dest);
}

// Creates the job first and then sends its one document. From the moment the job exists, each
// failure path cancels it before exiting, so that no unfinished job stays in the queue.
static void print_stdin(void)
{
  const char *dest = dest_name.c_str();
  int job = lumoCreateJob(nullptr, dest, title ? title : "(stdin)", num_options, options);
  if (job < 1) {
    _lumoLangPrintf(stderr, "%s: %s", prog, lumoLastErrorString());
    fail_exit();
  }
  const char *format;
  // The raw option takes precedence over document-format; with neither, the data goes out as
  // application/octet-stream.
  if (lumoGetOption("raw", num_options, options))
    format = "application/vnd.lumo-raw";
  else if (!(format = lumoGetOption("document-format", num_options, options)))
    format = "application/octet-stream";

  int status = lumoStartDocument(nullptr, dest, job, nullptr, format, 1);
  const char *read_error = nullptr;
  char buf[8192];
  // Runs for as long as the server asks for more. It ends at end of input, on a read error, or
  // when a write returns another status, and the check below tells these apart.
  while (status == HTTP_STATUS_CONTINUE) {
    ssize_t n = read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Standard input left non-blocking by its writer: wait for data.
      struct pollfd p = {0, POLLIN, 0};
      // Waits without a time limit. Going straight back to read would spin until the writer
      // produced data.
      poll(&p, 1, -1);
      continue;
    }
    if (n < 0) {
      // A failed read must not pass for the end of the document.
      read_error = strerror(errno);
      break;
    }
    if (n == 0)
      break;
    status = lumoWriteRequestData(nullptr, buf, (size_t)n);
  }
  if (status != HTTP_STATUS_CONTINUE || read_error) {
    _lumoLangPrintf(stderr, "%s: Error - unable to queue from stdin - %s.", prog,
                    read_error ? read_error : httpStatus(status));
    // After a read error the document is given up unfinished, so that the
    // scheduler keeps no truncated last document; after an HTTP status the
    // scheduler's answer is read.
    if (read_error)
      lumoAbortDocument(nullptr);
    else
      lumoFinishDocument(nullptr, dest);
    lumoCancelJob2(nullptr, dest, job, 0);
    fail_exit();
  }
  if (lumoFinishDocument(nullptr, dest) != 0) {
    _lumoLangPrintf(stderr, "%s: %s", prog, lumoLastErrorString());
    lumoCancelJob2(nullptr, dest, job, 0);
    fail_exit();
  }
}

int main(int argc, char **argv)
{
  _lumoSetLocale(argv);
  prog = argv[0];
  for (int i = 1; i < argc; i++) {
    const char *arg = argv[i];
    // A lone "-" is neither an option nor a file; with no files named, standard input is printed.
    if (arg[0] == '-' && arg[1])
      i = parse_letters(argc, argv, i);
    else if (strcmp(arg, "-") != 0)
      add_file(arg);
  }

  // Done after all arguments, so the default destination's options only fill in what the whole
  // command line left unset.
  if (!have_dest)
    find_default_destination();

  if (num_files > 0) {
    int job = lumoPrintFiles(dest_name.c_str(), num_files, files, title, num_options, options);
    if (job < 1) {
      _lumoLangPrintf(stderr, "%s: %s", prog, lumoLastErrorString());
      return 1;
    }
    // Reached only when a job was created; after a failed submission the files stay in place.
    if (remove_files)
      for (int i = 0; i < num_files; i++)
        unlink(files[i]);
  } else {
    print_stdin();
  }
  lumoFreeOptions(num_options, options);
  return 0;
}
