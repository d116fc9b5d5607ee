// Spinning batches, GPU hangs and the driver's record of missed interrupts.
#include "varo_core.h"
#include "varo_debugfs.h"
#include "varo_drm.h"
#include "varo_exec.h"
#include "varo_gem.h"
#include "varo_spin.h"
#include "mirel_chipset.h"

#include <drm_abi/i915.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

// Keeps a GPU engine busy with a batch that jumps back to its own start until the CPU overwrites
// its first command, and can also hang an engine on purpose. Spinners sit on a list guarded by
// spin_list_lock, so that all of them can be ended at once, and each may own one timer thread that
// ends it at a deadline. A batch from varo_hang_ring stays off that list and must be handed to
// varo_post_hang_ring. The last two functions query the driver about missed interrupts and GuC
// submission.
#define MI_ARB_CHECK (0x5 << 23)
#define MI_BATCH_BUFFER_END (0xa << 23)
#define MI_BATCH_BUFFER_START (0x31 << 23)
#define SPIN_SIZE 4096

namespace {

pthread_mutex_t spin_list_lock = PTHREAD_MUTEX_INITIALIZER;
// Linked through the next field, newest first; read and changed only under spin_list_lock.
struct varo_spin *spin_list;

// The thread that ends a spinner at its deadline, unless cancelled first.
struct SpinTimer {
    pthread_t thread;
    pthread_mutex_t lock;
    pthread_cond_t cond;
    // Absolute time on CLOCK_MONOTONIC, the clock the condition variable is also set to.
    struct timespec deadline;
    // Guarded by lock; tells a real cancellation from a spurious wake-up.
    bool cancelled;
    struct varo_spin *spin;
};

// The loop jumps back to dword 0, so replacing the command there stops the batch on its next pass.
// Ending a batch twice just stores the same value again.
void end_batch(struct varo_spin *spin)
{
    __atomic_store_n(&spin->batch[0], (uint32_t)MI_BATCH_BUFFER_END, __ATOMIC_RELEASE);
    __sync_synchronize();
}

void *timer_thread(void *arg)
{
    SpinTimer *t = (SpinTimer *)arg;
    pthread_mutex_lock(&t->lock);
    // The deadline is absolute, so waiting again after a spurious wake-up does not prolong the
    // timeout.
    while (!t->cancelled) {
        if (pthread_cond_timedwait(&t->cond, &t->lock, &t->deadline) == ETIMEDOUT) {
            if (!t->cancelled)
                end_batch(t->spin);
            break;
        }
    }
    pthread_mutex_unlock(&t->lock);
    return nullptr;
}

// Once this returns, the timer thread has exited and can no longer write to the batch, which is
// why it must run before the batch is unmapped. It is also needed after the deadline has passed,
// since the finished thread still has to be joined and its SpinTimer freed.
void cancel_timer(struct varo_spin *spin)
{
    SpinTimer *t = (SpinTimer *)spin->timer;
    if (!t)
        return;
    pthread_mutex_lock(&t->lock);
    t->cancelled = true;
    pthread_cond_signal(&t->cond);
    pthread_mutex_unlock(&t->lock);
    pthread_join(t->thread, nullptr);
    pthread_cond_destroy(&t->cond);
    pthread_mutex_destroy(&t->lock);
    free(t);
    spin->timer = nullptr;
}

// Prefers a write-combined mapping and falls back to the GTT when that is unsupported or fails.
// The object is moved to the domain that matches the mapping before the CPU writes through it.
void *map_batch(int fd, uint32_t handle)
{
    if (bo_cpuview_check__has_wc(fd)) {
        void *p = __bo_cpuview_check__wc(fd, handle, 0, SPIN_SIZE, PROT_READ | PROT_WRITE);
        if (p) {
            gem_set_domain(fd, handle, I915_GEM_DOMAIN_WC, I915_GEM_DOMAIN_WC);
            return p;
        }
    }
    void *p = bo_cpuview_check__gtt(fd, handle, SPIN_SIZE, PROT_READ | PROT_WRITE);
    gem_set_domain(fd, handle, I915_GEM_DOMAIN_GTT, I915_GEM_DOMAIN_GTT);
    return p;
}

} // namespace

extern "C" {

struct varo_spin *__varo_spin_batch_factory(int fd, const struct varo_spin_factory *opts)
{
    const int gen = mirel_gen(mirel_get_drm_devid(fd));
    // A spinner on an engine the device lacks skips the running test.
    gem_require_ring(fd, opts ? opts->engine : 0);
    struct varo_spin *spin = (struct varo_spin *)calloc(1, sizeof(*spin));
    varo_assert(spin);
    spin->fd = fd;
    spin->handle = bo_alloc_check(fd, SPIN_SIZE);
    spin->batch = (uint32_t *)map_batch(fd, spin->handle);

    // An arbitration point, then a jump back to it.
    uint32_t *b = spin->batch;
    struct drm_i915_gem_relocation_entry reloc;
    memset(&reloc, 0, sizeof(reloc));
    reloc.target_handle = spin->handle;
    reloc.read_domains = I915_GEM_DOMAIN_COMMAND;
    b[0] = MI_ARB_CHECK;
    // The address to patch starts at the third dword, byte 8, right after the jump command. From
    // gen 8 on it is 64 bits wide and fills b[2] and b[3].
    reloc.offset = 2 * sizeof(uint32_t);
    if (gen >= 8) {
        b[1] = MI_BATCH_BUFFER_START | 1 << 8 | 1;
        b[2] = 0;
        b[3] = 0;
    } else if (gen >= 6) {
        b[1] = MI_BATCH_BUFFER_START | 1 << 8;
        b[2] = 0;
    } else {
        b[1] = MI_BATCH_BUFFER_START | 2 << 6;
        // The relocation's presumed offset is 0, and the kernel may skip the patch if the object
        // really sits there. The dword therefore already holds 0 plus delta: 1 before gen 4,
        // otherwise 0.
        b[2] = gen < 4 ? 1 : 0;
        reloc.delta = gen < 4 ? 1 : 0;
    }
    __sync_synchronize();

    struct drm_i915_gem_exec_object2 obj[2];
    memset(obj, 0, sizeof(obj));
    unsigned n = 0;
    // The dependency goes first because execbuf takes the last object as the batch. Marking it as
    // written makes later users of that object wait until the spinner ends.
    if (opts && opts->dependency) {
        obj[n].handle = opts->dependency;
        obj[n].flags = EXEC_OBJECT_WRITE;
        n++;
    }
    obj[n].handle = spin->handle;
    obj[n].relocs_ptr = (uint64_t)(uintptr_t)&reloc;
    obj[n].relocation_count = 1;
    n++;
    struct drm_i915_gem_execbuffer2 execbuf;
    memset(&execbuf, 0, sizeof(execbuf));
    execbuf.buffers_ptr = (uint64_t)(uintptr_t)obj;
    execbuf.buffer_count = n;
    execbuf.flags = opts ? opts->engine : 0;
    execbuf.rsvd1 = opts ? opts->ctx : 0;
    int err = __gem_execbuf(fd, &execbuf);
    if (err) {
        munmap(spin->batch, SPIN_SIZE);
        bo_release_check(fd, spin->handle);
        free(spin);
        // Set after the cleanup, whose calls may change errno; varo_spin_batch_factory prints it.
        errno = -err;
        return nullptr;
    }
    pthread_mutex_lock(&spin_list_lock);
    spin->next = spin_list;
    spin_list = spin;
    pthread_mutex_unlock(&spin_list_lock);
    return spin;
}

struct varo_spin *varo_spin_batch_factory(int fd, const struct varo_spin_factory *opts)
{
    struct varo_spin *spin = __varo_spin_batch_factory(fd, opts);
    varo_assert_f(spin, "spinner refused: %s\n", strerror(errno));
    return spin;
}

// Replaces any earlier timer, so the newest timeout counts. Zero or a negative value ends the
// batch right away, without a thread.
void varo_spin_batch_set_timeout(struct varo_spin *spin, int64_t ns)
{
    if (!spin)
        return;
    cancel_timer(spin);
    if (ns <= 0) {
        end_batch(spin);
        return;
    }
    SpinTimer *t = (SpinTimer *)calloc(1, sizeof(*t));
    varo_assert(t);
    t->spin = spin;
    pthread_mutex_init(&t->lock, nullptr);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&t->cond, &attr);
    pthread_condattr_destroy(&attr);
    clock_gettime(CLOCK_MONOTONIC, &t->deadline);
    // Carries whole seconds over, as tv_nsec must stay below 1000000000. With 900000000 on the
    // clock and ns of 300000000, the sum 1200000000 adds 1 second and leaves 200000000.
    int64_t nsec = t->deadline.tv_nsec + ns;
    t->deadline.tv_sec += nsec / 1000000000;
    t->deadline.tv_nsec = nsec % 1000000000;
    varo_assert(pthread_create(&t->thread, nullptr, timer_thread, t) == 0);
    spin->timer = t;
}

// Stops the loop only; the spinner keeps its memory and list entry until varo_spin_batch_free.
void varo_spin_batch_end(struct varo_spin *spin)
{
    if (spin)
        end_batch(spin);
}

// The order matters: unlinking keeps varo_terminate_spin_batches away from the batch, and
// cancelling the timer does the same for its thread. Only then may the mapping go, after a last
// write that lets the GPU leave the loop.
void varo_spin_batch_free(int fd, struct varo_spin *spin)
{
    if (!spin)
        return;
    pthread_mutex_lock(&spin_list_lock);
    for (struct varo_spin **p = &spin_list; *p; p = &(*p)->next)
        if (*p == spin) {
            *p = spin->next;
            break;
        }
    pthread_mutex_unlock(&spin_list_lock);
    cancel_timer(spin);
    end_batch(spin);
    munmap(spin->batch, SPIN_SIZE);
    bo_release_check(fd, spin->handle);
    free(spin);
}

void varo_terminate_spin_batches(int sig)
{
    (void)sig;
    pthread_mutex_lock(&spin_list_lock);
    for (struct varo_spin *s = spin_list; s; s = s->next)
        end_batch(s);
    pthread_mutex_unlock(&spin_list_lock);
}

// The hang: a batch of invalid commands, which the kernel detects as a
// hang and answers with an engine reset. The context is made unbannable
// meanwhile, so that hangs on purpose do not get it banned.
struct varo_hang varo_hang_ring(int fd, unsigned ring)
{
    struct varo_hang hang;
    memset(&hang, 0, sizeof(hang));
    gem_require_ring(fd, ring);

    struct drm_i915_gem_context_param param;
    memset(&param, 0, sizeof(param));
    param.param = I915_CONTEXT_PARAM_BANNABLE;
    // Stays 1, bannable, if the current setting cannot be read; varo_post_hang_ring later restores
    // this value.
    unsigned ban = 1;
    if (varo_ioctl(fd, DRM_IOCTL_I915_GEM_CONTEXT_GETPARAM, &param) == 0)
        ban = (unsigned)param.value;
    param.value = 0;
    if (varo_ioctl(fd, DRM_IOCTL_I915_GEM_CONTEXT_SETPARAM, &param) != 0)
        varo_debug("hang: the context stays bannable: %s\n", strerror(errno));

    struct varo_spin *spin = (struct varo_spin *)calloc(1, sizeof(*spin));
    varo_assert(spin);
    spin->fd = fd;
    spin->handle = bo_alloc_check(fd, SPIN_SIZE);
    spin->batch = (uint32_t *)map_batch(fd, spin->handle);
    memset(spin->batch, 0xff, SPIN_SIZE);
    __sync_synchronize();

    struct drm_i915_gem_exec_object2 obj;
    memset(&obj, 0, sizeof(obj));
    obj.handle = spin->handle;
    struct drm_i915_gem_execbuffer2 execbuf;
    memset(&execbuf, 0, sizeof(execbuf));
    execbuf.buffers_ptr = (uint64_t)(uintptr_t)&obj;
    execbuf.buffer_count = 1;
    execbuf.flags = ring;
    gem_execbuf(fd, &execbuf);

    hang.spin = spin;
    hang.ban = ban;
    errno = 0;
    return hang;
}

// Waits for the hung batch, releases it and puts the old bannable setting back. A hang without a
// spin is ignored.
void varo_post_hang_ring(int fd, struct varo_hang hang)
{
    if (!hang.spin)
        return;
    // Retired once the kernel has detected the hang and reset the engine.
    gem_sync(fd, hang.spin->handle);
    munmap(hang.spin->batch, SPIN_SIZE);
    bo_release_check(fd, hang.spin->handle);
    free(hang.spin);

    struct drm_i915_gem_context_param param;
    memset(&param, 0, sizeof(param));
    param.param = I915_CONTEXT_PARAM_BANNABLE;
    param.value = hang.ban;
    varo_ioctl(fd, DRM_IOCTL_I915_GEM_CONTEXT_SETPARAM, &param);
    errno = 0;
}

unsigned mirel_detect_and_clear_missed_interrupts(int fd)
{
    // Lets outstanding work finish first, so that its interrupts are covered by the reading.
    gem_quiescent_gpu(fd);
    int dir = varo_debugfs_dir(fd);
    unsigned missed = 0;
    varo_assert(varo_sysfs_scanf(dir, "i915_ring_missed_irq", "%x", &missed) == 1);
    if (missed)
        varo_sysfs_set(dir, "i915_ring_missed_irq", "0");
    close(dir);
    errno = 0;
    return missed;
}

// A missing or unreadable parameter counts as 0. Values 1 and 3 give true; 0, 2 and -1 give false.
bool gem_has_guc_submission(int fd)
{
    (void)fd;
    int value = 0;
    FILE *f = fopen("/sys/module/i915/parameters/enable_guc", "re");
    if (f) {
        if (fscanf(f, "%d", &value) != 1)
            value = 0;
        fclose(f);
    }
    errno = 0;
    // Bit 0 of the parameter asks for GuC submission; -1 is the driver's choice (none here).
    return value > 0 && (value & 1);
}

} // extern "C"
