// Command-streamer TLB: two batch objects full of invalid command bytes
// take turns at one pinned GPU address, each executed from a start offset
// where a fresh MI_BATCH_BUFFER_END has just been written. A translation
// left over from the other object would run its invalid bytes and hang.
#include "varo.h"

#include <drm_abi/i915.h>
#include <errno.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xf86drm.h>

varo_test_description("Check whether we correctly invalidate the cs tlb.");

#define EXEC_OBJECT_PINNED (1 << 4)
#define BATCH_SIZE (1024 * 1024)

static bool has_softpin(int fd)
{
    struct drm_i915_getparam gp;
    int val = 0;

    memset(&gp, 0, sizeof(gp));
    gp.param = 37; /* I915_PARAM_HAS_EXEC_SOFTPIN */
    gp.value = &val;

    if (drmIoctl(fd, DRM_IOCTL_I915_GETPARAM, &gp))
        return 0;

    errno = 0;
    return (val == 1);
}

static void *mmap_coherent(int fd, uint32_t handle, int size)
{
    int domain;
    void *ptr;

    if (gem_has_llc(fd) || !bo_cpuview_check__has_wc(fd)) {
        domain = I915_GEM_DOMAIN_CPU;
        ptr = bo_cpuview_check__cpu(fd, handle, 0, size, PROT_WRITE);
    } else {
        domain = I915_GEM_DOMAIN_WC;
        ptr = bo_cpuview_check__wc(fd, handle, 0, size, PROT_WRITE);
    }

    gem_set_domain(fd, handle, domain, domain);
    return ptr;
}

static void run_on_ring(int fd, unsigned ring_id, const char *ring_name)
{
    struct drm_i915_gem_execbuffer2 execbuf;
    struct drm_i915_gem_exec_object2 execobj;
    struct {
        uint32_t handle;
        uint32_t *batch;
    } obj[2];
    unsigned i;

    gem_require_ring(fd, ring_id);
    varo_require(has_softpin(fd));

    for (i = 0; i < 2; i++) {
        obj[i].handle = bo_alloc_check(fd, BATCH_SIZE);
        obj[i].batch = (uint32_t *)mmap_coherent(fd, obj[i].handle, BATCH_SIZE);
        memset(obj[i].batch, 0xff, BATCH_SIZE);
    }

    memset(&execobj, 0, sizeof(execobj));
    execobj.handle = obj[0].handle;
    obj[0].batch[0] = 0x05000000; /* MI_BATCH_BUFFER_END */

    memset(&execbuf, 0, sizeof(execbuf));
    execbuf.buffers_ptr = (uintptr_t)&execobj;
    execbuf.buffer_count = 1;
    execbuf.flags = ring_id;

    /* Where the kernel puts the first object, both are pinned from now on. */
    gem_execbuf(fd, &execbuf);
    execobj.flags = EXEC_OBJECT_PINNED;

    varo_debug("%s: %d submissions at 0x%llx\n", ring_name, BATCH_SIZE / 64, (unsigned long long)execobj.offset);
    for (i = 0; i < BATCH_SIZE / 64; i++) {
        execobj.handle = obj[i & 1].handle;
        obj[i & 1].batch[i * 64 / sizeof(uint32_t)] = 0x05000000;
        execbuf.batch_start_offset = i * 64;

        gem_execbuf(fd, &execbuf);
    }

    for (i = 0; i < 2; i++) {
        bo_release_check(fd, obj[i].handle);
        munmap(obj[i].batch, BATCH_SIZE);
    }
}

/* File-scope, so that a skip or failure returning through a subtest's jump
 * leaves them intact. */
static int fd = -1;
static const struct mirel_execution_engine *e;

varo_main
{
    varo_skip_on_simulation();

    varo_fixture {
        fd = drm_open_driver(DRIVER_I915);
        varo_require_gem(fd);
    }

    for (e = mirel_execution_engines; e->name; e++) {
        varo_subtest_f("%s%s", e->exec_id == 0 ? "basic-" : "", e->name)
            run_on_ring(fd, e->exec_id | e->flags, e->name);
    }

    varo_fixture {
        close(fd);
    }
}
