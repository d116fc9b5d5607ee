// Context submission benchmark: the mean cost in microseconds of one
// submission of an empty batch under a context pattern: one context for
// every submission, a new context per submission, two contexts
// alternating, or the default contexts of two clients alternating.
#include "perf_helpers.h"

#include <stdio.h>
#include <xf86drm.h>

// Measures how long submitting a batch takes while the context or the client changes between
// submissions. loop opens two clients that share one batch object, probes which flags work, and
// forks children that run submit_loop and leave their mean in the shared page. The context travels
// in rsvd1 of the execbuffer, which each child changes in its own copy after the fork. A setup
// that can't run gives exit status 77.
enum pattern { NOP, CREATE, SWITCH, DEFAULT };

#define SYNC 0x1

/* A context made with the raw request; 0 when the kernel made none. */
static uint32_t context_create(int fd)
{
    struct drm_i915_gem_context_create arg;
    memset(&arg, 0, sizeof(arg));
    drmIoctl(fd, DRM_IOCTL_I915_GEM_CONTEXT_CREATE, &arg);
    return arg.ctx_id;
}

static double elapsed_s(const struct timespec *start, const struct timespec *end)
{
    return perf_elapsed_ns(start, end) / 1e9;
}

// Submits for at least two seconds and stores the mean microseconds per submission in slot.
// Contexts made here are destroyed here; the one that NOP uses comes from loop and is left alone.
static void submit_loop(int *fds, struct drm_i915_gem_execbuffer2 *execbuf, uint32_t handle, enum pattern pattern,
                        unsigned flags, double *slot)
{
    uint32_t contexts[2] = {0, 0};
    if (pattern == CREATE || pattern == SWITCH) {
        contexts[0] = context_create(fds[0]);
        contexts[1] = gem_context_create(fds[0]);
        execbuf->rsvd1 = contexts[0];
    }

    struct timespec start, now;
    unsigned long count = 0;
    clock_gettime(CLOCK_MONOTONIC, &start);
    do {
        int fd = fds[0];
        switch (pattern) {
        case NOP: break;
        case SWITCH:
            // Count 0 picks contexts[1], count 1 contexts[0], so consecutive submissions use
            // different contexts.
            execbuf->rsvd1 = contexts[(count + 1) & 1];
            break;
        case DEFAULT:
            // The same execbuffer works for both clients because loop asserts that the batch has
            // the same handle in each.
            fd = fds[count & 1];
            break;
        case CREATE: {
            // The previous context is destroyed after the new one has been submitted, so the
            // measured cost includes a creation and a destruction. contexts[0] follows the newest
            // one, which leaves the cleanup at the end the context that is still alive.
            uint32_t previous = (uint32_t)execbuf->rsvd1;
            execbuf->rsvd1 = gem_context_create(fd);
            gem_execbuf(fd, execbuf);
            gem_context_destroy(fd, previous);
            contexts[0] = (uint32_t)execbuf->rsvd1;
            break;
        }
        }
        if (pattern != CREATE)
            gem_execbuf(fd, execbuf);
        if (flags & SYNC)
            gem_sync(fd, handle);
        count++;
        clock_gettime(CLOCK_MONOTONIC, &now);
    } while (elapsed_s(&start, &now) < 2);
    // Queued batches have to finish before the final clock reading, so that their execution counts
    // too. 1000000 submissions in 2 s give 2 microseconds.
    gem_sync(fds[0], handle);
    clock_gettime(CLOCK_MONOTONIC, &now);
    *slot = 1e6 * elapsed_s(&start, &now) / (double)count;

    // The entries stay 0 for NOP and DEFAULT, which leaves nothing to destroy.
    for (int i = 0; i < 2; i++)
        if (contexts[i])
            gem_context_destroy(fds[0], contexts[i]);
}

static int loop(unsigned ring, int reps, int ncpus, enum pattern pattern, unsigned flags)
{
    double *shared = perf_result_page();
    int fds[2];
    fds[0] = drm_open_driver(DRIVER_I915);
    fds[1] = drm_open_driver(DRIVER_I915);

    struct drm_i915_gem_exec_object2 obj;
    memset(&obj, 0, sizeof(obj));
    obj.handle = perf_batch_create(fds[0], 4096);
    // Opening the object by its global name must yield the same handle number in the second
    // client, since obj holds just one.
    varo_assert(gem_open(fds[1], gem_flink(fds[0], obj.handle)) == obj.handle);

    struct drm_i915_gem_execbuffer2 execbuf = perf_execbuf(&obj, 1);
    // DEFAULT keeps context 0, the default one of whichever client submits.
    if (pattern != DEFAULT) {
        execbuf.rsvd1 = context_create(fds[0]);
        if (execbuf.rsvd1 == 0)
            return 77;
    }
    execbuf.flags = ring | I915_EXEC_NO_RELOC | I915_EXEC_HANDLE_LUT;
    // Tries the handle table without relocations first, then the bare ring selector; if both are
    // refused, the benchmark can't run.
    if (__gem_execbuf(fds[0], &execbuf)) {
        execbuf.flags = ring;
        if (__gem_execbuf(fds[0], &execbuf))
            return 77;
    }
    // For these patterns the context served the probe alone, as the children create their own.
    if (pattern == CREATE || pattern == SWITCH) {
        gem_context_destroy(fds[0], (uint32_t)execbuf.rsvd1);
        execbuf.rsvd1 = 0;
    }

    while (reps--) {
        sleep(1);
        memset(shared, 0, 4096);
        int child;
        varo_fork(child, ncpus)
            submit_loop(fds, &execbuf, obj.handle, pattern, flags, &shared[child]);
        // Also waits for the children, so no separate wait is needed before the next repetition.
        perf_print_mean(shared, ncpus);
    }
    return 0;
}

int main(int argc, char **argv)
{
    unsigned ring = I915_EXEC_RENDER;
    enum pattern pattern = NOP;
    unsigned flags = 0;
    int reps = 1;
    int ncpus = 1;
    int c;

    while ((c = getopt(argc, argv, "e:r:b:sf")) != -1) {
        switch (c) {
        case 'e':
            ring = perf_engine_selector(optarg);
            if (ring == ALL_ENGINES) /* no such name here: its number, 0 */
                ring = 0;
            break;
        case 'r': reps = atoi(optarg); break;
        case 'b':
            if (strcmp(optarg, "nop") == 0)
                pattern = NOP;
            else if (strcmp(optarg, "create") == 0)
                pattern = CREATE;
            else if (strcmp(optarg, "switch") == 0)
                pattern = SWITCH;
            else if (strcmp(optarg, "default") == 0)
                pattern = DEFAULT;
            else {
                fprintf(stderr, "perf_ctx_switch: unknown -b value \"%s\"\n", optarg);
                abort();
            }
            break;
        case 's': flags |= SYNC; break;
        case 'f': ncpus = perf_online_children(); break;
        default: break;
        }
    }
    if (reps < 1)
        reps = 1;
    return loop(ring, reps, ncpus, pattern, flags);
}
