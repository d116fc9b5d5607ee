/*
 * The upload-and-blit benchmarks: per iteration a fresh source object is
 * filled with the next pixel values (each program its own way) and the
 * copy engine blits it into the destination. The program gives the
 * surface and its upload; this part runs the iterations and prints the
 * throughput.
 */
#pragma once

#include <drm_abi/i915.h>
#include <drm_mirel/bufmgr.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>
#include <unistd.h>

#include "mirel_batchbuffer.h"
#include "varo.h"

struct upload_surface {
    int width, height; /* 32-bit pixels */
    int warmup, iterations;
    double mb;         /* MB counted for the timed iterations */
};

/* Fills src with pixel values from *counter on (advancing it). */
typedef void (*upload_fn)(drm_mirel_bo *src, uint32_t *counter, const struct upload_surface *s);

/* The next words values into p. */
static inline void fill_words(uint32_t *p, int words, uint32_t *counter)
{
    for (int i = 0; i < words; i++)
        p[i] = (*counter)++;
}

static drm_mirel_bufmgr *bufmgr;
static struct mirel_batchbuffer *batch;
static uint32_t pixel_counter;

/* One blit of the whole surface from src into dst, flushed at once. */
static void do_render(drm_mirel_bo *dst, drm_mirel_bo *src, const struct upload_surface *s)
{
    const uint32_t pitch = (uint32_t)s->width * 4;
    mirel_batchbuffer_copy_start(batch, 0);
    mirel_batchbuffer_emit_dword(batch, 0xcc << 16 | 1 << 25 | 1 << 24 | pitch);
    mirel_batchbuffer_emit_dword(batch, 0);
    mirel_batchbuffer_emit_dword(batch, (uint32_t)s->height << 16 | (uint32_t)s->width);
    mirel_batchbuffer_emit_reloc(batch, dst, 0, I915_GEM_DOMAIN_RENDER, I915_GEM_DOMAIN_RENDER, 0);
    mirel_batchbuffer_emit_dword(batch, 0);
    mirel_batchbuffer_emit_dword(batch, pitch);
    mirel_batchbuffer_emit_reloc(batch, src, 0, I915_GEM_DOMAIN_RENDER, 0, 0);
    mirel_batchbuffer_advance(batch);
    mirel_batchbuffer_flush(batch);
}

static void upload_iteration(drm_mirel_bo *dst, const struct upload_surface *s, upload_fn upload)
{
    const unsigned long size = (unsigned long)s->width * s->height * 4;
    drm_mirel_bo *src = drm_mirel_bo_alloc(bufmgr, "src", size, 4096);
    varo_assert(src);
    upload(src, &pixel_counter, s);
    do_render(dst, src, s);
    drm_mirel_bo_unreference(src);
}

static int upload_main(const struct upload_surface *s, upload_fn upload)
{
    int fd = drm_open_driver(DRIVER_I915);
    bufmgr = drm_mirel_bufmgr_gem_init(fd, 4096);
    varo_assert(bufmgr);
    drm_mirel_bufmgr_gem_enable_reuse(bufmgr);
    batch = mirel_batchbuffer_alloc(bufmgr, mirel_get_drm_devid(fd));

    const unsigned long size = (unsigned long)s->width * s->height * 4;
    drm_mirel_bo *dst = drm_mirel_bo_alloc(bufmgr, "dst", size, 4096);
    varo_assert(dst);

    for (int i = 0; i < s->warmup; i++)
        upload_iteration(dst, s, upload);
    drm_mirel_bo_wait_rendering(dst);

    struct timeval start, end;
    gettimeofday(&start, NULL);
    for (int i = 0; i < s->iterations; i++)
        upload_iteration(dst, s, upload);
    drm_mirel_bo_wait_rendering(dst);
    gettimeofday(&end, NULL);

    double secs = (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_usec - start.tv_usec) / 1e6;
    printf("%d iterations in %.03f secs: %.01f MB/sec\n", s->iterations, secs, s->mb / secs);

    drm_mirel_bo_unreference(dst);
    mirel_batchbuffer_free(batch);
    drm_mirel_bufmgr_destroy(bufmgr);
    close(fd);
    return 0;
}
