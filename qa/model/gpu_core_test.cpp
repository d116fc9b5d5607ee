// Units of the model's execution core: address spaces, relocations, the
// command streamer and the engines.
#include "i915/engines.h"
#include "i915/gpuvm.h"
#include "i915/parser.h"
#include "i915/reloc.h"
#include "model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <cstring>
#include <thread>

using namespace drm_model;
using namespace drm_model::i915;
using namespace std::chrono_literals;

namespace {

// 64-bit constants, so that products such as 4 * GiB do not overflow an int.
constexpr uint64_t KiB = 1024, MiB = 1024 * 1024, GiB = 1024 * MiB;

// Describes an object the address space may put where it likes; fields not set here keep the
// defaults of Placement. The obj number is the key that lookup() and unbind_object() use later.
Placement place(uint64_t obj, uint64_t size, uint64_t align = 0)
{
    Placement p;
    p.object = obj;
    p.size = size;
    p.alignment = align;
    return p;
}

// Asks for exactly this offset. Without wide, an address above 4 GiB is refused.
Placement pinned(uint64_t obj, uint64_t size, uint64_t offset, bool wide = false)
{
    Placement p = place(obj, size);
    p.pinned = true;
    p.offset = offset;
    p.allow_48bit = wide;
    return p;
}

Placement limited(uint64_t obj, uint64_t size, uint64_t limit)
{
    Placement p = place(obj, size);
    p.limit = limit;
    return p;
}

// An unbound object fails the test but does not stop it; the caller then gets ~0, which cannot
// pass for a real address in the checks that follow.
uint64_t start_of(AddressSpace &vm, uint64_t obj)
{
    uint64_t s = ~0ull;
    EXPECT_TRUE(vm.lookup(obj, s)) << "object " << obj;
    return s;
}

/* Object memory as the model has it: pool ranges mapped by the server. */
struct Objects {
    // mem must stay declared before maps, which is built from it.
    Memory mem;
    PoolMap maps{mem};
    uint8_t *make(uint64_t size)
    {
        // An object is a range inside a pool, so the CPU pointer comes from mapping the pool at
        // that offset.
        uint32_t pool;
        uint64_t off;
        EXPECT_TRUE(mem.alloc(size, pool, off));
        uint8_t *p = maps.at(pool, off);
        EXPECT_NE(p, nullptr);
        return p;
    }
};

// i counts dwords, not bytes; memcpy avoids an aliasing cast.
uint32_t dword(const uint8_t *p, uint64_t i)
{
    uint32_t v;
    memcpy(&v, p + 4 * i, 4);
    return v;
}

} // namespace

TEST(GpuVm, PlacementsHonourAlignmentBiasAndZone)
{
    // One space serves all rows, and each row has its own object number, so no row inherits an
    // earlier object's address.
    AddressSpace vm(1ull << 48);
    // For rows that expect an error, multiple, at_least and below are fillers, as the loop goes on
    // before it reads them. The canonical address 0xffff800000000000 is checked as 1 << 47, its
    // low 48 bits. The 1 MiB object under a 1 MiB limit finds no room because placement starts
    // above the bias.
    struct Case {
        const char *what;
        Placement p;
        int err;
        uint64_t multiple; /* of the address chosen */
        uint64_t at_least, below;
    } cases[] = {
        {"no alignment: a page, above the bias", place(1, 4096), 0, 4096, kPlacementBias, kZone4G},
        {"64 KiB", place(2, 4096, 64 * KiB), 0, 64 * KiB, kPlacementBias, kZone4G},
        {"1 GiB", place(3, 8192, GiB), 0, GiB, GiB, kZone4G},
        {"below a page rounds up", place(4, 100, 16), 0, 4096, kPlacementBias, kZone4G},
        {"non-power-of-two refused", place(5, 4096, 0x3000), EINVAL, 1, 0, 0},
        {"pinned at 0 ignores the bias", pinned(6, 4096, 0), 0, 1, 0, 4096},
        {"pinned unaligned", pinned(7, 4096, 0x1800), EINVAL, 1, 0, 0},
        {"pinned above 4 GiB needs the 48-bit flag", pinned(8, 4096, 8 * GiB), EINVAL, 1, 0, 0},
        {"pinned above 4 GiB with it", pinned(9, 4096, 8 * GiB, true), 0, 1, 8 * GiB, 8 * GiB + 1},
        {"pinned canonical high half", pinned(10, 4096, 0xffff800000000000ull, true), 0, 1, 1ull << 47,
         (1ull << 47) + 1},
        {"pinned not canonical", pinned(11, 4096, 0x0000800000000000ull, true), EINVAL, 1, 0, 0},
        {"the 4 GiB zone's last page is out", pinned(12, 4096, kZone4G), EINVAL, 1, 0, 0},
        {"larger than the 4 GiB zone", place(13, 4 * GiB), ENOSPC, 1, 0, 0},
        {"inside a limit (the mappable aperture)", limited(15, 64 * KiB, MiB), 0, 4096, kPlacementBias, MiB},
        {"larger than its limit", limited(16, MiB, MiB), ENOSPC, 1, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Binding *> b;
        ASSERT_EQ(vm.reserve({c.p}, b), c.err);
        if (c.err)
            continue;
        uint64_t s = start_of(vm, c.p.object);
        EXPECT_EQ(s % c.multiple, 0u);
        EXPECT_GE(s, c.at_least);
        EXPECT_LT(s, c.below);
        // Leaves the binding in place but idle, so a later row that needs its range can evict it.
        vm.release(b);
    }
    // The same 4 GiB size was refused above with ENOSPC; allow_48bit is the one difference.
    Placement wide = place(14, 4 * GiB);
    wide.allow_48bit = true;
    std::vector<Binding *> b;
    EXPECT_EQ(vm.reserve({wide}, b), 0) << "the 48-bit flag lifts the zone";
    // Gen 9 gets a 48-bit space and gen 7 one of 2 GiB. The size 0 tells the caller that the
    // context has no space of its own.
    EXPECT_EQ(context_space_size(9, 2), 1ull << 48);
    EXPECT_EQ(context_space_size(7, 2), 2 * GiB);
    EXPECT_EQ(context_space_size(7, 1), 0u) << "aliasing: the global GTT";
}

TEST(GpuVm, ObjectsStayPutAndMoveWhenMisplaced)
{
    // release() ends a submission's hold but keeps the address, which is what lets an object be
    // found at the same place by its next submission.
    AddressSpace vm(GiB);
    std::vector<Binding *> b;
    ASSERT_EQ(vm.reserve({place(1, 4096), place(2, 4096)}, b), 0);
    uint64_t a1 = start_of(vm, 1), a2 = start_of(vm, 2);
    EXPECT_NE(a1, a2);
    vm.release(b);
    // The objects are listed in the reverse order, so equal addresses show that they were
    // remembered and not merely handed out again in sequence.
    ASSERT_EQ(vm.reserve({place(2, 4096), place(1, 4096)}, b), 0);
    EXPECT_EQ(start_of(vm, 1), a1);
    EXPECT_EQ(start_of(vm, 2), a2);
    vm.release(b);
    /* A larger alignment moves it; a pinned offset too. */
    ASSERT_EQ(vm.reserve({place(1, 4096, 16 * MiB)}, b), 0);
    EXPECT_EQ(start_of(vm, 1) % (16 * MiB), 0u);
    vm.release(b);
    ASSERT_EQ(vm.reserve({pinned(2, 4096, 0x10000)}, b), 0);
    EXPECT_EQ(start_of(vm, 2), 0x10000u);
    /* Two pinned objects of one submission may not overlap. */
    vm.release(b);
    // The first covers 0x20000 to 0x22000 and the second starts at 0x21000. This is EINVAL and not
    // EBUSY, because waiting could never make the two fit.
    EXPECT_EQ(vm.reserve({pinned(3, 8192, 0x20000), pinned(4, 4096, 0x21000)}, b), EINVAL);
}

TEST(GpuVm, EvictsIdleBindingsButNotActiveOnes)
{
    /* Room for 1 MiB above the bias. */
    AddressSpace vm(kPlacementBias + MiB);
    // Two lists stand for two submissions; a binding is held for as long as one of them has not
    // been released.
    std::vector<Binding *> a, c;
    ASSERT_EQ(vm.reserve({place(1, 512 * KiB)}, a), 0);
    /* While the first submission holds it, the second cannot fit. */
    EXPECT_EQ(vm.reserve({place(2, 768 * KiB)}, c), EBUSY);
    // 512 KiB + 768 KiB exceed the 1 MiB of room. The refused attempt must leave the held object
    // bound, which this lookup confirms.
    uint64_t s;
    EXPECT_TRUE(vm.lookup(1, s));
    vm.release(a);
    ASSERT_EQ(vm.reserve({place(2, 768 * KiB)}, c), 0);
    EXPECT_FALSE(vm.lookup(1, s)) << "the idle binding was evicted";
    vm.release(c);
    /* More than the space in one submission: ENOSPC however much goes. */
    EXPECT_EQ(vm.reserve({place(3, 512 * KiB), place(4, 768 * KiB)}, a), ENOSPC);
    /* A pinned object evicts an idle binding in its way. */
    ASSERT_EQ(vm.reserve({place(5, 256 * KiB)}, a), 0);
    // The address is read while object 5 is bound, to pin object 6 right on top of it.
    uint64_t at = start_of(vm, 5);
    vm.release(a);
    ASSERT_EQ(vm.reserve({pinned(6, 4096, at)}, a), 0);
    EXPECT_FALSE(vm.lookup(5, s));
    vm.release(a);
    // Objects 1 and 5 are the two certain evictions. The failed submission in between may have
    // evicted more, so the check is a lower bound.
    EXPECT_GE(vm.stats().evictions, 2u);
    /* Fragmented: the submission's own objects are placed again. */
    AddressSpace small(kPlacementBias + 4 * 4096);
    ASSERT_EQ(small.reserve({place(10, 4096), place(11, 4096), place(12, 4096)}, a), 0);
    small.release(a);
    // The space has four pages above the bias. With 10 and 12 gone three pages are free, but
    // object 11 may split them, while object 13 needs three in a row. Object 11 is idle and in the
    // same submission, so it may be moved to make 1 + 3 = 4 pages fit.
    small.unbind_object(10);
    small.unbind_object(12);
    ASSERT_EQ(small.reserve({place(11, 4096), place(13, 12288)}, a), 0);
    small.release(a);
    // Objects 11 and 13 are what is left, both idle after the release, so the space ends up empty.
    EXPECT_EQ(small.evict_idle(), 2u);
    EXPECT_EQ(small.bindings(), 0u);
}

TEST(GpuVm, SoftpinTakesThePlaceOfWhatMayMove)
{
    AddressSpace vm(GiB);
    std::vector<Binding *> b, c;
    ASSERT_EQ(vm.reserve({place(1, 4096)}, b), 0);
    // Remembers where object 1 was put, so that object 2 can be pinned to that very address.
    uint64_t x = start_of(vm, 1);
    vm.release(b);
    /* The submission's own unpinned object gives way to its pinned one. */
    ASSERT_EQ(vm.reserve({place(1, 4096), pinned(2, 4096, x)}, b), 0);
    EXPECT_EQ(start_of(vm, 2), x);
    // b now holds object 1 at its new place y until the release further down; the refusals in
    // between depend on that hold.
    uint64_t y = start_of(vm, 1);
    EXPECT_NE(y, x);
    /* A second submission in flight with the same object keeps its place... */
    ASSERT_EQ(vm.reserve({place(1, 4096)}, c), 0);
    EXPECT_EQ(start_of(vm, 1), y);
    // Drops the second hold alone. Object 1 is still held through b, so the next two attempts get
    // EBUSY.
    vm.release(c);
    /* ...but cannot move it, nor may a pinned object take it, while held. */
    EXPECT_EQ(vm.reserve({place(1, 4096, 64 * MiB)}, c), EBUSY);
    EXPECT_EQ(vm.reserve({pinned(3, 4096, y)}, c), EBUSY);
    vm.release(b);
    // The same request that was refused now succeeds, since object 1 is idle and can be evicted.
    ASSERT_EQ(vm.reserve({pinned(3, 4096, y)}, c), 0);
    uint64_t s;
    EXPECT_FALSE(vm.lookup(1, s));
}

TEST(GpuVm, TranslatesBoundAddressesAndScratchesTheRest)
{
    Objects o;
    uint8_t *p = o.make(8192);
    AddressSpace vm(GiB);
    // The object covers 0x100000 up to 0x102000, and host ties those addresses to its CPU memory.
    Placement pl = pinned(7, 8192, 0x100000);
    pl.host = p;
    std::vector<Binding *> b;
    ASSERT_EQ(vm.reserve({pl}, b), 0);
    // 0x101004 - 0x100000 = 0x1004 into the object, with 0x2000 - 0x1004 = 4092 bytes left. avail
    // tells a caller how far it may go before it must translate again.
    Translation t = vm.translate(0x101004);
    EXPECT_EQ(t.host, p + 0x1004);
    EXPECT_EQ(t.object, 7u);
    EXPECT_EQ(t.offset, 0x1004u);
    EXPECT_EQ(t.avail, 8192u - 0x1004);
    // Just past the object there is no host memory, and avail reaches to the end of that page:
    // 4096 - 16 = 4080.
    Translation s = vm.translate(0x102010);
    EXPECT_EQ(s.host, nullptr);
    EXPECT_EQ(s.avail, 4096u - 0x10);
    /* A write across the end of the object: the rest is swallowed. */
    uint32_t v[2] = {0x11111111, 0x22222222};
    // 0x101ffc is the object's last dword, index 2047. The second value falls on 0x102000, which
    // is unbound, and is counted as one scratch write.
    vm.write(0x101ffc, v, 8);
    EXPECT_EQ(dword(p, 2047), 0x11111111u);
    // Starts at 1 so that the 0 expected from the unbound half must have been stored by read().
    uint32_t back[2] = {1, 1};
    vm.read(0x101ffc, back, 8);
    EXPECT_EQ(back[0], 0x11111111u);
    EXPECT_EQ(back[1], 0u);
    EXPECT_EQ(vm.stats().scratch_writes, 1u);
    /* An unbound object's pages are no longer reached. */
    vm.release(b);
    // The binding has to be released first; unbinding then makes the address translate like one
    // never bound.
    vm.unbind_object(7);
    EXPECT_EQ(vm.translate(0x101004).host, nullptr);
}

TEST(Relocation, PatchesSkipsAndRefusesAsTheKernel)
{
    // r is the relocation under test, expect the value found at offset 8 afterwards, and written
    // whether the entry counts as applied.
    struct Case {
        const char *what;
        int gen;
        drm_i915_gem_relocation_entry r;
        int err;
        uint64_t expect; /* at offset 8: 4 bytes before gen 8, else 8 */
        bool written;
    };
    // T lies below 4 GiB, so it fits a 4-byte relocation. HIGH has its upper bits set, which shows
    // whether the sign-extended form is written out in full.
    const uint64_t T = 0x12340000, HIGH = 0xffff800000001000ull;
    // Takes the delta as signed and stores it in the entry's unsigned field, so -0x1000 wraps and
    // must still come out as T - 0x1000.
    auto e = [](uint32_t h, int32_t delta, uint64_t off, uint64_t presumed, uint32_t rd, uint32_t wd) {
        return drm_i915_gem_relocation_entry{h, (uint32_t)delta, off, presumed, rd, wd};
    };
    Case cases[] = {
        {"gen 7: 4 bytes", 7, e(1, 0x40, 8, 0, 2, 2), 0, T + 0x40, true},
        {"gen 9: 8 bytes", 9, e(1, 0x40, 8, 0, 2, 2), 0, T + 0x40, true},
        {"negative delta", 9, e(1, -0x1000, 8, 0, 0x10, 0), 0, T - 0x1000, true},
        {"canonical high address", 9, e(2, 4, 8, 0, 2, 0), 0, HIGH + 4, true},
        {"presumed right: skipped", 9, e(1, 0x40, 8, T, 2, 2), 0, 0xa5a5a5a5a5a5a5a5ull, false},
        {"presumed right skips before the offset check", 9, e(1, 0, 4096, T, 2, 0), 0, 0xa5a5a5a5a5a5a5a5ull,
         false},
        {"unknown target", 9, e(9, 0, 8, 0, 2, 0), ENOENT, 0xa5a5a5a5a5a5a5a5ull, false},
        {"two write domains", 9, e(1, 0, 8, 0, 6, 6), EINVAL, 0xa5a5a5a5a5a5a5a5ull, false},
        {"CPU domain", 9, e(1, 0, 8, 0, 1, 0), EINVAL, 0xa5a5a5a5a5a5a5a5ull, false},
        {"offset not dword aligned", 9, e(1, 0, 6, 0, 2, 0), EINVAL, 0xa5a5a5a5a5a5a5a5ull, false},
        {"no room for 8 bytes", 9, e(1, 0, 4092, 0, 2, 0), EINVAL, 0xa5a5a5a5a5a5a5a5ull, false},
        {"room for 4 bytes before gen 8", 7, e(1, 0, 4092, 0, 2, 0), 0, 0xa5a5a5a5a5a5a5a5ull, true},
    };
    // Stands in for the lookup from handle to address: handles 1 and 2 exist, and false for
    // another one must turn into ENOENT.
    RelocTarget target = [&](uint32_t h, uint64_t &a) {
        if (h == 1)
            a = T;
        else if (h == 2)
            a = HIGH;
        else
            return false;
        return true;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The 0xa5 fill shows both a write that should not have happened and one that is too wide.
        std::vector<uint8_t> obj(4096, 0xa5);
        RelocResult res = relocate(c.gen, obj.data(), obj.size(), &c.r, 1, target);
        EXPECT_EQ(res.err, c.err);
        uint64_t got = 0xa5a5a5a5a5a5a5a5ull;
        // In the rows at offset 4092 the bytes at 8 stay untouched even when the entry is applied.
        // There 4092 + 4 just fits the 4096 bytes, while 4092 + 8 does not.
        memcpy(&got, &obj[8], c.gen >= 8 ? 8 : 4);
        // Before gen 8 only the low half may change. For T + 0x40 the expected bytes read as
        // 0xa5a5a5a512340040.
        uint64_t want = c.gen >= 8 ? c.expect : (c.expect & 0xffffffffu) | 0xa5a5a5a500000000ull;
        EXPECT_EQ(got, want);
        EXPECT_EQ(res.written, c.written ? 1u : 0u);
        if (c.written) {
            // The address reported back is the target's own, without the delta. Put in as the
            // presumed offset of the next submission, it lets that relocation be skipped.
            ASSERT_EQ(res.writeback.size(), 1u);
            EXPECT_EQ(res.writeback[0].presumed_offset, c.r.target_handle == 2 ? HIGH : T);
        }
    }
    /* It stops at the first failing entry. */
    drm_i915_gem_relocation_entry two[2] = {e(1, 0, 0, 0, 2, 0), e(9, 0, 8, 0, 2, 0)};
    std::vector<uint8_t> obj(4096);
    RelocResult res = relocate(9, obj.data(), obj.size(), two, 2, target);
    EXPECT_EQ(res.err, ENOENT);
    // failed is the index of the entry that stopped the run. The first entry stays applied and
    // counted; it is not undone.
    EXPECT_EQ(res.failed, 1u);
    EXPECT_EQ(res.written, 1u);
}

namespace {

/* A batch's dwords with the target's address to fill in. */
constexpr uint64_t kLo = 1ull << 40; /* kLo + delta: low dword of target + delta */
// The tags use bits 40 and up, so they cannot be mistaken for a real dword, which ends at bit 31.
// The low 40 bits carry an offset, as in kLo + 8.
constexpr uint64_t kHi = 2ull << 40; /* high dword of the target */
constexpr uint64_t kSrcLo = 3ull << 40, kSrcHi = 4ull << 40;
constexpr uint64_t kNextLo = 5ull << 40, kNextHi = 6ull << 40; /* the second batch */

// The setting of one batch case: a main batch, a second batch, a target and a source, each pinned
// at a known address. write() turns a case's symbolic dwords into bytes with those addresses, and
// run() executes the main batch and returns its result.
struct Space {
    Objects objs;
    AddressSpace ggtt{GiB};
    AddressSpace ppgtt{1ull << 48};
    uint8_t *batch, *next, *target, *src;
    uint64_t batch_at = 0x100000, next_at = 0x300000, src_at = 0x400000;
    uint64_t target_at;
    RegisterFile regs;
    int gen;

    /* Targets lie above 4 GiB in a 48-bit PPGTT, so that high dwords count. */
    explicit Space(int g, bool full_ppgtt) : gen(g)
    {
        batch = objs.make(4096);
        next = objs.make(4096);
        target = objs.make(64 * KiB);
        src = objs.make(64 * KiB);
        // In the 48-bit space the target sits at 0x100200000, whose high dword is 1. A command
        // that drops the high dword would then miss it.
        target_at = full_ppgtt ? (4 * GiB + 0x200000) : 0x200000;
        std::vector<Binding *> b;
        std::vector<Placement> p = {pinned(1, 4096, batch_at), pinned(2, 4096, next_at),
                                    pinned(3, 64 * KiB, target_at, true), pinned(4, 64 * KiB, src_at)};
        p[0].host = batch, p[1].host = next, p[2].host = target, p[3].host = src;
        // Uses the parameter and not the member full, which is set only at the end of the
        // constructor. The bindings are not released, so the addresses hold for the life of the
        // object.
        EXPECT_EQ(vm(full_ppgtt).reserve(p, b), 0);
        // Source dword i holds 0x5000 + i, so a copied value names the place it came from: 0x5011
        // is dword 17, that is x = 1 in row 1 at a pitch of 64 bytes.
        for (uint64_t i = 0; i < 64 * KiB / 4; i++) {
            uint32_t v = 0x5000 + (uint32_t)i;
            memcpy(src + 4 * i, &v, 4);
        }
        regs.mmio_base = 0x2000;
        full = full_ppgtt;
    }
    bool full;
    AddressSpace &vm(bool f) { return f ? ppgtt : ggtt; }
    // Replaces tagged entries with address halves and stores one 32-bit dword for each. With the
    // high target, kLo + 8 becomes 0x00200008 and kHi becomes 1.
    void write(uint8_t *where, const std::vector<uint64_t> &dw)
    {
        for (size_t i = 0; i < dw.size(); i++) {
            uint64_t v = dw[i];
            uint32_t out = (uint32_t)v;
            // Splits the entry at bit 40. A plain dword has tag 0, matches no branch and is stored
            // as it is.
            uint64_t tag = v & ~0xffffffffffull, arg = v & 0xffffffffffull;
            if (tag == kLo)
                out = (uint32_t)(target_at + arg);
            else if (tag == kHi)
                out = (uint32_t)(target_at >> 32);
            else if (tag == kSrcLo)
                out = (uint32_t)(src_at + arg);
            else if (tag == kSrcHi)
                out = 0;
            else if (tag == kNextLo)
                out = (uint32_t)(next_at + arg);
            else if (tag == kNextHi)
                out = 0;
            memcpy(where + 4 * i, &out, 4);
        }
    }
    ExecResult run(EngineClass e)
    {
        ExecEnv env;
        env.gen = gen;
        env.engine = e;
        // The global GTT is passed besides the batch's own space. When they differ, the target is
        // bound in the latter alone, so a store directed at the global GTT must leave it
        // unchanged.
        env.vm = &vm(full);
        env.ggtt = &ggtt;
        env.regs = &regs;
        return execute_batch(env, batch_at);
    }
};

// expect lists selected dwords of the target, not its whole content. An expected 0 relies on the
// target starting as zeros, as Space fills the source alone.
struct BatchCase {
    const char *what;
    int gen;
    EngineClass engine;
    // 64-bit entries leave room for the address tags; write() brings them down to dwords.
    std::vector<uint64_t> batch;
    std::vector<uint64_t> next; /* the second batch, if any */
    std::vector<std::pair<uint32_t, uint32_t>> expect; /* target dword index, value */
    const char *hang;  /* part of the reason, or nullptr */
};

constexpr EngineClass RCS = EngineClass::render, BCS = EngineClass::copy, VCS = EngineClass::video;
constexpr uint64_t BBE = 0x05000000;

// Expected indices count dwords from the target's start. At a pitch of 64 bytes row 1 starts at
// dword 16, so a 2x2 fill hits 0, 1, 16 and 17. In the X-tiled rows y = 1 is at byte 512, dword
// 128. In the Y-tiled source, x = 4 begins the next 16-byte column, 16 * 32 = 512 bytes on, so it
// reads 0x5080, while row 1 of the first column is dword 4, 0x5004.
const BatchCase kBatches[] = {
    /* Dword stores, every generation's encoding. */
    {"gen9 store dword", 9, RCS, {0x10000002, kLo, kHi, 0xcafe, BBE}, {}, {{0, 0xcafe}}, nullptr},
    {"gen9 store qword", 9, BCS, {0x10000003, kLo + 8, kHi, 1, 2, BBE}, {}, {{2, 1}, {3, 2}}, nullptr},
    {"gen9 store on video", 9, VCS, {0x10000002, kLo + 4, kHi, 7, BBE}, {}, {{1, 7}}, nullptr},
    {"gen9 global GTT bit misses a PPGTT-only object", 9, RCS, {0x10400002, kLo, kHi, 0xbad, BBE}, {}, {{0, 0}},
     nullptr},
    {"gen7 store dword", 7, RCS, {0x10000002, 0, kLo + 12, 0x77, BBE}, {}, {{3, 0x77}}, nullptr},
    {"gen5 store dword, bit 22", 5, RCS, {0x10400002, 0, kLo + 16, 0x55, BBE}, {}, {{4, 0x55}}, nullptr},
    {"gen3 store dword", 3, RCS, {0x10400001, kLo + 20, 0x33, BBE}, {}, {{5, 0x33}}, nullptr},
    /* No-ops and lengths. */
    {"no-ops, one with bit 22", 9, RCS, {0, 0x0040000f, 0x02800000, 0x10000002, kLo, kHi, 9, BBE}, {}, {{0, 9}},
     nullptr},
    {"MI_FLUSH_DW length 1 on gen 9: the extra dword is a no-op", 9, BCS,
     {0x13000001, 0, kLo, kHi, 0x0040000f, 0x10000002, kLo, kHi, 3, BBE}, {}, {{0, 3}}, nullptr},
    {"MI_FLUSH_DW post-sync write", 9, BCS, {0x13004002, kLo + 8, kHi, 0x44, BBE}, {}, {{2, 0x44}}, nullptr},
    {"gen7 MI_FLUSH_DW with its post-sync write", 7, BCS, {0x13004002, kLo + 8, 0x46, 0, BBE}, {},
     {{2, 0x46}, {3, 0}}, nullptr},
    /* PIPE_CONTROL: the low address bits are flags. */
    {"gen9 PIPE_CONTROL write immediate", 9, RCS, {0x7a000003, 0x4000, kLo + 4, kHi, 0x1234, BBE}, {},
     {{0, 0x1234}, {1, 0}}, nullptr},
    {"gen7 PIPE_CONTROL stall then write", 7, RCS,
     {0x7a000002, 0x00100002, 0, 0, 0x7a000002, 0x4000, kLo + 4, 0x99, BBE}, {}, {{0, 0x99}}, nullptr},
    {"gen5 PIPE_CONTROL write in the header", 5, RCS, {0x7a005402, kLo + 4, 0x42, 0xdeadbeef, BBE}, {},
     {{0, 0x42}, {1, 0xdeadbeef}}, nullptr},
    {"PIPE_CONTROL on the copy engine", 9, BCS, {0x7a000003, 0x4000, kLo, kHi, 1, BBE}, {}, {{0, 0}},
     "PIPE_CONTROL"},
    /* Registers. */
    {"gen9 LRI then SRM", 9, RCS, {0x11000001, 0x2000 + 0x1a0, 0xabcd, 0x12000002, 0x2000 + 0x1a0, kLo, kHi, BBE},
     {}, {{0, 0xabcd}}, nullptr},
    {"gen7 SRM of an unwritten register", 7, BCS, {0x12000001, 0x22000 + 0x110, kLo + 4, BBE}, {}, {{1, 0}},
     nullptr},
    /* Chained batches. */
    {"gen9 MI_BATCH_BUFFER_START chains", 9, RCS, {0x18800101, kNextLo, kNextHi},
     {0x10000002, kLo, kHi, 0x600d, BBE}, {{0, 0x600d}}, nullptr},
    {"gen7 MI_BATCH_BUFFER_START chains", 7, RCS, {0x18800100, kNextLo}, {0x10000002, 0, kLo, 0x700d, BBE},
     {{0, 0x700d}}, nullptr},
    {"gen9 second-level batch returns", 9, RCS, {0x18c00101, kNextLo, kNextHi, 0x10000002, kLo + 4, kHi, 2, BBE},
     {0x10000002, kLo, kHi, 1, BBE}, {{0, 1}, {1, 2}}, nullptr},
    /* 2D. */
    {"gen9 XY_COLOR_BLT one pixel", 9, BCS, {0x54300005, 0x03f00040, 0, 0x00010001, kLo, kHi, 0xdeadbeef, BBE},
     {}, {{0, 0xdeadbeef}, {1, 0}}, nullptr},
    {"gen7 XY_COLOR_BLT 2x2, pitch 64", 7, BCS, {0x54300004, 0x03f00040, 0, 0x00020002, kLo, 0xf00d, BBE}, {},
     {{0, 0xf00d}, {1, 0xf00d}, {2, 0}, {16, 0xf00d}, {17, 0xf00d}, {32, 0}}, nullptr},
    /* A fill repeated back to back is only counted: what runs between two
     * fills, or a different fill, makes the next one write again. */
    {"gen9 the same fill twice", 9, BCS,
     {0x54300005, 0x03f00040, 0, 0x00010002, kLo, kHi, 0xa, 0x54300005, 0x03f00040, 0, 0x00010002, kLo, kHi, 0xa, BBE,
      0},
     {}, {{0, 0xa}, {1, 0xa}, {2, 0}}, nullptr},
    {"gen9 a store between two same fills", 9, BCS,
     {0x54300005, 0x03f00040, 0, 0x00010001, kLo, kHi, 0xa, 0x10000002, kLo, kHi, 0xbad, 0x54300005, 0x03f00040, 0,
      0x00010001, kLo, kHi, 0xa, BBE},
     {}, {{0, 0xa}}, nullptr},
    {"gen9 fills of two colours then the first again", 9, BCS,
     {0x54300005, 0x03f00040, 0, 0x00010001, kLo, kHi, 0xa, 0x54300005, 0x03f00040, 0, 0x00010001, kLo, kHi, 0xb,
      0x54300005, 0x03f00040, 0, 0x00010001, kLo, kHi, 0xa, BBE},
     {}, {{0, 0xa}}, nullptr},
    {"gen7 a store between two same fills", 7, BCS,
     {0x54300004, 0x03f00040, 0, 0x00010001, kLo, 0xc, 0x10000002, 0, kLo, 0xbad, 0x54300004, 0x03f00040, 0,
      0x00010001, kLo, 0xc, BBE, 0},
     {}, {{0, 0xc}}, nullptr},
    {"gen9 XY_SETUP_CLIP clips a fill", 9, BCS,
     {0x40c00001, 0, 0x00010002, 0x54300005, 0x43f00040, 0, 0x00010004, kLo, kHi, 0xc1, BBE}, {},
     {{0, 0xc1}, {1, 0xc1}, {2, 0}}, nullptr},
    {"gen9 XY_SRC_COPY_BLT 3x2 from (1,1)", 9, BCS,
     {0x54f00008, 0x03cc0040, 0x00000001, 0x00020004, kLo, kHi, 0x00010001, 0x40, kSrcLo, kSrcHi, BBE, 0}, {},
     {{0, 0}, {1, 0x5011}, {2, 0x5012}, {3, 0x5013}, {4, 0}, {17, 0x5021}, {19, 0x5023}, {33, 0}}, nullptr},
    {"gen7 XY_SRC_COPY_BLT 16 bpp", 7, BCS,
     {0x54f00006, 0x01cc0040, 0, 0x00010004, kLo, 0, 0x40, kSrcLo, BBE, 0}, {}, {{0, 0x5000}, {1, 0x5001}, {2, 0}},
     nullptr},
    /* Tiled: an X-tiled destination of one tile a row (pitch 0x80 dwords):
     * row y of the tile at byte 512 y; a Y-tiled source (BCS_SWCTRL bit 0,
     * pitch 0x20 dwords) has 16-byte columns 32 rows high. */
    {"gen9 XY_SRC_COPY_BLT into an X-tiled destination", 9, BCS,
     {0x54f00808, 0x03cc0080, 0x00010000, 0x00030002, kLo, kHi, 0x00010001, 0x40, kSrcLo, kSrcHi, BBE, 0}, {},
     {{0, 0}, {128, 0x5011}, {129, 0x5012}, {130, 0}, {256, 0x5021}, {257, 0x5022}}, nullptr},
    {"gen9 XY_COLOR_BLT of an X-tiled destination", 9, BCS,
     {0x54300805, 0x03f00080, 0x00010001, 0x00020002, kLo, kHi, 0xc0, BBE}, {}, {{1, 0}, {128, 0}, {129, 0xc0}, {130, 0}},
     nullptr},
    {"gen9 XY_SRC_COPY_BLT from a Y-tiled source", 9, BCS,
     {0x11000001, 0x22200, 0x00010001, 0x54f08008, 0x03cc0040, 0, 0x00020005, kLo, kHi, 0, 0x20, kSrcLo, kSrcHi,
      BBE},
     {}, {{0, 0x5000}, {3, 0x5003}, {4, 0x5080}, {16, 0x5004}, {20, 0x5084}}, nullptr},
    {"gen5 2D on the render engine", 5, RCS, {0x54300004, 0x03f00040, 0, 0x00010001, kLo, 0x5, BBE}, {}, {{0, 5}},
     nullptr},
    {"gen9 2D on the render engine", 9, RCS, {0x54300005, 0x03f00040, 0, 0x00010001, kLo, kHi, 5, BBE}, {},
     {{0, 0}}, "2D command"},
    /* Hangs. */
    {"poison", 9, RCS, {0x10000002, kLo, kHi, 1, 0xffffffff, 0x10000002, kLo + 4, kHi, 1, BBE}, {},
     {{0, 1}, {1, 0}}, "invalid command"},
    {"unknown MI opcode", 9, RCS, {0x1f800000, BBE}, {}, {}, "unknown MI"},
    {"unknown 3D command", 9, RCS, {0x79000000, BBE}, {}, {}, "unknown 3D"},
    {"tiled blits before gen 4", 3, RCS, {0x54f00806, 0x03cc0200, 0, 0x00010001, kLo, 0, 0x40, kSrcLo, BBE, 0},
     {}, {}, "before gen 4"},
    {"runs off the end into unbound memory", 9, RCS, {0x18800101, 0x00800000, 0}, {}, {}, "unbound"},
};

} // namespace

TEST(Parser, BatchesLeaveTheirMemory)
{
    for (const BatchCase &c : kBatches) {
        SCOPED_TRACE(c.what);
        // A fresh Space for each case keeps memory and registers from leaking into the next. From
        // gen 8 on the batch runs in the 48-bit space, before that in the global GTT.
        Space s(c.gen, c.gen >= 8);
        s.write(s.batch, c.batch);
        // An empty second batch writes nothing.
        s.write(s.next, c.next);
        ExecResult r = s.run(c.engine);
        if (c.hang) {
            EXPECT_TRUE(r.hung);
            // Matches part of the reason, so the rest of the message can change freely.
            EXPECT_NE(r.reason.find(c.hang), std::string::npos) << r.reason;
        } else {
            EXPECT_FALSE(r.hung) << r.reason;
        }
        // Checked after a hang too: in the poison case the store before the invalid dword must
        // have landed, and the one after it must not.
        for (auto [i, v] : c.expect)
            EXPECT_EQ(dword(s.target, i), v) << "dword " << i;
    }
}

TEST(Parser, LargeLinearCopyIsExact)
{
    /* 512x512 at 32 bpp, pitch 2048, 1 MiB: the copy a linear test makes. */
    Objects o;
    uint8_t *dst = o.make(MiB), *src = o.make(MiB), *batch = o.make(4096);
    // Each dword holds its own index, so a row or pixel copied to the wrong place shows in the
    // comparison.
    for (uint32_t i = 0; i < MiB / 4; i++)
        memcpy(src + 4 * i, &i, 4);
    AddressSpace vm(1ull << 48);
    std::vector<Placement> p = {place(1, MiB), place(2, MiB), place(3, 4096)};
    p[0].host = dst, p[1].host = src, p[2].host = batch;
    std::vector<Binding *> b;
    ASSERT_EQ(vm.reserve(p, b), 0);
    // The objects are not pinned, so their addresses are known only after reserve(), and the
    // command is built from them. They stay held in b while the batch runs.
    uint64_t d = start_of(vm, 1), s = start_of(vm, 2);
    // 0x02000200 is the far corner, 512 in both directions, and 0x800 the pitch of 2048 bytes, so
    // the copy covers 512 * 2048 = 1 MiB.
    uint32_t cmd[] = {0x54f00008, 0x03cc0800, 0, 0x02000200, (uint32_t)d, (uint32_t)(d >> 32), 0, 0x800,
                      (uint32_t)s, (uint32_t)(s >> 32), 0x05000000, 0};
    memcpy(batch, cmd, sizeof(cmd));
    RegisterFile regs;
    ExecEnv env;
    env.gen = 9;
    env.engine = EngineClass::copy;
    env.vm = &vm;
    // One space plays both parts, as this batch has no need to tell them apart.
    env.ggtt = &vm;
    env.regs = &regs;
    ExecResult r = execute_batch(env, start_of(vm, 3));
    ASSERT_FALSE(r.hung) << r.reason;
    // Checks the work accounted for, apart from the bytes compared below.
    EXPECT_EQ(r.blit_bytes, MiB);
    EXPECT_EQ(memcmp(dst, src, MiB), 0);
}

namespace {

/* A device: GTT, PPGTT, objects, engines with a short hang timeout. */
struct Rig {
    // The parts the engine tests share. make() creates a bound object, store_batch() and spinner()
    // fill one with commands, submit() queues it with the objects it declares, and put() changes
    // memory under a running engine.
    Objects objs;
    AddressSpace ggtt{GiB};
    AddressSpace ppgtt{1ull << 48};
    Timer timer;
    // Atomic because the hang callback may count on another thread than the test's.
    std::atomic<int> hangs{0};
    std::unique_ptr<Gpu> gpu;
    int gen;
    uint64_t next_obj = 1;

    Interrupts irq;

    /* tweak sets what else the engines are configured with (faults). */
    explicit Rig(int g, std::chrono::milliseconds hang = 5000ms, std::function<void(GpuConfig &)> tweak = {})
        : gen(g)
    {
        GpuConfig cfg;
        cfg.gen = g;
        cfg.engines = engine_set(g, 2);
        cfg.hang_timeout = hang;
        cfg.on_hang = [this](const GpuRequest &) { hangs++; };
        cfg.irq = &irq;
        // Runs after the defaults are set, so a test can override them, and before the Gpu is
        // built from the configuration.
        if (tweak)
            tweak(cfg);
        gpu = std::make_unique<Gpu>(cfg, ggtt, timer);
    }
    // The same split as in the parser tests: a 48-bit space from gen 8 on, the global GTT before.
    AddressSpace &vm() { return gen >= 8 ? ppgtt : ggtt; }

    // gpu is the address found when the object was made. A test that rebinds the object elsewhere
    // must not go on using it.
    struct Obj {
        uint64_t id;
        uint8_t *host;
        uint64_t gpu;
    };
    Obj make(uint64_t size = 4096)
    {
        Obj o{next_obj++, objs.make(size), 0};
        Placement p = place(o.id, size);
        p.host = o.host;
        std::vector<Binding *> b;
        EXPECT_EQ(vm().reserve({p}, b), 0);
        // Released at once, so the object stays bound but idle. Its address keeps holding while
        // nothing evicts or moves it, which lets batches be built from it in advance.
        vm().release(b);
        o.gpu = start_of(vm(), o.id);
        return o;
    }
    // An atomic store, since an engine may be reading this dword at the same moment, as when a
    // spinner is ended.
    void put(const Obj &o, uint64_t i, uint32_t v) { __atomic_store_n((uint32_t *)(o.host + 4 * i), v, __ATOMIC_SEQ_CST); }
    /* A batch storing v at dword i of target. */
    Obj store_batch(const Obj &target, uint32_t i, uint32_t v)
    {
        Obj b = make();
        uint64_t a = target.gpu + 4 * i;
        uint32_t cmd[] = {0x10000002, (uint32_t)a, (uint32_t)(a >> 32), v, 0x05000000};
        // Before gen 8 the second dword is zero and the address takes the third. The value stays
        // in the fourth, so the length is the same.
        if (gen < 8) {
            cmd[1] = 0;
            cmd[2] = (uint32_t)a;
        }
        memcpy(b.host, cmd, sizeof(cmd));
        return b;
    }
    RequestRef submit(const char *engine, const Obj &batch, std::vector<ObjectUse> uses = {})
    {
        // Finds the engine by name; a name not in the set leaves the default engine of Submission
        // in place.
        Submission s;
        for (size_t i = 0; i < gpu->engines().size(); i++)
            if (!strcmp(gpu->engines()[i].name, engine))
                s.engine = (int)i;
        s.vm = &vm();
        s.batch = batch.gpu;
        // The batch itself is declared as read, in addition to what the caller lists. Each entry
        // is the object, whether it is written, and whether the use is asynchronous, that is, left
        // out of the ordering.
        uses.push_back({batch.id, false, false});
        s.objects = uses;
        return gpu->submit(std::move(s));
    }
    // Waits take a point in time, not a duration, so this is worked out at the call.
    static Gpu::Clock::time_point in(std::chrono::milliseconds d) { return Gpu::Clock::now() + d; }
};

/* A batch that jumps to its own start, each generation's way. */
struct SpinCase {
    int gen;
    // Given the batch's own address, returns the dwords of the jump back to it.
    std::vector<uint32_t> (*dwords)(uint64_t self);
};
// Tests pick entries by position: 0 for a gen 9 device and 1 for gen 7. Keep the order when adding
// one.
const SpinCase kSpinners[] = {
    {9, [](uint64_t a) { return std::vector<uint32_t>{0x18800101, (uint32_t)a, (uint32_t)(a >> 32)}; }},
    {7, [](uint64_t a) { return std::vector<uint32_t>{0x18800100, (uint32_t)a}; }},
    {5, [](uint64_t a) { return std::vector<uint32_t>{0x18800080, (uint32_t)a}; }},
    {3, [](uint64_t a) { return std::vector<uint32_t>{0x18800080, (uint32_t)a + 1}; }},
};

Rig::Obj spinner(Rig &dev, const SpinCase &c)
{
    // The object is made first, because the jump has to contain its address. Each pass starts at
    // dword 0, so writing a batch end there stops the spinner.
    Rig::Obj b = dev.make();
    std::vector<uint32_t> d = c.dwords(b.gpu);
    memcpy(b.host, d.data(), 4 * d.size());
    return b;
}

} // namespace

TEST(Timer, RunsInDeadlineOrderAndCancels)
{
    Timer t;
    std::mutex m;
    std::vector<int> order;
    std::atomic<int> ran{0};
    auto note = [&](int v) {
        // v is copied, as the returned function runs after note() has returned; the rest is
        // captured by reference and outlives the timer's use of it.
        return [&, v] {
            std::lock_guard<std::mutex> g(m);
            order.push_back(v);
            // Counted after the push and under the lock, so once ran is 3 the three values are in
            // the list.
            ran++;
        };
    };
    auto now = Timer::Clock::now();
    // Added out of order on purpose: insertion order would give 3, 2, 1.
    t.at(now + 20ms, note(3));
    uint64_t gone = t.at(now + 1h, note(99));
    t.at(now + 10ms, note(2));
    t.at(now, note(1));
    // The first cancel finds the entry and the second must not, so a caller can tell whether it
    // got there in time.
    EXPECT_TRUE(t.cancel(gone));
    EXPECT_FALSE(t.cancel(gone));
    while (ran < 3)
        std::this_thread::sleep_for(1ms);
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

/* An entry due before the one the loop sleeps for wakes it; one due after
 * it, or after a cancelled one it still sleeps for, is found in turn. */
TEST(Timer, EarlierEntryWakesTheSleepingLoop)
{
    Timer t;
    std::atomic<int> ran{0};
    auto now = Timer::Clock::now();
    // Adds 100 rather than 1, so an hour-long entry that ran by mistake would show in the final
    // count of 2.
    uint64_t far = t.at(now + 1h, [&] { ran += 100; });
    std::this_thread::sleep_for(20ms); /* the loop now sleeps for the hour */
    t.at(Timer::Clock::now() + 5ms, [&] { ran++; });
    while (ran < 1)
        std::this_thread::sleep_for(1ms);
    // Put in and cancelled while the loop sleeps, so that the next entry has to be noticed
    // although a cancelled deadline came before it.
    uint64_t soon = t.at(Timer::Clock::now() + 1h, [&] { ran += 100; });
    EXPECT_TRUE(t.cancel(soon));
    t.at(Timer::Clock::now() + 5ms, [&] { ran++; });
    while (ran < 2)
        std::this_thread::sleep_for(1ms);
    // Still pending after the two short entries ran, so the cancel succeeds.
    EXPECT_TRUE(t.cancel(far));
    EXPECT_EQ(ran.load(), 2);
}

TEST(Engines, NamesAndSelectors)
{
    // The second argument shows in the gen 9 list as two video engines, vcs0 and vcs1.
    std::vector<EngineInfo> e9 = engine_set(9, 2), e7 = engine_set(7, 1), e4 = engine_set(4, 1);
    std::vector<std::string> names;
    for (auto &e : e9)
        names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"rcs0", "bcs0", "vcs0", "vcs1", "vecs0"}));
    EXPECT_EQ(e7.size(), 4u);
    EXPECT_EQ(e4.size(), 1u);
    // The low bits choose the engine and bits 13 and 14 a certain video engine. 2 | (2 << 13) is
    // vcs1 on the gen 9 set but vcs0 on gen 7, which has a single one. The value 3 there, or such
    // a choice for a non-video engine, is refused.
    struct Case {
        const std::vector<EngineInfo> *set;
        uint64_t flags;
        const char *engine; /* nullptr: EINVAL */
    } cases[] = {
        {&e9, 0, "rcs0"},           {&e9, 1, "rcs0"},         {&e9, 3, "bcs0"},
        {&e9, 4, "vecs0"},          {&e9, 2, "vcs0"},         {&e9, 2 | (1 << 13), "vcs0"},
        {&e9, 2 | (2 << 13), "vcs1"}, {&e9, 2 | (3 << 13), nullptr}, {&e9, 3 | (1 << 13), nullptr},
        {&e9, 5, nullptr},          {&e7, 2 | (2 << 13), "vcs0"}, {&e4, 3, nullptr},
        {&e9, 1 | (1 << 11) | (1 << 12), "rcs0"},
    };
    for (const Case &c : cases) {
        int i = engine_for_selector(*c.set, c.flags);
        SCOPED_TRACE(c.flags);
        if (!c.engine) {
            // The selector reports a refusal as -1, so the index must be checked before it is
            // used.
            EXPECT_EQ(i, -1);
        } else {
            ASSERT_GE(i, 0);
            EXPECT_STREQ((*c.set)[i].name, c.engine);
        }
    }
}

TEST(Engines, SpinnerEndsWhenTheCpuWritesBatchEnd)
{
    for (const SpinCase &c : kSpinners) {
        SCOPED_TRACE(c.gen);
        Rig dev(c.gen);
        Rig::Obj target = dev.make();
        Rig::Obj spin = spinner(dev, c);
        RequestRef r = dev.submit("rcs0", spin, {{target.id, true, false}});
        // The wait must run out, which shows the batch really loops and does not end by itself.
        EXPECT_FALSE(dev.gpu->wait(r, Rig::in(30ms))) << "it spins";
        // The high half has one bit for each engine class using the object, and the low half is
        // the writing class plus one. Render is class 0, which gives 0x10000 and 1.
        EXPECT_EQ(dev.gpu->busy_flags(target.id), 0x10000u | 1u) << "written by render";
        EXPECT_EQ(dev.gpu->wait_object(target.id, false, Rig::in(1ms)), ETIME);
        // Replaces the jump with a batch end while the engine runs, so the engine must fetch
        // memory again on each pass.
        dev.put(spin, 0, 0x05000000);
        ASSERT_TRUE(dev.gpu->wait(r, Rig::in(5000ms)));
        EXPECT_FALSE(r->hung) << r->result.reason;
        // The object must be idle as soon as the wait returns; a deadline of 0 ms leaves no time
        // for a late clean-up.
        EXPECT_EQ(dev.gpu->busy_flags(target.id), 0u);
        EXPECT_EQ(dev.gpu->wait_object(target.id, false, Rig::in(0ms)), 0);
    }
}

TEST(Engines, EnginesRunConcurrentlyAndObjectsOrderThem)
{
    Rig dev(9);
    Rig::Obj shared = dev.make(), other = dev.make();
    Rig::Obj spin = spinner(dev, kSpinners[0]);
    // Declared as a write to shared, though the spinner never touches it. Ordering follows the
    // declared uses, not what the batch does.
    RequestRef s = dev.submit("rcs0", spin, {{shared.id, true, false}});
    /* Another engine runs while render spins. */
    RequestRef free_store = dev.submit("bcs0", dev.store_batch(other, 0, 11), {{other.id, true, false}});
    // Would time out if one engine's spinner held up the others, as the store shares no object
    // with it.
    ASSERT_TRUE(dev.gpu->wait(free_store, Rig::in(5000ms)));
    EXPECT_EQ(dword(other.host, 0), 11u);
    /* A write to the spinner's object waits for it, an asynchronous one does not. */
    RequestRef ordered = dev.submit("vcs0", dev.store_batch(shared, 1, 22), {{shared.id, true, false}});
    /* The latest writer is what the busy flags show (video: class 2). */
    EXPECT_EQ(dev.gpu->busy_flags(shared.id), (0x10000u << 2) | 3u);
    RequestRef reader = dev.submit("bcs0", dev.store_batch(other, 4, 44), {{shared.id, false, false}});
    // Video and copy now both show as users, bits 2 and 1 of the high half, while the low half
    // still names video as the writer.
    EXPECT_EQ(dev.gpu->busy_flags(shared.id), (0x10000u << 2) | (0x10000u << 1) | 3u);
    RequestRef async = dev.submit("vecs0", dev.store_batch(shared, 2, 33), {{shared.id, true, true}});
    // The store finishes although both the spinner and the ordered write to the same object are
    // unfinished.
    ASSERT_TRUE(dev.gpu->wait(async, Rig::in(5000ms)));
    EXPECT_EQ(dword(shared.host, 2), 33u);
    // The ordered write is still held back, and dword 1 is still 0 below. The reader waits in turn
    // for that write.
    EXPECT_FALSE(dev.gpu->wait(ordered, Rig::in(30ms)));
    EXPECT_FALSE(reader->state == GpuRequest::done) << "a read waits for the writer";
    EXPECT_EQ(dword(shared.host, 1), 0u);
    // Ending the spinner lets the queued write on video go ahead.
    dev.put(spin, 0, 0x05000000);
    ASSERT_TRUE(dev.gpu->wait(ordered, Rig::in(5000ms)));
    EXPECT_EQ(dword(shared.host, 1), 22u);
    EXPECT_TRUE(s->state == GpuRequest::done);
    /* One engine keeps its order. */
    std::vector<RequestRef> rs;
    // Twenty stores to one dword: the last value, 20, remains only if they ran in the order they
    // were submitted.
    for (uint32_t v = 1; v <= 20; v++)
        rs.push_back(dev.submit("bcs0", dev.store_batch(other, 3, v), {{other.id, true, false}}));
    dev.gpu->wait_idle();
    EXPECT_EQ(dword(other.host, 3), 20u);
    // Sequence numbers are counted per engine without gaps, so the last request's number is also
    // the engine's completed one. Engine 1 is bcs0 in the gen 9 set.
    for (size_t i = 1; i < rs.size(); i++)
        EXPECT_EQ(rs[i]->seqno, rs[i - 1]->seqno + 1);
    EXPECT_EQ(dev.gpu->stats(1).completed_seqno, rs.back()->seqno);
}

TEST(Engines, HangIsDetectedResetAndEarlierWorkKept)
{
    // A short timeout, as the test has to sit through it once.
    Rig dev(9, 100ms);
    Rig::Obj target = dev.make();
    RequestRef before = dev.submit("bcs0", dev.store_batch(target, 0, 1), {{target.id, true, false}});
    Rig::Obj spin = spinner(dev, kSpinners[0]);
    // Queued between two good stores on the same engine and object, so both what came before and
    // what comes after the reset can be checked.
    RequestRef hung = dev.submit("bcs0", spin, {{target.id, true, false}});
    RequestRef after = dev.submit("bcs0", dev.store_batch(target, 1, 2), {{target.id, true, false}});
    // Waiting for the last request is enough, since the engine runs the three in order.
    ASSERT_TRUE(dev.gpu->wait(after, Rig::in(5000ms)));
    EXPECT_FALSE(before->hung);
    EXPECT_TRUE(hung->hung);
    EXPECT_EQ(hung->error, EIO);
    // The reason tells a timeout from an invalid command, which is the other way to hang below.
    EXPECT_NE(hung->result.reason.find("longer than"), std::string::npos) << hung->result.reason;
    EXPECT_FALSE(after->hung);
    EXPECT_EQ(dword(target.host, 0), 1u);
    EXPECT_EQ(dword(target.host, 1), 2u);
    /* An invalid command hangs at once, without the timer. */
    Rig::Obj poison = dev.make();
    dev.put(poison, 0, 0xffffffff);
    RequestRef bad = dev.submit("rcs0", poison);
    ASSERT_TRUE(dev.gpu->wait(bad, Rig::in(5000ms)));
    EXPECT_TRUE(bad->hung);
    // One hang by timeout on bcs0, engine 1, and one by the invalid dword on rcs0, engine 0.
    EXPECT_EQ(dev.hangs.load(), 2);
    EXPECT_EQ(dev.gpu->stats(1).resets, 1u);
    EXPECT_EQ(dev.gpu->stats(0).hangs, 1u);
}

TEST(Engines, PlacementWaitsForActiveBindingsToRetire)
{
    Rig dev(7);
    // A space of its own with 1 MiB of room, which cannot hold two objects of 768 KiB at once.
    AddressSpace small(kPlacementBias + MiB);
    Rig::Obj a = dev.make(768 * KiB);
    Placement pa = place(a.id, 768 * KiB);
    pa.host = a.host;
    std::vector<Binding *> held;
    ASSERT_EQ(small.reserve({pa}, held), 0);
    // Entry 1 is the gen 7 jump, matching the device. The spinner itself is bound in the global
    // GTT, not in the small space.
    Rig::Obj spin = spinner(dev, kSpinners[1]);
    // Built by hand because Rig::submit() has no way to pass held bindings.
    Submission s;
    s.engine = 0;
    s.vm = &dev.ggtt;
    s.batch = spin.gpu;
    s.objects = {{spin.id, false, false}};
    // Hands the binding over to the request, which keeps it held until the request retires.
    s.held.push_back({&small, held});
    RequestRef r = dev.gpu->submit(std::move(s));
    std::vector<Binding *> b;
    Placement pb = place(999, 768 * KiB);
    // AddressSpace::reserve() reports a held space as EBUSY at once; this call waits for requests
    // to retire and gives ENOSPC when the deadline passes.
    EXPECT_EQ(dev.gpu->reserve(small, {pb}, b, Rig::in(20ms)), ENOSPC) << "held while it spins";
    // Ends the spinner from a second thread, since this one is blocked in reserve() at that time.
    std::thread ender([&] {
        std::this_thread::sleep_for(20ms);
        dev.put(spin, 0, 0x05000000);
    });
    EXPECT_EQ(dev.gpu->reserve(small, {pb}, b, Rig::in(5000ms)), 0);
    ender.join();
    // The space can only have become free through the request's completion.
    EXPECT_TRUE(r->state == GpuRequest::done);
}

/* Completion interrupts: a waiter asleep on a request of an engine whose
 * interrupts are suppressed is woken by the fallback, and only then is the
 * engine recorded as having missed one; with the fault every completing
 * engine is recorded. */
TEST(Interrupts, MissedOnlyWhereSuppressedAndSomeoneSlept)
{
    // suppress has one bit for each engine by index: 1 is rcs0, where the request runs, and 2 is
    // bcs0, which must make no difference.
    struct Case {
        const char *what;
        uint32_t suppress;  /* engine bits */
        bool spurious;      /* the missed-interrupt-spurious fault */
        bool wait_asleep;   /* the waiter sleeps before completion */
        uint32_t missed;    /* expected record */
        uint64_t counted;   /* interrupts counted on rcs0 */
    } cases[] = {
        {"interrupts arrive", 0, false, true, 0, 1},
        {"suppressed, waiter asleep", 1, false, true, 1, 0},
        {"suppressed, nobody waits", 1, false, false, 0, 0},
        {"another engine suppressed", 2, false, true, 0, 1},
        {"spurious record", 0, true, false, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Rig dev(9, 5000ms, [&](GpuConfig &cfg) { cfg.spurious_missed = c.spurious; });
        // Set before the submission, so that it is in force when the request completes.
        dev.irq.test_mask = c.suppress;
        Rig::Obj spin = spinner(dev, kSpinners[0]);
        RequestRef r = dev.submit("rcs0", spin);
        std::thread waiter;
        std::atomic<bool> woke{false};
        // The waiter needs a thread of its own, because this one has to end the spinner while the
        // other sleeps.
        if (c.wait_asleep)
            waiter = std::thread([&] {
                woke = dev.gpu->wait(r, Rig::in(5000ms));
            });
        // Gives the waiter time to fall asleep; if it came after completion it would find the
        // request done and no interrupt would be missed.
        std::this_thread::sleep_for(30ms);
        dev.put(spin, 0, 0x05000000);
        if (waiter.joinable()) {
            waiter.join();
        } else {
            /* Idle first (no interrupt wait); then the wait finds it done. */
            dev.gpu->wait_idle();
            // A deadline that has already come is enough for a finished request, so nobody sleeps
            // and no missed interrupt is recorded.
            ASSERT_TRUE(dev.gpu->wait(r, Rig::in(0ms)));
        }
        EXPECT_TRUE(woke.load() || !c.wait_asleep);
        EXPECT_TRUE(r->signalled || !c.wait_asleep);
        // In the spurious row an interrupt is both counted and recorded as missed, which is what
        // that fault stands for.
        EXPECT_EQ(dev.irq.missed.load(), c.missed);
        EXPECT_EQ(dev.irq.count[0].load(), c.counted);
        EXPECT_EQ(dev.gpu->stats(0).interrupts, c.counted);
    }
}

/* An asynchronous write is ordered after nothing, so a wait for all use of
 * the object still covers the spinner that reads it. */
TEST(Engines, AsynchronousWriteLeavesEarlierUsersTracked)
{
    Rig dev(9);
    Rig::Obj shared = dev.make();
    Rig::Obj spin = spinner(dev, kSpinners[0]);
    RequestRef s = dev.submit("rcs0", spin, {{shared.id, false, false}});
    // The last flag makes it asynchronous. It finishes on the copy engine while the spinner is
    // still declared as reading the object.
    RequestRef w = dev.submit("bcs0", dev.store_batch(shared, 0, 7), {{shared.id, true, true}});
    ASSERT_TRUE(dev.gpu->wait(w, Rig::in(5000ms)));
    EXPECT_EQ(dword(shared.host, 0), 7u);
    EXPECT_EQ(dev.gpu->wait_object(shared.id, false, Rig::in(30ms)), ETIME) << "the spinner still reads it";
    // What remains is render's read bit; the low half is 0 since the write has completed.
    EXPECT_EQ(dev.gpu->busy_flags(shared.id), 0x10000u);
    dev.put(spin, 0, 0x05000000);
    EXPECT_EQ(dev.gpu->wait_object(shared.id, false, Rig::in(5000ms)), 0);
}

/* Reads of one engine are tracked as its latest one (its requests run in
 * order), so a busy object's record does not grow with its queue. */
TEST(Engines, OneTrackedReadPerEngine)
{
    Rig dev(9);
    Rig::Obj shared = dev.make(), other = dev.make();
    Rig::Obj spin = spinner(dev, kSpinners[0]);
    // Blocks the copy engine, so that the reads below pile up in its queue instead of retiring one
    // by one.
    dev.submit("bcs0", spin, {{other.id, true, false}});
    RequestRef last;
    for (uint32_t v = 0; v < 50; v++)
        last = dev.submit("bcs0", dev.store_batch(other, 1, v), {{shared.id, false, false}});
    dev.submit("vcs0", dev.store_batch(other, 2, 1), {{shared.id, false, false}});
    // 51 reads were submitted, but two remain tracked: the latest of the copy engine and the one
    // on video.
    std::vector<RequestRef> tracked = dev.gpu->object_requests(shared.id, false);
    EXPECT_EQ(tracked.size(), 2u);
    // It has to be the latest request: waiting for an earlier one would end before the queue has
    // finished with the object.
    EXPECT_NE(std::find(tracked.begin(), tracked.end(), last), tracked.end());
    dev.put(spin, 0, 0x05000000);
    dev.gpu->wait_idle();
    // The 50 stores wrote 0 to 49, so 49 shows that each ran and that the last came last.
    EXPECT_EQ(dword(other.host, 1), 49u);
}

/* Faults of the command streamer and the reset, each against the sound
 * behaviour: a spinner ended by the CPU, another object pinned where a
 * batch was, the work queued behind a hang. */
TEST(Engines, FaultsBreakWhatTheyName)
{
    // Each block expects the fault's value both ways, so it also shows that the sound engine
    // passes the very same steps.
    for (bool fault : {false, true}) {
        SCOPED_TRACE(fault ? "with the fault" : "sound");
        {
            // With the fault the engine never sees the new batch end, so the 200 ms timeout has to
            // finish the request.
            Rig dev(9, 200ms, [&](GpuConfig &cfg) { cfg.stale_batch_reads = fault; });
            Rig::Obj spin = spinner(dev, kSpinners[0]);
            RequestRef r = dev.submit("rcs0", spin);
            std::this_thread::sleep_for(20ms);
            dev.put(spin, 0, 0x05000000);
            ASSERT_TRUE(dev.gpu->wait(r, Rig::in(5000ms)));
            EXPECT_EQ(r->hung, fault) << "a spinner the CPU ended";
        }
        {
            Rig dev(9, 5000ms, [&](GpuConfig &cfg) { cfg.stale_tlb = fault; });
            /* Two objects filled with invalid commands take turns at one
             * address, each run where it holds a fresh end. */
            Rig::Obj a = dev.make(8192), b = dev.make(8192);
            // Each dword becomes an invalid command, so running from a place without a fresh end
            // hangs at once.
            memset(a.host, 0xff, 8192);
            memset(b.host, 0xff, 8192);
            uint64_t at = a.gpu;
            bool hung = false;
            for (int i = 0; i < 4; i++) {
                Rig::Obj &o = i % 2 ? b : a;
                // Round i puts its end at dword 16 * i, which is byte 64 * i, where the batch
                // starts below. In round 1 object b has an end at dword 16, but a stale
                // translation still reads object a, which has 0xffffffff there.
                dev.put(o, 16 * (uint64_t)i, 0x05000000);
                // Both are unbound so that the address is free and the other object can be pinned
                // to it. This works because the earlier round's binding was released and its
                // request waited for.
                dev.vm().unbind_object(a.id);
                dev.vm().unbind_object(b.id);
                Placement p = pinned(o.id, 8192, at);
                p.host = o.host;
                std::vector<Binding *> bound;
                ASSERT_EQ(dev.vm().reserve({p}, bound), 0);
                dev.vm().release(bound);
                Submission s;
                s.vm = &dev.vm();
                s.batch = at + 64 * (uint64_t)i;
                RequestRef r = dev.gpu->submit(std::move(s));
                ASSERT_TRUE(dev.gpu->wait(r, Rig::in(5000ms)));
                // Gathered over the rounds, as the first one runs from object a whether or not
                // translations go stale.
                hung |= r->hung;
            }
            EXPECT_EQ(hung, fault) << "a stale translation runs the other object's bytes";
        }
        {
            Rig dev(9, 100ms, [&](GpuConfig &cfg) { cfg.reset_drops_queued = fault; });
            Rig::Obj target = dev.make();
            Rig::Obj spin = spinner(dev, kSpinners[0]);
            RequestRef hung = dev.submit("bcs0", spin, {{target.id, true, false}});
            RequestRef after = dev.submit("bcs0", dev.store_batch(target, 1, 2), {{target.id, true, false}});
            // The queued request completes in both cases, so the wait cannot reveal the fault.
            // Only the missing store does: dword 1 stays 0 instead of 2.
            ASSERT_TRUE(dev.gpu->wait(after, Rig::in(5000ms)));
            EXPECT_TRUE(hung->hung);
            EXPECT_EQ(dword(target.host, 1), fault ? 0u : 2u) << "the work queued behind the hang";
        }
    }
}
