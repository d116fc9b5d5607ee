// Read-after-copy: the kernel's read path (pread through the buffer
// manager) must return what copy-engine copies submitted just before it
// wrote, without an explicit wait, for each caching mode of the
// destination, under signals, and across a GPU hang injected after the
// copies.
#include "varo.h"

#include <drm_abi/i915.h>
#include <drm_mirel/bufmgr.h>
#include <mirel_batchbuffer.h>
#include <string.h>
#include <unistd.h>

// Fills two source objects with different number ranges, copies them over two destinations in a
// fixed series of steps and reads the destinations back at once. do_test runs the steps for one
// caching mode, and its function argument decides whether a hang is injected between the copies
// and the reads. The buffer manager, batch and objects are set up once and shared by the subtests,
// so the destinations carry data and caching mode from one to the next.
varo_test_description("Test pread behavior when getting values out of just-drawn-to buffers.");

#define OBJECT_SIZE (1024 * 1024)

static int fd;
static drm_mirel_bufmgr *bufmgr;
static struct mirel_batchbuffer *batch;
static drm_mirel_bo *src[2], *dst[2];

static void verify_large_read(drm_mirel_bo *bo, uint32_t start)
{
    uint32_t buf[OBJECT_SIZE / 4];
    uint32_t val = start;

    drm_mirel_bo_get_subdata(bo, 0, OBJECT_SIZE, buf);
    for (int i = 0; i < OBJECT_SIZE / 4; i++) {
        varo_assert_f(buf[i] == val, "Unexpected value 0x%08x instead of 0x%08x at offset 0x%08x (%p)\n", buf[i], val,
                      i * 4, (void *)buf);
        val++;
    }
}

/* A page at a time, over a buffer that only a read which wrote nothing
 * leaves as it was. */
static void verify_small_read(drm_mirel_bo *bo, uint32_t start)
{
    uint32_t buf[4096 / 4];
    uint32_t val = start;

    for (int i = 0; i < 4096 / 4; i++)
        buf[i] = 0x00c0ffee;

    // val runs on across pages, so from the second page on, a read that wrote nothing leaves the
    // values of the page before, which are 1024 too low.
    for (int offset = 0; offset < OBJECT_SIZE; offset += 4096) {
        drm_mirel_bo_get_subdata(bo, offset, 4096, buf);
        for (int i = 0; i < 4096; i += 4) {
            varo_assert_f(buf[i / 4] == val, "Unexpected value 0x%08x instead of 0x%08x at offset 0x%08x\n",
                          buf[i / 4], val, offset + i);
            val++;
        }
    }
}

typedef struct varo_hang (*do_hang)(int fd);

// Gives do_test a zeroed record to hand to varo_post_hang_ring, so runs with and without a hang
// share one path.
static struct varo_hang no_hang(int fd)
{
    struct varo_hang hang;
    memset(&hang, 0, sizeof(hang));
    return hang;
}

// batch->gen picks the ring, the copy engine's from gen 6 on and the default one before that, so
// batch must be allocated before this runs.
static struct varo_hang bcs_hang(int fd) { return varo_hang_ring(fd, batch->gen >= 6 ? I915_EXEC_BLT : 0); }

/* The steps: copies (destination, source), then reads of destinations
 * (destination, the source whose values it must hold). */
struct pair {
    int dst, src;
};
// The first five steps switch destination 0 between the two sources, so data left over from the
// step before is caught: step 2 must find values from 262144 up where step 1 left values from 0
// up.
static const struct step {
    int copies;
    struct pair copy[2];
    bool small;
    int reads;
    struct pair read[2];
} steps[] = {
    {1, {{0, 0}}, false, 1, {{0, 0}}},
    {1, {{0, 1}}, false, 1, {{0, 1}}},
    {1, {{0, 0}}, true, 1, {{0, 0}}},
    {1, {{0, 1}}, true, 1, {{0, 1}}},
    {1, {{0, 0}}, false, 1, {{0, 0}}},
    {2, {{0, 0}, {1, 1}}, false, 2, {{0, 0}, {1, 1}}},
    {2, {{0, 0}, {1, 1}}, false, 2, {{1, 1}, {0, 0}}},
    {2, {{1, 0}, {0, 1}}, false, 2, {{0, 1}, {1, 0}}},
};

static void do_test(int fd, int cache_level, drm_mirel_bo *src[2], const uint32_t start[2], drm_mirel_bo *tmp[2],
                    int loop, do_hang do_hang_func)
{
    struct varo_hang hang;

    if (cache_level != -1) {
        gem_set_caching(fd, tmp[0]->handle, cache_level);
        gem_set_caching(fd, tmp[1]->handle, cache_level);
    }

    // The count is tested after the body, so loop must be at least 1.
    do {
        for (const struct step *st = steps; st < steps + sizeof(steps) / sizeof(steps[0]); st++) {
            for (int c = 0; c < st->copies; c++)
                mirel_copy_bo(batch, tmp[st->copy[c].dst], src[st->copy[c].src], OBJECT_SIZE);
            // The hang goes in after the step's copies and before its first read, and is cleaned
            // up only after the last read, so the reads have to return the copied data in spite of
            // it.
            hang = do_hang_func(fd);
            for (int r = 0; r < st->reads; r++) {
                if (st->small)
                    verify_small_read(tmp[st->read[r].dst], start[st->read[r].src]);
                else
                    verify_large_read(tmp[st->read[r].dst], start[st->read[r].src]);
            }
            varo_post_hang_ring(fd, hang);
        }
    } while (--loop);
}

// Each object holds 262144 words, so the two sources cover 0 to 262143 and 262144 to 524287, and a
// wrong value shows which source it came from.
static const uint32_t start[2] = {0, 1024 * 1024 / 4};
/* File-scope: a subtest's jump leaves it intact. */
static size_t t;

// The -1 entry makes do_test leave caching alone and must stay first: the mode set by a later
// entry is not undone, so the destinations would no longer have their default.
static const struct {
    const char *name;
    int cache;
} tests[] = {
    {"default", -1},
    {"uncached", 0},
    {"snooped", 1},
    {"display", 2},
};

varo_main
{
    varo_skip_on_simulation();

    varo_fixture {
        fd = drm_open_driver(DRIVER_I915);
        varo_require_gem(fd);

        bufmgr = drm_mirel_bufmgr_gem_init(fd, 4096);
        drm_mirel_bufmgr_gem_enable_reuse(bufmgr);
        batch = mirel_batchbuffer_alloc(bufmgr, mirel_get_drm_devid(fd));

        for (int i = 0; i < 2; i++) {
            src[i] = drm_mirel_bo_alloc(bufmgr, "src bo", OBJECT_SIZE, 4096);
            varo_assert(src[i]);
            drm_mirel_bo_map(src[i], 1);
            uint32_t *ptr = (uint32_t *)src[i]->virt;
            for (int j = 0; j < OBJECT_SIZE / 4; j++)
                ptr[j] = start[i] + j;
            drm_mirel_bo_unmap(src[i]);
        }

        for (int i = 0; i < 2; i++) {
            dst[i] = drm_mirel_bo_alloc(bufmgr, "dst bo", OBJECT_SIZE, 4096);
            varo_assert(dst[i]);
        }
    }

    for (t = 0; t < sizeof(tests) / sizeof(tests[0]); t++) {
        varo_subtest_f("%s-normal", tests[t].name)
            do_test(fd, tests[t].cache, src, start, dst, 1, no_hang);

        varo_fork_signal_helper();
        varo_subtest_f("%s-interruptible", tests[t].name)
            do_test(fd, tests[t].cache, src, start, dst, 100, no_hang);
        varo_stop_signal_helper();

        varo_subtest_f("%s-hang", tests[t].name)
            do_test(fd, tests[t].cache, src, start, dst, 1, bcs_hang);
    }

    varo_fixture {
        for (int i = 0; i < 2; i++) {
            drm_mirel_bo_unreference(src[i]);
            drm_mirel_bo_unreference(dst[i]);
        }
        mirel_batchbuffer_free(batch);
        drm_mirel_bufmgr_destroy(bufmgr);
    }

    close(fd);
}
