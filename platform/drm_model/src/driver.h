/*
 * The driver interface: what a DRM driver of the model supplies, as the
 * kernel's struct drm_driver does. The common parts (devices, files,
 * objects, the core requests, the device's place in sysfs) know a driver
 * only through this table.
 *
 * To add a driver: a folder src/<driver>/ with its DriverOps, an entry in
 * driver_ops() (drivers.cpp) and in enum Driver (machine.h).
 */
#pragma once

#include "machine.h"
#include "wire.h"

#include <chrono>
#include <cstdint>
#include <string>

struct drm_mode_create_dumb;

namespace drm_model {

class Model;
class Vfs;
struct Device;
struct Object;
struct Request;
struct DrmFile;

/* The driver features the core looks at (the kernel's DRIVER_* bits). */
enum DriverFeatures : uint32_t {
    FEAT_GEM = 1,
    FEAT_MODESET = 2,  /* the mode-setting requests and capabilities */
    FEAT_RENDER = 4,   /* a render node beside the primary one */
    FEAT_SYNCOBJ = 8,
    FEAT_SYNCOBJ_TIMELINE = 16,
};

/* Mode-setting figures a KMS driver sets (the kernel's mode_config). */
struct ModeConfig {
    int preferred_depth;
    bool prefer_shadow;
    bool async_page_flip;
    int cursor_width, cursor_height; /* 0: the core's 64 */
    bool fb_modifiers;
};

struct DriverOps {
    Driver driver;
    const char *name;
    uint32_t features;
    uint32_t prime_caps; /* DRM_PRIME_CAP_IMPORT | DRM_PRIME_CAP_EXPORT */
    ModeConfig mode_config;

    /* Its requests (numbers 0x40-0x9f), with Model::add_request. */
    void (*register_requests)(Model &m);
    /* A GETPARAM-style table the interposer may answer from: fills
     * di.params and di.getparam_request. May be null. */
    void (*params)(const Device &dev, wire::DeviceInfo &di);
    /* Its sysfs and debugfs files beside the common ones (module
     * parameters, debugfs entries under dbg, "/sys/kernel/debug/dri/N").
     * May be null. */
    void (*build_files)(Vfs &vfs, Device &dev, const std::string &dbg);
    /* The driver's part of a device, made before its files. May be null. */
    void (*device_init)(Device &dev);
    /* Object hooks, each may be null: the driver's part of a new object,
     * its release, and mmap of the descriptor at the object's fake offset
     * before the object's view maps it (an errno refuses the mmap). */
    void (*object_init)(Object &obj);
    void (*object_free)(Object &obj);
    int (*object_mmap)(Request &r, Object &obj);
    /* Makes a dumb buffer (DRM_IOCTL_MODE_CREATE_DUMB) from figures the
     * core has checked; the core maps and destroys it. Null when the model
     * does not have the driver's dumb buffers yet: the core then counts the
     * dumb requests as unknown. */
    int (*dumb_create)(Request &r, drm_mode_create_dumb &args);
    /* A DRM file of the device is being released, after its handles went.
     * May be null. */
    void (*file_release)(Model &m, DrmFile &f);
    /* The run ends, every process is gone: the device finishes its work
     * (the model's lock held). May be null. */
    void (*device_shutdown)(Model &m, Device &dev);
    /* The fences of an object, for poll on its dma-buf: whether work
     * still uses it (writes_only: whether a write is pending), and a wait
     * until it does not, called with the model's lock held and waiting
     * without it (false when the deadline came first). Each may be null:
     * the object is never busy. */
    bool (*object_busy)(Model &m, Object &obj, bool writes_only);
    bool (*object_wait)(Model &m, Object &obj, bool writes_only, std::chrono::steady_clock::time_point deadline);
};

/* The driver of a machine's device; every Driver has one. */
const DriverOps &driver_ops(Driver d);

const DriverOps &i915_driver();
const DriverOps &vgem_driver();
const DriverOps &udl_driver();

} // namespace drm_model
