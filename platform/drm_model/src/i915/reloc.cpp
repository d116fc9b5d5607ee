/*
 * Patches target addresses into an object's memory, entry by entry: relocate() resolves the
 * target, checks the domains, skips an entry whose presumed offset already matches, and checks the
 * place just before writing. Entries applied before a failing one stay written and stay in the
 * result's writeback list.
 */
#include "i915/reloc.h"

#include "i915/gpuvm.h"

#include <cerrno>
#include <cstring>

namespace drm_model::i915 {

int reloc_check_domains(const drm_i915_gem_relocation_entry &r)
{
    // Clearing the lowest set bit leaves something once two domains are named; zero passes.
    if (r.write_domain & (r.write_domain - 1))
        return EINVAL;
    if ((r.write_domain | r.read_domains) & ~kGpuDomains)
        return EINVAL;
    return 0;
}

int reloc_check_offset(int gen, const drm_i915_gem_relocation_entry &r, uint64_t object_size)
{
    uint64_t width = gen >= 8 ? 8 : 4;
    // Size first: object_size - width would wrap for a smaller object.
    if (object_size < width || r.offset > object_size - width)
        return EINVAL;
    if (r.offset & 3)
        return EINVAL;
    return 0;
}

RelocResult relocate(int gen, uint8_t *obj, uint64_t size, const drm_i915_gem_relocation_entry *relocs, size_t n,
                     const RelocTarget &target, bool delta_unsigned)
{
    RelocResult res;
    for (size_t i = 0; i < n; i++) {
        const drm_i915_gem_relocation_entry &r = relocs[i];
        uint64_t address;
        if (!target(r.target_handle, address)) {
            res.err = ENOENT;
            res.failed = i;
            return res;
        }
        int err = reloc_check_domains(r);
        address = canonical_address(address);
        if (!err && address == r.presumed_offset)
            continue;
        if (!err)
            err = reloc_check_offset(gen, r, size);
        if (err) {
            res.err = err;
            res.failed = i;
            return res;
        }
        // Sign-extended, a delta of 0xfffffffc at address 0x10000 gives 0xfffc.
        uint64_t delta = delta_unsigned ? (uint64_t)r.delta : (uint64_t)(int64_t)(int32_t)r.delta;
        uint64_t value = canonical_address(address + delta);
        if (gen >= 8) {
            memcpy(obj + r.offset, &value, 8);
        } else {
            uint32_t v = (uint32_t)value;
            memcpy(obj + r.offset, &v, 4);
        }
        res.written++;
        res.writeback.push_back({i, address});
    }
    return res;
}

} // namespace drm_model::i915
