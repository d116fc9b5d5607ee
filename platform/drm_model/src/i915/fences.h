/* Fence registers of i915 devices (fences.cpp). */
#pragma once

#include "model.h"

namespace drm_model {

/* The object (if tiled) gets a fence, stealing the least recently used one
 * that is not held; hold: keep it for the submission being made, until
 * fences_let_go. EDEADLK when every fence is held. */
int fence_get(Model &m, Object *obj, bool hold);
/* DriverOps::object_mmap: a GTT mapping of a tiled object takes a fence. */
int i915_fence_mmap(Request &r, Object &obj);
/* The submission is made: its fences may be stolen again. */
void fences_let_go(const Device &dev);
/* The object's fence, if any, is free again (its tiling changed, it went). */
void fence_release(const Object &obj);

struct FenceFigures {
    int total = 0, used = 0;
    uint64_t steals = 0;
};
FenceFigures fence_figures(const Device &dev);

/* The fault fences-none-available: GETPARAM's table says no fence is free. */
void hide_fences(wire::DeviceInfo &di);

} // namespace drm_model
