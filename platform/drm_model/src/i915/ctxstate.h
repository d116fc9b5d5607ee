/* A context's state image in the global GTT and its pins. */
#pragma once

#include <mutex>

namespace drm_model::i915 {

/* A context is pinned while it has requests in flight, and a pinned
 * context keeps its image's binding pinned once. That binding's pin count
 * is a 4-bit field, as the kernel's: pins that nothing drops fill it, and
 * once it cannot count one more every pin of the context is refused
 * (EBUSY). */
struct ContextState {
    static constexpr int kMaxImagePins = 15;
    std::mutex lock;
    int pins = 0;   /* requests in flight */
    int leaked = 0; /* image pins that nothing drops */
};

/* 0, or EBUSY when the image's pin count is full. */
int context_pin(ContextState &c);
/* A request of the context retired; hung: an engine reset stopped it, and
 * leak_on_reset makes the reset keep a pin of the image that nothing drops
 * (the reset-leaks-context-pin fault). */
void context_unpin(ContextState &c, bool hung, bool leak_on_reset);

} // namespace drm_model::i915
