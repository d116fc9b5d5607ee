// Relocation cost benchmark: microseconds taken by 1000 submissions of a
// batch carrying relocations, for a number of targets and relocations, an
// order of relocation offsets, targets named by handle or by index, and a
// way of processing them (presumed offsets reset, batches rotated,
// relocation lists faulted in afresh, offsets kept, relocation skipped).
#include "perf_helpers.h"

#include <stdio.h>
#include <sys/time.h>

// main turns the options into numbers and enum values and calls run once. run builds the target
// objects, the batches and one relocation list, submits once untimed, and then prints one figure
// per loop. The enumerators stand in the same order as the words in modes and orders, because
// choose returns a position in those tables and main casts it to the enum. The mode settles what
// is redone before each timed submission, and also whether the relocation list is heap memory or a
// mapping when run ends.
enum mode { BUSY, CYCLIC, FAULT, SKIP, NONE };
enum order { CONSTANT, SEQUENTIAL, REVERSE, RANDOM };

#define NUM_BATCHES 16

[[noreturn]] static void bad_value(char option, const char *value)
{
    fprintf(stderr, "perf_submit_fixup: unknown -%c value \"%s\"\n", option, value);
    abort();
}

/* The index of value in the null-ended list; any other aborts. */
static int choose(char option, const char *value, const char *const *list)
{
    for (int i = 0; list[i]; i++)
        if (strcmp(list[i], value) == 0)
            return i;
    bad_value(option, value);
}

static const char *const modes[] = {"busy", "cyclic", "fault", "skip", "none", NULL};
// main compares the position with 1, so "lut" has to stay second.
static const char *const names[] = {"old", "lut", NULL};
static const char *const orders[] = {"constant", "sequential", "reverse", "random", NULL};

static unsigned long elapsed_us(const struct timeval *start, const struct timeval *end)
{
    // The microsecond difference may be negative: from 1 s 900000 us to 2 s 100000 us is 1000000 -
    // 800000 = 200000.
    return (unsigned long)(1000000 * (end->tv_sec - start->tv_sec) + (end->tv_usec - start->tv_usec));
}

// The caller owns the mapping and has to unmap it with the same size.
static struct drm_i915_gem_relocation_entry *map_relocs(int fd, uint32_t handle, uint64_t size)
{
    void *p = __bo_cpuview_check__cpu(fd, handle, 0, size, PROT_READ | PROT_WRITE);
    varo_assert(p);
    return (struct drm_i915_gem_relocation_entry *)p;
}

static void run(unsigned num_objects, unsigned num_relocs, uint64_t batch_size, int loops, enum mode mode, bool lut,
                enum order order)
{
    int fd = drm_open_driver(DRIVER_I915);
    const uint32_t bbe[2] = {MI_BATCH_BUFFER_END, 0};

    // One entry more than the targets: the batch goes last, where the kernel looks for it by
    // default.
    struct drm_i915_gem_exec_object2 *obj =
        (struct drm_i915_gem_exec_object2 *)calloc(num_objects + 1, sizeof(*obj));
    varo_assert(obj);
    for (unsigned i = 0; i < num_objects; i++)
        obj[i].handle = bo_alloc_check(fd, 4096);
    uint32_t batches[NUM_BATCHES];
    for (int i = 0; i < NUM_BATCHES; i++) {
        batches[i] = bo_alloc_check(fd, batch_size);
        gem_write(fd, batches[i], 0, bbe, sizeof(bbe));
    }
    struct drm_i915_gem_exec_object2 *batch = &obj[num_objects];
    batch->handle = batches[0];

    // At least one entry is asked for, since calloc may return NULL for none and trip the
    // assertion.
    struct drm_i915_gem_relocation_entry *reloc =
        (struct drm_i915_gem_relocation_entry *)calloc(num_relocs ? num_relocs : 1, sizeof(*reloc));
    varo_assert(reloc);
    // Keeps the computed offsets off the batch end at bytes 0 to 7 and inside the object. With
    // 4096 bytes the span is 4080: sequential offsets run from 8 to 4080 and then start at 8
    // again, while reverse ones run from 4088 down to 16. All stay multiples of 8, because the
    // batch size is a multiple of 4096.
    const uint64_t span = batch_size - 16;
    for (unsigned i = 0; i < num_relocs; i++) {
        switch (order) {
        case CONSTANT: reloc[i].offset = 1024; break;
        case SEQUENTIAL: reloc[i].offset = ((uint64_t)i * 8) % span + 8; break;
        case REVERSE: reloc[i].offset = batch_size - ((uint64_t)i * 8) % span - 8; break;
        case RANDOM: reloc[i].offset = (uint64_t)(uint32_t)(hars_petruska_f54_1_random_unsafe() * 8) % span + 8; break;
        }
        reloc[i].delta = 0;
        reloc[i].read_domains = I915_GEM_DOMAIN_RENDER;
        reloc[i].write_domain = 0;
    }

    /* The relocation list also lives in an object, for the faulting mode. */
    uint32_t reloc_handle = 0;
    // Rounded up to whole pages: 200 entries of 32 bytes take 6400 bytes and get 8192.
    uint64_t reloc_size = ((uint64_t)num_relocs * sizeof(*reloc) + 4095) & ~4095ull;
    if (num_relocs) {
        reloc_handle = bo_alloc_check(fd, reloc_size);
        struct drm_i915_gem_relocation_entry *mem = map_relocs(fd, reloc_handle, reloc_size);
        memcpy(mem, reloc, num_relocs * sizeof(*reloc));
        munmap(mem, reloc_size);
        if (mode == FAULT) {
            varo_disable_prefault();
            // From here on reloc is a mapping of the object, so it has to be unmapped and not
            // freed.
            free(reloc);
            reloc = map_relocs(fd, reloc_handle, reloc_size);
        }
    }

    // Filled in only now, so that in fault mode the values land in the mapped list the kernel
    // reads. Targets are drawn from the first num_objects entries, never the batch.
    for (unsigned i = 0; i < num_relocs; i++) {
        unsigned target = hars_petruska_f54_1_random_unsafe() % num_objects;
        // With the handle table a target is named by its index in obj, otherwise by its handle.
        reloc[i].target_handle = lut ? target : obj[target].handle;
        reloc[i].presumed_offset = ~0ull;
    }
    batch->relocs_ptr = (uint64_t)(uintptr_t)reloc;
    batch->relocation_count = num_relocs;

    struct drm_i915_gem_execbuffer2 execbuf;
    memset(&execbuf, 0, sizeof(execbuf));
    execbuf.buffers_ptr = (uint64_t)(uintptr_t)obj;
    execbuf.buffer_count = num_objects + 1;
    if (lut)
        execbuf.flags |= I915_EXEC_HANDLE_LUT;
    if (mode == NONE)
        execbuf.flags |= I915_EXEC_NO_RELOC;
    // The untimed first submission binds the objects and lets the kernel write the real offsets
    // into the list; skip mode then leaves them there.
    gem_execbuf(fd, &execbuf);

    unsigned cycle = 0;
    while (loops--) {
        struct timeval start, end;
        gettimeofday(&start, NULL);
        for (int n = 0; n < 1000; n++) {
            if (mode != SKIP && mode != NONE) {
                for (unsigned i = 0; i < num_relocs; i++)
                    reloc[i].presumed_offset = ~0ull;
                // The first timed submission takes batch 1, and the sixteenth comes back to batch
                // 0.
                if (mode == CYCLIC)
                    batch->handle = batches[++cycle % NUM_BATCHES];
            }
            // A new mapping has no pages faulted in, and its address may differ, so relocs_ptr is
            // set again.
            if (mode == FAULT && num_relocs) {
                munmap(reloc, reloc_size);
                reloc = map_relocs(fd, reloc_handle, reloc_size);
                batch->relocs_ptr = (uint64_t)(uintptr_t)reloc;
            }
            gem_execbuf(fd, &execbuf);
        }
        gettimeofday(&end, NULL);
        // The total for 1000 submissions also reads as nanoseconds for one: 2500 means 2.5 us
        // each.
        printf("%.3f\n", (double)elapsed_us(&start, &end));
        fflush(stdout);
    }

    if (mode == FAULT) {
        if (num_relocs)
            munmap(reloc, reloc_size);
        varo_enable_prefault();
    } else {
        free(reloc);
    }
    free(obj);
}

int main(int argc, char **argv)
{
    unsigned num_objects = 1;
    unsigned num_relocs = 0;
    uint64_t batch_size = 4096;
    int loops = 13;
    enum mode mode = BUSY;
    bool lut = false;
    enum order order = CONSTANT;
    int c;

    while ((c = getopt(argc, argv, "b:r:s:e:l:m:o:")) != -1) {
        switch (c) {
        case 'b': num_objects = (unsigned)atoi(optarg); break;
        case 'r': num_relocs = (unsigned)atoi(optarg); break;
        case 's': batch_size = strtoull(optarg, NULL, 0); break;
        case 'l': loops = atoi(optarg); break;
        case 'e': mode = (enum mode)choose('e', optarg, modes); break;
        case 'm': lut = choose('m', optarg, names) == 1; break;
        case 'o': order = (enum order)choose('o', optarg, orders); break;
        default: break;
        }
    }
    // run draws targets modulo this number, so it must not be zero.
    if (num_objects == 0)
        num_objects = 1;
    if (batch_size < 4096)
        batch_size = 4096;
    batch_size = (batch_size + 4095) & ~4095ull;
    if (loops < 1)
        loops = 1;

    // A fixed seed gives each run with the same options the same targets and random offsets.
    hars_petruska_f54_1_random_seed(0x12345678);
    run(num_objects, num_relocs, batch_size, loops, mode, lut, order);
    return 0;
}
