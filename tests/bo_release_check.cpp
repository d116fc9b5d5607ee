// Handle release: one object gets 1024 extra handles on the same
// descriptor through flink and open. A submission naming the object twice,
// under two of its handles, is refused; closing a handle ends submissions
// through that handle only, while the others keep working.
#include "varo.h"

#include <drm_abi/i915.h>
#include <string.h>

#define MI_BATCH_BUFFER_END (0xA << 23)

static int fd;

static void test_many_handles(void)
{
    const uint32_t bbe = MI_BATCH_BUFFER_END;
    static uint32_t handles[1024];
    struct drm_i915_gem_exec_object2 obj[2];
    struct drm_i915_gem_execbuffer2 execbuf;

    memset(obj, 0, sizeof(obj));
    memset(&execbuf, 0, sizeof(execbuf));
    execbuf.buffers_ptr = (uint64_t)(uintptr_t)obj;
    execbuf.buffer_count = 1;

    uint32_t base = bo_alloc_check(fd, 4096);
    gem_write(fd, base, 0, &bbe, sizeof(bbe));
    obj[0].handle = base;
    varo_assert_eq(__gem_execbuf(fd, &execbuf), 0);

    for (int i = 0; i < 1024; i++) {
        handles[i] = gem_open(fd, gem_flink(fd, base));
        obj[0].handle = handles[i];
        varo_assert_eq(__gem_execbuf(fd, &execbuf), 0);
    }

    /* The same object twice, under different handles. */
    execbuf.buffer_count = 2;
    obj[0].handle = base;
    for (int i = 0; i < 1024; i++) {
        obj[1].handle = handles[i];
        varo_assert_eq(__gem_execbuf(fd, &execbuf), -22);
    }
    obj[1].handle = handles[0];
    varo_assert_eq(__gem_execbuf(fd, &execbuf), -22);

    /* Closing one handle leaves the others. */
    execbuf.buffer_count = 1;
    obj[0].handle = base;
    bo_release_check(fd, base);
    varo_assert_eq(__gem_execbuf(fd, &execbuf), -2);

    for (int i = 0; i < 1024; i++) {
        obj[0].handle = handles[i];
        varo_assert_eq(__gem_execbuf(fd, &execbuf), 0);
        bo_release_check(fd, handles[i]);
        varo_assert_eq(__gem_execbuf(fd, &execbuf), -2);
    }
}

varo_main
{
    varo_fixture {
        fd = drm_open_driver_master(DRIVER_I915);
        varo_require_gem(fd);
    }

    varo_subtest("basic")
        bo_release_check(fd, bo_alloc_check(fd, 4096));

    varo_subtest("many-handles-one-vma")
        test_many_handles();
}
