// File transfer over DLT log messages, in the usual package layout:
//   FLIF  "FLIF", "file name", name, "file size in bytes", size,
//         "file creation date", date, "number of packages", count, "FLIF"
//   FLST  "FLST", serial, name, size, date, count, package size, "FLST"
//   FLDA  "FLDA", serial, package number (from 1), raw data, "FLDA"
//   FLFI  "FLFI", serial, "FLFI"
//   FLER  "FLER", error text, name, "FLER" (a transfer that broke off)
// All of them are INFO messages of the given context; a transfer that the
// context does not let through at INFO counts as failed.

#include <dlt/dlt.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dlt_internal.h"

namespace {

struct file_facts {
  uint32_t size;
  uint32_t serial;
  uint32_t packages;
  char date[64];
};

int file_facts_of(int fd, const char *name, file_facts *f)
{
  struct stat st;
  if (fstat(fd, &st) < 0) {
    fprintf(stderr, "libdlt: cannot examine %s: %s\n", name, strerror(errno));
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    fprintf(stderr, "libdlt: %s is not a regular file\n", name);
    return -1;
  }
  if ((uint64_t)st.st_size > 0xffffffffu) {
    fprintf(stderr, "libdlt: %s is too large for a file transfer\n", name);
    return -1;
  }
  f->size = (uint32_t)st.st_size;
  f->serial = (uint32_t)(st.st_ino ^ (uint64_t)st.st_mtime ^ st.st_size);
  f->packages = (f->size + DLT_FILETRANSFER_PACKAGE_SIZE - 1) / DLT_FILETRANSFER_PACKAGE_SIZE;
  struct tm tm;
  time_t t = st.st_mtime;
  if (!localtime_r(&t, &tm) || !strftime(f->date, sizeof f->date, "%a %b %d %H:%M:%S %Y", &tm))
    snprintf(f->date, sizeof f->date, "%lld", (long long)t);
  return 0;
}

// Ends a message whose arguments all fitted; -1 if anything went wrong.
int send(dlt_context_data *r, int added)
{
  int rc = dlt_user_log_write_finish(r);
  return added < 0 || rc < 0 ? -1 : 0;
}

bool start(dlt_context *ctx, dlt_context_data *r)
{
  return dlt_user_log_write_start(ctx, r, DLT_LOG_INFO) == DLT_RETURN_TRUE;
}

int send_error(dlt_context *ctx, const char *name, const char *why)
{
  dlt_context_data r;
  if (!start(ctx, &r))
    return -1;
  int added = 0;
  added |= dlt_user_log_write_string(&r, "FLER");
  added |= dlt_user_log_write_string(&r, why);
  added |= dlt_user_log_write_string(&r, name);
  added |= dlt_user_log_write_string(&r, "FLER");
  return send(&r, added);
}

// The file to send, open, with its facts; a negative result on failure.
int open_for_transfer(const dlt_context *context, const char *name, file_facts *f)
{
  if (!context || !name)
    return DLT_RETURN_WRONG_PARAMETER;
  int fd = open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "libdlt: cannot open %s: %s\n", name, strerror(errno));
    return DLT_RETURN_ERROR;
  }
  if (file_facts_of(fd, name, f) < 0) {
    close(fd);
    return DLT_RETURN_ERROR;
  }
  return fd;
}

void sleep_ms(int ms)
{
  struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
  }
}

} // namespace

int dlt_user_log_file_infoAbout(struct dlt_context *context, const char *filename)
{
  file_facts f;
  int fd = open_for_transfer(context, filename, &f);
  if (fd < 0)
    return fd;
  close(fd);
  dlt_context_data r;
  if (!start(context, &r))
    return DLT_RETURN_ERROR;
  int added = 0;
  added |= dlt_user_log_write_string(&r, "FLIF");
  added |= dlt_user_log_write_string(&r, "file name");
  added |= dlt_user_log_write_string(&r, filename);
  added |= dlt_user_log_write_string(&r, "file size in bytes");
  added |= dlt_user_log_write_uint32(&r, f.size);
  added |= dlt_user_log_write_string(&r, "file creation date");
  added |= dlt_user_log_write_string(&r, f.date);
  added |= dlt_user_log_write_string(&r, "number of packages");
  added |= dlt_user_log_write_uint32(&r, f.packages);
  added |= dlt_user_log_write_string(&r, "FLIF");
  return send(&r, added) < 0 ? DLT_RETURN_ERROR : DLT_RETURN_OK;
}

int dlt_user_log_file_complete(struct dlt_context *context, const char *filename,
                               int delete_flag, int timeout_ms)
{
  file_facts f;
  int fd = open_for_transfer(context, filename, &f);
  if (fd < 0)
    return fd;
  dlt_context_data r;
  int rc = -1;
  if (start(context, &r)) {
    int added = 0;
    added |= dlt_user_log_write_string(&r, "FLST");
    added |= dlt_user_log_write_uint32(&r, f.serial);
    added |= dlt_user_log_write_string(&r, filename);
    added |= dlt_user_log_write_uint32(&r, f.size);
    added |= dlt_user_log_write_string(&r, f.date);
    added |= dlt_user_log_write_uint32(&r, f.packages);
    added |= dlt_user_log_write_uint32(&r, DLT_FILETRANSFER_PACKAGE_SIZE);
    added |= dlt_user_log_write_string(&r, "FLST");
    rc = send(&r, added);
  }
  uint8_t data[DLT_FILETRANSFER_PACKAGE_SIZE];
  uint64_t sent = 0;
  for (uint32_t pkg = 1; rc == 0 && pkg <= f.packages; pkg++) {
    size_t want = f.size - sent < sizeof data ? (size_t)(f.size - sent) : sizeof data;
    if (dlt_pread_full(fd, data, want, sent) != (ssize_t)want) {
      send_error(context, filename, "file could not be read to its end");
      rc = -1;
      break;
    }
    if (!start(context, &r)) {
      rc = -1;
      break;
    }
    int added = 0;
    added |= dlt_user_log_write_string(&r, "FLDA");
    added |= dlt_user_log_write_uint32(&r, f.serial);
    added |= dlt_user_log_write_uint32(&r, pkg);
    added |= dlt_user_log_write_raw(&r, data, (uint16_t)want);
    added |= dlt_user_log_write_string(&r, "FLDA");
    rc = send(&r, added);
    sent += want;
    if (rc == 0 && pkg < f.packages && timeout_ms > 0)
      sleep_ms(timeout_ms);
  }
  close(fd);
  if (rc == 0) {
    if (!start(context, &r))
      return DLT_RETURN_ERROR;
    int added = 0;
    added |= dlt_user_log_write_string(&r, "FLFI");
    added |= dlt_user_log_write_uint32(&r, f.serial);
    added |= dlt_user_log_write_string(&r, "FLFI");
    rc = send(&r, added);
  }
  if (rc < 0)
    return DLT_RETURN_ERROR;
  if (delete_flag && unlink(filename) < 0) {
    fprintf(stderr, "libdlt: cannot delete %s after its transfer: %s\n", filename,
            strerror(errno));
    return DLT_RETURN_ERROR;
  }
  return DLT_RETURN_OK;
}
