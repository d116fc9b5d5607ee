// Fence registers in execbuffer on the model: submissions whose tiled
// objects need fewer, exactly as many and more fences than the device
// has, alternating between two lists that ask for fences on different
// objects. Below gen 4 more than there are is EDEADLK; from gen 4 the
// submission goes on.
#include "varo.h"

#include <drm_abi/i915.h>
#include <errno.h>
#include <string.h>

static int fd, fences, gen;

static const struct {
    const char *name;
    int more; /* fences needed beyond the device's */
} cases[] = {{"two-spare", -2}, {"none-spare", 0}, {"one-too-many", 1}};

static int submit_needing(int fences_needed, int objects_total, int rounds)
{
    uint32_t handles[130], batch = bo_alloc_check(fd, 4096);
    uint32_t bbe[2] = {0x05000000, 0};
    gem_write(fd, batch, 0, bbe, sizeof(bbe));
    for (int i = 0; i < objects_total; i++) {
        handles[i] = bo_alloc_check(fd, 1024 * 1024);
        gem_set_tiling(fd, handles[i], I915_TILING_X, 4096);
    }
    struct drm_i915_gem_exec_object2 obj[2][131];
    memset(obj, 0, sizeof(obj));
    int result = 0;
    for (int r = 0; r < rounds && result == 0; r++) {
        int l = r & 1;
        for (int i = 0; i < objects_total; i++) {
            obj[l][i].handle = handles[l ? objects_total - 1 - i : i];
            obj[l][i].flags = i < fences_needed ? EXEC_OBJECT_NEEDS_FENCE : 0;
        }
        obj[l][objects_total].handle = batch;
        struct drm_i915_gem_execbuffer2 eb;
        memset(&eb, 0, sizeof(eb));
        eb.buffers_ptr = (uint64_t)(uintptr_t)obj[l];
        eb.buffer_count = objects_total + 1;
        eb.batch_len = 8;
        result = __gem_execbuf(fd, &eb);
    }
    for (int i = 0; i < objects_total; i++)
        bo_release_check(fd, handles[i]);
    bo_release_check(fd, batch);
    return result;
}

varo_main
{
    varo_fixture {
        fd = drm_open_driver(DRIVER_I915);
        fences = gem_available_fences(fd);
        gen = mirel_gen(mirel_get_drm_devid(fd));
        varo_info("%d fences, gen %d\n", fences, gen);
    }

    static unsigned k; /* kept across the subtests' jumps */
    for (k = 0; k < ARRAY_SIZE(cases); k++) {
        varo_subtest(cases[k].name) {
            const auto &c = cases[k];
            int need = fences + c.more;
            int expected = c.more > 0 && gen < 4 ? -EDEADLK : 0;
            int got = submit_needing(need, 2 * need, 6);
            varo_assert_f(got == expected, "%d fences needed of %d: %d, expected %d\n", need, fences, got, expected);
        }
    }
}
