/*
 * The descriptor layer of the interposer (see descriptors.h). A DRM file is
 * a socket to the server underneath; here it answers as the kernel's DRM
 * file does:
 *   read, readv, pread    whole events, as many as fit (events.h)
 *   write, pwrite         EINVAL (the DRM file has no write), EBADF when
 *                         opened O_RDONLY; read EBADF when opened O_WRONLY
 *   lseek                 0 (noop_llseek), EINVAL for an unknown whence
 *   poll, select, epoll   POLLIN | POLLRDNORM while events are queued,
 *                         nothing else (never POLLOUT)
 *   fcntl F_GETFL         the flags it was opened with
 * A held file (the forcewake file) has no read or write (EINVAL).
 * A dma-buf has no read or write either; lseek gives 0 (SEEK_SET) or its
 * size (SEEK_END) for offset 0 and EINVAL otherwise; poll asks the server
 * for its fences: POLLIN once no write is pending, POLLOUT once nothing
 * uses it (a wait with a timeout waits in the server; a dma-buf polled
 * beside other descriptors is looked at every 2 ms); DMA_BUF_IOCTL_SYNC
 * checks its flags and, at the start of CPU access, waits as poll does.
 * A stream file (a CRC data file) is a held file whose connection the
 * server writes entries to, one packet each: read returns one whole entry
 * (EINVAL for a buffer too small for it), waits for it unless
 * non-blocking (EAGAIN), and poll reports POLLIN while one is queued.
 * A VT (/dev/tty0 ...) is not seekable (ESPIPE); its mode switches
 * (KDSETMODE ...) are the model's, kept in the server (host.h); what is
 * written to it goes nowhere. The uevent netlink socket is a datagram
 * socket the server sends the model's uevents to, never the host's.
 * Everything else goes to the C library.
 */
#include "descriptors.h"

#include "events.h"
#include "wire.h"

#include <dlfcn.h>
#include <linux/kd.h>
#include <linux/netlink.h>
#include <linux/vt.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#define EXPORT extern "C" __attribute__((visibility("default")))

using namespace drm_model;
using namespace drm_model::fdl;

namespace {

template <class F> F next_fn(const char *name) { return reinterpret_cast<F>(dlsym(RTLD_NEXT, name)); }
#define NEXT(name) static auto real_##name = next_fn<decltype(&::name)>(#name)

/* Copies into the caller's memory; false where the kernel would fault. */
bool user_copy(void *dst, const void *src, size_t len)
{
    iovec local{const_cast<void *>(src), len}, remote{dst, len};
    ssize_t n = process_vm_writev(getpid(), &local, 1, &remote, 1, 0);
    if (n == (ssize_t)len)
        return true;
    if (n < 0 && (errno == EPERM || errno == ENOSYS)) {
        memcpy(dst, src, len);
        return true;
    }
    return false;
}

/* The kernel's event_read_lock, for the readers of this process; taken
 * with signals blocked, as handlers read too. */
std::mutex g_event_lock;
thread_local sigset_t t_event_mask;

ssize_t drm_read(int fd, const Info &d, void *buf, size_t count)
{
    if (d.accmode == O_WRONLY) {
        errno = EBADF;
        return -1;
    }
    auto lock = [] {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &t_event_mask);
        g_event_lock.lock();
    };
    auto unlock = [] {
        g_event_lock.unlock();
        pthread_sigmask(SIG_SETMASK, &t_event_mask, nullptr);
    };
    ssize_t got = read_events(fd, static_cast<char *>(buf), count, user_copy, lock, unlock);
    /* The room the events took is the file's again. */
    if (got > 0) {
        uint64_t a[2] = {d.file, (uint64_t)got};
        notify(wire::OP_EVENTS_READ, a, sizeof(a));
    }
    return got;
}

/* readv of a file without read_iter: one read per buffer, stopping at the
 * first short one (the kernel's do_loop_readv_writev). */
ssize_t drm_readv(int fd, const Info &d, const iovec *iov, int n)
{
    ssize_t total = 0;
    for (int i = 0; i < n; i++) {
        ssize_t got = drm_read(fd, d, iov[i].iov_base, iov[i].iov_len);
        if (got < 0)
            return total ? total : -1;
        total += got;
        if ((size_t)got != iov[i].iov_len)
            break;
    }
    return total;
}

/* One entry of a stream file; the socket's own O_NONBLOCK decides
 * whether to wait. */
ssize_t stream_read(int fd, void *buf, size_t count)
{
    char entry[4096];
    ssize_t n = recv(fd, entry, sizeof(entry), MSG_PEEK | MSG_TRUNC);
    if (n <= 0)
        return n;
    if ((size_t)n > count || (size_t)n > sizeof(entry)) {
        errno = EINVAL;
        return -1;
    }
    if (!user_copy(buf, entry, (size_t)n)) {
        errno = EFAULT;
        return -1;
    }
    return recv(fd, entry, sizeof(entry), MSG_DONTWAIT);
}

ssize_t drm_write(const Info &d)
{
    errno = d.accmode == O_RDONLY ? EBADF : EINVAL;
    return -1;
}

ssize_t fail(int err)
{
    errno = err;
    return -1;
}

/* Descriptors whose socket carries what a read returns. */
bool evented(Kind k) { return k == K_DRM || k == K_STREAM; }

/* The monotonic time a timeout from now ends. */
timespec deadline_after(const timespec &timeout)
{
    timespec d;
    clock_gettime(CLOCK_MONOTONIC, &d);
    d.tv_sec += timeout.tv_sec;
    d.tv_nsec += timeout.tv_nsec;
    if (d.tv_nsec >= 1000000000) {
        d.tv_sec++;
        d.tv_nsec -= 1000000000;
    }
    return d;
}

/* Descriptors whose readiness is a fence's, asked of the server. */
bool fenced(Kind k) { return k == K_DMABUF || k == K_SYNCFILE; }

bool any_model_fd(const pollfd *fds, nfds_t n)
{
    for (nfds_t i = 0; i < n; i++) {
        Kind k = describe(fds[i].fd).kind;
        if (evented(k) || fenced(k))
            return true;
    }
    return false;
}

/* What a dma-buf's fences allow of events now, or after waiting up to
 * timeout_ns (negative: no limit). */
short dmabuf_revents(const Info &d, short events, int64_t timeout_ns)
{
    /* A sync file is ready for reading once its fence signalled. */
    const bool sf = d.kind == K_SYNCFILE;
    wire::DmaBufPoll p{};
    p.events = (uint32_t)(events & (sf ? POLLIN : POLLIN | POLLOUT));
    if (!p.events)
        return 0;
    p.timeout_ns = timeout_ns;
    uint32_t rev = 0;
    if (server(sf ? wire::OP_SYNCFILE : wire::OP_DMABUF, d.file, sf ? wire::SYNCFILE_POLL : wire::DMABUF_POLL, &p,
               sizeof(p), &rev, sizeof(rev)))
        return 0;
    return (short)rev;
}

int64_t ns_left(const timespec *deadline)
{
    if (!deadline)
        return -1;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long ns = (long long)(deadline->tv_sec - now.tv_sec) * 1000000000 + (deadline->tv_nsec - now.tv_nsec);
    return ns > 0 ? ns : 0;
}

int model_ppoll(pollfd *fds, nfds_t n, const timespec *timeout, const sigset_t *mask);

/* poll of a set with dma-bufs: they are asked of the server, the others
 * polled as usual. A lone dma-buf waits in the server; beside others,
 * each is looked at again every 2 ms. */
int dmabuf_ppoll(pollfd *fds, nfds_t n, const timespec *timeout, const sigset_t *mask)
{
    timespec deadline{}, *dl = nullptr;
    if (timeout) {
        deadline = deadline_after(*timeout);
        dl = &deadline;
    }
    std::vector<pollfd> others(fds, fds + n);
    std::vector<Info> info(n);
    int lone = -1, live = 0;
    for (nfds_t i = 0; i < n; i++) {
        info[i] = describe(fds[i].fd);
        if (fenced(info[i].kind))
            others[i].fd = -1;
        if (fds[i].fd >= 0) {
            live++;
            lone = (int)i;
        }
    }
    if (live != 1 || !fenced(info[lone].kind))
        lone = -1;
    for (;;) {
        int64_t left = ns_left(dl);
        int ready = 0;
        if (lone >= 0) {
            fds[lone].revents = dmabuf_revents(info[lone], fds[lone].events, left);
            for (nfds_t i = 0; i < n; i++)
                if ((int)i != lone)
                    fds[i].revents = 0;
            return fds[lone].revents != 0;
        }
        const timespec zero{0, 0};
        int rc = model_ppoll(others.data(), n, &zero, mask);
        if (rc < 0)
            return rc;
        for (nfds_t i = 0; i < n; i++) {
            fds[i].revents = fenced(info[i].kind) ? dmabuf_revents(info[i], fds[i].events, 0) : others[i].revents;
            ready += fds[i].revents != 0;
        }
        if (ready || left == 0)
            return ready;
        int64_t slice = left < 0 || left > 2000000 ? 2000000 : left;
        const timespec wait{0, (long)slice};
        rc = model_ppoll(others.data(), n, &wait, mask);
        if (rc < 0)
            return rc;
    }
}

/* poll and ppoll: a DRM descriptor is asked only for POLLIN underneath and
 * reports POLLIN | POLLRDNORM, as far as the caller asked for them. */
int model_ppoll(pollfd *fds, nfds_t n, const timespec *timeout, const sigset_t *mask)
{
    NEXT(ppoll);
    std::vector<pollfd> work(fds, fds + n);
    std::vector<char> drm(n);
    for (nfds_t i = 0; i < n; i++) {
        drm[i] = evented(describe(fds[i].fd).kind);
        if (drm[i])
            work[i].events = (fds[i].events & (POLLIN | POLLRDNORM)) ? POLLIN : 0;
    }
    timespec deadline{}, left{}, *tp = nullptr;
    if (timeout) {
        deadline = deadline_after(*timeout);
        left = *timeout;
        tp = &left;
    }
    for (;;) {
        int rc = real_ppoll(work.data(), n, tp, mask);
        if (rc < 0)
            return rc;
        int ready = 0;
        for (nfds_t i = 0; i < n; i++) {
            short r = work[i].revents;
            if (drm[i])
                r = (r & POLLIN) ? (short)(fds[i].events & (POLLIN | POLLRDNORM)) : 0;
            fds[i].revents = r;
            ready += r != 0;
        }
        if (ready || rc == 0)
            return ready;
        /* Only a DRM socket's own conditions: wait on for what is left. */
        if (tp) {
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            long long ns = (long long)(deadline.tv_sec - now.tv_sec) * 1000000000 + (deadline.tv_nsec - now.tv_nsec);
            if (ns <= 0)
                return 0;
            left.tv_sec = ns / 1000000000;
            left.tv_nsec = ns % 1000000000;
        }
    }
}

/* select: a DRM descriptor is never writable nor exceptional. */
void strip_drm_sets(int nfds, fd_set *wfds, fd_set *efds)
{
    for (int fd = 0; fd < nfds && fd < FD_SETSIZE; fd++) {
        bool w = wfds && FD_ISSET(fd, wfds), e = efds && FD_ISSET(fd, efds);
        if ((w || e) && evented(describe(fd).kind)) {
            if (w)
                FD_CLR(fd, wfds);
            if (e)
                FD_CLR(fd, efds);
        }
    }
}

/* What the kernel's n_tty shows for a console: a cooked line discipline. */
void console_termios(unsigned char *t)
{
    const uint32_t flags[4] = {ICRNL | IXON, OPOST | ONLCR, B38400 | CS8 | CREAD | HUPCL,
                               ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN};
    memset(t, 0, 36);
    memcpy(t, flags, sizeof(flags));
    const unsigned char cc[] = {3, 28, 127, 21, 4, 0, 1, 0, 17, 19, 26, 0, 18, 15, 23, 22};
    memcpy(t + 17, cc, sizeof(cc));
}

/* The netlink address of the model's uevent socket (ours) or of the
 * kernel, the sender of every uevent. */
void netlink_name(sockaddr *addr, socklen_t *len, uint32_t port, uint32_t groups)
{
    if (!addr || !len)
        return;
    sockaddr_nl nl{};
    nl.nl_family = AF_NETLINK;
    nl.nl_pid = port;
    nl.nl_groups = groups;
    memcpy(addr, &nl, *len < sizeof(nl) ? *len : sizeof(nl));
    *len = sizeof(nl);
}

std::atomic<unsigned> g_uevent_serial{0};

} // namespace

int drm_model::fdl::vt_open(uint32_t console, int flags)
{
    /* crw--w---- root tty */
    if (geteuid() != 0) {
        errno = EACCES;
        return -1;
    }
    static auto real_openat = next_fn<int (*)(int, const char *, int, ...)>("openat");
    int fd = real_openat(AT_FDCWD, "/dev/null", flags & ~(O_CREAT | O_EXCL | O_TRUNC | O_DIRECTORY), 0);
    if (fd >= 0)
        mark(fd, K_VT, console, flags & O_ACCMODE);
    return fd;
}

int drm_model::fdl::vt_ioctl(int, const Info &d, unsigned long request, void *arg)
{
    int64_t value = (int64_t)(intptr_t)arg;
    switch (request) {
    case TCGETS: {
        unsigned char t[36];
        console_termios(t);
        return user_copy(arg, t, sizeof(t)) ? 0 : fail(EFAULT);
    }
    case TCSETS:
    case TCSETSW:
    case TCSETSF:
    case TIOCSCTTY:
        return 0;
    case KDGETMODE:
    case KDGKBMODE:
    case VT_GETSTATE:
    case VT_OPENQRY:
    case KDSETMODE:
    case KDSKBMODE:
    case VT_ACTIVATE:
    case VT_WAITACTIVE:
        break;
    default:
        return fail(ENOTTY);
    }
    int64_t answer = 0;
    int err = server(wire::OP_VT_IOCTL, d.minor, request, &value, sizeof(value), &answer, sizeof(answer));
    if (err)
        return fail(err);
    int v = (int)answer;
    if (request == KDGETMODE || request == KDGKBMODE || request == VT_OPENQRY)
        return user_copy(arg, &v, sizeof(v)) ? 0 : fail(EFAULT);
    if (request == VT_GETSTATE) {
        vt_stat st{(unsigned short)(answer & 0xffff), 0, (unsigned short)((uint64_t)answer >> 32)};
        return user_copy(arg, &st, sizeof(st)) ? 0 : fail(EFAULT);
    }
    return 0;
}

int drm_model::fdl::dmabuf_ioctl(int, const Info &d, unsigned long request, void *arg)
{
    /* The dma-buf requests (linux/dma-buf.h). */
    struct sync_args {
        uint64_t flags;
    };
    const unsigned long sync = _IOW('b', 0, sync_args), set_name = _IOW('b', 1, const char *);
    enum { SYNC_READ = 1, SYNC_WRITE = 2, SYNC_RW = 3, SYNC_END = 4 };
    if (request == set_name)
        return 0;
    if (request != sync)
        return fail(ENOTTY);
    sync_args a;
    iovec local{&a, sizeof(a)}, remote{arg, sizeof(a)};
    if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) != (ssize_t)sizeof(a))
        return fail(EFAULT);
    if ((a.flags & ~(uint64_t)(SYNC_RW | SYNC_END)) || !(a.flags & SYNC_RW))
        return fail(EINVAL);
    /* The start of CPU access waits for the GPU, as a move to the CPU
     * domain does: for its writes before reading, for all of it before
     * writing. */
    if (!(a.flags & SYNC_END))
        dmabuf_revents(d, (a.flags & SYNC_WRITE) ? POLLOUT : POLLIN, -1);
    return 0;
}

EXPORT int socket(int domain, int type, int protocol)
{
    NEXT(socket);
    if (domain != AF_NETLINK || protocol != NETLINK_KOBJECT_UEVENT || !active())
        return real_socket(domain, type, protocol);
    int base = type & ~(SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (base != SOCK_RAW && base != SOCK_DGRAM)
        return fail(ESOCKTNOSUPPORT);
    int fd = real_socket(AF_UNIX, SOCK_DGRAM | (type & (SOCK_CLOEXEC | SOCK_NONBLOCK)), 0);
    if (fd < 0)
        return fd;
    sockaddr_un me{};
    me.sun_family = AF_UNIX;
    int n = snprintf(me.sun_path + 1, sizeof(me.sun_path) - 1, "%s%s.uevent.%d.%u", wire::kNamePrefix, instance(),
                     (int)getpid(), g_uevent_serial++);
    static auto real_bind = next_fn<int (*)(int, const sockaddr *, socklen_t)>("bind");
    if (real_bind(fd, (sockaddr *)&me, (socklen_t)(offsetof(sockaddr_un, sun_path) + 1 + n)) < 0) {
        close(fd);
        return fail(ENOBUFS);
    }
    mark(fd, K_UEVENT, 0, O_RDWR);
    return fd;
}

EXPORT int bind(int fd, const sockaddr *addr, socklen_t len)
{
    NEXT(bind);
    Info d = describe(fd, false);
    if (d.kind != K_UEVENT)
        return real_bind(fd, addr, len);
    sockaddr_nl nl{};
    if (!addr || len < sizeof(nl))
        return fail(EINVAL);
    memcpy(&nl, addr, sizeof(nl));
    if (nl.nl_family != AF_NETLINK)
        return fail(EINVAL);
    /* Listening to the uevent group: the server sends to the socket. */
    if ((nl.nl_groups & 1) && !(d.minor & 1)) {
        sockaddr_un me{};
        socklen_t mlen = sizeof(me);
        static auto real_getsockname = next_fn<int (*)(int, sockaddr *, socklen_t *)>("getsockname");
        if (real_getsockname(fd, (sockaddr *)&me, &mlen) < 0 || mlen <= offsetof(sockaddr_un, sun_path) + 1)
            return fail(EINVAL);
        int err = server(wire::OP_UEVENT_LISTEN, 0, 0, me.sun_path + 1, mlen - offsetof(sockaddr_un, sun_path) - 1,
                         nullptr, 0);
        if (err)
            return fail(err);
    }
    mark(fd, K_UEVENT, d.minor | nl.nl_groups, O_RDWR);
    return 0;
}

EXPORT int getsockname(int fd, sockaddr *addr, socklen_t *len)
{
    NEXT(getsockname);
    Info d = describe(fd, false);
    if (d.kind != K_UEVENT)
        return real_getsockname(fd, addr, len);
    netlink_name(addr, len, (uint32_t)getpid(), d.minor);
    return 0;
}

EXPORT int setsockopt(int fd, int level, int name, const void *value, socklen_t len)
{
    NEXT(setsockopt);
    if (level == SOL_NETLINK && describe(fd, false).kind == K_UEVENT)
        return 0;
    return real_setsockopt(fd, level, name, value, len);
}

EXPORT ssize_t recvfrom(int fd, void *buf, size_t len, int flags, sockaddr *addr, socklen_t *alen)
{
    NEXT(recvfrom);
    if (!addr || describe(fd, false).kind != K_UEVENT)
        return real_recvfrom(fd, buf, len, flags, addr, alen);
    ssize_t n = real_recvfrom(fd, buf, len, flags, nullptr, nullptr);
    if (n >= 0)
        netlink_name(addr, alen, 0, 1);
    return n;
}

EXPORT ssize_t recvmsg(int fd, msghdr *mh, int flags)
{
    NEXT(recvmsg);
    if (!mh || !mh->msg_name || describe(fd, false).kind != K_UEVENT)
        return real_recvmsg(fd, mh, flags);
    void *name = mh->msg_name;
    socklen_t nlen = mh->msg_namelen;
    mh->msg_name = nullptr;
    mh->msg_namelen = 0;
    ssize_t n = real_recvmsg(fd, mh, flags);
    mh->msg_name = name;
    mh->msg_namelen = nlen;
    if (n >= 0)
        netlink_name((sockaddr *)name, &mh->msg_namelen, 0, 1);
    return n;
}

/* A file without read or write operations. */
static ssize_t no_rw(const Info &d, bool write)
{
    errno = (write ? d.accmode == O_RDONLY : d.accmode == O_WRONLY) ? EBADF : EINVAL;
    return -1;
}

EXPORT ssize_t read(int fd, void *buf, size_t count)
{
    NEXT(read);
    Info d = describe(fd);
    if (d.kind == K_DRM)
        return drm_read(fd, d, buf, count);
    if (d.kind == K_STREAM)
        return stream_read(fd, buf, count);
    if (d.kind == K_HELD || d.kind == K_DMABUF || d.kind == K_SYNCOBJ || d.kind == K_SYNCFILE)
        return no_rw(d, false);
    return real_read(fd, buf, count);
}
EXPORT ssize_t __read_chk(int fd, void *buf, size_t count, size_t buflen)
{
    if (count > buflen)
        abort();
    return read(fd, buf, count);
}

EXPORT ssize_t readv(int fd, const iovec *iov, int n)
{
    NEXT(readv);
    Info d = describe(fd);
    if (d.kind == K_DRM)
        return drm_readv(fd, d, iov, n);
    if (d.kind == K_HELD || d.kind == K_DMABUF || d.kind == K_SYNCOBJ || d.kind == K_SYNCFILE)
        return no_rw(d, false);
    return real_readv(fd, iov, n);
}

EXPORT ssize_t pread64(int fd, void *buf, size_t count, off64_t off)
{
    NEXT(pread64);
    Info d = describe(fd);
    if (d.kind == K_DRM)
        return off < 0 ? fail(EINVAL) : drm_read(fd, d, buf, count);
    if (d.kind == K_STREAM)
        return stream_read(fd, buf, count);
    if (d.kind == K_HELD || d.kind == K_DMABUF || d.kind == K_SYNCOBJ || d.kind == K_SYNCFILE)
        return no_rw(d, false);
    if (d.kind == K_VT)
        return fail(ESPIPE);
    return real_pread64(fd, buf, count, off);
}
EXPORT ssize_t pread(int fd, void *buf, size_t count, off_t off) { return pread64(fd, buf, count, off); }
EXPORT ssize_t __pread64_chk(int fd, void *buf, size_t count, off64_t off, size_t buflen)
{
    if (count > buflen)
        abort();
    return pread64(fd, buf, count, off);
}
EXPORT ssize_t __pread_chk(int fd, void *buf, size_t count, off_t off, size_t buflen)
{
    return __pread64_chk(fd, buf, count, off, buflen);
}

EXPORT ssize_t preadv64(int fd, const iovec *iov, int n, off64_t off)
{
    NEXT(preadv64);
    Info d = describe(fd);
    if (d.kind == K_DRM)
        return off < 0 ? fail(EINVAL) : drm_readv(fd, d, iov, n);
    if (d.kind == K_DMABUF || d.kind == K_SYNCOBJ || d.kind == K_SYNCFILE)
        return no_rw(d, false);
    if (d.kind == K_VT)
        return fail(ESPIPE);
    return real_preadv64(fd, iov, n, off);
}
EXPORT ssize_t preadv(int fd, const iovec *iov, int n, off_t off) { return preadv64(fd, iov, n, off); }

EXPORT ssize_t pwrite64(int fd, const void *buf, size_t count, off64_t off)
{
    NEXT(pwrite64);
    Info d = describe(fd);
    if (d.kind == K_DRM)
        return drm_write(d);
    if (d.kind == K_HELD || d.kind == K_DMABUF || d.kind == K_SYNCOBJ || d.kind == K_SYNCFILE)
        return no_rw(d, true);
    if (d.kind == K_VT)
        return fail(ESPIPE);
    return real_pwrite64(fd, buf, count, off);
}
EXPORT ssize_t pwrite(int fd, const void *buf, size_t count, off_t off) { return pwrite64(fd, buf, count, off); }

EXPORT ssize_t writev(int fd, const iovec *iov, int n)
{
    NEXT(writev);
    Info d = describe(fd);
    if (d.kind == K_DRM)
        return drm_write(d);
    if (d.kind == K_HELD || d.kind == K_DMABUF || d.kind == K_SYNCOBJ || d.kind == K_SYNCFILE)
        return no_rw(d, true);
    return real_writev(fd, iov, n);
}
EXPORT ssize_t pwritev64(int fd, const iovec *iov, int n, off64_t off)
{
    NEXT(pwritev64);
    Info d = describe(fd);
    if (d.kind == K_DRM)
        return drm_write(d);
    if (d.kind == K_DMABUF || d.kind == K_SYNCOBJ || d.kind == K_SYNCFILE)
        return no_rw(d, true);
    if (d.kind == K_VT)
        return fail(ESPIPE);
    return real_pwritev64(fd, iov, n, off);
}
EXPORT ssize_t pwritev(int fd, const iovec *iov, int n, off_t off) { return pwritev64(fd, iov, n, off); }

EXPORT off64_t lseek64(int fd, off64_t off, int whence)
{
    NEXT(lseek64);
    Info d = describe(fd);
    if (d.kind == K_DRM)
        return whence < SEEK_SET || whence > SEEK_HOLE ? fail(EINVAL) : 0;
    if (d.kind == K_DMABUF) /* dma_buf_llseek */
        return off != 0 || (whence != SEEK_SET && whence != SEEK_END) ? fail(EINVAL)
                                                                      : whence == SEEK_END ? (off64_t)d.size : 0;
    if (d.kind == K_VT || d.kind == K_UEVENT || d.kind == K_SYNCOBJ || d.kind == K_SYNCFILE)
        return fail(ESPIPE);
    return real_lseek64(fd, off, whence);
}
EXPORT off_t lseek(int fd, off_t off, int whence) { return lseek64(fd, off, whence); }

static bool any_dmabuf(const pollfd *fds, nfds_t n)
{
    for (nfds_t i = 0; i < n; i++)
        if (fenced(describe(fds[i].fd).kind))
            return true;
    return false;
}

EXPORT int ppoll(pollfd *fds, nfds_t n, const timespec *timeout, const sigset_t *mask)
{
    NEXT(ppoll);
    if (!any_model_fd(fds, n))
        return real_ppoll(fds, n, timeout, mask);
    if (any_dmabuf(fds, n))
        return dmabuf_ppoll(fds, n, timeout, mask);
    return model_ppoll(fds, n, timeout, mask);
}
EXPORT int poll(pollfd *fds, nfds_t n, int ms)
{
    NEXT(poll);
    if (!any_model_fd(fds, n))
        return real_poll(fds, n, ms);
    timespec ts{ms / 1000, (long)(ms % 1000) * 1000000};
    if (any_dmabuf(fds, n))
        return dmabuf_ppoll(fds, n, ms < 0 ? nullptr : &ts, nullptr);
    return model_ppoll(fds, n, ms < 0 ? nullptr : &ts, nullptr);
}
EXPORT int __poll_chk(pollfd *fds, nfds_t n, int ms, size_t fdslen)
{
    if (fdslen / sizeof(*fds) < n)
        abort();
    return poll(fds, n, ms);
}
EXPORT int __ppoll_chk(pollfd *fds, nfds_t n, const timespec *timeout, const sigset_t *mask, size_t fdslen)
{
    if (fdslen / sizeof(*fds) < n)
        abort();
    return ppoll(fds, n, timeout, mask);
}

EXPORT int select(int nfds, fd_set *rfds, fd_set *wfds, fd_set *efds, timeval *timeout)
{
    NEXT(select);
    strip_drm_sets(nfds, wfds, efds);
    return real_select(nfds, rfds, wfds, efds, timeout);
}
EXPORT int pselect(int nfds, fd_set *rfds, fd_set *wfds, fd_set *efds, const timespec *timeout,
                   const sigset_t *mask)
{
    NEXT(pselect);
    strip_drm_sets(nfds, wfds, efds);
    return real_pselect(nfds, rfds, wfds, efds, timeout, mask);
}

EXPORT int epoll_ctl(int epfd, int op, int fd, epoll_event *ev)
{
    NEXT(epoll_ctl);
    if ((op == EPOLL_CTL_ADD || op == EPOLL_CTL_MOD) && ev && evented(describe(fd).kind)) {
        epoll_event mine = *ev;
        mine.events &= EPOLLIN | EPOLLRDNORM | EPOLLET | EPOLLONESHOT | EPOLLWAKEUP | EPOLLEXCLUSIVE;
        return real_epoll_ctl(epfd, op, fd, &mine);
    }
    return real_epoll_ctl(epfd, op, fd, ev);
}
