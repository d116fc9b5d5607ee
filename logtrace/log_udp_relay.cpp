// log_udp_relay: forwards every UDP datagram received on a port as one DLT
// log message.

#include <dlt/dlt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// Binds one IPv6 datagram socket, registers an application and context with DLT, and then loops,
// passing each non-empty datagram as text to forward, which logs it at the chosen level. Options
// are parsed first because the port is needed for bind and the ids for registration. The socket is
// set up before registration, so its failures can return without unregistering anything. The loop
// ends on a receive error, and the exit status is then 1.
#define RECEIVE_SIZE 1024

static struct dlt_context mycontext;
static char apid[DLT_ID_SIZE];
static char ctid[DLT_ID_SIZE];
static int port = 47111;
static int level = DLT_LOG_INFO;
// The extra byte leaves room for the terminator when a datagram fills all 1024 bytes.
static char buffer[RECEIVE_SIZE + 1];

static void usage()
{
  char version[255];
  dlt_get_version(version, 255);
  printf("Usage: log_udp_relay [options]\n");
  printf("Adaptor for forwarding received UDP messages to DLT daemon.\n");
  printf("%s \n", version);
  printf("Options:\n");
  printf("-a apid      - Set application id to apid (default: UDPA)\n");
  printf("-c ctid      - Set context id to ctid (default: UDPC)\n");
  printf("-p           - Set receive port number for UDP messages (default: %d) \n", port);
  printf("-v verbosity level - Set verbosity level (Default: INFO, values: FATAL ERROR WARN "
         "INFO DEBUG VERBOSE)\n");
  printf("-h           - This help\n");
}

static int level_by_name(const char *name)
{
  static const char *const names[] = {"FATAL", "ERROR", "WARN", "INFO", "DEBUG", "VERBOSE"};
  // The position in the list plus one is the DLT level, so FATAL gives 1 and INFO gives 4. An
  // unknown name falls back to INFO with a message.
  for (int i = 0; i < 6; i++)
    if (strcmp(name, names[i]) == 0)
      return i + 1;
  printf("Wrong verbosity level, setting to INFO. Accepted values are: FATAL ERROR WARN INFO "
         "DEBUG VERBOSE\n");
  return DLT_LOG_INFO;
}

// A port is a whole decimal number that fits the 16 bits of a UDP port.
static bool parse_port(const char *text, int *out)
{
  char *end;
  // strtol sets errno on overflow but does not clear it on success, so an older error would
  // otherwise reject a good number.
  errno = 0;
  long v = strtol(text, &end, 10);
  // Empty text leaves end at text, "80x" leaves end at the x, and 65536 is over the limit; all are
  // refused and *out keeps its value. Port 0 passes, and bind then picks a free port.
  if (errno || end == text || *end || v < 0 || v > 65535)
    return false;
  *out = (int)v;
  return true;
}

static void forward(const char *text)
{
  struct dlt_context_data record;
  // Nothing is sent when the context's current level is below the chosen one, or when the record
  // cannot be started.
  if (mycontext.log_level_ptr && *mycontext.log_level_ptr >= level &&
      dlt_user_log_write_start(&mycontext, &record, level) > 0) {
    dlt_user_log_write_string(&record, text);
    dlt_user_log_write_finish(&record);
  }
}

int main(int argc, char *argv[])
{
  dlt_set_id(apid, "UDPA");
  dlt_set_id(ctid, "UDPC");
  int c;
  while ((c = getopt(argc, argv, "a:c:hp:v:")) != -1) {
    switch (c) {
    case 'a': dlt_set_id(apid, optarg); break;
    case 'c': dlt_set_id(ctid, optarg); break;
    case 'h': usage(); return 0;
    case 'p':
      if (!parse_port(optarg, &port)) {
        fprintf(stderr, "Invalid port number '%s' (0 to 65535)\n", optarg);
        return 3;
      }
      break;
    case 'v': level = level_by_name(optarg); break;
    default:
      fprintf(stderr, "Unknown option '%c'\n", optopt);
      return 3;
    }
  }

  int sock = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    perror("Socket");
    return 1;
  }
  // IPv4 datagrams arrive on the same socket as mapped addresses, whatever
  // net.ipv6.bindv6only makes the default.
  int v6only = 0;
  // The option must be set before bind to take effect.
  setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  struct sockaddr_in6 addr;
  memset(&addr, 0, sizeof addr);
  addr.sin6_family = AF_INET6;
  // The port goes out in network byte order: 47111 is 0xB807, stored as the bytes B8 07.
  addr.sin6_port = htons((uint16_t)port);
  addr.sin6_flowinfo = 0;
  addr.sin6_addr = in6addr_any;
  addr.sin6_scope_id = 0;
  if (bind(sock, (struct sockaddr *)&addr, sizeof addr) < 0) {
    perror("Bind");
    return 255;
  }

  dlt_check_library_version("2", "17");
  dlt_register_app(apid, "udp adaptor application");
  dlt_register_context(&mycontext, ctid, "udp adaptor context");

  // The relay only ends when it is killed: nothing may wait in stdio.
  fflush(stdout);
  for (;;) {
    // One call takes one datagram; anything past 1024 bytes of it is cut off and does not turn up
    // in the next call.
    ssize_t n = recv(sock, buffer, RECEIVE_SIZE, 0);
    if (n < 0) {
      // A signal may interrupt the wait without harm to the socket, so the receive is tried again.
      if (errno == EINTR)
        continue;
      break;
    }
    buffer[n] = '\0';
    // For UDP a length of 0 is an empty datagram, not the end of a stream, so the loop goes on.
    if (n == 0)
      continue;
    forward(buffer);
  }

  dlt_unregister_context(&mycontext);
  dlt_unregister_app();
  return 1;
}
