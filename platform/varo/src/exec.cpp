// Engines, batch submission, contexts, the hang detector.
#include "varo_core.h"
#include "varo_drm.h"
#include "varo_exec.h"
#include "varo_gem.h"
#include "mirel_chipset.h"

#include <drm_abi/i915.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

extern "C" {

// Each entry's exec_id and flags are ORed into an execbuffer's flags. "bsd1" and "bsd2" share a
// ring and differ only in the selector flag. The entry with the null name closes the table.
const struct mirel_execution_engine mirel_execution_engines[] = {
    {"default", I915_EXEC_DEFAULT, 0},
    {"render", I915_EXEC_RENDER, 0},
    {"bsd", I915_EXEC_BSD, 0},
    {"bsd1", I915_EXEC_BSD, I915_EXEC_BSD_RING1},
    {"bsd2", I915_EXEC_BSD, I915_EXEC_BSD_RING2},
    {"blt", I915_EXEC_BLT, 0},
    {"vebox", I915_EXEC_VEBOX, 0},
    {nullptr, 0, 0},
};

// Returns a negative errno for tests that expect a refusal; gem_execbuf asserts success instead.
int __gem_execbuf(int fd, struct drm_i915_gem_execbuffer2 *execbuf)
{
    if (varo_ioctl(fd, DRM_IOCTL_I915_GEM_EXECBUFFER2, execbuf) != 0)
        return -errno;
    errno = 0;
    return 0;
}

void gem_execbuf(int fd, struct drm_i915_gem_execbuffer2 *execbuf) { varo_assert_eq(__gem_execbuf(fd, execbuf), 0); }

// Same contract as __gem_execbuf, but through the request whose direction also lets the kernel
// write results back into execbuf.
int __gem_execbuf_wr(int fd, struct drm_i915_gem_execbuffer2 *execbuf)
{
    if (varo_ioctl(fd, DRM_IOCTL_I915_GEM_EXECBUFFER2_WR, execbuf) != 0)
        return -errno;
    errno = 0;
    return 0;
}

void gem_execbuf_wr(int fd, struct drm_i915_gem_execbuffer2 *execbuf)
{
    varo_assert_eq(__gem_execbuf_wr(fd, execbuf), 0);
}

bool gem_has_blt(int fd) { return gem_has_param(fd, I915_PARAM_HAS_BLT); }
bool gem_has_bsd(int fd) { return gem_has_param(fd, I915_PARAM_HAS_BSD); }
bool gem_has_bsd2(int fd) { return gem_has_param(fd, I915_PARAM_HAS_BSD2); }
bool gem_has_vebox(int fd) { return gem_has_param(fd, I915_PARAM_HAS_VEBOX); }

bool gem_has_ring(int fd, unsigned selector)
{
    unsigned ring = selector & I915_EXEC_RING_MASK;
    unsigned bsd = selector & I915_EXEC_BSD_MASK;
    // The video selector bits make sense only with the video ring; render combined with
    // I915_EXEC_BSD_RING1 is refused here.
    if (bsd && ring != I915_EXEC_BSD)
        return false;
    switch (ring) {
    case I915_EXEC_DEFAULT:
    case I915_EXEC_RENDER:
        return gem_has_param(fd, I915_PARAM_HAS_GEM);
    case I915_EXEC_BSD:
        // Naming either video engine explicitly requires the second one to exist, so "bsd1" is
        // absent on a device with a single video engine.
        if (bsd)
            return gem_has_bsd2(fd);
        return gem_has_bsd(fd);
    case I915_EXEC_BLT:
        return gem_has_blt(fd);
    case I915_EXEC_VEBOX:
        return gem_has_vebox(fd);
    default:
        return false;
    }
}

void gem_require_ring(int fd, unsigned selector) { varo_require(gem_has_ring(fd, selector)); }

// Tells real engines from aliases, so a walk over the table reaches each engine once. With one
// video engine "bsd" counts and "bsd1" and "bsd2" do not; with two it is the reverse.
bool gem_ring_has_physical_engine(int fd, unsigned selector)
{
    unsigned ring = selector & I915_EXEC_RING_MASK;
    if (ring == I915_EXEC_DEFAULT)
        return false;
    // With two video engines, the plain video selector lets the kernel pick.
    if (ring == I915_EXEC_BSD && !(selector & I915_EXEC_BSD_MASK) && gem_has_bsd2(fd))
        return false;
    return gem_has_ring(fd, selector);
}

// Needs generation 3 or later and a ring that exists. On generation 6, for example, the blitter
// passes if present while the video ring does not.
bool gem_can_store_dword(int fd, unsigned selector)
{
    int gen = mirel_gen(mirel_get_drm_devid(fd));
    unsigned ring = selector & I915_EXEC_RING_MASK;
    if (gen < 3 || gen == 0)
        return false;
    if (gen == 6 && ring == I915_EXEC_BSD)
        return false; // the video engine of generation 6 cannot store
    return gem_has_ring(fd, selector);
}

// Returns 0 or a negative errno; *ctx_id is written only on success.
int __gem_context_create(int fd, uint32_t *ctx_id)
{
    struct drm_i915_gem_context_create create;
    memset(&create, 0, sizeof(create));
    if (varo_ioctl(fd, DRM_IOCTL_I915_GEM_CONTEXT_CREATE, &create) != 0)
        return -errno;
    *ctx_id = create.ctx_id;
    errno = 0;
    return 0;
}

uint32_t gem_context_create(int fd)
{
    uint32_t ctx_id = 0;
    varo_assert_eq(__gem_context_create(fd, &ctx_id), 0);
    return ctx_id;
}

int __gem_context_destroy(int fd, uint32_t ctx_id)
{
    struct drm_i915_gem_context_destroy destroy;
    memset(&destroy, 0, sizeof(destroy));
    destroy.ctx_id = ctx_id;
    if (varo_ioctl(fd, DRM_IOCTL_I915_GEM_CONTEXT_DESTROY, &destroy) != 0)
        return -errno;
    errno = 0;
    return 0;
}

void gem_context_destroy(int fd, uint32_t ctx_id) { varo_assert_eq(__gem_context_destroy(fd, ctx_id), 0); }

// Probes by creating a context and destroying it again. A failed probe clears errno so that no
// stale error is left behind.
bool gem_has_contexts(int fd)
{
    uint32_t ctx_id = 0;
    if (__gem_context_create(fd, &ctx_id) != 0) {
        errno = 0;
        return false;
    }
    __gem_context_destroy(fd, ctx_id);
    return true;
}

void gem_require_contexts(int fd) { varo_require(gem_has_contexts(fd)); }

// The command opcode starts at bit 23, which gives 0x05000000.
#define MI_BATCH_BUFFER_END (0xa << 23)

// Submits an empty batch to each physical engine and waits for it. Submission failures end in an
// assertion, as gem_execbuf is used.
void gem_quiescent_gpu(int fd)
{
    // The zero dword pads the batch to 8 bytes, the alignment batch_len has to have.
    uint32_t bbe[2] = {MI_BATCH_BUFFER_END, 0};
    uint32_t handle = bo_alloc_check(fd, 4096);
    gem_write(fd, handle, 0, bbe, sizeof(bbe));
    for_each_engine(e) {
        // Aliases are left out, since the engines they resolve to have entries of their own.
        if (!gem_ring_has_physical_engine(fd, e->exec_id | e->flags))
            continue;
        struct drm_i915_gem_exec_object2 obj;
        memset(&obj, 0, sizeof(obj));
        obj.handle = handle;
        struct drm_i915_gem_execbuffer2 execbuf;
        memset(&execbuf, 0, sizeof(execbuf));
        execbuf.buffers_ptr = (uint64_t)(uintptr_t)&obj;
        execbuf.buffer_count = 1;
        execbuf.batch_len = sizeof(bbe);
        execbuf.flags = e->exec_id | e->flags;
        gem_execbuf(fd, &execbuf);
    }
    // All submissions use the same object, so one wait covers every engine, and it must come
    // before the object is released.
    gem_sync(fd, handle);
    bo_release_check(fd, handle);
}

} // extern "C"

// Hang detector: a thread listens to the kernel's uevents; a DRM event with
// ERROR=1 (a GPU hang) interrupts the main thread, whose SIGIO handler
// fails the running test.
namespace {

int hang_socket = -1;
// The watcher polls the read end [0]; varo_stop_hang_detector writes to [1] to wake it.
int hang_stop_pipe[2] = {-1, -1};
pthread_t hang_thread;
// The thread that started the detector and receives SIGIO. It is set before the watcher starts.
pthread_t hang_main;
bool hang_running;

// Runs on the signalled thread, so the failure is raised in the test and not in the watcher.
void hang_signal(int sig)
{
    __varo_fail_assert(nullptr, __FILE__, __LINE__, "hang_detector", "!gpu_hang", "GPU hang detected\n");
}

void *hang_watch(void *)
{
    char buf[4096];
    for (;;) {
        // No timeout: the thread sleeps until a uevent or the stop byte arrives.
        struct pollfd fds[2] = {{hang_socket, POLLIN, 0}, {hang_stop_pipe[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // Checked ahead of the socket so that a steady flow of events cannot delay the stop.
        if (fds[1].revents)
            break;
        // One byte is kept free for the terminator written at buf[n].
        ssize_t n = recv(hang_socket, buf, sizeof(buf) - 1, 0);
        if (n <= 0)
            continue;
        buf[n] = '\0';
        bool drm = false, error = false;
        // A uevent is a run of NUL-terminated strings, so each step skips one string and its
        // terminator: "SUBSYSTEM=drm" has 13 characters and advances p by 14. The terminator at
        // buf[n] bounds the last one.
        for (char *p = buf; p < buf + n; p += strlen(p) + 1) {
            if (strcmp(p, "SUBSYSTEM=drm") == 0)
                drm = true;
            if (strcmp(p, "ERROR=1") == 0)
                error = true;
        }
        // Both strings have to be in the same message, as either alone may belong to an unrelated
        // event.
        if (drm && error)
            pthread_kill(hang_main, SIGIO);
    }
    return nullptr;
}

} // namespace

extern "C" {

// Does nothing if a detector already runs. Failing to get the socket, the binding or the pipe only
// produces a debug message, and the test goes on without detection.
void varo_fork_hang_detector(int fd)
{
    if (hang_running)
        return;
    hang_socket = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    if (hang_socket < 0) {
        varo_debug("hang detector unavailable: %s\n", strerror(errno));
        errno = 0;
        return;
    }
    struct sockaddr_nl addr;
    memset(&addr, 0, sizeof(addr));
    addr.nl_family = AF_NETLINK;
    // Multicast group 1 carries the events sent by the kernel itself.
    addr.nl_groups = 1;
    if (bind(hang_socket, (struct sockaddr *)&addr, sizeof(addr)) != 0 || pipe2(hang_stop_pipe, O_CLOEXEC) != 0) {
        varo_debug("hang detector unavailable: %s\n", strerror(errno));
        close(hang_socket);
        hang_socket = -1;
        errno = 0;
        return;
    }
    // Installed before the thread exists, because the default action of SIGIO would end the
    // process if a hang were reported at once.
    signal(SIGIO, hang_signal);
    hang_main = pthread_self();
    if (pthread_create(&hang_thread, nullptr, hang_watch, nullptr) != 0) {
        close(hang_socket);
        close(hang_stop_pipe[0]);
        close(hang_stop_pipe[1]);
        hang_socket = -1;
        return;
    }
    hang_running = true;
}

// Does nothing unless a detector was started, so it may be called unconditionally.
void varo_stop_hang_detector(void)
{
    if (!hang_running)
        return;
    char c = 0;
    if (write(hang_stop_pipe[1], &c, 1) < 0) {
    }
    // The thread still polls the socket and the pipe until it returns, so the join has to precede
    // the closes. It also guarantees that no further SIGIO is sent once the default action is
    // restored.
    pthread_join(hang_thread, nullptr);
    close(hang_socket);
    close(hang_stop_pipe[0]);
    close(hang_stop_pipe[1]);
    hang_socket = -1;
    signal(SIGIO, SIG_DFL);
    hang_running = false;
}

// The hang helper: a process of its own that submits, every tenth of a
// second, a batch the command streamer refuses (invalid command bytes), so
// that the default engine hangs and is reset again and again while the
// test submits elsewhere.
static struct varo_helper_process hang_helper;

void varo_fork_hang_helper(void)
{
    if (hang_helper.running)
        return;
    // The child's loop has no exit of its own, so it has to be ended from outside.
    hang_helper.use_sigkill = true;
    varo_fork_helper(&hang_helper) {
        const uint32_t poison[2] = {0xffffffff, 0xffffffff};
        // Opened inside the child, so its submissions go through a descriptor separate from the
        // test's.
        int fd = drm_open_driver(DRIVER_I915);
        for (;;) {
            struct drm_i915_gem_exec_object2 obj;
            struct drm_i915_gem_execbuffer2 execbuf;
            memset(&obj, 0, sizeof(obj));
            obj.handle = bo_alloc_check(fd, 4096);
            gem_write(fd, obj.handle, 0, poison, sizeof(poison));
            memset(&execbuf, 0, sizeof(execbuf));
            execbuf.buffers_ptr = (uint64_t)(uintptr_t)&obj;
            // The flags stay zero, which selects the default engine.
            execbuf.buffer_count = 1;
            // The form without an assertion, because a submission may be refused while the engine
            // is in trouble, and the helper should carry on.
            __gem_execbuf(fd, &execbuf);
            // Waits for the batch to be finished or cancelled by the reset, so rounds do not pile
            // up and the object is idle when released.
            gem_sync(fd, obj.handle);
            bo_release_check(fd, obj.handle);
            usleep(100 * 1000);
        }
    }
}

void varo_stop_hang_helper(void)
{
    // Without a running helper there is nothing to stop, so cleanup code can call this in any
    // case.
    if (hang_helper.running)
        varo_stop_helper(&hang_helper);
}

} // extern "C"
