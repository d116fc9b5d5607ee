/*
 * Runs callbacks at their deadlines on one thread. Under lock_, at() files a callback by id in
 * pending_ and by deadline in queue_, and both maps hold the same ids whenever the lock is free;
 * loop() removes the earliest due entry from both, then calls it with the lock released, so a
 * callback may itself use at() or cancel().
 */
#include "i915/timer.h"

#include <pthread.h>
#include <signal.h>

namespace drm_model::i915 {

Timer::Timer() : thread_([this] { loop(); }) {}

// Entries still queued are dropped unrun; a callback in progress is waited for.
Timer::~Timer()
{
    {
        std::lock_guard<std::mutex> g(lock_);
        quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

uint64_t Timer::at(Clock::time_point when, std::function<void()> fn)
{
    std::lock_guard<std::mutex> g(lock_);
    uint64_t id = next_++;
    pending_[id] = {when, std::move(fn)};
    queue_.emplace(when, id);
    // While the loop is awake sleeps_until_ is min and nothing is notified: it reads the queue
    // again before sleeping.
    if (when < sleeps_until_)
        cv_.notify_all();
    return id;
}

bool Timer::cancel(uint64_t id)
{
    std::lock_guard<std::mutex> g(lock_);
    auto it = pending_.find(id);
    if (it == pending_.end())
        return false;
    auto r = queue_.equal_range(it->second.first);
    // Entries may share a deadline; the id tells them apart.
    for (auto q = r.first; q != r.second; ++q)
        if (q->second == id) {
            queue_.erase(q);
            break;
        }
    pending_.erase(it);
    return true;
}

void Timer::loop()
{
    /* Signals are the launcher's main thread's business (a timer made
     * before the program started would take its SIGCHLD). */
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock<std::mutex> g(lock_);
    while (!quit_) {
        if (queue_.empty()) {
            sleeps_until_ = Clock::time_point::max();
            cv_.wait(g);
            sleeps_until_ = Clock::time_point::min();
            continue;
        }
        auto first = queue_.begin();
        if (Clock::now() < first->first) {
            /* A copy: the entry may be cancelled while we wait. */
            const Clock::time_point when = first->first;
            sleeps_until_ = when;
            cv_.wait_until(g, when);
            sleeps_until_ = Clock::time_point::min();
            continue;
        }
        uint64_t id = first->second;
        queue_.erase(first);
        auto it = pending_.find(id);
        std::function<void()> fn = std::move(it->second.second);
        pending_.erase(it);
        g.unlock();
        fn();
        g.lock();
    }
}

} // namespace drm_model::i915
