/*
 * Cost of one request on the device against plain system calls. Run it on
 * the model (drm-model run -- drm-model-roundtrip [iterations]) or on a
 * real machine. Prints nanoseconds per call and the ratios.
 */
#include <drm_abi/i915.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

static double now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e9 + ts.tv_nsec;
}

template <class F> static double per_call(long n, F f)
{
    for (long i = 0; i < n / 10; i++) /* warm up */
        f();
    double best = 1e30;
    for (int rep = 0; rep < 3; rep++) {
        double t0 = now_ns();
        for (long i = 0; i < n; i++)
            f();
        double t = (now_ns() - t0) / (double)n;
        if (t < best)
            best = t;
    }
    return best;
}

int main(int argc, char **argv)
{
    long n = argc > 1 ? atol(argv[1]) : 200000;
    int fd = open("/dev/dri/card0", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        perror("/dev/dri/card0");
        return 77;
    }
    int pipefd[2];
    if (pipe(pipefd) < 0)
        return 1;

    double t_getppid = per_call(n, [] { (void)getppid(); });
    double t_fionread = per_call(n, [&] {
        int avail;
        ioctl(pipefd[0], FIONREAD, &avail);
    });
    double t_getparam = per_call(n, [&] {
        int value = 0;
        drm_i915_getparam gp{I915_PARAM_CHIPSET_ID, &value};
        ioctl(fd, DRM_IOCTL_I915_GETPARAM, &gp);
    });
    double t_aperture = per_call(n, [&] {
        drm_i915_gem_get_aperture ap{};
        ioctl(fd, DRM_IOCTL_I915_GEM_GET_APERTURE, &ap);
    });
    double t_create_close = per_call(n / 4, [&] {
        drm_i915_gem_create c{4096, 0, 0};
        ioctl(fd, DRM_IOCTL_I915_GEM_CREATE, &c);
        drm_gem_close cl{c.handle, 0};
        ioctl(fd, DRM_IOCTL_GEM_CLOSE, &cl);
    });

    printf("getppid:                      %9.1f ns\n", t_getppid);
    printf("ioctl FIONREAD on a pipe:     %9.1f ns\n", t_fionread);
    printf("GETPARAM (CHIPSET_ID):        %9.1f ns  (%.1fx getppid, %.1fx pipe ioctl)\n", t_getparam,
           t_getparam / t_getppid, t_getparam / t_fionread);
    printf("GET_APERTURE (round trip):    %9.1f ns  (%.1fx getppid, %.1fx pipe ioctl)\n", t_aperture,
           t_aperture / t_getppid, t_aperture / t_fionread);
    printf("GEM_CREATE + GEM_CLOSE:       %9.1f ns\n", t_create_close);
    return 0;
}
