// Fresh object submission: a brand-new batch object goes to every physical
// engine in turn, as fast as it can for a fixed time, each one closed (or
// marked purgeable) right after its submission, from one process or one
// per CPU; afterwards no completion interrupt may have been missed.
#include "varo.h"

#include <drm_abi/i915.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

// all() collects the usable engines, settles the submission flags with one trial batch, then forks
// the workers and waits for them. Each worker inherits the descriptor, the engine list and the
// flags, and works on its own copies of obj and execbuf. The missed-interrupt state is cleared
// before the fork and read after the workers have been waited for, so the order of those steps
// decides what the last assertion covers.
#define MI_BATCH_BUFFER_END (0xa << 23)
#define LOCAL_I915_EXEC_NO_RELOC (1 << 11)
#define LOCAL_I915_EXEC_HANDLE_LUT (1 << 12)
#define ENGINE_MASK (7 | 3 << 13) /* the ring field and the second-engine field */

// The nanosecond difference may be negative and still adds up: 1.9 s to 3.1 s gives 2 - 0.8 = 1.2.
static double elapsed(const struct timespec *start, const struct timespec *end)
{
    return (end->tv_sec - start->tv_sec) + 1e-9 * (end->tv_nsec - start->tv_nsec);
}

static uint32_t batch(int fd)
{
    const uint32_t bbe = MI_BATCH_BUFFER_END;
    uint32_t handle = bo_alloc_check(fd, 4096);
    gem_write(fd, handle, 0, &bbe, sizeof(bbe));
    return handle;
}

static void all(int fd, bool leak, int timeout, int ncpus)
{
    struct drm_i915_gem_execbuffer2 execbuf;
    struct drm_i915_gem_exec_object2 obj;
    unsigned engines[16];
    unsigned nengine;

    nengine = 0;
    for (const struct mirel_execution_engine *e = mirel_execution_engines; e->name; e++) {
        unsigned selector = e->exec_id | e->flags;
        if (gem_ring_has_physical_engine(fd, selector) && nengine < 16)
            engines[nengine++] = selector;
    }
    varo_require(nengine);

    memset(&obj, 0, sizeof(obj));
    obj.handle = batch(fd);

    memset(&execbuf, 0, sizeof(execbuf));
    execbuf.buffers_ptr = (uintptr_t)&obj;
    execbuf.buffer_count = 1;
    execbuf.flags |= LOCAL_I915_EXEC_HANDLE_LUT;
    execbuf.flags |= LOCAL_I915_EXEC_NO_RELOC;
    // A kernel that refuses the two flags gets a plain submission instead, and the flags that
    // worked are kept for the workers.
    if (__gem_execbuf(fd, &execbuf)) {
        execbuf.flags = 0;
        gem_execbuf(fd, &execbuf);
    }
    gem_sync(fd, obj.handle);
    bo_release_check(fd, obj.handle);

    mirel_detect_and_clear_missed_interrupts(fd);

    for (int child = 0; child < ncpus; child++) {
        if (!__varo_fork())
            continue;

        struct timespec start, now;
        unsigned long count = 0;

        clock_gettime(CLOCK_MONOTONIC, &start);
        do {
            for (int loop = 0; loop < 1024; loop++) {
                for (unsigned n = 0; n < nengine; n++) {
                    obj.handle = batch(fd);
                    // The old selector must be cleared first, or the bits of successive engines
                    // would merge: 1 and 2 would select 3.
                    execbuf.flags &= ~ENGINE_MASK;
                    execbuf.flags |= engines[n];
                    gem_execbuf(fd, &execbuf);
                    // With leak set the handle is not closed here; only the pages are offered back
                    // to the kernel.
                    if (leak)
                        bo_purgeable_check(fd, obj.handle, 1);
                    else
                        bo_release_check(fd, obj.handle);
                }
            }
            count += 1024ul * nengine;
            clock_gettime(CLOCK_MONOTONIC, &now);
        } while (elapsed(&start, &now) < timeout);

        // One last batch queued on every engine makes the sync wait for the work ahead of it, so
        // the average includes draining the queues.
        obj.handle = batch(fd);
        for (unsigned n = 0; n < nengine; n++) {
            execbuf.flags &= ~ENGINE_MASK;
            execbuf.flags |= engines[n];
            gem_execbuf(fd, &execbuf);
        }
        gem_sync(fd, obj.handle);
        bo_release_check(fd, obj.handle);
        clock_gettime(CLOCK_MONOTONIC, &now);

        varo_info("[%d] All (%d engines): %'lu cycles, average %.3fus per cycle\n", child, nengine, count,
                  1e6 * elapsed(&start, &now) / count);
        // Without the exit a child would carry on round the fork loop and start workers of its
        // own.
        exit(0);
    }
    varo_waitchildren();

    varo_assert_eq(mirel_detect_and_clear_missed_interrupts(fd), 0);
}

varo_main
{
    const int ncpus = (int)sysconf(_SC_NPROCESSORS_ONLN);
    int fd = -1;

    varo_fixture {
        fd = drm_open_driver(DRIVER_I915);
        varo_require_gem(fd);
        varo_fork_hang_detector(fd);
    }

    varo_subtest("basic")
        all(fd, false, 5, 1);

    varo_subtest("forked")
        all(fd, false, 150, ncpus);

    varo_subtest("madvise")
        all(fd, true, 20, 1);

    varo_fixture {
        varo_stop_hang_detector();
        close(fd);
    }
}
