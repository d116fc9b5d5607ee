// sandbox_exec: start a filter or backend under a given user, group and nice
// value, with non-blocking back and side channels and a tight umask.
//
//   sandbox_exec [-g gid] [-n nice-value] [-u uid] profile program argv0 [argv1 ...]
//
// The profile path is accepted and not applied on this platform: nothing may
// rely on it for confinement.

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

static const char usage_text[] =
    "Usage: sandbox_exec [-g gid] [-n nice-value] [-u uid] /path/to/profile "
    "/path/to/program argv0 argv1 ... argvN\n";

static void usage_exit(void)
{
  fputs(usage_text, stderr);
  exit(1);
}

// Parses an unsigned decimal id. Only digits are taken; the largest id value
// is reserved by the kernel ("no change"), so it is refused too.
static bool parse_id(const char *text, unsigned long *id)
{
  if (!*text)
    return false;
  unsigned long long value = 0;
  for (const char *p = text; *p; p++) {
    if (*p < '0' || *p > '9')
      return false;
    value = value * 10 + (unsigned)(*p - '0');
    if (value >= (unsigned long long)(uid_t)-1)
      return false;
  }
  *id = (unsigned long)value;
  return true;
}

// Parses a signed decimal nice increment.
static bool parse_nice(const char *text, int *value)
{
  const char *p = text;
  bool negative = false;
  if (*p == '-' || *p == '+')
    negative = (*p++ == '-');
  if (!*p)
    return false;
  long long v = 0;
  for (; *p; p++) {
    if (*p < '0' || *p > '9')
      return false;
    v = v * 10 + (*p - '0');
    if (v > INT_MAX)
      return false;
  }
  *value = (int)(negative ? -v : v);
  return true;
}

static void bad_value(char letter, const char *text)
{
  fprintf(stderr, "sandbox_exec: Bad value \"%s\" for option '-%c'.\n", text, letter);
  usage_exit();
}

// Adds O_NONBLOCK to a descriptor, keeping its other status flags. A closed
// descriptor is no error.
static void set_nonblocking(int fd)
{
  int flags = fcntl(fd, F_GETFL);
  if (flags != -1)
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int main(int argc, char *argv[])
{
  uid_t uid = getuid();
  gid_t gid = getgid();
  int nice_value = 0;

  int i = 1;
  for (; i < argc && argv[i][0] == '-'; i++) {
    const char *opt = argv[i];
    if (!opt[1])
      continue;
    for (const char *letter = opt + 1; *letter; letter++) {
      if (*letter != 'g' && *letter != 'n' && *letter != 'u') {
        fprintf(stderr, "sandbox_exec: Unknown option '-%c'.\n", *letter);
        usage_exit();
      }
      if (++i >= argc)
        usage_exit();
      const char *value = argv[i];
      unsigned long id = 0;
      switch (*letter) {
      case 'g':
        if (!parse_id(value, &id))
          bad_value(*letter, value);
        gid = (gid_t)id;
        break;
      case 'u':
        if (!parse_id(value, &id))
          bad_value(*letter, value);
        uid = (uid_t)id;
        break;
      default:
        if (!parse_nice(value, &nice_value))
          bad_value(*letter, value);
        break;
      }
    }
  }

  if (argc - i < 3) {
    fputs("sandbox_exec: Insufficient arguments.\n", stderr);
    usage_exit();
  }

  // Installed set-id, any user could run anything with the borrowed ids:
  // only a real root caller may hand out credentials.
  if (getuid() != 0 && (geteuid() != getuid() || getegid() != getgid())) {
    fputs("sandbox_exec: Refusing to run with elevated privileges.\n", stderr);
    return 100 + EPERM;
  }

  set_nonblocking(3);
  set_nonblocking(4);

  if (uid != 0)
    (void)nice(nice_value);

  if (getuid() == 0) {
    if (setgid(gid))
      return 100 + errno;
    if (setgroups(1, &gid))
      return 100 + errno;
    if (uid != 0 && setuid(uid))
      return 100 + errno;
  }

  umask(077);

  execv(argv[i + 1], argv + i + 2);
  int err = errno;
  fprintf(stderr, "DEBUG: execv failed: %s\n", strerror(err));
  return 100 + err;
}
