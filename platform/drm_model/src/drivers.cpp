#include "driver.h"

#include <cstdlib>

namespace drm_model {

const DriverOps &driver_ops(Driver d)
{
    switch (d) {
    case Driver::i915:
        return i915_driver();
    case Driver::vgem:
        return vgem_driver();
    case Driver::udl:
        return udl_driver();
    case Driver::vc4:
    case Driver::amdgpu:
        break;
    }
    /* A machine names a driver the model does not have. */
    abort();
}

} // namespace drm_model
