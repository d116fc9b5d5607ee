/*
 * Fence registers of an i915 device: the few slots that give a tiled
 * object a linear view through the GTT aperture (and, before gen 4, let
 * the GPU's relocated accesses see its tiling).
 *
 * A tiled object takes a fence when a GTT mapping of it is made, when it
 * moves to the GTT domain while mapped, and when a submission names it
 * with EXEC_OBJECT_NEEDS_FENCE. A free slot is taken first, else the one
 * used longest ago that no submission in progress holds is stolen: the
 * object that loses it has its GTT writes put into its pages and its
 * mappings made again in every process (the zap a real fence steal makes,
 * so that the next access faults a fence back in). With every slot held by
 * the submission itself the answer is EDEADLK; from gen 4 the copy
 * engine's commands carry the tiling themselves, so a submission goes on
 * without the fence it asked for. A tiling change or the object's end
 * gives its fence back.
 *
 * Runs under the model's lock.
 */
#include "i915/fences.h"

#include "i915/i915.h"
#include "views.h"

#include <drm_abi/i915.h>

#include <cerrno>
#include <unordered_map>
#include <vector>

namespace drm_model {

namespace {

struct Slot {
    uint64_t object = 0; /* 0: free */
    uint64_t used = 0;   /* clock of the last use */
    bool held = false;   /* by the submission being made */
};

struct FenceRegs {
    std::vector<Slot> slots;
    uint64_t clock = 0;
    uint64_t steals = 0;
};

std::unordered_map<const Device *, FenceRegs> &all_regs()
{
    static std::unordered_map<const Device *, FenceRegs> regs;
    return regs;
}

FenceRegs &regs_of(const Device &dev)
{
    FenceRegs &f = all_regs()[&dev];
    if (f.slots.empty())
        f.slots.resize((size_t)i915_desc(dev).num_fences);
    return f;
}

} // namespace

int fence_get(Model &m, Object *obj, bool hold)
{
    if (obj->tiling == I915_TILING_NONE || !obj->dev)
        return 0;
    FenceRegs &f = regs_of(*obj->dev);
    Slot *pick = nullptr;
    for (Slot &s : f.slots)
        if (s.object == obj->id) {
            pick = &s;
            break;
        }
    if (!pick)
        for (Slot &s : f.slots)
            if (!s.object) {
                pick = &s;
                break;
            }
    if (!pick) {
        for (Slot &s : f.slots)
            if (!s.held && (!pick || s.used < pick->used))
                pick = &s;
        if (!pick)
            return EDEADLK;
        auto it = m.objects().find(pick->object);
        if (it != m.objects().end()) {
            Object *victim = it->second.get();
            /* The fault: the steal reaches an object its program freed,
             * which only its request keeps. */
            if (m.faults().fence_steal_from_freed_fails && !victim->handle_refs)
                return EIO;
            view_sync_pages(m, victim, false);
            view_zap(m, victim);
        }
        f.steals++;
    }
    pick->object = obj->id;
    pick->used = ++f.clock;
    pick->held = pick->held || hold;
    return 0;
}

int i915_fence_mmap(Request &r, Object &obj)
{
    /* The GTT fault of a tiled object takes a fence; with every fence held
     * by submissions it waits in the kernel, here it maps without one. */
    fence_get(r.model, &obj, false);
    return 0;
}

void fences_let_go(const Device &dev)
{
    auto it = all_regs().find(&dev);
    if (it == all_regs().end())
        return;
    for (Slot &s : it->second.slots)
        s.held = false;
}

void fence_release(const Object &obj)
{
    if (!obj.dev)
        return;
    auto it = all_regs().find(obj.dev);
    if (it == all_regs().end())
        return;
    for (Slot &s : it->second.slots)
        if (s.object == obj.id)
            s = Slot{};
}

FenceFigures fence_figures(const Device &dev)
{
    FenceFigures fig;
    auto it = all_regs().find(&dev);
    fig.total = i915_desc(dev).num_fences;
    if (it == all_regs().end())
        return fig;
    for (const Slot &s : it->second.slots)
        fig.used += s.object != 0;
    fig.steals = it->second.steals;
    return fig;
}

void hide_fences(wire::DeviceInfo &di)
{
    for (uint32_t i = 0; i < di.nparams; i++)
        if (di.params[i].key == I915_PARAM_NUM_FENCES_AVAIL)
            di.params[i].value = 0;
}

} // namespace drm_model
