// Fence register accounting in execbuffer: submissions whose X-tiled
// objects need fewer than, exactly as many as and one more fence than the
// device has, alternating between two lists that ask for fences on
// different objects (so the kernel moves fences on every submission),
// optionally behind a spinning batch and under signal interruption. One
// fence too many is EDEADLK below gen 4; from gen 4 the kernel copes.
#include "varo.h"

#include <drm_abi/i915.h>
#include <errno.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

// run_test builds one pool of tiled objects and two object lists over it, each ending in its own
// small batch, then submits the lists in turn for about two seconds and compares each result with
// the expected errno. Both lists use the same relocation array, so each batch refers to the whole
// pool while only half of it asks for fences. The main block reads the fence count once and runs
// run_test with counts around it.
varo_test_description("Test execbuf fence accounting.");

#define MAX_FENCES 64
#define BUSY 1
#define INTERRUPTIBLE 2

#define OBJECT_SIZE (4096 * 1024)


static uint32_t batch_create(int fd)
{
    const uint32_t bbe[2] = {0x05000000, 0}; /* MI_BATCH_BUFFER_END */
    uint32_t handle = bo_alloc_check(fd, 4096);
    gem_write(fd, handle, 0, bbe, sizeof(bbe));
    return handle;
}

static void run_test(int fd, unsigned num_fences, int expected_errno, unsigned flags)
{
    struct drm_i915_gem_execbuffer2 execbuf[2];
    struct drm_i915_gem_exec_object2 exec[2][2 * MAX_FENCES + 1];
    struct drm_i915_gem_relocation_entry reloc[2 * MAX_FENCES];
    unsigned long count;
    unsigned i, n;

    varo_assert(2*num_fences+1 <= ARRAY_SIZE(exec[0]));
    varo_assert(2*num_fences <= ARRAY_SIZE(reloc));

    memset(reloc, 0, sizeof(reloc));
    memset(exec, 0, sizeof(exec));
    memset(execbuf, 0, sizeof(execbuf));

    for (n = 0; n < 2 * num_fences; n++) {
        uint32_t handle = bo_alloc_check(fd, OBJECT_SIZE);
        gem_set_tiling(fd, handle, 1, 4096);

        exec[0][n].handle = handle;
        // The second list holds the pool in reverse, so flagging the first num_fences slots of
        // each list picks opposite halves: with num_fences 4, list 0 fences objects 0 to 3 and
        // list 1 fences objects 7 to 4.
        exec[1][2 * num_fences - n - 1].handle = handle;

        reloc[n].target_handle = handle;
        reloc[n].delta = 0;
        // Every relocation lands at byte 8, just past the two dwords that batch_len covers, so
        // patching never alters the commands.
        reloc[n].offset = 8;
        reloc[n].presumed_offset = 0;
        reloc[n].read_domains = I915_GEM_DOMAIN_RENDER;
        reloc[n].write_domain = 0;
    }

    for (i = 0; i < 2; i++) {
        for (n = 0; n < num_fences; n++)
            exec[i][n].flags = EXEC_OBJECT_NEEDS_FENCE;

        // The batch goes last because execbuffer2 takes the final object in the list as the batch
        // unless told otherwise.
        exec[i][2 * num_fences].handle = batch_create(fd);
        exec[i][2 * num_fences].relocation_count = 2 * num_fences;
        exec[i][2 * num_fences].relocs_ptr = (uintptr_t)reloc;

        execbuf[i].buffers_ptr = (uintptr_t)exec[i];
        execbuf[i].buffer_count = 2 * num_fences + 1;
        execbuf[i].batch_len = 8;
    }

    struct timespec start = {0, 0};
    count = 0;
    // The shift counts units of 2^30 ns, so cycles keep starting until 2^31 ns, about 2.1 s, have
    // passed.
    while (varo_nsec_elapsed(&start) >> 30 <= 1) {
        for (i = 0; i < 2; i++) {
            struct varo_spin *spin = NULL;
            struct varo_sigiter iter;
            memset(&iter, 0, sizeof(iter));

            if (flags & BUSY) {
                struct varo_spin_factory opts;
                memset(&opts, 0, sizeof(opts));
                spin = __varo_spin_batch_factory(fd, &opts);
            }

            while (__varo_sigiter_continue(&iter, flags & INTERRUPTIBLE))
                varo_assert_eq(__gem_execbuf(fd, &execbuf[i]), -expected_errno);

            // The spinner goes before the wait for idle, which would otherwise sit behind a batch
            // that keeps spinning.
            varo_spin_batch_free(fd, spin);
            gem_quiescent_gpu(fd);
        }
        count++;
    }
    varo_info("Completed %lu cycles\n", count);

    // Both lists name the same pool, so it is released through the first list alone; the two
    // batches are separate objects.
    for (n = 0; n < 2 * num_fences; n++)
        bo_release_check(fd, exec[0][n].handle);
    bo_release_check(fd, exec[0][2 * num_fences].handle);
    bo_release_check(fd, exec[1][2 * num_fences].handle);
}

varo_main
{
    /* kept across the subtests' jumps */
    static int fd = -1, num_fences;
    static uint32_t devid;
    static unsigned flags;

    varo_skip_on_simulation();

    varo_fixture {
        fd = drm_open_driver(DRIVER_I915);
        varo_require_gem(fd);

        num_fences = gem_available_fences(fd);
        varo_assert(num_fences > 4);
        varo_assert(num_fences <= MAX_FENCES);

        devid = mirel_get_drm_devid(fd);
    }

    varo_subtest("2-spare-fences")
        run_test(fd, num_fences - 2, 0, 0);
    for (flags = 0; flags < 4; flags++) {
        varo_subtest_f("no-spare-fences%s%s", flags & BUSY ? "-busy" : "", flags & INTERRUPTIBLE ? "-interruptible" : "")
            run_test(fd, num_fences, 0, flags);
    }
    varo_subtest("too-many-fences")
        run_test(fd, num_fences + 1, mirel_gen(devid) < 4 ? EDEADLK : 0, 0);

    varo_fixture {
        close(fd);
    }
}
