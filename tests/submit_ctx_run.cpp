// Context execution: batches run in new contexts and are refused in a
// destroyed one; a list of objects as large as the global address space
// is cut down one object at a time until the kernel takes it, and then runs
// in two contexts; submissions in the default context and in a created one
// go on through GPU hangs and resets; and thousands of submissions
// alternate between two contexts.
#include "varo.h"

#include <drm_abi/i915.h>
#include <stdlib.h>
#include <string.h>

varo_test_description("Test basic context switch functionality.");

#define MI_NOOP 0x00000000
#define MI_BATCH_BUFFER_END 0x05000000

static int fd = -1;
static uint32_t handle;

/* One zeroed object with that handle, 8 bytes of batch, in a context:
 * 0 or a negative error. */
static int exec(int fd, uint32_t handle, int ring, int ctx_id)
{
    struct drm_i915_gem_execbuffer2 execbuf;
    struct drm_i915_gem_exec_object2 gem_exec;

    memset(&gem_exec, 0, sizeof(gem_exec));
    gem_exec.handle = handle;

    memset(&execbuf, 0, sizeof(execbuf));
    execbuf.buffers_ptr = (uint64_t)(uintptr_t)&gem_exec;
    execbuf.buffer_count = 1;
    execbuf.batch_start_offset = 0;
    execbuf.batch_len = 8;
    execbuf.flags = ring;
    i915_execbuffer2_set_context_id(execbuf, ctx_id);

    return __gem_execbuf(fd, &execbuf);
}

static void big_exec(int fd, uint32_t handle, int ring)
{
    struct drm_i915_gem_execbuffer2 execbuf;
    struct drm_i915_gem_exec_object2 *gem_exec;
    uint32_t ctx_id1, ctx_id2;
    unsigned int num_buffers = gem_global_aperture_size(fd) / 4096;
    unsigned int i;

    /* Half the RAM at most goes to objects. */
    varo_require(mirel_get_total_ram_mb() * 1024 / 2 > num_buffers * 4);

    gem_exec = (struct drm_i915_gem_exec_object2 *)calloc(num_buffers + 1, sizeof(*gem_exec));
    varo_assert(gem_exec);

    ctx_id1 = gem_context_create(fd);
    ctx_id2 = gem_context_create(fd);

    gem_exec[0].handle = handle;

    memset(&execbuf, 0, sizeof(execbuf));
    execbuf.buffers_ptr = (uint64_t)(uintptr_t)gem_exec;
    execbuf.buffer_count = 1;
    execbuf.batch_start_offset = 0;
    execbuf.batch_len = 8;
    execbuf.flags = ring;
    i915_execbuffer2_set_context_id(execbuf, ctx_id1);

    gem_execbuf(fd, &execbuf);

    for (i = 0; i < num_buffers; i++)
        gem_exec[i].handle = bo_alloc_check(fd, 4096);
    gem_exec[i].handle = handle;
    execbuf.buffer_count = i + 1;

    /* As many objects as fit exactly, the batch last. */
    while (__gem_execbuf(fd, &execbuf) != 0) {
        i--;
        bo_release_check(fd, gem_exec[i].handle);
        gem_exec[i].handle = handle;
        execbuf.buffer_count--;
        varo_info("trying buffer count %i\n", i - 1);
    }

    varo_info("reduced buffer count to %i from %i\n", i - 1, num_buffers);

    /* It runs again, and in the other context. */
    gem_execbuf(fd, &execbuf);

    i915_execbuffer2_set_context_id(execbuf, ctx_id2);
    gem_execbuf(fd, &execbuf);
    gem_sync(fd, handle);
}

varo_main
{
    const uint32_t batch[2] = {MI_NOOP, MI_BATCH_BUFFER_END};
    uint32_t ctx_id, ctx_id2;

    varo_fixture {
        fd = drm_open_driver_render(DRIVER_I915);
        varo_require_gem(fd);
        gem_require_contexts(fd);

        handle = bo_alloc_check(fd, 4096);
        gem_write(fd, handle, 0, batch, sizeof(batch));
    }

    varo_subtest("basic") {
        ctx_id = gem_context_create(fd);
        varo_assert(exec(fd, handle, I915_EXEC_RENDER, ctx_id) == 0);
        gem_sync(fd, handle);
        gem_context_destroy(fd, ctx_id);

        ctx_id = gem_context_create(fd);
        varo_assert(exec(fd, handle, I915_EXEC_RENDER, ctx_id) == 0);
        gem_sync(fd, handle);
        gem_context_destroy(fd, ctx_id);

        /* The id names nothing now. */
        varo_assert(exec(fd, handle, I915_EXEC_RENDER, ctx_id) < 0);
        gem_sync(fd, handle);
    }

    varo_subtest("eviction")
        big_exec(fd, handle, I915_EXEC_RENDER);

    varo_subtest("reset-pin-leak") {
        varo_skip_on_simulation();

        /*
         * Each hang leaves the engine reset; the default context and the
         * created one must both still run, hang after hang.
         */
        ctx_id = gem_context_create(fd);
        for (int i = 0; i < 20; i++) {
            struct varo_hang hang = varo_hang_ring(fd, I915_EXEC_RENDER);

            varo_assert(exec(fd, handle, I915_EXEC_RENDER, 0) == 0);
            varo_assert(exec(fd, handle, I915_EXEC_RENDER, ctx_id) == 0);
            varo_post_hang_ring(fd, hang);
        }
        gem_context_destroy(fd, ctx_id);
    }

    varo_subtest("lrc-lite-restore") {
        ctx_id = gem_context_create(fd);
        ctx_id2 = gem_context_create(fd);

        /* 400 submissions queued between waits, alternating. */
        for (int j = 0; j < 20; j++) {
            for (int i = 0; i < 200; i++) {
                varo_assert(exec(fd, handle, I915_EXEC_RENDER, ctx_id) == 0);
                varo_assert(exec(fd, handle, I915_EXEC_RENDER, ctx_id2) == 0);
            }
            gem_sync(fd, handle);
        }

        gem_context_destroy(fd, ctx_id);
        gem_context_destroy(fd, ctx_id2);
    }
}
