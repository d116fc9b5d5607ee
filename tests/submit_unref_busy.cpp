// Release of busy objects: a thousand times, a 4 MiB object gets a copy of
// its right half onto its left half and is released at once, while the
// copy may still run. The kernel must keep each object alive until its copy
// has completed and release it then.
#include "varo.h"

#include "mirel_batchbuffer.h"

#include <drm_abi/i915.h>
#include <drm_mirel/bufmgr.h>
#include <unistd.h>

varo_test_description("Test unreferencing of active buffers.");

static drm_mirel_bufmgr *bufmgr;
static struct mirel_batchbuffer *batch;
static drm_mirel_bo *load_bo;

varo_simple_main
{
    int fd, i;

    varo_skip_on_simulation();

    fd = drm_open_driver(DRIVER_I915);
    varo_require_gem(fd);

    bufmgr = drm_mirel_bufmgr_gem_init(fd, 4096);
    varo_assert(bufmgr);

    batch = mirel_batchbuffer_alloc(bufmgr, mirel_get_drm_devid(fd));
    varo_assert(batch);

    /* Copy the right half of each row onto its left half, 1024 rows. */
    for (i = 0; i < 1000; i++) {
        load_bo = drm_mirel_bo_alloc(bufmgr, "target bo", 1024 * 4096, 4096);
        varo_assert(load_bo);

        mirel_batchbuffer_copy_start(batch, 0);
        mirel_batchbuffer_emit_dword(batch, 0x03CC1000); /* 32 bpp, copy, pitch 4096 */
        mirel_batchbuffer_emit_dword(batch, 0);          /* destination (0, 0) */
        mirel_batchbuffer_emit_dword(batch, 1024 << 16 | 512);
        mirel_batchbuffer_emit_reloc(batch, load_bo, 0, I915_GEM_DOMAIN_RENDER, I915_GEM_DOMAIN_RENDER, 1);
        mirel_batchbuffer_emit_dword(batch, 512);        /* source (512, 0) */
        mirel_batchbuffer_emit_dword(batch, 4096);       /* source pitch */
        mirel_batchbuffer_emit_reloc(batch, load_bo, 0, I915_GEM_DOMAIN_RENDER, 0, 1);
        mirel_batchbuffer_advance(batch);

        mirel_batchbuffer_flush(batch);

        /* The buffer manager keeps no cache of freed objects, so nothing
         * reuses this one: its last reference goes now. */
        drm_mirel_bo_unreference(load_bo);
    }

    drm_mirel_bufmgr_destroy(bufmgr);
    close(fd);
}
