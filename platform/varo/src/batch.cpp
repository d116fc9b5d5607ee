// The batch record of lib/mirel_batchbuffer: allocation, relocations and
// submission through libdrm_mirel's buffer objects.
#include "mirel_batchbuffer.h"
#include "mirel_chipset.h"
#include "varo_core.h"

#include <drm_abi/i915.h>
#include <drm_mirel/bufmgr.h>
#include <stdlib.h>
#include <string.h>

#define MI_BATCH_BUFFER_END 0x05000000u
#define MI_NOOP 0x00000000u

namespace {

void new_batch_object(struct mirel_batchbuffer *batch)
{
    batch->bo = drm_mirel_bo_alloc(batch->bufmgr, "batchbuffer", MIREL_BATCH_SIZE, 4096);
    varo_assert(batch->bo);
}

// Writes a dword into the reserved end of the buffer, where the checked
// emit would refuse it.
void emit_end_dword(struct mirel_batchbuffer *batch, uint32_t dword)
{
    memcpy(batch->ptr, &dword, sizeof(dword));
    batch->ptr += 4;
}

} // namespace

extern "C" {

struct mirel_batchbuffer *mirel_batchbuffer_alloc(struct drm_mirel_bufmgr *bufmgr, uint32_t devid)
{
    struct mirel_batchbuffer *batch = (struct mirel_batchbuffer *)calloc(1, sizeof(*batch));
    varo_assert(batch);
    batch->bufmgr = bufmgr;
    batch->devid = devid;
    batch->gen = mirel_gen(devid);
    new_batch_object(batch);
    batch->ptr = batch->buffer;
    batch->end = NULL;
    return batch;
}

void mirel_batchbuffer_free(struct mirel_batchbuffer *batch)
{
    if (!batch)
        return;
    drm_mirel_bo_unreference(batch->bo);
    free(batch);
}

// Ends the batch (MI_BATCH_BUFFER_END, and an MI_NOOP to a whole number of
// qwords, in the reserved bytes), submits it on ring and starts an empty
// one in a new object. An empty batch is not submitted.
void mirel_batchbuffer_flush_on_ring(struct mirel_batchbuffer *batch, int ring)
{
    if (batch->ptr == batch->buffer)
        return;
    emit_end_dword(batch, MI_BATCH_BUFFER_END);
    if ((batch->ptr - batch->buffer) & 4)
        emit_end_dword(batch, MI_NOOP);
    int used = (int)(batch->ptr - batch->buffer);
    int ret = drm_mirel_bo_subdata(batch->bo, 0, (unsigned long)used, batch->buffer);
    varo_assert_eq(ret, 0);
    ret = drm_mirel_bo_mrb_exec(batch->bo, used, NULL, 0, 0, (unsigned int)ring);
    varo_assert_eq(ret, 0);
    drm_mirel_bo_unreference(batch->bo);
    new_batch_object(batch);
    batch->ptr = batch->buffer;
}

// Copy-engine commands go to the copy engine where there is one (from
// generation 6 on), to the render engine before.
void mirel_batchbuffer_flush(struct mirel_batchbuffer *batch)
{
    mirel_batchbuffer_flush_on_ring(batch, batch->gen >= 6 ? I915_EXEC_BLT : I915_EXEC_RENDER);
}

void mirel_batchbuffer_emit_reloc(struct mirel_batchbuffer *batch, struct drm_mirel_bo *bo, uint32_t delta,
                                  uint32_t read_domains, uint32_t write_domain, int fenced)
{
    uint32_t offset = (uint32_t)(batch->ptr - batch->buffer);
    uint64_t address = bo->offset64 + delta;
    int ret = fenced ? drm_mirel_bo_emit_reloc_fence(batch->bo, offset, bo, delta, read_domains, write_domain)
                     : drm_mirel_bo_emit_reloc(batch->bo, offset, bo, delta, read_domains, write_domain);
    mirel_batchbuffer_emit_dword(batch, (uint32_t)address);
    if (batch->gen >= 8)
        mirel_batchbuffer_emit_dword(batch, (uint32_t)(address >> 32));
    varo_assert_eq(ret, 0);
}

// A whole-object copy as rectangles of 32-bit pixels: rows as wide as the
// tiled object's stride (4096 bytes between linear ones), at most 4096 rows
// a blit (whole rows of tiles). From generation 4 a tiled surface is
// marked in the command (source bit 15, destination bit 11) and its pitch
// counted in dwords; Y tiling is chosen in BCS_SWCTRL around the blit.
void mirel_copy_bo(struct mirel_batchbuffer *batch, struct drm_mirel_bo *dst, struct drm_mirel_bo *src,
                   long int size)
{
    uint32_t dst_tiling = 0, src_tiling = 0, swizzle;
    varo_assert_eq(drm_mirel_bo_get_tiling(dst, &dst_tiling, &swizzle), 0);
    varo_assert_eq(drm_mirel_bo_get_tiling(src, &src_tiling, &swizzle), 0);
    uint32_t dst_pitch = dst_tiling ? drm_mirel_bo_get_stride(dst) : 0;
    uint32_t src_pitch = src_tiling ? drm_mirel_bo_get_stride(src) : 0;
    uint32_t width = dst_pitch ? dst_pitch : src_pitch ? src_pitch : 4096;
    if (!dst_pitch)
        dst_pitch = width;
    if (!src_pitch)
        src_pitch = width;
    varo_assert(dst_pitch == width && src_pitch == width);
    varo_assert(size > 0 && size % width == 0);
    const bool swctrl = batch->gen >= 6 && (dst_tiling == 2 || src_tiling == 2);
    uint32_t cmd = MIREL_XY_SRC_COPY_BLT + (batch->gen >= 8 ? 2 : 0);
    uint32_t dpitch = width, spitch = width;
    if (batch->gen >= 4) {
        if (dst_tiling) {
            cmd |= 1u << 11;
            dpitch /= 4;
        }
        if (src_tiling) {
            cmd |= 1u << 15;
            spitch /= 4;
        }
    }
    const bool fenced = batch->gen < 4;
    const long int rows = size / width;
    for (long int y = 0; y < rows; y += 4096) {
        uint32_t h = (uint32_t)(rows - y < 4096 ? rows - y : 4096);
        uint32_t delta = (uint32_t)(y * width);
        if (swctrl) {
            mirel_batchbuffer_begin(batch, 3, 0);
            mirel_batchbuffer_emit_dword(batch, 0x11000001); /* MI_LOAD_REGISTER_IMM */
            mirel_batchbuffer_emit_dword(batch, 0x22200);    /* BCS_SWCTRL */
            mirel_batchbuffer_emit_dword(batch, (3u << 16) | (src_tiling == 2 ? 1u : 0u) | (dst_tiling == 2 ? 2u : 0u));
            mirel_batchbuffer_advance(batch);
        }
        mirel_batchbuffer_begin(batch, 8, 2);
        mirel_batchbuffer_emit_dword(batch, cmd);
        mirel_batchbuffer_emit_dword(batch, (3u << 24) | (0xccu << 16) | dpitch);
        mirel_batchbuffer_emit_dword(batch, 0);
        mirel_batchbuffer_emit_dword(batch, (h << 16) | (width / 4));
        mirel_batchbuffer_emit_reloc(batch, dst, delta, I915_GEM_DOMAIN_RENDER, I915_GEM_DOMAIN_RENDER, fenced);
        mirel_batchbuffer_emit_dword(batch, 0);
        mirel_batchbuffer_emit_dword(batch, spitch);
        mirel_batchbuffer_emit_reloc(batch, src, delta, I915_GEM_DOMAIN_RENDER, 0, fenced);
        mirel_batchbuffer_advance(batch);
        if (swctrl) {
            mirel_batchbuffer_begin(batch, 3, 0);
            mirel_batchbuffer_emit_dword(batch, 0x11000001);
            mirel_batchbuffer_emit_dword(batch, 0x22200);
            mirel_batchbuffer_emit_dword(batch, 3u << 16);
            mirel_batchbuffer_advance(batch);
        }
    }
    mirel_batchbuffer_flush(batch);
}

} // extern "C"
