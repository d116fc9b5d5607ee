/* vgem, the virtual GEM driver: objects without a GPU or a display, made
 * as dumb buffers and mapped through the descriptor. No mode setting. */
#include "model.h"

#include <drm.h>

#include <cerrno>

namespace drm_model {

namespace {

constexpr uint64_t kPage = 4096;

int dumb_create(Request &r, drm_mode_create_dumb &a)
{
    /* The core has checked the figures; vgem's pitch has no alignment. */
    uint64_t pitch = (uint64_t)a.width * ((a.bpp + 7) / 8);
    uint64_t size = a.height * pitch;
    if (size == 0)
        return EINVAL;
    int err = r.model.file_table_full(r);
    Object *obj = err ? nullptr : r.model.object_create(*r.file.dev, (size + kPage - 1) & ~(kPage - 1), err);
    if (!obj)
        return err;
    a.handle = r.model.handle_install(r.file, obj);
    a.size = obj->size;
    a.pitch = (uint32_t)pitch;
    return 0;
}

} // namespace

/* Its fences (fences.cpp). */
void register_vgem_fences(Model &m);
bool vgem_object_busy(Model &m, Object &obj, bool writes_only);
bool vgem_object_wait(Model &m, Object &obj, bool writes_only, std::chrono::steady_clock::time_point deadline);
void vgem_object_free(Object &obj);
void vgem_file_release(Model &m, DrmFile &f);

const DriverOps &vgem_driver()
{
    static const DriverOps ops = {
        .driver = Driver::vgem,
        .name = "vgem",
        .features = FEAT_GEM | FEAT_RENDER,
        .prime_caps = DRM_PRIME_CAP_IMPORT | DRM_PRIME_CAP_EXPORT,
        .register_requests = register_vgem_fences,
        .object_free = vgem_object_free,
        .dumb_create = dumb_create,
        .file_release = vgem_file_release,
        .object_busy = vgem_object_busy,
        .object_wait = vgem_object_wait,
    };
    return ops;
}

} // namespace drm_model
