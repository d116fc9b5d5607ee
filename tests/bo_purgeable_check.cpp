// Purged object access test: an object marked as not needed is purged,
// and every later use of it is refused rather than served with fresh
// memory: a GTT mapping made before or after the marking raises SIGBUS on
// access, and a write or a batch submission fails with EFAULT.
#include "varo.h"

#include <drm_abi/i915.h>
#include <setjmp.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

varo_test_description("Checks that the kernel reports EFAULT when trying to use purged bo.");

#define OBJECT_SIZE (1024 * 1024)

static sigjmp_buf jmp;

/* The jump point saves the signal mask: the jump out of the handler then
 * unblocks the signal again, so that a later subtest's SIGBUS is caught
 * rather than fatal. */
static void sigtrap(int sig) { siglongjmp(jmp, sig); }

/* A write through the mapping of a purged object must raise SIGBUS: a
 * write that completes, or another signal, fails the subtest (a macro, so
 * that a failure names the subtest's function). */
#define touch_purged(ptr) \
    do { \
        signal(SIGBUS, sigtrap); \
        switch (sigsetjmp(jmp, 1)) { \
        case SIGBUS: \
            break; \
        case 0: \
            *(ptr) = 0; \
            /* fall through */ \
        default: \
            varo_assert(!"reached"); \
            break; \
        } \
        munmap((ptr), OBJECT_SIZE); \
        signal(SIGBUS, SIG_DFL); \
    } while (0)

static void dontneed_before_mmap(void)
{
    int fd = drm_open_driver(DRIVER_I915);
    uint32_t handle;
    char *ptr;

    handle = bo_alloc_check(fd, OBJECT_SIZE);
    bo_purgeable_check(fd, handle, I915_MADV_DONTNEED);
    ptr = (char *)bo_cpuview_check__gtt(fd, handle, OBJECT_SIZE, PROT_READ | PROT_WRITE);
    close(fd);

    signal(SIGSEGV, sigtrap);
    touch_purged(ptr);
    signal(SIGSEGV, SIG_DFL);
}

static void dontneed_after_mmap(void)
{
    int fd = drm_open_driver(DRIVER_I915);
    uint32_t handle;
    char *ptr;

    handle = bo_alloc_check(fd, OBJECT_SIZE);
    ptr = (char *)bo_cpuview_check__gtt(fd, handle, OBJECT_SIZE, PROT_READ | PROT_WRITE);
    varo_assert(ptr);
    bo_purgeable_check(fd, handle, I915_MADV_DONTNEED);
    close(fd);

    touch_purged(ptr);
}

static void dontneed_before_pwrite(void)
{
    int fd = drm_open_driver(DRIVER_I915);
    uint32_t bbe = 0x05000000;
    uint32_t handle;

    handle = bo_alloc_check(fd, OBJECT_SIZE);
    bo_purgeable_check(fd, handle, I915_MADV_DONTNEED);

    varo_assert_eq(__gem_write(fd, handle, 0, &bbe, sizeof(bbe)), -14);

    close(fd);
}

static void dontneed_before_exec(void)
{
    int fd = drm_open_driver(DRIVER_I915);
    struct drm_i915_gem_execbuffer2 execbuf;
    struct drm_i915_gem_exec_object2 exec;
    uint32_t buf[] = {0x05000000, 0};

    memset(&execbuf, 0, sizeof(execbuf));
    memset(&exec, 0, sizeof(exec));

    exec.handle = bo_alloc_check(fd, OBJECT_SIZE);
    gem_write(fd, exec.handle, 0, buf, sizeof(buf));
    bo_purgeable_check(fd, exec.handle, I915_MADV_DONTNEED);

    execbuf.buffers_ptr = (uint64_t)(uintptr_t)&exec;
    execbuf.buffer_count = 1;
    execbuf.batch_len = sizeof(buf);
    varo_assert_eq(__gem_execbuf(fd, &execbuf), -14);

    close(fd);
}

int main(int argc, char **argv)
{
    varo_subtest_init_parse_opts(&argc, argv, NULL, NULL, NULL, NULL, NULL);

    varo_skip_on_simulation();

    varo_subtest("dontneed-before-mmap")
        dontneed_before_mmap();

    varo_subtest("dontneed-after-mmap")
        dontneed_after_mmap();

    varo_subtest("dontneed-before-pwrite")
        dontneed_before_pwrite();

    varo_subtest("dontneed-before-exec")
        dontneed_before_exec();

    varo_exit();
}
