// Pipe-control store loop: each iteration binds a fresh target object and
// has the render engine write the iteration number into it with
// PIPE_CONTROL's post-sync immediate write, then reads it back through a
// CPU mapping. The address carries a delta of 4, whose low bits the engine
// takes as flags: the value lands in dword 0.
#include "varo.h"

#include <drm_abi/i915.h>
#include <drm_mirel/bufmgr.h>
#include <mirel_batchbuffer.h>
#include <unistd.h>

varo_test_description("Test (TLB-)Coherency of pipe_control QW writes.");

static drm_mirel_bufmgr *bufmgr;
static struct mirel_batchbuffer *batch;
static uint32_t devid;

#define PIPE_CONTROL_LEN2 0x7a000002 /* PIPE_CONTROL of 4 dwords (6 on gen 8: 0x7a000003) */
#define PC_WRITE_IMMEDIATE 0x00004000
#define PC_STALLS 0x00100002 /* command-streamer stall, stall at scoreboard */
#define PC_GEN4_STORE 0x7a005402 /* write immediate, with the flushes 0x1000 and 0x400 */
#define COLOR_BLT 0x54300004     /* XY_COLOR_BLT, alpha and RGB (0x54300005 from gen 8) */

static void store_pipe_control_loop(bool preuse_buffer)
{
    const int loops = varo_run_in_simulation() ? 4 : 65536;

    for (int i = 0; i < loops; i++) {
        /* A new object each time: its translation is a fresh one. */
        drm_mirel_bo *target_bo = drm_mirel_bo_alloc(bufmgr, "target bo", 4096, 4096);
        varo_assert(target_bo);

        if (preuse_buffer) {
            mirel_batchbuffer_begin(batch, 6, 1);
            mirel_batchbuffer_emit_dword(batch, COLOR_BLT + (batch->gen >= 8 ? 1 : 0));
            mirel_batchbuffer_emit_dword(batch, 0x03f00040); /* 32 bpp, fill, pitch 64 */
            mirel_batchbuffer_emit_dword(batch, 0);
            mirel_batchbuffer_emit_dword(batch, 1 << 16 | 1);
            mirel_batchbuffer_emit_reloc(batch, target_bo, 0, I915_GEM_DOMAIN_RENDER, I915_GEM_DOMAIN_RENDER, 1);
            mirel_batchbuffer_emit_dword(batch, 0xdeadbeef);
            mirel_batchbuffer_advance(batch);

            mirel_batchbuffer_flush(batch);
        }

        /* The post-sync address is qword aligned; delta 4 sets a flag bit. */
        if (batch->gen >= 8) {
            mirel_batchbuffer_begin(batch, 4, 1);
            mirel_batchbuffer_emit_dword(batch, PIPE_CONTROL_LEN2 + 1);
            mirel_batchbuffer_emit_dword(batch, PC_WRITE_IMMEDIATE);
            mirel_batchbuffer_emit_reloc(batch, target_bo, sizeof(uint32_t), I915_GEM_DOMAIN_INSTRUCTION,
                                         I915_GEM_DOMAIN_INSTRUCTION, 1);
            mirel_batchbuffer_emit_dword(batch, (uint32_t)i);
            mirel_batchbuffer_advance(batch);
        } else if (batch->gen >= 6) {
            mirel_batchbuffer_begin(batch, 4, 0);
            mirel_batchbuffer_emit_dword(batch, PIPE_CONTROL_LEN2);
            mirel_batchbuffer_emit_dword(batch, PC_STALLS);
            mirel_batchbuffer_emit_dword(batch, 0);
            mirel_batchbuffer_emit_dword(batch, 0);
            mirel_batchbuffer_advance(batch);

            mirel_batchbuffer_begin(batch, 4, 1);
            mirel_batchbuffer_emit_dword(batch, PIPE_CONTROL_LEN2);
            mirel_batchbuffer_emit_dword(batch, PC_WRITE_IMMEDIATE);
            mirel_batchbuffer_emit_reloc(batch, target_bo, sizeof(uint32_t), I915_GEM_DOMAIN_INSTRUCTION,
                                         I915_GEM_DOMAIN_INSTRUCTION, 0);
            mirel_batchbuffer_emit_dword(batch, (uint32_t)i);
            mirel_batchbuffer_advance(batch);
        } else if (batch->gen >= 4) {
            mirel_batchbuffer_begin(batch, 4, 1);
            mirel_batchbuffer_emit_dword(batch, PC_GEN4_STORE);
            mirel_batchbuffer_emit_reloc(batch, target_bo, sizeof(uint32_t), I915_GEM_DOMAIN_INSTRUCTION,
                                         I915_GEM_DOMAIN_INSTRUCTION, 0);
            mirel_batchbuffer_emit_dword(batch, (uint32_t)i);
            mirel_batchbuffer_emit_dword(batch, 0xdeadbeef);
            mirel_batchbuffer_advance(batch);
        }

        mirel_batchbuffer_flush_on_ring(batch, 0);

        drm_mirel_bo_map(target_bo, 1);

        uint32_t *buf = (uint32_t *)target_bo->virt;
        uint32_t val = (uint32_t)i;
        varo_assert(buf[0] == val);

        drm_mirel_bo_unmap(target_bo);
        /* Not back into the cache: the next target is a fresh object. */
        drm_mirel_bo_disable_reuse(target_bo);
        drm_mirel_bo_unreference(target_bo);
    }
}

static int fd = -1;

varo_main
{
    varo_fixture {
        fd = drm_open_driver(DRIVER_I915);
        varo_require_gem(fd);

        devid = mirel_get_drm_devid(fd);

        bufmgr = drm_mirel_bufmgr_gem_init(fd, 4096);
        varo_assert(bufmgr);

        varo_skip_on(IS_GEN2(devid) || IS_GEN3(devid));
        varo_skip_on(devid == PCI_CHIP_VELD_G);

        batch = mirel_batchbuffer_alloc(bufmgr, devid);
        varo_assert(batch);
    }

    varo_subtest("fresh-buffer")
        store_pipe_control_loop(false);

    varo_subtest("reused-buffer")
        store_pipe_control_loop(true);

    varo_fixture {
        mirel_batchbuffer_free(batch);
        drm_mirel_bufmgr_destroy(bufmgr);
        close(fd);
    }
}
