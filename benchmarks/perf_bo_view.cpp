// Object mapping bandwidth benchmark: CPU bandwidth through a mapping of an
// 8 MiB object (reading, writing, zeroing, or faulting every page in
// afresh) through a CPU, GTT or write-combined mapping, with a chosen
// tiling; MiB/s per repetition.
#include "varo.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

// Times whole-object transfers through one mapping and turns them into a bandwidth. The options
// pick the mapping, the operation and the tiling; the object is then mapped, moved to the domain
// that fits the mapping and tiled, and one timed operation sets how many go into a repetition. The
// mapping pointer passes through one_op by address, because the fault operation replaces it. The
// object keeps holding zeros, since the writes and clears store zeros, and the page walk relies on
// that.
#define OBJECT_SIZE (8 << 20)

enum view { CPU, GTT, WC };
enum dir { READ, WRITE, CLEAR, FAULT };

static double elapsed(const struct timespec *start, const struct timespec *end)
{
    return (end->tv_sec - start->tv_sec) + 1e-9 * (end->tv_nsec - start->tv_nsec);
}

static void *view_map(int fd, uint32_t handle, enum view view)
{
    switch (view) {
    case CPU:
        return bo_cpuview_check__cpu(fd, handle, 0, OBJECT_SIZE, PROT_READ | PROT_WRITE);
    case GTT:
        return bo_cpuview_check__gtt(fd, handle, OBJECT_SIZE, PROT_READ | PROT_WRITE);
    case WC:
        return bo_cpuview_check__wc(fd, handle, 0, OBJECT_SIZE, PROT_READ | PROT_WRITE);
    }
    // Reached only with a value outside the enum, since the three cases return.
    abort();
}

/* Touches one dword a page, stepping by a page plus the value read (0 in a
 * fresh object), so that no access can be left out. */
static int touch_pages(const uint32_t *ptr)
{
    int x = 0;
    // With zeros read, i takes 0, 1024, 2048 and so on, which makes 2048 reads over the 2097152
    // dwords. A nonzero value in the object would change the stride.
    for (int i = 0; i < OBJECT_SIZE / 4; i += 1024 + x)
        x = ptr[i];
    return x;
}

static void one_op(int fd, uint32_t handle, enum view view, enum dir dir, void **ptr, void *buf)
{
    switch (dir) {
    case READ:
        memcpy(buf, *ptr, OBJECT_SIZE);
        break;
    case WRITE:
        memcpy(*ptr, buf, OBJECT_SIZE);
        break;
    case CLEAR:
        memset(*ptr, 0, OBJECT_SIZE);
        break;
    case FAULT:
        // The old mapping goes first, so that the reads below go through a new one. *ptr has to
        // take the new address, because the next fault operation unmaps it.
        munmap(*ptr, OBJECT_SIZE);
        *ptr = view_map(fd, handle, view);
        touch_pages((const uint32_t *)*ptr);
        break;
    }
}

int main(int argc, char **argv)
{
    enum view view = CPU;
    enum dir dir = READ;
    int tiling = 0;
    int reps = 1;
    int c;

    while ((c = getopt(argc, argv, "m:d:r:t:")) != -1) {
        switch (c) {
        case 'm':
            if (strcmp(optarg, "cpu") == 0)
                view = CPU;
            else if (strcmp(optarg, "gtt") == 0)
                view = GTT;
            else if (strcmp(optarg, "wc") == 0)
                view = WC;
            else
                abort();
            break;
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
        case 't':
            if (strcmp(optarg, "none") == 0)
                tiling = 0;
            else if (strcmp(optarg, "x") == 0)
                tiling = 1;
            else if (strcmp(optarg, "y") == 0)
                tiling = 2;
            else
                abort();
            break;
        default:
            break;
        }
    }

    int fd = drm_open_driver(DRIVER_I915);
    void *buf = malloc(OBJECT_SIZE);
    memset(buf, 0, OBJECT_SIZE);
    uint32_t handle = bo_alloc_check(fd, OBJECT_SIZE);
    void *ptr = view_map(fd, handle, view);
    if (view == CPU)
        gem_set_domain(fd, handle, 1, 1);
    else
        gem_set_domain(fd, handle, 0x40, 0x40);
    gem_set_tiling(fd, handle, tiling, 512);

    /* Calibrate: one operation (a zeroing for clear and fault). */
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    // The loop count for fault thus comes from a zeroing, so a fault repetition need not last the
    // two seconds aimed at below.
    one_op(fd, handle, view, dir == FAULT ? CLEAR : dir, &ptr, buf);
    clock_gettime(CLOCK_MONOTONIC, &end);
    // An operation of 4 ms gives 500 loops, about two seconds a repetition. One that takes longer
    // than two seconds truncates to 0 and is raised to 1.
    int loops = (int)(2 / elapsed(&start, &end));
    if (loops < 1)
        loops = 1;

    while (reps--) {
        clock_gettime(CLOCK_MONOTONIC, &start);
        for (int n = 0; n < loops; n++)
            one_op(fd, handle, view, dir, &ptr, buf);
        clock_gettime(CLOCK_MONOTONIC, &end);
        // 500 loops of 8 MiB in 2 s print 4000 / 2 = 2000.000.
        printf("%7.3f\n", (double)loops * OBJECT_SIZE / elapsed(&start, &end) / (1024 * 1024));
    }

    free(buf);
    return 0;
}
