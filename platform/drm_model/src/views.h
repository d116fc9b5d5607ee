/*
 * Object views and the machine's RAM.
 *
 * A view is what the GTT (or dumb) mappings of one object show. An untiled
 * object's view aliases its pages in the pool, so CPU maps, GTT maps and
 * the server see the same bytes at once. A tiled object's view is a file
 * of its own holding the linear (detiled, unswizzled) image, kept in step
 * with the object's pages at the points where the kernel synchronises:
 * set-domain, pread/pwrite, set-tiling, munmap (and execbuffer). A purged
 * object's view is revoked: its file is truncated, so every access through
 * a mapping raises SIGBUS. When a view changes what it maps (a tiling
 * change, a purge, a fence steal) it is zapped: each process mapping it
 * maps it again before its next request returns, the caller's own before
 * the request that zapped it returns.
 *
 * All functions run under the model's lock.
 */
#pragma once

#include "model.h"
#include "i915/i915.h"

namespace drm_model {

enum class ViewKind : uint8_t { LINEAR, SHADOW, REVOKED };

struct View {
    int fd = -1;                     /* the linear image; empty once revoked */
    ViewKind kind = ViewKind::LINEAR;
    uint32_t tiling = 0, stride = 0; /* layout the image was made from */
    bool filled = false;             /* the image was made at least once */
    bool mapped = false;             /* handed out since the last unmap of all */
    bool stale = false;              /* the pages were written after the image */
};

/* Madvise states of an object (I915_MADV_* and the kernel's purged). */
inline constexpr uint32_t kMadvWillneed = 0, kMadvDontneed = 1, kMadvPurged = 2;

/* ---- pages and RAM ---- */

/* The driver takes the object's pages (get_pages): EFAULT unless the
 * object is needed, ENOMEM when the machine cannot back them even after
 * purging what is purgeable. */
int object_pin_pages(Model &m, Object *obj);
/* Discards the pages of a purgeable object and revokes its view. */
void object_purge(Model &m, Object *obj);
/* The object goes: its pages and its view with it. */
void object_release_views(Model &m, Object *obj);
/* Charges (or gives back) locked memory of a process: ENOMEM beyond RAM. */
int ram_lock(Model &m, Process *p, int64_t bytes);
void ram_process_gone(Model &m, Process *p);
/* sysinfo and /proc/meminfo figures. */
wire::MemFigures ram_figures(Model &m);

/* ---- views ---- */

/* An mmap of the object's fake offset: adds the ACT_MAP_VIEW and returns the
 * descriptor to send with the reply, or -1. */
int view_map(Request &r, Object *obj, uint64_t len);
/* OP_VIEW: what a view of the object maps now. */
int view_describe(Model &m, uint64_t object, wire::Action &a, int &fd);
/* The object's pages are about to be used directly (pread, pwrite,
 * set-domain CPU or WC, execbuffer); writes: they will be written. */
void view_sync_pages(Model &m, Object *obj, bool writes);
/* Set-domain GTT: the view must show the pages. */
void view_sync_gtt(Model &m, Object *obj);
/* A mapping of the object went. */
void view_unmapped(Model &m, Object *obj);
/* The tiling changed: the pages keep their bytes, the view follows. */
void view_retile(Model &m, Object *obj, uint32_t tiling, uint32_t stride);
/* Every process mapping a view of the object maps it again (a fence
 * steal, a changed layout). */
void view_zap(Model &m, Object *obj);
/* Adds the zaps pending for the calling process to a reply. */
void views_drain(Request &r);

/* Byte of the object's pages that holds byte lin of its linear image under
 * a tiling (the bit-6 swizzle of the device included), or ~0 when the
 * linear image has no such byte. */
uint64_t tiled_offset(const I915Desc &d, uint32_t tiling, uint32_t stride, uint64_t lin, uint64_t size);

/* i915's requests on objects' pages and views: MADVISE, SET_TILING, GET_TILING. */
void register_i915_views(Model &m);

} // namespace drm_model
