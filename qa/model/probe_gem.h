/* The i915 requests the model's probe programs make most: opening the
 * card and an object's create, close, pwrite and pread. */
#pragma once

#include "check.h"
#include <drm_abi/i915.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Ends the program with status 1 if the card cannot be opened, so callers use the descriptor
   without a check. */
static int open_card(const char *path = "/dev/dri/card0")
{
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        printf("FAIL: open %s: %s\n", path, strerror(errno));
        exit(1);
    }
    return fd;
}

/* A failure is reported by CHECK but does not stop the caller, which then gets whatever handle the
   request left, initially 0. */
static uint32_t create(int fd, uint64_t size)
{
    drm_i915_gem_create c{size, 0, 0};
    int err = req(fd, DRM_IOCTL_I915_GEM_CREATE, &c);
    CHECK(err == 0 && c.handle, "GEM_CREATE(%llu): %s", (unsigned long long)size, strerror(err));
    return c.handle;
}

static int gem_close(int fd, uint32_t handle)
{
    drm_gem_close c{handle, 0};
    return req(fd, DRM_IOCTL_GEM_CLOSE, &c);
}

/* 0 or the errno. The data pointer travels as a 64-bit integer, and must stay valid for len bytes
   during the call. */
static int pwrite_bo(int fd, uint32_t handle, uint64_t off, const void *data, uint64_t len)
{
    drm_i915_gem_pwrite w{handle, 0, off, len, (uint64_t)(uintptr_t)data};
    return req(fd, DRM_IOCTL_I915_GEM_PWRITE, &w);
}

static int pread_bo(int fd, uint32_t handle, uint64_t off, void *data, uint64_t len)
{
    drm_i915_gem_pread r{handle, 0, off, len, (uint64_t)(uintptr_t)data};
    return req(fd, DRM_IOCTL_I915_GEM_PREAD, &r);
}
