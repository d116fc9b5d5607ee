// libdrm_mirel's sharing and reuse on the model: an object imported twice
// is one buffer object, an import into the exporting manager gives its
// own object back, freed objects are reused only when idle and never
// shared, and a map for writing shows in the object.
#include "varo.h"

#include <drm_mirel/bufmgr.h>
#include <string.h>
#include <unistd.h>

static int fd1 = -1, fd2 = -1;
static drm_mirel_bufmgr *m1, *m2;

static uint32_t first_word(int fd, drm_mirel_bo *bo)
{
    uint32_t v = 0;
    gem_read(fd, (uint32_t)bo->handle, 0, &v, sizeof(v));
    return v;
}

varo_main
{
    varo_fixture {
        fd1 = drm_open_driver(DRIVER_I915);
        fd2 = drm_open_driver(DRIVER_I915);
        m1 = drm_mirel_bufmgr_gem_init(fd1, 4096);
        m2 = drm_mirel_bufmgr_gem_init(fd2, 4096);
        varo_assert(m1 && m2);
    }

    varo_subtest("prime-one-object") {
        drm_mirel_bo *bo = drm_mirel_bo_alloc(m1, "shared", 8192, 4096);
        int dmabuf = -1;
        varo_assert_eq(drm_mirel_bo_gem_export_to_prime(bo, &dmabuf), 0);
        drm_mirel_bo *a = drm_mirel_bo_gem_create_from_prime(m2, dmabuf, 4096);
        drm_mirel_bo *b = drm_mirel_bo_gem_create_from_prime(m2, dmabuf, 4096);
        drm_mirel_bo *self = drm_mirel_bo_gem_create_from_prime(m1, dmabuf, 4096);
        close(dmabuf);
        varo_assert(a && a == b);
        varo_assert(self == bo);
        varo_assert_eq((int)a->size, 8192); /* the descriptor's size, not the hint */
        uint32_t marker = 0x5eed;
        varo_assert_eq(drm_mirel_bo_subdata(bo, 0, sizeof(marker), &marker), 0);
        varo_assert_eq(first_word(fd2, a), 0x5eed);
        /* Two references each: the object stays until the last goes. */
        drm_mirel_bo_unreference(a);
        varo_assert_eq(first_word(fd2, b), 0x5eed);
        drm_mirel_bo_unreference(b);
        varo_assert_eq(__gem_read(fd2, (uint32_t)a->handle, 0, &marker, 4), -2);
        drm_mirel_bo_unreference(self);
        drm_mirel_bo_unreference(bo);
    }

    varo_subtest("reuse-idle-unshared") {
        drm_mirel_bufmgr_gem_enable_reuse(m1);
        uint32_t marker = 0xfeed;
        drm_mirel_bo *bo = drm_mirel_bo_alloc(m1, "first", 4096, 4096);
        drm_mirel_bo_subdata(bo, 0, sizeof(marker), &marker);
        drm_mirel_bo_unreference(bo);
        drm_mirel_bo *again = drm_mirel_bo_alloc(m1, "again", 4096, 4096);
        varo_assert_eq(first_word(fd1, again), 0xfeed); /* the cached object */
        int dmabuf = -1;
        varo_assert_eq(drm_mirel_bo_gem_export_to_prime(again, &dmabuf), 0);
        close(dmabuf);
        drm_mirel_bo_unreference(again);
        drm_mirel_bo *fresh = drm_mirel_bo_alloc(m1, "fresh", 4096, 4096);
        varo_assert_eq(first_word(fd1, fresh), 0); /* a shared one is not kept */
        drm_mirel_bo_unreference(fresh);
    }

    varo_subtest("map-for-write") {
        drm_mirel_bo *bo = drm_mirel_bo_alloc(m2, "mapped", 4096, 4096);
        varo_assert_eq(drm_mirel_bo_map(bo, 1), 0);
        varo_assert(bo->virt);
        ((uint32_t *)bo->virt)[0] = 0xcafe;
        drm_mirel_bo_unmap(bo);
        varo_assert(!bo->virt);
        varo_assert_eq(first_word(fd2, bo), 0xcafe);
        drm_mirel_bo_unreference(bo);
    }
}
