/*
 * DRM events as a program reads them. The server sends each event (a
 * struct drm_event header and its body) as one packet on the DRM file's
 * socket; read() on the descriptor returns as many whole events as fit in
 * the buffer, 0 when the first one does not fit, waits for the first one
 * unless the file is non-blocking (EAGAIN), as the kernel's drm_read does.
 * Shared by the interposer and the model's unit tests.
 */
#pragma once

#include <errno.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/types.h>

namespace drm_model {

/* Events are at most this long (the kernel's event space is 4096 bytes). */
inline constexpr size_t kMaxEvent = 4096;

/* copy(dst, src, len) copies into the caller's memory, false where the
 * kernel's copy_to_user would fail. lock/unlock keep two readers of one
 * descriptor from taking one event each of a pair they peeked at. */
template <class Copy, class Lock, class Unlock>
ssize_t read_events(int sock, char *buf, size_t count, Copy copy, Lock lock, Unlock unlock)
{
    char ev[kMaxEvent];
    for (;;) {
        /* Wait for the first event without holding the lock. */
        ssize_t n = recv(sock, ev, 1, MSG_PEEK);
        if (n < 0)
            return -1; /* EAGAIN when non-blocking, EINTR for a signal */
        if (n == 0)
            return 0; /* the model has gone */
        size_t got = 0;
        bool fault = false, too_small = false;
        lock();
        for (;;) {
            n = recv(sock, ev, sizeof(ev), MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
            if (n <= 0)
                break;
            if ((size_t)n > sizeof(ev) || (size_t)n > count - got) {
                too_small = true;
                break;
            }
            if (!copy(buf + got, ev, (size_t)n)) {
                fault = got == 0;
                break;
            }
            /* Taken off the queue only once it is in the caller's buffer,
             * as the kernel puts back an event it could not copy. */
            if (recv(sock, ev, sizeof(ev), MSG_DONTWAIT) != n)
                break;
            got += (size_t)n;
        }
        unlock();
        if (fault) {
            errno = EFAULT;
            return -1;
        }
        if (got || too_small || n == 0)
            return (ssize_t)got;
        /* Nothing left after the peek: another reader took the event. */
    }
}

} // namespace drm_model
