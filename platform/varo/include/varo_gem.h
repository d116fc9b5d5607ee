/*
 * libvaro GEM buffer-object helpers. The plain names return only on
 * success and fail the running test otherwise; the __ names return 0 or
 * -errno (or NULL) instead.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int __bo_alloc_check(int fd, uint64_t size, uint32_t *handle);
uint32_t bo_alloc_check(int fd, uint64_t size);
int __bo_release_check(int fd, uint32_t handle);
void bo_release_check(int fd, uint32_t handle);

int __gem_write(int fd, uint32_t handle, uint64_t offset, const void *buf, uint64_t length);
void gem_write(int fd, uint32_t handle, uint64_t offset, const void *buf, uint64_t length);
int __gem_read(int fd, uint32_t handle, uint64_t offset, void *buf, uint64_t length);
void gem_read(int fd, uint32_t handle, uint64_t offset, void *buf, uint64_t length);

/* Domains: 0x1 CPU, 0x2 render, 0x40 GTT, 0x80 write-combined. */
int __gem_set_domain(int fd, uint32_t handle, uint32_t read, uint32_t write);
void gem_set_domain(int fd, uint32_t handle, uint32_t read, uint32_t write);
int __gem_set_caching(int fd, uint32_t handle, uint32_t caching);
void gem_set_caching(int fd, uint32_t handle, uint32_t caching);
uint32_t gem_get_caching(int fd, uint32_t handle);

/* Waits until the object is idle; gem_bo_busy asks. */
int __gem_wait(int fd, uint32_t handle, int64_t *timeout_ns);
void gem_sync(int fd, uint32_t handle);
bool gem_bo_busy(int fd, uint32_t handle);

/* CPU views of an object. */
void *__bo_cpuview_check__gtt(int fd, uint32_t handle, uint64_t size, int prot);
void *bo_cpuview_check__gtt(int fd, uint32_t handle, uint64_t size, int prot);
void *__bo_cpuview_check__cpu(int fd, uint32_t handle, uint64_t offset, uint64_t size, int prot);
void *bo_cpuview_check__cpu(int fd, uint32_t handle, uint64_t offset, uint64_t size, int prot);
void *__bo_cpuview_check__wc(int fd, uint32_t handle, uint64_t offset, uint64_t size, int prot);
void *bo_cpuview_check__wc(int fd, uint32_t handle, uint64_t offset, uint64_t size, int prot);
bool bo_cpuview_check__has_wc(int fd);

/* Tiling: 0 none, 1 X, 2 Y. */
int __gem_set_tiling(int fd, uint32_t handle, uint32_t tiling, uint32_t stride);
void gem_set_tiling(int fd, uint32_t handle, uint32_t tiling, uint32_t stride);
bool gem_get_tiling(int fd, uint32_t handle, uint32_t *tiling, uint32_t *swizzle);
int gem_available_fences(int fd);

/* Purgeable memory: returns whether the backing store was retained. */
bool bo_purgeable_check(int fd, uint32_t handle, uint32_t advice);

/* Objects in stolen memory: whether the kernel makes them, and how much
 * stolen memory it has for them (0 without support). */
bool bo_alloc_check__has_stolen_support(int fd);
uint64_t gem_total_stolen_size(int fd);

/* Global names. */
uint32_t gem_flink(int fd, uint32_t handle);
uint32_t gem_open(int fd, uint32_t name);

/* Queries. */
void varo_require_gem(int fd);
uint64_t gem_aperture_size(int fd);
uint64_t gem_global_aperture_size(int fd);
uint64_t gem_mappable_aperture_size(void);
bool gem_has_llc(int fd);
/* Each client has its own GPU address space (aliasing or full PPGTT). */
bool gem_uses_ppgtt(int fd);
bool gem_uses_full_ppgtt(int fd);
/* Exports an object as a dma-buf descriptor (close-on-exec). */
int prime_handle_to_fd(int fd, uint32_t handle);
/* Imports a dma-buf descriptor: the handle of its object in this file. */
uint32_t prime_fd_to_handle(int fd, int dma_buf_fd);
bool gem_has_param(int fd, int param); /* the parameter reads as non-zero */

/* Copy with streaming reads from a write-combined or GTT view. */
void varo_memcpy_from_wc(void *dst, const void *src, size_t len);

#ifdef __cplusplus
}
#endif
