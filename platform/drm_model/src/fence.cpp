/* Fences (fence.h): one lock and one condition for every fence. */
#include "fence.h"

#include <condition_variable>

namespace drm_model {

namespace {

std::condition_variable &fence_cv()
{
    static auto *cv = new std::condition_variable();
    return *cv;
}

} // namespace

// Allocated once and never destroyed, so a thread still waiting while the process exits does not
// lose its lock.
std::mutex &fence_lock()
{
    static auto *m = new std::mutex();
    return *m;
}

void fence_changed() { fence_cv().notify_all(); }

bool Fence::signal(int error)
{
    std::vector<std::function<void()>> run;
    {
        std::lock_guard<std::mutex> l(fence_lock());
        if (signalled_.load(std::memory_order_relaxed))
            return false;
        // Set before the release store, so whoever sees signalled() true also sees the error.
        error_ = error;
        signalled_.store(true, std::memory_order_release);
        run.swap(callbacks_);
        fence_changed();
    }
    // Run after the lock is dropped: a callback may signal another fence, as fence_all's does, and
    // the mutex is not recursive.
    for (auto &fn : run)
        fn();
    return true;
}

void Fence::on_signal(std::function<void()> fn)
{
    {
        std::lock_guard<std::mutex> l(fence_lock());
        // Checked under the lock, so fn is either queued before signal() takes the list or run
        // below, never lost.
        if (!signalled_.load(std::memory_order_relaxed)) {
            callbacks_.push_back(std::move(fn));
            return;
        }
    }
    fn();
}

FenceRef fence_all(const std::vector<FenceRef> &fences)
{
    FenceRef all = fence_new();
    // The extra count belongs to the call after the loop: an empty list is thus signalled at once,
    // and two fences start at 3.
    auto left = std::make_shared<std::atomic<size_t>>(fences.size() + 1);
    auto one_done = [all, left] {
        if (left->fetch_sub(1) == 1)
            all->signal();
    };
    for (const FenceRef &f : fences)
        f->on_signal(one_done);
    one_done();
    return all;
}

FenceRef fence_new() { return std::make_shared<Fence>(); }

FenceRef fence_signalled()
{
    FenceRef f = fence_new();
    f->signal();
    return f;
}

bool fence_wait(const std::function<bool()> &done, std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock<std::mutex> l(fence_lock());
    if (deadline == std::chrono::steady_clock::time_point::max()) {
        fence_cv().wait(l, done);
        return true;
    }
    return fence_cv().wait_until(l, deadline, done);
}

} // namespace drm_model
