// Runs a program of the build with its output captured, for the end-to-end
// tests of the GPU file decoders. Every test gets its own temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

struct tool_result {
  // Stays -1 when run() could not create the pipe or fork. A program killed by signal 6 yields
  // 134; 120 means the child could not open its capture files, and 121 that execv failed.
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

// A file that cannot be opened gives an empty string, just like an empty file, and no test failure
// is reported here.
inline std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ASSERT_TRUE needs a function returning void and leaves only this one, so the calling test goes
// on after a failure.
inline void spit(const std::string &path, const void *data, size_t len) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char *>(data), std::streamsize(len));
  ASSERT_TRUE(out.good()) << path;
}

inline void spit(const std::string &path, const std::string &text) {
  spit(path, text.data(), text.size());
}

inline void spit(const std::string &path, const std::vector<uint8_t> &bytes) {
  spit(path, bytes.data(), bytes.size());
}

// A fresh private folder, removed with its files at the end of the test.
class tool_test : public ::testing::Test {
 protected:
  std::string dir;

  void SetUp() override {
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/qa_tools.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    // mkdtemp replaces the X characters in place, hence the writable, zero-terminated copy. On
    // failure SetUp ends here with dir still empty, and TearDown then removes nothing.
    ASSERT_NE(mkdtemp(buf.data()), nullptr) << strerror(errno);
    dir = buf.data();
  }

  void TearDown() override {
    if (!dir.empty()) {
      std::string cmd = "rm -rf '" + dir + "'";
      (void)!system(cmd.c_str());
    }
  }

  std::string path(const std::string &name) const { return dir + "/" + name; }

  // Runs argv[0] with the rest as arguments; stdin_data, when given, comes
  // through a pipe (so the program sees a stream of unknown size).
  tool_result run(const std::vector<std::string> &argv, const std::string *stdin_data = nullptr,
                  const std::vector<std::pair<std::string, std::string>> &env = {},
                  const std::vector<std::string> &unset_env = {}) {
    tool_result r;
    // Output goes to files rather than pipes, so the program cannot block on a full output pipe
    // while run() is still writing its input.
    std::string out_path = path(".stdout"), err_path = path(".stderr");
    int in_pipe[2] = {-1, -1};
    if (stdin_data && pipe(in_pipe) != 0) {
      ADD_FAILURE() << "pipe: " << strerror(errno);
      return r;
    }
    pid_t pid = fork();
    if (pid == 0) {
      int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (o < 0 || e < 0)
        _exit(120);
      dup2(o, 1);
      dup2(e, 2);
      if (stdin_data) {
        dup2(in_pipe[0], 0);
        close(in_pipe[0]);
        // If the child kept this copy of the write end, its standard input would never reach end
        // of file.
        close(in_pipe[1]);
      } else {
        int n = open("/dev/null", O_RDONLY);
        dup2(n, 0);
      }
      for (const auto &kv : env)
        setenv(kv.first.c_str(), kv.second.c_str(), 1);
      // Removal comes after setting, so a name in both lists ends up unset.
      for (const auto &name : unset_env)
        unsetenv(name.c_str());
      std::vector<char *> args;
      for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
      args.push_back(nullptr);
      // execv does not search PATH, so argv[0] must be a usable path. It returns only on failure.
      execv(args[0], args.data());
      _exit(121);
    }
    if (pid < 0) {
      ADD_FAILURE() << "fork: " << strerror(errno);
      return r;
    }
    if (stdin_data) {
      // With the read end closed here, a program that exits early makes write fail instead of
      // blocking. SIGPIPE is ignored so that this failure ends the loop and not the test process.
      close(in_pipe[0]);
      signal(SIGPIPE, SIG_IGN);
      size_t done = 0;
      while (done < stdin_data->size()) {
        ssize_t n = write(in_pipe[1], stdin_data->data() + done, stdin_data->size() - done);
        if (n <= 0)
          break;
        done += size_t(n);
      }
      // This must come before waitpid: a program that reads to end of file would otherwise never
      // exit.
      close(in_pipe[1]);
    }
    int ws = 0;
    while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    r.out = slurp(out_path);
    r.err = slurp(err_path);
    return r;
  }
};

// The lines of a text, without their line ends.
inline std::vector<std::string> lines_of(const std::string &text) {
  // "a\n\nb\n" gives "a", "" and "b"; the final line feed adds no extra line.
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    lines.push_back(line);
  return lines;
}

inline bool has_line(const std::string &text, const std::string &line) {
  for (const auto &l : lines_of(text))
    if (l == line)
      return true;
  return false;
}
