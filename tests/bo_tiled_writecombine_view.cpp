// Tiled layout through a write-combined CPU view: an X-tiled object filled
// through the GTT (which hides tiling and swizzling) is read back through a
// write-combined mapping, which shows the raw layout; every word must sit
// where the reported bit-6 swizzle mode puts it.
#include "varo.h"

#include <drm_abi/i915.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

// Checks the raw X-tiled layout word by word against computed positions. create_bo stores in each
// word its own linear index, so a value read back names the place it belongs to. The main block
// asks the kernel for the swizzle mode, picks the tile shape for the device, then maps 100 ranges
// and runs each word's byte offset through swizzle_addr and calculate_expected to get the index
// that must be found there.
#define WIDTH 512
#define HEIGHT 512
#define SIZE (WIDTH * HEIGHT * 4)
#define PAGE 4096

// DRM_IOWR encodes the size of this struct in the request number, so adding or removing a field
// makes get_tiling issue a different request.
struct drm_i915_gem_get_tiling2 {
    uint32_t handle;
    uint32_t tiling_mode;
    uint32_t swizzle_mode;
    uint32_t phys_swizzle_mode;
};

static const char *swizzle_name(uint32_t mode)
{
    switch (mode) {
    case I915_BIT_6_SWIZZLE_NONE: return "none";
    case I915_BIT_6_SWIZZLE_9: return "bit9";
    case I915_BIT_6_SWIZZLE_9_10: return "bit9^10";
    case I915_BIT_6_SWIZZLE_9_11: return "bit9^11";
    case I915_BIT_6_SWIZZLE_9_10_11: return "bit9^10^11";
    }
    // The main block gets the name before the read loop, so a mode without a case skips the test
    // and never reaches swizzle_addr, which would leave its addresses unchanged.
    varo_skip("unknown swizzling");
}

// Shifting right by 3, 4 or 5 brings bit 9, 10 or 11 down to bit 6, and the mask drops the rest.
// With bit 9 swizzling, 0x200 gives 0x40 and so becomes 0x240. The source bits are not altered, so
// applying the function twice gives the first address back.
static uint32_t swizzle_addr(uint32_t addr, uint32_t mode)
{
    uint32_t bit6 = 0;
    switch (mode) {
    case I915_BIT_6_SWIZZLE_9: bit6 = addr >> 3; break;
    case I915_BIT_6_SWIZZLE_9_10: bit6 = (addr >> 3) ^ (addr >> 4); break;
    case I915_BIT_6_SWIZZLE_9_11: bit6 = (addr >> 3) ^ (addr >> 5); break;
    case I915_BIT_6_SWIZZLE_9_10_11: bit6 = (addr >> 3) ^ (addr >> 4) ^ (addr >> 5); break;
    }
    return addr ^ (bit6 & 64);
}

static void get_tiling(int fd, uint32_t handle, uint32_t *tiling, uint32_t *swizzle)
{
    struct drm_i915_gem_get_tiling2 arg = {};
    arg.handle = handle;
    int ret = varo_ioctl(fd, DRM_IOWR(DRM_COMMAND_BASE + 0x22, struct drm_i915_gem_get_tiling2), &arg);
    if (ret != 0)
        __varo_fail_assert(NULL, __VARO_FILE__, __LINE__, __func__,
                           "varo_ioctl((fd), ((((2U|1U) << (((0+8)+8)+14)) | ((('d')) << (0+8)) | (((0x40 + 0x22)) "
                           "<< 0) | ((((sizeof(struct drm_i915_gem_get_tiling2)))) << ((0+8)+8)))), (&arg)) == 0",
                           "error: %d != %d\n", ret, 0);
    errno = 0;
    varo_require(arg.phys_swizzle_mode == arg.swizzle_mode);
    *tiling = arg.tiling_mode;
    *swizzle = arg.swizzle_mode;
}

static uint32_t create_bo(int fd)
{
    uint32_t handle = bo_alloc_check(fd, SIZE);
    gem_set_tiling(fd, handle, I915_TILING_X, WIDTH * 4);
    uint32_t *data = (uint32_t *)bo_cpuview_check__gtt(fd, handle, SIZE, PROT_READ | PROT_WRITE);
    for (int i = 0; i < WIDTH * HEIGHT; i++)
        data[i] = i;
    munmap(data, SIZE);
    return handle;
}

// Turns a byte offset in the raw layout, with swizzling already undone, into a linear word index.
// With 512 by 8 tiles, offset 4612 is tile 1, 516 bytes in: tile_x is 128, x and y are 1, and the
// result is 512 + 128 + 1 = 641.
static int calculate_expected(int offset, int tile_width, int tile_height)
{
    int tile_size = tile_width * tile_height;
    int tiles_per_row = (WIDTH * 4) / tile_width;
    int tile = offset / tile_size;
    int within = offset % tile_size;
    int tile_x = (tile % tiles_per_row) * (tile_width / 4);
    int tile_y = (tile / tiles_per_row) * tile_height;
    int x = (within % tile_width) / 4;
    int y = within / tile_width;

    int expected = (tile_y + y) * WIDTH + tile_x + x;
    varo_debug("%s(%d): %3d, %3d, %3d,%3d = %d\n", "calculate_expected", offset, tile_x, tile_y, x, y, expected);
    return expected;
}

varo_simple_main
{
    int fd = drm_open_driver(DRIVER_I915);
    varo_require(bo_cpuview_check__has_wc(fd));
    uint32_t handle = create_bo(fd);

    uint32_t tiling, swizzle;
    get_tiling(fd, handle, &tiling, &swizzle);

    const char *name = swizzle_name(swizzle);
    const bool gen2 = mirel_get_device_info(mirel_get_drm_devid(fd))->gen & (1u << 1);
    const int tile_width = gen2 ? 128 : 512;
    const int tile_height = gen2 ? 16 : 8;

    for (int pass = 0; pass < 100; pass++) {
        int offset = (int)((random() % SIZE) & ~3);
        int len = (int)((random() % SIZE) & ~3);
        if (len == 0)
            len = 4;
        // offset is at most SIZE - 4, so this cut still leaves at least one word to check.
        if (offset + len > SIZE)
            len = SIZE - offset;
        if (pass == 0) {
            offset = 0;
            len = SIZE;
        }

        // Mappings cover whole pages, so the range is widened: offset 5000 with len 100 maps bytes
        // 4096 to 8192, and the reads subtract first_page.
        int first_page = offset & ~(PAGE - 1);
        int last_page = (offset + len + PAGE - 1) & ~(PAGE - 1);
        uint8_t *map = (uint8_t *)bo_cpuview_check__wc(fd, handle, first_page, last_page - first_page, PROT_READ);
        int start = offset - first_page;

        for (int i = offset; i < offset + len; i += 4) {
            int swizzled = (int)swizzle_addr((uint32_t)i, swizzle);
            varo_debug("Checking offset %d swizzled %s -> %d\n", i, name, swizzled);
            int expected_val = calculate_expected(swizzled, tile_width, tile_height);
            int found_val = *(uint32_t *)(map + i - first_page);
            varo_assert_f(expected_val == found_val,
                          "Bad read [%d]: %d instead of %d at 0x%08x for read from 0x%08x to 0x%08x, swizzle=%s\n",
                          pass, found_val, expected_val, i, start, start + len, name);
        }
        munmap(map, last_page - first_page);
    }
    close(fd);
}
