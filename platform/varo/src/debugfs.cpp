// debugfs and sysfs files of a DRM device.
#include "varo_core.h"
#include "varo_debugfs.h"
#include "varo_drm.h"
#include "varo_exec.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

namespace {

// Minor from the latest successful fstat in device_minor, which reuses it when a descriptor cannot
// be identified. It stays -1 until then.
int last_minor = -1;

// The primary minor of the device behind fd (render minors map to the
// primary's debugfs directory number).
int device_minor(int fd)
{
    struct stat st;
    // Only a character device has a meaningful st_rdev. Otherwise the last known minor is used,
    // then the card of the last opened device, which may still be -1.
    if (fstat(fd, &st) == 0 && S_ISCHR(st.st_mode)) {
        last_minor = (int)minor(st.st_rdev);
        return last_minor;
    }
    if (last_minor >= 0)
        return last_minor;
    int card = drm_get_card();
    return card;
}

// Looks at this descriptor alone: unlike device_minor it neither reads nor updates last_minor.
int raw_minor(int fd)
{
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISCHR(st.st_mode))
        return (int)minor(st.st_rdev);
    return drm_get_card();
}

// The card number of the device a minor belongs to. Render minors are
// numbered among the devices that have one, so a render node's card is the
// primary node listed beside it in its device's drm directory.
int card_of(int minor)
{
    if (minor < 128)
        return minor;
    char path[64];
    snprintf(path, sizeof(path), "/sys/dev/char/226:%d/device/drm", minor);
    // Fallback when the directory cannot be opened or lists no card: 128 gives 0, 129 gives 1.
    int card = minor - 128;
    if (DIR *dir = opendir(path)) {
        while (dirent *e = readdir(dir)) {
            int n;
            char tail;
            // The extra %c rejects names with a suffix: "card1" converts one item and is taken,
            // "card1-x" converts two and is ignored, "renderD128" converts none.
            if (sscanf(e->d_name, "card%d%c", &n, &tail) == 1)
                card = n;
        }
        closedir(dir);
    }
    return card;
}

// Reads to end of file in chunks, because debugfs and sysfs files do not report a usable size up
// front. A read error ends the loop and returns what was gathered so far. The descriptor stays
// open for the caller to close.
std::string read_fd_all(int fd)
{
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out.append(buf, (size_t)n);
    }
    return out;
}

} // namespace

extern "C" {

// Returns a directory descriptor the caller must close, or -1. A render minor is translated first,
// so 128 whose device lists card1 opens dri/1.
int varo_debugfs_dir(int fd)
{
    int minor = device_minor(fd);
    if (minor < 0)
        return -1;
    char path[64];
    snprintf(path, sizeof(path), "/sys/kernel/debug/dri/%d", card_of(minor));
    return open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int varo_debugfs_open(int fd, const char *name, int flags)
{
    int dir = varo_debugfs_dir(fd);
    if (dir < 0)
        return -1;
    int file = openat(dir, name, flags | O_CLOEXEC);
    // The close of the directory may change errno, so the value from openat is kept for the
    // caller. The opened file does not depend on the directory descriptor.
    int err = errno;
    close(dir);
    errno = err;
    return file;
}

void __varo_debugfs_read(int fd, const char *name, char *buf, size_t size)
{
    if (!size)
        return;
    // Set before the open, so a file that cannot be opened reads as an empty string.
    buf[0] = '\0';
    int file = varo_debugfs_open(fd, name, O_RDONLY);
    if (file < 0)
        return;
    std::string text = read_fd_all(file);
    close(file);
    // One byte is held back for the terminator: a buffer of 256 receives at most 255 bytes and
    // longer text is cut.
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    memcpy(buf, text.data(), n);
    buf[n] = '\0';
}

// A plain substring search over the whole file. False means either that the text is absent or that
// the file could not be opened.
bool varo_debugfs_search(int fd, const char *name, const char *text)
{
    int file = varo_debugfs_open(fd, name, O_RDONLY);
    if (file < 0)
        return false;
    std::string content = read_fd_all(file);
    close(file);
    return content.find(text) != std::string::npos;
}

int varo_sysfs_open(int fd, int *idx)
{
    int minor = raw_minor(fd);
    if (minor < 0)
        return -1;
    // Filled in before the open, so the card number is delivered even when the directory then
    // fails to open. The path below keeps the raw minor, since sysfs has an entry for render nodes
    // too.
    if (idx)
        *idx = card_of(minor);
    char path[64];
    snprintf(path, sizeof(path), "/sys/dev/char/226:%d", minor);
    return open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Returns a heap string the caller must free, or null if the file does not open. A trailing
// newline is kept.
char *varo_sysfs_get(int dir, const char *path)
{
    int file = openat(dir, path, O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return nullptr;
    std::string content = read_fd_all(file);
    close(file);
    return strdup(content.c_str());
}

// Returns the number of converted items. -1 stands for a file that did not open, and also for an
// empty one, where vsscanf reports EOF.
int varo_sysfs_scanf(int dir, const char *path, const char *format, ...)
{
    char *text = varo_sysfs_get(dir, path);
    if (!text)
        return -1;
    va_list args;
    va_start(args, format);
    int n = vsscanf(text, format, args);
    va_end(args);
    free(text);
    return n;
}

int varo_sysfs_printf(int dir, const char *path, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    char *text = nullptr;
    // The text is formatted completely first so that it reaches the attribute in one write; sysfs
    // handles each write as a separate store.
    int len = vasprintf(&text, format, args);
    va_end(args);
    if (len < 0)
        return -1;
    int file = openat(dir, path, O_WRONLY | O_CLOEXEC);
    if (file < 0) {
        free(text);
        return -1;
    }
    ssize_t n = write(file, text, (size_t)len);
    int err = errno;
    close(file);
    free(text);
    errno = err;
    return n < 0 ? -1 : (int)n;
}

bool varo_sysfs_set(int dir, const char *path, const char *text)
{
    int len = (int)strlen(text);
    // Passing the text through "%s" keeps percent signs in it literal. A short write counts as
    // failure because the lengths then differ.
    return varo_sysfs_printf(dir, path, "%s", text) == len;
}

int varo_get_stable_obj_count(int fd)
{
    // Idles the engines first so that the count is not taken while submitted work still holds
    // objects.
    gem_quiescent_gpu(fd);
    char buf[256];
    __varo_debugfs_read(fd, "i915_gem_objects", buf, sizeof(buf));
    int count = -1;
    // An unreadable file leaves buf empty, which converts nothing and gives -1; "42 objects" gives
    // 42.
    if (sscanf(buf, "%d objects", &count) != 1)
        return -1;
    return count;
}

bool varo_set_module_param_int(const char *name, int value)
{
    char path[256];
    snprintf(path, sizeof(path), "/sys/module/i915/parameters/%s", name);
    int file = open(path, O_WRONLY | O_CLOEXEC);
    if (file < 0)
        return false;
    char text[32];
    int len = snprintf(text, sizeof(text), "%d\n", value);
    bool ok = write(file, text, (size_t)len) == len;
    close(file);
    return ok;
}

// The parameter is a disable flag, so 1 turns prefaulting off and 0 turns it back on.
void varo_disable_prefault(void) { varo_set_module_param_int("prefault_disable", 1); }

void varo_enable_prefault(void) { varo_set_module_param_int("prefault_disable", 0); }

} // extern "C"
