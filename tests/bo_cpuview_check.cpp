// CPU view test: the i915 GEM mmap ioctl maps an object's pages through the
// CPU cache. A handle that does not exist is refused; a fresh mapping reads
// zeros and sees what the write ioctl wrote; the mapping outlives the handle;
// and objects as large as the apertures and RAM can be mapped and touched
// page by page.
#include "varo.h"

#include <drm_abi/i915.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

// The small checks sit in the subtests themselves, while the four large sizes share
// test_huge_bo(), which derives the size, checks that memory suffices and then exercises the
// mapping in two passes. One descriptor, opened by the first fixture and closed by the last,
// serves them all, so handles and mappings are released inside each check.
#define OBJECT_SIZE 16384
#define PAGE_SIZE 4096

static int fd;
/* The pattern page of the large-object check; file-scope so that a skip
 * after its allocation leaves it reachable, not lost. */
static char *cpu_pattern;

enum huge_kind { HALF_MAPPABLE, BIG, HUGE_APERTURE, SWAP };

static void test_huge_bo(enum huge_kind kind)
{
    uint64_t size = 0;
    unsigned mode = CHECK_RAM;
    switch (kind) {
    case HALF_MAPPABLE: size = gem_mappable_aperture_size() / 2; break;
    case BIG: size = gem_mappable_aperture_size() + PAGE_SIZE; break;
    case HUGE_APERTURE: size = gem_aperture_size(fd) + PAGE_SIZE; break;
    case SWAP:
        // One MiB more than RAM, so the object cannot be wholly resident: 8192 MiB of RAM gives
        // 8193 << 20 bytes. That is why swap is counted as well.
        size = (mirel_get_total_ram_mb() + 1) << 20;
        mode = CHECK_RAM | CHECK_SWAP;
        break;
    }
    uint64_t last_offset = size - PAGE_SIZE;

    mirel_require_memory(1, size, mode);

    // Frees the page left by an earlier run that was skipped; after a complete run the pointer is
    // NULL and this does nothing.
    free(cpu_pattern);
    cpu_pattern = (char *)malloc(PAGE_SIZE);
    varo_assert(cpu_pattern);
    // The cast wraps every 256 bytes, so byte 300 holds the same value as byte 44.
    for (int i = 0; i < PAGE_SIZE; i++)
        cpu_pattern[i] = (char)i;

    uint32_t handle = bo_alloc_check(fd, size);
    char *ptr_cpu = (char *)__bo_cpuview_check__cpu(fd, handle, 0, size, PROT_READ | PROT_WRITE);
    varo_require(ptr_cpu);

    // Needs the handle, so it comes before the release. From there on the mapping alone keeps the
    // object alive.
    gem_set_domain(fd, handle, I915_GEM_DOMAIN_CPU, I915_GEM_DOMAIN_CPU);
    bo_release_check(fd, handle);

    varo_debug("Exercising %'llu bytes\n", (unsigned long long)size);

    for (int pass = 0; pass < 2; pass++) {
        memcpy(ptr_cpu, cpu_pattern, PAGE_SIZE);
        varo_assert(memcmp(ptr_cpu, cpu_pattern, PAGE_SIZE) == 0);
        memset(ptr_cpu, 0xcc, PAGE_SIZE);

        memcpy(ptr_cpu + last_offset, cpu_pattern, PAGE_SIZE);
        varo_assert(memcmp(ptr_cpu + last_offset, cpu_pattern, PAGE_SIZE) == 0);
        memset(ptr_cpu + last_offset, 0xcc, PAGE_SIZE);

        // Both end pages were just filled with 0xcc, so they must be equal.
        varo_assert(memcmp(ptr_cpu, ptr_cpu + last_offset, PAGE_SIZE) == 0);

        // One byte per page is enough to fault it in. The value is the page number cut to 8 bits:
        // page 257 stores 1.
        for (uint64_t i = 0; i < size; i += PAGE_SIZE)
            ptr_cpu[i] = (char)(i >> 12);
    }

    munmap(ptr_cpu, size);
    free(cpu_pattern);
    cpu_pattern = NULL;
}

varo_main
{
    struct drm_i915_gem_mmap arg;
    uint8_t expected[OBJECT_SIZE];
    uint8_t buf[OBJECT_SIZE];
    uint8_t *addr;
    int ret;

    varo_fixture
        fd = drm_open_driver(DRIVER_I915);

    varo_subtest("bad-object") {
        memset(&arg, 0, sizeof(arg));
        arg.handle = 0x10101010;
        arg.size = 4096;
        // The raw ioctl lets the failure be inspected; errno is read before any other call can
        // change it.
        ret = ioctl(fd, DRM_IOCTL_I915_GEM_MMAP, &arg);
        varo_assert(ret == -1 && errno == ENOENT);
    }

    varo_subtest("basic") {
        memset(&arg, 0, sizeof(arg));
        arg.handle = bo_alloc_check(fd, OBJECT_SIZE);
        arg.offset = 0;
        arg.size = OBJECT_SIZE;
        ret = ioctl(fd, DRM_IOCTL_I915_GEM_MMAP, &arg);
        varo_assert(ret == 0);
        addr = (uint8_t *)(uintptr_t)arg.addr_ptr;

        varo_info("Testing contents of newly created object.\n");
        memset(expected, 0, sizeof(expected));
        varo_assert(memcmp(addr, expected, sizeof(expected)) == 0);

        varo_info("Testing coherency of writes and mmap reads.\n");
        memset(buf, 0, sizeof(buf));
        // Only bytes 1024 to 2047 are set, so data landing at a wrong offset shows up in the
        // comparison.
        memset(buf + 1024, 0x01, 1024);
        gem_write(fd, arg.handle, 0, buf, OBJECT_SIZE);
        varo_assert(memcmp(buf, addr, sizeof(buf)) == 0);

        varo_info("Testing that mapping stays after close\n");
        bo_release_check(fd, arg.handle);
        varo_assert(memcmp(buf, addr, sizeof(buf)) == 0);

        varo_info("Testing unmapping\n");
        munmap(addr, OBJECT_SIZE);
    }

    varo_subtest("short-mmap") {
        // Maps just the first of the object's four pages; the unmap must use that length, not
        // OBJECT_SIZE.
        uint32_t handle = bo_alloc_check(fd, OBJECT_SIZE);
        void *ptr = bo_cpuview_check__cpu(fd, handle, 0, 4096, PROT_WRITE);
        memset(ptr, 0, 4096);
        munmap(ptr, 4096);
        bo_release_check(fd, handle);
    }

    varo_subtest("basic-small-bo")
        test_huge_bo(HALF_MAPPABLE);

    varo_subtest("big-bo")
        test_huge_bo(BIG);

    varo_subtest("huge-bo")
        test_huge_bo(HUGE_APERTURE);

    varo_subtest("swap-bo")
        test_huge_bo(SWAP);

    varo_fixture
        close(fd);
}
