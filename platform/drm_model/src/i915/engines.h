/*
 * The engines of one i915 device: a thread per engine, each running its
 * queue of requests in order (FIFO), all engines at once. A request runs
 * its batch straight from object memory (parser.h) once the requests it
 * depends on have completed: implicit ordering from each object's last
 * writer and readers, as the kernel orders them, unless the object is
 * used asynchronously.
 *
 * Completion is tracked per request (a seqno per engine) and per object
 * (its outstanding readers and writer), for busy queries and waits. A
 * batch that runs longer than the hang timeout, or one that meets a
 * command the parser refuses, hangs its engine: the engine is reset, the
 * request is marked hung (error EIO) and retired, and the requests queued
 * behind it run as usual.
 *
 * Engine names (the kernel's): rcs0 render, bcs0 copy (blitter), vcs0 and
 * vcs1 video, vecs0 video enhancement.
 *
 * Thread safety: every member may be called from any thread. Waits block
 * the caller; call them without the model's lock held.
 */
#pragma once

#include "i915/gpuvm.h"
#include "i915/interrupts.h"
#include "i915/parser.h"
#include "i915/timer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace drm_model::i915 {

struct EngineInfo {
    const char *name;   /* "rcs0" */
    EngineClass cls;
    int instance;
    uint32_t mmio_base;
};

/* The engines of a generation: rcs0; bcs0 and vcs0 from gen 6 (vcs0 from
 * gen 5); vcs1 when video > 1; vecs0 from gen 7. */
std::vector<EngineInfo> engine_set(int gen, int video);

/* The engine an execbuffer's flags select, as the kernel's legacy ring
 * map does (0 and 1 render, 2 video, 3 copy, 4 video enhancement; the BSD
 * bits choose the video engine where there are two, bsd_default stands
 * for "either", the caller's per-file choice): an index into engines, or
 * -1 for EINVAL. */
int engine_for_selector(const std::vector<EngineInfo> &engines, uint64_t exec_flags, int bsd_default = 0);

/* The engine's bit in the driver's engine mask (interrupts.h). */
uint32_t engine_id_bit(const EngineInfo &e);

/* How a request uses an object. */
struct ObjectUse {
    uint64_t object = 0; /* Object::id */
    bool write = false;  /* EXEC_OBJECT_WRITE or a relocation's write domain */
    bool async = false;  /* EXEC_OBJECT_ASYNC: no implicit ordering */
};

struct GpuRequest;

struct Submission {
    int engine = 0;              /* index into the device's engines */
    AddressSpace *vm = nullptr;  /* the context's address space */
    uint64_t batch = 0;          /* GPU address of its first command */
    bool batch_in_ggtt = false;  /* secure batches run from the global GTT */
    /* Who answers for a hang of the request (its context), for bans. */
    uint64_t guilty_key = 0;
    bool bannable = true, recoverable = true; /* its context's parameters */
    std::vector<ObjectUse> objects;
    /* The batch's first bytes as submitted (stale_batch_reads fault). */
    std::vector<uint32_t> snapshot;
    /* Bindings the submission holds (AddressSpace::reserve); released
     * when it retires. */
    std::vector<std::pair<AddressSpace *, std::vector<Binding *>>> held;
    /* Runs on the engine's thread when the request has retired (before
     * waiters wake); must not wait for the model's lock. */
    std::function<void(const GpuRequest &)> on_retire;
    /* Waits from outside the engines (in-fences): the request runs only
     * once this holds (called with the engines' lock held; it must only
     * look); Gpu::kick() when it may have come to hold. */
    std::function<bool()> may_run;
};

struct GpuRequest {
    uint64_t seqno = 0;
    int engine = 0;
    enum State { queued, running, done };
    /* Written under the Gpu's lock; read without it by waiters that spin. */
    std::atomic<State> state{queued};
    bool hung = false;
    int error = 0;        /* EIO when hung */
    /* Its completion interrupt reached the waiters (or the fallback woke
     * them); waiters that came after completion do not sleep. */
    bool signalled = false;
    int waiters = 0;
    ExecResult result;
    Submission sub;
    std::vector<std::shared_ptr<GpuRequest>> deps;
};
using RequestRef = std::shared_ptr<GpuRequest>;

struct GpuConfig {
    int gen = 9;
    std::vector<EngineInfo> engines;
    /* A batch still running after this long is hung. */
    std::chrono::milliseconds hang_timeout{6000};
    /* Called on the engine's thread for every hang, after the reset. */
    std::function<void(const GpuRequest &)> on_hang;
    bool misplace_stores = false;     /* ExecEnv::misplace_stores */
    bool blit_drops_last_row = false; /* ExecEnv::blit_drops_last_row */
    int swizzle_x = 0, swizzle_y = 0; /* ExecEnv::swizzle_x, swizzle_y */
    bool blit_ignores_dst_tiling = false;
    bool prefetch_faults = false;     /* ExecEnv::prefetch_faults */
    bool stale_batch_reads = false;   /* ExecEnv::stale_batch_reads */
    bool stale_tlb = false;           /* ExecEnv::stale_tlb */
    bool pipe_control_unmasked = false; /* ExecEnv::pipe_control_unmasked */
    /* A model fault: every engine that completes a request is recorded
     * as having missed its interrupt. */
    bool spurious_missed = false;
    /* A model fault: a reset also throws away the requests queued on the
     * engine behind the hung one (they retire without running). */
    bool reset_drops_queued = false;
    /* The device's interrupt state; null: interrupts always arrive. */
    Interrupts *irq = nullptr;
    /* How long a waiter whose interrupt did not come sleeps before the
     * fallback wakes it. */
    std::chrono::milliseconds irq_fallback{20};
    /* A model fault: the copy engine's completion interrupt is lost where
     * a waiter sleeps on the request, and no fallback wakes it; the hang
     * check finds it stuck after hang_timeout, wakes it and calls
     * on_lost_interrupt (the driver gives the device up). */
    bool copy_interrupt_lost = false;
    std::function<void()> on_lost_interrupt;
};

struct EngineStats {
    uint64_t submitted = 0, completed = 0, hangs = 0, resets = 0;
    uint64_t commands = 0, blit_bytes = 0;
    uint64_t interrupts = 0;      /* completion interrupts raised */
    uint64_t last_seqno = 0;      /* last seqno handed out */
    uint64_t completed_seqno = 0; /* last seqno retired */
};

class Gpu {
public:
    using Clock = std::chrono::steady_clock;
    /* ggtt and timer must outlive the Gpu. */
    Gpu(const GpuConfig &cfg, AddressSpace &ggtt, Timer &timer);
    /* Waits for every request to retire, then stops the engines. */
    ~Gpu();

    const std::vector<EngineInfo> &engines() const { return cfg_.engines; }
    AddressSpace &ggtt() { return ggtt_; }

    /* Queues a request on its engine; it runs once its dependencies (the
     * objects' outstanding writers, and for writes their readers) are
     * done. */
    RequestRef submit(Submission s);

    /* Places a submission's objects like AddressSpace::reserve, waiting
     * for retirements while active bindings are in the way (EBUSY), until
     * deadline (then ENOSPC). */
    int reserve(AddressSpace &vm, const std::vector<Placement> &p, std::vector<Binding *> &bound,
                Clock::time_point deadline);
    /* Retirements so far; wait_retirement: whether one more happened
     * after seen by deadline. The two parts of reserve's wait, for a
     * caller that must not wait where it placed. */
    uint64_t retirements();
    bool wait_retirement(uint64_t seen, Clock::time_point deadline);

    /* Whether req completed by deadline. */
    bool wait(const RequestRef &req, Clock::time_point deadline);
    /* Waits for an object's outstanding writer (writes_only) or all its
     * requests: 0, or ETIME when the deadline passed first. */
    int wait_object(uint64_t object, bool writes_only, Clock::time_point deadline);
    bool object_busy(uint64_t object, bool writes_only);
    /* The busy ioctl's answer: a bit 16 + class per engine class reading
     * the object, and class + 1 in the low half for its writer. */
    uint32_t busy_flags(uint64_t object);
    /* Waits until every engine is idle. */
    void wait_idle();
    /* Something a queued request's may_run looks at has changed. */
    void kick();
    /* The requests an object still waits for. */
    std::vector<RequestRef> object_requests(uint64_t object, bool writes_only);

    EngineStats stats(int engine);

private:
    struct Engine {
        EngineInfo info;
        std::deque<RequestRef> queue;
        std::condition_variable work; /* the queue grew, or quit */
        bool sleeping = false;           /* waits on `work` (under the lock) */
        std::atomic<size_t> queued{0};   /* the queue's length, for the spin */
        RegisterFile regs;
        std::atomic<bool> stop{false};
        bool timed_out = false;
        uint64_t running = 0; /* seqno of the running request */
        uint32_t id_bit = 0;  /* engine_id_bit */
        /* The command streamer's translation cache (stale_tlb fault). */
        TlbCache tlb;
        EngineStats stats;
        std::thread thread;
    };
    struct Activity {
        RequestRef write;
        std::vector<RequestRef> reads;
    };
    void add_read(Activity &a, const RequestRef &req);
    void engine_loop(Engine &e, int index);
    void retire(Engine &e, const RequestRef &req);
    /* The completion interrupt of req, or the fallback that stands in for
     * it; under lock_. */
    void signal(Engine &e, const RequestRef &req);

    GpuConfig cfg_;
    AddressSpace &ggtt_;
    Timer &timer_;
    std::mutex lock_;
    std::condition_variable cv_; /* a request retired */
    std::vector<std::unique_ptr<Engine>> engines_;
    std::unordered_map<uint64_t, Activity> activity_;
    uint64_t retirements_ = 0;
    bool quit_ = false;
};

} // namespace drm_model::i915
