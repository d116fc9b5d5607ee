/*
 * i915 contexts: each DRM file has its default context (id 0) and those it
 * creates (the lowest free id from 1, as the kernel's idr hands them out);
 * they go with the file. With full PPGTT every context has an address
 * space of its own (the clone extension may share one), otherwise contexts
 * submit into the global GTT. Creation, destruction and the parameters
 * answer as Linux 5.4 does.
 */
#include "i915.h"

#include "i915/gpuvm.h"

#include <drm_abi/i915.h>

#include <cerrno>
#include <map>
#include <unordered_map>

namespace drm_model {

namespace {

using i915::AddressSpace;

struct FileContexts {
    std::map<uint32_t, I915Context> by_id;
};

/* Per DRM file; an entry is made at the file's first context request or
 * submission and goes at its release. */
std::unordered_map<const DrmFile *, FileContexts> &file_contexts()
{
    static auto *m = new std::unordered_map<const DrmFile *, FileContexts>();
    return *m;
}

/* Every context address space of a device that may still be alive (a
 * destroyed context's space lives on while a request holds it), so that
 * an object that goes is unbound from each. */
std::unordered_map<const Device *, std::vector<std::weak_ptr<AddressSpace>>> &device_spaces()
{
    static auto *m = new std::unordered_map<const Device *, std::vector<std::weak_ptr<AddressSpace>>>();
    return *m;
}

std::shared_ptr<AddressSpace> new_space(const Device &dev)
{
    const I915Desc &d = i915_desc(dev);
    uint64_t size = i915::context_space_size(d.gen, d.ppgtt);
    if (!size)
        return nullptr;
    auto vm = std::make_shared<AddressSpace>(size);
    auto &list = device_spaces()[&dev];
    std::erase_if(list, [](const std::weak_ptr<AddressSpace> &w) { return w.expired(); });
    list.push_back(vm);
    return vm;
}

I915Context make_context(const Device &dev, uint32_t id)
{
    I915Context c;
    c.id = id;
    c.vm = new_space(dev);
    return c;
}

FileContexts &contexts_of(DrmFile &f)
{
    auto [it, fresh] = file_contexts().try_emplace(&f);
    if (fresh)
        it->second.by_id.emplace(0, make_context(*f.dev, 0));
    return it->second;
}

/* The address space a context submits into: its own with full PPGTT
 * (48 bits from generation 8 on, 2 GiB before), the global GTT with
 * aliasing PPGTT or none. */
uint64_t context_vm_size(const I915Desc &d, const I915Context &c)
{
    return c.vm ? c.vm->size() : d.aperture_global;
}

int context_getparam(Request &r)
{
    auto &p = r.args<drm_i915_gem_context_param>();
    I915Context *c = i915_context_lookup(r.file, p.ctx_id);
    if (!c)
        return ENOENT;
    uint64_t value;
    switch (p.param) {
    case I915_CONTEXT_PARAM_BAN_PERIOD: return EINVAL; /* gone since 4.x */
    case I915_CONTEXT_PARAM_NO_ZEROMAP: value = c->no_zeromap; break;
    case I915_CONTEXT_PARAM_GTT_SIZE: value = context_vm_size(i915_desc(*r.file.dev), *c); break;
    case I915_CONTEXT_PARAM_NO_ERROR_CAPTURE: value = c->no_error_capture; break;
    case I915_CONTEXT_PARAM_BANNABLE: value = c->bannable; break;
    case I915_CONTEXT_PARAM_PRIORITY: value = (uint64_t)(int64_t)c->priority; break;
    case I915_CONTEXT_PARAM_RECOVERABLE: value = c->recoverable; break;
    default:
        /* SSEU, VM, ENGINES and the unknown ones. */
        r.model.unknown_query("context_param", p.param);
        return EINVAL;
    }
    p.size = 0;
    p.value = value;
    return 0;
}

/* ctx_setparam: the flags take size 0 and any value; clearing bannable
 * needs CAP_SYS_ADMIN; priorities need the scheduler, which the model
 * does not have (HAS_SCHEDULER is 0), so they are ENODEV. */
int set_param(Request &r, I915Context &c, const drm_i915_gem_context_param &p)
{
    switch (p.param) {
    case I915_CONTEXT_PARAM_NO_ZEROMAP:
    case I915_CONTEXT_PARAM_NO_ERROR_CAPTURE:
    case I915_CONTEXT_PARAM_BANNABLE:
    case I915_CONTEXT_PARAM_RECOVERABLE:
    case I915_CONTEXT_PARAM_PRIORITY:
        if (p.size)
            return EINVAL;
        break;
    case I915_CONTEXT_PARAM_BAN_PERIOD:
        return EINVAL;
    default:
        r.model.unknown_query("context_param", p.param);
        return EINVAL;
    }
    const bool on = p.value != 0;
    switch (p.param) {
    case I915_CONTEXT_PARAM_NO_ZEROMAP: c.no_zeromap = on; break;
    case I915_CONTEXT_PARAM_NO_ERROR_CAPTURE: c.no_error_capture = on; break;
    case I915_CONTEXT_PARAM_BANNABLE:
        if (!on && !r.caller_is_admin())
            return EPERM;
        c.bannable = on;
        break;
    case I915_CONTEXT_PARAM_RECOVERABLE: c.recoverable = on; break;
    case I915_CONTEXT_PARAM_PRIORITY: return ENODEV;
    }
    return 0;
}

int context_setparam(Request &r)
{
    auto &p = r.args<drm_i915_gem_context_param>();
    I915Context *c = i915_context_lookup(r.file, p.ctx_id);
    if (!c)
        return ENOENT;
    return set_param(r, *c, p);
}

/* A field of an extension that must be zero: EFAULT when it cannot be
 * read, EINVAL when it is not zero. */
int check_mbz(Request &r, uint64_t addr)
{
    uint32_t v;
    if (!r.read_user(addr, &v, sizeof(v)))
        return EFAULT;
    return v ? EINVAL : 0;
}

int create_setparam(Request &r, uint64_t ext, I915Context &c)
{
    drm_i915_gem_context_create_ext_setparam local;
    if (!r.read_user(ext, &local, sizeof(local)))
        return EFAULT;
    if (local.param.ctx_id)
        return EINVAL;
    return set_param(r, c, local.param);
}

int create_clone(Request &r, uint64_t ext, I915Context &c)
{
    drm_i915_gem_context_create_ext_clone local;
    if (!r.read_user(ext, &local, sizeof(local)))
        return EFAULT;
    if (local.flags & I915_CONTEXT_CLONE_UNKNOWN)
        return EINVAL;
    if (local.rsvd)
        return EINVAL;
    auto &by_id = contexts_of(r.file).by_id;
    auto it = by_id.find(local.clone_id);
    if (it == by_id.end())
        return ENOENT;
    const I915Context &src = it->second;
    /* Engines, SSEU and the timeline are the defaults in every context. */
    if (local.flags & I915_CONTEXT_CLONE_FLAGS) {
        c.no_zeromap = src.no_zeromap;
        c.no_error_capture = src.no_error_capture;
        c.bannable = src.bannable;
        c.recoverable = src.recoverable;
    }
    if (local.flags & I915_CONTEXT_CLONE_SCHEDATTR)
        c.priority = src.priority;
    if ((local.flags & I915_CONTEXT_CLONE_VM) && src.vm)
        c.vm = src.vm;
    return 0;
}

/* i915_user_extensions: a chain of at most 512 links. */
int apply_extensions(Request &r, uint64_t ext, I915Context &c)
{
    unsigned depth = 512;
    while (ext) {
        if (!depth--)
            return E2BIG;
        int err = check_mbz(r, ext + offsetof(i915_user_extension, flags));
        for (unsigned i = 0; !err && i < 4; i++)
            err = check_mbz(r, ext + offsetof(i915_user_extension, rsvd) + 4 * i);
        if (err)
            return err;
        uint32_t name;
        if (!r.read_user(ext + offsetof(i915_user_extension, name), &name, sizeof(name)))
            return EFAULT;
        if (name == I915_CONTEXT_CREATE_EXT_SETPARAM)
            err = create_setparam(r, ext, c);
        else if (name == I915_CONTEXT_CREATE_EXT_CLONE)
            err = create_clone(r, ext, c);
        else
            err = EINVAL;
        if (err)
            return err;
        if (!r.read_user(ext + offsetof(i915_user_extension, next_extension), &ext, sizeof(ext)))
            return EFAULT;
    }
    return 0;
}

int context_create(Request &r)
{
    /* The 8-byte form arrives zero-extended: no flags. */
    auto &a = r.args<drm_i915_gem_context_create_ext>();
    const I915Desc &d = i915_desc(*r.file.dev);
    if (d.gen < 6)
        return ENODEV; /* no hardware contexts */
    if (a.flags & I915_CONTEXT_CREATE_FLAGS_UNKNOWN)
        return EINVAL;
    /* One timeline for all engines needs execlists. */
    if ((a.flags & I915_CONTEXT_CREATE_FLAGS_SINGLE_TIMELINE) && d.gen < 8)
        return EINVAL;
    FileContexts &fc = contexts_of(r.file);
    I915Context c = make_context(*r.file.dev, 0);
    if (a.flags & I915_CONTEXT_CREATE_FLAGS_USE_EXTENSIONS) {
        int err = apply_extensions(r, a.extensions, c);
        if (err)
            return err;
    }
    uint32_t id = 1;
    for (auto it = fc.by_id.upper_bound(0); it != fc.by_id.end() && it->first == id; ++it)
        id++;
    c.id = id;
    fc.by_id[id] = std::move(c);
    a.ctx_id = id;
    return 0;
}

int context_destroy(Request &r)
{
    auto &a = r.args<drm_i915_gem_context_destroy>();
    const Faults &faults = r.model.faults();
    if (a.pad != 0 && !faults.context_destroy_ignores_pad)
        return EINVAL;
    if (a.ctx_id == 0)
        return faults.context_destroy_unknown_succeeds ? 0 : ENOENT;
    auto &by_id = contexts_of(r.file).by_id;
    auto it = by_id.find(a.ctx_id);
    if (it == by_id.end())
        return faults.context_destroy_unknown_succeeds ? 0 : ENOENT;
    if (faults.context_destroy_busy_object && it->second.vm)
        for (Object *obj : r.file.handles) {
            uint64_t start;
            if (obj && it->second.vm->lookup(obj->id, start) && i915_object_busy(r.model, *obj, false))
                return EBUSY;
        }
    /* Work already queued in it still runs; its space lives until then. */
    by_id.erase(it);
    return 0;
}

} // namespace

I915Context *i915_context_lookup(DrmFile &f, uint32_t id)
{
    auto &by_id = contexts_of(f).by_id;
    auto it = by_id.find(id);
    return it == by_id.end() ? nullptr : &it->second;
}

void i915_contexts_release(DrmFile &f) { file_contexts().erase(&f); }

void i915_context_spaces_unbind(const Device &dev, uint64_t object)
{
    auto it = device_spaces().find(&dev);
    if (it == device_spaces().end())
        return;
    for (const auto &w : it->second)
        if (auto vm = w.lock())
            vm->unbind_object(object);
}

void register_i915_context(Model &m)
{
    m.add_request(Driver::i915, DRM_IOCTL_I915_GEM_CONTEXT_CREATE_EXT, REQ_RENDER, context_create);
    m.add_request(Driver::i915, DRM_IOCTL_I915_GEM_CONTEXT_DESTROY, REQ_RENDER, context_destroy);
    m.add_request(Driver::i915, DRM_IOCTL_I915_GEM_CONTEXT_GETPARAM, REQ_RENDER, context_getparam);
    m.add_request(Driver::i915, DRM_IOCTL_I915_GEM_CONTEXT_SETPARAM, REQ_RENDER, context_setparam);
}

} // namespace drm_model
