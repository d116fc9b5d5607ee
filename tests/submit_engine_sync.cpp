// Engine-to-engine write synchronisation: a batch that declares one
// shared object as written goes to an engine picked at random, over a
// million times, so that the kernel must order almost every submission
// after the previous writer on another engine; no completion interrupt
// may be missed.
#include "varo.h"

#include <drm_abi/i915.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

varo_test_description("Basic check of ring<->ring write synchronisation.");

#define MI_BATCH_BUFFER_END (0xa << 23)
#define LOCAL_OBJECT_WRITE (1 << 2)

static void sync_loop(int fd)
{
    struct drm_i915_gem_exec_object2 object[2];
    struct drm_i915_gem_relocation_entry reloc[1];
    struct drm_i915_gem_execbuffer2 execbuf;
    unsigned engines[16];
    unsigned nengine;
    const uint32_t bbe = MI_BATCH_BUFFER_END;

    nengine = 0;
    for (const struct mirel_execution_engine *e = mirel_execution_engines; e->name; e++) {
        unsigned selector = e->exec_id | e->flags;
        if (gem_ring_has_physical_engine(fd, selector) && nengine < 16)
            engines[nengine++] = selector;
    }
    varo_require(nengine);

    memset(object, 0, sizeof(object));
    object[0].handle = bo_alloc_check(fd, 4096);
    object[0].flags = LOCAL_OBJECT_WRITE;
    object[1].handle = bo_alloc_check(fd, 4096);
    gem_write(fd, object[1].handle, 0, &bbe, sizeof(bbe));

    memset(&execbuf, 0, sizeof(execbuf));
    execbuf.buffers_ptr = (uintptr_t)object;
    execbuf.buffer_count = 2;

    /* Older kernels take the write from a relocation's write domain. */
    if (__gem_execbuf(fd, &execbuf)) {
        object[0].flags = 0;

        memset(reloc, 0, sizeof(reloc));
        reloc[0].target_handle = object[0].handle;
        reloc[0].offset = 1000;
        reloc[0].read_domains = I915_GEM_DOMAIN_RENDER;
        reloc[0].write_domain = I915_GEM_DOMAIN_RENDER;
        object[1].relocs_ptr = (uintptr_t)reloc;
        object[1].relocation_count = 1;
        gem_execbuf(fd, &execbuf);
    }

    srandom(0xdeadbeef);
    for (int i = 0; i < (varo_run_in_simulation() ? 10 : 0x100000); i++) {
        execbuf.flags = engines[(unsigned)rand() % nengine];
        gem_execbuf(fd, &execbuf);
    }

    gem_sync(fd, object[1].handle);
    bo_release_check(fd, object[1].handle);
    bo_release_check(fd, object[0].handle);
}

varo_simple_main
{
    int fd = drm_open_driver(DRIVER_I915);
    varo_require_gem(fd);
    mirel_detect_and_clear_missed_interrupts(fd);

    sync_loop(fd);

    varo_assert_eq(mirel_detect_and_clear_missed_interrupts(fd), 0);
    close(fd);
}
