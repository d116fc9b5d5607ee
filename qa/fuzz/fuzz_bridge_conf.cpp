// libFuzzer target: vm_tap_attach's access-file parser on any bytes.
//
// The input is the main file /etc/taver/bridge.conf. Files are opened through
// fuzz_fopen: the main file and the includable files below are memory files,
// "/etc/taver" is a directory (a real one, "/", read-only), and every other
// path is missing, so an include never reaches the machine's own files (a
// FIFO or /dev/stdin would hang the run).
//
// Built with -DBRIDGE_CONF_REPLAY instead of libFuzzer, it gets a main that
// runs each file named on its command line through the same code once.
#include <cap-ng.h>
#include <glib.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <string_view>
#include <unistd.h>
#include <vector>

using namespace std::string_view_literals;

static FILE *fuzz_fopen(const char *path, const char *mode);

#define fopen fuzz_fopen
#define main vm_tap_attach_main
#include "../../misc/vm_tap_attach.cpp"
#undef main
#undef fopen

// Includable files: allow and deny rules, a nested include, a self-include,
// a bad line after a rule, and one the caller may not open.
static const struct {
	const char *path;
	std::string_view text; // no data: opening fails with open_errno
	int open_errno;
} fixtures[] = {
	{"/etc/taver/users.conf", "allow br0\ndeny br1\n"sv, 0},
	{"/etc/taver/nested.conf", "  include /etc/taver/users.conf\nallow\tall\n"sv, 0},
	{"/etc/taver/loop.conf", "include /etc/taver/loop.conf\n"sv, 0},
	{"/etc/taver/bad.conf", "allow br2\nbogus\ndeny br2\n"sv, 0},
	{"/etc/taver/nul.conf", "deny all\n#\0x"sv, 0},
	{"/etc/taver/locked.conf", {}, EACCES},
};
static constexpr size_t fixture_count = sizeof fixtures / sizeof fixtures[0];
static int fixture_fd[fixture_count];
static int input_fd = -1;

static int memory_file(const void *data, size_t size)
{
	int fd = memfd_create("bridge.conf", MFD_CLOEXEC);
	if (fd < 0)
		return -1;
	const char *p = (const char *)data;
	while (size > 0) {
		ssize_t n = write(fd, p, size);
		if (n <= 0) {
			close(fd);
			return -1;
		}
		p += n;
		size -= (size_t)n;
	}
	return fd;
}

// A new open file of the memory file, read from its start.
static FILE *reopen(int fd, const char *mode)
{
	char path[64];
	snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
	return fopen(path, mode);
}

static FILE *fuzz_fopen(const char *path, const char *mode)
{
	if (!strcmp(path, acl_file))
		return reopen(input_fd, mode);
	if (!strcmp(path, "/etc/taver"))
		return fopen("/", mode);
	for (size_t i = 0; i < fixture_count; i++) {
		if (strcmp(path, fixtures[i].path))
			continue;
		if (!fixtures[i].text.data()) {
			errno = fixtures[i].open_errno;
			return nullptr;
		}
		return reopen(fixture_fd[i], mode);
	}
	errno = ENOENT;
	return nullptr;
}

// What the parser must never produce, whatever the input.
static void check_rules()
{
	for (acl_rule *r = state.rules; r; r = r->next) {
		bool named = r->kind == allow_name || r->kind == deny_name;
		size_t len = strnlen(r->name, name_size);
		if (len == name_size || (named && len == 0) || (!named && len != 0))
			abort();
		for (size_t i = 0; i < len; i++)
			if (is_blank(r->name[i]))
				abort();
		if (!r->next && state.rules_tail != &r->next)
			abort();
	}
	if (!state.rules && state.rules_tail != &state.rules)
		abort();
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	for (size_t i = 0; i < fixture_count; i++) {
		std::string_view text = fixtures[i].text;
		if (text.data() && (fixture_fd[i] = memory_file(text.data(), text.size())) < 0)
			return 1;
	}
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	input_fd = memory_file(data, size);
	if (input_fd < 0)
		return 0;
	// Rules read before a failure stay in the list as well.
	read_acl_file(acl_file, 0);
	check_rules();
	access_granted("br0");
	access_granted("br1");
	free_rules();
	close(input_fd);
	input_fd = -1;
	return 0;
}

#ifdef BRIDGE_CONF_REPLAY
int main(int argc, char **argv)
{
	if (LLVMFuzzerInitialize(&argc, &argv) != 0) {
		perror("memfd_create");
		return 2;
	}
	for (int i = 1; i < argc; i++) {
		FILE *f = fopen(argv[i], "rb");
		if (!f) {
			perror(argv[i]);
			return 2;
		}
		std::vector<uint8_t> data;
		int c;
		while ((c = getc(f)) != EOF)
			data.push_back((uint8_t)c);
		fclose(f);
		LLVMFuzzerTestOneInput(data.data(), data.size());
	}
	return 0;
}
#endif
