// Submission smoke test: the smallest batch, one MI_BATCH_BUFFER_END, runs
// on every engine of the device. The execbuffer argument is read from the
// stack, from a read-only page and from inside an object mapped through
// the aperture whose handle is already closed: the kernel reads it and
// never writes it back.
#include "varo.h"

#include <drm_abi/i915.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

varo_test_description("Basic sanity check of execbuf-ioctl rings.");

#define MI_BATCH_BUFFER_END (0xA << 23)

static int fd = -1;
/* The engine of the running subtest; file-scope so that a skip or failure
 * returning through the subtest's jump leaves it intact. */
static const struct mirel_execution_engine *e;

static uint32_t batch_create(int fd)
{
    const uint32_t bbe = MI_BATCH_BUFFER_END;
    uint32_t handle = bo_alloc_check(fd, 4096);
    gem_write(fd, handle, 0, &bbe, sizeof(bbe));
    return handle;
}

static void noop(int fd, uint64_t flags)
{
    struct drm_i915_gem_exec_object2 exec;
    memset(&exec, 0, sizeof(exec));
    exec.handle = batch_create(fd);

    struct drm_i915_gem_execbuffer2 execbuf;
    memset(&execbuf, 0, sizeof(execbuf));
    execbuf.buffers_ptr = (uint64_t)(uintptr_t)&exec;
    execbuf.buffer_count = 1;
    execbuf.flags = flags;
    gem_execbuf(fd, &execbuf);

    gem_sync(fd, exec.handle);
    bo_release_check(fd, exec.handle);
}

static void readonly(int fd, uint64_t flags)
{
    struct drm_i915_gem_exec_object2 exec;
    memset(&exec, 0, sizeof(exec));
    exec.handle = batch_create(fd);

    void *page = mmap(NULL, 4096, PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    struct drm_i915_gem_execbuffer2 *execbuf =
        page == MAP_FAILED ? NULL : (struct drm_i915_gem_execbuffer2 *)page;
    varo_assert(execbuf != NULL);

    execbuf->buffers_ptr = (uint64_t)(uintptr_t)&exec;
    execbuf->buffer_count = 1;
    execbuf->flags = flags;
    varo_assert(mprotect(execbuf, 4096, PROT_READ) == 0);

    gem_execbuf(fd, execbuf);
    munmap(execbuf, 4096);

    gem_sync(fd, exec.handle);
    bo_release_check(fd, exec.handle);
}

static void gtt(int fd, uint64_t flags)
{
    uint32_t handle = bo_alloc_check(fd, 4096);
    gem_set_domain(fd, handle, I915_GEM_DOMAIN_GTT, I915_GEM_DOMAIN_GTT);
    struct drm_i915_gem_execbuffer2 *execbuf =
        (struct drm_i915_gem_execbuffer2 *)bo_cpuview_check__gtt(fd, handle, 4096, PROT_WRITE);
    struct drm_i915_gem_exec_object2 *exec = (struct drm_i915_gem_exec_object2 *)(execbuf + 1);
    bo_release_check(fd, handle);

    exec->handle = batch_create(fd);
    execbuf->buffers_ptr = (uint64_t)(uintptr_t)exec;
    execbuf->buffer_count = 1;
    execbuf->flags = flags;
    gem_execbuf(fd, execbuf);

    uint32_t batch = exec->handle;
    gem_sync(fd, batch);
    bo_release_check(fd, batch);
    munmap(execbuf, 4096);
}

varo_main
{
    varo_fixture {
        fd = drm_open_driver(DRIVER_I915);
        varo_require_gem(fd);
        varo_fork_hang_detector(fd);
    }

    for (e = mirel_execution_engines; e->name; e++) {
        const unsigned selector = e->exec_id | e->flags;

        varo_subtest_f("basic-%s", e->name) {
            gem_require_ring(fd, selector);
            noop(fd, selector);
        }

        varo_subtest_f("readonly-%s", e->name) {
            gem_require_ring(fd, selector);
            readonly(fd, selector);
        }

        varo_subtest_f("gtt-%s", e->name) {
            gem_require_ring(fd, selector);
            gtt(fd, selector);
        }
    }

    varo_fixture {
        varo_stop_hang_detector();
        close(fd);
    }
}
