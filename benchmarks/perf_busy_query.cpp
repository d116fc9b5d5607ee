// Busy-query benchmark: the mean cost in nanoseconds of one query of an
// object's busy state (the busy ioctl, a GEM wait with timeout 0, poll on a
// dma-buf or a merged out-fence, a syncobj wait with timeout 0) while a
// batch jumping to itself keeps the engines busy; from one process or one
// per online processor.
#include "perf_helpers.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <xf86drm.h>

/* The sync file merge request (linux/sync_file.h). */
struct local_sync_merge_data {
    char name[32];
    int32_t fd2;
    // Filled in by the kernel with the descriptor of the merged fence.
    int32_t fence;
    uint32_t flags;
    uint32_t pad;
};
#define LOCAL_SYNC_IOC_MERGE _IOWR('>', 3, struct local_sync_merge_data)

// Combines two sync files into a new one that signals once both have. Returns the new descriptor,
// or a negative errno on failure. fd1 and fd2 stay open and remain the caller's to close.
static int sync_merge(int fd1, int fd2)
{
    struct local_sync_merge_data data;
    memset(&data, 0, sizeof(data));
    snprintf(data.name, sizeof(data.name), "%s", "kt58");
    data.fd2 = fd2;
    if (ioctl(fd1, LOCAL_SYNC_IOC_MERGE, &data))
        return -errno;
    return data.fence;
}

static uint32_t __syncobj_create(int fd)
{
    struct drm_syncobj_create arg;
    memset(&arg, 0, sizeof(arg));
    // The return value is dropped: after a failure the zeroed arg still holds handle 0, which
    // syncobj_create asserts against.
    drmIoctl(fd, DRM_IOCTL_SYNCOBJ_CREATE, &arg);
    return arg.handle;
}

static uint32_t syncobj_create(int fd)
{
    uint32_t ret;
    varo_assert_neq((ret = __syncobj_create(fd)), 0);
    return ret;
}

enum query { Q_BUSY, Q_WAIT, Q_DMABUF, Q_SYNC_FILE, Q_SYNCOBJ };

// Repeats one kind of query for at least two seconds and stores the mean nanoseconds per query in
// slot, which lies in the shared page so that the parent can read it. What the queries answer is
// ignored, as the cost alone is measured.
static void run_queries(int fd, enum query q, uint32_t target, int dmabuf, int fence, uint32_t syncobj,
                        double *slot)
{
    struct timespec start, now;
    unsigned long count = 0;
    clock_gettime(CLOCK_MONOTONIC, &start);
    do {
        // The clock is read once per 1024 queries, so that its own cost hardly shows in the mean.
        for (int inner = 0; inner < 1024; inner++) {
            switch (q) {
            case Q_DMABUF: {
                struct pollfd pfd = {dmabuf, POLLOUT, 0};
                poll(&pfd, 1, 0);
                break;
            }
            case Q_SYNCOBJ: {
                struct drm_syncobj_wait arg;
                // Zeroing leaves the timeout at 0. The syncobj wait takes an absolute time, so
                // this one has already passed and the call returns without blocking on the
                // spinning batch.
                memset(&arg, 0, sizeof(arg));
                arg.handles = (uint64_t)(uintptr_t)&syncobj;
                arg.count_handles = 1;
                drmIoctl(fd, DRM_IOCTL_SYNCOBJ_WAIT, &arg);
                break;
            }
            case Q_SYNC_FILE: {
                struct pollfd pfd = {fence, POLLOUT, 0};
                poll(&pfd, 1, 0);
                break;
            }
            case Q_WAIT: {
                struct drm_i915_gem_wait wait;
                // The timeout stays 0 here too, which makes the wait report the state instead of
                // sleeping until the batch ends.
                memset(&wait, 0, sizeof(wait));
                wait.bo_handle = target;
                drmIoctl(fd, DRM_IOCTL_I915_GEM_WAIT, &wait);
                break;
            }
            case Q_BUSY: {
                struct drm_i915_gem_busy busy;
                busy.handle = target;
                busy.busy = 0;
                drmIoctl(fd, DRM_IOCTL_I915_GEM_BUSY, &busy);
                break;
            }
            }
        }
        count += 1024;
        clock_gettime(CLOCK_MONOTONIC, &now);
    } while (perf_elapsed_ns(&start, &now) < 2e9);
    // 4000 blocks are 4096000 queries; if they took 2.048e9 ns, the slot gets 500.
    clock_gettime(CLOCK_MONOTONIC, &now);
    *slot = perf_elapsed_ns(&start, &now) / count;
}

// Sets up the target object and the batch, then for each repetition starts the spinning batches,
// lets the children query, and stops the batches again. Returns 77 when the probe submission
// fails, which main passes on as the exit status.
static int loop(unsigned ring, int reps, int ncpus, unsigned flags, enum query q, bool write_target)
{
    double *shared = perf_result_page();
    int fd = drm_open_driver(DRIVER_I915);
    const int gen = mirel_gen(mirel_get_drm_devid(fd));

    struct drm_i915_gem_exec_object2 obj[2];
    memset(obj, 0, sizeof(obj));
    // obj[0] is the object being queried and obj[1] the batch, which comes last because the kernel
    // takes the last object of the list as the batch.
    obj[0].handle = bo_alloc_check(fd, 4096);
    if (write_target)
        obj[0].flags = EXEC_OBJECT_WRITE;
    obj[1].handle = bo_alloc_check(fd, 4096);
    uint32_t *batch = (uint32_t *)(bo_cpuview_check__has_wc(fd)
                                       ? bo_cpuview_check__wc(fd, obj[1].handle, 0, 4096, PROT_WRITE)
                                       : bo_cpuview_check__gtt(fd, obj[1].handle, 4096, PROT_WRITE));
    gem_set_domain(fd, obj[1].handle, I915_GEM_DOMAIN_GTT, I915_GEM_DOMAIN_GTT);
    batch[0] = MI_BATCH_BUFFER_END;

    struct drm_i915_gem_execbuffer2 execbuf = perf_execbuf(obj, 2);
    // The batch is still a bare batch end, so this submission finishes by itself. It settles which
    // flags are usable and leaves the objects' addresses in obj, which the relocations below take
    // as presumed offsets.
    if (!perf_probe(fd, &execbuf))
        return 77;

    struct drm_i915_gem_exec_fence syncobj;
    if (q == Q_SYNCOBJ) {
        syncobj.handle = syncobj_create(fd);
        syncobj.flags = I915_EXEC_FENCE_SIGNAL;
        // With I915_EXEC_FENCE_ARRAY set, the cliprects fields carry the fence array and its
        // length, so the batches submitted from here on signal the syncobj.
        execbuf.cliprects_ptr = (uint64_t)(uintptr_t)&syncobj;
        execbuf.num_cliprects = 1;
        execbuf.flags |= I915_EXEC_FENCE_ARRAY;
    }

    unsigned engines[16];
    unsigned nengine = 0;
    if (ring == ALL_ENGINES) {
        // This submits the batch once per selector tried, so it has to run before the jump is
        // written. Selectors 1 to 15 fit the 16 entries.
        nengine = perf_engine_list(fd, &execbuf, engines);
    } else {
        engines[nengine++] = ring;
    }

    struct drm_i915_gem_relocation_entry reloc[2];
    memset(reloc, 0, sizeof(reloc));
    const bool lut = execbuf.flags & I915_EXEC_HANDLE_LUT;
    // With the handle table a target is an index into obj, otherwise a GEM handle. This entry
    // covers the address in dword 1 of the jump, which points back at the batch itself.
    reloc[0].target_handle = lut ? 1 : obj[1].handle;
    reloc[0].delta = gen < 4 ? 1 : 0;
    reloc[0].offset = sizeof(uint32_t);
    reloc[0].presumed_offset = obj[1].offset;
    reloc[0].read_domains = I915_GEM_DOMAIN_COMMAND;
    reloc[1].target_handle = lut ? 0 : obj[0].handle;
    // Byte 1024 lies well past the jump, which takes at most 12 bytes, so the address stored there
    // is not executed. The entry ties the batch to the queried object, as a write if asked for.
    reloc[1].offset = 1024;
    reloc[1].presumed_offset = obj[0].offset;
    reloc[1].read_domains = I915_GEM_DOMAIN_RENDER;
    reloc[1].write_domain = write_target ? I915_GEM_DOMAIN_RENDER : 0;
    obj[1].relocs_ptr = (uint64_t)(uintptr_t)reloc;
    obj[1].relocation_count = 2;

    int dmabuf = -1;
    if (q == Q_DMABUF)
        dmabuf = prime_handle_to_fd(fd, obj[0].handle);

    gem_set_domain(fd, obj[1].handle, I915_GEM_DOMAIN_GTT, I915_GEM_DOMAIN_GTT);

    while (reps--) {
        memset(shared, 0, 4096);
        // Waits until the batches of the previous repetition have finished, so that the words they
        // were running can be rewritten.
        gem_set_domain(fd, obj[1].handle, I915_GEM_DOMAIN_GTT, I915_GEM_DOMAIN_GTT);
        sleep(1);

        /* A batch start jumping to its own first dword. */
        int i = 0;
        if (gen >= 8) {
            batch[i++] = 0x18800101;
            // The address is split in two dwords: 0x100002000 becomes 0x00002000 here and 0x1 in
            // the next.
            batch[i++] = (uint32_t)obj[1].offset;
            batch[i++] = (uint32_t)(obj[1].offset >> 32);
        } else if (gen >= 6) {
            batch[i++] = 0x18800100;
            batch[i++] = (uint32_t)obj[1].offset;
        } else {
            batch[i++] = 0x18800080 | (gen < 4 ? 1 : 0);
            batch[i++] = (uint32_t)obj[1].offset + (gen < 4 ? 1 : 0);
        }

        int fence = -1;
        if (!(flags & 1)) { /* not idle */
            for (unsigned n = 0; n < nengine; n++) {
                execbuf.flags &= ~ENGINE_FLAGS;
                execbuf.flags |= engines[n];
                execbuf.flags &= ~(I915_EXEC_FENCE_IN | I915_EXEC_FENCE_OUT);
                if (q == Q_SYNC_FILE)
                    execbuf.flags |= I915_EXEC_FENCE_OUT;
                // The upper half returns the out-fence descriptor, so the value from the previous
                // engine is cleared first.
                execbuf.rsvd2 = 0;
                __gem_execbuf_wr(fd, &execbuf);
                if (q != Q_SYNC_FILE)
                    continue;
                int out = (int)(execbuf.rsvd2 >> 32);
                // The first fence is duplicated so that out can be closed below on both paths;
                // later ones are merged in and the older descriptor closed. With three engines the
                // result signals when the third and last of the batches is done.
                if (fence == -1 || out == -1) {
                    fence = dup(out == -1 ? fence : out);
                } else {
                    int merged = sync_merge(fence, out);
                    close(fence);
                    fence = merged;
                }
                if (out != -1)
                    close(out);
            }
        }

        int child;
        varo_fork(child, ncpus)
            run_queries(fd, q, obj[0].handle, dmabuf, fence, syncobj.handle, &shared[child]);
        varo_waitchildren();

        // The jump returns to dword 0, so replacing that dword with a batch end stops the spinning
        // batches on their next pass. The barrier orders the store before what follows. Without
        // this the domain move of the next repetition would wait on batches that don't end by
        // themselves.
        batch[0] = MI_BATCH_BUFFER_END;
        __sync_synchronize();
        if (fence != -1)
            close(fence);

        // Slots of 400 and 600 ns from two children print 500.000.
        printf("%7.3f\n", perf_sum_slots(shared, ncpus) / ncpus);
    }
    return 0;
}

int main(int argc, char **argv)
{
    unsigned ring = I915_EXEC_RENDER;
    unsigned flags = 0;
    bool write_target = false;
    bool dmabuf = false, syncobj = false, sync_file = false, wait = false;
    int reps = 1;
    int ncpus = 1;
    int c;

    while ((c = getopt(argc, argv, "e:r:dfsSwWI")) != -1) {
        switch (c) {
        case 'e': ring = perf_engine_selector(optarg); break;
        case 'r': reps = atoi(optarg); break;
        case 'd': dmabuf = true; break;
        case 'f': ncpus = perf_online_children(); break;
        case 's': sync_file = true; break;
        case 'S': syncobj = true; break;
        case 'w': wait = true; break;
        case 'W': write_target = true; break;
        case 'I': flags |= 1; break;
        default: break;
        }
    }
    if (reps < 1)
        reps = 1;

    // If several query options are given, the dma-buf wins, then the syncobj, the sync file and
    // the wait; with none of them the busy ioctl is used.
    enum query q = dmabuf ? Q_DMABUF : syncobj ? Q_SYNCOBJ : sync_file ? Q_SYNC_FILE : wait ? Q_WAIT : Q_BUSY;
    return loop(ring, reps, ncpus, flags, q, write_target);
}
