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

namespace drm_model {

class Fence {
public:
    bool signalled() const { return signalled_.load(std::memory_order_acquire); }
    int error() const { return error_; }
    /* Signals it (once; later calls do nothing) and wakes every waiter:
     * false when it had been signalled already. */
    bool signal(int error = 0);

private:
    std::atomic<bool> signalled_{false};
    int error_ = 0;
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

} // namespace drm_model
