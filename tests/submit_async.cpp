// Concurrent engine writes: while a batch spins on one engine, every other
// engine stores a dword into a scratch object the spinner also uses; the
// object is marked for asynchronous use, so no writer waits for the
// spinner. The CPU then ends the spinner and checks every stored value.
#include "varo.h"

#include <drm_abi/i915.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xf86drm.h>

varo_test_description("Check that we can issue concurrent writes across the engines.");

#define LOCAL_OBJECT_ASYNC (1 << 6)
#define LOCAL_PARAM_HAS_EXEC_ASYNC 43

#define MI_STORE_DWORD_IMM (0x20 << 23 | 2)
#define MI_BATCH_BUFFER_START (0x31 << 23)
#define MI_BATCH_BUFFER_END (0xa << 23)

static void store_dword(int fd, unsigned ring, uint32_t target, uint32_t offset, uint32_t value)
{
    const int gen = mirel_gen(mirel_get_drm_devid(fd));
    struct drm_i915_gem_exec_object2 obj[2];
    struct drm_i915_gem_relocation_entry reloc;
    struct drm_i915_gem_execbuffer2 execbuf;
    uint32_t batch[16];
    int i;

    memset(&execbuf, 0, sizeof(execbuf));
    execbuf.buffers_ptr = (uintptr_t)obj;
    execbuf.buffer_count = 2;
    execbuf.flags = ring;
    if (gen < 6)
        execbuf.flags |= I915_EXEC_SECURE;

    memset(obj, 0, sizeof(obj));
    obj[0].handle = target;
    obj[0].flags = LOCAL_OBJECT_ASYNC;
    obj[1].handle = bo_alloc_check(fd, 4096);

    memset(&reloc, 0, sizeof(reloc));
    reloc.target_handle = obj[0].handle;
    reloc.presumed_offset = 0;
    reloc.offset = sizeof(uint32_t);
    reloc.delta = offset;
    reloc.read_domains = I915_GEM_DOMAIN_INSTRUCTION;
    reloc.write_domain = I915_GEM_DOMAIN_INSTRUCTION;
    obj[1].relocs_ptr = (uintptr_t)&reloc;
    obj[1].relocation_count = 1;

    i = 0;
    batch[i] = MI_STORE_DWORD_IMM | (gen < 6 ? 1 << 22 : 0);
    if (gen >= 8) {
        batch[++i] = offset;
        batch[++i] = 0;
    } else if (gen >= 4) {
        batch[++i] = 0;
        batch[++i] = offset;
        reloc.offset += sizeof(uint32_t);
    } else {
        batch[i]--;
        batch[++i] = offset;
    }
    batch[++i] = value;
    batch[++i] = MI_BATCH_BUFFER_END;
    gem_write(fd, obj[1].handle, 0, batch, sizeof(batch));
    gem_execbuf(fd, &execbuf);
    bo_release_check(fd, obj[1].handle);
}

static void one(int fd, unsigned ring, uint32_t flags)
{
    const int gen = mirel_gen(mirel_get_drm_devid(fd));
    struct drm_i915_gem_exec_object2 obj[2];
#define SCRATCH 0
#define BATCH 1
    struct drm_i915_gem_relocation_entry reloc;
    struct drm_i915_gem_execbuffer2 execbuf;
    unsigned int i;
    uint32_t *batch;

    /* A batch that jumps to its own start spins on the engine with the
     * scratch in its list; the writers on the other engines must not wait
     * for it, or nothing ends it and the hang detector fires. */

    memset(obj, 0, sizeof(obj));
    obj[SCRATCH].handle = bo_alloc_check(fd, 4096);

    obj[BATCH].handle = bo_alloc_check(fd, 4096);
    obj[BATCH].relocs_ptr = (uintptr_t)&reloc;
    obj[BATCH].relocation_count = 1;

    memset(&reloc, 0, sizeof(reloc));
    reloc.target_handle = obj[BATCH].handle; /* its own start */
    reloc.presumed_offset = 0;
    reloc.offset = sizeof(uint32_t);
    reloc.delta = 0;
    reloc.read_domains = I915_GEM_DOMAIN_COMMAND;
    reloc.write_domain = 0;

    batch = (uint32_t *)bo_cpuview_check__wc(fd, obj[BATCH].handle, 0, 4096, PROT_WRITE);
    gem_set_domain(fd, obj[BATCH].handle, I915_GEM_DOMAIN_GTT, I915_GEM_DOMAIN_GTT);

    i = 0;
    batch[i] = MI_BATCH_BUFFER_START;
    if (gen >= 8) {
        batch[i] |= 1 << 8 | 1;
        batch[++i] = 0;
        batch[++i] = 0;
    } else if (gen >= 6) {
        batch[i] |= 1 << 8;
        batch[++i] = 0;
    } else {
        batch[i] |= 2 << 6;
        batch[++i] = 0;
        if (gen < 4) {
            batch[i] |= 1;
            reloc.delta = 1;
        }
    }
    i++;

    memset(&execbuf, 0, sizeof(execbuf));
    execbuf.buffers_ptr = (uintptr_t)obj;
    execbuf.buffer_count = 2;
    execbuf.flags = ring | flags;
    varo_require(__gem_execbuf(fd, &execbuf) == 0);
    bo_release_check(fd, obj[BATCH].handle);

    i = 0;
    for (const struct mirel_execution_engine *other = mirel_execution_engines; other->name; other++) {
        unsigned engine = other->exec_id | other->flags;
        if (!gem_ring_has_physical_engine(fd, engine))
            continue;
        if (other->exec_id == ring)
            continue;
        if (!gem_can_store_dword(fd, engine))
            continue;

        store_dword(fd, engine, obj[SCRATCH].handle, 4 * i, i);
        i++;
    }

    *batch = MI_BATCH_BUFFER_END;
    __sync_synchronize();
    munmap(batch, 4096);

    batch = (uint32_t *)bo_cpuview_check__wc(fd, obj[SCRATCH].handle, 0, 4096, PROT_READ);
    gem_set_domain(fd, obj[SCRATCH].handle, I915_GEM_DOMAIN_GTT, I915_GEM_DOMAIN_GTT);
    bo_release_check(fd, obj[SCRATCH].handle);
    while (i--)
        varo_assert_eq_u32(batch[i], i);
    munmap(batch, 4096);
}

static bool has_async_execbuf(int fd)
{
    struct drm_i915_getparam gp;
    int async = -1;

    gp.param = LOCAL_PARAM_HAS_EXEC_ASYNC;
    gp.value = &async;
    drmIoctl(fd, DRM_IOCTL_I915_GETPARAM, &gp);

    return async > 0;
}

/* File-scope, so that a skip or failure returning through a subtest's jump
 * leaves them intact. */
static int fd = -1;
static const struct mirel_execution_engine *e;

varo_main
{

    varo_skip_on_simulation();

    varo_fixture {
        fd = drm_open_driver_master(DRIVER_I915);
        varo_require_gem(fd);
        varo_require(bo_cpuview_check__has_wc(fd));
        varo_require(has_async_execbuf(fd));
        varo_require(gem_can_store_dword(fd, 0));
        varo_fork_hang_detector(fd);
    }

    for (e = mirel_execution_engines; e->name; e++) {
        /* The default entry names no engine of its own. */
        if (e->exec_id == 0)
            continue;

        varo_subtest_f("concurrent-writes-%s", e->name) {
            varo_require(gem_ring_has_physical_engine(fd, e->exec_id | e->flags));
            varo_require(gem_can_store_dword(fd, e->exec_id | e->flags));
            one(fd, e->exec_id, e->flags);
        }
    }

    varo_fixture {
        varo_stop_hang_detector();
        close(fd);
    }
}
