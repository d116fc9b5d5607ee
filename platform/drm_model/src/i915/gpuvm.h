/*
 * GPU address spaces of the i915 model: the device's global GTT and the
 * per-context PPGTT. A space is a range allocator over GPU addresses whose
 * bindings map an object's pages (its memory in the server) at an address;
 * the engines translate the addresses their commands name through it.
 *
 * Placement follows the kernel's execbuffer: alignment (0 and anything
 * below a page is a page; non-powers of two are refused), a bias that
 * keeps unpinned objects above 256 KiB, fixed offsets for pinned objects,
 * a 4 GiB zone for objects without the 48-bit flag, and eviction of idle
 * bindings that the submission does not name. A binding is "active" while
 * a submission that placed it has not retired: active bindings are never
 * evicted or moved.
 *
 * Thread safety: every member takes the space's own lock; the engines
 * translate while submissions place.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

namespace drm_model {
class Memory;
}

namespace drm_model::i915 {

inline constexpr uint64_t kGpuPage = 4096;
inline constexpr uint64_t kPlacementBias = 256 * 1024;
/* Without the 48-bit flag an object stays below 4 GiB, last page excluded. */
inline constexpr uint64_t kZone4G = (1ull << 32) - kGpuPage;

/* The canonical form of a 48-bit address (bit 47 extended), as the kernel
 * reports and relocates offsets. */
inline uint64_t canonical_address(uint64_t a) { return (uint64_t)((int64_t)(a << 16) >> 16); }
inline uint64_t decanonical_address(uint64_t a) { return a & ((1ull << 48) - 1); }

/* Object memory as the server sees it: each pool mapped once, shared, so
 * that CPU writes through clients' mappings are seen at once. */
class PoolMap {
public:
    explicit PoolMap(Memory &mem) : mem_(mem) {}
    ~PoolMap();
    /* The server's address of [offset, ...) of a pool; nullptr if the pool
     * cannot be mapped. Call with the model's lock held (the pool table). */
    uint8_t *at(uint32_t pool, uint64_t offset);

private:
    struct Mapping {
        uint8_t *base;
        uint64_t size;
    };
    Memory &mem_;
    std::mutex lock_;
    std::unordered_map<uint32_t, Mapping> maps_;
};

/* One object to place for a submission. */
struct Placement {
    uint64_t object = 0;     /* the object's identity (Object::id) */
    uint8_t *host = nullptr; /* its pages in the server */
    uint64_t size = 0;       /* bytes; the node is rounded up to pages */
    uint64_t alignment = 0;  /* bytes; 0 for none */
    uint64_t pad_to_size = 0; /* EXEC_OBJECT_PAD_TO_SIZE */
    uint64_t offset = 0;     /* with pinned: the fixed address */
    bool pinned = false;     /* EXEC_OBJECT_PINNED */
    bool allow_48bit = false; /* EXEC_OBJECT_SUPPORTS_48B_ADDRESS */
    bool no_bias = false;    /* may lie below kPlacementBias anyway */
    uint64_t limit = 0;      /* must end at or below this address (the
                                mappable aperture); 0 for none */
};

struct Binding {
    uint64_t object = 0;
    uint8_t *host = nullptr;
    uint64_t start = 0;  /* GPU address */
    uint64_t node = 0;   /* bytes of address space it takes (pages) */
    uint64_t size = 0;   /* bytes of the object behind it */
    uint32_t active = 0; /* submissions holding it */
    bool dead = false;   /* the object is gone; drop once inactive */
    uint64_t last_use = 0;
    uint64_t claim = 0;  /* the reserve() call that last took it */
};

/* What a GPU address reaches. */
struct Translation {
    uint8_t *host = nullptr; /* nullptr: the scratch page */
    uint64_t object = 0;
    uint64_t offset = 0; /* within the object */
    uint64_t avail = 0;  /* bytes from here to the end of the binding (or
                            of the scratch page) */
};

struct VmStats {
    uint64_t binds = 0, evictions = 0, scratch_reads = 0, scratch_writes = 0;
};

class AddressSpace {
public:
    /* [0, size) of GPU addresses. */
    explicit AddressSpace(uint64_t size);
    uint64_t size() const { return size_; }
    /* A model fault: a submission that would have to evict to fit gets
     * ENOSPC. */
    bool no_eviction = false;

    /* Checks a placement as execbuffer does before it places anything:
     * 0 or EINVAL (a non-power-of-two alignment, a pinned offset that is
     * not page aligned, not canonical, out of the space, above 4 GiB
     * without the 48-bit flag, or not a multiple of the alignment). */
    int validate(const Placement &p) const;

    /* Places every object of one submission. On success bound[i] is the
     * binding of p[i], each made active (release them when the submission
     * retires, or at once if it is not submitted). Errors: EINVAL (above,
     * or two pinned objects of the submission overlap), ENOSPC (it cannot
     * fit even with every idle binding evicted), EBUSY (it could fit once
     * active bindings it collides with retire: wait and call again). */
    int reserve(const std::vector<Placement> &p, std::vector<Binding *> &bound);
    /* Ends a submission's hold on its bindings. */
    void release(const std::vector<Binding *> &bound);

    /* The object's binding address, if bound. */
    bool lookup(uint64_t object, uint64_t &start);
    /* The object goes: its bindings go now, or when they turn idle. */
    void unbind_object(uint64_t object);
    /* Evicts every idle binding (between submissions); returns how many. */
    size_t evict_idle();

    /* GPU address -> object and offset. */
    Translation translate(uint64_t addr);
    /* Copies between GPU addresses and a buffer, across bindings; unbound
     * ranges read as zeros and swallow writes (the scratch page). */
    void read(uint64_t addr, void *buf, uint64_t len);
    void write(uint64_t addr, const void *buf, uint64_t len);

    VmStats stats();
    size_t bindings();

private:
    uint64_t size_;
    std::mutex lock_;
    std::map<uint64_t, Binding> by_addr_;           /* start -> binding */
    std::unordered_map<uint64_t, uint64_t> by_obj_; /* object -> start */
    std::map<uint64_t, uint64_t> holes_;            /* start -> end */
    std::set<std::pair<uint64_t, uint64_t>> holes_by_size_; /* (size, start) */
    uint64_t clock_ = 0;
    uint64_t reserves_ = 0;
    VmStats stats_;

    void size_index_erase(uint64_t start, uint64_t end);
    void hole_add(uint64_t start, uint64_t end);
    void hole_take(uint64_t start, uint64_t end);
    bool find_hole(uint64_t node, uint64_t align, uint64_t lo, uint64_t hi, uint64_t &at, bool thorough) const;
    /* find_hole in the one hole that holds addr. */
    bool hole_fits(uint64_t addr, uint64_t node, uint64_t align, uint64_t lo, uint64_t hi, uint64_t &at) const;
    bool range_free(uint64_t start, uint64_t end) const;
    Binding *bind(const Placement &p, uint64_t start, uint64_t node);
    void unbind(std::map<uint64_t, Binding>::iterator it);
    Translation translate_locked(uint64_t addr);
};

/* The size of a context's own address space for the machine's PPGTT
 * kind: 0 (none) and 1 (aliasing) have none, the context uses the global
 * GTT; full PPGTT (2, 3) is 48 bits from gen 8, 2 GiB before. */
uint64_t context_space_size(int gen, int ppgtt_kind);

/* The node an object needs: its size (or pad) in whole pages. */
uint64_t placement_node(const Placement &p);
/* The alignment the allocator uses: at least a page. */
uint64_t placement_alignment(const Placement &p);

} // namespace drm_model::i915
