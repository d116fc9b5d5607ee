/*
 * LD_PRELOAD shim for the pstore sweeper's tests. A mount of the pstore file
 * system never reaches the kernel: it becomes a bind mount of the fake tree
 * named by TM_FAKE_PSTORE, or fails with the errno in TM_FAKE_PSTORE_FAIL.
 * Without TM_FAKE_PSTORE it fails with EPERM. Every pstore mount is noted in
 * the file TM_SHIM_LOG, when set, so a test can prove the shim was used.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

static void note(const char *what, const char *target)
{
	const char *log = getenv("TM_SHIM_LOG");
	if (!log)
		return;
	FILE *f = fopen(log, "a");
	if (!f)
		return;
	fprintf(f, "%s %s\n", what, target);
	fclose(f);
}

int mount(const char *source, const char *target, const char *type,
	  unsigned long flags, const void *data)
{
	if (type && strcmp(type, "pstore") == 0) {
		const char *fail = getenv("TM_FAKE_PSTORE_FAIL");
		const char *fake = getenv("TM_FAKE_PSTORE");
		if (fail) {
			note("fail", target);
			errno = atoi(fail) > 0 ? atoi(fail) : ENODEV;
			return -1;
		}
		if (!fake) {
			note("refused", target);
			errno = EPERM;
			return -1;
		}
		note("bind", target);
		return (int)syscall(SYS_mount, fake, target, NULL, (unsigned long)MS_BIND, NULL);
	}
	return (int)syscall(SYS_mount, source, target, type, flags, data);
}
