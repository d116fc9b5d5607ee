// vgem buffer helpers: dumb buffers and their mappings.
#include "varo_core.h"
#include "varo_drm.h"
#include "varo_vgem.h"

#include <drm.h>
#include <drm_mode.h>
#include <errno.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>

/* vgem's fence requests (the driver's numbers from DRM_COMMAND_BASE). */
struct local_vgem_fence_attach {
    uint32_t handle;
    uint32_t flags;
    uint32_t out_fence;
    uint32_t pad;
};
struct local_vgem_fence_signal {
    uint32_t fence;
    uint32_t flags;
};
#define LOCAL_IOCTL_VGEM_FENCE_ATTACH DRM_IOWR(DRM_COMMAND_BASE + 1, struct local_vgem_fence_attach)
#define LOCAL_IOCTL_VGEM_FENCE_SIGNAL DRM_IOW(DRM_COMMAND_BASE + 2, struct local_vgem_fence_signal)

extern "C" {

int __vgem_create(int fd, struct vgem_bo *bo)
{
    struct drm_mode_create_dumb arg;
    memset(&arg, 0, sizeof(arg));
    arg.width = bo->width;
    arg.height = bo->height;
    arg.bpp = bo->bpp;
    if (varo_ioctl(fd, DRM_IOCTL_MODE_CREATE_DUMB, &arg) != 0)
        return -errno;
    bo->handle = arg.handle;
    bo->pitch = arg.pitch;
    bo->size = arg.size;
    return 0;
}

void vgem_create(int fd, struct vgem_bo *bo) { varo_assert_eq(__vgem_create(fd, bo), 0); }

void *__vgem_mmap(int fd, struct vgem_bo *bo, unsigned prot)
{
    struct drm_mode_map_dumb arg;
    memset(&arg, 0, sizeof(arg));
    arg.handle = bo->handle;
    if (varo_ioctl(fd, DRM_IOCTL_MODE_MAP_DUMB, &arg) != 0)
        return NULL;
    void *ptr = mmap(NULL, bo->size, (int)prot, MAP_SHARED, fd, (off_t)arg.offset);
    return ptr == MAP_FAILED ? NULL : ptr;
}

void *vgem_mmap(int fd, struct vgem_bo *bo, unsigned prot)
{
    void *ptr = __vgem_mmap(fd, bo, prot);
    varo_assert(ptr);
    return ptr;
}

bool vgem_has_fences(int fd)
{
    struct local_vgem_fence_signal arg;
    memset(&arg, 0, sizeof(arg));
    return __varo_ioctl_err(fd, LOCAL_IOCTL_VGEM_FENCE_SIGNAL, &arg) == -ENOENT;
}

int __vgem_fence_attach(int fd, struct vgem_bo *bo, unsigned flags, uint32_t *fence)
{
    struct local_vgem_fence_attach arg;
    memset(&arg, 0, sizeof(arg));
    arg.handle = bo->handle;
    arg.flags = flags;
    int err = __varo_ioctl_err(fd, LOCAL_IOCTL_VGEM_FENCE_ATTACH, &arg);
    if (!err)
        *fence = arg.out_fence;
    return err;
}

uint32_t vgem_fence_attach(int fd, struct vgem_bo *bo, unsigned flags)
{
    uint32_t fence = 0;
    varo_assert_eq(__vgem_fence_attach(fd, bo, flags, &fence), 0);
    return fence;
}

int __vgem_fence_signal(int fd, uint32_t fence)
{
    struct local_vgem_fence_signal arg;
    memset(&arg, 0, sizeof(arg));
    arg.fence = fence;
    return __varo_ioctl_err(fd, LOCAL_IOCTL_VGEM_FENCE_SIGNAL, &arg);
}

void vgem_fence_signal(int fd, uint32_t fence) { varo_assert_eq(__vgem_fence_signal(fd, fence), 0); }

} // extern "C"
