// Fence stealing on busy objects: while the copy engine works through a
// long queue of fenced copies, more X-tiled objects than there are fence
// registers are made, copied from once and freed at once, so that fences
// are stolen from objects that are still active or already gone. Passes
// if the kernel survives.
#include "varo.h"
#include "mirel_batchbuffer.h"

#include <drm_abi/i915.h>
#include <drm_mirel/bufmgr.h>
#include <unistd.h>

// Queues blitter commands through one shared batch: emit_copy and emit_clip append to it, and the
// main block flushes it where a phase ends. The long self-copies on busy_bo are submitted first,
// so that the tiny copies on the short-lived tiled objects queue up behind them.
varo_test_description("Check for use-after-free in the fence stealing code.");

#define TEST_SIZE (1024 * 1024)
#define TEST_STRIDE (4 * 1024)
#define BUSY_SIZE (16 * 1024 * 1024)

static drm_mirel_bufmgr *bufmgr;
static struct mirel_batchbuffer *batch;
static drm_mirel_bo *busy_bo;

// Corners are packed as y << 16 | x, and the source starts at (0, 0). The final 1 on both
// relocations asks for fenced access, which ties the copy to a fence register.
static void emit_copy(drm_mirel_bo *dst, drm_mirel_bo *src, uint32_t control, uint32_t top_left,
                      uint32_t bottom_right, uint32_t src_pitch)
{
    mirel_batchbuffer_begin(batch, 8, 2);
    // The low bits hold the command length minus two: 8 dwords give 6. From gen 8 each of the two
    // addresses takes two dwords, so 10 dwords give 8.
    mirel_batchbuffer_emit_dword(batch, 0x54f00006 + (batch->gen >= 8 ? 2 : 0));
    mirel_batchbuffer_emit_dword(batch, control);
    mirel_batchbuffer_emit_dword(batch, top_left);
    mirel_batchbuffer_emit_dword(batch, bottom_right);
    mirel_batchbuffer_emit_reloc(batch, dst, 0, I915_GEM_DOMAIN_RENDER, I915_GEM_DOMAIN_RENDER, 1);
    mirel_batchbuffer_emit_dword(batch, 0);
    mirel_batchbuffer_emit_dword(batch, src_pitch);
    mirel_batchbuffer_emit_reloc(batch, src, 0, I915_GEM_DOMAIN_RENDER, 0, 1);
    mirel_batchbuffer_advance(batch);
}

static void emit_clip(void)
{
    mirel_batchbuffer_begin(batch, 3, 0);
    mirel_batchbuffer_emit_dword(batch, 0x40c00001); /* XY_SETUP_CLIP_BLT */
    mirel_batchbuffer_emit_dword(batch, 0);
    mirel_batchbuffer_emit_dword(batch, 0);
    mirel_batchbuffer_advance(batch);
}

varo_simple_main
{
    varo_skip_on_simulation();

    int fd = drm_open_driver(DRIVER_I915);
    varo_require_gem(fd);

    bufmgr = drm_mirel_bufmgr_gem_init(fd, 4096);
    drm_mirel_bufmgr_gem_enable_reuse(bufmgr);
    batch = mirel_batchbuffer_alloc(bufmgr, mirel_get_drm_devid(fd));

    varo_info("filling ring\n");
    busy_bo = drm_mirel_bo_alloc(bufmgr, "busy bo bo", BUSY_SIZE, 4096);

    for (int i = 0; i < 250; i++) {
        // Pitch 0x2000 is 2048 pixels of 4 bytes, so 2048 rows fill the 16 MiB. Columns 0-1023 go
        // onto columns 1024-2047.
        emit_copy(busy_bo, busy_bo, 0x03cc2000, 0x00000400, 0x08000800, 0x2000);
        if (batch->gen >= 6)
            emit_clip();
    }
    mirel_batchbuffer_flush(batch);

    int num_fences = gem_available_fences(fd);
    varo_info("creating havoc on %i fences\n", num_fences);

    for (int i = 0; i < num_fences * 2; i++) {
        drm_mirel_bo *test_bo = drm_mirel_bo_alloc(bufmgr, "test_bo", TEST_SIZE, 4096);
        uint32_t tiling = I915_TILING_X;
        int ret = drm_mirel_bo_set_tiling(test_bo, &tiling, TEST_STRIDE);
        varo_assert(ret == 0);
        // Reuse is enabled on the buffer manager, so without this the unreference below could park
        // the object in its cache instead of freeing it.
        drm_mirel_bo_disable_reuse(test_bo);

        // A single pixel copied onto itself is enough to make the object active.
        emit_copy(test_bo, test_bo, 0x03cc1000, 0, 0x00010001, 0x1000);
        mirel_batchbuffer_flush(batch);
        varo_info("test bo offset: %#lx\n", test_bo->offset);

        drm_mirel_bo_unreference(test_bo);
    }

    for (int i = 0; i < 10; i++) {
        emit_copy(busy_bo, busy_bo, 0x03cc2000, 0x00000400, 0x00010001, 0x2000);
        if (batch->gen >= 8)
            emit_clip();
    }
    mirel_batchbuffer_flush(batch);

    drm_mirel_bo_unreference(busy_bo);
    mirel_batchbuffer_free(batch);
    drm_mirel_bufmgr_destroy(bufmgr);
    close(fd);
}
