/*
 * Cost of one request on the device against plain system calls. Run it on
 * the model (drm-model run -- drm-model-roundtrip [iterations]) or on a
 * real machine. Prints nanoseconds per call and the ratios, and the CPU time
 * a round trip costs in the program's thread and, on the model, in the
 * server (the launcher, our parent): CPU time beyond the wall time is what
 * spinning costs. DRM_MODEL_NOSPIN=1 in the environment turns the spin off.
 */
#include <drm_abi/i915.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

static double now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e9 + ts.tv_nsec;
}

static double thread_cpu_ns()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e9 + ts.tv_nsec;
}

/* CPU time of every thread of process pid, from the scheduler's figures;
 * -1 when they cannot be read. */
static double process_cpu_ns(pid_t pid)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return -1;
    double sum = 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        FILE *f = fopen((dir + "/" + e->d_name + "/schedstat").c_str(), "r");
        unsigned long long run = 0;
        if (f && fscanf(f, "%llu", &run) == 1)
            sum += (double)run;
        if (f)
            fclose(f);
    }
    closedir(d);
    return sum;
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
    double t_open_close = per_call(n / 20, [&] { close(open("/dev/dri/card0", O_RDWR | O_CLOEXEC)); });

    /* A store-dword batch (the generation 8 form) submitted with its
     * relocation and waited for. */
    drm_i915_gem_create target{4096, 0, 0}, batch{4096, 0, 0};
    ioctl(fd, DRM_IOCTL_I915_GEM_CREATE, &target);
    ioctl(fd, DRM_IOCTL_I915_GEM_CREATE, &batch);
    const uint32_t cmds[] = {0x10000002, 0, 0, 0xc0ffee, 0x05000000, 0};
    drm_i915_gem_pwrite pw{};
    pw.handle = batch.handle;
    pw.size = sizeof(cmds);
    pw.data_ptr = (uint64_t)(uintptr_t)cmds;
    ioctl(fd, DRM_IOCTL_I915_GEM_PWRITE, &pw);
    drm_i915_gem_relocation_entry reloc{};
    reloc.target_handle = 0;
    reloc.offset = 4;
    reloc.presumed_offset = ~0ull;
    reloc.read_domains = I915_GEM_DOMAIN_INSTRUCTION;
    reloc.write_domain = I915_GEM_DOMAIN_INSTRUCTION;
    drm_i915_gem_exec_object2 obj[2]{};
    obj[0].handle = target.handle;
    obj[1].handle = batch.handle;
    obj[1].relocs_ptr = (uint64_t)(uintptr_t)&reloc;
    obj[1].relocation_count = 1;
    drm_i915_gem_execbuffer2 eb{};
    eb.buffers_ptr = (uint64_t)(uintptr_t)obj;
    eb.buffer_count = 2;
    eb.flags = I915_EXEC_RENDER | I915_EXEC_HANDLE_LUT;
    int exec_err = 0;
    double t_store = per_call(n / 10, [&] {
        if (ioctl(fd, DRM_IOCTL_I915_GEM_EXECBUFFER2, &eb))
            exec_err = errno;
        drm_i915_gem_wait w{batch.handle, 0, -1};
        ioctl(fd, DRM_IOCTL_I915_GEM_WAIT, &w);
    });

    /* CPU per round trip, both sides, over one more run of n requests. */
    pid_t server = getppid();
    char comm[64] = "";
    if (FILE *f = fopen(("/proc/" + std::to_string(server) + "/comm").c_str(), "r")) {
        if (!fgets(comm, sizeof(comm), f))
            comm[0] = 0;
        fclose(f);
    }
    bool on_model = strncmp(comm, "drm-model", 9) == 0;
    double s0 = on_model ? process_cpu_ns(server) : -1, c0 = thread_cpu_ns(), w0 = now_ns();
    for (long i = 0; i < n; i++) {
        drm_i915_gem_get_aperture ap{};
        ioctl(fd, DRM_IOCTL_I915_GEM_GET_APERTURE, &ap);
    }
    double wall = (now_ns() - w0) / (double)n, client_cpu = (thread_cpu_ns() - c0) / (double)n;
    double s1 = on_model ? process_cpu_ns(server) : -1;

    printf("getppid:                      %9.1f ns\n", t_getppid);
    printf("ioctl FIONREAD on a pipe:     %9.1f ns\n", t_fionread);
    printf("GETPARAM (CHIPSET_ID):        %9.1f ns  (%.1fx getppid, %.1fx pipe ioctl)\n", t_getparam,
           t_getparam / t_getppid, t_getparam / t_fionread);
    printf("GET_APERTURE (round trip):    %9.1f ns  (%.1fx getppid, %.1fx pipe ioctl)\n", t_aperture,
           t_aperture / t_getppid, t_aperture / t_fionread);
    printf("GEM_CREATE + GEM_CLOSE:       %9.1f ns\n", t_create_close);
    printf("open + close of card0:        %9.1f ns\n", t_open_close);
    if (exec_err)
        printf("store-dword batch and wait:   execbuffer failed: %s\n", strerror(exec_err));
    else
        printf("store-dword batch and wait:   %9.1f ns  (%.1fx GEM_CREATE + GEM_CLOSE)\n", t_store,
               t_store / t_create_close);
    printf("round trip ratio to getppid:  %9.1f\n", t_aperture / t_getppid);
    printf("CPU per round trip:           %9.1f ns program", client_cpu);
    if (s0 >= 0 && s1 >= 0)
        printf(", %.1f ns server", (s1 - s0) / (double)n);
    printf(" (wall %.1f ns)\n", wall);
    if (s0 >= 0 && s1 >= 0)
        printf("spin cost per round trip:     %9.1f ns CPU beyond the wall time\n",
               client_cpu + (s1 - s0) / (double)n - wall);
    return 0;
}
