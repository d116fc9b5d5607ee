// Tiled copy test: many 1 MiB X-tiled objects copied into each other by
// the copy engine through the test library's tiling-aware copy, forward,
// backward and at random, each checked by copying it into a linear object
// read through a CPU mapping. The large runs use half again as many
// objects as the aperture holds.
#include "varo.h"
#include "mirel_batchbuffer.h"

#include <drm_abi/i915.h>
#include <drm_mirel/bufmgr.h>
#include <stdlib.h>
#include <unistd.h>

// Keeps a set of X-tiled objects, each described by one start value, and moves that value in
// bo_start_val with every copy. create_bo and check_bo do not touch a tiled object with the CPU:
// they go through a temporary linear object, so each check also depends on the copy from tiled to
// linear. Both use the shared batch and bufmgr, which have to exist before a subtest runs and
// outlive it.
varo_test_description("Test doing many tiled blits, with a working set larger than the aperture size.");

#define WIDTH 512
#define HEIGHT 512
#define OBJECT_SIZE (WIDTH * HEIGHT * 4)

static drm_mirel_bufmgr *bufmgr;
static struct mirel_batchbuffer *batch;
static int fd = -1;

static drm_mirel_bo *create_bo(uint32_t start_val)
{
    uint32_t tiling = I915_TILING_X;
    int width = WIDTH;

    drm_mirel_bo *bo = drm_mirel_bo_alloc(bufmgr, "tiled bo", OBJECT_SIZE, 4096);
    do_or_die(drm_mirel_bo_set_tiling(bo, &tiling, width * 4));
    // The set-tiling call takes the mode by pointer and can change it, so a zero return alone does
    // not prove that the object is X-tiled.
    varo_assert(tiling == I915_TILING_X);

    drm_mirel_bo *linear_bo = drm_mirel_bo_alloc(bufmgr, "linear src", OBJECT_SIZE, 4096);
    do_or_die(drm_mirel_bo_map(linear_bo, 1));
    uint32_t *linear = (uint32_t *)linear_bo->virt;
    for (int i = 0; i < WIDTH * HEIGHT; i++)
        linear[i] = start_val++;
    // The CPU writes must be finished and the object unmapped before the copy below reads it.
    drm_mirel_bo_unmap(linear_bo);

    mirel_copy_bo(batch, bo, linear_bo, OBJECT_SIZE);
    drm_mirel_bo_unreference(linear_bo);
    return bo;
}

static void check_bo(drm_mirel_bo *bo, uint32_t val)
{
    drm_mirel_bo *linear_bo = drm_mirel_bo_alloc(bufmgr, "linear dst", OBJECT_SIZE, 4096);
    mirel_copy_bo(batch, linear_bo, bo, OBJECT_SIZE);

    do_or_die(drm_mirel_bo_map(linear_bo, 0));
    uint32_t *linear = (uint32_t *)linear_bo->virt;
    int num_errors = 0;
    for (int i = 0; i < WIDTH * HEIGHT; i++) {
        // The count goes up on every mismatch while printing stops after 32, so the assertion
        // below reports the full total without flooding the log.
        if (linear[i] != val && num_errors++ < 32)
            varo_warn("[%08x] Expected 0x%08x, found 0x%08x (difference 0x%08x)\n", i * 4, val, linear[i],
                      val ^ linear[i]);
        val++;
    }
    varo_assert_eq(num_errors, 0);
    drm_mirel_bo_unmap(linear_bo);
    drm_mirel_bo_unreference(linear_bo);
}

static void run_tiled_cycle(int count)
{
    varo_debug("Using %d 1MiB buffers\n", count);

    drm_mirel_bo **bo = (drm_mirel_bo **)malloc(sizeof(drm_mirel_bo *) * count);
    uint32_t *bo_start_val = (uint32_t *)malloc(sizeof(uint32_t) * count);
    varo_assert(bo && bo_start_val);

    for (int i = 0; i < count; i++) {
        // Each object holds 262144 words, so object 2 starts at 524288 and no two objects share a
        // value at first.
        bo[i] = create_bo((uint32_t)i * WIDTH * HEIGHT);
        bo_start_val[i] = (uint32_t)i * WIDTH * HEIGHT;
    }

    varo_info("Verifying initialisation...\n");
    for (int i = 0; i < count; i++)
        check_bo(bo[i], bo_start_val[i]);

    varo_info("Cyclic blits, forward...\n");
    for (int i = 0; i < count * 4; i++) {
        int src = i % count;
        int dst = (i + 1) % count;
        if (src == dst)
            continue;
        mirel_copy_bo(batch, bo[dst], bo[src], OBJECT_SIZE);
        // The update must keep the order of the copies: the source may itself have been
        // overwritten earlier, and its current start value is what the destination receives.
        bo_start_val[dst] = bo_start_val[src];
    }
    for (int i = 0; i < count; i++)
        check_bo(bo[i], bo_start_val[i]);

    if (!varo_run_in_simulation()) {
        varo_info("Cyclic blits, backward...\n");
        // The source is one ahead of the destination, so contents move down one place per round:
        // with 3 objects the copies go 1 to 0, 2 to 1, 0 to 2.
        for (int i = 0; i < count * 4; i++) {
            int src = (i + 1) % count;
            int dst = i % count;
            if (src == dst)
                continue;
            mirel_copy_bo(batch, bo[dst], bo[src], OBJECT_SIZE);
            bo_start_val[dst] = bo_start_val[src];
        }
        for (int i = 0; i < count; i++)
            check_bo(bo[i], bo_start_val[i]);

        varo_info("Random blits...\n");
        for (int i = 0; i < count * 4; i++) {
            int src = random() % count;
            int dst = random() % count;
            if (src == dst)
                continue;
            mirel_copy_bo(batch, bo[dst], bo[src], OBJECT_SIZE);
            bo_start_val[dst] = bo_start_val[src];
        }
    }

    for (int i = 0; i < count; i++) {
        // In simulation the backward and random passes did not run, so the check after the forward
        // pass still stands and only the release remains.
        if (!varo_run_in_simulation())
            check_bo(bo[i], bo_start_val[i]);
        drm_mirel_bo_unreference(bo[i]);
    }
    free(bo_start_val);
    free(bo);
}

static int working_set_count(void)
{
    uint64_t aperture = gem_aperture_size(fd);
    // The cap of one page under 4 GiB limits the count to 6143.
    if (aperture >= 1ull << 32)
        aperture = (1ull << 32) - 4096;
    int count = (int)(3 * aperture / (1024 * 1024) / 2);
    // An even count is raised to the next odd one: an aperture of 256 MiB gives 384, then 385.
    if ((count & 1) == 0)
        count++;
    return count;
}

varo_main
{
    varo_fixture {
        fd = drm_open_driver(DRIVER_I915);
        varo_require_gem(fd);
        bufmgr = drm_mirel_bufmgr_gem_init(fd, 4096);
        drm_mirel_bufmgr_gem_enable_reuse(bufmgr);
        drm_mirel_bufmgr_gem_set_vma_cache_size(bufmgr, 32);
        batch = mirel_batchbuffer_alloc(bufmgr, mirel_get_drm_devid(fd));
    }

    varo_subtest("basic")
        run_tiled_cycle(2);

    varo_subtest("normal") {
        int count = working_set_count();
        mirel_require_memory(count, 1024 * 1024, CHECK_RAM);
        run_tiled_cycle(count);
    }

    varo_subtest("interruptible") {
        int count = working_set_count();
        mirel_require_memory(count, 1024 * 1024, CHECK_RAM);
        varo_fork_signal_helper();
        run_tiled_cycle(count);
        varo_stop_signal_helper();
    }

    varo_fixture {
        mirel_batchbuffer_free(batch);
        drm_mirel_bufmgr_destroy(bufmgr);
        close(fd);
    }
}
