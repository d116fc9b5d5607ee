// pwrite is the inverse of pread on tiled objects: the raw bytes read from
// one X-tiled object, written unchanged into a second, make the second read
// through the GTT exactly as the first was written. Pairs are made until
// they add up to 90 % of RAM; each pair is left purgeable.
#include "varo.h"

#include <drm_abi/i915.h>
#include <sys/mman.h>
#include <unistd.h>

varo_test_description("Test swizzling by testing pwrite does the inverse of pread.");

#define WIDTH 512
#define HEIGHT 512
#define SIZE (WIDTH * HEIGHT * 4)
#define PAGE 4096

static uint32_t linear[WIDTH * HEIGHT];

static uint32_t create_bo(int fd)
{
    uint32_t handle = bo_alloc_check(fd, SIZE);
    gem_set_tiling(fd, handle, I915_TILING_X, WIDTH * 4);
    return handle;
}

static uint32_t create_filled_bo(int fd)
{
    uint32_t handle = create_bo(fd);
    uint32_t *data = (uint32_t *)bo_cpuview_check__gtt(fd, handle, SIZE, PROT_READ | PROT_WRITE);
    for (int i = 0; i < WIDTH * HEIGHT; i++)
        data[i] = i;
    munmap(data, SIZE);

    uint32_t tiling, swizzle;
    gem_get_tiling(fd, handle, &tiling, &swizzle);
    return handle;
}

static void check_bo(int fd, uint32_t handle)
{
    static uint32_t page[PAGE / 4];
    uint32_t *data = (uint32_t *)bo_cpuview_check__gtt(fd, handle, SIZE, PROT_READ);
    uint32_t n = 0;
    for (int i = 0; i < SIZE / PAGE; i++) {
        varo_memcpy_from_wc(page, data + i * (PAGE / 4), PAGE);
        for (int j = 0; j < PAGE / 4; j++) {
            varo_assert_f(page[j] == n, "mismatch at %i: %i\n", n, page[j]);
            n++;
        }
    }
    munmap(data, SIZE);
}

varo_simple_main
{
    int fd = drm_open_driver(DRIVER_I915);
    int count = varo_run_in_simulation() ? 4 : (int)(mirel_get_total_ram_mb() * 9 / 10) / 2;
    if (count < 1) {
        close(fd);
        return;
    }

    for (int pass = 0; pass < count; pass++) {
        uint32_t source = create_filled_bo(fd);
        gem_read(fd, source, 0, linear, SIZE);

        uint32_t target = create_bo(fd);
        gem_write(fd, target, 0, linear, SIZE);
        check_bo(fd, target);

        bo_purgeable_check(fd, target, 1);
        bo_purgeable_check(fd, source, 1);
        varo_progress("bo_tiled_roundtrip: ", pass, count);
    }
    close(fd);
}
