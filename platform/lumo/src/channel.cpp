// Back and side channels between filters and the backend.

#include "lumo/channel.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

// Moves bytes between filters and a backend over two fixed descriptors, with one time limit per
// call. Each public call turns its timeout into an absolute deadline, which wait_fd checks before
// every read or write, so retries and partial transfers never extend it. Side-channel messages are
// framed by a four-byte header and go through send_message and receive_message, while the back
// channel carries plain bytes. Inside, 1 means done, 0 timed out and -1 failed; the public
// functions map these to status codes or errno. The monotonic clock keeps deadlines unaffected by
// changes to the system time.
static double now_seconds(void)
{
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

// Absolute deadline for a timeout in seconds; negative means none.
static double deadline_for(double timeout)
{
  // Clock values are not negative, so -1 can stand for "no deadline" without clashing with a real
  // one.
  return timeout < 0 ? -1.0 : now_seconds() + timeout;
}

// Waits for the descriptor; 1 ready, 0 timed out, -1 error or hang-up
// without data.
static int wait_fd(int fd, short events, double deadline)
{
  for (;;) {
    int ms = -1;
    if (deadline >= 0) {
      double left = deadline - now_seconds();
      // Rounds up to whole milliseconds: 0.0004 s left gives 1, where plain truncation would give
      // 0 and time out early. A deadline already passed still polls once with 0, so ready data is
      // found.
      ms = left <= 0 ? 0 : (int)(left * 1000.0 + 0.999);
    }
    struct pollfd pfd = {fd, events, 0};
    int r = poll(&pfd, 1, ms);
    // The time left is worked out again on each pass, so signals do not lengthen the wait.
    if (r < 0 && errno == EINTR)
      continue;
    if (r < 0)
      return -1;
    if (r == 0)
      return 0;
    if (pfd.revents & POLLNVAL) {
      errno = EBADF;
      return -1;
    }
    if (pfd.revents & (events | POLLHUP | POLLERR))
      return 1;  // the read or write itself tells an end from data
  }
}

// Reads exactly n bytes before the deadline: 1 done, 0 timed out, -1 error
// or end of data.
static int read_full(int fd, unsigned char *buf, size_t n, double deadline)
{
  size_t got = 0;
  while (got < n) {
    int w = wait_fd(fd, POLLIN, deadline);
    if (w <= 0)
      return w;
    ssize_t r = read(fd, buf + got, n - got);
    if (r > 0) {
      got += (size_t)r;
    } else if (r == 0) {
      // End of data sets no errno of its own, so one is supplied for the caller.
      errno = EPIPE;
      return -1;
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return -1;
    }
  }
  return 1;
}

// Writes all n bytes or fails, retrying after partial writes; n of 0 returns 1 without waiting.
static int write_full(int fd, const unsigned char *buf, size_t n, double deadline)
{
  size_t put = 0;
  while (put < n) {
    int w = wait_fd(fd, POLLOUT, deadline);
    if (w <= 0)
      return w;
    // A backend that went away must not end the filter with SIGPIPE.
    ssize_t r = send(fd, buf + put, n - put, MSG_NOSIGNAL);
    // send works only on sockets; for a pipe or file the same bytes go through write, which has no
    // such flag against SIGPIPE.
    if (r < 0 && errno == ENOTSOCK)
      r = write(fd, buf + put, n - put);
    if (r > 0)
      put += (size_t)r;
    else if (r < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
      return -1;
  }
  return 1;
}

// Builds header and data in one buffer, so a single deadline covers both.
static int send_message(int command, int status, const char *data, int datalen, double deadline)
{
  if (datalen < 0 || datalen > LUMO_SC_MAX_DATA || (datalen && !data)) {
    errno = EINVAL;
    return -1;
  }
  unsigned char msg[4 + LUMO_SC_MAX_DATA];
  msg[0] = (unsigned char)command;
  msg[1] = (unsigned char)status;
  // The length goes high byte first: 300 is sent as 1 and 44, and the reader gets 1 * 256 + 44
  // back.
  msg[2] = (unsigned char)(datalen >> 8);
  msg[3] = (unsigned char)datalen;
  if (datalen)
    memcpy(msg + 4, data, (size_t)datalen);
  return write_full(LUMO_SC_FD, msg, 4 + (size_t)datalen, deadline);
}

// Reads one framed message; data beyond *datalen is read and dropped, and
// *truncated tells so.
static int receive_message(int *command, int *status, char *data, int *datalen,
                           bool *truncated, double deadline)
{
  unsigned char head[4];
  int r = read_full(LUMO_SC_FD, head, sizeof head, deadline);
  if (r <= 0)
    return r;
  int len = head[2] << 8 | head[3];
  // Without a buffer or with no room, everything is dropped but the message is still consumed.
  int room = data && *datalen > 0 ? *datalen : 0;
  unsigned char body[LUMO_SC_MAX_DATA];
  if (len) {
    // The full body is read even when it will not fit, so that the next read starts at a header.
    // With 10 bytes sent and room for 4, 4 are kept and truncated is set.
    r = read_full(LUMO_SC_FD, body, (size_t)len, deadline);
    if (r <= 0)
      return r;
  }
  *truncated = len > room;
  int keep = len < room ? len : room;
  if (keep)
    memcpy(data, body, (size_t)keep);
  *command = head[0];
  *status = head[1];
  *datalen = keep;
  return 1;
}

// Sends a command without data and waits for its answer, both under one deadline. The result is
// the answer's own status unless the exchange itself fails.
int lumoSideChannelDoRequest(int command, char *data, int *datalen, double timeout)
{
  int room = datalen ? *datalen : 0;
  // Cleared early so that a failed exchange reports no data; the room was saved above.
  if (datalen)
    *datalen = 0;
  double deadline = deadline_for(timeout);
  int r = send_message(command, LUMO_SC_STATUS_NONE, nullptr, 0, deadline);
  if (r <= 0)
    return r == 0 ? LUMO_SC_STATUS_TIMEOUT : LUMO_SC_STATUS_IO_ERROR;
  int answer_cmd = 0, status = 0, got = room;
  bool truncated = false;
  r = receive_message(&answer_cmd, &status, data, &got, &truncated, deadline);
  if (r <= 0)
    return r == 0 ? LUMO_SC_STATUS_TIMEOUT : LUMO_SC_STATUS_IO_ERROR;
  if (answer_cmd != command)
    return LUMO_SC_STATUS_BAD_MESSAGE;
  if (datalen)
    *datalen = got;
  // The caller still gets the part that fitted, with its size in *datalen.
  if (truncated)
    return LUMO_SC_STATUS_TOO_BIG;
  return status;
}

// On entry *datalen is the room in data, on success the number of bytes stored. Data that did not
// fit is dropped without an error here.
int lumoSideChannelRead(int *command, int *status, char *data, int *datalen, double timeout)
{
  if (!command || !status || !datalen) {
    errno = EINVAL;
    return -1;
  }
  bool truncated = false;
  int r = receive_message(command, status, data, datalen, &truncated, deadline_for(timeout));
  if (r == 0)
    errno = ETIMEDOUT;
  return r == 1 ? 0 : -1;
}

int lumoSideChannelWrite(int command, int status, const char *data, int datalen, double timeout)
{
  int r = send_message(command, status, data, datalen, deadline_for(timeout));
  if (r == 0)
    errno = ETIMEDOUT;
  return r == 1 ? 0 : -1;
}

// Returns what the first successful read delivers, which may be fewer than bytes. End of data
// gives -1, never 0.
ssize_t lumoBackChannelRead(char *buf, size_t bytes, double timeout)
{
  if (!buf || !bytes) {
    errno = EINVAL;
    return -1;
  }
  double deadline = deadline_for(timeout);
  for (;;) {
    int w = wait_fd(LUMO_BC_FD, POLLIN, deadline);
    if (w == 0)
      errno = ETIMEDOUT;
    if (w <= 0)
      return -1;
    ssize_t r = read(LUMO_BC_FD, buf, bytes);
    if (r > 0)
      return r;
    if (r == 0)
      return -1;
    // Readiness can turn out false, so these errors go back to waiting under the same deadline.
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
      return -1;
  }
}

ssize_t lumoBackChannelWrite(const char *buf, size_t bytes, double timeout)
{
  if (!buf) {
    errno = EINVAL;
    return -1;
  }
  int r = write_full(LUMO_BC_FD, (const unsigned char *)buf, bytes, deadline_for(timeout));
  if (r == 0)
    errno = ETIMEDOUT;
  // A count is returned only when everything was written; a timeout after a partial write also
  // gives -1.
  return r == 1 ? (ssize_t)bytes : -1;
}
