// Vblank query benchmark: vertical-blank requests per second on CRTC 0,
// either plain counter queries or requests for an immediate event that is
// then read back, with the vblank interrupt idle or kept busy by an event
// pending far ahead.
#include "varo.h"

#include <drm.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <xf86drm.h>

// main checks with one query that CRTC 0 answers, then calls the chosen function once per
// repetition, and each call prints one rate. Both functions optionally queue a far event, note the
// current vblank count, send requests until the count has moved more than 120 further, and finally
// read the far event. Events arrive on the device descriptor itself, so each one requested has to
// be read before the next repetition.
#define RELATIVE 0x00000001
// With the event bit the ioctl returns without waiting, and the answer is read from the descriptor
// later.
#define RELATIVE_EVENT 0x04000001

static double elapsed_us(const struct timespec *start, const struct timespec *end, int loop)
{
    return (1e6 * (end->tv_sec - start->tv_sec) + (end->tv_nsec - start->tv_nsec) / 1000.0) / loop;
}

// Returns 0 or the negative errno; only the check in main looks at it.
static int wait_vblank(int fd, union drm_wait_vblank *vbl)
{
    int err = 0;
    if (drmIoctl(fd, DRM_IOCTL_WAIT_VBLANK, vbl))
        err = -errno;
    return err;
}

static void vblank_query(int fd, bool busy)
{
    union drm_wait_vblank vbl;
    struct timespec start, end;
    unsigned long sq, count = 0;
    struct drm_event_vblank event;

    memset(&vbl, 0, sizeof(vbl));
    if (busy) {
        vbl.request.type = (drm_vblank_seq_type)RELATIVE_EVENT;
        // 132 vblanks ahead lies beyond the 121 the loop runs for, so the event is still pending
        // throughout the timing.
        vbl.request.sequence = 132;
        wait_vblank(fd, &vbl);
    }

    vbl.request.type = (drm_vblank_seq_type)RELATIVE;
    // Zero vblanks from now: the call returns at once with the current count.
    vbl.request.sequence = 0;
    wait_vblank(fd, &vbl);
    sq = vbl.reply.sequence;

    clock_gettime(CLOCK_MONOTONIC, &start);
    do {
        // Request and reply share one union, so the reply has overwritten these fields and they
        // are set anew each time.
        vbl.request.type = (drm_vblank_seq_type)RELATIVE;
        vbl.request.sequence = 0;
        wait_vblank(fd, &vbl);
        count++;
    } while ((vbl.reply.sequence - sq) <= 120);
    clock_gettime(CLOCK_MONOTONIC, &end);

    // The inverse of the time per request: 400000 requests in 2 s take 5 us each and print as
    // 200000.
    printf("%f\n", 1e6 / elapsed_us(&start, &end, (int)count));

    // Blocks until the far event arrives.
    if (busy)
        varo_assert(read(fd, &event, sizeof(event)) != -1);
}

static void vblank_event(int fd, bool busy)
{
    union drm_wait_vblank vbl;
    struct timespec start, end;
    unsigned long sq, count = 0;
    struct drm_event_vblank event;

    memset(&vbl, 0, sizeof(vbl));
    if (busy) {
        vbl.request.type = (drm_vblank_seq_type)RELATIVE_EVENT;
        vbl.request.sequence = 132;
        wait_vblank(fd, &vbl);
    }

    vbl.request.type = (drm_vblank_seq_type)RELATIVE;
    vbl.request.sequence = 0;
    wait_vblank(fd, &vbl);
    sq = vbl.reply.sequence;

    clock_gettime(CLOCK_MONOTONIC, &start);
    do {
        vbl.request.type = (drm_vblank_seq_type)RELATIVE_EVENT;
        vbl.request.sequence = 0;
        wait_vblank(fd, &vbl);
        // Each immediate event is read before the next is requested, and its sequence number
        // decides when the loop ends.
        varo_assert(read(fd, &event, sizeof(event)) != -1);
        count++;
    } while ((event.sequence - sq) <= 120);
    clock_gettime(CLOCK_MONOTONIC, &end);

    printf("%f\n", 1e6 / elapsed_us(&start, &end, (int)count));

    // Left unread, the far event would be taken by the next repetition for one of its own.
    if (busy)
        varo_assert(read(fd, &event, sizeof(event)) != -1);
}

int main(int argc, char **argv)
{
    void (*func)(int, bool) = vblank_event;
    bool busy = false;
    int reps = 5;
    int c, fd;
    union drm_wait_vblank vbl;

    while ((c = getopt(argc, argv, "b:w:r:")) != -1) {
        switch (c) {
        case 'b':
            if (strcmp(optarg, "busy") == 0)
                busy = true;
            else if (strcmp(optarg, "idle") == 0)
                busy = false;
            else
                abort();
            break;
        case 'w':
            if (strcmp(optarg, "event") == 0)
                func = vblank_event;
            else if (strcmp(optarg, "query") == 0)
                func = vblank_query;
            else
                abort();
            break;
        case 'r':
            reps = atoi(optarg);
            if (reps < 1)
                reps = 1;
            break;
        }
    }

    fd = drm_open_driver(DRIVER_I915);

    memset(&vbl, 0, sizeof(vbl));
    vbl.request.type = (drm_vblank_seq_type)RELATIVE;
    vbl.request.sequence = 0;
    if (wait_vblank(fd, &vbl)) {
        fprintf(stderr, "CRTC/pipe 0 not active\n");
        return 77;
    }

    for (c = 0; c < reps; c++)
        func(fd, busy);

    return 0;
}
