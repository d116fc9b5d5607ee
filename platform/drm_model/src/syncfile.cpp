/*
 * Sync files (the kernel's sync_file.c, 5.4): a descriptor of one fence,
 * made for an execbuffer's out-fence, a sync object's export, or a merge.
 * Like a dma-buf's, the descriptor is a socket whose other end the server
 * holds (give_descriptor); its name carries the id, the server finds the
 * fence by the program end's inode.
 *
 *   poll            POLLIN once the fence signalled (a wait with a timeout
 *                   waits in the server)
 *   SYNC_IOC_MERGE  flags or pad EINVAL, fd2 no sync file ENOENT; a new
 *                   close-on-exec sync file signalled once both are
 */
#include "fence.h"
#include "model.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_map>

namespace drm_model {

namespace {

struct SyncFile {
    uint64_t id;
    FenceRef fence;
};

/* The program's end of every sync file -> its sync file; and by id. */
std::unordered_map<uint64_t, SyncFile> &by_inode()
{
    static auto *m = new std::unordered_map<uint64_t, SyncFile>();
    return *m;
}
std::unordered_map<uint64_t, FenceRef> &by_id()
{
    static auto *m = new std::unordered_map<uint64_t, FenceRef>();
    return *m;
}
uint64_t g_next_syncfile = 1;

/* The kernel's struct sync_merge_data. */
struct MergeArgs {
    char name[32];
    int32_t fd2;
    int32_t fence;
    uint32_t flags;
    uint32_t pad;
};

} // namespace

int syncfile_fence(const Request &r, int fd, FenceRef &out)
{
    uint64_t ino = 0;
    if (caller_socket_inode(r, fd, ino))
        return EINVAL;
    auto it = by_inode().find(ino);
    if (it == by_inode().end())
        return EINVAL;
    out = it->second.fence;
    return 0;
}

int syncfile_give(Request &r, FenceRef fence, uint64_t field)
{
    uint64_t id = g_next_syncfile++;
    char tail[32];
    snprintf(tail, sizeof(tail), "%llu", (unsigned long long)id);
    wire::Action a{};
    a.addr = wire::FDS_SYNCFILE;
    a.object = id;
    uint64_t ino = 0;
    int err = give_descriptor(r, "syncfile", tail, true, field, a, ino, [id](uint64_t gone) {
        by_inode().erase(gone);
        by_id().erase(id);
    });
    if (err)
        return err;
    by_inode()[ino] = {id, fence};
    by_id()[id] = fence;
    return 0;
}

void Model::do_syncfile(Conn &c, const wire::Header &h, const uint8_t *payload, uint32_t len)
{
    auto it = by_id().find(h.file);
    if (it == by_id().end()) {
        reply_error(c.fd, h, EBADF);
        return;
    }
    FenceRef fence = it->second;
    const int fd = c.fd; /* c may move while the lock is released */
    if (h.request == wire::SYNCFILE_POLL) {
        wire::DmaBufPoll p{};
        if (len >= sizeof(p))
            memcpy(&p, payload, sizeof(p));
        bool done = fence->signalled();
        if (!done && p.timeout_ns != 0) {
            auto deadline = p.timeout_ns < 0
                                ? std::chrono::steady_clock::time_point::max()
                                : std::chrono::steady_clock::now() + std::chrono::nanoseconds(p.timeout_ns);
            unlocked([&] { done = fence_wait([&] { return fence->signalled(); }, deadline); });
        }
        uint32_t rev = done ? (p.events & POLLIN) : 0;
        wire::Header r = h;
        r.result = 0;
        reply(fd, r, reinterpret_cast<uint8_t *>(&rev), sizeof(rev), {}, {});
        return;
    }
    if (h.request != wire::SYNCFILE_MERGE || len < sizeof(MergeArgs)) {
        reply_error(fd, h, EINVAL);
        return;
    }
    MergeArgs m;
    memcpy(&m, payload, sizeof(m));
    static DrmFile no_file;
    Request r{*this, no_file, c.proc, 0, reinterpret_cast<uint8_t *>(&m), sizeof(m), {}, {}};
    FenceRef other;
    int err = m.flags || m.pad ? EINVAL : syncfile_fence(r, m.fd2, other) ? ENOENT : 0;
    if (!err)
        err = syncfile_give(r, fence_all({fence, other}), offsetof(MergeArgs, fence));
    wire::Header out = h;
    out.result = err;
    if (err)
        r.actions.clear();
    reply(fd, out, reinterpret_cast<uint8_t *>(&m), sizeof(m), r.actions, r.extra, err ? -1 : r.pass_fd);
    if (r.pass_fd >= 0)
        close(r.pass_fd);
}

} // namespace drm_model
