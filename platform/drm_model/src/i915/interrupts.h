/*
 * Completion interrupts of an i915 device's engines, as the driver keeps
 * them: a count per engine, the test mask of engines whose user
 * interrupts are suppressed (debugfs "i915_ring_test_irq") and the record
 * of engines whose waiters had to be woken by the fallback timer because
 * their interrupt never came ("i915_ring_missed_irq").
 *
 * Engines are named by their bit in the driver's engine mask: rcs0 0,
 * bcs0 1, vcs0 2, vcs1 3, vecs0 6.
 *
 * Shared by the engine threads, the timer and the requests: every member
 * is atomic.
 */
#pragma once

#include <atomic>
#include <cstdint>

namespace drm_model::i915 {

inline constexpr int kMaxEngineIds = 8;

struct Interrupts {
    /* The device's engines (set once the device is made). */
    uint32_t engine_mask = 0;
    /* Engines whose completion interrupts are suppressed. */
    std::atomic<uint32_t> test_mask{0};
    /* Engines with a waiter woken by the fallback since the last reset. */
    std::atomic<uint32_t> missed{0};
    /* Completion interrupts raised, per engine id. */
    std::atomic<uint64_t> count[kMaxEngineIds] = {};
};

} // namespace drm_model::i915
