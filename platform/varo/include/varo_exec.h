/*
 * libvaro execution: the engine table, batch submission, engine queries,
 * contexts and the hang detector.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct drm_i915_gem_execbuffer2;

/* The engines a test may select: the selector of an entry is
 * exec_id | flags; exec_id 0 is the default engine. The table ends with a
 * null name. Names: "default", "render", "bsd", "bsd1", "bsd2", "blt",
 * "vebox". */
struct mirel_execution_engine {
    const char *name;
    unsigned exec_id;
    unsigned flags;
};
extern const struct mirel_execution_engine mirel_execution_engines[];

#define for_each_engine(e) for (const struct mirel_execution_engine *e = mirel_execution_engines; e->name; e++)

int __gem_execbuf(int fd, struct drm_i915_gem_execbuffer2 *execbuf);
void gem_execbuf(int fd, struct drm_i915_gem_execbuffer2 *execbuf);
int __gem_execbuf_wr(int fd, struct drm_i915_gem_execbuffer2 *execbuf);
void gem_execbuf_wr(int fd, struct drm_i915_gem_execbuffer2 *execbuf);

bool gem_has_ring(int fd, unsigned selector);
void gem_require_ring(int fd, unsigned selector);
bool gem_ring_has_physical_engine(int fd, unsigned selector);
bool gem_can_store_dword(int fd, unsigned selector);
bool gem_has_blt(int fd);
bool gem_has_bsd(int fd);
bool gem_has_bsd2(int fd);
bool gem_has_vebox(int fd);

/* Contexts. */
int __gem_context_create(int fd, uint32_t *ctx_id);
uint32_t gem_context_create(int fd);
int __gem_context_destroy(int fd, uint32_t ctx_id);
void gem_context_destroy(int fd, uint32_t ctx_id);
bool gem_has_contexts(int fd);
void gem_require_contexts(int fd);

/* Submits an empty batch on every engine and waits for all to be idle. */
void gem_quiescent_gpu(int fd);

/* The hang detector watches the kernel's GPU-hang events while it runs;
 * a hang fails the running test. */
void varo_fork_hang_detector(int fd);
void varo_stop_hang_detector(void);

/* A helper process that hangs the default engine every tenth of a second
 * until stopped (stopping one not started does nothing). */
void varo_fork_hang_helper(void);
void varo_stop_hang_helper(void);

#ifdef __cplusplus
}
#endif
