/*
 * Probe of the model's dma-buf descriptors (PRIME): export and import,
 * their refusals, the descriptor's file operations, and an object kept by
 * its dma-buf.
 *
 *   prime_probe prime | fences
 *
 * Prints one line per failed check and exits 1 if any failed, 0 otherwise.
 */
#include "check.h"
#include "probe_gem.h"
#include <drm_abi/i915.h>

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <thread>

/* PRIME_HANDLE_TO_FD: 0 and the descriptor, or the errno. */
static int to_fd(int fd, uint32_t handle, uint32_t flags, int *out)
{
    // The descriptor starts as -1, so *out holds -1 after a refusal unless the request itself
    // wrote the field.
    drm_prime_handle p{handle, flags, -1};
    int err = req(fd, DRM_IOCTL_PRIME_HANDLE_TO_FD, &p);
    *out = p.fd;
    return err;
}

// PRIME_FD_TO_HANDLE: 0 and the handle, or the errno. *handle is written in both cases; it starts
// as 0, which is no valid handle.
static int to_handle(int fd, int dmabuf, uint32_t *handle)
{
    drm_prime_handle p{0, 0, dmabuf};
    int err = req(fd, DRM_IOCTL_PRIME_FD_TO_HANDLE, &p);
    *handle = p.handle;
    return err;
}

// The driver's count of live GEM objects, read from the start of its debugfs file, or -1 if the
// file cannot be opened or does not begin with a number. lifetime() compares counts; a constant -1
// cannot pass there, since it expects before + 1 while the dma-buf is open.
static long objects_alive()
{
    FILE *f = fopen("/sys/kernel/debug/dri/0/i915_gem_objects", "r");
    if (!f)
        return -1;
    long n = -1;
    if (fscanf(f, "%ld objects", &n) != 1)
        n = -1;
    fclose(f);
    return n;
}

// Both tables vary one argument at a time and leave the others valid, so the errno can only come
// from the argument named in the row.
static void refusals(int fd)
{
    uint32_t h = create(fd, 4096);
    int pipefd[2];
    if (pipe(pipefd) < 0)
        return;
    // A descriptor number known to be closed. dup takes the lowest free number, so nothing between
    // here and the import loop may open a descriptor, or the EBADF row would test that file
    // instead.
    int closed = dup(pipefd[0]);
    close(closed);
    // Flags are refused with EINVAL even when the handle is good, and a known flag does not excuse
    // an unknown one beside it. With good flags, a handle the file does not hold gives ENOENT.
    const struct {
        const char *what;
        uint32_t handle, flags;
        int want;
    } exports[] = {
        {"unknown flags", h, 0xdeadbeef, EINVAL},
        {"flag beside DRM_CLOEXEC", h, DRM_CLOEXEC | 0x100, EINVAL},
        {"unknown handle", 0xdeadbeef, DRM_CLOEXEC, ENOENT},
        {"handle 0", 0, DRM_CLOEXEC, ENOENT},
    };
    for (const auto &c : exports) {
        int out;
        int err = to_fd(fd, c.handle, c.flags, &out);
        CHECK(err == c.want, "export, %s: %s, want %s", c.what, strerror(err), strerror(c.want));
    }
    // EBADF means there is no open file behind the number; EINVAL means there is one, but it is
    // not a dma-buf.
    const struct {
        const char *what;
        int dmabuf;
        int want;
    } imports[] = {
        {"descriptor -1", -1, EBADF},
        {"descriptor not open", closed, EBADF},
        {"the DRM descriptor", fd, EINVAL},
        {"a pipe", pipefd[0], EINVAL},
    };
    for (const auto &c : imports) {
        uint32_t got;
        int err = to_handle(fd, c.dmabuf, &got);
        CHECK(err == c.want, "import, %s: %s, want %s", c.what, strerror(err), strerror(c.want));
    }
    close(pipefd[0]);
    close(pipefd[1]);
    gem_close(fd, h);
}

// Two exports of one object must be two descriptors of one dma-buf, and another object must get a
// dma-buf of its own. The checks after that exercise the file operations on these three
// descriptors: a and b share a read-only file, c is read-write.
static void identity(int fd)
{
    // Different sizes, so that fstat and lseek show which object a descriptor belongs to.
    uint32_t h = create(fd, 8192), other = create(fd, 4096);
    int a, b, c;
    CHECK(to_fd(fd, h, DRM_CLOEXEC, &a) == 0 && a >= 0, "export with DRM_CLOEXEC");
    CHECK(to_fd(fd, h, 0, &b) == 0 && b >= 0 && b != a, "second export");
    CHECK(to_fd(fd, other, DRM_CLOEXEC | DRM_RDWR, &c) == 0, "export of another object");
    // Close-on-exec belongs to the descriptor, so a and b differ in it although they share the
    // dma-buf.
    CHECK(fcntl(a, F_GETFD) == FD_CLOEXEC && fcntl(b, F_GETFD) == 0, "close-on-exec: %d %d", fcntl(a, F_GETFD),
          fcntl(b, F_GETFD));
    /* The first export made the file: read-only without DRM_RDWR. */
    CHECK((fcntl(b, F_GETFL) & O_ACCMODE) == O_RDONLY && (fcntl(c, F_GETFL) & O_ACCMODE) == O_RDWR,
          "access modes %#x %#x", fcntl(b, F_GETFL), fcntl(c, F_GETFL));
    struct stat sa, sb, sc;
    CHECK(fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && fstat(c, &sc) == 0, "fstat of dma-bufs");
    CHECK(sa.st_ino == sb.st_ino && sa.st_ino != sc.st_ino, "one inode per dma-buf: %lu %lu %lu",
          (unsigned long)sa.st_ino, (unsigned long)sb.st_ino, (unsigned long)sc.st_ino);
    // The inode of a dma-buf has no file type, hence the zero S_IFMT bits.
    CHECK(sa.st_size == 8192 && sc.st_size == 4096 && (sa.st_mode & S_IFMT) == 0, "fstat size %lld mode %o",
          (long long)sa.st_size, sa.st_mode);
    /* The exporting file knows the dma-buf by its handle. */
    uint32_t back = 0;
    // The import must find the handle the file already holds rather than make a new one; that is
    // why the single gem_close of h at the end is enough.
    CHECK(to_handle(fd, a, &back) == 0 && back == h, "import into the exporter: %u, want %u", back, h);
    CHECK(to_handle(fd, b, &back) == 0 && back == h, "import of the second descriptor: %u, want %u", back, h);

    /* lseek: 0 or the size, offset 0 only. */
    const struct {
        off_t off;
        int whence;
        off_t want;
    } seeks[] = {{0, SEEK_END, 8192}, {0, SEEK_SET, 0}, {0, SEEK_CUR, -1}, {1, SEEK_END, -1}, {4096, SEEK_SET, -1}};
    for (const auto &s : seeks) {
        off_t got = lseek(a, s.off, s.whence);
        // errno is looked at only when the call failed, because a successful lseek leaves an older
        // value in it.
        CHECK(got == s.want && (got >= 0 || errno == EINVAL), "lseek(%lld, %d) = %lld (%s), want %lld",
              (long long)s.off, s.whence, (long long)got, strerror(errno), (long long)s.want);
    }
    /* No read or write. */
    char buf[8];
    // a is open for reading, so the call gets as far as the dma-buf, which has no read, and gives
    // EINVAL. The write to b stops earlier, at the access mode, with EBADF; c is writable and so
    // gives EINVAL again.
    CHECK(read(a, buf, sizeof(buf)) == -1 && errno == EINVAL, "read: %s", strerror(errno));
    CHECK(write(b, buf, sizeof(buf)) == -1 && errno == EBADF, "write of a read-only dma-buf: %s", strerror(errno));
    CHECK(write(c, buf, sizeof(buf)) == -1 && errno == EINVAL, "write: %s", strerror(errno));
    /* Its requests. */
    struct {
        uint64_t flags;
    } sync = {0xdeadbeef};
    // The request number encodes the size of its argument, so the struct above must stay a single
    // 64-bit field or the dma-buf would not recognise the request.
    const unsigned long sync_req = _IOW('b', 0, sync);
    CHECK(ioctl(a, sync_req, &sync) == -1 && errno == EINVAL, "DMA_BUF_IOCTL_SYNC with bad flags: %s",
          strerror(errno));
    sync.flags = 0;
    CHECK(ioctl(a, sync_req, &sync) == -1 && errno == EINVAL, "DMA_BUF_IOCTL_SYNC without direction: %s",
          strerror(errno));
    // 3 asks for both directions and starts the access; the same value with 4 added ends it, so
    // the two calls form a pair.
    sync.flags = 3;
    CHECK(ioctl(a, sync_req, &sync) == 0, "DMA_BUF_IOCTL_SYNC start: %s", strerror(errno));
    sync.flags = 3 | 4;
    CHECK(ioctl(a, sync_req, &sync) == 0, "DMA_BUF_IOCTL_SYNC end: %s", strerror(errno));
    CHECK(ioctl(a, _IO('b', 9)) == -1 && errno == ENOTTY, "unknown dma-buf request: %s", strerror(errno));
    /* Idle: both directions ready. */
    pollfd p{a, POLLIN | POLLOUT, 0};
    // The object was never used by the GPU, so a poll with timeout 0 must report both events at
    // once.
    CHECK(poll(&p, 1, 0) == 1 && p.revents == (POLLIN | POLLOUT), "poll of an idle dma-buf: %#x", p.revents);
    close(a);
    close(b);
    close(c);
    gem_close(fd, h);
    gem_close(fd, other);
}

// Follows one object through the ways of reaching it by its dma-buf: a second open of the card, a
// mapping of the descriptor, a child process and a duplicate. Each must show the same bytes, which
// are compared with what was written through the first handle.
static void sharing(int fd)
{
    // Handles belong to an open file of the card, so this second open has a handle space of its
    // own and h means nothing in it.
    int second = open_card();
    uint32_t h = create(fd, 16384);
    const char msg[] = "through a dma-buf";
    // The text goes to the second page, so a mapping or a read that ignores the offset does not
    // find it. Its length includes the terminating zero, which the strcmp checks rely on.
    pwrite_bo(fd, h, 4096, msg, sizeof(msg));
    int db;
    CHECK(to_fd(fd, h, DRM_CLOEXEC | DRM_RDWR, &db) == 0, "export");
    uint32_t h2 = 0, again = 0;
    CHECK(to_handle(second, db, &h2) == 0 && h2 != 0, "import into another file");
    // Importing twice yields the same handle and not a second one, so one gem_close of h2 gives it
    // up.
    CHECK(to_handle(second, db, &again) == 0 && again == h2, "second import into that file: %u, want %u", again, h2);
    char back[sizeof(msg)] = {};
    CHECK(pread_bo(second, h2, 4096, back, sizeof(back)) == 0 && strcmp(back, msg) == 0,
          "the importer does not see the exporter's bytes");

    /* mmap of the descriptor shows the object's pages. */
    char *map = (char *)mmap(nullptr, 16384, PROT_READ | PROT_WRITE, MAP_SHARED, db, 0);
    CHECK(map != MAP_FAILED, "mmap of the dma-buf: %s", strerror(errno));
    if (map != MAP_FAILED) {
        CHECK(strcmp(map + 4096, msg) == 0, "the dma-buf's mapping does not show the object");
        // Written into the first page, clear of the message at 4096, which the child still has to
        // find below.
        strcpy(map + 100, "written through the map");
        // Only eight bytes are read, "written " without a terminator, hence memcmp.
        CHECK(pread_bo(fd, h, 100, back, 8) == 0 && memcmp(back, "written ", 8) == 0,
              "a write through the dma-buf's map is not in the object");
        munmap(map, 16384);
    }
    // Five pages of a four-page object: the start is valid but the length runs over. The next call
    // has a valid length but begins exactly at the end, 16384.
    void *bad = mmap(nullptr, 20480, PROT_READ, MAP_SHARED, db, 0);
    CHECK(bad == MAP_FAILED && errno == EINVAL, "mmap past the end: %s", strerror(errno));
    bad = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, db, 16384);
    CHECK(bad == MAP_FAILED && errno == EINVAL, "mmap at the end: %s", strerror(errno));
    int ro;
    uint32_t other = create(fd, 4096);
    // Exported without DRM_RDWR, so the file is read-only, and a shared writable mapping of it is
    // refused with EACCES before the object matters.
    to_fd(fd, other, DRM_CLOEXEC, &ro);
    bad = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, ro, 0);
    CHECK(bad == MAP_FAILED && errno == EACCES, "writable map of a read-only dma-buf: %s", strerror(errno));
    close(ro);
    gem_close(fd, other);

    /* A child inherits the descriptor and imports it into a file of its own. */
    pid_t pid = fork();
    // DRM_CLOEXEC closes db on exec, not on fork, so the child still has it. It opens the card
    // itself because the inherited fd would share the parent's handles. It leaves by _exit, so
    // that output buffered by the parent is not printed twice, and reports through its exit status
    // alone.
    if (pid == 0) {
        int mine = open("/dev/dri/card0", O_RDWR);
        uint32_t ch = 0;
        char got[sizeof(msg)] = {};
        if (to_handle(mine, db, &ch) || pread_bo(mine, ch, 4096, got, sizeof(got)) || strcmp(got, msg))
            _exit(1);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "a child cannot import the inherited dma-buf (%#x)",
          status);

    /* A duplicate is the same dma-buf. */
    int copy = dup(db);
    close(db);
    uint32_t h3 = 0;
    // The import gives back h itself, so h3 needs no close of its own.
    CHECK(to_handle(fd, copy, &h3) == 0 && h3 == h, "import of a dup: %u, want %u", h3, h);
    struct stat st;
    CHECK(fstat(copy, &st) == 0 && st.st_size == 16384, "fstat of a dup");
    close(copy);
    gem_close(fd, h);
    gem_close(second, h2);
    close(second);
}

/* The dma-buf keeps its object: all handles closed, the descriptor still
 * imports it with its bytes; its last close frees it. */
static void lifetime(int fd)
{
    // Taken before the object exists; the checks below are relative to it, so objects that already
    // live on the device do not matter as long as their number stays the same.
    long before = objects_alive();
    uint32_t h = create(fd, 4096);
    const char msg[] = "kept by the dma-buf";
    pwrite_bo(fd, h, 0, msg, sizeof(msg));
    int db;
    CHECK(to_fd(fd, h, DRM_CLOEXEC, &db) == 0, "export");
    CHECK(gem_close(fd, h) == 0, "GEM_CLOSE");
    // With h closed, the open descriptor is the one thing still holding the object, so the count
    // must stay one above the start.
    CHECK(objects_alive() == before + 1, "the object went with its handle: %ld objects, %ld before",
          objects_alive(), before);
    int second = open_card();
    uint32_t h2 = 0;
    char back[sizeof(msg)] = {};
    CHECK(to_handle(second, db, &h2) == 0 && pread_bo(second, h2, 0, back, sizeof(back)) == 0 &&
              strcmp(back, msg) == 0,
          "the dma-buf lost its object's bytes");
    /* Back in the exporting file after its handle went: a new handle. */
    uint32_t h3 = 0;
    // The old handle is gone, so the number may be new or reused; the check asks only that it is
    // not 0.
    CHECK(to_handle(fd, db, &h3) == 0 && h3 != 0, "import into the exporter again");
    gem_close(fd, h3);
    gem_close(second, h2);
    // Both importers' handles are closed again, which leaves the descriptor as the sole holder
    // once more. Only after this can the close of db be seen to free the object.
    CHECK(objects_alive() == before + 1, "the object went while its dma-buf is open");
    close(db);
    CHECK(objects_alive() == before, "the dma-buf's last close left its object: %ld objects, %ld before",
          objects_alive(), before);
    close(second);
}

// Maps the object for the CPU through GEM_MMAP and returns the address, or nullptr if the request
// failed. The caller unmaps it with munmap and the same size.
static void *mmap_cpu(int fd, uint32_t handle, uint64_t size)
{
    drm_i915_gem_mmap m{handle, 0, 0, size, 0, 0};
    return req(fd, DRM_IOCTL_I915_GEM_MMAP, &m) ? nullptr : (void *)(uintptr_t)m.addr_ptr;
}

/* Submits [target, batch] on the render engine, the target written when
 * write is set; the offsets the kernel chose come back in obj. */
static int submit(int fd, drm_i915_gem_exec_object2 *obj, bool write, uint64_t flags)
{
    // Set on every call, because the callers reuse the array and a write flag from an earlier
    // submission would otherwise remain.
    obj[0].flags = write ? EXEC_OBJECT_WRITE : 0;
    drm_i915_gem_execbuffer2 eb{};
    eb.buffers_ptr = (uint64_t)(uintptr_t)obj;
    // Execbuffer takes the last object of the list as the batch, so the order target, then batch,
    // is fixed. A batch length left at 0 means the batch runs to the end of its object.
    eb.buffer_count = 2;
    eb.flags = I915_EXEC_RENDER | flags;
    return req(fd, DRM_IOCTL_I915_GEM_EXECBUFFER2, &eb);
}

/* A target and a batch object, the batch mapped (its CPU view). */
static volatile uint32_t *target_and_batch(int fd, drm_i915_gem_exec_object2 *obj)
{
    // Fills in the handles alone, so the caller passes a zeroed array. The caller owns both
    // objects and the mapping, and must check for nullptr, which is returned when the mapping
    // failed.
    obj[0].handle = create(fd, 4096);
    obj[1].handle = create(fd, 4096);
    auto *batch = static_cast<volatile uint32_t *>(mmap_cpu(fd, obj[1].handle, 4096));
    if (!batch)
        fail("GEM_MMAP of the batch");
    return batch;
}

/* poll of a dma-buf follows its object's GPU use: POLLIN waits for a
 * pending write, POLLOUT for every use; a poll with a timeout waits. */
static void fences(int fd)
{
    drm_i915_gem_exec_object2 obj[2] = {};
    volatile uint32_t *batch = target_and_batch(fd, obj);
    if (!batch)
        return;
    batch[0] = 0x05000000; /* MI_BATCH_BUFFER_END */
    // This batch ends at once. It is submitted so that the kernel places the objects and returns
    // their offsets; the spinner below needs the batch's own address to jump to.
    CHECK(submit(fd, obj, false, 0) == 0, "first submission");
    int db;
    CHECK(to_fd(fd, obj[0].handle, DRM_CLOEXEC, &db) == 0, "export");
    // A pending write holds back both readers and writers, so nothing is ready. A pending read
    // holds back only writers, so POLLIN is ready at once and POLLOUT is not.
    const struct {
        bool write;
        short ready_at_once; /* of POLLIN | POLLOUT while the batch spins */
    } cases[] = {{true, 0}, {false, POLLIN}};
    for (const auto &c : cases) {
        /* A batch start jumping to itself: it spins until its first dword
         * becomes a batch end. */
        batch[1] = (uint32_t)obj[1].offset;
        // The address is split into two dwords: offset 0x100200000 gives 0x00200000 in dword 1 and
        // 1 here. The jump works only while the batch stays at this offset.
        batch[2] = (uint32_t)(obj[1].offset >> 32);
        batch[0] = 0x18800101;
        CHECK(submit(fd, obj, c.write, I915_EXEC_NO_RELOC) == 0, "spinner submission");
        pollfd p{db, POLLIN | POLLOUT, 0};
        int n = poll(&p, 1, 0);
        // poll returns the number of ready descriptors, so the expected count is 0 for the write
        // case and 1 for the read case.
        CHECK(n == (c.ready_at_once != 0) && p.revents == c.ready_at_once,
              "poll of a dma-buf the GPU %s: %d, revents %#x, want %#x", c.write ? "writes" : "reads", n, p.revents,
              c.ready_at_once);
        // Ends the spinner 50 ms later, while the main thread is normally blocked in the poll
        // below; this tests the wake-up and not just the state at entry.
        std::thread ender([&] {
            usleep(50000);
            batch[0] = 0x05000000;
        });
        // POLLOUT waits for reads and writes alike, so the same wait serves both cases. The 20
        // second limit turns a lost wake-up into a failed check instead of a hang.
        p = {db, POLLOUT, 0};
        n = poll(&p, 1, 20000);
        CHECK(n == 1 && p.revents == POLLOUT, "poll with a timeout did not see the batch end: %d, revents %#x", n,
              p.revents);
        // The thread uses batch by reference, so it must be finished before the next round
        // rewrites the batch and before the munmap below.
        ender.join();
    }
    close(db);
    munmap((void *)batch, 4096);
    gem_close(fd, obj[0].handle);
    gem_close(fd, obj[1].handle);
}

// Like submit(), but with fences and through the request variant that copies its argument back.
// The low half of rsvd2 carries the in-fence descriptor to the kernel, the high half brings the
// out-fence descriptor back. *rsvd2 is overwritten on failure too, so callers pass a variable they
// can lose.
static int execbuf_wr(int fd, drm_i915_gem_exec_object2 *obj, uint64_t flags, uint64_t *rsvd2,
                      drm_i915_gem_exec_fence *fences = nullptr, uint32_t nfences = 0)
{
    drm_i915_gem_execbuffer2 eb{};
    eb.buffers_ptr = (uint64_t)(uintptr_t)obj;
    eb.buffer_count = 2;
    // The render engine is the default, used only if flags name no engine; or-ing it in beside
    // I915_EXEC_BLT would select a different engine value.
    eb.flags = ((flags & I915_EXEC_RING_MASK) ? 0 : I915_EXEC_RENDER) | I915_EXEC_NO_RELOC | flags;
    eb.rsvd2 = *rsvd2;
    if (fences) {
        // With I915_EXEC_FENCE_ARRAY the cliprects fields carry the fence array and its length.
        eb.cliprects_ptr = (uint64_t)(uintptr_t)fences;
        eb.num_cliprects = nfences;
    }
    int err = req(fd, DRM_IOCTL_I915_GEM_EXECBUFFER2_WR, &eb);
    *rsvd2 = eb.rsvd2;
    return err;
}

// Whether a sync file's fence has signalled, without waiting. revents must be exactly POLLIN, so
// an error event does not count as signalled.
static int ready(int fence_fd)
{
    pollfd p{fence_fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && p.revents == POLLIN;
}

// The time on the monotonic clock, which SYNCOBJ_WAIT measures its absolute timeouts against. The
// cast comes before the multiplication so that it is done in 64 bits.
static uint64_t now_ns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

// Waits for one sync object until the absolute time abs_ns. 0 lies in the past, so it only tests
// the state: 0 if signalled, ETIME if not. An object without a fence gives EINVAL unless flags ask
// to wait for one.
static int syncobj_wait(int fd, uint32_t handle, uint64_t abs_ns, uint32_t flags = 0)
{
    drm_syncobj_wait w{};
    w.handles = (uint64_t)(uintptr_t)&handle;
    w.count_handles = 1;
    w.timeout_nsec = (int64_t)abs_ns;
    w.flags = flags;
    return req(fd, DRM_IOCTL_SYNCOBJ_WAIT, &w);
}

/* Execbuffer's fences: an out-fence sync file, an in-fence it waits for,
 * sync objects it signals and waits for; merged sync files; a sync
 * object's fence exported and imported as a sync file. */
static void exec_fences(int fd)
{
    drm_i915_gem_exec_object2 obj[2] = {};
    volatile uint32_t *batch = target_and_batch(fd, obj);
    if (!batch)
        return;
    batch[0] = 0x05000000;
    uint64_t rsvd2 = 0;
    // As in fences(), run once to learn the batch's address for the spinner.
    CHECK(submit(fd, obj, false, 0) == 0, "first submission");
    /* Refusals. */
    drm_syncobj_create sc{0, 0};
    CHECK(req(fd, DRM_IOCTL_SYNCOBJ_CREATE, &sc) == 0, "SYNCOBJ_CREATE");
    uint32_t so = sc.handle;
    // In the in-fence rows rsvd2 holds the descriptor in its low half, so 0xffffffff is -1. The
    // last row relies on the sync object being new: it has no fence yet, so a wait for it is
    // refused.
    const struct {
        const char *what;
        uint64_t flags, rsvd2;
        drm_i915_gem_exec_fence fence;
        int want;
    } bad[] = {
        {"in-fence that is no sync file", I915_EXEC_FENCE_IN, (uint64_t)fd, {}, EINVAL},
        {"in-fence -1", I915_EXEC_FENCE_IN, 0xffffffffu, {}, EINVAL},
        {"fence array, unknown flags", I915_EXEC_FENCE_ARRAY, 0, {so, 4}, EINVAL},
        {"fence array, unknown sync object", I915_EXEC_FENCE_ARRAY, 0, {0xdead, I915_EXEC_FENCE_SIGNAL}, ENOENT},
        {"fence array, wait without a fence", I915_EXEC_FENCE_ARRAY, 0, {so, I915_EXEC_FENCE_WAIT}, EINVAL},
    };
    for (const auto &b : bad) {
        // Copies, because the call writes rsvd2 back and takes a pointer to a fence that is not
        // const, while the table is const.
        uint64_t r2 = b.rsvd2;
        drm_i915_gem_exec_fence f = b.fence;
        int err = execbuf_wr(fd, obj, b.flags, &r2, (b.flags & I915_EXEC_FENCE_ARRAY) ? &f : nullptr, 1);
        CHECK(err == b.want, "execbuffer, %s: %s, want %s", b.what, strerror(err), strerror(b.want));
    }

    /* A spinner with an out-fence that also signals the sync object. */
    batch[1] = (uint32_t)obj[1].offset;
    batch[2] = (uint32_t)(obj[1].offset >> 32);
    batch[0] = 0x18800101;
    drm_i915_gem_exec_fence sig{so, I915_EXEC_FENCE_SIGNAL};
    rsvd2 = 0;
    CHECK(execbuf_wr(fd, obj, I915_EXEC_FENCE_OUT | I915_EXEC_FENCE_ARRAY, &rsvd2, &sig, 1) == 0,
          "spinner with an out-fence");
    // The out-fence is the high half: rsvd2 0x700000000 is descriptor 7. A half the kernel left at
    // 0 fails the check below, which wants a number above 2.
    int out = (int)(rsvd2 >> 32);
    CHECK(out > 2 && fcntl(out, F_GETFD) == FD_CLOEXEC, "out-fence %d (rsvd2 %#llx)", out,
          (unsigned long long)rsvd2);
    CHECK(!ready(out), "the out-fence of a spinning batch is signalled");
    // The sync object got its fence when the batch was submitted, so the answer is ETIME, not the
    // EINVAL of an empty one.
    CHECK(syncobj_wait(fd, so, 0) == ETIME, "the sync object a spinning batch signals is signalled");
    /* Exported as a sync file: the same fence. */
    drm_syncobj_handle ex{so, DRM_SYNCOBJ_HANDLE_TO_FD_FLAGS_EXPORT_SYNC_FILE, -1, 0};
    CHECK(req(fd, DRM_IOCTL_SYNCOBJ_HANDLE_TO_FD, &ex) == 0 && ex.fd >= 0, "sync object export as a sync file");
    /* A second batch, on the copy engine, waits for the first through its
     * in-fence. */
    drm_i915_gem_exec_object2 second[2] = {};
    // Objects of its own: if the batches shared one, the kernel could order them by its use, and
    // the in-fence would not be what holds the second back. The other engine serves the same end,
    // since on one engine the second would queue behind the spinner anyway.
    second[0].handle = create(fd, 4096);
    second[1].handle = create(fd, 4096);
    uint32_t bbe = 0x05000000;
    pwrite_bo(fd, second[1].handle, 0, &bbe, 4);
    uint64_t r2 = (uint32_t)out;
    CHECK(execbuf_wr(fd, second, I915_EXEC_BLT | I915_EXEC_FENCE_IN | I915_EXEC_FENCE_OUT, &r2) == 0,
          "batch with an in-fence");
    int out2 = (int)(r2 >> 32);
    CHECK((uint32_t)r2 == (uint32_t)out, "the in-fence half of rsvd2 changed: %#llx", (unsigned long long)r2);
    /* Merged: signalled once both are. */
    struct {
        char name[32];
        int32_t fd2, fence;
        uint32_t flags, pad;
    } m{};
    strcpy(m.name, "probe");
    m.fd2 = out2;
    m.fence = -1;
    const unsigned long merge = _IOWR('>', 3, m);
    CHECK(ioctl(out, merge, &m) == 0 && m.fence >= 0, "SYNC_IOC_MERGE: %s", strerror(errno));
    // The refusals work on a copy, so m.fence keeps the good merged descriptor that is polled and
    // closed later.
    auto bad_merge = m;
    bad_merge.fd2 = fd;
    CHECK(ioctl(out, merge, &bad_merge) == -1 && errno == ENOENT, "merge with a DRM descriptor: %s",
          strerror(errno));
    bad_merge = m;
    bad_merge.flags = 1;
    CHECK(ioctl(out, merge, &bad_merge) == -1 && errno == EINVAL, "merge with flags: %s", strerror(errno));
    // Gives the second batch time to run if nothing holds it back; without the pause the check
    // could pass merely because the batch had not started.
    usleep(20000);
    CHECK(!ready(out2), "a batch ran before its in-fence signalled");
    CHECK(!ready(m.fence) && !ready(ex.fd), "a merged or exported fence signalled before its batch ended");
    batch[0] = 0x05000000;
    pollfd p{m.fence, POLLIN, 0};
    // The merged fence needs both batches, so once it signals the individual fences must be ready
    // without further waiting, which the next check relies on.
    CHECK(poll(&p, 1, 20000) == 1, "the merged fence did not signal");
    CHECK(ready(out) && ready(out2) && ready(ex.fd), "out-fences after the batches ended: %d %d %d", ready(out),
          ready(out2), ready(ex.fd));
    CHECK(syncobj_wait(fd, so, now_ns() + 5000000000ull) == 0, "the sync object did not signal");
    /* A sync file imported into a sync object; its fence waited for. */
    drm_syncobj_create sc2{0, 0};
    req(fd, DRM_IOCTL_SYNCOBJ_CREATE, &sc2);
    // The import puts the fence into the existing sync object named by the handle. Batch two has
    // ended, so its fence is already signalled and a wait with timeout 0 succeeds.
    drm_syncobj_handle im{sc2.handle, DRM_SYNCOBJ_FD_TO_HANDLE_FLAGS_IMPORT_SYNC_FILE, out2, 0};
    CHECK(req(fd, DRM_IOCTL_SYNCOBJ_FD_TO_HANDLE, &im) == 0 && syncobj_wait(fd, sc2.handle, 0) == 0,
          "sync file import into a sync object");
    im.fd = fd;
    CHECK(req(fd, DRM_IOCTL_SYNCOBJ_FD_TO_HANDLE, &im) == EINVAL, "import of a DRM descriptor as a sync file");
    /* WAIT_FOR_SUBMIT on an empty sync object waits, without it EINVAL. */
    drm_syncobj_array arr{(uint64_t)(uintptr_t)&sc2.handle, 1, 0};
    CHECK(req(fd, DRM_IOCTL_SYNCOBJ_RESET, &arr) == 0, "SYNCOBJ_RESET");
    CHECK(syncobj_wait(fd, sc2.handle, 0) == EINVAL, "wait for an empty sync object");
    // Nobody submits a fence, so the wait must run its full 20 ms and end with ETIME.
    CHECK(syncobj_wait(fd, sc2.handle, now_ns() + 20000000, DRM_SYNCOBJ_WAIT_FLAGS_WAIT_FOR_SUBMIT) == ETIME,
          "wait for submit of an empty sync object");
    CHECK(req(fd, DRM_IOCTL_SYNCOBJ_SIGNAL, &arr) == 0 && syncobj_wait(fd, sc2.handle, 0) == 0, "SYNCOBJ_SIGNAL");
    for (int f : {out, out2, (int)m.fence, (int)ex.fd})
        close(f);
    munmap((void *)batch, 4096);
    for (uint32_t h : {obj[0].handle, obj[1].handle, second[0].handle, second[1].handle})
        gem_close(fd, h);
}

// "fences" runs exec_fences() alone; the function fences(), the poll test, belongs to "prime". A
// wrong command line exits with 2, apart from the 1 of failed checks.
int main(int argc, char **argv)
{
    if (argc != 2 || (std::string(argv[1]) != "prime" && std::string(argv[1]) != "fences")) {
        fprintf(stderr, "usage: prime_probe prime|fences\n");
        return 2;
    }
    if (std::string(argv[1]) == "fences") {
        int fd = open_card();
        exec_fences(fd);
        close(fd);
        return failures ? 1 : 0;
    }
    drm_get_cap cap{DRM_CAP_PRIME, 0};
    int fd = open_card();
    // The value must equal both bits together, so support for one direction alone fails the check.
    CHECK(req(fd, DRM_IOCTL_GET_CAP, &cap) == 0 && cap.value == (DRM_PRIME_CAP_IMPORT | DRM_PRIME_CAP_EXPORT),
          "DRM_CAP_PRIME: %llu", (unsigned long long)cap.value);
    refusals(fd);
    identity(fd);
    sharing(fd);
    lifetime(fd);
    fences(fd);
    close(fd);
    return failures ? 1 : 0;
}
