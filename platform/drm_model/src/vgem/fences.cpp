/*
 * vgem's fences (the kernel's vgem_fence.c, 5.4): a fence attached to an
 * object, signalled by the program or, left alone, by the model's timer
 * once it expires, so that nothing waits for it for ever.
 *
 *   VGEM_FENCE_ATTACH  flags other than VGEM_FENCE_WRITE, a non-zero pad:
 *                      EINVAL; an unknown handle ENOENT; EBUSY while a
 *                      fence it would wait for is unsignalled (a write
 *                      fence waits for every fence, a read fence for a
 *                      write); the id, counting from 1 per file
 *   VGEM_FENCE_SIGNAL  flags EINVAL; an id not given out or signalled
 *                      already ENOENT; a fence that expired ETIMEDOUT
 *
 * The object's fences are what poll on its dma-buf sees. Expiry comes
 * after kFenceTimeout: the kernel waits 10 s, the model 1 s, so that a
 * program that waits for it stays within seconds.
 */
#include "fence.h"
#include "model.h"
#include "i915/timer.h"

#include <sys/ioctl.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <vector>

namespace drm_model {

namespace {

constexpr auto kFenceTimeout = std::chrono::seconds(1);

struct drm_vgem_fence_attach {
    uint32_t handle;
    uint32_t flags;
    uint32_t out_fence;
    uint32_t pad;
};
struct drm_vgem_fence_signal {
    uint32_t fence;
    uint32_t flags;
};
constexpr uint32_t VGEM_FENCE_WRITE = 1;
constexpr uint64_t DRM_IOCTL_VGEM_FENCE_ATTACH = _IOWR('d', 0x41, drm_vgem_fence_attach);
constexpr uint64_t DRM_IOCTL_VGEM_FENCE_SIGNAL = _IOW('d', 0x42, drm_vgem_fence_signal);

/* An object's fences (its reservation object). */
struct Fences {
    FenceRef write;
    std::vector<FenceRef> reads;
};
struct FileFences {
    std::map<uint32_t, FenceRef> ids; /* a signalled one's entry stays, empty */
    uint32_t next = 1;
};

std::unordered_map<uint64_t, Fences> &objects()
{
    static auto *m = new std::unordered_map<uint64_t, Fences>();
    return *m;
}
std::unordered_map<uint32_t, FileFences> &files()
{
    static auto *m = new std::unordered_map<uint32_t, FileFences>();
    return *m;
}
i915::Timer &timer()
{
    static auto *t = new i915::Timer();
    return *t;
}

Fences hidden; /* where the vgem-fence-hidden fault puts them: no object's */

bool unsignalled(const FenceRef &f) { return f && !f->signalled(); }

/* Whether the object has a fence unsignalled that a writer (all) or a
 * reader (writes only) waits for. */
bool pending(uint64_t object, bool writes_only)
{
    auto it = objects().find(object);
    if (it == objects().end())
        return false;
    if (unsignalled(it->second.write))
        return true;
    if (!writes_only)
        for (const FenceRef &f : it->second.reads)
            if (unsignalled(f))
                return true;
    return false;
}

int fence_attach(Request &r)
{
    auto &a = r.args<drm_vgem_fence_attach>();
    if ((a.flags & ~VGEM_FENCE_WRITE) || a.pad)
        return EINVAL;
    Object *obj = r.model.handle_lookup(r.file, a.handle);
    if (!obj)
        return ENOENT;
    const bool write = a.flags & VGEM_FENCE_WRITE;
    if (pending(obj->id, !write))
        return EBUSY;
    FenceRef fence = fence_new();
    Fences &of = r.model.faults().vgem_fence_hidden ? hidden : objects()[obj->id];
    if (write) {
        of.write = fence;
        of.reads.clear();
    } else {
        std::erase_if(of.reads, [](const FenceRef &f) { return f->signalled(); });
        of.reads.push_back(fence);
    }
    timer().after(kFenceTimeout, [fence] { fence->signal(); });
    FileFences &ff = files()[r.file.id];
    a.out_fence = ff.next++;
    ff.ids[a.out_fence] = fence;
    return 0;
}

int fence_signal(Request &r)
{
    auto &a = r.args<drm_vgem_fence_signal>();
    if (a.flags)
        return EINVAL;
    FileFences &ff = files()[r.file.id];
    auto it = ff.ids.find(a.fence);
    if (it == ff.ids.end() || !it->second)
        return ENOENT;
    FenceRef fence = std::move(it->second);
    return fence->signal() || r.model.faults().vgem_expiry_unreported ? 0 : ETIMEDOUT;
}

void register_requests(Model &m)
{
    m.add_request(Driver::vgem, DRM_IOCTL_VGEM_FENCE_ATTACH, REQ_RENDER | REQ_AUTH, fence_attach);
    m.add_request(Driver::vgem, DRM_IOCTL_VGEM_FENCE_SIGNAL, REQ_RENDER | REQ_AUTH, fence_signal);
}

} // namespace

void register_vgem_fences(Model &m) { register_requests(m); }

bool vgem_object_busy(Model &, Object &obj, bool writes_only) { return pending(obj.id, writes_only); }

bool vgem_object_wait(Model &m, Object &obj, bool writes_only, std::chrono::steady_clock::time_point deadline)
{
    std::vector<FenceRef> wait;
    auto it = objects().find(obj.id);
    if (it == objects().end())
        return true;
    if (it->second.write)
        wait.push_back(it->second.write);
    if (!writes_only)
        wait.insert(wait.end(), it->second.reads.begin(), it->second.reads.end());
    bool done = false;
    m.unlocked([&] {
        done = fence_wait(
            [&] {
                for (const FenceRef &f : wait)
                    if (!f->signalled())
                        return false;
                return true;
            },
            deadline);
    });
    return done;
}

void vgem_object_free(Object &obj) { objects().erase(obj.id); }

void vgem_file_release(Model &, DrmFile &f)
{
    /* The file's fences are signalled as it goes. */
    auto it = files().find(f.id);
    if (it == files().end())
        return;
    for (auto &[id, fence] : it->second.ids)
        if (fence)
            fence->signal();
    files().erase(it);
}

} // namespace drm_model
