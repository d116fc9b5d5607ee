// Descriptor close race: copy batches keep being submitted and executed on
// a DRM descriptor while it goes away, from many short-lived processes that
// exit with copies in flight, and from a thread whose descriptor a timer
// signal closes at a random moment in the middle of its submissions. The
// kernel must survive it without a GPU hang.
#include "varo.h"

#include <drm_abi/i915.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <xf86drm.h>

#define OBJECT_SIZE (256 * 1024)

#define COPY_BLT_CMD 0x54f00006 /* XY_SRC_COPY_BLT, alpha and RGB (0x54f00008 from gen 8) */
#define BLT_BR13 0x03cc1000     /* 32 bpp, copy, pitch 4096 */
#define MI_BATCH_BUFFER_END (0xa << 23)

static uint32_t devid;
static bool has_64bit_relocations;

// Submits the same copy up to loops times without waiting for any of it. The descriptor may be
// closed by crash_handler between two calls or during one, so request errors are not asserted
// here: they end the copying and the function returns normally.
static void selfcopy(int fd, uint32_t handle, int loops)
{
    struct drm_i915_gem_relocation_entry reloc[2];
    struct drm_i915_gem_exec_object2 gem_exec[2];
    struct drm_i915_gem_execbuffer2 execbuf;
    struct drm_i915_gem_pwrite gem_pwrite;
    struct drm_i915_gem_create create;
    uint32_t buf[16], *b = buf;

    // Clears delta and presumed_offset too, in agreement with the zeros stored in the address
    // slots below.
    memset(reloc, 0, sizeof(reloc));

    *b++ = COPY_BLT_CMD + (has_64bit_relocations ? 2 : 0);
    *b++ = BLT_BR13;
    *b++ = 0;          /* destination (0, 0) */
    *b++ = 1 << 16 | 1024; /* to (1024, 1) */

    // Byte offset of the address slot about to be written: dword 4, so 16.
    reloc[0].offset = (b - buf) * sizeof(*b);
    reloc[0].target_handle = handle;
    reloc[0].read_domains = I915_GEM_DOMAIN_RENDER;
    reloc[0].write_domain = I915_GEM_DOMAIN_RENDER;
    *b++ = 0;
    if (has_64bit_relocations)
        *b++ = 0;

    /* The source row lies beyond the object (64 rows of 4096 bytes). */
    *b++ = 512 << 16;
    *b++ = 4096;

    // Dword 7 with 32-bit addresses (offset 28), dword 8 with 64-bit ones (offset 32), as the
    // destination address then took two dwords.
    reloc[1].offset = (b - buf) * sizeof(*b);
    reloc[1].target_handle = handle;
    reloc[1].read_domains = I915_GEM_DOMAIN_RENDER;
    reloc[1].write_domain = 0;
    *b++ = 0;
    if (has_64bit_relocations)
        *b++ = 0;

    *b++ = MI_BATCH_BUFFER_END;
    *b++ = 0;
    while (b < buf + 16)
        *b++ = 0;

    memset(gem_exec, 0, sizeof(gem_exec));
    gem_exec[0].handle = handle;

    memset(&create, 0, sizeof(create));
    create.handle = 0;
    create.size = 4096;
    // If this fails, the handle stays 0, which names no object: the write below fails as well and
    // the copies are skipped.
    drmIoctl(fd, DRM_IOCTL_I915_GEM_CREATE, &create);
    gem_exec[1].handle = create.handle;
    gem_exec[1].relocation_count = 2;
    gem_exec[1].relocs_ptr = (uintptr_t)reloc;

    memset(&execbuf, 0, sizeof(execbuf));
    execbuf.buffers_ptr = (uintptr_t)gem_exec;
    execbuf.buffer_count = 2;
    // The copy takes 8 dwords, or 10 with 64-bit addresses. The end command and one zero bring
    // that to 10 or 12, which keeps the length a multiple of 8 bytes.
    execbuf.batch_len = has_64bit_relocations ? 48 : 40;
    execbuf.flags = HAS_BLT_RING(devid) ? I915_EXEC_BLT : 0;

    memset(&gem_pwrite, 0, sizeof(gem_pwrite));
    gem_pwrite.handle = create.handle;
    gem_pwrite.offset = 0;
    gem_pwrite.size = sizeof(buf);
    gem_pwrite.data_ptr = (uintptr_t)buf;
    if (drmIoctl(fd, DRM_IOCTL_I915_GEM_PWRITE, &gem_pwrite) == 0) {
        // Stops at the first refused submission, as happens once the descriptor is gone.
        while (loops-- && __gem_execbuf(fd, &execbuf) == 0)
            ;
    }

    struct drm_gem_close gem_close;
    memset(&gem_close, 0, sizeof(gem_close));
    gem_close.handle = create.handle;
    drmIoctl(fd, DRM_IOCTL_GEM_CLOSE, &gem_close);
}

// The handle is returned open, and copies into the object may still be pending.
static uint32_t load(int fd)
{
    uint32_t handle = bo_alloc_check(fd, OBJECT_SIZE);
    selfcopy(fd, handle, 100);
    return handle;
}

// Runs in a forked child and does not return: exit releases the descriptor and the object handle,
// neither of which is closed here.
static void process(int child)
{
    int fd = drm_open_driver(DRIVER_I915);
    uint32_t handle = load(fd);
    /* Every 64th child waits for its copies; the others exit with them
     * still queued. */
    if ((child & 63) == 63) {
        uint32_t value;
        gem_read(fd, handle, 0, &value, sizeof(value));
    }

    gem_quiescent_gpu(fd);
    exit(0);
}

// Shared between threads and its signal handler; volatile makes each use read the current value.
static volatile int crash_fd = -1;

// Calls only close, which is permitted in a signal handler. A request interrupted by the signal
// fails with EINTR; drmIoctl then repeats it, now on a closed descriptor, and gets EBADF.
static void crash_handler(int sig)
{
    (void)sig;
    int saved = errno; /* the interrupted request's errno stays its own */
    close(crash_fd);
    errno = saved;
}

static void threads(int timeout)
{
    struct sigevent sev;
    struct sigaction act;
    struct drm_gem_open name;
    struct itimerspec its;
    timer_t timer;
    int fd;

    memset(&act, 0, sizeof(act));
    act.sa_handler = crash_handler;
    varo_assert(sigaction(SIGRTMIN, &act, NULL) == 0);

    memset(&sev, 0, sizeof(sev));
    sev.sigev_notify = SIGEV_SIGNAL | SIGEV_THREAD_ID;
    // Directs the signal at this very thread, so that it interrupts the submissions themselves and
    // not some other thread.
    sev._sigev_un._tid = (pid_t)syscall(SYS_gettid);
    sev.sigev_signo = SIGRTMIN;
    varo_assert(timer_create(CLOCK_MONOTONIC, &sev, &timer) == 0);

    fd = drm_open_driver(DRIVER_I915);
    // The global name lets each new descriptor open the same object. This fd holds the object, and
    // so the name, until the end of the function.
    name.name = gem_flink(fd, bo_alloc_check(fd, OBJECT_SIZE));

    // Time is checked only after a descriptor has gone, in units of 2^30 ns: a timeout of 150
    // lasts about 161 s, and at least one round runs.
    struct timespec start = {0, 0};
    varo_nsec_elapsed(&start);
    do {
        crash_fd = drm_open_driver(DRIVER_I915);

        // A zero it_interval makes the timer fire once per arming, so each round arms it again.
        memset(&its, 0, sizeof(its));
        its.it_value.tv_nsec = rand() % 10000000 + 1000000; /* 1 to 11 ms */
        varo_assert(timer_settime(timer, 0, &its, NULL) == 0);

        do {
            // The only way out of the inner loop: opening the name fails once the handler has
            // closed the descriptor.
            if (drmIoctl(crash_fd, DRM_IOCTL_GEM_OPEN, &name))
                break;

            selfcopy(crash_fd, name.handle, 100);
            struct drm_gem_close gem_close;
            memset(&gem_close, 0, sizeof(gem_close));
            gem_close.handle = name.handle;
            drmIoctl(crash_fd, DRM_IOCTL_GEM_CLOSE, &gem_close);
        } while (1);

        // Fails harmlessly with EBADF if the handler has already closed it; otherwise it keeps the
        // descriptor from leaking.
        close(crash_fd);
    } while (varo_nsec_elapsed(&start) >> 30 < (uint64_t)timeout);

    timer_delete(timer);

    gem_quiescent_gpu(fd);
    close(fd);
}

static int child;

varo_main
{
    varo_fixture {
        int fd = drm_open_driver(DRIVER_I915);
        varo_require_gem(fd);

        devid = mirel_get_drm_devid(fd);
        has_64bit_relocations = mirel_gen(devid) >= 8;

        varo_fork_hang_detector(fd);
        close(fd);
    }

    varo_subtest("basic-process") {
        varo_fork(child, 1)
            process(child);
        varo_waitchildren();
    }

    varo_subtest("basic-threads")
        threads(1);

    varo_subtest("process-exit") {
        // Among the indices 0 to 767, 12 have their low six bits set (63, 127, up to 767) and read
        // the object back.
        varo_fork(child, 768)
            process(child);
        varo_waitchildren();
    }

    varo_subtest("gem-close-race")
        threads(150);

    varo_fixture
        varo_stop_hang_detector();
}
