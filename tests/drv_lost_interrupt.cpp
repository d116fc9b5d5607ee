// Missed interrupt detection: the driver is told through debugfs to
// suppress the user interrupts of its engines; a waiter then sleeps on a
// spinning batch of each engine, and the driver's missed-interrupt record
// must name exactly the engines that were tested.
#include "varo.h"

#include <sched.h>
#include <string.h>
#include <unistd.h>

// Each engine gets one round: the parent starts a spinning batch, forks a child and blocks in
// gem_sync until the child ends the batch. The main block runs these rounds twice through
// trigger_all, first with interrupts delivered and then with them suppressed. bind_to_cpu has to
// come before both, because its pinning and priority decide that the parent is asleep before the
// child acts.
varo_test_description("Inject missed interrupts and make sure they are caught");

static void trigger_missed_interrupt(int fd, unsigned ring)
{
    struct varo_spin_factory opts;
    memset(&opts, 0, sizeof(opts));
    opts.engine = ring;
    struct varo_spin *spin = __varo_spin_batch_factory(fd, &opts);
    varo_assert(spin);
    int link[2];

    // Created before the fork so that both processes hold it; the child stays blocked in read
    // until the parent is about to wait.
    varo_assert(pipe(link) == 0);

    int child;
    varo_fork(child, 1) {
        // The parent sleeps in gem_sync before the child runs (both are
        // on CPU 0, the parent at real-time priority).
        uint32_t token;
        varo_assert(read(link[0], &token, sizeof(token)) == sizeof(token));
        // The batch must still be running here, otherwise the parent had nothing to sleep on and
        // no interrupt to miss.
        varo_assert(gem_bo_busy(fd, spin->handle));
        varo_spin_batch_end(spin);
    }

    uint32_t token = 0;
    varo_assert(write(link[1], &token, sizeof(token)) == sizeof(token));
    gem_sync(fd, spin->handle);
    // The child still uses the spinner's handle, so it has to finish before the spinner is freed.
    varo_waitchildren();

    varo_spin_batch_free(fd, spin);
    close(link[1]);
    close(link[0]);
}

static void bind_to_cpu(int cpu)
{
    struct sched_param rt;
    memset(&rt, 0, sizeof(rt));
    rt.sched_priority = 99;
    // SCHED_RESET_ON_FORK puts forked children back to normal priority, while the CPU affinity set
    // below is inherited. A child therefore shares the CPU but cannot preempt the parent.
    varo_assert(sched_setscheduler(getpid(), SCHED_RR | SCHED_RESET_ON_FORK, &rt) == 0);

    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    CPU_SET(cpu, &allowed);
    varo_assert(sched_setaffinity(getpid(), sizeof(cpu_set_t), &allowed) == 0);
}

static void trigger_all(int fd, unsigned expect_rings, bool testing)
{
    for (const struct mirel_execution_engine *e = mirel_execution_engines; e->name; e++) {
        unsigned ring = e->exec_id | e->flags;
        // A mask of all ones keeps just the default entry (exec_id 0). Any other mask, such as
        // 0x7, skips that entry and runs the named engines.
        if (expect_rings == 0xffffffff ? e->exec_id != 0 : e->exec_id == 0)
            continue;
        if (!gem_has_ring(fd, ring))
            continue;
        if (testing)
            varo_debug("Executing on ring %s [%x]\n", e->name, ring);
        else
            varo_debug("Clearing ring %s [%x]\n", e->name, ring);
        trigger_missed_interrupt(fd, ring);
    }
}

// Writing all ones and reading the file back gives the mask that later serves as the expected
// result. The clearing round runs with mask 0 and must report 0, so that what is recorded
// afterwards comes from the testing round.
varo_simple_main
{
    int device, debugfs;
    unsigned expect_rings;
    unsigned missed_rings;
    unsigned check_rings;

    varo_skip_on_simulation();
    bind_to_cpu(0);

    device = drm_open_driver(DRIVER_I915);
    varo_require_gem(device);
    varo_skip_on(gem_has_guc_submission(device));
    varo_require(bo_cpuview_check__has_wc(device));
    varo_fork_hang_detector(device);

    debugfs = varo_debugfs_dir(device);

    varo_sysfs_printf(debugfs, "i915_ring_test_irq", "0x%x", 0xffffffff);
    varo_sysfs_scanf(debugfs, "i915_ring_test_irq", "%x", &expect_rings);
    varo_sysfs_set(debugfs, "i915_ring_test_irq", "0");

    varo_debug("Clearing rings %x\n", expect_rings);
    mirel_detect_and_clear_missed_interrupts(device);
    trigger_all(device, expect_rings, false);
    varo_assert_eq(mirel_detect_and_clear_missed_interrupts(device), 0);

    varo_debug("Testing rings %x\n", expect_rings);
    varo_sysfs_printf(debugfs, "i915_ring_test_irq", "0x%x", 0xffffffff);
    trigger_all(device, expect_rings, true);

    missed_rings = mirel_detect_and_clear_missed_interrupts(device);

    varo_sysfs_scanf(debugfs, "i915_ring_test_irq", "%x", &check_rings);
    varo_sysfs_set(debugfs, "i915_ring_test_irq", "0");

    varo_assert_eq_u32(check_rings, expect_rings);
    if (expect_rings == 0xffffffff)
        varo_assert_eq_u32(missed_rings, 1);
    else
        varo_assert_eq_u32(missed_rings, expect_rings);

    close(debugfs);
    varo_stop_hang_detector();
    close(device);
}
