// DRM authentication: a client that is not master gets a magic from the
// kernel, keeps it, cannot authenticate itself, and is authenticated by the
// master exactly once. Reopening the device through /proc/self/fd until
// the descriptors run out gives that many new DRM files, each with a magic
// of its own that the master can authenticate.
#include "varo.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>
#include <xf86drm.h>

varo_test_description("Call drmGetMagic() and drmAuthMagic() and see if it behaves.");

static int master = -1;

static void test_basic_auth(int master)
{
    drm_magic_t magic, old_magic;
    int slave = drm_open_driver(~4);

    varo_require(slave >= 0);
    /* A second master would spoil every check below. */
    varo_require(drmSetMaster(slave) < 0);

    varo_assert(drmGetMagic(slave, &magic) == 0);
    varo_assert(magic > 0);
    old_magic = magic;

    /* The same file keeps its magic. */
    varo_assert(drmGetMagic(slave, &magic) == 0);
    varo_assert_eq(magic, old_magic);

    varo_assert(drmAuthMagic(slave, magic) < 0);
    varo_assert(drmAuthMagic(master, magic) == 0);
    varo_assert(drmAuthMagic(master, magic) < 0);

    varo_assert(drmGetMagic(slave, &magic) == 0);
    varo_assert_eq(magic, old_magic);

    close(slave);
}

static int compare_magic(const void *a, const void *b)
{
    drm_magic_t x = *(const drm_magic_t *)a, y = *(const drm_magic_t *)b;
    return x < y ? -1 : x > y;
}

static void test_many_magics(int master)
{
    struct rlimit fd_limit;
    char path[512];
    size_t allocated = 128;
    drm_magic_t *magics = (drm_magic_t *)calloc(allocated, sizeof(*magics));
    int *fds = (int *)calloc(allocated, sizeof(*fds));
    int i;

    varo_assert_eq((getrlimit(RLIMIT_NOFILE, &fd_limit)), 0);
    fd_limit.rlim_cur = 1024;
    varo_assert_eq((setrlimit(RLIMIT_NOFILE, &fd_limit)), 0);

    varo_assert(magics);
    varo_assert(fds);
    snprintf(path, sizeof(path), "/proc/self/fd/%d", master);

    for (i = 0;; i++) {
        drm_magic_t magic;
        int slave = open(path, O_RDWR | O_CLOEXEC);
        if (slave < 0) {
            int err = errno;
            varo_info("Reopening device failed after %d opens\n", i);
            errno = err;
            varo_assert(errno == EMFILE);
            break;
        }

        varo_assert(drmSetMaster(slave) < 0);
        varo_assert(drmGetMagic(slave, &magic) == 0);
        varo_assert(magic > 0);

        if ((size_t)i == allocated) {
            size_t ns = allocated * 2;
            varo_assert(ns >= allocated);
            magics = (drm_magic_t *)realloc(magics, ns * sizeof(*magics));
            varo_assert(magics);
            fds = (int *)realloc(fds, ns * sizeof(*fds));
            varo_assert(fds);
            allocated = ns;
        }
        magics[i] = magic;
        fds[i] = slave;
    }
    varo_assert(i > 128);

    /* Every file has a magic of its own. */
    qsort(magics, i, sizeof(*magics), compare_magic);
    for (int j = 1; j < i; j++)
        varo_assert(magics[j] != magics[j - 1]);

    for (int j = 0; j < i; j++)
        varo_assert(drmAuthMagic(master, magics[j]) == 0);
    for (int j = 0; j < i; j++)
        close(fds[j]);
    free(magics);
    free(fds);
}

varo_main
{
    varo_fixture
        master = drm_open_driver_master(~4);

    varo_subtest("basic-auth")
        test_basic_auth(master);

    varo_subtest("many-magics")
        test_many_magics(master);
}
