// Application side of libdlt: registration, log levels, verbose argument
// writing and delivery.
//
// There is no daemon connection. Each finished message is encoded as one
// storage-file record (storage header, standard header with ECU id,
// session id and timestamp, extended header, verbose payload) and written
// to the log sink with one write, so that records of parallel writers and
// forked processes never interleave. The sink is the file named by
// dlt_init_file, else the one in DLT_SINK_FILE; without a sink messages
// are refused (write_finish fails and says so once on standard error).

#include <dlt/dlt.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "dlt_internal.h"

// Turns log calls into binary records appended to one file. One mutex-guarded state holds the
// application id, level rules and sink. An application is registered first, then its contexts,
// which take their level from the rules at that moment. A message then runs from write_start,
// which decides whether it is wanted, through the argument writers, which fill the caller's buffer
// without the lock, to write_finish, which adds headers and writes under the lock. The record's
// handle links these steps: it is null unless a message is open, and the writers refuse a record
// without one.
#define DLT_CONTEXT_MAGIC 0x444c5443u

namespace {

// A per-context log level setting: "APID:CTID:LEVEL", '*' for any id.
struct level_rule {
  // Zero-padded and not terminated, so ids are compared as four bytes. All zero stands for '*'.
  char apid[DLT_ID_SIZE];
  char ctid[DLT_ID_SIZE];
  int level; // -1: leave the level unset
};

struct user_state {
  bool initialised;
  char apid[DLT_ID_SIZE];
  bool app_registered;
  char ecu[DLT_ID_SIZE];
  // -1 while no sink is open; write_finish then refuses messages.
  int sink_fd;
  char *sink_path;
  int default_level;
  // Owned array in the order of the setting; only the first rule_count entries are valid.
  level_rule *rules;
  int rule_count;
  uint32_t resend_timeout_ms;
  uint64_t lost;
  // Each warning flag limits its message to one line on standard error until it is reset.
  bool warned_no_sink;
  bool warned_write;
};

pthread_mutex_t state_lock = PTHREAD_MUTEX_INITIALIZER;
user_state state = {false, {0}, false, {0}, -1, nullptr, DLT_LOG_INFO, nullptr, 0, 10000,
                    0, false, false};
pthread_once_t atfork_once = PTHREAD_ONCE_INIT;

// A child of fork starts with the lock as the forking thread left it.
void after_fork_child() { pthread_mutex_init(&state_lock, nullptr); }
void install_atfork() { pthread_atfork(nullptr, nullptr, after_fork_child); }

// The mutex is not recursive. Public functions take it once and call the helpers that use the
// state, which expect it held and must not lock again.
struct lock_guard {
  lock_guard() { pthread_mutex_lock(&state_lock); }
  ~lock_guard() { pthread_mutex_unlock(&state_lock); }
};

// Keeps at most four characters and pads with zeros: "ABCDE" becomes "ABCD", "AB" becomes
// 'A','B',0,0. The padding matters because ids are compared and written over their full size. Null
// text gives an all-zero id.
void copy_id(char *id, const char *text)
{
  memset(id, 0, DLT_ID_SIZE);
  if (!text)
    return;
  for (int i = 0; i < DLT_ID_SIZE && text[i]; i++)
    id[i] = text[i];
}

// "0".."6", a level name, or "unset"; -2 when it is none of them.
int parse_level(const char *s, size_t n)
{
  static const char *const names[] = {"off",  "fatal", "error",  "warn",
                                      "info", "debug", "verbose"};
  char word[16];
  // Leaves room for the terminator, so words of 16 or more characters are refused before copying.
  if (n == 0 || n >= sizeof word)
    return -2;
  for (size_t i = 0; i < n; i++)
    word[i] = (char)tolower((unsigned char)s[i]);
  word[n] = '\0';
  if (n == 1 && word[0] >= '0' && word[0] <= '6')
    return word[0] - '0';
  if (strcmp(word, "unset") == 0)
    return -1;
  for (int i = 0; i < 7; i++)
    if (strcmp(word, names[i]) == 0)
      return i;
  return -2;
}

// '*' is stored as the all-zero id that level_for reads as a wildcard. An id that is empty or
// longer than four characters is refused, not cut as copy_id would do.
bool parse_rule_id(char *out, const char *s, size_t n)
{
  memset(out, 0, DLT_ID_SIZE);
  if (n == 1 && s[0] == '*')
    return true;
  if (n == 0 || n > DLT_ID_SIZE)
    return false;
  memcpy(out, s, n);
  return true;
}

// DLT_LOG_LEVEL: entries separated by ',' or ';', each either a level
// (the default for every context) or APID:CTID:LEVEL.
void load_levels(const char *setting)
{
  state.default_level = DLT_LOG_INFO;
  state.rule_count = 0;
  if (!setting || !*setting)
    return;
  // One more than the number of separators is an upper bound on the rules, so the slot at
  // rule_count is always inside the array. "info,APP:*:debug" allocates two slots and uses one.
  size_t entries = 1;
  for (const char *c = setting; *c; c++)
    entries += (*c == ',' || *c == ';');
  state.rules = (level_rule *)calloc(entries, sizeof(level_rule));
  // Without memory the whole setting is dropped and every context gets the info level.
  if (!state.rules)
    return;
  const char *p = setting;
  while (*p) {
    size_t n = strcspn(p, ",;");
    // Searches stay within the entry's n characters, so a colon of a later entry is not picked up.
    // In "APP:CTX:4" n is 9, the colons are at 3 and 7, and the level is the one character left.
    const char *c1 = (const char *)memchr(p, ':', n);
    const char *c2 = c1 ? (const char *)memchr(c1 + 1, ':', (size_t)(p + n - c1 - 1)) : nullptr;
    bool ok;
    if (!c1) {
      int level = parse_level(p, n);
      ok = level >= -1;
      // Bare levels may stand anywhere in the setting; the last valid one wins.
      if (ok)
        state.default_level = level;
    } else {
      // Parsed straight into the next free slot. A bad entry does not advance rule_count, so the
      // next rule overwrites it.
      level_rule *r = &state.rules[state.rule_count];
      ok = c2 && parse_rule_id(r->apid, p, (size_t)(c1 - p)) &&
           parse_rule_id(r->ctid, c1 + 1, (size_t)(c2 - c1 - 1));
      if (ok) {
        r->level = parse_level(c2 + 1, (size_t)(p + n - c2 - 1));
        ok = r->level >= -1;
      }
      if (ok)
        state.rule_count++;
    }
    // Empty entries, as in "info,,", are passed over silently.
    if (!ok && n)
      fprintf(stderr, "libdlt: ignoring DLT_LOG_LEVEL entry \"%.*s\"\n", (int)n, p);
    p += n;
    if (*p)
      p++;
  }
}

// The first matching rule wins, not the most specific. With "*:*:warn,APP:CTX:debug" the second
// rule is never reached. May return -1, meaning unset.
int level_for(const char *apid, const char *ctid)
{
  static const char any[DLT_ID_SIZE] = {0, 0, 0, 0};
  for (int i = 0; i < state.rule_count; i++) {
    const level_rule *r = &state.rules[i];
    bool a = !memcmp(r->apid, any, DLT_ID_SIZE) || !memcmp(r->apid, apid, DLT_ID_SIZE);
    bool c = !memcmp(r->ctid, any, DLT_ID_SIZE) || !memcmp(r->ctid, ctid, DLT_ID_SIZE);
    if (a && c)
      return r->level;
  }
  return state.default_level;
}

int open_sink(const char *path)
{
  // O_APPEND puts each write at the current end of the file, also when other processes write to
  // it.
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    fprintf(stderr, "libdlt: cannot open log file %s: %s\n", path, strerror(errno));
    return -1;
  }
  // The old sink is given up only after the new one is open, so a failed open leaves logging on
  // the earlier file.
  free(state.sink_path);
  state.sink_path = strdup(path);
  if (state.sink_fd >= 0)
    close(state.sink_fd);
  state.sink_fd = fd;
  // A failure on the new file deserves its own report.
  state.warned_write = false;
  return 0;
}

// Does nothing when already initialised, so environment changes take effect only after dlt_free.
int init_locked()
{
  if (state.initialised)
    return DLT_RETURN_OK;
  // Handlers cannot be removed, so an init after dlt_free must not install a second one.
  pthread_once(&atfork_once, install_atfork);
  state.initialised = true;
  state.app_registered = false;
  memset(state.apid, 0, DLT_ID_SIZE);
  const char *ecu = getenv("DLT_ECU_ID");
  copy_id(state.ecu, ecu && *ecu ? ecu : "ECU1");
  // Must precede open_sink, which closes and frees whatever sink these fields name.
  state.sink_fd = -1;
  state.sink_path = nullptr;
  state.resend_timeout_ms = 10000;
  state.lost = 0;
  state.warned_no_sink = false;
  state.warned_write = false;
  load_levels(getenv("DLT_LOG_LEVEL"));
  const char *sink = getenv("DLT_SINK_FILE");
  if (sink && *sink)
    open_sink(sink);
  return DLT_RETURN_OK;
}

// Resets what it releases, so a second call is harmless. The lost count stays readable until the
// next init clears it.
void free_locked()
{
  if (state.sink_fd >= 0)
    close(state.sink_fd);
  free(state.sink_path);
  free(state.rules);
  state.sink_fd = -1;
  state.sink_path = nullptr;
  state.rules = nullptr;
  state.rule_count = 0;
  state.app_registered = false;
  state.initialised = false;
}

bool registered(const dlt_context *c) { return c && c->magic == DLT_CONTEXT_MAGIC; }

// Room left in a record, or -1 when it cannot take an argument.
int append(dlt_context_data *r, const void *bytes, size_t n)
{
  if (!r || !r->handle)
    return DLT_RETURN_WRONG_PARAMETER;
  if (r->size < 0 || (size_t)r->size + n > sizeof r->buffer)
    return DLT_RETURN_USER_BUFFER_FULL;
  memcpy(r->buffer + r->size, bytes, n);
  r->size += (int32_t)n;
  return DLT_RETURN_OK;
}

// Writes the type info, then the low width bytes of value, least significant first: 0x01020304
// with width 4 gives 04 03 02 01. width must not exceed 8, the room in arg.
int write_number(dlt_context_data *r, uint32_t type, uint64_t value, size_t width)
{
  uint8_t arg[4 + 8];
  dlt_put_le32(arg, type);
  for (size_t i = 0; i < width; i++)
    arg[4 + i] = (uint8_t)(value >> (8 * i));
  int rc = append(r, arg, 4 + width);
  if (rc == DLT_RETURN_OK)
    r->args_num++;
  return rc;
}

// Type info, 16-bit length, then the bytes: strings and raw blocks.
int write_block(dlt_context_data *r, uint32_t type, const void *data, size_t n,
                bool terminate)
{
  if (!r || !r->handle)
    return DLT_RETURN_WRONG_PARAMETER;
  size_t len = n + (terminate ? 1 : 0);
  // Checks the whole argument up front so that the appends below cannot stop halfway and leave a
  // header without data. "abc" takes 6 + 4 = 10 bytes with its terminator.
  if (len > 0xffff || (size_t)r->size + 6 + len > sizeof r->buffer)
    return DLT_RETURN_USER_BUFFER_FULL;
  uint8_t head[6];
  dlt_put_le32(head, type);
  dlt_put_le16(head + 4, (uint16_t)len);
  append(r, head, sizeof head);
  // Skipped for empty data, whose pointer may be null.
  if (n)
    append(r, data, n);
  if (terminate)
    append(r, "", 1);
  r->args_num++;
  return DLT_RETURN_OK;
}

// Monotonic time in 0.1 ms units: 2 s and 345600000 ns give 20000 + 3456 = 23456. The 32-bit
// result wraps after about five days.
uint32_t timestamp_now()
{
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint32_t)((uint64_t)ts.tv_sec * 10000 + (uint64_t)ts.tv_nsec / 100000);
}

// Counts the message and reports only the first failure since the sink was opened.
void note_lost(const char *why)
{
  state.lost++;
  if (why && !state.warned_write) {
    state.warned_write = true;
    fprintf(stderr, "libdlt: writing to %s failed: %s; log messages are lost\n",
            state.sink_path ? state.sink_path : "the log file", why);
  }
}

} // namespace

int dlt_set_id(char *id, const char *text)
{
  if (!id)
    return DLT_RETURN_WRONG_PARAMETER;
  copy_id(id, text);
  return DLT_RETURN_OK;
}

int dlt_check_library_version(const char *major, const char *minor)
{
  if (!major || !minor)
    return DLT_RETURN_ERROR;
  // Older minor versions of major 2 are accepted; a minor above 17 is refused.
  if (strcmp(major, "2") != 0 || atoi(minor) > 17) {
    fprintf(stderr, "libdlt: program built for DLT %s.%s, library is 2.17\n", major, minor);
    return DLT_RETURN_ERROR;
  }
  return DLT_RETURN_OK;
}

int dlt_init(void)
{
  lock_guard g;
  return init_locked();
}

int dlt_init_file(const char *filename)
{
  if (!filename || !*filename)
    return DLT_RETURN_WRONG_PARAMETER;
  lock_guard g;
  // May first open the file from DLT_SINK_FILE; the named file then replaces it, or that one stays
  // if the open fails.
  init_locked();
  return open_sink(filename) < 0 ? DLT_RETURN_ERROR : DLT_RETURN_OK;
}

int dlt_free(void)
{
  lock_guard g;
  free_locked();
  return DLT_RETURN_OK;
}

int dlt_set_resend_timeout_atexit(uint32_t timeout_ms)
{
  // Records are written as they are finished: nothing waits for the exit.
  lock_guard g;
  init_locked();
  state.resend_timeout_ms = timeout_ms;
  return DLT_RETURN_OK;
}

uint64_t dlt_user_lost_messages(void)
{
  lock_guard g;
  return state.lost;
}

int dlt_register_app(const char *apid, const char *description)
{
  if (!apid || !*apid)
    return DLT_RETURN_WRONG_PARAMETER;
  lock_guard g;
  init_locked();
  // Registering again replaces the id. Contexts keep the level chosen earlier, but their later
  // messages carry the new id, since write_finish reads it from the state.
  copy_id(state.apid, apid);
  state.app_registered = true;
  return DLT_RETURN_OK;
}

int dlt_unregister_app(void)
{
  lock_guard g;
  if (!state.initialised || !state.app_registered)
    return DLT_RETURN_ERROR;
  state.app_registered = false;
  memset(state.apid, 0, DLT_ID_SIZE);
  return DLT_RETURN_OK;
}

int dlt_register_context(struct dlt_context *context, const char *ctid,
                         const char *description)
{
  if (!context || !ctid || !*ctid)
    return DLT_RETURN_WRONG_PARAMETER;
  lock_guard g;
  init_locked();
  // The level rules match on the application id, so it has to be known first.
  if (!state.app_registered)
    return DLT_RETURN_ERROR;
  copy_id(context->contextID, ctid);
  int level = level_for(state.apid, context->contextID);
  context->log_level = (int8_t)(level < 0 ? 0 : level);
  // A null pointer marks the level as unset, which makes write_start filter out every message of
  // this context.
  context->log_level_ptr = level < 0 ? nullptr : &context->log_level;
  context->trace_status = 0;
  context->trace_status_ptr = &context->trace_status;
  context->mcnt = 0;
  context->magic = DLT_CONTEXT_MAGIC;
  return DLT_RETURN_OK;
}

int dlt_unregister_context(struct dlt_context *context)
{
  if (!registered(context))
    return DLT_RETURN_WRONG_PARAMETER;
  context->magic = 0;
  context->log_level_ptr = nullptr;
  context->trace_status_ptr = nullptr;
  return DLT_RETURN_OK;
}

int dlt_user_log_write_start(struct dlt_context *context, struct dlt_context_data *record,
                             int level)
{
  if (!record)
    return DLT_RETURN_WRONG_PARAMETER;
  // Cleared before any check, so after a refused or filtered start the argument writers and
  // write_finish return an error instead of using stale contents.
  record->handle = nullptr;
  record->size = 0;
  record->args_num = 0;
  if (!registered(context) || level < DLT_LOG_FATAL || level > DLT_LOG_VERBOSE)
    return DLT_RETURN_WRONG_PARAMETER;
  // Larger numbers are more detailed: at info (4) a warning (3) passes and debug (5) does not.
  // Filtered messages return DLT_RETURN_OK; only DLT_RETURN_TRUE means the record is open.
  if (!context->log_level_ptr || level > *context->log_level_ptr)
    return DLT_RETURN_OK;
  record->handle = context;
  record->log_level = level;
  return DLT_RETURN_TRUE;
}

int dlt_user_log_write_string(struct dlt_context_data *record, const char *text)
{
  if (!text)
    return DLT_RETURN_WRONG_PARAMETER;
  return write_block(record, DLT_TYPE_INFO_STRG | DLT_SCOD_ASCII, text, strlen(text), true);
}

int dlt_user_log_write_utf8_string(struct dlt_context_data *record, const char *text)
{
  if (!text)
    return DLT_RETURN_WRONG_PARAMETER;
  return write_block(record, DLT_TYPE_INFO_STRG | DLT_SCOD_UTF8, text, strlen(text), true);
}

int dlt_user_log_write_raw(struct dlt_context_data *record, void *data, uint16_t length)
{
  if (!data && length)
    return DLT_RETURN_WRONG_PARAMETER;
  return write_block(record, DLT_TYPE_INFO_RAWD, data, length, false);
}

int dlt_user_log_write_int32(struct dlt_context_data *record, int32_t value)
{
  return write_number(record, DLT_TYPE_INFO_SINT | DLT_TYLE_32BIT, (uint32_t)value, 4);
}

int dlt_user_log_write_int(struct dlt_context_data *record, int value)
{
  static_assert(sizeof(int) == 4, "int is written as a 32-bit argument");
  return dlt_user_log_write_int32(record, value);
}

int dlt_user_log_write_uint32(struct dlt_context_data *record, uint32_t value)
{
  return write_number(record, DLT_TYPE_INFO_UINT | DLT_TYLE_32BIT, value, 4);
}

int dlt_user_log_write_finish(struct dlt_context_data *record)
{
  if (!record || !registered(record->handle))
    return DLT_RETURN_WRONG_PARAMETER;
  dlt_context *ctx = record->handle;
  // Closes the record whatever happens next, so it cannot be delivered twice.
  record->handle = nullptr;
  // The argument count has one byte in the extended header, hence the limit of 255.
  if (record->size < 0 || (size_t)record->size > DLT_USER_PAYLOAD_MAX ||
      record->args_num > 255)
    return DLT_RETURN_ERROR;

  lock_guard g;
  if (!state.initialised || !state.app_registered) {
    state.lost++;
    return DLT_RETURN_ERROR;
  }
  if (state.sink_fd < 0) {
    state.lost++;
    if (!state.warned_no_sink) {
      state.warned_no_sink = true;
      fprintf(stderr, "libdlt: no log file set (dlt_init_file or DLT_SINK_FILE); "
                      "log messages are not delivered\n");
    }
    return DLT_RETURN_ERROR;
  }

  uint8_t head[DLT_HEADER_MAX];
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  uint32_t sec = (uint32_t)now.tv_sec;
  int32_t usec = (int32_t)(now.tv_nsec / 1000);
  memcpy(head, "DLT\x01", 4);
  dlt_put_le32(head + 4, sec);
  dlt_put_le32(head + 8, (uint32_t)usec);
  memcpy(head + 12, state.ecu, DLT_ID_SIZE);
  uint8_t *p = head + DLT_STORAGE_HEADER_SIZE;
  // The length field leaves out the storage header. One int32 argument is 8 payload bytes, so len
  // is 4 + 12 + 10 + 8 = 34 and the file record is 50 bytes. The payload limit keeps len within 16
  // bits.
  size_t len = DLT_STANDARD_HEADER_SIZE + DLT_STANDARD_HEADER_EXTRA_MAX +
               DLT_EXTENDED_HEADER_SIZE + (size_t)record->size;
  // DLT_HTYP_MSBF stays clear because the arguments are little-endian, although the header fields
  // below are big-endian.
  p[0] = DLT_HTYP_VERSION_1 | DLT_HTYP_UEH | DLT_HTYP_WEID | DLT_HTYP_WSID | DLT_HTYP_WTMS;
  // Counted per context under the lock, wrapping from 255 to 0. A failed write still uses up its
  // number.
  p[1] = ctx->mcnt++;
  dlt_put_be16(p + 2, (uint16_t)len);
  memcpy(p + 4, state.ecu, DLT_ID_SIZE);
  // Asked for each message, so a forked child logs under its own process id.
  dlt_put_be32(p + 8, (uint32_t)getpid());
  dlt_put_be32(p + 12, timestamp_now());
  p += DLT_STANDARD_HEADER_SIZE + DLT_STANDARD_HEADER_EXTRA_MAX;
  // For an info message this is 0x01 | 0 | 0x40 = 0x41.
  p[0] = (uint8_t)(DLT_MSIN_VERB | (DLT_TYPE_LOG << 1) | (record->log_level << 4));
  p[1] = (uint8_t)record->args_num;
  memcpy(p + 2, state.apid, DLT_ID_SIZE);
  memcpy(p + 6, ctx->contextID, DLT_ID_SIZE);

  // Gathers headers and payload into one call without copying the payload; two separate writes
  // could let another process's record in between.
  struct iovec iov[2] = {{head, sizeof head}, {record->buffer, (size_t)record->size}};
  size_t want = sizeof head + (size_t)record->size;
  ssize_t n;
  // An interrupted call that returns -1 has written nothing, so repeating it cannot duplicate
  // data.
  do
    n = writev(state.sink_fd, iov, 2);
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    note_lost(strerror(errno));
    return DLT_RETURN_ERROR;
  }
  if ((size_t)n != want) {
    note_lost("short write");
    return DLT_RETURN_ERROR;
  }
  return DLT_RETURN_OK;
}
