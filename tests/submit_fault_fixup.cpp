// Faulting relocation list: the relocations of a copy batch are read from a
// buffer object mapped through the aperture, so that copying them faults
// while the kernel already handles the submission. It must take its slow
// path (copy the list again, faulting it in) and still patch and run the
// batch; with prefaulting off the first copy always faults.
#include "varo.h"

#include <drm_abi/i915.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

varo_test_description("Submit patches with relocations in memory that will fault.");

#define MI_BATCH_BUFFER_END (0xA << 23)
#define OBJECT_SIZE 16384

static void run(void)
{
    struct drm_i915_gem_relocation_entry reloc[4];
    struct drm_i915_gem_exec_object2 exec[3];
    struct drm_i915_gem_execbuffer2 execbuf;
    uint32_t batch[12], handle_relocs, *ptr;
    uint32_t src, dst, handle;
    int fd, len, gen, devid, i = 0;

    fd = drm_open_driver(DRIVER_I915);
    varo_require_gem(fd);
    devid = mirel_get_drm_devid(fd);
    gen = mirel_gen(devid);

    handle = bo_alloc_check(fd, 4096);
    src = bo_alloc_check(fd, OBJECT_SIZE);
    dst = bo_alloc_check(fd, OBJECT_SIZE);

    memset(batch, 0, sizeof(batch));
    batch[i++] = (gen >= 8 ? 0x54F00008 : 0x54F00006); /* XY_SRC_COPY_BLT, alpha and RGB */
    batch[i++] = 0x03CC4000;                      /* 32 bpp, copy, pitch 16384 */
    batch[i++] = 0;                               /* destination (0, 0) */
    batch[i++] = 1 << 16 | 4096;                  /* to (4096, 1) */
    batch[i++] = 0;                               /* destination address */
    if (gen >= 8)
        batch[i++] = 0;
    batch[i++] = 0;                               /* source (0, 0) */
    batch[i++] = OBJECT_SIZE;                     /* source pitch */
    batch[i++] = 0;                               /* source address */
    if (gen >= 8)
        batch[i++] = 0;
    batch[i++] = MI_BATCH_BUFFER_END;
    batch[i++] = 0;
    len = i * 4;

    memset(reloc, 0, sizeof(reloc));
    reloc[0].target_handle = dst;
    reloc[0].offset = 4 * sizeof(batch[0]);
    reloc[0].read_domains = I915_GEM_DOMAIN_RENDER;
    reloc[0].write_domain = I915_GEM_DOMAIN_RENDER;
    reloc[1].target_handle = src;
    reloc[1].offset = 7 * sizeof(batch[0]) + (gen >= 8 ? sizeof(batch[0]) : 0);
    reloc[1].read_domains = I915_GEM_DOMAIN_RENDER;

    gem_write(fd, handle, 0, batch, len);

    handle_relocs = bo_alloc_check(fd, 4096);
    gem_write(fd, handle_relocs, 0, reloc, sizeof(reloc));
    ptr = (uint32_t *)bo_cpuview_check__gtt(fd, handle_relocs, 4096, PROT_READ | PROT_WRITE);

    memset(exec, 0, sizeof(exec));
    exec[0].handle = src;
    exec[1].handle = dst;
    exec[2].handle = handle;
    exec[2].relocation_count = 2;
    exec[2].relocs_ptr = (uint64_t)(uintptr_t)ptr;

    memset(&execbuf, 0, sizeof(execbuf));
    execbuf.buffers_ptr = (uint64_t)(uintptr_t)exec;
    execbuf.buffer_count = 3;
    execbuf.batch_len = len;
    if (gen >= 6) /* the device has a copy engine */
        execbuf.flags = I915_EXEC_BLT;

    gem_execbuf(fd, &execbuf);
    gem_sync(fd, handle);
    bo_release_check(fd, handle);
    close(fd);
}

varo_main
{
    varo_subtest("normal")
        run();

    varo_subtest("no-prefault") {
        varo_disable_prefault();
        run();
        varo_enable_prefault();
    }
}
