// Register read ioctl: a register off the kernel's whitelist is refused
// with EINVAL; the render engine's timestamp, read through it, moves
// within a second and does not go backwards over five seconds (one wrap of
// the counter tolerated). Where the kernel offers the full-width read
// (bit 0 of the offset) the whole counter is read; otherwise, on x86_64,
// the counter is in the upper half of the value.
#include "varo.h"

#include <drm_abi/i915.h>
#include <errno.h>
#include <string.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>
#include <xf86drm.h>

#define RENDER_TIMESTAMP 0x2358
#define RENDER_TIMESTAMP_WIDE (RENDER_TIMESTAMP | 1)

static int fd = -1;
static bool is_x86_64;
static bool has_proper_timestamp;

/* 0 or -errno; the value field is stored in any case. */
static int read_register(int fd, uint64_t offset, uint64_t *val)
{
    int ret = 0;
    struct drm_i915_reg_read reg_read;
    reg_read.offset = offset;
    reg_read.val = 0;

    if (drmIoctl(fd, DRM_IOCTL_I915_REG_READ, &reg_read))
        ret = -errno;

    *val = reg_read.val;
    return ret;
}

static bool check_kernel_x86_64(void)
{
    struct utsname uts;
    int ret = uname(&uts);
    varo_assert_eq(ret, 0);
    return strcmp(uts.machine, "x86_64") == 0;
}

static bool check_timestamp(int fd)
{
    uint64_t val;
    return read_register(fd, RENDER_TIMESTAMP_WIDE, &val) == 0;
}

static int timer_query(int fd, uint64_t *val)
{
    int ret;
    if (has_proper_timestamp) {
        ret = read_register(fd, RENDER_TIMESTAMP_WIDE, val);
    } else {
        ret = read_register(fd, RENDER_TIMESTAMP, val);
        /* The 8-byte read of an x86_64 kernel without the full-width form
         * puts the counter in the upper half. */
        if (is_x86_64)
            *val >>= 32;
    }
    return ret;
}

static void test_timestamp_moving(int fd)
{
    uint64_t first_val, second_val;

    varo_fail_on(timer_query(fd, &first_val) != 0);
    sleep(1);
    varo_fail_on(timer_query(fd, &second_val) != 0);
    varo_assert(second_val != first_val);
}

static void test_timestamp_monotonic(int fd)
{
    uint64_t first_val, second_val;
    time_t start;
    bool retry = true;

    varo_fail_on(timer_query(fd, &first_val) != 0);
    time(&start);
    do {
        varo_fail_on(timer_query(fd, &second_val) != 0);
        /* Compared with the first value: one wrap is tolerated. */
        if (second_val < first_val && retry) {
            first_val = second_val;
            retry = false;
        }
        varo_assert(second_val >= first_val);
    } while (difftime(time(NULL), start) < 5.0);
}

varo_main
{
    uint64_t val = 0;

    varo_fixture {
        fd = drm_open_driver(DRIVER_I915);
        is_x86_64 = check_kernel_x86_64();
        has_proper_timestamp = check_timestamp(fd);
    }

    varo_subtest("bad-register")
        varo_assert_eq(read_register(fd, 0x12345678, &val), -22);

    varo_subtest("timestamp-moving") {
        varo_skip_on(timer_query(fd, &val) != 0);
        test_timestamp_moving(fd);
    }

    varo_subtest("timestamp-monotonic") {
        varo_skip_on(timer_query(fd, &val) != 0);
        test_timestamp_monotonic(fd);
    }

    varo_fixture
        close(fd);
}
