// Tiled layout through pread: an X-tiled object filled through the GTT is
// read back with pread, which returns the raw tiled and swizzled bytes;
// every word must sit where the reported bit-6 swizzle mode puts it.
#include "varo.h"

#include <drm_abi/i915.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

varo_test_description("Test pread behavior on tiled objects with respect to the reported swizzling value.");

#define WIDTH 512
#define HEIGHT 512
#define SIZE (WIDTH * HEIGHT * 4)

// Receives each read from index 0 on, whatever the offset in the object, so lookups must subtract
// the offset.
static uint32_t linear[WIDTH * HEIGHT];

// The table is indexed by the mode's numeric value, so its order must follow the
// I915_BIT_6_SWIZZLE constants.
static const char *swizzle_name(uint32_t mode)
{
    static const char *const names[] = {"none", "bit9", "bit9^10", "bit9^11", "bit9^10^11"};
    return mode < ARRAY_SIZE(names) ? names[mode] : "unknown";
}

// Shifts bits 9, 10 and 11 down to bit 6, combines those the mode names and flips bit 6 of the
// address if the result is set. With mode 9, 512 becomes 576; with mode 9_10, 1536 has both bits
// set, they cancel, and it stays 1536. Bits 9 to 11 are not changed, so the same function maps in
// either direction.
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

// Each word stores its own linear index, so a word found anywhere in the raw data tells which
// pixel it came from.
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

varo_simple_main
{
    int fd = drm_open_driver(DRIVER_I915);
    uint32_t handle = create_bo(fd);

    uint32_t tiling, swizzle;
    varo_require(gem_get_tiling(fd, handle, &tiling, &swizzle));

    const bool gen2 = mirel_get_device_info(mirel_get_drm_devid(fd))->gen & (1u << 1);
    const int tile_width = gen2 ? 128 : 512;
    const int tile_height = gen2 ? 16 : 8;
    const int tile_size = tile_width * tile_height;
    const int tiles_per_row = (WIDTH * 4) / tile_width;

    for (int pass = 0; pass < 100; pass++) {
        // Both values are rounded down to whole words, as the check goes word by word.
        int offset = (int)((random() % SIZE) & ~3);
        int len = (int)((random() % SIZE) & ~3);
        if (len == 0)
            len = 4;
        // offset is at most SIZE - 4, so at least one word remains after the cut.
        if (offset + len > SIZE)
            len = SIZE - offset;
        // The first pass covers the whole object, so every word is checked at least once whatever
        // the random ranges hit.
        if (pass == 0) {
            offset = 0;
            len = SIZE;
        }

        gem_read(fd, handle, offset, linear, len);

        for (int i = offset; i < offset + len; i += 4) {
            // swizzle_addr has no case for higher modes and would return the address unchanged, so
            // the test stops here with a clear message.
            if (swizzle > I915_BIT_6_SWIZZLE_9_10_11)
                __varo_fail_assert(NULL, __VARO_FILE__, __LINE__, __func__, "0", "Bad swizzle bits; %d\n",
                                   swizzle);
            int swizzled = (int)swizzle_addr((uint32_t)i, swizzle);
            // Turns the raw address into a pixel index. With 512 by 8 tiles, four to a row, and no
            // swizzle, address 5000 is byte 904 of tile 1: tile_x = 128, tile_y = 0, x = 98, y =
            // 1, so the word there must be 512 + 128 + 98 = 738.
            int tile = swizzled / tile_size;
            int within = swizzled % tile_size;
            int tile_x = (tile % tiles_per_row) * (tile_width / 4);
            int tile_y = (tile / tiles_per_row) * tile_height;
            int x = (within % tile_width) / 4;
            int y = within / tile_width;
            int expected = (tile_y + y) * WIDTH + tile_x + x;
            int found = (int)linear[(i - offset) / 4];
            varo_assert_f(expected == found,
                          "Bad read [%d]: %d instead of %d at 0x%08x [tile (%d, %d) subtile (%d, %d)] for read from "
                          "0x%08x to 0x%08x, swizzle=%s\n",
                          pass, found, expected, i, tile_x, tile_y, x, y, offset, offset + len,
                          swizzle_name(swizzle));
        }
    }
    close(fd);
}
