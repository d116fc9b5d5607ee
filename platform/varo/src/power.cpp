// Memory figures of the machine.
#include "varo_core.h"
#include "varo_power.h"

#include <stdio.h>
#include <string.h>
#include <errno.h>
#include <sys/mman.h>
#include <sys/sysinfo.h>

extern "C" {

// Reads memory sizes from the kernel and decides whether a planned set of objects fits. The
// readers give whole MiB; __mirel_check_memory sums those its mode selects, goes back to bytes and
// compares, and mirel_require_memory turns a misfit into an unmet requirement with a message.
// Separately, varo_lock_mem and varo_unlock_mem share one record of pinned memory, so one block at
// most is held at a time.
uint64_t mirel_get_total_ram_mb(void)
{
    struct sysinfo info;
    varo_assert(sysinfo(&info) == 0);
    return (uint64_t)info.totalram * info.mem_unit / (1024 * 1024);
}

// Takes the kernel's MemAvailable estimate, which counts reclaimable cache as well as free pages.
// If the file cannot be opened or has no such line, free plus buffer RAM from sysinfo stands in.
uint64_t mirel_get_avail_ram_mb(void)
{
    FILE *f = fopen("/proc/meminfo", "re");
    if (f) {
        char line[256];
        unsigned long long kb;
        while (fgets(line, sizeof(line), f))
            if (sscanf(line, "MemAvailable: %llu kB", &kb) == 1) {
                fclose(f);
                return kb / 1024;
            }
        fclose(f);
    }
    struct sysinfo info;
    varo_assert(sysinfo(&info) == 0);
    return ((uint64_t)info.freeram + info.bufferram) * info.mem_unit / (1024 * 1024);
}

// Derived from freeswap, so swap already in use is not counted.
uint64_t mirel_get_total_swap_mb(void)
{
    struct sysinfo info;
    varo_assert(sysinfo(&info) == 0);
    return (uint64_t)info.freeswap * info.mem_unit / (1024 * 1024);
}

// A mode with neither flag leaves the total at 0, and then only a request of zero bytes fits.
// Either out pointer may be null.
bool __mirel_check_memory(uint64_t count, uint64_t size, unsigned mode, uint64_t *out_required,
                          uint64_t *out_total)
{
    uint64_t total = 0;
    if (mode & CHECK_RAM)
        total += mirel_get_avail_ram_mb();
    if (mode & CHECK_SWAP)
        total += mirel_get_total_swap_mb();
    total *= 1024 * 1024;
    // count * size, saturating.
    uint64_t required = size && count > UINT64_MAX / size ? UINT64_MAX : count * size;
    if (out_required)
        *out_required = required;
    if (out_total)
        *out_total = total;
    return required <= total;
}

void mirel_require_memory(uint64_t count, uint64_t size, unsigned mode)
{
    uint64_t required, total;
    bool fits = __mirel_check_memory(count, size, mode, &required, &total);
    varo_require_f(fits, "Estimated that we need %llu objects and %llu MiB for the test, but only have %llu MiB available (%s%s)\n",
                   (unsigned long long)count, (unsigned long long)((required + (1 << 20) - 1) >> 20),
                   (unsigned long long)(total >> 20), mode & CHECK_RAM ? "RAM" : "",
                   mode & CHECK_SWAP ? (mode & CHECK_RAM ? " + swap" : "swap") : "");
}

// Null means that nothing is locked; locked_size has a meaning only beside a non-null pointer.
static void *locked_mem;
static size_t locked_size;

void varo_unlock_mem(void)
{
    if (!locked_mem)
        return;
    munlock(locked_mem, locked_size);
    munmap(locked_mem, locked_size);
    locked_mem = NULL;
    locked_size = 0;
}

void varo_lock_mem(int64_t mib)
{
    if (mib <= 0)
        return;
    if (locked_mem) {
        varo_unlock_mem();
        varo_warn("Unlocking previously locked memory.\n");
    }
    size_t size = (size_t)mib << 20;
    /* mlock populates the pages itself: nothing is written here. */
    void *p = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    varo_require_f(p != MAP_FAILED, "Could not map %lld MiB for locking.\n", (long long)mib);
    int ret = mlock(p, size);
    // Saved at once, because the munmap below may overwrite errno before the message is built.
    int err = errno;
    if (ret != 0)
        munmap(p, size);
    varo_assert_f(ret == 0, "Could not mlock %lld MiB: %s\n", (long long)mib, strerror(err));
    locked_mem = p;
    locked_size = size;
}

void mirel_purge_vm_caches(int fd)
{
    (void)fd;
    FILE *f = fopen("/proc/sys/vm/drop_caches", "we");
    if (!f) {
        varo_debug("drop_caches: %s\n", strerror(errno));
        return;
    }
    fputs("3\n", f);
    fclose(f);
}

} // extern "C"
