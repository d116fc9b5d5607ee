// Settings, connections (TCP, Unix socket, TLS), HTTP/1.1 exchange, the
// default connection and the last-error record.
#include "lumo_private.h"

#include <arpa/inet.h>
#include <cerrno>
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
  set_error(IPP_STATUS_ERROR_SERVICE_UNAVAILABLE, strerror(err ? err : EIO));
}

void lumoSetLastError(int status, const char *message)
{
  lumo::set_error(status, message ? message : "");
}

int lumoLastError(void) { return last_status; }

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
  if (v[0] != '/') {
    size_t colon;
    if (v[0] == '[') {
      size_t close = v.find(']');
      colon = close == std::string::npos ? std::string::npos : v.find(':', close);
    } else {
      colon = v.rfind(':');
      if (colon != std::string::npos && v.find(':') != colon)
        colon = std::string::npos;   // bare IPv6 address
    }
    if (colon != std::string::npos) {
      int p = atoi(v.c_str() + colon + 1);
      if (p > 0 && p < 65536)
        server_port = p;
      v.erase(colon);
    }
    if (v.size() > 2 && v.front() == '[' && v.back() == ']')
      v = v.substr(1, v.size() - 2);
  }
  server_host = v;
}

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

void ippSetPort(int port) { port_override = port > 0 && port < 65536 ? port : 0; }

void lumoSetUser(const char *user)
{
  user_set = user && *user;
  user_name = user_set ? user : "";
}

const char *lumoUser(void)
{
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

static int read_timeout_ms()
{
  const char *e = getenv("LUMO_TIMEOUT");
  int s = e ? atoi(e) : 0;
  return (s > 0 ? s : 300) * 1000;
}

static ssize_t tls_push(gnutls_transport_ptr_t p, const void *data, size_t len)
{
  return send((int)(intptr_t)p, data, len, MSG_NOSIGNAL);
}

static ssize_t tls_pull(gnutls_transport_ptr_t p, void *data, size_t len)
{
  return recv((int)(intptr_t)p, data, len, 0);
}

static int tls_pull_timeout(gnutls_transport_ptr_t p, unsigned int ms)
{
  struct pollfd pfd{(int)(intptr_t)p, POLLIN, 0};
  int r;
  do {
    r = poll(&pfd, 1, ms == GNUTLS_INDEFINITE_TIMEOUT ? -1 : (int)ms);
  } while (r < 0 && errno == EINTR);
  return r;
}

static bool tls_start(http_t *http)
{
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
  if (inet_pton(AF_INET, http->host.c_str(), &a4) != 1 &&
      inet_pton(AF_INET6, http->host.c_str(), &a6) != 1)
    gnutls_server_name_set(s, GNUTLS_NAME_DNS, http->host.data(), http->host.size());
  gnutls_session_set_verify_cert(s, http->host.c_str(), 0);
  gnutls_transport_set_ptr(s, (gnutls_transport_ptr_t)(intptr_t)http->fd);
  gnutls_transport_set_push_function(s, tls_push);
  gnutls_transport_set_pull_function(s, tls_pull);
  gnutls_transport_set_pull_timeout_function(s, tls_pull_timeout);
  gnutls_handshake_set_timeout(s, GNUTLS_DEFAULT_HANDSHAKE_TIMEOUT);
  int r;
  do {
    r = gnutls_handshake(s);
  } while (r < 0 && !gnutls_error_is_fatal(r));
  if (r < 0) {
    std::string msg = std::string("TLS negotiation with the scheduler failed: ") + gnutls_strerror(r);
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
    errno = EPROTO;
    return false;
  }
  http->tls = s;
  return true;
}

static void close_transport(http_t *http)
{
  if (http->tls) {
    gnutls_bye(http->tls, GNUTLS_SHUT_WR);
    gnutls_deinit(http->tls);
    http->tls = nullptr;
  }
  if (http->fd >= 0)
    close(http->fd);
  http->fd = -1;
  http->rbuf.clear();
  http->streaming = false;
}

static bool open_transport(http_t *http)
{
  int fd = -1;
  int err = ECONNREFUSED;
  if (!http->host.empty() && http->host[0] == '/') {
    struct sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    if (http->host.size() >= sizeof sun.sun_path) {
      errno = ENAMETOOLONG;
      return false;
    }
    memcpy(sun.sun_path, http->host.c_str(), http->host.size() + 1);
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
      return false;
    if (connect(fd, (struct sockaddr *)&sun, sizeof sun) < 0) {
      err = errno;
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
      errno = g == EAI_SYSTEM ? errno : EHOSTUNREACH;
      return false;
    }
    for (struct addrinfo *ai = res; ai; ai = ai->ai_next) {
      fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
      if (fd < 0) {
        err = errno;
        continue;
      }
      if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0)
        break;
      err = errno;
      close(fd);
      fd = -1;
    }
    freeaddrinfo(res);
    if (fd < 0) {
      errno = err;
      return false;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  http->fd = fd;
  if (http->encryption == HTTP_ENCRYPTION_REQUIRED || http->encryption == HTTP_ENCRYPTION_ALWAYS) {
    if (!tls_start(http)) {
      err = errno;
      close(fd);
      http->fd = -1;
      errno = err;
      return false;
    }
  }
  return true;
}

static bool send_all(http_t *http, const char *data, size_t len)
{
  while (len) {
    ssize_t n;
    if (http->tls) {
      n = gnutls_record_send(http->tls, data, len);
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED)
        continue;
      if (n < 0) {
        errno = EPIPE;
        return false;
      }
    } else {
      n = send(http->fd, data, len, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0)
        return false;
    }
    data += n;
    len -= (size_t)n;
  }
  return true;
}

// Reads more bytes into rbuf; false at end of stream, on error or timeout.
static bool fill(http_t *http, int timeout_ms)
{
  if (http->fd < 0)
    return false;
  if (!(http->tls && gnutls_record_check_pending(http->tls) > 0)) {
    struct pollfd p{http->fd, POLLIN, 0};
    int r;
    do {
      r = poll(&p, 1, timeout_ms);
    } while (r < 0 && errno == EINTR);
    if (r <= 0) {
      errno = r == 0 ? ETIMEDOUT : errno;
      return false;
    }
  }
  char buf[16384];
  ssize_t n;
  for (;;) {
    if (http->tls) {
      n = gnutls_record_recv(http->tls, buf, sizeof buf);
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED)
        continue;
      if (n < 0) {
        errno = ECONNRESET;
        return false;
      }
    } else {
      n = recv(http->fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0)
        return false;
    }
    break;
  }
  if (n == 0) {
    errno = ECONNRESET;
    return false;
  }
  http->rbuf.append(buf, (size_t)n);
  return true;
}

static bool read_line(http_t *http, std::string &line, int timeout_ms)
{
  for (;;) {
    size_t nl = http->rbuf.find('\n');
    if (nl != std::string::npos) {
      line = http->rbuf.substr(0, nl);
      if (!line.empty() && line.back() == '\r')
        line.pop_back();
      http->rbuf.erase(0, nl + 1);
      return true;
    }
    if (http->rbuf.size() > 65536) {
      errno = EPROTO;
      return false;
    }
    if (!fill(http, timeout_ms))
      return false;
  }
}

static bool read_exact(http_t *http, std::string &out, size_t n, int timeout_ms)
{
  while (http->rbuf.size() < n)
    if (!fill(http, timeout_ms))
      return false;
  out.append(http->rbuf, 0, n);
  http->rbuf.erase(0, n);
  return true;
}

static const size_t max_response = (size_t)64 << 20;

// Reads one HTTP response (skipping interim 1xx ones). Returns the code, or
// -1 on a transport error. Sets *close_after when the server closes.
static int read_response(http_t *http, std::string &body, bool &close_after, int timeout_ms)
{
  for (;;) {
    std::string line;
    if (!read_line(http, line, timeout_ms))
      return -1;
    if (line.empty())
      continue;   // stray line end between messages
    if (line.compare(0, 5, "HTTP/") != 0) {
      errno = EPROTO;
      return -1;
    }
    bool http10 = line.compare(0, 8, "HTTP/1.0") == 0;
    size_t sp = line.find(' ');
    int code = sp == std::string::npos ? 0 : atoi(line.c_str() + sp + 1);
    long long length = -1;
    bool chunked = false;
    close_after = http10;
    for (;;) {
      if (!read_line(http, line, timeout_ms))
        return -1;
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
    if (code >= 100 && code < 200)
      continue;
    body.clear();
    if (chunked) {
      for (;;) {
        if (!read_line(http, line, timeout_ms))
          return -1;
        unsigned long long n = strtoull(line.c_str(), nullptr, 16);
        if (n > max_response || body.size() + n > max_response) {
          errno = EMSGSIZE;
          return -1;
        }
        if (n == 0) {
          do {
            if (!read_line(http, line, timeout_ms))
              return -1;
          } while (!line.empty());
          break;
        }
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
  return poll(&p, 1, 0) > 0;
}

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

// Turns a complete HTTP response into the IPP response and the last error.
static ipp_t *finish_response(int code, const std::string &body)
{
  response_data.clear();
  if (code != 200) {
    lumo::set_error(http_to_ipp_status(code),
                    std::string("HTTP ") + std::to_string(code) + " " + httpStatus(code));
    return nullptr;
  }
  size_t used = 0;
  ipp_t *resp = ippDecode((const unsigned char *)body.data(), body.size(), &used);
  if (!resp) {
    lumo::set_error(IPP_STATUS_ERROR_INTERNAL, "Unable to read the scheduler's response.");
    return nullptr;
  }
  response_data = body.substr(used);
  ipp_attribute_t *msg = ippFindAttribute(resp, "status-message", 0);
  const char *text = msg ? ippGetString(msg, 0, nullptr) : nullptr;
  lumo::set_error(ippGetStatusCode(resp), text ? text : "");
  return resp;
}

// ---------------------------------------------------------------------------
// Connections

http_t *httpConnectEncrypt(const char *host, int port, int encryption)
{
  http_t *http = new _http_s;
  http->host = host && *host ? host : "localhost";
  http->port = port > 0 ? port : 631;
  http->encryption = encryption;
  if (!open_transport(http)) {
    int err = errno;
    if (lumoLastError() == 0 || err != EPROTO)
      lumo::set_errno_error(err);
    delete http;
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
  va_list ap2;
  va_copy(ap2, ap);
  int n = vsnprintf(nullptr, 0, resourcef, ap);
  va_end(ap);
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
    out += strchr(host, ':') ? std::string("[") + host + "]" : std::string(host);
    if (port > 0)
      out += ":" + std::to_string(port);
  }
  for (unsigned char c : resource) {
    if (!(encoding & HTTP_URI_CODING_ALL) ? (c > ' ' && c < 0x7f && c != '%') : (unreserved(c) || c == '/')) {
      out += (char)c;
    } else {
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  if (out.size() >= (size_t)urilen) {
    uri[0] = 0;
    return HTTP_URI_OVERFLOW;
  }
  memcpy(uri, out.c_str(), out.size() + 1);
  return HTTP_URI_OK;
}

std::string lumo::printer_uri(const char *name)
{
  char uri[1024];
  if (httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0,
                       "/printers/%s", name ? name : "") != HTTP_URI_OK)
    return "ipp://localhost/printers/";
  return uri;
}

std::string lumo::trim(const std::string &s)
{
  size_t b = s.find_first_not_of(" \t\r\n");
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

ipp_t *lumo::do_request(http_t *http, ipp_t *request, const char *resource)
{
  http = resolve(http);
  std::string body;
  size_t len = ippLength(request);
  body.resize(len);
  if (!len || ippEncode(request, (unsigned char *)&body[0], len) < 0) {
    ippDelete(request);
    lumo::set_error(IPP_STATUS_ERROR_INTERNAL, "Unable to encode the request.");
    return nullptr;
  }
  ippDelete(request);
  if (http->streaming) {
    lumo::set_error(IPP_STATUS_ERROR_INTERNAL, "A document is still being sent.");
    return nullptr;
  }
  std::string msg = request_head(http, resource, ("Content-Length: " + std::to_string(len)).c_str());
  msg += body;
  for (int attempt = 0; attempt < 2; attempt++) {
    bool reused = http->fd >= 0;
    if (!ensure_open(http)) {
      if (errno != EPROTO || lumoLastError() == 0)
        lumo::set_errno_error(errno);
      return nullptr;
    }
    if (!send_all(http, msg.data(), msg.size())) {
      int err = errno;
      close_transport(http);
      if (reused)
        continue;    // a kept-alive connection went stale: once more on a new one
      lumo::set_errno_error(err);
      return nullptr;
    }
    std::string resp_body;
    bool close_after = false;
    size_t before = http->rbuf.size();
    int code = read_response(http, resp_body, close_after, read_timeout_ms());
    if (code < 0) {
      int err = errno;
      bool nothing = before == 0 && http->rbuf.empty();
      close_transport(http);
      if (reused && nothing && err == ECONNRESET)
        continue;
      lumo::set_errno_error(err);
      return nullptr;
    }
    if (close_after)
      close_transport(http);
    return finish_response(code, resp_body);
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
  if (http->early)
    return true;
  if (http->fd < 0)
    return false;
  struct pollfd p{http->fd, POLLIN, 0};
  if (http->rbuf.empty() && !(http->tls && gnutls_record_check_pending(http->tls) > 0) &&
      poll(&p, 1, 0) <= 0)
    return false;
  bool close_after = false;
  int code = read_response(http, http->early_body, close_after, 5000);
  http->early = true;
  http->early_code = code;
  http->early_close = true;   // the body was cut short: this connection is done
  return true;
}

int lumo_start_stream(http_t *http, ipp_t *request, const char *resource)
{
  http = resolve(http);
  http->early = false;
  http->early_body.clear();
  std::string body;
  size_t len = ippLength(request);
  body.resize(len);
  bool ok = len && ippEncode(request, (unsigned char *)&body[0], len) >= 0;
  ippDelete(request);
  if (!ok) {
    lumo::set_error(IPP_STATUS_ERROR_INTERNAL, "Unable to encode the request.");
    return HTTP_STATUS_ERROR;
  }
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
  msg += hex + body + "\r\n";
  if (!send_all(http, msg.data(), msg.size())) {
    int err = errno;
    close_transport(http);
    lumo::set_errno_error(err);
    return HTTP_STATUS_ERROR;
  }
  http->streaming = true;
  return HTTP_STATUS_CONTINUE;
}

int lumoWriteRequestData(http_t *http, const char *buffer, size_t length)
{
  http = resolve(http);
  if (!http->streaming || http->fd < 0)
    return http->early ? (http->early_code > 0 ? http->early_code : HTTP_STATUS_ERROR)
                       : HTTP_STATUS_ERROR;
  if (check_early(http))
    return http->early_code > 0 ? http->early_code : HTTP_STATUS_ERROR;
  if (!length)
    return HTTP_STATUS_CONTINUE;
  char hex[32];
  int h = snprintf(hex, sizeof hex, "%zx\r\n", length);
  std::string msg;
  msg.reserve((size_t)h + length + 2);
  msg.append(hex, (size_t)h);
  msg.append(buffer, length);
  msg += "\r\n";
  if (!send_all(http, msg.data(), msg.size())) {
    int err = errno;
    // The scheduler may have answered before it stopped reading.
    if (check_early(http) && http->early_code > 0)
      return http->early_code;
    lumo::set_errno_error(err);
    http->early = true;
    http->early_code = HTTP_STATUS_ERROR;
    return HTTP_STATUS_ERROR;
  }
  return HTTP_STATUS_CONTINUE;
}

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
      if (!check_early(http)) {
        close_transport(http);
        lumo::set_errno_error(err);
        return nullptr;
      }
    }
  }
  if (http->early) {
    int code = http->early_code;
    std::string body = http->early_body;
    close_transport(http);
    http->early = false;
    if (code < 0) {
      if (lumoLastError() <= 2)
        lumo::set_errno_error(ECONNRESET);
      return nullptr;
    }
    return finish_response(code, body);
  }
  std::string body;
  bool close_after = false;
  int code = read_response(http, body, close_after, read_timeout_ms());
  http->streaming = false;
  if (code < 0) {
    int err = errno;
    close_transport(http);
    lumo::set_errno_error(err);
    return nullptr;
  }
  if (close_after)
    close_transport(http);
  resp = finish_response(code, body);
  return resp;
}
