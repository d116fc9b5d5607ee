/*
 * What the GPU micro-benchmarks share: engine names on the command line,
 * the result page their children leave their figures in, the clock, and
 * the list of ring selectors a device accepts.
 */
#pragma once

#include <drm_abi/i915.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include "varo.h"

#define MI_BATCH_BUFFER_END (0xA << 23)
#define ENGINE_FLAGS (I915_EXEC_RING_MASK | I915_EXEC_BSD_MASK)
/* The result page holds 512 doubles: one slot per child and the sum. */
#define MAX_CHILDREN 511
#define ALL_ENGINES (~0u)

/* "rcs", "vcs", "bcs", "vecs", "all" (ALL_ENGINES), else a number. */
static inline unsigned perf_engine_selector(const char *name)
{
    if (strcmp(name, "rcs") == 0)
        return I915_EXEC_RENDER;
    if (strcmp(name, "vcs") == 0)
        return I915_EXEC_BSD;
    if (strcmp(name, "bcs") == 0)
        return I915_EXEC_BLT;
    if (strcmp(name, "vecs") == 0)
        return I915_EXEC_VEBOX;
    if (strcmp(name, "all") == 0)
        return ALL_ENGINES;
    return (unsigned)atoi(name);
}

static inline double perf_elapsed_ns(const struct timespec *start, const struct timespec *end)
{
    return 1e9 * (double)(end->tv_sec - start->tv_sec) + (double)(end->tv_nsec - start->tv_nsec);
}

/* One child per online processor, as many as the result page holds. */
static inline int perf_online_children(void)
{
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n < 1 ? 1 : n > MAX_CHILDREN ? MAX_CHILDREN : (int)n;
}

/* The page the children write their figures into. */
static inline double *perf_result_page(void)
{
    void *page = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    varo_assert(page != MAP_FAILED);
    return (double *)page;
}

/* Adds the children's slots in child order into the sum slot; returns it. */
static inline double perf_sum_slots(double *page, int children)
{
    for (int n = 0; n < children; n++)
        page[children] += page[n];
    return page[children];
}

/* After the children of a repetition: waits for them and prints the mean
 * of their slots, one line. */
static inline void perf_print_mean(double *page, int children)
{
    varo_waitchildren();
    printf("%7.3f\n", perf_sum_slots(page, children) / children);
    fflush(stdout);
}

/* The ring selectors 1 to 15 that take the execbuffer as it is, each
 * replacing the engine bits; the flags are left at the last one tried. */
static inline unsigned perf_engine_list(int fd, struct drm_i915_gem_execbuffer2 *execbuf, unsigned *engines)
{
    unsigned n = 0;
    for (unsigned ring = 1; ring < 16; ring++) {
        execbuf->flags &= ~(uint64_t)ENGINE_FLAGS;
        execbuf->flags |= ring;
        if (__gem_execbuf(fd, execbuf) == 0)
            engines[n++] = ring;
    }
    return n;
}

/* The first submission: with the handle table and no relocation pass,
 * else with flags 0. Returns false when neither runs. */
static inline bool perf_probe(int fd, struct drm_i915_gem_execbuffer2 *execbuf)
{
    execbuf->flags = I915_EXEC_HANDLE_LUT | I915_EXEC_NO_RELOC;
    if (__gem_execbuf(fd, execbuf) == 0)
        return true;
    execbuf->flags = 0;
    return __gem_execbuf(fd, execbuf) == 0;
}

/* An object of size bytes holding a batch end. */
static inline uint32_t perf_batch_create(int fd, uint64_t size)
{
    const uint32_t bbe = MI_BATCH_BUFFER_END;
    uint32_t handle = bo_alloc_check(fd, size);
    gem_write(fd, handle, 0, &bbe, sizeof(bbe));
    return handle;
}

/* An execbuffer of count objects; the rest zero. */
static inline struct drm_i915_gem_execbuffer2 perf_execbuf(struct drm_i915_gem_exec_object2 *obj, unsigned count)
{
    struct drm_i915_gem_execbuffer2 execbuf;
    memset(&execbuf, 0, sizeof(execbuf));
    execbuf.buffers_ptr = (uint64_t)(uintptr_t)obj;
    execbuf.buffer_count = count;
    return execbuf;
}

/* The engine bits of the flags replaced by the selector. */
static inline void perf_set_engine(struct drm_i915_gem_execbuffer2 *execbuf, unsigned ring)
{
    execbuf->flags &= ~(uint64_t)ENGINE_FLAGS;
    execbuf->flags |= ring;
}
