/*
 * libvaro spinning batches, GPU hangs and missed interrupts.
 *
 * A spinner is a batch that jumps back to its own start until it is ended:
 * the CPU writes MI_BATCH_BUFFER_END over its first command through a
 * write-combined (or GTT) mapping, which the engine sees on its next pass.
 * Every live spinner is on a list, so that varo_terminate_spin_batches
 * can end them all (an exit handler of child processes that run them).
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What to spin: all fields zero but the engine selector, mostly. */
struct varo_spin_factory {
    uint32_t ctx;        /* context id (execbuffer rsvd1) */
    uint32_t dependency; /* an object the spinner names as written, or 0 */
    unsigned engine;     /* ring selector: exec_id | flags */
    unsigned flags;      /* none defined yet */
};

struct varo_spin {
    uint32_t handle;     /* the spinning batch object */
    uint32_t *batch;     /* its mapping */
    int fd;
    /* The timeout's thread (varo_spin_batch_set_timeout). */
    void *timer;
    struct varo_spin *next;
};

/* Starts a spinner; null (errno set) when the kernel refuses it. */
struct varo_spin *__varo_spin_batch_factory(int fd, const struct varo_spin_factory *opts);
/* The same, failing the test when it cannot. */
struct varo_spin *varo_spin_batch_factory(int fd, const struct varo_spin_factory *opts);
/* Ends it after ns nanoseconds (from now). */
void varo_spin_batch_set_timeout(struct varo_spin *spin, int64_t ns);
/* Ends it now; it may still be finishing its last pass. */
void varo_spin_batch_end(struct varo_spin *spin);
/* Ends it and releases it (the engine lets go of the batch itself). */
void varo_spin_batch_free(int fd, struct varo_spin *spin);
/* Ends every live spinner of the process (usable as an exit handler). */
void varo_terminate_spin_batches(int sig);

/* A batch that hangs its engine until the kernel detects the hang and
 * resets the engine. A zeroed record stands for no hang. */
struct varo_hang {
    struct varo_spin *spin; /* the hanging batch */
    uint32_t ctx;
    unsigned ban;           /* the context's bannable parameter before */
    unsigned flags;
};
struct varo_hang varo_hang_ring(int fd, unsigned ring);
/* Waits until the hang was detected and the engine reset, and releases
 * the record. */
void varo_post_hang_ring(int fd, struct varo_hang hang);

/* The engines whose waiters missed a completion interrupt since the last
 * call (the driver's record, after the GPU went idle); resets the record. */
unsigned mirel_detect_and_clear_missed_interrupts(int fd);
/* Whether the driver submits through the GuC firmware. */
bool gem_has_guc_submission(int fd);

#ifdef __cplusplus
}
#endif
