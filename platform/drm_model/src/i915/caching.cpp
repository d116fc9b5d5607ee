/* i915 caching modes of objects: GEM_SET_CACHING and GEM_GET_CACHING.
 * The mode is what the CPU and GPU views of the pages would be on the
 * hardware (snooped or not); the model's memory is coherent either way, so
 * the mode is kept and reported, and changes nothing else. */
#include "i915.h"

#include <drm_abi/i915.h>

#include <cerrno>

namespace drm_model {

namespace {

int set_caching(Request &r)
{
    auto &c = r.args<drm_i915_gem_caching>();
    const I915Desc &d = i915_desc(*r.file.dev);
    uint32_t level;
    switch (c.caching) {
    case I915_CACHING_NONE:
        level = I915_CACHING_NONE;
        break;
    case I915_CACHING_CACHED:
        /* Cached needs the LLC or snooping (gen 6 on). */
        if (!d.has_llc && d.gen < 6)
            return ENODEV;
        level = I915_CACHING_CACHED;
        break;
    case I915_CACHING_DISPLAY:
        /* Write-through only where the device has it (none here). */
        level = I915_CACHING_NONE;
        break;
    default:
        return EINVAL;
    }
    Object *obj = r.model.handle_lookup(r.file, c.handle);
    if (!obj)
        return ENOENT;
    if (i915_object(*obj).caching == level)
        return 0;
    /* A change waits until the GPU is done with the object. */
    i915_wait_gpu(r, c.handle, false);
    obj = r.model.handle_lookup(r.file, c.handle);
    if (!obj)
        return ENOENT;
    /* With the fault the CPU's cache is not written back when the object
     * stops being snooped: what the CPU wrote through it never reaches
     * memory, which keeps what it held before (here: nothing). */
    if (r.model.faults().caching_change_skips_flush && i915_object(*obj).caching == I915_CACHING_CACHED &&
        level == I915_CACHING_NONE)
        r.model.memory().discard(obj->pool, obj->pool_off, obj->size);
    i915_object(*obj).caching = level;
    return 0;
}

int get_caching(Request &r)
{
    auto &c = r.args<drm_i915_gem_caching>();
    Object *obj = r.model.handle_lookup(r.file, c.handle);
    if (!obj)
        return ENOENT;
    c.caching = i915_object(*obj).caching;
    return 0;
}

} // namespace

uint32_t i915_default_caching(const Device &dev)
{
    return i915_desc(dev).has_llc ? I915_CACHING_CACHED : I915_CACHING_NONE;
}

void register_i915_caching(Model &m)
{
    m.add_request(Driver::i915, DRM_IOCTL_I915_GEM_SET_CACHING, REQ_RENDER, set_caching);
    m.add_request(Driver::i915, DRM_IOCTL_I915_GEM_GET_CACHING, REQ_RENDER, get_caching);
}

} // namespace drm_model
