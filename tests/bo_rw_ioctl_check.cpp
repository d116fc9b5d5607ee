// Read-write ioctl test: pread and pwrite of one 16 KiB object. A new
// object reads as zeros, a read past the end is refused, full and partial
// writes and partial reads land at their offsets, and both requests refuse
// a handle that does not exist.
#include "varo.h"

#include <drm_abi/i915.h>
#include <errno.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#define OBJECT_SIZE 16384

// do_read and do_write take parameters with the same names as these two statics, so inside them
// only the arguments count. That lets the bad-handle subtests pass 1234 in place of the real
// object.
static int fd;
static uint32_t handle;

// Returns the raw ioctl result, 0 or -1 with errno set, so that the subtests can check for an
// expected refusal. buf must have room for size bytes, since all of them are overwritten before
// the request is made.
static int do_read(int fd, int handle, void *buf, int offset, int size)
{
    struct drm_i915_gem_pread gem_pread;

    /* Ensure we don't leave junk from the earlier reads in the buffer. */
    memset(buf, 0xd0, size);

    memset(&gem_pread, 0, sizeof(gem_pread));
    gem_pread.handle = handle;
    gem_pread.data_ptr = (uint64_t)(uintptr_t)buf;
    gem_pread.size = size;
    gem_pread.offset = offset;

    return ioctl(fd, DRM_IOCTL_I915_GEM_PREAD, &gem_pread);
}

static int do_write(int fd, int handle, void *buf, int offset, int size)
{
    struct drm_i915_gem_pwrite gem_pwrite;

    memset(&gem_pwrite, 0, sizeof(gem_pwrite));
    gem_pwrite.handle = handle;
    gem_pwrite.data_ptr = (uint64_t)(uintptr_t)buf;
    gem_pwrite.size = size;
    gem_pwrite.offset = offset;

    return ioctl(fd, DRM_IOCTL_I915_GEM_PWRITE, &gem_pwrite);
}

int main(int argc, char **argv)
{
    static uint8_t expected[OBJECT_SIZE];
    static uint8_t buf[OBJECT_SIZE];
    int ret;

    varo_subtest_init_parse_opts(&argc, argv, NULL, NULL, NULL, NULL, NULL);

    varo_skip_on_simulation();

    varo_fixture {
        fd = drm_open_driver(DRIVER_I915);
        handle = bo_alloc_check(fd, OBJECT_SIZE);
    }

    varo_subtest("new-obj") {
        varo_info("Testing contents of newly created object.\n");
        ret = do_read(fd, handle, buf, 0, OBJECT_SIZE);
        varo_assert(ret == 0);
        memset(&expected, 0, sizeof(expected));
        varo_assert(memcmp(expected, buf, sizeof(expected)) == 0);
    }

    varo_subtest("beyond-EOB") {
        varo_info("Testing read beyond end of buffer.\n");
        // The range runs from 8192 to 24576 and so ends 8192 bytes past the object. buf itself
        // holds all 16384 requested bytes, so only the object's range is wrong.
        ret = do_read(fd, handle, buf, OBJECT_SIZE / 2, OBJECT_SIZE);
        varo_assert(ret == -1 && errno == EINVAL);
    }

    varo_subtest("read-write") {
        varo_info("Testing full write of buffer\n");
        memset(buf, 0, sizeof(buf));
        memset(buf + 1024, 0x01, 1024);
        memset(expected, 0, sizeof(expected));
        memset(expected + 1024, 0x01, 1024);
        ret = do_write(fd, handle, buf, 0, OBJECT_SIZE);
        varo_assert(ret == 0);
        // do_read first overwrites all of buf, so the comparison sees what the object returned and
        // not what was left from the write.
        ret = do_read(fd, handle, buf, 0, OBJECT_SIZE);
        varo_assert(ret == 0);
        varo_assert(memcmp(buf, expected, sizeof(buf)) == 0);

        varo_info("Testing partial write of buffer\n");
        // After the read above, buf equals expected. Changing bytes 4096 to 5119 in both keeps
        // them equal, and the full read then also shows that bytes outside the partial write
        // stayed as they were.
        memset(buf + 4096, 0x02, 1024);
        memset(expected + 4096, 0x02, 1024);
        ret = do_write(fd, handle, buf + 4096, 4096, 1024);
        varo_assert(ret == 0);
        ret = do_read(fd, handle, buf, 0, OBJECT_SIZE);
        varo_assert(ret == 0);
        varo_assert(memcmp(buf, expected, sizeof(buf)) == 0);

        varo_info("Testing partial read of buffer\n");
        // Bytes 512 to 1535 straddle the edge of the pattern: 512 zeros followed by 512 bytes of
        // 0x01. A read that ignored the offset would return 1024 zeros and fail.
        ret = do_read(fd, handle, buf, 512, 1024);
        varo_assert(ret == 0);
        varo_assert(memcmp(buf, expected + 512, 1024) == 0);
    }

    varo_subtest("read-bad-handle") {
        varo_info("Testing read of bad buffer handle\n");
        ret = do_read(fd, 1234, buf, 0, 1024);
        varo_assert(ret == -1 && errno == ENOENT);
    }

    varo_subtest("write-bad-handle") {
        varo_info("Testing write of bad buffer handle\n");
        ret = do_write(fd, 1234, buf, 0, 1024);
        varo_assert(ret == -1 && errno == ENOENT);
    }

    varo_fixture
        close(fd);

    varo_exit();
}
