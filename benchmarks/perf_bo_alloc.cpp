// Object creation benchmark: objects per second created, moved to the GTT
// domain and closed, optionally each executed once as a batch first. With
// no size it sweeps sizes from 4 KiB to 8 MiB and prints the trimean of
// the repetitions per size; with a size it prints the summed rate of its
// children.
#include "perf_helpers.h"

#include <stdio.h>

static void one_operation(int fd, uint64_t size, bool busy)
{
    uint32_t handle = bo_alloc_check(fd, size);
    gem_set_domain(fd, handle, I915_GEM_DOMAIN_GTT, I915_GEM_DOMAIN_GTT);
    if (busy) {
        const uint32_t bbe = MI_BATCH_BUFFER_END;
        gem_write(fd, handle, 0, &bbe, sizeof(bbe));
        struct drm_i915_gem_exec_object2 obj;
        memset(&obj, 0, sizeof(obj));
        obj.handle = handle;
        struct drm_i915_gem_execbuffer2 execbuf = perf_execbuf(&obj, 1);
        execbuf.flags = I915_EXEC_HANDLE_LUT | I915_EXEC_NO_RELOC;
        if (__gem_execbuf(fd, &execbuf)) {
            execbuf.flags = 0;
            gem_execbuf(fd, &execbuf);
        }
    }
    bo_release_check(fd, handle);
}

/* Operations per second, in blocks of 1000, until the seconds of the clock
 * have advanced by two. */
static double measure(int fd, uint64_t size, bool busy)
{
    struct timespec start, now;
    unsigned long count = 0;
    clock_gettime(CLOCK_MONOTONIC, &start);
    do {
        for (int inner = 0; inner < 1000; inner++)
            one_operation(fd, size, busy);
        count += 1000;
        clock_gettime(CLOCK_MONOTONIC, &now);
    } while (now.tv_sec - start.tv_sec < 2);
    return (double)count / (perf_elapsed_ns(&start, &now) / 1e9);
}

int main(int argc, char **argv)
{
    int fd = drm_open_driver(DRIVER_I915);
    uint64_t size = 0;
    bool busy = false;
    int reps = 13;
    int ncpus = 1;
    int c;

    while ((c = getopt(argc, argv, "bs:r:f")) != -1) {
        switch (c) {
        case 'b': busy = true; break;
        case 's': size = strtoull(optarg, NULL, 10); break;
        case 'r': reps = atoi(optarg); break;
        case 'f': ncpus = perf_online_children(); break;
        default: break;
        }
    }
    if (reps < 1)
        reps = 1;

    if (size == 0) {
        for (int s = 0; s < 12; s++) {
            struct varo_stats stats;
            varo_stats_init_with_size(&stats, (unsigned)reps);
            for (int n = 0; n < reps; n++)
                varo_stats_push_float(&stats, measure(fd, 4096ull << s, busy));
            printf("%f\n", varo_stats_get_trimean(&stats));
            fflush(stdout);
            varo_stats_fini(&stats);
        }
        return 0;
    }

    double *shared = perf_result_page();
    while (reps--) {
        memset(shared, 0, 4096);
        int child;
        varo_fork(child, ncpus)
            shared[child] = measure(fd, size, busy);
        varo_waitchildren();
        printf("%7.3f\n", perf_sum_slots(shared, ncpus));
        fflush(stdout);
    }
    return 0;
}
