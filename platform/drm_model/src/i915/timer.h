/*
 * The model's timer service: callbacks run at a deadline on one thread of
 * their own. The engines' hang checks use it; vblanks and fence timeouts
 * can. A callback must be short and must not wait for the model's lock.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace drm_model::i915 {

class Timer {
public:
    using Clock = std::chrono::steady_clock;
    Timer();
    ~Timer();
    /* Returns an id for cancel(); never 0. */
    uint64_t at(Clock::time_point when, std::function<void()> fn);
    uint64_t after(Clock::duration d, std::function<void()> fn) { return at(Clock::now() + d, std::move(fn)); }
    /* Whether it was still pending. A callback that is running is not
     * waited for. */
    bool cancel(uint64_t id);

private:
    void loop();
    std::mutex lock_;
    std::condition_variable cv_;
    std::multimap<Clock::time_point, uint64_t> queue_;
    std::map<uint64_t, std::pair<Clock::time_point, std::function<void()>>> pending_;
    uint64_t next_ = 1;
    /* Until when the loop sleeps (max while it waits for an entry): an
     * entry due no earlier needs no wake-up, the loop finds it then. */
    Clock::time_point sleeps_until_ = Clock::time_point::min();
    bool quit_ = false;
    std::thread thread_;
};

} // namespace drm_model::i915
