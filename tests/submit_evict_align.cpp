// Eviction under alignment: copy batches whose objects ask for growing
// alignments while the aperture is nearly full, so that the kernel must
// unbind and rebind misaligned objects; a list larger than the aperture is
// refused with ENOSPC. Each routine runs plainly, under a stream of
// signals that interrupt the ioctls, and while the GPU hangs repeatedly.
#include "varo.h"

#include <drm_abi/i915.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

varo_test_description("Run a couple of big batches to force the unbind on misalignment code.");

#define MI_BATCH_BUFFER_END (0xA << 23)
#define HEIGHT 256
#define WIDTH 1024

static int fd = -1;

static void copy(int fd, uint32_t dst, uint32_t src, uint32_t *all_bo, int n_bo, uint64_t alignment, int error)
{
    const int gen = mirel_gen(mirel_get_drm_devid(fd));
    uint32_t batch[12];
    struct drm_i915_gem_relocation_entry reloc[2];
    struct drm_i915_gem_exec_object2 *obj;
    struct drm_i915_gem_execbuffer2 exec;
    uint32_t handle;
    int n, i = 0;

    memset(batch, 0, sizeof(batch));
    batch[i++] = gen >= 8 ? 0x54F00008 : 0x54F00006; /* XY_SRC_COPY_BLT, alpha and RGB */
    batch[i++] = 0x03CC1000;                         /* 32 bpp, copy, pitch 4096 */
    batch[i++] = 0;                                  /* destination (0, 0) */
    batch[i++] = HEIGHT << 16 | WIDTH;               /* to (1024, 256) */
    batch[i++] = 0;                                  /* destination address */
    if (gen >= 8)
        batch[i++] = 0;
    batch[i++] = 0;                                  /* source (0, 0) */
    batch[i++] = WIDTH * 4;                          /* source pitch */
    batch[i++] = 0;                                  /* source address */
    if (gen >= 8)
        batch[i++] = 0;
    batch[i++] = MI_BATCH_BUFFER_END;
    batch[i++] = 0;

    handle = bo_alloc_check(fd, 4096);
    gem_write(fd, handle, 0, batch, sizeof(batch));

    memset(reloc, 0, sizeof(reloc));
    reloc[0].target_handle = dst;
    reloc[0].offset = 4 * sizeof(batch[0]);
    reloc[0].read_domains = I915_GEM_DOMAIN_RENDER;
    reloc[0].write_domain = I915_GEM_DOMAIN_RENDER;
    reloc[1].target_handle = src;
    reloc[1].offset = (gen >= 8 ? 8 : 7) * sizeof(batch[0]);
    reloc[1].read_domains = I915_GEM_DOMAIN_RENDER;

    obj = (struct drm_i915_gem_exec_object2 *)calloc(n_bo + 1, sizeof(*obj));
    for (n = 0; n < n_bo; n++) {
        obj[n].handle = all_bo[n];
        obj[n].alignment = alignment;
    }
    obj[n].handle = handle;
    obj[n].relocation_count = 2;
    obj[n].relocs_ptr = (uint64_t)(uintptr_t)reloc;

    memset(&exec, 0, sizeof(exec));
    exec.buffers_ptr = (uint64_t)(uintptr_t)obj;
    exec.buffer_count = n_bo + 1;
    exec.batch_len = i * 4;
    if (gen >= 6) /* the device has a copy engine */
        exec.flags = I915_EXEC_BLT;

    varo_assert_eq(__gem_execbuf(fd, &exec), -error);

    bo_release_check(fd, handle);
    free(obj);
}

static void minor_evictions(int fd, uint64_t size, int count)
{
    uint32_t *bo, *sel;
    int n, m, alignment, pass, fail;

    mirel_require_memory(2 * count, size, 1);

    bo = (uint32_t *)malloc(3 * count * sizeof(*bo));
    varo_assert(bo);

    for (n = 0; n < 2 * count; n++)
        bo[n] = bo_alloc_check(fd, size);

    sel = bo + n;
    for (alignment = m = 4096; alignment <= size; alignment <<= 1) {
        for (fail = 0; fail < 10; fail++) {
            for (pass = 0; pass < 100; pass++) {
                for (n = 0; n < count; n++, m += 7)
                    sel[n] = bo[m % (2 * count)];
                copy(fd, sel[0], sel[1], sel, count, alignment, 0);
            }
            copy(fd, bo[0], bo[0], bo, 2 * count, alignment, ENOSPC);
        }
    }

    for (n = 0; n < 2 * count; n++)
        bo_release_check(fd, bo[n]);
    free(bo);
}

static void major_evictions(int fd, uint64_t size, int count)
{
    uint64_t max_size = gem_aperture_size(fd);
    uint32_t *bo;
    uint64_t alignment;
    int n, loop;

    mirel_require_memory(count, size, 1);

    bo = (uint32_t *)malloc(count * sizeof(*bo));
    varo_assert(bo);

    for (n = 0; n < count; n++)
        bo[n] = bo_alloc_check(fd, size);

    for (alignment = 4096; alignment < max_size - size; alignment <<= 1) {
        for (loop = 0; loop < 100; loop++) {
            n = loop % count;
            copy(fd, bo[n], bo[n], &bo[n], 1, alignment, 0);
        }
    }

    for (n = 0; n < count; n++)
        bo_release_check(fd, bo[n]);
    free(bo);
}

/* The aperture, at most 4 GiB less a page. */
static uint64_t aperture(int fd)
{
    uint64_t size = gem_aperture_size(fd);
    return size >> 32 ? 0xFFFFF000 : size;
}

/* One MiB objects for three quarters of the aperture; four objects of
 * three quarters each. */
static void minor(int fd) { minor_evictions(fd, 1024 * 1024, 3 * aperture(fd) / (1024 * 1024) / 4); }
static void major(int fd) { major_evictions(fd, 3 * aperture(fd) / 4, 4); }

varo_main
{
    varo_fixture {
        fd = drm_open_driver(DRIVER_I915);
        varo_require_gem(fd);
        varo_fork_hang_detector(fd);
    }

    varo_subtest("minor-normal")
        minor(fd);

    varo_subtest("major-normal")
        major(fd);

    varo_fixture {
        varo_stop_hang_detector();
        varo_fork_signal_helper();
    }

    varo_subtest("minor-interruptible")
        minor(fd);

    varo_subtest("major-interruptible")
        major(fd);

    varo_subtest("minor-hang") {
        varo_fork_hang_helper();
        minor(fd);
    }

    varo_subtest("major-hang")
        major(fd);

    varo_fixture {
        varo_stop_signal_helper();
        varo_stop_hang_helper();
        close(fd);
    }
}
