// vm_tap_attach: create a TAP device, attach it to a host bridge the caller
// may use according to /etc/taver/bridge.conf, and hand the open TAP
// descriptor back over an inherited Unix-domain socket.
//
//   vm_tap_attach [--use-vnet] --br=bridge --fd=unixfd
//
// Installed set-user-ID root, it keeps only CAP_NET_ADMIN and takes the
// caller's user and group ids before it reads anything, so access-control
// files are read with the caller's own rights.
#include <cap-ng.h>
#include <glib.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef SYSCONFDIR_TAVER
#define SYSCONFDIR_TAVER "/etc/taver"
#endif

static const char acl_file[] = SYSCONFDIR_TAVER "/bridge.conf";
static const char usage_text[] = "Usage: vm_tap_attach [--use-vnet] --br=bridge --fd=unixfd\n";

// TUN/TAP and interface requests (Linux ABI).
static constexpr unsigned long tun_get_features = 0x800454CF;
static constexpr unsigned long tun_set_iff = 0x400454CA;
static constexpr unsigned long sioc_get_mtu = 0x8921;
static constexpr unsigned long sioc_set_mtu = 0x8922;
static constexpr unsigned long sioc_get_hwaddr = 0x8927;
static constexpr unsigned long sioc_set_hwaddr = 0x8924;
static constexpr unsigned long sioc_bridge_add_if = 0x89A2;
static constexpr unsigned long sioc_get_flags = 0x8913;
static constexpr unsigned long sioc_set_flags = 0x8914;
static constexpr short tap_flags = 0x1002; // IFF_TAP | IFF_NO_PI
static constexpr unsigned vnet_hdr_flag = 0x4000;
static constexpr short link_up_flag = 0x1;

static constexpr size_t name_size = 16; // IFNAMSIZ: 15 characters and a NUL
static constexpr size_t line_size = 4096;
static constexpr int max_include_depth = 8;

enum rule_kind { allow_name, allow_all, deny_name, deny_all };

struct acl_rule {
	rule_kind kind;
	char name[name_size];
	acl_rule *next;
};

static struct {
	const char *bridge = nullptr;
	int unix_fd = -1;
	bool use_vnet = false;
	acl_rule *rules = nullptr;
	acl_rule **rules_tail = &rules;
	int tap_fd = -1;
	int ctl_fd = -1;
	char tap_name[name_size] = "";
	char bridge_name[name_size] = "";
} state;

static void free_rules()
{
	while (state.rules) {
		acl_rule *next = state.rules->next;
		g_free(state.rules);
		state.rules = next;
	}
	state.rules_tail = &state.rules;
}

// Ends the program after a failure: the TAP descriptor goes first (which
// removes a device not yet handed over), then the control socket.
[[noreturn]] static void finish(int status)
{
	if (state.tap_fd >= 0)
		close(state.tap_fd);
	if (state.ctl_fd >= 0)
		close(state.ctl_fd);
	free_rules();
	exit(status);
}

[[noreturn]] static void usage()
{
	fputs(usage_text, stderr);
	finish(1);
}

static void copy_name(char *dst, const char *src)
{
	size_t len = strnlen(src, name_size - 1);
	memcpy(dst, src, len);
	dst[len] = '\0';
}

static void drop_privileges()
{
	if (geteuid() != 0 || getuid() == 0)
		return;
	capng_clear(CAPNG_SELECT_BOTH);
	if (capng_update(CAPNG_ADD, (capng_type_t)(CAPNG_EFFECTIVE | CAPNG_PERMITTED), CAP_NET_ADMIN) < 0 ||
	    capng_change_id(getuid(), getgid(), CAPNG_CLEAR_BOUNDING) != 0) {
		fputs("failed to drop privileges\n", stderr);
		exit(1);
	}
}

static bool is_blank(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

static bool valid_interface_name(const char *name)
{
	if (!strcmp(name, ".") || !strcmp(name, ".."))
		return false;
	for (const char *p = name; *p; p++)
		if (*p == ':' || *p == '/' || is_blank(*p))
			return false;
	return true;
}

static void parse_args(int argc, char **argv)
{
	if (argc < 2)
		usage();
	for (int i = 1; i < argc; i++) {
		const char *a = argv[i];
		if (!strcmp(a, "--use-vnet"))
			state.use_vnet = true;
		else if (!strncmp(a, "--br=", 5))
			state.bridge = a + 5;
		else if (!strncmp(a, "--fd=", 5))
			state.unix_fd = (int)strtol(a + 5, nullptr, 10);
		else
			usage();
	}
	if (!state.bridge || state.unix_fd == -1)
		usage();
	// Every request names the bridge by at most 15 characters; a longer name
	// would be judged by the access rules under one name and used under another.
	if (strlen(state.bridge) > name_size - 1) {
		fprintf(stderr, "bridge name `%s' is longer than %zu characters\n", state.bridge, name_size - 1);
		finish(1);
	}
	// The kernel cuts a requested name at the first ':' and never gives an
	// interface a name with '/' or a blank, nor "." or "..".
	if (!valid_interface_name(state.bridge)) {
		fprintf(stderr, "bridge name `%s' is not a valid interface name\n", state.bridge);
		finish(1);
	}
}

// The access rules judge the interface the kernel will use, under the
// kernel's own name: a request by an alternative name reaches the same
// device. Later requests use that name too. A name that finds no interface
// stays as given; the first request on it fails.
static void resolve_bridge()
{
	unsigned index = if_nametoindex(state.bridge);
	if (index == 0 && errno == ENODEV)
		return;
	char name[IF_NAMESIZE];
	if (index == 0 || !if_indextoname(index, name)) {
		fprintf(stderr, "failed to look up bridge `%s': %s\n", state.bridge, strerror(errno));
		finish(1);
	}
	copy_name(state.bridge_name, name);
	state.bridge = state.bridge_name;
}

// ---- access-control files ----

static void add_rule(rule_kind kind, const char *name)
{
	acl_rule *r = (acl_rule *)g_malloc(sizeof *r);
	r->kind = kind;
	r->name[0] = '\0';
	if (name)
		copy_name(r->name, name);
	r->next = nullptr;
	*state.rules_tail = r;
	state.rules_tail = &r->next;
}

// What reading one access-control file came to. A file that could not be
// opened or read adds the rules read before the failure; one with a bad line
// is invalid.
enum read_result { read_ok, read_unreadable, read_invalid };

static read_result read_acl_file(const char *path, int depth);

static int fail_file(FILE *f)
{
	fclose(f);
	errno = EINVAL;
	return -1;
}

// One line of an access-control file; `raw` is the line as read.
static int parse_line(FILE *f, const char *raw, int depth)
{
	char line[line_size];
	memcpy(line, raw, strlen(raw) + 1);
	char *p = line;
	while (is_blank(*p))
		p++;
	if (*p == '\0' || *p == '#')
		return 0;
	char *sep = strchr(p, ' ');
	if (!sep)
		sep = strchr(p, '\t');
	if (!sep) {
		fprintf(stderr, "Invalid config line:\n  %s\n", raw);
		return fail_file(f);
	}
	*sep = '\0';
	char *arg = sep + 1;
	while (is_blank(*arg))
		arg++;
	char *end = arg + strlen(arg);
	while (end > arg && is_blank(end[-1]))
		*--end = '\0';

	bool allow = !strcmp(p, "allow");
	if (allow || !strcmp(p, "deny")) {
		// A bridge name is one word: "deny all  # comment", or "deny" with
		// only blanks after it, must not become a rule that matches nothing.
		bool one_word = *arg != '\0';
		for (const char *c = arg; *c; c++)
			one_word &= !is_blank(*c);
		if (!one_word) {
			fprintf(stderr, "Invalid config line:\n  %s\n", raw);
			return fail_file(f);
		}
		bool all = !strcmp(arg, "all");
		add_rule(allow ? (all ? allow_all : allow_name) : (all ? deny_all : deny_name), all ? nullptr : arg);
	} else if (!strcmp(p, "include")) {
		// A relative path would be resolved against the caller's working
		// directory, which the caller chooses.
		if (arg[0] != '/') {
			fprintf(stderr, "include path `%s' is not absolute\n", arg);
			return fail_file(f);
		}
		if (depth + 1 > max_include_depth) {
			fprintf(stderr, "includes nested deeper than %d levels at `%s'\n", max_include_depth, arg);
			return fail_file(f);
		}
		// A file that is missing, or that the caller cannot open or read, adds
		// no rules (a message says so) and the next line counts as usual. One
		// with a bad line fails this file too.
		if (read_acl_file(arg, depth + 1) == read_invalid) {
			fclose(f);
			return -1;
		}
	} else {
		fprintf(stderr, "Unknown command `%s'\n", p);
		return fail_file(f);
	}
	return 0;
}

// Reads one line of at most size - 1 bytes, its newline included, into buf
// and returns its length (0 at end of file); *nul tells whether it held a
// NUL byte, which would hide the rest of the line from the parser.
static size_t read_line(FILE *f, char *buf, size_t size, bool *nul)
{
	size_t len = 0;
	int c = 0;
	*nul = false;
	while (len < size - 1 && c != '\n' && (c = getc(f)) != EOF) {
		buf[len++] = (char)c;
		*nul |= c == '\0';
	}
	buf[len] = '\0';
	return len;
}

// Reads one access-control file into the rule list.
static read_result read_acl_file(const char *path, int depth)
{
	FILE *f = fopen(path, "re");
	if (!f) {
		if (depth > 0 && errno == ENOENT)
			fprintf(stderr, "skipped missing included acl file `%s'\n", path);
		else if (depth > 0)
			fprintf(stderr, "failed to open included acl file `%s': %s\n", path, strerror(errno));
		return read_unreadable;
	}
	char raw[line_size];
	size_t len;
	bool nul;
	while ((len = read_line(f, raw, sizeof raw, &nul)) > 0 && !ferror(f)) {
		bool ended = raw[len - 1] == '\n';
		if (nul) {
			fprintf(stderr, "config line with a NUL byte in `%s'\n", path);
			fail_file(f);
			return read_invalid;
		}
		if (len == sizeof raw - 1 && !ended) {
			// The line filled the buffer: it either ends right here or is too long.
			int c = getc(f);
			if (c != '\n' && c != EOF) {
				fprintf(stderr, "config line longer than %zu characters in `%s'\n", sizeof raw - 1, path);
				fail_file(f);
				return read_invalid;
			}
		}
		if (parse_line(f, raw, depth) < 0)
			return read_invalid;
	}
	int read_errno = errno;
	bool read_error = ferror(f);
	fclose(f);
	if (read_error) {
		fprintf(stderr, "failed to read acl file `%s': %s\n", path, strerror(read_errno));
		errno = read_errno;
		return read_unreadable;
	}
	return read_ok;
}

static bool access_granted(const char *bridge)
{
	bool allowed = false, denied = false;
	for (acl_rule *r = state.rules; r; r = r->next) {
		switch (r->kind) {
		case allow_all: allowed = true; break;
		case allow_name: allowed |= !strcmp(r->name, bridge); break;
		case deny_all: denied = true; break;
		case deny_name: denied |= !strcmp(r->name, bridge); break;
		}
	}
	return allowed && !denied;
}

// ---- device set-up ----

static void request(struct ifreq *ifr, const char *name)
{
	memset(ifr, 0, sizeof *ifr);
	copy_name(ifr->ifr_name, name);
}

static void create_tap()
{
	struct ifreq ifr;
	request(&ifr, "tap%d");
	ifr.ifr_flags = tap_flags;
	if (state.use_vnet) {
		unsigned int features = 0;
		if (ioctl(state.tap_fd, tun_get_features, &features) == 0 && (features & vnet_hdr_flag))
			ifr.ifr_flags |= vnet_hdr_flag;
	}
	if (ioctl(state.tap_fd, tun_set_iff, &ifr) < 0) {
		fprintf(stderr, "failed to create tun device: %s\n", strerror(errno));
		finish(1);
	}
	copy_name(state.tap_name, ifr.ifr_name);
}

static void configure_tap()
{
	struct ifreq ifr;
	request(&ifr, state.bridge);
	if (ioctl(state.ctl_fd, sioc_get_mtu, &ifr) < 0) {
		fprintf(stderr, "failed to get mtu of bridge `%s': %s\n", state.bridge, strerror(errno));
		finish(1);
	}
	int mtu = ifr.ifr_mtu;
	request(&ifr, state.tap_name);
	ifr.ifr_mtu = mtu;
	if (ioctl(state.ctl_fd, sioc_set_mtu, &ifr) < 0) {
		fprintf(stderr, "failed to set mtu of device `%s' to %d: %s\n", state.tap_name, mtu, strerror(errno));
		finish(1);
	}

	request(&ifr, state.tap_name);
	if (ioctl(state.ctl_fd, sioc_get_hwaddr, &ifr) < 0) {
		fprintf(stderr, "failed to get MAC address of device `%s': %s\n", state.tap_name, strerror(errno));
		finish(1);
	}
	struct sockaddr hwaddr = ifr.ifr_hwaddr;
	hwaddr.sa_data[0] = (char)0xFE;
	request(&ifr, state.tap_name);
	ifr.ifr_hwaddr = hwaddr;
	if (ioctl(state.ctl_fd, sioc_set_hwaddr, &ifr) < 0) {
		fprintf(stderr, "failed to set MAC address of device `%s': %s\n", state.tap_name, strerror(errno));
		finish(1);
	}

	request(&ifr, state.bridge);
	ifr.ifr_ifindex = (int)if_nametoindex(state.tap_name);
	if (ioctl(state.ctl_fd, sioc_bridge_add_if, &ifr) < 0) {
		fprintf(stderr, "failed to add interface `%s' to bridge `%s': %s\n", state.tap_name, state.bridge,
			strerror(errno));
		finish(1);
	}

	request(&ifr, state.tap_name);
	if (ioctl(state.ctl_fd, sioc_get_flags, &ifr) < 0) {
		fprintf(stderr, "failed to get interface flags for `%s': %s\n", state.tap_name, strerror(errno));
		finish(1);
	}
	short flags = ifr.ifr_flags | link_up_flag;
	request(&ifr, state.tap_name);
	ifr.ifr_flags = flags;
	if (ioctl(state.ctl_fd, sioc_set_flags, &ifr) < 0) {
		fprintf(stderr, "failed to bring up interface `%s': %s\n", state.tap_name, strerror(errno));
		finish(1);
	}
}

static void hand_over()
{
	char byte = 0;
	struct iovec iov = {&byte, 1};
	union {
		struct cmsghdr align;
		char buf[CMSG_SPACE(sizeof(int))];
	} control;
	memset(&control, 0, sizeof control);
	struct msghdr msg = {};
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	msg.msg_control = control.buf;
	msg.msg_controllen = CMSG_LEN(sizeof(int));
	struct cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
	cmsg->cmsg_level = SOL_SOCKET;
	cmsg->cmsg_type = SCM_RIGHTS;
	cmsg->cmsg_len = CMSG_LEN(sizeof(int));
	memcpy(CMSG_DATA(cmsg), &state.tap_fd, sizeof(int));
	// A caller that has gone away must show as an error, not as death by SIGPIPE.
	signal(SIGPIPE, SIG_IGN);
	if (sendmsg(state.unix_fd, &msg, 0) < 0) {
		fprintf(stderr, "failed to write fd to unix socket: %s\n", strerror(errno));
		finish(1);
	}
}

int main(int argc, char **argv)
{
	drop_privileges();
	parse_args(argc, argv);

	if (read_acl_file(acl_file, 0) != read_ok) {
		fprintf(stderr, "failed to parse default acl file `%s'\n", acl_file);
		finish(1);
	}
	resolve_bridge();
	if (!access_granted(state.bridge)) {
		fputs("access denied by acl file\n", stderr);
		finish(1);
	}

	state.ctl_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (state.ctl_fd < 0) {
		fprintf(stderr, "failed to open control socket: %s\n", strerror(errno));
		finish(1);
	}
	state.tap_fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
	if (state.tap_fd < 0) {
		fprintf(stderr, "failed to open /dev/net/tun: %s\n", strerror(errno));
		finish(1);
	}
	create_tap();
	configure_tap();
	hand_over();

	close(state.tap_fd);
	close(state.ctl_fd);
	free_rules();
	return 0;
}
