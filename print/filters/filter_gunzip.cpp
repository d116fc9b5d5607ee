// filter_gunzip: passes job data through, gzip-compressed data decompressed.
// As the last filter of a job it also makes the copies, one page line each.
//
//   filter_gunzip job-id user title copies options [file]

#include <lumo/lumo.h>

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "filter_common.h"

// Writes the whole block to standard output; false (errno set) on failure.
static bool write_all(const char *buf, size_t len)
{
  while (len) {
    ssize_t w = write(1, buf, len);
    if (w > 0) {
      buf += w;
      len -= (size_t)w;
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      struct pollfd pfd = {1, POLLOUT, 0};
      poll(&pfd, 1, -1);
    } else {
      if (w == 0)
        errno = EIO;
      return false;
    }
  }
  return true;
}

int main(int argc, char *argv[])
{
  if (!filter_start(argc, argv))
    return 1;

  bool final_filter = getenv("FINAL_CONTENT_TYPE") == nullptr;
  int copies = final_filter ? atoi(argv[4]) : 1;

  lumo_file_t *fp;
  if (argc == 7) {
    fp = lumoFileOpen(argv[6], "r");
    if (!fp) {
      int err = errno;
      fprintf(stderr, "DEBUG: Unable to open \"%s\".\n", argv[6]);
      errno = err;
      _lumoLangPrintError("ERROR", "Unable to open print file");
      return 1;
    }
    if (copies < 1) {
      lumoFileClose(fp);
      return 0;
    }
  } else {
    fp = lumoFileStdin();
    copies = 1;
  }

  static char buffer[8192];
  int status = 0;
  for (int copy = 0; copy < copies && !status; copy++) {
    if (final_filter)
      fputs("PAGE: 1 1\n", stderr);
    ssize_t n = lumoFileRewind(fp);
    while (n >= 0 && (n = lumoFileRead(fp, buffer, sizeof buffer)) > 0) {
      if (!write_all(buffer, (size_t)n)) {
        _lumoLangPrintFilter(stderr, "ERROR", "Unable to write uncompressed print data: %s",
                             strerror(errno));
        status = 1;
        break;
      }
    }
    if (n < 0) {
      // Corrupt or truncated compressed data, or input that cannot be read
      // again for the next copy: the job would be incomplete.
      _lumoLangPrintFilter(stderr, "ERROR", "Unable to read print data: %s", strerror(errno));
      status = 1;
    }
  }

  if (argc == 7)
    lumoFileClose(fp);
  return status;
}
