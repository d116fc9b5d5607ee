// Read/write benchmark: the cost of single pread or pwrite requests by
// transfer size, from 1 byte to 8 MiB, after a move to the CPU or GTT
// domain; the trimean in microseconds per size.
#include "varo.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

// One object and one user buffer of this size serve every transfer, each starting at offset 0.
// Sizes double from 1 byte up to the full object, which gives 24 output lines, and each size
// collects its samples in a statistics set of its own.
#define OBJECT_SIZE (8 << 20)

static uint64_t elapsed_ns(const struct timespec *start, const struct timespec *end)
{
    return (uint64_t)((end->tv_sec - start->tv_sec) * 1000000000ll + (end->tv_nsec - start->tv_nsec));
}

int main(int argc, char **argv)
{
    // The GTT domain, the same value that "gtt" selects.
    int domain = 0x40;
    bool write = false;
    int reps = 13;
    int c;

    while ((c = getopt(argc, argv, "D:d:r:")) != -1) {
        switch (c) {
        case 'D':
            if (strcmp(optarg, "read") == 0)
                write = false;
            else if (strcmp(optarg, "write") == 0)
                write = true;
            else
                abort();
            break;
        case 'd':
            /* Another value leaves the domain as it is. */
            if (strcmp(optarg, "cpu") == 0)
                domain = 1;
            else if (strcmp(optarg, "gtt") == 0)
                domain = 0x40;
            else
                domain = 0;
            break;
        case 'r':
            reps = atoi(optarg);
            if (reps < 1)
                reps = 1;
            break;
        default:
            break;
        }
    }

    int fd = drm_open_driver(DRIVER_I915);
    void *buf = malloc(OBJECT_SIZE);
    // Touches every page of the buffer beforehand, so first-use page faults stay out of the
    // timings.
    memset(buf, 0, OBJECT_SIZE);
    uint32_t handle = bo_alloc_check(fd, OBJECT_SIZE);

    for (int size = 1; size <= OBJECT_SIZE; size <<= 1) {
        struct varo_stats stats;
        varo_stats_init_with_size(&stats, reps);
        for (int n = 0; n < reps; n++) {
            struct timespec start, end;
            // Done before the clock starts: any flush or wait the move causes is not part of the
            // request's cost.
            gem_set_domain(fd, handle, domain, domain);
            clock_gettime(CLOCK_MONOTONIC, &start);
            if (write)
                gem_write(fd, handle, 0, buf, size);
            else
                gem_read(fd, handle, 0, buf, size);
            clock_gettime(CLOCK_MONOTONIC, &end);
            varo_stats_push(&stats, elapsed_ns(&start, &end));
        }
        // Samples are in nanoseconds, so a trimean of 2500 prints as 2.500. The trimean weighs the
        // median with both quartiles, which keeps single slow requests from dominating.
        printf("%7.3f\n", varo_stats_get_trimean(&stats) / 1000);
        varo_stats_fini(&stats);
    }

    free(buf);
    return 0;
}
