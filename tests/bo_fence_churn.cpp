// Fence register churn: more tiled objects are mapped through the GTT than
// there are fences, and written and read from one thread or many at once,
// so that fences are stolen from one mapping to serve another; no write may
// be lost or misplaced on the way.
#include "varo.h"

#include <drm_abi/i915.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

// run_test() opens a descriptor, derives the thread count from the number of fences and hands the
// same struct test to each worker. The workers get their surfaces from create_bo() as plain GTT
// pointers whose handles are already closed, so unmapping is what finally releases them. Workers
// only read the shared struct, hence no lock, and the descriptor is closed after the last one has
// finished.
#define OBJECT_SIZE (128 * 1024)
#define WORDS (OBJECT_SIZE / 4)
// Bytes per row, a multiple of both tile widths (512 for X, 128 for Y). An object has 128 rows: 16
// rows of X tiles or 4 of Y tiles.
#define STRIDE 1024

struct test {
    int fd;
    int tiling;
    int num_surfaces;
};

// Indexed by the I915_TILING_ constants, so the order must stay none, X, Y.
static const char *tiling_name[] = {"none", "x", "y"};

static uint32_t *create_bo(int fd, int tiling)
{
    uint32_t handle = bo_alloc_check(fd, OBJECT_SIZE);

    void *cpu = bo_cpuview_check__cpu(fd, handle, 0, OBJECT_SIZE, PROT_READ | PROT_WRITE);
    memset(cpu, 0, OBJECT_SIZE);
    munmap(cpu, OBJECT_SIZE);

    // Tiling is set before the GTT mapping is first touched, so its accesses are laid out for the
    // tiled object.
    gem_set_tiling(fd, handle, tiling, STRIDE);
    uint32_t *ptr = (uint32_t *)bo_cpuview_check__gtt(fd, handle, OBJECT_SIZE, PROT_READ | PROT_WRITE);
    // Moves the object out of the CPU domain, where the clearing above left it; this needs the
    // handle, so the release comes last.
    gem_set_domain(fd, handle, I915_GEM_DOMAIN_GTT, I915_GEM_DOMAIN_GTT);
    bo_release_check(fd, handle);
    return ptr;
}

static void _bo_write_verify(struct test *t)
{
    // Sized for the final check's 1024-word chunks; the inner check fills only the first 16 words.
    uint32_t tmp[1024];

    varo_assert(t->tiling >= 0 && t->tiling <= I915_TILING_Y);
    varo_assert_lt(0, t->num_surfaces);

    uint32_t **s = (uint32_t **)calloc(t->num_surfaces, sizeof(*s));
    varo_assert(s);

    // All surfaces are mapped before the first write, so they exist side by side.
    for (int k = 0; k < t->num_surfaces; k++)
        s[k] = create_bo(t->fd, t->tiling);

    for (int k = 0; k < t->num_surfaces; k++) {
        volatile uint32_t *a = s[k];

        a[0] = 0xdeadbeef;
        a[WORDS - 1] = 0xc0ffee;

        // Each word is written twice with opposite bits: word 5 first holds 0xfffffffa, then 5. If
        // the second write is lost, the complement stays behind for the final check to find.
        for (uint32_t i = 0; i < WORDS; i += 16) {
            for (uint32_t j = 0; j < 16; j++)
                a[i + j] = ~(i + j);
            varo_memcpy_from_wc(tmp, s[k] + i, 16 * sizeof(uint32_t));
            for (uint32_t j = 0; j < 16; j++)
                varo_assert_f(tmp[j] == ~(i+ j), "tiling %s: write failed at %d (%x)\n", tiling_name[t->tiling],
                              i + j, tmp[j]);
            for (uint32_t j = 0; j < 16; j++)
                a[i + j] = i + j;
        }

        // Runs once the whole surface is written, 32 chunks of 1024 words, so it also catches a
        // later write that landed in a chunk already checked.
        for (uint32_t i = 0; i < WORDS; i += 1024) {
            varo_memcpy_from_wc(tmp, s[k] + i, 1024 * sizeof(uint32_t));
            for (uint32_t j = 0; j < 1024; j++)
                varo_assert_f(tmp[j] == i + j, "tiling %s: verify failed at %d (%x)\n", tiling_name[t->tiling],
                              i + j, tmp[j]);
        }
    }

    for (int k = 0; k < t->num_surfaces; k++)
        munmap(s[k], OBJECT_SIZE);
    free(s);
}

static void *bo_write_verify(void *arg)
{
    for (int i = 0; i < 10; i++)
        _bo_write_verify((struct test *)arg);
    return NULL;
}

// Each thread keeps two tiled mappings in use, so at one thread per fence there are twice as many
// surfaces as fences: 16 threads use 32.
static void *bo_copy(void *arg)
{
    struct test *t = (struct test *)arg;
    uint32_t *a = create_bo(t->fd, t->tiling);
    uint32_t *b = create_bo(t->fd, t->tiling);

    for (int i = 0; i < 1000; i++) {
        memcpy(a, b, OBJECT_SIZE);
        sched_yield();
    }

    munmap(a, OBJECT_SIZE);
    munmap(b, OBJECT_SIZE);
    return NULL;
}

// Returns 0 whenever it returns; failures are raised by assertions on the way. With
// threads_per_fence 0 the worker runs once in the calling thread.
static int run_test(int threads_per_fence, void *(*func)(void *), int tiling, int surfaces_per_thread)
{
    struct test t;
    t.fd = drm_open_driver(DRIVER_I915);
    t.tiling = tiling;
    t.num_surfaces = surfaces_per_thread;

    int num_fences = gem_available_fences(t.fd);
    varo_assert_lt(0, num_fences);

    int num_threads = threads_per_fence * num_fences;
    varo_info("%s: threads %d, fences %d, tiling %d, surfaces per thread %d\n",
              func == bo_copy ? "copy" : "write-verify", num_threads, num_fences, tiling, surfaces_per_thread);

    if (threads_per_fence) {
        pthread_t *threads = (pthread_t *)calloc(num_threads, sizeof(*threads));
        varo_assert(threads != NULL);
        for (int n = 0; n < num_threads; n++)
            pthread_create(&threads[n], NULL, func, &t);
        // t lives on this stack frame and its descriptor is closed below, so the threads must all
        // end first.
        for (int n = 0; n < num_threads; n++)
            pthread_join(threads[n], NULL);
        free(threads);
    } else {
        varo_assert(func(&t) == (void *)0);
    }

    close(t.fd);
    return 0;
}

varo_main
{
    varo_skip_on_simulation();

    varo_subtest("bo-write-verify-none")
        varo_assert(run_test(0, bo_write_verify, I915_TILING_NONE, 80) == 0);

    varo_subtest("bo-write-verify-x")
        varo_assert(run_test(0, bo_write_verify, I915_TILING_X, 80) == 0);

    varo_subtest("bo-write-verify-y")
        varo_assert(run_test(0, bo_write_verify, I915_TILING_Y, 80) == 0);

    varo_subtest("bo-write-verify-threaded-none")
        varo_assert(run_test(5, bo_write_verify, I915_TILING_NONE, 2) == 0);

    varo_subtest("bo-write-verify-threaded-x") {
        // The load grows from run to run: with 16 fences, 2 per fence means 32 threads and 64
        // surfaces, 20 means 320 threads and 640 surfaces.
        varo_assert(run_test(2, bo_write_verify, I915_TILING_X, 2) == 0);
        varo_assert(run_test(5, bo_write_verify, I915_TILING_X, 2) == 0);
        varo_assert(run_test(10, bo_write_verify, I915_TILING_X, 2) == 0);
        varo_assert(run_test(20, bo_write_verify, I915_TILING_X, 2) == 0);
    }

    varo_subtest("bo-write-verify-threaded-y") {
        varo_assert(run_test(2, bo_write_verify, I915_TILING_Y, 2) == 0);
        varo_assert(run_test(5, bo_write_verify, I915_TILING_Y, 2) == 0);
        varo_assert(run_test(10, bo_write_verify, I915_TILING_Y, 2) == 0);
        varo_assert(run_test(20, bo_write_verify, I915_TILING_Y, 2) == 0);
    }

    varo_subtest("bo-copy")
        varo_assert(run_test(1, bo_copy, I915_TILING_X, 1) == 0);
}
