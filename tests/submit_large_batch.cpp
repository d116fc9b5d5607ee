// Large batches: objects from 4 KiB up to three quarters of the address
// space, each ending at its first command but carrying relocations at every
// page: one at a time forwards and backwards, then one per page in random
// order with bogus presumed offsets, placed across the page boundaries
// when relocated values are 8 bytes. The kernel must patch every one and
// report the address it wrote.
#include "varo.h"

#include <drm_abi/i915.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

// For each size the main block creates one batch object, maps it for reading where it can, and
// puts it through exec1 page by page and execN with all pages at once. Both go through submit and
// then compare memory with the presumed offset the kernel wrote back. Every relocation targets the
// batch itself, so a correct value is the batch's own address. read_value hides whether a mapping
// exists, and fd and use_64bit_relocs are set before the first size is tried.
varo_test_description("Run a large nop batch to stress test the error capture code.");

#define MI_BATCH_BUFFER_END (0xA << 23)

static int fd;
static bool use_64bit_relocs;

static void read_value(uint32_t handle, const char *map, uint64_t offset, uint32_t *value)
{
    if (map)
        memcpy(value, map + offset, sizeof(*value));
    else
        gem_read(fd, handle, offset, value, sizeof(*value));
}

/* The batch alone with its relocations, once it is idle: a relocation
 * into a busy batch takes the kernel's slow path, which may leave
 * presumed offsets at -1. */
static void submit(uint32_t handle, struct drm_i915_gem_relocation_entry *relocs, uint64_t count, unsigned flags)
{
    struct drm_i915_gem_execbuffer2 gem_exec;
    struct drm_i915_gem_exec_object2 gem_exec_object[1];

    memset(gem_exec_object, 0, sizeof(gem_exec_object));
    gem_exec_object[0].handle = handle;
    gem_exec_object[0].relocation_count = count;
    gem_exec_object[0].relocs_ptr = (uint64_t)(uintptr_t)relocs;

    memset(&gem_exec, 0, sizeof(gem_exec));
    gem_exec.buffers_ptr = (uint64_t)(uintptr_t)gem_exec_object;
    gem_exec.buffer_count = 1;
    // Only the end command counts as batch; the relocations lie beyond it in the object.
    gem_exec.batch_len = 8;
    gem_exec.flags = flags;

    gem_sync(fd, handle);
    gem_execbuf(fd, &gem_exec);
}

static void exec1(uint32_t handle, uint64_t reloc_ofs, unsigned flags, const char *ptr)
{
    struct drm_i915_gem_relocation_entry gem_reloc[1];
    uint32_t tmp;

    memset(gem_reloc, 0, sizeof(gem_reloc));
    gem_reloc[0].offset = reloc_ofs;
    gem_reloc[0].target_handle = handle;
    gem_reloc[0].read_domains = I915_GEM_DOMAIN_RENDER;

    submit(handle, gem_reloc, 1, flags);

    varo_warn_on(gem_reloc[0].presumed_offset == -1ull);

    read_value(handle, ptr, reloc_ofs, &tmp);
    // Only the low 32 bits are compared, which holds for 4-byte and 8-byte relocations alike.
    varo_assert_eq(tmp, (uint32_t)gem_reloc[0].presumed_offset);
}

static void xchg_reloc(void *array, unsigned i, unsigned j)
{
    struct drm_i915_gem_relocation_entry *reloc = (struct drm_i915_gem_relocation_entry *)array;
    struct drm_i915_gem_relocation_entry *a = &reloc[i];
    struct drm_i915_gem_relocation_entry *b = &reloc[j];
    struct drm_i915_gem_relocation_entry tmp;

    tmp = *a;
    *a = *b;
    *b = tmp;
}

static uint64_t reloc_offset(uint64_t n, uint64_t count, uint64_t size)
{
    // All but the last offset sit 4 bytes before a page end, so an 8-byte value spans two pages;
    // the last is pulled back to stay inside the object. Four pages give 4092, 8188, 12284 and
    // 16376.
    return n + 1 == count ? size - 8 : (n + 1) * 4096 - 4;
}

static void execN(uint32_t handle, uint64_t batch_size, unsigned flags, const char *ptr)
{
    struct drm_i915_gem_relocation_entry *gem_reloc;
    uint64_t n, nreloc = batch_size >> 12;

    gem_reloc = (struct drm_i915_gem_relocation_entry *)calloc(nreloc, sizeof(*gem_reloc));
    varo_assert(gem_reloc);

    for (n = 0; n < nreloc; n++) {
        gem_reloc[n].offset = reloc_offset(n, nreloc, batch_size);
        gem_reloc[n].target_handle = handle;
        gem_reloc[n].read_domains = I915_GEM_DOMAIN_RENDER;
        // The same bogus value goes into the entry and the batch, which also wipes the address an
        // earlier run left at this offset, so a patch that is reported but not written shows up.
        gem_reloc[n].presumed_offset = n ^ 0xbeefdeaddeadbeefull;
        /* The mapping is read-only: the bogus values go in through pwrite. */
        gem_write(fd, handle, gem_reloc[n].offset, &gem_reloc[n].presumed_offset, use_64bit_relocs ? 8 : 4);
    }

    varo_permute_array(gem_reloc, nreloc, xchg_reloc);
    submit(handle, gem_reloc, nreloc, flags);

    for (n = 0; n < nreloc; n++) {
        if (varo_warn_on(gem_reloc[n].presumed_offset == -1ull))
            break;
    }

    for (n = 0; n < nreloc; n++) {
        uint32_t tmp;

        // After the shuffle entry n no longer belongs to offset n, but the comparison still holds
        // because all entries share one target and so one address.
        read_value(handle, ptr, reloc_offset(n, nreloc, batch_size), &tmp);
        varo_assert_eq(tmp, (uint32_t)gem_reloc[n].presumed_offset);
    }

    free(gem_reloc);
}

varo_simple_main
{
    uint32_t batch[2] = {MI_BATCH_BUFFER_END, 0};
    uint64_t batch_size, max, ggtt_max, reloc_ofs;

    fd = drm_open_driver(DRIVER_I915);
    varo_require_gem(fd);
    use_64bit_relocs = mirel_gen(mirel_get_drm_devid(fd)) >= 8;

    max = 3 * gem_aperture_size(fd) / 4;
    ggtt_max = 3 * gem_global_aperture_size(fd) / 4;
    mirel_require_memory(1, max, 1);

    for (batch_size = 4096; batch_size <= max;) {
        uint32_t handle;
        void *ptr;

        handle = bo_alloc_check(fd, batch_size);
        gem_write(fd, handle, 0, batch, sizeof(batch));

        // With a shared last-level cache a CPU mapping sees what was written; otherwise a
        // write-combining one bypasses the CPU cache, and with neither read_value falls back to
        // gem_read.
        if (gem_has_llc(fd))
            ptr = __bo_cpuview_check__cpu(fd, handle, 0, batch_size, PROT_READ);
        else if (bo_cpuview_check__has_wc(fd))
            ptr = __bo_cpuview_check__wc(fd, handle, 0, batch_size, PROT_READ);
        else
            ptr = NULL;

        varo_debug("Forwards (%lld)\n", (long long)batch_size);
        // Offset 0 is left out because the end command is there, so a one-page batch gets no
        // single relocation at all.
        for (reloc_ofs = 4096; reloc_ofs < batch_size; reloc_ofs += 4096) {
            varo_debug("batch_size %llu, reloc_ofs %llu\n", (long long)batch_size, (long long)reloc_ofs);
            exec1(handle, reloc_ofs, 0, (const char *)ptr);
            // Secure batches run from the global address space, so this pass is limited by that
            // space's size rather than by max.
            if (batch_size < ggtt_max)
                exec1(handle, reloc_ofs, I915_EXEC_SECURE, (const char *)ptr);
        }

        varo_debug("Backwards (%lld)\n", (long long)batch_size);
        for (reloc_ofs = batch_size - 4096; reloc_ofs; reloc_ofs -= 4096) {
            varo_debug("batch_size %llu, reloc_ofs %llu\n", (long long)batch_size, (long long)reloc_ofs);
            exec1(handle, reloc_ofs, 0, (const char *)ptr);
            if (batch_size < ggtt_max)
                exec1(handle, reloc_ofs, I915_EXEC_SECURE, (const char *)ptr);
        }

        varo_debug("Random (%lld)\n", (long long)batch_size);
        execN(handle, batch_size, 0, (const char *)ptr);
        if (batch_size < ggtt_max)
            execN(handle, batch_size, I915_EXEC_SECURE, (const char *)ptr);

        if (ptr)
            munmap(ptr, batch_size);
        bo_purgeable_check(fd, handle, 1);

        // The doubling is clipped so that max itself is tried: with max at 3 GiB, 2 GiB is
        // followed by 3 GiB, and the next doubling ends the loop.
        if (batch_size < max && 2 * batch_size > max)
            batch_size = max;
        else
            batch_size *= 2;
    }

    close(fd);
}
