// File layer of the print library: buffered reads, gzip data decompressed
// on the fly (concatenated members included), configuration-line parsing.

#include "lumo/file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

// Raw bytes pass through in, and lumoFileGets() keeps decoded ones in out. The unread part of each
// buffer runs from its pos up to its len, and equal values mean empty.
struct lumo_file_s {
  int fd;
  bool is_stdin;
  off_t start;       // offset at open, where a rewind returns to
  bool started;      // bytes were taken from the descriptor since open/rewind
  bool detected;     // the gzip check has been made
  bool gzip;
  bool raw_eof;      // the descriptor reported its end
  bool done;         // the decoded data has ended
  bool error;        // sticky read or decode error
  // zs has been set up. This outlives a rewind, after which detect() resets the stream instead of
  // allocating a second one; lumoFileClose() releases it.
  bool zinit;
  z_stream zs;
  size_t in_pos, in_len;
  size_t out_pos, out_len;  // decoded bytes buffered by lumoFileGets
  unsigned char in[65536];
  unsigned char out[8192];
};

// One handle shared by all callers, since bytes buffered in one handle would be missing from
// another on the same descriptor.
static lumo_file_t *stdin_file;

// One read from the descriptor, waiting when it is non-blocking.
static ssize_t fd_read(lumo_file_t *fp, void *buf, size_t n)
{
  for (;;) {
    ssize_t r = read(fp->fd, buf, n);
    if (r >= 0) {
      fp->started = true;
      if (r == 0)
        fp->raw_eof = true;
      return r;
    }
    if (errno == EINTR)
      continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      struct pollfd pfd = {fp->fd, POLLIN, 0};
      poll(&pfd, 1, -1);
      continue;
    }
    return -1;
  }
}

// Moves unread raw bytes to the buffer start and reads more behind them.
static ssize_t fill_in(lumo_file_t *fp)
{
  // Returns 0 for a full buffer as well as at the end of input. The read functions call it with an
  // empty buffer, so to them 0 means the end.
  if (fp->in_pos) {
    memmove(fp->in, fp->in + fp->in_pos, fp->in_len - fp->in_pos);
    fp->in_len -= fp->in_pos;
    fp->in_pos = 0;
  }
  if (fp->in_len == sizeof fp->in || fp->raw_eof)
    return 0;
  ssize_t r = fd_read(fp, fp->in + fp->in_len, sizeof fp->in - fp->in_len);
  if (r > 0)
    fp->in_len += (size_t)r;
  return r;
}

// Makes sure at least want raw bytes are buffered, unless the input ends.
static bool need_in(lumo_file_t *fp, size_t want)
{
  // True does not promise want bytes: an input of one byte ends the loop through raw_eof, and
  // gzip_magic() checks the length again.
  while (fp->in_len - fp->in_pos < want && !fp->raw_eof) {
    if (fill_in(fp) < 0)
      return false;
  }
  return true;
}

static bool gzip_magic(const lumo_file_t *fp)
{
  return fp->in_len - fp->in_pos >= 2 && fp->in[fp->in_pos] == 0x1f &&
         fp->in[fp->in_pos + 1] == 0x8b;
}

// Looks at the first two bytes and leaves them in the buffer for the read that follows. Input
// shorter than that counts as plain.
static bool detect(lumo_file_t *fp)
{
  if (fp->detected)
    return true;
  if (!need_in(fp, 2))
    return false;
  fp->detected = true;
  fp->gzip = gzip_magic(fp);
  if (!fp->gzip)
    return true;
  if (!fp->zinit) {
    memset(&fp->zs, 0, sizeof fp->zs);
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer.
    if (inflateInit2(&fp->zs, 16 + MAX_WBITS) != Z_OK) {
      errno = ENOMEM;
      return false;
    }
    fp->zinit = true;
  } else {
    inflateReset(&fp->zs);
  }
  return true;
}

static ssize_t plain_read(lumo_file_t *fp, unsigned char *buf, size_t n)
{
  if (fp->in_pos == fp->in_len) {
    fp->in_pos = fp->in_len = 0;
    // The buffer is empty here, so a request of 65536 bytes or more can go straight to the
    // caller's memory without a copy.
    if (n >= sizeof fp->in)
      return fd_read(fp, buf, n);
    ssize_t r = fill_in(fp);
    if (r <= 0)
      return r;
  }
  size_t avail = fp->in_len - fp->in_pos;
  if (n > avail)
    n = avail;
  memcpy(buf, fp->in + fp->in_pos, n);
  fp->in_pos += n;
  return (ssize_t)n;
}

static ssize_t gzip_read(lumo_file_t *fp, unsigned char *buf, size_t n)
{
  // avail_out is an unsigned int; cutting n first also keeps the loop's comparison with n exact.
  if (n > UINT_MAX)
    n = UINT_MAX;
  z_stream *zs = &fp->zs;
  zs->next_out = buf;
  zs->avail_out = (uInt)n;
  // Stops as soon as there is some output, so short counts are normal. A round that consumed just
  // header bytes produces nothing and goes on, which keeps 0 as the sign of the end.
  while (zs->avail_out == n && !fp->done) {
    if (fp->in_pos == fp->in_len) {
      fp->in_pos = fp->in_len = 0;
      ssize_t r = fill_in(fp);
      if (r < 0)
        return -1;
      if (r == 0) {
        errno = EIO;  // the compressed stream stops before its end
        return -1;
      }
    }
    zs->next_in = fp->in + fp->in_pos;
    zs->avail_in = (uInt)(fp->in_len - fp->in_pos);
    int rc = inflate(zs, Z_NO_FLUSH);
    // inflate() reports what it left over: with in_len 1000 and 200 bytes left, in_pos becomes
    // 800. need_in() may move those bytes, so next_in is set anew in each round.
    fp->in_pos = fp->in_len - zs->avail_in;
    if (rc == Z_STREAM_END) {
      // Another member may follow; anything else behind the stream is ignored.
      if (!need_in(fp, 2))
        return -1;
      if (gzip_magic(fp))
        inflateReset(zs);
      else
        fp->done = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      // Z_BUF_ERROR is let through above because it means that no progress was possible yet; the
      // next round brings more input.
      errno = EIO;
      return -1;
    }
  }
  return (ssize_t)(n - zs->avail_out);
}

// Reads decoded bytes, bypassing the line buffer.
static ssize_t decoded_read(lumo_file_t *fp, unsigned char *buf, size_t n)
{
  if (fp->error)
    return -1;
  // Also keeps n = 0 away from gzip_read(), where avail_out == n would stay true without any
  // output.
  if (!n)
    return 0;
  if (!detect(fp)) {
    fp->error = true;
    return -1;
  }
  ssize_t r;
  if (fp->gzip)
    r = gzip_read(fp, buf, n);
  else
    r = plain_read(fp, buf, n);
  if (r < 0)
    fp->error = true;
  return r;
}

static lumo_file_t *new_file(int fd, bool is_stdin)
{
  lumo_file_t *fp = (lumo_file_t *)calloc(1, sizeof *fp);
  if (!fp)
    return nullptr;
  fp->fd = fd;
  fp->is_stdin = is_stdin;
  // Pipes and terminals cannot seek, so their start is recorded as 0.
  fp->start = lseek(fd, 0, SEEK_CUR);
  if (fp->start < 0)
    fp->start = 0;
  return fp;
}

static bool read_mode(const char *mode)
{
  return mode && (!strcmp(mode, "r") || !strcmp(mode, "rb"));
}

lumo_file_t *lumoFileOpen(const char *path, const char *mode)
{
  if (!path || !read_mode(mode)) {
    errno = EINVAL;
    return nullptr;
  }
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return nullptr;
  struct stat st;
  // open() accepts a directory for reading, so it is refused here, before any read.
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    close(fd);
    errno = EISDIR;
    return nullptr;
  }
  lumo_file_t *fp = new_file(fd, false);
  if (!fp) {
    close(fd);
    errno = ENOMEM;
  }
  return fp;
}

// On success the handle owns fd and lumoFileClose() closes it; on failure it stays with the
// caller.
lumo_file_t *lumoFileOpenFd(int fd, const char *mode)
{
  if (fd < 0 || !read_mode(mode)) {
    errno = EINVAL;
    return nullptr;
  }
  return new_file(fd, false);
}

lumo_file_t *lumoFileStdin(void)
{
  if (!stdin_file)
    stdin_file = new_file(0, true);
  return stdin_file;
}

ssize_t lumoFileRead(lumo_file_t *fp, void *buf, size_t n)
{
  if (!fp || !buf) {
    errno = EINVAL;
    return -1;
  }
  // Bytes decoded ahead by lumoFileGets() go out first, so both calls can be mixed without losing
  // their order. The count may be below n even when more follows.
  if (fp->out_pos < fp->out_len) {
    size_t avail = fp->out_len - fp->out_pos;
    if (n > avail)
      n = avail;
    memcpy(buf, fp->out + fp->out_pos, n);
    fp->out_pos += n;
    return (ssize_t)n;
  }
  return decoded_read(fp, (unsigned char *)buf, n);
}

// Keeps the newline and returns a last line that lacks one. Null means that nothing could be read,
// whether through the end or an error.
char *lumoFileGets(lumo_file_t *fp, char *buf, size_t len)
{
  if (!fp || !buf || len < 2)
    return nullptr;
  size_t used = 0;
  while (used < len - 1) {
    if (fp->out_pos == fp->out_len) {
      ssize_t r = decoded_read(fp, fp->out, sizeof fp->out);
      if (r <= 0)
        break;
      fp->out_pos = 0;
      fp->out_len = (size_t)r;
    }
    unsigned char c = fp->out[fp->out_pos++];
    buf[used++] = (char)c;
    if (c == '\n')
      break;
  }
  buf[used] = '\0';
  return used ? buf : nullptr;
}

off_t lumoFileRewind(lumo_file_t *fp)
{
  if (!fp) {
    errno = EINVAL;
    return -1;
  }
  // An input from which nothing was taken needs no seek, so even a pipe can be rewound before its
  // first read.
  if (fp->started && lseek(fp->fd, fp->start, SEEK_SET) < 0)
    return -1;
  fp->started = fp->detected = fp->gzip = false;
  fp->raw_eof = fp->done = fp->error = false;
  fp->in_pos = fp->in_len = fp->out_pos = fp->out_len = 0;
  return 0;
}

int lumoFileCompressed(lumo_file_t *fp)
{
  return fp && fp->gzip;
}

int lumoFileClose(lumo_file_t *fp)
{
  if (!fp)
    return 0;
  if (fp->zinit)
    inflateEnd(&fp->zs);
  int rc = 0;
  // Descriptor 0 stays open; the shared pointer is cleared so that lumoFileStdin() makes a new
  // handle.
  if (fp->is_stdin) {
    if (fp == stdin_file)
      stdin_file = nullptr;
  } else if (close(fp->fd) < 0) {
    rc = -1;
  }
  free(fp);
  return rc;
}

static bool is_space(char c)
{
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// Returns the first word of the next line that has content. *value points into buf at the rest, or
// is null without one, so both last until buf is reused. *line also counts blank and comment
// lines.
char *lumoFileGetConf(lumo_file_t *fp, char *buf, size_t buflen, char **value, int *line)
{
  if (value)
    *value = nullptr;
  if (!fp || !buf || buflen < 2)
    return nullptr;
  while (lumoFileGets(fp, buf, buflen)) {
    if (line)
      (*line)++;
    size_t n = strlen(buf);
    // With buflen 8, seven characters without a newline mean that the line goes on. Its remainder
    // is read away so that it is not taken for a line of its own.
    if (n == buflen - 1 && buf[n - 1] != '\n') {
      // Too long for the buffer: the rest of the line is dropped.
      char rest[256];
      while (lumoFileGets(fp, rest, sizeof rest) && !strchr(rest, '\n')) {
      }
    }
    for (char *p = buf; *p; p++) {
      if (*p != '#')
        continue;
      // An escaped "#" stays as text: "a\#b # c" becomes "a#b ". The memmove overwrites the
      // backslash, and p steps back so that the loop goes on behind the "#".
      if (p > buf && p[-1] == '\\') {
        memmove(p - 1, p, strlen(p) + 1);
        p--;
      } else {
        *p = '\0';
        break;
      }
    }
    char *start = buf;
    while (is_space(*start))
      start++;
    char *end = start + strlen(start);
    while (end > start && is_space(end[-1]))
      *--end = '\0';
    if (!*start)
      continue;
    if (start != buf)
      memmove(buf, start, strlen(start) + 1);
    // "  Listen  631 " has become "Listen  631" by now; the word is cut off at its first blank,
    // and *value points to "631".
    char *p = buf;
    while (*p && !is_space(*p))
      p++;
    if (*p) {
      *p++ = '\0';
      while (is_space(*p))
        p++;
      if (value && *p)
        *value = p;
    }
    return buf;
  }
  return nullptr;
}
