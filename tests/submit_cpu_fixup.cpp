// Relocation through the CPU domain: each step copies a terminating command
// with the copy engine into an object that otherwise holds invalid command
// bytes, then runs that object as a batch on the render engine. If the
// relocated copy went wrong (or the render submission did not wait for the
// copy that wrote its batch), the object still starts with the invalid
// bytes and the engine hangs. The last pass first moves each copy batch to
// the CPU domain, so that the kernel relocates it through the CPU.
#include "varo.h"

#include <drm_abi/i915.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

varo_test_description("Test the relocations through the CPU domain.");

#define MI_BATCH_BUFFER_END (0xA << 23)

static int fd = -1;
static int gen;
static unsigned engine;

static const uint32_t bbe[2] = {MI_BATCH_BUFFER_END, 0};
static const uint32_t poison[4] = {~0u, ~0u, ~0u, ~0u};

static uint32_t create_batch(void)
{
    uint32_t batch[11];
    int i = 0;

    batch[i++] = (gen >= 8 ? 0x54F00008 : 0x54F00006); /* XY_SRC_COPY_BLT, alpha and RGB */
    batch[i++] = 0x03CC1000;                      /* 32 bpp, copy, pitch 4096 */
    batch[i++] = 0;                               /* destination (0, 0) */
    batch[i++] = 1 << 16 | 2;                     /* to (2, 1): 8 bytes */
    batch[i++] = 0;                               /* destination address */
    if (gen >= 8)
        batch[i++] = 0;
    batch[i++] = 0;                               /* source (0, 0) */
    batch[i++] = 4096;                            /* source pitch */
    batch[i++] = 0;                               /* source address */
    if (gen >= 8)
        batch[i++] = 0;
    batch[i++] = MI_BATCH_BUFFER_END;

    uint32_t handle = bo_alloc_check(fd, 4096);
    gem_write(fd, handle, 0, batch, i * sizeof(batch[0]));
    return handle;
}

static uint32_t create_dst(void)
{
    uint32_t handle = bo_alloc_check(fd, 4096);
    gem_write(fd, handle, 0, poison, sizeof(poison));
    gem_write(fd, handle, 4096 - sizeof(bbe), bbe, sizeof(bbe));
    return handle;
}

static void copy(uint32_t batch, uint32_t src, uint32_t dst)
{
    struct drm_i915_gem_relocation_entry reloc[2];
    struct drm_i915_gem_exec_object2 obj[3];
    struct drm_i915_gem_execbuffer2 execbuf;

    memset(reloc, 0, sizeof(reloc));
    reloc[0].target_handle = dst;
    reloc[0].offset = 4 * sizeof(uint32_t);
    reloc[0].presumed_offset = ~0ull;
    reloc[0].read_domains = I915_GEM_DOMAIN_RENDER;
    reloc[0].write_domain = I915_GEM_DOMAIN_RENDER;
    reloc[1].target_handle = src;
    reloc[1].offset = (gen >= 8 ? 8 : 7) * sizeof(uint32_t);
    reloc[1].presumed_offset = ~0ull;
    reloc[1].read_domains = I915_GEM_DOMAIN_RENDER;

    memset(obj, 0, sizeof(obj));
    obj[0].handle = src;
    obj[1].handle = dst;
    obj[2].handle = batch;
    obj[2].relocation_count = 2;
    obj[2].relocs_ptr = (uint64_t)(uintptr_t)reloc;

    memset(&execbuf, 0, sizeof(execbuf));
    execbuf.buffers_ptr = (uint64_t)(uintptr_t)obj;
    execbuf.buffer_count = 3;
    execbuf.batch_len = 4096;
    execbuf.flags = engine;
    gem_execbuf(fd, &execbuf);
}

static void exec(uint32_t handle)
{
    struct drm_i915_gem_exec_object2 obj;
    struct drm_i915_gem_execbuffer2 execbuf;

    memset(&obj, 0, sizeof(obj));
    obj.handle = handle;

    memset(&execbuf, 0, sizeof(execbuf));
    execbuf.buffers_ptr = (uint64_t)(uintptr_t)&obj;
    execbuf.buffer_count = 1;
    execbuf.batch_len = 4096;
    gem_execbuf(fd, &execbuf);
}

/* One step: a fresh poisoned destination, the copy into it (with the copy
 * batch first moved to the CPU domain), the run. */
static void step(uint32_t batch, uint32_t src, bool cpu_domain)
{
    uint32_t dst = create_dst();
    if (cpu_domain)
        gem_set_domain(fd, batch, I915_GEM_DOMAIN_CPU, I915_GEM_DOMAIN_CPU);
    copy(batch, src, dst);
    exec(dst);
    bo_release_check(fd, dst);
}

static void run_test(uint64_t count)
{
    uint32_t *handles, src;
    uint64_t i;

    gen = mirel_gen(mirel_get_drm_devid(fd));
    engine = gen >= 6 ? I915_EXEC_BLT : 0;

    if (count < 1)
        goto out;

    handles = (uint32_t *)malloc(count * sizeof(uint32_t));
    varo_assert(handles);

    src = bo_alloc_check(fd, 4096);
    gem_write(fd, src, 0, bbe, sizeof(bbe));

    for (i = 0; i < count; i++) {
        handles[i] = create_batch();
        step(handles[i], src, false);
        varo_progress("submit_cpu_fixup: ", i, 2 * count);
    }

    for (i = count; i--;) {
        step(handles[i], src, false);
        varo_progress("submit_cpu_fixup: ", count + (count - 1 - i), 3 * count);
    }

    for (i = 0; i < count; i++) {
        step(handles[i], src, true);
        varo_progress("submit_cpu_fixup: ", 2 * count + i, 3 * count);
    }

out:
    varo_info("Subtest suceeded, cleanup up - this might take a while.\n");
    if (count < 1)
        return;
    for (i = 0; i < count; i++)
        bo_release_check(fd, handles[i]);
    bo_release_check(fd, src);
    free(handles);
}

varo_main
{
    varo_fixture {
        fd = drm_open_driver(DRIVER_I915);
        varo_require_gem(fd);
        /* A copy that did not land runs the poison: a hang fails the
         * subtest that caused it. */
        varo_fork_hang_detector(fd);
    }

    varo_subtest("basic")
        run_test(10);

    varo_subtest("full") {
        uint64_t count = 2 * (gem_mappable_aperture_size() / 4096);
        mirel_require_memory(count + 2, 6144, 1);
        run_test(count);
    }

    varo_fixture {
        varo_stop_hang_detector();
        close(fd);
    }
}
