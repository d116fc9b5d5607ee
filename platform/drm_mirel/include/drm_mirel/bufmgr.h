/*
 * libdrm_mirel: the GEM buffer manager, as far as batches need it.
 *
 * A buffer manager belongs to one i915 DRM descriptor. Its buffer objects
 * are GEM objects with a reference count; a buffer object collects the
 * relocations written into it (drm_mirel_bo_emit_reloc), and executing it
 * (drm_mirel_bo_mrb_exec) submits it as the batch, with every object its
 * relocations reach (depth first, each once, the batch last), through
 * DRM_IOCTL_I915_GEM_EXECBUFFER2. The kernel's answers for the objects'
 * addresses are kept as their presumed offsets (offset64) for the next
 * relocations.
 *
 * Functions that return int give 0 or -errno.
 */
#ifndef DRM_MIREL_BUFMGR_H
#define DRM_MIREL_BUFMGR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef DRM_MIREL_PUBLIC
#define DRM_MIREL_PUBLIC __attribute__((visibility("default")))
#endif

typedef struct drm_mirel_bufmgr drm_mirel_bufmgr;
typedef struct drm_mirel_bo drm_mirel_bo;

struct drm_mirel_bo {
    unsigned long size;     /* bytes, as allocated (page-rounded by the kernel) */
    unsigned long align;
    unsigned long offset;   /* low 32 bits of offset64 */
    void *virt;             /* CPU address while mapped, else null */
    drm_mirel_bufmgr *bufmgr;
    int handle;             /* GEM handle */
    uint64_t offset64;      /* presumed GPU address */
};

/* batch_size is the size of the batches the caller will use (a hint). */
DRM_MIREL_PUBLIC drm_mirel_bufmgr *drm_mirel_bufmgr_gem_init(int fd, int batch_size);
DRM_MIREL_PUBLIC void drm_mirel_bufmgr_destroy(drm_mirel_bufmgr *bufmgr);
/* The PCI device id of the descriptor's GPU (GETPARAM), 0 when unknown. */
DRM_MIREL_PUBLIC int drm_mirel_bufmgr_gem_get_devid(drm_mirel_bufmgr *bufmgr);

/* A new GEM object of size bytes; null when the kernel refuses. */
DRM_MIREL_PUBLIC drm_mirel_bo *drm_mirel_bo_alloc(drm_mirel_bufmgr *bufmgr, const char *name, unsigned long size,
                                                  unsigned int alignment);
DRM_MIREL_PUBLIC void drm_mirel_bo_reference(drm_mirel_bo *bo);
/* Drops a reference; the last closes the GEM handle and the references
 * the object's relocations hold on their targets. */
DRM_MIREL_PUBLIC void drm_mirel_bo_unreference(drm_mirel_bo *bo);
/* pwrite of size bytes at offset. */
DRM_MIREL_PUBLIC int drm_mirel_bo_subdata(drm_mirel_bo *bo, unsigned long offset, unsigned long size,
                                          const void *data);

/* Records that the dword(s) at offset in bo hold the address of target plus
 * target_offset (the caller writes the presumed address there); the
 * relocation holds a reference on target (none when target is bo itself;
 * a longer cycle of references is the caller's to break). */
DRM_MIREL_PUBLIC int drm_mirel_bo_emit_reloc(drm_mirel_bo *bo, uint32_t offset, drm_mirel_bo *target,
                                             uint32_t target_offset, uint32_t read_domains, uint32_t write_domain);
/* The same for a target that needs a fence register. */
DRM_MIREL_PUBLIC int drm_mirel_bo_emit_reloc_fence(drm_mirel_bo *bo, uint32_t offset, drm_mirel_bo *target,
                                                   uint32_t target_offset, uint32_t read_domains,
                                                   uint32_t write_domain);
/* Number of relocations recorded in bo. */
DRM_MIREL_PUBLIC int drm_mirel_bo_get_reloc_count(drm_mirel_bo *bo);

/* Submits bo as a batch of used bytes on the engine selector flags (ring
 * and execbuffer flags). cliprects and DR4 are the legacy fields: null, 0
 * and 0. */
DRM_MIREL_PUBLIC int drm_mirel_bo_mrb_exec(drm_mirel_bo *bo, int used, void *cliprects, int num_cliprects, int DR4,
                                           unsigned int flags);
DRM_MIREL_PUBLIC int drm_mirel_bo_exec(drm_mirel_bo *bo, int used, void *cliprects, int num_cliprects, int DR4);

/* Objects whose last reference went are kept (at most a few, while idle)
 * and handed out again by drm_mirel_bo_alloc for a request of the same
 * page-rounded size, instead of creating new ones. Off by default. */
DRM_MIREL_PUBLIC void drm_mirel_bufmgr_gem_enable_reuse(drm_mirel_bufmgr *bufmgr);

/* A CPU mapping of the whole object (GEM mmap) in bo->virt, the object
 * moved to the CPU domain (for writing when write_enable); unmap clears
 * bo->virt (the mapping is kept for the next map until the object goes). */
DRM_MIREL_PUBLIC int drm_mirel_bo_map(drm_mirel_bo *bo, int write_enable);
DRM_MIREL_PUBLIC int drm_mirel_bo_unmap(drm_mirel_bo *bo);
/* The same through the GTT (aperture) mapping, moved to the GTT domain. */
DRM_MIREL_PUBLIC int drm_mirel_gem_bo_map_gtt(drm_mirel_bo *bo);
DRM_MIREL_PUBLIC int drm_mirel_gem_bo_unmap_gtt(drm_mirel_bo *bo);
/* Waits until the GPU is done with the object (moves it to the GTT
 * domain for reading and writing). */
DRM_MIREL_PUBLIC void drm_mirel_bo_wait_rendering(drm_mirel_bo *bo);
/* pread of size bytes at offset (the kernel waits for the GPU's writes). */
DRM_MIREL_PUBLIC int drm_mirel_bo_get_subdata(drm_mirel_bo *bo, unsigned long offset, unsigned long size, void *data);
/* Whether bo's relocations reach target (directly or through others). */
DRM_MIREL_PUBLIC int drm_mirel_bo_references(drm_mirel_bo *bo, drm_mirel_bo *target);

/* An object with reuse disabled, or tiled, is closed with its last
 * reference instead of being kept for reuse. A mapping cache size of 0
 * unmaps an object's mappings at each unmap. Neither changes what callers
 * see. */
DRM_MIREL_PUBLIC void drm_mirel_bufmgr_gem_set_vma_cache_size(drm_mirel_bufmgr *bufmgr, int limit);
DRM_MIREL_PUBLIC int drm_mirel_bo_disable_reuse(drm_mirel_bo *bo);

/* Tiling (0 none, 1 X, 2 Y) with a stride in bytes, through SET_TILING;
 * *tiling_mode comes back as the kernel set it. */
DRM_MIREL_PUBLIC int drm_mirel_bo_set_tiling(drm_mirel_bo *bo, uint32_t *tiling_mode, uint32_t stride);
DRM_MIREL_PUBLIC int drm_mirel_bo_get_tiling(drm_mirel_bo *bo, uint32_t *tiling_mode, uint32_t *swizzle_mode);
/* The stride set with the tiling (0 when untiled). */
DRM_MIREL_PUBLIC uint32_t drm_mirel_bo_get_stride(drm_mirel_bo *bo);
/* An object for x by y pixels of cpp bytes, tiled as asked where the
 * generation allows: *tiling_mode comes back as set, *pitch as chosen
 * (rows a multiple of the tile width, the height whole tiles). */
DRM_MIREL_PUBLIC drm_mirel_bo *drm_mirel_bo_alloc_tiled(drm_mirel_bufmgr *bufmgr, const char *name, int x, int y,
                                                        int cpp, uint32_t *tiling_mode, unsigned long *pitch,
                                                        unsigned long flags);

/* Sharing: a global name (GEM_FLINK) and an object opened by name; a
 * dma-buf descriptor (close-on-exec, read-write) and an object imported
 * from one (its size from the descriptor, else size). An object the
 * manager has already (the same handle) comes back with one more
 * reference; shared objects are never kept for reuse. The create
 * functions return null with errno set. The manager may be used from
 * several threads at once. */
DRM_MIREL_PUBLIC int drm_mirel_bo_flink(drm_mirel_bo *bo, uint32_t *name);
DRM_MIREL_PUBLIC drm_mirel_bo *drm_mirel_bo_gem_create_from_name(drm_mirel_bufmgr *bufmgr, const char *name,
                                                                 unsigned int handle);
DRM_MIREL_PUBLIC int drm_mirel_bo_gem_export_to_prime(drm_mirel_bo *bo, int *prime_fd);
DRM_MIREL_PUBLIC drm_mirel_bo *drm_mirel_bo_gem_create_from_prime(drm_mirel_bufmgr *bufmgr, int prime_fd, int size);

#ifdef __cplusplus
}
#endif

#endif
