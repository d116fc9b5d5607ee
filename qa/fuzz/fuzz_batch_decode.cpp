// libFuzzer target: libdrm_mirel's batch decoder on any dwords, for every GPU
// generation, as gpu_batch_decode -b feeds it (so a saved input replays
// through the program).
#include <drm_mirel/decode.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

static const uint32_t devids[] = {0x3577, 0x2582, 0x2a02, 0x0046, 0x0116, 0x0166, 0x1616, 0x1916};
static FILE *sink;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  sink = fopen("/dev/null", "w");
  return sink ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  size_t count = size / 4;
  // Exactly count dwords on the heap: a read past them is caught.
  std::vector<uint32_t> dw(count);
  if (count)
    memcpy(dw.data(), data, count * 4);
  for (uint32_t devid : devids) {
    struct drm_mirel_decode *ctx = drm_mirel_decode_context_alloc(devid);
    if (!ctx)
      __builtin_trap();
    drm_mirel_decode_set_output_file(ctx, sink);
    drm_mirel_decode_set_dump_past_end(ctx, 1);
    drm_mirel_decode_set_batch_pointer(ctx, count ? dw.data() : nullptr, 0, int(count));
    drm_mirel_decode(ctx);
    drm_mirel_decode_context_free(ctx);
  }
  return 0;
}
