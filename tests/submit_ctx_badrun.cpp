// Submission under a context that was never created: on every engine of
// the device, an execbuffer naming context 1 on a descriptor that has made
// no context at all must be refused with ENOENT.
//
// The execution object is all zero (handle 0, no relocations): the context
// is looked up before anything else of the request, so the answer is the
// context's refusal and no batch ever runs. Engines the device lacks skip
// their subtest.
//
// Subtests: one per entry of the engine table, named after the engine
// ("default", "render", "bsd", "bsd1", "bsd2", "blt", "vebox").
#include "varo.h"

#include <drm_abi/i915.h>
#include <errno.h>
#include <string.h>

varo_test_description("Test that context cannot be submitted to any ring");

/* The render node; -1 until the start fixture opened it. */
static int fd = -1;
/* The engine of the running subtest; file-scope so that a skip or failure
 * returning through the subtest's jump leaves it intact. */
static const struct mirel_execution_engine *e;

/* One all-zero execution object on the selected engine, in context 1:
 * 0 or -errno. */
static int exec(int fd, unsigned ring)
{
    struct drm_i915_gem_exec_object2 obj;
    struct drm_i915_gem_execbuffer2 execbuf;

    memset(&obj, 0, sizeof(obj));
    memset(&execbuf, 0, sizeof(execbuf));
    execbuf.buffers_ptr = (uint64_t)(uintptr_t)&obj;
    execbuf.buffer_count = 1;
    execbuf.flags = ring;
    i915_execbuffer2_set_context_id(execbuf, 1);

    return __gem_execbuf(fd, &execbuf);
}

/* No context is ever created here, so id 1 names nothing. */
varo_main
{
    varo_skip_on_simulation();

    varo_fixture
        fd = drm_open_driver_render(DRIVER_I915);

    for (e = mirel_execution_engines; e->name; e++) {
        varo_subtest_f("%s", e->name) {
            gem_require_ring(fd, e->exec_id | e->flags);

            /* Looked up before the object list: refused with ENOENT,
             * whatever the engine. */
            varo_assert_eq(exec(fd, e->exec_id | e->flags), -2);
        }
    }
}
