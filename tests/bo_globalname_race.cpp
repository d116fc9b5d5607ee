// Global name race test: flink naming and name lookup raced against
// object release from several threads on one descriptor. In "flink_name"
// the main thread creates, names and closes objects while the others open
// the name they get and name the result again; in "flink_close" threads
// create, name and close handle 1 at once, and no object may be left
// behind.
#include "varo.h"

#include <drm.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

varo_test_description("Check for flink/open vs. gem close races.");

/* Testing flink/open vs. gem close races: the name and handle the threads
 * aim at are the lowest the kernel hands out. */
static int fd;
/* Polled by the threads without a lock; only ever raised, by the main
 * thread, and the threads are joined after that. */
static std::atomic<int> pls_die(0);

struct flink_name {
    pthread_t thread;
    unsigned long count;
};

static void *thread_fn_flink_name(void *p)
{
    struct flink_name *t = (struct flink_name *)p;
    struct drm_gem_open open_struct;
    int ret;

    while (!pls_die) {
        memset(&open_struct, 0, sizeof(open_struct));

        open_struct.name = 1;
        ret = ioctl(fd, DRM_IOCTL_GEM_OPEN, &open_struct);
        if (ret == 0) {
            uint32_t name = gem_flink(fd, open_struct.handle);

            varo_assert(name == 1);

            bo_release_check(fd, open_struct.handle);
            t->count++;
        } else
            varo_assert(errno == ENOENT);
    }

    return (void *)0;
}

static void test_flink_name(void)
{
    struct flink_name *threads;
    int r, i, num_threads;
    unsigned long count;
    char buf[256];
    void *status;
    int len;
    struct timespec start = {};

    num_threads = sysconf(_SC_NPROCESSORS_ONLN) - 1;
    if (!num_threads)
        num_threads = 1;

    threads = (struct flink_name *)calloc(num_threads, sizeof(*threads));
    pls_die = 0;

    fd = drm_open_driver(DRIVER_I915);

    for (i = 0; i < num_threads; i++) {
        r = pthread_create(&threads[i].thread, NULL, thread_fn_flink_name, &threads[i]);
        varo_assert_eq(r, 0);
    }

    count = 0;
    while ((varo_nsec_elapsed(&start) >> 30) < 5) {
        uint32_t handle;

        handle = bo_alloc_check(fd, 4096);
        gem_flink(fd, handle);
        bo_release_check(fd, handle);

        count++;
    }

    pls_die = 1;

    len = snprintf(buf, sizeof(buf), "Completed %lu cycles with [", count);
    for (i = 0; i < num_threads; i++) {
        char one[32];
        int n;

        pthread_join(threads[i].thread, &status);
        varo_assert(status == 0);
        /* Counts that do not fit before the closing "] races" are left out. */
        n = snprintf(one, sizeof(one), "%lu, ", threads[i].count);
        if (len + n + 6 < (int)sizeof(buf)) {
            memcpy(buf + len, one, n + 1);
            len += n;
        }
    }
    if (buf[len - 1] == ' ')
        len -= 2;
    snprintf(buf + len, sizeof(buf) - len, "] races");
    varo_info("%s\n", buf);
    free(threads);

    close(fd);
}

static void *thread_fn_flink_close(void *p)
{
    struct drm_gem_flink flink;
    struct drm_gem_close close_bo;
    uint32_t handle;

    (void)p;
    while (!pls_die) {
        /* We want to race gem close against flink on handle one. */
        handle = bo_alloc_check(fd, 4096);
        if (handle != 1)
            bo_release_check(fd, handle);

        /* raw ioctl since we expect this to fail */
        flink.handle = 1;
        ioctl(fd, DRM_IOCTL_GEM_FLINK, &flink);

        close_bo.handle = 1;
        ioctl(fd, DRM_IOCTL_GEM_CLOSE, &close_bo);
    }

    return (void *)0;
}

static void test_flink_close(void)
{
    pthread_t *threads;
    int r, i, num_threads;
    int obj_count;
    void *status;
    int fake;

    /* Allocate exit handler fds in here so that we dont screw
     * up the counts */
    fake = drm_open_driver(DRIVER_I915);

    obj_count = varo_get_stable_obj_count(fake);

    num_threads = sysconf(_SC_NPROCESSORS_ONLN);

    threads = (pthread_t *)calloc(num_threads, sizeof(pthread_t));
    pls_die = 0;

    fd = drm_open_driver(DRIVER_I915);

    for (i = 0; i < num_threads; i++) {
        r = pthread_create(&threads[i], NULL, thread_fn_flink_close, NULL);
        varo_assert_eq(r, 0);
    }

    sleep(5);

    pls_die = 1;

    for (i = 0; i < num_threads; i++) {
        pthread_join(threads[i], &status);
        varo_assert(status == 0);
    }

    free(threads);
    close(fd);

    obj_count = varo_get_stable_obj_count(fake) - obj_count;

    varo_info("leaked %i objects\n", obj_count);

    close(fake);

    varo_assert_eq(obj_count, 0);
}

int main(int argc, char **argv)
{
    varo_subtest_init_parse_opts(&argc, argv, NULL, NULL, NULL, NULL, NULL);

    varo_skip_on_simulation();

    varo_subtest("flink_name")
        test_flink_name();

    varo_subtest("flink_close")
        test_flink_close();

    varo_exit();
}
