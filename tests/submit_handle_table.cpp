// The handle table: relocation targets given as indices into the object
// list instead of handles. For lists of 1 to 2048 objects and 1 to 4096
// relocations it times 1000 submissions each way, for relocations the
// kernel must apply (also into a batch that changes every time, and from a
// list it must fault in), for relocations whose presumed offsets are right,
// and with NO_RELOC, and prints a linear fit of the cost per submission
// against the number of relocations. Only a refused submission fails.
#include "varo.h"

#include <drm_abi/i915.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <unistd.h>

// Each mode walks over object counts, relocation counts and the two ways of naming targets, timing
// a loop of submissions for each combination. The timed lists are windows onto the tail of
// gem_exec, whose last slot is the batch and carries the relocations. The same random targets
// serve both ways: as indices first, then rewritten as handles. The times land in elapsed_us, from
// which a least-squares line is fitted per way once all 13 relocation counts are done.
varo_test_description("Exercises the basic execbuffer using the handle LUT interface.");

#define MI_BATCH_BUFFER_END (0xA << 23)

#define MAX_NUM_EXEC 2048
#define MAX_NUM_RELOC 4096
#define NUM_BATCHES 16
// Room for 4096 entries of 32 bytes each, which is 131072.
#define RELOC_BYTES 0x20000
// The fit is printed in ns because a total in microseconds over 1000 submissions is the same
// number as ns per submission: 5000 us in all is 5 us, or 5000 ns, each. Another count would break
// that label.
#define REPEATS 1000

#define SKIP_RELOC 0x1
#define NO_RELOC 0x2
#define CYCLE_BATCH 0x4
#define FAULT 0x8

// The fixed seed makes the sequence of targets the same on every run.
static uint32_t random_state = 0x12345678;

/* Hars-Petruska f54_1, 32 bits. */
static uint32_t rotl32(uint32_t x, int k)
{
    return x << k | x >> (32 - k);
}

static uint32_t f54_1_random(void)
{
    random_state = (random_state ^ rotl32(random_state, 5) ^ rotl32(random_state, 24)) + 0x37798849;
    return random_state;
}

static struct drm_i915_gem_exec_object2 gem_exec[MAX_NUM_EXEC + 1];

/* The batch entry alone, its target an index. */
static bool has_exec_lut(int fd)
{
    // The entry still has a relocation count of zero at this point, so only the flag itself is put
    // to the test.
    struct drm_i915_gem_execbuffer2 execbuf;

    memset(&execbuf, 0, sizeof(execbuf));
    execbuf.buffers_ptr = (uint64_t)(uintptr_t)&gem_exec[MAX_NUM_EXEC];
    execbuf.buffer_count = 1;
    execbuf.flags = I915_EXEC_HANDLE_LUT;
    return __gem_execbuf(fd, &execbuf) == 0;
}

static double elapsed(const struct timeval *start, const struct timeval *end)
{
    return 1e6 * (end->tv_sec - start->tv_sec) + (end->tv_usec - start->tv_usec);
}

static struct drm_i915_gem_relocation_entry *map_relocs(int fd, uint32_t handle)
{
    void *p = __bo_cpuview_check__cpu(fd, handle, 0, RELOC_BYTES, PROT_READ | PROT_WRITE);
    varo_assert(p);
    return (struct drm_i915_gem_relocation_entry *)p;
}

varo_simple_main
{
    static const struct {
        const char *name;
        unsigned mode;
    } modes[] = {
        {"relocation", 0},
        {"cycle-relocation", CYCLE_BATCH},
        {"fault-relocation", FAULT},
        {"skip-relocs", SKIP_RELOC},
        {"no-relocs", SKIP_RELOC | NO_RELOC},
        {NULL, 0},
    };
    static struct drm_i915_gem_relocation_entry mem_reloc[MAX_NUM_RELOC];
    static uint32_t target[MAX_NUM_RELOC];
    struct drm_i915_gem_relocation_entry *reloc;
    struct drm_i915_gem_execbuffer2 execbuf;
    uint32_t cycle[NUM_BATCHES];
    uint32_t reloc_handle;
    uint32_t bbe[2] = {MI_BATCH_BUFFER_END, 0};
    int fd, n, m, i, c, count;

    varo_skip_on_simulation();

    fd = drm_open_driver(DRIVER_I915);
    varo_require_gem(fd);

    for (n = 0; n < MAX_NUM_EXEC; n++)
        gem_exec[n].handle = bo_alloc_check(fd, 4096);

    for (n = 0; n < NUM_BATCHES; n++) {
        cycle[n] = bo_alloc_check(fd, 4096);
        gem_write(fd, cycle[n], 0, bbe, sizeof(bbe));
    }
    gem_exec[MAX_NUM_EXEC].handle = cycle[0];

    memset(mem_reloc, 0, sizeof(mem_reloc));
    for (n = 0; n < MAX_NUM_RELOC; n++) {
        // Byte 1024 is well past the two dwords of the batch, so patching never touches the
        // command.
        mem_reloc[n].offset = 1024;
        mem_reloc[n].read_domains = I915_GEM_DOMAIN_RENDER;
    }

    reloc_handle = bo_alloc_check(fd, RELOC_BYTES);
    reloc = map_relocs(fd, reloc_handle);
    memcpy(reloc, mem_reloc, sizeof(mem_reloc));
    munmap(reloc, RELOC_BYTES);

    varo_require(has_exec_lut(fd));

    memset(&execbuf, 0, sizeof(execbuf));

    for (m = 0; modes[m].name; m++) {
        const unsigned mode = modes[m].mode;

        if (mode & FAULT)
            varo_disable_prefault();

        for (n = 1; n <= MAX_NUM_EXEC; n *= 2) {
            double elapsed_us[13][2];
            double s_x, s_y, s_xx, s_xy;
            double A, B;

            for (i = 0; i < 13; i++) {
                const int nreloc = 1 << i;
                int j;

                reloc = mem_reloc;
                if (mode & FAULT)
                    reloc = map_relocs(fd, reloc_handle);

                gem_exec[MAX_NUM_EXEC].relocation_count = nreloc;
                gem_exec[MAX_NUM_EXEC].relocs_ptr = (uint64_t)(uintptr_t)reloc;

                // The list is the last n + 1 slots: for n = 4 it starts at slot 2044 and ends with
                // the batch at 2048, so target index 2 means slot 2046.
                execbuf.buffers_ptr = (uint64_t)(uintptr_t)&gem_exec[MAX_NUM_EXEC - n];
                execbuf.buffer_count = n + 1;
                execbuf.flags = I915_EXEC_HANDLE_LUT;
                if (mode & NO_RELOC)
                    execbuf.flags |= I915_EXEC_NO_RELOC;

                for (j = 0; j < nreloc; j++) {
                    target[j] = f54_1_random() % n;
                    reloc[j].target_handle = target[j];
                    reloc[j].presumed_offset = -1;
                }

                /* First the handle table, then the same targets as handles. */
                for (int way = 1; way >= 0; way--) {
                    struct timeval start, end;

                    if (way == 0) {
                        execbuf.flags &= ~I915_EXEC_HANDLE_LUT;
                        for (j = 0; j < nreloc; j++)
                            reloc[j].target_handle = gem_exec[MAX_NUM_EXEC - n + target[j]].handle;
                    }

                    // This untimed submission binds the objects, and lets the skip-relocs mode
                    // start its timed loop with the presumed offsets filled in.
                    gem_execbuf(fd, &execbuf);
                    c = 0;
                    gettimeofday(&start, NULL);
                    for (count = 0; count < REPEATS; count++) {
                        // The kernel writes the real address back after applying an entry, so the
                        // offsets must be spoiled again before each submission or the next one
                        // would have nothing to patch.
                        if (!(mode & SKIP_RELOC)) {
                            for (j = 0; j < nreloc; j++)
                                reloc[j].presumed_offset = -1;
                            if (mode & CYCLE_BATCH) {
                                c = (c + 1) % NUM_BATCHES;
                                gem_exec[MAX_NUM_EXEC].handle = cycle[c];
                            }
                        }
                        // A new mapping has no pages faulted in yet. The offsets above were
                        // written through the old one, since touching the new one would fault the
                        // pages in before the kernel reads them.
                        if (mode & FAULT) {
                            munmap(reloc, RELOC_BYTES);
                            reloc = map_relocs(fd, reloc_handle);
                            gem_exec[MAX_NUM_EXEC].relocs_ptr = (uint64_t)(uintptr_t)reloc;
                        }
                        gem_execbuf(fd, &execbuf);
                    }
                    // The clock stops before the syncs, so the figure covers submission and leaves
                    // out the final wait for the batches.
                    gettimeofday(&end, NULL);

                    // Counting down leaves c at 0, which puts the first batch back in the list for
                    // the next run.
                    c = NUM_BATCHES;
                    do
                        gem_sync(fd, cycle[--c]);
                    while (c != 0);
                    gem_exec[MAX_NUM_EXEC].handle = cycle[c];

                    elapsed_us[i][way] = elapsed(&start, &end);
                }

                if (mode & FAULT)
                    munmap(reloc, RELOC_BYTES);
            }

            varo_info("%s: buffers=%4d:", modes[m].name, n);

            s_x = s_xx = 0;
            for (i = 0; i < 13; i++) {
                s_x += 1 << i;
                s_xx += (double)(1 << i) * (1 << i);
            }
            for (int way = 0; way <= 1; way++) {
                s_y = s_xy = 0;
                for (i = 0; i < 13; i++) {
                    s_y += elapsed_us[i][way];
                    s_xy += (1 << i) * elapsed_us[i][way];
                }
                // Least squares over x = 1, 2, 4 up to 4096, whose sum is 8191: B is the cost per
                // relocation and A the cost with none.
                B = (s_xy - s_x * s_y / 13) / (s_xx - s_x * s_x / 13);
                A = s_y / 13 - B * s_x / 13;
                if (way == 0)
                    varo_info(" old=%7.0f + %.1f*reloc,", A, B);
                else
                    varo_info(" lut=%7.0f + %.1f*reloc (ns)", A, B);
            }
            varo_info("\n");
        }

        if (mode & FAULT)
            varo_enable_prefault();
    }
}
