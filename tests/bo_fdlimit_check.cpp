// Descriptor exhaustion test: raises the open-file limit as far as the
// system allows, then, in an unprivileged child, opens /dev/null until no
// descriptor is left, creating and closing an object each time; object
// creation must then fail instead of succeeding or crashing. nr_open is
// raised for the run and restored at exit.
#include "varo.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

static unsigned int original_nr_open;

static long read_sysctl(const char *path)
{
    unsigned int val;
    FILE *f = fopen(path, "r");

    if (f) {
        varo_assert(fscanf(f, "%u", &val) == 1);
        fclose(f);
        return val;
    }
    return -errno;
}

static int write_sysctl(const char *path, unsigned int val)
{
    FILE *f = fopen(path, "w");

    if (f) {
        varo_assert(fprintf(f, "%u", val));
        fclose(f);
        return 0;
    }
    return -errno;
}

static void restore_original_sysctl(int sig)
{
    (void)sig;
    if (original_nr_open > 0)
        write_sysctl("/proc/sys/fs/nr_open", original_nr_open);
}

static bool allow_unlimited_files(void)
{
    unsigned int nofile_rlim = 1024 * 1024;
    struct rlimit rlim;
    long buf;

    buf = read_sysctl("/proc/sys/fs/file-max");
    if (buf > 0)
        nofile_rlim = buf;
    original_nr_open = read_sysctl("/proc/sys/fs/nr_open");
    /* From the first change on, whatever follows (a skip too), the exit
     * handler puts nr_open back. */
    varo_install_exit_handler(restore_original_sysctl);
    varo_assert(write_sysctl("/proc/sys/fs/nr_open", nofile_rlim) == 0);

    if (getrlimit(RLIMIT_NOFILE, &rlim))
        return false;

    rlim.rlim_cur = nofile_rlim;
    rlim.rlim_max = nofile_rlim;
    return setrlimit(RLIMIT_NOFILE, &rlim) == 0;
}

varo_simple_main
{
    int fd, n;

    varo_require(allow_unlimited_files());

    fd = drm_open_driver(DRIVER_I915);

    varo_fork(n, 1) {
        uint32_t handle;
        int i = 0;

        varo_drop_root();

        while (1) {
            int tmp_fd = open("/dev/null", O_RDONLY);
            if (__bo_alloc_check(fd, 4096, &handle) == 0)
                bo_release_check(fd, handle);
            if (tmp_fd < 0)
                break;
            i++;
        }

        varo_info("fd exhaustion after %i rounds.\n", i);
        varo_assert(__bo_alloc_check(fd, 4096, &handle) < 0);
    }

    varo_waitchildren();

    close(fd);
}
