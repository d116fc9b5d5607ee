// libFuzzer target: gpu_batch_decode's file reading on any bytes, through a
// memory file and through a pipe: sniffing, the text parser and the binary
// block reader, as the program runs them for a file argument without -a or
// -b.
#include <cstdint>
#include <cstdio>
#include <sys/mman.h>

#define main gpu_batch_decode_main
#include "../../tools/gpu_batch_decode.cpp"
#undef main

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  decoder = drm_mirel_decode_context_alloc(default_devid);
  return decoder && freopen("/dev/null", "w", stdout) ? 0 : 1;
}

// Decodes the bytes as the file argument path names them, sniffed.
static void decode_path(int fd) {
  char path[64];
  snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
  decode_sniffed(path);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // A file that can seek: sniffed, then read again from its start.
  int fd = memfd_create("dump", 0);
  if (fd < 0)
    return 0;
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0)
      break;
    done += size_t(n);
  }
  decode_path(fd);
  close(fd);
  // A pipe (when the input fits into one): the sniffed bytes are handed on.
  int p[2];
  if (size <= 65536 && pipe(p) == 0) {
    if (write(p[1], data, size) == ssize_t(size)) {
      close(p[1]);
      decode_path(p[0]);
    } else {
      close(p[1]);
    }
    close(p[0]);
  }
  return 0;
}
