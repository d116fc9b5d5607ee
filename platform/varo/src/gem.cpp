// GEM buffer-object helpers.
#include "varo_core.h"
#include "varo_drm.h"
#include "varo_gem.h"

#include <drm_abi/i915.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

namespace {

// Going through uintptr_t makes the widening to 64 bits unsigned, so a 32-bit address with its top
// bit set is not sign-extended.
uint64_t to_user_pointer(const void *p) { return (uint64_t)(uintptr_t)p; }

// Gives 0 or the negated errno, so the helpers below can return the cause of a failure and compare
// it, as gem_sync does with -ENOTTY.
int ioctl_err(int fd, unsigned long request, void *arg)
{
    if (varo_ioctl(fd, request, arg) != 0)
        return -errno;
    return 0;
}

} // namespace

extern "C" {

// Writes *handle only when the kernel made the object; on failure the caller's value stays as it
// was and the negated errno is returned.
int __bo_alloc_check(int fd, uint64_t size, uint32_t *handle)
{
    struct drm_i915_gem_create create;
    // The request is zeroed whole so that padding and fields not set here reach the kernel as
    // zero. The other requests below are prepared in the same way.
    memset(&create, 0, sizeof(create));
    create.size = size;
    int ret = ioctl_err(fd, DRM_IOCTL_I915_GEM_CREATE, &create);
    if (ret == 0)
        *handle = create.handle;
    // The error is already held in ret, so clearing errno loses nothing.
    errno = 0;
    return ret;
}

uint32_t bo_alloc_check(int fd, uint64_t size)
{
    uint32_t handle = 0;
    varo_assert_eq(__bo_alloc_check(fd, size, &handle), 0);
    return handle;
}

// Drops this descriptor's handle. The object itself lives on while something else, such as a
// framebuffer or another handle, still refers to it.
int __bo_release_check(int fd, uint32_t handle)
{
    struct drm_gem_close close_bo;
    memset(&close_bo, 0, sizeof(close_bo));
    close_bo.handle = handle;
    return ioctl_err(fd, DRM_IOCTL_GEM_CLOSE, &close_bo);
}

void bo_release_check(int fd, uint32_t handle) { varo_assert_eq(__bo_release_check(fd, handle), 0); }

// The kernel copies length bytes from buf into the object, starting offset bytes in, so no mapping
// is needed.
int __gem_write(int fd, uint32_t handle, uint64_t offset, const void *buf, uint64_t length)
{
    struct drm_i915_gem_pwrite pw;
    memset(&pw, 0, sizeof(pw));
    pw.handle = handle;
    pw.offset = offset;
    pw.size = length;
    pw.data_ptr = to_user_pointer(buf);
    return ioctl_err(fd, DRM_IOCTL_I915_GEM_PWRITE, &pw);
}

void gem_write(int fd, uint32_t handle, uint64_t offset, const void *buf, uint64_t length)
{
    varo_assert_eq(__gem_write(fd, handle, offset, buf, length), 0);
}

// The mirror of __gem_write: the kernel writes through data_ptr, so buf must have room for length
// bytes.
int __gem_read(int fd, uint32_t handle, uint64_t offset, void *buf, uint64_t length)
{
    struct drm_i915_gem_pread pr;
    memset(&pr, 0, sizeof(pr));
    pr.handle = handle;
    pr.offset = offset;
    pr.size = length;
    pr.data_ptr = to_user_pointer(buf);
    return ioctl_err(fd, DRM_IOCTL_I915_GEM_PREAD, &pr);
}

void gem_read(int fd, uint32_t handle, uint64_t offset, void *buf, uint64_t length)
{
    varo_assert_eq(__gem_read(fd, handle, offset, buf, length), 0);
}

// Moving an object to a domain waits for GPU work that conflicts with the access, which is what
// gem_sync relies on in its fallback.
int __gem_set_domain(int fd, uint32_t handle, uint32_t read, uint32_t write)
{
    struct drm_i915_gem_set_domain sd;
    memset(&sd, 0, sizeof(sd));
    sd.handle = handle;
    sd.read_domains = read;
    sd.write_domain = write;
    return ioctl_err(fd, DRM_IOCTL_I915_GEM_SET_DOMAIN, &sd);
}

void gem_set_domain(int fd, uint32_t handle, uint32_t read, uint32_t write)
{
    varo_assert_eq(__gem_set_domain(fd, handle, read, write), 0);
}

int __gem_set_caching(int fd, uint32_t handle, uint32_t caching)
{
    struct drm_i915_gem_caching arg;
    memset(&arg, 0, sizeof(arg));
    arg.handle = handle;
    arg.caching = caching;
    return ioctl_err(fd, DRM_IOCTL_I915_GEM_SET_CACHING, &arg);
}

void gem_set_caching(int fd, uint32_t handle, uint32_t caching)
{
    varo_assert_eq(__gem_set_caching(fd, handle, caching), 0);
}

uint32_t gem_get_caching(int fd, uint32_t handle)
{
    struct drm_i915_gem_caching arg;
    memset(&arg, 0, sizeof(arg));
    arg.handle = handle;
    varo_assert_eq(ioctl_err(fd, DRM_IOCTL_I915_GEM_GET_CACHING, &arg), 0);
    return arg.caching;
}

// A null timeout_ns becomes -1, a wait without limit. Otherwise the value is the longest wait in
// nanoseconds, and the kernel's updated figure is stored back on success and on failure alike.
int __gem_wait(int fd, uint32_t handle, int64_t *timeout_ns)
{
    struct drm_i915_gem_wait wait;
    memset(&wait, 0, sizeof(wait));
    wait.bo_handle = handle;
    wait.timeout_ns = timeout_ns ? *timeout_ns : -1;
    int ret = ioctl_err(fd, DRM_IOCTL_I915_GEM_WAIT, &wait);
    if (timeout_ns)
        *timeout_ns = wait.timeout_ns;
    return ret;
}

void gem_sync(int fd, uint32_t handle)
{
    int ret = __gem_wait(fd, handle, nullptr);
    // These two errors are taken to mean that the wait request is not supported. Moving the object
    // to the GTT domain for writing also waits for rendering, so it stands in for the wait.
    if (ret == -ENOTTY || ret == -EINVAL)
        ret = __gem_set_domain(fd, handle, I915_GEM_DOMAIN_GTT, I915_GEM_DOMAIN_GTT);
    varo_assert_eq(ret, 0);
    errno = 0;
}

bool gem_bo_busy(int fd, uint32_t handle)
{
    struct drm_i915_gem_busy busy;
    memset(&busy, 0, sizeof(busy));
    busy.handle = handle;
    varo_assert_eq(ioctl_err(fd, DRM_IOCTL_I915_GEM_BUSY, &busy), 0);
    return busy.busy != 0;
}

// Maps in two steps: the ioctl returns an offset that stands for the object, and mmap on the DRM
// descriptor at that offset makes the view. Either failure gives null with errno still set; the
// caller unmaps with munmap.
void *__bo_cpuview_check__gtt(int fd, uint32_t handle, uint64_t size, int prot)
{
    struct drm_i915_gem_mmap_gtt arg;
    memset(&arg, 0, sizeof(arg));
    arg.handle = handle;
    if (ioctl_err(fd, DRM_IOCTL_I915_GEM_MMAP_GTT, &arg) != 0)
        return nullptr;
    void *ptr = mmap(nullptr, size, prot, MAP_SHARED, fd, (off_t)arg.offset);
    // MAP_FAILED is not null, so without this the assertion in the checking variant would let it
    // pass.
    if (ptr == MAP_FAILED)
        return nullptr;
    errno = 0;
    return ptr;
}

void *bo_cpuview_check__gtt(int fd, uint32_t handle, uint64_t size, int prot)
{
    void *ptr = __bo_cpuview_check__gtt(fd, handle, size, prot);
    varo_assert(ptr);
    return ptr;
}

// Here the kernel makes the mapping inside the ioctl and returns its address, with no mmap call.
// Flags of 0 give the ordinary cached view and I915_MMAP_WC the write-combined one.
static void *gem_mmap(int fd, uint32_t handle, uint64_t offset, uint64_t size, uint64_t flags)
{
    struct drm_i915_gem_mmap arg;
    memset(&arg, 0, sizeof(arg));
    arg.handle = handle;
    arg.offset = offset;
    arg.size = size;
    arg.flags = flags;
    if (ioctl_err(fd, DRM_IOCTL_I915_GEM_MMAP, &arg) != 0)
        return nullptr;
    errno = 0;
    return (void *)(uintptr_t)arg.addr_ptr;
}

// The kernel maps CPU and write-combined views read-write whatever the
// protection asked for; writes through a read-only view are allowed.
void *__bo_cpuview_check__cpu(int fd, uint32_t handle, uint64_t offset, uint64_t size, int prot)
{
    return gem_mmap(fd, handle, offset, size, 0);
}

void *bo_cpuview_check__cpu(int fd, uint32_t handle, uint64_t offset, uint64_t size, int prot)
{
    void *ptr = __bo_cpuview_check__cpu(fd, handle, offset, size, prot);
    varo_assert(ptr);
    return ptr;
}

void *__bo_cpuview_check__wc(int fd, uint32_t handle, uint64_t offset, uint64_t size, int prot)
{
    return gem_mmap(fd, handle, offset, size, I915_MMAP_WC);
}

void *bo_cpuview_check__wc(int fd, uint32_t handle, uint64_t offset, uint64_t size, int prot)
{
    void *ptr = __bo_cpuview_check__wc(fd, handle, offset, size, prot);
    varo_assert(ptr);
    return ptr;
}

// Write-combined views need version 1 or later of the mmap request, the one that takes flags. A
// failed query counts as no support.
bool bo_cpuview_check__has_wc(int fd)
{
    int version = 0;
    return mirel_get_param(fd, I915_PARAM_MMAP_VERSION, &version) == 0 && version >= 1;
}

int __gem_set_tiling(int fd, uint32_t handle, uint32_t tiling, uint32_t stride)
{
    struct drm_i915_gem_set_tiling st;
    memset(&st, 0, sizeof(st));
    st.handle = handle;
    st.tiling_mode = tiling;
    // Untiled objects (mode 0) are sent with stride 0, whatever stride the caller passed.
    st.stride = tiling ? stride : 0;
    int ret = ioctl_err(fd, DRM_IOCTL_I915_GEM_SET_TILING, &st);
    if (ret)
        return ret;
    errno = 0;
    // The kernel may succeed yet write back a different mode. If 1 was asked for and 0 came back,
    // the result is -EINVAL although the ioctl returned 0.
    return st.tiling_mode == tiling ? 0 : -EINVAL;
}

void gem_set_tiling(int fd, uint32_t handle, uint32_t tiling, uint32_t stride)
{
    varo_assert_eq(__gem_set_tiling(fd, handle, tiling, stride), 0);
}

// Either output pointer may be null when the caller does not want that value. On failure neither
// is written.
bool gem_get_tiling(int fd, uint32_t handle, uint32_t *tiling, uint32_t *swizzle)
{
    struct drm_i915_gem_get_tiling gt;
    memset(&gt, 0, sizeof(gt));
    gt.handle = handle;
    if (ioctl_err(fd, DRM_IOCTL_I915_GEM_GET_TILING, &gt) != 0)
        return false;
    errno = 0;
    if (tiling)
        *tiling = gt.tiling_mode;
    if (swizzle)
        *swizzle = gt.swizzle_mode;
    return true;
}

// A failed query reads as no fences, so the caller needs no separate error path.
int gem_available_fences(int fd)
{
    int n = 0;
    if (mirel_get_param(fd, I915_PARAM_NUM_FENCES_AVAIL, &n) != 0)
        n = 0;
    errno = 0;
    return n;
}

// The result is the kernel's retained flag: true while the object's pages are still there, false
// once they have been discarded and the contents are lost.
bool bo_purgeable_check(int fd, uint32_t handle, uint32_t advice)
{
    struct drm_i915_gem_madvise madv;
    memset(&madv, 0, sizeof(madv));
    madv.handle = handle;
    madv.madv = advice;
    varo_assert_eq(ioctl_err(fd, DRM_IOCTL_I915_GEM_MADVISE, &madv), 0);
    return madv.retained != 0;
}

/* The i915 kernels the library serves make no objects in stolen memory:
 * their create request takes no placement (the longer argument's flags are
 * not read), and they report no stolen memory for objects. */
bool bo_alloc_check__has_stolen_support(int fd)
{
    (void)fd;
    return false;
}

uint64_t gem_total_stolen_size(int fd)
{
    (void)fd;
    return 0;
}

// The name is global to the device, so another descriptor can turn it into a handle of its own
// with gem_open.
uint32_t gem_flink(int fd, uint32_t handle)
{
    struct drm_gem_flink flink;
    memset(&flink, 0, sizeof(flink));
    flink.handle = handle;
    varo_assert_eq(ioctl_err(fd, DRM_IOCTL_GEM_FLINK, &flink), 0);
    errno = 0;
    return flink.name;
}

uint32_t gem_open(int fd, uint32_t name)
{
    struct drm_gem_open open_arg;
    memset(&open_arg, 0, sizeof(open_arg));
    open_arg.name = name;
    varo_assert_eq(ioctl_err(fd, DRM_IOCTL_GEM_OPEN, &open_arg), 0);
    // Zero is not a valid GEM handle, so it is rejected even when the ioctl succeeded.
    varo_assert(open_arg.handle != 0);
    errno = 0;
    return open_arg.handle;
}

// Failure, zero and negative values all give false, so a caller cannot tell an unknown parameter
// from a feature that is off.
bool gem_has_param(int fd, int param)
{
    int value = 0;
    bool ok = mirel_get_param(fd, param, &value) == 0 && value > 0;
    errno = 0;
    return ok;
}

// The throttle request takes no argument and fails with EIO when the GPU is wedged; other errors
// do not count as wedged.
static bool gem_is_wedged(int fd)
{
    return varo_ioctl(fd, DRM_IOCTL_I915_GEM_THROTTLE, nullptr) == -1 && errno == EIO;
}

void varo_require_gem(int fd)
{
    varo_require_f(gem_has_param(fd, I915_PARAM_HAS_GEM), "GEM is not available on this device\n");
    bool wedged = gem_is_wedged(fd);
    // The throttle call may have left EIO behind, so errno is cleared once its answer is saved.
    errno = 0;
    varo_require_f(!wedged, "the GPU is wedged\n");
}

uint64_t gem_global_aperture_size(int fd)
{
    struct drm_i915_gem_get_aperture aperture;
    memset(&aperture, 0, sizeof(aperture));
    varo_assert_eq(ioctl_err(fd, DRM_IOCTL_I915_GEM_GET_APERTURE, &aperture), 0);
    errno = 0;
    return aperture.aper_size;
}

#define I915_CONTEXT_PARAM_GTT_SIZE 0x3

// Asks for the address space size of context 0, the default one, as the zeroed ctx_id selects it.
// If the kernel rejects the parameter or reports zero, the global aperture size is used instead.
uint64_t gem_aperture_size(int fd)
{
    struct drm_i915_gem_context_param p;
    memset(&p, 0, sizeof(p));
    p.param = I915_CONTEXT_PARAM_GTT_SIZE;
    if (ioctl_err(fd, DRM_IOCTL_I915_GEM_CONTEXT_GETPARAM, &p) == 0 && p.value) {
        errno = 0;
        return p.value;
    }
    errno = 0;
    return gem_global_aperture_size(fd);
}

// The CPU-mappable aperture is the GPU's second PCI region (BAR 2).
uint64_t gem_mappable_aperture_size(void)
{
    int card = drm_get_card();
    char path[128];
    // With no card number known, card 0 is tried.
    snprintf(path, sizeof(path), "/sys/class/drm/card%d/device/resource", card < 0 ? 0 : card);
    FILE *f = fopen(path, "re");
    uint64_t size = 0;
    if (f) {
        unsigned long long start, end, flags;
        // The file has one line per PCI region, so the line count is the region number. Unused
        // regions have lines of zeros, which keeps the count right.
        for (int bar = 0; fscanf(f, "%llx %llx %llx", &start, &end, &flags) == 3; bar++)
            if (bar == 2) {
                // The end address is inclusive, hence the added 1: 0xd0000000 to 0xdfffffff gives
                // 0x10000000, or 256 MiB. An unused region leaves size at 0 and the assertion
                // below fires.
                if (end > start)
                    size = end - start + 1;
                break;
            }
        fclose(f);
    }
    varo_assert_f(size, "cannot read the mappable aperture size from %s\n", path);
    errno = 0;
    return size;
}

bool gem_has_llc(int fd) { return gem_has_param(fd, I915_PARAM_HAS_LLC); }

// True for aliasing and full PPGTT alike; gem_uses_full_ppgtt tells them apart.
bool gem_uses_ppgtt(int fd) { return gem_has_param(fd, I915_PARAM_HAS_ALIASING_PPGTT); }

// The parameter reads 2 (full) or 3 (full, 48 bits) when each context has an
// address space of its own, 1 for aliasing PPGTT.
bool gem_uses_full_ppgtt(int fd)
{
    int value = 0;
    struct drm_i915_getparam gp;
    memset(&gp, 0, sizeof(gp));
    gp.param = I915_PARAM_HAS_ALIASING_PPGTT;
    gp.value = &value;
    if (ioctl_err(fd, DRM_IOCTL_I915_GETPARAM, &gp))
        value = 0;
    errno = 0;
    return value > 1;
}

// The caller owns the returned descriptor and must close it. It keeps the buffer alive even after
// the handle is closed.
int prime_handle_to_fd(int fd, uint32_t handle)
{
    struct drm_prime_handle args;
    memset(&args, 0, sizeof(args));
    args.handle = handle;
    args.flags = DRM_CLOEXEC;
    args.fd = -1;
    varo_assert_eq(varo_ioctl(fd, DRM_IOCTL_PRIME_HANDLE_TO_FD, &args), 0);
    errno = 0;
    return args.fd;
}

// Importing a buffer that this DRM descriptor already holds yields the existing handle, so one
// close drops it for both users.
uint32_t prime_fd_to_handle(int fd, int dma_buf_fd)
{
    struct drm_prime_handle args;
    memset(&args, 0, sizeof(args));
    args.fd = dma_buf_fd;
    varo_assert_eq(varo_ioctl(fd, DRM_IOCTL_PRIME_FD_TO_HANDLE, &args), 0);
    errno = 0;
    return args.handle;
}

void varo_memcpy_from_wc(void *dst, const void *src, size_t len)
{
    // Volatile word reads keep the compiler from caching or reordering
    // across the view; the hardware does the streaming.
    const volatile unsigned char *s = (const volatile unsigned char *)src;
    unsigned char *d = (unsigned char *)dst;
    size_t i = 0;
    // Steps of 8 keep the source's alignment, so the first test decides for the whole copy. With
    // 20 bytes from an aligned source, two words are copied and then bytes 16 to 19 singly; from
    // an unaligned source all 20 go singly.
    for (; i + 8 <= len && ((uintptr_t)(s + i) & 7) == 0; i += 8) {
        uint64_t v = *(const volatile uint64_t *)(s + i);
        // memcpy is used for the store because dst may be unaligned.
        memcpy(d + i, &v, 8);
    }
    for (; i < len; i++)
        d[i] = s[i];
}

} // extern "C"
