// Indexing benchmark of libdlt: how fast a large storage file is indexed
// and filtered, against reading the same file with `cat > /dev/null`, and
// how much memory the index takes. Run by hand:
//
//   dlt_index_bench [-s MiB] [-r runs] [-k] [-d] FILE
//
// FILE is written first (-s MiB of messages, default 1024) unless it exists
// already; -k keeps it afterwards. The timings read the file from the page
// cache (it is read once before the first run); with -d the file's pages
// are dropped from the cache before every timed read, so that both cat and
// the indexing read from the disk.

#include <dlt/dlt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../dlt_fixture.h"

static double now()
{
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// Messages of 40 to 400 bytes of text from four applications.
static int generate(const char *path, uint64_t bytes_wanted)
{
  FILE *f = fopen(path, "wb");
  if (!f) {
    perror(path);
    return -1;
  }
  static const char *const apps[] = {"APP1", "APP2", "APP3", "APP4"};
  std::string text(400, 'x');
  uint64_t written = 0;
  for (uint32_t n = 0; written < bytes_wanted; n++) {
    fixture::message m = fixture::text_message(apps[n % 4], "CTX1", (int)(n % 1000));
    m.payload.clear();
    m.noar = 0;
    m.arg_string(text.substr(0, 40 + (n * 37) % 360)).arg_int(n, 3);
    fixture::bytes b = fixture::encode(m);
    if (fwrite(b.data(), 1, b.size(), f) != b.size()) {
      perror(path);
      fclose(f);
      return -1;
    }
    written += b.size();
  }
  return fclose(f) == 0 ? 0 : -1;
}

static bool from_disk;

// Drops the file's own pages from the page cache.
static void evict(const char *path)
{
  if (!from_disk)
    return;
  int fd = open(path, O_RDONLY);
  if (fd < 0)
    return;
  fdatasync(fd);
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
}

static double time_cat(const char *path)
{
  evict(path);
  double t0 = now();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execlp("cat", "cat", path, (char *)nullptr);
    _exit(127);
  }
  int status;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return -1;
  return now() - t0;
}

static double time_index(const char *path, struct dlt_filter *filter, int *indexed, int *total)
{
  struct dlt_file file;
  dlt_file_init(&file, 0);
  dlt_file_set_filter(&file, filter, 0);
  evict(path);
  double t0 = now();
  if (dlt_file_open(&file, path, 0) < 0)
    return -1;
  while (dlt_file_read(&file, 0) >= 0) {
  }
  double t = now() - t0;
  *indexed = file.counter;
  *total = file.counter_total;
  dlt_file_free(&file, 0);
  return t;
}

static long max_rss_kib()
{
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

int main(int argc, char *argv[])
{
  long mib = 1024;
  int runs = 3;
  bool keep = false;
  int c;
  while ((c = getopt(argc, argv, "s:r:kd")) != -1) {
    switch (c) {
    case 's': mib = strtol(optarg, nullptr, 10); break;
    case 'r': runs = (int)strtol(optarg, nullptr, 10); break;
    case 'k': keep = true; break;
    case 'd': from_disk = true; break;
    default:
      fprintf(stderr, "usage: dlt_index_bench [-s MiB] [-r runs] [-k] [-d] FILE\n");
      return 2;
    }
  }
  if (optind + 1 != argc || mib <= 0 || runs <= 0) {
    fprintf(stderr, "usage: dlt_index_bench [-s MiB] [-r runs] [-k] [-d] FILE\n");
    return 2;
  }
  const char *path = argv[optind];
  struct stat st;
  bool made = false;
  if (stat(path, &st) != 0) {
    printf("writing %ld MiB to %s\n", mib, path);
    fflush(stdout);
    if (generate(path, (uint64_t)mib << 20) < 0)
      return 1;
    made = true;
    stat(path, &st);
  }
  double size_mib = (double)st.st_size / (1 << 20);
  time_cat(path); // into the page cache

  struct dlt_filter filter;
  dlt_filter_init(&filter, 0);
  dlt_filter_add(&filter, "APP2", nullptr, 0);

  long rss_before = max_rss_kib();
  double best_cat = 1e9, best_index = 1e9, best_filter = 1e9;
  int indexed = 0, total = 0, filtered = 0;
  for (int i = 0; i < runs; i++) {
    double t = time_cat(path);
    if (t > 0 && t < best_cat)
      best_cat = t;
    t = time_index(path, nullptr, &indexed, &total);
    if (t > 0 && t < best_index)
      best_index = t;
    t = time_index(path, &filter, &filtered, &total);
    if (t > 0 && t < best_filter)
      best_filter = t;
  }
  long rss_after = max_rss_kib();

  printf("read from %s\n", from_disk ? "the disk (pages dropped before each run)" : "the page cache");
  printf("file: %.1f MiB, %d messages (%.0f bytes each on average)\n", size_mib, total,
         (double)st.st_size / (total ? total : 1));
  printf("cat > /dev/null: %.3f s, %.0f MiB/s\n", best_cat, size_mib / best_cat);
  printf("index all:       %.3f s, %.0f MiB/s, ratio to cat %.2f\n", best_index,
         size_mib / best_index, best_cat / best_index);
  printf("index filtered:  %.3f s, %.0f MiB/s, ratio to cat %.2f (%d of %d pass)\n",
         best_filter, size_mib / best_filter, best_cat / best_filter, filtered, total);
  printf("peak memory growth while indexing: %ld KiB (%.1f bytes per message)\n",
         rss_after - rss_before, (double)(rss_after - rss_before) * 1024 / (total ? total : 1));
  if (indexed != total)
    printf("WARNING: %d of %d messages indexed without a filter\n", indexed, total);
  if (made && !keep)
    unlink(path);
  return indexed == total ? 0 : 1;
}
