// Throughput and memory of the streaming filters against their yardsticks:
// filter_gunzip against "gzip -dc" on the same file, the binary-protocol
// filters against a plain copy ("cat"). Each program reads the job from a
// file and writes into a pipe that is drained; the best of several runs
// counts.
//
//   filter_throughput [size-MiB [runs]]
//
// Prints one line per program: MiB/s, the ratio to its yardstick, and the
// peak resident memory for the given size and for four times that size.

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#ifndef FILTER_BIN_DIR
#error FILTER_BIN_DIR must name the folder of the built filters
#endif

struct sample {
  double seconds;
  long max_rss_kib;
};

static double now(void)
{
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

static sample run_once(const std::vector<std::string> &argv, const std::string &input)
{
  int pipefd[2];
  if (pipe(pipefd))
    exit(1);
  double start = now();
  pid_t pid = fork();
  if (pid == 0) {
    int in = open(input.c_str(), O_RDONLY);
    dup2(in, 0);
    dup2(pipefd[1], 1);
    close(pipefd[0]);
    close(pipefd[1]);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    std::vector<char *> args;
    for (auto &a : argv)
      args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  // The output goes through a pipe, as in a filter chain, and is dropped.
  close(pipefd[1]);
  static char sink[1 << 16];
  while (read(pipefd[0], sink, sizeof sink) > 0) {
  }
  close(pipefd[0]);
  int status;
  struct rusage ru;
  wait4(pid, &status, 0, &ru);
  double seconds = now() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status)) {
    fprintf(stderr, "%s failed\n", argv[0].c_str());
    exit(1);
  }
  return {seconds, ru.ru_maxrss};
}

static sample best_of(int runs, const std::vector<std::string> &argv, const std::string &input)
{
  sample best = {1e30, 0};
  for (int i = 0; i < runs; i++) {
    sample s = run_once(argv, input);
    if (s.seconds < best.seconds)
      best.seconds = s.seconds;
    if (s.max_rss_kib > best.max_rss_kib)
      best.max_rss_kib = s.max_rss_kib;
  }
  return best;
}

// PostScript-like text, written to path; with_specials adds a 0x04 to
// about one word in a hundred, which the binary protocols must quote.
static void make_job(const std::string &path, size_t bytes, bool with_specials)
{
  FILE *f = fopen(path.c_str(), "wb");
  unsigned seed = 12345;
  static const char words[][12] = {"moveto", "lineto", "stroke", "0.5", "setgray", "72",
                                   "showpage", "(text)", "show", "gsave", "grestore", "def"};
  std::string line;
  size_t written = 0;
  while (written < bytes) {
    line.clear();
    while (line.size() < 60) {
      seed = seed * 1103515245u + 12345u;
      line += words[(seed >> 16) % 12];
      line += ' ';
      if (with_specials && (seed >> 8) % 97 == 0)
        line += (char)0x04;
    }
    line += '\n';
    fwrite(line.data(), 1, line.size(), f);
    written += line.size();
  }
  fclose(f);
}

int main(int argc, char *argv[])
{
  size_t mib = argc > 1 ? strtoul(argv[1], nullptr, 10) : 64;
  int runs = argc > 2 ? atoi(argv[2]) : 3;
  if (!mib || runs < 1) {
    fprintf(stderr, "usage: filter_throughput [size-MiB [runs]]\n");
    return 64;
  }

  char dir[] = "/tmp/filter_bench.XXXXXX";
  const char *base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/filter_bench.XXXXXX";
  strcpy(dir, tmpl.size() < sizeof dir ? tmpl.c_str() : dir);
  if (!mkdtemp(dir)) {
    perror("mkdtemp");
    return 1;
  }
  std::string d = dir;
  const std::string bin = FILTER_BIN_DIR;
  const std::vector<std::string> job = {"1", "bench", "title", "1", ""};

  struct result {
    const char *name;
    double mib_s, ratio;
    long rss_small, rss_large;
  };
  std::vector<result> results;
  for (size_t scale : {1, 4}) {
    std::string raw = d + "/job" + std::to_string(scale) + ".ps";
    std::string text = d + "/text" + std::to_string(scale) + ".ps";
    std::string gz = raw + ".gz";
    make_job(raw, mib * scale << 20, true);
    make_job(text, mib * scale << 20, false);
    std::string cmd = "gzip -c '" + raw + "' > '" + gz + "'";
    if (system(cmd.c_str()) != 0)
      return 1;

    auto filter = [&](const char *name) {
      std::vector<std::string> a = {bin + "/" + name};
      a.insert(a.end(), job.begin(), job.end());
      return a;
    };
    sample gzip_dc = best_of(runs, {"gzip", "-dc"}, gz);
    sample cat = best_of(runs, {"cat"}, raw);
    struct {
      const char *name;
      const std::string &input;
      const sample &yardstick;
    } programs[] = {
        {"filter_gunzip", gz, gzip_dc},
        {"filter_gunzip (plain input)", raw, cat},
        {"filter_bincomm", raw, cat},
        {"filter_tagged_bincomm", raw, cat},
        {"filter_bincomm (no special bytes)", text, cat},
        {"filter_tagged_bincomm (no special bytes)", text, cat},
    };
    size_t i = 0;
    for (auto &p : programs) {
      std::string prog = p.name;
      prog = prog.substr(0, prog.find(' '));
      sample s = best_of(runs, filter(prog.c_str()), p.input);
      if (scale == 1) {
        double mb = (double)(mib << 20) / (1 << 20);
        results.push_back({p.name, mb / s.seconds, p.yardstick.seconds / s.seconds, s.max_rss_kib, 0});
      } else {
        results[i].rss_large = s.max_rss_kib;
      }
      i++;
    }
    if (scale == 1)
      printf("yardsticks (%zu MiB): gzip -dc %.0f MiB/s, cat %.0f MiB/s\n", mib,
             mib / gzip_dc.seconds, mib / cat.seconds);
  }
  for (auto &r : results)
    printf("%-42s %8.0f MiB/s  %5.2f of its yardstick  max RSS %ld KiB (%zu MiB job), %ld KiB (%zu MiB job)\n",
           r.name, r.mib_s, r.ratio, r.rss_small, mib, r.rss_large, mib * 4);

  std::string rm = "rm -rf '" + d + "'";
  return system(rm.c_str()) == 0 ? 0 : 1;
}
