// tap_receive: plays the emulator's side of vm_tap_attach in tests.
//
//   tap_receive [--then SHELL-COMMAND] [--peer-closed] -- COMMAND [ARG...]
//
// Makes a Unix socket pair, runs COMMAND with every "@FD@" in its arguments
// replaced by the number of the child's end, waits for it and then takes the
// descriptor hand-over message from its own end.  Prints what it saw, one
// "key=value" line each: exit, received, byte, controllen, tap, tunflags.
// With --then, the command runs through /bin/sh while the received TAP
// descriptor is still open, with TAP set to the device name; its status is
// printed as then=.  With --peer-closed, its own end is closed before
// COMMAND starts, as by an emulator that went away.  COMMAND always starts
// with the default SIGPIPE action, whatever the caller of this tool ignores.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

static constexpr unsigned long tun_get_iff = 0x800454D2;

int main(int argc, char **argv)
{
	const char *then = nullptr;
	bool peer_closed = false;
	int i = 1;
	for (; i < argc && strcmp(argv[i], "--"); i++) {
		if (!strcmp(argv[i], "--then") && i + 1 < argc)
			then = argv[++i];
		else if (!strcmp(argv[i], "--peer-closed"))
			peer_closed = true;
	}
	if (i + 1 >= argc) {
		fprintf(stderr, "usage: tap_receive [--then CMD] [--peer-closed] -- COMMAND [ARG...]\n");
		return 2;
	}
	int sv[2];
	if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) < 0) {
		perror("socketpair");
		return 2;
	}
	std::string fd_text = std::to_string(sv[1]);
	std::vector<std::string> args;
	for (int k = i + 1; k < argc; k++) {
		std::string a = argv[k];
		for (size_t at; (at = a.find("@FD@")) != std::string::npos;)
			a.replace(at, 4, fd_text);
		args.push_back(a);
	}
	if (peer_closed)
		close(sv[0]);
	pid_t pid = fork();
	if (pid == 0) {
		if (!peer_closed)
			close(sv[0]);
		signal(SIGPIPE, SIG_DFL);
		std::vector<char *> cargs;
		for (auto &a : args)
			cargs.push_back(a.data());
		cargs.push_back(nullptr);
		execvp(cargs[0], cargs.data());
		perror("exec");
		_exit(127);
	}
	close(sv[1]);
	int status = 0;
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
	}
	printf("exit=%d\n", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
	if (peer_closed) {
		printf("received=0\n");
		return 0;
	}

	char byte = 1;
	struct iovec iov = {&byte, 1};
	union {
		struct cmsghdr align;
		char buf[CMSG_SPACE(sizeof(int)) * 2];
	} control;
	struct msghdr msg = {};
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	msg.msg_control = control.buf;
	msg.msg_controllen = sizeof control.buf;
	ssize_t n = recvmsg(sv[0], &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
	struct cmsghdr *cmsg = n > 0 ? CMSG_FIRSTHDR(&msg) : nullptr;
	if (!cmsg || cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS) {
		printf("received=0\n");
		return 0;
	}
	int fd;
	memcpy(&fd, CMSG_DATA(cmsg), sizeof fd);
	printf("received=1\nbytes=%zd\nbyte=%d\ncontrollen=%zu\n", n, byte, (size_t)cmsg->cmsg_len);
	struct ifreq ifr = {};
	if (ioctl(fd, tun_get_iff, &ifr) == 0)
		printf("tap=%s\ntunflags=0x%x\n", ifr.ifr_name, (unsigned)(unsigned short)ifr.ifr_flags);
	fflush(stdout);
	if (then) {
		setenv("TAP", ifr.ifr_name, 1);
		int rc = system(then);
		fflush(stdout);
		printf("then=%d\n", WIFEXITED(rc) ? WEXITSTATUS(rc) : 128);
	}
	close(fd);
	return 0;
}
