// Sync object smoke test: every request with a handle that does not exist,
// undefined flags or a non-zero pad is refused with EINVAL, a descriptor
// that is not a sync object does not import, a sync object created
// signalled can be waited for at once, and export then import gives a
// second handle.
#include "varo.h"

#include <drm_abi/i915.h>
#include <errno.h>
#include <string.h>
#include <unistd.h>
#include <xf86drm.h>

// Runs small independent subtests that share nothing but the device descriptor opened by the first
// fixture. Each bad-request test zeroes its argument struct and then spoils one field, so that the
// kernel's answer can be put down to that field. Requests sent with drmIoctl report failure as -1
// plus errno, while the double-underscore helpers return the negative error number itself.
varo_test_description("Basic check for drm sync objects.");

// File scope keeps the descriptor intact when a failing or skipped subtest jumps out; -1 stands
// until the fixture has opened the device.
static int fd = -1;

// A failing query counts as no support, the same as a reported value of 0.
static bool has_syncobj(int fd)
{
    uint64_t value = 0;
    if (drmGetCap(fd, DRM_CAP_SYNCOBJ, &value))
        return false;
    return value != 0;
}

static void test_bad_destroy(int fd)
{
    struct drm_syncobj_destroy destroy;
    memset(&destroy, 0, sizeof(destroy));
    destroy.handle = 0xdeadbeef;
    int ret = drmIoctl(fd, DRM_IOCTL_SYNCOBJ_DESTROY, &destroy);
    // errno is meaningful after a failed call, so the -1 is tested first.
    varo_assert(ret == -1 && errno == EINVAL);
}

static void test_bad_create_flags(int fd)
{
    struct drm_syncobj_create create;
    memset(&create, 0, sizeof(create));
    // This value includes bit 0, the valid DRM_SYNCOBJ_CREATE_SIGNALED, so the refusal has to come
    // from the undefined bits beside it.
    create.flags = 0xdeadbeef;
    int ret = drmIoctl(fd, DRM_IOCTL_SYNCOBJ_CREATE, &create);
    varo_assert(ret == -1 && errno == EINVAL);
}

static void test_bad_handle_to_fd(int fd)
{
    struct drm_syncobj_handle handle;
    memset(&handle, 0, sizeof(handle));
    handle.handle = 0xdeadbeef;
    // -22 is -EINVAL, here and in the other tests of these two helpers.
    varo_assert_eq(__syncobj_handle_to_fd(fd, &handle), -22);
}

static void test_bad_fd_to_handle(int fd)
{
    struct drm_syncobj_handle handle;
    memset(&handle, 0, sizeof(handle));
    handle.fd = -1;
    varo_assert_eq(__syncobj_fd_to_handle(fd, &handle), -22);
}

static void test_bad_flags_handle_to_fd(int fd)
{
    struct drm_syncobj_handle handle;
    memset(&handle, 0, sizeof(handle));
    handle.flags = 0xdeadbeef;
    varo_assert_eq(__syncobj_handle_to_fd(fd, &handle), -22);
}

static void test_bad_flags_fd_to_handle(int fd)
{
    struct drm_syncobj_handle handle;
    memset(&handle, 0, sizeof(handle));
    handle.flags = 0xdeadbeef;
    varo_assert_eq(__syncobj_fd_to_handle(fd, &handle), -22);
}

static void test_bad_pad_handle_to_fd(int fd)
{
    struct drm_syncobj_handle handle;
    memset(&handle, 0, sizeof(handle));
    handle.pad = 0xdeadbeef;
    varo_assert_eq(__syncobj_handle_to_fd(fd, &handle), -22);
}

static void test_bad_pad_fd_to_handle(int fd)
{
    struct drm_syncobj_handle handle;
    memset(&handle, 0, sizeof(handle));
    handle.pad = 0xdeadbeef;
    varo_assert_eq(__syncobj_fd_to_handle(fd, &handle), -22);
}

// Unlike the -1 in test_bad_fd_to_handle, this descriptor is open and valid, but it belongs to the
// DRM device itself. The kernel has to look at the kind of file, not just at whether the number is
// in use.
static void test_illegal_fd_to_handle(int fd)
{
    struct drm_syncobj_handle handle;
    memset(&handle, 0, sizeof(handle));
    handle.fd = fd;
    varo_assert_eq(__syncobj_fd_to_handle(fd, &handle), -22);
}

static void test_bad_destroy_pad(int fd)
{
    // A real handle, so that the pad is the one thing wrong with the request.
    uint32_t handle = syncobj_create(fd, 0);
    struct drm_syncobj_destroy destroy;
    memset(&destroy, 0, sizeof(destroy));
    destroy.handle = handle;
    destroy.pad = 0xdeadbeef;
    int ret = drmIoctl(fd, DRM_IOCTL_SYNCOBJ_DESTROY, &destroy);
    varo_assert(ret == -1 && errno == EINVAL);
    // The refused request must have left the object in place, so it still has to be released here.
    syncobj_destroy(fd, handle);
}

static void test_create_signaled(int fd)
{
    uint32_t syncobj = syncobj_create(fd, DRM_SYNCOBJ_CREATE_SIGNALED);
    // One handle, timeout 0 and no flags: the wait does not sleep, so a result of 0 means that the
    // object was signalled already.
    varo_assert_eq(syncobj_wait_err(fd, &syncobj, 1, 0, 0), 0);
    syncobj_destroy(fd, syncobj);
}

static void test_valid_cycle(int fd)
{
    uint32_t first_handle = syncobj_create(fd, 0);
    int obj_fd = syncobj_handle_to_fd(fd, first_handle, 0);
    uint32_t second_handle = syncobj_fd_to_handle(fd, obj_fd, 0);
    // The descriptor can go before the handles do, because each handle holds its own reference to
    // the object.
    close(obj_fd);
    // Import makes a new handle even for an object this client already has, so both must be
    // destroyed.
    varo_assert(first_handle != second_handle);
    syncobj_destroy(fd, first_handle);
    syncobj_destroy(fd, second_handle);
}

varo_main
{
    varo_fixture {
        fd = drm_open_driver(DRIVER_ANY);
        varo_require(has_syncobj(fd));
    }

    varo_subtest("bad-destroy")
        test_bad_destroy(fd);
    varo_subtest("bad-create-flags")
        test_bad_create_flags(fd);
    varo_subtest("bad-handle-to-fd")
        test_bad_handle_to_fd(fd);
    varo_subtest("bad-fd-to-handle")
        test_bad_fd_to_handle(fd);
    varo_subtest("bad-flags-handle-to-fd")
        test_bad_flags_handle_to_fd(fd);
    varo_subtest("bad-flags-fd-to-handle")
        test_bad_flags_fd_to_handle(fd);
    varo_subtest("bad-pad-handle-to-fd")
        test_bad_pad_handle_to_fd(fd);
    varo_subtest("bad-pad-fd-to-handle")
        test_bad_pad_fd_to_handle(fd);
    varo_subtest("illegal-fd-to-handle")
        test_illegal_fd_to_handle(fd);
    varo_subtest("bad-destroy-pad")
        test_bad_destroy_pad(fd);
    varo_subtest("create-signaled")
        test_create_signaled(fd);
    varo_subtest("test-valid-cycle")
        test_valid_cycle(fd);
}
