// telemetry_pstore_sweep: moves the kernel's persistent-store crash records
// into the telemetry cache as read-only files and frees the firmware storage.
//
// Runs as root and writes into the cache directory: a cache file is written
// under a temporary name that is created fresh (never through an existing
// file or link) and renamed over the final name only once the copy is whole,
// so the cache never holds a partial copy under an entry's name.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#define CACHE_DIR "/var/cache/telemetry/pstore"
#define PSTORE_DIR "/dev/pstore"

static const size_t copy_block = 4096;

static bool is_dot_entry(const char *name)
{
	return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

// Removes what the previous run left in the cache; false only when a path
// cannot be built.
static bool empty_cache(void)
{
	DIR *dir = opendir(CACHE_DIR);
	if (!dir) {
		fprintf(stderr, "Failed to open directory %s : %s\n", CACHE_DIR, strerror(errno));
		return true;
	}
	struct dirent *de;
	while ((de = readdir(dir)) != nullptr) {
		if (is_dot_entry(de->d_name))
			continue;
		char *path = nullptr;
		if (asprintf(&path, "%s/%s", CACHE_DIR, de->d_name) < 0) {
			closedir(dir);
			return false;
		}
		if (remove(path) != 0)
			fprintf(stderr, "Failed to remove file %s : %s\n", path, strerror(errno));
		free(path);
	}
	closedir(dir);
	return true;
}

static int write_block(int fd, const char *data, size_t len)
{
	while (len > 0) {
		ssize_t n = write(fd, data, len);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return -1;
		}
		if (n == 0) {
			errno = EIO;
			return -1;
		}
		data += n;
		len -= (size_t)n;
	}
	return 0;
}

// Opens a fresh temporary file in the cache directory; its name does not
// depend on the entry's, so any entry name that fits the cache fits here.
static int create_temporary(char **tmp_path)
{
	if (asprintf(tmp_path, "%s/.partial-XXXXXX", CACHE_DIR) < 0) {
		*tmp_path = nullptr;
		errno = ENOMEM;
		return -1;
	}
	int fd = mkostemp(*tmp_path, O_CLOEXEC);
	if (fd < 0) {
		int err = errno;
		free(*tmp_path);
		*tmp_path = nullptr;
		errno = err;
		return -1;
	}
	if (fchmod(fd, 0644) != 0) {
		// mkostemp made it 0600; the final mode is set below anyway.
	}
	return fd;
}

// Opens a pstore entry for copying. Only regular files are copied: a link
// is not followed (it could lead anywhere), and nothing waits for a FIFO
// or a device to open.
static int open_entry(const char *src_path)
{
	int in = open(src_path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
	if (in < 0) {
		fprintf(stderr, "Failed to open file %s:%s\n", src_path, strerror(errno));
		return -1;
	}
	struct stat st;
	if (fstat(in, &st) != 0) {
		fprintf(stderr, "Failed to open file %s:%s\n", src_path, strerror(errno));
		close(in);
		return -1;
	}
	if (!S_ISREG(st.st_mode)) {
		fprintf(stderr, "Failed to open file %s:%s\n", src_path, "Not a regular file");
		close(in);
		return -1;
	}
	return in;
}

// Copies one pstore entry into the cache; true when the copy is complete.
static bool copy_entry(const char *src_path, const char *cache_path)
{
	int in = open_entry(src_path);
	if (in < 0)
		return false;
	char *tmp_path = nullptr;
	int out = create_temporary(&tmp_path);
	if (out < 0) {
		fprintf(stderr, "Failed to create file %s:%s\n", cache_path, strerror(errno));
		close(in);
		return false;
	}
	bool complete = true;
	char buf[copy_block];
	for (;;) {
		memset(buf, 0, sizeof(buf));
		ssize_t n = read(in, buf, sizeof(buf));
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			fprintf(stderr, "Failed to read file %s:%s\n", src_path, strerror(errno));
			complete = false;
			break;
		}
		if (n == 0)
			break;
		if (write_block(out, buf, (size_t)n) != 0) {
			fprintf(stderr, "Failed to write file %s:%s\n", cache_path, strerror(errno));
			complete = false;
			break;
		}
	}
	if (complete && fchmod(out, 0444) != 0)
		fprintf(stderr, "Failed changing permissions for file %s: %s\n", cache_path, strerror(errno));
	if (close(out) != 0 && complete) {
		fprintf(stderr, "Failed to write file %s:%s\n", cache_path, strerror(errno));
		complete = false;
	}
	if (complete && rename(tmp_path, cache_path) != 0) {
		fprintf(stderr, "Failed to create file %s:%s\n", cache_path, strerror(errno));
		complete = false;
	}
	if (!complete)
		unlink(tmp_path);
	free(tmp_path);
	close(in);
	return complete;
}

// Copies every entry of the mounted pstore; false when the sweep had to stop.
static bool sweep_entries(void)
{
	DIR *dir = opendir(PSTORE_DIR);
	if (!dir) {
		fprintf(stderr, "ERROR: Error opening pstore mount directory: %s\n", strerror(errno));
		return false;
	}
	struct dirent *de;
	while ((de = readdir(dir)) != nullptr) {
		if (is_dot_entry(de->d_name))
			continue;
		char *src_path = nullptr;
		char *cache_path = nullptr;
		if (asprintf(&src_path, "%s/%s", PSTORE_DIR, de->d_name) < 0) {
			closedir(dir);
			return false;
		}
		if (asprintf(&cache_path, "%s/%s", CACHE_DIR, de->d_name) < 0) {
			free(src_path);
			closedir(dir);
			return false;
		}
		if (copy_entry(src_path, cache_path))
			unlink(src_path);
		else
			fprintf(stderr, "Failed to copy %s file in pstore\n", de->d_name);
		free(src_path);
		free(cache_path);
	}
	closedir(dir);
	return true;
}

int main(int argc, char **argv)
{
	if (!empty_cache())
		return 1;
	if (mkdir(PSTORE_DIR, 0755) != 0 && errno != EEXIST) {
		fprintf(stderr, "ERROR: Error creating directory /dev/pstore: %s\n", strerror(errno));
		return 1;
	}
	int status = 0;
	if (mount("pstore", PSTORE_DIR, "pstore", 0, nullptr) != 0) {
		fprintf(stderr, "ERROR: Failed to mount pstore directory: %s\n", strerror(errno));
		status = 1;
	} else if (!sweep_entries()) {
		status = 1;
	}
	umount(PSTORE_DIR);
	rmdir(PSTORE_DIR);
	return status;
}
