/*
 * libvaro debugfs and sysfs access for a DRM device: the device's debugfs
 * directory (/sys/kernel/debug/dri/<minor>) and its sysfs node
 * (/sys/dev/char/226:<minor>).
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Directory descriptor of the device's debugfs directory, -1 if absent. A
 * descriptor number that is no longer open falls back to the device the
 * library opened last. */
int varo_debugfs_dir(int fd);
int varo_debugfs_open(int fd, const char *name, int flags);
/* Reads a debugfs file into buf, zero-terminated; buf is empty on error. */
void __varo_debugfs_read(int fd, const char *name, char *buf, size_t size);
bool varo_debugfs_search(int fd, const char *name, const char *text);

/* Directory descriptor of the device's sysfs node, -1 if absent; *idx (when
 * not null) gets the card number. */
int varo_sysfs_open(int fd, int *idx);
int varo_sysfs_scanf(int dir, const char *path, const char *format, ...) __attribute__((format(scanf, 3, 4)));
int varo_sysfs_printf(int dir, const char *path, const char *format, ...) __attribute__((format(printf, 3, 4)));
bool varo_sysfs_set(int dir, const char *path, const char *text);
/* Reads a whole file below dir; malloc'd, null on error. */
char *varo_sysfs_get(int dir, const char *path);

/* GEM objects the driver holds once idle, from i915_gem_objects ("N objects,
 * M bytes"); -1 when the file cannot be read. */
int varo_get_stable_obj_count(int fd);

/* Writes an integer module parameter of the i915 driver. */
bool varo_set_module_param_int(const char *name, int value);

/* The driver's prefaulting of relocation lists off (a fault in them then
 * takes the slow path) and on again: module parameter prefault_disable. */
void varo_disable_prefault(void);
void varo_enable_prefault(void);

#ifdef __cplusplus
}
#endif
