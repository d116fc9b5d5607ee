/*
 * Sync objects, as the kernel's drm_syncobj.c (5.4) has them, for drivers
 * with sync objects (EOPNOTSUPP for the others): a container of a fence,
 * none or one, shared between files through a descriptor.
 *
 *   CREATE        flags other than SIGNALED are EINVAL; SIGNALED puts a
 *                 signalled fence in; handles are the lowest free, from 1
 *   DESTROY       pad EINVAL, an unknown handle EINVAL
 *   HANDLE_TO_FD  pad, flags other than EXPORT_SYNC_FILE: EINVAL; an
 *                 unknown handle EINVAL; a close-on-exec descriptor of the
 *                 sync object (EXPORT_SYNC_FILE: not yet, EINVAL)
 *   FD_TO_HANDLE  pad, flags other than IMPORT_SYNC_FILE, a descriptor
 *                 that is not open or not a sync object: EINVAL; a new
 *                 handle of the same sync object (IMPORT_SYNC_FILE: not
 *                 yet, EINVAL)
 *   WAIT          flags other than WAIT_ALL | WAIT_FOR_SUBMIT, no handles:
 *                 EINVAL; an unknown handle ENOENT; one without a fence
 *                 EINVAL unless WAIT_FOR_SUBMIT; the timeout is absolute
 *                 (CLOCK_MONOTONIC ns; 0 or past: a look), ETIME when it
 *                 passes; first_signaled the first signalled one
 *   RESET, SIGNAL pad, no handles: EINVAL; an unknown handle ENOENT; the
 *                 fence removed / replaced by a signalled one
 *
 * Fences are signalled by their drivers from any thread; waits wait on
 * the fences' condition with the model's lock released.
 */
#include "fence.h"
#include "model.h"

#include <drm.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace drm_model {

struct Syncobj {
    uint64_t id = 0;
    FenceRef fence; /* under fence_lock() */
};

namespace {

/* The program's end of every sync object descriptor -> the sync object. */
std::unordered_map<uint64_t, std::shared_ptr<Syncobj>> &by_inode()
{
    static auto *m = new std::unordered_map<uint64_t, std::shared_ptr<Syncobj>>();
    return *m;
}
uint64_t g_next_syncobj = 1;

bool has_syncobj(const Request &r) { return r.file.dev->drv->features & FEAT_SYNCOBJ; }

uint32_t install(DrmFile &f, std::shared_ptr<Syncobj> s)
{
    uint32_t h = 1;
    for (auto it = f.syncobjs.begin(); it != f.syncobjs.end() && it->first == h; ++it)
        h++;
    f.syncobjs[h] = std::move(s);
    return h;
}

std::shared_ptr<Syncobj> find(DrmFile &f, uint32_t handle)
{
    auto it = f.syncobjs.find(handle);
    return it == f.syncobjs.end() ? nullptr : it->second;
}

void replace_fence(Syncobj &s, FenceRef fence)
{
    std::lock_guard<std::mutex> l(fence_lock());
    s.fence = std::move(fence);
    fence_changed();
}

int syncobj_create(Request &r)
{
    auto &a = r.args<drm_syncobj_create>();
    if (!has_syncobj(r))
        return EOPNOTSUPP;
    if (a.flags & ~(uint32_t)DRM_SYNCOBJ_CREATE_SIGNALED)
        return EINVAL;
    auto s = std::make_shared<Syncobj>();
    s->id = g_next_syncobj++;
    if (a.flags & DRM_SYNCOBJ_CREATE_SIGNALED)
        s->fence = fence_signalled();
    a.handle = install(r.file, std::move(s));
    return 0;
}

int syncobj_destroy(Request &r)
{
    auto &a = r.args<drm_syncobj_destroy>();
    if (!has_syncobj(r))
        return EOPNOTSUPP;
    if (a.pad)
        return EINVAL;
    return r.file.syncobjs.erase(a.handle) ? 0 : EINVAL;
}

int syncobj_handle_to_fd(Request &r)
{
    auto &a = r.args<drm_syncobj_handle>();
    if (!has_syncobj(r))
        return EOPNOTSUPP;
    if (a.pad || (a.flags != 0 && a.flags != DRM_SYNCOBJ_HANDLE_TO_FD_FLAGS_EXPORT_SYNC_FILE))
        return EINVAL;
    if (a.flags) {
        /* drm_syncobj_export_sync_file: ENOENT, EINVAL without a fence. */
        FenceRef fence;
        int err = syncobj_fence(r.file, a.handle, fence);
        if (err)
            return err;
        if (!fence)
            return EINVAL;
        err = syncfile_give(r, fence, offsetof(drm_syncobj_handle, fd));
        if (!err)
            a.fd = -1;
        return err;
    }
    std::shared_ptr<Syncobj> s = find(r.file, a.handle);
    if (!s)
        return EINVAL;
    char tail[32];
    snprintf(tail, sizeof(tail), "%llu", (unsigned long long)s->id);
    wire::Action act{};
    act.addr = wire::FDS_SYNCOBJ;
    act.object = s->id;
    uint64_t ino = 0;
    int err = give_descriptor(r, "syncobj", tail, true, offsetof(drm_syncobj_handle, fd), act, ino,
                              [](uint64_t gone) { by_inode().erase(gone); });
    if (err)
        return err;
    by_inode()[ino] = s;
    a.fd = -1;
    return 0;
}

int syncobj_fd_to_handle(Request &r)
{
    auto &a = r.args<drm_syncobj_handle>();
    if (!has_syncobj(r))
        return EOPNOTSUPP;
    if (a.pad || (a.flags != 0 && a.flags != DRM_SYNCOBJ_FD_TO_HANDLE_FLAGS_IMPORT_SYNC_FILE))
        return EINVAL;
    if (a.flags) {
        /* drm_syncobj_import_sync_file_fence: EINVAL, then ENOENT. */
        FenceRef fence;
        if (syncfile_fence(r, a.fd, fence))
            return EINVAL;
        std::shared_ptr<Syncobj> s = find(r.file, a.handle);
        if (!s)
            return ENOENT;
        replace_fence(*s, fence);
        return 0;
    }
    uint64_t ino = 0;
    if (caller_socket_inode(r, a.fd, ino))
        return EINVAL;
    auto it = by_inode().find(ino);
    if (it == by_inode().end()) {
        /* The fault: a DRM file's descriptor imports as an empty one. */
        if (r.model.faults().syncobj_import_accepts_drm && r.model.files().count(ino)) {
            auto s = std::make_shared<Syncobj>();
            s->id = g_next_syncobj++;
            a.handle = install(r.file, std::move(s));
            return 0;
        }
        return EINVAL;
    }
    a.handle = install(r.file, it->second);
    return 0;
}

/* The sync objects of a request's handle array: 0, EINVAL (none), EFAULT,
 * ENOENT. */
int find_array(Request &r, uint64_t handles, uint32_t count, std::vector<std::shared_ptr<Syncobj>> &out)
{
    if (count == 0)
        return EINVAL;
    std::vector<uint32_t> h(count);
    if (!r.read_user(handles, h.data(), count * sizeof(uint32_t)))
        return EFAULT;
    for (uint32_t v : h) {
        std::shared_ptr<Syncobj> s = find(r.file, v);
        if (!s)
            return ENOENT;
        out.push_back(std::move(s));
    }
    return 0;
}

int syncobj_wait(Request &r)
{
    auto &a = r.args<drm_syncobj_wait>();
    if (!has_syncobj(r))
        return EOPNOTSUPP;
    const uint32_t all = DRM_SYNCOBJ_WAIT_FLAGS_WAIT_ALL, submit = DRM_SYNCOBJ_WAIT_FLAGS_WAIT_FOR_SUBMIT;
    if (a.flags & ~(all | submit))
        return EINVAL;
    std::vector<std::shared_ptr<Syncobj>> objs;
    int err = find_array(r, a.handles, a.count_handles, objs);
    if (err)
        return err;
    /* Without WAIT_FOR_SUBMIT every one must have a fence already. */
    if (!(a.flags & submit)) {
        std::lock_guard<std::mutex> l(fence_lock());
        for (auto &s : objs)
            if (!s->fence)
                return EINVAL;
    }
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t now_ns = (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
    const bool look = a.timeout_nsec <= now_ns;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(look ? 0 : a.timeout_nsec - now_ns);
    uint32_t first = 0;
    /* Under fence_lock(): whether the wait is over, and the first one
     * signalled. */
    auto done = [&] {
        uint32_t signalled = 0;
        bool have_first = false;
        for (uint32_t i = 0; i < objs.size(); i++)
            if (objs[i]->fence && objs[i]->fence->signalled()) {
                if (!have_first)
                    first = i;
                have_first = true;
                signalled++;
            }
        return signalled == objs.size() || (signalled && !(a.flags & all));
    };
    bool over = false;
    if (look) {
        std::lock_guard<std::mutex> l(fence_lock());
        over = done();
    } else {
        r.model.unlocked([&] { over = fence_wait(done, deadline); });
    }
    if (!over)
        return ETIME;
    a.first_signaled = first;
    return 0;
}

int syncobj_reset_or_signal(Request &r, bool signal)
{
    auto &a = r.args<drm_syncobj_array>();
    if (!has_syncobj(r))
        return EOPNOTSUPP;
    if (a.pad)
        return EINVAL;
    std::vector<std::shared_ptr<Syncobj>> objs;
    int err = find_array(r, a.handles, a.count_handles, objs);
    if (err)
        return err;
    for (auto &s : objs)
        replace_fence(*s, signal ? fence_signalled() : nullptr);
    return 0;
}

} // namespace

int syncobj_fence(DrmFile &f, uint32_t handle, FenceRef &out)
{
    std::shared_ptr<Syncobj> s = find(f, handle);
    if (!s)
        return ENOENT;
    std::lock_guard<std::mutex> l(fence_lock());
    out = s->fence;
    return 0;
}

void syncobj_set_fence(DrmFile &f, uint32_t handle, FenceRef fence)
{
    if (std::shared_ptr<Syncobj> s = find(f, handle))
        replace_fence(*s, std::move(fence));
}

void register_syncobj(Model &m)
{
    m.add_core_request(DRM_IOCTL_SYNCOBJ_CREATE, REQ_RENDER, syncobj_create);
    m.add_core_request(DRM_IOCTL_SYNCOBJ_DESTROY, REQ_RENDER, syncobj_destroy);
    m.add_core_request(DRM_IOCTL_SYNCOBJ_HANDLE_TO_FD, REQ_RENDER, syncobj_handle_to_fd);
    m.add_core_request(DRM_IOCTL_SYNCOBJ_FD_TO_HANDLE, REQ_RENDER, syncobj_fd_to_handle);
    m.add_core_request(DRM_IOCTL_SYNCOBJ_WAIT, REQ_RENDER, syncobj_wait);
    m.add_core_request(DRM_IOCTL_SYNCOBJ_RESET, REQ_RENDER, [](Request &r) { return syncobj_reset_or_signal(r, false); });
    m.add_core_request(DRM_IOCTL_SYNCOBJ_SIGNAL, REQ_RENDER, [](Request &r) { return syncobj_reset_or_signal(r, true); });
}

} // namespace drm_model
