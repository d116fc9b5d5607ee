// Contexts on a device: creation in both forms with its flags and
// extensions, destruction and its refusals, the parameters of a created
// context, submissions naming a context on every engine, each context's own
// address space where the device has full PPGTT (the global GTT where it
// has not), work queued in a context finishing after its destruction, and
// a file's contexts going with the file.
#include "varo.h"
#include "varo_spin.h"

#include <drm_abi/i915.h>
#include <errno.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#define MI_BATCH_BUFFER_END (0xA << 23)
// Header of the store that store_at builds; two address dwords and the value follow it there.
#define MI_STORE_DWORD_IMM 0x10000002

static int fd = -1;
static int gen;
// Filled in by the first fixture: true when I915_PARAM_HAS_ALIASING_PPGTT reads 2 or more. A value
// of 1 means only an aliasing PPGTT, where contexts still share the addresses of the global GTT,
// so it counts as false here.
static bool full_ppgtt;

// Gives 0 or a positive errno. The __gem_ helpers and exec_in give negative ones, which is why
// some checks below compare with ENOENT and others with -ENOENT.
static int req(int f, unsigned long request, void *arg) { return varo_ioctl(f, request, arg) ? errno : 0; }

// Sends pad as given, so that test_destroy can set it to a non-zero value.
static int destroy_raw(int f, uint32_t id, uint32_t pad)
{
    struct drm_i915_gem_context_destroy d = {id, pad};
    return req(f, DRM_IOCTL_I915_GEM_CONTEXT_DESTROY, &d);
}

// The value goes in and comes back through the same field. It is copied back after a failed call
// too, so a caller has to look at the error before using it. A null value sends 0 and returns
// nothing.
static int ctx_param(int f, unsigned long request, uint32_t id, uint64_t param, uint64_t *value, uint32_t size = 0)
{
    struct drm_i915_gem_context_param p = {id, size, param, value ? *value : 0};
    int err = req(f, request, &p);
    if (value)
        *value = p.value;
    return err;
}

static int get_param(int f, uint32_t id, uint64_t param, uint64_t *value)
{
    return ctx_param(f, DRM_IOCTL_I915_GEM_CONTEXT_GETPARAM, id, param, value);
}

static int set_param(int f, uint32_t id, uint64_t param, uint64_t value, uint32_t size = 0)
{
    // The address is that of this function's own copy, so whatever ctx_param writes back is
    // dropped.
    return ctx_param(f, DRM_IOCTL_I915_GEM_CONTEXT_SETPARAM, id, param, &value, size);
}

// The caller owns the returned handle and has to release it, or close the file it belongs to.
static uint32_t batch_end(int f)
{
    const uint32_t bbe = MI_BATCH_BUFFER_END;
    uint32_t h = bo_alloc_check(f, 4096);
    gem_write(f, h, 0, &bbe, sizeof(bbe));
    return h;
}

/* Submits objects (the batch last) on an engine in a context. */
static int exec_in(int f, uint64_t rsvd1, unsigned selector, struct drm_i915_gem_exec_object2 *obj, unsigned count)
{
    struct drm_i915_gem_execbuffer2 eb;
    memset(&eb, 0, sizeof(eb));
    // The kernel reads the array through this address and writes each object's offset back into
    // it; bind_target and test_destroy_busy read their addresses from there.
    eb.buffers_ptr = (uint64_t)(uintptr_t)obj;
    eb.buffer_count = count;
    eb.flags = selector;
    // Passed with all 64 bits rather than as a context id, so test_execution can fill the high
    // half.
    eb.rsvd1 = rsvd1;
    return __gem_execbuf(f, &eb);
}

// Each value names one departure from the request that test_create sets up at the top of its loop.
enum create_case {
    C_PLAIN, C_EXT_NONE, C_UNKNOWN_FLAG, C_SINGLE_TIMELINE, C_NO_CHAIN, C_UNKNOWN_NAME, C_EXT_FLAGS, C_EXT_RSVD,
    C_CHAIN_FAULT, C_SETPARAM_CTX, C_SETPARAM_RECOVERABLE, C_SETPARAM_PRIORITY, C_SETPARAM_BAN_PERIOD,
    C_CLONE_UNKNOWN, C_CLONE_FLAG, C_CLONE_RSVD, C_CLONE_FLAGS, C_LOOP, C_CHAIN,
};

static void test_create(void)
{
    /* A context whose flags a clone copies. */
    uint32_t src = gem_context_create(fd);
    // A new context reads 1 here, so a 0 in a clone of src can only have been copied.
    varo_assert_eq(set_param(fd, src, I915_CONTEXT_PARAM_RECOVERABLE, 0), 0);
    // The recoverable column is compared only when err is 0; in the refused rows it is just
    // filler.
    const struct {
        const char *name;
        enum create_case what;
        int err;
        uint64_t recoverable; /* of the new context */
    } cases[] = {
        {"the 8-byte form", C_PLAIN, 0, 1},
        {"the extended form, no flags", C_EXT_NONE, 0, 1},
        {"an unknown flag", C_UNKNOWN_FLAG, EINVAL, 0},
        {"one timeline (execlists only)", C_SINGLE_TIMELINE, gen >= 8 ? 0 : EINVAL, 1},
        {"extensions flag, empty chain", C_NO_CHAIN, 0, 1},
        {"unknown extension", C_UNKNOWN_NAME, EINVAL, 0},
        {"extension with flags", C_EXT_FLAGS, EINVAL, 0},
        {"extension with a reserved word set", C_EXT_RSVD, EINVAL, 0},
        {"chain unreadable", C_CHAIN_FAULT, EFAULT, 0},
        {"setparam naming a context", C_SETPARAM_CTX, EINVAL, 0},
        {"setparam not recoverable", C_SETPARAM_RECOVERABLE, 0, 0},
        {"setparam priority (no scheduler)", C_SETPARAM_PRIORITY, ENODEV, 0},
        {"setparam ban period", C_SETPARAM_BAN_PERIOD, EINVAL, 0},
        {"clone of no context", C_CLONE_UNKNOWN, ENOENT, 0},
        {"clone with an unknown flag", C_CLONE_FLAG, EINVAL, 0},
        {"clone with rsvd set", C_CLONE_RSVD, EINVAL, 0},
        {"clone of the flags", C_CLONE_FLAGS, 0, 0},
        {"a chain that loops", C_LOOP, E2BIG, 0},
        {"setparam then clone", C_CHAIN, 0, 1},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        // Built afresh for each case, since the switch below edits them and an edit left over
        // would change the next case.
        struct drm_i915_gem_context_create_ext c;
        struct drm_i915_gem_context_create_ext_setparam sp;
        struct drm_i915_gem_context_create_ext_clone cl;
        memset(&c, 0, sizeof(c));
        memset(&sp, 0, sizeof(sp));
        memset(&cl, 0, sizeof(cl));
        sp.base.name = I915_CONTEXT_CREATE_EXT_SETPARAM;
        sp.param.param = I915_CONTEXT_PARAM_RECOVERABLE;
        sp.param.value = 0;
        cl.base.name = I915_CONTEXT_CREATE_EXT_CLONE;
        cl.clone_id = src;
        // The starting request is a valid one: a single setparam extension that turns recoverable
        // off. A case that changes nothing therefore creates a context that reads 0.
        c.flags = I915_CONTEXT_CREATE_FLAGS_USE_EXTENSIONS;
        c.extensions = (uint64_t)(uintptr_t)&sp;
        unsigned long request = DRM_IOCTL_I915_GEM_CONTEXT_CREATE_EXT;
        switch (cases[i].what) {
        // The request number carries the size of the short struct, so the kernel takes only the
        // first 8 bytes. The flags lie where that struct has its pad, hence the 0.
        case C_PLAIN: request = DRM_IOCTL_I915_GEM_CONTEXT_CREATE; c.flags = 0; break;
        // The extensions field still points to sp, but without the flag it must be ignored. The
        // expected 1 shows that the setparam was not applied.
        case C_EXT_NONE: c.flags = 0; break;
        // Replaces the extensions flag instead of adding to it, so the chain cannot be the cause
        // of the EINVAL.
        case C_UNKNOWN_FLAG: c.flags = 1u << 2; break;
        case C_SINGLE_TIMELINE: c.flags = I915_CONTEXT_CREATE_FLAGS_SINGLE_TIMELINE; break;
        case C_NO_CHAIN: c.extensions = 0; break;
        case C_UNKNOWN_NAME: sp.base.name = 7; break;
        case C_EXT_FLAGS: sp.base.flags = 1; break;
        case C_EXT_RSVD: sp.base.rsvd[3] = 1; break;
        // A low address where nothing is expected to be mapped, so reading the first extension
        // faults.
        case C_CHAIN_FAULT: c.extensions = 4096; break;
        // The id has to be 0 in this extension, as it applies to the context being created; even
        // the id of a live context is refused.
        case C_SETPARAM_CTX: sp.param.ctx_id = src; break;
        case C_SETPARAM_RECOVERABLE: break;
        case C_SETPARAM_PRIORITY: sp.param.param = I915_CONTEXT_PARAM_PRIORITY, sp.param.value = 1; break;
        case C_SETPARAM_BAN_PERIOD: sp.param.param = I915_CONTEXT_PARAM_BAN_PERIOD; break;
        case C_CLONE_UNKNOWN: cl.clone_id = 77; c.extensions = (uint64_t)(uintptr_t)&cl; break;
        case C_CLONE_FLAG: cl.flags = 1u << 6; c.extensions = (uint64_t)(uintptr_t)&cl; break;
        case C_CLONE_RSVD: cl.rsvd = 1; c.extensions = (uint64_t)(uintptr_t)&cl; break;
        case C_CLONE_FLAGS: cl.flags = I915_CONTEXT_CLONE_FLAGS; c.extensions = (uint64_t)(uintptr_t)&cl; break;
        // The extension points to itself. The kernel gives up after a bounded number of steps, so
        // the call ends with E2BIG instead of hanging.
        case C_LOOP: sp.base.next_extension = (uint64_t)(uintptr_t)&sp; break;
        case C_CHAIN:
            /* The clone of the flags comes after the setparam and wins. */
            cl.clone_id = 0;
            cl.flags = I915_CONTEXT_CLONE_FLAGS;
            // The clone source is the default context, which is recoverable. The setparam alone
            // would leave 0, so the expected 1 has to come from the clone.
            sp.base.next_extension = (uint64_t)(uintptr_t)&cl;
            break;
        }
        // A filler id: if the call succeeded without storing a new one, get_param below would be
        // asked about a context that does not exist.
        c.ctx_id = 0xdead;
        int err = req(fd, request, &c);
        varo_assert_f(err == cases[i].err, "%s: %s, not %s\n", cases[i].name, strerror(err), strerror(cases[i].err));
        if (err)
            continue;
        varo_assert_f(c.ctx_id != 0 && c.ctx_id != src, "%s: id %u\n", cases[i].name, c.ctx_id);
        // Neither 0 nor 1, so a value the kernel did not write fails the comparison.
        uint64_t v = 7;
        varo_assert_eq(get_param(fd, c.ctx_id, I915_CONTEXT_PARAM_RECOVERABLE, &v), 0);
        varo_assert_f(v == cases[i].recoverable, "%s: recoverable %llu\n", cases[i].name, (unsigned long long)v);
        gem_context_destroy(fd, c.ctx_id);
    }
    gem_context_destroy(fd, src);
}

/* Ids are the lowest free from 1, and come back once destroyed. */
static void test_ids(void)
{
    // A file of its own, since contexts made on fd would shift the ids expected here.
    int f = drm_open_driver_render(DRIVER_I915);
    uint32_t a = 0, b = 0, c = 0;
    varo_assert_eq(__gem_context_create(f, &a), 0);
    varo_assert_eq(__gem_context_create(f, &b), 0);
    varo_assert_eq_u32(a, 1);
    varo_assert_eq_u32(b, 2);
    // Id 2 stays in use while 1 becomes free, so the next creation has to return 1 and not 3.
    varo_assert_eq(__gem_context_destroy(f, a), 0);
    varo_assert_eq(__gem_context_create(f, &c), 0);
    varo_assert_eq_u32(c, 1);
    close(f);
}

static void test_destroy(void)
{
    int other = drm_open_driver_render(DRIVER_I915);
    uint32_t theirs = gem_context_create(other);
    uint32_t live = gem_context_create(fd);
    uint32_t gone = gem_context_create(fd);
    gem_context_destroy(fd, gone);
    // Ids are counted per file, so theirs and live can both be 1. Destroying 1 on fd would then
    // hit live, and 77 stands in. The last row breaks two rules at once and shows that the pad is
    // checked before the id.
    const struct {
        const char *name;
        uint32_t id, pad;
        int err;
    } cases[] = {
        {"non-zero pad", live, 1, EINVAL},
        {"the default context", 0, 0, ENOENT},
        {"an id never made", 55, 0, ENOENT},
        {"an id destroyed", gone, 0, ENOENT},
        {"another file's context", theirs == live ? 77 : theirs, 0, ENOENT},
        {"the default context, pad set", 0, 1, EINVAL},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        int err = destroy_raw(fd, cases[i].id, cases[i].pad);
        varo_assert_f(err == cases[i].err, "%s: %s, not %s\n", cases[i].name, strerror(err), strerror(cases[i].err));
    }
    /* What was refused is still there. */
    uint64_t v;
    // Reading a parameter serves only to show that the id still names a context.
    varo_assert_eq(get_param(fd, live, I915_CONTEXT_PARAM_BANNABLE, &v), 0);
    varo_assert_eq(get_param(other, theirs, I915_CONTEXT_PARAM_BANNABLE, &v), 0);
    gem_context_destroy(fd, live);
    varo_assert_eq(__gem_context_destroy(fd, live), -ENOENT);
    close(other);
}

static void test_params(void)
{
    uint32_t ctx = gem_context_create(fd);
    // Clearing bannable needs administrator rights, so the expected result of that row depends on
    // who runs the test.
    const bool admin = geteuid() == 0;
    // With full PPGTT a context has 48 bits of address space from gen 8 on and 2 GiB before;
    // otherwise its size is that of the global GTT.
    const uint64_t vm = full_ppgtt ? (gen >= 8 ? 1ull << 48 : 1ull << 31) : gem_global_aperture_size(fd);
    // The rows act on one context in this order: bannable must be read as 1 before the next row
    // clears it. The value 5 reads back as 1 because the parameter is kept as a truth value.
    const struct {
        const char *name;
        bool set;
        uint64_t param, value;
        uint32_t size;
        int err;
        uint64_t after; /* the value read back when err is 0 */
    } cases[] = {
        {"address space size", false, I915_CONTEXT_PARAM_GTT_SIZE, 0, 0, 0, vm},
        {"bannable", false, I915_CONTEXT_PARAM_BANNABLE, 0, 0, 0, 1},
        {"not bannable (admin only)", true, I915_CONTEXT_PARAM_BANNABLE, 0, 0, admin ? 0 : EPERM, 0},
        {"no error capture", true, I915_CONTEXT_PARAM_NO_ERROR_CAPTURE, 5, 0, 0, 1},
        {"no zeromap with a size", true, I915_CONTEXT_PARAM_NO_ZEROMAP, 1, 4, EINVAL, 0},
        {"no zeromap", true, I915_CONTEXT_PARAM_NO_ZEROMAP, 1, 0, 0, 1},
        {"priority", true, I915_CONTEXT_PARAM_PRIORITY, 0, 0, ENODEV, 0},
        {"priority read", false, I915_CONTEXT_PARAM_PRIORITY, 0, 0, 0, 0},
        {"ban period", true, I915_CONTEXT_PARAM_BAN_PERIOD, 0, 0, EINVAL, 0},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        // No row expects this value, so a read that stores nothing is caught.
        uint64_t v = 0x5555;
        int err = cases[i].set ? set_param(fd, ctx, cases[i].param, cases[i].value, cases[i].size)
                               : get_param(fd, ctx, cases[i].param, &v);
        varo_assert_f(err == cases[i].err, "%s: %s, not %s\n", cases[i].name, strerror(err), strerror(cases[i].err));
        if (err)
            continue;
        if (cases[i].set)
            varo_assert_eq(get_param(fd, ctx, cases[i].param, &v), 0);
        varo_assert_f(v == cases[i].after, "%s: %#llx, not %#llx\n", cases[i].name, (unsigned long long)v,
                      (unsigned long long)cases[i].after);
        /* The default context keeps its own. */
        if (cases[i].set) {
            varo_assert_eq(get_param(fd, 0, cases[i].param, &v), 0);
            // Of the parameters set successfully, bannable is 1 by default and the other two are
            // 0, which is what the comparison yields.
            varo_assert_f(v == (cases[i].param == I915_CONTEXT_PARAM_BANNABLE), "%s: default context %llu\n",
                          cases[i].name, (unsigned long long)v);
        }
    }
    gem_context_destroy(fd, ctx);
    uint64_t v;
    varo_assert_eq(get_param(fd, ctx, I915_CONTEXT_PARAM_BANNABLE, &v), ENOENT);
    varo_assert_eq(set_param(fd, ctx, I915_CONTEXT_PARAM_BANNABLE, 1), ENOENT);
}

/* Every engine runs a batch in a created context; the id is the low 32
 * bits of rsvd1; an id that names nothing is ENOENT. */
static void test_execution(void)
{
    uint32_t ctx = gem_context_create(fd);
    struct drm_i915_gem_exec_object2 obj;
    memset(&obj, 0, sizeof(obj));
    obj.handle = batch_end(fd);
    for_each_engine(e) {
        unsigned selector = e->exec_id | e->flags;
        if (!gem_has_ring(fd, selector))
            continue;
        // The id ctx + 1 names nothing because the tests destroy what they create on fd and ids
        // are given out lowest first.
        const struct {
            uint64_t rsvd1;
            int err;
        } cases[] = {
            {ctx, 0},
            {0, 0},
            {ctx | (0xdeadull << 32), 0},
            {ctx + 1, -ENOENT},
            {0xffffffffull, -ENOENT},
        };
        for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
            int err = exec_in(fd, cases[i].rsvd1, selector, &obj, 1);
            varo_assert_f(err == cases[i].err, "%s, rsvd1 %#llx: %s\n", e->name, (unsigned long long)cases[i].rsvd1,
                          strerror(-err));
        }
    }
    gem_sync(fd, obj.handle);
    gem_context_destroy(fd, ctx);
    varo_assert_eq(exec_in(fd, ctx, 0, &obj, 1), -ENOENT);
    bo_release_check(fd, obj.handle);
}

/* A batch that stores value at a fixed GPU address. */
static uint32_t store_at(uint64_t address, uint32_t value)
{
    // Five dwords are filled on either path; the zeros left after the batch end are never
    // executed.
    uint32_t cmd[8] = {MI_STORE_DWORD_IMM};
    int n = 1;
    // From gen 8 the address takes two dwords, low half first: 0x100002000 becomes 0x2000, then 1.
    // Earlier a zero dword comes first and the address has 32 bits.
    if (gen >= 8) {
        cmd[n++] = (uint32_t)address;
        cmd[n++] = (uint32_t)(address >> 32);
    } else {
        cmd[n++] = 0;
        cmd[n++] = (uint32_t)address;
    }
    cmd[n++] = value;
    cmd[n++] = MI_BATCH_BUFFER_END;
    uint32_t h = bo_alloc_check(fd, 4096);
    gem_write(fd, h, 0, cmd, sizeof(cmd));
    return h;
}

/* A new target object (obj[0]) bound in a context by an empty batch
 * (obj[1]); its address there. */
static uint64_t bind_target(uint32_t ctx, struct drm_i915_gem_exec_object2 *obj)
{
    // Clears two entries, so obj must have room for both. The caller owns the two handles made
    // here.
    memset(obj, 0, 2 * sizeof(*obj));
    obj[0].handle = bo_alloc_check(fd, 4096);
    obj[1].handle = batch_end(fd);
    varo_assert_eq(exec_in(fd, ctx, I915_EXEC_RENDER, obj, 2), 0);
    return obj[0].offset;
}

/* An address that one context bound an object at reaches that object from
 * that context, and from another only where both share the global GTT. */
static void test_address_spaces(void)
{
    uint32_t a = gem_context_create(fd), b = gem_context_create(fd);
    struct drm_i915_gem_exec_object2 obj[2];
    const uint64_t at = bind_target(a, obj);
    const struct {
        uint32_t ctx;
        uint32_t value;
        bool reaches;
    } cases[] = {
        {b, 0x0b0b0b0b, !full_ppgtt},
        {a, 0x0a0a0a0a, true},
    };
    // The target starts zeroed. With full PPGTT the store from b must leave it at 0, and the one
    // from a makes it 0x0a0a0a0a. Without, it goes to 0x0b0b0b0b first. Running b first keeps a
    // stray store from being hidden.
    uint32_t want = 0;
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        struct drm_i915_gem_exec_object2 batch;
        // The target is deliberately not listed with the batch, so the store can reach it only
        // through the binding that bind_target made.
        memset(&batch, 0, sizeof(batch));
        batch.handle = store_at(at, cases[i].value);
        varo_assert_eq(exec_in(fd, cases[i].ctx, I915_EXEC_RENDER, &batch, 1), 0);
        // As the target is not listed, reading it would not wait for the store; waiting for the
        // batch does.
        gem_sync(fd, batch.handle);
        if (cases[i].reaches)
            want = cases[i].value;
        uint32_t v = 0;
        gem_read(fd, obj[0].handle, 0, &v, sizeof(v));
        varo_assert_f(v == want, "context %u storing at %#llx: object holds %#x, not %#x\n", cases[i].ctx,
                      (unsigned long long)at, v, want);
        bo_release_check(fd, batch.handle);
    }
    /* The other context places the same object where it likes. */
    varo_assert_eq(exec_in(fd, b, I915_EXEC_RENDER, obj, 2), 0);
    // The global GTT holds one binding of the object for all contexts, so the address must be the
    // same. With full PPGTT nothing is promised about it.
    if (!full_ppgtt)
        varo_assert_eq_u64(obj[0].offset, at);
    gem_context_destroy(fd, a);
    gem_context_destroy(fd, b);
    gem_sync(fd, obj[1].handle);
    bo_release_check(fd, obj[0].handle);
    bo_release_check(fd, obj[1].handle);
}

/* Work queued in a context runs to its end after the context is
 * destroyed, in the context's own address space: a spinner holds the
 * engine, a store queued behind it in the same context lands once the
 * spinner is ended. */
static void test_destroy_busy(void)
{
    uint32_t ctx = gem_context_create(fd);
    struct drm_i915_gem_exec_object2 obj[2];
    const uint64_t at = bind_target(ctx, obj);

    struct varo_spin_factory opts;
    memset(&opts, 0, sizeof(opts));
    opts.ctx = ctx;
    opts.engine = I915_EXEC_RENDER;
    struct varo_spin *spin = varo_spin_batch_factory(fd, &opts);

    // The empty batch from bind_target is done with; its handle is dropped before the slot is
    // reused.
    bo_release_check(fd, obj[1].handle);
    obj[1].handle = store_at(at, 0x5107e);
    // The store uses a fixed address without a relocation, so this flag is what tells the kernel
    // that the batch writes the target. The busy check and the read below depend on it.
    obj[0].flags = EXEC_OBJECT_WRITE;
    varo_assert_eq(exec_in(fd, ctx, I915_EXEC_RENDER, obj, 2), 0);
    // The address is already written into the batch, so the object must not have moved.
    varo_assert_eq_u64(obj[0].offset, at);
    varo_assert(gem_bo_busy(fd, obj[0].handle));
    // Has to come before the spinner is ended, or the store might finish before the context is
    // destroyed.
    gem_context_destroy(fd, ctx);

    varo_spin_batch_end(spin);
    uint32_t v = 0;
    // Waits for the queued write, so no separate sync is needed.
    gem_read(fd, obj[0].handle, 0, &v, sizeof(v));
    varo_assert_eq_u32(v, 0x5107e);
    varo_spin_batch_free(fd, spin);
    bo_release_check(fd, obj[0].handle);
    bo_release_check(fd, obj[1].handle);
}

/* A file's contexts go with it: a new file has none of them. */
static void test_file_release(void)
{
    int f = drm_open_driver_render(DRIVER_I915);
    uint32_t ctx = gem_context_create(f);
    struct drm_i915_gem_exec_object2 obj;
    memset(&obj, 0, sizeof(obj));
    // Neither this handle nor the context is released by hand; closing the file takes both.
    obj.handle = batch_end(f);
    varo_assert_eq(exec_in(f, ctx, 0, &obj, 1), 0);
    close(f);
    f = drm_open_driver_render(DRIVER_I915);
    uint64_t v;
    varo_assert_eq(get_param(f, ctx, I915_CONTEXT_PARAM_BANNABLE, &v), ENOENT);
    varo_assert_eq(__gem_context_destroy(f, ctx), -ENOENT);
    close(f);
}

int main(int argc, char **argv)
{
    varo_subtest_init_parse_opts(&argc, argv, NULL, NULL, NULL, NULL, NULL);

    // The tests build their expected results from gen and full_ppgtt, so both have to be known
    // before the first subtest runs.
    varo_fixture {
        fd = drm_open_driver_render(DRIVER_I915);
        gen = mirel_gen(mirel_get_drm_devid(fd));
        struct drm_i915_getparam gp;
        int ppgtt = 0;
        gp.param = I915_PARAM_HAS_ALIASING_PPGTT;
        gp.value = &ppgtt;
        varo_assert_eq(req(fd, DRM_IOCTL_I915_GETPARAM, &gp), 0);
        full_ppgtt = ppgtt >= 2;
        gem_require_contexts(fd);
    }

    // The subtests share only what the fixture sets and make their own contexts, so none needs
    // another to have run.
    varo_subtest("create") test_create();
    varo_subtest("ids") test_ids();
    varo_subtest("destroy") test_destroy();
    varo_subtest("params") test_params();
    varo_subtest("execution") test_execution();
    varo_subtest("address-spaces") test_address_spaces();
    varo_subtest("destroy-busy") test_destroy_busy();
    varo_subtest("file-release") test_file_release();

    varo_fixture close(fd);
    varo_exit();
}
