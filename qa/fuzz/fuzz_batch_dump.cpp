// libFuzzer target: gpu_batch_decode's file reading on any bytes, through a
// memory file: sniffing, the text parser and the binary block reader, as the
// program runs them for a file argument without -a or -b.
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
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
  char path[64];
  snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
  if (is_binary(path))
    decode_binary(path);
  else
    decode_text(path);
  close(fd);
  return 0;
}
