// libFuzzer target: the DMC image decoder of gpu_fwimage_parse on any bytes.
#include <cstdint>
#include <cstdio>
#include <vector>

#define main gpu_fwimage_parse_main
#include "../../tools/gpu_fwimage_parse.cpp"
#undef main

// The decoding goes nowhere; run with -close_fd_mask=2 to drop the error
// lines too (libFuzzer keeps its own reports).
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  return freopen("/dev/null", "w", stdout) ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<uint8_t> file(data, data + size);  // exact size: overreads are caught
  dump_fw(file.data(), file.size());
  return 0;
}
