/* Object views, purging and the machine's RAM; see views.h. */
#include "views.h"

#include "i915/fences.h"
#include "i915/tiling.h"

#include <drm_abi/i915.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <unordered_set>
#include <vector>

namespace drm_model {

namespace {

constexpr uint64_t kPage = 4096;

/* ---- RAM ---- */

/* What the system itself takes of the RAM, as /proc/meminfo has it. */
uint64_t ram_reserved(const Model &m) { return m.machine().ram / 16; }

/* Memory in use by objects and locked pages: the pages the driver holds,
 * or the pages the pools really take where programs touched more through
 * their maps. */
uint64_t ram_used(Model &m, uint64_t more_pinned)
{
    uint64_t objects = m.ram().pinned + more_pinned;
    uint64_t resident = m.memory().resident();
    return (objects > resident ? objects : resident) + m.ram().locked;
}

/* Object pages may go to swap; locked memory stays in RAM. */
bool ram_fits(Model &m, uint64_t more_pinned, uint64_t more_locked)
{
    uint64_t limit = m.machine().ram - ram_reserved(m);
    if (m.ram().locked + more_locked > limit)
        return false;
    return ram_used(m, more_pinned) + more_locked <= limit + m.machine().swap;
}

/* What of the memory in use is in swap. */
uint64_t swap_used(Model &m)
{
    uint64_t limit = m.machine().ram - ram_reserved(m), used = ram_used(m, 0);
    return used > limit ? std::min(used - limit, m.machine().swap) : 0;
}

/* Tiled objects whose pages went to swap when they were taken (the fault
 * swapped-tiled-object-loses-swizzle brings them back wrong). */
std::unordered_set<uint64_t> &swapped_objects()
{
    static std::unordered_set<uint64_t> ids;
    return ids;
}

/* The shrinker: purgeable objects holding pages lose them, oldest first,
 * until the charge fits. */
bool ram_make_room(Model &m, uint64_t more_pinned, uint64_t more_locked)
{
    if (ram_fits(m, more_pinned, more_locked))
        return true;
    std::vector<Object *> purgeable;
    for (const auto &[id, obj] : m.objects())
        if (obj->madv == kMadvDontneed && obj->has_pages)
            purgeable.push_back(obj.get());
    std::sort(purgeable.begin(), purgeable.end(), [](Object *a, Object *b) { return a->id < b->id; });
    for (Object *obj : purgeable) {
        object_purge(m, obj);
        if (ram_fits(m, more_pinned, more_locked))
            return true;
    }
    return false;
}

/* ---- views ---- */

ViewKind wanted_kind(const Object *obj)
{
    if (obj->madv == kMadvPurged)
        return ViewKind::REVOKED;
    return obj->tiling != I915_TILING_NONE ? ViewKind::SHADOW : ViewKind::LINEAR;
}

bool ensure_file(View &v, uint64_t size)
{
    if (v.fd >= 0)
        return true;
    v.fd = memfd_create("drm-model-view", MFD_CLOEXEC);
    if (v.fd < 0)
        return false;
    if (ftruncate(v.fd, (off_t)size) < 0) {
        close(v.fd);
        v.fd = -1;
        return false;
    }
    return true;
}

/* Reads len bytes of a file; holes read as zeros without costing pages. */
bool read_file(int fd, uint64_t off, uint8_t *buf, uint64_t len)
{
    while (len) {
        ssize_t n = pread(fd, buf, len, (off_t)off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        buf += n, off += (uint64_t)n, len -= (uint64_t)n;
    }
    return true;
}

/* Writes a page-aligned buffer into a file; pages of zeros become holes,
 * so an image of untouched pages costs no memory. */
void write_file(int fd, uint64_t off, const uint8_t *buf, uint64_t len)
{
    static const uint8_t zeros[kPage] = {};
    for (uint64_t at = 0; at < len; at += kPage) {
        uint64_t n = len - at < kPage ? len - at : kPage;
        if (memcmp(buf + at, zeros, n) == 0)
            fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, (off_t)(off + at), (off_t)n);
        else if (pwrite(fd, buf + at, n, (off_t)(off + at)) != (ssize_t)n)
            return;
    }
}

/* Copies between the object's pages and its linear image in runs that
 * stay together under the tiling (64 bytes of X rows, the unit of the
 * bit-6 swizzle; 16-byte columns of Y tiles). The pages are mapped from
 * the pool; the image is built in a buffer and written page by page, so
 * that pages of zeros stay holes. */
void copy_image(Model &m, Object *obj, View &v, bool to_image)
{
    int pfd = m.memory().pool_fd(obj->pool);
    if (pfd < 0 || v.fd < 0 || !v.stride)
        return;
    void *map = mmap(nullptr, obj->size, to_image ? PROT_READ : PROT_READ | PROT_WRITE, MAP_SHARED, pfd,
                     (off_t)obj->pool_off);
    if (map == MAP_FAILED)
        return;
    uint8_t *pages = static_cast<uint8_t *>(map);
    std::vector<uint8_t> image(obj->size);
    if (read_file(v.fd, 0, image.data(), obj->size)) {
        const I915Desc &d = i915_desc(*obj->dev);
        const int mode = v.tiling == I915_TILING_X ? d.swizzle_x : d.swizzle_y;
        uint8_t *img = image.data();
        if (to_image)
            i915::for_each_tile_run(d.gen, v.tiling, mode, v.stride, obj->size,
                                    [&](uint64_t lin, uint64_t t, uint64_t n) { i915::copy_run(img + lin, pages + t, n); });
        else
            i915::for_each_tile_run(d.gen, v.tiling, mode, v.stride, obj->size,
                                    [&](uint64_t lin, uint64_t t, uint64_t n) { i915::copy_run(pages + t, img + lin, n); });
        if (to_image)
            write_file(v.fd, 0, image.data(), obj->size);
    }
    munmap(map, obj->size);
}

void fill(Model &m, Object *obj, View &v)
{
    copy_image(m, obj, v, true);
    if (m.faults().swapped_tiled_object_loses_swizzle && swapped_objects().erase(obj->id)) {
        /* The pages come back from swap with bit 6 of every address
         * flipped: the swizzle of the pages they left. */
        std::vector<uint8_t> pages(obj->size);
        int pfd = m.memory().pool_fd(obj->pool);
        if (read_file(pfd, obj->pool_off, pages.data(), obj->size)) {
            for (uint64_t at = 0; at + 128 <= obj->size; at += 128)
                std::swap_ranges(&pages[at], &pages[at + 64], &pages[at + 64]);
            write_file(pfd, obj->pool_off, pages.data(), obj->size);
            copy_image(m, obj, v, true);
        }
    }
    v.filled = true;
    v.stale = false;
}

/* GTT writes since the image was made go to the pages, unless the pages
 * were written since: then they hold the newer bytes. */
void flush(Model &m, Object *obj, View &v)
{
    if (v.kind == ViewKind::SHADOW && v.mapped && !v.stale)
        copy_image(m, obj, v, false);
}

/* Makes the view what the object's state asks for; true when its mappings
 * must be made again: pages and image are different files, while an image
 * stays the same file and its mappings follow it. */
bool become(Model &m, Object *obj, View &v)
{
    ViewKind want = wanted_kind(obj);
    /* The fault: a purged object's view shows its (zeroed) pages. */
    if (want == ViewKind::REVOKED && m.faults().purged_object_maps_zeros)
        want = obj->tiling != I915_TILING_NONE ? ViewKind::SHADOW : ViewKind::LINEAR;
    ViewKind was = v.kind;
    if (want == ViewKind::REVOKED) {
        if (ensure_file(v, 0) && ftruncate(v.fd, 0) < 0)
            m.log("view of object %llu: truncate failed", (unsigned long long)obj->id);
    } else if (want == ViewKind::SHADOW) {
        ensure_file(v, obj->size);
        v.tiling = obj->tiling;
        v.stride = obj->stride;
        fill(m, obj, v);
    } else if (was == ViewKind::SHADOW) {
        /* No longer mapped once every process mapped the pages again. */
        fallocate(v.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, (off_t)obj->size);
        v.filled = false;
    }
    v.kind = want;
    return (was == ViewKind::LINEAR) != (want == ViewKind::LINEAR);
}

void update(Model &m, Object *obj)
{
    if (become(m, obj, *obj->view))
        view_zap(m, obj);
}

/* Whether a program touched the object through its view. */
bool view_touched(Model &m, Object *obj)
{
    View &v = *obj->view;
    if (v.kind == ViewKind::LINEAR)
        return m.memory().touched(obj->pool, obj->pool_off, obj->size);
    off_t data = v.fd >= 0 ? lseek(v.fd, 0, SEEK_DATA) : -1;
    return data >= 0 && (uint64_t)data < obj->size;
}

/* A GTT fault takes the object's pages: once a program touched them
 * through the view, the driver holds them. */
void take_faulted_pages(Model &m, Object *obj)
{
    if (!obj->has_pages && obj->view && obj->madv == kMadvWillneed && view_touched(m, obj))
        object_pin_pages(m, obj);
}

/* ---- requests ---- */

int gem_madvise(Request &r)
{
    auto &a = r.args<drm_i915_gem_madvise>();
    if (a.madv != I915_MADV_WILLNEED && a.madv != I915_MADV_DONTNEED)
        return EINVAL;
    Object *obj = r.model.handle_lookup(r.file, a.handle);
    if (!obj)
        return ENOENT;
    take_faulted_pages(r.model, obj);
    if (obj->madv != kMadvPurged)
        obj->madv = a.madv;
    /* Nothing holds the pages: they go at once. */
    if (obj->madv == kMadvDontneed && !obj->has_pages)
        object_purge(r.model, obj);
    a.retained = obj->madv != kMadvPurged;
    return 0;
}

bool tiling_ok(const I915Desc &d, uint32_t tiling, uint32_t stride, bool past_maximum)
{
    if (tiling == I915_TILING_NONE)
        return true;
    if (tiling > I915_TILING_Y)
        return false;
    /* The fault stride-limit-past-maximum lets a tile width more through. */
    const uint32_t more = past_maximum ? 4 : 0;
    if (d.gen >= 7) {
        if (stride / 128 > 0x800 + more)
            return false;
    } else if (d.gen >= 4) {
        if (stride / 128 > 0x400 + more)
            return false;
    } else if (stride > 8192 || (stride & (stride - 1))) {
        return false;
    }
    uint32_t tile_width = (d.gen == 2 || tiling == I915_TILING_Y) ? 128 : 512;
    return stride && stride % tile_width == 0;
}

/* The swizzle mode a program is told: bit 17 depends on physical
 * addresses and is hidden. */
uint32_t told_swizzle(int mode)
{
    if (mode == I915_BIT_6_SWIZZLE_9_17)
        return I915_BIT_6_SWIZZLE_9;
    if (mode == I915_BIT_6_SWIZZLE_9_10_17)
        return I915_BIT_6_SWIZZLE_9_10;
    return (uint32_t)mode;
}

/* The fault swizzle-reported-wrong tells bit 9 for none, none for the rest. */
uint32_t reported_swizzle(Model &m, uint32_t mode)
{
    if (!m.faults().swizzle_reported_wrong)
        return mode;
    return mode == I915_BIT_6_SWIZZLE_NONE ? I915_BIT_6_SWIZZLE_9 : I915_BIT_6_SWIZZLE_NONE;
}

int gem_set_tiling(Request &r)
{
    auto &t = r.args<drm_i915_gem_set_tiling>();
    const I915Desc &d = i915_desc(*r.file.dev);
    if (!d.num_fences)
        return EOPNOTSUPP;
    Object *obj = r.model.handle_lookup(r.file, t.handle);
    if (!obj)
        return ENOENT;
    if (!tiling_ok(d, t.tiling_mode, t.stride, r.model.faults().stride_limit_past_maximum))
        return EINVAL;
    if (t.tiling_mode == I915_TILING_NONE) {
        t.swizzle_mode = I915_BIT_6_SWIZZLE_NONE;
        t.stride = 0;
    } else {
        int mode = t.tiling_mode == I915_TILING_X ? d.swizzle_x : d.swizzle_y;
        t.swizzle_mode = told_swizzle(mode);
        if (mode == I915_BIT_6_SWIZZLE_UNKNOWN)
            t.tiling_mode = I915_TILING_NONE, t.stride = 0;
    }
    if (t.tiling_mode != obj->tiling || t.stride != obj->stride) {
        fence_release(*obj);
        view_retile(r.model, obj, t.tiling_mode, t.stride);
    }
    t.tiling_mode = obj->tiling;
    t.stride = obj->stride;
    if (obj->tiling != I915_TILING_NONE)
        t.swizzle_mode = reported_swizzle(r.model, t.swizzle_mode);
    return 0;
}

int gem_get_tiling(Request &r)
{
    auto &t = r.args<drm_i915_gem_get_tiling>();
    const I915Desc &d = i915_desc(*r.file.dev);
    Object *obj = r.model.handle_lookup(r.file, t.handle);
    if (!obj)
        return ENOENT;
    t.tiling_mode = obj->tiling;
    int mode = obj->tiling == I915_TILING_X   ? d.swizzle_x
               : obj->tiling == I915_TILING_Y ? d.swizzle_y
                                              : I915_BIT_6_SWIZZLE_NONE;
    t.phys_swizzle_mode = (uint32_t)mode;
    t.swizzle_mode = told_swizzle(mode);
    if (d.l_shaped && obj->tiling != I915_TILING_NONE)
        t.phys_swizzle_mode = I915_BIT_6_SWIZZLE_UNKNOWN;
    if (obj->tiling != I915_TILING_NONE && r.model.faults().swizzle_reported_wrong)
        t.phys_swizzle_mode = t.swizzle_mode = reported_swizzle(r.model, t.swizzle_mode);
    return 0;
}

} // namespace

/* ---- pages and RAM ---- */

int object_pin_pages(Model &m, Object *obj)
{
    if (obj->madv != kMadvWillneed)
        return EFAULT;
    if (obj->has_pages)
        return 0;
    if (!ram_make_room(m, obj->size, 0))
        return ENOMEM;
    obj->has_pages = true;
    m.ram().pinned += obj->size;
    if (obj->tiling != I915_TILING_NONE && swap_used(m) > 0)
        swapped_objects().insert(obj->id);
    return 0;
}

void object_purge(Model &m, Object *obj)
{
    if (obj->has_pages) {
        m.ram().pinned -= obj->size;
        obj->has_pages = false;
    }
    m.memory().discard(obj->pool, obj->pool_off, obj->size);
    obj->madv = kMadvPurged;
    if (obj->view)
        update(m, obj);
}

void object_release_views(Model &m, Object *obj)
{
    if (obj->has_pages) {
        m.ram().pinned -= obj->size;
        obj->has_pages = false;
    }
    swapped_objects().erase(obj->id);
    if (obj->view) {
        if (obj->view->fd >= 0)
            close(obj->view->fd);
        delete obj->view;
        obj->view = nullptr;
    }
}

int ram_lock(Model &m, Process *p, int64_t bytes)
{
    if (bytes < 0) {
        uint64_t back = (uint64_t)-bytes;
        if (back > p->locked)
            back = p->locked;
        p->locked -= back;
        m.ram().locked -= back;
        return 0;
    }
    if (!ram_make_room(m, 0, (uint64_t)bytes))
        return ENOMEM;
    p->locked += (uint64_t)bytes;
    m.ram().locked += (uint64_t)bytes;
    return 0;
}

void ram_process_gone(Model &m, Process *p)
{
    m.ram().locked -= p->locked;
    p->locked = 0;
}

wire::MemFigures ram_figures(Model &m)
{
    wire::MemFigures f{};
    const MachineDesc &md = m.machine();
    uint64_t taken = ram_reserved(m) + ram_used(m, 0);
    f.totalram = md.ram;
    f.freeram = md.ram > taken ? md.ram - taken : 0;
    f.availram = f.freeram;
    f.sharedram = ram_used(m, 0) - m.ram().locked;
    f.locked = m.ram().locked;
    f.totalswap = md.swap;
    f.freeswap = md.swap - swap_used(m);
    return f;
}

/* ---- views ---- */

int view_map(Request &r, Object *obj, uint64_t len)
{
    if (!obj->view) {
        obj->view = new View;
        become(r.model, obj, *obj->view);
    }
    View &v = *obj->view;
    if (v.kind == ViewKind::SHADOW && (v.stale || !v.filled))
        fill(r.model, obj, v);
    r.model.map_object(r, obj, 0, len, ~0ull, 0);
    wire::Action &a = r.actions.back();
    a.kind = wire::ACT_MAP_VIEW;
    v.mapped = true;
    if (v.kind == ViewKind::LINEAR)
        return -1;
    a.pool = 0;
    a.pool_off = 0;
    if (r.model.faults().tiled_gtt_fault_sigbus) {
        /* The fault: the mapping shows an empty file, every access SIGBUS. */
        static int empty = memfd_create("drm-model-view", MFD_CLOEXEC);
        return empty;
    }
    return v.fd;
}

int view_describe(Model &m, uint64_t object, wire::Action &a, int &fd)
{
    auto it = m.objects().find(object);
    if (it == m.objects().end() || !it->second->view)
        return ENOENT;
    Object *obj = it->second.get();
    a = {};
    a.kind = wire::ACT_MAP_VIEW;
    a.len = obj->size;
    a.object = obj->id;
    if (obj->view->kind == ViewKind::LINEAR) {
        a.pool = obj->pool;
        a.pool_off = obj->pool_off;
        fd = -1;
    } else {
        fd = obj->view->fd;
    }
    return 0;
}

void view_sync_pages(Model &m, Object *obj, bool writes)
{
    View *v = obj->view;
    if (!v || v->kind != ViewKind::SHADOW)
        return;
    flush(m, obj, *v);
    if (writes)
        v->stale = true;
}

void view_sync_gtt(Model &m, Object *obj)
{
    View *v = obj->view;
    if (v && v->kind == ViewKind::SHADOW && v->stale)
        fill(m, obj, *v);
}

void view_unmapped(Model &m, Object *obj)
{
    View *v = obj->view;
    if (!v || v->kind != ViewKind::SHADOW)
        return;
    flush(m, obj, *v);
    /* map_refs still counts the mapping that went. Once nothing maps the
     * object, the image goes; the next mapping makes it again. */
    if (obj->map_refs <= 1) {
        take_faulted_pages(m, obj);
        v->mapped = false;
        fallocate(v->fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, (off_t)obj->size);
        v->filled = false;
    }
}

void view_retile(Model &m, Object *obj, uint32_t tiling, uint32_t stride)
{
    if (obj->view)
        flush(m, obj, *obj->view);
    obj->tiling = tiling;
    obj->stride = stride;
    /* The fault gtt-view-keeps-old-tiling: mappings stay as they were. */
    if (obj->view && !(m.faults().gtt_view_keeps_old_tiling && obj->view->mapped))
        update(m, obj);
}

void view_zap(Model &m, Object *obj)
{
    for (const auto &[token, p] : m.processes())
        if (p->maps.count(obj->id))
            p->zapped.insert(obj->id);
}

void views_drain(Request &r)
{
    if (!r.proc || r.proc->zapped.empty())
        return;
    for (uint64_t id : r.proc->zapped) {
        wire::Action z{};
        z.kind = wire::ACT_ZAP;
        z.object = id;
        r.actions.push_back(z);
    }
    r.proc->zapped.clear();
}

uint64_t tiled_offset(const I915Desc &d, uint32_t tiling, uint32_t stride, uint64_t lin, uint64_t size)
{
    if (tiling == I915_TILING_NONE || !stride)
        return lin;
    int mode = tiling == I915_TILING_X ? d.swizzle_x : d.swizzle_y;
    /* The swizzle moves bytes within 128 bytes only: a byte past the
     * object's end stays past it. */
    uint64_t a = i915::tiled_address(d.gen, tiling, (int)told_swizzle(mode), stride, lin % stride, lin / stride);
    return a < size ? a : ~0ull;
}

void register_i915_views(Model &m)
{
    const Driver i915 = Driver::i915;
    m.add_request(i915, DRM_IOCTL_I915_GEM_MADVISE, REQ_RENDER, gem_madvise);
    m.add_request(i915, DRM_IOCTL_I915_GEM_SET_TILING, REQ_RENDER, gem_set_tiling);
    m.add_request(i915, DRM_IOCTL_I915_GEM_GET_TILING, REQ_RENDER, gem_get_tiling);
}

} // namespace drm_model
