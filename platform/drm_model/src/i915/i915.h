/* The i915 driver's part of devices and objects. */
#pragma once

#include "model.h"
#include "i915/interrupts.h"

#include <memory>
#include <string>
#include <vector>

namespace drm_model {

namespace i915 {
class AddressSpace;
struct ContextState;
}

struct EngineDesc {
    std::string name;  /* "rcs0", "bcs0", ... */
    unsigned exec_id;  /* execbuffer ring selector */
    unsigned flags;    /* extra selector bits (BSD ring choice) */
};

struct I915Desc : DriverPart {
    int gen;                     /* GPU generation (9 for 9.x) */
    std::vector<EngineDesc> engines;
    uint64_t aperture_mappable;  /* CPU-visible part of the global GTT */
    uint64_t aperture_global;    /* global GTT size */
    int num_fences;
    int swizzle_x, swizzle_y;    /* bit-6 swizzle mode of X and Y tiling */
    bool has_llc;
    int ppgtt;                   /* 0 none, 1 aliasing, 2 full, 3 full 48-bit */
    int subslices, eus;          /* 0: GETPARAM answers ENODEV */
    /* Memory of unequal channels ("L-shaped"): the swizzle depends on
     * where pages lie, so it is reported as none and the physical mode as
     * unknown, and debugfs says so. */
    bool l_shaped = false;
    std::shared_ptr<const struct DisplayDesc> display; /* its pipes and connectors; none: no display */
    /* REG_READ: the full-width read of the timestamp (I915_REG_READ_8B_WA)
     * is known; the low dword of the timestamp wraps this many ms after
     * the first read (0: where the counter is). */
    bool reg_read_wide = true;
    uint64_t timestamp_wrap_ms = 0;
};

/* What an i915 device keeps while the model runs. */
struct I915Device : DriverPart {
    uint32_t user_forcewake = 0; /* i915_forcewake_user held open */
    /* The render timestamp REG_READ answers (registers.cpp). */
    bool timestamp_started = false;
    uint64_t timestamp_bias = 0, timestamp_first = 0;
    i915::Interrupts irq;        /* the engines' completion interrupts */
};

struct I915Object : DriverPart {
    uint32_t read_domains = 1; /* I915_GEM_DOMAIN_CPU */
    uint32_t write_domain = 1;
    uint32_t tiling = 0, stride = 0;
    uint32_t caching = 0; /* I915_CACHING_*, set at creation (caching.cpp) */
};

inline const I915Desc &i915_desc(const DeviceDesc &d) { return static_cast<const I915Desc &>(*d.part); }
inline const I915Desc &i915_desc(const Device &dev) { return i915_desc(*dev.desc); }
inline I915Device &i915_device(Device &dev) { return static_cast<I915Device &>(*dev.part); }
inline I915Object &i915_object(Object &obj) { return static_cast<I915Object &>(*obj.part); }

void i915_params(const Device &dev, wire::DeviceInfo &di);
void i915_files(Vfs &vfs, Device &dev, const std::string &dbg);
/* Contexts (context.cpp): a DRM file's default context (0) and those it
 * made; vm is the context's own address space with full PPGTT, null where
 * it submits into the global GTT. */
struct I915Context {
    uint32_t id = 0;
    bool no_zeromap = false, no_error_capture = false, bannable = true, recoverable = true;
    int priority = 0;
    std::shared_ptr<i915::AddressSpace> vm;
    std::shared_ptr<i915::ContextState> state; /* its pins (ctxstate.h), made at its first use */
};
/* The interrupt files of debugfs (interrupts.cpp). */
void i915_irq_files(Vfs &vfs, Device &dev, const std::string &dbg);
/* Context requests (context.cpp). */
void register_i915_context(Model &m);
/* The register-read ioctl (registers.cpp). */
void register_i915_registers(Model &m);
/* The file's context with that id, nullptr if it has none. */
I915Context *i915_context_lookup(DrmFile &f, uint32_t id);
/* The file's contexts go (its release). */
void i915_contexts_release(DrmFile &f);
/* An object goes: out of every context address space of the device. */
void i915_context_spaces_unbind(const Device &dev, uint64_t object);
/* Execbuffer, busy and wait (execbuf.cpp); waiting for the GPU to be done
 * with an object (its writes, or all its use) before the CPU touches it;
 * an object's bindings go with it. */
void register_i915_execbuf(Model &m);
void i915_wait_gpu(Request &r, uint32_t handle, bool writes_only);
void i915_object_free(Object &obj);
void i915_file_release(Model &m, DrmFile &f);
void i915_device_shutdown(Model &m, Device &dev);
/* An object's GPU use, for poll on its dma-buf (DriverOps). */
bool i915_object_busy(Model &m, Object &obj, bool writes_only);
bool i915_object_wait(Model &m, Object &obj, bool writes_only, std::chrono::steady_clock::time_point deadline);
/* Caching modes (caching.cpp): a new object's, and the requests. */
uint32_t i915_default_caching(const Device &dev);
void register_i915_caching(Model &m);
/* The display of a generation's machines, and its debugfs files
 * (display.cpp). */
/* monitors false: every connector free. */
std::shared_ptr<const DisplayDesc> i915_display_desc(int gen, bool monitors = true);
void i915_display_files(Vfs &vfs, Device &dev, const std::string &dbg);

} // namespace drm_model
