// Rebind-on-submission benchmark: the mean cost in microseconds of a
// submission that has to find the batch a new place each time. Every step
// submits the batch, then submits it again with an alignment no address
// meets, which makes the kernel give up the batch's binding.
#include "perf_helpers.h"

#include <stdio.h>

// loop opens the device, probes it with a one-page batch and settles the engine list; then, for
// each repetition, it forks children that build a batch of the requested size and run submit_loop
// on it. Each child stores its mean in its own entry of the result page, from which the parent
// prints. A failed probe or an empty engine list ends the program with status 77.
#define IMPOSSIBLE_ALIGNMENT 0x8000000000000000ull

static void submit_loop(int fd, struct drm_i915_gem_execbuffer2 *execbuf, struct drm_i915_gem_exec_object2 *obj,
                        const unsigned *engines, unsigned nengine, double *slot)
{
    struct timespec start, now;
    unsigned long count = 0;
    clock_gettime(CLOCK_MONOTONIC, &start);
    do {
        for (int inner = 0; inner < 1024; inner++) {
            // The step before left the impossible alignment in place, and this submission has to
            // succeed.
            obj->alignment = 0;
            // Engines take turns: with three of them, counts 0 to 3 use entries 0, 1, 2 and 0.
            perf_set_engine(execbuf, engines[count % nengine]);
            gem_execbuf(fd, execbuf);
            obj->alignment = IMPOSSIBLE_ALIGNMENT;
            __gem_execbuf(fd, execbuf); /* refused: the binding goes */
            count++;
        }
        clock_gettime(CLOCK_MONOTONIC, &now);
    } while (perf_elapsed_ns(&start, &now) < 2e9);
    // Waits for the queued batches, so that the final clock reading covers their execution too.
    gem_sync(fd, obj->handle);
    // Each count stands for two submissions, hence the half: 2e9 ns over 102400 steps give 9.77
    // us.
    clock_gettime(CLOCK_MONOTONIC, &now);
    *slot = 0.5 * perf_elapsed_ns(&start, &now) / 1e3 / (double)count;
}

static int loop(unsigned ring, int reps, int ncpus, uint64_t size)
{
    double *shared = perf_result_page();
    int fd = drm_open_driver(DRIVER_I915);

    struct drm_i915_gem_exec_object2 obj;
    memset(&obj, 0, sizeof(obj));
    obj.handle = perf_batch_create(fd, 4096);

    struct drm_i915_gem_execbuffer2 execbuf = perf_execbuf(&obj, 1);
    if (!perf_probe(fd, &execbuf))
        return 77;

    unsigned engines[16];
    unsigned nengine = 0;
    if (ring == ALL_ENGINES)
        nengine = perf_engine_list(fd, &execbuf, engines);
    else
        engines[nengine++] = ring;
    if (nengine == 0)
        return 77;

    // Above 2 GiB the object is allowed addresses beyond the low 4 GiB; the children copy this
    // flag with obj.
    if (size > 0x80000000ull)
        obj.flags |= EXEC_OBJECT_SUPPORTS_48B_ADDRESS;

    while (reps--) {
        memset(shared, 0, 4096);
        int child;
        varo_fork(child, ncpus)
        {
            struct drm_i915_gem_exec_object2 own = obj;
            own.handle = perf_batch_create(fd, size);
            own.offset = ~0ull;
            struct drm_i915_gem_execbuffer2 eb = execbuf;
            // The copied execbuf still points at the parent's obj. It must point at own, whose
            // alignment submit_loop changes between submissions.
            eb.buffers_ptr = (uint64_t)(uintptr_t)&own;
            submit_loop(fd, &eb, &own, engines, nengine, &shared[child]);
            // The device descriptor is shared with the parent, so the handle would outlive the
            // child if it were not released here.
            bo_release_check(fd, own.handle);
        }
        perf_print_mean(shared, ncpus);
    }
    return 0;
}

int main(int argc, char **argv)
{
    unsigned ring = I915_EXEC_RENDER;
    uint64_t size = 4096;
    int reps = 1;
    int ncpus = 1;
    int c;

    while ((c = getopt(argc, argv, "e:r:s:f")) != -1) {
        switch (c) {
        case 'e': ring = perf_engine_selector(optarg); break;
        case 'r': reps = atoi(optarg); break;
        case 's': size = strtoull(optarg, NULL, 0); break;
        case 'f': ncpus = perf_online_children(); break;
        default: break;
        }
    }
    if (reps < 1)
        reps = 1;
    if (size < 4096)
        size = 4096;
    return loop(ring, reps, ncpus, size);
}
