// Invalid context destruction: a context destroyed twice, an id that was
// never created and the default context are all refused with ENOENT; a
// destroy request whose pad field is not zero is refused with EINVAL, and
// the context it named survives it.
//
// Each case is one request on a render node; the kernel's answer is the
// whole check. The start fixture makes sure that a context can be created
// and destroyed at all, so that every refusal below is a refusal and not
// a missing feature.
//
// Subtests:
//   double-destroy       destroy a context, then destroy its id again
//   invalid-ctx          destroy id 2 on a descriptor that made only one
//                        context and destroyed it
//   invalid-default-ctx  destroy the default context 0
//   invalid-pad          destroy a live context with pad = 1 (EINVAL),
//                        then destroy it properly
#include "varo.h"

#include <drm_abi/i915.h>
#include <errno.h>
#include <string.h>
#include <unistd.h>
#include <xf86drm.h>

varo_test_description("Negative test cases for destroy contexts.");

/* The render node, open from the start fixture to the end fixture. */
static int fd = -1;

/*
 * __gem_context_destroy() answers 0 or -errno and never fails the test by
 * itself: the assertions below compare that answer with the refusal the
 * kernel owes. gem_context_create() and gem_context_destroy() fail the
 * subtest on any error, so a setup step that goes wrong is not mistaken
 * for the refusal under test.
 *
 * Contexts are numbered per descriptor; after the fixture the descriptor
 * has made exactly one (id 1) and destroyed it again, so id 2 has never
 * named anything here.
 */

varo_main
{
    uint32_t ctx_id;

    varo_fixture {
        fd = drm_open_driver_render(DRIVER_I915);
        gem_require_contexts(fd);
        ctx_id = gem_context_create(fd);
        /* Make sure a proper destroy works first. */
        gem_context_destroy(fd, ctx_id);
    }

    varo_subtest("double-destroy") {
        ctx_id = gem_context_create(fd);
        gem_context_destroy(fd, ctx_id);
        /* The id names nothing any more. */
        varo_assert(__gem_context_destroy(fd, ctx_id) == -ENOENT);
    }

    varo_subtest("invalid-ctx")
        varo_assert(__gem_context_destroy(fd, 2) == -ENOENT);

    varo_subtest("invalid-default-ctx")
        varo_assert(__gem_context_destroy(fd, 0) == -ENOENT);

    varo_subtest("invalid-pad") {
        struct drm_i915_gem_context_destroy destroy;

        ctx_id = gem_context_create(fd);

        memset(&destroy, 0, sizeof(destroy));
        destroy.ctx_id = ctx_id;
        destroy.pad = 1;

        /* Refused before the id is looked at: the context survives. */
        varo_assert(drmIoctl(fd, DRM_IOCTL_I915_GEM_CONTEXT_DESTROY, &destroy) < 0 && errno == EINVAL);
        gem_context_destroy(fd, ctx_id);
    }

    varo_fixture
        close(fd);
}
