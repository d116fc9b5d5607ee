// libvaro's device and GEM helpers on a device: each subtest uses a group
// of helpers the way the test programs do and checks what they return.
#include "varo.h"

#include <drm_abi/i915.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

// Exercises device, GEM, debugfs, sysfs and memory helpers against a real i915 device, one subtest
// per group. Main opens the device in a fixture and keeps it in the shared fd, which the subtests
// use and a closing fixture releases at the end, so they depend on that fixture having run. Data
// checks write a seeded pattern by one path and compare it after reading it back. Subtests release
// the objects they create, which keeps the object count comparable from one to the next.
static int fd = -1;

static void fill(uint32_t *words, size_t n, uint32_t seed)
{
    // Each word depends on its index, so misplaced data fails as well as lost data. The sum wraps
    // at 32 bits: with seed 1 the words start 0x1, 0x9e3779ba, 0x3c6ef373. The formula must stay
    // identical to the one in check_pattern.
    for (size_t i = 0; i < n; i++)
        words[i] = seed + (uint32_t)i * 0x9e3779b9u;
}

static void check_pattern(const uint32_t *words, size_t n, uint32_t seed)
{
    for (size_t i = 0; i < n; i++)
        varo_assert_eq_u32(words[i], seed + (uint32_t)i * 0x9e3779b9u);
}

static int debugfs_object_count(void)
{
    char buf[128];
    int count = -1;
    __varo_debugfs_read(fd, "i915_gem_objects", buf, sizeof(buf));
    // The text is part of the failure message, so an unexpected format can be seen in the log.
    varo_assert_f(sscanf(buf, "%d objects", &count) == 1, "i915_gem_objects: \"%s\"\n", buf);
    return count;
}

static void test_identity(void)
{
    uint32_t devid = mirel_get_drm_devid(fd);
    int gen = mirel_gen(devid);
    varo_info("devid=%#x gen=%d\n", devid, gen);
    // The lower bound comes first: this requires gen to be 2 or more.
    varo_assert_lte(2, gen);
    varo_assert(is_mirel_device(fd));
    varo_require_gem(fd);
    varo_assert_lte(0, drm_get_card());
}

static void test_write_read(void)
{
    uint32_t data[1024], back[1024];
    uint32_t handle = bo_alloc_check(fd, sizeof(data));
    fill(data, 1024, 1);
    gem_write(fd, handle, 0, data, sizeof(data));
    memset(back, 0, sizeof(back));
    gem_read(fd, handle, 0, back, sizeof(back));
    check_pattern(back, 1024, 1);
    // A part at an offset.
    gem_read(fd, handle, 400, back, 64);
    // Byte 400 is word 100, so the 64 bytes are words 100 to 115. The start of back still held
    // words 0 to 15 from the full read, so a read that ignored the offset would fail here.
    varo_assert(memcmp(back, (char *)data + 400, 64) == 0);
    bo_release_check(fd, handle);
}

static void test_views(void)
{
    // Each view writes with its own seed (2, 3, then 4), so contents left by the previous view
    // cannot pass the next check.
    const size_t size = 16384;
    uint32_t back[16384 / 4];
    uint32_t handle = bo_alloc_check(fd, size);

    uint32_t *cpu = (uint32_t *)bo_cpuview_check__cpu(fd, handle, 0, size, PROT_READ | PROT_WRITE);
    // The domain change comes before the first store through the mapping, so that the kernel can
    // settle caches for CPU access.
    gem_set_domain(fd, handle, I915_GEM_DOMAIN_CPU, I915_GEM_DOMAIN_CPU);
    fill(cpu, size / 4, 2);
    gem_read(fd, handle, 0, back, size);
    check_pattern(back, size / 4, 2);
    munmap(cpu, size);

    uint32_t *gtt = (uint32_t *)bo_cpuview_check__gtt(fd, handle, size, PROT_READ | PROT_WRITE);
    // The object was last written through the CPU, so it has to move to the GTT domain before this
    // mapping is used.
    gem_set_domain(fd, handle, I915_GEM_DOMAIN_GTT, I915_GEM_DOMAIN_GTT);
    fill(gtt, size / 4, 3);
    gem_read(fd, handle, 0, back, size);
    check_pattern(back, size / 4, 3);
    munmap(gtt, size);

    if (bo_cpuview_check__has_wc(fd)) {
        uint32_t *wc = (uint32_t *)bo_cpuview_check__wc(fd, handle, 0, size, PROT_READ | PROT_WRITE);
        fill(wc, size / 4, 4);
        // Read back through the mapping itself, where the two views above go through gem_read.
        varo_memcpy_from_wc(back, wc, size);
        check_pattern(back, size / 4, 4);
        munmap(wc, size);
    }
    bo_release_check(fd, handle);
}

static void test_refusals(void)
{
    // The double-underscore variants hand the error back for comparison. The cases rely on
    // 0x10101010 not being a live handle on this fd.
    uint32_t handle = 0, word = 0;
    varo_assert_eq(__bo_alloc_check(fd, 0, &handle), -EINVAL);
    varo_assert_eq(__gem_write(fd, 0x10101010, 0, &word, sizeof(word)), -ENOENT);
    varo_assert_eq(__gem_read(fd, 0x10101010, 0, &word, sizeof(word)), -ENOENT);
    varo_assert_eq(__bo_release_check(fd, 0x10101010), -EINVAL);
    varo_assert(__bo_cpuview_check__gtt(fd, 0x10101010, 4096, PROT_READ) == NULL);
    handle = bo_alloc_check(fd, 4096);
    // Four bytes from offset 4094 end at 4098, two beyond the object, although the start lies
    // inside it.
    varo_assert_eq(__gem_write(fd, handle, 4096 - 2, &word, sizeof(word)), -EINVAL); // past the end
    bo_release_check(fd, handle);
}

static void test_apertures(void)
{
    uint64_t global = gem_global_aperture_size(fd);
    uint64_t client = gem_aperture_size(fd);
    uint64_t mappable = gem_mappable_aperture_size();
    varo_info("aperture global=%llu client=%llu mappable=%llu\n", (unsigned long long)global,
              (unsigned long long)client, (unsigned long long)mappable);
    varo_assert(global > 0 && client > 0);
    varo_assert(mappable > 0 && mappable <= global);
}

static void test_debugfs_count(void)
{
    // Counts are compared with this baseline, since other objects may already exist.
    int before = debugfs_object_count();
    uint32_t handle = bo_alloc_check(fd, 4096);
    varo_assert_eq(debugfs_object_count(), before + 1);
    varo_assert(varo_debugfs_search(fd, "i915_gem_objects", "objects"));
    bo_release_check(fd, handle);
    varo_assert_eq(debugfs_object_count(), before);
    /* The stable count idles the GPU with a batch of its own on every
     * engine: that batch's object must be gone when the count is read,
     * every time. */
    for (int i = 0; i < 300; i++)
        varo_assert_eq(varo_get_stable_obj_count(fd), before);
}

static void test_sysfs(void)
{
    int idx = -1;
    int dir = varo_sysfs_open(fd, &idx);
    varo_assert_lte(0, dir);
    int major = 0, minor = -1;
    varo_assert_eq(varo_sysfs_scanf(dir, "dev", "%d:%d", &major, &minor), 2);
    // 226 is the Linux character device major for DRM. For card 0 the attribute reads "226:0", so
    // minor must equal the index varo_sysfs_open stored.
    varo_assert_eq(major, 226);
    varo_assert_eq(minor, idx);
    close(dir);
}

static void test_other_opens(void)
{
    int render = drm_open_driver_render(DRIVER_I915);
    uint32_t handle = bo_alloc_check(render, 4096);
    bo_release_check(render, handle);
    close(render);
    // Expects no match, so it holds only on a machine without a device for either of these
    // drivers.
    varo_assert_eq(__drm_open_driver(DRIVER_VC4 | DRIVER_AMDGPU), -1);
    int any = __drm_open_driver(DRIVER_ANY);
    varo_assert_lte(0, any);
    close(any);
}

// Children share the parent's DRM file: an object made there is the
// parent's too.
static void test_children_share_the_file(void)
{
    uint32_t handle = bo_alloc_check(fd, 4096);
    int child;
    varo_fork(child, 2) {
        // Child 0 writes 0xc0ffee00 at byte 0 and child 1 writes 0xc0ffee01 at byte 4. The words
        // do not overlap, so the children may run in any order.
        uint32_t word = 0xc0ffee00u + (uint32_t)child;
        gem_write(fd, handle, (uint64_t)child * 4, &word, sizeof(word));
    }
    // Both writes must have finished before the parent reads.
    varo_waitchildren();
    uint32_t words[2];
    gem_read(fd, handle, 0, words, sizeof(words));
    varo_assert_eq_u32(words[0], 0xc0ffee00u);
    varo_assert_eq_u32(words[1], 0xc0ffee01u);
    bo_release_check(fd, handle);
}

static void test_memory_figures(void)
{
    uint64_t total = mirel_get_total_ram_mb();
    uint64_t avail = mirel_get_avail_ram_mb();
    varo_info("total_ram_mb=%llu avail_ram_mb=%llu\n", (unsigned long long)total, (unsigned long long)avail);
    varo_assert(total > 0 && avail <= total);
    varo_assert(__mirel_check_memory(1, 1 << 20, CHECK_RAM, NULL, NULL));
    // The product is 2^80, which would wrap to 0 in 64 bits and seem to fit.
    varo_assert(!__mirel_check_memory(1ull << 40, 1ull << 40, CHECK_RAM, NULL, NULL)); // saturates, no wrap
}

int main(int argc, char **argv)
{
    varo_subtest_init_parse_opts(&argc, argv, NULL, NULL, NULL, NULL, NULL);

    varo_fixture {
        fd = drm_open_driver(DRIVER_I915);
        varo_require_gem(fd);
    }

    varo_subtest("identity") test_identity();
    varo_subtest("write-read") test_write_read();
    varo_subtest("views") test_views();
    varo_subtest("refusals") test_refusals();
    varo_subtest("apertures") test_apertures();
    varo_subtest("debugfs-count") test_debugfs_count();
    varo_subtest("sysfs") test_sysfs();
    varo_subtest("other-opens") test_other_opens();
    varo_subtest("children-share-the-file") test_children_share_the_file();
    varo_subtest("memory-figures") test_memory_figures();

    varo_fixture
        close(fd);

    varo_exit();
}
