/*
 * libvaro machine memory figures and power helpers. Memory figures come
 * from sysinfo(2) and /proc/meminfo; locked memory is mlock(2)'d.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CHECK_RAM 0x1
#define CHECK_SWAP 0x2

uint64_t mirel_get_total_ram_mb(void);
uint64_t mirel_get_avail_ram_mb(void);
uint64_t mirel_get_total_swap_mb(void);
/* Skips unless count objects of size bytes fit in the memory that mode
 * names (CHECK_RAM, CHECK_SWAP or both). */
void mirel_require_memory(uint64_t count, uint64_t size, unsigned mode);
bool __mirel_check_memory(uint64_t count, uint64_t size, unsigned mode, uint64_t *out_required,
                          uint64_t *out_total);
/* Locks mib MiB of RAM away for the rest of the process (or until
 * varo_unlock_mem), so that less is left for the test: fails the test when
 * the kernel refuses. Nothing happens for zero or fewer MiB; a second call
 * replaces the first lock. */
void varo_lock_mem(int64_t mib);
void varo_unlock_mem(void);
/* Asks the kernel to drop its clean caches (page cache, dentries, inodes)
 * through /proc/sys/vm/drop_caches, so that memory figures are what
 * objects can have. */
void mirel_purge_vm_caches(int fd);

#ifdef __cplusplus
}
#endif
