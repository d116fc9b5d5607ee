/* Global names of GEM objects: GEM_FLINK gives an object a device-wide
 * name, GEM_OPEN turns a name into a handle of the caller's file. As in
 * the kernel, a name is the lowest free one from 1, an object keeps the
 * name it got first, and the name goes with the object's last handle. */
#include "model.h"

#include <drm.h>

#include <cerrno>
#include <vector>

namespace drm_model {

namespace {

uint32_t name_alloc(Device &dev, Object *obj)
{
    uint32_t name;
    if (!dev.free_names.empty()) {
        name = *dev.free_names.begin();
        dev.free_names.erase(dev.free_names.begin());
    } else {
        name = dev.names.empty() ? 1 : dev.names.rbegin()->first + 1;
    }
    dev.names[name] = obj;
    return name;
}

int gem_flink(Request &r)
{
    auto &a = r.args<drm_gem_flink>();
    Object *obj = r.model.handle_lookup(r.file, a.handle);
    if (!obj)
        return ENOENT;
    Device &dev = *obj->dev;
    /* The fault: one more name each time (the earlier ones stay). */
    if (r.model.faults().flink_names_anew)
        obj->name = 0;
    if (!obj->name) {
        obj->name = name_alloc(dev, obj);
        obj->named_by = r.file.key;
        /* The fault: the name takes a reference that no close gives back. */
        if (r.model.faults().flink_holds_reference)
            obj->handle_refs++;
    }
    a.name = obj->name;
    return 0;
}

int gem_open(Request &r)
{
    auto &a = r.args<drm_gem_open>();
    auto it = r.file.dev->names.find(a.name);
    if (it == r.file.dev->names.end())
        return ENOENT;
    Object *obj = it->second;
    a.handle = r.model.handle_install(r.file, obj);
    if (r.model.faults().gem_open_skips_handle) {
        /* The lowest free handle passed over: taken, then given back. */
        uint32_t skipped = a.handle;
        a.handle = r.model.handle_install(r.file, obj);
        r.model.handle_remove(r.file, skipped);
    }
    a.size = obj->size;
    return 0;
}

} // namespace

void Model::name_release(Object &obj)
{
    Device &dev = *obj.dev;
    dev.names.erase(obj.name);
    dev.free_names.insert(obj.name);
    /* Under the fault flink-names-anew the object has earlier names too. */
    if (faults_.flink_names_anew) {
        for (auto it = dev.names.begin(); it != dev.names.end();) {
            if (it->second == &obj) {
                dev.free_names.insert(it->first);
                it = dev.names.erase(it);
            } else {
                ++it;
            }
        }
    }
    /* Keep the free set below the last name in use. */
    uint32_t end = dev.names.empty() ? 0 : dev.names.rbegin()->first;
    dev.free_names.erase(dev.free_names.upper_bound(end), dev.free_names.end());
    obj.name = 0;
}

void Model::names_file_gone(DrmFile &f)
{
    /* The fault: names made through the file go with it. */
    if (!faults_.flink_name_dies_with_file)
        return;
    std::vector<Object *> named;
    for (const auto &[name, obj] : f.dev->names)
        if (obj->named_by == f.key)
            named.push_back(obj);
    for (Object *obj : named)
        if (obj->name)
            name_release(*obj);
}

void register_names(Model &m)
{
    m.add_core_request(DRM_IOCTL_GEM_FLINK, REQ_AUTH, gem_flink);
    m.add_core_request(DRM_IOCTL_GEM_OPEN, REQ_AUTH, gem_open);
}

} // namespace drm_model
