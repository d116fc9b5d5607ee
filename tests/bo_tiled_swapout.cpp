// Tiled swap test: X-tiled objects filled through fenced GTT mappings are
// pushed out to swap by memory pressure (all RAM but 512 MiB is locked
// away) and must read back exactly, from one thread or from one thread per
// fence register at once.
#include "varo.h"

#include <drm_abi/i915.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

varo_test_description("Exercise swizzle code for swapping.");

#define OBJECT_SIZE (1024 * 1024)
#define WORDS (OBJECT_SIZE / 4)

// The state of one checking thread. idx_arr is its own order of visiting the objects, made by
// thread_init and freed by thread_fini; the handles themselves are shared through bo_handles.
struct thread {
    pthread_t thread;
    int *idx_arr;
    int fd;
    int count;
};

static int fd;
static uint32_t current_tiling_mode;
static int num_bos;
static uint32_t *bo_handles;
static int num_threads;
static struct thread *threads;

// Creates a tiled object and maps it once to find out whether that works. On failure it releases
// the object and returns 0, which is never a valid GEM handle, so that the fixture can skip
// instead of fail.
static uint32_t create_and_map_bo(int fd)
{
    uint32_t handle = bo_alloc_check(fd, OBJECT_SIZE);
    gem_set_tiling(fd, handle, current_tiling_mode, 2048);

    uint32_t *ptr = (uint32_t *)__bo_cpuview_check__gtt(fd, handle, OBJECT_SIZE, PROT_READ | PROT_WRITE);
    if (!ptr) {
        bo_release_check(fd, handle);
        return 0;
    }
    munmap(ptr, OBJECT_SIZE);
    return handle;
}

// Every object gets the same content, word i holding i, so check_bo can verify any word of any
// object without a record of what was written.
static void fill_bo(int fd, uint32_t handle)
{
    uint32_t *data = (uint32_t *)bo_cpuview_check__gtt(fd, handle, OBJECT_SIZE, PROT_READ | PROT_WRITE);
    gem_set_domain(fd, handle, I915_GEM_DOMAIN_GTT, I915_GEM_DOMAIN_GTT);
    for (int i = 0; i < WORDS; i++)
        data[i] = i;
    munmap(data, OBJECT_SIZE);
}

// Reads one random word from each object in the thread's own order. Touching an object that was
// swapped out brings it back, and a word restored to the wrong place shows up as a different
// index.
static void check_bo(struct thread *t)
{
    for (int i = 0; i < t->count; i++) {
        uint32_t handle = bo_handles[t->idx_arr[i]];
        uint32_t *data = (uint32_t *)bo_cpuview_check__gtt(t->fd, handle, OBJECT_SIZE, PROT_READ);
        // The write domain is 0 because the threads only read; fill_bo asks for write access as
        // well.
        gem_set_domain(t->fd, handle, I915_GEM_DOMAIN_GTT, 0);
        uint32_t j = (uint32_t)rand() % WORDS;
        varo_assert_f(data[j] == j, "mismatch at %i: %i\n", j, data[j]);
        munmap(data, OBJECT_SIZE);
    }
}

static void *thread_run(void *data)
{
    check_bo((struct thread *)data);
    return NULL;
}

// The shuffle makes threads meet the objects in different orders, so that they compete for memory
// and fences instead of moving in step. count must not exceed num_bos, as the entries index
// bo_handles.
static void thread_init(struct thread *t, int fd, int count)
{
    t->fd = fd;
    t->count = count;
    t->idx_arr = (int *)calloc(count, sizeof(int));
    varo_assert(t->idx_arr);
    for (int i = 0; i < count; i++)
        t->idx_arr[i] = i;
    varo_permute_array(t->idx_arr, count, varo_exchange_int);
}

static void thread_fini(struct thread *t) { free(t->idx_arr); }

// Called from the fixture, so a match skips all the subtests and not just one.
static void check_memory_layout(int fd)
{
    varo_skip_on_f(varo_debugfs_search(fd, "i915_swizzle_info", "L-shaped"), "L-shaped memory configuration detected\n");
    varo_debug("normal memory configuration detected, continuing\n");
}

varo_main
{
    varo_fixture {
        current_tiling_mode = I915_TILING_X;

        fd = drm_open_driver(DRIVER_I915);
        mirel_purge_vm_caches(fd);
        check_memory_layout(fd);

        /* All but 512 MiB of RAM are locked away: the objects must swap. */
        varo_lock_mem(mirel_get_total_ram_mb() - 512);

        uint64_t ram = mirel_get_total_ram_mb();
        num_bos = (int)((ram < 512 ? ram : 512) * 1.25);
        bo_handles = (uint32_t *)calloc(num_bos, sizeof(*bo_handles));
        varo_assert(bo_handles);

        num_threads = gem_available_fences(fd);
        threads = (struct thread *)calloc(num_threads, sizeof(struct thread));
        varo_assert(threads);

        varo_info("Using %d 1MiB objects (available RAM: %ld/%ld, swap: %ld)\n", num_bos,
                  (long)mirel_get_avail_ram_mb(), (long)mirel_get_total_ram_mb(), (long)mirel_get_total_swap_mb());
        mirel_require_memory(num_bos, OBJECT_SIZE, CHECK_RAM | CHECK_SWAP);

        for (int n = 0; n < num_bos; n++) {
            // With at least 512 MiB of RAM, num_bos is 512 * 1.25 = 640. That makes 640 MiB of
            // objects for about 512 MiB of unlocked memory, so they cannot all be resident at
            // once.
            bo_handles[n] = create_and_map_bo(fd);
            varo_require(bo_handles[n]);
        }
    }

    varo_subtest("non-threaded") {
        // All objects are filled before any is checked, so that later fills push earlier objects
        // out.
        for (int n = 0; n < num_bos; n++)
            fill_bo(fd, bo_handles[n]);

        thread_init(&threads[0], fd, num_bos);
        // Repeated passes send the objects through swap again and check that content already
        // restored once survives another round.
        check_bo(&threads[0]);
        check_bo(&threads[0]);
        check_bo(&threads[0]);
        thread_fini(&threads[0]);
    }

    varo_subtest("threaded") {
        // Filled again so that this subtest can also run without the one before it.
        for (int n = 0; n < num_bos; n++)
            fill_bo(fd, bo_handles[n]);

        for (int n = 0; n < num_threads; n++)
            thread_init(&threads[n], fd, num_bos);

        // A single-threaded pass before and after the workers. Both use threads[0] while no worker
        // is running, so its index array is never shared.
        thread_run(&threads[0]);
        for (int n = 0; n < num_threads; n++)
            pthread_create(&threads[n].thread, NULL, thread_run, &threads[n]);
        // All workers must have ended before the last pass and before thread_fini frees the arrays
        // they read.
        for (int n = 0; n < num_threads; n++)
            pthread_join(threads[n].thread, NULL);
        thread_run(&threads[0]);

        for (int n = 0; n < num_threads; n++)
            thread_fini(&threads[n]);
    }

    varo_fixture
        close(fd);
}
