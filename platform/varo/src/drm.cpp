// Opening DRM devices by driver class, the ioctl entry, device identity.
#include "varo_core.h"
#include "varo_drm.h"

#include <drm_abi/i915.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace {

// Offset of the last node open_matching accepted, handed out by drm_get_card; -1 until a device
// has been opened.
int last_card = -1;

// Repeats the call for as long as it is interrupted or told to try again, without a limit, so
// callers see only success or another error. It is the default target of varo_ioctl, and the
// opening code calls it directly to stay outside the interruption loop.
int restarting_ioctl(int fd, unsigned long request, void *arg)
{
    int ret;
    do {
        ret = ioctl(fd, request, arg);
    } while (ret == -1 && (errno == EINTR || errno == EAGAIN));
    return ret;
}

struct DriverClass {
    const char *name;
    // A mask bit, so callers can accept several driver classes in one chipset argument.
    int bit;
};

const DriverClass driver_classes[] = {
    {"i915", DRIVER_I915},
    {"vc4", DRIVER_VC4},
    {"vgem", DRIVER_VGEM},
    {"amdgpu", DRIVER_AMDGPU},
};

// Returns 0 for a failed version query or a name not in the table. As callers test the result
// against a mask, 0 matches no request.
int class_of(int fd)
{
    char name[32];
    if (!varo_drm_driver_name(fd, name, sizeof(name)))
        return 0;
    for (const DriverClass &c : driver_classes)
        if (strcmp(c.name, name) == 0)
            return c.bit;
    return 0;
}

// Tries the nodes first..first+15 of one kind; returns an open descriptor
// of a matching class or -1.
int open_matching(const char *pattern, int first, int chipset)
{
    for (int minor = first; minor < first + 16; minor++) {
        char path[64];
        snprintf(path, sizeof(path), pattern, minor);
        int fd = open(path, O_RDWR | O_CLOEXEC);
        // Numbering may have gaps, so a node that does not open is passed over rather than ending
        // the search.
        if (fd < 0)
            continue;
        if (class_of(fd) & chipset) {
            last_card = minor - first;
            return fd;
        }
        close(fd);
    }
    return -1;
}

// Builds a list such as "i915, vgem" in a static buffer, so the next call overwrites the result.
// All four names with separators take 23 characters.
const char *chipset_text(int chipset)
{
    static char text[96];
    text[0] = '\0';
    for (const DriverClass &c : driver_classes)
        if (chipset & c.bit) {
            if (text[0])
                strcat(text, ", ");
            strcat(text, c.name);
        }
    return text;
}

// The interruption loop's state: one loop at a time in a process.
struct SigIter {
    bool active;
    timer_t timer;
    struct sigaction old_action;
    // Entry that was in varo_ioctl before the loop; interrupted_ioctl forwards to it and
    // sigiter_stop puts it back.
    int (*old_ioctl)(int fd, unsigned long request, void *arg);
    // Time from arming the timer to the signal, doubled from pass to pass.
    long delay_ns;
    unsigned interrupted; /* ioctls a signal reached in this pass */
    // Sums over all passes, used for the debug line at the end.
    unsigned interrupted_total, ioctls;
};
SigIter sigiter;
// Changed in the signal handler and compared in interrupted_ioctl, hence volatile sig_atomic_t.
volatile sig_atomic_t sigiter_signals;

void sigiter_handler(int) { sigiter_signals = sigiter_signals + 1; }

// A function because SIGRTMIN is not a compile-time constant in glibc.
int sigiter_signal(void) { return SIGRTMIN + 1; }

// varo_ioctl while the loop runs: the timer fires delay_ns into the call
// of the entry the loop replaced (which restarts it); a call the signal
// reached is counted.
int interrupted_ioctl(int fd, unsigned long request, void *arg)
{
    struct itimerspec its;
    memset(&its, 0, sizeof(its));
    // Split because tv_nsec must stay below one second: 1500000000 ns becomes 1 s and 500000000
    // ns. The zeroed interval makes the timer fire once.
    its.it_value.tv_sec = sigiter.delay_ns / 1000000000L;
    its.it_value.tv_nsec = sigiter.delay_ns % 1000000000L;
    // Taken before the timer is armed; a signal arriving right after arming would otherwise be
    // missed.
    sig_atomic_t before = sigiter_signals;
    timer_settime(sigiter.timer, 0, &its, nullptr);
    int ret = sigiter.old_ioctl(fd, request, arg);
    int err = errno;
    // A zero value disarms the timer, so a call that finished early does not leave a signal to
    // strike later code.
    memset(&its, 0, sizeof(its));
    timer_settime(sigiter.timer, 0, &its, nullptr);
    sigiter.ioctls++;
    if (sigiter_signals != before) {
        sigiter.interrupted++;
        sigiter.interrupted_total++;
    }
    errno = err;
    return ret;
}

void sigiter_stop(void)
{
    if (!sigiter.active)
        return;
    // The timer goes first, so that it cannot expire again once the previous signal action is
    // back.
    timer_delete(sigiter.timer);
    sigaction(sigiter_signal(), &sigiter.old_action, nullptr);
    varo_ioctl = sigiter.old_ioctl;
    sigiter.active = false;
    varo_debug("signal interruption: %u of %u ioctls interrupted\n", sigiter.interrupted_total, sigiter.ioctls);
}

// A per-thread timer signalling the calling thread, no SA_RESTART.
void sigiter_start(void)
{
    sigiter_stop(); /* a loop left by a failed assertion */
    struct sigaction sa;
    // Zero flags matter: with SA_RESTART the kernel could resume the call by itself instead of
    // returning EINTR.
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = sigiter_handler;
    sigaction(sigiter_signal(), &sa, &sigiter.old_action);
    struct sigevent sev;
    memset(&sev, 0, sizeof(sev));
    // Directs the signal at this one thread. Sent to the process, it could land on a thread that
    // is not in the ioctl.
    sev.sigev_notify = SIGEV_THREAD_ID;
    sev.sigev_signo = sigiter_signal();
    sev._sigev_un._tid = (pid_t)syscall(SYS_gettid);
    varo_assert(timer_create(CLOCK_MONOTONIC, &sev, &sigiter.timer) == 0);
    // Relies on the sigiter_stop above. Were a loop still active, old_ioctl would become
    // interrupted_ioctl itself and recurse without end.
    sigiter.old_ioctl = varo_ioctl;
    varo_ioctl = interrupted_ioctl;
    sigiter.delay_ns = 1000;
    sigiter.interrupted = sigiter.interrupted_total = sigiter.ioctls = 0;
    sigiter.active = true;
}

} // namespace

extern "C" {

int (*varo_ioctl)(int fd, unsigned long request, void *arg) = restarting_ioctl;

// Returns 0 or a negative errno, and clears errno once its value has been taken.
int __varo_ioctl_err(int fd, unsigned long request, void *arg)
{
    int err = 0;
    if (varo_ioctl(fd, request, arg))
        err = -errno;
    errno = 0;
    return err;
}

// Called ahead of each pass, with iter->pass as the state: 0 starts the loop. Without interruption
// the body runs once. With it, passes repeat with delays of 1000, 2000, 4000 ns and so on, until a
// pass has no interrupted ioctl or VARO_SIGITER_PASSES is reached.
bool __varo_sigiter_continue(struct varo_sigiter *iter, bool interrupt)
{
    if (iter->pass == 0) {
        iter->pass = 1;
        iter->interrupt = interrupt;
        if (interrupt)
            sigiter_start();
        return true;
    }
    if (iter->interrupt && sigiter.interrupted && iter->pass < VARO_SIGITER_PASSES) {
        iter->pass++;
        sigiter.delay_ns *= 2;
        sigiter.interrupted = 0;
        return true;
    }
    if (iter->interrupt)
        sigiter_stop();
    // Back to the starting state, so the same iterator can be used for another loop.
    iter->pass = 0;
    iter->interrupt = false;
    return false;
}

// buf must hold at least one byte. It is zeroed up front and stays empty on failure.
bool varo_drm_driver_name(int fd, char *buf, int size)
{
    struct drm_version version;
    memset(&version, 0, sizeof(version));
    memset(buf, 0, (size_t)size);
    version.name = buf;
    // One byte less than the buffer, as the kernel copies the name without a terminator.
    version.name_len = (size_t)size - 1;
    if (restarting_ioctl(fd, DRM_IOCTL_VERSION, &version) != 0)
        return false;
    buf[size - 1] = '\0';
    return true;
}

// Returns -1 when nothing matches, leaving the decision to the caller; drm_open_driver skips
// instead.
int __drm_open_driver(int chipset) { return open_matching("/dev/dri/card%d", 0, chipset); }

// Render nodes are numbered from 128, so this covers renderD128 to renderD143.
int __drm_open_driver_render(int chipset) { return open_matching("/dev/dri/renderD%d", 128, chipset); }

int drm_open_driver(int chipset)
{
    int fd = __drm_open_driver(chipset);
    if (fd < 0)
        varo_skip("No DRM device of the driver class 0x%x (%s) found\n", (unsigned)chipset,
                  chipset_text(chipset));
    return fd;
}

int drm_open_driver_master(int chipset)
{
    int fd = drm_open_driver(chipset);
    if (restarting_ioctl(fd, DRM_IOCTL_SET_MASTER, nullptr) != 0) {
        // Kept before close, which may overwrite the errno the message reports.
        int err = errno;
        close(fd);
        varo_skip("Cannot become DRM master: %s\n", strerror(err));
    }
    return fd;
}

int drm_open_driver_render(int chipset)
{
    int fd = __drm_open_driver_render(chipset);
    if (fd < 0)
        varo_skip("No DRM render node of the driver class 0x%x (%s) found\n", (unsigned)chipset,
                  chipset_text(chipset));
    return fd;
}

int drm_get_card(void) { return last_card; }

bool is_mirel_device(int fd) { return class_of(fd) == DRIVER_I915; }

void varo_require_mirel(int fd) { varo_require(is_mirel_device(fd)); }

bool varo_run_in_simulation(void)
{
    // -1 means not looked up yet. The environment is read once, so later changes to the variable
    // have no effect, and only the exact value "1" turns simulation on.
    static int simulation = -1;
    if (simulation < 0) {
        const char *env = getenv("VARO_SIMULATION");
        simulation = env && strcmp(env, "1") == 0;
    }
    return simulation;
}

void varo_skip_on_simulation(void) { varo_skip_on(varo_run_in_simulation()); }

// The kernel stores the answer through gp.value straight into *value, which is zeroed beforehand.
// Returns 0 or a negative errno.
int mirel_get_param(int fd, int param, int *value)
{
    struct drm_i915_getparam gp;
    memset(&gp, 0, sizeof(gp));
    *value = 0;
    gp.param = param;
    gp.value = value;
    if (varo_ioctl(fd, DRM_IOCTL_I915_GETPARAM, &gp) != 0)
        return -errno;
    return 0;
}

uint32_t mirel_get_drm_devid(int fd)
{
    int devid = 0;
    varo_assert_eq(mirel_get_param(fd, I915_PARAM_CHIPSET_ID, &devid), 0);
    return (uint32_t)devid;
}

} // extern "C"
