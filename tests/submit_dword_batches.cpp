// Dword store batches on the copy engine: every store of an immediate
// dword into one shared target goes in a batch object of its own, built
// through the buffer manager; every N batches the target is read back and
// reset. Normal and secure dispatch, and a target made cached or uncached.
#include "varo.h"

#include <drm_abi/i915.h>
#include <drm_mirel/bufmgr.h>
#include <unistd.h>

#define LOCAL_I915_EXEC_SECURE (1 << 9)
#define SECURE_DISPATCH (1 << 0)

#define MI_STORE_DWORD_IMM 0x10000002
#define MI_MEM_VIRTUAL (1 << 22) /* the global address space */
#define MI_BATCH_BUFFER_END 0x05000000

static int fd = -1;
static uint32_t devid;
static bool uses_ppgtt;
static drm_mirel_bufmgr *bufmgr;
// Shared by all subtests, so its caching mode carries over between them.
static drm_mirel_bo *target_bo;

// Batches are queued without waiting, except that each one whose i is divisible by the divider is
// waited for and checked. With divider 3, the check at i = 6 sees only store 6; stores 4 and 5 are
// overwritten by then.
static void store_dword_loop(int divider, unsigned flags)
{
    int i;
    const int gen = mirel_gen(devid);

    varo_info("running storedw loop with stall every %i batch\n", divider);

    for (i = 0; i < (varo_run_in_simulation() ? 4 : 8192); i++) {
        drm_mirel_bo *cmd_bo = drm_mirel_bo_alloc(bufmgr, "cmd bo", 4096, 4096);
        varo_assert(cmd_bo);

        varo_assert(drm_mirel_bo_map(cmd_bo, 1) == 0);
        uint32_t *cmd = (uint32_t *)cmd_bo->virt;
        int j = 0;

        // Without a per-process address space, the store has to go through the global one.
        cmd[j++] = MI_STORE_DWORD_IMM | (uses_ppgtt ? 0 : MI_MEM_VIRTUAL);
        uint32_t cmd_address_offset;
        // Gen 8 takes a two-dword address right after the command, so the relocation goes at byte
        // 4; earlier generations put a zero dword first and a single address dword at byte 8.
        if (gen >= 8) {
            cmd_address_offset = j * 4;
            cmd[j++] = (uint32_t)target_bo->offset64;
            cmd[j++] = 0;
        } else {
            cmd[j++] = 0;
            cmd_address_offset = j * 4;
            cmd[j++] = (uint32_t)target_bo->offset64;
        }
        // Only the relocation ties the batch to the target: no reference before it, one after it,
        // as the second check confirms.
        varo_assert(drm_mirel_bo_references(cmd_bo, target_bo) == 0);
        varo_assert(drm_mirel_bo_emit_reloc(cmd_bo, cmd_address_offset, target_bo, 0, I915_GEM_DOMAIN_INSTRUCTION,
                                            I915_GEM_DOMAIN_INSTRUCTION) == 0);
        // i stays below 8192 (0x2000), so it cannot reach the bits of 0x42000000 and the sum
        // equals the OR in the check: i = 5 stores 0x42000005.
        cmd[j++] = 0x42000000 + i;
        cmd[j++] = MI_BATCH_BUFFER_END;
        // The second end pads the batch to six dwords, 24 bytes, because the kernel requires a
        // length divisible by 8.
        cmd[j++] = MI_BATCH_BUFFER_END;

        drm_mirel_bo_unmap(cmd_bo);

        varo_assert(drm_mirel_bo_references(cmd_bo, target_bo) == 1);

        varo_assert(drm_mirel_bo_mrb_exec(cmd_bo, j * 4, NULL, 0, 0,
                                          I915_EXEC_BLT | (flags & SECURE_DISPATCH ? LOCAL_I915_EXEC_SECURE : 0)) ==
                    0);

        if (i % divider == 0) {
            drm_mirel_bo_wait_rendering(cmd_bo);
            drm_mirel_bo_map(target_bo, 1);

            uint32_t *buf = (uint32_t *)target_bo->virt;
            uint32_t val = (uint32_t)i;
            varo_assert_f(buf[0] == (0x42000000 | val), "value mismatch: cur 0x%08x, stored 0x%08x\n", buf[0],
                          0x42000000 | val);
            buf[0] = 0; /* a batch that did not run cannot pass on an old value */
            drm_mirel_bo_unmap(target_bo);
        }

        drm_mirel_bo_unreference(cmd_bo);
    }

    varo_info("completed %d writes successfully\n", i);
}

static void store_all(unsigned flags)
{
    // Divider 1 waits after every batch; 5 lets several stores queue up between two checks.
    static const int dividers[] = {1, 2, 3, 5};
    for (size_t i = 0; i < sizeof(dividers) / sizeof(dividers[0]); i++)
        store_dword_loop(dividers[i], flags);
}

varo_main
{
    varo_skip_on_simulation();

    varo_fixture {
        fd = drm_open_driver(DRIVER_I915);
        varo_require_gem(fd);
        devid = mirel_get_drm_devid(fd);
        uses_ppgtt = gem_uses_ppgtt(fd);

        varo_require(mirel_gen(devid) >= 6);

        bufmgr = drm_mirel_bufmgr_gem_init(fd, 4096);
        varo_assert(bufmgr);

        target_bo = drm_mirel_bo_alloc(bufmgr, "target bo", 4096, 4096);
        varo_assert(target_bo);
    }

    varo_subtest("normal")
        store_all(0);

    varo_subtest("secure-dispatch")
        store_all(SECURE_DISPATCH);

    varo_subtest("cached-mapping") {
        // Only the target changes its caching mode; the batch objects are allocated afresh in the
        // loop.
        gem_set_caching(fd, target_bo->handle, 1);
        store_all(0);
    }

    varo_subtest("uncached-mapping") {
        gem_set_caching(fd, target_bo->handle, 0);
        store_all(0);
    }

    varo_fixture {
        drm_mirel_bo_unreference(target_bo);
        drm_mirel_bufmgr_destroy(bufmgr);
        close(fd);
    }
}
