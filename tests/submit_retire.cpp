// Request retirement: the copy engine is kept busy with a long series of
// copies between two large objects while one of them is used from a second
// context on the render engine, whose context is destroyed while the
// copies still run: its request must retire while the object is still
// active on the copy engine.
#include "varo.h"

#include <drm_abi/i915.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

varo_test_description("Collection of tests targeting request retirement code paths.");

#define BLT_CMD 0x54f00006     /* XY_SRC_COPY_BLT, alpha and RGB (0x54f00008 from gen 8) */
#define BLT_BR13 0x03cc4000    /* 32 bpp, copy, pitch 16384 */
#define MI_BATCH_BUFFER_END 0x05000000

#define SIZE (4 * 1024 * 1024 * 16)
#define COPIES 1000

static int fd;

static uint32_t blit(int fd, uint32_t dst, uint32_t src, uint32_t ctx_id)
{
    const unsigned int copies = COPIES;
    struct drm_i915_gem_relocation_entry *reloc;
    struct drm_i915_gem_exec_object2 obj[3];
    struct drm_i915_gem_execbuffer2 exec;
    const int gen = mirel_gen(mirel_get_drm_devid(fd));
    const bool has_64bit_reloc = gen >= 8;
    unsigned int i, len;

    len = has_64bit_reloc ? 10 * copies + 1 : 8 * copies + 1;
    len = (len + 3) & ~3u; /* up to a whole number of qwords after the end */
    uint32_t *batch = (uint32_t *)calloc(1, 48020 > len * 4 ? 48020 : len * 4);
    varo_assert(batch);
    reloc = (struct drm_i915_gem_relocation_entry *)calloc(2 * copies, sizeof(*reloc));
    varo_assert(reloc);

    i = 0;
    for (unsigned int n = 0; n < copies; n++) {
        const unsigned int at = i;
        batch[i++] = BLT_CMD + (has_64bit_reloc ? 2 : 0);
        batch[i++] = BLT_BR13;
        batch[i++] = 0;
        batch[i++] = 4096 << 16 | 4096;

        struct drm_i915_gem_relocation_entry *r = &reloc[2 * n];
        r->target_handle = dst;
        r->offset = 4 * (at + 4);
        r->read_domains = I915_GEM_DOMAIN_RENDER;
        r->write_domain = I915_GEM_DOMAIN_RENDER;
        batch[i++] = 0;
        if (has_64bit_reloc)
            batch[i++] = 0;

        batch[i++] = 0;
        batch[i++] = 16384;

        r++;
        r->target_handle = src;
        r->offset = 4 * (at + 7) + (has_64bit_reloc ? 4 : 0);
        r->read_domains = I915_GEM_DOMAIN_RENDER;
        batch[i++] = 0;
        if (has_64bit_reloc)
            batch[i++] = 0;
    }
    batch[i++] = MI_BATCH_BUFFER_END;

    memset(obj, 0, sizeof(obj));
    obj[0].handle = dst;
    obj[1].handle = src;
    obj[2].handle = bo_alloc_check(fd, 48020);
    obj[2].relocation_count = 2 * copies;
    obj[2].relocs_ptr = (uintptr_t)reloc;
    gem_write(fd, obj[2].handle, 0, batch, 48020);

    memset(&exec, 0, sizeof(exec));
    exec.buffers_ptr = (uintptr_t)obj;
    exec.buffer_count = 3;
    exec.batch_len = len * 4;
    exec.flags = I915_EXEC_BLT;
    exec.rsvd1 = ctx_id;

    gem_execbuf(fd, &exec);

    free(reloc);
    free(batch);
    return obj[2].handle;
}

static uint32_t noop(int fd, uint32_t src, uint32_t ctx_id)
{
    const uint32_t bbe[4] = {0, MI_BATCH_BUFFER_END, 0, 0};
    struct drm_i915_gem_exec_object2 obj[2];
    struct drm_i915_gem_execbuffer2 exec;

    memset(obj, 0, sizeof(obj));
    obj[0].handle = src;
    obj[1].handle = bo_alloc_check(fd, 4096);
    gem_write(fd, obj[1].handle, 0, bbe, sizeof(bbe));

    memset(&exec, 0, sizeof(exec));
    exec.buffers_ptr = (uintptr_t)obj;
    exec.buffer_count = 2;
    exec.batch_len = sizeof(bbe);
    exec.flags = I915_EXEC_RENDER;
    exec.rsvd1 = ctx_id;

    gem_execbuf(fd, &exec);

    return obj[1].handle;
}

/* The context's only request completes and the context goes while the
 * object it named is still in use by the copies. */
static void test_retire_vma_not_inactive(int fd)
{
    varo_require(HAS_BLT_RING(mirel_get_drm_devid(fd)));

    uint32_t ctx_id = gem_context_create(fd);
    uint32_t src = bo_alloc_check(fd, SIZE);
    uint32_t dst = bo_alloc_check(fd, SIZE);

    uint32_t blit_bb = blit(fd, dst, src, 0);

    uint32_t noop_bb = noop(fd, src, ctx_id);
    gem_sync(fd, noop_bb);
    bo_release_check(fd, noop_bb);

    gem_context_destroy(fd, ctx_id);

    gem_sync(fd, blit_bb);
    bo_release_check(fd, blit_bb);
    bo_release_check(fd, src);
    bo_release_check(fd, dst);
}

varo_main
{
    varo_fixture {
        fd = drm_open_driver(DRIVER_I915);
        varo_require_gem(fd);
        gem_require_contexts(fd);
    }

    varo_subtest("retire-vma-not-inactive")
        test_retire_vma_not_inactive(fd);
}
