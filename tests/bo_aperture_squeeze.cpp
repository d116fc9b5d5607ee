// Aperture contention: 64 children on one shared descriptor each fill a
// growing object (1 MiB plus c squared pages) with the copy engine, then
// fault it into the mappable aperture at the same time as the others, the
// odd ones X-tiled through a fence. Each child checks one word of its
// object against the fill colour; the parent times the whole run.
#include "varo.h"

#include <drm_abi/i915.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <unistd.h>
#include <xf86drm.h>

#define MI_BATCH_BUFFER_END (0xA << 23)
#define CHILDREN 64

static const uint32_t canary = 0xdeadbeef;

static struct {
    int fd;
    uint32_t devid;
    int gen;
} data;

static double elapsed(const struct timeval *start, const struct timeval *end)
{
    return (1e6 * (end->tv_sec - start->tv_sec) + (end->tv_usec - start->tv_usec)) / 1000;
}

/* Twenty colour blits of the whole object (1024 pixels of 4 bytes a row,
 * one row a page), each patched by a relocation, submitted 100 times on
 * the copy engine. */
static void make_busy(uint32_t handle, uint64_t size)
{
    struct drm_i915_gem_execbuffer2 execbuf;
    struct drm_i915_gem_exec_object2 gem_exec[2];
    struct drm_i915_gem_relocation_entry reloc[20];
    struct drm_i915_gem_create create;
    struct drm_i915_gem_pwrite gem_pwrite;
    struct drm_gem_close gem_close;
    uint32_t batch[20 * 7 + 2];
    int i, b = 0;

    memset(reloc, 0, sizeof(reloc));
    memset(gem_exec, 0, sizeof(gem_exec));
    memset(&execbuf, 0, sizeof(execbuf));

    for (i = 0; i < 20; i++) {
        batch[b++] = 0x54300004 + (data.gen >= 8); /* XY_COLOR_BLT, alpha and RGB */
        batch[b++] = 0x03f01000;                   /* pattern copy, 32 bpp, pitch 4096 */
        batch[b++] = 0;                            /* from (0, 0) */
        batch[b++] = (uint32_t)((size >> 12) << 16) | 0x400; /* to (1024, size / 4096) */
        reloc[i].offset = b * sizeof(uint32_t);
        reloc[i].target_handle = handle;
        reloc[i].read_domains = I915_GEM_DOMAIN_RENDER;
        reloc[i].write_domain = I915_GEM_DOMAIN_RENDER;
        batch[b++] = 0;
        if (data.gen >= 8)
            batch[b++] = 0;
        batch[b++] = canary;
    }
    batch[b++] = MI_BATCH_BUFFER_END;
    if (b & 1)
        batch[b++] = 0;

    gem_exec[0].handle = handle;
    gem_exec[0].flags = EXEC_OBJECT_NEEDS_FENCE;

    memset(&create, 0, sizeof(create));
    create.size = 4096;
    drmIoctl(data.fd, DRM_IOCTL_I915_GEM_CREATE, &create);
    gem_exec[1].handle = create.handle;
    gem_exec[1].relocation_count = 20;
    gem_exec[1].relocs_ptr = (uint64_t)(uintptr_t)reloc;

    execbuf.buffers_ptr = (uint64_t)(uintptr_t)gem_exec;
    execbuf.buffer_count = 2;
    execbuf.batch_len = b * sizeof(batch[0]);
    execbuf.flags = I915_EXEC_NO_RELOC;
    if (data.gen >= 6)
        execbuf.flags |= I915_EXEC_BLT;

    memset(&gem_pwrite, 0, sizeof(gem_pwrite));
    gem_pwrite.handle = create.handle;
    gem_pwrite.offset = 0;
    gem_pwrite.size = execbuf.batch_len;
    gem_pwrite.data_ptr = (uint64_t)(uintptr_t)batch;
    if (drmIoctl(data.fd, DRM_IOCTL_I915_GEM_PWRITE, &gem_pwrite) == 0) {
        for (int loop = 0; loop < 100; loop++)
            gem_execbuf(data.fd, &execbuf);
    }

    memset(&gem_close, 0, sizeof(gem_close));
    gem_close.handle = create.handle;
    drmIoctl(data.fd, DRM_IOCTL_GEM_CLOSE, &gem_close);
}

static void run(int child)
{
    const uint64_t size = 4096 * (256 + child * child);
    const int tiling = child & 1;
    uint32_t handle;
    uint32_t *ptr;
    uint32_t x;

    handle = bo_alloc_check(data.fd, size);
    varo_assert(handle);

    if (tiling) {
        gem_set_tiling(data.fd, handle, I915_TILING_X, 4096);
        make_busy(handle, size);
        ptr = (uint32_t *)bo_cpuview_check__gtt(data.fd, handle, size, PROT_READ | PROT_WRITE);
        ptr[rand() % (size / 4)] = canary;
    } else {
        make_busy(handle, size);
        ptr = (uint32_t *)bo_cpuview_check__gtt(data.fd, handle, size, PROT_READ);
    }

    x = ptr[rand() % (size / 4)];
    munmap(ptr, size);

    varo_assert_f(x == canary, "error: %#x != %#x\n", x, canary);

    exit(0);
}

varo_simple_main
{
    struct timeval start, end;
    int fd;

    fd = drm_open_driver(DRIVER_I915);
    varo_require_gem(fd);
    close(fd);

    varo_skip_on_simulation();

    data.fd = drm_open_driver(DRIVER_I915);
    data.devid = mirel_get_drm_devid(data.fd);
    data.gen = mirel_gen(data.devid);

    gettimeofday(&start, NULL);
    for (int c = 0; c < CHILDREN; c++) {
        if (__varo_fork())
            run(c);
    }
    varo_waitchildren();
    gettimeofday(&end, NULL);

    varo_info("Time to execute %zu children:\t\t%7.3fms\n", (size_t)CHILDREN, elapsed(&start, &end));
}
