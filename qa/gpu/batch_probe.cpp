// The batch record (lib/mirel_batchbuffer with libvaro and libdrm_mirel) on
// a descriptor whose ioctls this program answers itself: what a flush would
// hand the kernel (the batch bytes written, the object list, the relocation
// entries, the engine) is recorded and checked, nothing is executed. The
// "fails-*" subtests must fail, with the reports the run test expects.
#include "mirel_batchbuffer.h"
#include "varo.h"

#include <drm_abi/i915.h>
#include <drm_mirel/bufmgr.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <map>
#include <vector>

// Defining ioctl in the program itself lets the real buffer libraries run while their requests on
// one descriptor are answered from tables here. Object contents arrive by pwrite and are kept by
// handle; an execbuffer call copies its arguments and the batch's bytes into submissions, which
// the checks then compare with expected values. Most checks start from new_batch, which empties
// that list, so counts begin at zero. The opening fixture must set fake_fd before the buffer
// manager is created, and the closing one frees the batches left by the failing subtests.
#define GEN7_DEVID 0x0162
#define GEN9_DEVID 0x1912
#define GEN5_DEVID 0x0046

static int fake_fd = -1;
static uint32_t fake_devid;
// Handles count upwards and are not reused after a close, so bytes left in contents by a closed
// object cannot be mistaken for those of a newer one.
static uint32_t next_handle = 1;
static std::map<uint32_t, std::vector<uint8_t>> contents; // written by pwrite

// A copy of one execbuffer call, taken because the arrays belong to the caller. relocs runs
// parallel to objects: relocs[i] holds the entries of objects[i].
struct submission {
    std::vector<drm_i915_gem_exec_object2> objects;
    std::vector<std::vector<drm_i915_gem_relocation_entry>> relocs;
    std::vector<uint32_t> batch; // the batch object's dwords, batch_len of them
    uint32_t batch_len;
    uint64_t flags;
};
static std::vector<submission> submissions;

// Where the kernel puts an object: above 4 GiB, so that the high dword of
// an address shows.
static uint64_t placed_at(uint32_t handle) { return (1ull << 32) + (uint64_t)handle * 0x10000; }

// Answers one request the way the kernel would, with 0 or with -1 and errno. A request or
// parameter not handled here falls out of the switch and fails with EINVAL.
static int fake_ioctl(unsigned long request, void *arg)
{
    switch (request) {
    case DRM_IOCTL_I915_GEM_CREATE: {
        auto *c = (drm_i915_gem_create *)arg;
        c->handle = next_handle++;
        // Sizes are rounded up to whole pages: 1 becomes 4096, 4097 becomes 8192.
        c->size = (c->size + 4095) & ~4095ull;
        return 0;
    }
    case DRM_IOCTL_GEM_CLOSE: return 0;
    case DRM_IOCTL_I915_GETPARAM: {
        auto *gp = (drm_i915_getparam *)arg;
        if (gp->param != I915_PARAM_CHIPSET_ID)
            break;
        *gp->value = (int)fake_devid;
        return 0;
    }
    case DRM_IOCTL_I915_GEM_PWRITE: {
        auto *pw = (drm_i915_gem_pwrite *)arg;
        std::vector<uint8_t> &c = contents[pw->handle];
        // The copy grows only when a write reaches past its end, so a later write to the start
        // leaves the rest as it was. Any gap is filled with zeros.
        if (c.size() < pw->offset + pw->size)
            c.resize(pw->offset + pw->size);
        memcpy(c.data() + pw->offset, (const void *)(uintptr_t)pw->data_ptr, pw->size);
        return 0;
    }
    case DRM_IOCTL_I915_GEM_EXECBUFFER2: {
        auto *eb = (drm_i915_gem_execbuffer2 *)arg;
        submission s;
        auto *objects = (drm_i915_gem_exec_object2 *)(uintptr_t)eb->buffers_ptr;
        s.objects.assign(objects, objects + eb->buffer_count);
        for (const drm_i915_gem_exec_object2 &o : s.objects) {
            auto *r = (drm_i915_gem_relocation_entry *)(uintptr_t)o.relocs_ptr;
            s.relocs.emplace_back(r, r + o.relocation_count);
        }
        // The batch is taken to be the last object in the list, which is the execbuffer2 default.
        // Looking up an object that had no pwrite creates an empty entry.
        const std::vector<uint8_t> &c = contents[s.objects.back().handle];
        // Dwords that were not written stay zero. The relocation graph check depends on this,
        // since it submits 8 bytes of a batch it has not filled.
        s.batch.resize(eb->batch_len / 4);
        if (!c.empty())
            memcpy(s.batch.data(), c.data(), std::min<size_t>(c.size(), eb->batch_len));
        s.batch_len = eb->batch_len;
        s.flags = eb->flags;
        submissions.push_back(s);
        // The chosen addresses go back through the caller's array, as the kernel does it, and this
        // is how the library learns offset64. The recorded copy was made earlier and keeps the
        // offsets as submitted.
        for (uint32_t i = 0; i < eb->buffer_count; i++)
            objects[i].offset = placed_at(objects[i].handle);
        return 0;
    }
    }
    errno = EINVAL;
    return -1;
}

// The libraries' requests on the fake descriptor are answered above; every
// other descriptor gets the kernel.
extern "C" int ioctl(int fd, unsigned long request, ...) __THROW
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    // Until the fixture opens the descriptor fake_fd is -1, and the second test keeps a call on
    // descriptor -1 from being answered here.
    if (fd == fake_fd && fake_fd >= 0)
        return fake_ioctl(request, arg);
    // The raw system call is needed because calling ioctl by name would come back into this
    // function.
    return (int)syscall(SYS_ioctl, fd, request, arg);
}

static struct mirel_batchbuffer *new_batch(drm_mirel_bufmgr *bufmgr, uint32_t devid)
{
    fake_devid = devid;
    submissions.clear();
    return mirel_batchbuffer_alloc(bufmgr, devid);
}

// Dword i of a call carries i in its low bits, so a check can tell which one it is looking at.
// Numbering restarts at 0 with each call.
static void fill_dwords(struct mirel_batchbuffer *batch, unsigned int count)
{
    for (unsigned int i = 0; i < count; i++)
        mirel_batchbuffer_emit_dword(batch, 0x01000000 + i);
}

// Block lengths by generation: dwords announced, relocations among them.
static void check_block_lengths(drm_mirel_bufmgr *bufmgr)
{
    // From generation 8 on, an address takes two dwords, so each relocation adds one to the
    // announced length: 8 dwords with 2 relocations take (8 + 2) * 4 = 40 bytes on GEN9 but 32 on
    // GEN7.
    const struct {
        uint32_t devid;
        unsigned int n, r, bytes;
    } blocks[] = {
        {GEN7_DEVID, 8, 2, 32}, {GEN7_DEVID, 4, 1, 16}, {GEN7_DEVID, 1, 0, 4},
        {GEN9_DEVID, 8, 2, 40}, {GEN9_DEVID, 4, 1, 20}, {GEN9_DEVID, 1, 0, 4},
    };
    for (const auto &b : blocks) {
        struct mirel_batchbuffer *batch = new_batch(bufmgr, b.devid);
        mirel_batchbuffer_begin(batch, b.n, b.r);
        varo_assert_eq((int)(batch->end - batch->ptr), (int)b.bytes);
        // The block must be filled exactly before advance, which compares what was written with
        // what was announced. Afterwards a null end means that no block is open.
        fill_dwords(batch, b.bytes / 4);
        mirel_batchbuffer_advance(batch);
        varo_assert(batch->end == NULL);
        varo_assert_eq((int)(batch->ptr - batch->buffer), (int)b.bytes);
        mirel_batchbuffer_free(batch);
    }
}

static void check_copy_start(drm_mirel_bufmgr *bufmgr)
{
    // The low digit of the first dword is the block's length in dwords less two: 32 / 4 - 2 = 6
    // and 40 / 4 - 2 = 8. The caller's flags are ORed into the same dword.
    const struct {
        uint32_t devid;
        uint32_t flags, first;
        int bytes;
    } starts[] = {
        {GEN7_DEVID, 0, 0x54f00006, 32},
        {GEN7_DEVID, 0x00300000, 0x54f00006 | 0x00300000, 32},
        {GEN9_DEVID, 0, 0x54f00008, 40},
        {GEN9_DEVID, 0x00308800, 0x54f00008 | 0x00308800, 40},
    };
    for (const auto &s : starts) {
        struct mirel_batchbuffer *batch = new_batch(bufmgr, s.devid);
        mirel_batchbuffer_copy_start(batch, s.flags);
        varo_assert_eq_u32(*(uint32_t *)batch->buffer, s.first);
        varo_assert_eq((int)(batch->end - batch->buffer), s.bytes);
        // One dword less than the block, because copy_start has already written the first: 7
        // remain of 8, or 9 of 10.
        fill_dwords(batch, (unsigned int)s.bytes / 4 - 1);
        mirel_batchbuffer_advance(batch);
        mirel_batchbuffer_free(batch);
    }
}

// 16 bytes stay free for the batch end: 1020 dwords fit, and the space
// counts down from 4080.
static void check_reserved_space(drm_mirel_bufmgr *bufmgr)
{
    struct mirel_batchbuffer *batch = new_batch(bufmgr, GEN9_DEVID);
    varo_assert_eq((int)mirel_batchbuffer_space(batch), 4096 - 16);
    fill_dwords(batch, 3);
    varo_assert_eq((int)mirel_batchbuffer_space(batch), 4096 - 16 - 12);
    fill_dwords(batch, 1017);
    varo_assert_eq((int)mirel_batchbuffer_space(batch), 0);
    mirel_batchbuffer_flush(batch);
    varo_assert_eq((int)submissions.size(), 1);
    // The whole buffer went: 1020 dwords, the batch end and a no-op.
    varo_assert_eq((int)submissions[0].batch_len, 4088);
    // Index 1019 is the last dword of the second fill, whose numbering began again at index 3,
    // hence 1019 - 3 = 1016.
    varo_assert_eq_u32(submissions[0].batch[1019], 0x01000000 + 1016);
    varo_assert_eq_u32(submissions[0].batch[1020], 0x05000000);
    varo_assert_eq_u32(submissions[0].batch[1021], 0);
    mirel_batchbuffer_free(batch);
}

// A block opens in place with exactly its length free, and after a flush
// at the start of the empty buffer with one dword less.
static void check_exact_fit(drm_mirel_bufmgr *bufmgr)
{
    for (uint32_t devid : {GEN7_DEVID, GEN9_DEVID}) {
        for (unsigned int short_by : {0u, 4u}) {
            struct mirel_batchbuffer *batch = new_batch(bufmgr, devid);
            unsigned int block = batch->gen >= 8 ? 40 : 32;
            // On GEN9 this writes 1010 dwords and leaves 40 bytes, or with short_by 4 writes 1011
            // and leaves 36. The first case must open the block without a flush, the second must
            // flush first.
            fill_dwords(batch, (4080 - block + short_by) / 4);
            varo_assert_eq((int)mirel_batchbuffer_space(batch), (int)(block - short_by));
            uint8_t *before = batch->ptr;
            mirel_batchbuffer_begin(batch, 8, 2);
            if (short_by == 0) {
                varo_assert_eq((int)submissions.size(), 0);
                varo_assert(batch->ptr == before);
            } else {
                varo_assert_eq((int)submissions.size(), 1);
                varo_assert(batch->ptr == batch->buffer);
                // What was written, the batch end, a no-op to a whole qword.
                varo_assert_eq((int)submissions[0].batch_len, (int)((before - batch->buffer) + 4 + 7) & ~7);
            }
            varo_assert(batch->end == batch->ptr + block);
            fill_dwords(batch, block / 4);
            mirel_batchbuffer_advance(batch);
            mirel_batchbuffer_free(batch);
        }
    }
}

// A store of a dword through a relocation, flushed: the bytes, the object
// list, the relocation entry and the engine the kernel would get; and the
// address the kernel chose is presumed by the next relocation.
static void check_flush(drm_mirel_bufmgr *bufmgr)
{
    const struct {
        uint32_t devid;
        int ring;          /* -1: the default flush */
        uint64_t expect_ring;
        int fenced;
    } flushes[] = {
        {GEN9_DEVID, I915_EXEC_RENDER, I915_EXEC_RENDER, 0},
        {GEN9_DEVID, -1, I915_EXEC_BLT, 1},
        {GEN7_DEVID, I915_EXEC_BSD, I915_EXEC_BSD, 0},
        {GEN7_DEVID, -1, I915_EXEC_BLT, 1},
        {GEN5_DEVID, -1, I915_EXEC_RENDER, 0},
    };
    for (const auto &f : flushes) {
        struct mirel_batchbuffer *batch = new_batch(bufmgr, f.devid);
        bool wide = batch->gen >= 8;
        drm_mirel_bo *target = drm_mirel_bo_alloc(bufmgr, "target", 4096, 4096);
        varo_assert(target);
        varo_assert(target->offset64 == 0);
        // The handle is saved before the flush, which gives the batch a new object. The recorded
        // object list is compared with the old one.
        int batch_handle = batch->bo->handle;
        // The first round presumes address 0. The second presumes what the fake kernel wrote back:
        // for a target with handle 5, 0x100050000, so GEN9 must emit 0x00050040 and then 1, while
        // GEN7 emits the low dword alone.
        for (int round = 0; round < 2; round++) {
            uint64_t presumed = target->offset64;
            mirel_batchbuffer_begin(batch, 3, 1);
            mirel_batchbuffer_emit_dword(batch, wide ? 0x10000002 : 0x10400001);
            mirel_batchbuffer_emit_reloc(batch, target, 0x40, I915_GEM_DOMAIN_INSTRUCTION,
                                         I915_GEM_DOMAIN_INSTRUCTION, f.fenced);
            mirel_batchbuffer_emit_dword(batch, 0xc0ffee00 + round);
            mirel_batchbuffer_advance(batch);
            if (f.ring < 0)
                mirel_batchbuffer_flush(batch);
            else
                mirel_batchbuffer_flush_on_ring(batch, f.ring);
            varo_assert(batch->ptr == batch->buffer && batch->end == NULL);
            varo_assert(batch->bo->handle != batch_handle); // a new object for the next batch
            varo_assert_eq((int)submissions.size(), round + 1);
            const submission &s = submissions.back();
            std::vector<uint32_t> want = {wide ? 0x10000002u : 0x10400001u, (uint32_t)(presumed + 0x40)};
            if (wide)
                want.push_back((uint32_t)((presumed + 0x40) >> 32));
            want.push_back(0xc0ffee00 + round);
            want.push_back(0x05000000);
            // The batch is padded to a whole qword. With a wide address there are 4 dwords and the
            // batch end, so a zero makes it 6; with a narrow one 3 and the batch end are already
            // even.
            if (want.size() & 1)
                want.push_back(0);
            varo_assert(s.batch == want);
            varo_assert_eq((int)s.batch_len, (int)want.size() * 4);
            varo_assert(s.flags == f.expect_ring);
            varo_assert_eq((int)s.objects.size(), 2);
            varo_assert_eq((int)s.objects[0].handle, target->handle);
            varo_assert_eq((int)s.objects[1].handle, batch_handle);
            varo_assert(s.objects[0].flags == (f.fenced ? EXEC_OBJECT_NEEDS_FENCE : 0u));
            varo_assert_eq((int)s.objects[0].relocation_count, 0);
            varo_assert_eq((int)s.objects[1].relocation_count, 1);
            // The entry's offset is in bytes from the start of the batch: 4, as the address
            // follows the one command dword.
            const drm_i915_gem_relocation_entry &r = s.relocs[1][0];
            varo_assert(r.offset == 4 && r.delta == 0x40 && r.target_handle == (uint32_t)target->handle);
            varo_assert(r.presumed_offset == presumed);
            varo_assert(r.read_domains == I915_GEM_DOMAIN_INSTRUCTION &&
                        r.write_domain == I915_GEM_DOMAIN_INSTRUCTION);
            varo_assert(target->offset64 == placed_at((uint32_t)target->handle));
            batch_handle = batch->bo->handle;
        }
        // Nothing written: nothing submitted.
        mirel_batchbuffer_flush(batch);
        varo_assert_eq((int)submissions.size(), 2);
        drm_mirel_bo_unreference(target);
        mirel_batchbuffer_free(batch);
    }
}

// The objects a batch reaches: depth first, each once, the batch last; a
// batch that points at itself is listed once (and holds no reference on
// itself: it goes with its last unreference).
static void check_relocation_graph(drm_mirel_bufmgr *bufmgr)
{
    // This check allocates its objects directly, without new_batch, so it has to empty the list
    // itself.
    submissions.clear();
    drm_mirel_bo *batch = drm_mirel_bo_alloc(bufmgr, "batch", 4096, 0);
    drm_mirel_bo *a = drm_mirel_bo_alloc(bufmgr, "a", 4096, 0);
    drm_mirel_bo *b = drm_mirel_bo_alloc(bufmgr, "b", 4096, 0);
    varo_assert(batch && a && b);
    varo_assert_eq(drm_mirel_bo_emit_reloc(batch, 0, batch, 4, I915_GEM_DOMAIN_COMMAND, 0), 0);
    varo_assert_eq(drm_mirel_bo_emit_reloc(batch, 8, a, 0, I915_GEM_DOMAIN_RENDER, 0), 0);
    varo_assert_eq(drm_mirel_bo_emit_reloc(a, 0, b, 0, I915_GEM_DOMAIN_RENDER, 0), 0);
    // b is already reached through a. This second path must not list it again, yet the fence it
    // asks for must show on the single entry.
    varo_assert_eq(drm_mirel_bo_emit_reloc_fence(batch, 16, b, 0, I915_GEM_DOMAIN_RENDER, 0), 0);
    varo_assert_eq(drm_mirel_bo_get_reloc_count(batch), 3);
    // A relocation needs 4 bytes, and 4094 + 4 runs past the 4096-byte object. The count of 3
    // checked after the submission shows that the refused entry was not kept.
    varo_assert_eq(drm_mirel_bo_emit_reloc(batch, 4094, a, 0, I915_GEM_DOMAIN_RENDER, 0), -EINVAL);
    varo_assert_eq(drm_mirel_bo_mrb_exec(batch, 8, NULL, 0, 0, I915_EXEC_RENDER), 0);
    varo_assert_eq((int)submissions.size(), 1);
    const submission &s = submissions[0];
    varo_assert_eq((int)s.objects.size(), 3);
    // The walk skips the batch's pointer to itself, goes down through a to b, and lists an object
    // after those it points at: b, a, batch.
    varo_assert(s.objects[0].handle == (uint32_t)b->handle && s.objects[1].handle == (uint32_t)a->handle &&
                s.objects[2].handle == (uint32_t)batch->handle);
    varo_assert(s.objects[0].flags == EXEC_OBJECT_NEEDS_FENCE && s.objects[1].flags == 0);
    varo_assert(s.objects[1].relocation_count == 1 && s.objects[2].relocation_count == 3);
    varo_assert(s.relocs[2][0].target_handle == (uint32_t)batch->handle && s.relocs[2][0].delta == 4);
    // More bytes than the batch object holds must be refused.
    varo_assert_eq(drm_mirel_bo_mrb_exec(batch, 8192, NULL, 0, 0, I915_EXEC_RENDER), -EINVAL);
    drm_mirel_bo_unreference(a);
    drm_mirel_bo_unreference(b);
    drm_mirel_bo_unreference(batch);
}

// The three refusals: each ends its subtest, leaving its batch to the
// closing fixture.
static struct mirel_batchbuffer *abandoned[3];

static void fail_nested_begin(drm_mirel_bufmgr *bufmgr)
{
    // The batch is stored before anything can fail, because the failing check jumps out of this
    // function and the closing fixture then has no other way to find it.
    struct mirel_batchbuffer *b = abandoned[0] = new_batch(bufmgr, GEN9_DEVID);
    mirel_batchbuffer_begin(b, 2, 0);
    mirel_batchbuffer_begin(b, 1, 0);
}

static void fail_short_block(drm_mirel_bufmgr *bufmgr)
{
    struct mirel_batchbuffer *b = abandoned[1] = new_batch(bufmgr, GEN7_DEVID);
    mirel_batchbuffer_copy_start(b, 0);
    // copy_start opened a block of 8 dwords and wrote the first. Six more make 7, so advance must
    // refuse the block as one dword short.
    fill_dwords(b, 6);
    mirel_batchbuffer_advance(b);
}

static void fail_full_buffer(drm_mirel_bufmgr *bufmgr)
{
    struct mirel_batchbuffer *b = abandoned[2] = new_batch(bufmgr, GEN9_DEVID);
    // 1020 dwords fill the 4080 usable bytes, so the last one of these would run into the space
    // reserved for the batch end.
    fill_dwords(b, 1021);
}

int main(int argc, char **argv)
{
    static drm_mirel_bufmgr *bufmgr; /* kept across the subtests' jumps */

    varo_subtest_init_parse_opts(&argc, argv, NULL, NULL, NULL, NULL, NULL);

    varo_fixture {
        fake_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        varo_assert(fake_fd >= 0);
        bufmgr = drm_mirel_bufmgr_gem_init(fake_fd, 4096);
        varo_assert(bufmgr);
        fake_devid = GEN9_DEVID;
        varo_assert_eq(drm_mirel_bufmgr_gem_get_devid(bufmgr), GEN9_DEVID);
    }

    varo_subtest("block-lengths")
        check_block_lengths(bufmgr);
    varo_subtest("copy-start")
        check_copy_start(bufmgr);
    varo_subtest("reserved-space")
        check_reserved_space(bufmgr);
    varo_subtest("exact-fit")
        check_exact_fit(bufmgr);
    varo_subtest("flush")
        check_flush(bufmgr);
    varo_subtest("relocation-graph")
        check_relocation_graph(bufmgr);
    varo_subtest("fails-nested-begin")
        fail_nested_begin(bufmgr);
    varo_subtest("fails-short-block")
        fail_short_block(bufmgr);
    varo_subtest("fails-full-buffer")
        fail_full_buffer(bufmgr);

    // The batches go before the buffer manager, since their objects were allocated from it.
    varo_fixture {
        for (struct mirel_batchbuffer *b : abandoned)
            mirel_batchbuffer_free(b);
        drm_mirel_bufmgr_destroy(bufmgr);
    }

    varo_exit();
}
