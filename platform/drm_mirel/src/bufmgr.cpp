// libdrm_mirel buffer manager: GEM objects with reference counts, their
// relocations, and execution of a batch object through execbuffer2.
#define DRM_MIREL_PUBLIC __attribute__((visibility("default")))
#include "drm_mirel/bufmgr.h"

#include <drm_abi/i915.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

// A manager may be used from several threads at once: its tables are under
// its lock, reference counts are atomic.
struct drm_mirel_bufmgr {
    int fd;
    int batch_size;
    bool reuse;
    std::vector<drm_mirel_bo *> cache; // idle objects kept for reuse, oldest first
    int vma_cache_size;
    std::mutex lock;
    // Every live object by its GEM handle: an import of an object the file
    // has already gives the same handle, and so the same object.
    std::unordered_map<uint32_t, drm_mirel_bo *> by_handle;
};

namespace {

struct Reloc {
    drm_mirel_bo *target;
    bool fenced;
};

// The object as the manager keeps it; the public part comes first.
struct Bo {
    drm_mirel_bo pub;
    std::atomic<int> refs;
    std::vector<drm_i915_gem_relocation_entry> relocs;
    std::vector<Reloc> targets;
    void *cpu_map = nullptr; // kept between map and unmap
    void *gtt_map = nullptr;
    uint32_t tiling = 0, stride = 0;
    bool reusable = true;
    bool shared = false; // named, exported or imported: never reused
};

Bo *priv(drm_mirel_bo *bo) { return reinterpret_cast<Bo *>(bo); }

// The kernel's request, restarted when a signal interrupts it.
int request(int fd, unsigned long req, void *arg)
{
    int ret;
    do {
        ret = ioctl(fd, req, arg);
    } while (ret == -1 && (errno == EINTR || errno == EAGAIN));
    return ret == 0 ? 0 : -errno;
}

int emit_reloc(drm_mirel_bo *bo, uint32_t offset, drm_mirel_bo *target, uint32_t target_offset,
               uint32_t read_domains, uint32_t write_domain, bool fenced)
{
    if (!bo || !target || offset > bo->size - 4)
        return -EINVAL;
    drm_i915_gem_relocation_entry r;
    memset(&r, 0, sizeof(r));
    r.target_handle = (uint32_t)target->handle;
    r.delta = target_offset;
    r.offset = offset;
    r.presumed_offset = target->offset64;
    r.read_domains = read_domains;
    r.write_domain = write_domain;
    priv(bo)->relocs.push_back(r);
    priv(bo)->targets.push_back({target, fenced});
    // A batch pointing at itself holds no reference on itself, or it would
    // never go.
    if (target != bo)
        drm_mirel_bo_reference(target);
    return 0;
}

// The objects of an execution: what bo's relocations reach, depth first,
// each once, then bo itself. An object on the way (a batch that points at
// itself, a cycle) is not entered again.
struct ExecList {
    std::vector<drm_mirel_bo *> list;
    std::vector<uint64_t> flags;
    std::vector<drm_mirel_bo *> on_the_way;
};

void add_to_list(drm_mirel_bo *bo, ExecList &x, bool fenced)
{
    for (size_t i = 0; i < x.list.size(); i++)
        if (x.list[i] == bo) {
            if (fenced)
                x.flags[i] |= EXEC_OBJECT_NEEDS_FENCE;
            return;
        }
    for (drm_mirel_bo *b : x.on_the_way)
        if (b == bo)
            return;
    x.on_the_way.push_back(bo);
    bool needs_fence = fenced;
    for (const Reloc &r : priv(bo)->targets) {
        if (r.target == bo)
            needs_fence = needs_fence || r.fenced;
        else
            add_to_list(r.target, x, r.fenced);
    }
    x.on_the_way.pop_back();
    x.list.push_back(bo);
    x.flags.push_back(needs_fence ? EXEC_OBJECT_NEEDS_FENCE : 0);
}

constexpr size_t kCacheMax = 8;

bool is_busy(drm_mirel_bo *bo)
{
    drm_i915_gem_busy busy;
    memset(&busy, 0, sizeof(busy));
    busy.handle = (uint32_t)bo->handle;
    return request(bo->bufmgr->fd, DRM_IOCTL_I915_GEM_BUSY, &busy) != 0 || busy.busy != 0;
}

int set_domain(drm_mirel_bo *bo, uint32_t read, uint32_t write)
{
    drm_i915_gem_set_domain sd;
    sd.handle = (uint32_t)bo->handle;
    sd.read_domains = read;
    sd.write_domain = write;
    return request(bo->bufmgr->fd, DRM_IOCTL_I915_GEM_SET_DOMAIN, &sd);
}

// Closes the object for good, with its mappings (the manager's lock held:
// an import, which looks its handle up under it, must not get the number
// while it closes).
void destroy_locked(drm_mirel_bo *bo)
{
    Bo *b = priv(bo);
    if (b->cpu_map)
        munmap(b->cpu_map, bo->size);
    if (b->gtt_map)
        munmap(b->gtt_map, bo->size);
    bo->bufmgr->by_handle.erase((uint32_t)bo->handle);
    drm_gem_close close_arg = {(uint32_t)bo->handle, 0};
    request(bo->bufmgr->fd, DRM_IOCTL_GEM_CLOSE, &close_arg);
    delete b;
}

// A new object record for a handle of the file, in the handle table (the
// manager's lock held).
Bo *new_bo_locked(drm_mirel_bufmgr *m, uint32_t handle, unsigned long size)
{
    Bo *b = new (std::nothrow) Bo();
    if (!b) {
        drm_gem_close close_arg = {handle, 0};
        request(m->fd, DRM_IOCTL_GEM_CLOSE, &close_arg);
        return nullptr;
    }
    b->pub.size = size;
    b->pub.bufmgr = m;
    b->pub.handle = (int)handle;
    b->refs = 1;
    m->by_handle[handle] = &b->pub;
    return b;
}

// An object of the file by handle (a name opened, a dma-buf imported), the
// manager's lock held since before the request that gave the handle: the
// one the manager has for that handle, or a new one; never reused.
drm_mirel_bo *adopt_locked(drm_mirel_bufmgr *m, uint32_t handle, unsigned long size)
{
    auto it = m->by_handle.find(handle);
    if (it != m->by_handle.end()) {
        drm_mirel_bo *bo = it->second;
        for (size_t i = 0; i < m->cache.size(); i++)
            if (m->cache[i] == bo) {
                m->cache.erase(m->cache.begin() + (long)i);
                priv(bo)->refs = 0;
                break;
            }
        priv(bo)->refs++;
        priv(bo)->shared = true;
        return bo;
    }
    Bo *b = new_bo_locked(m, handle, size);
    if (!b)
        return nullptr;
    b->shared = true;
    return &b->pub;
}

// Whether bo's relocations reach target, each object looked at once.
bool reaches(drm_mirel_bo *bo, drm_mirel_bo *target, std::vector<drm_mirel_bo *> &seen)
{
    for (drm_mirel_bo *b : seen)
        if (b == bo)
            return false;
    seen.push_back(bo);
    for (const Reloc &r : priv(bo)->targets)
        if (r.target == target || reaches(r.target, target, seen))
            return true;
    return false;
}

} // namespace

extern "C" {

drm_mirel_bufmgr *drm_mirel_bufmgr_gem_init(int fd, int batch_size)
{
    drm_mirel_bufmgr *m = new (std::nothrow) drm_mirel_bufmgr;
    if (!m)
        return nullptr;
    m->fd = fd;
    m->batch_size = batch_size;
    m->reuse = false;
    m->vma_cache_size = -1;
    return m;
}

void drm_mirel_bufmgr_destroy(drm_mirel_bufmgr *bufmgr)
{
    if (!bufmgr)
        return;
    {
        std::lock_guard<std::mutex> l(bufmgr->lock);
        for (drm_mirel_bo *bo : bufmgr->cache)
            destroy_locked(bo);
    }
    delete bufmgr;
}

int drm_mirel_bufmgr_gem_get_devid(drm_mirel_bufmgr *bufmgr)
{
    int devid = 0;
    drm_i915_getparam gp;
    gp.param = I915_PARAM_CHIPSET_ID;
    gp.value = &devid;
    return request(bufmgr->fd, DRM_IOCTL_I915_GETPARAM, &gp) == 0 ? devid : 0;
}

drm_mirel_bo *drm_mirel_bo_alloc(drm_mirel_bufmgr *bufmgr, const char *name, unsigned long size,
                                 unsigned int alignment)
{
    (void)name;
    const unsigned long rounded = (size + 4095) & ~4095ul;
    // An idle cached object of the size. The candidate leaves the cache while
    // its busy query runs, so that the lock is not held across the request
    // (the others' imports and releases go on meanwhile); a busy one goes back
    // where it was, or as near as the others' changes allow. One that an
    // import found meanwhile by its handle is the importer's.
    std::unique_lock<std::mutex> l(bufmgr->lock);
    size_t i = 0;
    while (i < bufmgr->cache.size()) {
        drm_mirel_bo *bo = bufmgr->cache[i];
        if (bo->size != rounded) {
            i++;
            continue;
        }
        bufmgr->cache.erase(bufmgr->cache.begin() + (long)i);
        l.unlock();
        bool busy = is_busy(bo);
        l.lock();
        if (priv(bo)->refs > 0)
            continue;
        if (!busy) {
            priv(bo)->refs = 1;
            bo->align = alignment;
            return bo;
        }
        i = std::min(i, bufmgr->cache.size());
        bufmgr->cache.insert(bufmgr->cache.begin() + (long)i, bo);
        i++;
        if (bufmgr->cache.size() > kCacheMax) {
            destroy_locked(bufmgr->cache.front());
            bufmgr->cache.erase(bufmgr->cache.begin());
            i--;
        }
    }
    l.unlock();
    // A new object's handle is known to no one else until it is in the table,
    // so the request needs no lock.
    drm_i915_gem_create create;
    memset(&create, 0, sizeof(create));
    create.size = size;
    if (request(bufmgr->fd, DRM_IOCTL_I915_GEM_CREATE, &create) != 0)
        return nullptr;
    l.lock();
    Bo *b = new_bo_locked(bufmgr, create.handle, (unsigned long)create.size);
    if (!b)
        return nullptr;
    b->pub.align = alignment;
    return &b->pub;
}

void drm_mirel_bo_reference(drm_mirel_bo *bo) { priv(bo)->refs++; }

void drm_mirel_bo_unreference(drm_mirel_bo *bo)
{
    if (!bo)
        return;
    Bo *b = priv(bo);
    drm_mirel_bufmgr *m = bo->bufmgr;
    std::vector<Reloc> targets;
    {
        // The last reference goes under the lock, so that an import that
        // finds the object in the table does not take it meanwhile.
        std::lock_guard<std::mutex> l(m->lock);
        if (--b->refs > 0)
            return;
        targets.swap(b->targets);
        b->relocs.clear();
        bo->virt = nullptr;
        if (m->reuse && !b->shared && b->reusable && b->tiling == 0) {
            m->cache.push_back(bo);
            if (m->cache.size() > kCacheMax) {
                destroy_locked(m->cache.front());
                m->cache.erase(m->cache.begin());
            }
        } else {
            destroy_locked(bo);
        }
    }
    for (const Reloc &r : targets)
        if (r.target != bo)
            drm_mirel_bo_unreference(r.target);
}

int drm_mirel_bo_subdata(drm_mirel_bo *bo, unsigned long offset, unsigned long size, const void *data)
{
    drm_i915_gem_pwrite pw;
    memset(&pw, 0, sizeof(pw));
    pw.handle = (uint32_t)bo->handle;
    pw.offset = offset;
    pw.size = size;
    pw.data_ptr = (uint64_t)(uintptr_t)data;
    return request(bo->bufmgr->fd, DRM_IOCTL_I915_GEM_PWRITE, &pw);
}

int drm_mirel_bo_emit_reloc(drm_mirel_bo *bo, uint32_t offset, drm_mirel_bo *target, uint32_t target_offset,
                            uint32_t read_domains, uint32_t write_domain)
{
    return emit_reloc(bo, offset, target, target_offset, read_domains, write_domain, false);
}

int drm_mirel_bo_emit_reloc_fence(drm_mirel_bo *bo, uint32_t offset, drm_mirel_bo *target, uint32_t target_offset,
                                  uint32_t read_domains, uint32_t write_domain)
{
    return emit_reloc(bo, offset, target, target_offset, read_domains, write_domain, true);
}

int drm_mirel_bo_get_reloc_count(drm_mirel_bo *bo) { return (int)priv(bo)->relocs.size(); }

int drm_mirel_bo_mrb_exec(drm_mirel_bo *bo, int used, void *cliprects, int num_cliprects, int DR4,
                          unsigned int flags)
{
    if (used < 0 || (unsigned long)used > bo->size || cliprects || num_cliprects)
        return -EINVAL;
    ExecList x;
    add_to_list(bo, x, false);
    const std::vector<drm_mirel_bo *> &list = x.list;
    const std::vector<uint64_t> &obj_flags = x.flags;
    std::vector<drm_i915_gem_exec_object2> objects(list.size());
    for (size_t i = 0; i < list.size(); i++) {
        Bo *b = priv(list[i]);
        drm_i915_gem_exec_object2 &o = objects[i];
        memset(&o, 0, sizeof(o));
        o.handle = (uint32_t)b->pub.handle;
        o.relocation_count = (uint32_t)b->relocs.size();
        o.relocs_ptr = (uint64_t)(uintptr_t)b->relocs.data();
        o.alignment = b->pub.align;
        o.offset = b->pub.offset64;
        o.flags = obj_flags[i];
    }
    drm_i915_gem_execbuffer2 eb;
    memset(&eb, 0, sizeof(eb));
    eb.buffers_ptr = (uint64_t)(uintptr_t)objects.data();
    eb.buffer_count = (uint32_t)objects.size();
    eb.batch_len = (uint32_t)used;
    eb.DR4 = (uint32_t)DR4;
    eb.flags = flags;
    int ret = request(bo->bufmgr->fd, DRM_IOCTL_I915_GEM_EXECBUFFER2, &eb);
    if (ret)
        return ret;
    // The addresses the kernel chose are the presumed offsets from now on.
    for (size_t i = 0; i < list.size(); i++) {
        list[i]->offset64 = objects[i].offset;
        list[i]->offset = (unsigned long)(objects[i].offset & 0xffffffffu);
    }
    return 0;
}

int drm_mirel_bo_exec(drm_mirel_bo *bo, int used, void *cliprects, int num_cliprects, int DR4)
{
    return drm_mirel_bo_mrb_exec(bo, used, cliprects, num_cliprects, DR4, I915_EXEC_RENDER);
}

void drm_mirel_bufmgr_gem_enable_reuse(drm_mirel_bufmgr *bufmgr) { bufmgr->reuse = true; }

void drm_mirel_bufmgr_gem_set_vma_cache_size(drm_mirel_bufmgr *bufmgr, int limit) { bufmgr->vma_cache_size = limit; }

int drm_mirel_bo_disable_reuse(drm_mirel_bo *bo)
{
    priv(bo)->reusable = false;
    return 0;
}

int drm_mirel_bo_set_tiling(drm_mirel_bo *bo, uint32_t *tiling_mode, uint32_t stride)
{
    drm_i915_gem_set_tiling st;
    memset(&st, 0, sizeof(st));
    st.handle = (uint32_t)bo->handle;
    st.tiling_mode = *tiling_mode;
    st.stride = *tiling_mode ? stride : 0;
    int ret = request(bo->bufmgr->fd, DRM_IOCTL_I915_GEM_SET_TILING, &st);
    if (ret == 0) {
        priv(bo)->tiling = st.tiling_mode;
        priv(bo)->stride = st.tiling_mode ? stride : 0;
    }
    *tiling_mode = priv(bo)->tiling;
    return ret;
}

int drm_mirel_bo_get_tiling(drm_mirel_bo *bo, uint32_t *tiling_mode, uint32_t *swizzle_mode)
{
    drm_i915_gem_get_tiling gt;
    memset(&gt, 0, sizeof(gt));
    gt.handle = (uint32_t)bo->handle;
    int ret = request(bo->bufmgr->fd, DRM_IOCTL_I915_GEM_GET_TILING, &gt);
    if (ret)
        return ret;
    *tiling_mode = gt.tiling_mode;
    *swizzle_mode = gt.swizzle_mode;
    return 0;
}

uint32_t drm_mirel_bo_get_stride(drm_mirel_bo *bo) { return priv(bo)->stride; }

drm_mirel_bo *drm_mirel_bo_alloc_tiled(drm_mirel_bufmgr *bufmgr, const char *name, int x, int y, int cpp,
                                       uint32_t *tiling_mode, unsigned long *pitch, unsigned long flags)
{
    (void)flags;
    if (x <= 0 || y <= 0 || cpp <= 0)
        return nullptr;
    unsigned long width = (unsigned long)x * (unsigned long)cpp, height = (unsigned long)y;
    uint32_t tiling = *tiling_mode;
    if (tiling != 0) {
        // Whole tiles of every generation (X 512 bytes by 8 rows, 16 on
        // gen 2; Y 128 by 32), and a power of two, which fences before
        // gen 4 need.
        unsigned long tw = tiling == 2 ? 128 : 512, th = tiling == 2 ? 32 : 16;
        width = (width + tw - 1) / tw * tw;
        while (width & (width - 1))
            width += width & -width;
        height = (height + th - 1) / th * th;
    } else {
        width = (width + 63) & ~63ul;
    }
    unsigned long size = (width * height + 4095) & ~4095ul;
    drm_mirel_bo *bo = drm_mirel_bo_alloc(bufmgr, name, size, 4096);
    if (!bo)
        return nullptr;
    if (tiling != 0 && drm_mirel_bo_set_tiling(bo, &tiling, (uint32_t)width) != 0)
        tiling = 0;
    *tiling_mode = tiling;
    *pitch = width;
    return bo;
}

int drm_mirel_bo_map(drm_mirel_bo *bo, int write_enable)
{
    Bo *b = priv(bo);
    if (!b->cpu_map) {
        drm_i915_gem_mmap arg;
        memset(&arg, 0, sizeof(arg));
        arg.handle = (uint32_t)bo->handle;
        arg.size = bo->size;
        int ret = request(bo->bufmgr->fd, DRM_IOCTL_I915_GEM_MMAP, &arg);
        if (ret)
            return ret;
        b->cpu_map = (void *)(uintptr_t)arg.addr_ptr;
    }
    int ret = set_domain(bo, I915_GEM_DOMAIN_CPU, write_enable ? I915_GEM_DOMAIN_CPU : 0);
    if (ret)
        return ret;
    bo->virt = b->cpu_map;
    return 0;
}

int drm_mirel_bo_unmap(drm_mirel_bo *bo)
{
    Bo *b = priv(bo);
    bo->virt = nullptr;
    // Mappings are kept for the next map while the cache allows one.
    if (bo->bufmgr->vma_cache_size == 0) {
        if (b->cpu_map)
            munmap(b->cpu_map, bo->size);
        if (b->gtt_map)
            munmap(b->gtt_map, bo->size);
        b->cpu_map = b->gtt_map = nullptr;
    }
    return 0;
}

int drm_mirel_gem_bo_map_gtt(drm_mirel_bo *bo)
{
    Bo *b = priv(bo);
    if (!b->gtt_map) {
        drm_i915_gem_mmap_gtt arg;
        memset(&arg, 0, sizeof(arg));
        arg.handle = (uint32_t)bo->handle;
        int ret = request(bo->bufmgr->fd, DRM_IOCTL_I915_GEM_MMAP_GTT, &arg);
        if (ret)
            return ret;
        void *p = mmap(nullptr, bo->size, PROT_READ | PROT_WRITE, MAP_SHARED, bo->bufmgr->fd, (off_t)arg.offset);
        if (p == MAP_FAILED)
            return -errno;
        b->gtt_map = p;
    }
    int ret = set_domain(bo, I915_GEM_DOMAIN_GTT, I915_GEM_DOMAIN_GTT);
    if (ret)
        return ret;
    bo->virt = b->gtt_map;
    return 0;
}

int drm_mirel_gem_bo_unmap_gtt(drm_mirel_bo *bo) { return drm_mirel_bo_unmap(bo); }

void drm_mirel_bo_wait_rendering(drm_mirel_bo *bo) { set_domain(bo, I915_GEM_DOMAIN_GTT, I915_GEM_DOMAIN_GTT); }

int drm_mirel_bo_flink(drm_mirel_bo *bo, uint32_t *name)
{
    drm_gem_flink f;
    memset(&f, 0, sizeof(f));
    f.handle = (uint32_t)bo->handle;
    int ret = request(bo->bufmgr->fd, DRM_IOCTL_GEM_FLINK, &f);
    if (ret)
        return ret;
    priv(bo)->shared = true;
    *name = f.name;
    return 0;
}

drm_mirel_bo *drm_mirel_bo_gem_create_from_name(drm_mirel_bufmgr *bufmgr, const char *name, unsigned int handle)
{
    (void)name;
    drm_gem_open o;
    memset(&o, 0, sizeof(o));
    o.name = handle;
    std::lock_guard<std::mutex> l(bufmgr->lock);
    int ret = request(bufmgr->fd, DRM_IOCTL_GEM_OPEN, &o);
    if (ret) {
        errno = -ret;
        return nullptr;
    }
    return adopt_locked(bufmgr, o.handle, (unsigned long)o.size);
}

int drm_mirel_bo_gem_export_to_prime(drm_mirel_bo *bo, int *prime_fd)
{
    drm_prime_handle p;
    memset(&p, 0, sizeof(p));
    p.handle = (uint32_t)bo->handle;
    p.flags = DRM_CLOEXEC | DRM_RDWR;
    int ret = request(bo->bufmgr->fd, DRM_IOCTL_PRIME_HANDLE_TO_FD, &p);
    if (ret)
        return ret;
    priv(bo)->shared = true;
    *prime_fd = p.fd;
    return 0;
}

drm_mirel_bo *drm_mirel_bo_gem_create_from_prime(drm_mirel_bufmgr *bufmgr, int prime_fd, int size)
{
    drm_prime_handle p;
    memset(&p, 0, sizeof(p));
    p.fd = prime_fd;
    std::lock_guard<std::mutex> l(bufmgr->lock);
    int ret = request(bufmgr->fd, DRM_IOCTL_PRIME_FD_TO_HANDLE, &p);
    if (ret) {
        errno = -ret;
        return nullptr;
    }
    // The dma-buf's own size where the kernel tells it.
    off_t real = lseek(prime_fd, 0, SEEK_END);
    int saved = errno;
    drm_mirel_bo *bo = adopt_locked(bufmgr, p.handle, real > 0 ? (unsigned long)real : (unsigned long)size);
    errno = saved;
    return bo;
}

int drm_mirel_bo_get_subdata(drm_mirel_bo *bo, unsigned long offset, unsigned long size, void *data)
{
    drm_i915_gem_pread pr;
    memset(&pr, 0, sizeof(pr));
    pr.handle = (uint32_t)bo->handle;
    pr.offset = offset;
    pr.size = size;
    pr.data_ptr = (uint64_t)(uintptr_t)data;
    return request(bo->bufmgr->fd, DRM_IOCTL_I915_GEM_PREAD, &pr);
}

int drm_mirel_bo_references(drm_mirel_bo *bo, drm_mirel_bo *target)
{
    std::vector<drm_mirel_bo *> seen;
    return reaches(bo, target, seen) ? 1 : 0;
}

} // extern "C"
