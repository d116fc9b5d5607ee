/* Core DRM requests every program meets, whatever the driver. */
#include "model.h"
#include "kms.h"

#include <drm.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace drm_model {

namespace {

/* The kernel's way of returning a string into a caller's buffer: copy at
 * most the caller's length, no terminator, and report the full length. */
template <class Len>
void copy_string(Request &r, const std::string &value, Len &user_len, uint64_t user_ptr)
{
    size_t n = value.size() < (size_t)user_len ? value.size() : (size_t)user_len;
    if (n && user_ptr)
        r.copy_out(user_ptr, value.data(), n);
    user_len = (Len)value.size();
}

int version(Request &r)
{
    auto &v = r.args<drm_version>();
    const DeviceDesc &d = *r.file.dev->desc;
    v.version_major = d.version_major;
    v.version_minor = d.version_minor;
    v.version_patchlevel = d.version_patch;
    copy_string(r, d.driver_name, v.name_len, (uint64_t)(uintptr_t)v.name);
    copy_string(r, d.driver_date, v.date_len, (uint64_t)(uintptr_t)v.date);
    copy_string(r, d.driver_desc, v.desc_len, (uint64_t)(uintptr_t)v.desc);
    return 0;
}

/* The bus id of the caller's master: empty until SET_VERSION set it. */
int get_unique(Request &r)
{
    auto &u = r.args<drm_unique>();
    static const std::string none;
    const std::string &unique = r.file.master_unique ? *r.file.master_unique : none;
    if (u.unique_len >= unique.size() && !unique.empty())
        r.copy_out((uint64_t)(uintptr_t)u.unique, unique.data(), unique.size());
    u.unique_len = unique.size();
    return 0;
}

int get_magic(Request &r)
{
    static uint32_t next_magic = 0x4d010000;
    auto &a = r.args<drm_auth>();
    if (!r.file.magic)
        r.file.magic = r.model.faults().magics_shared ? next_magic : next_magic++;
    a.magic = r.file.magic;
    return 0;
}

int auth_magic(Request &r)
{
    auto &a = r.args<drm_auth>();
    for (const auto &[key, f] : r.model.files())
        if (f->dev == r.file.dev && f->magic && f->magic == a.magic &&
            (!f->magic_taken || r.model.faults().auth_magic_twice)) {
            /* The file keeps its magic; it authenticates only once. */
            f->authenticated = true;
            f->magic_taken = true;
            return 0;
        }
    return EINVAL;
}

int set_version(Request &r)
{
    auto &sv = r.args<drm_set_version>();
    const DeviceDesc &d = *r.file.dev->desc;
    int err = 0;
    if (sv.drm_di_major != -1) {
        if (sv.drm_di_major != 1 || sv.drm_di_minor < 0 || sv.drm_di_minor > 4)
            err = EINVAL;
        else if (sv.drm_di_minor >= 1 && r.file.master_unique)
            /* Interface 1.1 ties the master to its bus: "pci:<slot>" on
             * PCI, the device's name on other buses. */
            *r.file.master_unique = d.bus == Bus::pci ? "pci:" + d.pci_slot : bus_id(d);
    }
    if (!err && sv.drm_dd_major != -1 &&
        (sv.drm_dd_major != d.version_major || sv.drm_dd_minor < 0 || sv.drm_dd_minor > d.version_minor))
        err = EINVAL;
    /* Whatever the outcome, the caller learns the versions there are. */
    sv.drm_di_major = 1;
    sv.drm_di_minor = 4;
    sv.drm_dd_major = d.version_major;
    sv.drm_dd_minor = d.version_minor;
    return err;
}

int get_client(Request &r)
{
    /* Only the caller's own file, as index 0: the list of clients is not
     * given away. */
    auto &c = r.args<drm_client>();
    if (c.idx != 0)
        return EINVAL;
    c.auth = r.file.authenticated;
    c.pid = (unsigned long)(r.proc ? r.proc->pid : r.file.pid);
    c.uid = 65534; /* overflowuid */
    c.magic = 0;
    c.iocs = 0;
    return 0;
}

int get_cap(Request &r)
{
    auto &c = r.args<drm_get_cap>();
    c.value = 0;
    wire::DeviceInfo di{};
    device_queries(*r.file.dev, di);
    for (uint32_t i = 0; i < di.ncaps; i++)
        if ((uint64_t)di.caps[i].key == c.capability) {
            c.value = (uint64_t)di.caps[i].value;
            return di.caps[i].err;
        }
    /* Without mode setting the kernel knows only the caps in the table. */
    if (!(r.file.dev->drv->features & FEAT_MODESET))
        return EOPNOTSUPP;
    r.model.unknown_query("cap", c.capability);
    return EINVAL;
}

int set_client_cap(Request &r)
{
    auto &c = r.args<drm_set_client_cap>();
    /* Every client cap is one of mode setting. */
    if (!(r.file.dev->drv->features & FEAT_MODESET))
        return EOPNOTSUPP;
    if (c.capability < 1 || c.capability > 6 || c.value > 1)
        return EINVAL;
    if (c.value)
        r.file.client_caps |= 1ull << c.capability;
    else
        r.file.client_caps &= ~(1ull << c.capability);
    return 0;
}

int set_master(Request &r)
{
    /* Root only, checked before anything else (REQ_ROOT). */
    Device &dev = *r.file.dev;
    if (dev.master == &r.file)
        return 0;
    if (dev.master && r.model.faults().slave_becomes_master)
        dev.master->master = false; /* taken over */
    else if (dev.master)
        return EINVAL;
    /* A file that was opened under another master makes a master of its own. */
    if (!r.file.made_master) {
        r.file.master_unique = std::make_shared<std::string>();
        r.file.made_master = true;
    }
    dev.master = &r.file;
    r.file.master = true;
    r.file.authenticated = true;
    return 0;
}

int drop_master(Request &r)
{
    Device &dev = *r.file.dev;
    if (dev.master != &r.file)
        return EINVAL;
    dev.master = nullptr;
    r.file.master = false;
    r.file.was_master = true;
    return 0;
}

int gem_close(Request &r)
{
    auto &c = r.args<drm_gem_close>();
    if (r.model.handle_remove(r.file, c.handle))
        return 0;
    return r.model.faults().gem_close_accepts_unknown ? 0 : EINVAL;
}

/* Dumb buffers: the core checks the figures, the driver makes the object.
 * A driver whose dumb buffers the model lacks counts them as unknown. */
bool has_dumb(Request &r)
{
    if (r.file.dev->drv->dumb_create)
        return true;
    r.model.unknown_request(r.request);
    return false;
}

int create_dumb(Request &r)
{
    auto &a = r.args<drm_mode_create_dumb>();
    if (!has_dumb(r))
        return EINVAL;
    if (!a.width || !a.height || !a.bpp)
        return EINVAL;
    /* The kernel's 32-bit size arithmetic must not overflow. */
    if (a.bpp > UINT32_MAX - 8)
        return EINVAL;
    uint32_t cpp = (a.bpp + 7) / 8;
    if (cpp > UINT32_MAX / a.width)
        return EINVAL;
    uint32_t stride = cpp * a.width;
    if (a.height > UINT32_MAX / stride)
        return EINVAL;
    a.handle = 0;
    a.pitch = 0;
    a.size = 0;
    return r.file.dev->drv->dumb_create(r, a);
}

int map_dumb(Request &r)
{
    auto &a = r.args<drm_mode_map_dumb>();
    if (!has_dumb(r))
        return EINVAL;
    Object *obj = r.model.handle_lookup(r.file, a.handle);
    if (!obj)
        return ENOENT;
    a.offset = r.model.object_mmap_offset(obj);
    return 0;
}

int destroy_dumb(Request &r)
{
    auto &a = r.args<drm_mode_destroy_dumb>();
    if (!has_dumb(r))
        return EINVAL;
    return r.model.handle_remove(r.file, a.handle) ? 0 : EINVAL;
}

/* A mode-setting request: refused without mode setting, as the kernel
 * does; answered by the display where the device has one and the model
 * knows the request (kms.cpp), else unknown. */
int mode_request(Request &r)
{
    if (!(r.file.dev->drv->features & FEAT_MODESET))
        return EOPNOTSUPP;
    if (r.file.dev->display)
        if (Handler h = kms_handler(r.request))
            return h(r);
    r.model.unknown_request(r.request);
    return EINVAL;
}

/* Requests the kernel accepts and ignores. */
int noop(Request &) { return 0; }

} // namespace

void device_queries(const Device &dev, wire::DeviceInfo &di)
{
    /* As drm_getcap: a few caps of every driver, the others only with mode
     * setting (EOPNOTSUPP without). */
    const DriverOps &drv = *dev.drv;
    const ModeConfig &mc = drv.mode_config;
    const bool kms = drv.features & FEAT_MODESET;
    const struct {
        int key;
        int64_t value;
        bool kms_only;
    } caps[] = {
        {DRM_CAP_TIMESTAMP_MONOTONIC, 1, false},
        {DRM_CAP_PRIME, drv.prime_caps, false},
        {DRM_CAP_SYNCOBJ, (drv.features & FEAT_SYNCOBJ) != 0, false},
        {DRM_CAP_SYNCOBJ_TIMELINE, (drv.features & FEAT_SYNCOBJ_TIMELINE) != 0, false},
        {DRM_CAP_DUMB_BUFFER, 1, true},
        {DRM_CAP_VBLANK_HIGH_CRTC, 1, true},
        {DRM_CAP_DUMB_PREFERRED_DEPTH, mc.preferred_depth, true},
        {DRM_CAP_DUMB_PREFER_SHADOW, mc.prefer_shadow, true},
        {DRM_CAP_ASYNC_PAGE_FLIP, mc.async_page_flip, true},
        {DRM_CAP_CURSOR_WIDTH, mc.cursor_width ? mc.cursor_width : 64, true},
        {DRM_CAP_CURSOR_HEIGHT, mc.cursor_height ? mc.cursor_height : 64, true},
        {DRM_CAP_ADDFB2_MODIFIERS, mc.fb_modifiers, true},
        {DRM_CAP_PAGE_FLIP_TARGET, 0, true},
        {DRM_CAP_CRTC_IN_VBLANK_EVENT, 1, true},
    };
    di.ncaps = 0;
    for (const auto &c : caps)
        di.caps[di.ncaps++] = c.kms_only && !kms ? wire::KeyValue{c.key, EOPNOTSUPP, 0}
                                                 : wire::KeyValue{c.key, 0, c.value};
    const DeviceDesc &d = *dev.desc;
    di.version[0] = d.version_major;
    di.version[1] = d.version_minor;
    di.version[2] = d.version_patch;
    snprintf(di.name, sizeof(di.name), "%s", d.driver_name.c_str());
    snprintf(di.date, sizeof(di.date), "%s", d.driver_date.c_str());
    snprintf(di.desc, sizeof(di.desc), "%s", d.driver_desc.c_str());
    di.nparams = 0;
    di.getparam_request = 0;
    if (drv.params)
        drv.params(dev, di);
}

void register_core(Model &m)
{
    m.add_core_request(DRM_IOCTL_VERSION, REQ_RENDER, version);
    m.add_core_request(DRM_IOCTL_GET_UNIQUE, 0, get_unique);
    m.add_core_request(DRM_IOCTL_GET_MAGIC, 0, get_magic);
    m.add_core_request(DRM_IOCTL_GET_CLIENT, 0, get_client);
    m.add_core_request(DRM_IOCTL_SET_VERSION, REQ_MASTER, set_version);
    m.add_core_request(DRM_IOCTL_AUTH_MAGIC, REQ_AUTH | REQ_MASTER, auth_magic);
    m.add_core_request(DRM_IOCTL_GET_CAP, REQ_RENDER, get_cap);
    m.add_core_request(DRM_IOCTL_SET_CLIENT_CAP, 0, set_client_cap);
    m.add_core_request(DRM_IOCTL_SET_MASTER, REQ_ROOT, set_master);
    m.add_core_request(DRM_IOCTL_DROP_MASTER, REQ_ROOT, drop_master);
    m.add_core_request(DRM_IOCTL_GEM_CLOSE, REQ_RENDER, gem_close);
    register_prime(m);
    register_names(m);
    register_syncobj(m);
    m.add_core_request(DRM_IOCTL_MODE_CREATE_DUMB, 0, create_dumb);
    m.add_core_request(DRM_IOCTL_MODE_MAP_DUMB, 0, map_dumb);
    m.add_core_request(DRM_IOCTL_MODE_DESTROY_DUMB, 0, destroy_dumb);
    m.add_core_request(DRM_IOCTL_MODESET_CTL, 0, noop);
    m.add_core_request(DRM_IOCTL_MODE_ATTACHMODE, REQ_MASTER, noop);
    m.add_core_request(DRM_IOCTL_MODE_DETACHMODE, REQ_MASTER, noop);
    /* The mode-setting requests, with the kernel's flags. */
    const std::pair<uint64_t, uint32_t> modeset[] = {
        {DRM_IOCTL_WAIT_VBLANK, 0},
        {DRM_IOCTL_CRTC_GET_SEQUENCE, 0},
        {DRM_IOCTL_CRTC_QUEUE_SEQUENCE, 0},
        {DRM_IOCTL_MODE_GETRESOURCES, 0},
        {DRM_IOCTL_MODE_GETCRTC, 0},
        {DRM_IOCTL_MODE_SETCRTC, REQ_MASTER},
        {DRM_IOCTL_MODE_CURSOR, REQ_MASTER},
        {DRM_IOCTL_MODE_GETGAMMA, 0},
        {DRM_IOCTL_MODE_SETGAMMA, REQ_MASTER},
        {DRM_IOCTL_MODE_GETENCODER, 0},
        {DRM_IOCTL_MODE_GETCONNECTOR, 0},
        {DRM_IOCTL_MODE_GETPROPERTY, 0},
        {DRM_IOCTL_MODE_SETPROPERTY, REQ_MASTER},
        {DRM_IOCTL_MODE_GETPROPBLOB, 0},
        {DRM_IOCTL_MODE_GETFB, 0},
        {DRM_IOCTL_MODE_ADDFB, 0},
        {DRM_IOCTL_MODE_RMFB, 0},
        {DRM_IOCTL_MODE_PAGE_FLIP, REQ_MASTER},
        {DRM_IOCTL_MODE_DIRTYFB, REQ_MASTER},
        {DRM_IOCTL_MODE_GETPLANERESOURCES, 0},
        {DRM_IOCTL_MODE_GETPLANE, 0},
        {DRM_IOCTL_MODE_SETPLANE, REQ_MASTER},
        {DRM_IOCTL_MODE_ADDFB2, 0},
        {DRM_IOCTL_MODE_OBJ_GETPROPERTIES, 0},
        {DRM_IOCTL_MODE_OBJ_SETPROPERTY, REQ_MASTER},
        {DRM_IOCTL_MODE_CURSOR2, REQ_MASTER},
        {DRM_IOCTL_MODE_ATOMIC, REQ_MASTER},
        {DRM_IOCTL_MODE_CREATEPROPBLOB, 0},
        {DRM_IOCTL_MODE_DESTROYPROPBLOB, 0},
        {DRM_IOCTL_MODE_CREATE_LEASE, REQ_MASTER},
        {DRM_IOCTL_MODE_LIST_LESSEES, REQ_MASTER},
        {DRM_IOCTL_MODE_GET_LEASE, REQ_MASTER},
        {DRM_IOCTL_MODE_REVOKE_LEASE, REQ_MASTER},
    };
    for (const auto &[request, flags] : modeset)
        m.add_core_request(request, flags, mode_request);
}

} // namespace drm_model
