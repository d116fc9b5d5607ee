// Linear copy test: many 1 MiB objects copied into each other by the copy
// engine, forward, backward and at random, each dword checked afterwards.
// The large runs use half again as many objects as the aperture holds, so
// objects are evicted and rebound while the copies run; pread alone waits
// for the copies.
#include "varo.h"

#include <drm_abi/i915.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// Submits chains of whole-object copies and tracks on the CPU what each object must hold.
// create_bo fills an object with consecutive values, so its first value describes it fully;
// run_test keeps that value in start_val and moves it along with each copy. check_bo reads an
// object back and compares it with the series that begins at that value. Both helpers use the
// linear array as scratch space, so its contents do not last between calls.
varo_test_description("Test doing many blits with a working set larger than the aperture size.");

#define WIDTH 512
#define HEIGHT 512
#define OBJECT_SIZE (WIDTH * HEIGHT * 4)

static uint32_t linear[WIDTH * HEIGHT] __attribute__((aligned(32)));
static int fd = -1;

// Builds, submits and drops a batch for a single copy. dst and src get separate entries in the
// object list, so they must be different objects.
static void copy(int fd, uint32_t dst, uint32_t src)
{
    const int gen = mirel_gen(mirel_get_drm_devid(fd));
    uint32_t batch[12];
    int i = 0;

    // From gen 8 on both addresses take two dwords, so the command is 10 dwords long instead of 8
    // and its length field grows by 2.
    batch[i++] = 0x54f00006 + (gen >= 8 ? 2 : 0); /* XY_SRC_COPY_BLT, RGB and alpha */
    batch[i++] = (3 << 24) | (0xcc << 16) | (WIDTH * 4);
    batch[i++] = 0;
    batch[i++] = HEIGHT << 16 | WIDTH;
    batch[i++] = 0; /* destination address */
    if (gen >= 8)
        batch[i++] = 0;
    batch[i++] = 0;
    batch[i++] = WIDTH * 4;
    batch[i++] = 0; /* source address */
    if (gen >= 8)
        batch[i++] = 0;
    batch[i++] = 0x05000000; /* MI_BATCH_BUFFER_END */
    // The padding gives an even number of dwords, 10 or 12, because the kernel wants batch_len to
    // be a multiple of 8 bytes.
    batch[i++] = 0;          /* MI_NOOP */

    uint32_t handle = bo_alloc_check(fd, 4096);
    gem_write(fd, handle, 0, batch, i * sizeof(batch[0]));

    struct drm_i915_gem_relocation_entry reloc[2];
    memset(reloc, 0, sizeof(reloc));
    reloc[0].target_handle = dst;
    reloc[0].offset = 4 * sizeof(batch[0]);
    reloc[0].read_domains = I915_GEM_DOMAIN_RENDER;
    reloc[0].write_domain = I915_GEM_DOMAIN_RENDER;
    reloc[1].target_handle = src;
    // The source address is dword 7 before gen 8 and dword 8 from then on, since the destination
    // address ahead of it is one dword longer.
    reloc[1].offset = 7 * sizeof(batch[0]) + (gen >= 8 ? sizeof(batch[0]) : 0);
    reloc[1].read_domains = I915_GEM_DOMAIN_RENDER;

    struct drm_i915_gem_exec_object2 obj[3];
    memset(obj, 0, sizeof(obj));
    obj[0].handle = dst;
    obj[1].handle = src;
    // The batch has to be the last entry, because execbuffer runs the last object in the list by
    // default.
    obj[2].handle = handle;
    obj[2].relocation_count = 2;
    obj[2].relocs_ptr = (uint64_t)(uintptr_t)reloc;

    struct drm_i915_gem_execbuffer2 exec;
    memset(&exec, 0, sizeof(exec));
    exec.buffers_ptr = (uint64_t)(uintptr_t)obj;
    exec.buffer_count = 3;
    exec.batch_len = i * sizeof(batch[0]);
    exec.flags = gem_has_blt(fd) ? I915_EXEC_BLT : 0;

    gem_execbuf(fd, &exec);
    // The handle can go at once, as the kernel keeps the object until the batch has finished.
    bo_release_check(fd, handle);
}

static uint32_t create_bo(int fd, uint32_t val)
{
    uint32_t handle = bo_alloc_check(fd, OBJECT_SIZE);
    for (int i = 0; i < WIDTH * HEIGHT; i++)
        linear[i] = val++;
    gem_write(fd, handle, 0, linear, sizeof(linear));
    return handle;
}

static void check_bo(int fd, uint32_t handle, uint32_t val)
{
    int num_errors = 0;
    gem_read(fd, handle, 0, linear, sizeof(linear));
    for (int i = 0; i < WIDTH * HEIGHT; i++) {
        if (linear[i] != val && num_errors++ < 32)
            varo_warn("[%08x] Expected 0x%08x, found 0x%08x (difference 0x%08x)\n", i * 4, val, linear[i],
                      val ^ linear[i]);
        val++;
    }
    varo_assert_eq(num_errors, 0);
}

static void run_test(int count)
{
    varo_debug("Using %d 1MiB buffers\n", count);

    // One allocation holds both arrays, handles in the first half and start values in the second,
    // so the single free releases both.
    uint32_t *handle = (uint32_t *)malloc(sizeof(uint32_t) * count * 2);
    varo_assert(handle);
    uint32_t *start_val = handle + count;

    for (int i = 0; i < count; i++) {
        handle[i] = create_bo(fd, (uint32_t)i * WIDTH * HEIGHT);
        start_val[i] = (uint32_t)i * WIDTH * HEIGHT;
    }

    varo_debug("Verifying initialisation...\n");
    for (int i = 0; i < count; i++)
        check_bo(fd, handle[i], start_val[i]);

    varo_debug("Cyclic blits, forward...\n");
    // Object 0 goes to 1, then 1 to 2 and so on, so after count - 1 copies each object holds what
    // object 0 held.
    for (int i = 0; i < count * 4; i++) {
        int src = i % count;
        int dst = (i + 1) % count;
        copy(fd, handle[dst], handle[src]);
        start_val[dst] = start_val[src];
    }
    for (int i = 0; i < count; i++)
        check_bo(fd, handle[i], start_val[i]);

    varo_debug("Cyclic blits, backward...\n");
    for (int i = 0; i < count * 4; i++) {
        int src = (i + 1) % count;
        int dst = i % count;
        copy(fd, handle[dst], handle[src]);
        start_val[dst] = start_val[src];
    }
    for (int i = 0; i < count; i++)
        check_bo(fd, handle[i], start_val[i]);

    varo_debug("Random blits...\n");
    for (int i = 0; i < count * 4; i++) {
        int src = random() % count;
        int dst = random() % count;
        if (src == dst)
            continue;
        copy(fd, handle[dst], handle[src]);
        start_val[dst] = start_val[src];
    }
    for (int i = 0; i < count; i++) {
        check_bo(fd, handle[i], start_val[i]);
        bo_release_check(fd, handle[i]);
    }

    free(handle);
}

// The count is 3/2 of the aperture in MiB: 256 MiB gives 384 objects. From 4 GiB up it is held at
// 6143.
static int working_set_count(void)
{
    uint64_t aperture = gem_aperture_size(fd);
    if (aperture >= 1ull << 32)
        return 6143;
    return (int)(3 * aperture / (1024 * 1024) / 2);
}

varo_main
{
    varo_fixture {
        fd = drm_open_driver(DRIVER_I915);
        varo_require_gem(fd);
    }

    varo_subtest("basic")
        run_test(2);

    varo_subtest("normal") {
        int count = working_set_count();
        // A single object would make src and dst equal in the cyclic passes.
        varo_require(count > 1);
        mirel_require_memory(count, 1024 * 1024, CHECK_RAM);
        run_test(count);
    }

    varo_subtest("interruptible") {
        int count = working_set_count();
        varo_require(count > 1);
        mirel_require_memory(count, 1024 * 1024, CHECK_RAM);
        varo_fork_signal_helper();
        run_test(count);
        varo_stop_signal_helper();
    }
}
