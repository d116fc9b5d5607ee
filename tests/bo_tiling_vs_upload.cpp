// pwrite and pread against tiling changes: on a tiled object, and on one
// whose tiling was just removed while it still held a fence, the bytes
// written come back unchanged.
#include "varo.h"

#include <drm_abi/i915.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

varo_test_description("Check set_tiling vs pwrite coherency.");

#define OBJECT_SIZE (1024 * 1024)
#define WORDS (OBJECT_SIZE / 4)

static uint32_t data[WORDS];

static void upload_and_check(int fd, uint32_t handle)
{
    gem_write(fd, handle, 0, data, OBJECT_SIZE);
    memset(data, 0, sizeof(data));
    gem_read(fd, handle, 0, data, OBJECT_SIZE);
    for (uint32_t i = 0; i < WORDS; i++)
        varo_assert_f(data[i] == i, "error: %#x != %#x\n", data[i], i);
}

varo_simple_main
{
    varo_skip_on_simulation();
    int fd = drm_open_driver(DRIVER_I915);

    for (int i = 0; i < WORDS; i++)
        data[i] = i;

    uint32_t handle = bo_alloc_check(fd, OBJECT_SIZE);
    uint32_t *ptr = (uint32_t *)bo_cpuview_check__gtt(fd, handle, OBJECT_SIZE, PROT_READ | PROT_WRITE);
    gem_set_tiling(fd, handle, I915_TILING_X, 4096);
    gem_set_domain(fd, handle, I915_GEM_DOMAIN_GTT, I915_GEM_DOMAIN_GTT);
    ptr[0] = 0xdeadbeef;

    varo_info("testing pwrite on tiled buffer\n");
    upload_and_check(fd, handle);

    gem_set_domain(fd, handle, I915_GEM_DOMAIN_GTT, I915_GEM_DOMAIN_GTT);
    ptr[0] = 0xdeadbeef;
    gem_set_tiling(fd, handle, I915_TILING_NONE, 0);
    varo_info("testing pwrite on untiled, but still fenced buffer\n");
    upload_and_check(fd, handle);

    munmap(ptr, OBJECT_SIZE);
    close(fd);
}
