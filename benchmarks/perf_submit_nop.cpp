// Empty-batch submission benchmark: the mean cost in microseconds of one
// submission of a batch holding only MI_BATCH_BUFFER_END, to one engine or
// round-robin to every engine, optionally waited for, optionally writing
// an object, optionally after a submission to every engine.
#include "perf_helpers.h"

#include <stdio.h>

// main gathers the options into these bits, which travel through loop to submit_loop. loop
// prepares a pair of objects as a template, the object to write first and the batch second, probes
// the device with it and settles two engine lists: all engines, and those to measure. In each
// repetition the forked children copy the template, put in handles of their own, run submit_loop
// and store their means in the result page. The parent prints from that page and then submits its
// own template once to each measured engine.
#define WAIT 0x1
#define WRITE 0x2
#define ALL_FIRST 0x4

static void submit_loop(int fd, struct drm_i915_gem_execbuffer2 *execbuf, struct drm_i915_gem_exec_object2 *obj,
                        const unsigned *measured, unsigned nmeasured, const unsigned *engines, unsigned nengine,
                        unsigned flags, double *slot)
{
    struct timespec start, now;
    unsigned long count = 0;
    clock_gettime(CLOCK_MONOTONIC, &start);
    do {
        for (int inner = 0; inner < 1024; inner++) {
            if (flags & ALL_FIRST) {
                // The round over all engines runs without the write flag, since writes to one
                // object would make the submissions wait for each other. The flag is back before
                // the measured submission.
                obj[0].flags &= ~(uint64_t)EXEC_OBJECT_WRITE;
                for (unsigned n = 0; n < nengine; n++) {
                    perf_set_engine(execbuf, engines[n]);
                    // Timed but not counted: with ALL_FIRST the mean covers the whole round plus
                    // the measured submission.
                    __gem_execbuf(fd, execbuf);
                }
                if (flags & WRITE)
                    obj[0].flags |= EXEC_OBJECT_WRITE;
            }
            perf_set_engine(execbuf, measured[count % nmeasured]);
            __gem_execbuf(fd, execbuf); /* a selector the device rejects is still measured */
            // Waiting on the batch inside the loop puts its completion into the cost of each
            // submission.
            if (flags & WAIT)
                gem_sync(fd, obj[1].handle);
            count++;
        }
        clock_gettime(CLOCK_MONOTONIC, &now);
    } while (perf_elapsed_ns(&start, &now) < 2e9);
    // Batches still queued are waited for before the last clock reading: 2.048e9 ns over 1024000
    // submissions give 2 us.
    gem_sync(fd, obj[1].handle);
    clock_gettime(CLOCK_MONOTONIC, &now);
    *slot = perf_elapsed_ns(&start, &now) / 1e3 / (double)count;
}

static int loop(unsigned ring, int reps, int ncpus, unsigned flags)
{
    double *shared = perf_result_page();
    int fd = drm_open_driver(DRIVER_I915);

    struct drm_i915_gem_exec_object2 obj[2];
    memset(obj, 0, sizeof(obj));
    obj[0].handle = bo_alloc_check(fd, 4096);
    if (flags & WRITE)
        obj[0].flags = EXEC_OBJECT_WRITE;
    obj[1].handle = perf_batch_create(fd, 4096);

    struct drm_i915_gem_execbuffer2 execbuf = perf_execbuf(obj, 2);
    if (!perf_probe(fd, &execbuf))
        return 77;
    /* A written object needs the handle table. */
    if ((flags & WRITE) && !(execbuf.flags & I915_EXEC_HANDLE_LUT))
        return 77;

    unsigned engines[16];
    // Needed even when a single engine is measured, because ALL_FIRST submits to the whole list.
    unsigned nengine = perf_engine_list(fd, &execbuf, engines);
    unsigned measured[16];
    unsigned nmeasured = 0;
    if (ring == ALL_ENGINES) {
        memcpy(measured, engines, sizeof(engines));
        nmeasured = nengine;
    } else {
        measured[nmeasured++] = ring;
    }
    // Happens only when all engines were asked for and the list came back empty; submit_loop takes
    // a remainder by this count.
    if (nmeasured == 0)
        return 77;

    while (reps--) {
        memset(shared, 0, 4096);
        gem_set_domain(fd, obj[1].handle, I915_GEM_DOMAIN_GTT, 0);
        // The pause lies outside the measurement, as submit_loop starts its clock later.
        sleep(1);

        int child;
        varo_fork(child, ncpus)
        {
            struct drm_i915_gem_exec_object2 own[2];
            // The copy brings the object flags along, WRITE included; the new handles keep the
            // children from sharing objects.
            memcpy(own, obj, sizeof(own));
            own[0].handle = bo_alloc_check(fd, 4096);
            own[1].handle = perf_batch_create(fd, 4096);
            struct drm_i915_gem_execbuffer2 eb = execbuf;
            eb.buffers_ptr = (uint64_t)(uintptr_t)own;
            submit_loop(fd, &eb, own, measured, nmeasured, engines, nengine, flags, &shared[child]);
            // Parent and children share one device descriptor, so handles left here would pile up
            // over the repetitions.
            bo_release_check(fd, own[1].handle);
            bo_release_check(fd, own[0].handle);
        }
        perf_print_mean(shared, ncpus);

        obj[0].flags &= ~(uint64_t)EXEC_OBJECT_WRITE;
        for (unsigned n = 0; n < nmeasured; n++) {
            perf_set_engine(&execbuf, measured[n]);
            __gem_execbuf(fd, &execbuf);
        }
        // The next repetition copies obj again and needs the flag back.
        if (flags & WRITE)
            obj[0].flags |= EXEC_OBJECT_WRITE;
    }
    return 0;
}

int main(int argc, char **argv)
{
    unsigned ring = I915_EXEC_RENDER;
    unsigned flags = 0;
    int reps = 1;
    int ncpus = 1;
    int c;

    while ((c = getopt(argc, argv, "e:r:sfWA")) != -1) {
        switch (c) {
        case 'e': ring = perf_engine_selector(optarg); break;
        case 'r': reps = atoi(optarg); break;
        case 's': flags |= WAIT; break;
        case 'f': ncpus = perf_online_children(); break;
        case 'W': flags |= WRITE; break;
        case 'A': flags |= ALL_FIRST; break;
        default: break;
        }
    }
    if (reps < 1)
        reps = 1;
    return loop(ring, reps, ncpus, flags);
}
