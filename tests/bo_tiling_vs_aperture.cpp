// Tiling changes under a live GTT mapping: a mapping made before
// set-tiling shows the object in the new layout afterwards, from untiled to
// X, from one X stride to twice that, and back to untiled.
#include "varo.h"

#include <drm_abi/i915.h>
#include <sys/mman.h>
#include <unistd.h>

// Fills the object through a single GTT pointer, keeps the same values in data, then changes the
// tiling and compares the two. For the steps from and to untiled, one differing word is enough to
// show that the view changed; for the stride change, the new place of every word is computed. Each
// step starts with a fresh fill, because a layout change moves the earlier values.
varo_test_description("Check set_tiling vs gtt mmap coherency.");

#define OBJECT_SIZE (1024 * 1024)
#define WORDS (OBJECT_SIZE / 4)

static uint32_t data[WORDS];

static void fill(uint32_t *ptr)
{
    for (int i = 0; i < WORDS; i++) {
        ptr[i] = i;
        data[i] = i;
    }
}

varo_simple_main
{
    varo_skip_on_simulation();
    int fd = drm_open_driver(DRIVER_I915);

    const int th = (mirel_get_device_info(mirel_get_drm_devid(fd))->gen & (1u << 1)) ? 16 : 8;

    uint32_t handle = bo_alloc_check(fd, OBJECT_SIZE);
    uint32_t *ptr = (uint32_t *)bo_cpuview_check__gtt(fd, handle, OBJECT_SIZE, PROT_READ | PROT_WRITE);
    gem_set_domain(fd, handle, I915_GEM_DOMAIN_GTT, I915_GEM_DOMAIN_GTT);
    fill(ptr);

    gem_set_tiling(fd, handle, I915_TILING_X, 4096);
    varo_info("testing untiled->tiled\n");
    gem_set_domain(fd, handle, I915_GEM_DOMAIN_GTT, 0);
    bool tiling_changed = false;
    for (int i = 0; i < WORDS; i++)
        if (ptr[i] != data[i])
            tiling_changed = true;
    varo_assert(tiling_changed);

    gem_set_domain(fd, handle, I915_GEM_DOMAIN_GTT, I915_GEM_DOMAIN_GTT);
    fill(ptr);
    gem_set_tiling(fd, handle, I915_TILING_X, 8192);
    varo_info("testing tiled->tiled\n");
    gem_set_domain(fd, handle, I915_GEM_DOMAIN_GTT, 0);
    for (int i = 0; i < WORDS; i++) {
        int tile_row = i / (1024 * th);
        // At twice the stride, one new tile row covers two old ones: the left half of a row comes
        // from the first, the right half from the second, th rows further on. With th 8, i = 2048
        // (row 1) gives j = 1024, and i = 1024 (right half of row 0) gives j = 8192.
        int j = (((tile_row >> 1) * th + (i >> 11)) * 1024) + th * (i & 0x400) + (i & 0x3ff);
        uint32_t val = data[j];
        varo_assert_f(ptr[i] == val, "mismatch at %i, row=%i, half=%i, ofs=%i, read: 0x%08x, expected: 0x%08x\n", i,
                      i >> 11, i & 0x400, i & 0x3ff, ptr[i], val);
    }

    gem_set_domain(fd, handle, I915_GEM_DOMAIN_GTT, I915_GEM_DOMAIN_GTT);
    fill(ptr);
    gem_set_tiling(fd, handle, I915_TILING_NONE, 0);
    varo_info("testing tiled->untiled\n");
    gem_set_domain(fd, handle, I915_GEM_DOMAIN_GTT, 0);
    tiling_changed = false;
    for (int i = 0; i < WORDS; i++)
        if (ptr[i] != data[i])
            tiling_changed = true;
    varo_assert(tiling_changed);

    munmap(ptr, OBJECT_SIZE);
    close(fd);
}
