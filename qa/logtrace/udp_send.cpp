// Sends the contents of a file (or nothing) as one UDP datagram.
//   udp_send HOST PORT [FILE]

#include <cstdio>
#include <cstdlib>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

// Loads the whole file into memory, then resolves the address and makes a single sendto call, so
// the payload is never split over several datagrams. Exit status 2 means wrong usage, 1 a step
// that failed.
int main(int argc, char *argv[])
{
  if (argc < 3) {
    fprintf(stderr, "usage: udp_send HOST PORT [FILE]\n");
    return 2;
  }
  std::vector<char> data;
  if (argc > 3) {
    FILE *f = fopen(argv[3], "rb");
    if (!f) {
      perror(argv[3]);
      return 1;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
      data.insert(data.end(), buf, buf + n);
    fclose(f);
  }
  struct addrinfo hints = {}, *res;
  hints.ai_socktype = SOCK_DGRAM;
  // Host and port must both be numeric: names are refused, so no resolver lookup can delay the
  // send.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  if (getaddrinfo(argv[1], argv[2], &hints, &res) != 0) {
    fprintf(stderr, "udp_send: bad address %s %s\n", argv[1], argv[2]);
    return 1;
  }
  int s = socket(res->ai_family, SOCK_DGRAM, 0);
  if (s < 0 || sendto(s, data.data(), data.size(), 0, res->ai_addr, res->ai_addrlen) < 0) {
    perror("udp_send");
    return 1;
  }
  close(s);
  freeaddrinfo(res);
  return 0;
}
