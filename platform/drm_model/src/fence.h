/*
 * Fences (the kernel's dma_fence): signalled once, by a driver's work, a
 * timer or a request, from any thread. Sync objects, vgem's fences and
 * dma-buf poll hold them; a wait waits on one condition shared by every
 * fence, without the model's lock.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace drm_model {

class Fence {
public:
    bool signalled() const { return signalled_.load(std::memory_order_acquire); }
    int error() const { return error_; }
    /* Signals it (once; later calls do nothing) and wakes every waiter:
     * false when it had been signalled already. */
    bool signal(int error = 0);
    /* Runs fn once it is signalled (at once when it is), on the thread
     * that signals it, without fence_lock(). */
    void on_signal(std::function<void()> fn);

private:
    std::atomic<bool> signalled_{false};
    int error_ = 0;
    std::vector<std::function<void()>> callbacks_; /* under fence_lock() */
};
using FenceRef = std::shared_ptr<Fence>;

FenceRef fence_new();
/* A fence signalled already (the kernel's stub fence). */
FenceRef fence_signalled();
/* The lock over what waits look at besides fences (a sync object's
 * fence), and the wake-up for a change of it made under the lock. */
std::mutex &fence_lock();
void fence_changed();
/* Waits until done() (called under fence_lock()) holds or the deadline
 * passes: whether it held. Call without the model's lock. */
bool fence_wait(const std::function<bool()> &done, std::chrono::steady_clock::time_point deadline);

/* A fence signalled once all of these are (a sync file's merge). */
FenceRef fence_all(const std::vector<FenceRef> &fences);

struct DrmFile;
struct Request;

/* Sync files (syncfile.cpp): descriptors of one fence each. The fence of
 * the caller's descriptor fd (EINVAL when it is no sync file); a new one
 * for the caller, its number at byte field of the argument. */
int syncfile_fence(const Request &r, int fd, FenceRef &out);
int syncfile_give(Request &r, FenceRef fence, uint64_t field);

/* A file's sync object's fence (ENOENT: no such handle; out may be null:
 * none), and its replacement (syncobj.cpp). */
int syncobj_fence(DrmFile &f, uint32_t handle, FenceRef &out);
void syncobj_set_fence(DrmFile &f, uint32_t handle, FenceRef fence);

} // namespace drm_model
