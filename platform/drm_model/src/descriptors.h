/*
 * The interposer's layer for the descriptors the model owns: DRM files
 * now, VTs and the uevent socket beside them. Each kind answers read,
 * readv, pread, pwrite, lseek, poll, ppoll, select, epoll_ctl and fcntl
 * as the kernel's file operations for it do; preload.cpp tells the layer
 * which kind a descriptor is.
 */
#pragma once

#include <fcntl.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>

namespace drm_model::fdl {

enum Kind : uint8_t {
    K_HOST = 0, /* not the model's: the C library answers */
    K_DRM,      /* a DRM file: its socket carries the file's events */
    K_VT,       /* a virtual console (/dev/tty0 ...) */
    K_UEVENT,   /* the kernel's uevent netlink socket, the model's uevents */
    K_HELD,     /* a file whose holding matters (the forcewake file): no
                   read or write, released at its last close */
    K_DMABUF,   /* a dma-buf: a socket whose other end the server holds */
    K_STREAM,   /* a held file the server writes entries to (a CRC data
                   file): read blocks for the next entry, one per read */
    K_SYNCOBJ,  /* a sync object's descriptor, likewise: no read, write,
                   seek or request */
    K_SYNCFILE, /* a sync file, likewise: poll asks the server for its
                   fence */
};

struct Info {
    Kind kind = K_HOST;
    uint32_t minor = 0; /* DRM: the minor; VT: the console number */
    int accmode = 0;    /* O_RDONLY, O_WRONLY or O_RDWR as opened */
    uint64_t file = 0;  /* DRM: the file's key (its socket's inode); dma-buf: its id */
    uint64_t size = 0;  /* dma-buf: its size */
};

/* In preload.cpp: what a descriptor is (K_HOST when the model is off),
 * marking one as a kind, whether the model is on, the run's instance tag,
 * and a request to the server (0 or an errno; the reply's payload into
 * out). */
Info describe(int fd, bool classify = true); /* classify: look at a descriptor not seen yet */
void mark(int fd, Kind kind, uint32_t minor, int accmode);
bool active();
const char *instance();
int server(uint32_t op, uint64_t file, uint64_t request, const void *arg, size_t len, void *out, size_t out_len);
void notify(uint32_t op, const void *arg, size_t len); /* one-way */

/* In descriptors.cpp: a VT's open and requests, the uevent socket. */
int vt_open(uint32_t console, int flags);
int vt_ioctl(int fd, const Info &d, unsigned long request, void *arg);
/* A dma-buf's requests (DMA_BUF_IOCTL_SYNC). */
int dmabuf_ioctl(int fd, const Info &d, unsigned long request, void *arg);

/* The kernel's O_LARGEFILE, which F_GETFL shows for every file opened on
 * a 64-bit kernel (the C library's own O_LARGEFILE is 0 there). */
inline constexpr int kKernelLargefile = 0100000;

/* F_GETFL of a model's descriptor from the socket's own flags. */
inline int status_flags(const Info &d, int sock_flags)
{
    return (sock_flags & ~O_ACCMODE) | d.accmode | kKernelLargefile;
}

} // namespace drm_model::fdl
