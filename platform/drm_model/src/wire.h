/*
 * Messages between the interposer (in every program process) and the model
 * server. All connections are SOCK_SEQPACKET Unix sockets to the server's
 * one listening socket; one message is one packet.
 *
 * Connection kinds, told by the first message on a new connection:
 *   OP_OPEN     a DRM file. The socket itself is the program's descriptor;
 *               after the reply it carries only DRM events (server to
 *               client). Its last close releases the DRM file.
 *   OP_PROCESS  a process anchor: lives as long as the process (CLOEXEC)
 *               and owns the mapping references of the process. It also
 *               carries requests.
 *   OP_THREAD   a request channel of one more thread of a process.
 * A channel (OP_PROCESS or OP_THREAD) passes a request area with its first
 * message (channel.h): requests and replies then travel through that
 * shared memory, not the socket, which only tells the server that the
 * channel's process is gone and carries descriptors the server passes
 * (REPLY_FD). Requests (OP_IOCTL, ...) name the DRM file by the inode of its
 * socket and get exactly one reply, with the request's id; a reply with
 * another id is stale and is not taken. Payloads that do not fit the area
 * stay in the caller's memory (REQ_BULK) and the server reads them there.
 */
#pragma once

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace drm_model::wire {

/* Prefix of the abstract socket name a DRM file's socket is bound to:
 * "\0drm-model.<instance>.<minor>.<pid>.<serial>". */
inline constexpr char kNamePrefix[] = "drm-model.";

/* Environment of the programs run on the model. */
inline constexpr char kEnvDir[] = "DRM_MODEL_DIR";           /* runtime dir */
inline constexpr char kEnvInstance[] = "DRM_MODEL_INSTANCE"; /* instance tag */

enum Op : uint32_t {
    OP_OPEN = 1,     /* {OpenArgs} -> {OpenReply} */
    OP_PROCESS,      /* {pid, fork token or 0} -> {ProcessReply} */
    OP_THREAD,       /* {token} -> {} */
    OP_IOCTL,        /* arg bytes -> arg bytes + actions */
    OP_POOL,         /* {pool} -> {} + the pool's memfd (SCM_RIGHTS) */
    OP_MMAP,         /* {MmapArgs} -> actions (one ACT_MAP) */
    OP_UNMAP,        /* one-way: {object id} drops one mapping reference */
    OP_FORK,         /* object ids mapped -> {token}: references kept for a
                        child being forked, claimed by its OP_PROCESS */
    OP_VFILE_OPEN,   /* path -> {held} (the server refreshes a dynamic file;
                        held 1: open it with OP_HOLD) */
    OP_VFILE_WRITE,  /* path, NUL, bytes written -> {} (the server applies them) */
    OP_NOTE_UNKNOWN, /* one-way: {request} an unknown request answered locally */
    OP_SYNC,         /* {} -> {}: the server first takes in every DRM file
                        released so far (after a close, before a query) */
    OP_VT_IOCTL,     /* file = console, request = number, {int64 value} ->
                        {int64 value}: a VT's mode switches (host.h) */
    OP_UEVENT_LISTEN, /* the abstract name of a program's uevent socket -> {} */
    OP_EVENTS_READ,  /* one-way: {DRM file key, bytes}: events the program read */
    OP_HOLD,         /* first message of a connection: {path} of a file whose
                        holding matters (OP_VFILE_OPEN answered {1}); the
                        file is held until the connection hangs up */
    OP_VIEW,         /* {object id} -> one ACT_MAP or ACT_MAP_VIEW (no
                        reference taken): what a view of it maps now */
    OP_MEMINFO,      /* {} -> {MemFigures} */
    OP_LOCK,         /* {int64 bytes} -> {}: charge (or, negative, give
                        back) locked memory; ENOMEM beyond the RAM */
    OP_DMABUF,       /* file = dma-buf id, request = DmaBufOp:
                        DMABUF_MMAP {MmapArgs} -> one ACT_MAP;
                        DMABUF_POLL {DmaBufPoll} -> {uint32 revents} */
    OP_SYNCFILE,     /* a sync file's poll and merge (SyncFileOp) */
};

enum DmaBufOp : uint32_t { DMABUF_MMAP = 1, DMABUF_POLL };
/* OP_SYNCFILE: file = the sync file's id, request = SyncFileOp:
 * SYNCFILE_POLL {DmaBufPoll} -> {uint32 revents}; SYNCFILE_MERGE {the
 * kernel's sync_merge_data} -> the same with ACT_FD for the new one. */
enum SyncFileOp : uint32_t { SYNCFILE_POLL = 1, SYNCFILE_MERGE };
struct DmaBufPoll {
    uint32_t events;    /* POLLIN, POLLOUT */
    uint32_t pad;
    int64_t timeout_ns; /* 0: no wait; negative: no limit */
};

/* The machine's memory as the kernel would report it now. */
struct MemFigures {
    uint64_t totalram, freeram, availram, sharedram, locked;
    uint64_t totalswap, freeswap;
};

enum HeaderFlags : uint32_t {
    REQ_BULK = 1, /* payload of len bytes at address bulk of the caller */
    REPLY_FD = 2, /* a descriptor follows on the channel's socket */
};

struct Header {
    uint32_t op;
    int32_t result; /* reply: 0 or a positive errno */
    uint64_t file;  /* DRM file key: inode of the file's socket */
    uint64_t request;
    uint32_t len; /* payload bytes after the header */
    uint32_t nactions; /* reply: Action records after the argument bytes */
    uint64_t id;       /* request id, echoed by the reply; 0: refused */
    uint32_t flags;    /* HeaderFlags */
    uint32_t pad;
    uint64_t bulk;     /* REQ_BULK: caller's address of the payload */
};

struct OpenArgs {
    uint32_t minor;
    uint32_t flags; /* open flags */
    uint64_t inode;
};

/* Pure queries the interposer may answer from its own copy. */
inline constexpr int kMaxParams = 96;
inline constexpr int kMaxCaps = 32;
struct KeyValue {
    int32_t key;
    int32_t err; /* non-zero: the query fails with this errno */
    int64_t value;
};
struct DeviceInfo {
    uint32_t minor_primary;
    uint32_t minor_render;
    uint32_t nparams;
    uint32_t ncaps;
    KeyValue params[kMaxParams]; /* GETPARAM of the driver, when it has one */
    KeyValue caps[kMaxCaps];     /* DRM_IOCTL_GET_CAP */
    uint64_t getparam_request;   /* the driver's GETPARAM request number, or 0 */
    int32_t version[3];          /* DRM_IOCTL_VERSION */
    char name[32], date[32], desc[64];
};

/* Devices of one machine the interposer knows (the kernel has room for
 * 64 primary minors; the process reply must fit one packet). */
inline constexpr int kMaxDevices = 16;
struct ProcessReply {
    uint64_t token;
    uint64_t totalram;  /* bytes */
    uint64_t totalswap; /* bytes */
    uint32_t ndevices;
    uint32_t pad;
    DeviceInfo devices[kMaxDevices];
};

struct MmapArgs {
    uint64_t offset; /* the mmap offset on the DRM descriptor */
    uint64_t length;
};

/* Work the interposer does in the calling process after a reply, in order:
 * copies into the caller's memory and transfers between the caller's
 * memory and object memory. A failing step ends the request with EFAULT. */
enum ActionKind : uint32_t {
    ACT_COPY_OUT = 1, /* payload bytes [src, src+len) -> user address addr */
    ACT_POOL_READ,    /* pool [pool_off, +len) -> user address addr */
    ACT_POOL_WRITE,   /* user address addr -> pool [pool_off, +len) */
    ACT_MAP,          /* map pool [pool_off, +len), store the address at
                         byte src of the argument (ioctl) or return it (mmap) */
    ACT_MAP_VIEW,     /* as ACT_MAP, a GTT or dumb mapping (a view the server
                         may revoke); pool 0: the descriptor that came with
                         the reply instead of a pool */
    ACT_ZAP,          /* the views of object must be mapped again (OP_VIEW) */
    ACT_COPY_BACK,    /* the reply's argument bytes -> the caller's argument,
                         whatever the request's direction (a model fault) */
    ACT_FD,           /* the descriptor that came with the reply becomes the
                         program's: its number (s32) at byte src of the
                         argument; prot: O_CLOEXEC or 0; addr: its FdSort;
                         object: its id; a dma-buf's len (its size) and pool
                         (its O_ACCMODE) */
};

/* ACT_FD: what the descriptor is (in Action::addr). */
enum FdSort : uint32_t { FDS_DMABUF = 1, FDS_SYNCOBJ, FDS_SYNCFILE };

struct Action {
    uint32_t kind;
    uint32_t pool;
    uint64_t pool_off;
    uint64_t len;
    uint64_t addr;
    uint64_t src;
    uint64_t object; /* ACT_MAP: object id the mapping holds */
    uint32_t prot;   /* ACT_MAP: PROT_* */
    uint32_t pad;
};

inline constexpr size_t kMaxPacket = 1 << 17;
static_assert(sizeof(Header) + sizeof(ProcessReply) <= kMaxPacket);

/* Calls io(p, off, len) until len bytes moved between p and offset off;
 * io returns what read or write would. false on an error or an end. */
template <class F> inline bool move_all(char *p, uint64_t off, uint64_t len, F io)
{
    while (len) {
        ssize_t n = io(p, off, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        off += (uint64_t)n;
        len -= (uint64_t)n;
    }
    return true;
}

/* Whether [addr, addr+len) of process pid (0: this one) is mapped with
 * read or write access. The CPU reads write-only pages too, so the
 * kernel's copy_from_user does, where process_vm_readv refuses them.
 * Raw system calls only: the interposer uses it inside any call. */
inline bool maps_readable(int pid, uint64_t addr, uint64_t len)
{
    char path[64];
    if (pid)
        snprintf(path, sizeof(path), "/proc/%d/maps", pid);
    else
        snprintf(path, sizeof(path), "/proc/self/maps");
    int fd = (int)syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    uint64_t at = addr, end = addr + len;
    char buf[4096];
    size_t have = 0;
    bool broken = false;
    while (at < end && !broken) {
        ssize_t n = syscall(SYS_read, fd, buf + have, sizeof(buf) - 1 - have);
        if (n <= 0)
            break;
        have += (size_t)n;
        buf[have] = 0;
        char *line = buf, *nl;
        while (at < end && (nl = strchr(line, '\n'))) {
            *nl = 0;
            unsigned long long lo, hi;
            char perms[8];
            if (sscanf(line, "%llx-%llx %7s", &lo, &hi, perms) == 3 && hi > at) {
                if (lo > at || (perms[0] != 'r' && perms[1] != 'w')) {
                    broken = true;
                    break;
                }
                at = hi;
            }
            line = nl + 1;
        }
        have = buf + have - line;
        memmove(buf, line, have);
    }
    syscall(SYS_close, fd);
    return at >= end;
}

/* Passes fd with the message mh (cbuf: CMSG_SPACE(sizeof(int)) bytes). */
inline void attach_fd(msghdr &mh, char *cbuf, int fd)
{
    mh.msg_control = cbuf;
    mh.msg_controllen = CMSG_SPACE(sizeof(int));
    cmsghdr *cm = CMSG_FIRSTHDR(&mh);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(cm), &fd, sizeof(int));
}

/* The descriptor passed with a received message, or -1. */
inline int passed_fd(msghdr &mh)
{
    int fd = -1;
    for (cmsghdr *cm = CMSG_FIRSTHDR(&mh); cm; cm = CMSG_NXTHDR(&mh, cm))
        if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_RIGHTS)
            memcpy(&fd, CMSG_DATA(cm), sizeof(int));
    return fd;
}

/* Receives one packet into buf; *passed is the descriptor that came with it,
 * or -1. Returns what recvmsg returns. */
inline ssize_t recv_packet(int sock, void *buf, size_t cap, int *passed)
{
    iovec iov{buf, cap};
    char cbuf[CMSG_SPACE(sizeof(int))];
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = cbuf;
    mh.msg_controllen = sizeof(cbuf);
    ssize_t n = recvmsg(sock, &mh, MSG_CMSG_CLOEXEC);
    *passed = n > 0 ? passed_fd(mh) : -1;
    return n;
}

} // namespace drm_model::wire
