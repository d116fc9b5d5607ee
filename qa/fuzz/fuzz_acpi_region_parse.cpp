// libFuzzer target: the OpRegion decoder of gpu_acpi_region_parse on any bytes.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#define main gpu_acpi_region_parse_main
#include "../../tools/gpu_acpi_region_parse.cpp"
#undef main

// The decoding goes nowhere; run with -close_fd_mask=2 to drop the error
// lines too (libFuzzer keeps its own reports).
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  return freopen("/dev/null", "w", stdout) ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // An exact-size copy, so that any read past the block is caught; half of
  // the inputs get a valid signature to reach the mailboxes.
  std::vector<uint8_t> block(data, data + size);
  if (size >= 16 && (data[0] & 1))
    memcpy(block.data(), "MirelGraphicsMem", 16);
  decode_opregion(block.data(), block.size());
  return 0;
}
