/*
 * Execbuffer, busy and wait: the requests that feed the execution core.
 * Each i915 device gets, at its first submission, a global GTT, a timer
 * and its engines; a batch runs in the address space of the context it
 * names (context.cpp): its own with full PPGTT, else the global GTT.
 *
 * An object a request uses keeps a reference until the request retired, so
 * that a batch closed right after its submission still runs. The engines
 * retire without the model's lock: they queue the objects to let go, and
 * the next i915 request of the device drops those references.
 */
#include "i915.h"

#include "host.h"
#include "vfs.h"
#include "views.h"
#include "i915/ctxstate.h"
#include "i915/engines.h"
#include "i915/fences.h"
#include "i915/reloc.h"
#include "fence.h"

#include <drm_abi/i915.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <unordered_set>

namespace drm_model {

namespace {

using namespace i915;

/* What executes an i915 device's work; made at its first use and kept for
 * the life of the server (the engine threads may still run at exit). */
struct ExecState {
    std::unique_ptr<AddressSpace> ggtt;
    std::unique_ptr<Timer> timer;
    std::unique_ptr<Gpu> gpu;
    std::mutex retired_lock;
    std::vector<uint64_t> retired; /* object ids whose request retired */
    int bsd_next = 0;              /* the video engine "either" picks next */
    /* Hangs per context (Submission::guilty_key): the times of the last
     * two, and whether it is banned. */
    struct Guilt {
        Gpu::Clock::time_point hangs[2];
        int count = 0;
        bool banned = false;
    };
    std::mutex guilt_lock;
    std::unordered_map<uint64_t, Guilt> guilt;
    std::unordered_map<uint32_t, int> bsd_engine; /* per file: its choice */
    /* The busy-object-freed fault freed pages the GPU still wrote: the
     * device is lost, every later submission fails with EIO. */
    bool wedged = false;
    bool frees_busy = false; /* the fault is on */
    /* The release-hangs-queued fault: per file id, its requests not yet
     * retired (under retired_lock), and how a hang is announced. */
    std::unordered_map<uint32_t, int> file_queued;
    std::unordered_set<uint32_t> file_backlog;
    std::function<void()> announce_hang;
};

std::unordered_map<const Device *, ExecState *> &states()
{
    static auto *m = new std::unordered_map<const Device *, ExecState *>();
    return *m;
}

PoolMap &pool_map(Model &m)
{
    static auto *maps = new std::unordered_map<Model *, PoolMap *>();
    PoolMap *&p = (*maps)[&m];
    if (!p)
        p = new PoolMap(m.memory());
    return *p;
}

int video_engines(const I915Desc &d)
{
    for (const EngineDesc &e : d.engines)
        if (e.name == "bsd2")
            return 2;
    return 1;
}

/* As 5.4 bans a bannable context: one that hangs a third time within 120 s
 * of the hang before the last is banned, and its submissions are EIO. */
constexpr auto kFastHangs = std::chrono::seconds(120);

void mark_guilty(ExecState &s, const Submission &sub)
{
    if (!sub.bannable)
        return; /* as the reset tests use them */
    std::lock_guard<std::mutex> g(s.guilt_lock);
    ExecState::Guilt &c = s.guilt[sub.guilty_key];
    auto now = Gpu::Clock::now();
    if (!sub.recoverable || (c.count >= 2 && now - c.hangs[0] < kFastHangs))
        c.banned = true;
    c.hangs[0] = c.hangs[1];
    c.hangs[1] = now;
    c.count++;
}

bool banned(ExecState &s, uint64_t key)
{
    std::lock_guard<std::mutex> g(s.guilt_lock);
    auto it = s.guilt.find(key);
    return it != s.guilt.end() && it->second.banned;
}

/* A context pin an execbuffer attempt holds until its request takes it. */
struct ContextHold {
    std::shared_ptr<ContextState> state;
    ~ContextHold()
    {
        if (state)
            context_unpin(*state, false, false);
    }
    std::shared_ptr<ContextState> take() { return std::move(state); }
};

ExecState &exec_state(Model &m, Device &dev)
{
    ExecState *&s = states()[&dev];
    if (s)
        return *s;
    const I915Desc &d = i915_desc(dev);
    s = new ExecState();
    s->ggtt = std::make_unique<AddressSpace>(d.aperture_global);
    s->ggtt->no_eviction = m.faults().placement_never_evicts;
    s->frees_busy = m.faults().busy_object_freed_at_close;
    s->timer = std::make_unique<Timer>();
    GpuConfig cfg;
    cfg.gen = d.gen;
    cfg.engines = engine_set(d.gen, video_engines(d));
    cfg.misplace_stores = m.faults().store_dword_misplaced;
    cfg.blit_drops_last_row = m.faults().blit_drops_last_row;
    cfg.swizzle_x = d.swizzle_x;
    cfg.swizzle_y = d.swizzle_y;
    cfg.blit_ignores_dst_tiling = m.faults().blit_ignores_dst_tiling;
    cfg.prefetch_faults = m.faults().cs_prefetch_faults;
    cfg.stale_batch_reads = m.faults().spinner_misses_cpu_write;
    cfg.stale_tlb = m.faults().cs_tlb_stale;
    cfg.pipe_control_unmasked = m.faults().pipe_control_unmasked;
    cfg.spurious_missed = m.faults().missed_interrupt_spurious;
    cfg.reset_drops_queued = m.faults().reset_drops_queued;
    cfg.irq = &i915_device(dev).irq;
    cfg.copy_interrupt_lost = m.faults().copy_interrupt_lost;
    std::string devpath = Vfs::device_dir(*dev.desc).substr(4) + "/drm/card" + std::to_string(dev.minor_primary);
    Model *mp = &m;
    ExecState *sp = s;
    cfg.on_hang = [mp, devpath, sp](const GpuRequest &req) {
        mark_guilty(*sp, req.sub);
        mp->log("GPU hang on engine %d, seqno %llu: %s", req.engine, (unsigned long long)req.seqno,
                req.result.reason.c_str());
        uevent_send("change", devpath, "drm", "ERROR=1\n");
    };
    s->announce_hang = [devpath] { uevent_send("change", devpath, "drm", "ERROR=1\n"); };
    cfg.on_lost_interrupt = [sp] { sp->wedged = true; };
    s->gpu = std::make_unique<Gpu>(cfg, *s->ggtt, *s->timer);
    return *s;
}

ExecState *existing_state(const Device &dev)
{
    auto it = states().find(&dev);
    return it == states().end() ? nullptr : it->second;
}

/* Drops the references of objects whose requests retired. */
void drain_retired(Model &m, Device &dev)
{
    ExecState *s = existing_state(dev);
    if (!s)
        return;
    std::vector<uint64_t> ids;
    {
        std::lock_guard<std::mutex> g(s->retired_lock);
        ids.swap(s->retired);
    }
    for (uint64_t id : ids) {
        auto it = m.objects().find(id);
        if (it == m.objects().end())
            continue;
        Object *obj = it->second.get();
        obj->map_refs--;
        m.object_unref(obj);
    }
}

/* The module parameter prefault_disable, as the kernel parses a bool. */
bool prefault_disabled(Model &m)
{
    const std::string &v = m.module_params("i915")["prefault_disable"];
    return !v.empty() && (v[0] == 'Y' || v[0] == 'y' || v[0] == '1');
}

constexpr uint64_t kKnownExecFlags = (I915_EXEC_FENCE_ARRAY << 1) - 1;
constexpr uint64_t kKnownObjectFlags = (EXEC_OBJECT_CAPTURE << 1) - 1;
constexpr uint64_t kFenceFlags = I915_EXEC_FENCE_IN | I915_EXEC_FENCE_OUT | I915_EXEC_FENCE_ARRAY;

struct ExecObject {
    drm_i915_gem_exec_object2 entry;
    Object *obj;
    std::vector<drm_i915_gem_relocation_entry> relocs;
};

/* The argument checks of i915_gem_check_execbuffer and the engine. */
int check_args(const drm_i915_gem_execbuffer2 &a)
{
    if (a.flags & ~kKnownExecFlags)
        return EINVAL;
    if (!(a.flags & I915_EXEC_FENCE_ARRAY) && (a.num_cliprects || a.cliprects_ptr))
        return EINVAL;
    if ((a.DR4 != 0xffffffff && a.DR4) || a.DR1)
        return EINVAL;
    if ((a.batch_start_offset | a.batch_len) & 7)
        return EINVAL;
    if (!(a.flags & (I915_EXEC_FENCE_IN | I915_EXEC_FENCE_OUT)) && a.rsvd2)
        return EINVAL;
    return 0;
}

/* What an attempt at execbuffer must wait for before it is made again:
 * a retirement after the count seen (the space is full of busy bindings)
 * or an object's requests (a relocation writes into it). The wait is made
 * without the model's lock, so it keeps nothing of the attempt but ids. */
struct ExecWait {
    Gpu *gpu = nullptr;
    bool for_object = false;
    uint64_t object = 0;
    uint64_t seen = 0;
    int timeout_error = ENOSPC; /* what a wait that sees no retirement gives */
};

/* Whether any engine has requests not yet retired. */
bool gpu_active(Gpu &gpu)
{
    for (size_t i = 0; i < gpu.engines().size(); i++) {
        EngineStats st = gpu.stats((int)i);
        if (st.last_seqno > st.completed_seqno)
            return true;
    }
    return false;
}

constexpr int kRestart = -1; /* not an errno: wait as ExecWait says, then again */

/* The presumed offsets go back in order, all in one go; a write that fails
 * stops them (EFAULT). A write of one span of the list, from the first
 * entry written to the last, costs one page walk where a write per entry
 * costs one each: the span carries the entries as they were read, with
 * their new presumed offsets, so it leaves the caller's list as the
 * entry-wise writes would (unless another thread of the caller rewrites
 * the list during the call). Where the span cannot be written whole, the
 * entry-wise writes say how far it got. */
bool reloc_write_back(const Request &r, uint64_t relocs_ptr, const std::vector<drm_i915_gem_relocation_entry> &relocs,
                      const std::vector<RelocWriteback> &writeback)
{
    if (writeback.empty())
        return true;
    const size_t first = writeback.front().index, last = writeback.back().index;
    if (writeback.size() > 1) {
        std::vector<drm_i915_gem_relocation_entry> span(relocs.begin() + first, relocs.begin() + last + 1);
        for (const RelocWriteback &w : writeback)
            span[w.index - first].presumed_offset = w.presumed_offset;
        if (r.write_user(relocs_ptr + first * sizeof(span[0]), span.data(), span.size() * sizeof(span[0])))
            return true;
    }
    std::vector<uint64_t> at(writeback.size()), value(writeback.size());
    for (size_t k = 0; k < writeback.size(); k++) {
        at[k] = relocs_ptr + writeback[k].index * sizeof(drm_i915_gem_relocation_entry) +
                offsetof(drm_i915_gem_relocation_entry, presumed_offset);
        value[k] = writeback[k].presumed_offset;
    }
    return r.write_user_u64s(at.data(), value.data(), at.size()) == at.size();
}

int execbuffer_attempt(Request &r, ExecWait &w)
{
    Model &m = r.model;
    Device &dev = *r.file.dev;
    const I915Desc &d = i915_desc(dev);
    drain_retired(m, dev);
    /* The kernel's own copy: nothing of it is written back to the caller,
     * save the fence of the read-write form. */
    drm_i915_gem_execbuffer2 a = r.args<drm_i915_gem_execbuffer2>();
    if (a.buffer_count < 1 || a.buffer_count > INT_MAX / sizeof(drm_i915_gem_exec_object2))
        return EINVAL;
    int err = check_args(a);
    if (err)
        return err;
    if ((a.flags & I915_EXEC_HANDLE_LUT) && m.faults().execbuf_refuses_handle_lut)
        return EINVAL;
    if (a.flags & I915_EXEC_SECURE) {
        if (!r.file.master || !r.caller_is_admin())
            return EPERM;
    }
    /* The fence array (sync objects to wait for and to signal), then the
     * in-fence: refused before anything is done. */
    std::vector<drm_i915_gem_exec_fence> fences;
    std::vector<FenceRef> waits;
    if (a.flags & I915_EXEC_FENCE_ARRAY) {
        fences.resize(a.num_cliprects);
        if (!r.read_user(a.cliprects_ptr, fences.data(), fences.size() * sizeof(fences[0])))
            return EFAULT;
        for (const drm_i915_gem_exec_fence &f : fences) {
            if (f.flags & ~(uint32_t)(I915_EXEC_FENCE_WAIT | I915_EXEC_FENCE_SIGNAL))
                return EINVAL;
            FenceRef fence;
            if (syncobj_fence(r.file, f.handle, fence))
                return ENOENT;
            if (f.flags & I915_EXEC_FENCE_WAIT) {
                if (!fence)
                    return EINVAL;
                waits.push_back(fence);
            }
        }
    }
    if (a.flags & I915_EXEC_FENCE_IN) {
        FenceRef in;
        if (syncfile_fence(r, (int)(uint32_t)a.rsvd2, in))
            return EINVAL;
        waits.push_back(in);
    }
    /* The context: the low 32 bits of rsvd1. */
    I915Context *ctx = i915_context_lookup(r.file, i915_execbuffer2_get_context_id(a));
    if (!ctx && m.faults().execbuf_ignores_context)
        ctx = i915_context_lookup(r.file, 0);
    if (!ctx)
        return m.faults().execbuf_context_einval ? EINVAL : ENOENT;
    ExecState &s = exec_state(m, dev);
    if (s.wedged)
        return EIO;
    const uint64_t guilty_key = (uint64_t)r.file.id << 32 | ctx->id;
    if (banned(s, guilty_key))
        return EIO;
    /* "Either video engine": each file keeps the one it was given first,
     * the device hands them out in turn. */
    int bsd_default = 0;
    if ((a.flags & I915_EXEC_RING_MASK) == I915_EXEC_BSD && !(a.flags & I915_EXEC_BSD_MASK)) {
        auto [it, fresh] = s.bsd_engine.try_emplace(r.file.id, 0);
        if (fresh)
            it->second = s.bsd_next++ & 1;
        bsd_default = it->second;
    }
    int engine = engine_for_selector(s.gpu->engines(), a.flags, bsd_default);
    if (engine < 0)
        return EINVAL;

    /* The object list. */
    std::vector<ExecObject> list(a.buffer_count);
    std::vector<drm_i915_gem_exec_object2> raw(a.buffer_count);
    if (!r.read_user(a.buffers_ptr, raw.data(), raw.size() * sizeof(raw[0])))
        return EFAULT;
    std::unordered_set<uint64_t> seen;
    seen.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); i++) {
        ExecObject &e = list[i];
        e.entry = raw[i];
        e.obj = m.handle_lookup(r.file, e.entry.handle);
        if (!e.obj)
            return ENOENT;
        /* One object appears once, whatever handle names it. */
        uint64_t key = m.faults().execbuf_accepts_duplicate_object ? e.entry.handle : e.obj->id;
        if (!seen.insert(key).second)
            return EINVAL;
        const uint64_t f = e.entry.flags;
        if (f & ~kKnownObjectFlags)
            return EINVAL;
        /* The offset is an input only for a pinned object; otherwise a
         * hint (the presumed offset of "anywhere" is all ones). */
        if ((f & EXEC_OBJECT_PINNED) && e.entry.offset != canonical_address(e.entry.offset & ~(kGpuPage - 1)))
            return EINVAL;
        if (!(f & EXEC_OBJECT_PAD_TO_SIZE) && e.entry.rsvd1)
            return EINVAL;
        if ((f & EXEC_OBJECT_PAD_TO_SIZE) && (e.entry.rsvd1 & (kGpuPage - 1)))
            return EINVAL;
        if (e.entry.relocation_count > INT_MAX / sizeof(drm_i915_gem_relocation_entry))
            return EINVAL;
    }
    const size_t bi = (a.flags & I915_EXEC_BATCH_FIRST) ? 0 : list.size() - 1;
    ExecObject &batch = list[bi];
    if (batch.entry.flags & EXEC_OBJECT_WRITE)
        return EINVAL; /* a self-modifying batch */
    if (a.batch_start_offset > batch.obj->size || a.batch_len > batch.obj->size - a.batch_start_offset)
        return EINVAL;
    bool any_relocs = false;
    for (ExecObject &e : list) {
        if (m.faults().reloc_list_one_page &&
            e.entry.relocation_count * sizeof(drm_i915_gem_relocation_entry) > kGpuPage)
            return EFAULT;
        e.relocs.resize(e.entry.relocation_count);
        any_relocs |= !e.relocs.empty();
        if (!e.relocs.empty() && !r.read_user(e.entry.relocs_ptr, e.relocs.data(),
                                              e.relocs.size() * sizeof(drm_i915_gem_relocation_entry)))
            return EFAULT;
    }
    /* The first copy of the relocation lists is made with page faults
     * disabled, after faulting the lists in unless prefaulting is off. With
     * it off that copy fails on pages not yet touched (the model takes it
     * always to fail then) and the slow path copies the lists again,
     * faulting them in, without the locks that a fault in an aperture
     * mapping would need: the copy above. */
    if (any_relocs && prefault_disabled(m)) {
        if (m.faults().reloc_no_slow_path)
            return EFAULT;
        m.stats().reloc_slow_paths++;
    }

    /* The context is pinned from here until the request retires; a
     * failed attempt lets go of it. */
    if (!ctx->state)
        ctx->state = std::make_shared<ContextState>();
    if (int perr = context_pin(*ctx->state))
        return perr;
    ContextHold ctx_hold{ctx->state};

    /* Placement. */
    std::shared_ptr<AddressSpace> ctx_vm = ctx->vm;
    AddressSpace &vm = ctx_vm ? *ctx_vm : *s.ggtt;
    PoolMap &pools = pool_map(m);
    std::vector<Placement> places;
    places.reserve(list.size());
    for (ExecObject &e : list) {
        Placement p;
        p.object = e.obj->id;
        p.host = pools.at(e.obj->pool, e.obj->pool_off);
        if (!p.host)
            return ENOMEM;
        p.size = e.obj->size;
        p.alignment = e.entry.alignment;
        p.pinned = e.entry.flags & EXEC_OBJECT_PINNED;
        p.offset = decanonical_address(e.entry.offset);
        p.allow_48bit = e.entry.flags & EXEC_OBJECT_SUPPORTS_48B_ADDRESS;
        if (e.entry.flags & EXEC_OBJECT_PAD_TO_SIZE)
            p.pad_to_size = e.entry.rsvd1;
        if ((e.entry.flags & EXEC_OBJECT_NEEDS_FENCE) && &vm == s.ggtt.get())
            p.limit = d.aperture_mappable;
        err = vm.validate(p);
        if (err)
            return err;
        if (m.faults().placement_ignores_alignment)
            p.alignment = 0;
        places.push_back(p);
    }
    std::vector<Binding *> bound;
    w.gpu = s.gpu.get();
    w.seen = s.gpu->retirements();
    err = vm.reserve(places, bound);
    if (err == EBUSY)
        return kRestart;
    if (err)
        return err;
    /* As binding does: the space first (ENOSPC), then the pages. */
    for (ExecObject &e : list) {
        err = object_pin_pages(m, e.obj);
        if (err) {
            vm.release(bound);
            /* Short of RAM the kernel's shrinker waits for the GPU to
             * retire requests and frees what they held (objects already
             * closed) before it gives up. */
            if (err == ENOMEM && gpu_active(*s.gpu)) {
                w.timeout_error = ENOMEM;
                return kRestart;
            }
            return err;
        }
    }
    /* Fences for the objects that need one; the copy engine's commands
     * carry the tiling from gen 4, so there a submission goes on without
     * the fences it could not have. */
    for (ExecObject &e : list) {
        if (!(e.entry.flags & EXEC_OBJECT_NEEDS_FENCE))
            continue;
        err = fence_get(m, e.obj, true);
        if (err && (d.gen < 4 || err != EDEADLK || m.faults().fences_deadlock_from_gen4)) {
            fences_let_go(*r.file.dev);
            vm.release(bound);
            return err;
        }
    }
    fences_let_go(*r.file.dev);

    /* Relocation: NO_RELOC trusts the caller's offsets of objects that
     * stayed where it said. */
    std::vector<uint64_t> addr(list.size());
    for (size_t i = 0; i < list.size(); i++)
        addr[i] = canonical_address(bound[i]->start);
    std::vector<bool> written(list.size(), false);
    for (size_t i = 0; i < list.size(); i++)
        written[i] = list[i].entry.flags & EXEC_OBJECT_WRITE;
    bool all_stayed = true;
    for (size_t i = 0; i < list.size(); i++)
        all_stayed &= list[i].entry.offset == addr[i];
    if (m.faults().no_reloc_trusts_presumed)
        all_stayed = true;
    const bool lut = a.flags & I915_EXEC_HANDLE_LUT;
    std::unordered_map<uint32_t, size_t> by_handle; /* targets named by handle */
    if (!((a.flags & I915_EXEC_NO_RELOC) && all_stayed)) {
        if (!lut && any_relocs) {
            by_handle.reserve(list.size());
            for (size_t i = 0; i < list.size(); i++)
                by_handle[list[i].entry.handle] = i;
        }
        for (size_t i = 0; i < list.size(); i++) {
            ExecObject &e = list[i];
            if (e.relocs.empty())
                continue;
            auto target = [&](uint32_t h, uint64_t &out) {
                size_t t;
                if (lut) {
                    if (h >= list.size())
                        return false;
                    t = h;
                } else {
                    auto it = by_handle.find(h);
                    if (it == by_handle.end())
                        return false;
                    t = it->second;
                }
                out = addr[t];
                return true;
            };
            /* Writes into the object wait for the GPU to be done with it. */
            bool needed = false;
            for (const auto &rel : e.relocs) {
                uint64_t t;
                if (!target(rel.target_handle, t) || rel.presumed_offset != t)
                    needed = true;
            }
            if (needed && s.gpu->object_busy(e.obj->id, false)) {
                vm.release(bound);
                w.for_object = true;
                w.object = e.obj->id;
                return kRestart;
            }
            RelocResult res = relocate(d.gen, places[i].host, e.obj->size, e.relocs.data(), e.relocs.size(), target,
                                       m.faults().reloc_delta_unsigned);
            if (m.faults().reloc_no_writeback)
                res.writeback.clear();
            if (!res.err && !reloc_write_back(r, e.entry.relocs_ptr, e.relocs, res.writeback))
                res.err = EFAULT;
            if (res.err) {
                vm.release(bound);
                return res.err;
            }
            /* Every entry with a write domain counts, also one skipped
             * because its presumed offset was right. */
            for (const auto &rel : e.relocs) {
                uint64_t unused;
                if (rel.write_domain && target(rel.target_handle, unused))
                    written[lut ? rel.target_handle : by_handle[rel.target_handle]] = true;
            }
        }
    }

    /* A tiled object's GTT writes reach its pages before the GPU reads
     * them; its image is made again after the GPU may have written. */
    for (size_t i = 0; i < list.size(); i++)
        view_sync_pages(m, list[i].obj, written[i]);

    /* The offsets the objects took go back into the caller's list. */
    for (size_t i = 0; i < list.size(); i++) {
        if (list[i].entry.offset == addr[i])
            continue;
        uint64_t at = a.buffers_ptr + i * sizeof(drm_i915_gem_exec_object2) +
                      offsetof(drm_i915_gem_exec_object2, offset);
        r.write_user(at, &addr[i], sizeof(addr[i]));
    }

    /* The request's fence: an out-fence (the upper half of rsvd2 of the
     * read-write form), the sync objects it signals. */
    FenceRef done = fence_new();
    if (a.flags & I915_EXEC_FENCE_OUT) {
        err = syncfile_give(r, done, offsetof(drm_i915_gem_execbuffer2, rsvd2) + sizeof(uint32_t));
        if (err) {
            vm.release(bound);
            return err;
        }
    }

    /* Submission. */
    Submission sub;
    sub.engine = engine;
    sub.vm = &vm;
    sub.batch = bound[bi]->start + a.batch_start_offset;
    sub.batch_in_ggtt = (a.flags & I915_EXEC_SECURE) && &vm == s.ggtt.get();
    sub.guilty_key = guilty_key;
    sub.bannable = ctx->bannable;
    sub.recoverable = ctx->recoverable;
    std::vector<uint64_t> ids;
    for (size_t i = 0; i < list.size(); i++) {
        ObjectUse u;
        u.object = list[i].obj->id;
        u.write = written[i];
        u.async = list[i].entry.flags & EXEC_OBJECT_ASYNC;
        sub.objects.push_back(u);
        if (!m.faults().busy_object_freed_at_close) {
            ids.push_back(u.object);
            list[i].obj->map_refs++;
        }
        I915Object &io = i915_object(*list[i].obj);
        io.read_domains = I915_GEM_DOMAIN_RENDER;
        if (u.write)
            io.write_domain = I915_GEM_DOMAIN_RENDER;
        else if (io.write_domain != I915_GEM_DOMAIN_RENDER)
            io.write_domain = 0;
    }
    sub.held.push_back({&vm, bound});
    ExecState *sp = &s;
    /* A context destroyed meanwhile keeps its space until the request
     * retired. */
    for (const drm_i915_gem_exec_fence &f : fences)
        if (f.flags & I915_EXEC_FENCE_SIGNAL)
            syncobj_set_fence(r.file, f.handle, done);
    if (!waits.empty()) {
        Gpu *gpu = s.gpu.get();
        for (const FenceRef &w : waits)
            w->on_signal([gpu] { gpu->kick(); });
        sub.may_run = [waits] {
            for (const FenceRef &w : waits)
                if (!w->signalled())
                    return false;
            return true;
        };
    }
    const bool leaks_pin = m.faults().reset_leaks_context_pin;
    const uint32_t file_id = r.file.id;
    const bool counts_queued = m.faults().release_hangs_queued;
    if (counts_queued) {
        std::lock_guard<std::mutex> g(s.retired_lock);
        /* A submission made while another of the file's is queued marks
         * the file as keeping the engine busy. */
        if (s.file_queued[file_id]++ > 0)
            s.file_backlog.insert(file_id);
        else
            s.file_backlog.erase(file_id);
    }
    sub.on_retire = [sp, ids, ctx_vm, done, ctx_state = ctx_hold.take(), leaks_pin, file_id,
                     counts_queued](const GpuRequest &req) {
        context_unpin(*ctx_state, req.hung, leaks_pin);
        {
            std::lock_guard<std::mutex> g(sp->retired_lock);
            sp->retired.insert(sp->retired.end(), ids.begin(), ids.end());
            auto q = counts_queued ? sp->file_queued.find(file_id) : sp->file_queued.end();
            if (q != sp->file_queued.end() && --q->second == 0)
                sp->file_queued.erase(q); /* a released file's count went with it */
        }
        done->signal(req.hung ? EIO : 0);
    };
    s.gpu->submit(std::move(sub));
    if (m.faults().execbuf_writes_argument) {
        wire::Action back{};
        back.kind = wire::ACT_COPY_BACK;
        r.actions.push_back(back);
    }
    return 0;
}

/* Each wait of an attempt happens with the model's lock released; the
 * attempt then runs again from the start, reading the argument and lists
 * anew (what it did before the wait is done again the same way). A full
 * space waits for retirements while the GPU makes them (as the kernel's
 * eviction waits for active objects), and is ENOSPC once none has come
 * for 10 s. */
int execbuffer(Request &r)
{
    for (;;) {
        ExecWait w;
        int err = execbuffer_attempt(r, w);
        if (err != kRestart)
            return err;
        bool retired = true;
        const auto deadline = Gpu::Clock::now() + std::chrono::seconds(10);
        r.model.unlocked([&] {
            if (w.for_object)
                w.gpu->wait_object(w.object, false, Gpu::Clock::time_point::max());
            else
                retired = w.gpu->wait_retirement(w.seen, deadline);
        });
        if (!retired)
            return w.timeout_error;
    }
}

int gem_busy(Request &r)
{
    auto &b = r.args<drm_i915_gem_busy>();
    drain_retired(r.model, *r.file.dev);
    Object *obj = r.model.handle_lookup(r.file, b.handle);
    if (!obj)
        return ENOENT;
    ExecState *s = existing_state(*r.file.dev);
    b.busy = s ? s->gpu->busy_flags(obj->id) : 0;
    return 0;
}

/* Throttling waits for this file's requests older than 20 ms; the model's
 * engines keep no such backlog, so there is nothing to wait for. A wedged
 * GPU would be EIO. */
int gem_throttle(Request &r)
{
    drain_retired(r.model, *r.file.dev);
    return 0;
}

int gem_wait(Request &r)
{
    auto &w = r.args<drm_i915_gem_wait>();
    drain_retired(r.model, *r.file.dev);
    if (w.flags)
        return EINVAL;
    Object *obj = r.model.handle_lookup(r.file, w.bo_handle);
    if (!obj)
        return ENOENT;
    ExecState *s = existing_state(*r.file.dev);
    if (!s || !s->gpu->object_busy(obj->id, false)) {
        /* Idle: requests that retired since the drain above let go of
         * their objects now, so that closing this one frees it. */
        drain_retired(r.model, *r.file.dev);
        return 0;
    }
    if (w.timeout_ns == 0)
        return ETIME;
    auto start = Gpu::Clock::now();
    auto deadline = w.timeout_ns < 0 ? Gpu::Clock::time_point::max()
                                     : start + std::chrono::nanoseconds(w.timeout_ns);
    uint64_t id = obj->id;
    int err = 0;
    r.model.unlocked([&] { err = s->gpu->wait_object(id, false, deadline); });
    if (w.timeout_ns > 0) {
        int64_t spent = std::chrono::duration_cast<std::chrono::nanoseconds>(Gpu::Clock::now() - start).count();
        w.timeout_ns = spent >= w.timeout_ns ? 0 : w.timeout_ns - spent;
    }
    drain_retired(r.model, *r.file.dev);
    return err;
}

} // namespace

void i915_wait_gpu(Request &r, uint32_t handle, bool writes_only)
{
    drain_retired(r.model, *r.file.dev);
    Object *obj = r.model.handle_lookup(r.file, handle);
    ExecState *s = existing_state(*r.file.dev);
    if (!obj || !s)
        return;
    if (s->gpu->object_busy(obj->id, writes_only)) {
        uint64_t id = obj->id;
        r.model.unlocked([&] { s->gpu->wait_object(id, writes_only, Gpu::Clock::time_point::max()); });
    }
    drain_retired(r.model, *r.file.dev);
}

bool i915_object_busy(Model &m, Object &obj, bool writes_only)
{
    drain_retired(m, *obj.dev);
    ExecState *s = existing_state(*obj.dev);
    return s && s->gpu->object_busy(obj.id, writes_only);
}

bool i915_object_wait(Model &m, Object &obj, bool writes_only, std::chrono::steady_clock::time_point deadline)
{
    ExecState *s = existing_state(*obj.dev);
    if (!s)
        return true;
    uint64_t id = obj.id;
    int err = 0;
    m.unlocked([&] { err = s->gpu->wait_object(id, writes_only, deadline); });
    drain_retired(m, *obj.dev);
    return err == 0;
}

void i915_file_release(Model &m, DrmFile &f)
{
    drain_retired(m, *f.dev);
    ExecState *s = existing_state(*f.dev);
    if (s && m.faults().release_hangs_queued) {
        int queued;
        {
            std::lock_guard<std::mutex> g(s->retired_lock);
            auto q = s->file_queued.find(f.id);
            queued = q != s->file_queued.end() ? q->second : 0;
            if (q != s->file_queued.end())
                s->file_queued.erase(q);
            if (s->file_backlog.erase(f.id) && queued == 0)
                queued = 1; /* its backlog drained only just now */
        }
        if (queued > 0) {
            m.log("GPU hang: file %u released with %d requests queued", f.id, queued);
            s->announce_hang();
        }
    }
    i915_contexts_release(f);
}

void i915_device_shutdown(Model &m, Device &dev)
{
    ExecState *s = existing_state(dev);
    if (!s)
        return;
    /* A batch spinning still is ended by the hang check. */
    s->gpu->wait_idle();
    drain_retired(m, dev);
}

void i915_object_free(Object &obj)
{
    fence_release(obj);
    ExecState *s = existing_state(*obj.dev);
    if (!s)
        return;
    if (s->frees_busy && s->gpu->object_busy(obj.id, false))
        s->wedged = true;
    s->ggtt->unbind_object(obj.id);
    i915_context_spaces_unbind(*obj.dev, obj.id);
}

void register_i915_execbuf(Model &m)
{
    /* One number for both forms: the read-write one copies the argument
     * back (its out-fence), the other never writes it. */
    m.add_request(Driver::i915, DRM_IOCTL_I915_GEM_EXECBUFFER2_WR, REQ_RENDER | REQ_AUTH, execbuffer);
    m.add_request(Driver::i915, DRM_IOCTL_I915_GEM_BUSY, REQ_RENDER | REQ_AUTH, gem_busy);
    m.add_request(Driver::i915, DRM_IOCTL_I915_GEM_WAIT, REQ_RENDER | REQ_AUTH, gem_wait);
    m.add_request(Driver::i915, DRM_IOCTL_I915_GEM_THROTTLE, REQ_RENDER | REQ_AUTH, gem_throttle);
}

} // namespace drm_model
