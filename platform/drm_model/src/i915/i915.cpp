/* The i915 driver: its requests, parameters and object hooks. */
#include "i915.h"
#include "i915/fences.h"
#include "kms.h"
#include "views.h"

#include <drm_abi/i915.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace drm_model {

namespace {

constexpr uint64_t kPage = 4096;

bool range_ok(uint64_t offset, uint64_t size, uint64_t limit)
{
    return offset <= limit && size <= limit - offset;
}

/* access_ok(): the range lies in the user part of the address space. */
bool user_range_ok(uint64_t addr, uint64_t size)
{
    constexpr uint64_t user_top = (1ull << 47) - kPage;
    return range_ok(addr, size, user_top);
}

int getparam(Request &r)
{
    auto &gp = r.args<drm_i915_getparam>();
    /* Depends on who asks, so it is not in the table clients keep. */
    if (gp.param == I915_PARAM_HAS_SECURE_BATCHES) {
        int value = r.caller_is_admin();
        r.copy_out((uint64_t)(uintptr_t)gp.value, &value, sizeof(value));
        return 0;
    }
    wire::DeviceInfo di{};
    i915_params(*r.file.dev, di);
    if (r.model.faults().fences_none_available)
        hide_fences(di);
    for (uint32_t i = 0; i < di.nparams; i++) {
        if (di.params[i].key != gp.param)
            continue;
        if (di.params[i].err)
            return di.params[i].err;
        int value = (int)di.params[i].value;
        r.copy_out((uint64_t)(uintptr_t)gp.value, &value, sizeof(value));
        return 0;
    }
    r.model.unknown_query("getparam", (uint64_t)(int64_t)gp.param);
    return EINVAL;
}

int gem_create(Request &r)
{
    auto &c = r.args<drm_i915_gem_create>();
    /* Rounded up to pages; a size that wraps to 0 is as good as 0. */
    uint64_t size = (c.size + kPage - 1) & ~(kPage - 1);
    if (size == 0)
        return EINVAL;
    /* Page counts are kept in a signed int. */
    if (size / kPage > (uint64_t)INT_MAX)
        return E2BIG;
    int err = r.model.file_table_full(r);
    Object *obj = err ? nullptr : r.model.object_create(*r.file.dev, size, err);
    if (!obj)
        return err;
    c.handle = r.model.handle_install(r.file, obj);
    c.size = size;
    return 0;
}

/* The fault cpu-mmap-holds-no-reference: the mapping just made does not
 * keep the object alive, so the last GEM_CLOSE frees (and punches out) its
 * pages under the mapping. */
void drop_map_reference(Request &r, Object *obj)
{
    obj->map_refs--;
    if (r.proc) {
        auto m = r.proc->maps.find(obj->id);
        if (m != r.proc->maps.end() && --m->second == 0)
            r.proc->maps.erase(m);
    }
}

int gem_mmap(Request &r)
{
    auto &m = r.args<drm_i915_gem_mmap>();
    if (m.flags & ~(uint64_t)I915_MMAP_WC)
        return EINVAL;
    Object *obj = r.model.handle_lookup(r.file, m.handle);
    if (!obj)
        return ENOENT;
    if (m.size == 0 || (m.offset & (kPage - 1)) || !range_ok(m.offset, m.size, obj->size))
        return EINVAL;
    if (r.model.faults().cpu_mmap_refuses_large && m.size > i915_desc(*r.file.dev).aperture_mappable)
        return ENOMEM;
    r.model.map_object(r, obj, m.offset, m.size, offsetof(drm_i915_gem_mmap, addr_ptr),
                       PROT_READ | PROT_WRITE);
    if (r.model.faults().cpu_mmap_holds_no_reference)
        drop_map_reference(r, obj);
    return 0;
}

int gem_mmap_gtt(Request &r)
{
    auto &m = r.args<drm_i915_gem_mmap_gtt>();
    Object *obj = r.model.handle_lookup(r.file, m.handle);
    if (!obj)
        return ENOENT;
    m.offset = r.model.object_mmap_offset(obj);
    return 0;
}

/* pread and pwrite: the caller's process moves the bytes itself between its
 * buffer and the object's memory. */
template <class T> int gem_rw(Request &r, wire::ActionKind kind)
{
    auto &a = r.args<T>();
    /* Nothing to move succeeds before the handle or range is looked at. */
    if (a.size == 0)
        return 0;
    if (!user_range_ok(a.data_ptr, a.size))
        return EFAULT;
    i915_wait_gpu(r, a.handle, kind == wire::ACT_POOL_READ);
    Object *obj = r.model.handle_lookup(r.file, a.handle);
    if (!obj)
        return ENOENT;
    if (!range_ok(a.offset, a.size, obj->size)) {
        /* The faults: a range past the end is cut to it instead. */
        const Faults &f = r.model.faults();
        bool clamps = kind == wire::ACT_POOL_READ ? f.pread_clamps_range : f.pwrite_clamps_range;
        if (!clamps || a.offset >= obj->size)
            return EINVAL;
        a.size = obj->size - a.offset;
    }
    /* pread takes the pages; pwrite writes through to them, but only
     * into an object that is needed. */
    bool writes = kind == wire::ACT_POOL_WRITE;
    int err = writes ? (obj->madv == kMadvWillneed ? 0 : EFAULT) : object_pin_pages(r.model, obj);
    if (err)
        return err;
    view_sync_pages(r.model, obj, writes);
    wire::Action act{};
    act.kind = kind;
    act.pool = obj->pool;
    act.pool_off = obj->pool_off + a.offset;
    act.len = a.size;
    act.addr = a.data_ptr;
    if (writes && obj->tiling != I915_TILING_NONE && r.model.faults().pwrite_not_inverse_of_pread) {
        /* The fault: each 64 KiB of the range lands in the other half of
         * its 128 KiB. */
        constexpr uint64_t half = 64 * 1024;
        for (uint64_t at = a.offset; at < a.offset + a.size;) {
            uint64_t n = std::min(a.offset + a.size - at, half - at % half);
            act.pool_off = obj->pool_off + (at ^ half);
            act.len = n;
            act.addr = a.data_ptr + (at - a.offset);
            if (act.pool_off + n <= obj->pool_off + obj->size)
                r.actions.push_back(act);
            at += n;
        }
    } else {
        r.actions.push_back(act);
    }
    if (kind == wire::ACT_POOL_WRITE) {
        i915_object(*obj).read_domains = I915_GEM_DOMAIN_CPU;
        i915_object(*obj).write_domain = I915_GEM_DOMAIN_CPU;
    }
    return 0;
}

int gem_set_domain(Request &r)
{
    auto &d = r.args<drm_i915_gem_set_domain>();
    constexpr uint32_t gpu_domains = I915_GEM_DOMAIN_RENDER | I915_GEM_DOMAIN_SAMPLER |
                                     I915_GEM_DOMAIN_COMMAND | I915_GEM_DOMAIN_INSTRUCTION |
                                     I915_GEM_DOMAIN_VERTEX;
    if ((d.read_domains | d.write_domain) & gpu_domains)
        return EINVAL;
    if (d.write_domain && d.read_domains != d.write_domain)
        return EINVAL;
    /* No domain asked for: done, before the handle is looked up. */
    if (!d.read_domains)
        return 0;
    i915_wait_gpu(r, d.handle, d.write_domain == 0);
    Object *obj = r.model.handle_lookup(r.file, d.handle);
    if (!obj)
        return ENOENT;
    I915Object &io = i915_object(*obj);
    /* Outside the write domain asked for, the driver takes the pages. */
    if (io.write_domain != d.read_domains) {
        int err = object_pin_pages(r.model, obj);
        if (err)
            return err;
    }
    /* A tiled object's view and its pages catch up (GTT writes are in
     * memory at once on the hardware, with or without a domain change). */
    if (d.read_domains & I915_GEM_DOMAIN_GTT) {
        view_sync_gtt(r.model, obj);
        if (obj->view && obj->view->mapped)
            fence_get(r.model, obj, false);
    } else
        view_sync_pages(r.model, obj, d.write_domain != 0);
    if (d.write_domain) {
        io.read_domains = d.read_domains;
        io.write_domain = d.write_domain;
    } else {
        io.read_domains |= d.read_domains;
    }
    return 0;
}

int gem_sw_finish(Request &r)
{
    auto &f = r.args<drm_i915_gem_sw_finish>();
    return r.model.handle_lookup(r.file, f.handle) ? 0 : ENOENT;
}

/* A GTT fault reads what the GPU wrote: the mapping (the model's pages
 * are mapped whole, without faults) waits for the object's writer first. */
int gtt_mmap(Request &r, Object &obj)
{
    if (i915_object_busy(r.model, obj, true))
        i915_object_wait(r.model, obj, true, std::chrono::steady_clock::time_point::max());
    return i915_fence_mmap(r, obj);
}

int gem_get_aperture(Request &r)
{
    auto &a = r.args<drm_i915_gem_get_aperture>();
    a.aper_size = i915_desc(*r.file.dev).aperture_global;
    a.aper_available_size = a.aper_size;
    return 0;
}

} // namespace

void i915_params(const Device &dev, wire::DeviceInfo &di)
{
    const DeviceDesc &pci = *dev.desc;
    const I915Desc &d = i915_desc(dev);
    auto has_engine = [&](const char *name) {
        for (const EngineDesc &e : d.engines)
            if (e.name == name)
                return 1;
        return 0;
    };
    const int gen = d.gen;
    const struct {
        int key;
        int64_t value;
    } params[] = {
        /* The user-mode driver's parameters are refused (ENODEV below). */
        {I915_PARAM_IRQ_ACTIVE, 0},
        {I915_PARAM_ALLOW_BATCHBUFFER, 0},
        {I915_PARAM_LAST_DISPATCH, 0},
        {I915_PARAM_CHIPSET_ID, pci.pci_device},
        {I915_PARAM_HAS_GEM, 1},
        {I915_PARAM_NUM_FENCES_AVAIL, d.num_fences},
        {I915_PARAM_HAS_OVERLAY, 0},
        {I915_PARAM_HAS_PAGEFLIPPING, 1},
        {I915_PARAM_HAS_EXECBUF2, 1},
        {I915_PARAM_HAS_BSD, has_engine("bsd")},
        {I915_PARAM_HAS_BLT, has_engine("blt")},
        {I915_PARAM_HAS_RELAXED_FENCING, 1},
        {I915_PARAM_HAS_COHERENT_RINGS, 1},
        {I915_PARAM_HAS_EXEC_CONSTANTS, 1},
        {I915_PARAM_HAS_RELAXED_DELTA, 1},
        {I915_PARAM_HAS_GEN7_SOL_RESET, gen >= 7},
        {I915_PARAM_HAS_LLC, d.has_llc},
        {I915_PARAM_HAS_ALIASING_PPGTT, d.ppgtt},
        {I915_PARAM_HAS_WAIT_TIMEOUT, 1},
        {I915_PARAM_HAS_SEMAPHORES, 0},
        {I915_PARAM_HAS_PRIME_VMAP_FLUSH, 1},
        {I915_PARAM_HAS_VEBOX, has_engine("vebox")},
        {I915_PARAM_HAS_PINNED_BATCHES, 1},
        {I915_PARAM_HAS_EXEC_NO_RELOC, 1},
        {I915_PARAM_HAS_EXEC_HANDLE_LUT, 1},
        {I915_PARAM_HAS_WT, 0},
        /* 0 where no engine parses commands: gen 7, and gen 9's copy engine do. */
        {I915_PARAM_CMD_PARSER_VERSION, gen == 7 || gen == 9 ? 10 : 0},
        {I915_PARAM_HAS_COHERENT_PHYS_GTT, 1},
        {I915_PARAM_MMAP_VERSION, 1},
        {I915_PARAM_HAS_BSD2, has_engine("bsd2")},
        {I915_PARAM_REVISION, pci.pci_revision},
        {I915_PARAM_SUBSLICE_TOTAL, d.subslices},
        {I915_PARAM_EU_TOTAL, d.eus},
        {I915_PARAM_HAS_GPU_RESET, gen >= 8 ? 2 : 1}, /* 2: engines reset alone */
        {I915_PARAM_HAS_RESOURCE_STREAMER, 0},
        {I915_PARAM_HAS_EXEC_SOFTPIN, gen >= 8},
        {I915_PARAM_HAS_POOLED_EU, 0},
        {I915_PARAM_MIN_EU_IN_POOL, 0},
        {I915_PARAM_MMAP_GTT_VERSION, 3},
        {I915_PARAM_HAS_SCHEDULER, 0},
        {I915_PARAM_HAS_EXEC_ASYNC, 1},
        {I915_PARAM_HAS_EXEC_FENCE, 1},
        {I915_PARAM_HAS_EXEC_CAPTURE, 1},
        {I915_PARAM_SLICE_MASK, gen >= 8 ? 1 : 0},
        {I915_PARAM_SUBSLICE_MASK, gen >= 8 ? 7 : 0},
        {I915_PARAM_HAS_EXEC_BATCH_FIRST, 1},
        {I915_PARAM_HAS_EXEC_FENCE_ARRAY, 1},
    };
    di.nparams = 0;
    for (const auto &p : params) {
        wire::KeyValue kv{p.key, 0, p.value};
        /* Topology and masks the device does not report fail with ENODEV. */
        bool topology = p.key == I915_PARAM_SUBSLICE_TOTAL || p.key == I915_PARAM_EU_TOTAL ||
                        p.key == I915_PARAM_SLICE_MASK || p.key == I915_PARAM_SUBSLICE_MASK;
        bool user_mode = p.key == I915_PARAM_IRQ_ACTIVE || p.key == I915_PARAM_ALLOW_BATCHBUFFER ||
                         p.key == I915_PARAM_LAST_DISPATCH;
        const bool totals = p.key == I915_PARAM_SUBSLICE_TOTAL || p.key == I915_PARAM_EU_TOTAL;
        if (totals && dev.faults && dev.faults->topology_zero)
            kv.value = 0;
        else if ((topology && p.value == 0) || user_mode || (totals && dev.faults && dev.faults->topology_enodev))
            kv.err = ENODEV;
        di.params[di.nparams++] = kv;
    }
    di.getparam_request = DRM_IOCTL_I915_GETPARAM;
}

namespace {

void device_init(Device &dev)
{
    dev.part = std::make_unique<I915Device>();
    if (const auto &disp = i915_desc(dev).display) {
        display_create(dev, *disp);
        /* The display pins what it scans out uncached, as 5.4's
         * pin_to_display_plane does (write-through only where the device
         * has it: none here); a fault leaves it as it was. */
        kms_set_scanout_pin(*display_of(dev), [](Model &m, Object &obj) {
            if (!m.faults().scanout_keeps_caching)
                i915_object(obj).caching = I915_CACHING_NONE;
        });
    }
}

void object_init(Object &obj)
{
    auto part = std::make_unique<I915Object>();
    part->caching = i915_default_caching(*obj.dev);
    obj.part = std::move(part);
}

void register_i915(Model &m)
{
    const Driver i915 = Driver::i915;
    const uint32_t gem = REQ_RENDER;
    m.add_request(i915, DRM_IOCTL_I915_GETPARAM, gem, getparam);
    m.add_request(i915, DRM_IOCTL_I915_GEM_CREATE, gem, gem_create);
    m.add_request(i915, DRM_IOCTL_I915_GEM_MMAP, gem, gem_mmap);
    m.add_request(i915, DRM_IOCTL_I915_GEM_MMAP_GTT, gem, gem_mmap_gtt);
    m.add_request(i915, DRM_IOCTL_I915_GEM_PREAD, gem,
                  [](Request &r) { return gem_rw<drm_i915_gem_pread>(r, wire::ACT_POOL_READ); });
    m.add_request(i915, DRM_IOCTL_I915_GEM_PWRITE, gem,
                  [](Request &r) { return gem_rw<drm_i915_gem_pwrite>(r, wire::ACT_POOL_WRITE); });
    m.add_request(i915, DRM_IOCTL_I915_GEM_SET_DOMAIN, gem, gem_set_domain);
    m.add_request(i915, DRM_IOCTL_I915_GEM_SW_FINISH, gem, gem_sw_finish);
    m.add_request(i915, DRM_IOCTL_I915_GEM_GET_APERTURE, gem, gem_get_aperture);
    register_i915_views(m);
    register_i915_context(m);
    register_i915_registers(m);
    register_i915_execbuf(m);
    register_i915_caching(m);
}

} // namespace

const DriverOps &i915_driver()
{
    static const DriverOps ops = {
        .driver = Driver::i915,
        .name = "i915",
        .features = FEAT_GEM | FEAT_MODESET | FEAT_RENDER | FEAT_SYNCOBJ,
        .prime_caps = DRM_PRIME_CAP_IMPORT | DRM_PRIME_CAP_EXPORT,
        .mode_config = {.preferred_depth = 24,
                        .prefer_shadow = true,
                        .cursor_width = 256,
                        .cursor_height = 256,
                        .fb_modifiers = true},
        .register_requests = register_i915,
        .params = i915_params,
        .build_files = i915_files,
        .device_init = device_init,
        .object_init = object_init,
        .object_free = i915_object_free,
        .object_mmap = gtt_mmap,
        .file_release = i915_file_release,
        .device_shutdown = i915_device_shutdown,
        .object_busy = i915_object_busy,
        .object_wait = i915_object_wait,
    };
    return ops;
}

} // namespace drm_model
