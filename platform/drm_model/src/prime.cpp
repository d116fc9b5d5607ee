/*
 * PRIME: GEM objects shared as dma-buf descriptors, as the kernel's
 * drm_prime.c and dma-buf.c do it.
 *
 *   PRIME_HANDLE_TO_FD  flags beyond DRM_CLOEXEC | DRM_RDWR are EINVAL, an
 *                       unknown handle ENOENT. An object has one dma-buf
 *                       while it has handles: a second export gives a new
 *                       descriptor of the same dma-buf, whose access mode
 *                       stays the first export's. The exporting file's
 *                       lookup then knows the dma-buf by that handle.
 *   PRIME_FD_TO_HANDLE  a descriptor that is not open is EBADF, one that is
 *                       no dma-buf EINVAL. A file that knows the dma-buf
 *                       gets its handle again; a dma-buf of an object of
 *                       the same device gives a new handle of that object
 *                       (and links the dma-buf to it again); one of another
 *                       device is EINVAL here (no foreign imports yet).
 *
 * A dma-buf descriptor is a socket whose other end the server holds
 * (Model::hold_socket): fork, dup and exec share it as the kernel's file,
 * and its last close releases the dma-buf, which releases the object once
 * nothing else holds it. The interposer's descriptor layer answers what
 * the file does (lseek, fstat, read, write, mmap and poll through
 * OP_DMABUF); its name tells the interposer the dma-buf, its size and its
 * access mode, also in a process that inherited it across exec.
 */
#include "model.h"

#include <drm.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace drm_model {

namespace {

/* Our end's socket inode of every dma-buf descriptor -> the dma-buf. */
std::unordered_map<uint64_t, uint64_t> &by_inode()
{
    static auto *m = new std::unordered_map<uint64_t, uint64_t>();
    return *m;
}

uint64_t g_next_dmabuf = 1;
uint64_t g_next_socket = 1;

void dmabuf_put(Model &m, DmaBuf *db)
{
    if (--db->refs)
        return;
    Object *obj = db->obj;
    if (obj->dmabuf == db)
        obj->dmabuf = nullptr;
    m.dmabufs().erase(db->id);
    obj->map_refs--;
    m.object_unref(obj);
}

/* A new descriptor of db for the caller. */
int dmabuf_descriptor(Request &r, DmaBuf *db, uint32_t flags, uint64_t field)
{
    char tail[96];
    snprintf(tail, sizeof(tail), "%llu.%llu.%d", (unsigned long long)db->id, (unsigned long long)db->obj->size,
             db->accmode);
    wire::Action a{};
    a.addr = wire::FDS_DMABUF;
    a.object = db->id;
    a.len = db->obj->size;
    a.pool = (uint32_t)db->accmode;
    uint64_t id = db->id;
    Model &m = r.model;
    uint64_t ino = 0;
    int err = give_descriptor(r, "dmabuf", tail, flags & DRM_CLOEXEC, field, a, ino, [&m, id](uint64_t gone) {
        by_inode().erase(gone);
        auto it = m.dmabufs().find(id);
        if (it != m.dmabufs().end())
            dmabuf_put(m, it->second.get());
    });
    if (err)
        return err;
    db->refs++;
    by_inode()[ino] = id;
    return 0;
}

int prime_handle_to_fd(Request &r)
{
    auto &a = r.args<drm_prime_handle>();
    if (a.flags & ~(uint32_t)(DRM_CLOEXEC | DRM_RDWR))
        return EINVAL;
    Object *obj = r.model.handle_lookup(r.file, a.handle);
    if (!obj)
        return ENOENT;
    DmaBuf *db = obj->dmabuf;
    bool fresh = !db;
    if (fresh) {
        auto nd = std::make_unique<DmaBuf>();
        nd->id = g_next_dmabuf++;
        nd->obj = obj;
        nd->accmode = (a.flags & DRM_RDWR) ? O_RDWR : O_RDONLY;
        nd->refs = 1; /* the object's link */
        obj->map_refs++;
        db = nd.get();
        obj->dmabuf = db;
        r.model.dmabufs()[db->id] = std::move(nd);
    }
    int err = dmabuf_descriptor(r, db, a.flags, offsetof(drm_prime_handle, fd));
    if (err) {
        if (fresh)
            dmabuf_put(r.model, db);
        return err;
    }
    r.file.prime.emplace(db->id, a.handle);
    a.fd = -1; /* the interposer puts the descriptor's number here */
    return 0;
}

int prime_fd_to_handle(Request &r)
{
    auto &a = r.args<drm_prime_handle>();
    uint64_t ino = 0;
    int err = caller_socket_inode(r, a.fd, ino);
    if (err)
        return err;
    auto it = by_inode().find(ino);
    if (it == by_inode().end())
        return EINVAL;
    DmaBuf *db = r.model.dmabufs().at(it->second).get();
    auto known = r.file.prime.find(db->id);
    if (known != r.file.prime.end()) {
        a.handle = known->second;
        return 0;
    }
    Object *obj = db->obj;
    if (obj->dev != r.file.dev || (r.model.faults().prime_import_needs_handle && obj->handle_refs == 0))
        return EINVAL;
    if (!obj->dmabuf) {
        obj->dmabuf = db;
        db->refs++;
    }
    a.handle = r.model.handle_install(r.file, obj);
    r.file.prime.emplace(db->id, a.handle);
    return 0;
}

} // namespace

int give_descriptor(Request &r, const char *kind, const char *tail, bool cloexec, uint64_t field, wire::Action a,
                    uint64_t &inode, std::function<void(uint64_t inode)> on_close)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) < 0)
        return errno == ENFILE ? ENFILE : EMFILE;
    fcntl(sv[0], F_SETFL, O_NONBLOCK);
    sockaddr_un me{};
    me.sun_family = AF_UNIX;
    const char *instance = getenv(wire::kEnvInstance);
    int n = snprintf(me.sun_path + 1, sizeof(me.sun_path) - 1, "%s%s.%s.%s.%d.%llu", wire::kNamePrefix,
                     instance ? instance : "", kind, tail, (int)getpid(), (unsigned long long)g_next_socket++);
    struct stat st;
    if (n >= (int)sizeof(me.sun_path) - 1 ||
        bind(sv[1], (sockaddr *)&me, (socklen_t)(offsetof(sockaddr_un, sun_path) + 1 + n)) < 0 ||
        fstat(sv[1], &st) < 0) {
        close(sv[0]);
        close(sv[1]);
        return ENOMEM;
    }
    inode = st.st_ino;
    uint64_t ino = st.st_ino;
    r.model.hold_socket(sv[0], [on_close, ino] { on_close(ino); });
    r.pass_fd = sv[1];
    a.kind = wire::ACT_FD;
    a.src = field;
    a.prot = cloexec ? O_CLOEXEC : 0;
    r.actions.push_back(a);
    return 0;
}

int caller_socket_inode(const Request &r, int fd, uint64_t &inode)
{
    if (fd < 0 || !r.proc)
        return EBADF;
    char path[64], link[64];
    snprintf(path, sizeof(path), "/proc/%d/fd/%d", (int)r.proc->pid, fd);
    ssize_t n = readlink(path, link, sizeof(link) - 1);
    if (n < 0)
        return EBADF;
    link[n] = 0;
    unsigned long long ino;
    if (sscanf(link, "socket:[%llu]", &ino) != 1)
        return EINVAL;
    inode = ino;
    return 0;
}

void prime_handle_gone(Model &m, DrmFile &f, Object *obj)
{
    DmaBuf *db = obj->dmabuf;
    if (!db)
        return;
    f.prime.erase(db->id);
    /* The object's last handle: its link to the dma-buf goes. */
    if (obj->handle_refs == 1) {
        obj->dmabuf = nullptr;
        dmabuf_put(m, db);
    }
}

void register_prime(Model &m)
{
    m.add_core_request(DRM_IOCTL_PRIME_HANDLE_TO_FD, REQ_RENDER, prime_handle_to_fd);
    m.add_core_request(DRM_IOCTL_PRIME_FD_TO_HANDLE, REQ_RENDER, prime_fd_to_handle);
}

void Model::do_dmabuf(Conn &c, const wire::Header &h, const uint8_t *payload, uint32_t len)
{
    auto it = dmabufs_.find(h.file);
    if (it == dmabufs_.end()) {
        reply_error(c.fd, h, EBADF);
        return;
    }
    DmaBuf *db = it->second.get();
    Object *obj = db->obj;
    if (h.request == wire::DMABUF_MMAP) {
        wire::MmapArgs a{};
        if (len >= sizeof(a))
            memcpy(&a, payload, sizeof(a));
        /* dma_buf_mmap_internal: the pages asked for must lie within. */
        uint64_t pages = (a.length + 4095) / 4096, first = a.offset / 4096;
        if (a.length == 0 || a.offset % 4096 || first + pages > obj->size / 4096) {
            reply_error(c.fd, h, EINVAL);
            return;
        }
        static DrmFile no_file;
        Request r{*this, no_file, c.proc, 0, nullptr, 0, {}, {}};
        map_object(r, obj, a.offset, pages * 4096, ~0ull, 0);
        reply(c.fd, h, nullptr, 0, r.actions, r.extra);
        return;
    }
    if (h.request != wire::DMABUF_POLL) {
        reply_error(c.fd, h, EINVAL);
        return;
    }
    wire::DmaBufPoll p{};
    if (len >= sizeof(p))
        memcpy(&p, payload, sizeof(p));
    /* dma_buf_poll: POLLIN once the exclusive (write) fence signalled,
     * POLLOUT once every fence did. */
    const DriverOps &drv = *obj->dev->drv;
    auto ready = [&] {
        uint32_t rev = 0;
        if ((p.events & POLLIN) && !(drv.object_busy && drv.object_busy(*this, *obj, true)))
            rev |= POLLIN;
        if ((p.events & POLLOUT) && !(drv.object_busy && drv.object_busy(*this, *obj, false)))
            rev |= POLLOUT;
        return rev;
    };
    const int fd = c.fd; /* c may move while the lock is released */
    uint32_t rev = ready();
    if (!rev && p.timeout_ns != 0 && (p.events & (POLLIN | POLLOUT)) && drv.object_wait) {
        auto deadline = p.timeout_ns < 0 ? std::chrono::steady_clock::time_point::max()
                                         : std::chrono::steady_clock::now() + std::chrono::nanoseconds(p.timeout_ns);
        db->refs++;
        drv.object_wait(*this, *obj, !(p.events & POLLOUT), deadline);
        rev = ready();
        dmabuf_put(*this, db);
    }
    wire::Header r = h;
    r.result = 0;
    reply(fd, r, reinterpret_cast<uint8_t *>(&rev), sizeof(rev), {}, {});
}

} // namespace drm_model
