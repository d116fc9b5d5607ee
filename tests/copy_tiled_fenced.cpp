// Fenced tiled copy test: X-tiled objects written and read with pwrite and
// pread (the raw layout) and moved about by the copy engine through the
// test library's tiling-aware copy, in a reverse pass and a random pass.
#include "varo.h"
#include "mirel_batchbuffer.h"

#include <drm_abi/i915.h>
#include <drm_mirel/bufmgr.h>
#include <stdlib.h>
#include <unistd.h>

// Writes consecutive values straight into the raw tiled layout and expects to read them in the
// same order after the copies. That works because source and destination have the same tiling,
// stride and size, so a copy carries the raw order over and nothing needs to be untiled. run_test
// puts its own buffer manager and batch in the file's statics and frees them at the end, so
// create_bo works only while it runs.
#define WIDTH 512
#define HEIGHT 512
#define OBJECT_SIZE (WIDTH * HEIGHT * 4)

static uint32_t linear[WIDTH * HEIGHT];
static drm_mirel_bufmgr *bufmgr;
static struct mirel_batchbuffer *batch;
static int fd = -1;

static drm_mirel_bo *create_bo(uint32_t start_val)
{
    uint32_t tiling = I915_TILING_X;

    drm_mirel_bo *bo = drm_mirel_bo_alloc(bufmgr, "tiled bo", OBJECT_SIZE, 4096);
    int ret = drm_mirel_bo_set_tiling(bo, &tiling, WIDTH * 4);
    varo_assert_eq(ret, 0);
    varo_assert(tiling == I915_TILING_X);

    for (int i = 0; i < WIDTH * HEIGHT; i++)
        linear[i] = start_val++;
    gem_write(fd, bo->handle, 0, linear, sizeof(linear));
    return bo;
}

static void check_bo(drm_mirel_bo *bo, uint32_t start_val)
{
    gem_read(fd, bo->handle, 0, linear, sizeof(linear));
    for (int i = 0; i < WIDTH * HEIGHT; i++) {
        varo_assert_f(linear[i] == start_val, "Expected 0x%08x, found 0x%08x at offset 0x%08x\n", start_val,
                      linear[i], i * 4);
        start_val++;
    }
}

static void run_test(int count)
{
    // Makes the count odd: 2 becomes 3 and 384 becomes 385.
    count |= 1;
    varo_info("Using %d 1MiB buffers\n", count);

    drm_mirel_bo **bo = (drm_mirel_bo **)malloc(sizeof(drm_mirel_bo *) * count);
    uint32_t *bo_start_val = (uint32_t *)malloc(sizeof(uint32_t) * count);
    varo_assert(bo && bo_start_val);

    bufmgr = drm_mirel_bufmgr_gem_init(fd, 4096);
    drm_mirel_bufmgr_gem_enable_reuse(bufmgr);
    batch = mirel_batchbuffer_alloc(bufmgr, mirel_get_drm_devid(fd));

    for (int i = 0; i < count; i++) {
        bo[i] = create_bo((uint32_t)i * WIDTH * HEIGHT);
        bo_start_val[i] = (uint32_t)i * WIDTH * HEIGHT;
    }

    // Later copies read objects that were already overwritten. With 3 objects, object 0 first
    // takes the values of object 2, so the last copy, from 0 to 2, gives object 2 its own values
    // back; bo_start_val is updated in the same order and follows this.
    for (int i = 0; i < count; i++) {
        int src = count - i - 1;
        mirel_copy_bo(batch, bo[i], bo[src], OBJECT_SIZE);
        bo_start_val[i] = bo_start_val[src];
    }

    for (int i = 0; i < count * 4; i++) {
        int src = random() % count;
        int dst = random() % count;
        if (src == dst)
            continue;
        mirel_copy_bo(batch, bo[dst], bo[src], OBJECT_SIZE);
        bo_start_val[dst] = bo_start_val[src];
    }

    for (int i = 0; i < count; i++) {
        check_bo(bo[i], bo_start_val[i]);
        drm_mirel_bo_unreference(bo[i]);
    }

    mirel_batchbuffer_free(batch);
    drm_mirel_bufmgr_destroy(bufmgr);
    free(bo_start_val);
    free(bo);
}

varo_main
{
    varo_fixture {
        fd = drm_open_driver(DRIVER_I915);
        varo_require_gem(fd);
    }

    varo_subtest("basic")
        run_test(2);

    varo_skip_on_simulation();

    varo_subtest("normal") {
        uint64_t aperture = gem_aperture_size(fd);
        // The cap of one page under 4 GiB limits the count to 6143, while a 256 MiB aperture gives
        // 384.
        if (aperture >= 1ull << 32)
            aperture = (1ull << 32) - 4096;
        int count = (int)(3 * aperture / (1024 * 1024) / 2);
        mirel_require_memory(count, 1024 * 1024, CHECK_RAM);
        run_test(count);
    }

    varo_fixture
        close(fd);
}
