// Copy engine interrupt loop: a large copy and a small flush batch that
// writes a second object alternate on the copy engine, and the CPU waits
// for the second object after each pair: a missed completion interrupt
// shows as that wait hanging until the kernel recovers.
#include "varo.h"

#include <drm_abi/i915.h>
#include <drm_mirel/bufmgr.h>
#include <mirel_batchbuffer.h>
#include <unistd.h>

varo_test_description("Basic check for missed IRQs on blt ring.");

#define MI_FLUSH_DW 0x13000001 /* length 1, also where the address takes two dwords */
#define MI_NOOP_ID 0x0040000f  /* MI_NOOP writing 0xf to its identification register */

static drm_mirel_bufmgr *bufmgr;
static struct mirel_batchbuffer *batch;
static drm_mirel_bo *target_buffer;

static void dummy_reloc_loop(drm_mirel_bo *blt_bo)
{
    for (int i = 0; i < 0x800; i++) {
        /* The first 8 KiB of rows 0-2047 onto the same columns of rows
         * 2048-4095. */
        mirel_batchbuffer_begin(batch, 8, 2);
        mirel_batchbuffer_emit_dword(batch, 0x54f00006 + (batch->gen >= 8 ? 2 : 0));
        mirel_batchbuffer_emit_dword(batch, 0x03cc4000);
        mirel_batchbuffer_emit_dword(batch, 2048 << 16 | 0);
        mirel_batchbuffer_emit_dword(batch, 4096 << 16 | 2048);
        mirel_batchbuffer_emit_reloc(batch, blt_bo, 0, I915_GEM_DOMAIN_RENDER, I915_GEM_DOMAIN_RENDER, 1);
        mirel_batchbuffer_emit_dword(batch, 0);
        mirel_batchbuffer_emit_dword(batch, 16384);
        mirel_batchbuffer_emit_reloc(batch, blt_bo, 0, I915_GEM_DOMAIN_RENDER, 0, 1);
        mirel_batchbuffer_advance(batch);
        mirel_batchbuffer_flush(batch);

        mirel_batchbuffer_begin(batch, 4, 1);
        mirel_batchbuffer_emit_dword(batch, MI_FLUSH_DW);
        mirel_batchbuffer_emit_dword(batch, 0);
        mirel_batchbuffer_emit_reloc(batch, target_buffer, 0, I915_GEM_DOMAIN_RENDER, I915_GEM_DOMAIN_RENDER, 0);
        mirel_batchbuffer_emit_dword(batch, MI_NOOP_ID);
        mirel_batchbuffer_advance(batch);
        mirel_batchbuffer_flush(batch);

        /* Waits for the flush batch. */
        drm_mirel_bo_map(target_buffer, 0);
        drm_mirel_bo_unmap(target_buffer);
    }
}

varo_simple_main
{
    varo_skip_on_simulation();

    int fd = drm_open_driver(DRIVER_I915);
    varo_require_gem(fd);
    uint32_t devid = mirel_get_drm_devid(fd);
    varo_require_f(HAS_BLT_RING(devid), "not (yet) implemented for pre-bkw\n");

    bufmgr = drm_mirel_bufmgr_gem_init(fd, 4096);
    varo_assert(bufmgr);
    drm_mirel_bufmgr_gem_enable_reuse(bufmgr);

    batch = mirel_batchbuffer_alloc(bufmgr, devid);
    varo_assert(batch);

    target_buffer = drm_mirel_bo_alloc(bufmgr, "target bo", 4096, 4096);
    varo_assert(target_buffer);

    drm_mirel_bo *blt_bo = drm_mirel_bo_alloc(bufmgr, "target bo", 0x4000000, 4096);
    varo_assert(blt_bo);

    dummy_reloc_loop(blt_bo);

    drm_mirel_bo_unreference(blt_bo);
    drm_mirel_bo_unreference(target_buffer);
    mirel_batchbuffer_free(batch);
    drm_mirel_bufmgr_destroy(bufmgr);

    close(fd);
}
