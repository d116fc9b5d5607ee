// java_launch: run a Java archive as if it were an executable.
//
//   java_launch <archive> [argument...]
//
// Installed as <home>/lib/<name>, it replaces itself with
// <home>/bin/java -jar <archive> <argument...> once the archive's first
// local ZIP header carries the Java archive marker (extra record 0xCAFE).
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/auxv.h>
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

// Whether the file at path is the program now running: the start of its
// first loadable segment (ELF and program headers, the notes with the build
// id, the symbol tables), which is mapped read-only, must equal the image in
// memory.  Compared through the header buffer, before any archive is read.
static bool is_running_program(const char *path)
{
	const ElfW(Phdr) *phdr = (const ElfW(Phdr) *)getauxval(AT_PHDR);
	size_t count = getauxval(AT_PHNUM);
	if (!phdr)
		return false;
	uintptr_t bias = 0;
	bool have_bias = false;
	for (size_t i = 0; i < count; i++)
		if (phdr[i].p_type == PT_PHDR) {
			bias = (uintptr_t)phdr - phdr[i].p_vaddr;
			have_bias = true;
		}
	const ElfW(Phdr) *first = nullptr;
	for (size_t i = 0; i < count && !first; i++)
		if (phdr[i].p_type == PT_LOAD)
			first = &phdr[i];
	if (!have_bias || !first || first->p_offset != 0 || (first->p_flags & PF_W) || first->p_filesz < sizeof(ElfW(Ehdr)))
		return false;
	size_t len = first->p_filesz < header_buffer_size ? first->p_filesz : header_buffer_size;
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	size_t got = 0;
	while (got < len) {
		ssize_t n = read(fd, header + got, len - got);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		got += (size_t)n;
	}
	close(fd);
	return got == len && !memcmp(header, (const void *)(bias + first->p_vaddr), len);
}

// The runtime belongs to the installation the launcher itself lies in: the
// kernel's record of the running executable, not a caller-chosen argv[0].
// Without /proc that record is missing; then the path the kernel was asked
// to execute (AT_EXECFN) is taken, resolved, if the file there is this very
// program.  Started as the interpreter of a script or an archive, AT_EXECFN
// names that file instead, and the launcher finds no runtime.
static void locate_runtime()
{
	static const char suffix[] = "/bin/java";
	if (!realpath("/proc/self/exe", runtime_path)) {
		int code = errno;
		const char *executed = (const char *)getauxval(AT_EXECFN);
		if (!executed || !realpath(executed, runtime_path) || !is_running_program(runtime_path))
			fail("can't locate java", code);
	}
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
