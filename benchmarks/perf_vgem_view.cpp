// vgem mapping bandwidth benchmark: CPU bandwidth through a mapping of a
// vgem buffer (reading, writing, zeroing, or faulting every page in
// afresh); MiB/s per repetition.
#include "varo.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

// One operation is timed to find how many fit in about two seconds; main then times that many for
// each repetition and prints the rate. All operations share one buffer object, one CPU mapping of
// it and one malloc'd block. The mapping pointer goes to one_op by address because the fault case
// replaces the mapping, and later operations must use the new one.
enum dir { READ, WRITE, CLEAR, FAULT };

static double elapsed(const struct timespec *start, const struct timespec *end)
{
    // The nanosecond difference may be negative: from 1.9 s to 2.1 s the sum is 1 - 0.8 = 0.2.
    return (end->tv_sec - start->tv_sec) + 1e-9 * (end->tv_nsec - start->tv_nsec);
}

/* One dword a page, stepping by a page plus the value read. */
static int touch_pages(const uint32_t *ptr, uint64_t size)
{
    int x = 0;
    // In a zeroed buffer x stays 0 and the step is 1024 dwords, or 4096 bytes; other content would
    // shift the later reads.
    for (uint64_t i = 0; i < size / 4; i += 1024 + x)
        x = ptr[i];
    return x;
}

static void one_op(int fd, struct vgem_bo *bo, enum dir dir, void **ptr, void *buf)
{
    switch (dir) {
    case READ:
        memcpy(buf, *ptr, bo->size);
        break;
    case WRITE:
        memcpy(*ptr, buf, bo->size);
        break;
    case CLEAR:
        memset(*ptr, 0, bo->size);
        break;
    case FAULT:
        munmap(*ptr, bo->size);
        *ptr = vgem_mmap(fd, bo, PROT_READ | PROT_WRITE);
        touch_pages((const uint32_t *)*ptr, bo->size);
        break;
    }
}

int main(int argc, char **argv)
{
    enum dir dir = READ;
    int reps = 1;
    int c;

    while ((c = getopt(argc, argv, "d:r:")) != -1) {
        switch (c) {
        case 'd':
            if (strcmp(optarg, "read") == 0)
                dir = READ;
            else if (strcmp(optarg, "write") == 0)
                dir = WRITE;
            else if (strcmp(optarg, "clear") == 0)
                dir = CLEAR;
            else if (strcmp(optarg, "fault") == 0)
                dir = FAULT;
            else
                abort();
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

    int fd = drm_open_driver(DRIVER_VGEM);
    struct vgem_bo bo;
    memset(&bo, 0, sizeof(bo));
    bo.width = 2024;
    bo.height = 2024;
    bo.bpp = 4;
    vgem_create(fd, &bo);
    void *ptr = vgem_mmap(fd, &bo, PROT_READ | PROT_WRITE);
    void *buf = malloc(bo.size);
    memset(buf, 0, bo.size);

    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    // The fault case is calibrated with a clear, which also zeroes the buffer that touch_pages
    // steps through.
    one_op(fd, &bo, dir == FAULT ? CLEAR : dir, &ptr, buf);
    clock_gettime(CLOCK_MONOTONIC, &end);
    // A first run of 0.01 s gives 200 loops; one longer than 2 s gives 0, which is raised to 1.
    int loops = (int)(2 / elapsed(&start, &end));
    if (loops < 1)
        loops = 1;

    while (reps--) {
        clock_gettime(CLOCK_MONOTONIC, &start);
        for (int n = 0; n < loops; n++)
            one_op(fd, &bo, dir, &ptr, buf);
        clock_gettime(CLOCK_MONOTONIC, &end);
        // For example, 16 MiB handled 200 times in 2 s prints 1600.000.
        printf("%7.3f\n", (double)bo.size / elapsed(&start, &end) * loops / (1024 * 1024));
    }

    free(buf);
    return 0;
}
