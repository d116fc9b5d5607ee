// Buffer sharing stress test: objects of one descriptor shared with another
// by global name (flink) and by dma-buf descriptor (prime), through the
// buffer manager, from four threads at once, each running small batches on
// the importing side; and a race of imports against the release of what
// they import, whose only acceptable failure is a vanished name (ENOENT).
#include "varo.h"

#include <drm_mirel/bufmgr.h>
#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

// In the threaded subtests, bufmgr1 on fd1 creates and exports the objects and bufmgr on fd
// imports them. The race test exports and imports through bufmgr alone.
static int fd1 = -1, fd = -1;
static drm_mirel_bufmgr *bufmgr1, *bufmgr;
// Set by each subtest before it starts threads, which read it without a lock. It may change only
// once they have been joined.
static int use_flink; /* 1: global names, 0: dma-buf descriptors */

// Runs one batch from a fresh buffer on the importing side, with a second mapped buffer alive
// beside it. The batch is zeros up to word 4000, at byte 16000, which holds the value
// bo_release_check.cpp calls MI_BATCH_BUFFER_END, so it ends inside the 16384 bytes submitted.
static void new_buffers(void)
{
    drm_mirel_bo *bo1 = drm_mirel_bo_alloc(bufmgr, "buf1", 16384, 4096);
    varo_assert(bo1);
    drm_mirel_bo_map(bo1, 1);
    drm_mirel_bo *bo2 = drm_mirel_bo_alloc(bufmgr, "buf2", 16384, 4096);
    varo_assert(bo2);
    drm_mirel_bo_map(bo2, 1);

    uint32_t *buf1 = (uint32_t *)bo1->virt;
    varo_assert(buf1);
    memset(buf1, 0, 16384);
    buf1[4000] = 0x05000000;

    drm_mirel_bo_exec(bo1, 16384, NULL, 0, 0);
    // The batch has to finish before its buffer is unmapped and given up.
    drm_mirel_bo_wait_rendering(bo1);

    drm_mirel_bo_unmap(bo1);
    drm_mirel_bo_unreference(bo1);
    drm_mirel_bo_unmap(bo2);
    drm_mirel_bo_unreference(bo2);
}

// Thread body. Each new object is exported and imported twice, and the second import comes after
// the first one has been dropped. bo_shared is held throughout, so its name or descriptor stays
// usable. The import is kept alive while new_buffers works on the same manager.
static void *test_surfaces(void *arg)
{
    (void)arg;
    varo_debug("start %ld\n", (long)syscall(SYS_gettid));
    for (int i = 0; i < 16384; i++) {
        drm_mirel_bo *bo_shared = drm_mirel_bo_alloc(bufmgr1, "buf-shared", 16384, 4096);
        for (int j = 0; j < 2; j++) {
            drm_mirel_bo *bo;
            if (use_flink) {
                uint32_t name;
                drm_mirel_bo_flink(bo_shared, &name);
                bo = drm_mirel_bo_gem_create_from_name(bufmgr, "shared resource", name);
            } else {
                int prime_fd;
                drm_mirel_bo_gem_export_to_prime(bo_shared, &prime_fd);
                bo = drm_mirel_bo_gem_create_from_prime(bufmgr, prime_fd, 4096);
                // The imported object holds its own reference, so the descriptor is no longer
                // needed. Kept open, these would add up to 32768 descriptors per thread.
                close(prime_fd);
            }
            varo_assert(bo);
            new_buffers();
            drm_mirel_bo_unreference(bo);
        }
        drm_mirel_bo_unreference(bo_shared);
    }
    return NULL;
}

static void test_thread_sharing(void)
{
    pthread_t threads[4];
    for (int i = 0; i < 4; i++)
        pthread_create(&threads[i], NULL, test_surfaces, NULL);
    // The join keeps the next subtest from changing use_flink under running threads.
    for (int i = 0; i < 4; i++)
        pthread_join(threads[i], NULL);
}

// Shared between test_import_close_race and its importing thread. The mutex covers stop and
// prime_fd, where -1 means that there is no descriptor to import at the moment.
struct import_close_thread_data {
    pthread_mutex_t mutex;
    int prime_fd;
    uint32_t flink_name;
    int stop;
};

// Imports and drops the current object over and over until stop is set. The mutex is held whenever
// the loop condition is read and released for the work in between, so that the creating thread can
// go on.
static void *import_close_thread(void *data)
{
    struct import_close_thread_data *t = (struct import_close_thread_data *)data;
    drm_mirel_bo *bo;

    pthread_mutex_lock(&t->mutex);
    while (!t->stop) {
        pthread_mutex_unlock(&t->mutex);
        // Tells a failed import from one that was not attempted: with no descriptor on offer bo
        // stays NULL, and errno would then say nothing about this round.
        bool tried = true;
        bo = NULL;
        if (use_flink) {
            bo = drm_mirel_bo_gem_create_from_name(bufmgr, "buf-shared", t->flink_name);
        } else {
            // The lock spans both the check and the import. Otherwise the other thread could close
            // the descriptor in between, and its number might even be reused for something else.
            pthread_mutex_lock(&t->mutex);
            tried = t->prime_fd != -1;
            if (tried)
                bo = drm_mirel_bo_gem_create_from_prime(bufmgr, t->prime_fd, 4096);
            pthread_mutex_unlock(&t->mutex);
        }
        if (bo) {
            drm_mirel_bo_unreference(bo);
        } else if (tried) {
            /* Only a vanished name or descriptor may fail the import. */
            varo_assert_eq(errno, 2);
        }
        pthread_mutex_lock(&t->mutex);
    }
    pthread_mutex_unlock(&t->mutex);
    return NULL;
}

static void test_import_close_race(void)
{
    pthread_t t;
    struct import_close_thread_data t_data;

    memset(&t_data, 0, sizeof(t_data));
    pthread_mutex_init(&t_data.mutex, NULL);
    // The memset leaves 0, which is a valid descriptor number, so the empty state must be set
    // before the thread starts.
    t_data.prime_fd = -1;
    varo_assert_eq(pthread_create(&t, NULL, import_close_thread , &t_data), 0);

    for (int i = 0; i < 100000; i++) {
        drm_mirel_bo *bo = drm_mirel_bo_alloc(bufmgr, "buf-shared", 4096, 4096);
        varo_assert(bo != NULL);
        if (use_flink) {
            varo_assert_eq(drm_mirel_bo_flink(bo, &(t_data.flink_name)), 0);
        } else {
            pthread_mutex_lock(&t_data.mutex);
            varo_assert_eq(drm_mirel_bo_gem_export_to_prime(bo, &(t_data.prime_fd)), 0);
            varo_assert_f(t_data.prime_fd != -1, "error: %d == %d\n", t_data.prime_fd, -1);
            pthread_mutex_unlock(&t_data.mutex);
        }
        // Dropped without the lock, so that the release can fall in the middle of an import. In
        // prime mode the open descriptor still keeps the object alive until the close below.
        drm_mirel_bo_unreference(bo);
        pthread_mutex_lock(&t_data.mutex);
        // In flink mode prime_fd is still -1, so this close fails and has no effect.
        close(t_data.prime_fd);
        t_data.prime_fd = -1;
        pthread_mutex_unlock(&t_data.mutex);
    }

    // The thread sees stop at its next check of the loop condition. It must be joined before the
    // mutex is destroyed and t_data, which lives on this stack, goes away.
    pthread_mutex_lock(&t_data.mutex);
    t_data.stop = 1;
    pthread_mutex_unlock(&t_data.mutex);
    pthread_join(t, NULL);
    pthread_mutex_destroy(&t_data.mutex);
}

varo_main
{
    varo_fixture {
        fd1 = drm_open_driver(DRIVER_I915);
        varo_assert(fd1 >= 0);
        bufmgr1 = drm_mirel_bufmgr_gem_init(fd1, 8192);
        varo_assert(bufmgr1);
        drm_mirel_bufmgr_gem_enable_reuse(bufmgr1);

        fd = drm_open_driver(DRIVER_I915);
        varo_assert(fd >= 0);
        bufmgr = drm_mirel_bufmgr_gem_init(fd, 8192);
        varo_assert(bufmgr);
        drm_mirel_bufmgr_gem_enable_reuse(bufmgr);
    }

    varo_subtest("import-close-race-flink") {
        use_flink = 1;
        test_import_close_race();
    }

    varo_subtest("import-close-race-prime") {
        use_flink = 0;
        test_import_close_race();
    }

    varo_subtest("flink") {
        use_flink = 1;
        test_thread_sharing();
    }

    varo_subtest("prime") {
        use_flink = 0;
        test_thread_sharing();
    }
}
