// Shared-buffer import lookup benchmark: the mean microseconds to export
// an object of one client as a dma-buf and import it into another, while
// many importing clients hold many dma-buf descriptors each (the kernel
// looks every import up among them).
#include "varo.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

// main raises the descriptor limit, opens one exporting client with a pool of page-sized objects,
// then forks the children, which each run measure with importing clients and slots of their own.
// Every child leaves its mean in results, a shared mapping indexed by child number, and the parent
// averages the entries once all children are done. Limit, exporter and objects have to be set up
// before the fork, because the children inherit them.
static double elapsed(const struct timespec *start, const struct timespec *end)
{
    return (end->tv_sec - start->tv_sec) + 1e-9 * (end->tv_nsec - start->tv_nsec);
}

static void unable(void)
{
    fprintf(stderr, "Unable to relax fd limit\n");
    exit(1);
}

/* Raises the descriptor limit to what the clients and their slots need. */
static void allow_files(unsigned need)
{
    // Stands as the system limit only if the file cannot be opened; a file that opens but holds no
    // number fails the assertion.
    unsigned nofile_rlim = 1048576;
    FILE *file = fopen("/proc/sys/fs/file-max", "r");
    if (file) {
        varo_assert(fscanf(file, "%u", &nofile_rlim) == 1);
        fclose(file);
    }
    varo_info("System limit for open files is %u\n", nofile_rlim);
    if (nofile_rlim < need)
        unable();

    struct rlimit rlim;
    if (getrlimit(RLIMIT_NOFILE, &rlim))
        unable();
    varo_info("Current file limit is %ld, estimated we need %d\n", (long)rlim.rlim_cur, (int)need);
    if (rlim.rlim_cur > need)
        return;
    // The hard limit is set along with the soft one. Raising it needs privilege, and without that
    // setrlimit fails and the program exits.
    rlim.rlim_cur = rlim.rlim_max = need;
    if (setrlimit(RLIMIT_NOFILE, &rlim))
        unable();
}

static double measure(int child, int exporter, const uint32_t *objects, int nobjects, int nclients, int nslots,
                      bool cycle)
{
    uint32_t prev = hars_petruska_f54_1_random_seed(0);
    // Forked children start with the same generator state, so the child number is mixed into the
    // seed to give them different sequences.
    hars_petruska_f54_1_random_seed((uint32_t)child ^ prev);
    hars_petruska_f54_1_random_seed(hars_petruska_f54_1_random_unsafe());

    int *clients = (int *)malloc(sizeof(int) * nclients);
    int *slots = (int *)malloc(sizeof(int) * nclients * nslots);
    varo_assert(clients && slots);
    for (int i = 0; i < nclients; i++)
        clients[i] = drm_open_driver(DRIVER_I915);
    // -1 marks a slot that holds no descriptor yet.
    for (int i = 0; i < nclients * nslots; i++)
        slots[i] = -1;

    struct timespec start, now;
    unsigned long passes = 0;
    clock_gettime(CLOCK_MONOTONIC, &start);
    do {
        for (int i = 0; i < nclients; i++) {
            int e = (int)(hars_petruska_f54_1_random_unsafe() % (uint32_t)nobjects);
            int s = (int)(hars_petruska_f54_1_random_unsafe() % (uint32_t)nslots);
            // The slots of all clients lie in one flat array: with 1024 slots, slot 5 of client 2
            // is entry 2053.
            int *slot = &slots[i * nslots + s];
            if (cycle) {
                /* The slot's previous descriptor goes: the table holds
                 * what the descriptor limit was raised for. */
                if (*slot != -1)
                    close(*slot);
                *slot = prime_handle_to_fd(exporter, objects[e]);
                prime_fd_to_handle(clients[i], *slot);
                // Closing the client drops its imported handles with it, so none is released by
                // hand; the descriptor stays open in the slot.
                close(clients[i]);
                clients[i] = drm_open_driver(DRIVER_I915);
                continue;
            }
            if (*slot != -1) {
                // Importing a descriptor again gives the handle the client already has for that
                // buffer, which is why handles are not stored.
                bo_release_check(clients[i], prime_fd_to_handle(clients[i], *slot));
                close(*slot);
            }
            *slot = prime_handle_to_fd(exporter, objects[e]);
            prime_fd_to_handle(clients[i], *slot);
        }
        passes++;
        // The clock is read once per pass over all clients, so a pass is never cut short.
        clock_gettime(CLOCK_MONOTONIC, &now);
    } while (elapsed(&start, &now) < 2);
    // Closes and releases count in the time: 100 passes over 512 clients in 2 s give 2e6 / 51200 =
    // 39.1 us.
    return elapsed(&start, &now) * 1e6 / ((double)nclients * passes);
}

int main(int argc, char **argv)
{
    int nslots = 1024, nclients = 512, nobjects = 32768;
    int ncpus = 1;
    bool cycle = false;
    int c;

    while ((c = getopt(argc, argv, "a:d:o:cf")) != -1) {
        switch (c) {
        case 'a': nslots = atoi(optarg); break;
        case 'd': nclients = atoi(optarg); break;
        case 'o': nobjects = atoi(optarg); break;
        case 'c': cycle = true; break;
        case 'f': ncpus = (int)sysconf(_SC_NPROCESSORS_ONLN); break;
        default: break;
        }
    }
    if (nslots < 1)
        nslots = 1;
    if (nclients < 1)
        nclients = 1;
    if (nobjects < 1)
        nobjects = 1;

    // One descriptor per client and per slot, plus the exporter: the defaults give 512 * 1025 + 1
    // = 524801.
    allow_files((unsigned)(nclients * (nslots + 1) + 1));

    int exporter = drm_open_driver(DRIVER_I915);
    size_t area = ((size_t)ncpus * sizeof(double) + 4095) & ~(size_t)4095;
    double *results = (double *)mmap(NULL, area, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    varo_assert(results != MAP_FAILED);
    uint32_t *objects = (uint32_t *)malloc(sizeof(uint32_t) * nobjects);
    varo_assert(objects);
    for (int i = 0; i < nobjects; i++)
        objects[i] = bo_alloc_check(exporter, 4096);

    int child;
    varo_fork(child, ncpus)
        results[child] = measure(child, exporter, objects, nobjects, nclients, nslots, cycle);
    varo_waitchildren();

    double sum = 0;
    for (int i = 0; i < ncpus; i++)
        sum += results[i];
    printf("%.3f us\n", sum / ncpus);
    return 0;
}
