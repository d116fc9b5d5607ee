// Settings, connections (TCP, Unix socket, TLS), HTTP/1.1 exchange, the
// default connection and the last-error record.
#include "lumo_private.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// One connection to the scheduler. An fd of -1 means that it is closed, but host, port and
// encryption stay, so ensure_open() can open it again for the next request.
struct _http_s {
  int fd = -1;
  gnutls_session_t tls = nullptr;
  std::string host;
  int port = 0;
  int encryption = 0;
  std::string rbuf;          // bytes read but not consumed
  bool streaming = false;    // a chunked request body is open
  bool early = false;        // a response arrived while the body was open
  int early_code = 0;
  std::string early_body;
  bool early_close = false;
  int stream_id = 0;         // request-id and IPP major version of the open body's request
  int stream_major = 0;
  // Transport state of the last read or write.
  bool eof = false;          // the scheduler closed in order (a reset leaves this false)
  size_t received = 0;       // bytes read since the request was sent
  int io_errno = 0;          // error of the last failed TLS push or pull
  bool no_wait = false;      // closing: the TLS layer waits for nothing
  std::string proto_error;   // what was wrong with the last answer (errno EPROTO)
};

// ---------------------------------------------------------------------------
// Last error

static thread_local int last_status = 0;
static thread_local std::string last_message;

void lumo::set_error(int status, const std::string &message)
{
  last_status = status;
  last_message = message;
}

void lumo::set_errno_error(int err)
{
  // An err of 0 is replaced by EIO, since strerror(0) would describe a success.
  set_error(IPP_STATUS_ERROR_SERVICE_UNAVAILABLE, strerror(err ? err : EIO));
}

void lumoSetLastError(int status, const char *message)
{
  lumo::set_error(status, message ? message : "");
}

int lumoLastError(void) { return last_status; }

// The pointer may refer to the stored message, so it is good until the next error is set on this
// thread.
const char *lumoLastErrorString(void)
{
  if (!last_message.empty())
    return last_message.c_str();
  return ippErrorString(last_status);
}

// ---------------------------------------------------------------------------
// Settings

static bool server_set = false;
static std::string server_host;      // host name or socket path
static int server_port = 0;          // 0: not given with the server
static bool server_ipp11 = false;
static int port_override = 0;
static bool user_set = false;
static std::string user_name;
static int encryption_setting = -1;

// "[::1]:8631/version=1.1" gives server_ipp11 true, host "::1" and port 8631. The suffix goes
// first, as it would otherwise hide the port at the end. Null or empty text means localhost.
static void parse_server(const char *s)
{
  std::string v = s ? s : "";
  server_ipp11 = false;
  server_port = 0;
  const std::string suffix = "/version=1.1";
  if (v.size() >= suffix.size() && v.compare(v.size() - suffix.size(), suffix.size(), suffix) == 0) {
    server_ipp11 = true;
    v.erase(v.size() - suffix.size());
  }
  if (v.empty())
    v = "localhost";
  // A leading slash makes the value a socket path, in which a colon is part of the name.
  if (v[0] != '/') {
    size_t colon;
    if (v[0] == '[') {
      size_t close = v.find(']');
      colon = close == std::string::npos ? std::string::npos : v.find(':', close);
    } else {
      colon = v.rfind(':');
      // "::1" has its first colon at 0 and its last at 1; the difference shows an address without
      // brackets, where no part can be read as a port.
      if (colon != std::string::npos && v.find(':') != colon)
        colon = std::string::npos;   // bare IPv6 address
    }
    if (colon != std::string::npos) {
      // A number outside 1 to 65535 is cut off the host but not stored, so ippPort() goes on to
      // its other sources.
      int p = atoi(v.c_str() + colon + 1);
      if (p > 0 && p < 65536)
        server_port = p;
      v.erase(colon);
    }
    // The resolver takes the address without brackets; host_header() puts them back.
    if (v.size() > 2 && v.front() == '[' && v.back() == ']')
      v = v.substr(1, v.size() - 2);
  }
  server_host = v;
}

// LUMO_SERVER is read at the first use and then kept. lumoSetServer() with null or an empty string
// clears the flag, so the variable is read again.
static void load_server()
{
  if (!server_set) {
    parse_server(getenv("LUMO_SERVER"));
    server_set = true;
  }
}

void lumoSetServer(const char *server)
{
  if (server && *server) {
    parse_server(server);
    server_set = true;
  } else {
    server_set = false;
  }
}

const char *lumoServer(void)
{
  load_server();
  return server_host.c_str();
}

bool lumo::server_wants_ipp11()
{
  load_server();
  return server_ipp11;
}

// The port given with the server comes first, then ippSetPort(), then LUMO_PORT, then 631. A
// LUMO_PORT that is no number or out of range counts as not given.
int ippPort(void)
{
  load_server();
  if (server_port)
    return server_port;
  if (port_override)
    return port_override;
  const char *e = getenv("LUMO_PORT");
  int p = e ? atoi(e) : 0;
  return p > 0 && p < 65536 ? p : 631;
}

// A value out of range removes the override instead of storing it.
void ippSetPort(int port) { port_override = port > 0 && port < 65536 ? port : 0; }

void lumoSetUser(const char *user)
{
  user_set = user && *user;
  user_name = user_set ? user : "";
}

const char *lumoUser(void)
{
  // The name is looked up once and kept: LUMO_USER, else the account of the real user id, else
  // "unknown". lumoSetUser() with null or an empty string makes the next call look again.
  if (!user_set) {
    const char *e = getenv("LUMO_USER");
    if (e && *e) {
      user_name = e;
    } else {
      struct passwd *pw = getpwuid(getuid());
      user_name = pw && pw->pw_name ? pw->pw_name : "unknown";
    }
    user_set = true;
  }
  return user_name.c_str();
}

void lumoSetEncryption(int encryption) { encryption_setting = encryption; }

int lumoEncryption(void)
{
  // A negative setting means none was made. LUMO_ENCRYPTION is then read at each call, and a word
  // not listed below gives the same result as an unset variable.
  if (encryption_setting >= 0)
    return encryption_setting;
  const char *e = getenv("LUMO_ENCRYPTION");
  if (e) {
    if (!strcasecmp(e, "never"))
      return HTTP_ENCRYPTION_NEVER;
    if (!strcasecmp(e, "required"))
      return HTTP_ENCRYPTION_REQUIRED;
    if (!strcasecmp(e, "always"))
      return HTTP_ENCRYPTION_ALWAYS;
  }
  return HTTP_ENCRYPTION_IF_REQUESTED;
}

// ---------------------------------------------------------------------------
// Transport

// LUMO_TIMEOUT: the longest any one wait of a request may last: connecting,
// the TLS handshake (as a whole), each wait for room to send more of a
// request or document, each wait for more of the answer.
static int io_timeout_ms()
{
  // Unset, zero, negative or non-numeric values give 300 seconds. The upper limit yields
  // 2,000,000,000 ms, below the int maximum of 2,147,483,647.
  const char *e = getenv("LUMO_TIMEOUT");
  long s = e ? atol(e) : 0;
  if (s <= 0)
    s = 300;
  if (s > 2000000)
    s = 2000000;   // poll()'s milliseconds fit an int
  return (int)(s * 1000);
}

// The monotonic clock keeps deadlines unaffected by changes of the system time.
static long long now_ms()
{
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Waits until fd is ready for events; false with errno ETIMEDOUT after
// timeout_ms. An error or hang-up counts as ready: the next call reports it.
static bool wait_fd(int fd, short events, int timeout_ms)
{
  // A deadline already past gives a negative timeout_ms, which poll() would take as "wait
  // forever"; 0 makes it look once.
  struct pollfd p{fd, events, 0};
  int r;
  do {
    r = poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
  } while (r < 0 && errno == EINTR);
  if (r == 0)
    errno = ETIMEDOUT;
  return r > 0;
}

// The TLS layer's transport: the socket is non-blocking, and each wait is
// bounded by LUMO_TIMEOUT.
static ssize_t tls_push(gnutls_transport_ptr_t p, const void *data, size_t len)
{
  http_t *http = (http_t *)p;
  for (;;) {
    // MSG_NOSIGNAL makes a connection closed by the peer an EPIPE error instead of a SIGPIPE,
    // which would by default end the program.
    ssize_t n = send(http->fd, data, len, MSG_NOSIGNAL);
    if (n >= 0)
      return n;
    if (errno == EINTR)
      continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && !http->no_wait &&
        wait_fd(http->fd, POLLOUT, io_timeout_ms()))
      continue;
    // GnuTLS reports its own error code to the caller, so the errno is kept here. send_all(),
    // fill() and tls_start() read it to tell a timeout from other failures.
    http->io_errno = errno;
    return -1;
  }
}

static ssize_t tls_pull(gnutls_transport_ptr_t p, void *data, size_t len)
{
  http_t *http = (http_t *)p;
  for (;;) {
    ssize_t n = recv(http->fd, data, len, 0);
    if (n >= 0) {
      if (n == 0)
        http->eof = true;
      return n;
    }
    if (errno == EINTR)
      continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && !http->no_wait &&
        wait_fd(http->fd, POLLIN, io_timeout_ms()))
      continue;
    http->io_errno = errno;
    return -1;
  }
}

static int tls_pull_timeout(gnutls_transport_ptr_t p, unsigned int ms)
{
  http_t *http = (http_t *)p;
  // GnuTLS's "no limit" is replaced by LUMO_TIMEOUT. The results are those GnuTLS expects:
  // positive for data, 0 for a timeout, negative for an error.
  int t = ms == GNUTLS_INDEFINITE_TIMEOUT ? io_timeout_ms() : (int)ms;
  if (wait_fd(http->fd, POLLIN, t))
    return 1;
  return errno == ETIMEDOUT ? 0 : -1;
}

static bool tls_start(http_t *http)
{
  // The credentials are shared by all TLS connections and loaded at the first one, so a later
  // change of LUMO_CA_FILE has no effect. If that file cannot be loaded, inited stays false and
  // the next attempt begins again.
  static bool inited = false;
  static gnutls_certificate_credentials_t creds = nullptr;
  if (!inited) {
    if (gnutls_global_init() < 0)
      return false;
    gnutls_certificate_allocate_credentials(&creds);
    gnutls_certificate_set_x509_system_trust(creds);
    const char *ca = getenv("LUMO_CA_FILE");
    if (ca && *ca && gnutls_certificate_set_x509_trust_file(creds, ca, GNUTLS_X509_FMT_PEM) <= 0) {
      lumo::set_error(IPP_STATUS_ERROR_SERVICE_UNAVAILABLE,
                      std::string("Unable to load the CA file ") + ca + ".");
      errno = EPROTO;
      return false;
    }
    inited = true;
  }
  gnutls_session_t s;
  if (gnutls_init(&s, GNUTLS_CLIENT) < 0)
    return false;
  gnutls_set_default_priority(s);
  gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, creds);
  struct in6_addr a6;
  struct in_addr a4;
  // The server name extension carries DNS names, not addresses, so a literal IPv4 or IPv6 host is
  // left out.
  if (inet_pton(AF_INET, http->host.c_str(), &a4) != 1 &&
      inet_pton(AF_INET6, http->host.c_str(), &a6) != 1)
    gnutls_server_name_set(s, GNUTLS_NAME_DNS, http->host.data(), http->host.size());
  // Makes the handshake itself check the certificate against host. A mismatch ends it with
  // GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR, which is put into words below.
  gnutls_session_set_verify_cert(s, http->host.c_str(), 0);
  gnutls_transport_set_ptr(s, (gnutls_transport_ptr_t)http);
  gnutls_transport_set_push_function(s, tls_push);
  gnutls_transport_set_pull_function(s, tls_pull);
  gnutls_transport_set_pull_timeout_function(s, tls_pull_timeout);
  // The whole handshake within LUMO_TIMEOUT.
  int timeout = io_timeout_ms();
  long long deadline = now_ms() + timeout;
  gnutls_handshake_set_timeout(s, (unsigned)timeout);
  http->io_errno = 0;
  int r;
  do {
    r = gnutls_handshake(s);
  } while ((r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED) && now_ms() < deadline);
  if (r < 0) {
    // GnuTLS may report a timeout as a general transport error, so the saved errno and the
    // deadline are consulted too.
    bool timed_out = r == GNUTLS_E_TIMEDOUT || http->io_errno == ETIMEDOUT || now_ms() >= deadline;
    std::string msg = std::string("TLS negotiation with the scheduler failed: ") +
                      (timed_out ? "no answer within LUMO_TIMEOUT (" + std::to_string(timeout / 1000) + " s)"
                                 : std::string(gnutls_strerror(r)));
    if (r == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
      gnutls_datum_t out;
      unsigned status = gnutls_session_get_verify_cert_status(s);
      if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
        msg = std::string("The scheduler's certificate is not trusted: ") + (const char *)out.data;
        gnutls_free(out.data);
      }
    }
    gnutls_deinit(s);
    lumo::set_error(IPP_STATUS_ERROR_SERVICE_UNAVAILABLE, msg);
    // EPROTO tells the callers that a message has been set already, so they do not replace it with
    // the plain text of an errno.
    errno = EPROTO;
    return false;
  }
  http->tls = s;
  return true;
}

// Can be called on a closed connection. The object stays usable, and rbuf is emptied because its
// bytes belong to the old connection. The early fields are left alone; the stream functions clear
// early themselves.
static void close_transport(http_t *http)
{
  if (http->tls) {
    http->no_wait = true;   // a close alert that does not fit now is not waited for
    gnutls_bye(http->tls, GNUTLS_SHUT_WR);
    http->no_wait = false;
    gnutls_deinit(http->tls);
    http->tls = nullptr;
  }
  if (http->fd >= 0)
    close(http->fd);
  http->fd = -1;
  http->rbuf.clear();
  http->streaming = false;
}

static bool set_nonblocking(int fd)
{
  int fl = fcntl(fd, F_GETFL);
  return fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

// Connects fd (non-blocking) to the address within the time left until
// deadline; false with errno set.
static bool connect_within(int fd, const struct sockaddr *addr, socklen_t len, long long deadline)
{
  if (connect(fd, addr, len) == 0)
    return true;
  // On a non-blocking socket EINPROGRESS means that the connect has begun. Any other error is
  // final.
  if (errno != EINPROGRESS)
    return false;
  if (!wait_fd(fd, POLLOUT, (int)(deadline - now_ms())))
    return false;
  // A writable socket shows that the attempt is over, not that it succeeded; SO_ERROR holds the
  // outcome.
  int err = 0;
  socklen_t l = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &l) != 0)
    return false;
  if (err) {
    errno = err;
    return false;
  }
  return true;
}

static bool open_transport(http_t *http)
{
  int fd = -1;
  int err = ECONNREFUSED;
  int timeout = io_timeout_ms();
  long long deadline = now_ms() + timeout;
  if (!http->host.empty() && http->host[0] == '/') {
    struct sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    // The path needs room for its terminator: where sun_path has 108 bytes, as on Linux, at most
    // 107 characters fit.
    if (http->host.size() >= sizeof sun.sun_path) {
      errno = ENAMETOOLONG;
      return false;
    }
    memcpy(sun.sun_path, http->host.c_str(), http->host.size() + 1);
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
      return false;
    // A Unix socket's connect waits (for room in the listener's backlog)
    // at most the send timeout.
    struct timeval tv{timeout / 1000, (timeout % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // The socket is still blocking during connect(), which is what makes the send timeout apply;
    // it turns non-blocking afterwards, as the rest of the transport expects. A wait that ran out
    // shows up as EAGAIN and is reported as ETIMEDOUT.
    if (connect(fd, (struct sockaddr *)&sun, sizeof sun) < 0 || !set_nonblocking(fd)) {
      err = errno == EAGAIN || errno == EINPROGRESS ? ETIMEDOUT : errno;
      close(fd);
      errno = err;
      return false;
    }
  } else {
    struct addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = AF_UNSPEC;
    char port[16];
    snprintf(port, sizeof port, "%d", http->port);
    int g = getaddrinfo(http->host.c_str(), port, &hints, &res);
    if (g != 0) {
      // Just EAI_SYSTEM leaves its reason in errno; other resolver failures have codes of their
      // own and become EHOSTUNREACH.
      errno = g == EAI_SYSTEM ? errno : EHOSTUNREACH;
      return false;
    }
    // Tries the addresses in the resolver's order, all within one deadline. If, say, the IPv6
    // address is refused, the IPv4 one gets the time that is left. When none works, the error of
    // the last attempt is reported.
    for (struct addrinfo *ai = res; ai; ai = ai->ai_next) {
      fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
      if (fd < 0) {
        err = errno;
        continue;
      }
      if (connect_within(fd, ai->ai_addr, ai->ai_addrlen, deadline))
        break;
      err = errno;
      close(fd);
      fd = -1;
      if (err == ETIMEDOUT)
        break;   // LUMO_TIMEOUT bounds the connect as a whole
    }
    freeaddrinfo(res);
    if (fd < 0) {
      errno = err;
      return false;
    }
    int one = 1;
    // Small writes, such as the closing chunk of a document, go out at once instead of waiting for
    // earlier data to be acknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  http->fd = fd;
  // Other encryption settings leave the connection in plain text.
  if (http->encryption == HTTP_ENCRYPTION_REQUIRED || http->encryption == HTTP_ENCRYPTION_ALWAYS) {
    if (!tls_start(http)) {
      // The errno from tls_start() is saved across close(), since callers test it for EPROTO. No
      // TLS session is left to end here, as tls_start() stores one only on success.
      err = errno;
      close(fd);
      http->fd = -1;
      errno = err;
      return false;
    }
  }
  return true;
}

// Sends all of data; each wait for room is bounded by LUMO_TIMEOUT.
static bool send_all(http_t *http, const char *data, size_t len)
{
  while (len) {
    ssize_t n;
    if (http->tls) {
      // Cleared first so that a failure without a transport error is not explained by an older
      // one. After an interrupted send the loop repeats the call with the same data, as GnuTLS
      // requires.
      http->io_errno = 0;
      n = gnutls_record_send(http->tls, data, len);
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED)
        continue;
      if (n < 0) {
        errno = http->io_errno ? http->io_errno : EPIPE;
        return false;
      }
    } else {
      n = send(http->fd, data, len, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!wait_fd(http->fd, POLLOUT, io_timeout_ms()))
          return false;
        continue;
      }
      if (n < 0)
        return false;
    }
    data += n;
    len -= (size_t)n;
  }
  return true;
}

// Reads more bytes into rbuf; false at end of stream, on error or timeout.
// An orderly close sets http->eof (errno ECONNRESET all the same).
static bool fill(http_t *http, int timeout_ms)
{
  if (http->fd < 0)
    return false;
  char buf[16384];
  ssize_t n;
  for (;;) {
    // GnuTLS may hold decrypted bytes that have already left the socket. Polling then could wait
    // for data that is already here.
    if (!(http->tls && gnutls_record_check_pending(http->tls) > 0) &&
        !wait_fd(http->fd, POLLIN, timeout_ms))
      return false;
    if (http->tls) {
      http->io_errno = 0;
      n = gnutls_record_recv(http->tls, buf, sizeof buf);
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED)
        continue;
      // The peer closed without a TLS close alert. This is handled as an orderly end, like a plain
      // recv() of 0.
      if (n == GNUTLS_E_PREMATURE_TERMINATION)
        n = 0, http->eof = true;
      if (n < 0) {
        errno = http->io_errno ? http->io_errno : ECONNRESET;
        return false;
      }
    } else {
      n = recv(http->fd, buf, sizeof buf, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
        continue;
      if (n < 0)
        return false;
    }
    break;
  }
  if (n == 0) {
    http->eof = true;
    errno = ECONNRESET;
    return false;
  }
  // do_request() uses this count to tell whether any byte of an answer arrived before a failure.
  http->received += (size_t)n;
  http->rbuf.append(buf, (size_t)n);
  return true;
}

static bool read_line(http_t *http, std::string &line, int timeout_ms)
{
  for (;;) {
    size_t nl = http->rbuf.find('\n');
    // Takes one line out of rbuf and leaves the rest for later calls. The line may end in CRLF or
    // a bare LF, and neither is part of the result.
    if (nl != std::string::npos) {
      line = http->rbuf.substr(0, nl);
      if (!line.empty() && line.back() == '\r')
        line.pop_back();
      http->rbuf.erase(0, nl + 1);
      return true;
    }
    // Over 65536 bytes without a line end are given up, so that rbuf cannot grow without limit.
    if (http->rbuf.size() > 65536) {
      errno = EPROTO;
      return false;
    }
    if (!fill(http, timeout_ms))
      return false;
  }
}

// Appends to out, which lets read_response() join chunks by repeated calls. Bytes beyond n stay in
// rbuf. The limit on n is the caller's task.
static bool read_exact(http_t *http, std::string &out, size_t n, int timeout_ms)
{
  while (http->rbuf.size() < n)
    if (!fill(http, timeout_ms))
      return false;
  out.append(http->rbuf, 0, n);
  http->rbuf.erase(0, n);
  return true;
}

// 64 MiB, or 67,108,864 bytes, for the body of one answer.
static const size_t max_response = (size_t)64 << 20;
static const size_t max_head = 65536;       // status lines and header fields of one answer
static const int max_interim = 8;           // interim (1xx) answers before the final one

// A protocol error of the answer: errno EPROTO, the text for the user.
static int proto_fail(http_t *http, const char *what)
{
  // Returns -1 so that read_response() can pass it on directly; set_read_error() later picks up
  // the text.
  http->proto_error = what;
  errno = EPROTO;
  return -1;
}

// Reads one HTTP response (skipping interim 1xx ones, at most max_interim).
// Returns the code, or -1 on a transport error. Sets *close_after when the
// server closes.
static int read_response(http_t *http, std::string &body, bool &close_after, int timeout_ms)
{
  http->proto_error.clear();
  size_t head = 0;
  int interim = 0;
  for (;;) {
    std::string line;
    if (!read_line(http, line, timeout_ms))
      return -1;
    // The 2 stands for the line end, so empty lines count as well and a stream of them cannot keep
    // the loop going. The sum runs on over interim answers.
    head += line.size() + 2;
    if (head > max_head)
      return proto_fail(http, "The scheduler's answer has too long a header.");
    if (line.empty())
      continue;   // stray line end between messages
    if (line.compare(0, 5, "HTTP/") != 0)
      return proto_fail(http, "The scheduler's answer is not HTTP.");
    bool http10 = line.compare(0, 8, "HTTP/1.0") == 0;
    size_t sp = line.find(' ');
    // "HTTP/1.1 200 OK" has its first blank at 8, and atoi() stops after 200. A status line
    // without a blank gives 0, which finish_response() treats as a failure.
    int code = sp == std::string::npos ? 0 : atoi(line.c_str() + sp + 1);
    long long length = -1;
    bool chunked = false;
    // HTTP/1.0 closes unless a Connection field says keep-alive, while HTTP/1.1 stays open unless
    // it says close. Other values of the field change nothing.
    close_after = http10;
    for (;;) {
      if (!read_line(http, line, timeout_ms))
        return -1;
      head += line.size() + 2;
      if (head > max_head)
        return proto_fail(http, "The scheduler's answer has too long a header.");
      if (line.empty())
        break;
      size_t colon = line.find(':');
      if (colon == std::string::npos)
        continue;
      std::string name = line.substr(0, colon);
      std::string value = lumo::trim(line.substr(colon + 1));
      if (!strcasecmp(name.c_str(), "Content-Length"))
        length = atoll(value.c_str());
      else if (!strcasecmp(name.c_str(), "Transfer-Encoding") && !strcasecmp(value.c_str(), "chunked"))
        chunked = true;
      else if (!strcasecmp(name.c_str(), "Connection"))
        close_after = !strcasecmp(value.c_str(), "close") ? true
                      : !strcasecmp(value.c_str(), "keep-alive") ? false
                                                                 : close_after;
    }
    if (code >= 100 && code < 200) {
      // Eight interim answers are skipped and the ninth is an error. Each starts the outer loop
      // again with fresh length and chunked values.
      if (++interim > max_interim)
        return proto_fail(http, "The scheduler sent interim answers (1xx) without end.");
      continue;
    }
    body.clear();
    // Chunked coding takes precedence over a Content-Length sent along with it, as HTTP/1.1
    // demands.
    if (chunked) {
      for (;;) {
        if (!read_line(http, line, timeout_ms))
          return -1;
        // The size is hexadecimal and strtoull() stops at the first other character, so a chunk
        // extension is ignored: "1a;x=1" gives 26.
        unsigned long long n = strtoull(line.c_str(), nullptr, 16);
        // n is tested by itself first, because a huge value could wrap around in the sum.
        if (n > max_response || body.size() + n > max_response) {
          errno = EMSGSIZE;
          return -1;
        }
        // The last chunk is followed by optional trailer fields and an empty line. They are read
        // away so that the next answer on this connection starts at the right byte.
        if (n == 0) {
          size_t trailer = 0;
          do {
            if (!read_line(http, line, timeout_ms))
              return -1;
            if ((trailer += line.size() + 2) > max_head)
              return proto_fail(http, "The scheduler's answer has too long a trailer.");
          } while (!line.empty());
          break;
        }
        // The read_line() call takes the line end that follows the data of each chunk.
        if (!read_exact(http, body, (size_t)n, timeout_ms) || !read_line(http, line, timeout_ms))
          return -1;
      }
    } else if (length >= 0) {
      if ((unsigned long long)length > max_response) {
        errno = EMSGSIZE;
        return -1;
      }
      if (!read_exact(http, body, (size_t)length, timeout_ms))
        return -1;
    } else if (close_after || http10) {
      // Neither length nor chunks: the body runs until the connection closes, beginning with what
      // rbuf already holds behind the header. On a connection that stays open, such an answer has
      // an empty body.
      while (fill(http, timeout_ms))
        if (http->rbuf.size() > max_response) {
          errno = EMSGSIZE;
          return -1;
        }
      body = http->rbuf;
      http->rbuf.clear();
    }
    return code;
  }
}

// A socket path is no valid Host value, so "localhost" stands in for it. An IPv6 address gets
// brackets to set it apart from the port: "::1" and 631 give "[::1]:631".
static std::string host_header(http_t *http)
{
  if (!http->host.empty() && http->host[0] == '/')
    return "localhost";
  std::string h = http->host.find(':') != std::string::npos ? "[" + http->host + "]" : http->host;
  return h + ":" + std::to_string(http->port);
}

static std::string request_head(http_t *http, const char *resource, const char *length_header)
{
  std::string h = "POST ";
  h += resource && *resource ? resource : "/";
  h += " HTTP/1.1\r\nHost: " + host_header(http) +
       "\r\nContent-Type: application/ipp\r\nUser-Agent: lumo/2.0 IPP/2.0\r\n";
  // Either the Content-Length or the Transfer-Encoding field, passed without a line end; the two
  // line ends after it also close the header.
  h += length_header;
  h += "\r\n\r\n";
  return h;
}

// Whether a kept-alive connection was closed by the peer (or has stray data).
static bool peer_went_away(http_t *http)
{
  if (http->fd < 0)
    return true;
  if (!http->rbuf.empty())
    return true;
  struct pollfd p{http->fd, POLLIN, 0};
  // No request is outstanding, so anything readable is either the close or bytes nobody asked for.
  // Both make the connection unfit for another request.
  return poll(&p, 1, 0) > 0;
}

// Replaces an idle connection that has gone stale before a request is written to it, and opens one
// if there is none. On failure errno comes from open_transport(), with EPROTO meaning that the
// message is set.
static bool ensure_open(http_t *http)
{
  if (http->fd >= 0 && !http->streaming && peer_went_away(http))
    close_transport(http);
  if (http->fd >= 0)
    return true;
  return open_transport(http);
}

static int http_to_ipp_status(int code)
{
  switch (code) {
    case 400: return IPP_STATUS_ERROR_BAD_REQUEST;
    case 401: return IPP_STATUS_ERROR_NOT_AUTHENTICATED;
    case 403: return IPP_STATUS_ERROR_FORBIDDEN;
    case 404: return IPP_STATUS_ERROR_NOT_FOUND;
    case 413: return IPP_STATUS_ERROR_REQUEST_ENTITY;
    default: return IPP_STATUS_ERROR_SERVICE_UNAVAILABLE;
  }
}

static thread_local std::string response_data;

const std::string &lumo::last_response_data() { return response_data; }

// Turns a complete HTTP response to the request with request-id id and IPP
// major version major into the IPP response and the last error. An answer
// with another request-id is not the answer to this request (RFC 8010
// section 3.1.1); one in another major version than the request's is out of
// protocol (RFC 8011 section 4.1.8) unless it refuses the version.
static ipp_t *finish_response(int code, const std::string &body, int id, int major)
{
  // Cleared before any check, so a failed request does not leave the data of an earlier one
  // behind.
  response_data.clear();
  if (code != 200) {
    lumo::set_error(http_to_ipp_status(code),
                    std::string("HTTP ") + std::to_string(code) + " " + httpStatus(code));
    return nullptr;
  }
  // Receives the length of the IPP message; what follows it in the body becomes response_data.
  size_t used = 0;
  ipp_t *resp = ippDecode((const unsigned char *)body.data(), body.size(), &used);
  if (!resp) {
    lumo::set_error(IPP_STATUS_ERROR_INTERNAL, "Unable to read the scheduler's response.");
    return nullptr;
  }
  int rminor;
  int rmajor = ippGetVersion(resp, &rminor);
  bool refused = ippGetStatusCode(resp) == IPP_STATUS_ERROR_VERSION_NOT_SUPPORTED;
  // A 2.x request answered in 1.1 is refused here, unless the status is version-not-supported.
  // That answer is passed on so that the caller can see the status and choose another version.
  if (rmajor < 1 || rmajor > 2 || (rmajor != major && !refused)) {
    lumo::set_error(IPP_STATUS_ERROR_INTERNAL,
                    "The scheduler answered in IPP version " + std::to_string(rmajor) + "." +
                        std::to_string(rminor) + " a request of version " + std::to_string(major) + ".x.");
    ippDelete(resp);
    return nullptr;
  }
  if (ippGetRequestId(resp) != id) {
    lumo::set_error(IPP_STATUS_ERROR_INTERNAL,
                    "The scheduler's answer has request-id " + std::to_string(ippGetRequestId(resp)) +
                        ", not " + std::to_string(id) + ".");
    ippDelete(resp);
    return nullptr;
  }
  response_data = body.substr(used);
  ipp_attribute_t *msg = ippFindAttribute(resp, "status-message", 0);
  const char *text = msg ? ippGetString(msg, 0, nullptr) : nullptr;
  // An IPP error status still returns the response, so callers check the status themselves.
  // Without a status-message the text stays empty, and lumoLastErrorString() falls back on the
  // name of the status.
  lumo::set_error(ippGetStatusCode(resp), text ? text : "");
  return resp;
}

// ---------------------------------------------------------------------------
// Connections

http_t *httpConnectEncrypt(const char *host, int port, int encryption)
{
  // Connects at once, unlike the default connection, which is opened by its first request. The
  // caller releases the result with httpClose().
  http_t *http = new _http_s;
  http->host = host && *host ? host : "localhost";
  http->port = port > 0 ? port : 631;
  http->encryption = encryption;
  if (!open_transport(http)) {
    int err = errno;
    // With EPROTO the TLS code has left a more exact message, which is kept.
    if (lumoLastError() == 0 || err != EPROTO)
      lumo::set_errno_error(err);
    delete http;
    // Set again because the calls in between may have changed it.
    errno = err;
    return nullptr;
  }
  return http;
}

int httpEncryption(http_t *http, int encryption)
{
  if (!http)
    return -1;
  bool want = encryption == HTTP_ENCRYPTION_REQUIRED || encryption == HTTP_ENCRYPTION_ALWAYS;
  http->encryption = encryption;
  // Plain or encrypted as wanted already: the new setting is stored for later reconnects and the
  // connection is left alone.
  if (want == (http->tls != nullptr))
    return 0;
  // TLS starts with the connection, so switch by reconnecting.
  close_transport(http);
  if (!open_transport(http)) {
    lumo::set_errno_error(errno);
    return -1;
  }
  return 0;
}

void httpClose(http_t *http)
{
  if (!http)
    return;
  close_transport(http);
  delete http;
}

char *httpGetHostname(http_t *http, char *buf, int len)
{
  if (!buf || len <= 0)
    return nullptr;
  // The name is that of the local machine, whatever connection is passed. It is shortened to fit
  // buf, with the terminator included.
  char name[256];
  if (gethostname(name, sizeof name) != 0)
    snprintf(name, sizeof name, "localhost");
  name[sizeof name - 1] = 0;
  snprintf(buf, (size_t)len, "%s", name);
  return buf;
}

const char *httpStatus(int code)
{
  switch (code) {
    case -1: return "Connection failed";
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 417: return "Expectation Failed";
    case 426: return "Upgrade Required";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
  }
  return "Unknown";
}

static bool unreserved(unsigned char c)
{
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '_' || c == '~';
}

int httpAssembleURIf(int encoding, char *uri, int urilen, const char *scheme,
                     const char *username, const char *host, int port, const char *resourcef, ...)
{
  if (!uri || urilen < 1 || !scheme || !resourcef)
    return HTTP_URI_BAD_ARGUMENTS;
  va_list ap;
  va_start(ap, resourcef);
  // The first vsnprintf() uses up its argument list, so the second pass, which writes the text,
  // needs this copy.
  va_list ap2;
  va_copy(ap2, ap);
  int n = vsnprintf(nullptr, 0, resourcef, ap);
  va_end(ap);
  // Sized by the measuring pass. The terminator written by the second pass falls on the one that
  // std::string keeps behind its characters.
  std::string resource((size_t)(n > 0 ? n : 0), '\0');
  if (n > 0)
    vsnprintf(&resource[0], (size_t)n + 1, resourcef, ap2);
  va_end(ap2);

  std::string out = std::string(scheme) + ":";
  if (host) {
    out += "//";
    if (username && *username) {
      for (unsigned char c : std::string(username)) {
        if (unreserved(c) || (!(encoding & HTTP_URI_CODING_ALL) && c != '@' && c != '/')) {
          out += (char)c;
        } else {
          char hex[4];
          snprintf(hex, sizeof hex, "%%%02X", c);
          out += hex;
        }
      }
      out += '@';
    }
    // A colon in host can only belong to an IPv6 address, because the port is a separate argument;
    // such a host gets brackets.
    out += strchr(host, ':') ? std::string("[") + host + "]" : std::string(host);
    if (port > 0)
      out += ":" + std::to_string(port);
  }
  for (unsigned char c : resource) {
    // With HTTP_URI_CODING_ALL everything but unreserved characters and the slash is escaped, so
    // "My Printer" becomes "My%20Printer". A percent sign is escaped in both modes. The unsigned
    // type keeps bytes from 0x80 up at two hex digits.
    if (!(encoding & HTTP_URI_CODING_ALL) ? (c > ' ' && c < 0x7f && c != '%') : (unreserved(c) || c == '/')) {
      out += (char)c;
    } else {
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  // The text must be shorter than urilen to leave room for the terminator. On overflow uri is
  // emptied, so no shortened address can be used by mistake.
  if (out.size() >= (size_t)urilen) {
    uri[0] = 0;
    return HTTP_URI_OVERFLOW;
  }
  memcpy(uri, out.c_str(), out.size() + 1);
  return HTTP_URI_OK;
}

bool lumo::printer_uri(const char *name, std::string &out)
{
  char uri[1024];   // uri(MAX): 1023 octets (RFC 8011 section 5.1.6)
  if (httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0,
                       "/printers/%s", name ? name : "") != HTTP_URI_OK) {
    // Never another resource in its place: "/printers/" would address every printer.
    out.clear();
    lumo::set_error(IPP_STATUS_ERROR_REQUEST_VALUE,
                    std::string("The destination name \"") + (name ? name : "") +
                        "\" is too long for a printer URI (at most 1023 octets).");
    return false;
  }
  out = uri;
  return true;
}

std::string lumo::trim(const std::string &s)
{
  size_t b = s.find_first_not_of(" \t\r\n");
  // Text of nothing but blanks has no first character to keep, and the early return keeps npos out
  // of substr().
  if (b == std::string::npos)
    return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// ---------------------------------------------------------------------------
// The default connection: follows the server, port and encryption settings.

static http_t *default_http = nullptr;

static http_t *get_default()
{
  const char *host = lumoServer();
  int port = ippPort();
  int enc = lumoEncryption();
  // Any changed setting closes the old connection, so pointers to the default connection must not
  // be kept across a change. The new object holds just the settings; ensure_open() connects it.
  if (default_http && (default_http->host != host || default_http->port != port ||
                       default_http->encryption != enc)) {
    httpClose(default_http);
    default_http = nullptr;
  }
  if (!default_http) {
    default_http = new _http_s;
    default_http->host = host;
    default_http->port = port;
    default_http->encryption = enc;
  }
  return default_http;
}

static http_t *resolve(http_t *http) { return http ? http : get_default(); }

// ---------------------------------------------------------------------------
// Requests

// Operations that only read: sending one twice changes nothing.
static bool read_only(int op)
{
  // do_request() sends these again after an orderly close, so an operation may be listed only if
  // running it twice does no harm. Those not listed count as acting.
  switch (op) {
    case IPP_OP_VALIDATE_JOB:
    case IPP_OP_GET_JOB_ATTRIBUTES:
    case IPP_OP_GET_JOBS:
    case IPP_OP_GET_PRINTER_ATTRIBUTES:
    case LUMO_OP_GET_DEFAULT:
    case LUMO_OP_GET_PRINTERS:
    case LUMO_OP_GET_CLASSES:
    case LUMO_OP_GET_DEVICES:
    case LUMO_OP_GET_PPDS:
    case LUMO_OP_GET_PPD:
    case LUMO_OP_GET_SERVER_SETTINGS:
      return true;
  }
  return false;
}

// The last error for a failed read of an answer.
static void set_read_error(http_t *http, int err)
{
  if (err == EPROTO && !http->proto_error.empty())
    lumo::set_error(IPP_STATUS_ERROR_INTERNAL, http->proto_error);
  else
    lumo::set_errno_error(err);
}

// Encodes request (and frees it); false with the error set.
static bool encode_request(ipp_t *request, std::string &body, int &id, int &major)
{
  // Both values are needed later to match the answer, and must be read before the request is
  // freed.
  id = ippGetRequestId(request);
  major = ippGetVersion(request, nullptr);
  size_t len = ippLength(request);
  body.resize(len);
  bool ok = len && ippEncode(request, (unsigned char *)&body[0], len) >= 0;
  ippDelete(request);
  if (!ok)
    lumo::set_error(IPP_STATUS_ERROR_INTERNAL, "Unable to encode the request.");
  return ok;
}

// Takes over request and frees it on every path. The caller owns the response, and null means
// failure with the last error set. A null http stands for the default connection.
ipp_t *lumo::do_request(http_t *http, ipp_t *request, const char *resource)
{
  if (!request)
    return nullptr;   // it could not be built; whoever tried has set the error
  http = resolve(http);
  int op = ippGetOperation(request);
  int id, major;
  std::string body;
  // Comes before the streaming check so that the request is freed in that case as well.
  if (!encode_request(request, body, id, major))
    return nullptr;
  if (http->streaming) {
    lumo::set_error(IPP_STATUS_ERROR_INTERNAL, "A document is still being sent.");
    return nullptr;
  }
  std::string msg = request_head(http, resource, ("Content-Length: " + std::to_string(body.size())).c_str());
  msg += body;
  // A request goes a second time only on a fresh connection after a
  // kept-alive one failed in a way that shows the scheduler cannot have
  // carried it out: the request could not be sent whole, or the scheduler
  // reset the connection with it unread (a reset, no byte of an answer).
  // After an orderly close the scheduler may have read it and acted, so
  // only operations that merely read go again (RFC 9110 section 9.2.2).
  for (int attempt = 0; attempt < 2; attempt++) {
    bool reused = http->fd >= 0;
    if (!ensure_open(http)) {
      // A message set by the TLS code is kept; any other failure is described by its errno.
      if (errno != EPROTO || lumoLastError() == 0)
        lumo::set_errno_error(errno);
      return nullptr;
    }
    if (!send_all(http, msg.data(), msg.size())) {
      int err = errno;
      close_transport(http);
      // A timeout is not tried again, as it has already used up the time the user allowed.
      if (reused && attempt == 0 && err != ETIMEDOUT)
        continue;
      lumo::set_errno_error(err);
      return nullptr;
    }
    std::string resp_body;
    bool close_after = false;
    // Both describe this exchange alone, so they start afresh before the answer is read.
    http->eof = false;
    http->received = http->rbuf.size();
    int code = read_response(http, resp_body, close_after, io_timeout_ms());
    if (code < 0) {
      int err = errno;
      bool nothing = http->received == 0;
      // A reset gives ECONNRESET with eof still false, whereas an orderly close sets eof and gives
      // the same errno.
      bool reset = err == ECONNRESET && !http->eof;
      close_transport(http);
      // If a kept-alive connection closes in order without a byte of answer, a Get-Jobs request is
      // sent again, but an operation missing from read_only() fails instead. After a reset both go
      // again. The second attempt is the last.
      if (reused && attempt == 0 && nothing && (reset || (read_only(op) && err == ECONNRESET)))
        continue;
      set_read_error(http, err);
      return nullptr;
    }
    if (close_after)
      close_transport(http);
    ipp_t *resp = finish_response(code, resp_body, id, major);
    if (!resp && code == 200)
      close_transport(http);   // an answer that is not ours: this connection is out of step
    return resp;
  }
  lumo::set_errno_error(ECONNRESET);
  return nullptr;
}

ipp_t *lumoDoRequest(http_t *http, ipp_t *request, const char *resource)
{
  if (!request) {
    lumo::set_error(IPP_STATUS_ERROR_INTERNAL, "No request.");
    return nullptr;
  }
  return lumo::do_request(http, request, resource);
}

// ---------------------------------------------------------------------------
// Streamed documents: Send-Document with a chunked body.

static bool check_early(http_t *http)
{
  // An answer is read once; later calls find early set and return without touching the connection.
  if (http->early)
    return true;
  if (http->fd < 0)
    return false;
  struct pollfd p{http->fd, POLLIN, 0};
  // Looks without waiting at the three places where an answer may be: rbuf, the TLS layer and the
  // socket.
  if (http->rbuf.empty() && !(http->tls && gnutls_record_check_pending(http->tls) > 0) &&
      poll(&p, 1, 0) <= 0)
    return false;
  bool close_after = false;
  // Something has arrived, so each wait for the rest is held to 5 seconds, or to LUMO_TIMEOUT if
  // that is shorter. A failed read is recorded too, as code -1.
  int code = read_response(http, http->early_body, close_after, std::min(5000, io_timeout_ms()));
  http->early = true;
  http->early_code = code;
  http->early_close = true;   // the body was cut short: this connection is done
  return true;
}

// Opens a request whose document follows in pieces: lumoWriteRequestData() sends those, and
// lumo_finish_stream() or lumo_abort_stream() must end it. Takes over request.
// HTTP_STATUS_CONTINUE means that data may follow.
int lumo_start_stream(http_t *http, ipp_t *request, const char *resource)
{
  if (!request)
    return HTTP_STATUS_ERROR;   // the error is set
  http = resolve(http);
  http->early = false;
  http->early_body.clear();
  std::string body;
  if (!encode_request(request, body, http->stream_id, http->stream_major))
    return HTTP_STATUS_ERROR;
  if (http->streaming) {
    lumo::set_error(IPP_STATUS_ERROR_INTERNAL, "A document is still being sent.");
    return HTTP_STATUS_ERROR;
  }
  if (!ensure_open(http)) {
    if (errno != EPROTO || lumoLastError() == 0)
      lumo::set_errno_error(errno);
    return HTTP_STATUS_ERROR;
  }
  std::string msg = request_head(http, resource, "Transfer-Encoding: chunked");
  char hex[32];
  snprintf(hex, sizeof hex, "%zx\r\n", body.size());
  // The encoded IPP request forms the first chunk; a request of 26 bytes is preceded by "1a" and a
  // line end. The document goes in the chunks after it.
  msg += hex + body + "\r\n";
  if (!send_all(http, msg.data(), msg.size())) {
    int err = errno;
    close_transport(http);
    lumo::set_errno_error(err);
    return HTTP_STATUS_ERROR;
  }
  // From here on do_request() refuses this connection, since another request would land in the
  // middle of the body.
  http->streaming = true;
  return HTTP_STATUS_CONTINUE;
}

int lumoWriteRequestData(http_t *http, const char *buffer, size_t length)
{
  http = resolve(http);
  // No body is open. If an answer cut it short, its code is given again.
  if (!http->streaming || http->fd < 0)
    return http->early ? (http->early_code > 0 ? http->early_code : HTTP_STATUS_ERROR)
                       : HTTP_STATUS_ERROR;
  // The scheduler has answered already, so the piece is not sent. A result other than
  // HTTP_STATUS_CONTINUE tells the caller to stop.
  if (check_early(http))
    return http->early_code > 0 ? http->early_code : HTTP_STATUS_ERROR;
  // A chunk of length 0 would mark the end of the body, so an empty write sends nothing.
  if (!length)
    return HTTP_STATUS_CONTINUE;
  char hex[32];
  int h = snprintf(hex, sizeof hex, "%zx\r\n", length);
  std::string msg;
  // Size line, data and closing line end are sent together: 4096 bytes are preceded by "1000". The
  // 2 is for the line end behind the data.
  msg.reserve((size_t)h + length + 2);
  msg.append(hex, (size_t)h);
  msg.append(buffer, length);
  msg += "\r\n";
  if (!send_all(http, msg.data(), msg.size())) {
    int err = errno;
    // The scheduler may have answered before it stopped reading.
    if (err != ETIMEDOUT && check_early(http) && http->early_code > 0)
      return http->early_code;
    lumo::set_errno_error(err);
    // Recorded like an answer without a code, so later writes fail at once and
    // lumo_finish_stream() closes the connection instead of sending the last chunk.
    http->early = true;
    http->early_code = HTTP_STATUS_ERROR;
    return HTTP_STATUS_ERROR;
  }
  return HTTP_STATUS_CONTINUE;
}

// Ends the body and returns the scheduler's answer, which the caller owns, or null with the last
// error set. A body that could not be completed costs the connection.
ipp_t *lumo_finish_stream(http_t *http)
{
  http = resolve(http);
  if (!http->streaming) {
    lumo::set_error(IPP_STATUS_ERROR_INTERNAL, "No document is being sent.");
    return nullptr;
  }
  ipp_t *resp = nullptr;
  if (!http->early) {
    if (!send_all(http, "0\r\n\r\n", 5)) {
      int err = errno;
      // The scheduler may have answered and stopped reading. If so, check_early() has set early
      // and the branch below uses that answer.
      if (err == ETIMEDOUT || !check_early(http)) {
        close_transport(http);
        lumo::set_errno_error(err);
        return nullptr;
      }
    }
  }
  if (http->early) {
    int code = http->early_code;
    std::string body = http->early_body;
    // The body was not brought to its end, so the connection cannot carry another request.
    close_transport(http);
    http->early = false;
    if (code < 0) {
      // A failed write has recorded its own error, which is kept; a generic one is set just when
      // the last error still shows success.
      if (lumoLastError() <= 2)
        set_read_error(http, ECONNRESET);
      return nullptr;
    }
    return finish_response(code, body, http->stream_id, http->stream_major);
  }
  std::string body;
  bool close_after = false;
  int code = read_response(http, body, close_after, io_timeout_ms());
  // The body is complete whatever became of the answer, so the connection is released for other
  // requests.
  http->streaming = false;
  if (code < 0) {
    int err = errno;
    close_transport(http);
    set_read_error(http, err);
    return nullptr;
  }
  if (close_after)
    close_transport(http);
  resp = finish_response(code, body, http->stream_id, http->stream_major);
  // As in do_request(), a 200 answer that could not be accepted leaves doubt about what comes next
  // on this connection.
  if (!resp && code == 200)
    close_transport(http);
  return resp;
}

void lumo_abort_stream(http_t *http)
{
  http = resolve(http);
  // Without an open body or a recorded early answer there is nothing to abort, and an idle
  // connection stays open for reuse.
  if (!http->streaming && !http->early)
    return;
  // No closing chunk: the body ends cut short, and the scheduler keeps none of it.
  close_transport(http);
  http->early = false;
}
