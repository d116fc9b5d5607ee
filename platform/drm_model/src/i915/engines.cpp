/*
 * Runs submitted batches on one thread per engine and tracks which requests still use an object.
 * submit numbers a request, records the requests of other engines it must follow and queues it.
 * The engine's thread waits for those, executes the batch with lock_ released and passes it to
 * retire, which drops its bindings and object tracking, marks it done and signals waiters. lock_
 * guards the queues, activity_ and the counters; an engine sleeps on its own condition variable,
 * while threads waiting for completions share cv_. A timer stops batches that run too long and
 * wakes waiters whose interrupt was suppressed.
 */
#include "i915/engines.h"

#include "channel.h"

#include <drm_abi/i915.h>

#include <algorithm>
#include <cerrno>

namespace drm_model::i915 {

// The position in the returned list is the engine number that submissions and lookups use.
// Generation 5 with one video engine gives rcs0 and vcs0; generation 7 with two gives rcs0, bcs0,
// vcs0, vcs1 and vecs0. A video count above 2 adds nothing more.
std::vector<EngineInfo> engine_set(int gen, int video)
{
    std::vector<EngineInfo> e;
    e.push_back({"rcs0", EngineClass::render, 0, 0x2000});
    if (gen >= 6)
        e.push_back({"bcs0", EngineClass::copy, 0, 0x22000});
    if (gen >= 5)
        e.push_back({"vcs0", EngineClass::video, 0, 0x12000});
    if (gen >= 5 && video > 1)
        e.push_back({"vcs1", EngineClass::video, 1, 0x1c000});
    if (gen >= 7)
        e.push_back({"vecs0", EngineClass::video_enhance, 0, 0x1a000});
    return e;
}

namespace {

/* How long an engine that ran out of work, or a thread waiting for a
 * request, spins before it sleeps: as the request path does, a bounded and
 * adaptive spin, none where it cannot help (one CPU, more runnable threads
 * than CPUs). Waking a sleeping thread costs far more than the work of a
 * small batch. */
constexpr uint32_t kEngineSpinNs = 50000;
constexpr uint32_t kWaitSpinNs = 50000;

/* Spins until done() holds or the budget (at most limit_ns) is spent;
 * whether it holds. */
template <class Done> bool spin_until(wire::Spin &spin, Done done, uint64_t limit_ns = UINT64_MAX)
{
    uint64_t budget = std::min<uint64_t>(spin.budget(), limit_ns);
    // Without a budget the condition is tested once, and the outcome is not reported to the
    // adaptive spin.
    if (!budget || !spin.helps())
        return done();
    uint64_t t0 = wire::now_ns();
    for (unsigned i = 1;; i++) {
        if (done()) {
            spin.succeeded();
            return true;
        }
        wire::cpu_relax();
        // The clock is read on one round in 16, so the budget can be overrun by a few rounds.
        if (i % 16 == 0 && wire::now_ns() - t0 > budget)
            break;
    }
    spin.failed();
    // One last test, as the condition may have come true since the loop last looked.
    return done();
}

int find_engine(const std::vector<EngineInfo> &engines, EngineClass cls, int instance)
{
    for (size_t i = 0; i < engines.size(); i++)
        if (engines[i].cls == cls && engines[i].instance == instance)
            return (int)i;
    return -1;
}
} // namespace

// Maps the ring and BSD bits of the execbuffer flags to an index into engines, or -1 when the
// combination is invalid or the engine is absent. bsd_default is the video instance used when the
// caller leaves the choice open.
int engine_for_selector(const std::vector<EngineInfo> &engines, uint64_t exec_flags, int bsd_default)
{
    unsigned ring = exec_flags & I915_EXEC_RING_MASK;
    uint64_t bsd = exec_flags & I915_EXEC_BSD_MASK;
    // The BSD bits choose between video engines, so they are refused with another ring.
    if (ring != I915_EXEC_BSD && bsd)
        return -1;
    switch (ring) {
    case I915_EXEC_DEFAULT:
    case I915_EXEC_RENDER:
        return find_engine(engines, EngineClass::render, 0);
    case I915_EXEC_BLT:
        return find_engine(engines, EngineClass::copy, 0);
    case I915_EXEC_VEBOX:
        return find_engine(engines, EngineClass::video_enhance, 0);
    case I915_EXEC_BSD:
        // With a single video engine the BSD choice is ignored, even an invalid one.
        if (find_engine(engines, EngineClass::video, 1) < 0)
            return find_engine(engines, EngineClass::video, 0);
        if (bsd == I915_EXEC_BSD_DEFAULT)
            return find_engine(engines, EngineClass::video, bsd_default);
        // The field counts from 1 and instances from 0: RING2 holds 2 after the shift, which gives
        // instance 1, vcs1.
        if (bsd == I915_EXEC_BSD_RING1 || bsd == I915_EXEC_BSD_RING2)
            return find_engine(engines, EngineClass::video, (int)(bsd >> I915_EXEC_BSD_SHIFT) - 1);
        return -1;
    default:
        return -1;
    }
}

// The bit that stands for the engine in the interrupt masks. Video instances start at bit 2 and
// video enhancement at bit 6, so vcs1 is 1 << 3 and vecs0 is 1 << 6; a fifth video instance would
// collide with vecs0.
uint32_t engine_id_bit(const EngineInfo &e)
{
    switch (e.cls) {
    case EngineClass::render: return 1u << 0;
    case EngineClass::copy: return 1u << 1;
    case EngineClass::video: return 1u << (2 + e.instance);
    case EngineClass::video_enhance: return 1u << (6 + e.instance);
    }
    return 0;
}

Gpu::Gpu(const GpuConfig &cfg, AddressSpace &ggtt, Timer &timer) : cfg_(cfg), ggtt_(ggtt), timer_(timer)
{
    for (const EngineInfo &info : cfg_.engines) {
        auto e = std::make_unique<Engine>();
        e->info = info;
        e->id_bit = engine_id_bit(info);
        e->regs.mmio_base = info.mmio_base;
        engines_.push_back(std::move(e));
    }
    // Threads start once engines_ is complete, because retire walks the whole vector from any of
    // them.
    for (size_t i = 0; i < engines_.size(); i++) {
        Engine *e = engines_[i].get();
        e->thread = std::thread([this, e, i] { engine_loop(*e, (int)i); });
    }
}

Gpu::~Gpu()
{
    // Queued work is finished before the threads are told to quit, so nothing may be submitted
    // from here on.
    wait_idle();
    {
        // quit_ changes under lock_, so an engine cannot test it, miss the change and then sleep
        // through the notification.
        std::lock_guard<std::mutex> g(lock_);
        quit_ = true;
    }
    for (auto &e : engines_)
        e->work.notify_one();
    for (auto &e : engines_)
        e->thread.join();
}

/* As the kernel's shared fences, one per timeline: an engine runs its
 * requests in order, so its latest read stands for the earlier ones. */
void Gpu::add_read(Activity &a, const RequestRef &req)
{
    for (RequestRef &r : a.reads)
        if (r->engine == req->engine) {
            // An asynchronous write can add an older request again; it must not displace a later
            // one.
            if (r->seqno < req->seqno)
                r = req;
            return;
        }
    a.reads.push_back(req);
}

RequestRef Gpu::submit(Submission s)
{
    // With this fault the engine gets the batch as it was at submission: at most 64 KiB, that is
    // 16384 words, and none when the address has no translation.
    if (cfg_.stale_batch_reads) {
        AddressSpace *vm = s.batch_in_ggtt || !s.vm ? &ggtt_ : s.vm;
        Translation t = vm->translate(s.batch);
        uint64_t n = t.host ? std::min<uint64_t>(t.avail, 65536) / 4 : 0;
        s.snapshot.assign((const uint32_t *)t.host, (const uint32_t *)t.host + n);
    }
    auto req = std::make_shared<GpuRequest>();
    std::lock_guard<std::mutex> g(lock_);
    Engine &e = *engines_.at(s.engine);
    req->engine = s.engine;
    // Numbering and queueing happen under one hold of lock_, so a later place in an engine's queue
    // means a higher seqno.
    req->seqno = ++e.stats.last_seqno;
    e.stats.submitted++;
    for (const ObjectUse &u : s.objects) {
        Activity &a = activity_[u.object];
        if (!u.async) {
            // A use waits for the last write. Requests of the same engine are left out since the
            // queue already orders them; this also keeps an object listed twice from making the
            // request depend on itself.
            if (a.write && a.write->engine != s.engine)
                req->deps.push_back(a.write);
            // A write must also follow the reads; reads do not wait for each other.
            if (u.write)
                for (const RequestRef &r : a.reads)
                    if (r->engine != s.engine)
                        req->deps.push_back(r);
        }
        /* As the kernel's reservation: a write replaces what was there
         * (ordered after it unless asynchronous), a read joins the others. */
        if (u.write && u.async) {
            /* Not ordered after what was there, so a wait for the object
             * must still cover it: the earlier users stay tracked. */
            if (a.write)
                add_read(a, a.write);
            a.write = req;
            add_read(a, req);
        } else if (u.write) {
            // The request already follows the earlier users through deps or queue order, so
            // waiting for it covers them and they can be forgotten. It is entered as a read too,
            // so that it counts in both lists.
            a.write = req;
            a.reads.assign(1, req);
        } else {
            add_read(a, req);
        }
    }
    // The move comes after the last use of s, whose object list the loop above reads.
    req->sub = std::move(s);
    e.queue.push_back(req);
    // A copy of the queue length that a spinning engine reads without lock_.
    e.queued.store(e.queue.size());
    /* An engine that spins for work sees the queue grow by itself. */
    if (e.sleeping)
        e.work.notify_one();
    return req;
}

// To be called when the answer of a request's may_run may have changed. The engines test may_run
// with lock_ held, so it must not call anything here that takes that lock.
void Gpu::kick()
{
    std::lock_guard<std::mutex> g(lock_);
    /* An engine waiting to start its next request waits on its own. */
    for (auto &e : engines_)
        e->work.notify_one();
    cv_.notify_all();
}

// The thread of one engine: takes requests in queue order until quit_ is set and the queue is
// empty. A request stays at the front while it runs and is popped in retire, so a non-empty queue
// also means a busy engine, which wait_idle relies on.
void Gpu::engine_loop(Engine &e, int index)
{
    wire::Spin spin;
    spin.init(kEngineSpinNs);
    std::unique_lock<std::mutex> g(lock_);
    for (;;) {
        if (e.queue.empty() && !quit_) {
            g.unlock();
            // Spinning happens without lock_, otherwise submit could not add the work being waited
            // for. The result is not needed, as the wait below tests the queue again.
            spin_until(spin, [&] { return e.queued.load(std::memory_order_acquire) != 0; });
            g.lock();
        }
        e.sleeping = true;
        e.work.wait(g, [&] { return quit_ || !e.queue.empty(); });
        e.sleeping = false;
        // An empty queue here means quit_ woke the thread; work still queued at that point is run
        // first.
        if (e.queue.empty())
            return;
        RequestRef req = e.queue.front();
        /* Same-engine order is the queue's; others' are waited for. */
        e.work.wait(g, [&] {
            return std::all_of(req->deps.begin(), req->deps.end(),
                               [](const RequestRef &d) { return d->state == GpuRequest::done; }) &&
                   (!req->sub.may_run || req->sub.may_run());
        });
        // Drops the references to finished requests, so that they do not stay alive through a
        // chain of dependencies.
        req->deps.clear();
        req->state = GpuRequest::running;
        e.running = req->seqno;
        e.stop = false;
        e.timed_out = false;
        uint64_t seqno = req->seqno;
        Engine *ep = &e;
        // The check compares seqnos because it may fire late: once this request has ended, running
        // is 0 or a later number, and the next batch is not stopped by mistake.
        uint64_t check = timer_.after(cfg_.hang_timeout, [this, ep, seqno] {
            std::lock_guard<std::mutex> tg(lock_);
            if (ep->running == seqno) {
                ep->timed_out = true;
                ep->stop = true;
            }
        });
        // The batch runs unlocked, so that other threads can submit and the timer's check can take
        // lock_ to stop it.
        g.unlock();

        ExecEnv env;
        env.gen = cfg_.gen;
        env.engine = e.info.cls;
        // A request without an address space of its own runs in the global GTT.
        env.vm = req->sub.vm ? req->sub.vm : &ggtt_;
        env.ggtt = &ggtt_;
        env.regs = &e.regs;
        env.stop = &e.stop;
        env.misplace_stores = cfg_.misplace_stores;
        env.blit_drops_last_row = cfg_.blit_drops_last_row;
        env.swizzle_x = cfg_.swizzle_x;
        env.swizzle_y = cfg_.swizzle_y;
        env.blit_ignores_dst_tiling = cfg_.blit_ignores_dst_tiling;
        env.prefetch_faults = cfg_.prefetch_faults;
        env.stale_batch_reads = cfg_.stale_batch_reads;
        env.stale_tlb = cfg_.stale_tlb;
        env.pipe_control_unmasked = cfg_.pipe_control_unmasked;
        env.tlb = &e.tlb;
        env.snapshot = &req->sub.snapshot;
        env.snapshot_addr = req->sub.batch;
        ExecResult res = execute_batch(env, req->sub.batch, req->sub.batch_in_ggtt);
        timer_.cancel(check);

        g.lock();
        e.running = 0;
        // Both conditions are needed: a batch that finished just as the timer fired was not
        // stopped and does not count as hung.
        if (res.stopped && e.timed_out) {
            res.hung = true;
            res.reason = "batch ran longer than " + std::to_string(cfg_.hang_timeout.count()) + " ms";
        }
        e.stop = false;
        e.stats.commands += res.commands;
        e.stats.blit_bytes += res.blit_bytes;
        req->result = res;
        if (res.hung) {
            /* Reset: the engine forgets its state; the queue goes on. */
            req->hung = true;
            req->error = EIO;
            e.stats.hangs++;
            e.stats.resets++;
            e.regs.values.clear();
        }
        /* With the fault, the reset also loses what was queued behind. */
        std::vector<RequestRef> dropped;
        // Index 0 is the hung request itself, still at the front. Requests that were given
        // dependencies on other engines are kept.
        if (res.hung && cfg_.reset_drops_queued)
            for (size_t i = 1; i < e.queue.size(); i++)
                if (e.queue[i]->deps.empty())
                    dropped.push_back(e.queue[i]);
        g.unlock();
        // The callback runs without lock_ and before the request is retired, so its objects are
        // still tracked as busy.
        if (res.hung && cfg_.on_hang)
            cfg_.on_hang(*req);
        retire(e, req);
        for (const RequestRef &d : dropped) {
            g.lock();
            /* Still behind the hung one: take it out of the queue. */
            auto it = std::find(e.queue.begin(), e.queue.end(), d);
            // The lock was released since the list was made, so the request is looked up again.
            bool queued = it != e.queue.end() && d->state == GpuRequest::queued;
            if (queued) {
                e.queue.erase(it);
                // retire pops the front of the queue, so the dropped request is moved there first.
                // It is retired without its batch having run.
                e.queue.push_front(d);
                d->state = GpuRequest::running;
            }
            g.unlock();
            if (queued)
                retire(e, d);
        }
        g.lock();
        (void)index;
    }
}

// Finishes a request, which must be at the front of e's queue. The caller must not hold lock_,
// which is taken here after the bindings and on_retire are dealt with; on_retire therefore sees
// the request not yet done.
void Gpu::retire(Engine &e, const RequestRef &req)
{
    /* Bindings first, so that a placement woken below finds them idle. */
    for (auto &[vm, bound] : req->sub.held)
        vm->release(bound);
    req->sub.held.clear();
    if (req->sub.on_retire)
        req->sub.on_retire(*req);
    std::lock_guard<std::mutex> g(lock_);
    for (const ObjectUse &u : req->sub.objects) {
        auto it = activity_.find(u.object);
        // An object listed twice in the request may have lost its entry in the previous round.
        if (it == activity_.end())
            continue;
        Activity &a = it->second;
        // A later write may have taken this place, and that one must stay.
        if (a.write == req)
            a.write.reset();
        a.reads.erase(std::remove(a.reads.begin(), a.reads.end(), req), a.reads.end());
        if (!a.write && a.reads.empty())
            activity_.erase(it);
    }
    // Waiters that spin see this without lock_ and may return at once, so the result and the
    // callbacks must be complete before it.
    req->state = GpuRequest::done;
    e.queue.pop_front();
    e.queued.store(e.queue.size());
    e.stats.completed++;
    e.stats.completed_seqno = req->seqno;
    retirements_++;
    signal(e, req);
    /* The engines whose next request waited for this one. */
    for (auto &other : engines_) {
        if (other.get() == &e || other->queue.empty())
            continue;
        // Looking at the front is enough: requests further back test their dependencies when they
        // get there.
        const auto &deps = other->queue.front()->deps;
        if (std::find(deps.begin(), deps.end(), req) != deps.end())
            other->work.notify_one();
    }
    cv_.notify_all();
}

// Called with lock_ held. Normally it marks the request signalled and counts an interrupt; when
// the interrupt is masked by test_mask or lost by the fault, a sleeping waiter is released later
// by the timer.
void Gpu::signal(Engine &e, const RequestRef &req)
{
    Interrupts *irq = cfg_.irq;
    if (irq && cfg_.spurious_missed)
        irq->missed |= e.id_bit;
    // The loss applies to the copy engine and needs a sleeping waiter; otherwise the usual path is
    // taken.
    const bool lost = cfg_.copy_interrupt_lost && e.info.cls == EngineClass::copy && req->waiters > 0;
    if (!lost && (!irq || !(irq->test_mask.load() & e.id_bit))) {
        req->signalled = true;
        e.stats.interrupts++;
        if (irq)
            for (int i = 0; i < kMaxEngineIds; i++)
                if (e.id_bit == 1u << i)
                    irq->count[i]++;
        return;
    }
    /* Suppressed: a waiter asleep on it is woken by the fallback, and
     * the engine recorded as having missed its interrupt. One that comes
     * later finds the request complete and does not sleep. */
    if (req->waiters == 0)
        return;
    uint32_t bit = e.id_bit;
    // A lost interrupt is made up for after the hang timeout, a masked one after the
    // shorter-purpose fallback delay. The callback holds its own reference to the request and
    // takes lock_ itself, after on_lost_interrupt has run.
    timer_.after(lost ? cfg_.hang_timeout : cfg_.irq_fallback, [this, req, irq, bit, lost] {
        if (lost && cfg_.on_lost_interrupt)
            cfg_.on_lost_interrupt();
        std::lock_guard<std::mutex> g(lock_);
        if (!req->signalled) {
            req->signalled = true;
            if (irq)
                irq->missed |= bit;
        }
        cv_.notify_all();
    });
}

// Retries the placement after each retirement, as that may free bindings. Errors other than EBUSY
// are returned at once; EBUSY becomes ENOSPC when the deadline passes.
int Gpu::reserve(AddressSpace &vm, const std::vector<Placement> &p, std::vector<Binding *> &bound,
                 Clock::time_point deadline)
{
    for (;;) {
        // Read before the attempt: if the count goes from 7 to 8 while vm.reserve fails, the wait
        // below sees the difference and returns at once instead of missing it.
        uint64_t seen = retirements();
        int err = vm.reserve(p, bound);
        if (err != EBUSY)
            return err;
        if (!wait_retirement(seen, deadline))
            return ENOSPC;
    }
}

uint64_t Gpu::retirements()
{
    std::lock_guard<std::mutex> g(lock_);
    return retirements_;
}

bool Gpu::wait_retirement(uint64_t seen, Clock::time_point deadline)
{
    std::unique_lock<std::mutex> g(lock_);
    return cv_.wait_until(g, deadline, [&] { return retirements_ != seen; });
}

// Spins first, for no longer than the deadline allows, then sleeps on cv_. The spin state is kept
// per thread, so each adapts to its own waits. Returns whether the request is done; a deadline
// already past makes this a plain test.
bool Gpu::wait(const RequestRef &req, Clock::time_point deadline)
{
    static thread_local wire::Spin spin;
    static thread_local bool spin_ready = false;
    if (!spin_ready) {
        spin.init(kWaitSpinNs);
        spin_ready = true;
    }
    const auto now = Clock::now();
    if (deadline > now) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count();
        if (spin_until(spin, [&] { return req->state.load(std::memory_order_acquire) == GpuRequest::done; },
                       (uint64_t)left))
            return true;
    }
    std::unique_lock<std::mutex> g(lock_);
    if (req->state == GpuRequest::done)
        return true;
    /* Asleep until the completion interrupt (or the fallback) wakes it. */
    req->waiters++;
    // Being done does not end the sleep until the request is signalled too, which is how a
    // suppressed interrupt delays a waiter.
    cv_.wait_until(g, deadline, [&] { return req->state == GpuRequest::done && req->signalled; });
    req->waiters--;
    // Goes by completion alone, so a request that finished without its interrupt by the deadline
    // still counts as success.
    return req->state == GpuRequest::done;
}

// Returns references, so the caller can wait without lock_ while requests retire. A writer can
// appear twice, as write and as read; the second wait for it then returns at once.
std::vector<RequestRef> Gpu::object_requests(uint64_t object, bool writes_only)
{
    std::lock_guard<std::mutex> g(lock_);
    std::vector<RequestRef> out;
    auto it = activity_.find(object);
    if (it == activity_.end())
        return out;
    if (it->second.write)
        out.push_back(it->second.write);
    if (!writes_only)
        for (const RequestRef &r : it->second.reads)
            out.push_back(r);
    return out;
}

// The deadline is shared by the whole list, not restarted per request. Requests submitted after
// the list is taken are not waited for.
int Gpu::wait_object(uint64_t object, bool writes_only, Clock::time_point deadline)
{
    for (const RequestRef &r : object_requests(object, writes_only))
        if (!wait(r, deadline))
            return ETIME;
    return 0;
}

bool Gpu::object_busy(uint64_t object, bool writes_only) { return !object_requests(object, writes_only).empty(); }

// The upper 16 bits hold one bit per engine class that uses the object, the lower 16 the writer's
// class plus 1, with 0 for no writer. A write by class value 1 gives 0x20000 | 2 = 0x20002.
uint32_t Gpu::busy_flags(uint64_t object)
{
    std::lock_guard<std::mutex> g(lock_);
    auto it = activity_.find(object);
    if (it == activity_.end())
        return 0;
    uint32_t flags = 0;
    for (const RequestRef &r : it->second.reads)
        flags |= 0x10000u << (int)engines_[r->engine]->info.cls;
    if (const RequestRef &w = it->second.write) {
        int cls = (int)engines_[w->engine]->info.cls;
        flags |= (uint32_t)(cls + 1) | (0x10000u << cls);
    }
    return flags;
}

void Gpu::wait_idle()
{
    std::unique_lock<std::mutex> g(lock_);
    // retire pops the queue before it notifies cv_, so the last retirement wakes this wait.
    cv_.wait(g, [&] {
        for (auto &e : engines_)
            if (!e->queue.empty())
                return false;
        return true;
    });
}

// Returns a copy taken under lock_, so the counters agree with each other; an engine number out of
// range throws.
EngineStats Gpu::stats(int engine)
{
    std::lock_guard<std::mutex> g(lock_);
    return engines_.at(engine)->stats;
}

} // namespace drm_model::i915
