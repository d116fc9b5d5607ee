// Object alignment: the kernel places each execution object at a multiple
// of the alignment it asks for, one object across a sweep of alignments,
// and many objects at once with alignments growing up to half the address
// space (fewer objects as the alignment grows, so that each step asks for
// about the same space).
#include "varo.h"

#include <drm_abi/i915.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// Both subtests submit a batch that ends at once, so the work lies in the kernel's placement of
// the objects, read back from each object's offset. The single subtest resubmits one object that
// is also the batch, first in page steps and then in doublings. The many subtest sizes its object
// count from address space, memory and the open-file limit, then reuses one object array for every
// alignment, passing a shorter tail of it as the alignment grows.
varo_test_description("Exercises the basic execbuffer using object alignments");

#define MI_BATCH_BUFFER_END (0xA << 23)
#define EXEC_48B_ADDRESS (1 << 3)

static int fd = -1;

/* Half the system's open-file limit, 40000 without the file. A limit that
 * does not fit an int (it reads as negative) counts as the default. */
static uint32_t file_max(void)
{
    static uint32_t cached;
    // Zero can stand for "not read yet" because max is at least 2 by the time it is halved.
    if (cached == 0) {
        int max = 80000;
        FILE *file = fopen("/proc/sys/fs/file-max", "r");
        if (file) {
            varo_assert(fscanf(file, "%d", &max) == 1);
            fclose(file);
            if (max < 2)
                max = 80000;
        }
        cached = max / 2;
    }
    return cached;
}

// Index of the highest set bit, so 4096 gives 12. The argument must not be zero, for which
// __builtin_clzll is undefined.
static int bit_of(uint64_t v) { return 63 - __builtin_clzll(v); }

static void many(int fd)
{
    const uint32_t bbe = MI_BATCH_BUFFER_END;
    struct drm_i915_gem_exec_object2 *execobj;
    struct drm_i915_gem_execbuffer2 execbuf;
    uint64_t gtt_size, ram_size, max_alignment, count, i;

    gtt_size = gem_aperture_size(fd);
    if (!gem_uses_full_ppgtt(fd))
        gtt_size /= 2; /* we have to assume the display takes half */
    // Converts MiB to 4 KiB pages: 8192 MiB becomes 2097152 pages, which the cap below then cuts
    // to file_max().
    ram_size = mirel_get_total_ram_mb() << 20 >> 12;
    if (ram_size > file_max())
        ram_size = file_max();

    max_alignment = 4096;
    // Picks the largest power of two at which the objects still number fewer than ram_size. With a
    // 2^48 byte space and a cap of 40000 the quotient has top bit 32, so max_alignment is 2^32 and
    // count is 32768. The guard also keeps the quotient from being zero in bit_of.
    if (gtt_size >= ram_size) {
        max_alignment = 1ull << bit_of(gtt_size / ram_size);
        if (max_alignment < 4096)
            max_alignment = 4096;
    }
    count = gtt_size / max_alignment / 2;

    varo_info("gtt_size=%lld MiB, max-alignment=%lld, count=%lld\n", (long long)gtt_size / 1024 / 1024,
              (long long)max_alignment, (long long)count);
    mirel_require_memory(count, 4096, 1);

    execobj = (struct drm_i915_gem_exec_object2 *)calloc(sizeof(*execobj), count + 1);
    varo_assert(execobj);

    for (i = 0; i < count; i++) {
        execobj[i].handle = bo_alloc_check(fd, 4096);
        // Subtracting one makes a space of exactly 4 GiB count as 32-bit; the flag is set only
        // when offsets above that are possible.
        if ((gtt_size - 1) >> 32)
            execobj[i].flags = EXEC_48B_ADDRESS;
    }
    // The extra object at index count is the batch. It stays last because execbuffer takes the
    // last object in the list as the batch, and its alignment is left at 0.
    execobj[i].handle = bo_alloc_check(fd, 4096);
    if ((gtt_size - 1) >> 32)
        execobj[i].flags = EXEC_48B_ADDRESS;
    gem_write(fd, execobj[i].handle, 0, &bbe, sizeof(bbe));

    memset(&execbuf, 0, sizeof(execbuf));
    execbuf.buffers_ptr = (uint64_t)(uintptr_t)execobj;
    execbuf.buffer_count = count + 1;
    varo_require(__gem_execbuf(fd, &execbuf) == 0);

    for (uint64_t alignment = 4096; alignment < gtt_size; alignment <<= 1) {
        for (i = 0; i < count; i++)
            execobj[i].alignment = alignment;
        if (alignment > max_alignment) {
            // Keeps the tail of the array so that the batch remains last. With count 32768 and
            // max_alignment 2^32, alignment 2^34 gives factor 4 and 16384 buffers: objects 16385
            // to 32767 plus the batch. At 2^47 one object and the batch remain.
            uint64_t factor = alignment / max_alignment;
            execbuf.buffer_count = 2 * count / factor;
            execbuf.buffers_ptr = (uint64_t)(uintptr_t)(execobj + count - execbuf.buffer_count + 1);
        }

        varo_debug("testing %lld x alignment=%#llx [%db]\n", (long long)execbuf.buffer_count - 1,
                   (long long)alignment, bit_of(alignment));
        gem_execbuf(fd, &execbuf);
        // Starts at the first object submitted in this step and stops before the batch, which
        // asked for no alignment.
        for (i = count - execbuf.buffer_count + 1; i < count; i++) {
            varo_assert_eq_u64(execobj[i].alignment, alignment);
            varo_assert_eq_u64(execobj[i].offset % alignment, 0);
        }
    }

    for (i = 0; i < count; i++)
        bo_release_check(fd, execobj[i].handle);
    bo_release_check(fd, execobj[i].handle);
    free(execobj);
}

static void single(int fd)
{
    struct drm_i915_gem_exec_object2 execobj;
    struct drm_i915_gem_execbuffer2 execbuf;
    const uint32_t batch = MI_BATCH_BUFFER_END;
    uint64_t gtt_size;
    int non_pot;

    memset(&execobj, 0, sizeof(execobj));
    execobj.handle = bo_alloc_check(fd, 4096);
    execobj.flags = EXEC_48B_ADDRESS;
    gem_write(fd, execobj.handle, 0, &batch, sizeof(batch));

    memset(&execbuf, 0, sizeof(execbuf));
    execbuf.buffers_ptr = (uint64_t)(uintptr_t)&execobj;
    execbuf.buffer_count = 1;

    gtt_size = gem_aperture_size(fd);
    // If the kernel refuses the 48-bit flag, retry without it and limit the doubling sweep to 4
    // GiB.
    if (__gem_execbuf(fd, &execbuf)) {
        execobj.flags = 0;
        gtt_size = 1ull << 32;
        gem_execbuf(fd, &execbuf);
    }

    // Probes with 12288, which is not a power of two; a refusal is accepted and merely thins out
    // the next loop.
    execobj.alignment = 3 * 4096;
    non_pot = __gem_execbuf(fd, &execbuf) == 0;
    varo_debug("execbuffer() accepts non-power-of-two alignment? %s\n", non_pot ? "yes" : "no");

    // The loop variable is the field the kernel reads, so each pass asks for a new alignment of
    // the same object. If the probe was refused, values with more than one bit set are skipped,
    // leaving the powers of two from 4 KiB to 64 MiB.
    for (execobj.alignment = 4096; execobj.alignment <= 64 << 20; execobj.alignment += 4096) {
        if (!non_pot && (execobj.alignment & (execobj.alignment - 1)))
            continue;

        varo_debug("starting offset: %#llx, next alignment: %#llx\n", (long long)execobj.offset,
                   (long long)execobj.alignment);
        gem_execbuf(fd, &execbuf);
        varo_assert_eq_u64(execobj.offset % execobj.alignment, 0);
    }

    // Stops below gtt_size, so in a 2^48 byte space the last alignment tried is 2^47.
    for (execobj.alignment = 4096; execobj.alignment < gtt_size; execobj.alignment <<= 1) {
        varo_debug("starting offset: %#llx, next alignment: %#llx [%db]\n", (long long)execobj.offset,
                   (long long)execobj.alignment, bit_of(execobj.alignment));
        gem_execbuf(fd, &execbuf);
        varo_assert_eq_u64(execobj.offset % execobj.alignment, 0);
    }

    bo_release_check(fd, execobj.handle);
}

varo_main
{
    varo_fixture {
        fd = drm_open_driver(DRIVER_I915);
        varo_require_gem(fd);
    }

    varo_subtest("single") /* basic! */
        single(fd);

    varo_subtest("many")
        many(fd);
}
