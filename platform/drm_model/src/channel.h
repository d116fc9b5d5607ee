/*
 * The request area of a channel: shared memory between one program thread
 * and the server thread that serves its channel. The program thread writes
 * a request (header and payload) and sets the state to AREA_REQUEST; the
 * server takes it (AREA_BUSY), answers in place and sets AREA_DONE. Either
 * side waits by spinning for a short while, where a spin can help, and then
 * sleeping on the state word (a futex), woken by the other side only when
 * it said that it sleeps. Used by the interposer and the server alike.
 */
#pragma once

#include "wire.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace drm_model::wire {

enum AreaState : uint32_t {
    AREA_IDLE = 0,
    AREA_REQUEST, /* a request waits for the server */
    AREA_BUSY,    /* the server is answering it */
    AREA_DONE,    /* the reply is in the area */
    AREA_GONE,    /* the server stopped serving the channel */
};

/* The area's size; only the pages touched cost memory. A request payload
 * or a reply bigger than kAreaData does not travel in the area. */
inline constexpr size_t kAreaSize = 1 << 18;

struct Area {
    std::atomic<uint32_t> state;
    std::atomic<uint32_t> client_sleeps; /* the program thread sleeps on state */
    std::atomic<uint32_t> server_sleeps; /* the server thread sleeps on state */
    std::atomic<uint32_t> client_skips; /* spins the program thread skipped: CPUs too busy */
    Header h; /* the request, then the reply */
    alignas(16) uint8_t data[1];
};
inline constexpr size_t kAreaData = kAreaSize - offsetof(Area, data);

inline long futex(std::atomic<uint32_t> *word, int op, uint32_t val, const timespec *timeout)
{
    return syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), op, val, timeout, nullptr, 0);
}

inline void area_wake(std::atomic<uint32_t> &sleeps, Area *a)
{
    if (sleeps.load())
        futex(&a->state, FUTEX_WAKE, 1, nullptr);
}

inline uint64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

/* Whether a spin can help: only while the other side can run on a CPU of
 * its own, that is with more than one CPU and no more runnable threads
 * than CPUs. */
inline bool spin_helps(unsigned cpus, unsigned runnable) { return cpus > 1 && runnable <= cpus; }

/* The machine's runnable threads (the fourth field of /proc/loadavg,
 * "running/total"), read at most every kRunnableAge ns by any thread of
 * the process: between readings the cached figure serves. 0 when it
 * cannot be read (no descriptor left): then only the CPUs count. */
inline constexpr uint64_t kRunnableAge = 4000000;
inline std::atomic<uint64_t> g_runnable_at{0};
inline std::atomic<uint32_t> g_runnable{0};

inline unsigned runnable_threads(uint64_t now)
{
    uint64_t at = g_runnable_at.load(std::memory_order_relaxed);
    if (at && now - at < kRunnableAge)
        return g_runnable.load(std::memory_order_relaxed);
    g_runnable_at.store(now, std::memory_order_relaxed);
    unsigned running = 0;
    /* Raw system calls: in the interposer, the program's open and read
     * are the interposed ones. */
    int fd = (int)syscall(SYS_openat, AT_FDCWD, "/proc/loadavg", O_RDONLY | O_CLOEXEC, 0);
    if (fd >= 0) {
        char buf[128];
        long n = syscall(SYS_read, fd, buf, sizeof(buf) - 1);
        syscall(SYS_close, fd);
        if (n > 0) {
            buf[n] = 0;
            const char *p = buf;
            for (int field = 0; field < 3 && p; field++)
                if ((p = strchr(p, ' ')))
                    p++;
            if (p)
                running = (unsigned)strtoul(p, nullptr, 10);
        }
    }
    g_runnable.store(running, std::memory_order_relaxed);
    return running;
}

/* How long one side spins before it sleeps. A spin helps only while the
 * other side runs on another CPU: never on a single CPU, and it gives up
 * where spins keep failing (the CPUs are busy, the other side is slow):
 * each spin that ends in a sleep halves the budget, one that succeeds
 * gives it back in full. A budget cut down is tried at
 * full length again every kRetry waits, so that the fast path comes back
 * after a slow spell. */
struct Spin {
    static constexpr uint32_t kRetry = 64;
    uint32_t max_ns = 0;
    uint32_t budget_ns = 0;
    uint32_t sleeps = 0;
    unsigned cpus = 1;    /* the CPUs the thread may use */
    uint32_t skipped = 0; /* spins skipped: more runnable threads than CPUs */

    void init(uint32_t max)
    {
        cpu_set_t set;
        cpus = sched_getaffinity(0, sizeof(set), &set) == 0 ? (unsigned)CPU_COUNT(&set) : 1;
        bool many = spin_helps(cpus, 0);
        if (getenv("DRM_MODEL_NOSPIN"))
            many = false;
        max_ns = many ? max : 0;
        budget_ns = max_ns;
    }
    /* Whether to spin now, where the budget allows: not while the
     * machine's runnable threads exceed the CPUs. */
    bool helps()
    {
        if (spin_helps(cpus, runnable_threads(now_ns())))
            return true;
        skipped++;
        return false;
    }
    uint32_t budget()
    {
        if (budget_ns < max_ns && ++sleeps % kRetry == 0)
            return max_ns;
        return budget_ns;
    }
    void succeeded() { budget_ns = max_ns; }
    void failed() { budget_ns /= 2; if (budget_ns < 200) budget_ns = 0; }
};

inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

/* Waits until ready(state) holds; sleeps on the area's state word with the
 * given flag set. Returns the state seen, or AREA_GONE when stop() says so
 * (checked after every sleep, which lasts at most `slice`). spun_ns gets
 * the time spent spinning. */
template <class Ready, class Stop>
uint32_t area_wait(Area *a, std::atomic<uint32_t> &sleeps, Spin &spin, Ready ready, Stop stop,
                   const timespec &slice, uint64_t &spun_ns)
{
    uint32_t s = a->state.load();
    if (ready(s))
        return s;
    uint32_t budget = spin.budget();
    if (budget && spin.helps()) {
        uint64_t t0 = now_ns(), t = t0;
        for (unsigned i = 1;; i++) {
            cpu_relax();
            s = a->state.load(std::memory_order_acquire);
            if (ready(s)) {
                t = now_ns();
                spun_ns += t - t0;
                spin.succeeded();
                return a->state.load();
            }
            if (i % 16 == 0 && (t = now_ns()) - t0 > budget)
                break;
        }
        spun_ns += t - t0;
        spin.failed();
    }
    for (;;) {
        sleeps.store(1);
        s = a->state.load();
        if (!ready(s) && !stop())
            futex(&a->state, FUTEX_WAIT, s, &slice);
        sleeps.store(0);
        s = a->state.load();
        if (ready(s))
            return s;
        if (stop())
            return AREA_GONE;
    }
}

} // namespace drm_model::wire
