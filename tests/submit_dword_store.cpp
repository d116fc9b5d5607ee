// Dword store test: on every engine, batches that store one immediate
// dword into a target object through a relocated address, thousands in a
// row with N batches in rotation; every N submissions the target is read
// back (after waiting for the store) and must hold the last value.
#include "varo.h"

#include <drm_abi/i915.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

varo_test_description("Basic CS check using MI_STORE_DATA_IMM.");

#define MI_STORE_DWORD_IMM 0x10000002
#define MI_BATCH_BUFFER_END (0xA << 23)
#define BATCH_SIZE 4096
// Sizes the per-batch arrays in store_dword_loop(), so no interval in store_all() may exceed it;
// the largest there is 19.
#define MAX_STALL 19

static int fd = -1;
static uint32_t devid;
// Set as a side effect of mmap_coherent(), which must therefore run before the first
// gem_set_domain(). The choice depends only on the device, so one variable serves the target and
// all batches.
static unsigned coherent_domain;
/* The engine of the running subtest; file-scope so that a skip or failure
 * returning through the subtest's jump leaves it intact. */
static const struct mirel_execution_engine *e;

// Maps through the CPU cache if the GPU shares the last-level cache, else write-combined if
// available, else through the GTT. The domain recorded must match the mapping, or the later domain
// changes would not make these pointers coherent.
static void *mmap_coherent(int fd, uint32_t handle, int size)
{
    if (gem_has_llc(fd)) {
        coherent_domain = I915_GEM_DOMAIN_CPU;
        return bo_cpuview_check__cpu(fd, handle, 0, size, PROT_WRITE);
    }
    if (bo_cpuview_check__has_wc(fd)) {
        coherent_domain = I915_GEM_DOMAIN_WC;
        return bo_cpuview_check__wc(fd, handle, 0, size, PROT_WRITE);
    }
    coherent_domain = I915_GEM_DOMAIN_GTT;
    return bo_cpuview_check__gtt(fd, handle, size, PROT_WRITE);
}

static void store_dword_loop(int fd, int ring, int divider)
{
    const int gen = mirel_gen(devid);
    struct drm_i915_gem_exec_object2 obj[2];
    struct drm_i915_gem_relocation_entry reloc[MAX_STALL];
    uint32_t handle[MAX_STALL];
    uint32_t *batch[MAX_STALL];

    memset(obj, 0, sizeof(obj));
    obj[0].handle = bo_alloc_check(fd, 4096);
    uint32_t *target = (uint32_t *)mmap_coherent(fd, obj[0].handle, 4096);

    memset(reloc, 0, sizeof(reloc));
    for (int i = 0; i < divider; i++) {
        handle[i] = bo_alloc_check(fd, BATCH_SIZE);
        batch[i] = (uint32_t *)mmap_coherent(fd, handle[i], BATCH_SIZE);
        gem_set_domain(fd, handle[i], coherent_domain, coherent_domain);

        // Dword 3 is the value, rewritten before each submission; dwords 1 and 2 are left for the
        // relocated address. The command needs no global-address bit because the start fixture
        // requires a per-process address space.
        batch[i][0] = MI_STORE_DWORD_IMM;
        batch[i][1] = 0;
        batch[i][2] = 0;
        batch[i][3] = 0;
        batch[i][4] = MI_BATCH_BUFFER_END;

        reloc[i].target_handle = obj[0].handle;
        // The address starts at dword 1 on gen 8 and later, and at dword 2 before that, after a
        // zero dword.
        reloc[i].offset = gen >= 8 ? 4 : 8;
        reloc[i].read_domains = I915_GEM_DOMAIN_INSTRUCTION;
        reloc[i].write_domain = I915_GEM_DOMAIN_INSTRUCTION;
    }
    // The batch is the last object, where the kernel expects it by default. Its handle and
    // relocation pointer change on each pass, but the count stays 1.
    obj[1].relocation_count = 1;

    struct drm_i915_gem_execbuffer2 execbuf;
    memset(&execbuf, 0, sizeof(execbuf));
    execbuf.buffers_ptr = (uint64_t)(uintptr_t)obj;
    execbuf.buffer_count = 2;
    execbuf.flags = ring;

    varo_info("running storedw loop on render with stall every %i batch\n", divider);

    const int loops = varo_run_in_simulation() ? 16 : 8192;
    int i;
    for (i = 0; i < loops; i++) {
        int k = i % divider;

        // Waits until the GPU is done with this batch's previous run before its value is
        // overwritten. With divider 3, batch 1 serves i = 1, 4, 7; writing 4 too early could make
        // submission 1 store 4.
        gem_set_domain(fd, handle[k], coherent_domain, coherent_domain);
        batch[k][3] = i;

        obj[1].handle = handle[k];
        obj[1].relocs_ptr = (uint64_t)(uintptr_t)&reloc[k];
        gem_execbuf(fd, &execbuf);

        if (k == 0) {
            // Moving the target to a read domain waits for the store just queued. No write domain
            // is given, as the CPU only reads here.
            gem_set_domain(fd, obj[0].handle, coherent_domain, 0);
            uint32_t val = i;
            varo_assert_f(*target == val, "%d: value mismatch: stored 0x%08x, expected 0x%08x\n", i, *target, val);
        }
    }

    // Waits for the last store, so that the value printed is the final one, 8191 (0x1fff) on
    // hardware.
    gem_set_domain(fd, obj[0].handle, coherent_domain, 0);
    varo_info("completed %d writes successfully, current value: 0x%08x\n", i, target[0]);

    munmap(target, 4096);
    bo_release_check(fd, obj[0].handle);
    for (int j = 0; j < divider; j++) {
        munmap(batch[j], BATCH_SIZE);
        bo_release_check(fd, handle[j]);
    }
}

static void check_test_requirements(int fd, int ringid)
{
    gem_require_ring(fd, ringid);
    varo_require(gem_can_store_dword(fd, ringid));
}

static void store_all(int fd, unsigned selector)
{
    // Intervals 1 and 2 run everywhere; the longer ones are left out in simulation.
    static const int sim_intervals[] = {1, 2};
    static const int intervals[] = {3, 5, 7, 11, 13, 17, 19};
    for (size_t i = 0; i < sizeof(sim_intervals) / sizeof(sim_intervals[0]); i++)
        store_dword_loop(fd, selector, sim_intervals[i]);
    if (varo_run_in_simulation())
        return;
    for (size_t i = 0; i < sizeof(intervals) / sizeof(intervals[0]); i++)
        store_dword_loop(fd, selector, intervals[i]);
}

varo_main
{
    varo_fixture {
        fd = drm_open_driver(DRIVER_I915);
        devid = mirel_get_drm_devid(fd);
        varo_skip_on_f(mirel_gen(devid) < 6,
                       "MI_STORE_DATA can only use GTT address on gen4+/hx9 and needs snoopable mem on pre-gen6\n");
        varo_require(gem_uses_ppgtt(fd));
    }

    for (e = mirel_execution_engines; e->name; e++) {
        const unsigned selector = e->exec_id | e->flags;

        varo_subtest_f("short-%s", e->name) {
            // The capability checks take the bare engine id; the full selector, flags included, is
            // then required separately because the batches are submitted with it.
            check_test_requirements(fd, e->exec_id);
            gem_require_ring(fd, selector);
            store_all(fd, selector);
        }

        varo_subtest_f("long-%s", e->name) {
            check_test_requirements(fd, e->exec_id);
            gem_require_ring(fd, selector);
            store_all(fd, selector);
        }
    }

    varo_fixture close(fd);
}
