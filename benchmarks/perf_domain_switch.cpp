// Domain-switch benchmark: how many moves of one uncached object from the
// CPU domain to the GTT domain and back the kernel makes per second.
#include "varo.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

// Moves one object back and forth between two domains in blocks of 1000 pairs and prints the pairs
// per second of each repetition. The options choose whether a move asks for write access and how
// large the object is.
static double elapsed(const struct timespec *start, const struct timespec *end)
{
    return (end->tv_sec - start->tv_sec) + 1e-9 * (end->tv_nsec - start->tv_nsec);
}

int main(int argc, char **argv)
{
    int size = 1024 * 1024;
    int cpu_write = 0, gtt_write = 0;
    int reps = 13;
    int c;

    while ((c = getopt(argc, argv, "c:g:r:s:")) != -1) {
        switch (c) {
        case 'c':
            // 'w' makes the write domain equal to the read domain; other values leave it 0, a move
            // for reading.
            cpu_write = optarg[0] == 'w' ? 1 : 0;
            break;
        case 'g':
            gtt_write = optarg[0] == 'w' ? 0x40 : 0;
            break;
        case 'r':
            reps = atoi(optarg);
            if (reps < 1)
                reps = 1;
            break;
        case 's':
            size = atoi(optarg);
            if (size < 4096)
                size = 4096;
            break;
        default:
            break;
        }
    }

    // Goes to stderr, so that stdout holds just the rates.
    fprintf(stderr, "size=%d, cpu=%d, gtt=%d\n", size, cpu_write, gtt_write);

    int fd = drm_open_driver(DRIVER_I915);
    uint32_t handle = bo_alloc_check(fd, size);
    gem_set_caching(fd, handle, 0);

    while (reps--) {
        struct timespec start, end;
        long count = 0;

        // Puts the object in the CPU domain before the clock starts, so the first timed move is a
        // real change.
        gem_set_domain(fd, handle, 1, cpu_write);
        clock_gettime(CLOCK_MONOTONIC, &start);
        do {
            for (int n = 0; n < 1000; n++) {
                gem_set_domain(fd, handle, 0x40, gtt_write);
                gem_set_domain(fd, handle, 1, cpu_write);
            }
            count += 1000;
            // Whole seconds are compared, so a start at 10.9 s can stop at 12.0 s, after 1.1 s.
            // The rate below divides by the exact time: 220000 pairs in 1.1 s give 200000.
            clock_gettime(CLOCK_MONOTONIC, &end);
        } while (end.tv_sec - start.tv_sec < 2);
        printf("%f\n", count / elapsed(&start, &end));
    }

    return 0;
}
