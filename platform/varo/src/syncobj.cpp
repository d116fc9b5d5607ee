// Sync objects (varo_syncobj.h).
#include "varo.h"

#include <errno.h>
#include <string.h>
#include <drm_abi/i915.h>


// Thin wrappers around the DRM sync object ioctls, which create, destroy, share and wait on
// objects named by per-device handles. Functions that return an error code leave failure to the
// caller, while the others assert success and hand back the result. Each argument struct is zeroed
// first, so fields not set here reach the kernel as 0.
uint32_t syncobj_create(int fd, uint32_t flags)
{
    struct drm_syncobj_create args;
    memset(&args, 0, sizeof(args));
    args.flags = flags;
    varo_assert_eq(__varo_ioctl_err(fd, DRM_IOCTL_SYNCOBJ_CREATE, &args), 0);
    varo_assert(args.handle != 0);
    return args.handle;
}

void syncobj_destroy(int fd, uint32_t handle)
{
    struct drm_syncobj_destroy args;
    memset(&args, 0, sizeof(args));
    args.handle = handle;
    varo_assert_eq(__varo_ioctl_err(fd, DRM_IOCTL_SYNCOBJ_DESTROY, &args), 0);
}

int __syncobj_handle_to_fd(int fd, struct drm_syncobj_handle *args)
{
    return __varo_ioctl_err(fd, DRM_IOCTL_SYNCOBJ_HANDLE_TO_FD, args);
}

int __syncobj_fd_to_handle(int fd, struct drm_syncobj_handle *args)
{
    return __varo_ioctl_err(fd, DRM_IOCTL_SYNCOBJ_FD_TO_HANDLE, args);
}

// The returned descriptor is a new one that the caller has to close; the handle stays valid beside
// it.
int syncobj_handle_to_fd(int fd, uint32_t handle, uint32_t flags)
{
    struct drm_syncobj_handle args;
    memset(&args, 0, sizeof(args));
    args.handle = handle;
    args.flags = flags;
    varo_assert_eq(__syncobj_handle_to_fd(fd, &args), 0);
    varo_assert(args.fd >= 0);
    return args.fd;
}

uint32_t syncobj_fd_to_handle(int fd, int syncobj_fd, uint32_t flags)
{
    struct drm_syncobj_handle args;
    memset(&args, 0, sizeof(args));
    args.fd = syncobj_fd;
    args.flags = flags;
    varo_assert_eq(__syncobj_fd_to_handle(fd, &args), 0);
    varo_assert(args.handle != 0);
    return args.handle;
}

// The timeout is a point on the monotonic clock, not a duration. Which handle signalled first
// stays in the local args, so callers learn only the error code.
int syncobj_wait_err(int fd, uint32_t *handles, uint32_t count, uint64_t abs_timeout_nsec, uint32_t flags)
{
    struct drm_syncobj_wait args;
    memset(&args, 0, sizeof(args));
    args.handles = (uint64_t)(uintptr_t)handles;
    args.timeout_nsec = (int64_t)abs_timeout_nsec;
    args.count_handles = count;
    args.flags = flags;
    return __varo_ioctl_err(fd, DRM_IOCTL_SYNCOBJ_WAIT, &args);
}
