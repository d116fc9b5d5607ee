// Runs a program with a given argument vector, environment, standard input
// and descriptors 3 and 4, and collects its exit status and output.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

struct run_result {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

struct run_spec {
  std::string program;            // path to execute
  std::vector<std::string> argv;  // as the program sees it, argv[0] first
  std::vector<std::string> env;   // the whole environment
  std::string input;              // written to standard input
  int fd3 = -1, fd4 = -1;         // placed on descriptors 3 and 4 (-1: closed)
  std::function<void()> child_setup;  // runs in the child just before exec
};

inline void run_write_all(int fd, const std::string &data)
{
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = write(fd, data.data() + off, data.size() - off);
    if (w < 0 && errno == EINTR)
      continue;
    if (w <= 0)
      break;
    off += (size_t)w;
  }
}

inline run_result run_program(const run_spec &spec)
{
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
    abort();
  pid_t pid = fork();
  if (pid == 0) {
    // Move the channel descriptors out of the way before placing them.
    int c3 = spec.fd3 >= 0 ? fcntl(spec.fd3, F_DUPFD_CLOEXEC, 100) : -1;
    int c4 = spec.fd4 >= 0 ? fcntl(spec.fd4, F_DUPFD_CLOEXEC, 100) : -1;
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (c3 >= 0)
      dup2(c3, 3);
    else
      close(3);
    if (c4 >= 0)
      dup2(c4, 4);
    else
      close(4);
    for (int fd = 5; fd < 1024; fd++)
      if (fd != c3 && fd != c4)
        close(fd);
    signal(SIGPIPE, SIG_DFL);
    if (spec.child_setup)
      spec.child_setup();
    std::vector<char *> argv, envp;
    for (auto &a : spec.argv)
      argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    for (auto &e : spec.env)
      envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    execve(spec.program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  std::thread feeder([&] {
    signal(SIGPIPE, SIG_IGN);
    run_write_all(in[1], spec.input);
    close(in[1]);
  });
  run_result r;
  struct pollfd pfd[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_count = 2;
  char buf[65536];
  while (open_count) {
    if (poll(pfd, 2, -1) < 0 && errno != EINTR)
      break;
    for (int i = 0; i < 2; i++) {
      if (pfd[i].fd < 0 || !(pfd[i].revents & (POLLIN | POLLHUP | POLLERR)))
        continue;
      ssize_t n = read(pfd[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i ? r.err : r.out).append(buf, (size_t)n);
      } else if (n == 0 || errno != EINTR) {
        close(pfd[i].fd);
        pfd[i].fd = -1;
        open_count--;
      }
    }
  }
  feeder.join();
  int ws = 0;
  waitpid(pid, &ws, 0);
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  return r;
}

// A private temporary directory, removed with its contents.
class temp_dir {
 public:
  temp_dir()
  {
    const char *base = getenv("TMPDIR");
    path_ = std::string(base && *base ? base : "/tmp") + "/print_filters.XXXXXX";
    if (!mkdtemp(path_.data()))
      abort();
  }
  ~temp_dir()
  {
    std::string cmd = "rm -rf '" + path_ + "'";
    if (system(cmd.c_str()) != 0) {
    }
  }
  const std::string &path() const { return path_; }
  std::string write(const std::string &name, const std::string &data) const
  {
    std::string p = path_ + "/" + name;
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    run_write_all(fd, data);
    close(fd);
    return p;
  }

 private:
  std::string path_;
};
