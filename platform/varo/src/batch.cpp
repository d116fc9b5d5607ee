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

} // extern "C"
