/*
 * Places objects at GPU addresses, keeps them bound between submissions and copies data through
 * those addresses; a separate cache maps memory pools into the process. An address space records
 * free ranges as holes and used ones as bindings. A submission calls reserve, which raises a hold
 * count on the bindings it uses, and later release, which drops it and normally leaves the binding
 * idle in place for reuse. Idle bindings are evicted when room is short, held ones stay. The calls
 * that reserve, release, look up and copy share one mutex; the hole and bind helpers under them
 * take no lock.
 */
#include "i915/gpuvm.h"

#include "model.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace drm_model::i915 {

// Every pointer handed out by at() ends here, so whatever holds one must be done first.
PoolMap::~PoolMap()
{
    for (auto &[id, m] : maps_)
        munmap(m.base, m.size);
}

// Maps the whole pool on its first use and answers later calls from the cache. Null means no
// descriptor, an empty pool, a failed mmap or an offset past the end. Only the first byte is
// checked against the size, so the caller must bound the length it touches.
uint8_t *PoolMap::at(uint32_t pool, uint64_t offset)
{
    std::lock_guard<std::mutex> g(lock_);
    auto it = maps_.find(pool);
    if (it == maps_.end()) {
        int fd = mem_.pool_fd(pool);
        struct stat st;
        // A failure is not cached, so the next call for this pool tries again.
        if (fd < 0 || fstat(fd, &st) < 0 || st.st_size <= 0)
            return nullptr;
        // MAP_SHARED makes writes reach the pool's own memory, and MAP_NORESERVE avoids setting
        // swap aside for a large pool that is mostly untouched.
        void *p = mmap(nullptr, (size_t)st.st_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd, 0);
        if (p == MAP_FAILED)
            return nullptr;
        // The size is fixed at this moment: if the pool grows later, offsets beyond the first size
        // still give null.
        it = maps_.emplace(pool, Mapping{(uint8_t *)p, (uint64_t)st.st_size}).first;
    }
    return offset < it->second.size ? it->second.base + offset : nullptr;
}

// The address range an object occupies: the larger of size and padding, rounded up to whole pages.
// With 4 KiB pages, size 0x1801 and padding 0x1000 give 0x2000.
uint64_t placement_node(const Placement &p)
{
    uint64_t n = std::max(p.size, p.pad_to_size);
    return (n + kGpuPage - 1) & ~(kGpuPage - 1);
}

// Kinds below 2 give 0. Otherwise gen 8 and later get 48 bits of addresses, earlier ones 31 bits,
// which is 2 GiB.
uint64_t context_space_size(int gen, int ppgtt_kind)
{
    if (ppgtt_kind < 2)
        return 0;
    return gen >= 8 ? 1ull << 48 : 1ull << 31;
}

// An alignment of 0 or one below a page becomes a page, so the divisions by this value are never
// by zero.
uint64_t placement_alignment(const Placement &p) { return std::max<uint64_t>(p.alignment, kGpuPage); }

namespace {

bool power_of_two(uint64_t v) { return v && !(v & (v - 1)); }

/* The addresses an object may take: [lo, hi). */
void placement_range(const Placement &p, uint64_t space, uint64_t &lo, uint64_t &hi)
{
    // The bias keeps floating objects off the lowest addresses. A pinned object names its own
    // address and may use them.
    lo = p.pinned || p.no_bias ? 0 : kPlacementBias;
    hi = p.allow_48bit ? space : std::min(space, kZone4G);
    if (p.limit)
        hi = std::min(hi, p.limit);
}

} // namespace

// The space starts as one hole that covers all of it.
AddressSpace::AddressSpace(uint64_t size) : size_(size) { hole_add(0, size); }

// Holes are kept twice, by start and by {size, start}. Both must change together, or a search by
// size would return ranges that are no longer free.
void AddressSpace::size_index_erase(uint64_t start, uint64_t end) { holes_by_size_.erase({end - start, start}); }

// Joins the freed range with a hole that ends at its start and one that starts at its end, so no
// two holes ever touch. With [0, 0x1000) and [0x3000, 0x5000) free, adding [0x1000, 0x3000) leaves
// the single hole [0, 0x5000).
void AddressSpace::hole_add(uint64_t start, uint64_t end)
{
    auto next = holes_.lower_bound(start);
    if (next != holes_.begin()) {
        auto prev = std::prev(next);
        if (prev->second == start) {
            size_index_erase(prev->first, prev->second);
            start = prev->first;
            holes_.erase(prev);
        }
    }
    next = holes_.lower_bound(start);
    if (next != holes_.end() && next->first == end) {
        size_index_erase(next->first, next->second);
        end = next->second;
        holes_.erase(next);
    }
    holes_[start] = end;
    holes_by_size_.insert({end - start, start});
}

/* [start, end) lies inside one hole; cut it out. */
void AddressSpace::hole_take(uint64_t start, uint64_t end)
{
    // The hole with the greatest start not above the range is the one that contains it. Taking
    // [0x2000, 0x3000) out of [0, 0x8000) leaves [0, 0x2000) and [0x3000, 0x8000).
    auto it = std::prev(holes_.upper_bound(start));
    uint64_t hs = it->first, he = it->second;
    size_index_erase(hs, he);
    holes_.erase(it);
    if (hs < start) {
        holes_[hs] = start;
        holes_by_size_.insert({start - hs, hs});
    }
    if (end < he) {
        holes_[end] = he;
        holes_by_size_.insert({he - end, end});
    }
}

/* Whether the node fits in the hole [hs, he) at an address aligned and
 * inside [lo, hi); at is the lowest such address. */
static bool fits_hole(uint64_t hs, uint64_t he, uint64_t node, uint64_t align, uint64_t lo, uint64_t hi, uint64_t &at)
{
    hs = std::max(hs, lo);
    he = std::min(he, hi);
    if (hs >= he)
        return false;
    uint64_t a = (hs + align - 1) / align * align;
    // a >= hs rejects a round-up that wrapped past 64 bits, and comparing he - a with node avoids
    // an overflowing a + node.
    if (a >= hs && a < he && he - a >= node) {
        at = a;
        return true;
    }
    return false;
}

bool AddressSpace::find_hole(uint64_t node, uint64_t align, uint64_t lo, uint64_t hi, uint64_t &at, bool thorough) const
{
    /* Best fit: the smallest hole the node fits in, at its lowest aligned
     * address inside [lo, hi). A hole of node + align - 1 page or more
     * always has room at an aligned address (if [lo, hi) leaves it whole);
     * smaller ones only where their start happens to suit the alignment,
     * which, when the alignment is large and the small holes are many, is
     * rare: those are looked at up to a bound first, and all of them only
     * when no larger hole will do and the search is thorough (the last
     * pass of a submission, where a miss means ENOSPC rather than an
     * eviction). */
    auto fits = [&](std::set<std::pair<uint64_t, uint64_t>>::const_iterator it) {
        return fits_hole(it->second, it->second + it->first, node, align, lo, hi, at);
    };
    // Holes start on page boundaries, so at most align minus one page is lost to alignment. With 4
    // KiB pages, node 0x1000 and align 0x10000, this is 0x10000: a hole [0x1000, 0x11000) still
    // has room at 0x10000.
    const uint64_t sure = node + align - kGpuPage;
    auto it = holes_by_size_.lower_bound({node, 0});
    auto large = holes_by_size_.lower_bound({sure, 0});
    size_t looked = 0;
    for (; it != large && looked < 256; ++it, ++looked)
        if (fits(it))
            return true;
    for (auto l = large; l != holes_by_size_.end(); ++l)
        if (fits(l))
            return true;
    // it still stands where the bounded first loop stopped, so no small hole is tried twice.
    for (; thorough && it != large; ++it)
        if (fits(it))
            return true;
    return false;
}

// Tests just the hole that contains addr. After an eviction this is enough, as only the hole
// around the freed range has changed.
bool AddressSpace::hole_fits(uint64_t addr, uint64_t node, uint64_t align, uint64_t lo, uint64_t hi, uint64_t &at) const
{
    auto it = holes_.upper_bound(addr);
    if (it == holes_.begin())
        return false;
    --it;
    return addr < it->second && fits_hole(it->first, it->second, node, align, lo, hi, at);
}

// Since touching holes are merged, a free range lies within a single hole, and one comparison
// settles it.
bool AddressSpace::range_free(uint64_t start, uint64_t end) const
{
    auto it = holes_.upper_bound(start);
    if (it == holes_.begin())
        return false;
    --it;
    return it->first <= start && end <= it->second;
}

// The range must be free, as hole_take relies on it. The caller sets the hold count, which starts
// at 0. Returned pointers survive other inserts and erases because map nodes do not move.
Binding *AddressSpace::bind(const Placement &p, uint64_t start, uint64_t node)
{
    hole_take(start, start + node);
    Binding &b = by_addr_[start];
    b.object = p.object;
    b.host = p.host;
    b.start = start;
    b.node = node;
    // node is the range taken from the space, size the part backed by host memory. Translation
    // uses size, so addresses in the padding find no memory.
    b.size = p.size;
    b.active = 0;
    b.dead = false;
    b.last_use = ++clock_;
    by_obj_[p.object] = start;
    stats_.binds++;
    return &b;
}

void AddressSpace::unbind(std::map<uint64_t, Binding>::iterator it)
{
    auto o = by_obj_.find(it->second.object);
    // An object unbound while held may have been bound again elsewhere. Its entry then points at
    // the newer binding and must survive the end of the old one.
    if (o != by_obj_.end() && o->second == it->first)
        by_obj_.erase(o);
    hole_add(it->first, it->first + it->second.node);
    by_addr_.erase(it);
}

// Checks one placement without regard to what is bound. Floating objects need only an alignment
// that is zero or a power of two; the rest concerns the address a pinned one asks for.
int AddressSpace::validate(const Placement &p) const
{
    if (p.alignment && !power_of_two(p.alignment))
        return EINVAL;
    if (!p.pinned)
        return 0;
    uint64_t lo, hi;
    placement_range(p, size_, lo, hi);
    uint64_t off = p.offset;
    if (off & (kGpuPage - 1))
        return EINVAL;
    // Above 4 GiB of space the offset must come in canonical form; the range checks then use the
    // plain address.
    if (size_ > (1ull << 32) && canonical_address(off) != off)
        return EINVAL;
    off = decanonical_address(off);
    uint64_t node = placement_node(p);
    // off > hi is tested first so that hi - off cannot wrap.
    if (off % placement_alignment(p) || off > hi || node > hi - off)
        return EINVAL;
    return 0;
}

// Binds and holds all placements or holds none. On success bound[i] belongs to p[i] and stays
// valid until release. The early EINVAL and ENOSPC returns leave bound as passed, and later
// failures leave it filled with nulls. A failure may still have moved or evicted idle bindings.
int AddressSpace::reserve(const std::vector<Placement> &p, std::vector<Binding *> &bound)
{
    std::lock_guard<std::mutex> g(lock_);
    size_t n = p.size();
    uint64_t total = 0;
    for (const Placement &pl : p) {
        if (int err = validate(pl))
            return err;
        uint64_t lo, hi;
        placement_range(pl, size_, lo, hi);
        uint64_t node = placement_node(pl);
        if (node > hi - lo)
            return ENOSPC;
        total += node;
    }
    // Even an empty space could not hold them all, so nothing is evicted in vain.
    if (total > size_)
        return ENOSPC;
    /* Two pinned objects of one submission may not overlap. */
    std::vector<std::pair<uint64_t, uint64_t>> fixed;
    for (const Placement &pl : p)
        if (pl.pinned)
            fixed.push_back({decanonical_address(pl.offset), decanonical_address(pl.offset) + placement_node(pl)});
    std::sort(fixed.begin(), fixed.end());
    // Once sorted by start, an overlap shows between neighbours: [0x1000, 0x3000) followed by
    // [0x2000, 0x4000) fails because 0x2000 < 0x3000.
    for (size_t i = 1; i < fixed.size(); i++)
        if (fixed[i].first < fixed[i - 1].second)
            return EINVAL;

    bound.assign(n, nullptr);
    // Marks the bindings this call holds, so the eviction scan can tell them from those held by
    // other submissions.
    const uint64_t claim = ++reserves_;
    // Gives back this call's holds only. The bindings stay in place and become idle if nobody else
    // holds them.
    auto drop_all = [&] {
        for (Binding *&b : bound)
            if (b) {
                b->active--;
                b = nullptr;
            }
    };
    // A binding larger than now needed is still good, but a pinned object must sit at exactly its
    // address.
    auto well_placed = [&](const Binding &b, const Placement &pl) {
        uint64_t lo, hi;
        placement_range(pl, size_, lo, hi);
        if (b.node < placement_node(pl) || b.start % placement_alignment(pl) || b.start < lo || b.start + b.node > hi)
            return false;
        return !pl.pinned || b.start == decanonical_address(pl.offset);
    };
    bool busy = false;

    for (int pass = 0; pass < 2; pass++) {
        /* Objects already where they may stay keep their place (first
         * pass); misplaced ones move if nothing else holds them. */
        for (size_t i = 0; i < n; i++) {
            auto o = by_obj_.find(p[i].object);
            if (o == by_obj_.end())
                continue;
            auto it = by_addr_.find(o->second);
            Binding &b = it->second;
            /* (After a failed pass only what others hold stays.) */
            if (well_placed(b, p[i]) && (pass == 0 || b.active)) {
                b.active++;
                b.last_use = ++clock_;
                b.claim = claim;
                bound[i] = &b;
            } else if (b.active == 0) {
                // The object loses its old place here and is bound anew further down in this pass.
                unbind(it);
            } else {
                drop_all();
                return EBUSY;
            }
        }
        bool failed = false;
        std::vector<std::pair<uint64_t, uint64_t>> lru; /* last use, start */
        size_t lru_next = 0;
        bool lru_made = false;
        /* Pinned objects first, then the others, largest first after a
         * failed first pass. */
        std::vector<size_t> order;
        // Pinned objects have one possible address, so they go before floating ones could settle
        // on it.
        for (size_t i = 0; i < n; i++)
            if (!bound[i] && p[i].pinned)
                order.push_back(i);
        size_t npinned = order.size();
        for (size_t i = 0; i < n; i++)
            if (!bound[i] && !p[i].pinned)
                order.push_back(i);
        // The sort begins after the pinned entries to keep them in front. Placing large nodes
        // first stops small ones from splitting the holes they need.
        if (pass == 1)
            std::stable_sort(order.begin() + npinned, order.end(),
                             [&](size_t a, size_t b) { return placement_node(p[a]) > placement_node(p[b]); });
        // order can grow inside the loop, when a pinned object pushes out one of ours, so its size
        // is read again each time.
        for (size_t k = 0; k < order.size(); k++) {
            size_t i = order[k];
            const Placement &pl = p[i];
            uint64_t node = placement_node(pl);
            uint64_t at = 0;
            if (pl.pinned) {
                at = decanonical_address(pl.offset);
                /* Whatever lies in the way goes, if it may. */
                auto it = by_addr_.lower_bound(at);
                // A binding that starts below the address may reach into it: one at 0x1000 with
                // node 0x3000 covers 0x2000, though lower_bound(0x2000) skips it.
                if (it != by_addr_.begin() && std::prev(it)->second.start + std::prev(it)->second.node > at)
                    --it;
                while (it != by_addr_.end() && it->first < at + node) {
                    if (it->second.active) {
                        /* Ours (not pinned, placed above) can move. */
                        bool ours = false;
                        // Ours can move only while it floats and this call has the sole hold. It
                        // is queued again and gets a new address later in this pass.
                        for (size_t j = 0; j < n; j++)
                            if (bound[j] == &it->second && !p[j].pinned && it->second.active == 1) {
                                bound[j] = nullptr;
                                it->second.active = 0;
                                order.push_back(j);
                                ours = true;
                            }
                        if (!ours) {
                            drop_all();
                            return EBUSY;
                        }
                    }
                    // Taken before unbind, which erases the current entry.
                    auto next = std::next(it);
                    stats_.evictions++;
                    unbind(it);
                    it = next;
                }
            } else {
                uint64_t lo, hi;
                placement_range(pl, size_, lo, hi);
                uint64_t align = placement_alignment(pl);
                // With no_eviction set, a floating object without a fitting hole fails here
                // instead of pushing idle bindings out.
                if (!find_hole(node, align, lo, hi, at, pass == 1) && no_eviction) {
                    drop_all();
                    return ENOSPC;
                }
                if (!find_hole(node, align, lo, hi, at, pass == 1)) {
                    /* Evict idle bindings, least recently used first, until
                     * the hole an eviction leaves takes the node. The list
                     * is made once a pass and used up across its objects. */
                    if (!lru_made) {
                        for (auto &[start, b] : by_addr_) {
                            if (b.active == 0)
                                lru.push_back({b.last_use, start});
                            else if (b.claim != claim)
                                busy = true;
                        }
                        std::sort(lru.begin(), lru.end());
                        lru_made = true;
                    }
                    bool found = false;
                    while (!found && lru_next < lru.size()) {
                        auto [use, start] = lru[lru_next++];
                        auto it = by_addr_.find(start);
                        // The list may be stale: the binding may have been evicted for a pinned
                        // object, or its address taken by a newer binding. The differing last_use
                        // gives the latter away.
                        if (it == by_addr_.end() || it->second.active || it->second.last_use != use)
                            continue;
                        stats_.evictions++;
                        unbind(it);
                        found = hole_fits(start, node, align, lo, hi, at);
                    }
                    if (!found) {
                        failed = true;
                        break;
                    }
                }
            }
            Binding *b = bind(pl, at, node);
            b->active = 1;
            b->claim = claim;
            bound[i] = b;
        }
        if (!failed)
            return 0;
        /* Too fragmented: let go of our own idle places and start again. */
        for (size_t i = 0; i < n; i++)
            if (bound[i] && !p[i].pinned && bound[i]->active == 1) {
                // Floating places held by this call alone become idle here; drop_all then gives
                // back the remaining holds.
                bound[i]->active = 0;
                bound[i] = nullptr;
            }
        drop_all();
        // Clears every idle binding so the second pass starts with the largest holes possible. It
        // runs after a failed second pass too.
        for (auto it = by_addr_.begin(); it != by_addr_.end();) {
            auto next = std::next(it);
            if (it->second.active == 0) {
                stats_.evictions++;
                unbind(it);
            }
            it = next;
        }
    }
    // EBUSY says that a scan met bindings held by others; ENOSPC that none were seen in the way.
    return busy ? EBUSY : ENOSPC;
}

// Gives back one hold per pointer and skips nulls. The vector is not cleared, so the same one must
// not be released twice: a dead binding is erased with its last hold and its pointer then dangles.
void AddressSpace::release(const std::vector<Binding *> &bound)
{
    std::lock_guard<std::mutex> g(lock_);
    for (Binding *b : bound) {
        if (!b || b->active == 0)
            continue;
        b->active--;
        if (b->active == 0 && b->dead)
            unbind(by_addr_.find(b->start));
    }
}

// On a miss start is left untouched. An object unbound while held is a miss, although its old
// range still translates.
bool AddressSpace::lookup(uint64_t object, uint64_t &start)
{
    std::lock_guard<std::mutex> g(lock_);
    auto o = by_obj_.find(object);
    if (o == by_obj_.end())
        return false;
    start = o->second;
    return true;
}

void AddressSpace::unbind_object(uint64_t object)
{
    std::lock_guard<std::mutex> g(lock_);
    auto o = by_obj_.find(object);
    if (o == by_obj_.end())
        return;
    auto it = by_addr_.find(o->second);
    if (it->second.active) {
        // A submission still uses the range, so it stays mapped until release drops the last hold.
        // Erasing the object's entry now lets a later reserve bind it afresh.
        it->second.dead = true;
        by_obj_.erase(o);
    } else {
        unbind(it);
    }
}

// Returns how many bindings went. Held ones stay, including those marked dead.
size_t AddressSpace::evict_idle()
{
    std::lock_guard<std::mutex> g(lock_);
    size_t count = 0;
    for (auto it = by_addr_.begin(); it != by_addr_.end();) {
        auto next = std::next(it);
        if (it->second.active == 0) {
            unbind(it);
            count++;
        }
        it = next;
    }
    stats_.evictions += count;
    return count;
}

// The caller holds the lock. A hit gives the host pointer and the bytes left in the object: at
// 0x11800 in a binding at 0x10000 of size 0x2000, offset is 0x1800 and avail 0x800.
Translation AddressSpace::translate_locked(uint64_t addr)
{
    Translation t;
    addr = decanonical_address(addr);
    auto it = by_addr_.upper_bound(addr);
    uint64_t next_start = it == by_addr_.end() ? UINT64_MAX : it->first;
    if (it != by_addr_.begin()) {
        const Binding &b = std::prev(it)->second;
        if (addr < b.start + b.size) {
            t.host = b.host + (addr - b.start);
            t.object = b.object;
            t.offset = addr - b.start;
            t.avail = b.start + b.size - addr;
            return t;
        }
    }
    // A miss extends to the end of the page or the next binding, whichever is nearer. With 4 KiB
    // pages and nothing bound nearby, 0x1234 gives 0xdcc bytes. It is at least 1, so the copy
    // loops advance.
    uint64_t page_end = (addr | (kGpuPage - 1)) + 1;
    t.avail = std::min(page_end, next_start) - addr;
    return t;
}

Translation AddressSpace::translate(uint64_t addr)
{
    std::lock_guard<std::mutex> g(lock_);
    Translation t = translate_locked(addr);
    if (!t.host)
        stats_.scratch_reads++;
    return t;
}

// Copies piece by piece, as a range may cross several bindings and gaps. The lock is held
// throughout so no binding goes away midway. Gaps read as zeros, and scratch_reads counts pieces,
// not bytes.
void AddressSpace::read(uint64_t addr, void *buf, uint64_t len)
{
    std::lock_guard<std::mutex> g(lock_);
    uint8_t *out = (uint8_t *)buf;
    while (len) {
        Translation t = translate_locked(addr);
        uint64_t n = std::min(len, t.avail);
        if (t.host)
            memcpy(out, t.host, n);
        else {
            memset(out, 0, n);
            stats_.scratch_reads++;
        }
        out += n;
        addr += n;
        len -= n;
    }
}

// Bytes that fall outside every binding are dropped and counted, and the write goes on after them.
void AddressSpace::write(uint64_t addr, const void *buf, uint64_t len)
{
    std::lock_guard<std::mutex> g(lock_);
    const uint8_t *in = (const uint8_t *)buf;
    while (len) {
        Translation t = translate_locked(addr);
        uint64_t n = std::min(len, t.avail);
        if (t.host)
            memcpy(t.host, in, n);
        else
            stats_.scratch_writes++;
        in += n;
        addr += n;
        len -= n;
    }
}

VmStats AddressSpace::stats()
{
    std::lock_guard<std::mutex> g(lock_);
    return stats_;
}

// Includes idle bindings and dead ones that are still held.
size_t AddressSpace::bindings()
{
    std::lock_guard<std::mutex> g(lock_);
    return by_addr_.size();
}

} // namespace drm_model::i915
