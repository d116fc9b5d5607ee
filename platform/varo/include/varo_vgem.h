/*
 * libvaro helpers of the vgem driver: dumb buffers made and mapped on a
 * vgem descriptor.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A vgem buffer: the caller sets width, height and bpp (bits per pixel);
 * vgem_create fills in handle, pitch and size. */
struct vgem_bo {
    uint32_t handle;
    uint32_t width, height;
    uint32_t bpp, pitch;
    uint64_t size;
};

int __vgem_create(int fd, struct vgem_bo *bo);
void vgem_create(int fd, struct vgem_bo *bo);
/* Maps the whole buffer; NULL (errno set) on failure, or fails the test. */
void *__vgem_mmap(int fd, struct vgem_bo *bo, unsigned prot);
void *vgem_mmap(int fd, struct vgem_bo *bo, unsigned prot);

#ifdef __cplusplus
}
#endif
