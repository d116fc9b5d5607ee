// lumo-schedd: a small stand-in print scheduler.
//
// Speaks IPP/2.0 (and 1.1) over HTTP/1.1 on a loopback TCP port and,
// optionally, a Unix socket; with a certificate and key, the TCP port speaks
// TLS. Its printers, classes, jobs, devices, drivers and settings come from a
// configuration file; every request it receives is written to a request log
// in a line form that tests compare. It can be told to fail in chosen ways.
//
// Usage: lumo-schedd [options]
//   -c, --config FILE        printers, jobs and faults (see docs/print.md)
//   -l, --log FILE           request log (default: standard error)
//   -L, --listen ADDR        TCP address, host:port (default 127.0.0.1:0)
//   -p, --port-file FILE     write the bound port here once listening
//   -s, --socket PATH        also listen on a Unix socket
//   -d, --docdir DIR         keep received documents as DIR/job-<id>-<n>
//       --tls-cert FILE, --tls-key FILE   speak TLS on the TCP port
//       --drop               close every connection at once (a dead scheduler)
#include <lumo/lumo.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <getopt.h>
#include <gnutls/gnutls.h>
#include <map>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <zlib.h>

// ---------------------------------------------------------------------------
// State

struct printer {
  // Looked up without regard to case by find_printer; jobs store this spelling, so comparisons
  // between a job and its printer ignore case too.
  std::string name;
  bool is_class = false;
  // Parsed from the comma-separated members setting, and sent as member-names for a class only.
  // Nothing checks that a member exists as a printer.
  std::vector<std::string> members;
  std::string device_uri = "file:/dev/null";
  std::string info, location, make_model = "Local Raw Printer";
  // One of the IPP_PSTATE values 3 to 5 when the configuration uses words; a number there is
  // stored as it stands. Pausing and resuming write it, but job creation does not look at it:
  // accepting and holding decide that.
  int state = IPP_PSTATE_IDLE;
  std::string state_message;
  // When false, new_job refuses with not-accepting-jobs. Jobs that already exist are not touched.
  bool accepting = true;
  bool holding = false;        // Hold-New-Jobs in force
  std::string ppd;             // path of the PPD file, if any
  std::string name_language;   // set: printer-name goes out as nameWithLanguage
  std::vector<std::pair<std::string, std::string>> defaults;   // name-default values
};

struct job {
  // Also the key in the jobs map, so the two must stay equal.
  int id = 0;
  std::string printer;
  std::string user;
  std::string name;
  int state = IPP_JSTATE_PENDING;
  // Counts the documents begun, not those completed. read_document raises it before it reads any
  // data, and the new value becomes the <n> in the saved file name.
  int documents = 0;
  // Sum of the document bytes received so far, including those of a document that was later cut
  // short.
  long long bytes = 0;
};

struct fault {
  // An operation code, as compared with ippGetOperation. Parsing maps an absent or unreadable op
  // to -1.
  int op = -1;                 // -1: any operation
  std::string printer;         // empty: any
  // Above 2 the request fails with this status and the operation never runs. From 0 to 2 the
  // operation does run, and the status then replaces a plain 0 in its answer.
  int status = 0;
  std::string message;
  // A positive count goes down by one with each match; at 0 the entry is passed over and later
  // entries get their chance. With times=2, the first two matching requests are hit and the third
  // is not.
  int times = -1;              // -1: always
};

struct record {                // a device or a driver: attribute name -> value
  std::vector<std::pair<std::string, std::string>> attrs;
  // Returns the first value under this name. A missing attribute and an empty one both give "", so
  // has() is needed where the difference matters.
  std::string get(const char *name) const
  {
    for (const auto &a : attrs)
      if (a.first == name)
        return a.second;
    return "";
  }
  bool has(const char *name) const
  {
    for (const auto &a : attrs)
      if (a.first == name)
        return true;
    return false;
  }
};

// Guards the tables below and the log, since each connection runs on its own thread. The log_line
// calls in this program are made with it held, which keeps the request and job lines of one
// request in order. read_document drops it while document data arrives.
static std::mutex state_lock;
// Filled by load_config before the first connection thread starts and not resized later, so a
// printer pointer from find_printer stays valid even while the state lock is dropped. An operation
// that added or removed printers would break that.
static std::vector<printer> printers;
// Ordered by id, which target_job relies on to find the oldest waiting job. Adding or erasing one
// job leaves pointers to the others valid; only a pointer to the erased job dies.
static std::map<int, job> jobs;
// Kept above the ids of configured jobs as they are loaded, so that new_job does not overwrite one
// of them.
static int next_job_id = 1;
static std::string default_printer;
static std::vector<std::pair<std::string, std::string>> settings;
static std::vector<fault> faults;
static std::vector<record> devices, drivers;
// Negative turns the fault off. It is set while the configuration loads and not changed
// afterwards, which is why read_document may test it without the state lock.
static long long http_fail_after = -1;     // document bytes before an HTTP error
static int http_fail_code = 404;
static std::map<int, int> http_fault_ops;  // operation -> HTTP status to answer with
static bool only_ipp11 = false;
static bool drop_connections = false;
static std::string docdir;
static FILE *logfp = stderr;
static gnutls_certificate_credentials_t tls_creds = nullptr;

// Flushes after each line, so a test that has received its answer can read the matching log lines
// at once.
static void log_line(const std::string &line)
{
  fputs(line.c_str(), logfp);
  fputc('\n', logfp);
  fflush(logfp);
}

// Control bytes as \xNN, so that a value cannot start a line of its own.
static std::string escape_controls(const std::string &v)
{
  std::string esc;
  // The loop variable has to be unsigned: with a signed char, UTF-8 bytes from 0x80 up would
  // compare as negative and be escaped as controls. A line feed in "a\nb" comes out as the four
  // characters \x0a, while a backslash already in the value stays single.
  for (unsigned char ch : v) {
    if (ch < 0x20 || ch == 0x7f) {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", ch);
      esc += hex;
    } else {
      esc += (char)ch;
    }
  }
  return esc;
}

// Returns a pointer into the printers vector, or null when no name matches. Upper and lower case
// are equal here, so "Office" and "office" are one printer and the first configured entry wins.
static printer *find_printer(const std::string &name)
{
  for (auto &p : printers)
    if (!strcasecmp(p.name.c_str(), name.c_str()))
      return &p;
  return nullptr;
}

// Logs real changes only: setting the state a job already has writes nothing. That keeps repeated
// cancels from adding lines to a log that tests compare. The names table is indexed by the IPP
// state number, hence its three empty slots before 3, pending.
static void set_job_state(job &j, int state)
{
  if (j.state == state)
    return;
  j.state = state;
  static const char *names[] = {"", "", "", "pending", "held", "processing", "stopped",
                                "canceled", "aborted", "completed"};
  log_line("JOB " + std::to_string(j.id) + " " + j.printer + " " +
           (state >= 3 && state <= 9 ? names[state] : "?"));
}

// Relies on the numeric order of the job states: pending 3, held 4, processing 5 and stopped 6 are
// active, while canceled 7, aborted 8 and completed 9 are finished.
static bool job_active(const job &j) { return j.state < IPP_JSTATE_CANCELED; }

static int queued_count(const std::string &printer_name)
{
  int n = 0;
  for (const auto &[id, j] : jobs)
    if (job_active(j) && !strcasecmp(j.printer.c_str(), printer_name.c_str()))
      n++;
  return n;
}

// ---------------------------------------------------------------------------
// Configuration

static int parse_code(const std::string &s, int fallback)
{
  if (s.empty())
    return fallback;
  char *end;
  long v = strtol(s.c_str(), &end, 0);
  if (*end == 0)
    return (int)v;
  for (int op = 0; op < 0x4100; op++)
    if (!strcasecmp(ippOpString(op), s.c_str()))
      return op;
  for (int st = 0; st < 0x0600; st++)
    if (!strcasecmp(ippErrorString(st), s.c_str()))
      return st;
  return fallback;
}

// Adds to the global tables line by line. A bad keyword or printer setting is reported with its
// line number and parsing goes on, so one run shows the errors together; the false result then
// makes main exit. It takes no lock, so it must finish before connection threads exist.
static bool load_config(const char *path)
{
  FILE *fp = fopen(path, "r");
  if (!fp) {
    fprintf(stderr, "lumo-schedd: %s: %s\n", path, strerror(errno));
    return false;
  }
  // A line has to fit in 8191 characters with its line feed; fgets would hand a longer one back in
  // pieces, each parsed as a line of its own.
  char line[8192];
  int lineno = 0;
  bool ok = true;
  while (fgets(line, sizeof line, fp)) {
    lineno++;
    std::string l = line;
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
      l.pop_back();
    size_t b = l.find_first_not_of(" \t");
    if (b == std::string::npos || l[b] == '#')
      continue;
    l = l.substr(b);
    size_t sp = l.find_first_of(" \t");
    std::string kw = l.substr(0, sp);
    std::string rest = sp == std::string::npos ? "" : l.substr(sp + 1);
    // The first word after the keyword may be a bare name.
    std::string name;
    size_t rb = rest.find_first_not_of(" \t");
    // A quoted name may hold spaces and is taken up to the closing quote. An unquoted first word
    // counts as the name only if it has no '='. So "printer office state=stopped" gives the name
    // office and leaves " state=stopped" for the option parser, while "setting Port=631" has no
    // name and keeps the whole text as an option.
    if (rb != std::string::npos && rest[rb] == '"' && rest.find('"', rb + 1) != std::string::npos) {
      size_t q = rest.find('"', rb + 1);
      name = rest.substr(rb + 1, q - rb - 1);
      rest = rest.substr(q + 1);
    } else if (rb != std::string::npos && rest.substr(rb).find('=') != 0) {
      std::string first = rest.substr(rb, rest.find_first_of(" \t", rb) - rb);
      if (first.find('=') == std::string::npos) {
        name = first;
        rest = rest.substr(rb + first.size());
      }
    }
    int n = 0;
    lumo_option_t *o = nullptr;
    n = lumoParseOptions(rest.c_str(), n, &o);
    // Folds a missing option into "", so the code below treats an absent value and an empty one
    // alike.
    auto get = [&](const char *k) {
      const char *v = lumoGetOption(k, n, o);
      return std::string(v ? v : "");
    };
    if (kw == "printer" || kw == "class") {
      printer p;
      p.name = name;
      p.is_class = kw == "class";
      for (int i = 0; i < n; i++) {
        std::string k = o[i].name, v = o[i].value;
        if (k == "device-uri") p.device_uri = v;
        else if (k == "info") p.info = v;
        else if (k == "location") p.location = v;
        else if (k == "make-and-model") p.make_model = v;
        else if (k == "state") p.state = v == "stopped" ? 5 : v == "processing" ? 4 : v == "idle" ? 3 : atoi(v.c_str());
        else if (k == "state-message") p.state_message = v;
        else if (k == "accepting") p.accepting = v == "yes" || v == "true" || v == "1";
        else if (k == "holding") p.holding = v == "yes" || v == "true" || v == "1";
        else if (k == "ppd") p.ppd = v;
        else if (k == "name-language") p.name_language = v;
        else if (k == "members") {
          // Splits at commas: "a,b" gives a and then b. The last piece has no comma after it, so c
          // is npos, substr takes the rest and the loop ends.
          size_t s0 = 0;
          for (;;) {
            size_t c = v.find(',', s0);
            p.members.push_back(v.substr(s0, c == std::string::npos ? c : c - s0));
            if (c == std::string::npos) break;
            s0 = c + 1;
          }
        } else if (k.size() > 8 && k.compare(k.size() - 8, 8, "-default") == 0)
          p.defaults.push_back({k, v});
        else
          ok = false, fprintf(stderr, "lumo-schedd: %s:%d: unknown printer setting %s\n", path, lineno, k.c_str());
      }
      if (p.name.empty())
        ok = false, fprintf(stderr, "lumo-schedd: %s:%d: printer without a name\n", path, lineno);
      printers.push_back(p);
    } else if (kw == "default") {
      default_printer = name;
    } else if (kw == "job") {
      job j;
      j.printer = name;
      // atoi gives 0 for a missing or non-numeric id, and anything below 1 is replaced by the next
      // free id. A second job line with the same id replaces the first.
      j.id = atoi(get("id").c_str());
      if (j.id < 1)
        j.id = next_job_id;
      j.user = get("user").empty() ? "nobody" : get("user");
      j.name = get("name");
      std::string st = get("state");
      j.state = st == "held" ? 4 : st == "processing" ? 5 : st == "canceled" ? 7 : st == "completed" ? 9 : 3;
      jobs[j.id] = j;
      // Moves the counter past a configured id: after id=12 the next created job is 13.
      if (j.id >= next_job_id)
        next_job_id = j.id + 1;
    } else if (kw == "setting") {
      for (int i = 0; i < n; i++)
        settings.push_back({o[i].name, o[i].value});
    } else if (kw == "fault") {
      fault f;
      f.op = get("op").empty() ? -1 : parse_code(get("op"), -1);
      f.printer = get("printer");
      f.status = parse_code(get("status"), IPP_STATUS_ERROR_INTERNAL);
      f.message = get("message");
      f.times = get("times").empty() ? -1 : atoi(get("times").c_str());
      faults.push_back(f);
    } else if (kw == "http-fault") {
      int code = get("code").empty() ? 404 : atoi(get("code").c_str());
      // With op the fault answers that operation with an HTTP status before its handler runs.
      // Without op it applies to document data instead and sets the byte limit that read_document
      // checks; a missing after reads as 0, so the first document bytes trigger it.
      if (!get("op").empty()) {
        http_fault_ops[parse_code(get("op"), -1)] = code;
      } else {
        http_fail_after = atoll(get("after").c_str());
        http_fail_code = code;
      }
    } else if (kw == "ipp-version") {
      only_ipp11 = name == "1.1";
    } else if (kw == "next-job-id") {
      next_job_id = atoi(name.c_str()) > 0 ? atoi(name.c_str()) : next_job_id;
    } else if (kw == "device" || kw == "driver") {
      record r;
      for (int i = 0; i < n; i++)
        r.attrs.push_back({o[i].name, o[i].value});
      (kw == "device" ? devices : drivers).push_back(r);
    } else {
      fprintf(stderr, "lumo-schedd: %s:%d: unknown keyword %s\n", path, lineno, kw.c_str());
      ok = false;
    }
    lumoFreeOptions(n, o);
  }
  fclose(fp);
  return ok;
}

// ---------------------------------------------------------------------------
// Connections

struct conn {
  int fd = -1;
  gnutls_session_t tls = nullptr;
  // Bytes received but not yet used. Header lines, IPP data and document data all pass through it,
  // so a read that runs past one request keeps the start of the next for the following round.
  std::string rbuf;
  // Set on end of stream, error or timeout and never cleared, so later fill calls fail at once.
  // Bytes already in rbuf can still be used.
  bool closed = false;

  // Sends the TLS close notice without waiting for the peer's, then closes the descriptor. The
  // order matters because the notice still has to go out through fd.
  ~conn()
  {
    if (tls) {
      gnutls_bye(tls, GNUTLS_SHUT_WR);
      gnutls_deinit(tls);
    }
    if (fd >= 0)
      close(fd);
  }

  // Appends one read's worth of data to rbuf, waiting up to timeout_ms. Returns false when nothing
  // more will come; a timeout counts as that, so an idle keep-alive connection ends after 30
  // seconds.
  bool fill(int timeout_ms = 30000)
  {
    if (closed)
      return false;
    // GnuTLS may hold decrypted bytes that it has already taken from the socket. Polling then
    // could wait out the full timeout although data is at hand, so the wait is skipped while any
    // are pending.
    if (!(tls && gnutls_record_check_pending(tls) > 0)) {
      struct pollfd p{fd, POLLIN, 0};
      int r;
      do {
        r = poll(&p, 1, timeout_ms);
      } while (r < 0 && errno == EINTR);
      if (r <= 0)
        return closed = true, false;
    }
    char buf[65536];
    ssize_t n;
    do {
      n = tls ? gnutls_record_recv(tls, buf, sizeof buf) : recv(fd, buf, sizeof buf, 0);
    } while ((tls && (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED)) || (!tls && n < 0 && errno == EINTR));
    if (n <= 0)
      return closed = true, false;
    rbuf.append(buf, (size_t)n);
    return true;
  }

  // Takes one line off rbuf without its line feed and optional carriage return, reading more as
  // needed. The limit is checked only before another read: once more than limit bytes are buffered
  // with no line feed among them, it gives up. On false, out is unchanged and the bytes stay in
  // rbuf.
  bool line(std::string &out, size_t limit = 65536)
  {
    for (;;) {
      size_t nl = rbuf.find('\n');
      if (nl != std::string::npos) {
        out = rbuf.substr(0, nl);
        if (!out.empty() && out.back() == '\r')
          out.pop_back();
        rbuf.erase(0, nl + 1);
        return true;
      }
      if (rbuf.size() > limit || !fill())
        return false;
    }
  }

  // Loops because a send may take only part of the data. After a TLS retry code the same pointer
  // and length are passed again, as GnuTLS requires. False means the connection can no longer be
  // used for an answer.
  bool send_all(const std::string &data)
  {
    const char *p = data.data();
    size_t left = data.size();
    while (left) {
      ssize_t n = tls ? gnutls_record_send(tls, p, left) : send(fd, p, left, MSG_NOSIGNAL);
      if (tls && (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED))
        continue;
      if (!tls && n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return false;
      p += n;
      left -= (size_t)n;
    }
    return true;
  }
};

// The request body, de-chunked, as a byte source.
struct body_reader {
  conn *c;
  bool chunked;
  // Starts at 0 for a chunked body, which makes the first read parse a chunk header before it
  // returns data.
  long long left;            // bytes left in the body or the current chunk
  bool done = false;
  // The stream broke or the chunk framing was unreadable. read gives -1 once and 0 from then on,
  // so a caller that sees 0 must check this to tell a cut body from a complete one.
  bool bad = false;

  // Returns at most the rest of the current chunk, so a chunk border also ends a read; callers
  // loop until 0. It does not read past the end of the body, which leaves a following request on
  // the same connection in rbuf.
  ssize_t read(unsigned char *buf, size_t len)
  {
    if (done || bad)
      return 0;
    if (chunked && left == 0) {
      std::string l;
      if (!c->line(l))
        return bad = true, -1;
      if (l.empty() && !c->line(l))      // the CRLF after the previous chunk
        return bad = true, -1;
      char *end;
      // The size is hexadecimal and parsing stops at the first other character, so "1a" and
      // "1a;name=x" both give 26 and chunk extensions are ignored. A line without a leading hex
      // digit, or with a negative value, marks the body bad.
      left = strtoll(l.c_str(), &end, 16);
      if (end == l.c_str() || left < 0)
        return bad = true, -1;
      if (left == 0) {
        // Trailers up to the empty line.
        do {
          if (!c->line(l))
            return bad = true, -1;
        } while (!l.empty());
        done = true;
        return 0;
      }
    }
    if (!chunked && left == 0) {
      done = true;
      return 0;
    }
    if (c->rbuf.empty() && !c->fill())
      return bad = true, -1;
    // Three bounds apply: the caller's buffer, what is buffered now, and what remains of the body
    // or chunk. With len 65536, 500 bytes buffered and 200 left, 200 are copied and 300 stay for
    // whatever follows.
    size_t n = std::min({len, c->rbuf.size(), (size_t)left});
    memcpy(buf, c->rbuf.data(), n);
    c->rbuf.erase(0, n);
    left -= (long long)n;
    return (ssize_t)n;
  }

  static ssize_t cb(void *ctx, unsigned char *buf, size_t len)
  {
    return ((body_reader *)ctx)->read(buf, len);
  }

  // Reads and drops the rest of the body; false if the stream broke.
  bool drain()
  {
    unsigned char buf[65536];
    ssize_t n;
    while ((n = read(buf, sizeof buf)) > 0) {
    }
    return !bad;
  }
};

// ---------------------------------------------------------------------------
// Request handling

struct request_ctx {
  ipp_t *req;
  // Starts as a success answer from ippNewResponse. Handlers add attributes to it or call fail;
  // serve encodes, sends and frees it.
  ipp_t *resp;
  std::string resource;
  body_reader *body;
  std::string user;
  // Appended to the encoded IPP message inside the same HTTP body, so Content-Length covers both
  // parts.
  std::string trailing;        // data after the IPP response (a PPD)
  // Set by read_document once it has written a plain HTTP error itself. serve must then send no
  // IPP answer and close the connection.
  bool http_error_sent = false;
  std::unique_lock<std::mutex> *lock = nullptr;   // the state lock, held by the handler
};

// Returns the first value of the first attribute with this name in this group, or null; the text
// belongs to the message. The walk uses the message's own position, which ippFirstAttribute
// resets, so calling this inside another walk over the same message would upset that walk.
static const char *get_str(ipp_t *ipp, const char *name, int group = IPP_TAG_OPERATION)
{
  for (ipp_attribute_t *a = ippFirstAttribute(ipp); a; a = ippNextAttribute(ipp))
    if (ippGetGroupTag(a) == group && ippGetName(a) && !strcmp(ippGetName(a), name))
      return ippGetString(a, 0, nullptr);
  return nullptr;
}

static ipp_attribute_t *get_attr(ipp_t *ipp, const char *name, int group = IPP_TAG_OPERATION)
{
  for (ipp_attribute_t *a = ippFirstAttribute(ipp); a; a = ippNextAttribute(ipp))
    if (ippGetGroupTag(a) == group && ippGetName(a) && !strcmp(ippGetName(a), name))
      return a;
  return nullptr;
}

// Records the failure in the response and nothing more. The handler still has to return, and serve
// sends the message as usual.
static void fail(request_ctx &c, int status, const std::string &message)
{
  ippSetStatusCode(c.resp, status);
  ippAddString(c.resp, IPP_TAG_OPERATION, IPP_TAG_TEXT, "status-message", nullptr, message.c_str());
}

// A '%' without two hex digits after it is copied as it stands: "Big%20One" becomes "Big One",
// while "50%" stays "50%".
static std::string percent_decode(const std::string &s)
{
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%' && i + 2 < s.size() && isxdigit((unsigned char)s[i + 1]) && isxdigit((unsigned char)s[i + 2])) {
      out += (char)strtol(s.substr(i + 1, 2).c_str(), nullptr, 16);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The path of an ipp/ipps URI (the host is not looked at).
static std::string uri_path(const char *uri)
{
  if (!uri)
    return "";
  std::string u = uri;
  size_t s = u.find("://");
  if (s == std::string::npos)
    return "";
  size_t p = u.find('/', s + 3);
  return p == std::string::npos ? "/" : u.substr(p);
}

// Target printer from printer-uri: "" with *all = true for "/printers/".
static printer *target_printer(request_ctx &c, bool *all, const char *attr = "printer-uri",
                               int group = IPP_TAG_OPERATION)
{
  if (all)
    *all = false;
  const char *uri = get_str(c.req, attr, group);
  if (!uri) {
    fail(c, IPP_STATUS_ERROR_BAD_REQUEST, std::string("Missing ") + attr + ".");
    return nullptr;
  }
  std::string path = uri_path(uri);
  std::string name;
  if (path.compare(0, 10, "/printers/") == 0)
    name = percent_decode(path.substr(10));
  else if (path.compare(0, 9, "/classes/") == 0)
    name = percent_decode(path.substr(9));
  else {
    fail(c, IPP_STATUS_ERROR_BAD_REQUEST, std::string("Bad ") + attr + " \"" + uri + "\".");
    return nullptr;
  }
  if (name.empty()) {
    if (all) {
      *all = true;
      return nullptr;
    }
    fail(c, IPP_STATUS_ERROR_BAD_REQUEST, std::string("Bad ") + attr + " \"" + uri + "\".");
    return nullptr;
  }
  printer *p = find_printer(name);
  if (!p)
    fail(c, IPP_STATUS_ERROR_NOT_FOUND, "The printer or class \"" + name + "\" does not exist.");
  return p;
}

// The job of a job-uri, or of printer-uri + job-id (job-id 0: the
// printer's current job, the one processing or else the oldest waiting).
static job *target_job(request_ctx &c)
{
  const char *juri = get_str(c.req, "job-uri");
  int id = 0;
  printer *p = nullptr;
  if (juri) {
    std::string path = uri_path(juri);
    if (path.compare(0, 6, "/jobs/") != 0 || path.size() == 6) {
      fail(c, IPP_STATUS_ERROR_BAD_REQUEST, std::string("Bad job-uri \"") + juri + "\".");
      return nullptr;
    }
    // Skips the six characters of "/jobs/", so "/jobs/12" gives 12. Text that is not a number
    // gives 0, which here is looked up as an ordinary id, not taken as the current job.
    id = atoi(path.c_str() + 6);
  } else {
    ipp_attribute_t *a = get_attr(c.req, "job-id");
    if (!a || ippGetValueTag(a) != IPP_TAG_INTEGER) {
      fail(c, IPP_STATUS_ERROR_BAD_REQUEST, "Missing job-uri or job-id.");
      return nullptr;
    }
    id = ippGetInteger(a, 0);
    bool all;
    p = target_printer(c, &all);
    if (!p && !all)
      return nullptr;
    if (id == 0) {
      job *best = nullptr;
      // The map runs in id order, so the first active job kept in best is the oldest, and a
      // processing job further on still wins by returning at once. With 4 pending, 5 held and 6
      // processing the answer is 6; without 6 it is 4.
      for (auto &[jid, j] : jobs) {
        if (!job_active(j) || (p && strcasecmp(j.printer.c_str(), p->name.c_str())))
          continue;
        if (j.state == IPP_JSTATE_PROCESSING)
          return &j;
        if (!best)
          best = &j;
      }
      if (!best)
        fail(c, IPP_STATUS_ERROR_NOT_FOUND,
             p ? "No active jobs on " + p->name + "." : std::string("No active jobs."));
      return best;
    }
  }
  auto it = jobs.find(id);
  // When the request named a printer, the job must also belong to it. Otherwise the answer is the
  // same as for an unknown id.
  if (it == jobs.end() || (p && strcasecmp(it->second.printer.c_str(), p->name.c_str()))) {
    fail(c, IPP_STATUS_ERROR_NOT_FOUND, "Job #" + std::to_string(id) + " does not exist.");
    return nullptr;
  }
  return &it->second;
}

static void add_job_attrs(request_ctx &c, const job &j)
{
  ippAddInteger(c.resp, IPP_TAG_JOB, IPP_TAG_INTEGER, "job-id", j.id);
  ippAddString(c.resp, IPP_TAG_JOB, IPP_TAG_URI, "job-uri", nullptr,
               ("ipp://localhost/jobs/" + std::to_string(j.id)).c_str());
  char uri[1024];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0, "/printers/%s",
                   j.printer.c_str());
  ippAddString(c.resp, IPP_TAG_JOB, IPP_TAG_URI, "job-printer-uri", nullptr, uri);
  ippAddString(c.resp, IPP_TAG_JOB, IPP_TAG_NAME, "job-name", nullptr, j.name.c_str());
  ippAddString(c.resp, IPP_TAG_JOB, IPP_TAG_NAME, "job-originating-user-name", nullptr, j.user.c_str());
  ippAddInteger(c.resp, IPP_TAG_JOB, IPP_TAG_ENUM, "job-state", j.state);
  ippAddString(c.resp, IPP_TAG_JOB, IPP_TAG_KEYWORD, "job-state-reasons", nullptr,
               j.state == IPP_JSTATE_HELD ? "job-hold-until-specified" : "none");
}

// A request without requested-attributes wants everything, and so does one that lists "all". Names
// are compared exactly.
static bool wanted(ipp_attribute_t *req_attrs, const char *name)
{
  if (!req_attrs)
    return true;
  for (int i = 0; i < ippGetCount(req_attrs); i++) {
    const char *s = ippGetString(req_attrs, i, nullptr);
    if (s && (!strcmp(s, name) || !strcmp(s, "all")))
      return true;
  }
  return false;
}

// Sends the requested attributes in a fixed order, whatever order the client listed them in.
// Callers that send several printers put a separator between two calls, since nothing here marks
// where one printer ends.
static void add_printer_attrs(request_ctx &c, const printer &p, ipp_attribute_t *req_attrs)
{
  ipp_t *r = c.resp;
  auto want = [&](const char *n) { return wanted(req_attrs, n); };
  char uri[1024];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0,
                   p.is_class ? "/classes/%s" : "/printers/%s", p.name.c_str());
  if (want("printer-name"))
    ippAddString(r, IPP_TAG_PRINTER, p.name_language.empty() ? IPP_TAG_NAME : IPP_TAG_NAMELANG, "printer-name",
                 p.name_language.empty() ? nullptr : p.name_language.c_str(), p.name.c_str());
  if (want("printer-uri-supported"))
    ippAddString(r, IPP_TAG_PRINTER, IPP_TAG_URI, "printer-uri-supported", nullptr, uri);
  if (want("device-uri"))
    ippAddString(r, IPP_TAG_PRINTER, IPP_TAG_URI, "device-uri", nullptr, p.device_uri.c_str());
  if (want("printer-info"))
    ippAddString(r, IPP_TAG_PRINTER, IPP_TAG_TEXT, "printer-info", nullptr, p.info.c_str());
  if (want("printer-location"))
    ippAddString(r, IPP_TAG_PRINTER, IPP_TAG_TEXT, "printer-location", nullptr, p.location.c_str());
  if (want("printer-make-and-model"))
    ippAddString(r, IPP_TAG_PRINTER, IPP_TAG_TEXT, "printer-make-and-model", nullptr, p.make_model.c_str());
  if (want("printer-state"))
    ippAddInteger(r, IPP_TAG_PRINTER, IPP_TAG_ENUM, "printer-state", p.state);
  if (want("printer-state-message"))
    ippAddString(r, IPP_TAG_PRINTER, IPP_TAG_TEXT, "printer-state-message", nullptr, p.state_message.c_str());
  if (want("printer-is-accepting-jobs"))
    ippAddBoolean(r, IPP_TAG_PRINTER, "printer-is-accepting-jobs", p.accepting);
  if (want("queued-job-count"))
    ippAddInteger(r, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "queued-job-count", queued_count(p.name));
  if (want("printer-is-default"))
    ippAddBoolean(r, IPP_TAG_PRINTER, "printer-is-default", !strcasecmp(p.name.c_str(), default_printer.c_str()));
  if (p.is_class && want("member-names")) {
    std::vector<const char *> m;
    for (const auto &s : p.members)
      m.push_back(s.c_str());
    if (!m.empty())
      ippAddStrings(r, IPP_TAG_PRINTER, IPP_TAG_NAME, "member-names", (int)m.size(), nullptr, m.data());
  }
  for (const auto &[k, v] : p.defaults) {
    if (!want(k.c_str()))
      continue;
    // The configuration holds plain text, so the value's look decides its IPP type. At most nine
    // digits count as an integer, which keeps it within an int: "999999999" goes out as a number,
    // but a ten-digit value goes out as a keyword.
    bool digits = !v.empty() && v.find_first_not_of("0123456789") == std::string::npos && v.size() < 10;
    if (digits)
      ippAddInteger(r, IPP_TAG_PRINTER, IPP_TAG_INTEGER, k.c_str(), atoi(v.c_str()));
    else if (v == "true" || v == "false")
      ippAddBoolean(r, IPP_TAG_PRINTER, k.c_str(), v == "true");
    else
      ippAddString(r, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, k.c_str(), nullptr, v.c_str());
  }
}

// Reads the document that follows the request, with the state unlocked so
// that a slow sender holds up no one else. Returns the job afterwards, or
// NULL after an HTTP error, a cut body or when the job went meanwhile.
static job *read_document(request_ctx &c, job &j, conn &cn)
{
  std::string path;
  FILE *out = nullptr;
  int id = j.id;
  // The number is taken while the lock is still held, so two clients sending to the same job at
  // once get different numbers and different files.
  int docno = ++j.documents;
  if (!docdir.empty()) {
    path = docdir + "/job-" + std::to_string(id) + "-" + std::to_string(docno);
    out = fopen(path.c_str(), "wb");
  }
  // From here to the relock other requests may change or purge the job, so j must not be used
  // again. That is why the id was copied and why the job is looked up afresh afterwards.
  c.lock->unlock();
  unsigned char buf[65536];
  long long total = 0;
  uLong crc = crc32(0, nullptr, 0);
  ssize_t n;
  bool broke = false;
  while ((n = c.body->read(buf, sizeof buf)) > 0) {
    // The piece that would cross the limit is neither counted nor saved. With a limit of 1000 and
    // two reads of 600 bytes, the first passes, the second would make 1200, and the log shows
    // bytes=600 and "cut".
    if (http_fail_after >= 0 && total + n > http_fail_after) {
      broke = true;
      break;
    }
    total += n;
    crc = crc32(crc, buf, (uInt)n);
    if (out)
      fwrite(buf, 1, (size_t)n, out);
  }
  if (out)
    fclose(out);
  c.lock->lock();
  auto it = jobs.find(id);
  // The lookup result is used only with the lock held again. A job purged in the meantime gets no
  // byte count, and the request ends with a "went away" failure unless the body failed first.
  if (it != jobs.end())
    it->second.bytes += total;
  const char *fmt = get_str(c.req, "document-format");
  char line[256];
  snprintf(line, sizeof line, "DOC job=%d n=%d bytes=%lld crc32=%08lx format=%s%s", id, docno,
           total, (unsigned long)crc, fmt ? fmt : "-", broke ? " cut" : "");
  log_line(line);
  if (broke) {
    // Answer with the HTTP error before the body ends, then close.
    std::string resp = "HTTP/1.1 " + std::to_string(http_fail_code) + " " + httpStatus(http_fail_code) +
                       "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    cn.send_all(resp);
    log_line("HTTP " + std::to_string(http_fail_code) + " " + c.resource + " (document cut after " +
             std::to_string(total) + " bytes)");
    c.http_error_sent = true;
    return nullptr;
  }
  if (c.body->bad) {
    fail(c, IPP_STATUS_ERROR_BAD_REQUEST, "The document data was cut short.");
    return nullptr;
  }
  if (it == jobs.end()) {
    fail(c, IPP_STATUS_ERROR_GONE, "Job #" + std::to_string(id) + " went away.");
    return nullptr;
  }
  return &it->second;
}

static bool bool_attr(request_ctx &c, const char *name)
{
  ipp_attribute_t *a = get_attr(c.req, name);
  return a && ippGetValueTag(a) == IPP_TAG_BOOLEAN && ippGetBoolean(a, 0);
}

// Creates the job under the next id and returns a pointer to the copy in the map, or null after a
// failure if the printer refuses jobs. A refused request uses up no id.
static job *new_job(request_ctx &c, printer *p)
{
  if (!p->accepting) {
    fail(c, IPP_STATUS_ERROR_NOT_ACCEPTING_JOBS, "The printer \"" + p->name + "\" is not accepting jobs.");
    return nullptr;
  }
  job j;
  j.id = next_job_id++;
  j.printer = p->name;
  j.user = c.user;
  const char *name = get_str(c.req, "job-name");
  j.name = name ? name : "Untitled";
  const char *hold = get_str(c.req, "job-hold-until", IPP_TAG_JOB);
  // Held if the printer is holding new jobs or the job asks for any job-hold-until other than
  // "no-hold". A job's own "no-hold" does not override the printer.
  j.state = p->holding || (hold && strcmp(hold, "no-hold")) ? IPP_JSTATE_HELD : IPP_JSTATE_PENDING;
  jobs[j.id] = j;
  log_line("JOB " + std::to_string(j.id) + " " + j.printer + " created");
  return &jobs[j.id];
}

using handler = std::function<void(request_ctx &, conn &)>;

static void op_create_job(request_ctx &c, conn &)
{
  printer *p = target_printer(c, nullptr);
  if (!p)
    return;
  job *j = new_job(c, p);
  if (j)
    add_job_attrs(c, *j);
}

static void op_print_job(request_ctx &c, conn &cn)
{
  printer *p = target_printer(c, nullptr);
  if (!p)
    return;
  job *j = new_job(c, p);
  if (!j)
    return;
  // The pointer is replaced by the result because read_document gives up the lock on the way, and
  // the job may be gone by then. Null means that the failure has already been recorded or
  // answered.
  if ((j = read_document(c, *j, cn)))
    add_job_attrs(c, *j);
}

static void op_send_document(request_ctx &c, conn &cn)
{
  job *j = target_job(c);
  if (!j)
    return;
  if (!job_active(*j)) {
    fail(c, IPP_STATUS_ERROR_NOT_POSSIBLE, "Job #" + std::to_string(j->id) + " is finished.");
    return;
  }
  if ((j = read_document(c, *j, cn)))
    add_job_attrs(c, *j);
}

static void op_cancel_job(request_ctx &c, conn &)
{
  job *j = target_job(c);
  if (!j)
    return;
  // Cancelling a finished job is an error, unless the request also asks for a purge, which removes
  // the job from the map.
  if (!job_active(*j) && !bool_attr(c, "purge-jobs")) {
    fail(c, IPP_STATUS_ERROR_NOT_POSSIBLE, "Job #" + std::to_string(j->id) + " is already finished.");
    return;
  }
  set_job_state(*j, IPP_JSTATE_CANCELED);
  if (bool_attr(c, "purge-jobs")) {
    // Logged before the erase, because j points into the map and is invalid afterwards.
    log_line("JOB " + std::to_string(j->id) + " " + j->printer + " purged");
    jobs.erase(j->id);
  }
}

// Cancel-Jobs, Cancel-My-Jobs and Purge-Jobs, for one printer or all.
static void op_cancel_jobs(request_ctx &c, conn &)
{
  bool all;
  printer *p = target_printer(c, &all);
  if (!p && !all)
    return;
  int op = ippGetOperation(c.req);
  // The operation code and the request's boolean attributes are two ways to ask for the same
  // thing, and either is enough.
  bool mine = op == IPP_OP_CANCEL_MY_JOBS || bool_attr(c, "my-jobs");
  bool purge = op == IPP_OP_PURGE_JOBS || bool_attr(c, "purge-jobs");
  // Ids are collected first and erased after the loop, since erasing the current map entry would
  // invalidate the iterator of the range loop.
  std::vector<int> gone;
  for (auto &[id, j] : jobs) {
    if (p && strcasecmp(j.printer.c_str(), p->name.c_str()))
      continue;
    if (mine && j.user != c.user)
      continue;
    if (job_active(j))
      set_job_state(j, IPP_JSTATE_CANCELED);
    if (purge)
      gone.push_back(id);
  }
  for (int id : gone) {
    log_line("JOB " + std::to_string(id) + " " + jobs[id].printer + " purged");
    jobs.erase(id);
  }
}

static void op_get_jobs(request_ctx &c, conn &)
{
  bool all;
  printer *p = target_printer(c, &all);
  if (!p && !all)
    return;
  const char *which = get_str(c.req, "which-jobs");
  std::string w = which ? which : "not-completed";
  bool mine = bool_attr(c, "my-jobs");
  bool first = true;
  for (auto &[id, j] : jobs) {
    if (p && strcasecmp(j.printer.c_str(), p->name.c_str()))
      continue;
    if (mine && j.user != c.user)
      continue;
    // Only these two words filter; any other which-jobs value lists active and finished jobs
    // alike.
    if ((w == "not-completed" && !job_active(j)) || (w == "completed" && job_active(j)))
      continue;
    // The separator goes before each job but the first, so the answer neither starts nor ends with
    // one and an empty list stays empty.
    if (!first)
      ippAddSeparator(c.resp);
    first = false;
    add_job_attrs(c, j);
  }
}

static void op_get_job_attributes(request_ctx &c, conn &)
{
  job *j = target_job(c);
  if (j)
    add_job_attrs(c, *j);
}

static void op_get_printer_attributes(request_ctx &c, conn &)
{
  printer *p = target_printer(c, nullptr);
  if (p)
    add_printer_attrs(c, *p, get_attr(c.req, "requested-attributes"));
}

static void op_get_default(request_ctx &c, conn &)
{
  printer *p = default_printer.empty() ? nullptr : find_printer(default_printer);
  if (!p) {
    fail(c, IPP_STATUS_ERROR_NOT_FOUND, "No default destination.");
    return;
  }
  add_printer_attrs(c, *p, get_attr(c.req, "requested-attributes"));
}

static void list_printers(request_ctx &c, bool classes_only)
{
  ipp_attribute_t *ra = get_attr(c.req, "requested-attributes");
  bool first = true;
  for (const auto &p : printers) {
    if (classes_only && !p.is_class)
      continue;
    if (!first)
      ippAddSeparator(c.resp);
    first = false;
    add_printer_attrs(c, p, ra);
  }
}

static void op_get_printers(request_ctx &c, conn &) { list_printers(c, false); }
static void op_get_classes(request_ctx &c, conn &) { list_printers(c, true); }

// The message is accepted in the operation group or, failing that, in the printer group. A request
// without one leaves the old message standing, even when the printer's state changes.
static void set_state_message(request_ctx &c, printer &p)
{
  const char *m = get_str(c.req, "printer-state-message");
  if (!m)
    m = get_str(c.req, "printer-state-message", IPP_TAG_PRINTER);
  if (m)
    p.state_message = m;
}

// One handler for six operations: the code picks which field to change, then the shared tail takes
// over the message and logs the resulting state. Releasing held jobs also turns the printer's held
// jobs into pending ones, each with its own log line ahead of the PRINTER line.
static void op_printer_state(request_ctx &c, conn &)
{
  printer *p = target_printer(c, nullptr);
  if (!p)
    return;
  switch (ippGetOperation(c.req)) {
    case IPP_OP_PAUSE_PRINTER: p->state = IPP_PSTATE_STOPPED; break;
    case IPP_OP_RESUME_PRINTER: p->state = IPP_PSTATE_IDLE; break;
    case LUMO_OP_ACCEPT_JOBS: p->accepting = true; break;
    case LUMO_OP_REJECT_JOBS: p->accepting = false; break;
    case IPP_OP_HOLD_NEW_JOBS: p->holding = true; break;
    case IPP_OP_RELEASE_HELD_NEW_JOBS:
      p->holding = false;
      for (auto &[id, j] : jobs)
        if (j.state == IPP_JSTATE_HELD && !strcasecmp(j.printer.c_str(), p->name.c_str()))
          set_job_state(j, IPP_JSTATE_PENDING);
      break;
  }
  set_state_message(c, *p);
  log_line("PRINTER " + p->name + " state=" + std::to_string(p->state) + " accepting=" +
           (p->accepting ? "yes" : "no") + " holding=" + (p->holding ? "yes" : "no") + " message=" +
           escape_controls(p->state_message));
}

static void op_move_job(request_ctx &c, conn &)
{
  // The destination comes from the job group, unlike the source, which is named in the operation
  // group. It is resolved first, so a bad destination moves nothing.
  printer *to = target_printer(c, nullptr, "job-printer-uri", IPP_TAG_JOB);
  if (!to)
    return;
  if (get_str(c.req, "job-uri")) {
    job *j = target_job(c);
    if (!j)
      return;
    j->printer = to->name;
    log_line("JOB " + std::to_string(j->id) + " " + j->printer + " moved");
    return;
  }
  printer *from = target_printer(c, nullptr);
  if (!from)
    return;
  // Without a job-uri, the active jobs of the source printer all move, and finished ones keep
  // their old printer name.
  for (auto &[id, j] : jobs)
    if (job_active(j) && !strcasecmp(j.printer.c_str(), from->name.c_str())) {
      j.printer = to->name;
      log_line("JOB " + std::to_string(id) + " " + j.printer + " moved");
    }
}

static std::vector<std::string> list_attr(request_ctx &c, const char *name)
{
  std::vector<std::string> out;
  ipp_attribute_t *a = get_attr(c.req, name);
  for (int i = 0; a && i < ippGetCount(a); i++)
    if (ippGetString(a, i, nullptr))
      out.push_back(ippGetString(a, i, nullptr));
  return out;
}

static bool scheme_allowed(const std::string &uri, const std::vector<std::string> &inc,
                           const std::vector<std::string> &exc)
{
  std::string scheme = uri.substr(0, uri.find(':'));
  auto has = [&](const std::vector<std::string> &v) {
    for (const auto &s : v)
      if (s == scheme)
        return true;
    return false;
  };
  return (inc.empty() || has(inc)) && !has(exc);
}

static void op_get_devices(request_ctx &c, conn &)
{
  auto inc = list_attr(c, "include-schemes"), exc = list_attr(c, "exclude-schemes");
  bool first = true;
  for (const auto &d : devices) {
    if (!scheme_allowed(d.get("device-uri"), inc, exc))
      continue;
    if (!first)
      ippAddSeparator(c.resp);
    first = false;
    for (const char *n : {"device-class", "device-id", "device-info", "device-make-and-model",
                          "device-uri", "device-location"})
      ippAddString(c.resp, IPP_TAG_PRINTER,
                   !strcmp(n, "device-uri") ? IPP_TAG_URI : !strcmp(n, "device-class") ? IPP_TAG_KEYWORD : IPP_TAG_TEXT,
                   n, nullptr, d.get(n).c_str());
  }
}

static void op_get_ppds(request_ctx &c, conn &)
{
  auto inc = list_attr(c, "include-schemes"), exc = list_attr(c, "exclude-schemes");
  const char *lang = get_str(c.req, "ppd-language");
  const char *mm = get_str(c.req, "ppd-make-and-model");
  const char *id = get_str(c.req, "ppd-device-id");
  const char *product = get_str(c.req, "ppd-product");
  bool first = true;
  for (const auto &d : drivers) {
    std::string name = d.get("ppd-name");
    // A driver name without a colon counts as having the scheme "file", so include-schemes=file
    // picks up plain names.
    if (!scheme_allowed(name.find(':') == std::string::npos ? "file:" : name, inc, exc))
      continue;
    // The filters the client sent must all match. Make and model matches as a part of the text in
    // any case, while language, device id and product must be equal.
    if ((lang && d.get("ppd-natural-language") != lang) ||
        (mm && strcasestr(d.get("ppd-make-and-model").c_str(), mm) == nullptr) ||
        (id && d.get("ppd-device-id") != id) || (product && d.get("ppd-product") != product))
      continue;
    if (!first)
      ippAddSeparator(c.resp);
    first = false;
    // A driver entry without one of these attributes sends none (a broken
    // driver database entry).
    if (d.has("ppd-name"))
      ippAddString(c.resp, IPP_TAG_PRINTER, IPP_TAG_NAME, "ppd-name", nullptr, name.c_str());
    if (d.has("ppd-natural-language"))
      ippAddString(c.resp, IPP_TAG_PRINTER, IPP_TAG_LANGUAGE, "ppd-natural-language", nullptr,
                   d.get("ppd-natural-language").c_str());
    if (d.has("ppd-make-and-model"))
      ippAddString(c.resp, IPP_TAG_PRINTER, IPP_TAG_TEXT, "ppd-make-and-model", nullptr,
                   d.get("ppd-make-and-model").c_str());
    if (!d.get("ppd-device-id").empty())
      ippAddString(c.resp, IPP_TAG_PRINTER, IPP_TAG_TEXT, "ppd-device-id", nullptr, d.get("ppd-device-id").c_str());
  }
}

static void op_get_ppd(request_ctx &c, conn &)
{
  printer *p = target_printer(c, nullptr);
  if (!p)
    return;
  FILE *fp = p->ppd.empty() ? nullptr : fopen(p->ppd.c_str(), "rb");
  if (!fp) {
    fail(c, IPP_STATUS_ERROR_NOT_FOUND, "The printer \"" + p->name + "\" has no PPD file.");
    return;
  }
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, fp)) > 0)
    c.trailing.append(buf, n);
  fclose(fp);
}

static void op_get_settings(request_ctx &c, conn &)
{
  for (const auto &[k, v] : settings)
    ippAddString(c.resp, IPP_TAG_PRINTER, IPP_TAG_TEXT, k.c_str(), nullptr, v.c_str());
}

static void op_set_settings(request_ctx &c, conn &)
{
  // Walks the request with its own position, so nothing in this loop may call get_str or get_attr
  // on the same message.
  for (ipp_attribute_t *a = ippFirstAttribute(c.req); a; a = ippNextAttribute(c.req)) {
    if (ippGetGroupTag(a) != IPP_TAG_PRINTER || !ippGetName(a))
      continue;
    const char *v = ippGetString(a, 0, nullptr);
    std::string name = ippGetName(a);
    // Directive names are not case-sensitive: "port" is "Port".
    bool found = false;
    for (auto &s : settings)
      if (!strcasecmp(s.first.c_str(), name.c_str())) {
        s.second = v ? v : "";
        found = true;
      }
    if (!found)
      settings.push_back({name, v ? v : ""});
    log_line("SETTING " + escape_controls(name) + "=" + escape_controls(v ? v : ""));
  }
}

// The operation table: code -> handler. New operations go here.
static const std::map<int, handler> operations = {
    {IPP_OP_PRINT_JOB, op_print_job},
    {IPP_OP_CREATE_JOB, op_create_job},
    {IPP_OP_SEND_DOCUMENT, op_send_document},
    {IPP_OP_CANCEL_JOB, op_cancel_job},
    {IPP_OP_GET_JOB_ATTRIBUTES, op_get_job_attributes},
    {IPP_OP_GET_JOBS, op_get_jobs},
    {IPP_OP_GET_PRINTER_ATTRIBUTES, op_get_printer_attributes},
    {IPP_OP_PAUSE_PRINTER, op_printer_state},
    {IPP_OP_RESUME_PRINTER, op_printer_state},
    {IPP_OP_PURGE_JOBS, op_cancel_jobs},
    {IPP_OP_HOLD_NEW_JOBS, op_printer_state},
    {IPP_OP_RELEASE_HELD_NEW_JOBS, op_printer_state},
    {IPP_OP_CANCEL_JOBS, op_cancel_jobs},
    {IPP_OP_CANCEL_MY_JOBS, op_cancel_jobs},
    {LUMO_OP_GET_DEFAULT, op_get_default},
    {LUMO_OP_GET_PRINTERS, op_get_printers},
    {LUMO_OP_GET_CLASSES, op_get_classes},
    {LUMO_OP_ACCEPT_JOBS, op_printer_state},
    {LUMO_OP_REJECT_JOBS, op_printer_state},
    {LUMO_OP_GET_DEVICES, op_get_devices},
    {LUMO_OP_GET_PPDS, op_get_ppds},
    {LUMO_OP_MOVE_JOB, op_move_job},
    {LUMO_OP_GET_PPD, op_get_ppd},
    {LUMO_OP_GET_SERVER_SETTINGS, op_get_settings},
    {LUMO_OP_SET_SERVER_SETTINGS, op_set_settings},
};

// One request as a log line: "REQ <op> <resource> <version> @group name:tag=v,v ... -> <status>".
static std::string describe(ipp_t *req, const std::string &resource)
{
  int minor;
  int major = ippGetVersion(req, &minor);
  std::string s = "REQ " + std::string(ippOpString(ippGetOperation(req))) + " " + resource + " " +
                  std::to_string(major) + "." + std::to_string(minor);
  int group = -1;
  for (ipp_attribute_t *a = ippFirstAttribute(req); a; a = ippNextAttribute(req)) {
    if (ippGetGroupTag(a) != group) {
      group = ippGetGroupTag(a);
      s += std::string(" @") + ippTagString(group);
    }
    if (!ippGetName(a))
      continue;
    // The first call passes no buffer and only measures the text; the string gets one byte more
    // for the closing NUL, which the resize then removes again.
    int len = ippAttributeString(a, nullptr, 0);
    std::string v((size_t)len + 1, '\0');
    ippAttributeString(a, &v[0], v.size());
    v.resize((size_t)len);
    s += std::string(" ") + ippGetName(a) + ":" + ippTagString(ippGetValueTag(a)) + "=" + escape_controls(v);
  }
  return s;
}

static bool valid_resource(const std::string &r)
{
  return r == "/" || r == "/admin" || r.compare(0, 7, "/admin/") == 0 || r == "/jobs" ||
         r.compare(0, 6, "/jobs/") == 0 || r.compare(0, 10, "/printers/") == 0 ||
         r.compare(0, 9, "/classes/") == 0;
}

static bool send_http(conn &cn, int code, const std::string &type, const std::string &body, bool close_after)
{
  std::string h = "HTTP/1.1 " + std::to_string(code) + " " + httpStatus(code) + "\r\n";
  if (!type.empty())
    h += "Content-Type: " + type + "\r\n";
  h += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  h += close_after ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
  h += "\r\n";
  return cn.send_all(h + body);
}

// Gives the client a moment to read an early answer before the socket goes.
static void linger_close(conn &cn, int pause_ms = 0)
{
  shutdown(cn.fd, SHUT_WR);
  // A pause lets a client that keeps sending run into the full socket.
  if (pause_ms)
    usleep((useconds_t)pause_ms * 1000);
  for (int i = 0; i < 50; i++) {
    cn.rbuf.clear();
    if (!cn.fill(100))
      break;
  }
}

// Runs one connection from handshake to close on its own thread. Each round reads the HTTP header,
// parses the IPP part of the body, applies faults or the handler under the state lock, and sends
// the answer without it. It loops only while keep-alive holds and the body was consumed to its
// end.
static void serve(std::unique_ptr<conn> cn)
{
  // The handshake happens on this thread rather than in the accept loop, so a slow client does not
  // hold up new connections. Non-fatal results are simply tried again.
  if (cn->tls) {
    int r;
    do {
      r = gnutls_handshake(cn->tls);
    } while (r < 0 && !gnutls_error_is_fatal(r));
    if (r < 0) {
      std::lock_guard<std::mutex> g(state_lock);
      log_line(std::string("TLS handshake failed: ") + gnutls_strerror(r));
      return;
    }
  }
  for (;;) {
    std::string line;
    if (!cn->line(line))
      return;
    if (line.empty())
      continue;
    char method[16], target[4096], version[16];
    if (sscanf(line.c_str(), "%15s %4095s %15s", method, target, version) != 3) {
      send_http(*cn, 400, "", "", true);
      return;
    }
    long long length = -1;
    // HTTP/1.0 connections close by default and later ones persist. A Connection header then
    // decides by itself, so "keep-alive" keeps even an HTTP/1.0 connection open.
    bool chunked = false, close_after = !strcmp(version, "HTTP/1.0"), expect = false;
    std::string ctype;
    for (;;) {
      if (!cn->line(line))
        return;
      if (line.empty())
        break;
      size_t colon = line.find(':');
      if (colon == std::string::npos)
        continue;
      std::string k = line.substr(0, colon), v = line.substr(colon + 1);
      v.erase(0, v.find_first_not_of(" \t"));
      if (!strcasecmp(k.c_str(), "Content-Length"))
        length = atoll(v.c_str());
      else if (!strcasecmp(k.c_str(), "Transfer-Encoding"))
        chunked = !strcasecmp(v.c_str(), "chunked");
      else if (!strcasecmp(k.c_str(), "Connection"))
        close_after = !strcasecmp(v.c_str(), "close");
      else if (!strcasecmp(k.c_str(), "Content-Type"))
        ctype = v;
      else if (!strcasecmp(k.c_str(), "Expect"))
        expect = !strcasecmp(v.c_str(), "100-continue");
    }
    std::string resource = target;
    body_reader body{cn.get(), chunked, chunked ? 0 : (length > 0 ? length : 0)};
    int http_code = 0;
    // The first failed check picks the status: method, then resource, then content type, then
    // missing length. Comparing 15 characters lets parameters follow, as in "application/ipp;
    // charset=utf-8".
    if (strcmp(method, "POST"))
      http_code = 405;
    else if (!valid_resource(resource))
      http_code = 404;
    else if (strncasecmp(ctype.c_str(), "application/ipp", 15))
      http_code = 400;
    else if (!chunked && length < 0)
      http_code = 411;
    if (http_code) {
      std::lock_guard<std::mutex> g(state_lock);
      log_line("HTTP " + std::to_string(http_code) + " " + method + " " + resource);
      send_http(*cn, http_code, "", "", true);
      linger_close(*cn);
      return;
    }
    // Sent only after the header checks, so a client that waits for it does not send a document to
    // a request that is already refused.
    if (expect && !cn->send_all("HTTP/1.1 100 Continue\r\n\r\n"))
      return;
    // Reads up to the end-of-attributes tag and no further, so that read_document finds the
    // document at the start of what remains. The message part may take at most 1 << 20 = 1048576
    // bytes. No lock is held yet, so a slow sender delays only itself.
    ipp_t *req = ippReadIO(&body, body_reader::cb, (size_t)1 << 20);
    std::unique_lock<std::mutex> g(state_lock);
    if (!req) {
      log_line("REQ malformed " + resource);
      ipp_t *resp = ippNew();
      ippSetStatusCode(resp, IPP_STATUS_ERROR_BAD_REQUEST);
      ippAddString(resp, IPP_TAG_OPERATION, IPP_TAG_CHARSET, "attributes-charset", nullptr, "utf-8");
      ippAddString(resp, IPP_TAG_OPERATION, IPP_TAG_LANGUAGE, "attributes-natural-language", nullptr, "en");
      ippAddString(resp, IPP_TAG_OPERATION, IPP_TAG_TEXT, "status-message", nullptr, "Bad IPP message.");
      std::string out(ippLength(resp), '\0');
      ippEncode(resp, (unsigned char *)&out[0], out.size());
      ippDelete(resp);
      g.unlock();
      // A malformed message still gets HTTP 200 with an IPP error inside. The connection closes
      // because the rest of the body is not read as a message.
      send_http(*cn, 200, "application/ipp", out, true);
      linger_close(*cn);
      return;
    }
    auto hf = http_fault_ops.find(ippGetOperation(req));
    if (hf != http_fault_ops.end()) {
      log_line(describe(req, resource) + " -> HTTP " + std::to_string(hf->second));
      ippDelete(req);
      g.unlock();
      send_http(*cn, hf->second, "", "", true);
      linger_close(*cn);
      return;
    }
    request_ctx c{req, ippNewResponse(req), resource, &body, "", "", false, &g};
    const char *user = get_str(req, "requesting-user-name");
    c.user = user ? user : "anonymous";
    int op = ippGetOperation(req);
    int minor;
    int major = ippGetVersion(req, &minor);
    // These two calls belong together: the second continues from the position the first one set. A
    // get_str between them would move it, and the order check below would look at the wrong
    // attribute.
    ipp_attribute_t *first = ippFirstAttribute(req);
    ipp_attribute_t *second = ippNextAttribute(req);
    if (major < 1 || major > 2 || (only_ipp11 && major != 1)) {
      fail(c, IPP_STATUS_ERROR_VERSION_NOT_SUPPORTED, "This scheduler speaks IPP/1.1 only.");
      // The response took over the request's version, which is the very one being refused, so it
      // is set to 1.1 here.
      ippSetVersion(c.resp, 1, 1);
    } else if (ippGetRequestId(req) < 1) {
      fail(c, IPP_STATUS_ERROR_BAD_REQUEST, "Bad request-id.");
    } else if (!first || !ippGetName(first) || strcmp(ippGetName(first), "attributes-charset") ||
               ippGetValueTag(first) != IPP_TAG_CHARSET || !second || !ippGetName(second) ||
               strcmp(ippGetName(second), "attributes-natural-language") ||
               ippGetValueTag(second) != IPP_TAG_LANGUAGE) {
      fail(c, IPP_STATUS_ERROR_BAD_REQUEST,
           "The request does not start with attributes-charset and attributes-natural-language.");
    } else {
      const fault *hit = nullptr;
      // The first matching entry wins, and only that one has its count lowered. The order of fault
      // lines in the configuration therefore matters: a general entry above a specific one hides
      // it until its count runs out.
      for (auto &f : faults) {
        if ((f.op >= 0 && f.op != op) || f.times == 0)
          continue;
        if (!f.printer.empty()) {
          const char *puri = get_str(req, "printer-uri");
          std::string path = uri_path(puri);
          // Takes what follows the second slash: "/printers/office" gives "office". This
          // comparison is exact, so the fault must use the client's spelling. A request without
          // printer-uri does not match a fault that names a printer.
          if (percent_decode(path.substr(path.find('/', 1) + 1)) != f.printer)
            continue;
        }
        if (f.times > 0)
          f.times--;
        hit = &f;
        break;
      }
      auto it = operations.find(op);
      if (hit && hit->status > 2) {
        fail(c, hit->status, hit->message.empty() ? ippErrorString(hit->status) : hit->message);
      } else if (it == operations.end()) {
        fail(c, IPP_STATUS_ERROR_OPERATION_NOT_SUPPORTED, "The operation is not supported.");
      } else {
        it->second(c, *cn);
        // A status the handler set itself is kept; the fault's mild status replaces plain success
        // only.
        if (hit && ippGetStatusCode(c.resp) == 0)
          ippSetStatusCode(c.resp, hit->status);
      }
    }
    std::string logl = describe(req, resource);
    if (c.http_error_sent) {
      log_line(logl + " -> HTTP error");
      ippDelete(req);
      ippDelete(c.resp);
      g.unlock();
      linger_close(*cn, 200);
      return;
    }
    log_line(logl + " -> " + ippErrorString(ippGetStatusCode(c.resp)));
    // Whatever the operation did not read of the body is dropped.
    bool in_sync = body.drain();
    std::string out(ippLength(c.resp), '\0');
    ippEncode(c.resp, (unsigned char *)&out[0], out.size());
    out += c.trailing;
    ippDelete(req);
    ippDelete(c.resp);
    g.unlock();
    if (!send_http(*cn, 200, "application/ipp", out, close_after || !in_sync) || close_after || !in_sync)
      return;
  }
}

// ---------------------------------------------------------------------------
// Listening

static int listen_tcp(const std::string &addr, int &port)
{
  std::string host = "127.0.0.1", p = "0";
  // The last colon separates the port, so that an IPv6 address keeps its own: "[::1]:631" splits
  // into "[::1]" and "631", and the brackets come off below. An address without any colon keeps
  // port 0.
  size_t colon = addr.rfind(':');
  if (!addr.empty()) {
    if (colon == std::string::npos)
      host = addr;
    else {
      host = addr.substr(0, colon);
      p = addr.substr(colon + 1);
    }
  }
  if (host.size() > 2 && host.front() == '[')
    host = host.substr(1, host.size() - 2);
  struct addrinfo hints{}, *res;
  hints.ai_socktype = SOCK_STREAM;
  // Only numeric addresses are accepted, so no name lookup takes place; "localhost" is refused as
  // a bad address.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
  if (getaddrinfo(host.c_str(), p.c_str(), &hints, &res) != 0) {
    fprintf(stderr, "lumo-schedd: bad listen address %s\n", addr.c_str());
    return -1;
  }
  int fd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd < 0 || bind(fd, res->ai_addr, res->ai_addrlen) < 0 || listen(fd, 64) < 0) {
    fprintf(stderr, "lumo-schedd: unable to listen on %s: %s\n", addr.c_str(), strerror(errno));
    freeaddrinfo(res);
    return -1;
  }
  freeaddrinfo(res);
  struct sockaddr_storage ss;
  socklen_t sl = sizeof ss;
  // With port 0 the system chooses a free port, and asking the socket is how the caller learns
  // which one.
  getsockname(fd, (struct sockaddr *)&ss, &sl);
  port = ntohs(ss.ss_family == AF_INET6 ? ((struct sockaddr_in6 *)&ss)->sin6_port
                                        : ((struct sockaddr_in *)&ss)->sin_port);
  return fd;
}

static int listen_unix(const std::string &path)
{
  struct sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  // The path and its closing NUL must both fit in sun_path, hence >= and not >.
  if (path.size() >= sizeof sun.sun_path)
    return -1;
  memcpy(sun.sun_path, path.c_str(), path.size() + 1);
  // bind fails if the path exists, and a socket file stays behind after the process ends, so an
  // old one is removed first.
  unlink(path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, (struct sockaddr *)&sun, sizeof sun) < 0 || listen(fd, 64) < 0) {
    fprintf(stderr, "lumo-schedd: unable to listen on %s: %s\n", path.c_str(), strerror(errno));
    return -1;
  }
  return fd;
}

int main(int argc, char **argv)
{
  // A client may close while an answer is being sent. GnuTLS does its own socket writes, without
  // the MSG_NOSIGNAL that send_all uses for plain sockets, and SIGPIPE would otherwise end the
  // whole process.
  signal(SIGPIPE, SIG_IGN);
  static const struct option longopts[] = {
      {"config", required_argument, nullptr, 'c'}, {"log", required_argument, nullptr, 'l'},
      {"listen", required_argument, nullptr, 'L'}, {"port-file", required_argument, nullptr, 'p'},
      {"socket", required_argument, nullptr, 's'}, {"docdir", required_argument, nullptr, 'd'},
      {"tls-cert", required_argument, nullptr, 'C'}, {"tls-key", required_argument, nullptr, 'K'},
      {"drop", no_argument, nullptr, 'D'}, {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0}};
  std::string listen_addr = "127.0.0.1:0", port_file, socket_path, cert, key;
  int ch;
  while ((ch = getopt_long(argc, argv, "c:l:L:p:s:d:h", longopts, nullptr)) != -1) {
    switch (ch) {
      case 'c':
        // The file is loaded as soon as the option is met, so several -c options add up in the
        // order given. Its errors go to standard error, not to the request log.
        if (!load_config(optarg))
          return 1;
        break;
      case 'l':
        logfp = fopen(optarg, "a");
        if (!logfp) {
          fprintf(stderr, "lumo-schedd: %s: %s\n", optarg, strerror(errno));
          return 1;
        }
        break;
      case 'L': listen_addr = optarg; break;
      case 'p': port_file = optarg; break;
      case 's': socket_path = optarg; break;
      case 'd': docdir = optarg; break;
      case 'C': cert = optarg; break;
      case 'K': key = optarg; break;
      case 'D': drop_connections = true; break;
      default:
        fprintf(stderr,
                "Usage: lumo-schedd [-c config] [-l log] [-L host:port] [-p port-file] [-s socket]\n"
                "                   [-d docdir] [--tls-cert file --tls-key file] [--drop]\n");
        return ch == 'h' ? 0 : 1;
    }
  }
  if (!cert.empty()) {
    gnutls_global_init();
    gnutls_certificate_allocate_credentials(&tls_creds);
    int r = gnutls_certificate_set_x509_key_file(tls_creds, cert.c_str(), key.c_str(), GNUTLS_X509_FMT_PEM);
    if (r < 0) {
      fprintf(stderr, "lumo-schedd: unable to load %s / %s: %s\n", cert.c_str(), key.c_str(), gnutls_strerror(r));
      return 1;
    }
  }
  int port = 0;
  std::vector<int> listeners;
  int tcp = listen_tcp(listen_addr, port);
  if (tcp < 0)
    return 1;
  // TCP must stay the first listener: the accept loop treats index 0 as the one that speaks TLS
  // and logs it as "tcp".
  listeners.push_back(tcp);
  if (!socket_path.empty()) {
    int u = listen_unix(socket_path);
    if (u < 0)
      return 1;
    listeners.push_back(u);
  }
  if (!port_file.empty()) {
    // Written under another name and then renamed, so a test that waits for the port file never
    // sees it half written. By this time the sockets are listening, so connecting as soon as the
    // file appears works.
    std::string tmp = port_file + ".tmp";
    FILE *fp = fopen(tmp.c_str(), "w");
    if (!fp || fprintf(fp, "%d\n", port) < 0 || fclose(fp) != 0 || rename(tmp.c_str(), port_file.c_str()) != 0) {
      fprintf(stderr, "lumo-schedd: %s: %s\n", port_file.c_str(), strerror(errno));
      return 1;
    }
  }
  std::vector<struct pollfd> pfds;
  for (int fd : listeners)
    pfds.push_back({fd, POLLIN, 0});
  for (;;) {
    if (poll(pfds.data(), pfds.size(), -1) < 0) {
      if (errno == EINTR)
        continue;
      return 1;
    }
    for (size_t i = 0; i < pfds.size(); i++) {
      if (!(pfds[i].revents & POLLIN))
        continue;
      int fd = accept4(pfds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0)
        continue;
      // The connection is accepted first and then closed, so the client sees a connection that
      // ends at once rather than a refused one. Nothing is logged for it.
      if (drop_connections) {
        close(fd);
        continue;
      }
      {
        static unsigned long connections = 0;
        std::lock_guard<std::mutex> g(state_lock);
        log_line("CONN " + std::to_string(++connections) + (i == 0 ? " tcp" : " unix"));
      }
      auto c = std::make_unique<conn>();
      c->fd = fd;
      // A Unix socket connection stays plain even when a certificate is loaded. The session is
      // only prepared here, with a handshake limit of 10 seconds; serve carries out the handshake.
      if (tls_creds && i == 0) {
        gnutls_init(&c->tls, GNUTLS_SERVER);
        gnutls_set_default_priority(c->tls);
        gnutls_credentials_set(c->tls, GNUTLS_CRD_CERTIFICATE, tls_creds);
        gnutls_transport_set_int(c->tls, fd);
        gnutls_handshake_set_timeout(c->tls, 10000);
      }
      // The thread owns the connection from here on, and the descriptor closes when serve returns.
      // Threads are detached because nothing joins them: the accept loop ends only when poll
      // fails.
      std::thread(serve, std::move(c)).detach();
    }
  }
}
