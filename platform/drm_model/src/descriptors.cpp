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
 * A VT is not seekable (ESPIPE). Everything else goes to the C library.
 */
#include "descriptors.h"

#include "events.h"

#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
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
    return read_events(fd, static_cast<char *>(buf), count, user_copy, lock, unlock);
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

bool any_model_fd(const pollfd *fds, nfds_t n)
{
    for (nfds_t i = 0; i < n; i++)
        if (describe(fds[i].fd).kind == K_DRM)
            return true;
    return false;
}

/* poll and ppoll: a DRM descriptor is asked only for POLLIN underneath and
 * reports POLLIN | POLLRDNORM, as far as the caller asked for them. */
int model_ppoll(pollfd *fds, nfds_t n, const timespec *timeout, const sigset_t *mask)
{
    NEXT(ppoll);
    std::vector<pollfd> work(fds, fds + n);
    std::vector<char> drm(n);
    for (nfds_t i = 0; i < n; i++) {
        drm[i] = describe(fds[i].fd).kind == K_DRM;
        if (drm[i])
            work[i].events = (fds[i].events & (POLLIN | POLLRDNORM)) ? POLLIN : 0;
    }
    timespec deadline{}, left{}, *tp = nullptr;
    if (timeout) {
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += timeout->tv_sec;
        deadline.tv_nsec += timeout->tv_nsec;
        if (deadline.tv_nsec >= 1000000000) {
            deadline.tv_sec++;
            deadline.tv_nsec -= 1000000000;
        }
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
        if ((w || e) && describe(fd).kind == K_DRM) {
            if (w)
                FD_CLR(fd, wfds);
            if (e)
                FD_CLR(fd, efds);
        }
    }
}

} // namespace

EXPORT ssize_t read(int fd, void *buf, size_t count)
{
    NEXT(read);
    Info d = describe(fd);
    if (d.kind == K_DRM)
        return drm_read(fd, d, buf, count);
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
    return real_readv(fd, iov, n);
}

EXPORT ssize_t pread64(int fd, void *buf, size_t count, off64_t off)
{
    NEXT(pread64);
    Info d = describe(fd);
    if (d.kind == K_DRM)
        return off < 0 ? fail(EINVAL) : drm_read(fd, d, buf, count);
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
    return real_writev(fd, iov, n);
}
EXPORT ssize_t pwritev64(int fd, const iovec *iov, int n, off64_t off)
{
    NEXT(pwritev64);
    Info d = describe(fd);
    if (d.kind == K_DRM)
        return drm_write(d);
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
    if (d.kind == K_VT || d.kind == K_UEVENT)
        return fail(ESPIPE);
    return real_lseek64(fd, off, whence);
}
EXPORT off_t lseek(int fd, off_t off, int whence) { return lseek64(fd, off, whence); }

EXPORT int ppoll(pollfd *fds, nfds_t n, const timespec *timeout, const sigset_t *mask)
{
    NEXT(ppoll);
    if (!any_model_fd(fds, n))
        return real_ppoll(fds, n, timeout, mask);
    return model_ppoll(fds, n, timeout, mask);
}
EXPORT int poll(pollfd *fds, nfds_t n, int ms)
{
    NEXT(poll);
    if (!any_model_fd(fds, n))
        return real_poll(fds, n, ms);
    timespec ts{ms / 1000, (long)(ms % 1000) * 1000000};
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
    if ((op == EPOLL_CTL_ADD || op == EPOLL_CTL_MOD) && ev && describe(fd).kind == K_DRM) {
        epoll_event mine = *ev;
        mine.events &= EPOLLIN | EPOLLRDNORM | EPOLLET | EPOLLONESHOT | EPOLLWAKEUP | EPOLLEXCLUSIVE;
        return real_epoll_ctl(epfd, op, fd, &mine);
    }
    return real_epoll_ctl(epfd, op, fd, ev);
}
