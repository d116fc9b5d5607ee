// java_launch: run a Java archive as if it were an executable.
//
//   java_launch <archive> [argument...]
//
// Installed as <home>/lib/<name>, it replaces itself with
// <home>/bin/java -jar <archive> <argument...> once the archive's first
// local ZIP header carries the Java archive marker (extra record 0xCAFE).
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

static constexpr size_t header_buffer_size = 65536;
static constexpr size_t min_header_bytes = 35;
static constexpr unsigned local_header_signature = 0x04034B50;
static constexpr unsigned archive_marker = 0xCAFE;

static char runtime_path[PATH_MAX];
static char archive_path[PATH_MAX];
static unsigned char header[header_buffer_size];

[[noreturn]] static void fail(const char *message, int code)
{
	errno = code;
	perror(message);
	exit(1);
}

static unsigned le16(const unsigned char *p) { return p[0] | (unsigned)p[1] << 8; }
static unsigned le32(const unsigned char *p) { return le16(p) | (unsigned)le16(p + 2) << 16; }

// Cuts the path at its last '/'; false when there is none.  A launcher in
// /lib thus runs /bin/java; one directly in / has no installation.
static bool cut_last_component(char *path)
{
	char *slash = strrchr(path, '/');
	if (!slash)
		return false;
	*slash = '\0';
	return true;
}

// The runtime belongs to the installation the launcher itself lies in: the
// kernel's record of the running executable, not a caller-chosen argv[0].
static void locate_runtime()
{
	static const char suffix[] = "/bin/java";
	if (!realpath("/proc/self/exe", runtime_path))
		fail("can't locate java", errno);
	if (!cut_last_component(runtime_path) || !cut_last_component(runtime_path))
		fail("can't locate java", ENOENT);
	if (strlen(runtime_path) + sizeof suffix > sizeof runtime_path)
		fail("can't locate java", ENAMETOOLONG);
	strcat(runtime_path, suffix);
}

// Returns nullptr for a Java archive, else the message; sets *code.
static const char *check_archive(const char *path, int *code)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		*code = errno;
		return "invalid file";
	}
	ssize_t n = read(fd, header, header_buffer_size - 1);
	close(fd);
	*code = ENOEXEC;
	if (n < (ssize_t)min_header_bytes)
		return "invalid file";
	if (le32(header) != local_header_signature)
		return "invalid file (bad magic number)";
	size_t start = 30 + le16(header + 26);
	size_t end = start + le16(header + 28);
	if (end > (size_t)n)
		return "invalid file (bad magic number)";
	for (size_t pos = start; end - pos >= 4;) {
		unsigned id = le16(header + pos);
		unsigned size = le16(header + pos + 2);
		if (id == archive_marker)
			return nullptr;
		pos += 4 + size;
		if (pos > end)
			break;
	}
	return "invalid file (bad magic number)";
}

int main(int argc, char **argv)
{
	if (argc <= 0 || !argv)
		fail("missing args", ENOEXEC);
	locate_runtime();

	char **args = (char **)malloc(((size_t)argc + 2) * sizeof *args);
	if (!args)
		fail("memory allocation failed", errno);
	args[0] = runtime_path;
	args[1] = (char *)"-jar";
	int n = 2;
	if (argc > 1) {
		if (!realpath(argv[1], archive_path))
			fail("invalid path", errno);
		int code;
		if (const char *message = check_archive(archive_path, &code))
			fail(message, code);
		args[n++] = archive_path;
		for (int i = 2; i < argc; i++)
			args[n++] = argv[i];
	}
	args[n] = nullptr;

	execv(runtime_path, args);
	int code = errno;
	free(args);
	fail("java_launch failed", code);
}
