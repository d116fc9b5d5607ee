// Reports the credentials and process state it was started with, one
// "name=value" line each, for the launcher tests.

#include <fcntl.h>
#include <grp.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

// Writes the process's ids, groups, nice value, umask, the state of descriptors 3 and 4 and its
// arguments to standard output, in that fixed order, and exits with 0.
static void report_fd(int fd)
{
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) {
    printf("fd%d=closed\n", fd);
    return;
  }
  printf("fd%d=%s%s%s\n", fd, (flags & O_NONBLOCK) ? "nonblock" : "block",
         (flags & O_APPEND) ? ",append" : "", (flags & O_ACCMODE) == O_WRONLY ? ",wronly" : "");
}

int main(int argc, char *argv[])
{
  printf("uid=%u\neuid=%u\ngid=%u\negid=%u\n", (unsigned)getuid(), (unsigned)geteuid(),
         (unsigned)getgid(), (unsigned)getegid());
  gid_t groups[64];
  int n = getgroups(64, groups);
  printf("groups=");
  for (int i = 0; i < n; i++)
    printf("%s%u", i ? "," : "", (unsigned)groups[i]);
  printf("\n");
  printf("nice=%d\n", getpriority(PRIO_PROCESS, 0));
  // umask() returns the old mask only by setting a new one, so from here on the mask is 0; nothing
  // below creates a file.
  mode_t mask = umask(0);
  printf("umask=%03o\n", (unsigned)mask);
  report_fd(3);
  report_fd(4);
  for (int i = 0; i < argc; i++)
    printf("argv%d=%s\n", i, argv[i]);
  return 0;
}
