// Object reuse scaling: execbuffer with a large pool of objects reused
// round-robin across submissions (through the handle table), on every
// engine, with the default context or with 1024 contexts in turn. It
// reports cycle counts; it fails only on a refused call or a GPU hang.
#include "varo.h"

#include <drm_abi/i915.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

varo_test_description("Inspect scaling with large number of reused objects");

#define MI_BATCH_BUFFER_END (0xA << 23)

// Filled once by the fixture and shared by the subtests, which then write only to the entries of
// obj.
static struct state {
    unsigned engines[16];
    unsigned nengine;
    int fd;
    uint32_t *handles;
    // Half of nr, and the most pool objects one submission may carry: obj has num + 1 entries, the
    // last of them for the batch.
    unsigned num;
    // Pool size, rounded down to a power of two because execN wraps its index with a mask. A 3 GiB
    // aperture gives a count of 393216, so nr becomes 262144 and num 131072, unless a file limit
    // lowers the count first.
    unsigned nr;
    struct drm_i915_gem_exec_object2 *obj;
    uint32_t batch;
} s;

static void allow_unlimited_files(void)
{
    struct rlimit rlim;
    unsigned nofile_rlim = 1024 * 1024;
    FILE *file = fopen("/proc/sys/fs/file-max", "r");

    if (file) {
        varo_assert(fscanf(file, "%u", &nofile_rlim) == 1);
        fclose(file);
    }
    if (getrlimit(RLIMIT_NOFILE, &rlim))
        return;
    // A process may raise its soft limit to the hard one without privilege, so this step can
    // succeed where the next one fails.
    rlim.rlim_cur = rlim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &rlim))
        return;
    // Raising the hard limit needs privilege. The result is ignored, since a refusal leaves the
    // limits of the first step in force.
    rlim.rlim_cur = nofile_rlim;
    rlim.rlim_max = nofile_rlim;
    setrlimit(RLIMIT_NOFILE, &rlim);
}

static uint64_t vfs_file_max(void)
{
    unsigned long long max = 80000;
    FILE *file = fopen("/proc/sys/fs/file-max", "r");
    if (file) {
        varo_assert(fscanf(file, "%llu", &max) == 1);
        fclose(file);
    }
    varo_info("System limit for open files is %llu\n", max);
    return max;
}

// Returns the soft limit, so it has to run after allow_unlimited_files has raised it; 65536 is the
// answer if the limit cannot be read.
static unsigned long process_file_max(void)
{
    struct rlimit rlim;
    unsigned long max = 65536;
    if (getrlimit(RLIMIT_NOFILE, &rlim) == 0)
        max = rlim.rlim_cur;
    varo_info("Process limit for file descriptors is %lu\n", max);
    return max;
}

static void execN(unsigned engine, uint32_t ctx, unsigned n, unsigned long c)
{
    struct drm_i915_gem_execbuffer2 execbuf;

    // Takes a window of n handles starting at c and wrapping at the pool's end: with nr = 8, n = 4
    // and c = 6 it picks 6, 7, 0, 1. As n is at most nr / 2, no handle appears twice in one list,
    // which the kernel would refuse.
    for (unsigned k = 0; k < n; k++)
        s.obj[k].handle = s.handles[(c + k) & (s.nr - 1)];
    // Execbuffer runs the last object of the list as the batch. With n = 0 it is the only one.
    s.obj[n].handle = s.batch;

    memset(&execbuf, 0, sizeof(execbuf));
    execbuf.buffers_ptr = (uint64_t)(uintptr_t)s.obj;
    execbuf.buffer_count = n + 1;
    execbuf.flags = engine | I915_EXEC_HANDLE_LUT;
    execbuf.rsvd1 = ctx;
    gem_execbuf(s.fd, &execbuf);
}

static void run(unsigned n)
{
    struct timespec tv = {};
    unsigned long c = 0;

    // The shift counts units of 2^30 ns, so the loop runs for about 5.4 s. As c grows with each
    // submission, the window also moves on from one engine to the next.
    while (varo_nsec_elapsed(&tv) >> 30 <= 4)
        for (unsigned e = 0; e < s.nengine; e++)
            execN(s.engines[e], 0, n, c++);
    // The batch object is part of each submission, so waiting for it waits for them all.
    gem_sync(s.fd, s.batch);
    varo_info("Completed %lu cycles\n", c);
}

static void contexts(void)
{
    static uint32_t ctx[1024];
    struct timespec tv = {};
    unsigned long c = 0, rounds = 0;

    gem_require_contexts(s.fd);
    for (unsigned i = 0; i < 1024; i++)
        ctx[i] = gem_context_create(s.fd);

    while (varo_nsec_elapsed(&tv) >> 30 <= 4) {
        // The context changes once per pass over the engines, not per submission: with 4 engines,
        // c ends at 4 times rounds.
        uint32_t id = ctx[rounds & 1023];
        for (unsigned e = 0; e < s.nengine; e++)
            execN(s.engines[e], id, s.num, c++);
        rounds++;
    }
    gem_sync(s.fd, s.batch);
    varo_info("Completed %lu cycles across %lu context switches\n", c, rounds);

    for (unsigned i = 0; i < 1024; i++)
        gem_context_destroy(s.fd, ctx[i]);
}

varo_main
{
    varo_fixture {
        const uint32_t bbe = MI_BATCH_BUFFER_END;
        uint64_t count, max;

        allow_unlimited_files();

        s.fd = drm_open_driver(DRIVER_I915);
        varo_require_gem(s.fd);
        varo_fork_hang_detector(s.fd);

        count = gem_aperture_size(s.fd) / 8192; /* one object per 8 KiB */
        if (count > 0x1fffffff)
            count = 0x1fffffff;
        max = vfs_file_max();
        if (process_file_max() < max)
            max = process_file_max();
        if (max <= 0x7fffffff && count > max - 16)
            count = max - 16;
        s.nr = 1u << (63 - __builtin_clzll(count));
        s.num = s.nr / 2;
        mirel_require_memory(s.nr, 4096, 1);

        s.handles = (uint32_t *)malloc(s.nr * sizeof(*s.handles));
        varo_assert(s.handles);
        for (unsigned n = 0; n < s.nr; n++)
            s.handles[n] = bo_alloc_check(s.fd, 4096);

        s.obj = (struct drm_i915_gem_exec_object2 *)calloc(s.num + 1, sizeof(*s.obj));
        varo_assert(s.obj);

        for (const struct mirel_execution_engine *e = mirel_execution_engines; e->name; e++) {
            // Selector 0 is the default engine, an alias of one that has its own selector, so it
            // is left out.
            unsigned selector = e->exec_id | e->flags;
            if (selector && s.nengine < ARRAY_SIZE(s.engines) && gem_has_ring(s.fd, selector))
                s.engines[s.nengine++] = selector;
        }
        varo_require(s.nengine);

        s.batch = bo_alloc_check(s.fd, 4096);
        gem_write(s.fd, s.batch, 0, &bbe, sizeof(bbe));
    }

    varo_subtest("single")
        run(0);

    varo_subtest("baggage")
        run(s.num);

    varo_subtest("contexts")
        contexts();
}
