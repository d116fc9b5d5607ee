// Global name test: flink gives an object a device-wide name that any
// descriptor of the device can open. Naming and opening, naming twice,
// refusal of handles and names that do not exist, and a name that stays
// valid while another descriptor holds the object after its creator's
// descriptor is closed.
#include "varo.h"

#include <drm.h>
#include <drm_abi/i915.h>
#include <errno.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

varo_test_description("Tests for flink - a way to export a gem object by name");

static int fd;

static void test_flink(int fd)
{
    struct drm_i915_gem_create create;
    struct drm_gem_flink flink;
    struct drm_gem_open open_struct;
    int ret;

    varo_debug("Testing flink and open.\n");

    memset(&create, 0, sizeof(create));
    create.size = 16 * 1024;
    ret = ioctl(fd, DRM_IOCTL_I915_GEM_CREATE, &create);
    varo_assert_eq(ret, 0);

    flink.handle = create.handle;
    ret = ioctl(fd, DRM_IOCTL_GEM_FLINK, &flink);
    varo_assert_eq(ret, 0);

    open_struct.name = flink.name;
    ret = ioctl(fd, DRM_IOCTL_GEM_OPEN, &open_struct);
    varo_assert_eq(ret, 0);
    varo_assert(open_struct.handle != 0);
}

static void test_double_flink(int fd)
{
    struct drm_i915_gem_create create;
    struct drm_gem_flink flink;
    struct drm_gem_flink flink2;
    int ret;

    varo_debug("Testing repeated flink.\n");

    memset(&create, 0, sizeof(create));
    create.size = 16 * 1024;
    ret = ioctl(fd, DRM_IOCTL_I915_GEM_CREATE, &create);
    varo_assert_eq(ret, 0);

    flink.handle = create.handle;
    ret = ioctl(fd, DRM_IOCTL_GEM_FLINK, &flink);
    varo_assert_eq(ret, 0);

    flink2.handle = create.handle;
    ret = ioctl(fd, DRM_IOCTL_GEM_FLINK, &flink2);
    varo_assert_eq(ret, 0);
    varo_assert(flink2.name == flink.name);
}

static void test_bad_flink(int fd)
{
    struct drm_gem_flink flink;
    int ret;

    varo_debug("Testing error return on bad flink ioctl.\n");

    flink.handle = 0x10101010;
    ret = ioctl(fd, DRM_IOCTL_GEM_FLINK, &flink);
    varo_assert(ret == -1 && errno == ENOENT);
}

static void test_bad_open(int fd)
{
    struct drm_gem_open open_struct;
    int ret;

    varo_debug("Testing error return on bad open ioctl.\n");

    open_struct.name = 0x10101010;
    ret = ioctl(fd, DRM_IOCTL_GEM_OPEN, &open_struct);

    varo_assert(ret == -1 && errno == ENOENT);
}

static void test_flink_lifetime(int fd)
{
    struct drm_i915_gem_create create;
    struct drm_gem_flink flink;
    struct drm_gem_open open_struct;
    int ret, fd2;

    varo_debug("Testing flink lifetime.\n");

    fd2 = drm_open_driver(DRIVER_I915);

    memset(&create, 0, sizeof(create));
    create.size = 16 * 1024;
    ret = ioctl(fd2, DRM_IOCTL_I915_GEM_CREATE, &create);
    varo_assert_eq(ret, 0);

    flink.handle = create.handle;
    ret = ioctl(fd2, DRM_IOCTL_GEM_FLINK, &flink);
    varo_assert_eq(ret, 0);

    /* Open a second reference to the gem object with a different fd. */
    open_struct.name = flink.name;
    ret = ioctl(fd, DRM_IOCTL_GEM_OPEN, &open_struct);
    varo_assert_eq(ret, 0);
    varo_assert(open_struct.handle != 0);

    close(fd2);
    fd2 = drm_open_driver(DRIVER_I915);

    /* The name stays valid while fd holds its handle. */
    open_struct.name = flink.name;
    ret = ioctl(fd2, DRM_IOCTL_GEM_OPEN, &open_struct);
    varo_assert_eq(ret, 0);
    varo_assert(open_struct.handle != 0);
}

int main(int argc, char **argv)
{
    varo_subtest_init_parse_opts(&argc, argv, NULL, NULL, NULL, NULL, NULL);

    varo_fixture
        fd = drm_open_driver(DRIVER_I915);

    varo_subtest("basic")
        test_flink(fd);
    varo_subtest("double-flink")
        test_double_flink(fd);
    varo_subtest("bad-flink")
        test_bad_flink(fd);
    varo_subtest("bad-open")
        test_bad_open(fd);
    varo_subtest("flink-lifetime")
        test_flink_lifetime(fd);

    varo_exit();
}
