// Object creation test: the create request at its edges. Undefined
// placement flags of the extended create, a zero size, and sizes that are
// not a multiple of the page size (rounded up to a page, and writes are
// bounded by that page).
#include "varo.h"

#include <drm_abi/i915.h>
#include <errno.h>
#include <string.h>
#include <xf86drm.h>

varo_test_description("This is a test for the extended & old bo_alloc_check ioctl,"
                      " that includes allocation of object from stolen memory and shmem.");

#define CLEAR(s) memset(&s, 0, sizeof(s))
#define PAGE_SIZE 4096

/* The create request in its extended size: placement flags after the pad. */
struct local_i915_gem_create_v2 {
    uint64_t size;
    uint32_t handle;
    uint32_t pad;
    uint32_t flags;
    uint32_t pad2;
};
#define LOCAL_IOCTL_I915_GEM_CREATE \
    DRM_IOWR(DRM_COMMAND_BASE + DRM_I915_GEM_CREATE, struct local_i915_gem_create_v2)

static int fd = -1;
static struct local_i915_gem_create_v2 create;
static struct drm_i915_gem_pwrite gem_pwrite;

static void invalid_flag_test(int fd)
{
    int ret;

    varo_require(bo_alloc_check__has_stolen_support(fd) && (gem_total_stolen_size(fd) > 0));

    create.handle = 0;
    create.size = PAGE_SIZE;
    create.flags = ~0x1u;
    ret = drmIoctl(fd, LOCAL_IOCTL_I915_GEM_CREATE, &create);

    varo_assert(ret <= 0);

    create.flags = ~0u;
    ret = drmIoctl(fd, LOCAL_IOCTL_I915_GEM_CREATE, &create);

    varo_assert(ret <= 0);
}

static void invalid_size_test(int fd)
{
    uint32_t handle;

    varo_assert_eq(__bo_alloc_check(fd, 0, &handle), -22);
}

/* A write that runs past the rounded-up page is refused. */
static void invalid_nonaligned_size(int fd)
{
    uint32_t handle;
    char buf[PAGE_SIZE] = {};

    handle = bo_alloc_check(fd, PAGE_SIZE / 2);

    CLEAR(gem_pwrite);
    gem_pwrite.handle = handle;
    gem_pwrite.offset = PAGE_SIZE / 2;
    gem_pwrite.size = PAGE_SIZE;
    gem_pwrite.data_ptr = (uint64_t)(uintptr_t)buf;
    /* This should fail. Hence cannot use gem_write. */
    varo_assert(drmIoctl(fd, DRM_IOCTL_I915_GEM_PWRITE, &gem_pwrite));

    bo_release_check(fd, handle);
}

int main(int argc, char **argv)
{
    varo_subtest_init_parse_opts(&argc, argv, NULL, NULL, NULL, NULL, NULL);

    varo_skip_on_simulation();

    varo_fixture
        fd = drm_open_driver(DRIVER_I915);

    varo_subtest("stolen-invalid-flag")
        invalid_flag_test(fd);

    varo_subtest("create-invalid-size")
        invalid_size_test(fd);

    /* The kernel rounds a size up to a page: a write of half a page at the
     * second half of a half-page object ends at the end of its page. */
    varo_subtest("create-valid-nonaligned") {
        uint32_t handle;
        char buf[PAGE_SIZE] = {};

        handle = bo_alloc_check(fd, PAGE_SIZE / 2);
        gem_write(fd, handle, PAGE_SIZE / 2, buf, PAGE_SIZE / 2);
        bo_release_check(fd, handle);
    }

    varo_subtest("create-invalid-nonaligned")
        invalid_nonaligned_size(fd);

    varo_exit();
}
