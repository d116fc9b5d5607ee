/*
 * Sync objects: create, destroy, conversion to and from descriptors, and
 * waits. The plain forms assert success; the __ forms and syncobj_wait_err
 * return 0 or -errno.
 */
#pragma once

#include <stdint.h>

struct drm_syncobj_handle;

uint32_t syncobj_create(int fd, uint32_t flags);
void syncobj_destroy(int fd, uint32_t handle);
int __syncobj_handle_to_fd(int fd, struct drm_syncobj_handle *args);
int __syncobj_fd_to_handle(int fd, struct drm_syncobj_handle *args);
int syncobj_handle_to_fd(int fd, uint32_t handle, uint32_t flags);
uint32_t syncobj_fd_to_handle(int fd, int syncobj_fd, uint32_t flags);
/* DRM_IOCTL_SYNCOBJ_WAIT with an absolute CLOCK_MONOTONIC timeout in ns. */
int syncobj_wait_err(int fd, uint32_t *handles, uint32_t count, uint64_t abs_timeout_nsec, uint32_t flags);
