/*
 * Probe of the DRM device model: makes raw requests and reads the model's
 * files the way GPU programs do, and checks what comes back.
 *
 *   model_probe gem | share | threads | processes | signals | descriptors | snapshots | host-paths |
 *               host-writes | walks | held | files | files-write | machine | bad-close | leak | answers |
 *               purge | views | ram | fork-maps | jumps | many-files | file-max | names
 *   model_probe inherited FD
 *
 * Prints one line per failed check and exits 1 if any failed, 0 otherwise.
 */
#include "check.h"
#include "probe_gem.h"
#include <drm_abi/i915.h>

#include <dirent.h>
#include <fts.h>
#include <ftw.h>
#include <linux/openat2.h>
#include <setjmp.h>
#include <fcntl.h>
#include <glob.h>
#include <grp.h>
#include <sched.h>
#include <poll.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <linux/fs.h>
#include <linux/capability.h>
#include <setjmp.h>
#include <sys/ioctl.h>
#include <sys/epoll.h>
#include <linux/kd.h>
#include <linux/netlink.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/select.h>
#include <sys/uio.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/sysinfo.h>
#include <sys/time.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <functional>
#include <string>
#include <thread>
#include <vector>

/* Gives up one capability (below 32) of the calling process's effective set. */
static void drop_effective_cap(int cap)
{
    // Version 3 of the capability interface carries 64 capabilities in two 32-bit halves, which is
    // why caps needs two entries. The 0 is a pid and means the calling thread.
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2]{};
    // Reads the present sets first, so that the write back changes one bit and leaves the
    // permitted and inheritable sets as they were.
    syscall(SYS_capget, &hdr, caps);
    // caps[0] covers capabilities 0 to 31, hence the bound on cap: CAP_SYS_ADMIN is 21, so bit 21
    // of the effective word is cleared. A larger number would need caps[1].
    caps[0].effective &= ~(1u << cap);
    syscall(SYS_capset, &hdr, caps);
}


// Maps the first size bytes of an object through GEM_MMAP, where the driver itself makes the
// mapping and returns its address. On failure the result is nullptr and *err holds the errno
// value; on success *err is 0. The caller owns the mapping and ends it with munmap.
static void *mmap_cpu(int fd, uint32_t handle, uint64_t size, uint64_t flags, int *err)
{
    // The values follow the struct's order: handle, pad, offset, size, addr_ptr and flags.
    // addr_ptr goes in as 0 and is filled in by the request.
    drm_i915_gem_mmap m{handle, 0, 0, size, 0, flags};
    *err = req(fd, DRM_IOCTL_I915_GEM_MMAP, &m);
    return *err ? nullptr : (void *)(uintptr_t)m.addr_ptr;
}

// Returns the number of live objects as the first line of i915_gem_objects gives it. The results
// -1 (file not opened) and -2 (text not understood) can never equal a count, so a check for 0 or 3
// objects fails on them and its message shows which it was.
static long objects_in_debugfs()
{
    FILE *f = fopen("/sys/kernel/debug/dri/0/i915_gem_objects", "r");
    if (!f)
        return -1;
    long n = -1, bytes = -1;
    if (fscanf(f, "%ld objects, %ld bytes", &n, &bytes) != 2)
        n = -2;
    fclose(f);
    return n;
}

// Takes one DRM file through identity, creation, data access, mappings, domains and master, then
// closes it. The debugfs counts tie the steps together: three objects are alive after the creation
// block, two after the mapped one is gone, and none after the close. A new object added in between
// changes those numbers.
static void probe_gem()
{
    int fd = open_card();

    /* Identity. */
    char name[16] = {}, date[32] = {}, desc[64] = {};
    drm_version v{};
    v.name = name;
    v.name_len = 2; /* short buffer: copied up to its length, full length back */
    v.date = date;
    v.date_len = sizeof(date);
    v.desc = desc;
    v.desc_len = sizeof(desc);
    CHECK(req(fd, DRM_IOCTL_VERSION, &v) == 0, "VERSION failed");
    // The full name has 4 characters, but only 2 bytes were offered. name starts zeroed, so
    // name[2] still being 0 shows that the copy stopped at the offered length while name_len came
    // back as 4.
    CHECK(v.name_len == 4 && memcmp(name, "i9", 2) == 0 && name[2] == 0, "VERSION name: len %zu '%s'", v.name_len,
          name);
    CHECK(v.version_major == 1 && v.date_len > 0 && desc[0], "VERSION numbers/date/desc");

    // The answer is written through the pointer in gp and not into gp itself. Starting at -1 makes
    // a request that succeeds without writing anything show up as a wrong value.
    int value = -1;
    drm_i915_getparam gp{I915_PARAM_CHIPSET_ID, &value};
    CHECK(req(fd, DRM_IOCTL_I915_GETPARAM, &gp) == 0 && value == 0x1912, "CHIPSET_ID %#x", value);
    gp = {I915_PARAM_HAS_GEM, &value};
    CHECK(req(fd, DRM_IOCTL_I915_GETPARAM, &gp) == 0 && value == 1, "HAS_GEM %d", value);
    gp = {9999, &value};
    CHECK(req(fd, DRM_IOCTL_I915_GETPARAM, &gp) == EINVAL, "unknown GETPARAM not EINVAL");
    // Address 8 is not null but lies in the lowest page, which is not mapped. The parameter is a
    // valid one, so the failure has to come from storing the answer.
    gp = {I915_PARAM_CHIPSET_ID, (int *)8};
    CHECK(req(fd, DRM_IOCTL_I915_GETPARAM, &gp) == EFAULT, "GETPARAM into a bad pointer not EFAULT");

    drm_get_cap cap{DRM_CAP_PRIME, 0};
    // The value is a bit mask: import (1) and export (2) of buffers together give 3.
    CHECK(req(fd, DRM_IOCTL_GET_CAP, &cap) == 0 && cap.value == 3, "GET_CAP PRIME");
    cap = {0x7777, 0};
    CHECK(req(fd, DRM_IOCTL_GET_CAP, &cap) == EINVAL, "unknown cap not EINVAL");

    drm_i915_gem_get_aperture ap{};
    // 1ull << 30 bytes is 1 GiB. The available part may be smaller than the whole but not larger.
    CHECK(req(fd, DRM_IOCTL_I915_GEM_GET_APERTURE, &ap) == 0 && ap.aper_size == (1ull << 30) &&
              ap.aper_available_size <= ap.aper_size,
          "GET_APERTURE %llu", (unsigned long long)ap.aper_size);

    /* Unknown requests: EINVAL for DRM ones, ENOTTY for the rest. */
    char junk[64] = {};
    CHECK(req(fd, DRM_IOWR(DRM_COMMAND_BASE + 0x5f, struct drm_i915_gem_create), junk) == EINVAL,
          "unknown i915 request not EINVAL");
    /* Argument pointers: the request is looked up first (EINVAL), then its
     * argument read (EFAULT), and the copy back failing is EFAULT too. */
    /* A read-only page holding capability 1 (and version name length 1). */
    void *ro = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *(uint64_t *)ro = 1;
    // The page is filled while it is still writable. From here on an argument can be read from it
    // but no answer stored in it, which tells a failing copy back apart from the failing reads
    // that nullptr and address 8 cause.
    mprotect(ro, 4096, PROT_READ);
    const struct {
        unsigned long request;
        void *arg;
        int want;
    } pointers[] = {
        {DRM_IOWR(DRM_COMMAND_BASE + 0x5f, struct drm_i915_gem_create), nullptr, EINVAL},
        {DRM_IOWR(0xff, struct drm_i915_gem_create), (void *)8, EINVAL},
        {DRM_IOCTL_I915_GEM_CREATE, nullptr, EFAULT},
        {DRM_IOCTL_GEM_CLOSE, (void *)8, EFAULT},
        {DRM_IOCTL_I915_GETPARAM, nullptr, EFAULT},
        {DRM_IOCTL_GET_CAP, nullptr, EFAULT},
        {DRM_IOCTL_VERSION, nullptr, EFAULT},
        {DRM_IOCTL_GET_CAP, ro, EFAULT},
        {DRM_IOCTL_VERSION, ro, EFAULT},
    };
    // The rows do not depend on each other, since each one fails. In the first two the pointer is
    // bad as well, and EINVAL instead of EFAULT shows that the request number was judged before
    // the argument was touched.
    for (const auto &p : pointers) {
        int got = req(fd, p.request, p.arg);
        CHECK(got == p.want, "request %#lx on %p: %s, want %s", p.request, p.arg, strerror(got), strerror(p.want));
    }
    munmap(ro, 4096);
    /* What the kernel answers for every file, before the driver. */
    int on = 1, off = 0;
    CHECK(ioctl(fd, FIONBIO, &on) == 0 && (fcntl(fd, F_GETFL) & O_NONBLOCK) && ioctl(fd, FIONBIO, &off) == 0 &&
              !(fcntl(fd, F_GETFL) & O_NONBLOCK),
          "FIONBIO on the device");
    // These two requests change the flag of this one descriptor (F_GETFD), while FIONBIO changes
    // the status flags of the open file (F_GETFL), which a dup would share. Clearing comes first,
    // so the descriptor ends up close-on-exec.
    CHECK(ioctl(fd, FIONCLEX) == 0 && !(fcntl(fd, F_GETFD) & FD_CLOEXEC) && ioctl(fd, FIOCLEX) == 0 &&
              (fcntl(fd, F_GETFD) & FD_CLOEXEC),
          "FIOCLEX/FIONCLEX on the device");
    // TCGETS is 0x5401. Its low byte, 0x01, is the request number, and DRM_IOCTL_GET_UNIQUE has
    // the same one.
    termios t;
    /* The request number alone counts: TCGETS is GET_UNIQUE's number. */
    CHECK(ioctl(fd, TCGETS, &t) == 0, "TCGETS on the device does not reach GET_UNIQUE");
    CHECK(!isatty(fd) && errno == ENOTTY, "isatty on the device");

    /* The descriptor looks like the device node. */
    struct stat st;
    // 226 is the device major of DRM nodes.
    CHECK(fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) == 226 && minor(st.st_rdev) == 0,
          "fstat of the descriptor");
    // Minors of primary nodes count from 0 and those of render nodes from 128, so card0 has minor
    // 0 and renderD128 has minor 128.
    CHECK(stat("/dev/dri/renderD128", &st) == 0 && S_ISCHR(st.st_mode) && minor(st.st_rdev) == 128,
          "stat of the render node");

    /* Creation. */
    drm_i915_gem_create c0{0, 0, 0};
    CHECK(req(fd, DRM_IOCTL_I915_GEM_CREATE, &c0) == EINVAL, "GEM_CREATE of size 0 not EINVAL");
    drm_i915_gem_create c1{1, 0, 0};
    // Sizes are rounded up to whole pages and the result is written back: 1 becomes 4096. This
    // object is not closed by handle anywhere below, so it stays in each count until the
    // descriptor closes.
    CHECK(req(fd, DRM_IOCTL_I915_GEM_CREATE, &c1) == 0 && c1.size == 4096, "GEM_CREATE(1) size %llu",
          (unsigned long long)c1.size);
    uint32_t a = create(fd, 16384), b = create(fd, 16384);
    CHECK(gem_close(fd, a) == 0, "GEM_CLOSE of a live handle");
    // The first close freed the number, and nothing was created since, so the same handle must be
    // unknown now.
    CHECK(gem_close(fd, a) == EINVAL, "second GEM_CLOSE not EINVAL");
    CHECK(gem_close(fd, 0x10101010) == EINVAL, "GEM_CLOSE of a handle never made not EINVAL");
    uint32_t a2 = create(fd, 4096);
    // The lowest free number is handed out first. Closing a freed it, so the next object gets it
    // although its size differs from the old one's.
    CHECK(a2 == a, "freed handle %u not reused (got %u)", a, a2);
    // The three are the one-byte request's object, b and a2; the object behind a is gone.
    CHECK(objects_in_debugfs() == 3, "debugfs counts %ld objects, want 3", objects_in_debugfs());

    /* pwrite, pread and the CPU view share the object's memory. */
    char buf[16384], back[16384];
    // The values begin 1, 8, 15 and repeat only after 256 bytes, so data shifted by a few bytes
    // would not compare equal.
    for (size_t i = 0; i < sizeof(buf); i++)
        buf[i] = (char)(i * 7 + 1);
    CHECK(pwrite_bo(fd, b, 0, buf, sizeof(buf)) == 0, "PWRITE");
    memset(back, 0, sizeof(back));
    CHECK(pread_bo(fd, b, 0, back, sizeof(back)) == 0 && memcmp(buf, back, sizeof(buf)) == 0, "PREAD back");
    // The range starts inside the object, but 16000 + 1000 = 17000 lies beyond its 16384 bytes.
    // The end of the range has to be checked as well as its start.
    CHECK(pread_bo(fd, b, 16000, back, 1000) == EINVAL, "PREAD past the end not EINVAL");
    CHECK(pread_bo(fd, b, 0, (void *)16, 64) == EFAULT, "PREAD into a bad pointer not EFAULT");
    CHECK(pwrite_bo(fd, b, 0, (void *)16, 64) == EFAULT, "PWRITE from a bad pointer not EFAULT");
    CHECK(pread_bo(fd, 777, 0, back, 4) == ENOENT, "PREAD of an unknown handle not ENOENT");
    CHECK(pwrite_bo(fd, 777, 0, buf, 4) == ENOENT, "PWRITE of an unknown handle not ENOENT");
    /* Zero bytes: success, whatever the handle and offset. */
    CHECK(pread_bo(fd, 777, 0, back, 0) == 0 && pwrite_bo(fd, 777, 0, buf, 0) == 0, "zero-length on unknown handle");
    // 1 << 20 is far beyond the 16384 bytes of b. With a length of 0 the offset is not held
    // against the object's size.
    CHECK(pread_bo(fd, b, 1 << 20, back, 0) == 0 && pwrite_bo(fd, b, 1 << 20, buf, 0) == 0,
          "zero-length past the end");

    int err;
    char *cpu = (char *)mmap_cpu(fd, b, 16384, 0, &err);
    CHECK(cpu && memcmp(cpu, buf, sizeof(buf)) == 0, "CPU view does not show the pwrite data");
    if (cpu) {
        // This mark stays in the object: the write-combined view, the GTT view and the check after
        // GEM_CLOSE all look for it at byte 100. buf keeps its old value there, so from now on the
        // whole object no longer equals buf.
        cpu[100] = 'X';
        CHECK(pread_bo(fd, b, 100, back, 1) == 0 && back[0] == 'X', "PREAD does not see a CPU-view write");
    }
    // Only the first page is mapped this time, which is enough to reach byte 100.
    char *wc = (char *)mmap_cpu(fd, b, 4096, I915_MMAP_WC, &err);
    CHECK(wc && wc[100] == 'X', "WC view");
    mmap_cpu(fd, b, 4096, 0x80, &err);
    CHECK(err == EINVAL, "GEM_MMAP with unknown flags not EINVAL");
    // 32768 is twice the object's size, so a mapping that starts at offset 0 would still run past
    // its end.
    mmap_cpu(fd, b, 32768, 0, &err);
    CHECK(err == EINVAL, "GEM_MMAP past the end not EINVAL");

    drm_i915_gem_mmap_gtt g{b, 0, 0};
    // GEM_MMAP_GTT maps nothing. It hands out an offset that stands for the object, and an mmap of
    // the DRM descriptor at that offset makes the mapping. An offset of 0 counts as a failure
    // here.
    CHECK(req(fd, DRM_IOCTL_I915_GEM_MMAP_GTT, &g) == 0 && g.offset, "MMAP_GTT");
    char *gtt = (char *)mmap(nullptr, 16384, PROT_READ | PROT_WRITE, MAP_SHARED, fd, (off_t)g.offset);
    CHECK(gtt != MAP_FAILED && gtt[100] == 'X' && gtt[1] == buf[1], "mmap of the GTT offset");
    // The offset is a multiple of the page size, so EINVAL has to mean that no object belongs to
    // it and not that it is misaligned.
    CHECK(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 12345 * 4096) == MAP_FAILED && errno == EINVAL,
          "mmap of an unknown offset not EINVAL");

    /* A mapping keeps the object after its handle goes. */
    CHECK(gem_close(fd, b) == 0, "GEM_CLOSE of a mapped object");
    // The handle is gone but cpu, wc and gtt still map the object. The count can fall from 3 to 2
    // only after all three are unmapped.
    CHECK(objects_in_debugfs() == 3, "a mapped object went with its handle");
    CHECK(cpu && cpu[1] == buf[1] && cpu[100] == 'X', "mapping lost its data after GEM_CLOSE");
    if (cpu)
        munmap(cpu, 16384);
    if (wc)
        munmap(wc, 4096);
    if (gtt != MAP_FAILED)
        munmap(gtt, 16384);
    CHECK(objects_in_debugfs() == 2, "object still there after its last unmap: %ld", objects_in_debugfs());

    /* Set-domain rules, in the kernel's order: domain checks, then nothing
     * to do, then the handle. */
    const struct {
        uint32_t handle, read, write;
        int want;
    } domains[] = {
        {a2, I915_GEM_DOMAIN_CPU, I915_GEM_DOMAIN_CPU, 0},
        {a2, I915_GEM_DOMAIN_GTT, 0, 0},
        {a2, I915_GEM_DOMAIN_RENDER, 0, EINVAL},
        {a2, I915_GEM_DOMAIN_GTT, I915_GEM_DOMAIN_CPU, EINVAL},
        {999, I915_GEM_DOMAIN_CPU, 0, ENOENT},
        {999, I915_GEM_DOMAIN_RENDER, 0, EINVAL},
        {999, 0, 0, 0},
        {999, 0, I915_GEM_DOMAIN_CPU, EINVAL},
    };
    // The rows with handle 999 show the order. Reading in the render domain gives EINVAL and not
    // ENOENT, so the domains are judged before the handle; no domains at all succeeds, so the
    // handle is never looked up; a valid domain gets as far as the lookup and gives ENOENT. A
    // write domain has to be the read domain too, which refuses GTT with CPU.
    for (const auto &d : domains) {
        drm_i915_gem_set_domain sd{d.handle, d.read, d.write};
        int got = req(fd, DRM_IOCTL_I915_GEM_SET_DOMAIN, &sd);
        CHECK(got == d.want, "SET_DOMAIN handle %u read %#x write %#x: %s, want %s", d.handle, d.read, d.write,
              strerror(got), strerror(d.want));
    }

    /* Master and authentication bookkeeping. */
    drm_auth auth{};
    // The same struct carries the number from GET_MAGIC into AUTH_MAGIC. The file authenticates
    // itself here, which it can do because it is the master.
    CHECK(req(fd, DRM_IOCTL_GET_MAGIC, &auth) == 0 && auth.magic, "GET_MAGIC");
    CHECK(req(fd, DRM_IOCTL_AUTH_MAGIC, &auth) == 0, "AUTH_MAGIC by the master");
    int fd2 = open_card();
    const bool root = geteuid() == 0;
    // fd was opened first and holds master, so a second file cannot take it. Without root the
    // answer is EACCES whoever is master, because the privilege is checked before anything else;
    // the two checks after this one follow the same pattern.
    CHECK(req(fd2, DRM_IOCTL_SET_MASTER, nullptr) == (root ? EINVAL : EACCES), "second SET_MASTER not EINVAL");
    CHECK(req(fd2, DRM_IOCTL_DROP_MASTER, nullptr) == (root ? EINVAL : EACCES),
          "DROP_MASTER by a non-master not EINVAL");
    CHECK(req(fd, DRM_IOCTL_DROP_MASTER, nullptr) == (root ? 0 : EACCES), "DROP_MASTER by the master");
    close(fd2);
    int rfd = open_card("/dev/dri/renderD128");
    // Render nodes take part in neither master nor authentication, so the request is refused
    // there, while object requests work as on the primary node.
    CHECK(req(rfd, DRM_IOCTL_GET_MAGIC, &auth) == EACCES, "GET_MAGIC on a render node not EACCES");
    uint32_t r = create(rfd, 4096);
    CHECK(gem_close(rfd, r) == 0, "GEM on the render node");
    close(rfd);

    /* Closing the descriptor releases its objects. */
    close(fd);
    // The one-byte request's object and a2 still had open handles, so a count of 0 shows that the
    // close itself released them.
    CHECK(objects_in_debugfs() == 0, "closing the file left %ld objects", objects_in_debugfs());
}

// Checks who shares the handles and objects of a DRM file: a forked child and a dup use the same
// file, while a new open, even through /proc/self/fd, gets one with handles of its own. It also
// checks that an object lives as long as something still refers to it.
static void probe_share()
{
    int fd = open_card();
    /* A child's objects live in the same DRM file. */
    pid_t pid = fork();
    if (pid == 0) {
        drm_i915_gem_create c{8192, 0, 0};
        if (ioctl(fd, DRM_IOCTL_I915_GEM_CREATE, &c) != 0)
            _exit(2);
        const char msg[] = "from the child";
        drm_i915_gem_pwrite w{c.handle, 0, 0, sizeof(msg), (uint64_t)(uintptr_t)msg};
        // The child tells the parent its handle through the exit status, which holds only 8 bits.
        // The number fits because this is the file's first object and handles are given out from
        // the lowest.
        _exit(ioctl(fd, DRM_IOCTL_I915_GEM_PWRITE, &w) == 0 ? (int)c.handle : 3);
    }
    int status;
    waitpid(pid, &status, 0);
    int handle = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
    CHECK(handle >= 1, "child could not use the inherited descriptor (status %d)", status);
    char back[32] = {};
    // 15 bytes are the 14 characters of the text and its terminating zero, just what the child
    // wrote with sizeof(msg).
    CHECK(pread_bo(fd, (uint32_t)handle, 0, back, 15) == 0 && strcmp(back, "from the child") == 0,
          "parent does not see the child's object");

    /* A forked child keeps a mapping it inherited. */
    int err;
    // The mapping is made before the fork, so the child has it without a request of its own.
    char *map = (char *)mmap_cpu(fd, (uint32_t)handle, 8192, 0, &err);
    pid = fork();
    if (pid == 0) {
        usleep(100000); /* the parent drops its handle and mapping meanwhile */
        _exit(map && strcmp(map, "from the child") == 0 ? 0 : 4);
    }
    // The handle belongs to the file both processes share, so closing it takes it from the child
    // too. Once the parent has unmapped its copy as well, the child's inherited mapping is the
    // last thing that keeps the object.
    CHECK(gem_close(fd, (uint32_t)handle) == 0, "GEM_CLOSE");
    if (map)
        munmap(map, 8192);
    waitpid(pid, &status, 0);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "inherited mapping lost its object");

    /* dup shares the file; it lives until the last descriptor closes. */
    uint32_t h = create(fd, 4096);
    int copy = dup(fd);
    close(fd);
    // h was made through fd, which is closed by now. The handle must still be valid through copy.
    CHECK(gem_close(copy, h) == 0, "object gone with the first of two descriptors");
    // This object is left open: the new file below must not know its handle, and the close of copy
    // has to release it.
    h = create(copy, 4096);

    /* /proc/self/fd/N of a DRM descriptor opens a new file. */
    char path[64];
    snprintf(path, sizeof(path), "/proc/self/fd/%d", copy);
    int other = open(path, O_RDWR);
    CHECK(other >= 0, "open %s: %s", path, strerror(errno));
    if (other >= 0) {
        // Handles are numbered within a file, so h means nothing in the new one.
        CHECK(gem_close(other, h) == EINVAL, "a new file sees another file's handle");
        char link[64] = {};
        // readlink adds no terminating zero. link starts zeroed and one byte is held back, so
        // strcmp gets a proper string.
        CHECK(readlink(path, link, sizeof(link) - 1) > 0 && strcmp(link, "/dev/dri/card0") == 0,
              "readlink %s: '%s'", path, link);
        close(other);
    }
    close(copy);
    CHECK(objects_in_debugfs() == 0, "objects left after the last descriptor: %ld", objects_in_debugfs());
    // The number was a DRM descriptor until a moment ago. A layer that still remembered it would
    // answer the request, so EBADF shows that the close was noticed. path serves only as a
    // readable and writable address.
    CHECK(ioctl(copy, DRM_IOCTL_I915_GEM_CREATE, path) == -1 && errno == EBADF, "closed descriptor not EBADF");
}

// Input and result of one worker. fd is the same for all workers of a run and id makes their data
// differ. errors is written by its own worker alone and read after thread_body has returned, so it
// needs no lock.
struct ThreadArg {
    int fd;
    int id;
    int errors;
};

// Runs 200 rounds of create, write, read back, compare and close. It serves as a thread body and
// is also called directly in forked children. Failures are counted in the argument and left for
// the caller to report. Each round that goes well closes its object, so the callers can expect a
// count of 0 afterwards.
static void *thread_body(void *p)
{
    ThreadArg *t = static_cast<ThreadArg *>(p);
    for (int i = 0; i < 200; i++) {
        drm_i915_gem_create c{4096, 0, 0};
        if (ioctl(t->fd, DRM_IOCTL_I915_GEM_CREATE, &c)) {
            t->errors++;
            // Without a handle there is nothing to write, read or close in this round.
            continue;
        }
        // The data names its worker and round: id 3 in round 5 writes 3, 5, 15 and -1. Bytes that
        // came from another worker's object therefore do not compare equal.
        int data[4] = {t->id, i, t->id * i, -1}, back[4] = {};
        if (pwrite_bo(t->fd, c.handle, 128, data, sizeof(data)) || pread_bo(t->fd, c.handle, 128, back, sizeof(back)) ||
            memcmp(data, back, sizeof(data)) || gem_close(t->fd, c.handle))
            t->errors++;
    }
    return nullptr;
}

// Six threads share one descriptor, so handles freed by one are soon handed to another. A mix-up
// of handles or replies between threads shows as wrong data or as a failed request.
static void probe_threads()
{
    int fd = open_card();
    pthread_t th[6];
    ThreadArg args[6];
    for (int i = 0; i < 6; i++) {
        // Each thread gets a pointer into args, which stays valid because this function joins them
        // all before it returns.
        args[i] = {fd, i + 1, 0};
        pthread_create(&th[i], nullptr, thread_body, &args[i]);
    }
    for (int i = 0; i < 6; i++) {
        pthread_join(th[i], nullptr);
        CHECK(args[i].errors == 0, "thread %d saw %d errors", i, args[i].errors);
    }
    // Counted while fd is still open: closing the file would release leftover objects and hide a
    // close that had failed.
    CHECK(objects_in_debugfs() == 0, "threads left %ld objects", objects_in_debugfs());
    close(fd);
}

/* Many processes on one inherited descriptor at once. */
static void probe_processes()
{
    int fd = open_card();
    const int n = 24;
    pid_t pids[n];
    for (int c = 0; c < n; c++) {
        pids[c] = fork();
        if (pids[c] == 0) {
            // The ids run from 100 to 123, one for each child, so data that crossed between
            // processes is noticed.
            ThreadArg arg{fd, c + 100, 0};
            thread_body(&arg);
            // _exit leaves without the exit handlers and the buffered output that the child copied
            // from its parent, which would otherwise run or be printed twice.
            _exit(arg.errors ? 1 : 0);
        }
    }
    for (int c = 0; c < n; c++) {
        int status;
        waitpid(pids[c], &status, 0);
        CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "child %d failed (status %d)", c, status);
    }
    // The children used the parent's file, so objects they left would still be counted here; fd is
    // closed only afterwards.
    CHECK(objects_in_debugfs() == 0, "children left %ld objects", objects_in_debugfs());
    close(fd);

    /* A child that closes every descriptor it inherited (as daemons do)
     * still reaches the device afterwards. */
    for (int how = 0; how < 2; how++) {
        // Both ways of closing are tried, each in a child of its own, because the descriptors lost
        // do not come back. The last number ~0u makes close_range cover everything from 3 upwards.
        pid_t pid = fork();
        if (pid == 0) {
            if (how == 0)
                closefrom(3);
            else
                close_range(3, ~0u, 0);
            int again = open("/dev/dri/card0", O_RDWR);
            drm_i915_gem_create c{4096, 0, 0};
            _exit(again >= 0 && req(again, DRM_IOCTL_I915_GEM_CREATE, &c) == 0 ? 0 : 1);
        }
        int status;
        waitpid(pid, &status, 0);
        CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "%s: device lost (status %d)",
              how == 0 ? "closefrom" : "close_range", status);
    }
}

// Returns the whole content of a file. If it cannot be opened the result is the error text in
// angle brackets, so a comparison with the expected content fails and the message says why.
// Relative paths work too, and some callers depend on that.
static std::string slurp(const char *path)
{
    FILE *f = fopen(path, "r");
    if (!f)
        return "<" + std::string(strerror(errno)) + ">";
    std::string s;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

// Writes text with a single write call, because files in sysfs and procfs treat each call as a
// complete value. Returns 0 or an errno value. The file must exist already, since nothing here
// creates it.
static int write_file(const char *path, const char *text)
{
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return errno;
    int err = write(fd, text, strlen(text)) < 0 ? errno : 0;
    // An error from close counts only if the write went well, so the first failure is the one
    // returned.
    if (close(fd) < 0 && !err)
        err = errno;
    return err;
}

/* Other spellings of an absolute path that the kernel resolves to the same
 * file: doubled slashes, dot and dot-dot, the process's root and working
 * directory through /proc, a directory descriptor of "/" through /proc and
 * openat, a relative path from "/", symbolic links of the program's and
 * ".." after a link (which leaves where the link leads).
 * "@N:" before a path means relative to descriptor N. Leaves the working
 * directory at "/". */
static std::string links;
// The names made inside the links directory. rmdir removes only an empty directory, so a new name
// has to be added here too. The entry "rename" is the scratch file of probe_files_write.
static const char *const link_names[] = {"root", "sys", "vm", "bin", "rename"};

// Registered with atexit, so it runs at a normal exit. Forked children that leave through _exit do
// not run it and cannot take the links away from the parent. An unlink of a name that was never
// made just fails.
static void remove_links()
{
    for (const char *n : link_names)
        unlink((links + "/" + n).c_str());
    rmdir(links.c_str());
}

// abs must be absolute and have at least two components, because everything from its second slash
// on is used separately. For /proc/sys/fs/file-max, rest is proc/sys/fs/file-max and under is
// /sys/fs/file-max. The first call makes the links and opens the root directory; later calls reuse
// both.
static std::vector<std::string> spellings(const char *abs)
{
    static int root = -1;
    if (links.empty()) {
        const char *tmp = getenv("TMPDIR");
        std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/model-probe.XXXXXX";
        // mkdtemp replaces the X characters in the string it is given, so t holds the real name
        // afterwards.
        if (mkdtemp(t.data())) {
            links = t;
            atexit(remove_links);
        }
        symlink("/", (links + "/root").c_str());
        symlink("/sys", (links + "/sys").c_str());
        symlink("/proc/sys/vm", (links + "/vm").c_str());
        symlink("/usr/bin", (links + "/bin").c_str());
        root = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    CHECK(chdir("/") == 0, "chdir /");
    std::string a = abs, rest = a.substr(1);
    std::string under = a.substr(a.find('/', 1));
    // For /proc/sys/fs/file-max this gives, among others, //proc/sys/fs/file-max,
    // /usr/../proc/sys/fs/file-max and /proc/./sys/fs/file-max. The last one goes through the link
    // to /usr/bin: the two ".." after it climb from /usr/bin to "/", and not out of the links
    // directory as the text suggests.
    std::vector<std::string> out = {
        "/" + a, "/./" + rest, "/usr/../" + rest, a.substr(0, a.find('/', 1)) + "/." + under,
        "/proc/self/root" + a, "/proc/thread-self/root" + a, "/proc/self/cwd" + a,
        "/proc/self/fd/" + std::to_string(root) + a, "@" + std::to_string(root) + ":" + rest, rest,
        links + "/root" + a, links + "/bin/../.." + a,
    };
    if (a.compare(0, 5, "/sys/") == 0)
        out.push_back(links + "/sys" + under);
    // /proc/sys/vm is 12 characters long, so for /proc/sys/vm/drop_caches the part appended to the
    // link is /drop_caches.
    if (a.compare(0, 13, "/proc/sys/vm/") == 0)
        out.push_back(links + "/vm" + a.substr(12));
    return out;
}

// Opens a path in the form spellings returns. "@7:proc/version" becomes an openat of proc/version
// relative to descriptor 7, as atoi stops at the colon. Returns a descriptor or -1 with errno set.
// No mode is passed, so flags must not ask for a file to be created.
static int open_spelt(const std::string &p, int flags)
{
    if (p[0] == '@') {
        size_t colon = p.find(':');
        return openat(atoi(p.c_str() + 1), p.c_str() + colon + 1, flags);
    }
    return open(p.c_str(), flags);
}

// Reads fd to its end and closes it, so the caller gives the descriptor away and must not close it
// again. A read error ends the text just as the end of the file does.
static std::string slurp_fd(int fd)
{
    std::string s;
    char buf[512];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        s.append(buf, (size_t)n);
    close(fd);
    return s;
}

// Checks that lookups and reads reach the model's files by whatever way a program takes, and that
// attempts to add something to the model's tree are refused. The text "0 objects" is checked
// before a DRM file with an object is opened, since the counts are live.
static void probe_files()
{
    /* However a path is spelt, the model's files are the ones reached. */
    const struct {
        const char *path, *want;
    } same[] = {
        {"/sys/bus/pci/devices/0000:00:02.0/vendor", "0x8086\n"},
        {"/proc/sys/fs/file-max", "16384\n"},
        {"/sys/class/drm/card0/device/device", "0x1912\n"},
    };
    for (const auto &c : same)
        for (const std::string &p : spellings(c.path)) {
            int fd = open_spelt(p, O_RDONLY);
            // slurp_fd closes the descriptor, so nothing is left to clean up in this loop.
            std::string got = fd >= 0 ? slurp_fd(fd) : "<" + std::string(strerror(errno)) + ">";
            CHECK(got == c.want, "%s read %s", p.c_str(), got.c_str());
            struct stat st;
            // The "@" form is understood only by open_spelt, so stat is tried on the other
            // spellings alone.
            CHECK(p[0] == '@' || stat(p.c_str(), &st) == 0, "stat %s: %s", p.c_str(), strerror(errno));
        }
    /* A child started with the model's variables taken out of the
     * environment stays on the model, however it is started. */
    const char *vendor_file = "/sys/bus/pci/devices/0000:00:02.0/vendor";
    std::string saved = getenv("LD_PRELOAD") ? getenv("LD_PRELOAD") : "";
    for (const char *how : {"system", "popen", "fexecve", "execveat"}) {
        // Taken out again in each round and put back once after the loop, because the children
        // started below copy this process's environment.
        unsetenv("LD_PRELOAD");
        // The forked cases send the child's output through this pipe. popen brings a pipe of its
        // own and leaves both ends untouched, so the loop at the end of the round closes them.
        // Ends that are closed earlier are set to -1, which makes that loop pass over them.
        int out[2];
        CHECK(pipe(out) == 0, "pipe");
        std::string got;
        if (strcmp(how, "popen") == 0) {
            FILE *f = popen(("cat " + std::string(vendor_file)).c_str(), "r");
            char line[64] = {};
            if (f && fgets(line, sizeof(line), f))
                got = line;
            if (f)
                pclose(f);
        } else {
            pid_t pid = fork();
            if (pid == 0) {
                dup2(out[1], 1);
                char *av[] = {(char *)"cat", (char *)vendor_file, nullptr};
                // The exec calls get an environment with nothing in it at all, whereas system()
                // hands on the present one without LD_PRELOAD.
                char *ev[] = {nullptr};
                int cat = open("/bin/cat", O_RDONLY);
                if (strcmp(how, "system") == 0)
                    _exit(system(("cat " + std::string(vendor_file)).c_str()));
                if (strcmp(how, "fexecve") == 0)
                    fexecve(cat, av, ev);
                else
                    execveat(AT_FDCWD, "/bin/cat", av, ev, 0);
                // Reached only if the exec failed; 127 is the status a shell gives for a command
                // it could not run.
                _exit(127);
            }
            // The parent has to give up its copy of the writing end before it reads. While that
            // copy is open the pipe has no end of file, and slurp_fd would wait for ever.
            close(out[1]);
            out[1] = -1;
            got = slurp_fd(out[0]);
            out[0] = -1;
            waitpid(pid, nullptr, 0);
        }
        for (int fd : out)
            if (fd >= 0)
                close(fd);
        CHECK(got == "0x8086\n", "child started by %s read %s", how, got.c_str());
    }
    setenv("LD_PRELOAD", saved.c_str(), 1);

    /* No file handle of a model's file: it would reopen the host's. */
    for (const std::string &p : spellings("/sys/power/state")) {
        // The call below resolves names from the working directory, where the "@" form means
        // nothing.
        if (p[0] == '@')
            continue;
        struct {
            file_handle h;
            unsigned char bytes[128];
        } fh;
        // file_handle ends in an array without a size of its own, and bytes provides the room
        // behind it. With 128 bytes announced, the refusal cannot be about too small a buffer.
        fh.h.handle_bytes = sizeof(fh.bytes);
        int mount_id;
        CHECK(name_to_handle_at(AT_FDCWD, p.c_str(), &fh.h, &mount_id, AT_SYMLINK_FOLLOW) < 0 && errno == EOPNOTSUPP,
              "name_to_handle_at(%s): %s", p.c_str(), strerror(errno));
    }

    /* The GPU slot is the model's, through every way of reaching it. */
    const char *slot = "/sys/bus/pci/devices/0000:00:02.0";
    std::string vendor = slurp("/sys/bus/pci/devices/0000:00:02.0/vendor");
    CHECK(vendor == "0x8086\n", "vendor: %s", vendor.c_str());
    CHECK(slurp("/sys/class/drm/card0/device/device") == "0x1912\n", "device through /sys/class/drm");
    int fd = open("/sys/bus/pci/devices/0000:00:02.0/config", O_RDONLY);
    unsigned char cfg[4] = {};
    // Configuration space is little-endian: the bytes 86 80 are vendor 0x8086 and 12 19 are device
    // 0x1912, the same ids the text files give.
    CHECK(fd >= 0 && read(fd, cfg, 4) == 4 && cfg[0] == 0x86 && cfg[1] == 0x80 && cfg[2] == 0x12 && cfg[3] == 0x19,
          "PCI config of the GPU slot is not the model's");
    if (fd >= 0)
        close(fd);
    char real[4096];
    CHECK(realpath("/sys/class/drm/card0/device", real) && strcmp(real, "/sys/devices/pci0000:00/0000:00:02.0") == 0,
          "realpath of card0/device: %s", real);
    char link[256] = {};
    CHECK(readlink("/sys/bus/pci/devices/0000:00:02.0/driver", link, sizeof(link) - 1) > 0 &&
              strstr(link, "/i915"),
          "driver link: %s", link);
    // Writing must be refused whoever runs the probe: there is no separate expectation for root.
    CHECK(access(slot, F_OK) == 0 && access("/sys/class/drm/card0/device/vendor", W_OK) != 0,
          "access on the model's files");
    CHECK(open("/sys/bus/pci/devices/0000:00:02.0/rom", O_RDONLY) < 0 && errno == ENOENT,
          "a file the model does not serve is not ENOENT");
    CHECK(open("/sys/class/drm/card0/newfile", O_WRONLY | O_CREAT, 0644) < 0 && errno == EACCES,
          "creating a file in the model's tree not EACCES");
    CHECK(mkdir("/sys/class/drm/newdir", 0755) < 0 && errno == EACCES, "mkdir in the model's tree not EACCES");
    CHECK(symlink("/tmp", "/sys/class/drm/link") < 0 && errno == EACCES, "symlink in the model's tree not EACCES");
    glob_t g{};
    // Exactly one match is wanted, so further cards of the host would make this fail as surely as
    // a missing card0.
    CHECK(glob("/sys/class/drm/card*", 0, nullptr, &g) == 0 && g.gl_pathc == 1 &&
              strcmp(g.gl_pathv[0], "/sys/class/drm/card0") == 0,
          "glob of /sys/class/drm/card*");
    globfree(&g);

    /* Listing, as libpciaccess and shell tools do. */
    dirent **list;
    // On failure n is -1 and list is not set, so the loop does not run and the array is freed only
    // for n of 0 or more. Each entry is an allocation of its own.
    int n = scandir("/sys/class/drm", &list, nullptr, alphasort);
    bool card = false;
    for (int i = 0; i < n; i++) {
        // Collected with |= instead of leaving the loop at the match, because the entries that
        // follow still have to be freed.
        card |= strcmp(list[i]->d_name, "card0") == 0;
        free(list[i]);
    }
    if (n >= 0)
        free(list);
    CHECK(card, "scandir of /sys/class/drm lacks card0");
    DIR *d = opendir("/dev/dri");
    bool render = false;
    // d does not change inside the loop, so a failed opendir skips it and otherwise the end of the
    // directory leaves it through break.
    while (d) {
        dirent *e = readdir(d);
        if (!e)
            break;
        render |= strcmp(e->d_name, "renderD128") == 0;
    }
    if (d)
        closedir(d);
    CHECK(render, "readdir of /dev/dri lacks renderD128");

    /* debugfs. */
    CHECK(slurp("/sys/kernel/debug/dri/0/i915_gem_objects").rfind("0 objects, 0 bytes\n", 0) == 0,
          "i915_gem_objects: %s", slurp("/sys/kernel/debug/dri/0/i915_gem_objects").c_str());
    // rfind with position 0 can match only at the very start, so comparing its result with 0 tests
    // for a prefix without searching the rest of the text.
    CHECK(slurp("/sys/kernel/debug/dri/0/name").rfind("i915 ", 0) == 0, "debugfs name");

    /* Relative to a directory descriptor or the working directory, as
     * programs walk sysfs and debugfs: the files are still the live ones. */
    int gpu = open_card();
    // One object of two pages gives the text "1 objects, 8192 bytes" that the next checks look
    // for, which a file answered from anything but the live state would not show.
    uint32_t h = create(gpu, 8192);
    int dir = open("/sys/kernel/debug/dri/0", O_RDONLY | O_DIRECTORY);
    int rel = dir >= 0 ? openat(dir, "i915_gem_objects", O_RDONLY) : -1;
    char text[64] = {};
    CHECK(rel >= 0 && read(rel, text, sizeof(text) - 1) > 0 && strncmp(text, "1 objects, 8192 bytes", 21) == 0,
          "openat(debugfs dir): %s", text);
    if (rel >= 0)
        close(rel);
    char cwd[4096];
    // The working directory belongs to the whole process. Until the chdir back, relative names are
    // looked up in debugfs, which is just what the next check uses.
    CHECK(chdir("/sys/kernel/debug/dri/0") == 0 && getcwd(cwd, sizeof(cwd)) &&
              strcmp(cwd, "/sys/kernel/debug/dri/0") == 0,
          "chdir into debugfs: %s", cwd);
    CHECK(slurp("i915_gem_objects").rfind("1 objects", 0) == 0, "relative read in debugfs");
    CHECK(chdir("/") == 0, "chdir back");
    if (dir >= 0)
        close(dir);
    gem_close(gpu, h);
    close(gpu);

    /* Paths under the model's prefixes that the host has and the model
     * does not: never the host's. */
    CHECK(open("/sys/power/pm_async", O_RDONLY) < 0 && errno == ENOENT, "/sys/power/pm_async reached the host");
    CHECK(open("/proc/sys/kernel/hostname", O_RDONLY) < 0 && errno == ENOENT, "/proc/sys reached the host");
    struct stat st;
    CHECK(stat("/proc/sys/kernel/ostype", &st) < 0 && errno == ENOENT, "stat under /proc/sys reached the host");
}

/* Writes to power, procfs and module files, which must land in the model.
 * Run only where a write that got past the model cannot reach the host's
 * real files (see model_test.sh). */
static void probe_files_write()
{
    /* However a path is spelt, writes land in the model. */
    for (const char *file : {"/sys/power/state", "/proc/sys/vm/drop_caches"})
        for (const std::string &p : spellings(file)) {
            // Each file gets a text it accepts: a sleep state for /sys/power/state and a number
            // for drop_caches.
            const char *text = strstr(file, "power") ? "mem\n" : "3\n";
            int fd = open_spelt(p, O_WRONLY);
            // err becomes the errno of whichever of open and write failed first, or 0. It is taken
            // before close, which could change errno.
            int err = fd < 0 ? errno : write(fd, text, strlen(text)) < 0 ? errno : 0;
            if (fd >= 0)
                close(fd);
            CHECK(err == 0, "write to %s: %s", p.c_str(), strerror(err));
            if (p[0] == '@')
                continue;
            FILE *f = fopen(p.c_str(), "w");
            // stdio holds the text back until fclose, so a write that the file refuses shows in
            // the result of fclose and not in that of fputs.
            CHECK(f && fputs(text, f) >= 0 && fclose(f) == 0, "fopen(%s, \"w\"): %s", p.c_str(), strerror(errno));
            fd = creat(p.c_str(), 0644);
            CHECK(fd >= 0 || errno == EACCES, "creat %s: %s", p.c_str(), strerror(errno));
            if (fd >= 0)
                close(fd);
            CHECK(truncate(p.c_str(), 0) == 0, "truncate %s: %s", p.c_str(), strerror(errno));
            // For a spelling without a leading slash, such as sys/power/state, dir is sys/power.
            // That works because spellings has left the working directory at "/".
            std::string dir = p.substr(0, p.rfind('/'));
            CHECK(mkdir((dir + "/newdir").c_str(), 0755) < 0 && errno == EACCES, "mkdir in %s: %s", dir.c_str(),
                  strerror(errno));
            std::string mine = links + "/rename";
            // An ordinary file to move into the model's tree. It has to exist, or the renames
            // below would fail with ENOENT and prove nothing about the tree.
            close(open(mine.c_str(), O_WRONLY | O_CREAT, 0644));
            CHECK(rename(mine.c_str(), (dir + "/moved").c_str()) < 0 && errno == EACCES, "rename into %s: %s",
                  dir.c_str(), strerror(errno));
            // The other direction: a file of the model must not leave its tree either. If this
            // went through, the later spellings would find the file missing.
            CHECK(rename(p.c_str(), mine.c_str()) < 0 && errno == EACCES, "rename %s out: %s", p.c_str(),
                  strerror(errno));
            CHECK(renameat2(AT_FDCWD, mine.c_str(), AT_FDCWD, (dir + "/moved").c_str(), RENAME_NOREPLACE) < 0 &&
                      errno == EACCES,
                  "renameat2 into %s: %s", dir.c_str(), strerror(errno));
            unlink(mine.c_str());
        }

    CHECK(chmod("/sys/power/state", 0777) < 0 && errno == EACCES, "chmod in the model's tree not EACCES");
    int power = open("/sys/power", O_RDONLY | O_DIRECTORY);
    int state = power >= 0 ? openat(power, "state", O_WRONLY) : -1;
    CHECK(state >= 0 && write(state, "bogus", 5) < 0 && errno == EINVAL,
          "write through openat(/sys/power) not checked");
    if (state >= 0)
        close(state);
    if (power >= 0)
        close(power);
    CHECK(write_file("/sys/power/state", "mem\n") == 0, "writing mem to /sys/power/state");
    /* Each write is one store, also on a descriptor opened for both. */
    int rw = open("/sys/power/state", O_RDWR);
    char shown[64] = {};
    // The operands run from left to right on one descriptor. The read has moved the file position,
    // and yet each write is judged on its own: "bogus" is refused and the "disk" after it is
    // accepted again.
    CHECK(rw >= 0 && read(rw, shown, sizeof(shown) - 1) > 0 && write(rw, "mem\n", 4) == 4 &&
              write(rw, "bogus\n", 6) < 0 && errno == EINVAL && write(rw, "disk\n", 5) == 5,
          "writes on an O_RDWR descriptor of /sys/power/state: %s", strerror(errno));
    if (rw >= 0)
        close(rw);
    CHECK(write_file("/sys/power/state", "bogus\n") == EINVAL, "bad /sys/power/state value not EINVAL");
    // The file lists the states on offer and not the one written last, so the writes above leave
    // its text unchanged.
    CHECK(slurp("/sys/power/state") == "freeze mem disk\n", "/sys/power/state reads %s", slurp("/sys/power/state").c_str());
    FILE *f = fopen("/proc/sys/vm/drop_caches", "w");
    CHECK(f && fputs("3\n", f) >= 0 && fclose(f) == 0, "drop_caches through stdio");
    CHECK(write_file("/sys/module/i915/parameters/enable_hangcheck", "0\n") == 0, "module parameter write");
    CHECK(slurp("/sys/module/i915/parameters/enable_hangcheck") == "0\n", "module parameter reads back %s",
          slurp("/sys/module/i915/parameters/enable_hangcheck").c_str());

    /* The descriptor limits take values within the kernel's bounds, and
     * nr_open then bounds setrlimit. */
    const struct {
        const char *path, *text;
        int want;
        const char *shown; /* what the file reads afterwards */
    } limits[] = {
        {"/proc/sys/fs/file-max", "9000\n", 0, "9000\n"},
        {"/proc/sys/fs/file-max", "-1\n", EINVAL, "9000\n"},
        {"/proc/sys/fs/file-max", "9223372036854775808\n", EINVAL, "9000\n"},
        {"/proc/sys/fs/file-max", "12ab\n", EINVAL, "9000\n"},
        {"/proc/sys/fs/file-max", "0\n", 0, "0\n"},
        {"/proc/sys/fs/file-max", "16384\n", 0, "16384\n"},
        {"/proc/sys/fs/nr_open", "63\n", EINVAL, "1048576\n"},
        {"/proc/sys/fs/nr_open", "2147483585\n", EINVAL, "1048576\n"},
        {"/proc/sys/fs/nr_open", "2048\n", 0, "2048\n"},
    };
    // The rows run in order on live files. A refused text must leave the value before it in place,
    // which is why 9000 is still read after three refusals. 9223372036854775808 is 2 to the power
    // 63, one more than a signed 64-bit number holds. 63 and 2147483585 are just outside what
    // nr_open takes. The rows leave file-max at 16384 and nr_open at 2048.
    for (const auto &l : limits) {
        int got = write_file(l.path, l.text);
        std::string shown = slurp(l.path);
        // The length minus 1 keeps the text's newline out of the message.
        CHECK(got == l.want && shown == l.shown, "%s <- %.*s: %s, reads %s", l.path, (int)strlen(l.text) - 1, l.text,
              strerror(got), shown.c_str());
    }
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    // One more than the 2048 that the last row wrote to nr_open. EPERM is wanted for root too,
    // because nr_open bounds a privileged process as well.
    rlimit above{2049, 2049};
    CHECK(setrlimit(RLIMIT_NOFILE, &above) < 0 && errno == EPERM, "a hard limit above the written nr_open");
    CHECK(write_file("/proc/sys/fs/nr_open", "1048576\n") == 0, "nr_open put back");
}

static void probe_machine()
{
    struct sysinfo si;
    // totalram counts units of mem_unit bytes, so just the product is an amount. The 2 GiB must
    // appear the same way in each source: 2ull << 30 bytes here and 2 * 1024 * 1024 = 2097152 kB
    // in meminfo.
    CHECK(sysinfo(&si) == 0 && (uint64_t)si.totalram * si.mem_unit == (2ull << 30) && si.totalswap == 0,
          "sysinfo totalram %llu", (unsigned long long)si.totalram * si.mem_unit);
    CHECK((uint64_t)sysconf(_SC_PHYS_PAGES) * (uint64_t)sysconf(_SC_PAGESIZE) == (2ull << 30), "_SC_PHYS_PAGES");
    std::string mi = slurp("/proc/meminfo");
    CHECK(mi.rfind("MemTotal:        2097152 kB\n", 0) == 0, "meminfo: %s", mi.substr(0, 40).c_str());
    CHECK(mi.find("SwapTotal:             0 kB") != std::string::npos, "meminfo swap");
    CHECK(slurp("/proc/sys/fs/file-max") == "16384\n", "file-max");
    CHECK(slurp("/proc/sys/fs/nr_open") == "1048576\n", "nr_open");
}

/* Requests from a signal handler that lands in the middle of another
 * request of the same thread (programs close descriptors there). */
static int sig_fd = -1;
// The handler changes these between two looks of the loop, so they are volatile to make the
// compiler read them again. The handler is the only writer.
static volatile int sig_bad = 0, sig_count = 0;
// Makes a request and opens and closes a DRM file, which may happen in the middle of a request of
// the interrupted code. It only counts what goes wrong, since stdio must not be used from a signal
// handler; probe_signals reports the numbers.
static void on_alarm(int)
{
    // The interrupted code may be just about to read errno from a call of its own, so the handler
    // puts it back before it returns.
    int saved = errno;
    drm_i915_gem_get_aperture ap{};
    if (ioctl(sig_fd, DRM_IOCTL_I915_GEM_GET_APERTURE, &ap) != 0 || ap.aper_size != (1ull << 30))
        sig_bad = sig_bad + 1;
    int extra = open("/dev/dri/card0", O_RDWR);
    if (extra < 0 || close(extra) != 0)
        sig_bad = sig_bad + 1;
    sig_count = sig_count + 1;
    errno = saved;
}

// Runs complete object round trips while on_alarm breaks in every 2 ms with requests on the same
// descriptor. A reply delivered to the wrong one of the two shows as wrong data, a failed request
// or a bad count in the handler.
static void probe_signals()
{
    sig_fd = open_card();
    struct sigaction sa {};
    sa.sa_handler = on_alarm;
    // With SA_RESTART an interrupted system call goes on after the handler where the kernel allows
    // it, so the loop does not have to deal with EINTR.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGALRM, &sa, nullptr);
    // The first pair is the interval and the second the time to the first signal; both are 2000
    // microseconds. A second pair of zeros would leave the timer off.
    itimerval it{{0, 2000}, {0, 2000}};
    setitimer(ITIMER_REAL, &it, nullptr);
    int wrong = 0;
    // Runs at least 400 rounds and goes on until ten signals have arrived, however fast the rounds
    // are. The limit inside the loop ends it if no signals come, and the check on sig_count then
    // fails.
    for (int i = 0; i < 400 || sig_count < 10; i++) {
        drm_i915_gem_create c{4096, 0, 0};
        char data[8] = "abcdefg", back[8] = {};
        if (ioctl(sig_fd, DRM_IOCTL_I915_GEM_CREATE, &c) != 0 || pwrite_bo(sig_fd, c.handle, 0, data, 8) ||
            pread_bo(sig_fd, c.handle, 0, back, 8) || memcmp(data, back, 8) || gem_close(sig_fd, c.handle))
            wrong++;
        if (i > 100000)
            break;
    }
    itimerval off{};
    // The timer stops before sig_fd is closed. A signal after the close would make the handler use
    // a dead descriptor and count an error.
    setitimer(ITIMER_REAL, &off, nullptr);
    CHECK(wrong == 0, "%d requests went wrong with signals", wrong);
    CHECK(sig_bad == 0 && sig_count >= 10, "handler requests: %d bad of %d", sig_bad, sig_count);
    close(sig_fd);
}

/* The answers of the kernel release the model follows, one table per kind. */
/* Global names and caching modes: each request with the kernel's answer,
 * one case a row, in order (later rows see what earlier ones did). */
static void probe_names()
{
    // a and b are two files on the same node, each with handles of its own, so a global name is
    // the only way from one to the other. The render node's file is there for the requests it must
    // refuse.
    int a = open_card(), b = open_card();
    int render = open_card("/dev/dri/renderD128");
    uint32_t x = create(a, 8192), y = create(a, 4096);
    drm_gem_flink fl{};
    drm_gem_open op{};
    drm_i915_gem_caching ca{};
    // Results that travel between rows: xb is the handle b got for x's object and name_x is its
    // global name. Rows that use them must stay behind the rows that set them.
    uint32_t xb = 0, name_x = 0;
    const struct {
        const char *what;
        int fd;
        unsigned long request;
        void *arg;
        // Fills the argument right before the request. Rows share fl, op and ca, so each one sets
        // the whole struct and does not rely on what an earlier request left there.
        std::function<void()> set;
        int want;
        // Judges the answer after a success and may also keep a value or close a handle that later
        // rows count on. nullptr means there is nothing more to look at.
        std::function<bool()> after;
    } cases[] = {
        {"flink: the lowest name", a, DRM_IOCTL_GEM_FLINK, &fl, [&] { fl = {x, 0}; }, 0,
         [&] { return (name_x = fl.name) == 1; }},
        {"flink again: the same name", a, DRM_IOCTL_GEM_FLINK, &fl, [&] { fl = {x, 0}; }, 0,
         [&] { return fl.name == 1; }},
        {"flink of another object: the next name", a, DRM_IOCTL_GEM_FLINK, &fl, [&] { fl = {y, 0}; }, 0,
         [&] { return fl.name == 2; }},
        {"flink of a handle that does not exist", a, DRM_IOCTL_GEM_FLINK, &fl, [&] { fl = {0x10101010, 0}; }, ENOENT,
         nullptr},
        {"flink on a render node", render, DRM_IOCTL_GEM_FLINK, &fl, [&] { fl = {1, 0}; }, EACCES, nullptr},
        {"open on another file: its lowest handle and the size", b, DRM_IOCTL_GEM_OPEN, &op, [&] { op = {1, 0, 0}; },
         0, [&] { return (xb = op.handle) == 1 && op.size == 8192; }},
        {"open again: another handle", b, DRM_IOCTL_GEM_OPEN, &op, [&] { op = {1, 0, 0}; }, 0,
         [&] { return op.handle == 2 && gem_close(b, 2) == 0; }},
        {"open of a name that does not exist", b, DRM_IOCTL_GEM_OPEN, &op, [&] { op = {0x10101010, 0, 0}; }, ENOENT,
         nullptr},
        {"open on a render node", render, DRM_IOCTL_GEM_OPEN, &op, [&] { op = {1, 0, 0}; }, EACCES, nullptr},
        {"a name outlives its creator's handle", b, DRM_IOCTL_GEM_OPEN, &op,
         [&] { gem_close(a, x), op = {name_x, 0, 0}; }, 0, [&] { return op.handle == 2 && op.size == 8192; }},
        {"the name goes with the last handle", b, DRM_IOCTL_GEM_OPEN, &op,
         [&] { gem_close(b, xb), gem_close(b, 2), op = {name_x, 0, 0}; }, ENOENT, nullptr},
        {"a freed name is handed out again first", a, DRM_IOCTL_GEM_FLINK, &fl,
         [&] { fl = {create(a, 4096), 0}; }, 0, [&] { return fl.name == 1; }},
        {"caching of a new object (LLC: cached)", a, DRM_IOCTL_I915_GEM_GET_CACHING, &ca, [&] { ca = {y, 7}; }, 0,
         [&] { return ca.caching == I915_CACHING_CACHED; }},
        {"set uncached", a, DRM_IOCTL_I915_GEM_SET_CACHING, &ca, [&] { ca = {y, I915_CACHING_NONE}; }, 0, nullptr},
        {"reads uncached", a, DRM_IOCTL_I915_GEM_GET_CACHING, &ca, [&] { ca = {y, 7}; }, 0,
         [&] { return ca.caching == I915_CACHING_NONE; }},
        {"display: write-through where there is one, else uncached", a, DRM_IOCTL_I915_GEM_SET_CACHING, &ca,
         [&] { ca = {y, I915_CACHING_DISPLAY}; }, 0, nullptr},
        {"reads uncached after display", a, DRM_IOCTL_I915_GEM_GET_CACHING, &ca, [&] { ca = {y, 7}; }, 0,
         [&] { return ca.caching == I915_CACHING_NONE; }},
        {"an unknown mode before the handle", a, DRM_IOCTL_I915_GEM_SET_CACHING, &ca, [&] { ca = {0x10101010, 3}; },
         EINVAL, nullptr},
        {"set caching of a handle that does not exist", a, DRM_IOCTL_I915_GEM_SET_CACHING, &ca,
         [&] { ca = {0x10101010, I915_CACHING_CACHED}; }, ENOENT, nullptr},
        {"get caching of a handle that does not exist", a, DRM_IOCTL_I915_GEM_GET_CACHING, &ca,
         [&] { ca = {0x10101010, 0}; }, ENOENT, nullptr},
        {"caching on a render node", render, DRM_IOCTL_I915_GEM_GET_CACHING, &ca, [&] { ca = {1, 0}; }, ENOENT,
         nullptr},
    };
    // The first object's way through the rows: a names it 1, b opens it as handles 1 and 2 and
    // closes 2 again. After a has closed its own handle the name still opens, as handle 2 once
    // more. When b closes both, name 1 is gone, and the next object to ask for a name gets 1,
    // although 2 is still in use.
    for (const auto &c : cases) {
        c.set();
        int got = req(c.fd, c.request, c.arg);
        CHECK(got == c.want, "%s: %s, want %s", c.what, strerror(got), strerror(c.want));
        // A refused request has no answer to judge, so after runs only when the request succeeded.
        CHECK(got != 0 || !c.after || c.after(), "%s: wrong answer", c.what);
    }
    close(render);
    close(b);
    close(a);
}

static void probe_answers()
{
    int fd = open_card();
    const bool root = geteuid() == 0;
    int devid = 0;
    drm_i915_getparam gp{I915_PARAM_CHIPSET_ID, &devid};
    // The device id is read first because several of the expected answers below depend on it.
    CHECK(req(fd, DRM_IOCTL_I915_GETPARAM, &gp) == 0, "CHIPSET_ID");
    // Just two cases are told apart; an id such as 0x1912 takes the second branch and gives 9.
    const int gen = devid == 0x0162 ? 7 : 9;

    const struct {
        int param;
        int err;   /* errno wanted, or 0 */
        int value; /* value wanted when 0 */
    } params[] = {
        {I915_PARAM_IRQ_ACTIVE, ENODEV, 0},
        {I915_PARAM_ALLOW_BATCHBUFFER, ENODEV, 0},
        {I915_PARAM_LAST_DISPATCH, ENODEV, 0},
        {I915_PARAM_CMD_PARSER_VERSION, 0, 10},
        {I915_PARAM_HAS_ALIASING_PPGTT, 0, gen >= 8 ? 2 : 1},
        {I915_PARAM_HAS_SECURE_BATCHES, 0, root},
        {I915_PARAM_HAS_GPU_RESET, 0, gen >= 8 ? 2 : 1},
        {I915_PARAM_MMAP_GTT_VERSION, 0, 3},
        {I915_PARAM_SUBSLICE_TOTAL, gen >= 8 ? 0 : ENODEV, 3},
    };
    for (const auto &p : params) {
        // No row expects -7, so a request that reports success without storing a value is noticed.
        int value = -7;
        gp = {p.param, &value};
        int got = req(fd, DRM_IOCTL_I915_GETPARAM, &gp);
        // The value counts only where success is wanted; in the ENODEV rows it is left out of the
        // comparison.
        CHECK(got == p.err && (p.err || value == p.value), "GETPARAM %d: %s value %d, want %s value %d", p.param,
              strerror(got), value, strerror(p.err), p.value);
    }

    /* Sizes, buffers and numbers, each with the errno the kernel gives. */
    const uint64_t user_top = (1ull << 47) - 4096;
    char buf[64] = {};
    // The rows of the table below point at these structs, and their set functions refill them.
    // They must therefore outlive the loop, and a struct used by several rows still holds the
    // earlier row's answer until set runs.
    drm_i915_gem_create cr{};
    drm_i915_gem_pread rd{};
    drm_i915_getparam other{};
    drm_get_cap cap{};
    drm_gem_close cl{};
    drm_i915_gem_context_param cp{};
    struct {
        // The create argument with two more fields at its end. It has 24 bytes where the usual
        // struct has 16, and the size is part of the request number, so this asks for the same
        // request in a longer form.
        uint64_t size;
        uint32_t handle, pad, flags, pad2;
    } cr2{};
    // The size wanted for the default context's address space: 1ull << 48 is 256 TiB and 1ull <<
    // 30 is 1 GiB.
    const uint64_t client_vm = gen >= 8 ? 1ull << 48 : 1ull << 30;
    // Kept open through the whole table. The row that sends GEM_CLOSE with the wrong direction
    // names this handle, and the successful close after the loop proves that the row did not take
    // it away.
    uint32_t live = create(fd, 4096);
    // In the size rows, INT_MAX + 1 pages are 2 to the power 31 pages, or 8 TiB, and are refused
    // as too big. ~0ull wraps to 0 when rounded up to a page, so it is answered like size 0 with
    // EINVAL. ~0ull - 4095 is a whole number of pages already, does not wrap, and is too big
    // instead.
    const struct {
        const char *what;
        unsigned long request;
        void *arg;
        std::function<void()> set;
        int want;
        std::function<bool()> after;
    } cases[] = {
        {"create of 16 TiB", DRM_IOCTL_I915_GEM_CREATE, &cr, [&] { cr = {16ull << 40, 0, 0}; }, E2BIG, nullptr},
        {"create of INT_MAX + 1 pages", DRM_IOCTL_I915_GEM_CREATE, &cr,
         [&] { cr = {(INT_MAX + 1ull) * 4096, 0, 0}; }, E2BIG, nullptr},
        {"create that wraps when rounded", DRM_IOCTL_I915_GEM_CREATE, &cr, [&] { cr = {~0ull, 0, 0}; }, EINVAL,
         nullptr},
        {"create of the last page size", DRM_IOCTL_I915_GEM_CREATE, &cr, [&] { cr = {~0ull - 4095, 0, 0}; }, E2BIG,
         nullptr},
        {"create in its longer form: the flags are not read", _IOWR('d', 0x5b, decltype(cr2)), &cr2,
         [&] { cr2 = {2048, 0, 0, ~0u, 0}; }, 0,
         [&] { return cr2.handle && cr2.size == 4096 && cr2.flags == ~0u && gem_close(fd, cr2.handle) == 0; }},
        {"pread of a bad handle into kernel space", DRM_IOCTL_I915_GEM_PREAD, &rd,
         [&] { rd = {777, 0, 0, 4, 0xffff800000000000ull}; }, EFAULT, nullptr},
        {"pread of a bad handle, buffer ending at the top", DRM_IOCTL_I915_GEM_PREAD, &rd,
         [&] { rd = {777, 0, 0, 4096, user_top - 4096}; }, ENOENT, nullptr},
        {"pread of a bad handle, buffer past the top", DRM_IOCTL_I915_GEM_PREAD, &rd,
         [&] { rd = {777, 0, 0, 4097, user_top - 4096}; }, EFAULT, nullptr},
        {"pread of a bad handle, buffer that wraps", DRM_IOCTL_I915_GEM_PREAD, &rd,
         [&] { rd = {777, 0, 0, 0x2000, ~0ull - 0xfff}; }, EFAULT, nullptr},
        {"pread of a bad handle into NULL", DRM_IOCTL_I915_GEM_PREAD, &rd, [&] { rd = {777, 0, 0, 4, 0}; }, ENOENT,
         nullptr},
        {"pwrite of a bad handle from kernel space", DRM_IOCTL_I915_GEM_PWRITE, &rd,
         [&] { rd = {777, 0, 0, 4, 0xffff800000000000ull}; }, EFAULT, nullptr},
        {"unknown cap", DRM_IOCTL_GET_CAP, &cap, [&] { cap = {0x7777, 0x5555}; }, EINVAL,
         [&] { return cap.value == 0; }},
        {"timeline sync objects", DRM_IOCTL_GET_CAP, &cap, [&] { cap = {DRM_CAP_SYNCOBJ_TIMELINE, 7}; }, 0,
         [&] { return cap.value == 0; }},
        {"GETPARAM under type 'T'", _IOWR('T', 0x46, drm_i915_getparam), &other,
         [&] { other = {I915_PARAM_CHIPSET_ID, (int *)buf}; }, 0, [&] { return *(int *)buf == devid; }},
        {"TCGETS reaches GET_UNIQUE", TCGETS, buf, [] {}, 0, nullptr},
        {"unknown number under type 'T'", _IOWR('T', 0xa5, drm_i915_getparam), buf, [] {}, EINVAL, nullptr},
        /* The file's own ioctls never reach the driver. */
        {"FIOQSIZE", FIOQSIZE, buf, [] {}, ENOTTY, nullptr},
        {"FIGETBSZ", FIGETBSZ, buf, [&] { *(int *)buf = 0; }, 0, [&] { return *(int *)buf == 4096; }},
        {"GEM_CLOSE numbered as read only", _IOR('d', 0x09, drm_gem_close), &cl, [&] { cl = {live, 0x1234}; }, EINVAL,
         [&] { return cl.handle == live && cl.pad == 0x1234; }},
        {"GET_CAP numbered as write only", _IOW('d', 0x0c, drm_get_cap), &cap,
         [&] { cap = {DRM_CAP_PRIME, 0x5555}; }, 0, [&] { return cap.value == 0x5555; }},
        {"default context's address space", DRM_IOCTL_I915_GEM_CONTEXT_GETPARAM, &cp, [&] { cp = {0, 8, 0x3, 0}; },
         0, [&] { return cp.size == 0 && cp.value == client_vm; }},
        {"default context bannable", DRM_IOCTL_I915_GEM_CONTEXT_GETPARAM, &cp, [&] { cp = {0, 0, 0x5, 7}; }, 0,
         [&] { return cp.value == 1; }},
        {"context parameter of a context that does not exist", DRM_IOCTL_I915_GEM_CONTEXT_GETPARAM, &cp,
         [&] { cp = {1, 0, 0x3, 0}; }, ENOENT, nullptr},
        {"context ban period", DRM_IOCTL_I915_GEM_CONTEXT_GETPARAM, &cp, [&] { cp = {0, 0, 0x1, 0}; }, EINVAL,
         nullptr},
    };
    // In the pread rows the handle 777 is bad throughout, so the errno shows how far the request
    // got. 4096 bytes that start at user_top - 4096 end exactly at user_top, pass the address
    // check and give ENOENT from the handle. One byte more crosses the limit and gives EFAULT
    // before the handle is looked at.
    for (const auto &c : cases) {
        c.set();
        int got = req(fd, c.request, c.arg);
        CHECK(got == c.want, "%s: %s, want %s", c.what, strerror(got), strerror(c.want));
        // Unlike in probe_names, after runs for refused requests too. An unknown capability must
        // leave 0 in cap.value, a GEM_CLOSE numbered as read only must leave its argument alone,
        // and a GET_CAP numbered as write only succeeds without its answer being copied back, so
        // 0x5555 stays.
        CHECK(!c.after || c.after(), "%s: wrong answer left in the argument", c.what);
    }
    CHECK(gem_close(fd, live) == 0, "GEM_CLOSE numbered as read only closed the object");

    /* Bus id, interface version, clients, magics and master. */
    char unique[64];
    // Returns the bus id that file f sees. An error gives "?", which equals neither the empty
    // string nor a bus id, so a failed request is not taken for an empty answer.
    auto get_unique = [&](int f) {
        drm_unique u{sizeof(unique), unique};
        // All calls share one buffer. Clearing it keeps an earlier answer from showing through if
        // the request writes nothing.
        memset(unique, 0, sizeof(unique));
        return req(f, DRM_IOCTL_GET_UNIQUE, &u) == 0 ? std::string(unique, u.unique_len) : std::string("?");
    };
    CHECK(get_unique(fd) == "", "GET_UNIQUE before SET_VERSION: '%s'", get_unique(fd).c_str());
    drm_set_version sv{2, 0, -1, -1};
    // Major version 2 is refused, but the versions in use must be written back all the same: 1.4
    // for the interface and 1.6 for the driver. A program can learn them from the failed request.
    CHECK(req(fd, DRM_IOCTL_SET_VERSION, &sv) == EINVAL && sv.drm_di_major == 1 && sv.drm_di_minor == 4 &&
              sv.drm_dd_major == 1 && sv.drm_dd_minor == 6,
          "SET_VERSION 2.0: not EINVAL with the versions filled in (%d.%d %d.%d)", sv.drm_di_major, sv.drm_di_minor,
          sv.drm_dd_major, sv.drm_dd_minor);
    sv = {1, 4, -1, -1};
    CHECK(req(fd, DRM_IOCTL_SET_VERSION, &sv) == 0, "SET_VERSION 1.4");
    CHECK(get_unique(fd) == "pci:0000:00:02.0", "GET_UNIQUE after SET_VERSION: '%s'", get_unique(fd).c_str());
    // Offers room for 4 bytes only. The length that comes back must still be the full 16 of
    // "pci:0000:00:02.0", so that a program can ask again with a buffer of the right size.
    drm_unique shorter{4, unique};
    CHECK(req(fd, DRM_IOCTL_GET_UNIQUE, &shorter) == 0 && shorter.unique_len == 16, "GET_UNIQUE length");
    int fd2 = open_card();
    // The bus id belongs to the master and not to the file, so a file that never set a version
    // sees it as well.
    CHECK(get_unique(fd2) == "pci:0000:00:02.0", "GET_UNIQUE of a file opened under the master");
    sv = {1, 4, -1, -1};
    CHECK(req(fd2, DRM_IOCTL_SET_VERSION, &sv) == EACCES, "SET_VERSION by a non-master not EACCES");

    const struct {
        int fd, idx, err, auth;
    } clients[] = {
        {fd, 0, 0, 1},
        {fd2, 0, 0, root},
        {fd, 1, EINVAL, 0},
        {fd2, 1, EINVAL, 0},
    };
    // Index 0 is the one client listed, whichever file asks, and index 1 is already past the end.
    // The entry describes the asking file: fd is authenticated as the master, and fd2 only when
    // the probe runs as root.
    for (const auto &c : clients) {
        drm_client cl2{};
        cl2.idx = c.idx;
        int got = req(c.fd, DRM_IOCTL_GET_CLIENT, &cl2);
        CHECK(got == c.err && (c.err || (cl2.auth == c.auth && cl2.pid == (unsigned long)getpid() &&
                                         cl2.uid == 65534 && cl2.magic == 0)),
              "GET_CLIENT %d on fd %d: %s auth %d pid %lu uid %lu", c.idx, c.fd, strerror(got), cl2.auth, cl2.pid,
              cl2.uid);
    }

    drm_auth m1{}, m2{};
    CHECK(req(fd2, DRM_IOCTL_GET_MAGIC, &m1) == 0 && m1.magic, "GET_MAGIC");
    CHECK(req(fd2, DRM_IOCTL_AUTH_MAGIC, &m1) == EACCES, "AUTH_MAGIC by a non-master not EACCES");
    CHECK(req(fd, DRM_IOCTL_AUTH_MAGIC, &m1) == 0, "AUTH_MAGIC by the master");
    // Authentication uses a magic up, so the same number cannot be used a second time.
    CHECK(req(fd, DRM_IOCTL_AUTH_MAGIC, &m1) == EINVAL, "second AUTH_MAGIC not EINVAL");
    // The file keeps its number even so; asking again does not give it a new one.
    CHECK(req(fd2, DRM_IOCTL_GET_MAGIC, &m2) == 0 && m2.magic == m1.magic, "magic changed after AUTH_MAGIC");

    /* Root only, checked first; then the master's own, another master. */
    const struct {
        int fd;
        unsigned long request;
        int err_root;
    } masters[] = {
        {fd, DRM_IOCTL_SET_MASTER, 0},
        {fd2, DRM_IOCTL_SET_MASTER, EINVAL},
        {fd2, DRM_IOCTL_DROP_MASTER, EINVAL},
        {fd, DRM_IOCTL_DROP_MASTER, 0},
        {fd2, DRM_IOCTL_SET_MASTER, 0},
        {fd, DRM_IOCTL_SET_MASTER, EINVAL},
    };
    // As root the rows hand master over: fd may set it again, fd2 can neither take nor drop it, fd
    // drops it, fd2 takes it, and then fd is the one refused. The rows must keep this order.
    // Without root each row gives EACCES and fd stays master.
    for (const auto &c : masters) {
        int got = req(c.fd, c.request, nullptr);
        int want = root ? c.err_root : EACCES;
        CHECK(got == want, "%s on fd %d: %s, want %s", c.request == DRM_IOCTL_SET_MASTER ? "SET_MASTER" : "DROP_MASTER",
              c.fd, strerror(got), strerror(want));
    }
    /* A new master has a bus id of its own, empty at first. */
    if (root)
        CHECK(get_unique(fd2) == "", "GET_UNIQUE of a new master: '%s'", get_unique(fd2).c_str());
    close(fd2);
    close(fd);
}

// Returns the names in dir in sorted order, without those that begin with a dot. A directory that
// is missing or cannot be read gives an empty list, just like one without entries.
static std::vector<std::string> listing(const char *dir)
{
    std::vector<std::string> names;
    dirent **list;
    int n = scandir(dir, &list, nullptr, alphasort);
    for (int i = 0; i < n; i++) {
        if (list[i]->d_name[0] != '.')
            names.push_back(list[i]->d_name);
        free(list[i]);
    }
    if (n >= 0)
        free(list);
    return names;
}

/* Entries below dir, as readdir lists them level by level: the files
 * only, or every file and directory. */
static size_t tree_count(const std::string &dir, bool files_only)
{
    size_t n = 0;
    for (const std::string &name : listing(dir.c_str())) {
        struct stat st;
        std::string path = dir + "/" + name;
        // lstat does not follow symbolic links, so a link to a directory counts as one entry and
        // is not entered. sysfs has links that lead back up, and following them would never end.
        if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            n += tree_count(path, files_only) + (files_only ? 0 : 1);
        else
            n++;
    }
    return n;
}

// Puts a list into one string with blanks between the names, so that a whole directory can be
// compared and printed at once. listing has sorted the names, so the order is fixed.
static std::string joined(const std::vector<std::string> &v)
{
    std::string s;
    for (const std::string &x : v)
        s += (s.empty() ? "" : " ") + x;
    return s;
}

/* The host paths a program walks: the PCI tree, the kernel log, ACPI's
 * procfs, the uevent socket, inotify and statfs. It meets only the model. */
static void probe_host_paths()
{
    /* PCI: the model's functions only, the host bridge beside the GPU. */
    CHECK(joined(listing("/sys/bus/pci/devices")) == "0000:00:00.0 0000:00:02.0", "/sys/bus/pci/devices lists %s",
          joined(listing("/sys/bus/pci/devices")).c_str());
    CHECK(joined(listing("/sys/devices/pci0000:00")) == "0000:00:00.0 0000:00:02.0", "/sys/devices/pci0000:00 lists %s",
          joined(listing("/sys/devices/pci0000:00")).c_str());
    CHECK(joined(listing("/sys/bus/pci/drivers")) == "i915", "/sys/bus/pci/drivers lists %s",
          joined(listing("/sys/bus/pci/drivers")).c_str());
    const struct {
        const char *slot;
        // Vendor and device id as they lie in configuration space, low byte first: 1f 19 stands
        // for 0x191f.
        unsigned char id[4];
        const char *cls;
    } functions[] = {{"0000:00:00.0", {0x86, 0x80, 0x1f, 0x19}, "0x060000\n"},
                     {"0000:00:02.0", {0x86, 0x80, 0x12, 0x19}, "0x030000\n"}};
    for (const auto &f : functions) {
        std::string dir = std::string("/sys/bus/pci/devices/") + f.slot;
        int fd = open((dir + "/config").c_str(), O_RDONLY);
        unsigned char cfg[64] = {};
        // The 64 bytes are the standard PCI header, and all of them must be readable in one go.
        // The message swaps each pair of bytes, so it prints the ids the usual way round.
        CHECK(fd >= 0 && read(fd, cfg, sizeof(cfg)) == sizeof(cfg) && memcmp(cfg, f.id, 4) == 0,
              "%s config: %02x%02x:%02x%02x", f.slot, cfg[1], cfg[0], cfg[3], cfg[2]);
        if (fd >= 0)
            close(fd);
        CHECK(slurp((dir + "/class").c_str()) == f.cls, "%s class: %s", f.slot, slurp((dir + "/class").c_str()).c_str());
    }
    // device is a link to the GPU's directory, so the ".." after it leads to pci0000:00, where the
    // bridge's directory lies beside the GPU's.
    CHECK(slurp("/sys/class/drm/card0/device/../0000:00:00.0/device") == "0x191f\n", "bridge through the GPU's links");
    /* What the model does not have is not there, wherever the host has it. */
    for (const char *p : {"/sys/bus/pci/devices/0000:00:1f.0", "/sys/devices/pci0000:00/0000:00:1f.0/config",
                          "/sys/devices/pci0000:01", "/sys/bus/pci/drivers/e1000e", "/proc/acpi/wakeup"}) {
        struct stat st;
        CHECK(stat(p, &st) < 0 && errno == ENOENT, "%s: %s", p, strerror(errno));
    }
    /* Every PCI root /sys/devices shows is the model's or absent. */
    for (const std::string &root : listing("/sys/devices"))
        if (root.compare(0, 3, "pci") == 0 && root != "pci0000:00") {
            std::string p = "/sys/devices/" + root;
            // A name of a further root may show up in /sys/devices, but nothing may be found
            // inside it. listing gives the same empty result if the directory cannot be opened at
            // all.
            CHECK(listing(p.c_str()).empty(), "host PCI root %s shows through", root.c_str());
        }

    /* The kernel log. */
    struct stat st;
    CHECK(stat("/dev/kmsg", &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 11,
          "stat /dev/kmsg");
    /* Non-blocking: the host's log would block at its end. */
    int kmsg = open("/dev/kmsg", O_RDONLY | O_NONBLOCK);
    // At the end of the log the non-blocking read fails, which ends the loop in slurp_fd the same
    // way an end of file would.
    std::string log = kmsg >= 0 ? slurp_fd(kmsg) : "";
    // A record is a prefix, a semicolon and the text. Searching with the semicolon ties the match
    // to the start of a message.
    CHECK(log.find(";[drm] Initialized i915 ") != std::string::npos, "/dev/kmsg: %s", log.c_str());
    CHECK(stat("/dev/tty0", &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) == 4 && minor(st.st_rdev) == 0,
          "stat /dev/tty0");

    /* ACPI: the lid, as a program finds it. */
    CHECK(joined(listing("/proc/acpi/button/lid")) == "LID0", "/proc/acpi/button/lid lists %s",
          joined(listing("/proc/acpi/button/lid")).c_str());
    CHECK(slurp("/proc/acpi/button/lid/LID0/state") == "state:      open\n", "lid state");

    /* The uevent socket is the model's: a socket underneath that the host's
     * uevents never reach (a raw system call sees what it is). */
    int ue = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    sockaddr_nl nl{};
    nl.nl_family = AF_NETLINK;
    // Multicast group 1 is the one the kernel sends its uevents to.
    nl.nl_groups = 1;
    CHECK(ue >= 0 && bind(ue, (sockaddr *)&nl, sizeof(nl)) == 0, "uevent socket: %s", strerror(errno));
    int domain = -1;
    socklen_t dlen = sizeof(domain);
    CHECK(syscall(SYS_getsockopt, ue, SOL_SOCKET, SO_DOMAIN, &domain, &dlen) == 0 && domain == AF_UNIX,
          "the uevent socket is the host's (domain %d)", domain);
    sockaddr_nl me{};
    socklen_t mlen = sizeof(me);
    // The C library's call must keep up the picture of a netlink socket, with the family and group
    // that were bound, although the raw call above found AF_UNIX.
    CHECK(getsockname(ue, (sockaddr *)&me, &mlen) == 0 && me.nl_family == AF_NETLINK && me.nl_groups == 1,
          "getsockname of the uevent socket");
    pollfd p{ue, POLLIN, 0};
    // With a timeout of 0 poll only looks. Nothing here has caused a uevent yet, so one that is
    // waiting would have come from outside.
    CHECK(poll(&p, 1, 0) == 0, "a uevent arrived from nowhere");
    close(ue);

    /* inotify watches the model's files, never the host's. */
    int in = inotify_init1(IN_CLOEXEC);
    // A debugfs file, a device node and a sysfs directory are tried, because each lies in a
    // different tree.
    CHECK(inotify_add_watch(in, "/sys/kernel/debug/dri/0/i915_gem_objects", IN_MODIFY) >= 0 &&
              inotify_add_watch(in, "/dev/dri/card0", IN_ATTRIB) >= 0 &&
              inotify_add_watch(in, "/sys/bus/pci/devices", IN_CREATE) >= 0,
          "inotify of the model's files: %s", strerror(errno));
    CHECK(inotify_add_watch(in, "/sys/bus/pci/devices/0000:00:1f.0", IN_MODIFY) < 0 && errno == ENOENT,
          "inotify of a host PCI function: %s", strerror(errno));
    close(in);

    /* statfs answers as sysfs, debugfs, procfs and devtmpfs. */
    const struct {
        const char *path;
        // The file system's magic number: 0x62656572 is sysfs, 0x64626720 debugfs, 0x9fa0 procfs
        // and 0x01021994 tmpfs, which devtmpfs reports as well.
        long type;
    } fss[] = {{"/sys/class/drm", 0x62656572},          {"/sys/bus/pci/devices/0000:00:02.0/vendor", 0x62656572},
               {"/sys/kernel/debug/dri/0", 0x64626720}, {"/proc/sys/fs/file-max", 0x9fa0},
               {"/proc/acpi", 0x9fa0},                  {"/dev/dri", 0x01021994},
               {"/dev/dri/card0", 0x01021994}};
    for (const auto &c : fss) {
        struct statfs sf;
        CHECK(statfs(c.path, &sf) == 0 && (long)sf.f_type == c.type, "statfs(%s): type %#lx (%s)", c.path,
              (long)sf.f_type, strerror(errno));
    }
    struct statfs sf;
    CHECK(statfs("/sys/bus/pci/devices/0000:00:1f.0", &sf) < 0 && errno == ENOENT, "statfs of a host PCI function");
    int gpu = open_card();
    int dbg = open("/sys/kernel/debug/dri/0/name", O_RDONLY);
    // fstatfs has only a descriptor to go by and no path, so this is a separate way to the same
    // answer.
    CHECK(fstatfs(gpu, &sf) == 0 && sf.f_type == 0x01021994, "fstatfs of a DRM file: %#lx", (long)sf.f_type);
    CHECK(dbg >= 0 && fstatfs(dbg, &sf) == 0 && sf.f_type == 0x64626720, "fstatfs of a debugfs file: %#lx",
          (long)sf.f_type);
    close(dbg);
    close(gpu);
}

/* The consoles' mode switches and a synthetic uevent, which must reach
 * the model's console and socket. Run only where a write or ioctl that got
 * past the model cannot reach the host's (see model_test.sh). */
static void probe_host_writes()
{
    int tty = open("/dev/tty0", O_RDWR | O_CLOEXEC);
    CHECK(tty >= 0, "open /dev/tty0: %s", strerror(errno));
    int mode = -1;
    CHECK(ioctl(tty, KDGETMODE, &mode) == 0 && mode == KD_TEXT, "KDGETMODE: %d (%s)", mode, strerror(errno));
    CHECK(ioctl(tty, KDSETMODE, KD_GRAPHICS) == 0, "KDSETMODE KD_GRAPHICS: %s", strerror(errno));
    // 7 is no console mode. The refusal must also leave the mode alone, since the child below
    // still expects KD_GRAPHICS.
    CHECK(ioctl(tty, KDSETMODE, 7) < 0 && errno == EINVAL, "KDSETMODE 7: %s", strerror(errno));
    /* The console's mode, not the process's: another process sees it. */
    pid_t pid = fork();
    if (pid == 0) {
        // The child opens the console itself instead of using the inherited descriptor, so what it
        // reads cannot be something remembered with that descriptor.
        int t = open("/dev/tty0", O_RDONLY);
        int m = -1;
        _exit(t >= 0 && ioctl(t, KDGETMODE, &m) == 0 && m == KD_GRAPHICS ? 0 : 1);
    }
    int status;
    CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0,
          "KD_GRAPHICS not seen by another process");
    // Puts the console back into text mode and reads the mode again, so the probe leaves it as it
    // found it.
    CHECK(ioctl(tty, KDSETMODE, KD_TEXT) == 0 && ioctl(tty, KDGETMODE, &mode) == 0 && mode == KD_TEXT,
          "back to KD_TEXT");
    CHECK(lseek(tty, 0, SEEK_SET) < 0 && errno == ESPIPE, "lseek on a console");
    close(tty);

    /* The kernel log takes records. */
    FILE *k = fopen("/dev/kmsg", "w");
    // The level in angle brackets is not part of the message: the next check looks for the text
    // directly behind the semicolon of the record. stdio writes at fclose, so its result tells
    // whether the record was taken.
    CHECK(k && fputs("<6>[probe] hello from the probe\n", k) >= 0 && fclose(k) == 0, "write to /dev/kmsg");
    CHECK(slurp("/dev/kmsg").find("6,") != std::string::npos &&
              slurp("/dev/kmsg").find(";[probe] hello from the probe\n") != std::string::npos,
          "/dev/kmsg lacks the record: %s", slurp("/dev/kmsg").c_str());

    /* "change" written to a device's uevent file comes back as a uevent. */
    int ue = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    sockaddr_nl nl{};
    nl.nl_family = AF_NETLINK;
    nl.nl_groups = 1;
    // The socket has to be bound before the write below, because a uevent goes only to sockets
    // that are listening when it is sent.
    CHECK(ue >= 0 && bind(ue, (sockaddr *)&nl, sizeof(nl)) == 0, "uevent socket: %s", strerror(errno));
    CHECK(write_file("/sys/class/drm/card0/uevent", "change\n") == 0, "write change to card0/uevent");
    CHECK(write_file("/sys/class/drm/card0/uevent", "explode\n") == EINVAL, "bad uevent action not EINVAL");
    pollfd p{ue, POLLIN, 0};
    char buf[2048] = {};
    sockaddr_nl from{};
    socklen_t flen = sizeof(from);
    // Waits at most 5 seconds, so a uevent that never comes gives n = -1 and a failed check
    // instead of a probe that hangs.
    ssize_t n = poll(&p, 1, 5000) == 1 ? recvfrom(ue, buf, sizeof(buf) - 1, 0, (sockaddr *)&from, &flen) : -1;
    std::vector<std::string> fields;
    // A uevent is a row of zero-terminated strings, and each step moves past one of them and its
    // zero. buf is zeroed and one byte is held back, so strlen stops inside the buffer even for
    // the last one. With n of -1 nothing is collected.
    for (ssize_t i = 0; i < n; i += (ssize_t)strlen(buf + i) + 1)
        fields.push_back(buf + i);
    auto has = [&fields](const char *f) {
        for (const std::string &x : fields)
            if (x == f)
                return true;
        return false;
    };
    // n > 0 is tested first and guards fields[0]. A sender with nl_pid 0 is the kernel in
    // netlink's terms, and programs that read uevents may ignore those from anyone else.
    CHECK(n > 0 && fields[0] == "change@/devices/pci0000:00/0000:00:02.0/drm/card0" && has("ACTION=change") &&
              has("SUBSYSTEM=drm") && has("DEVNAME=dri/card0") && has("MINOR=0") && from.nl_pid == 0 &&
              from.nl_family == AF_NETLINK,
          "uevent: %zd bytes, %s", n, fields.empty() ? "" : fields[0].c_str());
    close(ue);
}

/* Walks of the model's trees with the C library's fts and nftw. */
static std::vector<std::string> g_walked;
// Callback for nftw, which offers no way to pass a pointer along, so the paths go into the global
// g_walked. The caller has to clear it before each walk. Returning 0 lets the walk go on; any
// other value would end it.
static int walked(const char *path, const struct stat *, int, struct FTW *)
{
    g_walked.push_back(path);
    return 0;
}

static sigjmp_buf g_bus_jump;
// Leaves by a jump, because a plain return would run the faulting read again and raise the signal
// without end.
static void on_bus(int) { siglongjmp(g_bus_jump, 1); }

/* Whether reading p faults with SIGBUS. */
static bool bus_error(volatile const char *p, char *value)
{
    struct sigaction sa {}, old;
    sa.sa_handler = on_bus;
    sigaction(SIGBUS, &sa, &old);
    volatile bool bus = true; /* kept across the jump */
    // The second argument saves the signal mask. SIGBUS is blocked while its handler runs, and the
    // jump must unblock it, or the next fault would kill the process. If the read faults, *value
    // keeps what the caller put there.
    if (sigsetjmp(g_bus_jump, 1) == 0) {
        *value = *p;
        bus = false;
    }
    sigaction(SIGBUS, &old, nullptr);
    return bus;
}

// Calls openat2 directly with a size the caller may choose, so that sizes that are too short or
// too long can be tried. Returns a descriptor, or -1 with errno set. The mode is fixed at 0, so it
// is of no use for creating files.
static int openat2_call(int dirfd, const char *path, uint64_t flags, uint64_t resolve, size_t size = sizeof(open_how))
{
    struct {
        open_how how;
        uint64_t extra;
    } arg{{flags, 0, resolve}, 0};
    // Bytes beyond the struct the kernel knows are accepted if they are zero. Setting one makes
    // the longer size a real unknown extension, which has to give E2BIG.
    if (size > sizeof(open_how))
        arg.extra = 1;
    return (int)syscall(SYS_openat2, dirfd, path, &arg, size);
}

static void probe_walks()
{
    /* fts, in its two ways of reaching the files. */
    for (int opts : {FTS_PHYSICAL | FTS_NOCHDIR, FTS_PHYSICAL, FTS_LOGICAL | FTS_NOCHDIR}) {
        // fts_open takes pointers to writable strings, hence an array and not a literal.
        char root[] = "/sys/kernel/debug/dri";
        char *argv[] = {root, nullptr};
        FTS *f = fts_open(argv, opts, nullptr);
        CHECK(f, "fts_open(%#x): %s", opts, strerror(errno));
        std::vector<std::string> files;
        std::string name_content;
        for (FTSENT *e; f && (e = fts_read(f));) {
            CHECK(strncmp(e->fts_path, "/sys/kernel/debug/dri", 21) == 0, "fts path %s", e->fts_path);
            // The directory of minor 128 is not entered, so the files collected are those below
            // dri/0 alone and can be compared with tree_count for that directory.
            if (e->fts_info == FTS_D && strcmp(e->fts_name, "128") == 0)
                fts_set(f, e, FTS_SKIP);
            if (e->fts_info != FTS_F)
                continue;
            files.push_back(e->fts_path);
            // fts_accpath is the path that works at this moment. Without FTS_NOCHDIR fts changes
            // the working directory as it walks, and the file has to be opened relative to that.
            if (strcmp(e->fts_path, "/sys/kernel/debug/dri/0/name") == 0)
                name_content = slurp(e->fts_accpath);
        }
        if (f)
            fts_close(f);
        /* Every file below dri/0 (dri/128 skipped), as readdir lists them. */
        CHECK(files.size() == tree_count("/sys/kernel/debug/dri/0", true) && files.size() >= 5 &&
                  name_content.rfind("i915 dev=0000:00:02.0", 0) == 0,
              "fts(%#x) walked %zu files (%s), name \"%s\"", opts, files.size(), joined(files).c_str(),
              name_content.c_str());
    }
    for (int flags : {(int)FTW_PHYS, FTW_PHYS | FTW_CHDIR, 0}) {
        g_walked.clear();
        // nftw reports the starting directory as well, and before its contents, since FTW_DEPTH is
        // not set. That is the 1 added to the count and the reason g_walked[0] is the root.
        CHECK(nftw("/sys/kernel/debug/dri/0", walked, 8, flags) == 0 &&
                  g_walked.size() == 1 + tree_count("/sys/kernel/debug/dri/0", false) &&
                  g_walked[0] == "/sys/kernel/debug/dri/0",
              "nftw(%#x): %s", flags, joined(g_walked).c_str());
    }

    /* mremap of object mappings. */
    int fd = open_card();
    uint32_t a = create(fd, 8192), b = create(fd, 4096);
    char pattern[8192];
    memset(pattern, 'a', sizeof(pattern));
    CHECK(pwrite_bo(fd, a, 0, pattern, sizeof(pattern)) == 0, "pwrite a");
    // Only the first page of the buffer is refilled, as b is one page long. a has its two pages of
    // 'a' already.
    memset(pattern, 'b', 4096);
    CHECK(pwrite_bo(fd, b, 0, pattern, 4096) == 0, "pwrite b");
    int err;
    char *m = (char *)mmap_cpu(fd, a, 8192, 0, &err);
    CHECK(m, "GEM_MMAP: %s", strerror(err));
    /* Moved: the same object, also once its handle is closed. */
    char *spot = (char *)mmap(nullptr, 3 * 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // spot reserves three pages of address space. MREMAP_FIXED puts the object's two pages over
    // the first two, and the third is unmapped further down to leave room behind the mapping.
    char *moved = m ? (char *)mremap(m, 8192, 8192, MREMAP_MAYMOVE | MREMAP_FIXED, spot) : nullptr;
    CHECK(moved == spot && moved[0] == 'a' && moved[8191] == 'a', "mremap moving a CPU mapping");
    gem_close(fd, a);
    munmap(spot + 8192, 4096); /* room to grow in place */
    if (moved == spot) {
        moved[0] = 'A';
        char value = 0;
        /* Grown past the object's end: a fault there, not the next object. */
        char *grown = (char *)mremap(moved, 8192, 3 * 4096, 0);
        // Flags of 0 forbid a move, so grown has to be the same address. The object ends at byte
        // 8192, which makes that byte the first one that must fault, while the mark at byte 0
        // stays readable.
        CHECK(grown == moved && grown[0] == 'A' && bus_error(grown + 8192, &value),
              "mremap growing past the object: %s, first %c, read %d", grown == MAP_FAILED ? strerror(errno) : "grown",
              grown != MAP_FAILED ? grown[0] : 0, value);
        // Goes from three pages to one. What is left still shows the object's first page.
        CHECK(mremap(moved, 3 * 4096, 4096, 0) == moved && moved[0] == 'A', "mremap shrinking");
        CHECK(mremap(moved, 4096, 4096, MREMAP_MAYMOVE | MREMAP_DONTUNMAP, nullptr) == MAP_FAILED && errno == EINVAL,
              "MREMAP_DONTUNMAP of object memory: %s", strerror(errno));
        munmap(moved, 4096);
    }
    else
        munmap(spot, 8192);
    /* A mapping of the descriptor cannot grow. */
    drm_i915_gem_mmap_gtt g{b, 0, 0};
    CHECK(req(fd, DRM_IOCTL_I915_GEM_MMAP_GTT, &g) == 0, "MMAP_GTT");
    char *gtt = (char *)mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, (off_t)g.offset);
    CHECK(gtt != MAP_FAILED && mremap(gtt, 4096, 8192, MREMAP_MAYMOVE) == MAP_FAILED && errno == EFAULT,
          "mremap growing a GTT mapping: %s", strerror(errno));
    // The inner mmap finds a free page of address space, and MREMAP_FIXED then replaces it with
    // the object's mapping. The size stays the same, so nothing grows and the move must work. The
    // 'b' read below was put there by pwrite.
    char *gmoved = gtt != MAP_FAILED ? (char *)mremap(gtt, 4096, 4096, MREMAP_MAYMOVE | MREMAP_FIXED,
                                                      mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0))
                                     : (char *)MAP_FAILED;
    CHECK(gmoved != MAP_FAILED && gmoved[0] == 'b', "mremap moving a GTT mapping");
    if (gmoved != MAP_FAILED)
        munmap(gmoved, 4096);
    // With this the last object is gone, which the row that expects "0 objects" further down
    // relies on.
    gem_close(fd, b);

    /* openat2 of the model's paths: the model's files, or the kernel's
     * refusals of how they are reached. */
    int dbg = open("/sys/kernel/debug/dri/0", O_RDONLY | O_DIRECTORY);
    const struct {
        int dirfd;
        const char *path;
        uint64_t flags, resolve;
        // The size passed to openat2 for the struct. Two rows give a wrong one: 8 is shorter than
        // any valid form and sizeof(open_how) + 8 is longer than the known one.
        size_t size;
        int err;
        // How the content must begin when err is 0. Rows that expect a refusal have no content and
        // leave it null.
        const char *starts;
    } opens[] = {
        {AT_FDCWD, "/sys/kernel/debug/dri/0/name", O_RDONLY, 0, sizeof(open_how), 0, "i915 dev="},
        {AT_FDCWD, "/sys/class/drm/card0/dev", O_RDONLY, 0, sizeof(open_how), 0, "226:0"},
        {dbg, "i915_gem_objects", O_RDONLY, RESOLVE_BENEATH | RESOLVE_NO_XDEV, sizeof(open_how), 0, "0 objects"},
        {dbg, "/sys/kernel/debug/dri/0/name", O_RDONLY, RESOLVE_BENEATH, sizeof(open_how), EXDEV, nullptr},
        {dbg, "../0/name", O_RDONLY, RESOLVE_BENEATH, sizeof(open_how), EXDEV, nullptr},
        {AT_FDCWD, "/sys/class/drm/card0/dev", O_RDONLY, RESOLVE_NO_SYMLINKS, sizeof(open_how), ELOOP, nullptr},
        {AT_FDCWD, "/sys/kernel/debug/dri/0/name", O_RDONLY, RESOLVE_NO_XDEV, sizeof(open_how), EXDEV, nullptr},
        {AT_FDCWD, "/sys/power/pm_async", O_RDONLY, 0, sizeof(open_how), ENOENT, nullptr},
        {AT_FDCWD, "/sys/kernel/debug/dri/0/name", O_RDONLY, 0, 8, EINVAL, nullptr},
        {AT_FDCWD, "/sys/kernel/debug/dri/0/name", O_RDONLY, 0, sizeof(open_how) + 8, E2BIG, nullptr},
        {AT_FDCWD, "/sys/kernel/debug/dri/0/name", O_RDONLY, 1ull << 40, sizeof(open_how), EINVAL, nullptr},
        {AT_FDCWD, "/sys/kernel/debug/dri/0/name", O_RDONLY, RESOLVE_BENEATH | RESOLVE_IN_ROOT, sizeof(open_how),
         EINVAL, nullptr},
    };
    // RESOLVE_BENEATH refuses an absolute path and a ".." that leaves the directory, even where
    // the path comes back to it. card0 in /sys/class/drm is itself a link, so forbidding links
    // gives ELOOP. A path from "/" into debugfs crosses a mount and gives EXDEV under
    // RESOLVE_NO_XDEV, while a name looked up from dbg does not.
    for (const auto &c : opens) {
        // A successful call leaves errno as it was, so it is cleared to keep an older error out of
        // the message.
        errno = 0;
        int f = openat2_call(c.dirfd, c.path, c.flags, c.resolve, c.size);
        std::string got = f >= 0 ? slurp_fd(f) : "";
        CHECK(c.err ? f < 0 && errno == c.err : f >= 0 && got.rfind(c.starts, 0) == 0,
              "openat2(%s, resolve %#llx, size %zu): %d, %s, \"%s\"", c.path, (unsigned long long)c.resolve, c.size, f,
              strerror(errno), got.c_str());
    }
    int card = openat2_call(AT_FDCWD, "/dev/dri/card0", O_RDWR | O_CLOEXEC, 0);
    struct stat st;
    CHECK(card >= 0 && fstat(card, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == makedev(226, 0),
          "openat2 of /dev/dri/card0: %s", strerror(errno));
    std::string self = "/proc/self/fd/" + std::to_string(card);
    // Entries in /proc/self/fd are magic links: the kernel jumps to the open file and does not
    // follow a path. With such links forbidden the open has to fail.
    CHECK(openat2_call(AT_FDCWD, self.c_str(), O_RDWR, RESOLVE_NO_MAGICLINKS) < 0 && errno == ELOOP,
          "openat2 through a magic link: %s", strerror(errno));
    if (card >= 0)
        close(card);
    if (dbg >= 0)
        close(dbg);
    close(fd);
}

/* i915_forcewake_user holds forcewake from its open to its last close,
 * wherever its descriptors went (dup, fork). */
static unsigned user_forcewake()
{
    // ~0u stands for a file that could not be read or understood. No check below expects that
    // number, so it cannot pass for a count.
    unsigned n = ~0u;
    if (sscanf(slurp("/sys/kernel/debug/dri/0/i915_forcewake_domains").c_str(), "user.bypass_count = %u", &n) != 1)
        return ~0u;
    return n;
}

// Follows the count through the life of the open files: 1 after the first open, 2 with a second
// one, 1 again after that one closes. A dup and then a child's copy keep it at 1, and it falls to
// 0 only when the child has ended. What counts is the open file and not the number of descriptors.
static void probe_held()
{
    const char *path = "/sys/kernel/debug/dri/0/i915_forcewake_user";
    CHECK(user_forcewake() == 0, "forcewake held at start: %u", user_forcewake());
    int f = open(path, O_RDONLY | O_CLOEXEC);
    CHECK(f >= 0, "open %s: %s", path, strerror(errno));
    CHECK(user_forcewake() == 1, "forcewake after open: %u", user_forcewake());
    // The user's hold must reach the hardware domain as well, not just the user counter.
    CHECK(slurp("/sys/kernel/debug/dri/0/i915_forcewake_domains").find("render.wake_count = 1\n") != std::string::npos,
          "domains: %s", slurp("/sys/kernel/debug/dri/0/i915_forcewake_domains").c_str());
    struct stat st;
    char c;
    CHECK(fstat(f, &st) == 0 && S_ISREG(st.st_mode), "fstat of the forcewake file");
    // The file exists to be held open and has nothing to read. fstat still has to show it as a
    // regular file.
    CHECK(read(f, &c, 1) < 0 && errno == EINVAL, "read of the forcewake file: %s", strerror(errno));
    CHECK(write(f, "1", 1) < 0 && errno == EBADF, "write of the forcewake file opened O_RDONLY: %s", strerror(errno));
    int second = open(path, O_RDONLY);
    CHECK(user_forcewake() == 2, "forcewake with two opens: %u", user_forcewake());
    close(second);
    CHECK(user_forcewake() == 1, "forcewake after closing the second: %u", user_forcewake());
    // The dup refers to the same open file, so closing f below must not release forcewake.
    int d = dup(f);
    close(f);
    CHECK(user_forcewake() == 1, "forcewake released while a dup holds it");
    int go[2];
    CHECK(pipe(go) == 0, "pipe");
    pid_t pid = fork();
    if (pid == 0) {
        // Without this the child would hold a writing end of its own, and its read could not end
        // if the parent went away without sending the byte.
        close(go[1]);
        read(go[0], &c, 1); /* until the parent has closed its copy */
        _exit(0);           /* the last copy goes with the process */
    }
    close(go[0]);
    // d was the parent's last descriptor of the file, so from here on only the child's copy holds
    // forcewake.
    close(d);
    CHECK(user_forcewake() == 1, "forcewake released while a child holds it: %u", user_forcewake());
    write(go[1], "x", 1);
    close(go[1]);
    // A process has closed its descriptors by the time it can be waited for, so the count read
    // next is the final one.
    waitpid(pid, nullptr, 0);
    CHECK(user_forcewake() == 0, "forcewake still held after the last close: %u", user_forcewake());
}

/* Two processes read a debugfs file over and over while a third changes
 * what it says: every read is one whole version of it. */
static void probe_snapshots()
{
    int fd = open_card();
    pid_t readers[2];
    for (pid_t &pid : readers) {
        pid = fork();
        if (pid == 0) {
            // The readers check every text themselves and report through their exit status.
            int bad = 0;
            for (int i = 0; i < 2000; i++) {
                int f = open("/sys/kernel/debug/dri/0/i915_gem_objects", O_RDONLY);
                char text[128] = {};
                // One read has to deliver the whole text. A second read could come after a change
                // and would say nothing about tearing.
                ssize_t n = f >= 0 ? read(f, text, sizeof(text) - 1) : -1;
                if (f >= 0)
                    close(f);
                long objects, bytes;
                char end;
                // All objects here are one page, so a whole version always has bytes equal to
                // objects times 4096: "3 objects, 12288 bytes" is one, and "3 objects, 8192 bytes"
                // would be a mix of two. The character after the numbers must be the newline,
                // which shows that the line was not cut off.
                if (n <= 0 || sscanf(text, "%ld objects, %ld bytes%c", &objects, &bytes, &end) != 3 || end != '\n' ||
                    (size_t)n != strlen(text) || bytes != objects * 4096) {
                    // A reader prints its first three bad texts only but counts them all.
                    if (bad++ < 3)
                        printf("FAIL: read %d of i915_gem_objects: %zd bytes \"%s\"\n", i, n, text);
                }
            }
            // _exit does not write out what stdio has buffered, so the lines have to be flushed
            // first.
            fflush(stdout);
            _exit(bad ? 1 : 0);
        }
    }
    /* Change the file's content until both readers are done. */
    int done = 0, status;
    std::vector<uint32_t> handles;
    while (done < 2) {
        // The number of objects climbs from 0 to 8 and then drops back to 0, so both the numbers
        // and the length of the text keep changing.
        if (handles.size() < 8)
            handles.push_back(create(fd, 4096));
        else {
            for (uint32_t h : handles)
                gem_close(fd, h);
            handles.clear();
        }
        // WNOHANG returns at once when no reader has ended, so the writer never stops changing the
        // file while it waits.
        pid_t w = waitpid(-1, &status, WNOHANG);
        if (w > 0) {
            done++;
            CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "a reader of i915_gem_objects saw a torn read");
        }
    }
    for (uint32_t h : handles)
        gem_close(fd, h);
    close(fd);
}

/* A DRM descriptor answers read, write, lseek, poll and fcntl as the
 * kernel's DRM file does. With no events queued it is never ready. */
static void probe_descriptors()
{
    const int kLargefile = 0100000; /* F_GETFL shows the kernel's O_LARGEFILE */
    const struct {
        int flags;
        // getfl is the wanted answer without O_NONBLOCK, which the check adds itself. A direction
        // the file was not opened for gives EBADF; an allowed read finds no event and gives
        // EAGAIN, and an allowed write gives EINVAL because a DRM file takes none.
        int getfl, read_err, write_err;
    } opens[] = {
        {O_RDONLY, O_RDONLY | kLargefile, EAGAIN, EBADF},
        {O_WRONLY, O_WRONLY | kLargefile, EBADF, EINVAL},
        {O_RDWR, O_RDWR | kLargefile, EAGAIN, EINVAL},
        {O_RDWR | O_APPEND, O_RDWR | O_APPEND | kLargefile, EAGAIN, EINVAL},
    };
    for (const auto &c : opens) {
        // O_NONBLOCK is what turns a read with no event queued into EAGAIN; without it the read
        // would wait for ever.
        int fd = open("/dev/dri/card0", c.flags | O_NONBLOCK | O_CLOEXEC);
        CHECK(fd >= 0, "open flags %#x: %s", c.flags, strerror(errno));
        if (fd < 0)
            continue;
        int fl = fcntl(fd, F_GETFL);
        // O_CLOEXEC belongs to the descriptor and is not among the file's status flags, so it must
        // be missing from this answer.
        CHECK(fl == (c.getfl | O_NONBLOCK), "F_GETFL after open %#x: %#x", c.flags, fl);
        CHECK(fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == 0 && fcntl(fd, F_GETFL) == c.getfl,
              "F_SETFL clearing O_NONBLOCK: %#x", fcntl(fd, F_GETFL));
        // Puts O_NONBLOCK back before the reads below, which would block without it.
        fcntl(fd, F_SETFL, fl);
        char buf[256];
        errno = 0;
        CHECK(read(fd, buf, sizeof(buf)) < 0 && errno == c.read_err, "read on flags %#x: %s", c.flags,
              strerror(errno));
        iovec iov{buf, sizeof(buf)};
        errno = 0;
        CHECK(readv(fd, &iov, 1) < 0 && errno == c.read_err, "readv on flags %#x: %s", c.flags, strerror(errno));
        errno = 0;
        CHECK(write(fd, "x", 1) < 0 && errno == c.write_err, "write on flags %#x: %s", c.flags, strerror(errno));
        errno = 0;
        CHECK(pwrite(fd, "x", 1, 0) < 0 && errno == c.write_err, "pwrite on flags %#x: %s", c.flags, strerror(errno));
        close(fd);
    }

    int fd = open_card();
    /* noop_llseek: the position stays 0 whatever is asked. */
    const struct {
        off_t off;
        int whence;
        off_t want;
        int err;
    } seeks[] = {{0, SEEK_SET, 0, 0}, {4096, SEEK_SET, 0, 0}, {-5, SEEK_CUR, 0, 0}, {0, SEEK_END, 0, 0},
                 {0, SEEK_DATA, 0, 0}, {0, 9, -1, EINVAL}};
    // Offsets beyond the end, before the start and relative ones are all accepted and give
    // position 0. Only the unknown whence 9 is refused, so success here says nothing about where a
    // file ends.
    for (const auto &c : seeks) {
        errno = 0;
        off_t got = lseek(fd, c.off, c.whence);
        CHECK(got == c.want && (c.err == 0 || errno == c.err), "lseek(%lld, %d) = %lld (%s)", (long long)c.off,
              c.whence, (long long)got, strerror(errno));
    }
    char buf[64];
    errno = 0;
    // A negative position is wrong for any file, so EINVAL must come instead of the EAGAIN a read
    // with no event would give.
    CHECK(pread(fd, buf, sizeof(buf), -1) < 0 && errno == EINVAL, "pread at -1: %s", strerror(errno));

    /* Idle: nothing is ready, in whatever way it is asked. */
    pollfd p{fd, POLLIN | POLLOUT | POLLPRI | POLLRDNORM | POLLWRNORM, 0};
    int n = poll(&p, 1, 0);
    CHECK(n == 0 && p.revents == 0, "poll of an idle DRM file: %d, revents %#x", n, p.revents);
    pollfd wonly{fd, POLLOUT, 0};
    // 20 * 1000 * 1000 ns are 20 ms, so ppoll really waits for a while, where the poll above just
    // looked.
    timespec zero{0, 20 * 1000 * 1000};
    n = ppoll(&wonly, 1, &zero, nullptr);
    CHECK(n == 0 && wonly.revents == 0, "ppoll for POLLOUT: %d, revents %#x", n, wonly.revents);
    fd_set r, w, e;
    FD_ZERO(&r);
    FD_ZERO(&w);
    FD_ZERO(&e);
    FD_SET(fd, &r);
    FD_SET(fd, &w);
    FD_SET(fd, &e);
    timeval tv{0, 0};
    n = select(fd + 1, &r, &w, &e, &tv);
    // select rewrites the sets to those that are ready, so fd has to be gone from w after it.
    CHECK(n == 0 && !FD_ISSET(fd, &w), "select of an idle DRM file: %d", n);
    int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT;
    // The tag is arbitrary and would come back with an event; none is expected here.
    ev.data.u64 = 7;
    epoll_event got[2];
    CHECK(epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) == 0 && epoll_wait(ep, got, 2, 0) == 0,
          "epoll of an idle DRM file is ready (events %#x)", got[0].events);
    close(ep);
    /* A dup and a child's copy are the same file. */
    int d = dup(fd);
    // The flags and the position belong to the open file, so the dup has to answer as fd would.
    // This file was opened without O_NONBLOCK, and the answer shows that.
    CHECK(fcntl(d, F_GETFL) == (O_RDWR | kLargefile) && lseek(d, 10, SEEK_SET) == 0, "dup of a DRM file");
    close(d);
    close(fd);
}

/* A child inherits many mappings: each must go on showing its own object
 * after the parent unmapped and closed them all and made new objects that
 * reuse their memory. */
static void probe_fork_maps()
{
    // The number is large on purpose of the check: with 20000 mappings alive at the fork, the
    // parent's later unmapping, closing and creating covers many reused pages.
    const int n = 20000;
    int fd = open_card();
    std::vector<uint32_t> handles(n);
    std::vector<uint32_t *> maps(n);
    for (int i = 0; i < n; i++) {
        int err = 0;
        handles[i] = create(fd, 4096);
        maps[i] = static_cast<uint32_t *>(mmap_cpu(fd, handles[i], 4096, 0, &err));
        if (!maps[i]) {
            fail("GEM_MMAP of object %d: %s", i, strerror(err));
            return;
        }
        // Each object is marked with its own index: number 19999 (0x4e1f) holds 0x5eed4e1f. The
        // index stays below 65536, so the upper half is the same in all of them and cannot equal
        // the 0xdead of the second batch.
        maps[i][0] = 0x5eed0000u + (uint32_t)i;
    }
    int go[2];
    if (pipe(go) < 0)
        return;
    pid_t child = fork();
    if (child == 0) {
        char c;
        close(go[1]);
        // The child must not look before the parent has replaced the objects. If the pipe ends
        // without a byte the parent gave up, and status 100 tells that apart from wrong data.
        if (read(go[0], &c, 1) != 1)
            _exit(100);
        int wrong = 0;
        for (int i = 0; i < n; i++)
            wrong += maps[i][0] != 0x5eed0000u + (uint32_t)i;
        if (wrong)
            printf("FAIL: %d of %d inherited mappings show other data\n", wrong, n);
        fflush(stdout);
        _exit(wrong ? 1 : 0);
    }
    close(go[0]);
    // The child got the mappings at the fork, so from here on they are all that keeps the old
    // objects.
    for (int i = 0; i < n; i++) {
        munmap(maps[i], 4096);
        gem_close(fd, handles[i]);
    }
    std::vector<uint32_t> fresh(n);
    // As many objects as before, filled with other data. If memory the child still maps were given
    // out again, its marks would be overwritten.
    for (int i = 0; i < n; i++) {
        fresh[i] = create(fd, 4096);
        uint32_t junk = 0xdead0000u + (uint32_t)i;
        pwrite_bo(fd, fresh[i], 0, &junk, sizeof(junk));
    }
    // Sent only after the last new object is written, so the child compares against the finished
    // state.
    CHECK(write(go[1], "g", 1) == 1, "waking the child");
    close(go[1]);
    int st = 0;
    CHECK(waitpid(child, &st, 0) == child && WIFEXITED(st) && WEXITSTATUS(st) == 0, "child saw wrong data (status 0x%x)",
          st);
    for (uint32_t h : fresh)
        gem_close(fd, h);
    close(fd);
}

/* Jumps out of requests in flight (as a hang detector or an alarm does)
 * leave the thread's requests working. */
static sigjmp_buf jump_env;
// in_request marks the short stretch in which a jump is allowed. Both are read by the loop and
// changed by the handler, hence volatile and of a type that is written in one step.
static volatile sig_atomic_t in_request = 0, jumps = 0;
// Jumps out of a request at most five times and otherwise returns as if nothing had happened.
// Outside a request it does nothing, so setitimer and the loop's own code are never abandoned
// halfway.
static void on_jump_alarm(int)
{
    if (in_request && jumps < 5) {
        jumps = jumps + 1;
        // Cleared here because the jump skips the line after the ioctl that would do it. Left set,
        // the next alarm could jump from outside a request.
        in_request = 0;
        siglongjmp(jump_env, 1);
    }
}

static void probe_jumps()
{
    int fd = open_card();
    struct sigaction sa {};
    sa.sa_handler = on_jump_alarm;
    sigaction(SIGALRM, &sa, nullptr);
    // An alarm every 300 microseconds, short enough for some of them to fall into a request.
    itimerval it{{0, 300}, {0, 300}};
    long tries = 0;
    // Each jump lands here and runs on into the loop again, with the timer set anew. The 1 saves
    // the signal mask: SIGALRM is blocked inside its handler, and a jump that did not restore the
    // mask would leave it blocked and stop all further alarms.
    sigsetjmp(jump_env, 1);
    setitimer(ITIMER_REAL, &it, nullptr);
    while (jumps < 5 && tries++ < 2000000) {
        drm_i915_gem_get_aperture ap{};
        in_request = 1;
        ioctl(fd, DRM_IOCTL_I915_GEM_GET_APERTURE, &ap);
        in_request = 0;
    }
    itimerval off{};
    // The alarms end before the checks below, which have to run without being interrupted.
    setitimer(ITIMER_REAL, &off, nullptr);
    CHECK(jumps == 5, "only %d jumps out of requests", (int)jumps);
    int wrong = 0;
    for (int i = 0; i < 200; i++) {
        drm_i915_gem_get_aperture ap{};
        drm_i915_gem_create c{4096, 0, 0};
        // The aperture size and a create and close in turn would show a reply left over from an
        // abandoned request being taken for the answer to the next one.
        if (req(fd, DRM_IOCTL_I915_GEM_GET_APERTURE, &ap) || ap.aper_size != (1ull << 30) ||
            req(fd, DRM_IOCTL_I915_GEM_CREATE, &c) || gem_close(fd, c.handle))
            wrong++;
    }
    CHECK(wrong == 0, "%d of 200 requests failed after the jumps", wrong);
    close(fd);
}

/* Opens DRM files until descriptors run out: EMFILE, then all works again
 * once they are closed. */
static void probe_many_files()
{
    std::vector<int> fds;
    int err = 0;
    // The limit ends the loop on a system that allows very many descriptors. err is then still 0,
    // and the check for EMFILE fails.
    while (fds.size() < 100000) {
        int fd = open("/dev/dri/card0", O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            err = errno;
            break;
        }
        fds.push_back(fd);
    }
    CHECK(err == EMFILE, "open of DRM file %zu: %s, want EMFILE", fds.size(), strerror(err));
    // Guards against a run that reaches EMFILE after a handful of files, for instance because each
    // DRM file uses up several descriptors.
    CHECK(fds.size() > 500, "only %zu DRM files opened", fds.size());
    drm_i915_gem_get_aperture ap{};
    // The process has no free descriptor left at this point, and a request must work without
    // needing one.
    CHECK(!fds.empty() && req(fds.back(), DRM_IOCTL_I915_GEM_GET_APERTURE, &ap) == 0, "request on the last file");
    for (int fd : fds)
        close(fd);
    int fd = open_card();
    uint32_t h = create(fd, 4096);
    CHECK(h && gem_close(fd, h) == 0, "GEM after the files were closed");
    close(fd);
}

/* The machine's file table: with the processes of the run holding
 * file-max files between them, object creation fails with ENFILE for a
 * caller without CAP_SYS_ADMIN, and works again once one of them ended.
 * (A holder is root or not, as the probe; kill needs the same user.) */
static void probe_file_max()
{
    unsigned long file_max = strtoul(slurp("/proc/sys/fs/file-max").c_str(), nullptr, 10);
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    // 200 of the limit are left for descriptors a process has besides the ones it opens here: a
    // limit of 1024 gives 824 for each holder. A limit of 256 or less gives 0 and leads to the
    // skip below.
    unsigned long per = rl.rlim_cur > 256 ? rl.rlim_cur - 200 : 0;
    if (file_max == 0 || per == 0 || file_max / per > 200) {
        printf("SKIP: file-max %lu with %lu descriptors a process\n", file_max, (unsigned long)rl.rlim_cur);
        // 77 is the exit status by which test drivers commonly recognise a skipped test.
        exit(77);
    }
    // Rounded up, so that the holders together reach file-max: 16384 files at 824 each take 20
    // holders, which makes 16480.
    int holders = (int)((file_max + per - 1) / per);
    // ready carries one byte from each holder to the parent. Nothing is ever written to stop: the
    // holders read from it, and the closing of its last writing end lets them all go at once.
    int ready[2], stop[2];
    if (pipe(ready) < 0 || pipe(stop) < 0)
        return;
    std::vector<pid_t> pids;
    for (int h = 0; h < holders; h++) {
        pid_t p = fork();
        if (p == 0) {
            close(ready[0]);
            // Each holder has to drop its copy of the writing end. One that kept it would keep the
            // pipe from ending for itself and for the others.
            close(stop[1]);
            int card = open("/dev/dri/card0", O_RDWR);
            // The opening happens in the condition and the descriptors are kept, so the body is
            // empty. The loop also ends when an open fails, as it may once the limit is reached.
            for (unsigned long n = 0; n < per && open("/dev/null", O_RDONLY) >= 0; n++) {
            }
            char c = card >= 0 ? 'r' : 'x';
            // The read blocks until the parent closes stop and then returns 0, so only a real
            // error is negative.
            if (write(ready[1], &c, 1) != 1 || read(stop[0], &c, 1) < 0)
                _exit(1);
            _exit(0);
        }
        pids.push_back(p);
    }
    close(ready[1]);
    close(stop[0]);
    for (int h = 0; h < holders; h++) {
        char c = 0;
        // Waits for a byte from each holder, so the table is full before the creator starts. An
        // 'x' means that the holder could not open the card.
        CHECK(read(ready[0], &c, 1) == 1 && c == 'r', "holder %d not ready", h);
    }
    pid_t creator = fork();
    if (creator == 0) {
        // Dropped in a child, because the probe itself has to keep the capability. A process that
        // has CAP_SYS_ADMIN is not bound by file-max.
        drop_effective_cap(CAP_SYS_ADMIN);
        int fd = open_card();
        const struct {
            bool end_a_holder; /* before the create */
            int want;
        } cases[] = {{false, ENFILE}, {true, 0}};
        for (const auto &c : cases) {
            if (c.end_a_holder) {
                kill(pids[0], SIGKILL);
                for (int i = 0; i < 500 && kill(pids[0], 0) == 0; i++)
                    usleep(2000);
                drm_i915_gem_get_aperture ap{};
                req(fd, DRM_IOCTL_I915_GEM_GET_APERTURE, &ap);
            }
            drm_i915_gem_create cr{4096, 0, 0};
            int got = req(fd, DRM_IOCTL_I915_GEM_CREATE, &cr);
            CHECK(got == c.want, "create %s: %s, want %s", c.end_a_holder ? "after a holder ended" : "at file-max",
                  strerror(got), strerror(c.want));
            if (got == 0)
                gem_close(fd, cr.handle);
        }
        fflush(stdout);
        // The parent cannot see this process's counter, so the result goes back as the exit
        // status.
        _exit(failures ? 1 : 0);
    }
    int st = 0;
    CHECK(waitpid(creator, &st, 0) == creator && WIFEXITED(st) && WEXITSTATUS(st) == 0, "creator: status 0x%x", st);
    // Closes the last writing end of stop, so the read in each holder that is still alive returns
    // and the waits below can end.
    close(stop[1]);
    for (pid_t p : pids)
        waitpid(p, nullptr, 0);
}

/* A DRM descriptor inherited across exec (number given). */
static void probe_inherited(int fd)
{
    struct stat st;
    CHECK(fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) == 226, "fstat of inherited descriptor");
    int value = 0;
    drm_i915_getparam gp{I915_PARAM_CHIPSET_ID, &value};
    CHECK(req(fd, DRM_IOCTL_I915_GETPARAM, &gp) == 0 && value == 0x1912, "GETPARAM on inherited descriptor");
    // A request that changes state, made by a program that did not open the file itself: both the
    // descriptor and the link to the device must have survived the exec.
    uint32_t h = create(fd, 4096);
    CHECK(h && gem_close(fd, h) == 0, "GEM on inherited descriptor");
}

/* Prints the result of closing a handle that was never made. */
static void probe_bad_close()
{
    int fd = open_card();
    drm_gem_close c{0x10101010, 0};
    // Uses ioctl directly, since the line printed is the bare return value and errno as a program
    // sees them.
    int ret = ioctl(fd, DRM_IOCTL_GEM_CLOSE, &c);
    // There is no check here: the line itself is the result. errno means something only after a
    // failure, so 0 is printed otherwise.
    printf("bad-close: ret=%d errno=%d\n", ret, ret ? errno : 0);
}

/* Creates an object and closes the descriptor with it still allocated. */
static void probe_leak()
{
    int fd = open_card();
    // The handle is dropped without being kept, because the object is meant to be still allocated
    // when the descriptor closes.
    create(fd, 16384);
    close(fd);
}

/* ---- views: GTT mappings, purging, tiling ---- */

static void *mmap_gtt(int fd, uint32_t handle, uint64_t size, int prot = PROT_READ | PROT_WRITE)
{
    drm_i915_gem_mmap_gtt g{handle, 0, 0};
    int err = req(fd, DRM_IOCTL_I915_GEM_MMAP_GTT, &g);
    CHECK(err == 0, "GEM_MMAP_GTT: %s", strerror(err));
    void *p = mmap(nullptr, size, prot, MAP_SHARED, fd, (off_t)g.offset);
    CHECK(p != MAP_FAILED, "mmap of the GTT offset: %s", strerror(errno));
    // Turns MAP_FAILED into nullptr, so that callers can test the pointer the same way as with
    // mmap_cpu. Either failure has been reported by then.
    return p == MAP_FAILED ? nullptr : p;
}

// Marks an object as no longer needed or needed again and returns 0 or an errno value. retained
// tells whether the object still has its contents: 1 if so, 0 if they were purged.
static int madvise_bo(int fd, uint32_t handle, uint32_t madv, uint32_t *retained = nullptr)
{
    // retained goes in as 7, which is neither of its two answers, so a request that does not fill
    // it in is noticed.
    drm_i915_gem_madvise m{handle, madv, 7};
    int err = req(fd, DRM_IOCTL_I915_GEM_MADVISE, &m);
    if (retained)
        *retained = m.retained;
    return err;
}

// Moves an object into the given domains and returns 0 or an errno value. The probes below use it
// for more than the domain: leaving the CPU domain takes the object's pages, and the call brings
// writes made through a GTT mapping into them.
static int set_domain(int fd, uint32_t handle, uint32_t read, uint32_t write)
{
    drm_i915_gem_set_domain d{handle, read, write};
    return req(fd, DRM_IOCTL_I915_GEM_SET_DOMAIN, &d);
}

// Sets tiling and stride and returns 0 or an errno value. The driver also writes back the swizzle
// mode, which is lost here; callers that need it fill in the struct themselves.
static int set_tiling(int fd, uint32_t handle, uint32_t tiling, uint32_t stride)
{
    drm_i915_gem_set_tiling t{handle, tiling, stride, 0};
    return req(fd, DRM_IOCTL_I915_GEM_SET_TILING, &t);
}

/* A round trip to the server: zaps of other processes arrive with it. */
static void round_trip(int fd)
{
    drm_i915_gem_get_aperture a{};
    req(fd, DRM_IOCTL_I915_GEM_GET_APERTURE, &a);
}

static sigjmp_buf touch_jmp;
// Hands the signal's number to siglongjmp, so it comes out of sigsetjmp in touch and tells SIGBUS
// from SIGSEGV.
static void touch_jump(int sig) { siglongjmp(touch_jmp, sig); }

/* Writes a byte at p: 0 if it went through, else the signal it raised. */
static int touch(volatile uint8_t *p)
{
    // Both signals are caught for the one write only, and the old actions are put back whether it
    // faulted or not.
    struct sigaction sa{}, old_bus, old_segv;
    sa.sa_handler = touch_jump;
    sigaction(SIGBUS, &sa, &old_bus);
    sigaction(SIGSEGV, &sa, &old_segv);
    // Gives 0 when called directly and the signal's number after a jump. In the second case the
    // write is not tried again, and the number becomes the result.
    int sig = sigsetjmp(touch_jmp, 1);
    if (sig == 0)
        *p = 1;
    sigaction(SIGBUS, &old_bus, nullptr);
    sigaction(SIGSEGV, &old_segv, nullptr);
    return sig;
}

/* Purged objects: their GTT mappings raise SIGBUS, in every order of
 * events and in every process that maps them; what is not purged keeps its
 * bytes. */
static void probe_purge()
{
    const uint64_t size = 1 << 20;
    // When the object is marked in relation to its mapping, and by whom. The object has no pages
    // in any of the cases, so marking it purges it at once.
    enum Order { MARK_THEN_MAP, MAP_THEN_MARK, TILED_MAP_THEN_MARK, MARK_IN_CHILD };
    const struct {
        const char *name;
        Order order;
    } cases[] = {
        {"dontneed before mmap", MARK_THEN_MAP},
        {"dontneed after mmap", MAP_THEN_MARK},
        {"dontneed after mmap of a tiled object", TILED_MAP_THEN_MARK},
        {"dontneed by another process", MARK_IN_CHILD},
    };
    for (const auto &c : cases) {
        int fd = open_card();
        uint32_t h = create(fd, size);
        if (c.order == TILED_MAP_THEN_MARK)
            CHECK(set_tiling(fd, h, I915_TILING_X, 4096) == 0, "%s: set-tiling", c.name);
        // Starts at a value that is not a valid answer, as in madvise_bo.
        uint32_t retained = 7;
        if (c.order == MARK_THEN_MAP) {
            CHECK(madvise_bo(fd, h, I915_MADV_DONTNEED, &retained) == 0 && retained == 0,
                  "%s: madvise of an object without pages: retained %u", c.name, retained);
        }
        auto *p = static_cast<uint8_t *>(mmap_gtt(fd, h, size));
        if (!p)
            continue;
        // Making a mapping takes no pages as long as nobody touches it, so the object can still be
        // purged at once although it is mapped.
        if (c.order == MAP_THEN_MARK || c.order == TILED_MAP_THEN_MARK)
            CHECK(madvise_bo(fd, h, I915_MADV_DONTNEED) == 0, "%s: madvise", c.name);
        if (c.order == MARK_IN_CHILD) {
            pid_t pid = fork();
            // The child uses the file it inherited, so h names the same object there. The parent's
            // mapping has to learn of the purge from another process.
            if (pid == 0)
                _exit(madvise_bo(fd, h, I915_MADV_DONTNEED) == 0 ? 0 : 1);
            int st = 0;
            waitpid(pid, &st, 0);
            CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "%s: madvise in the child", c.name);
            round_trip(fd);
        }
        close(fd); /* the mapping is all that is left of the object */
        // Touches the second page, so it is not only the start of the mapping that must have lost
        // its pages.
        int sig = touch(p + 4096);
        CHECK(sig == SIGBUS, "%s: access through the GTT mapping gave %s", c.name, sig ? strsignal(sig) : "no signal");
        munmap(p, size);
    }

    /* Pages the driver holds stay until memory runs short: marking such an
     * object keeps its bytes; it takes them on a move out of the CPU
     * domain, a pread and a GTT fault. A purged object cannot be written or
     * read, and a fresh WILLNEED does not bring it back. */
    enum Take { SET_DOMAIN, PREAD, GTT_WRITE, TILED_GTT_WRITE };
    const struct {
        const char *name;
        Take take;
    } takes[] = {
        {"set-domain GTT", SET_DOMAIN},
        {"pread", PREAD},
        {"a write through the GTT mapping", GTT_WRITE},
        {"a write through a tiled object's GTT mapping, unmapped", TILED_GTT_WRITE},
    };
    int fd = open_card();
    uint32_t word = 0x5eed, got = 0, retained = 7;
    for (const auto &t : takes) {
        uint32_t h = create(fd, size);
        CHECK(pwrite_bo(fd, h, 0, &word, 4) == 0, "%s: pwrite", t.name);
        if (t.take == TILED_GTT_WRITE)
            CHECK(set_tiling(fd, h, I915_TILING_X, 4096) == 0, "%s: set-tiling", t.name);
        // Relies on the order of the enum: GTT_WRITE and TILED_GTT_WRITE are the last two and the
        // only ones that need a mapping.
        uint32_t *p = t.take >= GTT_WRITE ? static_cast<uint32_t *>(mmap_gtt(fd, h, size)) : nullptr;
        // Writes the second word, so the one that pwrite put at offset 0 stays for the comparison
        // at the end. This write is what makes the object take its pages.
        if (p)
            p[1] = word;
        // Here the mapping goes before the object is marked, so the pages must stay even though
        // nothing maps them any more.
        if (t.take == TILED_GTT_WRITE && p)
            munmap(p, size), p = nullptr;
        if (t.take == SET_DOMAIN)
            CHECK(set_domain(fd, h, I915_GEM_DOMAIN_GTT, 0) == 0, "%s", t.name);
        if (t.take == PREAD)
            CHECK(pread_bo(fd, h, 0, &got, 4) == 0, "%s", t.name);
        CHECK(madvise_bo(fd, h, I915_MADV_DONTNEED, &retained) == 0 && retained == 1,
              "dontneed after %s: retained %u", t.name, retained);
        // Byte 8 belongs to the third word, so this write leaves the first two alone. Marking must
        // not take the pages away from the mapping, or the write would raise a signal.
        CHECK(!p || touch(reinterpret_cast<uint8_t *>(p) + 8) == 0, "purgeable object mapped after %s", t.name);
        CHECK(madvise_bo(fd, h, I915_MADV_WILLNEED, &retained) == 0 && retained == 1,
              "willneed after %s: retained %u", t.name, retained);
        got = 0;
        // got was cleared, so the word can only come from this pread. It is the one written before
        // the pages were marked.
        CHECK(pread_bo(fd, h, 0, &got, 4) == 0 && got == word, "bytes lost after %s: %#x", t.name, got);
        if (p)
            munmap(p, size);
        gem_close(fd, h);
    }
    uint32_t h2 = create(fd, size);
    CHECK(madvise_bo(fd, h2, I915_MADV_DONTNEED, &retained) == 0 && retained == 0, "purge at once");
    // The requests are made while the table is built, in the order of its rows; the loop
    // afterwards only compares their results.
    const struct {
        const char *name;
        int err;
    } refused[] = {
        {"pwrite", pwrite_bo(fd, h2, 0, &word, 4)},
        {"pread", pread_bo(fd, h2, 0, &got, 4)},
        {"set-domain", set_domain(fd, h2, I915_GEM_DOMAIN_GTT, I915_GEM_DOMAIN_GTT)},
    };
    for (const auto &r : refused)
        CHECK(r.err == EFAULT, "%s of a purged object: %s", r.name, strerror(r.err));
    CHECK(madvise_bo(fd, h2, I915_MADV_WILLNEED, &retained) == 0 && retained == 0, "a purged object came back");
    // 2 is neither of the two known values of madv, and 999 is a handle that was never made.
    CHECK(madvise_bo(fd, h2, 2) == EINVAL && madvise_bo(fd, 999, I915_MADV_WILLNEED) == ENOENT, "madvise errors");
    close(fd);
}

/* The byte of an X- or Y-tiled object's pages behind byte lin of its GTT
 * view, as the hardware lays tiles out (no gen 2) with a bit-6 swizzle. */
static uint64_t tiled_byte(uint32_t tiling, uint32_t stride, uint32_t swizzle, uint64_t lin)
{
    // An X tile is 512 bytes wide and 8 rows high, a Y tile 128 bytes wide and 32 rows high. Both
    // hold 4096 bytes, one page.
    uint64_t tw = tiling == I915_TILING_X ? 512 : 128, th = tiling == I915_TILING_X ? 8 : 32;
    uint64_t x = lin % stride, y = lin / stride;
    // The start of the tile that holds the byte, with tiles stored row after row. For X tiling,
    // stride 4096 and lin 20000, x is 3616 and y is 4, so the byte lies in tile 7 and a is 28672.
    uint64_t a = ((y / th) * (stride / tw) + x / tw) * 4096;
    // The place within the tile. X tiles store whole rows of 512 bytes: 4 * 512 + 32 brings the
    // example to 30752. Y tiles store columns 16 bytes wide, each going down all 32 rows first:
    // the same lin gives tile 28 and 2 * 512 + 4 * 16, or 115776 in all.
    a += tiling == I915_TILING_X ? (y % th) * tw + x % tw : (x % tw / 16) * th * 16 + (y % th) * 16 + x % 16;
    // Swizzling flips address bit 6 if the chosen higher bits have an odd sum. For 30752 (0x7820)
    // bits 9 and 10 are 0 and bit 11 is 1, so the mode with bits 9 and 10 changes nothing and the
    // one with 9 and 11 gives 0x7860.
    uint64_t b9 = a >> 9 & 1, b10 = a >> 10 & 1, b11 = a >> 11 & 1;
    uint64_t bit = swizzle == I915_BIT_6_SWIZZLE_9            ? b9
                   : swizzle == I915_BIT_6_SWIZZLE_9_10       ? b9 ^ b10
                   : swizzle == I915_BIT_6_SWIZZLE_9_11       ? b9 ^ b11
                   : swizzle == I915_BIT_6_SWIZZLE_9_10_11    ? b9 ^ b10 ^ b11
                                                              : 0;
    return a ^ (bit << 6);
}

/* GTT views: an untiled object's view is its pages, a tiled object's view
 * the detiled image, and a tiling change remaps a live mapping onto the new
 * layout. */
static void probe_views()
{
    // The sizes are 1 MiB and the 262144 words in it. The expected values count words, while
    // tiled_byte counts bytes, which is where the factors of 4 below come from.
    const uint64_t size = 1 << 20, words = size / 4;
    int fd = open_card();
    uint32_t h = create(fd, size);
    auto *gtt = static_cast<uint32_t *>(mmap_gtt(fd, h, size));
    int err = 0;
    auto *cpu = static_cast<uint32_t *>(mmap_cpu(fd, h, size, 0, &err));
    if (!gtt || !cpu) {
        close(fd);
        return;
    }
    std::vector<uint32_t> raw(words);
    /* Untiled: one set of pages, seen at once through every way in. */
    gtt[77] = 0xabcd;
    cpu[78] = 0xef01;
    uint32_t w = 0;
    // Each word was written through one mapping and is read through the other, with no request in
    // between.
    CHECK(cpu[77] == 0xabcd && gtt[78] == 0xef01, "untiled GTT and CPU maps differ");
    CHECK(pread_bo(fd, h, 77 * 4, &w, 4) == 0 && w == 0xabcd, "pread misses a GTT write: %#x", w);

    CHECK(set_domain(fd, h, I915_GEM_DOMAIN_GTT, I915_GEM_DOMAIN_GTT) == 0, "set-domain GTT");
    // Each word holds its own index, so a word in the wrong place tells where it came from.
    for (uint32_t i = 0; i < words; i++)
        gtt[i] = i;
    struct {
        // The object goes through these one after the other, with its mapping kept. The last row
        // goes back to untiled, so the way out of a tiled layout is covered as well.
        uint32_t tiling, stride;
    } layouts[] = {{I915_TILING_X, 4096}, {I915_TILING_X, 8192}, {I915_TILING_Y, 4096}, {I915_TILING_NONE, 0}};
    for (const auto &l : layouts) {
        // Built here and not through set_tiling, because the swizzle mode that comes back in t is
        // needed to compute the expected places.
        drm_i915_gem_set_tiling t{h, l.tiling, l.stride, 0};
        err = req(fd, DRM_IOCTL_I915_GEM_SET_TILING, &t);
        CHECK(err == 0 && t.tiling_mode == l.tiling && t.stride == l.stride, "set-tiling %u/%u: %s", l.tiling,
              l.stride, strerror(err));
        // The 9s are no valid answers, so fields the request leaves alone are noticed.
        drm_i915_gem_get_tiling g{h, 9, 9, 9};
        CHECK(req(fd, DRM_IOCTL_I915_GEM_GET_TILING, &g) == 0 && g.tiling_mode == l.tiling &&
                  g.swizzle_mode == t.swizzle_mode && g.phys_swizzle_mode == t.swizzle_mode,
              "get-tiling %u: %u swizzle %u/%u", l.tiling, g.tiling_mode, g.swizzle_mode, g.phys_swizzle_mode);
        CHECK(set_domain(fd, h, I915_GEM_DOMAIN_GTT, 0) == 0, "set-domain GTT read");
        /* The pages keep their bytes; the mapping made before the change
         * shows them in the new layout. */
        CHECK(pread_bo(fd, h, 0, raw.data(), size) == 0, "pread");
        int bad = 0;
        // Stops after three wrong words, since a wrong layout would otherwise print a line for
        // almost each of them.
        for (uint64_t i = 0; i < words && bad < 3; i++) {
            // Where in the pages the view's word i must come from. For X tiling with stride 4096
            // and no swizzle, word 5000 is byte 20000 of the view and byte 30752 of the pages,
            // which is word 7688.
            uint64_t at = l.tiling ? tiled_byte(l.tiling, l.stride, t.swizzle_mode, i * 4) / 4 : i;
            // The CPU mapping shows the pages without detiling, so it is compared at the place in
            // the pages and the GTT view at the place in the image.
            if (gtt[i] != raw[at] || (l.tiling && cpu[at] != raw[at])) {
                fail("tiling %u/%u: GTT word %llu is %#x, the pages hold %#x", l.tiling, l.stride,
                     (unsigned long long)i, gtt[i], raw[at]);
                bad++;
            }
        }
        /* Writes through the view reach the pages at the next pread. */
        CHECK(set_domain(fd, h, I915_GEM_DOMAIN_GTT, I915_GEM_DOMAIN_GTT) == 0, "set-domain GTT write");
        // Fills the view with its own indexes in the present layout, which gives the next round
        // known data to start from.
        for (uint32_t i = 0; i < words; i++)
            gtt[i] = i;
        if (l.tiling) {
            // One word far from the start is enough here: in each tiled layout of the table it
            // lies at a place in the pages that differs from its place in the view.
            uint64_t i = 5000, at = tiled_byte(l.tiling, l.stride, t.swizzle_mode, i * 4);
            CHECK(pread_bo(fd, h, at, &w, 4) == 0 && w == i, "tiling %u/%u: a GTT write is not in the pages: %#x",
                  l.tiling, l.stride, w);
        }
    }
    /* pwrite puts the raw bytes the tiling says: the view shows them once
     * the GTT domain is taken. */
    CHECK(set_tiling(fd, h, I915_TILING_X, 4096) == 0, "set-tiling X");
    // Builds the tiled layout by hand for swizzle mode 0, which is I915_BIT_6_SWIZZLE_NONE. If the
    // driver reports another mode these places are wrong, so the check below is made only without
    // a swizzle.
    for (uint32_t i = 0; i < words; i++)
        raw[tiled_byte(I915_TILING_X, 4096, 0, i * 4) / 4] = i;
    drm_i915_gem_get_tiling g{h, 0, 0, 0};
    req(fd, DRM_IOCTL_I915_GEM_GET_TILING, &g);
    if (g.swizzle_mode == I915_BIT_6_SWIZZLE_NONE) {
        CHECK(pwrite_bo(fd, h, 0, raw.data(), size) == 0, "pwrite");
        CHECK(set_domain(fd, h, I915_GEM_DOMAIN_GTT, 0) == 0, "set-domain GTT");
        uint32_t bad = 0;
        for (uint32_t i = 0; i < words; i++)
            bad += gtt[i] != i;
        CHECK(bad == 0, "after pwrite of the tiled layout %u GTT words are wrong", bad);
    }

    /* The kernel's stride rules. */
    const struct {
        uint32_t tiling, stride;
        int err;
    } strides[] = {
        {I915_TILING_X, 0, EINVAL},         {I915_TILING_X, 64, EINVAL},      {I915_TILING_X, 256 * 1024 + 512, EINVAL},
        {I915_TILING_X, 256 * 1024, 0},     {I915_TILING_Y, 256 * 1024 + 128, EINVAL}, {I915_TILING_Y, 128, 0},
        {I915_TILING_X, 0xffffffff, EINVAL}, {3, 4096, EINVAL},               {I915_TILING_NONE, 12345, 0},
    };
    // X strides are multiples of 512 and Y strides multiples of 128, and neither may exceed 256
    // KiB. 256 * 1024 + 512 is a proper multiple and fails on the limit alone, while 64 fails as a
    // multiple. Without tiling the stride is not looked at, so 12345 passes, and 3 is no tiling
    // mode.
    for (const auto &c : strides) {
        err = set_tiling(fd, h, c.tiling, c.stride);
        CHECK(err == c.err, "set-tiling %u stride %u: %s, want %s", c.tiling, c.stride, strerror(err),
              strerror(c.err));
    }
    CHECK(set_tiling(fd, 999, I915_TILING_X, 4096) == ENOENT, "set-tiling of no object");
    munmap(gtt, size);
    munmap(cpu, size);

    /* Another process's mapping follows a tiling change by its next
     * request: a child that inherited an untiled mapping sees the image. */
    uint32_t h4 = create(fd, size);
    gtt = static_cast<uint32_t *>(mmap_gtt(fd, h4, size));
    int go[2];
    if (gtt && pipe(go) == 0) {
        for (uint32_t i = 0; i < words; i++)
            gtt[i] = i;
        pid_t pid = fork();
        if (pid == 0) {
            char c;
            // Waits until the parent has changed the tiling. The byte read is the swizzle mode,
            // which the child needs to work out the layout.
            bool ok = read(go[0], &c, 1) == 1;
            round_trip(fd);
            uint32_t bad = 0;
            for (uint32_t i = 0; i < words; i++)
                bad += gtt[i] != tiled_byte(I915_TILING_X, 4096, (uint8_t)c, i * 4) / 4;
            _exit(ok && bad == 0 ? 0 : 1);
        }
        drm_i915_gem_set_tiling t4{h4, I915_TILING_X, 4096, 0};
        CHECK(req(fd, DRM_IOCTL_I915_GEM_SET_TILING, &t4) == 0, "set-tiling X");
        // One byte is enough for the mode and wakes the child at the same time.
        char c = (char)t4.swizzle_mode;
        CHECK(write(go[1], &c, 1) == 1, "pipe");
        int st = 0;
        waitpid(pid, &st, 0);
        CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "a child's inherited mapping missed the tiling change");
        close(go[0]), close(go[1]);
        munmap(gtt, size);
    }

    /* GTT writes reach the pages at a set-domain, also one that changes no
     * domain (a fresh object is in the CPU domain already). */
    uint32_t h3 = create(fd, size);
    drm_i915_gem_set_tiling t3{h3, I915_TILING_X, 4096, 0};
    CHECK(req(fd, DRM_IOCTL_I915_GEM_SET_TILING, &t3) == 0, "set-tiling X");
    gtt = static_cast<uint32_t *>(mmap_gtt(fd, h3, size));
    cpu = static_cast<uint32_t *>(mmap_cpu(fd, h3, size, 0, &err));
    if (gtt && cpu) {
        gtt[5000] = 0x1234;
        CHECK(set_domain(fd, h3, I915_GEM_DOMAIN_CPU, 0) == 0, "set-domain CPU");
        // Read through the CPU mapping at the place in the pages that belongs to word 5000 of the
        // view, and only after the set-domain that has to bring the write there.
        w = cpu[tiled_byte(I915_TILING_X, 4096, t3.swizzle_mode, 5000 * 4) / 4];
        CHECK(w == 0x1234, "a GTT write is not in the pages after set-domain CPU: %#x", w);
        munmap(gtt, size);
        munmap(cpu, size);
    }
    close(fd);
}

/* ---- the machine's RAM ---- */

static uint64_t mem_available_kb()
{
    std::string mi = slurp("/proc/meminfo");
    size_t at = mi.find("MemAvailable:");
    // 13 is the length of "MemAvailable:", and strtoull skips the blanks before the number.
    // Without that line the result is 0.
    return at == std::string::npos ? 0 : strtoull(mi.c_str() + at + 13, nullptr, 10);
}

/* The host's figures of this process (kB), never the model's. */
static uint64_t host_status_kb(const char *key)
{
    std::string st = slurp("/proc/self/status");
    size_t at = st.find(key);
    // key has to include the colon. A missing line gives the largest possible number, so the
    // checks that expect 0 or a small value fail instead of passing by accident.
    return at == std::string::npos ? ~0ull : strtoull(st.c_str() + at + strlen(key), nullptr, 10);
}

/* Object pages and locked memory come out of the machine's RAM, with the
 * kernel's errors, and never lock or fill the host's memory. */
static void probe_ram()
{
    const uint64_t mib = 1 << 20;
    struct sysinfo si{};
    sysinfo(&si);
    const uint64_t ram = (uint64_t)si.totalram * si.mem_unit;
    // The starting point for the whole probe: each later amount is measured against it, and it has
    // to be reached again once objects and locks are gone.
    const uint64_t avail0 = mem_available_kb();
    // sysinfo counts in units of mem_unit bytes and meminfo in kB, so the first is converted. Both
    // must tell the same figure.
    CHECK(si.freeram * si.mem_unit / 1024 == avail0, "sysinfo free %llu kB, meminfo %llu kB",
          (unsigned long long)(si.freeram * si.mem_unit / 1024), (unsigned long long)avail0);
    int fd = open_card();

    /* Creation: only sizes the driver cannot count are refused. */
    const struct {
        // INT32_MAX * 4096 + 1 rounds up to one page more than INT32_MAX pages and is refused.
        // Twice the RAM is accepted, because creating an object takes no pages yet.
        uint64_t size;
        int err;
    } sizes[] = {
        {16ull << 40, E2BIG}, {(uint64_t)INT32_MAX * 4096 + 1, E2BIG}, {~0ull, EINVAL}, {0, EINVAL}, {2 * ram, 0},
    };
    for (const auto &c : sizes) {
        drm_i915_gem_create cr{c.size, 0, 0};
        int err = req(fd, DRM_IOCTL_I915_GEM_CREATE, &cr);
        CHECK(err == c.err, "create of %#llx bytes: %s, want %s", (unsigned long long)c.size, strerror(err),
              strerror(c.err));
        if (!err)
            gem_close(fd, cr.handle);
    }
    CHECK(mem_available_kb() == avail0, "creation alone took memory");

    /* Taking the pages (a move out of the CPU domain, pread) charges them;
     * beyond the RAM it fails with ENOMEM unless purgeable objects can give
     * theirs. */
    uint32_t big = create(fd, 2 * ram);
    uint32_t word = 0;
    // The create above worked although the object can never fit. The error comes here, where the
    // pages are asked for.
    CHECK(set_domain(fd, big, I915_GEM_DOMAIN_GTT, 0) == ENOMEM, "pages of twice the RAM");
    CHECK(pread_bo(fd, big, 0, &word, 4) == ENOMEM, "pread of twice the RAM");
    uint32_t a = create(fd, ram / 2), b = create(fd, ram / 2);
    CHECK(set_domain(fd, a, I915_GEM_DOMAIN_GTT, 0) == 0, "pages of half the RAM");
    uint64_t avail1 = mem_available_kb();
    // ram / 2 bytes are ram / 2048 kB: for 2 GiB that is 1048576 kB, and the available amount has
    // to fall by exactly that.
    CHECK(avail1 + ram / 2048 == avail0, "half the RAM pinned: available %llu kB of %llu kB",
          (unsigned long long)avail1, (unsigned long long)avail0);
    // The halves do not both fit, since part of the RAM counts as used from the start. a is not
    // purgeable yet, so nothing can be given up for b.
    CHECK(set_domain(fd, b, I915_GEM_DOMAIN_GTT, 0) == ENOMEM, "pages of another half of the RAM");
    uint32_t retained = 0;
    CHECK(madvise_bo(fd, a, I915_MADV_DONTNEED, &retained) == 0 && retained == 1, "dontneed: retained %u", retained);
    // The same request as before now succeeds, because a has been marked and its pages can be
    // taken away.
    CHECK(set_domain(fd, b, I915_GEM_DOMAIN_GTT, 0) == 0, "the shrinker did not purge");
    // a lost its pages to b, so asking for it again reports 0.
    CHECK(madvise_bo(fd, a, I915_MADV_WILLNEED, &retained) == 0 && retained == 0, "purged object retained");
    gem_close(fd, a);
    gem_close(fd, b);
    gem_close(fd, big);
    CHECK(mem_available_kb() == avail0, "closed objects still take memory");

    /* mlock: charged to the model's RAM, the host's memory neither locked
     * nor filled. */
    const uint64_t rss0 = host_status_kb("VmRSS:");
    // 64 MiB more than the machine's RAM, so locking the whole range can never succeed.
    const size_t span = ram + 64 * mib;
    // MAP_NORESERVE keeps the host from setting memory aside for a range that is larger than the
    // model's RAM. No page of it exists until it is touched, and this probe touches none.
    auto *m = static_cast<uint8_t *>(mmap(nullptr, span, PROT_READ | PROT_WRITE,
                                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
    CHECK(m != MAP_FAILED, "mmap");
    if (m == MAP_FAILED)
        return;
    CHECK(mlock(m, span) < 0 && errno == EAGAIN, "mlock beyond the RAM: %s", strerror(errno));
    CHECK(mlock(m, 512 * mib) == 0, "mlock of 512 MiB: %s", strerror(errno));
    CHECK(mlock(m + 256 * mib, 512 * mib) == 0, "mlock over a locked range: %s", strerror(errno));
    // The two ranges are 0 to 512 MiB and 256 to 768 MiB. The part they share is charged once, so
    // 768 MiB are locked and not 1024.
    CHECK(mem_available_kb() + 768 * 1024 == avail0, "768 MiB locked: available %llu kB of %llu kB",
          (unsigned long long)mem_available_kb(), (unsigned long long)avail0);
    CHECK(host_status_kb("VmLck:") == 0, "the host's memory is locked: %llu kB",
          (unsigned long long)host_status_kb("VmLck:"));
    // A real lock would have brought 768 MiB into memory. The 64 MiB allowed here leave room for
    // the ordinary growth of the process.
    CHECK(host_status_kb("VmRSS:") < rss0 + 64 * 1024, "the host's memory was filled: %llu kB resident",
          (unsigned long long)host_status_kb("VmRSS:"));
    // This would fit with up to 512 MiB in use at most, and 768 MiB are locked. The object is kept
    // for the end of the probe, where the same request has to succeed.
    uint32_t obj = create(fd, ram - 512 * mib);
    CHECK(set_domain(fd, obj, I915_GEM_DOMAIN_GTT, 0) == ENOMEM, "locked memory was not taken from the RAM");
    CHECK(munlock(m, 128 * mib) == 0, "munlock");
    munmap(m + 128 * mib, 128 * mib); /* unmapping unlocks too */
    // 128 MiB were unlocked and the next 128 MiB unmapped, so of the 768 MiB locked 512 are left.
    CHECK(mem_available_kb() + 512 * 1024 == avail0, "munlock and munmap gave back: available %llu kB",
          (unsigned long long)mem_available_kb());
    // The part between 128 and 256 MiB was unmapped just now, so there is nothing there to lock or
    // unlock.
    CHECK(munlock(m + 128 * mib, mib) < 0 && errno == ENOMEM, "munlock of an unmapped range");
    CHECK(mlock(m + 128 * mib, mib) < 0 && errno == ENOMEM, "mlock of an unmapped range");
    /* A child inherits no locks; without CAP_IPC_LOCK, RLIMIT_MEMLOCK holds. */
    pid_t pid = fork();
    if (pid == 0) {
        // With CAP_IPC_LOCK the limits set below would not apply, so a probe run as root has to
        // give it up first.
        drop_effective_cap(CAP_IPC_LOCK);
        // The parent's 512 MiB are still charged and the child adds nothing. Each check sets a bit
        // of its own in bad (1, 2, 4 and 8), so the exit status in the message tells which ones
        // failed.
        int bad = mem_available_kb() + 512 * 1024 != avail0;
        // With a limit of 64 KiB a lock of 1 MiB has to fail with ENOMEM and one of 32 KiB has to
        // work.
        rlimit rl{64 * 1024, 64 * 1024};
        setrlimit(RLIMIT_MEMLOCK, &rl);
        bad |= (mlock(m, mib) == 0 || errno != ENOMEM) << 1;
        bad |= (mlock(m, 32 * 1024) != 0) << 2;
        rl = {0, 0};
        setrlimit(RLIMIT_MEMLOCK, &rl);
        // A limit of 0 allows no locking at all, which has an errno of its own, EPERM.
        bad |= (mlock(m + mib, 4096) == 0 || errno != EPERM) << 3;
        _exit(bad);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "locks in a child: status %#x", st);
    // The child's 32 KiB must have gone with it, or the amount would fall short of the start.
    CHECK(munlockall() == 0 && mem_available_kb() == avail0, "munlockall: available %llu kB",
          (unsigned long long)mem_available_kb());
    /* Lock on fault is charged as a lock; mlockall charges what is mapped. */
    CHECK(mlock2(m + 256 * mib, 512 * mib, MLOCK_ONFAULT) == 0 && mem_available_kb() + 512 * 1024 == avail0,
          "mlock2 on fault: %s", strerror(errno));
    CHECK(mlock2(m + 256 * mib, mib, 0x100) < 0 && errno == EINVAL, "mlock2 with unknown flags");
    // MCL_ONFAULT only changes how the other flags work, so alone it is as invalid as no flag or
    // an unknown one.
    const int bad_flags[] = {0, MCL_ONFAULT, 0x100};
    for (int f : bad_flags)
        CHECK(mlockall(f) < 0 && errno == EINVAL, "mlockall(%#x) accepted", f);
    // The range m is still mapped and larger than the RAM, so locking everything cannot work.
    CHECK(mlockall(MCL_CURRENT) < 0 && errno == EAGAIN, "mlockall with the RAM mapped: %s", strerror(errno));
    CHECK(munlockall() == 0 && munmap(m, span) == 0, "munmap");
    /* (A sanitizer's shadow makes the process too big to lock.) */
    if (host_status_kb("VmSize:") < ram / 2048) {
        CHECK(mlockall(MCL_CURRENT) == 0, "mlockall: %s", strerror(errno));
        uint64_t avail2 = mem_available_kb();
        // The exact amount depends on the process, so the check gives it bounds: more than nothing
        // and not more than the whole address space it has mapped.
        CHECK(avail2 < avail0 && avail0 - avail2 <= host_status_kb("VmSize:"),
              "mlockall took %llu kB of a process of %llu kB", (unsigned long long)(avail0 - avail2),
              (unsigned long long)host_status_kb("VmSize:"));
        CHECK(host_status_kb("VmLck:") == 0, "mlockall locked the host's memory");
    }
    CHECK(munlockall() == 0 && mem_available_kb() == avail0, "munlockall after mlockall");
    // The object that was refused while memory was locked fits now, which shows that the locks
    // were really given back.
    CHECK(set_domain(fd, obj, I915_GEM_DOMAIN_GTT, 0) == 0, "pages once unlocked");
    close(fd);
}

/* A child that drops root before it opens a DRM file (as a test of
 * descriptor exhaustion does) is still a process of the run: it opens the
 * node, makes requests and reads the model's files. */
static void probe_drop_root()
{
    pid_t pid = fork();
    if (pid == 0) {
        // The order matters: groups and the group id can be changed only while the process is
        // still root, so the user id goes last. Status 3 tells a failed change apart from a failed
        // check.
        if (setgroups(0, nullptr) < 0 || setgid(65534) < 0 || setuid(65534) < 0)
            _exit(3);
        int fd = open("/dev/dri/card0", O_RDWR | O_CLOEXEC);
        CHECK(fd >= 0, "open of card0 as uid 65534: %s", strerror(errno));
        if (fd >= 0) {
            uint32_t h = create(fd, 4096);
            CHECK(h && gem_close(fd, h) == 0, "GEM create and close as uid 65534");
            drm_i915_gem_get_aperture ap{};
            CHECK(req(fd, DRM_IOCTL_I915_GEM_GET_APERTURE, &ap) == 0 && ap.aper_size,
                  "GET_APERTURE as uid 65534");
            close(fd);
        }
        CHECK(slurp("/sys/class/drm/card0/device/device") == "0x1912\n", "sysfs device id as uid 65534: '%s'",
              slurp("/sys/class/drm/card0/device/device").c_str());
        CHECK(slurp("/sys/class/drm/version").size() > 4, "sysfs version as uid 65534");
        int w = open("/sys/class/drm/card0/device/device", O_WRONLY | O_CLOEXEC);
        // The refusal has to come from the model's file being read only, and with EACCES, as on a
        // real sysfs.
        CHECK(w < 0 && errno == EACCES, "a read-only sysfs file opened for writing as uid 65534: %s",
              w < 0 ? strerror(errno) : "opened");
        fflush(stdout);
        // The child's failures are counted in its own copy of the counter and reach the parent as
        // the exit status.
        _exit(failures ? 1 : 0);
    }
    int st = 0;
    // pid > 0 is tested first, because after a failed fork waitpid would get -1 and wait for any
    // child.
    CHECK(pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0,
          "child as uid 65534: status %#x", st);
    // The child's change of user and its end must not have disturbed the parent's own connection
    // to the device.
    int fd = open_card();
    uint32_t h = create(fd, 4096);
    CHECK(h && gem_close(fd, h) == 0, "GEM in the parent after the child");
    close(fd);
}

/* A process not of the run, pointed at the run's socket: the server
 * refuses it, so nothing it opens is a DRM file of the model. */
static void probe_outsider()
{
    int fd = open("/dev/dri/card0", O_RDWR | O_CLOEXEC);
    drm_i915_gem_get_aperture ap{};
    // Both outcomes are fine: no device at all, or one that does not answer the request. Only a
    // request that succeeds counts as a failure.
    CHECK(fd < 0 || req(fd, DRM_IOCTL_I915_GEM_GET_APERTURE, &ap) != 0, "a process not of the run was served");
}

/* Round trips with more busy threads than the CPUs the thread may use: its
 * waits sleep at once (the report counts the spins skipped). */
static std::atomic<bool> g_busy_stop;
// Counts the threads that are really running, which lets the probe start its requests under full
// load.
static std::atomic<int> g_busy_started;
static void probe_busy_roundtrip()
{
    cpu_set_t all, two;
    CPU_ZERO(&two);
    // Also skipped if the set of CPUs cannot be read, since the load below is laid out for two of
    // them.
    if (sched_getaffinity(0, sizeof(all), &all) < 0 || CPU_COUNT(&all) < 2) {
        printf("SKIP: fewer than two CPUs\n");
        exit(77);
    }
    // Takes the first two CPUs this process may use. They need not be 0 and 1 if it was already
    // confined.
    for (int c = 0, n = 0; c < CPU_SETSIZE && n < 2; c++)
        if (CPU_ISSET(c, &all))
            CPU_SET(c, &two), n++;
    // Set before the threads are started, because a new thread takes over the affinity of the one
    // that creates it. The six of them and this thread then share two CPUs.
    CHECK(sched_setaffinity(0, sizeof(two), &two) == 0, "affinity: %s", strerror(errno));
    const int busy = 6;
    std::vector<std::thread> threads;
    for (int i = 0; i < busy; i++)
        threads.emplace_back([] {
            g_busy_started++;
            // Relaxed order is enough: the flag passes on no other data, and the threads only need
            // to see it at some point.
            while (!g_busy_stop.load(std::memory_order_relaxed))
                ;
        });
    // Gives the CPU away while it waits, as the threads it waits for run on the same two CPUs.
    while (g_busy_started.load() < busy)
        sched_yield();
    int fd = open_card();
    for (int i = 0; i < 100; i++) {
        drm_i915_gem_get_aperture ap{};
        CHECK(req(fd, DRM_IOCTL_I915_GEM_GET_APERTURE, &ap) == 0, "GET_APERTURE %d", i);
    }
    close(fd);
    // Has to come before the joins, because the threads spin until they see it.
    g_busy_stop = true;
    for (auto &t : threads)
        t.join();
}

// Runs exactly one probe in each process, since the probes leave traces that would disturb one
// another, such as signal handlers, the working directory and object counts. Besides 0 and 1 the
// exit status can be 2 for wrong usage and 77 from probes that skip themselves.
int main(int argc, char **argv)
{
    // This form alone takes a second argument, so it is handled before the check of the argument
    // count.
    if (argc == 3 && std::string(argv[1]) == "inherited") {
        probe_inherited(atoi(argv[2]));
        int fd = atoi(argv[2]);
        // The flags and the position belong to the open file and must come through the exec
        // unchanged. 0100000 is the kernel's O_LARGEFILE, as in probe_descriptors.
        CHECK(fcntl(fd, F_GETFL) == (O_RDWR | 0100000) && lseek(fd, 0, SEEK_CUR) == 0,
              "inherited DRM file: F_GETFL %#x", fcntl(fd, F_GETFL));
        return failures ? 1 : 0;
    }
    if (argc != 2) {
        fprintf(stderr, "usage: model_probe gem|share|threads|processes|signals|descriptors|snapshots|host-paths|host-writes|walks|held|files|files-write|machine|bad-close|leak|answers|purge|views|ram|fork-maps|jumps|many-files|file-max|names|drop-root|outsider|busy-roundtrip|inherited FD\n");
        return 2;
    }
    std::string what = argv[1];
    if (what == "gem")
        probe_gem();
    else if (what == "share")
        probe_share();
    else if (what == "threads")
        probe_threads();
    else if (what == "files")
        probe_files();
    else if (what == "files-write")
        probe_files_write();
    else if (what == "machine")
        probe_machine();
    else if (what == "processes")
        probe_processes();
    else if (what == "held")
        probe_held();
    else if (what == "walks")
        probe_walks();
    else if (what == "host-paths")
        probe_host_paths();
    else if (what == "host-writes")
        probe_host_writes();
    else if (what == "snapshots")
        probe_snapshots();
    else if (what == "descriptors")
        probe_descriptors();
    else if (what == "signals")
        probe_signals();
    else if (what == "bad-close")
        probe_bad_close();
    else if (what == "leak")
        probe_leak();
    else if (what == "fork-maps")
        probe_fork_maps();
    else if (what == "jumps")
        probe_jumps();
    else if (what == "many-files")
        probe_many_files();
    else if (what == "file-max")
        probe_file_max();
    else if (what == "names")
        probe_names();
    else if (what == "answers")
        probe_answers();
    else if (what == "purge")
        probe_purge();
    else if (what == "views")
        probe_views();
    else if (what == "ram")
        probe_ram();
    else if (what == "drop-root")
        probe_drop_root();
    else if (what == "outsider")
        probe_outsider();
    else if (what == "busy-roundtrip")
        probe_busy_roundtrip();
    else {
        fprintf(stderr, "model_probe: unknown probe '%s'\n", argv[1]);
        return 2;
    }
    return failures ? 1 : 0;
}
