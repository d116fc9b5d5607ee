/*
 * The i915 register-read ioctl: registers on the kernel's whitelist only
 * (5.4: the render engine's timestamp, generations 4 to 11, 8 bytes), read
 * as the hardware answers. The timestamp is the engines' own counter
 * (engine_timestamp(), 80 ns ticks), plus a bias a machine may set so that
 * its low dword wraps soon after the device's first read.
 */
#include "i915.h"

#include "i915/parser.h"

#include <drm_abi/i915.h>

#include <cerrno>

namespace drm_model {

namespace {

struct WhitelistEntry {
    uint32_t offset; /* the low dword */
    int gen_min, gen_max;
    uint32_t size;   /* bytes: a power of two, up to 8 */
};

constexpr uint32_t kRenderTimestamp = 0x2000 + i915::kRegTimestamp; /* RING_TIMESTAMP(RENDER_RING_BASE) */
constexpr WhitelistEntry kWhitelist[] = {
    {kRenderTimestamp, 4, 11, 8},
};

/* The render timestamp as the device counts it. */
uint64_t render_timestamp(Model &m, Device &dev)
{
    const I915Desc &d = i915_desc(dev);
    I915Device &id = i915_device(dev);
    const uint64_t now = i915::engine_timestamp();
    if (!id.timestamp_started) {
        id.timestamp_started = true;
        /* The low dword reaches its wrap this many ticks from now. */
        if (d.timestamp_wrap_ms)
            id.timestamp_bias = (1ull << 32) - d.timestamp_wrap_ms * 12500 - now;
        id.timestamp_first = now + id.timestamp_bias;
    }
    if (m.faults().timestamp_frozen)
        return id.timestamp_first;
    if (m.faults().timestamp_runs_backwards)
        return id.timestamp_first - (now + id.timestamp_bias - id.timestamp_first);
    return now + id.timestamp_bias;
}

int reg_read(Request &r)
{
    auto &a = r.args<drm_i915_reg_read>();
    const I915Desc &d = i915_desc(*r.file.dev);
    const WhitelistEntry *entry = nullptr;
    for (const WhitelistEntry &e : kWhitelist)
        if (d.gen >= e.gen_min && d.gen <= e.gen_max && e.offset == (a.offset & -(uint64_t)e.size))
            entry = &e;
    if (!entry) {
        if (!r.model.faults().reg_read_accepts_any)
            return EINVAL;
        a.val = 0;
        return 0;
    }
    const uint64_t flags = a.offset & (entry->size - 1);
    const uint64_t ts = render_timestamp(r.model, *r.file.dev);
    if (entry->size == 8 && flags == I915_REG_READ_8B_WA && d.reg_read_wide) {
        /* Two dword reads: the whole counter. */
        a.val = ts;
    } else if (entry->size == 8 && flags == 0) {
        /* The one 8-byte read lands the low dword in the upper half (the
         * hardware's quirk, why callers shift such values right by 32);
         * the lower half reads 0. */
        a.val = (uint64_t)(uint32_t)ts << 32;
    } else {
        return EINVAL;
    }
    return 0;
}

} // namespace

void register_i915_registers(Model &m)
{
    m.add_request(Driver::i915, DRM_IOCTL_I915_REG_READ, REQ_RENDER, reg_read);
}

} // namespace drm_model
