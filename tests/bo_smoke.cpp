// Buffer-object smoke test: creating and releasing GEM objects, and the
// refusal to close a handle that was never created.
#include "varo.h"

#include <drm.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

static int fd;

static void test_bad_close(int fd)
{
    struct drm_gem_close close_bo;
    int ret;

    varo_info("Testing error return on bad close ioctl.\n");

    memset(&close_bo, 0, sizeof(close_bo));
    // The expected error is EINVAL here, whereas flink on the same number in
    // bo_globalname_smoke.cpp must give ENOENT.
    close_bo.handle = 0x10101010;
    ret = ioctl(fd, DRM_IOCTL_GEM_CLOSE, &close_bo);

    varo_assert(ret == -1 && errno == EINVAL);
}

static void test_create_close(int fd)
{
    uint32_t handle;

    varo_info("Testing creating and closing an object.\n");

    handle = bo_alloc_check(fd, 16 * 1024);

    bo_release_check(fd, handle);
}

// The handle is dropped on purpose: closing the descriptor has to release the object with it. No
// result is checked, so the subtest passes if the close returns.
static void test_create_fd_close(int fd)
{
    varo_info("Testing closing with an object allocated.\n");

    bo_alloc_check(fd, 16 * 1024);

    close(fd);
}

int main(int argc, char **argv)
{
    varo_subtest_init_parse_opts(&argc, argv, NULL, NULL, NULL, NULL, NULL);

    varo_fixture
        fd = drm_open_driver(DRIVER_I915);

    varo_subtest("bad-close")
        test_bad_close(fd);

    varo_subtest("create-close")
        test_create_close(fd);

    // This closes the descriptor that all the subtests share, so it has to stay last.
    varo_subtest("create-fd-close")
        test_create_fd_close(fd);

    varo_exit();
}
