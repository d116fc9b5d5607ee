// Copy-engine bandwidth benchmark: a batch of XY_SRC_COPY_BLT copies of
// one linear object into another, submitted a calibrated number of times
// per timed run; prints the best rate of the runs in MiB/s, the mean over
// the children, per repetition.
#include "perf_helpers.h"

#include <math.h>
#include <stdio.h>

#include <algorithm>

// Builds one batch of blits, submits it repeatedly and reports the fastest timed run.
// gem_linear_blt writes a copy and its relocations, and run calls it first for a single copy,
// which probes the handle table, then for the remaining copies, each placed over the batch end of
// the one before. After that the batch stays unchanged, and forked children submit it through the
// inherited descriptor. The number of submissions per run comes from the speed of memset in
// calibrate. The global gen has to be set before a blit is built, since it decides the blit's
// length.
#define COPY_BLT_CMD (0x54F00006)
#define BLT_PITCH (16 * 1024)
#define MEMSET_BYTES (64u << 20)

#define SYNC 0x1
#define CMD_PARSER 0x2

static int gen;

/* The relocation of the address at dword `at` of the batch. */
static struct drm_i915_gem_relocation_entry *add_reloc(struct drm_i915_gem_relocation_entry *reloc, ptrdiff_t at,
                                                       uint32_t target, bool write)
{
    // at counts dwords from the start of the whole batch, not of the copy, while the kernel wants
    // bytes.
    reloc->offset = (uint64_t)at * 4;
    reloc->delta = 0;
    reloc->target_handle = target;
    reloc->read_domains = I915_GEM_DOMAIN_RENDER;
    reloc->write_domain = write ? I915_GEM_DOMAIN_RENDER : 0;
    // Matches the 0 that the caller writes as the address. The kernel puts in the real one when it
    // processes the relocations.
    reloc->presumed_offset = 0;
    return reloc + 1;
}

/* One copy of length bytes as 32-bit pixels on a surface of 16 KiB rows:
 * the full rows, then the partial last row. Writes the blits at batch +
 * offset (bytes) and their relocations; returns the batch's length with
 * the batch end. */
static int gem_linear_blt(uint32_t *batch, int offset, uint32_t src, uint32_t dst, uint32_t length,
                          struct drm_i915_gem_relocation_entry *reloc)
{
    uint32_t *b = batch + offset / 4;
    // 20000 bytes give one full row and leave 3616 bytes, which the second blit copies as 904
    // pixels. 1 MiB gives 64 rows and no second blit.
    int height = (int)(length / BLT_PITCH);
    // The low bits hold the blit's length in dwords less two: 6 for the 8 dwords of older
    // generations, 8 for the 10 needed when both addresses take a second dword.
    const uint32_t cmd = COPY_BLT_CMD + (gen >= 8 ? 2 : 0);

    varo_assert_lte(height, 1 << 16);

    if (height) {
        int i = 0;
        b[i++] = cmd;
        b[i++] = 0xcc << 16 | 1 << 25 | 1 << 24 | BLT_PITCH;
        b[i++] = 0;
        b[i++] = (uint32_t)height << 16 | (BLT_PITCH / 4);
        // Has to come before the address dword is written, while i still points at it.
        reloc = add_reloc(reloc, b - batch + i, dst, true);
        b[i++] = 0;
        if (gen >= 8)
            b[i++] = 0;
        b[i++] = 0;
        b[i++] = BLT_PITCH;
        reloc = add_reloc(reloc, b - batch + i, src, false);
        b[i++] = 0;
        if (gen >= 8)
            b[i++] = 0;
        b += i;
        length -= (uint32_t)height * BLT_PITCH;
    }

    if (length) {
        int i = 0;
        b[i++] = cmd;
        b[i++] = 0xcc << 16 | 1 << 25 | 1 << 24 | BLT_PITCH;
        // The partial row starts at x 0 on row height, just below the full rows; source and
        // destination use the same position. The next dword ends it one row down and length / 4
        // pixels across.
        b[i++] = (uint32_t)height << 16;
        b[i++] = (uint32_t)(1 + height) << 16 | (length / 4);
        reloc = add_reloc(reloc, b - batch + i, dst, true);
        b[i++] = 0;
        if (gen >= 8)
            b[i++] = 0;
        b[i++] = (uint32_t)height << 16;
        b[i++] = BLT_PITCH;
        reloc = add_reloc(reloc, b - batch + i, src, false);
        b[i++] = 0;
        if (gen >= 8)
            b[i++] = 0;
        b += i;
    }

    b[0] = MI_BATCH_BUFFER_END;
    // Pads the batch end to 8 bytes, which keeps the batch length a multiple of 8.
    b[1] = 0;
    // Counted from the start of the batch, so the result for the last copy is the length of the
    // whole batch.
    return (int)((b + 2 - batch) * 4);
}

static double elapsed_s(const struct timespec *start, const struct timespec *end)
{
    return perf_elapsed_ns(start, end) / 1e9;
}

/* Batches per timed run: as many copies as memset fills 64 MiB in 0.1 s. */
static int calibrate(uint64_t size, int blits)
{
    void *buf = malloc(MEMSET_BYTES);
    if (!buf)
        return 1;
    struct timespec start, now;
    unsigned long fills = 0;
    clock_gettime(CLOCK_MONOTONIC, &start);
    do {
        memset(buf, (int)fills++, MEMSET_BYTES);
        __asm__ volatile("" : : "r"(buf) : "memory"); /* the fill is used */
        clock_gettime(CLOCK_MONOTONIC, &now);
    } while (elapsed_s(&start, &now) < 0.1);
    free(buf);
    // 20 fills in exactly 0.1 s are 1280 MiB, so copies of 1 MiB with one blit per batch give 1280
    // batches. Time beyond 0.1 s is scaled out, and ceil keeps the result at 1 or more.
    return (int)ceil((double)fills * (0.1 / elapsed_s(&start, &now)) * MEMSET_BYTES / ((double)size * blits));
}

static int run(uint64_t size, int blits, int budget, int reps, int ncpus, unsigned flags)
{
    double *shared = perf_result_page();
    int fd = drm_open_driver(DRIVER_I915);
    gen = mirel_gen(mirel_get_drm_devid(fd));

    // The parser mode needs a kernel that reports a parser version of at least 1; otherwise the
    // run ends with 77.
    if (flags & CMD_PARSER) {
        int version = 0;
        struct drm_i915_getparam gp;
        gp.param = I915_PARAM_CMD_PARSER_VERSION;
        gp.value = &version;
        if (varo_ioctl(fd, DRM_IOCTL_I915_GETPARAM, &gp) || version < 1)
            return 77;
    }

    // A copy has at most two blits with two addresses each.
    const int nreloc_max = 4 * blits;
    struct drm_i915_gem_relocation_entry *reloc =
        (struct drm_i915_gem_relocation_entry *)calloc((size_t)nreloc_max, sizeof(*reloc));
    varo_assert(reloc);

    const uint64_t obj_size = (size + 4095) & ~4095ull;
    struct drm_i915_gem_exec_object2 obj[3];
    memset(obj, 0, sizeof(obj));
    obj[0].handle = bo_alloc_check(fd, obj_size);
    obj[1].handle = bo_alloc_check(fd, obj_size);
    /* blits x 64 bytes, and room for the copies and the batch end: a copy
     * with a partial row takes 80 bytes from generation 8 on, and one of
     * 64 bytes leaves none for the end when blits x 64 fills the pages. */
    const uint64_t copy_max = gen >= 8 ? 80 : 64;
    const uint64_t batch_size = ((std::max((uint64_t)blits * 64, (uint64_t)blits * copy_max + 8)) + 4095) & ~4095ull;
    obj[2].handle = bo_alloc_check(fd, batch_size);
    obj[2].relocs_ptr = (uint64_t)(uintptr_t)reloc;
    uint32_t *buf = (uint32_t *)bo_cpuview_check__cpu(fd, obj[2].handle, 0, batch_size, PROT_WRITE);

    struct drm_i915_gem_execbuffer2 execbuf;
    memset(&execbuf, 0, sizeof(execbuf));
    execbuf.buffers_ptr = (uint64_t)(uintptr_t)obj;
    execbuf.buffer_count = 3;
    // Targets 0 and 1 are indexes into obj, as the handle table wants. If the kernel refuses that,
    // the fallback below writes the same copy again with real handles.
    execbuf.batch_len = (uint32_t)gem_linear_blt(buf, 0, 0, 1, (uint32_t)size, reloc);
    // One blit and the batch end take 48 bytes from generation 8 on and 40 before, two blits 88
    // and 72. A length above the limit therefore means two blits and four addresses.
    obj[2].relocation_count = execbuf.batch_len > (gen >= 8 ? 56u : 40u) ? 4 : 2;
    const int len_one = (int)execbuf.batch_len;
    const int copy_len = len_one - 8; /* without the batch end */
    const unsigned nreloc_one = obj[2].relocation_count;
    execbuf.flags = I915_EXEC_HANDLE_LUT;
    if (gen >= 6)
        execbuf.flags |= I915_EXEC_BLT;
    // With length 0 the kernel takes the batch as reaching to the end of its object.
    if (flags & CMD_PARSER)
        execbuf.batch_len = 0;
    if (__gem_execbuf(fd, &execbuf)) {
        gem_set_domain(fd, obj[2].handle, I915_GEM_DOMAIN_CPU, I915_GEM_DOMAIN_CPU);
        int len = gem_linear_blt(buf, 0, obj[0].handle, obj[1].handle, (uint32_t)size, reloc);
        if (!(flags & CMD_PARSER))
            varo_assert_eq(len, execbuf.batch_len);
        execbuf.flags &= ~(uint64_t)I915_EXEC_HANDLE_LUT;
        gem_execbuf(fd, &execbuf);
    }
    // The batch must be idle before further copies are written into it.
    gem_sync(fd, obj[2].handle);
    const bool lut = execbuf.flags & I915_EXEC_HANDLE_LUT;

    if (blits > 1) {
        uint32_t src = lut ? 0 : obj[0].handle, dst = lut ? 1 : obj[1].handle;
        gem_set_domain(fd, obj[2].handle, I915_GEM_DOMAIN_CPU, I915_GEM_DOMAIN_CPU);
        int len = len_one;
        for (int n = 1; n < blits; n++) {
            // Starts where the previous copy's batch end was. With 1 MiB copies on generation 8,
            // copy_len is 40, so four copies start at 0, 40, 80 and 120 and the batch is 168 bytes
            // long.
            len = gem_linear_blt(buf, copy_len * n, src, dst, (uint32_t)size, reloc + nreloc_one * n);
            obj[2].relocation_count += nreloc_one;
        }
        if (!(flags & CMD_PARSER))
            execbuf.batch_len = (uint32_t)len;
        gem_execbuf(fd, &execbuf);
        gem_sync(fd, obj[2].handle);
    }
    // Set only now, because the submissions above had to process the relocations to put the
    // addresses into the batch.
    if (lut)
        execbuf.flags |= I915_EXEC_NO_RELOC;

    // The children share the work, so each gets its part of the submissions. The division can
    // reach 0, hence the minimum of 1.
    int count = calibrate(size, blits) / ncpus;
    if (count < 1)
        count = 1;
    // One batch is submitted and waited for per run, and the budget grows to make up for it: 2000
    // with a count of 10 becomes 10000, which is 101 runs. A count of 1 makes the budget 0, which
    // still leaves one run.
    if (flags & SYNC) {
        budget *= count / 2;
        count = 1;
    }

    while (reps--) {
        memset(shared, 0, 4096);
        int child;
        varo_fork(child, ncpus)
        {
            double shortest = HUGE_VAL;
            for (int run = budget / 100 + 1; run > 0; run--) {
                struct timespec start, end;
                clock_gettime(CLOCK_MONOTONIC, &start);
                for (int n = 0; n < count; n++)
                    gem_execbuf(fd, &execbuf);
                // The submissions only queue work, so the wait belongs inside the timed part.
                gem_sync(fd, obj[2].handle);
                clock_gettime(CLOCK_MONOTONIC, &end);
                double t = elapsed_s(&start, &end);
                if (t < shortest)
                    shortest = t;
            }
            // 1280 copies of 1 MiB in 0.05 s give 25600.
            shared[child] = shortest == HUGE_VAL ? 0 : (double)size / 1048576 * blits * count / shortest;
        }
        // Waits for the children itself before it reads their slots.
        perf_print_mean(shared, ncpus);
    }
    munmap(buf, batch_size);
    free(reloc);
    close(fd);
    return 0;
}

int main(int argc, char **argv)
{
    int64_t size = 1048576;
    int blits = 1;
    int budget = 2000;
    int reps = 13;
    int ncpus = 1;
    unsigned flags = 0;
    int c;

    while ((c = getopt(argc, argv, "CSs:b:r:t:f")) != -1) {
        switch (c) {
        case 'C': flags |= CMD_PARSER; break;
        case 'S': flags |= SYNC; break;
        // Base 0 also takes hexadecimal, so 0x100000 is 1 MiB.
        case 's': size = strtoll(optarg, NULL, 0); break;
        case 'b': blits = atoi(optarg); break;
        case 'r': reps = atoi(optarg); break;
        case 't': budget = atoi(optarg); break;
        case 'f': ncpus = perf_online_children(); break;
        default: break;
        }
    }
    // The blits copy 32-bit pixels, so the size is rounded up to a multiple of 4: 4097 becomes
    // 4100.
    size = (size + 3) & ~3ll;
    if (size <= 0)
        size = 4;
    if (blits < 1)
        blits = 1;
    if (budget < 1)
        budget = 1;
    if (reps < 1)
        reps = 1;
    return run((uint64_t)size, blits, budget, reps, ncpus, flags);
}
