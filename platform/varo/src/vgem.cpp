// vgem buffer helpers: dumb buffers and their mappings.
#include "varo_core.h"
#include "varo_drm.h"
#include "varo_vgem.h"

#include <drm.h>
#include <drm_mode.h>
#include <errno.h>
#include <string.h>
#include <sys/mman.h>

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

} // extern "C"
