// Command prefetch at the page end: each of many fresh single-page objects
// gets its only end command, stored by the GPU itself, in its very last
// dword, and then runs as a batch of 1023 MI_NOOPs and that end, so that
// whatever the command streamer reads ahead lies past the page. As many
// targets are made as the address space has pages.
#include "varo.h"

#include <drm_abi/i915.h>
#include <string.h>
#include <unistd.h>

varo_test_description("Test the CS prefetch behaviour on batches.");

#define MI_BATCH_BUFFER_END (0xA << 23)
#define MI_STORE_DWORD_IMM (0x20 << 23)
#define BATCH_SIZE 4096

static const struct mirel_execution_engine *e;

static bool can_test_ring(unsigned ring)
{
    int master = drm_open_driver_master(DRIVER_I915);
    int fd = drm_open_driver(DRIVER_I915);

    /* Dance to avoid dying with master open. */
    close(master);
    varo_require_gem(fd);
    gem_require_ring(fd, ring);
    varo_require(gem_can_store_dword(fd, ring));
    close(fd);
    return true;
}

static void test_ring(unsigned ring)
{
    struct drm_i915_gem_execbuffer2 execbuf;
    struct drm_i915_gem_exec_object2 obj[2];
    struct drm_i915_gem_relocation_entry reloc;
    uint32_t batch[16];
    uint64_t count, i;
    int fd, gen, b = 0;

    can_test_ring(ring);

    fd = drm_open_driver_master(DRIVER_I915);
    gen = mirel_gen(mirel_get_drm_devid(fd));
    /* A faulting prefetch hangs the engine: that fails the subtest. */
    varo_fork_hang_detector(fd);

    memset(&reloc, 0, sizeof(reloc));
    reloc.offset = sizeof(uint32_t);
    if (gen >= 4 && gen < 8)
        reloc.offset += sizeof(uint32_t);
    reloc.delta = BATCH_SIZE - sizeof(uint32_t);
    reloc.read_domains = I915_GEM_DOMAIN_INSTRUCTION;
    reloc.write_domain = I915_GEM_DOMAIN_INSTRUCTION;

    memset(obj, 0, sizeof(obj));
    obj[1].handle = bo_alloc_check(fd, BATCH_SIZE);
    obj[1].relocs_ptr = (uint64_t)(uintptr_t)&reloc;
    obj[1].relocation_count = 1;

    memset(batch, 0, sizeof(batch));
    batch[b] = MI_STORE_DWORD_IMM | (gen < 6 ? 1 << 22 : 0);
    if (gen >= 8) {
        batch[b] |= 2;
        batch[++b] = BATCH_SIZE - sizeof(uint32_t);
        batch[++b] = 0;
    } else if (gen >= 4) {
        batch[b] |= 2;
        batch[++b] = 0;
        batch[++b] = BATCH_SIZE - sizeof(uint32_t);
    } else {
        batch[b] |= 1;
        batch[++b] = BATCH_SIZE - sizeof(uint32_t);
    }
    batch[++b] = MI_BATCH_BUFFER_END;
    batch[++b] = MI_BATCH_BUFFER_END;
    gem_write(fd, obj[1].handle, 0, batch, sizeof(batch));

    memset(&execbuf, 0, sizeof(execbuf));
    execbuf.flags = ring;
    if (gen < 6)
        execbuf.flags |= I915_EXEC_SECURE;

    count = gem_aperture_size(fd) / BATCH_SIZE;
    mirel_require_memory(count, BATCH_SIZE, 1);
    /* Fill the entire gart with batches and run them. */
    for (i = 0; i < count; i++) {
        /* Launch the newly created batch... */
        obj[0].handle = bo_alloc_check(fd, BATCH_SIZE);
        reloc.target_handle = obj[0].handle;
        execbuf.buffers_ptr = (uint64_t)(uintptr_t)obj;
        execbuf.buffer_count = 2;
        gem_execbuf(fd, &execbuf);

        /* ...and then its end command: the batch alone. */
        execbuf.buffer_count = 1;
        gem_execbuf(fd, &execbuf);
    }
    gem_sync(fd, obj[1].handle);
    gem_sync(fd, obj[0].handle);

    varo_stop_hang_detector();
    close(fd);
}

varo_main
{
    varo_skip_on_simulation();

    for (e = mirel_execution_engines; e->name; e++)
        varo_subtest_f("%s", e->name)
            test_ring(e->exec_id | e->flags);
}
