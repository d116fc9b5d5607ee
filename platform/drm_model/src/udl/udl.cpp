/* udl, DisplayLink USB display adapters: a mode-setting driver on a USB
 * interface, without a render node. Only its identity and capabilities
 * are modelled so far; its requests count as unknown. */
#include "model.h"

#include <drm.h>

namespace drm_model {

const DriverOps &udl_driver()
{
    static const DriverOps ops = {
        .driver = Driver::udl,
        .name = "udl",
        .features = FEAT_GEM | FEAT_MODESET,
        .prime_caps = DRM_PRIME_CAP_IMPORT | DRM_PRIME_CAP_EXPORT,
        .mode_config = {.preferred_depth = 24},
    };
    return ops;
}

} // namespace drm_model
