// Spinning batch timing: chains of spinners, each ended by a timer after
// 100 ms while the next one is already queued, must follow each other at
// that rate on each engine, alone or on all engines at once, without
// missed interrupts.
#include "varo.h"

#include <string.h>
#include <time.h>
#include <unistd.h>

static const int tolerance_pct = 5;
static int child;

// The caller owns the spinner and must free it. It has no timeout yet, so it spins until one is
// set or it is ended.
static struct varo_spin *start_spin(int fd, unsigned engine)
{
    struct varo_spin_factory opts;
    memset(&opts, 0, sizeof(opts));
    opts.engine = engine;
    return __varo_spin_batch_factory(fd, &opts);
}

// Keeps two spinners alive at a time, one running and one queued behind it. The time from the end
// of one to the end of the next therefore shows how promptly the engine moves on and the waiter is
// woken.
static void spin(int fd, unsigned int engine, unsigned int timeout_sec)
{
    const uint64_t timeout_100ms = 100000000ULL;
    unsigned long loops = 0;
    struct timespec tv = {0, 0};
    struct timespec itv = {0, 0};
    uint64_t elapsed;
    struct varo_spin *spin, *next;

    spin = start_spin(fd, engine);
    varo_assert(spin);
    while ((elapsed = varo_nsec_elapsed(&tv)) >> 30 < timeout_sec) {
        // Queued before the running spinner gets its timeout, so the engine has its next batch
        // waiting when that one ends.
        next = start_spin(fd, engine);
        varo_assert(next);

        varo_spin_batch_set_timeout(spin, timeout_100ms - varo_nsec_elapsed(&itv));
        gem_sync(fd, spin->handle);
        varo_debug("loop %lu: interval=%fms (target 100ms), elapsed %fms\n", loops, varo_nsec_elapsed(&itv) * 1e-6,
                   varo_nsec_elapsed(&tv) * 1e-6);
        memset(&itv, 0, sizeof(itv));

        varo_spin_batch_free(fd, spin);
        spin = next;
        loops++;
    }

    // The spinner left over was queued but never timed, and is not counted in loops. elapsed was
    // taken before this call, so freeing it does not affect the result.
    varo_spin_batch_free(fd, spin);

    varo_info("Completed %ld loops in %lld ns, target %ld\n", loops, (long long)elapsed, (long)(elapsed / timeout_100ms));

    // Multiplied out to stay in integers. For 3 s the loop ends after about 3.22 s, or 32 loops:
    // 32 * 100 ms is 3.2 s, within 5% of 3.22 s. At 3.4 s for the same 32 loops the lower bound
    // would be 3.23 s, and the check fails.
    varo_assert_f(100 * timeout_100ms * loops <= (uint64_t)(100 + tolerance_pct) * elapsed &&
                      100 * timeout_100ms * loops >= (uint64_t)(100 - tolerance_pct) * elapsed,
                  "'%s' != '%s' (%lld not within %d%% tolerance of %lld)\n", "timeout_100ms * loops", "elapsed",
                  (long long)(timeout_100ms * loops), tolerance_pct, (long long)elapsed);
}

static void spin_exit_handler(int sig) { varo_terminate_spin_batches(sig); }

static void spin_on_all_engines(int fd, unsigned int timeout_sec)
{
    for (const struct mirel_execution_engine *e = mirel_execution_engines; e->name; e++) {
        const unsigned engine = e->exec_id | e->flags;
        // An alias would put two chains on one engine, where neither could keep its rate.
        if (!gem_ring_has_physical_engine(fd, engine))
            continue;

        varo_fork(child, 1) {
            // Installed in the child, which owns the spinners: if spin fails an assertion, an
            // untimed one would otherwise be left running.
            varo_install_exit_handler(spin_exit_handler);
            spin(fd, engine, timeout_sec);
        }
    }

    // Waits only after all children are started, so that the chains overlap in time.
    varo_waitchildren();
}

/* File-scope, so that a skip or failure returning through a subtest's jump
 * leaves them intact. */
static int fd = -1;
static const struct mirel_execution_engine *e;

varo_main
{

    varo_skip_on_simulation();

    varo_fixture {
        fd = drm_open_driver(DRIVER_I915);
        varo_require_gem(fd);
        varo_fork_hang_detector(fd);
        mirel_detect_and_clear_missed_interrupts(fd);
    }

    for (e = mirel_execution_engines; e->name; e++) {
        varo_subtest_f("basic-%s", e->name) {
            // Discards interrupts missed earlier, so that the check after the chain covers this
            // chain alone.
            mirel_detect_and_clear_missed_interrupts(fd);
            spin(fd, e->exec_id, 3);
            varo_assert_eq(mirel_detect_and_clear_missed_interrupts(fd), 0);
        }
    }

    varo_subtest("spin-each") {
        mirel_detect_and_clear_missed_interrupts(fd);
        spin_on_all_engines(fd, 3);
        // The children have all been waited for by now, so the check covers every chain.
        varo_assert_eq(mirel_detect_and_clear_missed_interrupts(fd), 0);
    }

    varo_fixture {
        varo_stop_hang_detector();
        close(fd);
    }
}
