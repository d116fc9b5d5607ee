/*
 * Relocation of one object's memory: each entry names a target object and
 * a place in the object that must hold the target's GPU address plus a
 * signed delta (4 bytes before gen 8, 8 bytes from gen 8 on, canonical).
 * An entry whose presumed offset already is the target's address is
 * skipped, as the kernel does; the others are written and their new
 * presumed offsets reported for writing back to the caller.
 */
#pragma once

#include <drm_abi/i915.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace drm_model::i915 {

/* A relocation's target: its GPU address in the submission's address
 * space (canonical form), or false when the handle names nothing (ENOENT). */
using RelocTarget = std::function<bool(uint32_t target_handle, uint64_t &address)>;

struct RelocWriteback {
    size_t index;             /* of the entry */
    uint64_t presumed_offset; /* what the entry's presumed_offset becomes */
};

struct RelocResult {
    int err = 0;              /* 0, ENOENT, EINVAL */
    size_t failed = 0;        /* index of the entry that failed */
    size_t written = 0;       /* entries applied */
    std::vector<RelocWriteback> writeback;
};

/* The domains a relocation may name. */
inline constexpr uint32_t kGpuDomains = I915_GEM_DOMAIN_RENDER | I915_GEM_DOMAIN_SAMPLER | I915_GEM_DOMAIN_COMMAND |
                                        I915_GEM_DOMAIN_INSTRUCTION | I915_GEM_DOMAIN_VERTEX;

/* The checks of one entry, in the kernel's order: the target first
 * (ENOENT), then the domains (EINVAL: more than one write domain, or one
 * outside the GPU's), then the skip when the presumed offset is right, and
 * only then the place (EINVAL: not dword aligned, or no room left for the
 * address). */
int reloc_check_domains(const drm_i915_gem_relocation_entry &r);
int reloc_check_offset(int gen, const drm_i915_gem_relocation_entry &r, uint64_t object_size);

/* Applies the entries to the object's memory (obj, size bytes) in order;
 * stops at the first failing entry. The object must be idle. With
 * delta_unsigned (a model fault) the delta is not sign-extended. */
RelocResult relocate(int gen, uint8_t *obj, uint64_t size, const drm_i915_gem_relocation_entry *relocs, size_t n,
                     const RelocTarget &target, bool delta_unsigned = false);

} // namespace drm_model::i915
