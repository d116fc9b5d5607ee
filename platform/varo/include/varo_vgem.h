/*
 * libvaro helpers of the vgem driver: dumb buffers made and mapped on a
 * vgem descriptor.
 */
#pragma once

#include <stdbool.h>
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

/* Fences attached to vgem buffers. VGEM_FENCE_WRITE: the fence stands for
 * a write. vgem_has_fences: the device has them (signalling fence 0 is
 * refused as unknown). The fence's id, or fails the test; 0 or -errno
 * (-ETIMEDOUT for a fence that expired first). */
#define VGEM_FENCE_WRITE 0x1
bool vgem_has_fences(int fd);
int __vgem_fence_attach(int fd, struct vgem_bo *bo, unsigned flags, uint32_t *fence);
uint32_t vgem_fence_attach(int fd, struct vgem_bo *bo, unsigned flags);
int __vgem_fence_signal(int fd, uint32_t fence);
void vgem_fence_signal(int fd, uint32_t fence);

#ifdef __cplusplus
}
#endif
