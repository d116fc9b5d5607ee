// The largest fence stride: strides around the generation's maximum, and
// absurd ones, are refused for X and Y tiling; the maximum is accepted, and
// rows written through the GTT at that stride land in the raw layout as
// the tiling prescribes.
#include "varo.h"

#include <drm_abi/i915.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

varo_test_description("Check that max fence stride works.");

// __gem_set_tiling returns a negative errno, so the refusal can be compared directly, whereas
// gem_set_tiling is used below where success is required.
static void do_test_invalid_tiling(int fd, uint32_t handle, int tiling, unsigned int stride)
{
    varo_assert(__gem_set_tiling(fd, handle, tiling, tiling ? stride : 0) == -EINVAL);
}

varo_simple_main
{
    int fd = drm_open_driver(DRIVER_I915);
    const uint32_t devid = mirel_get_drm_devid(fd);
    const int gen = mirel_gen(devid);

    unsigned int tile_width = 512, tile_height = 8, max_stride;
    if (gen < 4 && (mirel_get_device_info(devid)->gen & (1u << 1))) {
        // This branch uses tiles of 128 bytes by 16 rows, 2048 bytes in all, against 512 by 8, or
        // 4096 bytes, elsewhere. The size of the object and the final check both follow from these
        // values.
        tile_width = 128;
        tile_height = 16;
    }
    if (gen < 4)
        max_stride = 8192;
    else if (gen < 7)
        max_stride = 128 * 1024;
    else
        max_stride = 256 * 1024;

    const unsigned int size = max_stride * tile_height;
    uint32_t *data = (uint32_t *)malloc(size);
    varo_assert(data);
    for (unsigned int y = 0; y < tile_height; y++)
        for (unsigned int x = 0; x < max_stride / 4; x++)
            data[y * (max_stride / 4) + x] = y;

    uint32_t handle = bo_alloc_check(fd, size);
    uint32_t *ptr = (uint32_t *)bo_cpuview_check__gtt(fd, handle, size, PROT_READ | PROT_WRITE);

    const unsigned int strides[] = {
        0, 64, max_stride - 1, max_stride + 1, max_stride + 127, max_stride + 128, max_stride + tile_width - 1,
        max_stride + tile_width, max_stride * 2, 0x7fffffff, 0xffffffff,
    };
    for (unsigned int k = 0; k < ARRAY_SIZE(strides); k++) {
        // The list brackets the maximum from both sides. With 262144 and 512-byte tiles, 262143
        // and 262145 are misaligned, while 262656 is a whole number of tiles and is wrong only by
        // being too large.
        do_test_invalid_tiling(fd, handle, I915_TILING_X, strides[k]);
        do_test_invalid_tiling(fd, handle, I915_TILING_Y, strides[k]);
    }

    gem_set_tiling(fd, handle, I915_TILING_X, max_stride);
    gem_set_domain(fd, handle, I915_GEM_DOMAIN_GTT, I915_GEM_DOMAIN_GTT);
    memcpy(ptr, data, size);

    gem_set_tiling(fd, handle, I915_TILING_NONE, 0);
    memcpy(data, ptr, size);

    for (unsigned int i = 0; i < size / 4; i += tile_width / 4) {
        // In the raw layout each run of tile_width bytes is one row of one tile, and the rows
        // repeat every tile_height runs. With 512 by 8 tiles, i = 640 is run 5 and must hold 5,
        // while i = 1024 is run 8, row 0 of the second tile.
        uint32_t y = (i / (tile_width / 4)) % tile_height;
        // All words of a row carry the same value, so bit-6 swizzling, which swaps 64-byte blocks
        // within a run, cannot upset the check.
        for (unsigned int j = 0; j < tile_width / 4; j++)
            varo_assert(y == data[i + j]);
    }

    munmap(ptr, size);
    free(data);
    close(fd);
}
