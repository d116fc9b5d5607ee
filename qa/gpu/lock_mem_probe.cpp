// varo_lock_mem on the device model: the lock comes out of the machine's
// RAM as the figures report it, a lock beyond the RAM fails, and the host's
// memory is neither locked nor filled.
#include "varo.h"
#include "varo_power.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

varo_test_description("Probe of varo_lock_mem.");

/* A figure of this process from the host's /proc/self/status, in kB. */
static unsigned long long host_status_kb(const char *key)
{
    FILE *f = fopen("/proc/self/status", "re");
    char line[256];
    unsigned long long kb = ~0ull;
    size_t n = strlen(key);
    while (f && fgets(line, sizeof(line), f))
        if (strncmp(line, key, n) == 0)
            kb = strtoull(line + n, NULL, 10);
    if (f)
        fclose(f);
    return kb;
}

varo_main
{
    varo_subtest("lock-most")
    {
        uint64_t total = mirel_get_total_ram_mb(), avail = mirel_get_avail_ram_mb();
        unsigned long long rss = host_status_kb("VmRSS:");
        varo_lock_mem((int64_t)total - 512);
        varo_assert_eq_u64(mirel_get_avail_ram_mb(), avail - (total - 512));
        varo_assert_eq_u64(host_status_kb("VmLck:"), 0);
        varo_assert(host_status_kb("VmRSS:") < rss + 64 * 1024);
        varo_lock_mem(256); /* replaces the first lock */
        varo_assert_eq_u64(mirel_get_avail_ram_mb(), avail - 256);
        varo_unlock_mem();
        varo_assert_eq_u64(mirel_get_avail_ram_mb(), avail);
    }
    varo_subtest("lock-nothing")
    {
        uint64_t avail = mirel_get_avail_ram_mb();
        varo_lock_mem(0);
        varo_lock_mem(-5);
        varo_assert_eq_u64(mirel_get_avail_ram_mb(), avail);
    }
    varo_subtest("lock-beyond-ram")
    {
        varo_lock_mem((int64_t)mirel_get_total_ram_mb() + 1);
    }
}
