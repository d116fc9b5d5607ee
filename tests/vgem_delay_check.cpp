// vgem fence timeout test: a fence attached to a vgem buffer and never
// signalled must not block for ever. The buffer's dma-buf is not writable
// while the fence is pending, becomes writable once the kernel expires the
// fence (within 60 seconds), and signalling the expired fence afterwards
// reports ETIMEDOUT.
#include "varo.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>
#include <xf86drm.h>

varo_test_description("Extended sanity check of Virtual GEM module (vGEM).");

static int fd = -1;

static bool has_prime_export(int fd)
{
    uint64_t value;
    if (drmGetCap(fd, DRM_CAP_PRIME, &value))
        return false;
    return value & DRM_PRIME_CAP_EXPORT;
}

static void test_nohang(int fd)
{
    varo_require(has_prime_export(fd));
    varo_require(vgem_has_fences(fd));

    struct vgem_bo bo;
    bo.width = 1;
    bo.height = 1;
    bo.bpp = 32;
    vgem_create(fd, &bo);
    int dmabuf = prime_handle_to_fd(fd, bo.handle);
    uint32_t fence = vgem_fence_attach(fd, &bo, 0);

    struct pollfd pfd;
    pfd.fd = dmabuf;
    pfd.events = POLLOUT;
    varo_assert(poll(&pfd, 1, 0) == 0);
    varo_assert(poll(&pfd, 1, 60*1000) == 1);
    varo_assert_eq(__vgem_fence_signal(fd, fence), -110);

    close(dmabuf);
    bo_release_check(fd, bo.handle);
}

varo_main
{
    varo_fixture {
        fd = drm_open_driver(DRIVER_VGEM);
    }

    varo_subtest("nohang")
        test_nohang(fd);

    varo_fixture {
        close(fd);
    }
}
