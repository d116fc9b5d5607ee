// Negative relocations: a 2D driver points base-address commands before the
// start of an object with a negative delta. A thousand self-relocations of
// a batch with deltas down to -255744 must give addresses inside the
// address space (the delta is signed), and fills whose base lies one page
// before their target must fill exactly the target.
#include "varo.h"

#include <drm_abi/i915.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

// Two methods check negative deltas in different ways. negative_reloc lets the kernel patch a
// table of addresses into a batch that ends before reaching them, then reads the table through a
// CPU mapping. negative_reloc_blt has the GPU use the patched addresses, filling 1024 objects and
// reading one dword from each. The main block runs the first for each engine entry, with targets
// named by handle and by list index, and the second once.
varo_test_description("Simulates VXA behaviour using negative self-relocations for STATE_BASE_ADDRESS command packets.");

#define MI_BATCH_BUFFER_END (0xA << 23)
// Larger than the biggest step back, 255744, so an object at or above this offset cannot yield an
// address below zero.
#define BIAS (256 * 1024)

static int fd = -1;
// At file scope so that the loop over engines survives a skip, which leaves a subtest by a jump.
static const struct mirel_execution_engine *e;

static void negative_reloc(int fd, unsigned engine, unsigned flags)
{
    struct drm_i915_gem_exec_object2 obj;
    struct drm_i915_gem_execbuffer2 execbuf;
    struct drm_i915_gem_relocation_entry reloc[1000];
    uint64_t gtt_max = gem_aperture_size(fd);
    uint32_t bbe = MI_BATCH_BUFFER_END;
    uint64_t *offsets;
    int i;

    gem_require_ring(fd, engine);
    varo_require(mirel_gen(mirel_get_drm_devid(fd)) >= 7);

    memset(&obj, 0, sizeof(obj));
    obj.handle = bo_alloc_check(fd, 8192);
    gem_write(fd, obj.handle, 0, &bbe, sizeof(bbe));

    memset(&execbuf, 0, sizeof(execbuf));
    execbuf.buffers_ptr = (uint64_t)(uintptr_t)&obj;
    execbuf.buffer_count = 1;
    execbuf.flags = engine | flags;

    // This run has no relocations; it makes the kernel place the object and report its offset for
    // the check below.
    varo_require(__gem_execbuf(fd, &execbuf) == 0);
    varo_info("Found offset %lld for 4k batch\n", (long long)obj.offset);
    /*
     * Ideally we'd like to be able to control where the kernel is going to
     * place the buffer. We don't SKIP here because it causes the test to
     * "randomly" flip-flop between the SKIP and PASS states.
     */
    if (obj.offset < BIAS) {
        varo_info("Offset is below BIAS, not testing anything\n");
        bo_release_check(fd, obj.handle);
        return;
    }

    memset(reloc, 0, sizeof(reloc));
    for (i = 0; i < (int)ARRAY_SIZE(reloc); i++) {
        // The table of 8-byte slots starts after the end command in the first quadword. The last
        // slot is at 8 + 8 * 999 = 8000, inside the 8192 byte object.
        reloc[i].offset = 8 + 8 * i;
        // The field is 32 bits wide, so -256 is stored as 0xffffff00 and the kernel has to
        // sign-extend it. For an object at 0x100000 that gives 0xfff00; without the extension it
        // would be 0x1000fff00.
        reloc[i].delta = -256 * i;
        reloc[i].read_domains = I915_GEM_DOMAIN_COMMAND;
        // Matches no real placement, so the kernel cannot treat the slot as already correct and
        // has to write it.
        reloc[i].presumed_offset = ~0ull;
        // With I915_EXEC_HANDLE_LUT the target is an index into the object list, and this list has
        // one entry.
        reloc[i].target_handle = flags & I915_EXEC_HANDLE_LUT ? 0 : obj.handle;
    }

    obj.relocation_count = i;
    obj.relocs_ptr = (uint64_t)(uintptr_t)reloc;
    gem_execbuf(fd, &execbuf);

    varo_info("Batch is now at offset %#llx, max GTT %#llx\n", (long long)obj.offset, (long long)gtt_max);

    offsets = (uint64_t *)bo_cpuview_check__cpu(fd, obj.handle, 0, 8192, PROT_READ);
    // Waits for the GPU and makes the patched values visible to the CPU. It needs the handle, so
    // it precedes the release; the mapping stays usable after that.
    gem_set_domain(fd, obj.handle, I915_GEM_DOMAIN_CPU, 0);
    bo_release_check(fd, obj.handle);

    for (i = 0; i < (int)ARRAY_SIZE(reloc); i++)
        varo_assert_f(offsets[1 + i] < gtt_max, "Offset[%d]=%#llx, expected less than %#llx\n", i,
                      (long long)offsets[1 + i], (long long)gtt_max);
    munmap(offsets, 8192);
}

static void negative_reloc_blt(int fd)
{
    const int gen = mirel_gen(mirel_get_drm_devid(fd));
    struct drm_i915_gem_exec_object2 obj[1024][2];
    struct drm_i915_gem_relocation_entry reloc;
    struct drm_i915_gem_execbuffer2 execbuf;
    uint32_t buf[1024];
    int i;

    memset(&reloc, 0, sizeof(reloc));
    reloc.offset = 4 * sizeof(uint32_t);
    reloc.presumed_offset = ~0ull;
    // The base lies one page before the target and the fill covers row 1 alone. At a pitch of
    // 4096, 1024 pixels of 4 bytes cover bytes 4096 to 8191 from the base, which is the target's
    // own page.
    reloc.delta = -4096;
    reloc.target_handle = 0;
    reloc.read_domains = I915_GEM_DOMAIN_RENDER;
    reloc.write_domain = I915_GEM_DOMAIN_RENDER;

    for (i = 0; i < 1024; i++) {
        uint32_t batch[8];
        int b = 0;

        memset(obj[i], 0, sizeof(obj[i]));
        obj[i][0].handle = bo_alloc_check(fd, 4096);
        obj[i][0].flags = EXEC_OBJECT_NEEDS_FENCE;

        obj[i][1].handle = bo_alloc_check(fd, 4096);
        obj[i][1].relocation_count = 1;
        obj[i][1].relocs_ptr = (uint64_t)(uintptr_t)&reloc;

        // The low bits hold the command length minus two. From generation 8 the address takes two
        // dwords, so the command grows from 6 to 7 dwords and the field from 4 to 5.
        batch[b++] = 0x54300004 | (gen >= 8); /* XY_COLOR_BLT, alpha and RGB */
        batch[b++] = 0x03F01000;              /* 32 bpp, pattern copy, pitch 4096 */
        batch[b++] = 1 << 16;                 /* (0, 1) */
        batch[b++] = 2 << 16 | 1024;          /* (1024, 2) */
        batch[b++] = ~0u;
        if (gen >= 8)
            batch[b++] = ~0u;
        batch[b++] = 0xC0FFEE ^ i;
        batch[b++] = MI_BATCH_BUFFER_END;
        // Pads the shorter form, so that both forms fill the 8 dwords given as batch_len.
        if (gen < 8)
            batch[b++] = 0;
        gem_write(fd, obj[i][1].handle, 0, batch, sizeof(batch));
    }

    memset(&execbuf, 0, sizeof(execbuf));
    execbuf.buffer_count = 2;
    execbuf.batch_len = 8 * 4;
    execbuf.flags = I915_EXEC_HANDLE_LUT;
    // Before generation 6 there is no separate blitter engine, so the fill goes to the default
    // one.
    if (gen >= 6)
        execbuf.flags |= I915_EXEC_BLT;

    for (i = 0; i < 1024; i++) {
        execbuf.buffers_ptr = (uint64_t)(uintptr_t)obj[i];
        gem_execbuf(fd, &execbuf);
    }

    // The body sees i from 1023 down to 0 and reads dword i of object i, so the column checked
    // differs for each object. Object 5, for example, is read at byte 20 and must hold 0xC0FFEE ^
    // 5 = 0xC0FFEB.
    for (i = 1024; i--;) {
        gem_read(fd, obj[i][0].handle, i * sizeof(uint32_t), buf + i, sizeof(uint32_t));
        bo_release_check(fd, obj[i][0].handle);
        bo_release_check(fd, obj[i][1].handle);
    }

    for (i = 0; i < 1024; i++)
        varo_assert_eq(buf[i], 0xc0ffee ^ i);
}

varo_main
{
    varo_fixture {
        fd = drm_open_driver(DRIVER_I915);
        varo_require_gem(fd);
    }

    for (e = mirel_execution_engines; e->name; e++) {
        varo_subtest_f("negative-reloc-%s", e->name)
            negative_reloc(fd, e->exec_id | e->flags, 0);

        varo_subtest_f("negative-reloc-lut-%s", e->name)
            negative_reloc(fd, e->exec_id | e->flags, I915_EXEC_HANDLE_LUT);
    }

    varo_subtest("negative-reloc-bltcopy")
        negative_reloc_blt(fd);

    varo_fixture {
        close(fd);
    }
}
