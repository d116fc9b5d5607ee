// The register-read ioctl on a device: a table of offsets and the answer
// the kernel's whitelist gives each (the render timestamp in both widths,
// its upper dword alone, unaligned and foreign offsets), the 8-byte read's
// low dword in the upper half, and with --wrap the low dword of the
// counter wrapping where the machine says it does.
#include "varo.h"

#include <drm_abi/i915.h>
#include <errno.h>
#include <string.h>
#include <unistd.h>

static int fd = -1;
static bool wide;

static int reg_read(uint64_t offset, uint64_t *val)
{
    struct drm_i915_reg_read r = {offset, 0x5555};
    int err = varo_ioctl(fd, DRM_IOCTL_I915_REG_READ, &r) ? errno : 0;
    *val = r.val;
    return err;
}

static void test_whitelist(void)
{
    const struct {
        uint64_t offset;
        int err;
    } cases[] = {
        {0x2358, 0},
        {0x2359, wide ? 0 : EINVAL},
        {0x235a, EINVAL},
        {0x235c, EINVAL},
        {0x2354, EINVAL},
        {0x12358, EINVAL}, /* the video engine's timestamp is not listed */
        {0x12345678, EINVAL},
        {0x2358 | (1ull << 32), EINVAL},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        uint64_t v;
        int err = reg_read(cases[i].offset, &v);
        varo_assert_f(err == cases[i].err, "offset %#llx: %s, not %s\n", (unsigned long long)cases[i].offset,
                      strerror(err), strerror(cases[i].err));
    }
    /* The plain 8-byte read: the low dword in the upper half. */
    uint64_t narrow, full = 0;
    varo_assert_eq(reg_read(0x2358, &narrow), 0);
    varo_assert_eq_u32((uint32_t)narrow, 0);
    if (wide) {
        varo_assert_eq(reg_read(0x2359, &full), 0);
        /* The same counter: the wide read, made after, is a little ahead. */
        varo_assert_f((uint32_t)((uint32_t)full - (uint32_t)(narrow >> 32)) < (1u << 24), "wide %#llx, narrow %#llx\n", (unsigned long long)full,
                      (unsigned long long)narrow);
    }
}

/* The low dword goes down once within three seconds of the first read. */
static void test_wrap(void)
{
    uint64_t first, v;
    varo_assert_eq(reg_read(0x2358, &first), 0);
    bool wrapped = false;
    for (int i = 0; i < 30 && !wrapped; i++) {
        usleep(100 * 1000);
        varo_assert_eq(reg_read(0x2358, &v), 0);
        wrapped = (v >> 32) < (first >> 32);
    }
    varo_assert(wrapped);
}

int main(int argc, char **argv)
{
    varo_subtest_init_parse_opts(&argc, argv, NULL, NULL, NULL, NULL, NULL);

    varo_fixture {
        fd = drm_open_driver(DRIVER_I915);
        uint64_t v;
        wide = reg_read(0x2359, &v) == 0;
    }

    varo_subtest("whitelist") test_whitelist();
    varo_subtest("wrap") test_wrap();

    varo_fixture close(fd);
    varo_exit();
}
