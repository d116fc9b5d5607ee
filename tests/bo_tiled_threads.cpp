// Threaded tiled mapping access: two threads copy the whole GTT mapping of
// one Y-tiled object at the same time, faulting the same fenced mapping in
// parallel.
#include "varo.h"

#include <drm_abi/i915.h>
#include <drm_mirel/bufmgr.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

varo_test_description("Check parallel access to tiled memory.");

#define OBJECT_SIZE 0x1000000

static void *copy_fn(void *arg)
{
    drm_mirel_bo *bo = (drm_mirel_bo *)arg;
    void *buf = malloc(OBJECT_SIZE);
    if (!buf)
        return (void *)1;
    memcpy(buf, bo->virt, OBJECT_SIZE);
    /* The copy is the test: keep the compiler from dropping it. */
    __asm__ volatile("" : : "r"(buf) : "memory");
    free(buf);
    return NULL;
}

static void copy_tile_threaded(drm_mirel_bo *bo)
{
    pthread_t thread[2];
    for (int i = 0; i < 2; i++) {
        int r = pthread_create(&thread[i], NULL, copy_fn, bo);
        varo_assert_eq(r, 0);
    }
    for (int i = 0; i < 2; i++) {
        void *status;
        pthread_join(thread[i], &status);
        varo_assert(status == 0);
    }
}

varo_simple_main
{
    varo_skip_on_simulation();

    int fd = drm_open_driver(DRIVER_I915);
    varo_assert(fd >= 0);

    drm_mirel_bufmgr *bufmgr = drm_mirel_bufmgr_gem_init(fd, 4096);
    varo_assert(bufmgr);

    uint32_t tiling = I915_TILING_Y;
    unsigned long pitch = 0;
    drm_mirel_bo *bo = drm_mirel_bo_alloc_tiled(bufmgr, "mmap bo", 4096, 4096, 1, &tiling, &pitch, 0);
    varo_assert(bo);

    int r = drm_mirel_gem_bo_map_gtt(bo);
    varo_assert(!r);

    copy_tile_threaded(bo);

    r = drm_mirel_gem_bo_unmap_gtt(bo);
    varo_assert(!r);

    drm_mirel_bo_unreference(bo);
    drm_mirel_bufmgr_destroy(bufmgr);
    close(fd);
}
