/*
 * Context state pins: each request pins its context from submission to
 * retirement, and a pinned context keeps its state image bound and pinned
 * in the global GTT. The image itself (its pages, its address) is not
 * modelled, only the pin counts, so that a pin lost on some path shows as
 * the refusal the kernel gives once the binding's pin count is full.
 */
#include "i915/ctxstate.h"

#include <cerrno>

namespace drm_model::i915 {

int context_pin(ContextState &c)
{
    std::lock_guard<std::mutex> g(c.lock);
    /* The leaked pins and the one of the requests in flight. */
    if (c.leaked + 1 > ContextState::kMaxImagePins)
        return EBUSY;
    c.pins++;
    return 0;
}

void context_unpin(ContextState &c, bool hung, bool leak_on_reset)
{
    std::lock_guard<std::mutex> g(c.lock);
    if (hung && leak_on_reset)
        c.leaked++;
    c.pins--;
}

} // namespace drm_model::i915
