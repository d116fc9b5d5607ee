/*
 * libvaro device access: opening DRM devices by driver class, the ioctl
 * entry, device identity (device id, generation, platform flags) and the
 * simulation flag.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Driver class bits of the device-open calls. */
#define DRIVER_I915 (1 << 0)
#define DRIVER_VC4 (1 << 1)
#define DRIVER_VGEM (1 << 2)
#define DRIVER_AMDGPU (1 << 4)
#define DRIVER_ANY (~DRIVER_VGEM) /* every class but vgem: 0xfffffffb */

/* Open the first device whose driver is of one of the classes in chipset:
 * a primary node (/dev/dri/cardN), the same as DRM master, or a render
 * node (/dev/dri/renderD*). They skip the running test when there is none;
 * __drm_open_driver returns -1 instead. */
int drm_open_driver(int chipset);
int drm_open_driver_master(int chipset);
int drm_open_driver_render(int chipset);
int __drm_open_driver(int chipset);
int __drm_open_driver_render(int chipset);
/* Card number (N of /dev/dri/cardN) of the device opened last, -1 if none. */
int drm_get_card(void);
/* Driver name of an open DRM descriptor ("i915"), into buf. */
bool varo_drm_driver_name(int fd, char *buf, int size);
bool is_mirel_device(int fd);
void varo_require_mirel(int fd);

/* The library's ioctl entry: restarts on EINTR and EAGAIN. Returns 0 or
 * -1 with errno, like ioctl(). Tests may point it elsewhere. */
extern int (*varo_ioctl)(int fd, unsigned long request, void *arg);
/* varo_ioctl's result as 0 or -errno, errno cleared. */
int __varo_ioctl_err(int fd, unsigned long request, void *arg);

/* Running an ioctl under signal interruption: a loop that repeats its body
 *     struct varo_sigiter iter = {0};
 *     while (__varo_sigiter_continue(&iter, interrupt)) ...
 * With interrupt false the body runs once. With it true, while the loop
 * runs varo_ioctl arms a timer that signals the calling thread a little
 * later on each pass (1 us, doubling each time), so that the ioctl is
 * interrupted at a new point in its path on every pass and restarted; the
 * loop ends at the first pass whose ioctls were not interrupted, or after
 * VARO_SIGITER_PASSES. The iterator is left zeroed again at the end. */
#define VARO_SIGITER_PASSES 20
struct varo_sigiter {
    unsigned pass;
    bool interrupt;
};
bool __varo_sigiter_continue(struct varo_sigiter *iter, bool interrupt);

/* Simulation: set when the environment variable VARO_SIMULATION is "1"
 * (a pre-silicon simulator, where slow or timing tests skip). */
bool varo_run_in_simulation(void);
void varo_skip_on_simulation(void);

/* Device identity. */
uint32_t mirel_get_drm_devid(int fd);
int mirel_get_param(int fd, int param, int *value); /* 0 or -errno */

#ifdef __cplusplus
}
#endif
