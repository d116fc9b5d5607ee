/*
 * The interposer, preloaded into every process of a program run on the
 * model. It turns the device nodes into connections to the model server,
 * forwards DRM requests, maps object memory, and substitutes the model's
 * file tree for the owned prefixes of /dev, /sys and /proc.
 *
 * Without DRM_MODEL_DIR in the environment every hook passes straight
 * through to the C library.
 */
#include "descriptors.h"
#include "channel.h"
#include "wire.h"

#include <drm.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <fts.h>
#include <ftw.h>
#include <spawn.h>
#include <glob.h>
#include <asm/ioctls.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/ioctl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <linux/capability.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/inotify.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

using namespace drm_model::wire;

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

/* ---- the C library's own functions ---------------------------------- */

struct Real {
    int (*openat)(int, const char *, int, ...);
    int (*close)(int);
    int (*close_range)(unsigned, unsigned, int);
    int (*dup)(int);
    int (*dup2)(int, int);
    int (*fcntl)(int, int, ...);
    int (*dup3)(int, int, int);
    int (*ioctl)(int, unsigned long, ...);
    void *(*mmap)(void *, size_t, int, int, int, off_t);
    int (*munmap)(void *, size_t);
    ssize_t (*write)(int, const void *, size_t);
    FILE *(*fopen)(const char *, const char *);
    FILE *(*freopen)(const char *, const char *, FILE *);
    int (*fclose)(FILE *);
    DIR *(*opendir)(const char *);
    int (*scandir)(const char *, struct dirent ***, int (*)(const struct dirent *),
                   int (*)(const struct dirent **, const struct dirent **));
    int (*fstatat)(int, const char *, struct stat *, int);
    int (*fstat)(int, struct stat *);
    int (*statx)(int, const char *, int, unsigned, struct statx *);
    int (*faccessat)(int, const char *, int, int);
    ssize_t (*readlinkat)(int, const char *, char *, size_t);
    char *(*realpath)(const char *, char *);
    int (*chdir)(const char *);
    int (*fchdir)(int);
    char *(*getcwd)(char *, size_t);
    int (*sysinfo)(struct sysinfo *);
    int (*prlimit)(pid_t, int, const struct rlimit *, struct rlimit *);
    long (*sysconf)(int);
    int (*nftw)(const char *, int (*)(const char *, const struct stat *, int, struct FTW *), int, int);
    int (*truncate)(const char *, off_t);
    int (*unlinkat)(int, const char *, int);
    int (*mkdirat)(int, const char *, mode_t);
    int (*renameat)(int, const char *, int, const char *);
    int (*mlock)(const void *, size_t);
    int (*munlock)(const void *, size_t);
    int (*mlockall)(int);
    int (*munlockall)();
};
Real real;
inline void init_once();

template <class F> void bind(F &slot, const char *name)
{
    slot = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

/* ---- process-wide state -------------------------------------------- */

bool g_active = false;
std::atomic<bool> g_cwd_special{false};
pid_t g_pid = 0; /* this process; renewed in a forked child */

enum FdKind : uint8_t { FD_UNKNOWN = 0, FD_DRM, FD_OTHER, FD_VFILE, FD_INTERNAL, FD_VT, FD_UEVENT, FD_HELD, FD_DMABUF, FD_SYNCOBJ, FD_SYNCFILE };
constexpr int kFdTable = 1 << 16;
struct FdEntry {
    std::atomic<uint8_t> kind;
    std::atomic<uint8_t> wrote; /* FD_VFILE: written through write() */
    uint8_t acc;                /* FD_DRM, FD_VT: O_ACCMODE as opened */
    uint32_t minor;             /* FD_VT: the console number */
    uint64_t inode;             /* FD_DRM: the file's key; FD_DMABUF: the dma-buf's id */
    uint64_t size;              /* FD_DMABUF: the dma-buf's size */
};
FdEntry g_fds[kFdTable];
std::mutex g_vpath_lock;

std::mutex g_lock; /* process connection, pools, mappings */

/* A lock a signal handler cannot come in under: programs make requests
 * and close descriptors from signal handlers. */
template <class M> class SigLock {
public:
    explicit SigLock(M &m) : m_(m)
    {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &old_);
        m_.lock();
    }
    ~SigLock()
    {
        m_.unlock();
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigLock(const SigLock &) = delete;
    SigLock &operator=(const SigLock &) = delete;

private:
    M &m_;
    sigset_t old_;
};
/* A channel: its socket and its request area (channel.h). */
struct Chan {
    int fd = -1;
    Area *area = nullptr;
};
Chan g_anchor; /* the process anchor; its area serves fork (under g_lock) */
bool g_have_info = false;
std::atomic<bool> g_info_ready{false};
uint64_t g_fork_token = 0; /* mappings the server holds for a child being forked */
std::atomic<unsigned> g_generation{0};
unsigned g_serial = 0;

struct Piece {
    size_t len;
    uint64_t object;
    uint64_t mapping;
    bool fixed = false;   /* a mapping of the DRM descriptor (VM_DONTEXPAND): mremap cannot grow it */
    uint64_t obj_off = 0; /* views: offset in the object of the piece's start */
    int prot = 0;         /* views: the protection it was mapped with */
    bool view = false;    /* a GTT or dumb mapping, which the server may zap */
};
uint64_t g_next_mapping = 1;

/* Everything with a constructor lives here, made by init(): hooks can run
 * before this library's static constructors. */
struct State {
    std::string dir, root, sock, instance;
    std::vector<std::string> owned;
    std::unordered_map<int, std::string> vpaths; /* FD_VFILE, FD_HELD -> the file's path */
    ProcessReply info;
    std::unordered_map<uint32_t, int> pools;
    std::vector<Chan> channels;
    std::map<uintptr_t, Piece> maps;
    std::unordered_map<uint64_t, int> mapping_pieces; /* mapping -> pieces */
    std::map<uintptr_t, uintptr_t> locked;            /* mlock'd: start -> end */
};
State *S = nullptr;

thread_local Chan t_chan;
thread_local unsigned t_gen = 0;
void close_channel(Chan &c);
struct ChannelCloser {
    ~ChannelCloser()
    {
        if (t_chan.fd >= 0 && t_gen == g_generation.load() && real.close) {
            SigLock<std::mutex> l(g_lock);
            close_channel(t_chan);
        }
        t_chan = {};
    }
};
thread_local ChannelCloser t_closer;

FdEntry *entry(int fd) { return fd >= 0 && fd < kFdTable ? &g_fds[fd] : nullptr; }

void set_kind(int fd, FdKind k)
{
    if (FdEntry *e = entry(fd))
        e->kind = k;
}

/* Our own descriptors go high, out of the way of the program's numbering. */
int move_high(int fd)
{
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    long base = rl.rlim_cur > 512 ? (long)rl.rlim_cur - 160 : 3;
    if (base >= kFdTable)
        base = kFdTable - 160;
    int nfd = real.fcntl(fd, F_DUPFD_CLOEXEC, (int)base);
    if (nfd < 0)
        return fd;
    real.close(fd);
    return nfd;
}

/* ---- talking to the server ----------------------------------------- */

int connect_server()
{
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    strncpy(sa.sun_path, S->sock.c_str(), sizeof(sa.sun_path) - 1);
    if (connect(fd, (sockaddr *)&sa, sizeof(sa)) < 0) {
        int e = errno;
        real.close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

/* Replies to requests are at most this big: the largest argument an ioctl
 * number can give, with room for actions and strings. */
constexpr size_t kReplyMax = (1 << 14) + 2048;

struct ReplyHead {
    Header h;
    uint8_t *payload;
    uint32_t len;
    int fd; /* passed descriptor, or -1 */
};
struct Reply : ReplyHead {
    /* The reply is copied here out of the area before the request returns:
     * a signal handler's request may use the thread's channel at any time. */
    uint8_t data[kReplyMax];
};

std::atomic<uint64_t> g_next_id{1};

/* One message on a socket and its one reply (the first message of a
 * connection), with a descriptor passed along or -1. buf receives the reply.
 * Returns 0, or the errno of the transport or of a refusal. */
int sock_transact(int fd, Header h, const void *a, size_t alen, int pass_fd, uint8_t *buf, size_t cap, ReplyHead &rep)
{
    h.len = (uint32_t)alen;
    h.id = g_next_id.fetch_add(1);
    iovec iov[2] = {{&h, sizeof(h)}, {const_cast<void *>(a), alen}};
    msghdr mh{};
    mh.msg_iov = iov;
    mh.msg_iovlen = 2;
    char cbuf[CMSG_SPACE(sizeof(int))];
    if (pass_fd >= 0)
        attach_fd(mh, cbuf, pass_fd);
    ssize_t n;
    do
        n = sendmsg(fd, &mh, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    /* A server out of descriptors refuses and closes the connection at
     * once, maybe before our message went: its refusal is still there. */
    bool sent = n >= 0;
    for (;;) {
        int passed;
        do
            n = recv_packet(fd, buf, cap, &passed);
        while (n < 0 && errno == EINTR);
        if (n < (ssize_t)sizeof(Header)) {
            if (passed >= 0)
                real.close(passed);
            return EIO;
        }
        memcpy(&rep.h, buf, sizeof(Header));
        if (rep.h.id == 0) /* refused: the server is out of descriptors */
            return rep.h.result ? rep.h.result : EIO;
        if (!sent)
            return EIO;
        if (rep.h.id != h.id) { /* not ours: stale */
            if (passed >= 0)
                real.close(passed);
            continue;
        }
        rep.payload = buf + sizeof(Header);
        rep.len = (uint32_t)n - sizeof(Header);
        rep.fd = passed;
        return 0;
    }
}

/* Opens a channel: a connection whose first message (op: OP_PROCESS or
 * OP_THREAD) passes a new request area. buf receives the reply. */
int open_channel(Chan &c, uint32_t op, const void *a, size_t alen, uint8_t *buf, size_t cap, ReplyHead &rep)
{
    int mfd = memfd_create("drm-model-area", MFD_CLOEXEC);
    if (mfd < 0)
        return errno;
    void *area = MAP_FAILED;
    if (ftruncate(mfd, kAreaSize) == 0)
        area = real.mmap(nullptr, kAreaSize, PROT_READ | PROT_WRITE, MAP_SHARED, mfd, 0);
    int fd = area == MAP_FAILED ? -1 : connect_server();
    int err = fd < 0 ? (errno == EMFILE || errno == ENFILE ? errno : EIO) : 0;
    if (!err) {
        Header h{};
        h.op = op;
        err = sock_transact(fd, h, a, alen, mfd, buf, cap, rep);
        if (!err)
            err = rep.h.result;
    }
    real.close(mfd);
    if (err) {
        if (fd >= 0)
            real.close(fd);
        if (area != MAP_FAILED)
            real.munmap(area, kAreaSize);
        return err;
    }
    c.fd = move_high(fd);
    c.area = static_cast<Area *>(area);
    set_kind(c.fd, FD_INTERNAL);
    return 0;
}

/* Closes one of our channels (under g_lock); the server finishes what it
 * was answering on it and lets it go. */
void close_channel(Chan &c)
{
    for (size_t i = 0; i < S->channels.size(); i++)
        if (S->channels[i].fd == c.fd) {
            S->channels.erase(S->channels.begin() + (long)i);
            break;
        }
    set_kind(c.fd, FD_UNKNOWN);
    real.close(c.fd);
    real.munmap(c.area, kAreaSize);
    c = {};
}

bool server_gone(int fd)
{
    /* Nothing but passed descriptors comes on a channel's socket: its end
     * reads as 0. */
    char b;
    ssize_t n = recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
}

thread_local Spin t_spin;
thread_local bool t_spin_ready = false;
bool safe_read(void *dst, uint64_t addr, size_t len);

/* One request through a channel's area, one reply. A payload that does not
 * fit the area is read by the server from the caller's memory. Returns 0
 * or an errno of the transport (EFAULT when the caller's argument memory
 * is bad). */
int area_transact(Chan &c, Header h, const void *a, size_t alen, Reply &rep, bool user = false)
{
    Area *ar = c.area;
    h.id = g_next_id.fetch_add(1);
    h.len = (uint32_t)alen;
    h.flags = 0;
    if (alen > kAreaData) {
        h.flags = REQ_BULK;
        h.bulk = (uint64_t)(uintptr_t)a;
    } else if (!user) {
        memcpy(ar->data, a, alen);
    } else if (alen && !safe_read(ar->data, (uint64_t)(uintptr_t)a, alen)) {
        return EFAULT;
    }
    ar->h = h;
    ar->state.store(AREA_REQUEST);
    area_wake(ar->server_sleeps, ar);
    if (!t_spin_ready) {
        t_spin.init(50000);
        t_spin_ready = true;
    }
    uint64_t spun = 0;
    int checks = 0;
    const timespec slice{1, 0};
    uint32_t skipped = t_spin.skipped;
    uint32_t st = area_wait(
        ar, ar->client_sleeps, t_spin, [](uint32_t v) { return v == AREA_DONE || v == AREA_GONE; },
        [&] { return checks++ > 0 && server_gone(c.fd); }, slice, spun);
    if (t_spin.skipped != skipped)
        ar->client_skips.fetch_add(t_spin.skipped - skipped, std::memory_order_relaxed);
    if (st != AREA_DONE || ar->h.id != h.id)
        return EIO;
    rep.h = ar->h;
    if (rep.h.len > kReplyMax)
        return EIO;
    rep.len = rep.h.len;
    memcpy(rep.data, ar->data, rep.len);
    rep.payload = rep.data;
    rep.fd = -1;
    if (rep.h.flags & REPLY_FD) {
        uint8_t one[16];
        ssize_t n;
        do
            n = recv_packet(c.fd, one, sizeof(one), &rep.fd);
        while (n < 0 && errno == EINTR);
    }
    if (rep.h.flags & REQ_BULK) /* the header came back unanswered */
        return EIO;
    return 0;
}

/* Connects this process to the server (under g_lock). */
bool ensure_process_locked()
{
    if (g_anchor.fd >= 0)
        return true;
    uint64_t args[2] = {(uint64_t)g_pid, g_fork_token};
    g_fork_token = 0;
    /* Into the process's own copy at once: this may run in a signal
     * handler, where nothing may be allocated. */
    static uint8_t buf[sizeof(Header) + sizeof(ProcessReply) + 64];
    ReplyHead rep;
    Chan c;
    bool ok = open_channel(c, OP_PROCESS, args, sizeof(args), buf, sizeof(buf), rep) == 0 &&
              rep.len >= sizeof(ProcessReply);
    if (ok) {
        memcpy(&S->info, rep.payload, sizeof(S->info));
        g_have_info = true;
        g_info_ready.store(true, std::memory_order_release);
        g_anchor = c;
    } else if (c.fd >= 0) {
        close_channel(c);
    }
    return ok;
}

/* Opens a request channel of this process (under g_lock): a thread's own,
 * kept in the list a fork closes, or one for a single request made in a
 * signal handler, where nothing may be allocated. */
int open_thread_channel(Chan &c, bool keep)
{
    if (!ensure_process_locked())
        return EIO;
    uint8_t buf[sizeof(Header) + 64];
    ReplyHead rep;
    int err = open_channel(c, OP_THREAD, &S->info.token, sizeof(S->info.token), buf, sizeof(buf), rep);
    if (!err && keep)
        S->channels.push_back(c);
    return err;
}

/* The calling thread's request channel, or null. */
Chan *channel()
{
    unsigned gen = g_generation.load();
    if (t_chan.fd >= 0 && t_gen == gen)
        return &t_chan;
    SigLock<std::mutex> l(g_lock);
    Chan c;
    if (open_thread_channel(c, true))
        return nullptr;
    t_chan = c;
    t_gen = gen;
    (void)&t_closer; /* instantiate the thread's closer */
    return &t_chan;
}

/* The request of this thread that is in flight: a mark in its frame with
 * the request's id. A request that finds the mark intact further up the
 * stack (or on the normal stack while it runs on the alternate signal
 * stack) interrupted it: it is made from a signal handler. A mark that is
 * not intact, or that lies below the new request's frame, was left by a
 * request the program jumped out of (siglongjmp from a signal handler). */
thread_local volatile uint64_t *t_mark = nullptr;
thread_local uint64_t t_mark_id = 0;

bool interrupts_request(uintptr_t sp)
{
    if (*t_mark != t_mark_id)
        return false;
    stack_t ss;
    if (sigaltstack(nullptr, &ss) == 0 && (ss.ss_flags & SS_ONSTACK)) {
        uintptr_t lo = (uintptr_t)ss.ss_sp, m = (uintptr_t)t_mark;
        if (m < lo || m >= lo + ss.ss_size)
            return true;
    }
    return sp < (uintptr_t)t_mark;
}

/* A request made while this thread is inside another one (from a signal
 * handler: a descriptor closed or an ioctl made there) goes on a channel
 * of its own, so that neither reply is mixed up. */
int nested_request(const Header &h, const void *a, size_t alen, Reply &rep, bool user)
{
    if (!g_info_ready.load())
        return EIO;
    Chan c;
    {
        SigLock<std::mutex> l(g_lock);
        if (open_thread_channel(c, false))
            return EIO;
    }
    int err = area_transact(c, h, a, alen, rep, user);
    {
        SigLock<std::mutex> l(g_lock);
        close_channel(c);
    }
    return err ? err : rep.h.result;
}

/* a: the payload, in the caller's memory if user (it may be bad there). */
int request(uint32_t op, uint64_t file, uint64_t req, const void *a, size_t alen, Reply &rep, bool user = false)
{
    rep.h = Header{};
    rep.len = 0;
    rep.fd = -1;
    rep.payload = rep.data;
    Header h{};
    h.op = op;
    h.file = file;
    h.request = req;
    uintptr_t sp = (uintptr_t)__builtin_frame_address(0);
    if (t_mark) {
        if (interrupts_request(sp))
            return nested_request(h, a, alen, rep, user);
        /* Left by a jump. If the server may still be answering it, the
         * channel goes and the thread takes a new one. */
        t_mark = nullptr;
        if (t_chan.fd >= 0 && t_gen == g_generation.load()) {
            uint32_t st = t_chan.area->state.load();
            if (st == AREA_REQUEST || st == AREA_BUSY) {
                SigLock<std::mutex> l(g_lock);
                close_channel(t_chan);
            }
        }
    }
    Chan *c = channel();
    if (!c)
        return EIO;
    volatile uint64_t mark = g_next_id.load(std::memory_order_relaxed);
    t_mark_id = mark;
    t_mark = &mark;
    int err = area_transact(*c, h, a, alen, rep, user);
    t_mark = nullptr;
    if (err)
        return err;
    return rep.h.result;
}

/* A request whose answer does not matter (a note to the server). */
void note(uint32_t op, uint64_t req, const void *a, size_t alen)
{
    Reply rep;
    request(op, 0, req, a, alen, rep);
}

const ProcessReply *info()
{
    if (g_info_ready.load(std::memory_order_acquire))
        return &S->info;
    SigLock<std::mutex> l(g_lock);
    if (!g_have_info && !ensure_process_locked())
        return nullptr;
    return &S->info;
}

const DeviceInfo *device_info(uint32_t minor)
{
    const ProcessReply *pi = info();
    if (!pi)
        return nullptr;
    for (uint32_t i = 0; i < pi->ndevices; i++) {
        const DeviceInfo &di = pi->devices[i];
        if (di.minor_primary == minor || (di.minor_render && di.minor_render == minor))
            return &di;
    }
    return nullptr;
}

/* Descriptors of the pools this process has, by id (0: none yet). */
constexpr uint32_t kFastPools = 4096;
std::atomic<int> g_pool_fast[kFastPools];

int pool_fd(uint32_t pool)
{
    if (pool < kFastPools) {
        int fd = g_pool_fast[pool].load(std::memory_order_acquire);
        if (fd > 0)
            return fd;
    }
    {
        SigLock<std::mutex> l(g_lock);
        auto it = S->pools.find(pool);
        if (it != S->pools.end())
            return it->second;
    }
    Reply rep{};
    if (request(OP_POOL, 0, 0, &pool, sizeof(pool), rep) || rep.fd < 0)
        return -1;
    int fd = move_high(rep.fd);
    SigLock<std::mutex> l(g_lock);
    auto it = S->pools.find(pool);
    if (it != S->pools.end()) {
        real.close(fd);
        return it->second;
    }
    set_kind(fd, FD_INTERNAL);
    S->pools[pool] = fd;
    if (pool < kFastPools)
        g_pool_fast[pool].store(fd, std::memory_order_release);
    return fd;
}

/* ---- memory of the caller ------------------------------------------ */

bool g_vm_ok = true;

extern "C" void *__libc_stack_end; /* top of the initial thread's stack */

/* Whether [addr, addr+len) lies in the live part of the calling thread's
 * stack: between our own frame and the top of the stack. That memory is
 * mapped and writable while the thread runs, so the copy needs no system
 * call to be safe. Programs keep most request arguments there. The top is
 * the start of the process's stack for the initial thread (nothing else
 * is mapped within 8 MiB below it: the kernel keeps the stack's gap), and
 * the thread's own descriptor for other threads (the C library puts it at
 * the top of the thread's stack block). Anything else, an alternate
 * signal stack among them, takes the checked copy. */
bool on_live_stack(uint64_t addr, size_t len, uintptr_t sp)
{
    if (addr < sp || addr + len < addr)
        return false;
    uintptr_t top = (uintptr_t)__libc_stack_end;
    if (sp < top && top - sp <= (8u << 20))
        return addr + len <= top;
    top = (uintptr_t)pthread_self();
    if (sp < top && top - sp <= (256u << 10))
        return addr + len <= top;
    return false;
}

/* Copies between the caller's memory and ours; false where the kernel
 * would give EFAULT. */
bool safe_copy(bool to_user, void *local_buf, uint64_t addr, size_t len)
{
    if (len == 0)
        return true;
    if (addr < 4096)
        return false;
    if (on_live_stack(addr, len, (uintptr_t)__builtin_frame_address(0))) {
        if (to_user)
            memcpy(reinterpret_cast<void *>(addr), local_buf, len);
        else
            memcpy(local_buf, reinterpret_cast<void *>(addr), len);
        return true;
    }
    if (g_vm_ok) {
        iovec local{local_buf, len};
        iovec remote{reinterpret_cast<void *>(addr), len};
        ssize_t n = to_user ? process_vm_writev(g_pid, &local, 1, &remote, 1, 0)
                            : process_vm_readv(g_pid, &local, 1, &remote, 1, 0);
        if (n == (ssize_t)len)
            return true;
        /* Pages mapped write-only: the CPU reads them, as the kernel does. */
        if (n < 0 && errno == EFAULT && !to_user && maps_readable(0, addr, len)) {
            memcpy(local_buf, reinterpret_cast<void *>(addr), len);
            return true;
        }
        if (n < 0 && errno == EFAULT)
            return false;
        if (n < 0 && (errno == EPERM || errno == ENOSYS))
            g_vm_ok = false;
        else if (n >= 0)
            return false;
    }
    if (to_user)
        memcpy(reinterpret_cast<void *>(addr), local_buf, len);
    else
        memcpy(local_buf, reinterpret_cast<void *>(addr), len);
    return true;
}

bool safe_read(void *dst, uint64_t addr, size_t len) { return safe_copy(false, dst, addr, len); }

bool safe_write(uint64_t addr, const void *src, size_t len)
{
    return safe_copy(true, const_cast<void *>(src), addr, len);
}

/* Moves bytes between the caller's memory and a pool; the kernel's
 * pread/pwrite report EFAULT for bad caller memory. */
bool pool_io(bool to_pool, int pfd, uint64_t addr, uint64_t len, uint64_t off)
{
    return move_all(reinterpret_cast<char *>(addr), off, len, [&](char *p, uint64_t at, uint64_t n) {
        return to_pool ? pwrite(pfd, p, n, (off_t)at) : pread(pfd, p, n, (off_t)at);
    });
}

void track_mapping(void *addr, size_t len, uint64_t object, bool fixed, bool view = false, int prot = 0)
{
    SigLock<std::mutex> l(g_lock);
    uint64_t id = g_next_mapping++;
    S->maps[(uintptr_t)addr] = {len, object, id, fixed, 0, prot, view};
    S->mapping_pieces[id] = 1;
}

/* Forgets the mappings in [addr, addr+len); returns the objects whose last
 * piece went. */
std::vector<uint64_t> forget_range(uintptr_t start, size_t len)
{
    std::vector<uint64_t> gone;
    uintptr_t end = start + len;
    SigLock<std::mutex> l(g_lock);
    auto it = S->maps.lower_bound(start);
    if (it != S->maps.begin()) {
        auto prev = std::prev(it);
        if (prev->first + prev->second.len > start)
            it = prev;
    }
    while (it != S->maps.end() && it->first < end) {
        uintptr_t ps = it->first, pe = ps + it->second.len;
        Piece piece = it->second;
        it = S->maps.erase(it);
        int &count = S->mapping_pieces[piece.mapping];
        count--;
        if (ps < start) {
            S->maps[ps] = {start - ps, piece.object, piece.mapping, piece.fixed, piece.obj_off, piece.prot, piece.view};
            count++;
        }
        if (pe > end) {
            S->maps[end] = {pe - end, piece.object, piece.mapping, piece.fixed, piece.obj_off + (end - ps), piece.prot,
                            piece.view};
            count++;
            it = S->maps.find(end);
            ++it;
        }
        if (count == 0) {
            S->mapping_pieces.erase(piece.mapping);
            gone.push_back(piece.object);
        }
    }
    return gone;
}

/* Splits the piece that a lies strictly inside of in two (g_lock held). */
void split_piece_at(uintptr_t a)
{
    auto it = S->maps.upper_bound(a);
    if (it == S->maps.begin())
        return;
    --it;
    uintptr_t ps = it->first;
    if (ps == a || ps + it->second.len <= a)
        return;
    Piece tail = it->second;
    tail.len = ps + it->second.len - a;
    tail.obj_off += a - ps;
    it->second.len = a - ps;
    S->maps[a] = tail;
    S->mapping_pieces[tail.mapping]++;
}

/* The mapping pieces in [from, from+len) now live at to (mremap moved
 * them); they keep their references. Returns whether any piece was
 * there, and whether one is of the descriptor (in *fixed). */
bool move_pieces(uintptr_t from, size_t len, uintptr_t to, bool *fixed = nullptr)
{
    SigLock<std::mutex> l(g_lock);
    split_piece_at(from);
    split_piece_at(from + len);
    std::vector<std::pair<uintptr_t, Piece>> moved;
    for (auto it = S->maps.lower_bound(from); it != S->maps.end() && it->first < from + len;) {
        moved.push_back(*it);
        it = S->maps.erase(it);
    }
    for (auto &[start, piece] : moved) {
        if (fixed)
            *fixed |= piece.fixed;
        S->maps[to + (start - from)] = piece;
    }
    return !moved.empty();
}

/* Whether [addr, addr+len) holds object memory, and of which kind. */
bool object_range(uintptr_t addr, size_t len, bool &fixed)
{
    SigLock<std::mutex> l(g_lock);
    auto it = S->maps.upper_bound(addr);
    if (it != S->maps.begin() && std::prev(it)->first + std::prev(it)->second.len > addr)
        --it;
    bool any = false;
    fixed = false;
    for (; it != S->maps.end() && it->first < addr + (len ? len : 1); ++it) {
        any = true;
        fixed |= it->second.fixed;
    }
    return any;
}

void drop_objects(const std::vector<uint64_t> &objects)
{
    for (uint64_t obj : objects)
        note(OP_UNMAP, 0, &obj, sizeof(obj));
}

/* Maps the views of an object in this process again, onto what they show
 * now (the object's pages, its linear image, or nothing: SIGBUS). */
void remap_views(uint64_t object)
{
    {
        SigLock<std::mutex> l(g_lock);
        bool any = false;
        for (auto &[start, piece] : S->maps)
            any = any || (piece.view && piece.object == object);
        if (!any)
            return;
    }
    Reply rep{};
    rep.fd = -1;
    int err = request(OP_VIEW, 0, 0, &object, sizeof(object), rep);
    if (!err && rep.h.nactions == 1 && rep.len >= sizeof(Action)) {
        Action a;
        memcpy(&a, rep.payload, sizeof(a));
        int fd = a.pool ? pool_fd(a.pool) : rep.fd;
        SigLock<std::mutex> l(g_lock);
        for (auto &[start, piece] : S->maps)
            if (piece.view && piece.object == object && fd >= 0)
                real.mmap(reinterpret_cast<void *>(start), piece.len, piece.prot, MAP_SHARED | MAP_FIXED, fd,
                          (off_t)(a.pool_off + piece.obj_off));
    }
    if (rep.fd >= 0)
        real.close(rep.fd);
}

/* Carries out the actions of a reply. Returns 0 or an errno. */
int run_actions(const Reply &rep, uint32_t arg_len, uint8_t *arg_out, void **mapped, const void *want_addr,
                int mflags, int mprot)
{
    /* The reply is the caller's own (request() copied it), so actions that
     * make requests of their own do not disturb it. */
    if (rep.len < arg_len)
        return 0;
    const uint8_t *tail = rep.payload + arg_len;
    size_t tail_len = rep.len - arg_len;
    if (tail_len < rep.h.nactions * sizeof(Action))
        return EIO;
    const uint8_t *extra = tail + rep.h.nactions * sizeof(Action);
    int err = 0;
    for (uint32_t i = 0; i < rep.h.nactions; i++) {
        Action a;
        memcpy(&a, tail + i * sizeof(Action), sizeof(a));
        if (err) {
            if (a.kind == ACT_MAP)
                drop_objects({a.object});
            continue;
        }
        switch (a.kind) {
        case ACT_COPY_OUT:
            if (!safe_write(a.addr, extra + a.src, a.len))
                err = EFAULT;
            break;
        case ACT_POOL_READ:
        case ACT_POOL_WRITE: {
            int pfd = pool_fd(a.pool);
            if (pfd < 0)
                err = EIO;
            else if (!pool_io(a.kind == ACT_POOL_WRITE, pfd, a.addr, a.len, a.pool_off))
                err = EFAULT;
            break;
        }
        case ACT_ZAP:
            remap_views(a.object);
            break;
        case ACT_FD: {
            /* The kernel's fd_install: the descriptor is the program's now. */
            int fd = rep.fd;
            const_cast<Reply &>(rep).fd = -1;
            if (fd < 0) {
                err = EIO;
                break;
            }
            if (!(a.prot & O_CLOEXEC))
                real.fcntl(fd, F_SETFD, 0);
            if (FdEntry *e = entry(fd)) {
                e->acc = (uint8_t)(a.pool & O_ACCMODE);
                e->inode = a.object;
                e->size = a.len;
                e->kind.store(a.addr == FDS_SYNCOBJ    ? FD_SYNCOBJ
                              : a.addr == FDS_SYNCFILE ? FD_SYNCFILE
                                                       : FD_DMABUF,
                              std::memory_order_release);
            }
            int32_t v = fd;
            if (a.src + sizeof(v) <= arg_len)
                memcpy(arg_out + a.src, &v, sizeof(v));
            break;
        }
        case ACT_MAP_VIEW:
        case ACT_MAP: {
            /* A view that is not the object's pages comes as the reply's
             * descriptor. */
            int pfd = a.kind == ACT_MAP_VIEW && a.pool == 0 ? rep.fd : pool_fd(a.pool);
            void *p = MAP_FAILED;
            if (pfd >= 0) {
                if (a.src == ~0ull)
                    p = real.mmap(const_cast<void *>(want_addr), a.len, mprot, mflags, pfd, (off_t)a.pool_off);
                else
                    p = real.mmap(nullptr, a.len, (int)a.prot, MAP_SHARED, pfd, (off_t)a.pool_off);
            }
            if (p == MAP_FAILED) {
                err = pfd < 0 ? EIO : errno;
                drop_objects({a.object});
                break;
            }
            track_mapping(p, a.len, a.object, a.src == ~0ull, a.kind == ACT_MAP_VIEW,
                          a.src == ~0ull ? mprot : (int)a.prot);
            if (a.src == ~0ull) {
                *mapped = p;
            } else if (a.src + sizeof(uint64_t) <= arg_len) {
                uint64_t v = (uint64_t)(uintptr_t)p;
                memcpy(arg_out + a.src, &v, sizeof(v));
            }
            break;
        }
        default:
            break;
        }
    }
    return err;
}

/* Whether the reply asks for its argument to be written back although the
 * request's number does not (ACT_COPY_BACK). */
bool copies_back(const Reply &rep, uint32_t arg_len)
{
    if (rep.len < arg_len || rep.len - arg_len < rep.h.nactions * sizeof(Action))
        return false;
    for (uint32_t i = 0; i < rep.h.nactions; i++) {
        Action a;
        memcpy(&a, rep.payload + arg_len + i * sizeof(Action), sizeof(a));
        if (a.kind == ACT_COPY_BACK)
            return true;
    }
    return false;
}

/* ---- DRM descriptors ----------------------------------------------- */

struct DrmFd {
    uint32_t minor;
    uint64_t inode;
};

/* Tells whether fd is a DRM file of this run, caching the answer. */
bool drm_fd(int fd, DrmFd &d)
{
    init_once();
    FdEntry *e = entry(fd);
    if (e) {
        uint8_t k = e->kind.load(std::memory_order_acquire);
        if (k == FD_DRM) {
            d.minor = e->minor;
            d.inode = e->inode;
            return true;
        }
        if (k != FD_UNKNOWN)
            return false;
    }
    struct stat st;
    if (fd < 0 || real.fstat(fd, &st) < 0 || !S_ISSOCK(st.st_mode)) {
        if (e && fd >= 0)
            e->kind = FD_OTHER;
        return false;
    }
    sockaddr_un sa{};
    socklen_t len = sizeof(sa);
    std::string want = std::string(kNamePrefix) + S->instance + ".";
    if (getsockname(fd, (sockaddr *)&sa, &len) < 0 || len <= offsetof(sockaddr_un, sun_path) + 1 ||
        sa.sun_path[0] != '\0' || strncmp(sa.sun_path + 1, want.c_str(), want.size()) != 0) {
        if (e)
            e->kind = FD_OTHER;
        return false;
    }
    /* The run's other sockets with names: the uevent socket, held files
     * (inherited across exec, say). */
    const char *kind = sa.sun_path + 1 + want.size();
    unsigned long long db_id, db_size;
    int db_acc;
    if (sscanf(kind, "dmabuf.%llu.%llu.%d.", &db_id, &db_size, &db_acc) == 3) {
        if (e) {
            e->acc = (uint8_t)(db_acc & O_ACCMODE);
            e->inode = db_id;
            e->size = db_size;
            e->kind.store(FD_DMABUF, std::memory_order_release);
        }
        return false;
    }
    unsigned long long so_id;
    bool syncobj = sscanf(kind, "syncobj.%llu.", &so_id) == 1;
    if (syncobj || sscanf(kind, "syncfile.%llu.", &so_id) == 1) {
        if (e) {
            e->acc = O_RDONLY;
            e->inode = so_id;
            e->kind.store(syncobj ? FD_SYNCOBJ : FD_SYNCFILE, std::memory_order_release);
        }
        return false;
    }
    if (strncmp(kind, "uevent.", 7) == 0 || strncmp(kind, "held.", 5) == 0 || strncmp(kind, "stream.", 7) == 0) {
        if (e) {
            e->acc = O_RDONLY;
            /* a uevent socket listens once bound; a held file with minor 1 is a stream */
            e->minor = kind[0] == 'u' || kind[0] == 's' ? 1 : 0;
            e->kind.store(kind[0] == 'u' ? FD_UEVENT : FD_HELD, std::memory_order_release);
        }
        return false;
    }
    d.minor = (uint32_t)strtoul(kind, nullptr, 10);
    d.inode = st.st_ino;
    /* The name ends in the access mode the file was opened with. */
    std::string name(sa.sun_path + 1, len - offsetof(sockaddr_un, sun_path) - 1);
    int acc = atoi(name.c_str() + name.rfind('.') + 1) & O_ACCMODE;
    if (e) {
        e->acc = (uint8_t)acc;
        e->minor = d.minor;
        e->inode = d.inode;
        e->kind.store(FD_DRM, std::memory_order_release);
    }
    return true;
}

bool minor_exists(uint32_t minor) { return device_info(minor) != nullptr; }

int drm_open(uint32_t minor, int flags)
{
    if (!minor_exists(minor)) {
        errno = ENODEV;
        return -1;
    }
    /* The thread's channel now, while there are descriptors: a program may
     * use them all up before its first request. */
    channel();
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | ((flags & O_CLOEXEC) ? SOCK_CLOEXEC : 0), 0);
    if (fd < 0)
        return -1;
    sockaddr_un me{};
    me.sun_family = AF_UNIX;
    unsigned serial;
    {
        SigLock<std::mutex> l(g_lock);
        serial = g_serial++;
    }
    int n = snprintf(me.sun_path + 1, sizeof(me.sun_path) - 1, "%s%s.%u.%d.%u.%d", kNamePrefix, S->instance.c_str(),
                     minor, (int)g_pid, serial, flags & O_ACCMODE);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    strncpy(sa.sun_path, S->sock.c_str(), sizeof(sa.sun_path) - 1);
    struct stat st;
    if (bind(fd, (sockaddr *)&me, (socklen_t)(offsetof(sockaddr_un, sun_path) + 1 + n)) < 0 ||
        connect(fd, (sockaddr *)&sa, sizeof(sa)) < 0 || real.fstat(fd, &st) < 0) {
        real.close(fd);
        errno = EIO;
        return -1;
    }
    OpenArgs a{minor, (uint32_t)flags, st.st_ino};
    Header h{};
    h.op = OP_OPEN;
    Reply rep;
    uint8_t buf[sizeof(Header) + 64];
    int err = sock_transact(fd, h, &a, sizeof(a), -1, buf, sizeof(buf), rep);
    if (err || rep.h.result) {
        real.close(fd);
        errno = err ? err : rep.h.result;
        return -1;
    }
    /* The status flags of the open, which F_GETFL shows. */
    if (flags & (O_NONBLOCK | O_APPEND))
        real.fcntl(fd, F_SETFL, real.fcntl(fd, F_GETFL) | (flags & (O_NONBLOCK | O_APPEND)));
    if (FdEntry *e = entry(fd)) {
        e->acc = (uint8_t)(flags & O_ACCMODE);
        e->minor = minor;
        e->inode = st.st_ino;
        e->kind.store(FD_DRM, std::memory_order_release);
    }
    return fd;
}

const uint8_t g_zero[1 << 14] = {};

/* The kernel's string copy: at most the caller's length, no terminator,
 * the full length back. */
bool version_string(const char *value, size_t &len, char *buf)
{
    size_t full = strlen(value);
    size_t n = full < len ? full : len;
    if (n && buf && !safe_write((uint64_t)(uintptr_t)buf, value, n))
        return false;
    len = full;
    return true;
}

int local_version(const DeviceInfo &di, void *arg)
{
    drm_version v;
    memcpy(&v, arg, sizeof(v));
    v.version_major = di.version[0];
    v.version_minor = di.version[1];
    v.version_patchlevel = di.version[2];
    bool ok = version_string(di.name, v.name_len, v.name) && version_string(di.date, v.date_len, v.date) &&
              version_string(di.desc, v.desc_len, v.desc);
    memcpy(arg, &v, sizeof(v));
    if (!ok) {
        errno = EFAULT;
        return -1;
    }
    return 0;
}

int drm_ioctl(const DrmFd &d, unsigned long req, void *arg)
{
    uint32_t size = _IOC_SIZE(req);
    const uint64_t uarg = (uint64_t)(uintptr_t)arg;
    /* Pure queries: answered from this process's copy of the device.
     * What it has no answer for, or an argument it cannot read or write,
     * goes to the server, which logs it or answers EFAULT. */
    if (const DeviceInfo *di = device_info(d.minor)) {
        drm_version v;
        if (req == DRM_IOCTL_VERSION && safe_read(&v, uarg, sizeof(v)) && safe_write(uarg, &v, sizeof(v)))
            return local_version(*di, arg);
        drm_get_cap c;
        if (req == DRM_IOCTL_GET_CAP && safe_read(&c, uarg, sizeof(c))) {
            for (uint32_t i = 0; i < di->ncaps; i++)
                if ((uint64_t)di->caps[i].key == c.capability) {
                    c.value = (uint64_t)di->caps[i].value;
                    if (!safe_write(uarg, &c, sizeof(c)))
                        break;
                    if (di->caps[i].err) {
                        errno = di->caps[i].err;
                        return -1;
                    }
                    return 0;
                }
        }
        struct getparam {
            int32_t param;
            int *value;
        } gp;
        if (di->getparam_request && req == di->getparam_request && safe_read(&gp, uarg, sizeof(gp))) {
            for (uint32_t i = 0; i < di->nparams; i++) {
                if (di->params[i].key != gp.param)
                    continue;
                if (di->params[i].err) {
                    errno = di->params[i].err;
                    return -1;
                }
                int v = (int)di->params[i].value;
                if (!safe_write((uint64_t)(uintptr_t)gp.value, &v, sizeof(v))) {
                    errno = EFAULT;
                    return -1;
                }
                return 0;
            }
        }
    }
    /* The server decides what the request reads and writes back (the
     * caller's number and the kernel's definition both count): it gets the
     * caller's bytes whenever the number has a direction. */
    const bool copy_in = _IOC_DIR(req) != _IOC_NONE;
    Reply rep;
    int err = request(OP_IOCTL, d.inode, req, copy_in ? arg : g_zero, size, rep, copy_in);
    /* The kernel looks the request up before it copies the argument in: an
     * argument that cannot be read is sent as none, and the server answers
     * EINVAL for an unknown request and EFAULT for a known one. */
    if (err == EFAULT && copy_in && size)
        err = request(OP_IOCTL, d.inode, req, nullptr, 0, rep);
    bool have_arg = rep.len >= size;
    if (err == 0 && have_arg)
        err = run_actions(rep, size, rep.data, nullptr, nullptr, 0, 0);
    if (rep.fd >= 0) /* not taken by an action */
        real.close(rep.fd);
    /* As the kernel: a failed copy back is EFAULT, whatever the result. */
    if (have_arg && ((_IOC_DIR(req) & _IOC_READ) || copies_back(rep, size)) && !safe_write(uarg, rep.payload, size))
        err = EFAULT;
    if (err) {
        errno = err;
        return -1;
    }
    return 0;
}

/* ---- paths ----------------------------------------------------------- */

bool special_area(const std::string &p)
{
    return p.compare(0, 5, "/sys/") == 0 || p == "/sys" || p.compare(0, 6, "/proc/") == 0 || p == "/proc" ||
           p.compare(0, 5, "/dev/") == 0 || p == "/dev";
}

bool has_prefix(const std::string &p, const std::string &prefix)
{
    return p.compare(0, prefix.size(), prefix) == 0 && (p.size() == prefix.size() || p[prefix.size()] == '/');
}

std::string normalize(const std::string &p)
{
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string::npos)
            j = p.size();
        std::string c = p.substr(i, j - i);
        if (c == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!c.empty() && c != ".") {
            parts.push_back(c);
        }
        i = j + 1;
    }
    std::string out;
    for (const std::string &c : parts)
        out += "/" + c;
    return out.empty() ? "/" : out;
}

enum PathKind { P_HOST, P_MIRROR, P_DEVNODE, P_PROCFD };
struct Resolved {
    PathKind kind = P_HOST;
    std::string path; /* P_MIRROR: the real path; else the program's path */
    std::string vpath; /* the program's path, normalised */
    uint32_t minor = 0;
};

std::string strip_root(const std::string &p)
{
    if (!S->root.empty() && has_prefix(p, S->root))
        return p.size() == S->root.size() ? "/" : p.substr(S->root.size());
    return p;
}

std::string fd_path(int fd)
{
    char link[64], buf[4096];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    ssize_t n = real.readlinkat(AT_FDCWD, link, buf, sizeof(buf) - 1);
    if (n <= 0)
        return "";
    return std::string(buf, (size_t)n);
}

/* An owned prefix ending in '*' owns every name that begins so
 * ("/sys/devices/pci*": each PCI root). */
bool owned(const std::string &p)
{
    for (const std::string &o : S->owned)
        if (o.back() == '*' ? p.compare(0, o.size() - 1, o, 0, o.size() - 1) == 0 : has_prefix(p, o))
            return true;
    return false;
}

/* The character devices of the model's tree other than the DRM nodes:
 * the consoles and the kernel log. */
bool char_node(const std::string &vpath, unsigned &major, unsigned &minor, mode_t &mode)
{
    char tail;
    if (sscanf(vpath.c_str(), "/dev/tty%u%c", &minor, &tail) == 1 && minor < 64) {
        major = 4;
        mode = S_IFCHR | 0620;
        return true;
    }
    if (vpath == "/dev/kmsg") {
        major = 1;
        minor = 11;
        mode = S_IFCHR | 0644;
        return true;
    }
    return false;
}

/* Hides from the compiler that the C library declares path arguments
 * non-null: programs do pass null, and the kernel answers EFAULT. */
inline const char *launder(const char *p)
{
    asm volatile("" : "+r"(p));
    return p;
}

/* A directory as the kernel would reach it: the longest part of it that
 * exists with its links resolved, then the rest, in which a dangling link
 * is followed to where it points; "" for a loop. */
std::string real_dir(std::string d)
{
    char buf[PATH_MAX];
    for (int hops = 0; hops < 40; hops++) {
        std::string head = d, rest;
        bool relinked = false;
        while (head.size() > 1) {
            if (real.realpath(head.c_str(), buf))
                return normalize(buf + rest);
            size_t slash = head.rfind('/');
            std::string parent = slash == 0 ? "/" : head.substr(0, slash);
            ssize_t n = real.readlinkat(AT_FDCWD, head.c_str(), buf, sizeof(buf) - 1);
            if (n > 0) {
                std::string target(buf, (size_t)n);
                d = normalize((target[0] == '/' ? target : parent + "/" + target) + rest);
                relinked = true;
                break;
            }
            rest = head.substr(slash) + rest;
            head = parent;
        }
        if (!relinked)
            return normalize(rest);
    }
    return "";
}

/* The path the kernel would reach, symbolic links followed (the last
 * component's only with follow); "" for a loop. */
std::string canonical(std::string p, bool follow)
{
    char buf[PATH_MAX];
    for (int hops = 0; hops < 40; hops++) {
        size_t slash = p.rfind('/');
        std::string base = p.substr(slash + 1);
        std::string dir = real_dir(slash == 0 ? "/" : p.substr(0, slash));
        if (dir.empty())
            return "";
        if (dir == "/")
            dir.clear();
        if (base.empty() || base == "." || base == "..")
            return normalize(dir + "/" + base);
        ssize_t n = follow ? real.readlinkat(AT_FDCWD, (dir + "/" + base).c_str(), buf, sizeof(buf) - 1) : -1;
        if (n <= 0)
            return dir + "/" + base;
        std::string target(buf, (size_t)n);
        p = normalize(target[0] == '/' ? target : dir + "/" + target);
    }
    return "";
}

/* A host path may lead into an owned one, or into the model's tree,
 * through links (a link of the program's, /proc/self/root, /proc/self/cwd,
 * /proc/self/fd/N of a directory, the host's own links under /sys). */
Resolved resolve_links(Resolved r, const std::string &raw, const std::string &p, bool follow)
{
    /* From the path as given: ".." after a link goes up from where the
     * link leads, not from the link. */
    std::string c = canonical(raw, follow);
    if (c.empty() || c == p)
        return r;
    bool in_tree = has_prefix(c, S->root);
    c = strip_root(c);
    if (in_tree || owned(c)) {
        r.kind = P_MIRROR;
        r.path = S->root + c;
        r.vpath = c;
    }
    return r;
}

/* A path that enters an owned prefix and goes on with "..": the kernel
 * climbs from where the model's links led, so it is resolved in the
 * model's tree. Returns the path in the tree, or "" when the path never
 * enters an owned prefix (or leaves the tree). */
std::string through_tree(const std::string &raw, bool follow)
{
    std::string prefix;
    size_t i = 0;
    while (i < raw.size()) {
        size_t j = raw.find('/', i);
        if (j == std::string::npos)
            j = raw.size();
        std::string c = raw.substr(i, j - i);
        i = j + 1;
        if (c.empty() || c == ".")
            continue;
        if (c == "..") {
            prefix = prefix.substr(0, prefix.rfind('/'));
            continue;
        }
        prefix += "/" + c;
        if (owned(prefix)) {
            std::string t = canonical(S->root + prefix + (i < raw.size() ? "/" + raw.substr(i) : ""), follow);
            return has_prefix(t, S->root) ? t : "";
        }
    }
    return "";
}

/* Says what a path the program names is on the model. */
Resolved resolve(int dirfd, const char *path, bool follow = true)
{
    init_once();
    Resolved r;
    path = launder(path);
    if (!g_active || !path || !*path)
        return r;
    std::string p;
    if (path[0] == '/') {
        p = path;
    } else if (dirfd == AT_FDCWD) {
        char cwd[4096];
        if (!real.getcwd(cwd, sizeof(cwd)))
            return r;
        p = strip_root(cwd) + "/" + path;
    } else {
        /* Relative to a directory of the host or of our tree. */
        std::string base = strip_root(fd_path(dirfd));
        if (base.empty() || base[0] != '/')
            return r;
        p = base + "/" + path;
    }
    const std::string raw = p;
    p = normalize(p);
    if (raw.find("/..") != std::string::npos) {
        std::string t = through_tree(raw, follow);
        if (!t.empty())
            p = strip_root(t);
    }
    r.vpath = p;
    if (!special_area(p))
        return resolve_links(r, raw, p, follow);

    /* /proc/self/fd/N of a DRM descriptor opens a new DRM file. */
    unsigned n;
    char tail;
    int fdnum = -1;
    if (sscanf(p.c_str(), "/proc/self/fd/%u%c", &n, &tail) == 1 ||
        sscanf(p.c_str(), "/proc/thread-self/fd/%u%c", &n, &tail) == 1 ||
        sscanf(p.c_str(), "/dev/fd/%u%c", &n, &tail) == 1)
        fdnum = (int)n;
    else {
        int pid;
        if (sscanf(p.c_str(), "/proc/%d/fd/%u%c", &pid, &n, &tail) == 2 && pid == g_pid)
            fdnum = (int)n;
    }
    if (fdnum >= 0) {
        DrmFd d;
        if (follow && drm_fd(fdnum, d)) {
            r.kind = P_PROCFD;
            r.minor = d.minor;
        }
        r.path = path;
        return r;
    }
    unsigned minor;
    if ((sscanf(p.c_str(), "/dev/dri/card%u%c", &minor, &tail) == 1 ||
         sscanf(p.c_str(), "/dev/dri/renderD%u%c", &minor, &tail) == 1) &&
        minor_exists(minor)) {
        r.kind = P_DEVNODE;
        r.minor = minor;
        return r;
    }
    if (owned(p)) {
        r.kind = P_MIRROR;
        r.path = S->root + p;
        return r;
    }
    return resolve_links(r, raw, p, follow);
}


void update_cwd()
{
    char cwd[4096];
    if (real.getcwd(cwd, sizeof(cwd)))
        g_cwd_special = special_area(cwd) || has_prefix(cwd, S->root);
}

void fake_stat(uint32_t minor, struct stat *st)
{
    memset(st, 0, sizeof(*st));
    st->st_dev = makedev(0, 6);
    st->st_ino = 1000 + minor;
    st->st_mode = S_IFCHR | 0666;
    st->st_nlink = 1;
    st->st_rdev = makedev(226, minor);
    st->st_blksize = 4096;
}

void fake_statx(uint32_t minor, struct statx *sx)
{
    memset(sx, 0, sizeof(*sx));
    sx->stx_mask = STATX_BASIC_STATS;
    sx->stx_blksize = 4096;
    sx->stx_nlink = 1;
    sx->stx_mode = S_IFCHR | 0666;
    sx->stx_ino = 1000 + minor;
    sx->stx_rdev_major = 226;
    sx->stx_rdev_minor = minor;
    sx->stx_dev_major = 0;
    sx->stx_dev_minor = 6;
}

/* A dma-buf's inode on the kernel's dmabuf file system: an anonymous
 * inode (mode 0600, no file type) of the buffer's size. */
void dmabuf_stat(const FdEntry &e, struct stat *st)
{
    memset(st, 0, sizeof(*st));
    st->st_dev = makedev(0, 13);
    st->st_ino = e.inode;
    st->st_mode = S_IRUSR | S_IWUSR;
    st->st_nlink = 1;
    st->st_uid = geteuid();
    st->st_gid = getegid();
    st->st_size = (off_t)e.size;
    st->st_blksize = 4096;
}

void char_stat(unsigned major, unsigned minor, mode_t mode, struct stat *st)
{
    memset(st, 0, sizeof(*st));
    st->st_dev = makedev(0, 6);
    st->st_ino = 2000 + major * 256 + minor;
    st->st_mode = mode;
    st->st_nlink = 1;
    st->st_rdev = makedev(major, minor);
    st->st_blksize = 4096;
}

bool wants_write(int flags) { return (flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC); }

/* A model's file opened for writing is a private file of the opener's,
 * holding what the file shows (for reading back through O_RDWR): what the
 * program writes goes to the server, never into the tree that other
 * programs read. */
int private_copy(const std::string &tree_path, int flags)
{
    int mfd = memfd_create("drm-model-file", MFD_CLOEXEC);
    if (mfd < 0)
        return -1;
    if ((flags & O_ACCMODE) == O_RDWR && !(flags & O_TRUNC)) {
        int src = real.openat(AT_FDCWD, tree_path.c_str(), O_RDONLY | O_CLOEXEC, 0);
        char buf[4096];
        ssize_t n;
        while (src >= 0 && (n = read(src, buf, sizeof(buf))) > 0)
            real.write(mfd, buf, (size_t)n);
        if (src >= 0)
            real.close(src);
    }
    /* Reopened with the program's own access mode and flags. */
    char self[64];
    snprintf(self, sizeof(self), "/proc/self/fd/%d", mfd);
    int fd = real.openat(AT_FDCWD, self, flags & ~(O_TRUNC | O_APPEND), 0);
    int e = errno;
    real.close(mfd);
    errno = e;
    return fd;
}

/* What was written to a model's file opened for writing. */
std::string vfile_content(int fd)
{
    char self[64];
    snprintf(self, sizeof(self), "/proc/self/fd/%d", fd);
    int rfd = real.openat(AT_FDCWD, self, O_RDONLY | O_CLOEXEC, 0);
    std::string content;
    char buf[4096];
    ssize_t n;
    while (rfd >= 0 && (n = read(rfd, buf, sizeof(buf))) > 0)
        content.append(buf, (size_t)n);
    if (rfd >= 0)
        real.close(rfd);
    return content;
}

/* A file whose holding matters (the forcewake file) is a connection to
 * the server, which holds the file until the connection's last descriptor
 * is closed, as the kernel releases a file at its last close. */
int hold_open(const std::string &file, int flags, bool stream)
{
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | ((flags & O_CLOEXEC) ? SOCK_CLOEXEC : 0), 0);
    if (fd < 0)
        return -1;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    strncpy(sa.sun_path, S->sock.c_str(), sizeof(sa.sun_path) - 1);
    Header h{};
    h.op = OP_HOLD;
    Reply rep;
    sockaddr_un me{};
    me.sun_family = AF_UNIX;
    unsigned serial;
    {
        SigLock<std::mutex> l(g_lock);
        serial = g_serial++;
    }
    int n = snprintf(me.sun_path + 1, sizeof(me.sun_path) - 1, "%s%s.%s.%d.%u", kNamePrefix, S->instance.c_str(),
                     stream ? "stream" : "held", (int)g_pid, serial);
    uint8_t buf[sizeof(Header) + 64];
    int err = bind(fd, (sockaddr *)&me, (socklen_t)(offsetof(sockaddr_un, sun_path) + 1 + n)) < 0 ||
                      connect(fd, (sockaddr *)&sa, sizeof(sa)) < 0
                  ? EIO
                  : sock_transact(fd, h, file.data(), file.size(), -1, buf, sizeof(buf), rep);
    if (err || rep.h.result) {
        real.close(fd);
        errno = err ? err : rep.h.result;
        return -1;
    }
    {
        SigLock<std::mutex> l(g_vpath_lock);
        S->vpaths[fd] = file;
    }
    if (stream && (flags & O_NONBLOCK))
        real.fcntl(fd, F_SETFL, O_NONBLOCK);
    if (FdEntry *e = entry(fd)) {
        e->acc = (uint8_t)(flags & O_ACCMODE);
        e->minor = stream ? 1 : 0;
        e->kind.store(FD_HELD, std::memory_order_release);
    }
    return fd;
}

/* Opens a file of the model's tree. */
int mirror_open(const Resolved &r, int flags, mode_t mode)
{
    struct stat st;
    if (real.fstatat(AT_FDCWD, r.path.c_str(), &st, 0) < 0) {
        errno = (flags & O_CREAT) ? EACCES : ENOENT;
        return -1;
    }
    if ((flags & O_CREAT) && (flags & O_EXCL)) {
        errno = EEXIST;
        return -1;
    }
    bool w = wants_write(flags);
    if (w && (S_ISDIR(st.st_mode) ? true : !(st.st_mode & 0222))) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EACCES;
        return -1;
    }
    /* The server knows a file by its own path, not by the links to it. */
    std::string file = r.vpath;
    char where[PATH_MAX];
    if (S_ISREG(st.st_mode) && real.realpath(r.path.c_str(), where))
        file = strip_root(where);
    if (S_ISREG(st.st_mode)) {
        Reply rep{};
        if (request(OP_VFILE_OPEN, 0, 0, file.data(), file.size(), rep) == 0 && rep.len >= 1 && rep.payload[0])
            return hold_open(file, flags, rep.payload[0] == 2);
    }
    int f = flags & ~(O_CREAT | O_EXCL);
    int fd;
    if (w && S_ISREG(st.st_mode))
        fd = private_copy(r.path, f);
    else
        fd = real.openat(AT_FDCWD, r.path.c_str(), f, mode);
    if (fd >= 0) {
        if (w && S_ISREG(st.st_mode)) {
            SigLock<std::mutex> l(g_vpath_lock);
            S->vpaths[fd] = file;
            if (FdEntry *e = entry(fd)) {
                e->wrote = 0;
                e->kind = FD_VFILE;
            }
        } else {
            set_kind(fd, FD_OTHER);
        }
    }
    return fd;
}

int do_openat(int dirfd, const char *path, int flags, mode_t mode)
{
    init_once();
    Resolved r = resolve(dirfd, path);
    int fd;
    switch (r.kind) {
    case P_DEVNODE:
    case P_PROCFD:
        return drm_open(r.minor, flags);
    case P_MIRROR: {
        unsigned major, minor;
        mode_t m;
        if (char_node(r.vpath, major, minor, m) && major == 4)
            return drm_model::fdl::vt_open(minor, flags);
        return mirror_open(r, flags, mode);
    }
    default:
        fd = real.openat(dirfd, path, flags, mode);
        if (fd >= 0)
            set_kind(fd, FD_OTHER);
        return fd;
    }
}

/* Tells the server what was written to a model's file (content, or what
 * the descriptor holds); returns 0 or an errno. */
int vfile_written(int fd, bool at_close, const std::string *content = nullptr)
{
    std::string vpath;
    {
        SigLock<std::mutex> l(g_vpath_lock);
        auto it = S->vpaths.find(fd);
        if (it == S->vpaths.end())
            return 0;
        vpath = it->second;
        if (at_close)
            S->vpaths.erase(it);
    }
    std::string msg = vpath + '\0' + (content ? *content : vfile_content(fd));
    Reply rep{};
    return request(OP_VFILE_WRITE, 0, 0, msg.data(), msg.size(), rep);
}

int open_flags_of(const char *mode)
{
    int acc = O_RDONLY, extra = 0;
    if (mode[0] == 'r')
        acc = strchr(mode, '+') ? O_RDWR : O_RDONLY;
    else if (mode[0] == 'w')
        acc = strchr(mode, '+') ? O_RDWR : O_WRONLY, extra = O_CREAT | O_TRUNC;
    else if (mode[0] == 'a')
        acc = strchr(mode, '+') ? O_RDWR : O_WRONLY, extra = O_CREAT | O_APPEND;
    if (strchr(mode, 'e'))
        extra |= O_CLOEXEC;
    return acc | extra;
}

FILE *do_fopen(const char *path, const char *mode)
{
    Resolved r = resolve(AT_FDCWD, path);
    if (r.kind == P_HOST)
        return real.fopen(path, mode);
    int fd = do_openat(AT_FDCWD, path, open_flags_of(mode), 0666);
    if (fd < 0)
        return nullptr;
    FILE *f = fdopen(fd, mode);
    if (!f) {
        int e = errno;
        real.close(fd);
        errno = e;
    }
    return f;
}

void forget_fd(int fd)
{
    FdEntry *e = entry(fd);
    if (!e)
        return;
    if (e->kind == FD_VFILE || e->kind == FD_HELD) {
        SigLock<std::mutex> l(g_vpath_lock);
        S->vpaths.erase(fd);
    }
    e->kind = FD_UNKNOWN;
}

/* ---- fork ------------------------------------------------------------ */

/* The objects this process has mapped, one entry per mapping (g_lock held). */
std::vector<uint64_t> mapped_objects()
{
    std::vector<uint64_t> objs;
    std::unordered_map<uint64_t, bool> seen;
    for (auto &[start, piece] : S->maps)
        if (!seen[piece.mapping]) {
            seen[piece.mapping] = true;
            objs.push_back(piece.object);
        }
    return objs;
}

/* A child inherits the mappings: the server takes their references for it
 * before the fork, so that nothing the parent does next can free them. */
sigset_t g_fork_mask;

void before_fork()
{
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &g_fork_mask);
    g_lock.lock();
    g_fork_token = 0;
    std::vector<uint64_t> objs = mapped_objects();
    if (objs.empty())
        return;
    if (g_anchor.fd < 0)
        return;
    /* On the anchor's channel, which only this uses (under g_lock); a long
     * list is read by the server from our memory. */
    Header h{};
    h.op = OP_FORK;
    Reply *rep = static_cast<Reply *>(malloc(sizeof(Reply)));
    if (rep && area_transact(g_anchor, h, objs.data(), objs.size() * sizeof(uint64_t), *rep) == 0 &&
        rep->h.result == 0 && rep->len >= sizeof(uint64_t))
        memcpy(&g_fork_token, rep->payload, sizeof(uint64_t));
    free(rep);
}
void after_fork_parent()
{
    g_fork_token = 0;
    g_lock.unlock();
    pthread_sigmask(SIG_SETMASK, &g_fork_mask, nullptr);
}
void after_fork_child()
{
    /* Only this thread goes on: locks other threads held are free. */
    new (&g_lock) std::mutex();
    new (&g_vpath_lock) std::mutex();
    g_pid = getpid();
    g_generation++;
    for (Chan &c : S->channels) {
        set_kind(c.fd, FD_UNKNOWN);
        real.close(c.fd);
        real.munmap(c.area, kAreaSize);
    }
    S->channels.clear();
    S->locked.clear(); /* memory locks are not inherited */
    if (g_anchor.fd >= 0) {
        set_kind(g_anchor.fd, FD_UNKNOWN);
        real.close(g_anchor.fd);
        real.munmap(g_anchor.area, kAreaSize);
        g_anchor = {};
    }
    t_mark = nullptr;
    /* Claim the references the server holds for this child. */
    if (g_fork_token)
        ensure_process_locked();
    pthread_sigmask(SIG_SETMASK, &g_fork_mask, nullptr);
}

void load_owned()
{
    std::string path = S->dir + "/owned";
    int fd = real.openat(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0)
        return;
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        s.append(buf, (size_t)n);
    real.close(fd);
    size_t i = 0;
    while (i < s.size()) {
        size_t j = s.find('\n', i);
        if (j == std::string::npos)
            j = s.size();
        if (j > i)
            S->owned.push_back(s.substr(i, j - i));
        i = j + 1;
    }
}

void init(bool from_ctor);
std::atomic<bool> g_init_done{false};
/* Libraries' constructors may call a hook before ours has run. */
inline void init_once()
{
    if (__builtin_expect(!g_init_done.load(std::memory_order_acquire), 0))
        init(false);
}

__attribute__((constructor)) void init_ctor()
{
    if (!g_init_done.load(std::memory_order_acquire))
        init(true);
}

void init(bool from_ctor)
{
    static std::atomic<bool> started{false};
    if (started.exchange(true))
        return;
    bind(real.openat, "openat");
    bind(real.close, "close");
    bind(real.close_range, "close_range");
    bind(real.dup, "dup");
    bind(real.dup2, "dup2");
    bind(real.fcntl, "fcntl");
    bind(real.dup3, "dup3");
    bind(real.ioctl, "ioctl");
    bind(real.mmap, "mmap");
    bind(real.munmap, "munmap");
    bind(real.write, "write");
    bind(real.fopen, "fopen");
    bind(real.freopen, "freopen");
    bind(real.fclose, "fclose");
    bind(real.opendir, "opendir");
    bind(real.scandir, "scandir");
    bind(real.fstatat, "fstatat");
    bind(real.fstat, "fstat");
    bind(real.statx, "statx");
    bind(real.faccessat, "faccessat");
    bind(real.readlinkat, "readlinkat");
    bind(real.realpath, "realpath");
    bind(real.chdir, "chdir");
    bind(real.fchdir, "fchdir");
    bind(real.getcwd, "getcwd");
    bind(real.sysinfo, "sysinfo");
    bind(real.prlimit, "prlimit64");
    bind(real.sysconf, "sysconf");
    bind(real.mlock, "mlock");
    bind(real.munlock, "munlock");
    bind(real.mlockall, "mlockall");
    bind(real.munlockall, "munlockall");
    bind(real.nftw, "nftw");
    bind(real.truncate, "truncate");
    bind(real.unlinkat, "unlinkat");
    bind(real.mkdirat, "mkdirat");
    bind(real.renameat, "renameat");
    const char *dir = getenv(kEnvDir);
    const char *inst = getenv(kEnvInstance);
    if (!dir || dir[0] != '/' || !inst || !*inst) {
        if (!from_ctor) {
            /* Before the C library set up the environment: later. */
            started = false;
            return;
        }
        g_init_done.store(true, std::memory_order_release);
        return;
    }
    if (!S) {
        S = new State();
        S->dir = dir;
        S->root = S->dir + "/root";
        S->sock = S->dir + "/sock";
        S->instance = inst;
    }
    load_owned();
    if (S->owned.empty()) {
        if (!from_ctor) {
            /* Too early (a sanitizer's start-up, say): try again later. */
            started = false;
            return;
        }
        g_init_done.store(true, std::memory_order_release);
        return; /* not a live run of the model */
    }
    pthread_atfork(before_fork, after_fork_parent, after_fork_child);
    g_pid = getpid();
    g_active = true;
    update_cwd();
    g_init_done.store(true, std::memory_order_release);
}

/* Denies changes to the names under the owned prefixes. */
bool deny_change(int dirfd, const char *path)
{
    Resolved r = resolve(dirfd, path, false);
    if (r.kind == P_HOST)
        return false;
    errno = EACCES;
    return true;
}

thread_local int (*t_nftw_fn)(const char *, const struct stat *, int, struct FTW *);
int nftw_strip(const char *path, const struct stat *st, int flag, struct FTW *ftw)
{
    std::string p = strip_root(path);
    FTW f = *ftw;
    f.base -= (int)(strlen(path) - p.size());
    return t_nftw_fn(p.c_str(), st, flag, &f);
}

} // namespace

/* ---- the hooks ------------------------------------------------------- */

#define MODE_ARG(flags)                                                                                                \
    mode_t mode = 0;                                                                                                   \
    if ((flags) & (O_CREAT | __O_TMPFILE)) {                                                                            \
        va_list ap;                                                                                                    \
        va_start(ap, flags);                                                                                           \
        mode = (mode_t)va_arg(ap, int);                                                                                \
        va_end(ap);                                                                                                    \
    }

EXPORT int open(const char *path, int flags, ...)
{
    init_once();
    MODE_ARG(flags);
    return do_openat(AT_FDCWD, path, flags, mode);
}
EXPORT int open64(const char *path, int flags, ...)
{
    init_once();
    MODE_ARG(flags);
    return do_openat(AT_FDCWD, path, flags, mode);
}
EXPORT int openat(int dirfd, const char *path, int flags, ...)
{
    init_once();
    MODE_ARG(flags);
    return do_openat(dirfd, path, flags, mode);
}
EXPORT int openat64(int dirfd, const char *path, int flags, ...)
{
    init_once();
    MODE_ARG(flags);
    return do_openat(dirfd, path, flags, mode);
}
EXPORT int __open_2(const char *path, int flags) { return do_openat(AT_FDCWD, path, flags, 0); }
EXPORT int __open64_2(const char *path, int flags) { return do_openat(AT_FDCWD, path, flags, 0); }
EXPORT int __openat_2(int dirfd, const char *path, int flags) { return do_openat(dirfd, path, flags, 0); }
EXPORT int __openat64_2(int dirfd, const char *path, int flags) { return do_openat(dirfd, path, flags, 0); }
EXPORT int creat(const char *path, mode_t mode) { return do_openat(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode); }
EXPORT int creat64(const char *path, mode_t mode) { return creat(path, mode); }

EXPORT FILE *fopen(const char *path, const char *mode) { return do_fopen(path, mode); }
EXPORT FILE *fopen64(const char *path, const char *mode) { return do_fopen(path, mode); }
EXPORT FILE *freopen(const char *path, const char *mode, FILE *stream)
{
    init_once();
    Resolved r = resolve(AT_FDCWD, path);
    if (r.kind == P_MIRROR)
        return real.freopen(r.path.c_str(), mode, stream);
    if (r.kind != P_HOST) {
        errno = EACCES;
        return nullptr;
    }
    return real.freopen(path, mode, stream);
}
EXPORT FILE *freopen64(const char *path, const char *mode, FILE *stream) { return freopen(path, mode, stream); }

EXPORT int fclose(FILE *f)
{
    init_once();
    int fd = f ? fileno(f) : -1;
    FdEntry *e = entry(fd);
    bool vfile = g_active && e && e->kind == FD_VFILE;
    bool notify = vfile && !e->wrote;
    std::string content;
    if (notify && fflush(f) == 0)
        content = vfile_content(fd);
    if (e)
        e->kind = FD_UNKNOWN;
    int rc = real.fclose(f);
    if (vfile) {
        int err = notify ? vfile_written(fd, true, &content) : 0;
        SigLock<std::mutex> l(g_vpath_lock);
        S->vpaths.erase(fd);
        if (err && rc == 0) {
            errno = err;
            rc = EOF;
        }
    }
    return rc;
}

EXPORT int close(int fd)
{
    init_once();
    FdEntry *e = entry(fd);
    if (!g_active || !e)
        return real.close(fd);
    uint8_t k = e->kind;
    if (k == FD_INTERNAL)
        return 0; /* the model's own descriptor: left alone */
    if (k == FD_VFILE) {
        bool notify = !e->wrote;
        std::string content = notify ? vfile_content(fd) : std::string();
        int rc = real.close(fd);
        int err = notify ? vfile_written(fd, true, &content) : 0;
        forget_fd(fd);
        if (err && rc == 0) {
            errno = err;
            return -1;
        }
        return rc;
    }
    if (k == FD_HELD)
        forget_fd(fd);
    e->kind = FD_UNKNOWN;
    int rc = real.close(fd);
    if ((k == FD_DRM || k == FD_HELD || k == FD_DMABUF || k == FD_SYNCOBJ || k == FD_SYNCFILE) && rc == 0) {
        /* Releasing the file's last descriptor releases the file before
         * close returns, as the kernel does. */
        Reply rep{};
        request(OP_SYNC, 0, 0, nullptr, 0, rep);
    }
    return rc;
}

EXPORT int close_range(unsigned first, unsigned last, int flags)
{
    init_once();
    if (!g_active)
        return real.close_range(first, last, flags);
    /* Close around the model's own descriptors. */
    unsigned lo = first;
    int rc = 0;
    for (unsigned fd = first; fd <= last && fd < (unsigned)kFdTable; fd++) {
        if (g_fds[fd].kind == FD_INTERNAL) {
            if (fd > lo)
                rc |= real.close_range(lo, fd - 1, flags);
            lo = fd + 1;
        } else if (!(flags & CLOSE_RANGE_CLOEXEC)) {
            forget_fd((int)fd);
        }
    }
    if (lo <= last)
        rc |= real.close_range(lo, last, flags);
    return rc ? -1 : 0;
}

/* closefrom() closes through the C library's inner close_range. */
EXPORT void closefrom(int lowfd)
{
    close_range(lowfd < 0 ? 0 : (unsigned)lowfd, ~0u, 0);
}

/* dup2 and dup3 close what newfd was: a model's file written through stdio
 * (as a shell's redirection does) is handed to its handler then. */
static bool unwritten_vfile(int fd)
{
    FdEntry *e = entry(fd);
    return e && e->kind == FD_VFILE && !e->wrote;
}

/* A duplicate is the same open file: it keeps what we know of the original. */
static void copy_fd(int oldfd, int newfd, const std::string *closed_vfile = nullptr)
{
    if (closed_vfile)
        vfile_written(newfd, true, closed_vfile);
    FdEntry *o = entry(oldfd), *n = entry(newfd);
    if (!n)
        return;
    forget_fd(newfd);
    if (!o)
        return;
    uint8_t k = o->kind;
    if (k == FD_DRM || k == FD_VT || k == FD_UEVENT || k == FD_DMABUF || k == FD_SYNCOBJ || k == FD_SYNCFILE) {
        n->acc = o->acc;
        n->minor = o->minor;
        n->inode = o->inode;
        n->size = o->size;
        n->kind.store(k, std::memory_order_release);
    } else if (k == FD_VFILE || k == FD_HELD) {
        SigLock<std::mutex> l(g_vpath_lock);
        auto it = S->vpaths.find(oldfd);
        if (it != S->vpaths.end()) {
            S->vpaths[newfd] = it->second;
            n->wrote = 0;
            n->acc = o->acc;
            n->minor = o->minor;
            n->kind = k;
        }
    }
}

EXPORT int dup(int oldfd)
{
    init_once();
    int rc = real.dup(oldfd);
    if (rc >= 0 && g_active)
        copy_fd(oldfd, rc);
    return rc;
}
EXPORT int dup2(int oldfd, int newfd)
{
    init_once();
    if (g_active && entry(newfd) && g_fds[newfd].kind == FD_INTERNAL) {
        errno = EBADF; /* the model's own descriptor */
        return -1;
    }
    bool vfile = g_active && oldfd != newfd && unwritten_vfile(newfd);
    std::string content = vfile ? vfile_content(newfd) : std::string();
    int rc = real.dup2(oldfd, newfd);
    if (rc >= 0 && g_active && oldfd != newfd)
        copy_fd(oldfd, newfd, vfile ? &content : nullptr);
    return rc;
}
EXPORT int dup3(int oldfd, int newfd, int flags)
{
    init_once();
    if (g_active && entry(newfd) && g_fds[newfd].kind == FD_INTERNAL) {
        errno = EBADF;
        return -1;
    }
    bool vfile = g_active && oldfd != newfd && unwritten_vfile(newfd);
    std::string content = vfile ? vfile_content(newfd) : std::string();
    int rc = real.dup3(oldfd, newfd, flags);
    if (rc >= 0 && g_active)
        copy_fd(oldfd, newfd, vfile ? &content : nullptr);
    return rc;
}
static int fcntl_common(int fd, int cmd, va_list ap)
{
    init_once();
    void *arg = va_arg(ap, void *);
    int rc = real.fcntl(fd, cmd, arg);
    if (rc >= 0 && g_active && (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC))
        copy_fd(fd, rc);
    if (rc >= 0 && g_active && cmd == F_GETFL) {
        drm_model::fdl::Info d = drm_model::fdl::describe(fd);
        if (d.kind != drm_model::fdl::K_HOST)
            rc = drm_model::fdl::status_flags(d, rc);
    }
    return rc;
}
EXPORT int fcntl(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    int rc = fcntl_common(fd, cmd, ap);
    va_end(ap);
    return rc;
}
EXPORT int fcntl64(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    int rc = fcntl_common(fd, cmd, ap);
    va_end(ap);
    return rc;
}

/* A sync file's requests: SYNC_IOC_MERGE (the server makes the merged
 * one); the others are not modelled (ENOTTY). */
static int syncfile_ioctl(const FdEntry &e, unsigned long req, void *arg)
{
    struct merge_data {
        char name[32];
        int32_t fd2;
        int32_t fence;
        uint32_t flags;
        uint32_t pad;
    } m;
    if (req != _IOWR('>', 3, merge_data)) {
        errno = ENOTTY;
        return -1;
    }
    if (!safe_read(&m, (uint64_t)(uintptr_t)arg, sizeof(m))) {
        errno = EFAULT;
        return -1;
    }
    Reply rep{};
    rep.fd = -1;
    int err = request(OP_SYNCFILE, e.inode, SYNCFILE_MERGE, &m, sizeof(m), rep);
    if (!err && rep.len >= sizeof(m))
        err = run_actions(rep, sizeof(m), rep.data, nullptr, nullptr, 0, 0);
    if (rep.fd >= 0)
        real.close(rep.fd);
    if (!err && !safe_write((uint64_t)(uintptr_t)arg, rep.payload, sizeof(m)))
        err = EFAULT;
    if (err) {
        errno = err;
        return -1;
    }
    return 0;
}

EXPORT int ioctl(int fd, unsigned long req, ...)
{
    init_once();
    va_list ap;
    va_start(ap, req);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    DrmFd d;
    FdEntry *e = entry(fd);
    if (g_active && e && e->kind == FD_VT && req != FIOCLEX && req != FIONCLEX && req != FIONBIO && req != FIOASYNC)
        return drm_model::fdl::vt_ioctl(fd, drm_model::fdl::describe(fd), req, arg);
    const bool is_drm = g_active && drm_fd(fd, d);
    if (g_active && e && e->kind == FD_SYNCFILE && req != FIOCLEX && req != FIONCLEX && req != FIONBIO &&
        req != FIOASYNC)
        return syncfile_ioctl(*e, req, arg);
    if (g_active && e && e->kind == FD_DMABUF && req != FIOCLEX && req != FIONCLEX && req != FIONBIO &&
        req != FIOASYNC)
        return drm_model::fdl::dmabuf_ioctl(fd, drm_model::fdl::describe(fd), req, arg);
    if (!is_drm)
        return real.ioctl(fd, req, arg);
    /* The kernel answers these for every file before the driver sees
     * them; they mean the same on the socket. */
    if (req == FIOCLEX || req == FIONCLEX || req == FIONBIO || req == FIOASYNC || req == FIOQSIZE ||
        req == FIGETBSZ || req == FIFREEZE || req == FITHAW || req == FS_IOC_FIEMAP || req == FICLONE ||
        req == FICLONERANGE || req == FIDEDUPERANGE)
        return real.ioctl(fd, req, arg);
    return drm_ioctl(d, req, arg);
}

/* An mmap the server answers with the mapping's action (a DRM file's
 * fake offset, a dma-buf). */
static void *model_mmap(uint32_t op, uint64_t file, uint64_t req, void *addr, size_t len, int prot, int flags,
                        off_t off)
{
    MmapArgs a{(uint64_t)off, (uint64_t)len};
    Reply rep{};
    rep.fd = -1;
    int err = request(op, file, req, &a, sizeof(a), rep);
    void *p = MAP_FAILED;
    if (!err) {
        if (flags & MAP_FIXED)
            drop_objects(forget_range((uintptr_t)addr, len));
        err = run_actions(rep, 0, nullptr, &p, addr, flags, prot);
    }
    if (rep.fd >= 0)
        real.close(rep.fd);
    if (err) {
        errno = err;
        return MAP_FAILED;
    }
    return p;
}

/* mmap of a dma-buf maps its object's pages. A shared writable mapping
 * needs a descriptor open for writing (EACCES), as for every file. */
static void *dmabuf_mmap(const FdEntry &e, void *addr, size_t len, int prot, int flags, off_t off)
{
    if ((flags & MAP_TYPE) == MAP_SHARED && (prot & PROT_WRITE) && e.acc != O_RDWR) {
        errno = EACCES;
        return MAP_FAILED;
    }
    if (len == 0) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    return model_mmap(OP_DMABUF, e.inode, DMABUF_MMAP, addr, len, prot, flags, off);
}

EXPORT void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off)
{
    init_once();
    DrmFd d;
    FdEntry *de = entry(fd);
    if (g_active && !(flags & MAP_ANONYMOUS) && de && !drm_fd(fd, d) && de->kind == FD_DMABUF)
        return dmabuf_mmap(*de, addr, len, prot, flags, off);
    if (!g_active || (flags & MAP_ANONYMOUS) || !drm_fd(fd, d)) {
        void *p = real.mmap(addr, len, prot, flags, fd, off);
        if (g_active && p != MAP_FAILED && (flags & MAP_FIXED))
            drop_objects(forget_range((uintptr_t)p, len));
        return p;
    }
    return model_mmap(OP_MMAP, d.inode, 0, addr, len, prot, flags, off);
}
EXPORT void *mmap64(void *addr, size_t len, int prot, int flags, int fd, off_t off)
{
    init_once();
    return mmap(addr, len, prot, flags, fd, off);
}

void unlock_range(uintptr_t addr, size_t len);

EXPORT int munmap(void *addr, size_t len)
{
    init_once();
    if (!g_active || len == 0 || ((uintptr_t)addr & 4095))
        return real.munmap(addr, len);
    /* The range is forgotten while it is still mapped: once it is unmapped
     * another thread's mmap may get the same addresses and record its own
     * mapping there, which forgetting afterwards would take for ours. */
    std::vector<uint64_t> gone = forget_range((uintptr_t)addr, len);
    int rc = real.munmap(addr, len);
    drop_objects(gone);
    if (rc == 0)
        unlock_range((uintptr_t)addr, len);
    return rc;
}

/* mremap of object memory: a moved or shrunk mapping keeps its object; a
 * mapping of the DRM descriptor cannot grow (EFAULT, as for VM_DONTEXPAND);
 * a CPU mapping grown past its end faults there (SIGBUS), as past the end
 * of the object's file, and never shows the pool's other objects. */
static int g_past_end = -1; /* an empty memfd: every page of it is past its end */

EXPORT void *mremap(void *old, size_t old_len, size_t new_len, int flags, ...)
{
    init_once();
    static void *(*next)(void *, size_t, size_t, int, ...) = nullptr;
    if (!next)
        bind(next, "mremap");
    void *want = nullptr;
    if (flags & MREMAP_FIXED) {
        va_list ap;
        va_start(ap, flags);
        want = va_arg(ap, void *);
        va_end(ap);
    }
    const size_t page = 4096;
    uintptr_t o = (uintptr_t)old;
    size_t olen = (old_len + page - 1) & ~(page - 1), nlen = (new_len + page - 1) & ~(page - 1);
    bool fixed = false;
    if (!g_active || !object_range(o, olen, fixed)) {
        void *p = next(old, old_len, new_len, flags, want);
        if (g_active && p != MAP_FAILED && (flags & MREMAP_FIXED))
            drop_objects(forget_range((uintptr_t)p, nlen));
        return p;
    }
    if ((flags & MREMAP_DONTUNMAP) || (nlen > olen && fixed)) {
        errno = (flags & MREMAP_DONTUNMAP) ? EINVAL : EFAULT;
        return MAP_FAILED;
    }
    if (nlen > olen && g_past_end < 0) {
        int fd = memfd_create("drm-model-past-end", MFD_CLOEXEC);
        if (fd >= 0) {
            fd = move_high(fd);
            set_kind(fd, FD_INTERNAL);
            g_past_end = fd;
        }
    }
    void *p = next(old, old_len, new_len, flags, want);
    if (p == MAP_FAILED)
        return p;
    uintptr_t n = (uintptr_t)p;
    if (nlen < olen)
        drop_objects(forget_range(o + nlen, olen - nlen));
    if (n != o) {
        if (flags & MREMAP_FIXED)
            drop_objects(forget_range(n, nlen));
        move_pieces(o, nlen < olen ? nlen : olen, n);
    }
    if (nlen > olen &&
        (g_past_end < 0 || real.mmap(reinterpret_cast<void *>(n + olen), nlen - olen, PROT_READ | PROT_WRITE,
                                     MAP_SHARED | MAP_FIXED, g_past_end, 0) == MAP_FAILED))
        real.munmap(reinterpret_cast<void *>(n + olen), nlen - olen);
    return p;
}

EXPORT ssize_t write(int fd, const void *buf, size_t len)
{
    init_once();
    FdEntry *e = entry(fd);
    if (!g_active || !e || e->kind == FD_OTHER)
        return real.write(fd, buf, len);
    DrmFd d;
    if (e->kind == FD_UNKNOWN && !drm_fd(fd, d))
        return real.write(fd, buf, len);
    if (e->kind == FD_DRM || e->kind == FD_HELD || e->kind == FD_DMABUF || e->kind == FD_SYNCOBJ ||
        e->kind == FD_SYNCFILE) {
        errno = e->acc == O_RDONLY ? EBADF : EINVAL; /* no such file has a write */
        return -1;
    }
    if (e->kind != FD_VFILE)
        return real.write(fd, buf, len);
    /* Each write is one store of its bytes, as in sysfs and procfs, also
     * through a descriptor opened for reading and writing. */
    ssize_t n = ftruncate(fd, 0) == 0 ? pwrite(fd, buf, len, 0) : real.write(fd, buf, len);
    if (n < 0)
        return n;
    e->wrote = 1;
    std::string content(static_cast<const char *>(buf), (size_t)n);
    int err = vfile_written(fd, false, &content);
    if (err) {
        errno = err;
        return -1;
    }
    return n;
}

/* stat family */

static int stat_common(int dirfd, const char *path, struct stat *st, int flags)
{
    init_once();
    if (g_active && launder(path) && !*path && (flags & AT_EMPTY_PATH)) {
        DrmFd d;
        if (drm_fd(dirfd, d)) {
            fake_stat(d.minor, st);
            return 0;
        }
        return real.fstatat(dirfd, path, st, flags);
    }
    Resolved r = resolve(dirfd, path, !(flags & AT_SYMLINK_NOFOLLOW));
    switch (r.kind) {
    case P_DEVNODE:
    case P_PROCFD:
        fake_stat(r.minor, st);
        return 0;
    case P_MIRROR: {
        unsigned major, minor;
        mode_t mode;
        if (char_node(r.vpath, major, minor, mode) && real.fstatat(AT_FDCWD, r.path.c_str(), st, flags) == 0) {
            char_stat(major, minor, mode, st);
            return 0;
        }
        return real.fstatat(AT_FDCWD, r.path.c_str(), st, flags);
    }
    default:
        return real.fstatat(dirfd, path, st, flags);
    }
}

EXPORT int stat(const char *path, struct stat *st) { return stat_common(AT_FDCWD, path, st, 0); }
EXPORT int stat64(const char *path, struct stat64 *st) { return stat_common(AT_FDCWD, path, (struct stat *)st, 0); }
EXPORT int lstat(const char *path, struct stat *st) { return stat_common(AT_FDCWD, path, st, AT_SYMLINK_NOFOLLOW); }
EXPORT int lstat64(const char *path, struct stat64 *st)
{
    init_once();
    return stat_common(AT_FDCWD, path, (struct stat *)st, AT_SYMLINK_NOFOLLOW);
}
EXPORT int fstatat(int dirfd, const char *path, struct stat *st, int flags) { return stat_common(dirfd, path, st, flags); }
EXPORT int fstatat64(int dirfd, const char *path, struct stat64 *st, int flags)
{
    init_once();
    return stat_common(dirfd, path, (struct stat *)st, flags);
}
EXPORT int fstat(int fd, struct stat *st)
{
    init_once();
    DrmFd d;
    if (g_active && drm_fd(fd, d)) {
        fake_stat(d.minor, st);
        return 0;
    }
    FdEntry *e = entry(fd);
    if (g_active && e && e->kind == FD_VT) {
        char_stat(4, e->minor, S_IFCHR | 0620, st);
        return 0;
    }
    if (g_active && e && e->kind == FD_DMABUF) {
        dmabuf_stat(*e, st);
        return 0;
    }
    if (g_active && e && e->kind == FD_HELD) {
        std::string file;
        {
            SigLock<std::mutex> l(g_vpath_lock);
            auto it = S->vpaths.find(fd);
            if (it != S->vpaths.end())
                file = it->second;
        }
        if (!file.empty())
            return real.fstatat(AT_FDCWD, (S->root + file).c_str(), st, 0);
    }
    return real.fstat(fd, st);
}
EXPORT int fstat64(int fd, struct stat64 *st) { return fstat(fd, (struct stat *)st); }

EXPORT int statx(int dirfd, const char *path, int flags, unsigned mask, struct statx *sx)
{
    init_once();
    if (g_active && launder(path) && !*path && (flags & AT_EMPTY_PATH)) {
        DrmFd d;
        if (drm_fd(dirfd, d)) {
            fake_statx(d.minor, sx);
            return 0;
        }
        return real.statx(dirfd, path, flags, mask, sx);
    }
    Resolved r = resolve(dirfd, path, !(flags & AT_SYMLINK_NOFOLLOW));
    switch (r.kind) {
    case P_DEVNODE:
    case P_PROCFD:
        fake_statx(r.minor, sx);
        return 0;
    case P_MIRROR:
        return real.statx(AT_FDCWD, r.path.c_str(), flags, mask, sx);
    default:
        return real.statx(dirfd, path, flags, mask, sx);
    }
}

static int access_common(int dirfd, const char *path, int amode, int flags)
{
    init_once();
    Resolved r = resolve(dirfd, path, !(flags & AT_SYMLINK_NOFOLLOW));
    switch (r.kind) {
    case P_DEVNODE:
    case P_PROCFD:
        if (amode & X_OK) {
            errno = EACCES;
            return -1;
        }
        return 0;
    case P_MIRROR: {
        struct stat st;
        if (real.fstatat(AT_FDCWD, r.path.c_str(), &st, 0) < 0)
            return -1;
        if ((amode & W_OK) && !S_ISDIR(st.st_mode) && !(st.st_mode & 0222)) {
            errno = EACCES;
            return -1;
        }
        return real.faccessat(AT_FDCWD, r.path.c_str(), amode & ~W_OK, flags);
    }
    default:
        return real.faccessat(dirfd, path, amode, flags);
    }
}
EXPORT int access(const char *path, int amode) { return access_common(AT_FDCWD, path, amode, 0); }
EXPORT int faccessat(int dirfd, const char *path, int amode, int flags) { return access_common(dirfd, path, amode, flags); }
EXPORT int eaccess(const char *path, int amode) { return access_common(AT_FDCWD, path, amode, AT_EACCESS); }
EXPORT int euidaccess(const char *path, int amode) { return access_common(AT_FDCWD, path, amode, AT_EACCESS); }

static ssize_t readlink_common(int dirfd, const char *path, char *buf, size_t size)
{
    init_once();
    Resolved r = resolve(dirfd, path, true);
    if (r.kind == P_PROCFD) {
        std::string target = r.minor >= 128 ? "/dev/dri/renderD" + std::to_string(r.minor)
                                             : "/dev/dri/card" + std::to_string(r.minor);
        size_t n = target.size() < size ? target.size() : size;
        memcpy(buf, target.data(), n);
        return (ssize_t)n;
    }
    if (r.kind == P_DEVNODE) {
        errno = EINVAL;
        return -1;
    }
    if (r.kind == P_MIRROR)
        return real.readlinkat(AT_FDCWD, r.path.c_str(), buf, size);
    return real.readlinkat(dirfd, path, buf, size);
}
EXPORT ssize_t readlink(const char *path, char *buf, size_t size) { return readlink_common(AT_FDCWD, path, buf, size); }
EXPORT ssize_t readlinkat(int dirfd, const char *path, char *buf, size_t size)
{
    init_once();
    return readlink_common(dirfd, path, buf, size);
}

EXPORT char *realpath(const char *path, char *resolved)
{
    init_once();
    Resolved r = resolve(AT_FDCWD, path);
    if (r.kind == P_DEVNODE) {
        const std::string &p = r.vpath;
        if (resolved) {
            snprintf(resolved, PATH_MAX, "%s", p.c_str());
            return resolved;
        }
        return strdup(p.c_str());
    }
    if (r.kind != P_MIRROR)
        return real.realpath(path, resolved);
    char buf[PATH_MAX];
    if (!real.realpath(r.path.c_str(), buf))
        return nullptr;
    std::string p = strip_root(buf);
    if (resolved) {
        snprintf(resolved, PATH_MAX, "%s", p.c_str());
        return resolved;
    }
    return strdup(p.c_str());
}
EXPORT char *canonicalize_file_name(const char *path) { return realpath(path, nullptr); }

EXPORT DIR *opendir(const char *path)
{
    init_once();
    Resolved r = resolve(AT_FDCWD, path);
    if (r.kind == P_MIRROR)
        return real.opendir(r.path.c_str());
    if (r.kind != P_HOST) {
        errno = ENOTDIR;
        return nullptr;
    }
    return real.opendir(path);
}

EXPORT int scandir(const char *path, struct dirent ***list, int (*sel)(const struct dirent *),
                   int (*cmp)(const struct dirent **, const struct dirent **))
{
    init_once();
    Resolved r = resolve(AT_FDCWD, path);
    if (r.kind == P_MIRROR)
        return real.scandir(r.path.c_str(), list, sel, cmp);
    if (r.kind != P_HOST) {
        errno = ENOTDIR;
        return -1;
    }
    return real.scandir(path, list, sel, cmp);
}
EXPORT int scandir64(const char *path, struct dirent64 ***list, int (*sel)(const struct dirent64 *),
                     int (*cmp)(const struct dirent64 **, const struct dirent64 **))
{
    init_once();
    return scandir(path, (struct dirent ***)list, (int (*)(const struct dirent *))sel,
                   (int (*)(const struct dirent **, const struct dirent **))cmp);
}

EXPORT int nftw(const char *path, int (*fn)(const char *, const struct stat *, int, struct FTW *), int fds, int flags)
{
    init_once();
    Resolved r = resolve(AT_FDCWD, path);
    if (r.kind != P_MIRROR)
        return real.nftw(path, fn, fds, flags);
    auto saved = t_nftw_fn;
    t_nftw_fn = fn;
    int rc = real.nftw(r.path.c_str(), nftw_strip, fds, flags);
    t_nftw_fn = saved;
    return rc;
}
EXPORT int nftw64(const char *path, int (*fn)(const char *, const struct stat64 *, int, struct FTW *), int fds,
                  int flags)
{
    init_once();
    return nftw(path, (int (*)(const char *, const struct stat *, int, struct FTW *))fn, fds, flags);
}

/* The C library's fts walks with its own inner opens: a walk of the
 * model's paths is a walk of the tree, and the program gets entries of
 * its own whose paths are the program's ("/sys/...") and which lead back
 * to the C library's entries. */
namespace {

struct FtsWalk {
    std::vector<FTSENT *> shadows;           /* ours, freed by fts_close */
    std::unordered_map<FTSENT *, FTSENT *> real_of; /* ours -> the C library's */
    std::unordered_map<FTSENT *, FTSENT *> last;    /* the C library's -> our latest */
    FTSENT *given = nullptr;                 /* the entry fts_read returned last */
};
std::mutex g_fts_lock;
std::unordered_map<FTS *, FtsWalk> *g_fts = nullptr;

FtsWalk *fts_walk(FTS *f)
{
    if (!g_fts)
        return nullptr;
    auto it = g_fts->find(f);
    return it == g_fts->end() ? nullptr : &it->second;
}

/* Our copy of one entry (g_fts_lock held). */
FTSENT *fts_shadow(FtsWalk &w, FTSENT *e)
{
    if (!e)
        return nullptr;
    std::string path = strip_root(std::string(e->fts_path, e->fts_pathlen));
    size_t name = (size_t)e->fts_namelen + 1;
    FTSENT *c = static_cast<FTSENT *>(calloc(1, sizeof(FTSENT) + name + path.size() + 1));
    if (!c)
        return e;
    memcpy(c, e, sizeof(FTSENT));
    memcpy(c->fts_name, e->fts_name, name);
    char *p = reinterpret_cast<char *>(c) + sizeof(FTSENT) + name;
    memcpy(p, path.c_str(), path.size() + 1);
    c->fts_path = p;
    c->fts_pathlen = (decltype(c->fts_pathlen))path.size();
    if (e->fts_accpath == e->fts_path)
        c->fts_accpath = p;
    auto parent = w.last.find(e->fts_parent);
    if (parent != w.last.end())
        c->fts_parent = parent->second;
    w.shadows.push_back(c);
    w.real_of[c] = e;
    w.last[e] = c;
    return c;
}

/* What the program set on the entry it was given, back on the real one. */
void fts_sync(FtsWalk &w)
{
    if (!w.given)
        return;
    FTSENT *e = w.real_of[w.given];
    e->fts_number = w.given->fts_number;
    e->fts_pointer = w.given->fts_pointer;
    w.given = nullptr;
}

} // namespace

EXPORT FTS *fts_open(char *const *argv, int options, int (*compar)(const FTSENT **, const FTSENT **))
{
    init_once();
    static FTS *(*next)(char *const *, int, int (*)(const FTSENT **, const FTSENT **)) = nullptr;
    if (!next)
        bind(next, "fts_open");
    if (!g_active || !argv)
        return next(argv, options, compar);
    std::vector<std::string> paths;
    bool model = false;
    for (char *const *a = argv; *a; a++) {
        Resolved r = resolve(AT_FDCWD, *a);
        model |= r.kind == P_MIRROR;
        paths.push_back(r.kind == P_MIRROR ? r.path : *a);
    }
    if (!model)
        return next(argv, options, compar);
    std::vector<char *> args;
    for (std::string &p : paths)
        args.push_back(p.data());
    args.push_back(nullptr);
    FTS *f = next(args.data(), options, compar);
    if (f) {
        std::lock_guard<std::mutex> l(g_fts_lock);
        if (!g_fts)
            g_fts = new std::unordered_map<FTS *, FtsWalk>();
        (*g_fts)[f] = FtsWalk{};
    }
    return f;
}

EXPORT FTSENT *fts_read(FTS *f)
{
    init_once();
    static FTSENT *(*next)(FTS *) = nullptr;
    if (!next)
        bind(next, "fts_read");
    std::unique_lock<std::mutex> l(g_fts_lock);
    FtsWalk *w = fts_walk(f);
    if (!w) {
        l.unlock();
        return next(f);
    }
    fts_sync(*w);
    FTSENT *e = next(f);
    w->given = fts_shadow(*w, e);
    return w->given == e ? (w->given = nullptr, e) : w->given;
}

EXPORT FTSENT *fts_children(FTS *f, int options)
{
    init_once();
    static FTSENT *(*next)(FTS *, int) = nullptr;
    if (!next)
        bind(next, "fts_children");
    std::unique_lock<std::mutex> l(g_fts_lock);
    FtsWalk *w = fts_walk(f);
    if (!w) {
        l.unlock();
        return next(f, options);
    }
    FTSENT *first = nullptr, **link = &first;
    for (FTSENT *e = next(f, options); e; e = e->fts_link) {
        *link = fts_shadow(*w, e);
        link = &(*link)->fts_link;
    }
    return first;
}

EXPORT int fts_set(FTS *f, FTSENT *ent, int instr)
{
    init_once();
    static int (*next)(FTS *, FTSENT *, int) = nullptr;
    if (!next)
        bind(next, "fts_set");
    std::unique_lock<std::mutex> l(g_fts_lock);
    FtsWalk *w = fts_walk(f);
    if (w && w->real_of.count(ent))
        ent = w->real_of[ent];
    l.unlock();
    return next(f, ent, instr);
}

EXPORT int fts_close(FTS *f)
{
    init_once();
    static int (*next)(FTS *) = nullptr;
    if (!next)
        bind(next, "fts_close");
    {
        std::lock_guard<std::mutex> l(g_fts_lock);
        if (FtsWalk *w = fts_walk(f)) {
            for (FTSENT *c : w->shadows)
                free(c);
            g_fts->erase(f);
        }
    }
    return next(f);
}

/* The same ABI on 64-bit machines, where the C library makes them one. */
EXPORT FTS64 *fts64_open(char *const *argv, int options, int (*compar)(const FTSENT64 **, const FTSENT64 **))
{
    return reinterpret_cast<FTS64 *>(
        fts_open(argv, options, reinterpret_cast<int (*)(const FTSENT **, const FTSENT **)>(compar)));
}
EXPORT FTSENT64 *fts64_read(FTS64 *f) { return reinterpret_cast<FTSENT64 *>(fts_read(reinterpret_cast<FTS *>(f))); }
EXPORT FTSENT64 *fts64_children(FTS64 *f, int options)
{
    return reinterpret_cast<FTSENT64 *>(fts_children(reinterpret_cast<FTS *>(f), options));
}
EXPORT int fts64_set(FTS64 *f, FTSENT64 *ent, int instr)
{
    return fts_set(reinterpret_cast<FTS *>(f), reinterpret_cast<FTSENT *>(ent), instr);
}
EXPORT int fts64_close(FTS64 *f) { return fts_close(reinterpret_cast<FTS *>(f)); }

/* openat2 has no C library function: programs call it through syscall(),
 * which is the C library's and so hooked; the other path system calls
 * made that way (and everything not made through the C library) stay out
 * of reach. */
namespace {

/* The file system a model's path is served from, as a mount. */
int mount_of(const std::string &vpath)
{
    if (has_prefix(vpath, "/sys/kernel/debug"))
        return 1;
    if (has_prefix(vpath, "/sys"))
        return 2;
    if (has_prefix(vpath, "/proc"))
        return 3;
    if (has_prefix(vpath, "/dev"))
        return 4;
    return 0;
}

long do_openat2(int dirfd, const char *path, const void *uhow, size_t size)
{
    struct How {
        uint64_t flags, mode, resolve;
    } how{};
    constexpr uint64_t kResolve = 0x3f; /* NO_XDEV NO_MAGICLINKS NO_SYMLINKS BENEATH IN_ROOT CACHED */
    enum : uint64_t { NO_XDEV = 1, NO_MAGICLINKS = 2, NO_SYMLINKS = 4, BENEATH = 8, IN_ROOT = 16, CACHED = 32 };
    if (size < sizeof(how) || size > 4096) {
        errno = size < sizeof(how) ? EINVAL : E2BIG;
        return -1;
    }
    std::vector<uint8_t> bytes(size);
    if (!uhow || !safe_read(bytes.data(), (uint64_t)(uintptr_t)uhow, size)) {
        errno = EFAULT;
        return -1;
    }
    memcpy(&how, bytes.data(), sizeof(how));
    for (size_t i = sizeof(how); i < size; i++)
        if (bytes[i]) {
            errno = E2BIG;
            return -1;
        }
    const uint64_t valid = O_ACCMODE | O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC | O_APPEND | O_NONBLOCK | O_DSYNC |
                           O_SYNC | FASYNC | O_DIRECT | 0100000 | O_DIRECTORY | O_NOFOLLOW | O_NOATIME |
                           O_CLOEXEC | O_PATH | __O_TMPFILE;
    bool creating = how.flags & (O_CREAT | __O_TMPFILE);
    if ((how.flags & ~valid) || (how.mode & ~07777ull) || (!creating && how.mode) || (how.resolve & ~kResolve) ||
        ((how.resolve & BENEATH) && (how.resolve & IN_ROOT))) {
        errno = EINVAL;
        return -1;
    }
    Resolved r = resolve(dirfd, path, !(how.flags & O_NOFOLLOW));
    if (r.kind == P_HOST) {
        static long (*next)(long, ...) = nullptr;
        if (!next)
            bind(next, "syscall");
        return next(SYS_openat2, (long)dirfd, (long)path, (long)uhow, (long)size);
    }
    if ((how.resolve & CACHED) && (how.flags & (O_CREAT | O_TRUNC | __O_TMPFILE))) {
        errno = EAGAIN;
        return -1;
    }
    std::string raw = launder(path);
    /* Beneath the directory: no absolute path, no climbing out of it. */
    if (how.resolve & (BENEATH | IN_ROOT)) {
        int depth = 0;
        bool out = raw[0] == '/' && (how.resolve & BENEATH);
        for (size_t i = 0; i < raw.size() && !out;) {
            size_t j = raw.find('/', i);
            if (j == std::string::npos)
                j = raw.size();
            std::string c = raw.substr(i, j - i);
            depth += c == ".." ? -1 : (c.empty() || c == ".") ? 0 : 1;
            out = depth < 0 && (how.resolve & BENEATH);
            i = j + 1;
        }
        if (out) {
            errno = EXDEV;
            return -1;
        }
    }
    /* Magic links (/proc/self/fd/N, root, cwd, exe) and links at all. */
    std::string whole = raw[0] == '/' ? normalize(raw) : r.vpath;
    if ((how.resolve & (NO_MAGICLINKS | NO_SYMLINKS)) && r.kind == P_PROCFD) {
        errno = ELOOP;
        return -1;
    }
    if ((how.resolve & NO_SYMLINKS) && r.kind == P_MIRROR) {
        std::string walked = S->root;
        std::string rest = r.vpath.substr(1);
        size_t i = 0;
        while (i <= rest.size()) {
            size_t j = rest.find('/', i);
            if (j == std::string::npos)
                j = rest.size();
            walked += "/" + rest.substr(i, j - i);
            struct stat st;
            if (real.fstatat(AT_FDCWD, walked.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
                errno = ELOOP;
                return -1;
            }
            i = j + 1;
        }
        if (canonical(S->root + whole, false) != S->root + r.vpath) {
            errno = ELOOP;
            return -1;
        }
    }
    /* Not across a mount: from where the walk starts to the file. */
    if (how.resolve & NO_XDEV) {
        std::string start = raw[0] == '/' ? "/" : dirfd == AT_FDCWD ? "" : strip_root(fd_path(dirfd));
        if (start.empty()) {
            char cwd[4096];
            start = real.getcwd(cwd, sizeof(cwd)) ? strip_root(cwd) : "/";
        }
        if (mount_of(start) != mount_of(r.vpath.empty() ? whole : r.vpath)) {
            errno = EXDEV;
            return -1;
        }
    }
    if (how.resolve & IN_ROOT && raw[0] == '/') {
        std::string base = dirfd == AT_FDCWD ? "" : strip_root(fd_path(dirfd));
        raw = base + normalize(raw);
    }
    return do_openat(dirfd, raw.c_str(), (int)how.flags, (mode_t)how.mode);
}

} // namespace

EXPORT long syscall(long nr, ...)
{
    init_once();
    static long (*next)(long, ...) = nullptr;
    if (!next)
        bind(next, "syscall");
    va_list ap;
    va_start(ap, nr);
    long a[6];
    for (long &x : a)
        x = va_arg(ap, long);
    va_end(ap);
    if (g_active) {
        if (nr == SYS_openat2)
            return do_openat2((int)a[0], reinterpret_cast<const char *>(a[1]), reinterpret_cast<const void *>(a[2]),
                              (size_t)a[3]);
        if (nr == SYS_openat)
            return do_openat((int)a[0], reinterpret_cast<const char *>(a[1]), (int)a[2], (mode_t)a[3]);
        if (nr == SYS_open)
            return do_openat(AT_FDCWD, reinterpret_cast<const char *>(a[0]), (int)a[1], (mode_t)a[2]);
    }
    return next(nr, a[0], a[1], a[2], a[3], a[4], a[5]);
}

EXPORT int chdir(const char *path)
{
    init_once();
    Resolved r = resolve(AT_FDCWD, path);
    int rc;
    if (r.kind == P_MIRROR)
        rc = real.chdir(r.path.c_str());
    else if (r.kind != P_HOST) {
        errno = ENOTDIR;
        return -1;
    } else
        rc = real.chdir(path);
    if (rc == 0 && g_active)
        update_cwd();
    return rc;
}
EXPORT int fchdir(int fd)
{
    init_once();
    int rc = real.fchdir(fd);
    if (rc == 0 && g_active)
        update_cwd();
    return rc;
}
EXPORT char *getcwd(char *buf, size_t size)
{
    init_once();
    char *p = real.getcwd(buf, size);
    if (!p || !g_active || !has_prefix(p, S->root))
        return p;
    std::string s = strip_root(p);
    memmove(p, s.c_str(), s.size() + 1);
    return p;
}

/* Names under the owned prefixes are not the program's to change. */
EXPORT int truncate(const char *path, off_t len)
{
    init_once();
    Resolved r = resolve(AT_FDCWD, path);
    if (r.kind == P_MIRROR) {
        int fd = mirror_open(r, O_WRONLY, 0);
        if (fd < 0)
            return -1;
        return close(fd);
    }
    if (r.kind != P_HOST) {
        errno = EINVAL;
        return -1;
    }
    return real.truncate(path, len);
}
EXPORT int truncate64(const char *path, off_t len) { return truncate(path, len); }
EXPORT int unlink(const char *path) { return deny_change(AT_FDCWD, path) ? -1 : real.unlinkat(AT_FDCWD, path, 0); }
EXPORT int unlinkat(int dirfd, const char *path, int flags)
{
    init_once();
    return deny_change(dirfd, path) ? -1 : real.unlinkat(dirfd, path, flags);
}
EXPORT int rmdir(const char *path)
{
    init_once();
    return deny_change(AT_FDCWD, path) ? -1 : real.unlinkat(AT_FDCWD, path, AT_REMOVEDIR);
}
EXPORT int mkdir(const char *path, mode_t mode)
{
    init_once();
    return deny_change(AT_FDCWD, path) ? -1 : real.mkdirat(AT_FDCWD, path, mode);
}
EXPORT int mkdirat(int dirfd, const char *path, mode_t mode)
{
    init_once();
    return deny_change(dirfd, path) ? -1 : real.mkdirat(dirfd, path, mode);
}
EXPORT int rename(const char *from, const char *to)
{
    init_once();
    return deny_change(AT_FDCWD, from) || deny_change(AT_FDCWD, to) ? -1 : real.renameat(AT_FDCWD, from, AT_FDCWD, to);
}
EXPORT int renameat(int fromfd, const char *from, int tofd, const char *to)
{
    init_once();
    return deny_change(fromfd, from) || deny_change(tofd, to) ? -1 : real.renameat(fromfd, from, tofd, to);
}

/* ---- locked memory ---- */

/* mlock on the model locks the model's RAM, never the host's: the ranges
 * are kept here and charged to the machine's RAM by the server, with the
 * kernel's checks of RLIMIT_MEMLOCK and CAP_IPC_LOCK; no page of the host
 * is pinned or populated. Locks go with munmap, munlock, exec and are not
 * inherited by a child. */

/* Bytes of [start, end) not locked yet; with take, they are locked now. */
uint64_t lock_range(uintptr_t start, uintptr_t end, bool take)
{
    SigLock<std::mutex> l(g_lock);
    uint64_t fresh = 0;
    uintptr_t at = start;
    auto it = S->locked.upper_bound(start);
    if (it != S->locked.begin())
        --it;
    for (; it != S->locked.end() && it->first < end && at < end; ++it) {
        if (it->second <= at)
            continue;
        if (it->first > at)
            fresh += it->first - at;
        at = it->second;
    }
    if (at < end)
        fresh += end - at;
    if (!take)
        return fresh;
    /* Merge into one range with its neighbours. */
    uintptr_t ns = start, ne = end;
    it = S->locked.upper_bound(start);
    if (it != S->locked.begin() && std::prev(it)->second >= start)
        --it;
    while (it != S->locked.end() && it->first <= end) {
        ns = it->first < ns ? it->first : ns;
        ne = it->second > ne ? it->second : ne;
        it = S->locked.erase(it);
    }
    S->locked[ns] = ne;
    return fresh;
}

/* Unlocks what is locked in [addr, addr+len) and gives it back. */
void unlock_range(uintptr_t addr, size_t len)
{
    uint64_t gone = 0;
    {
        long page = 4096;
        uintptr_t start = addr & ~(uintptr_t)(page - 1), end = (addr + len + page - 1) & ~(uintptr_t)(page - 1);
        SigLock<std::mutex> l(g_lock);
        if (S->locked.empty())
            return;
        auto it = S->locked.upper_bound(start);
        if (it != S->locked.begin())
            --it;
        while (it != S->locked.end() && it->first < end) {
            uintptr_t ls = it->first, le = it->second;
            if (le <= start) {
                ++it;
                continue;
            }
            it = S->locked.erase(it);
            uintptr_t cs = ls > start ? ls : start, ce = le < end ? le : end;
            gone += ce - cs;
            if (ls < start)
                S->locked[ls] = start;
            if (le > end)
                it = S->locked.emplace(end, le).first, ++it;
        }
    }
    if (gone) {
        int64_t back = -(int64_t)gone;
        Reply rep{};
        rep.fd = -1;
        request(OP_LOCK, 0, 0, &back, sizeof(back), rep);
    }
}

uint64_t locked_total()
{
    SigLock<std::mutex> l(g_lock);
    uint64_t n = 0;
    for (auto &[s0, e0] : S->locked)
        n += e0 - s0;
    return n;
}

bool may_lock_unlimited()
{
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &hdr, data) != 0)
        return geteuid() == 0;
    return data[CAP_IPC_LOCK / 32].effective & (1u << (CAP_IPC_LOCK % 32));
}

/* The checks of mlock before anything is locked: 0 or an errno. */
int lock_allowed(uint64_t fresh, uint64_t already)
{
    if (may_lock_unlimited())
        return 0;
    rlimit rl{};
    getrlimit(RLIMIT_MEMLOCK, &rl);
    if (rl.rlim_cur == 0)
        return EPERM;
    if (rl.rlim_cur != RLIM_INFINITY && fresh + already > rl.rlim_cur)
        return ENOMEM;
    return 0;
}

/* Charges fresh bytes to the machine's RAM: the kernel cannot populate
 * them when it is full (EAGAIN). */
int lock_charge(uint64_t fresh)
{
    if (!fresh)
        return 0;
    int64_t bytes = (int64_t)fresh;
    Reply rep{};
    rep.fd = -1;
    int err = request(OP_LOCK, 0, 0, &bytes, sizeof(bytes), rep);
    return err == ENOMEM ? EAGAIN : err;
}

int model_mlock(const void *addr, size_t len)
{
    const uintptr_t page = 4096;
    uintptr_t a = (uintptr_t)addr;
    uintptr_t start = a & ~(page - 1);
    if (a + len < a)
        return EINVAL;
    uintptr_t end = (a + len + page - 1) & ~(page - 1);
    if (end < start)
        return ENOMEM;
    if (end == start)
        return 0;
    /* Every page of the range must be mapped. */
    if (msync(reinterpret_cast<void *>(start), end - start, MS_ASYNC) != 0)
        return ENOMEM;
    uint64_t fresh = lock_range(start, end, false);
    int err = lock_allowed(fresh, locked_total());
    if (!err)
        err = lock_charge(fresh);
    if (err)
        return err;
    lock_range(start, end, true);
    return 0;
}

EXPORT int mlock(const void *addr, size_t len)
{
    init_once();
    if (!g_active)
        return real.mlock(addr, len);
    int err = model_mlock(addr, len);
    if (err) {
        errno = err;
        return -1;
    }
    return 0;
}

EXPORT int mlock2(const void *addr, size_t len, unsigned flags)
{
    init_once();
    if (!g_active)
        return (int)syscall(SYS_mlock2, addr, len, flags);
    if (flags & ~(unsigned)MLOCK_ONFAULT) {
        errno = EINVAL;
        return -1;
    }
    /* Locked on fault is charged as a lock: the pages are the model's to
     * give once touched. */
    int err = model_mlock(addr, len);
    if (err) {
        errno = err;
        return -1;
    }
    return 0;
}

EXPORT int munlock(const void *addr, size_t len)
{
    init_once();
    if (!g_active)
        return real.munlock(addr, len);
    uintptr_t a = (uintptr_t)addr;
    if (a + len < a) {
        errno = EINVAL;
        return -1;
    }
    if (len && msync(reinterpret_cast<void *>(a & ~(uintptr_t)4095), ((a & 4095) + len + 4095) & ~(size_t)4095,
                     MS_ASYNC) != 0) {
        errno = ENOMEM;
        return -1;
    }
    unlock_range(a, len);
    return 0;
}

EXPORT int mlockall(int flags)
{
    init_once();
    if (!g_active)
        return real.mlockall(flags);
    if (!flags || (flags & ~(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT)) || flags == MCL_ONFAULT) {
        errno = EINVAL;
        return -1;
    }
    if (!(flags & MCL_CURRENT))
        return 0; /* future mappings are not charged */
    /* Every mapping of the process now. */
    std::vector<std::pair<uintptr_t, uintptr_t>> ranges;
    int fd = real.openat(AT_FDCWD, "/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        FILE *f = fdopen(fd, "re");
        char line[512];
        while (f && fgets(line, sizeof(line), f)) {
            unsigned long s0, e0;
            if (sscanf(line, "%lx-%lx", &s0, &e0) == 2 && !strstr(line, "[vsyscall]") && !strstr(line, "[vvar]") &&
                !strstr(line, "[vdso]"))
                ranges.emplace_back(s0, e0);
        }
        if (f)
            fclose(f);
        else
            real.close(fd);
    }
    uint64_t fresh = 0, total = 0;
    for (auto &[s0, e0] : ranges) {
        fresh += lock_range(s0, e0, false);
        total += e0 - s0;
    }
    rlimit rl{};
    getrlimit(RLIMIT_MEMLOCK, &rl);
    int err = 0;
    if (!may_lock_unlimited() && rl.rlim_cur != RLIM_INFINITY && total > rl.rlim_cur)
        err = ENOMEM;
    if (!err)
        err = lock_charge(fresh);
    if (err) {
        errno = err;
        return -1;
    }
    for (auto &[s0, e0] : ranges)
        lock_range(s0, e0, true);
    return 0;
}

EXPORT int munlockall()
{
    init_once();
    if (!g_active)
        return real.munlockall();
    unlock_range(0, ~(size_t)0 - 4096);
    return 0;
}

/* The machine's figures: the server's, as object memory and locked
 * memory take from them. */
bool mem_figures(MemFigures &f)
{
    if (!g_active || !info())
        return false;
    Reply rep{};
    rep.fd = -1;
    if (request(OP_MEMINFO, 0, 0, nullptr, 0, rep) || rep.len < sizeof(f))
        return false;
    memcpy(&f, rep.payload, sizeof(f));
    return true;
}

/* The kernel holds a descriptor limit to the machine's nr_open: a hard
 * limit above it is EPERM, whoever asks. */
static int limit_common(pid_t pid, int res, const struct rlimit *rl, struct rlimit *old)
{
    init_once();
    if (g_active && res == RLIMIT_NOFILE && rl) {
        std::string path = S->root + "/proc/sys/fs/nr_open";
        char buf[32] = {};
        int fd = real.openat(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC, 0);
        ssize_t n = fd >= 0 ? read(fd, buf, sizeof(buf) - 1) : -1;
        if (fd >= 0)
            real.close(fd);
        if (n > 0 && rl->rlim_max > strtoull(buf, nullptr, 10)) {
            errno = EPERM;
            return -1;
        }
    }
    return real.prlimit(pid, res, rl, old);
}
EXPORT int setrlimit(__rlimit_resource_t res, const struct rlimit *rl) { return limit_common(0, res, rl, nullptr); }
EXPORT int setrlimit64(__rlimit_resource_t res, const struct rlimit64 *rl)
{
    return limit_common(0, res, reinterpret_cast<const struct rlimit *>(rl), nullptr);
}
EXPORT int prlimit(pid_t pid, enum __rlimit_resource res, const struct rlimit *rl, struct rlimit *old)
{
    return limit_common(pid, res, rl, old);
}
EXPORT int prlimit64(pid_t pid, enum __rlimit_resource res, const struct rlimit64 *rl, struct rlimit64 *old)
{
    return limit_common(pid, res, reinterpret_cast<const struct rlimit *>(rl), reinterpret_cast<struct rlimit *>(old));
}

EXPORT int sysinfo(struct sysinfo *si)
{
    init_once();
    int rc = real.sysinfo(si);
    MemFigures f;
    if (rc != 0 || !mem_figures(f))
        return rc;
    si->mem_unit = 1;
    si->totalram = f.totalram;
    si->freeram = f.freeram;
    si->sharedram = f.sharedram;
    si->bufferram = 0;
    si->totalswap = f.totalswap;
    si->freeswap = f.freeswap;
    si->totalhigh = 0;
    si->freehigh = 0;
    return rc;
}
EXPORT long sysconf(int name)
{
    init_once();
    MemFigures f;
    if ((name == _SC_PHYS_PAGES || name == _SC_AVPHYS_PAGES) && mem_figures(f)) {
        long page = real.sysconf(_SC_PAGESIZE);
        return (long)((name == _SC_PHYS_PAGES ? f.totalram : f.freeram) / (uint64_t)page);
    }
    return real.sysconf(name);
}
EXPORT long get_phys_pages() { return sysconf(_SC_PHYS_PAGES); }
EXPORT long get_avphys_pages() { return sysconf(_SC_AVPHYS_PAGES); }

/* statfs of the model's files answers as the file systems the kernel
 * serves them from: sysfs, debugfs, procfs, devtmpfs. */
static void model_statfs(const std::string &vpath, struct statfs *sf)
{
    memset(sf, 0, sizeof(*sf));
    unsigned long flags = ST_NOSUID | ST_NODEV | ST_NOEXEC | ST_RELATIME | 0x20 /* ST_VALID */;
    if (has_prefix(vpath, "/sys/kernel/debug"))
        sf->f_type = 0x64626720; /* DEBUGFS_MAGIC */
    else if (has_prefix(vpath, "/sys"))
        sf->f_type = 0x62656572; /* SYSFS_MAGIC */
    else if (has_prefix(vpath, "/proc"))
        sf->f_type = 0x9fa0; /* PROC_SUPER_MAGIC */
    else {
        sf->f_type = 0x01021994; /* TMPFS_MAGIC: devtmpfs */
        flags = ST_NOSUID | ST_RELATIME | 0x20;
    }
    sf->f_bsize = 4096;
    sf->f_frsize = 4096;
    sf->f_namelen = 255;
    sf->f_flags = (long)flags;
}

/* The program's path of a model's descriptor, "" for the host's. */
static std::string model_fd_vpath(int fd)
{
    DrmFd d;
    FdEntry *e = entry(fd);
    if (drm_fd(fd, d) || (e && e->kind == FD_VT))
        return "/dev";
    std::string p = fd_path(fd);
    if (!has_prefix(p, S->root))
        return "";
    return strip_root(p);
}

EXPORT int statfs(const char *path, struct statfs *sf)
{
    init_once();
    static int (*next)(const char *, struct statfs *) = nullptr;
    if (!next)
        bind(next, "statfs");
    Resolved r = resolve(AT_FDCWD, path);
    if (r.kind == P_HOST)
        return next(path, sf);
    if (r.kind == P_MIRROR && next(r.path.c_str(), sf) < 0)
        return -1;
    model_statfs(r.kind == P_MIRROR ? r.vpath : "/dev", sf);
    return 0;
}
EXPORT int statfs64(const char *path, struct statfs64 *sf) { return statfs(path, (struct statfs *)sf); }
EXPORT int fstatfs(int fd, struct statfs *sf)
{
    init_once();
    static int (*next)(int, struct statfs *) = nullptr;
    if (!next)
        bind(next, "fstatfs");
    int rc = next(fd, sf);
    if (rc == 0 && g_active) {
        std::string vpath = model_fd_vpath(fd);
        if (!vpath.empty())
            model_statfs(vpath, sf);
    }
    return rc;
}
EXPORT int fstatfs64(int fd, struct statfs64 *sf) { return fstatfs(fd, (struct statfs *)sf); }

/* statvfs reaches statfs inside the C library. */
static void to_statvfs(const struct statfs &sf, struct statvfs *sv)
{
    memset(sv, 0, sizeof(*sv));
    sv->f_bsize = (unsigned long)sf.f_bsize;
    sv->f_frsize = (unsigned long)sf.f_frsize;
    sv->f_namemax = (unsigned long)sf.f_namelen;
    sv->f_flag = (unsigned long)sf.f_flags & ~0x20ul;
    memcpy(&sv->f_fsid, &sf.f_fsid, sizeof(sv->f_fsid) < sizeof(sf.f_fsid) ? sizeof(sv->f_fsid) : sizeof(sf.f_fsid));
}
EXPORT int statvfs(const char *path, struct statvfs *sv)
{
    init_once();
    static int (*next)(const char *, struct statvfs *) = nullptr;
    if (!next)
        bind(next, "statvfs");
    if (resolve(AT_FDCWD, path).kind == P_HOST)
        return next(path, sv);
    struct statfs sf;
    if (statfs(path, &sf) < 0)
        return -1;
    to_statvfs(sf, sv);
    return 0;
}
EXPORT int statvfs64(const char *path, struct statvfs64 *sv) { return statvfs(path, (struct statvfs *)sv); }
EXPORT int fstatvfs(int fd, struct statvfs *sv)
{
    init_once();
    static int (*next)(int, struct statvfs *) = nullptr;
    if (!next)
        bind(next, "fstatvfs");
    if (!g_active || model_fd_vpath(fd).empty())
        return next(fd, sv);
    struct statfs sf;
    if (fstatfs(fd, &sf) < 0)
        return -1;
    to_statvfs(sf, sv);
    return 0;
}
EXPORT int fstatvfs64(int fd, struct statvfs64 *sv) { return fstatvfs(fd, (struct statvfs *)sv); }

/* A watch of a model's path watches the model's file, never the host's. */
EXPORT int inotify_add_watch(int fd, const char *path, uint32_t mask)
{
    init_once();
    static int (*next)(int, const char *, uint32_t) = nullptr;
    if (!next)
        bind(next, "inotify_add_watch");
    Resolved r = resolve(AT_FDCWD, path, !(mask & IN_DONT_FOLLOW));
    if (r.kind == P_MIRROR)
        return next(fd, r.path.c_str(), mask);
    if (r.kind == P_DEVNODE)
        return next(fd, (S->root + r.vpath).c_str(), mask);
    return next(fd, path, mask);
}

/* Extended attributes (ls -l asks for them). */
static ssize_t xattr_common(const char *path, bool follow, bool list, const char *name, void *value, size_t size)
{
    init_once();
    Resolved r = resolve(AT_FDCWD, path, follow);
    const char *p = r.kind == P_MIRROR ? r.path.c_str() : path;
    if (r.kind == P_DEVNODE || r.kind == P_PROCFD) {
        if (list)
            return 0;
        errno = ENODATA;
        return -1;
    }
    static ssize_t (*real_get)(const char *, const char *, void *, size_t) = nullptr;
    static ssize_t (*real_lget)(const char *, const char *, void *, size_t) = nullptr;
    static ssize_t (*real_list)(const char *, char *, size_t) = nullptr;
    static ssize_t (*real_llist)(const char *, char *, size_t) = nullptr;
    if (!real_get) {
        bind(real_lget, "lgetxattr");
        bind(real_list, "listxattr");
        bind(real_llist, "llistxattr");
        bind(real_get, "getxattr");
    }
    if (list)
        return follow ? real_list(p, static_cast<char *>(value), size) : real_llist(p, static_cast<char *>(value), size);
    return follow ? real_get(p, name, value, size) : real_lget(p, name, value, size);
}
EXPORT ssize_t getxattr(const char *path, const char *name, void *value, size_t size)
{
    return xattr_common(path, true, false, name, value, size);
}
EXPORT ssize_t lgetxattr(const char *path, const char *name, void *value, size_t size)
{
    return xattr_common(path, false, false, name, value, size);
}
EXPORT ssize_t listxattr(const char *path, char *list, size_t size)
{
    return xattr_common(path, true, true, nullptr, list, size);
}
EXPORT ssize_t llistxattr(const char *path, char *list, size_t size)
{
    return xattr_common(path, false, true, nullptr, list, size);
}

/* More changes of names and attributes under the owned prefixes: refused,
 * never passed to the host's files. */
#define DENY_OR_PASS(ret, name, params, dirfd, path, args)                                                            \
    EXPORT ret name params                                                                                             \
    {                                                                                                                  \
        init_once();                                                                                                   \
        if (deny_change(dirfd, path))                                                                                  \
            return -1;                                                                                                 \
        static ret(*next) params = nullptr;                                                                            \
        if (!next)                                                                                                     \
            bind(next, #name);                                                                                         \
        return next args;                                                                                              \
    }

EXPORT int renameat2(int fromfd, const char *from, int tofd, const char *to, unsigned flags)
{
    init_once();
    static int (*next)(int, const char *, int, const char *, unsigned) = nullptr;
    if (!next)
        bind(next, "renameat2");
    return deny_change(fromfd, from) || deny_change(tofd, to) ? -1 : next(fromfd, from, tofd, to, flags);
}

/* A handle of a file the model serves would reopen the host's file. */
EXPORT int name_to_handle_at(int dirfd, const char *path, struct file_handle *handle, int *mount_id, int flags)
{
    init_once();
    static int (*next)(int, const char *, struct file_handle *, int *, int) = nullptr;
    if (!next)
        bind(next, "name_to_handle_at");
    if (path && *path && resolve(dirfd, path, flags & AT_SYMLINK_FOLLOW).kind != P_HOST) {
        errno = EOPNOTSUPP;
        return -1;
    }
    if ((!path || !*path) && (flags & AT_EMPTY_PATH) && dirfd >= 0 && owned(strip_root(fd_path(dirfd)))) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return next(dirfd, path, handle, mount_id, flags);
}

DENY_OR_PASS(int, chmod, (const char *path, mode_t mode), AT_FDCWD, path, (path, mode))
DENY_OR_PASS(int, fchmodat, (int dirfd, const char *path, mode_t mode, int flags), dirfd, path,
             (dirfd, path, mode, flags))
DENY_OR_PASS(int, chown, (const char *path, uid_t uid, gid_t gid), AT_FDCWD, path, (path, uid, gid))
DENY_OR_PASS(int, lchown, (const char *path, uid_t uid, gid_t gid), AT_FDCWD, path, (path, uid, gid))
DENY_OR_PASS(int, fchownat, (int dirfd, const char *path, uid_t uid, gid_t gid, int flags), dirfd, path,
             (dirfd, path, uid, gid, flags))
DENY_OR_PASS(int, utimensat, (int dirfd, const char *path, const struct timespec times[2], int flags), dirfd, path,
             (dirfd, path, times, flags))
DENY_OR_PASS(int, utimes, (const char *path, const struct timeval times[2]), AT_FDCWD, path, (path, times))
DENY_OR_PASS(int, setxattr, (const char *path, const char *name, const void *value, size_t size, int flags),
             AT_FDCWD, path, (path, name, value, size, flags))
DENY_OR_PASS(int, lsetxattr, (const char *path, const char *name, const void *value, size_t size, int flags),
             AT_FDCWD, path, (path, name, value, size, flags))
DENY_OR_PASS(int, removexattr, (const char *path, const char *name), AT_FDCWD, path, (path, name))
DENY_OR_PASS(int, lremovexattr, (const char *path, const char *name), AT_FDCWD, path, (path, name))
DENY_OR_PASS(int, link, (const char *from, const char *to), AT_FDCWD, to, (from, to))
DENY_OR_PASS(int, linkat, (int fromfd, const char *from, int tofd, const char *to, int flags), tofd, to,
             (fromfd, from, tofd, to, flags))
DENY_OR_PASS(int, symlink, (const char *target, const char *path), AT_FDCWD, path, (target, path))
DENY_OR_PASS(int, symlinkat, (const char *target, int dirfd, const char *path), dirfd, path, (target, dirfd, path))
DENY_OR_PASS(int, mknod, (const char *path, mode_t mode, dev_t dev), AT_FDCWD, path, (path, mode, dev))
DENY_OR_PASS(int, mknodat, (int dirfd, const char *path, mode_t mode, dev_t dev), dirfd, path,
             (dirfd, path, mode, dev))
DENY_OR_PASS(int, mkfifo, (const char *path, mode_t mode), AT_FDCWD, path, (path, mode))

/* glob() lists directories through the C library's own opendir: point it
 * at the hooks when the pattern reaches the model's prefixes. */
static struct dirent *glob_readdir(void *d) { return readdir(static_cast<DIR *>(d)); }
static void glob_closedir(void *d) { closedir(static_cast<DIR *>(d)); }
static void *glob_opendir(const char *path) { return opendir(path); }
static int glob_lstat(const char *path, struct stat *st) { return lstat(path, st); }
static int glob_stat(const char *path, struct stat *st) { return stat(path, st); }

EXPORT int glob(const char *pattern, int flags, int (*errfunc)(const char *, int), glob_t *g)
{
    init_once();
    static int (*next)(const char *, int, int (*)(const char *, int), glob_t *) = nullptr;
    if (!next)
        bind(next, "glob");
    if (g_active && pattern && !(flags & GLOB_ALTDIRFUNC) &&
        (strncmp(pattern, "/sys", 4) == 0 || strncmp(pattern, "/proc", 5) == 0 || strncmp(pattern, "/dev", 4) == 0 ||
         (pattern[0] != '/' && g_cwd_special.load()))) {
        g->gl_closedir = glob_closedir;
        g->gl_readdir = glob_readdir;
        g->gl_opendir = glob_opendir;
        g->gl_lstat = glob_lstat;
        g->gl_stat = glob_stat;
        flags |= GLOB_ALTDIRFUNC;
    }
    return next(pattern, flags, errfunc, g);
}
EXPORT int glob64(const char *pattern, int flags, int (*errfunc)(const char *, int), glob64_t *g)
{
    return glob(pattern, flags, errfunc, reinterpret_cast<glob_t *>(g));
}

/* Programs started with an environment of their own stay on the model:
 * the interposer's variables go into every environment handed to exec
 * and spawn (else a child would see the host's files). */
namespace {

bool has_var(char *const *envp, const char *name, const char *value)
{
    size_t n = strlen(name);
    for (char *const *e = envp; e && *e; e++)
        if (strncmp(*e, name, n) == 0 && (*e)[n] == '=')
            return !value || strstr(*e + n + 1, value);
    return false;
}

struct ModelEnv {
    std::vector<std::string> added;
    std::vector<char *> list;
    char *const *envp;
};

/* envp, or a copy with the model's variables put in. */
void model_env(char *const *envp, ModelEnv &out)
{
    out.envp = envp;
    if (!g_active || !S)
        return;
    const char *preload = getenv("LD_PRELOAD");
    const char *ours = nullptr;
    Dl_info info;
    if (dladdr(reinterpret_cast<void *>(&model_env), &info) && info.dli_fname)
        ours = info.dli_fname;
    bool need_preload = ours && !has_var(envp, "LD_PRELOAD", ours);
    bool need_dir = !has_var(envp, kEnvDir, nullptr) || !has_var(envp, kEnvInstance, nullptr);
    if (!need_preload && !need_dir)
        return;
    for (char *const *e = envp; e && *e; e++) {
        bool ours_var = (need_preload && strncmp(*e, "LD_PRELOAD=", 11) == 0) ||
                        (need_dir && (strncmp(*e, kEnvDir, strlen(kEnvDir)) == 0 ||
                                      strncmp(*e, kEnvInstance, strlen(kEnvInstance)) == 0));
        if (!ours_var)
            out.list.push_back(*e);
    }
    if (need_preload) {
        std::string v = std::string("LD_PRELOAD=") + (preload && strstr(preload, ours) ? preload : ours);
        out.added.push_back(v);
    }
    if (need_dir) {
        out.added.push_back(std::string(kEnvDir) + "=" + S->dir);
        out.added.push_back(std::string(kEnvInstance) + "=" + S->instance);
    }
    for (std::string &a : out.added)
        out.list.push_back(a.data());
    out.list.push_back(nullptr);
    out.envp = out.list.data();
}

} // namespace

EXPORT int execve(const char *path, char *const argv[], char *const envp[])
{
    init_once();
    static int (*next)(const char *, char *const[], char *const[]) = nullptr;
    if (!next)
        bind(next, "execve");
    ModelEnv env;
    model_env(envp, env);
    return next(path, argv, env.envp);
}

EXPORT int fexecve(int fd, char *const argv[], char *const envp[])
{
    init_once();
    static int (*next)(int, char *const[], char *const[]) = nullptr;
    if (!next)
        bind(next, "fexecve");
    ModelEnv env;
    model_env(envp, env);
    return next(fd, argv, env.envp);
}

EXPORT int execveat(int dirfd, const char *path, char *const argv[], char *const envp[], int flags)
{
    init_once();
    static int (*next)(int, const char *, char *const[], char *const[], int) = nullptr;
    if (!next)
        bind(next, "execveat");
    ModelEnv env;
    model_env(envp, env);
    return next(dirfd, path, argv, env.envp, flags);
}

/* system() and popen() start a shell with the process's own environment
 * through the C library's inner calls: put the model's variables back
 * there first. */
static void restore_environ()
{
    ModelEnv env;
    model_env(environ, env);
    for (const std::string &a : env.added) {
        size_t eq = a.find('=');
        setenv(a.substr(0, eq).c_str(), a.c_str() + eq + 1, 1);
    }
}

EXPORT int system(const char *command)
{
    init_once();
    static int (*next)(const char *) = nullptr;
    if (!next)
        bind(next, "system");
    if (command)
        restore_environ();
    return next(command);
}

EXPORT FILE *popen(const char *command, const char *type)
{
    init_once();
    static FILE *(*next)(const char *, const char *) = nullptr;
    if (!next)
        bind(next, "popen");
    restore_environ();
    return next(command, type);
}

EXPORT int execvpe(const char *file, char *const argv[], char *const envp[])
{
    init_once();
    static int (*next)(const char *, char *const[], char *const[]) = nullptr;
    if (!next)
        bind(next, "execvpe");
    ModelEnv env;
    model_env(envp, env);
    return next(file, argv, env.envp);
}

EXPORT int posix_spawn(pid_t *pid, const char *path, const posix_spawn_file_actions_t *fa,
                       const posix_spawnattr_t *attr, char *const argv[], char *const envp[])
{
    init_once();
    static int (*next)(pid_t *, const char *, const posix_spawn_file_actions_t *, const posix_spawnattr_t *,
                       char *const[], char *const[]) = nullptr;
    if (!next)
        bind(next, "posix_spawn");
    ModelEnv env;
    model_env(envp, env);
    return next(pid, path, fa, attr, argv, env.envp);
}

EXPORT int posix_spawnp(pid_t *pid, const char *file, const posix_spawn_file_actions_t *fa,
                        const posix_spawnattr_t *attr, char *const argv[], char *const envp[])
{
    init_once();
    static int (*next)(pid_t *, const char *, const posix_spawn_file_actions_t *, const posix_spawnattr_t *,
                       char *const[], char *const[]) = nullptr;
    if (!next)
        bind(next, "posix_spawnp");
    ModelEnv env;
    model_env(envp, env);
    return next(pid, file, fa, attr, argv, env.envp);
}

/* The exec forms that take the process's environment reach execve inside
 * the C library; route them through the hooks above. */
EXPORT int execv(const char *path, char *const argv[]) { return execve(path, argv, environ); }
EXPORT int execvp(const char *file, char *const argv[]) { return execvpe(file, argv, environ); }

static std::vector<char *> collect_args(const char *first, va_list ap, char *const **envp)
{
    std::vector<char *> args;
    args.push_back(const_cast<char *>(first));
    while (args.back())
        args.push_back(va_arg(ap, char *));
    if (envp)
        *envp = va_arg(ap, char *const *);
    return args;
}

EXPORT int execl(const char *path, const char *arg, ...)
{
    va_list ap;
    va_start(ap, arg);
    std::vector<char *> args = collect_args(arg, ap, nullptr);
    va_end(ap);
    return execve(path, args.data(), environ);
}
EXPORT int execlp(const char *file, const char *arg, ...)
{
    va_list ap;
    va_start(ap, arg);
    std::vector<char *> args = collect_args(arg, ap, nullptr);
    va_end(ap);
    return execvpe(file, args.data(), environ);
}
EXPORT int execle(const char *path, const char *arg, ...)
{
    va_list ap;
    va_start(ap, arg);
    char *const *envp = nullptr;
    std::vector<char *> args = collect_args(arg, ap, &envp);
    va_end(ap);
    return execve(path, args.data(), envp);
}

/* ---- what the descriptor layer asks ---------------------------------- */

drm_model::fdl::Info drm_model::fdl::describe(int fd, bool classify)
{
    Info d;
    init_once();
    FdEntry *e = entry(fd);
    if (!g_active || !e)
        return d;
    uint8_t k = e->kind.load(std::memory_order_acquire);
    DrmFd drm;
    if (k == FD_UNKNOWN && classify)
        k = drm_fd(fd, drm) ? (uint8_t)FD_DRM : e->kind.load(std::memory_order_acquire);
    switch (k) {
    case FD_DMABUF:
        d.kind = K_DMABUF;
        d.size = e->size;
        break;
    case FD_SYNCOBJ:
        d.kind = K_SYNCOBJ;
        break;
    case FD_SYNCFILE:
        d.kind = K_SYNCFILE;
        break;
    case FD_DRM:
        d.kind = K_DRM;
        break;
    case FD_VT:
        d.kind = K_VT;
        break;
    case FD_UEVENT:
        d.kind = K_UEVENT;
        break;
    case FD_HELD:
        d.kind = e->minor == 1 ? K_STREAM : K_HELD; /* minor 1: a stream file */
        break;
    default:
        return d;
    }
    d.minor = e->minor;
    d.accmode = e->acc;
    d.file = e->inode;
    return d;
}

void drm_model::fdl::notify(uint32_t op, const void *arg, size_t len) { note(op, 0, arg, len); }

void drm_model::fdl::mark(int fd, Kind kind, uint32_t minor, int accmode)
{
    FdEntry *e = entry(fd);
    if (!e)
        return;
    e->minor = minor;
    e->acc = (uint8_t)accmode;
    e->kind.store(kind == K_VT ? FD_VT : kind == K_UEVENT ? FD_UEVENT : kind == K_DRM ? FD_DRM : FD_OTHER,
                  std::memory_order_release);
}

bool drm_model::fdl::active()
{
    init_once();
    return g_active;
}

const char *drm_model::fdl::instance() { return S ? S->instance.c_str() : ""; }

int drm_model::fdl::server(uint32_t op, uint64_t file, uint64_t req, const void *arg, size_t len, void *out,
                           size_t out_len)
{
    Reply rep{};
    int err = request(op, file, req, arg, len, rep);
    if (out && out_len && rep.len)
        memcpy(out, rep.payload, rep.len < out_len ? rep.len : out_len);
    return err;
}
