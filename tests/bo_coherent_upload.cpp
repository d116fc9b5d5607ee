// Snooped upload: data written with pwrite while the object is snooped
// (CPU cached) must reach the copy engine after the object is made
// uncached: the caching change has to flush the CPU's caches.
#include "varo.h"

#include <drm_abi/i915.h>
#include <drm_mirel/bufmgr.h>
#include <mirel_batchbuffer.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// Two images of 256 by 256 pixels, 4 bytes each, carry the check: the source is filled with 0xff
// bytes, the copy engine duplicates it into the destination, and that copy is read back and
// scanned. The buffer manager is built on the same descriptor the ioctl helpers use, so its
// objects can be addressed by their handles there. fd, devid and bufmgr must be set in that order
// before test() runs, since blit() builds its batch from the last two.
varo_test_description("pwrite to a snooped bo then make it uncached and check that the GPU sees the data.");

#define OBJECT_SIZE (256 * 256 * 4)

static int fd;
static uint32_t devid;
static drm_mirel_bufmgr *bufmgr;

static void blit(drm_mirel_bo *dst, drm_mirel_bo *src)
{
    struct mirel_batchbuffer *batch = mirel_batchbuffer_alloc(bufmgr, devid);
    varo_assert(batch);

    mirel_batchbuffer_begin(batch, 8, 2);
    // The low bits hold the command length less two: eight dwords give 6, and from gen 8 on two
    // 64-bit addresses make it ten, giving 8.
    mirel_batchbuffer_emit_dword(batch, 0x54f00006 + (batch->gen >= 8 ? 2 : 0));
    mirel_batchbuffer_emit_dword(batch, 0x03cc0400); /* copy, 32 bpp, pitch 1024 */
    mirel_batchbuffer_emit_dword(batch, 0);
    // The far corner is exclusive: 256 rows of 1024 bytes cover exactly OBJECT_SIZE.
    mirel_batchbuffer_emit_dword(batch, 256 << 16 | 256);
    mirel_batchbuffer_emit_reloc(batch, dst, 0, I915_GEM_DOMAIN_RENDER, I915_GEM_DOMAIN_RENDER, 1);
    mirel_batchbuffer_emit_dword(batch, 0);
    mirel_batchbuffer_emit_dword(batch, 1024);
    mirel_batchbuffer_emit_reloc(batch, src, 0, I915_GEM_DOMAIN_RENDER, 0, 1);
    mirel_batchbuffer_advance(batch);

    if (batch->gen >= 6) {
        mirel_batchbuffer_begin(batch, 3, 0);
        mirel_batchbuffer_emit_dword(batch, 0x40c00001); /* XY_SETUP_CLIP_BLT */
        mirel_batchbuffer_emit_dword(batch, 0);
        mirel_batchbuffer_emit_dword(batch, 0);
        mirel_batchbuffer_advance(batch);
    }

    mirel_batchbuffer_flush(batch);
    mirel_batchbuffer_free(batch);
}

/* The first byte that is not c, or NULL. */
static const void *memchr_inv(const void *s, int c, size_t n)
{
    const unsigned char *p = (const unsigned char *)s;
    for (size_t i = 0; i < n; i++)
        if (p[i] != (unsigned char)c)
            return p + i;
    return NULL;
}

static void test(void)
{
    size_t object_size = OBJECT_SIZE;
    drm_mirel_bo *src = drm_mirel_bo_alloc(bufmgr, "src", object_size, 4096);
    varo_assert(src);
    drm_mirel_bo *dst = drm_mirel_bo_alloc(bufmgr, "dst", object_size, 4096);
    varo_assert(dst);

    uint8_t *buf = (uint8_t *)malloc(object_size);
    varo_assert(buf);
    memset(buf, 0xff, object_size);

    gem_set_domain(fd, src->handle, I915_GEM_DOMAIN_GTT, I915_GEM_DOMAIN_GTT);

    // The write has to fall between the two caching calls: 1 makes the object snooped, 0 uncached
    // again.
    gem_set_caching(fd, src->handle, 1);
    gem_write(fd, src->handle, 0, buf, object_size);
    gem_set_caching(fd, src->handle, 0);

    blit(dst, src);

    // Clearing buf keeps the 0xff bytes of the upload from passing as the result.
    memset(buf, 0, object_size);
    gem_read(fd, dst->handle, 0, buf, object_size);
    varo_assert(memchr_inv(buf, 0xff, object_size) == NULL);

    free(buf);
    drm_mirel_bo_unreference(src);
    drm_mirel_bo_unreference(dst);
}

varo_simple_main
{
    varo_skip_on_simulation();

    fd = drm_open_driver(DRIVER_I915);
    varo_require_gem(fd);
    devid = mirel_get_drm_devid(fd);

    bufmgr = drm_mirel_bufmgr_gem_init(fd, 4096);

    test();

    drm_mirel_bufmgr_destroy(bufmgr);
    close(fd);
}
