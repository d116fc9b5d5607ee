// Execbuffer, busy and wait on a device: the refusals with their errno,
// relocations and the offsets written back, NO_RELOC and HANDLE_LUT, and a
// spinning batch seen busy, waited for with timeouts and ended by the CPU,
// and a relocation into a busy object waiting without holding up others.
#include "varo.h"

#include <pthread.h>

#include <drm_abi/i915.h>
#include <errno.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

// The opcode starts at bit 23, so this is 0x05000000. The spinning tests store it into a running
// batch.
#define MI_BATCH_BUFFER_END (0xA << 23)
// The low bits hold the length less two: 2 means four dwords, which is why store_batch puts the
// batch end in the fifth.
#define MI_STORE_DWORD_IMM 0x10000002
#define BBE_SIZE 4096

static int fd = -1;
// Set together with fd. From gen 8 an address in a command takes two dwords, so headers and
// relocation offsets depend on it.
static int gen;

static uint32_t batch_end(void)
{
    const uint32_t bbe = MI_BATCH_BUFFER_END;
    uint32_t h = bo_alloc_check(fd, BBE_SIZE);
    gem_write(fd, h, 0, &bbe, sizeof(bbe));
    return h;
}

// Keeps only the address of obj, so the array must live until the ioctl returns, and the kernel
// writes the chosen offsets into it. With the flags at zero the last object in the list is the
// batch.
static struct drm_i915_gem_execbuffer2 execbuf_of(struct drm_i915_gem_exec_object2 *obj, unsigned count)
{
    struct drm_i915_gem_execbuffer2 eb;
    memset(&eb, 0, sizeof(eb));
    eb.buffers_ptr = (uint64_t)(uintptr_t)obj;
    eb.buffer_count = count;
    return eb;
}

// Names the one defect a round of test_refusals puts in. A new value needs a row in refusals and a
// case in the switch; without the case the submission stays valid and the check fails.
enum refusal {
    R_NO_OBJECTS, R_BAD_HANDLE, R_DUPLICATE, R_EXEC_FLAG, R_OBJECT_FLAG, R_RING, R_BSD_ON_RENDER, R_START,
    R_LENGTH, R_UNALIGNED_LENGTH, R_CLIPRECTS, R_DR1, R_CONTEXT, R_LIST_FAULT, R_RELOC_FAULT, R_RELOC_TARGET,
    R_RELOC_DOMAINS, R_WRITE_BATCH, R_ALIGNMENT, R_OFFSET, R_TOO_BIG, R_RELOC_READONLY,
};

static const struct {
    const char *name;
    enum refusal what;
    int err;
} refusals[] = {
    {"no objects", R_NO_OBJECTS, EINVAL},
    {"bad handle", R_BAD_HANDLE, ENOENT},
    {"object twice", R_DUPLICATE, EINVAL},
    {"unknown execbuffer flag", R_EXEC_FLAG, EINVAL},
    {"unknown object flag", R_OBJECT_FLAG, EINVAL},
    {"no such engine", R_RING, EINVAL},
    {"video engine bits on render", R_BSD_ON_RENDER, EINVAL},
    {"start beyond the batch", R_START, EINVAL},
    {"length beyond the batch", R_LENGTH, EINVAL},
    {"unaligned length", R_UNALIGNED_LENGTH, EINVAL},
    {"cliprects", R_CLIPRECTS, EINVAL},
    {"DR1", R_DR1, EINVAL},
    {"no such context", R_CONTEXT, ENOENT},
    {"object list unreadable", R_LIST_FAULT, EFAULT},
    {"relocations unreadable", R_RELOC_FAULT, EFAULT},
    {"relocation to nothing", R_RELOC_TARGET, ENOENT},
    {"relocation with two write domains", R_RELOC_DOMAINS, EINVAL},
    {"batch written", R_WRITE_BATCH, EINVAL},
    {"alignment not a power of two", R_ALIGNMENT, EINVAL},
    {"offset not canonical", R_OFFSET, EINVAL},
    {"larger than the address space", R_TOO_BIG, ENOSPC},
    {"presumed offsets not writable", R_RELOC_READONLY, EFAULT},
};

// Each round builds a fresh list of a plain object and a batch, spoils one thing and expects the
// errno of the row. The rest must stay valid, as another defect could be refused first.
static void test_refusals(void)
{
    for (size_t i = 0; i < sizeof(refusals) / sizeof(refusals[0]); i++) {
        struct drm_i915_gem_exec_object2 obj[2];
        struct drm_i915_gem_relocation_entry reloc;
        memset(obj, 0, sizeof(obj));
        memset(&reloc, 0, sizeof(reloc));
        obj[0].handle = bo_alloc_check(fd, 4096);
        obj[1].handle = batch_end();
        struct drm_i915_gem_execbuffer2 eb = execbuf_of(obj, 2);
        uint32_t big = 0;
        struct drm_i915_gem_relocation_entry *ro = NULL;
        switch (refusals[i].what) {
        case R_NO_OBJECTS: eb.buffer_count = 0; break;
        case R_BAD_HANDLE: obj[0].handle = 0xdead; break;
        case R_DUPLICATE: obj[0].handle = obj[1].handle; break;
        case R_EXEC_FLAG: eb.flags = 1ull << 20; break;
        case R_OBJECT_FLAG: obj[0].flags = 1u << 8; break;
        // I915_EXEC_VEBOX, 4, is the last of the engine selectors, so 5 names none.
        case R_RING: eb.flags = 5; break;
        // The BSD bits pick between video engines and mean something only together with
        // I915_EXEC_BSD.
        case R_BSD_ON_RENDER: eb.flags = I915_EXEC_RENDER | I915_EXEC_BSD_RING1; break;
        case R_START: eb.batch_start_offset = BBE_SIZE + 8; break;
        // The length alone would fit; start plus length is 8 + 4096 = 4104, 8 bytes past the
        // object's end.
        case R_LENGTH: eb.batch_start_offset = 8, eb.batch_len = BBE_SIZE; break;
        case R_UNALIGNED_LENGTH: eb.batch_len = 4; break;
        case R_CLIPRECTS: eb.num_cliprects = 1; break;
        case R_DR1: eb.DR1 = 1; break;
        case R_CONTEXT: eb.rsvd1 = 99; break;
        case R_LIST_FAULT: eb.buffers_ptr = 4096; break;
        case R_RELOC_FAULT: obj[1].relocation_count = 1, obj[1].relocs_ptr = 4096; break;
        case R_RELOC_TARGET:
        case R_RELOC_DOMAINS:
            reloc.target_handle = refusals[i].what == R_RELOC_TARGET ? 0xdead : obj[0].handle;
            reloc.offset = 64;
            // Offsets are page aligned, so ~0 matches none and the entry cannot be passed over as
            // already right.
            reloc.presumed_offset = ~0ull;
            reloc.read_domains = I915_GEM_DOMAIN_RENDER | I915_GEM_DOMAIN_SAMPLER;
            reloc.write_domain = refusals[i].what == R_RELOC_DOMAINS ? I915_GEM_DOMAIN_RENDER | I915_GEM_DOMAIN_SAMPLER
                                                                      : 0;
            obj[1].relocation_count = 1;
            obj[1].relocs_ptr = (uint64_t)(uintptr_t)&reloc;
            break;
        case R_WRITE_BATCH: obj[1].flags = EXEC_OBJECT_WRITE; break;
        case R_ALIGNMENT: obj[0].alignment = 3 * 4096; break;
        // A canonical address repeats bit 47 in bits 48 to 63. Here bit 47 is set and those above
        // are clear; 0xffff800000000000 would be canonical.
        case R_OFFSET: obj[0].flags = EXEC_OBJECT_PINNED, obj[0].offset = 1ull << 47; break;
        case R_RELOC_READONLY:
            /* Entries that must be written back, in a page the caller
             * cannot write. */
            ro = (struct drm_i915_gem_relocation_entry *)mmap(NULL, 4096, PROT_READ | PROT_WRITE,
                                                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            varo_assert(ro != MAP_FAILED);
            for (int k = 0; k < 3; k++) {
                ro[k].target_handle = obj[0].handle;
                ro[k].offset = 64 + 8 * k;
                ro[k].presumed_offset = ~0ull;
                ro[k].read_domains = I915_GEM_DOMAIN_RENDER;
            }
            // Only after the entries are filled: the kernel can still read them, but its store of
            // presumed_offset faults.
            varo_assert(mprotect(ro, 4096, PROT_READ) == 0);
            obj[1].relocation_count = 3;
            obj[1].relocs_ptr = (uint64_t)(uintptr_t)ro;
            break;
        case R_TOO_BIG:
            /* Without the 48-bit flag an object stays in the low 4 GiB. */
            big = bo_alloc_check(fd, (gen >= 8 ? 1ull << 32 : gem_aperture_size(fd)) + 4096);
            // One page more than 4 GiB from gen 8, or than the aperture before, so it cannot fit
            // even into empty space.
            obj[0].handle = big;
            break;
        }
        int err = __gem_execbuf(fd, &eb);
        varo_assert_f(err == -refusals[i].err, "%s: %s, not %s\n", refusals[i].name, strerror(-err),
                      strerror(refusals[i].err));
        bo_release_check(fd, obj[1].handle);
        if (refusals[i].what != R_BAD_HANDLE && refusals[i].what != R_DUPLICATE && !big)
            bo_release_check(fd, obj[0].handle);
        if (big)
            bo_release_check(fd, big);
        if (ro)
            munmap(ro, 4096);
    }
}

/* A batch storing value at dword 0 of target through a relocation. */
static void store_batch(uint32_t handle, struct drm_i915_gem_relocation_entry *reloc, uint32_t target,
                        uint32_t value)
{
    // From gen 8 dwords 1 and 2 are the address; before, dword 1 stays zero and dword 2 is the
    // address. The value is dword 3 either way, so test_relocations can replace it alone.
    uint32_t cmd[] = {MI_STORE_DWORD_IMM, 0, 0, value, MI_BATCH_BUFFER_END};
    gem_write(fd, handle, 0, cmd, sizeof(cmd));
    memset(reloc, 0, sizeof(*reloc));
    reloc->target_handle = target;
    reloc->offset = gen >= 8 ? 4 : 8;
    reloc->presumed_offset = ~0ull;
    reloc->read_domains = I915_GEM_DOMAIN_INSTRUCTION;
    reloc->write_domain = I915_GEM_DOMAIN_INSTRUCTION;
}

// Runs one batch object three times: with the relocation processed, with NO_RELOC, and with the
// target given as an index. Each run stores a different value, so reading dword 0 shows that its
// own store arrived. The second run needs the address the first left in the batch.
static void test_relocations(void)
{
    struct drm_i915_gem_exec_object2 obj[2];
    struct drm_i915_gem_relocation_entry reloc;
    memset(obj, 0, sizeof(obj));
    obj[0].handle = bo_alloc_check(fd, 4096);
    obj[1].handle = bo_alloc_check(fd, 4096);
    obj[1].relocation_count = 1;
    obj[1].relocs_ptr = (uint64_t)(uintptr_t)&reloc;
    store_batch(obj[1].handle, &reloc, obj[0].handle, 0xc0ffee);
    struct drm_i915_gem_execbuffer2 eb = execbuf_of(obj, 2);
    gem_execbuf(fd, &eb);
    /* Where the objects went, and the relocation's presumed offset. */
    varo_assert(obj[0].offset != obj[1].offset);
    varo_assert_eq_u64(reloc.presumed_offset, obj[0].offset);
    uint32_t v = 0;
    gem_read(fd, obj[0].handle, 0, &v, sizeof(v)); /* waits for the write */
    varo_assert_eq_u32(v, 0xc0ffee);
    uint32_t cmd[3];
    gem_read(fd, obj[1].handle, 0, cmd, sizeof(cmd));
    varo_assert_eq_u32(gen >= 8 ? cmd[1] : cmd[2], (uint32_t)obj[0].offset);

    /* NO_RELOC with the right offsets: the batch is taken as it is; a
     * wrong presumed offset is not looked at, nor its write domain, so
     * the target's write is the object flag's. */
    uint32_t value = 0xbeef;
    // Byte 12 is dword 3, the value; the address patched in by the first run stays.
    gem_write(fd, obj[1].handle, 12, &value, sizeof(value));
    // Wrong on purpose: finding it unchanged afterwards shows that the entry was skipped.
    reloc.presumed_offset = ~0ull;
    eb.flags = I915_EXEC_NO_RELOC;
    obj[0].flags = EXEC_OBJECT_WRITE;
    gem_execbuf(fd, &eb);
    obj[0].flags = 0;
    varo_assert_eq_u64(reloc.presumed_offset, ~0ull);
    gem_read(fd, obj[0].handle, 0, &v, sizeof(v));
    varo_assert_eq_u32(v, 0xbeef);

    /* HANDLE_LUT: the target is an index into the list. */
    uint32_t target = obj[0].handle;
    // A new object in slot 0, so 0x17 can reach it only through a fresh relocation; target keeps
    // the old handle.
    obj[0].handle = bo_alloc_check(fd, 4096);
    obj[0].offset = 0;
    store_batch(obj[1].handle, &reloc, 0, 0x17);
    eb.flags = I915_EXEC_HANDLE_LUT;
    gem_execbuf(fd, &eb);
    varo_assert_eq_u64(reloc.presumed_offset, obj[0].offset);
    gem_read(fd, obj[0].handle, 0, &v, sizeof(v));
    varo_assert_eq_u32(v, 0x17);
    bo_release_check(fd, target);
    bo_release_check(fd, obj[0].handle);
    bo_release_check(fd, obj[1].handle);
}

// On each engine present, starts a batch that loops until told to stop, checks what busy and wait
// report meanwhile, then ends it through the CPU mapping.
static void test_busy_wait(void)
{
    for_each_engine(e) {
        unsigned selector = e->exec_id | e->flags;
        if (!gem_ring_has_physical_engine(fd, selector))
            continue;
        /* A batch jumping to itself until the CPU writes its end. */
        struct drm_i915_gem_exec_object2 obj;
        struct drm_i915_gem_relocation_entry reloc;
        memset(&obj, 0, sizeof(obj));
        memset(&reloc, 0, sizeof(reloc));
        obj.handle = bo_alloc_check(fd, 4096);
        uint32_t *map = (uint32_t *)bo_cpuview_check__cpu(fd, obj.handle, 0, 4096, PROT_READ | PROT_WRITE);
        map[0] = 0; /* MI_NOOP */
        // The jump command; its address starts at dword 2, where the relocation below puts the
        // batch's own start (delta 0).
        map[1] = gen >= 8 ? 0x18800101 : 0x18800100;
        reloc.target_handle = obj.handle;
        reloc.offset = 8;
        reloc.presumed_offset = ~0ull;
        reloc.read_domains = I915_GEM_DOMAIN_COMMAND;
        obj.relocation_count = 1;
        obj.relocs_ptr = (uint64_t)(uintptr_t)&reloc;
        struct drm_i915_gem_execbuffer2 eb = execbuf_of(&obj, 1);
        eb.flags = selector;
        gem_execbuf(fd, &eb);

        struct drm_i915_gem_busy busy = {obj.handle, 0};
        do_ioctl(fd, DRM_IOCTL_I915_GEM_BUSY, &busy);
        /* Read by one engine of its class, written by none. */
        int cls = e->exec_id == I915_EXEC_BLT ? 1 : e->exec_id == I915_EXEC_BSD ? 2 :
                  e->exec_id == I915_EXEC_VEBOX ? 3 : 0;
        // The high 16 bits hold a bit per reading engine class, the low 16 the writer. For BLT,
        // class 1, that is 1 << 17 = 0x20000; comparing the whole word also shows that nothing
        // writes.
        varo_assert_eq_u32(busy.busy, 1u << (16 + cls));
        int64_t timeout = 0;
        varo_assert_eq(__gem_wait(fd, obj.handle, &timeout), -ETIME);
        // In nanoseconds, so 1 ms; the time left is written back, 0 once it has run out.
        timeout = 1000000;
        varo_assert_eq(__gem_wait(fd, obj.handle, &timeout), -ETIME);
        varo_assert_eq(timeout, 0);

        // Both words, since the engine may already be past dword 0 when the first store lands;
        // whichever it fetches next ends the loop.
        __atomic_store_n(&map[0], MI_BATCH_BUFFER_END, __ATOMIC_SEQ_CST);
        __atomic_store_n(&map[1], MI_BATCH_BUFFER_END, __ATOMIC_SEQ_CST);
        timeout = -1;
        varo_assert_eq(__gem_wait(fd, obj.handle, &timeout), 0);
        varo_assert(!gem_bo_busy(fd, obj.handle));
        munmap(map, 4096);
        bo_release_check(fd, obj.handle);
    }
}

// Shared by test_reloc_wait and its thread and kept on the test's stack, so the thread must be
// joined before the test returns. err is read only after the join; done is read earlier, hence the
// atomics.
struct reloc_job {
    struct drm_i915_gem_exec_object2 obj[3];
    struct drm_i915_gem_relocation_entry reloc;
    int err;
    int done;
};

// Takes the variant that returns the error, so the main thread can assert on job->err. done is set
// last and so means that the ioctl has returned.
static void *reloc_submit(void *arg)
{
    struct reloc_job *job = (struct reloc_job *)arg;
    struct drm_i915_gem_execbuffer2 eb = execbuf_of(job->obj, 3);
    job->err = __gem_execbuf(fd, &eb);
    __atomic_store_n(&job->done, 1, __ATOMIC_SEQ_CST);
    return NULL;
}

/* A relocation into an object a spinning batch still reads waits for it to
 * go idle; meanwhile the device answers other requests. */
static void test_reloc_wait(void)
{
    /* The spinner: a batch jumping to itself, reading x. */
    struct drm_i915_gem_exec_object2 spin[2];
    struct drm_i915_gem_relocation_entry jump;
    memset(spin, 0, sizeof(spin));
    memset(&jump, 0, sizeof(jump));
    uint32_t x = bo_alloc_check(fd, 4096);
    spin[0].handle = x;
    spin[1].handle = bo_alloc_check(fd, 4096);
    uint32_t *map = (uint32_t *)bo_cpuview_check__cpu(fd, spin[1].handle, 0, 4096, PROT_READ | PROT_WRITE);
    map[0] = 0; /* MI_NOOP */
    map[1] = gen >= 8 ? 0x18800101 : 0x18800100;
    jump.target_handle = spin[1].handle;
    jump.offset = 8;
    jump.presumed_offset = ~0ull;
    jump.read_domains = I915_GEM_DOMAIN_COMMAND;
    spin[1].relocation_count = 1;
    spin[1].relocs_ptr = (uint64_t)(uintptr_t)&jump;
    struct drm_i915_gem_execbuffer2 eb = execbuf_of(spin, 2);
    // From here x stays busy until the end command is stored through map, so nothing before that
    // may wait for x.
    gem_execbuf(fd, &eb);

    /* A second submission whose relocation writes target's address into x. */
    struct reloc_job job;
    memset(&job, 0, sizeof(job));
    uint32_t target = bo_alloc_check(fd, 4096);
    job.obj[0].handle = target;
    // The entry belongs to x, not to the batch, so it is x the kernel must write into.
    job.obj[1].handle = x;
    job.obj[1].relocation_count = 1;
    job.obj[1].relocs_ptr = (uint64_t)(uintptr_t)&job.reloc;
    // This batch ends at once and stores nothing, so the value found at byte 256 of x can come
    // only from the relocation.
    job.obj[2].handle = batch_end();
    job.reloc.target_handle = target;
    job.reloc.offset = 256;
    job.reloc.presumed_offset = ~0ull;
    job.reloc.read_domains = I915_GEM_DOMAIN_RENDER;
    pthread_t thread;
    varo_assert_eq(pthread_create(&thread, NULL, reloc_submit, &job), 0);
    /* Time for the thread to reach its wait; were it late, the checks
     * below would pass without showing anything, never fail. */
    usleep(200 * 1000);

    /* An unrelated request is answered while x is still busy. */
    uint32_t other = bo_alloc_check(fd, 4096);
    bo_release_check(fd, other);
    varo_assert(gem_bo_busy(fd, x));
    varo_assert(!__atomic_load_n(&job.done, __ATOMIC_SEQ_CST));

    __atomic_store_n(&map[0], MI_BATCH_BUFFER_END, __ATOMIC_SEQ_CST);
    __atomic_store_n(&map[1], MI_BATCH_BUFFER_END, __ATOMIC_SEQ_CST);
    varo_assert_eq(pthread_join(thread, NULL), 0);
    varo_assert_eq(job.err, 0);
    varo_assert_eq_u64(job.reloc.presumed_offset, job.obj[0].offset);
    uint32_t v = 0;
    gem_read(fd, x, 256, &v, sizeof(v));
    varo_assert_eq_u32(v, (uint32_t)job.obj[0].offset);
    munmap(map, 4096);
    bo_release_check(fd, job.obj[2].handle);
    bo_release_check(fd, target);
    bo_release_check(fd, spin[1].handle);
    bo_release_check(fd, x);
}

// Listing runs no fixture, so the names can be printed without a device; the subtests need fd and
// gen from the first fixture.
int main(int argc, char **argv)
{
    varo_subtest_init_parse_opts(&argc, argv, NULL, NULL, NULL, NULL, NULL);

    varo_fixture {
        fd = drm_open_driver(DRIVER_I915);
        gen = mirel_gen(mirel_get_drm_devid(fd));
    }

    varo_subtest("refusals") test_refusals();
    varo_subtest("relocations") test_relocations();
    varo_subtest("busy-wait") test_busy_wait();
    varo_subtest("reloc-wait") test_reloc_wait();

    varo_fixture close(fd);
    varo_exit();
}
