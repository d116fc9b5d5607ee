/* i915 context parameters. Only the default context (id 0) exists until
 * context creation is modelled; its answers follow Linux 5.4. */
#include "i915.h"

#include <drm_abi/i915.h>

#include <cerrno>

namespace drm_model {

namespace {

constexpr uint64_t kContextParamBanPeriod = 0x1;
constexpr uint64_t kContextParamNoZeromap = 0x2;
constexpr uint64_t kContextParamGttSize = 0x3;
constexpr uint64_t kContextParamNoErrorCapture = 0x4;
constexpr uint64_t kContextParamBannable = 0x5;
constexpr uint64_t kContextParamPriority = 0x6;
constexpr uint64_t kContextParamRecoverable = 0x8;

/* The address space a context submits into: its own with full PPGTT
 * (48 bits, four levels, from generation 8 on; 2 GiB before), the global
 * GTT with aliasing PPGTT or none. */
uint64_t context_vm_size(const I915Desc &d)
{
    if (d.ppgtt >= 2)
        return d.gen >= 8 ? 1ull << 48 : 1ull << 31;
    return d.aperture_global;
}

int context_getparam(Request &r)
{
    auto &p = r.args<drm_i915_gem_context_param>();
    if (p.ctx_id != 0)
        return ENOENT;
    uint64_t value;
    switch (p.param) {
    case kContextParamBanPeriod: return EINVAL; /* gone since 4.x */
    case kContextParamNoZeromap: value = 0; break;
    case kContextParamGttSize: value = context_vm_size(i915_desc(*r.file.dev)); break;
    case kContextParamNoErrorCapture: value = 0; break;
    case kContextParamBannable: value = 1; break;
    case kContextParamPriority: value = 0; break;
    case kContextParamRecoverable: value = 1; break;
    default:
        /* SSEU, VM, ENGINES and the unknown ones. */
        r.model.unknown_query("context_param", p.param);
        return EINVAL;
    }
    p.size = 0;
    p.value = value;
    return 0;
}

} // namespace

void register_i915_context(Model &m)
{
    m.add_request(Driver::i915, DRM_IOCTL_I915_GEM_CONTEXT_GETPARAM, REQ_RENDER, context_getparam);
}

} // namespace drm_model
