// libdrm_mirel's batch decoder: command families by generation, the printed
// form, and that hostile lengths never make it read past the dwords given.
#include <drm_mirel/decode.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

// One device id per generation, 3 to 9. The tests pick a decoder variant by passing one of these,
// and device_ids_select_generations pins each id to its generation number.
enum : uint32_t {
  GEN3 = 0x2582,
  GEN4 = 0x2a02,
  GEN5 = 0x0046,
  GEN6 = 0x0116,
  GEN7 = 0x0166,
  GEN8 = 0x1616,
  GEN9 = 0x1916,
};

// Runs one complete decode of the n dwords at dw and returns everything printed. It hands the
// pointer straight to the decoder instead of copying the dwords, which is what lets the guard page
// test decode a batch in place. hw_offset is the address printed for the first dword.
std::string decode_at(uint32_t devid, const uint32_t *dw, size_t n, bool past_end = false,
                      uint32_t hw_offset = 0) {
  struct drm_mirel_decode *ctx = drm_mirel_decode_context_alloc(devid);
  // A non-fatal expectation, because gtest's ASSERT macros cannot be used in a function that
  // returns a value. The early return below then keeps a null context out of the setters.
  EXPECT_NE(ctx, nullptr) << std::hex << devid;
  if (!ctx)
    return "";
  char *buf = nullptr;
  size_t len = 0;
  // The stream collects the output in a malloc'd buffer; buf and len are only dependable after a
  // flush or close.
  FILE *out = open_memstream(&buf, &len);
  drm_mirel_decode_set_output_file(ctx, out);
  drm_mirel_decode_set_dump_past_end(ctx, past_end);
  // The count is in dwords, not bytes. The cast is needed because dw is const and the parameter is
  // not.
  drm_mirel_decode_set_batch_pointer(ctx, const_cast<uint32_t *>(dw), hw_offset, int(n));
  drm_mirel_decode(ctx);
  // Closing has to come before buf and len are read, since that is when their final values are
  // stored. The buffer outlives the stream and is freed below, after the copy into text.
  fclose(out);
  drm_mirel_decode_context_free(ctx);
  std::string text(buf, len);
  free(buf);
  return text;
}

// Convenience form for batches written inline. An empty vector passes a count of 0, which
// batch_end_and_offsets relies on.
std::string decode(uint32_t devid, const std::vector<uint32_t> &dw, bool past_end = false,
                   uint32_t hw_offset = 0) {
  return decode_at(devid, dw.data(), dw.size(), past_end, hw_offset);
}

// The command names of the header lines, in order.
std::vector<std::string> names(const std::string &text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // A last line without a newline ends at the end of the text; pos then becomes size + 1 and the
    // loop stops.
    if (end == std::string::npos)
      end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    // The prefix "0x00000000: 0x54f00006: " is 10 + 2 + 10 + 2 = 24 characters, so a command name
    // starts at column 24. Detail lines are indented further and have a space there, which drops
    // them. The size check keeps the index inside the line.
    if (line.size() > 24 && line[24] != ' ') {
      std::string name = line.substr(24);
      // Cuts the name at the first separator: "MI_NOOP, write NOPID 0x00000f" gives "MI_NOOP", and
      // "unknown MI command 0x3f" gives just "unknown". With no separator the whole rest of the
      // line is kept.
      out.push_back(name.substr(0, name.find_first_of(" ,:(")));
    }
  }
  return out;
}

TEST(decode, device_ids_select_generations) {
  struct {
    uint32_t devid;
    // Generation 0 stands for an unrecognised id. 0x10166 is GEN7's 0x0166 with a bit set above
    // the low 16, so it fails if the id is truncated before lookup; 0x0a85 is the direct neighbour
    // of the accepted 0x0a84.
    int gen;
  } cases[] = {{0x3577, 2}, {GEN3, 3}, {0xa011, 3}, {GEN4, 4}, {0x2e22, 4}, {GEN5, 5},
               {GEN6, 6},   {GEN7, 7}, {0x0416, 7}, {0x0d26, 7}, {0x0f31, 7}, {GEN8, 8},
               {0x22b0, 8}, {GEN9, 9}, {0x5916, 9}, {0x0a84, 9}, {0xffff, 0}, {0, 0},
               {0x10166, 0}, {0x0a85, 0}};
  for (const auto &c : cases)
    EXPECT_EQ(drm_mirel_devid_gen(c.devid), c.gen) << std::hex << c.devid;
  // An id without a generation gets no context at all, the case decode_at guards against.
  EXPECT_EQ(drm_mirel_decode_context_alloc(0xffff), nullptr);
}

TEST(decode, copy_engine_commands_by_generation) {
  // The length field holds the total minus two: 0x06 in the header means 8 dwords. In 0x03cc0400
  // the low half 0x0400 is the pitch 1024 and 0xcc the rop. Coordinates keep y in the high half
  // and x in the low half, so 0x00200010 is (16, 32).
  EXPECT_EQ(decode(GEN7, {0x54f00006, 0x03cc0400, 0, 0x01000100, 0x1000, 0x00200010, 0x400, 0x2000}),
            "0x00000000: 0x54f00006: XY_SRC_COPY_BLT (8 dwords), write alpha, write rgb\n"
            "0x00000004: 0x03cc0400:    format 32bpp, rop 0xcc, pitch 1024\n"
            "0x00000008: 0x00000000:    destination top-left (0, 0)\n"
            "0x0000000c: 0x01000100:    destination bottom-right (256, 256)\n"
            "0x00000010: 0x00001000:    destination address 0x00001000\n"
            "0x00000014: 0x00200010:    source top-left (16, 32)\n"
            "0x00000018: 0x00000400:    source pitch 1024\n"
            "0x0000001c: 0x00002000:    source address 0x00002000\n");
  // From generation 8 every address takes two dwords.
  EXPECT_EQ(decode(GEN8, {0x54300005, 0x03f01000, 0x00010000, 0x00020400, 0x1000, 0x1, 0xc0ffee}),
            "0x00000000: 0x54300005: XY_COLOR_BLT (7 dwords), write alpha, write rgb\n"
            "0x00000004: 0x03f01000:    format 32bpp, rop 0xf0, pitch 4096\n"
            "0x00000008: 0x00010000:    destination top-left (0, 1)\n"
            "0x0000000c: 0x00020400:    destination bottom-right (1024, 2)\n"
            "0x00000010: 0x00001000:    destination address 0x0000000100001000 (low)\n"
            "0x00000014: 0x00000001:    destination address (high)\n"
            "0x00000018: 0x00c0ffee:    colour 0x00c0ffee\n");
  // The same packing with unequal halves, so swapped axes would show: 0x00400080 is x = 0x80 = 128
  // and y = 0x40 = 64.
  EXPECT_EQ(decode(GEN6, {0x40c00001, 0x00020001, 0x00400080}),
            "0x00000000: 0x40c00001: XY_SETUP_CLIP_BLT (3 dwords)\n"
            "0x00000004: 0x00020001:    clip top-left (1, 2)\n"
            "0x00000008: 0x00400080:    clip bottom-right (128, 64)\n");
  // The ten dwords match the length field 8 + 2, so a single name comes back; with a shorter
  // length the left-over zeros would be listed as MI_NOOP. Likewise 0x50800001 in the next check
  // covers 3 dwords, which puts the decoder exactly on the batch end. The expected list there has
  // extra parentheses because the preprocessor would split the macro argument at the commas
  // between braces.
  EXPECT_EQ(names(decode(GEN9, {0x50800008, 0x43000100, 0, 0x00100010, 0, 0, 0, 0x100, 0, 0})),
            std::vector<std::string>{"XY_FAST_COPY_BLT"});
  // No fast copy before generation 9: skipped by its length as unknown.
  EXPECT_EQ(names(decode(GEN7, {0x50800001, 0, 0, 0x05000000})),
            (std::vector<std::string>{"unknown", "MI_BATCH_BUFFER_END"}));
}

// Pins the complete output for commands whose layout depends on the generation. MI_STORE_DWORD_IMM
// shows three forms: a low and high address pair on generation 8, a reserved dword before the
// address on generation 6, and the address directly after the header on generation 3. Flag bits
// are taken out of printed addresses: 0x1001 on generation 6 becomes address 0x00001000 plus
// "global GTT", and 0x4001 on generation 3 becomes 0x00004000 plus "non-secure".
TEST(decode, mi_commands_the_suite_emits) {
  struct {
    uint32_t devid;
    // Most of these batches have no MI_BATCH_BUFFER_END; decoding stops when the dwords run out.
    std::vector<uint32_t> dw;
    const char *text;
  } cases[] = {
      {GEN8, {0x10000002, 0x40, 0, 7},
       "0x00000000: 0x10000002: MI_STORE_DWORD_IMM (4 dwords)\n"
       "0x00000004: 0x00000040:    destination address 0x0000000000000040 (low)\n"
       "0x00000008: 0x00000000:    destination address (high)\n"
       "0x0000000c: 0x00000007:    value 0x00000007\n"},
      {GEN6, {0x10000002, 0, 0x40, 7},
       "0x00000000: 0x10000002: MI_STORE_DWORD_IMM (4 dwords)\n"
       "0x00000004: 0x00000000:    reserved\n"
       "0x00000008: 0x00000040:    destination address 0x00000040\n"
       "0x0000000c: 0x00000007:    value 0x00000007\n"},
      {GEN3, {0x10400001, 0x40, 7},
       "0x00000000: 0x10400001: MI_STORE_DWORD_IMM (3 dwords)\n"
       "0x00000004: 0x00000040:    destination address 0x00000040\n"
       "0x00000008: 0x00000007:    value 0x00000007\n"},
      // Before generation 8 the register store is three dwords even with a
      // zero length field.
      {GEN7, {0x12000000, 0x2358, 0x100, 0x05000000},
       "0x00000000: 0x12000000: MI_STORE_REGISTER_MEM (3 dwords)\n"
       "0x00000004: 0x00002358:    register 0x02358\n"
       "0x00000008: 0x00000100:    memory address 0x00000100\n"
       "0x0000000c: 0x05000000: MI_BATCH_BUFFER_END\n"},
      {GEN8, {0x12000002, 0x2358, 0x100, 0},
       "0x00000000: 0x12000002: MI_STORE_REGISTER_MEM (4 dwords)\n"
       "0x00000004: 0x00002358:    register 0x02358\n"
       "0x00000008: 0x00000100:    memory address 0x0000000000000100 (low)\n"
       "0x0000000c: 0x00000000:    memory address (high)\n"},
      {GEN6, {0x18800100, 0x4000},
       "0x00000000: 0x18800100: MI_BATCH_BUFFER_START (2 dwords), PPGTT\n"
       "0x00000004: 0x00004000:    batch address 0x00004000\n"},
      {GEN5, {0x18800080, 0x4000},
       "0x00000000: 0x18800080: MI_BATCH_BUFFER_START (2 dwords), GTT\n"
       "0x00000004: 0x00004000:    batch address 0x00004000\n"},
      {GEN8, {0x18800101, 0x4000, 0},
       "0x00000000: 0x18800101: MI_BATCH_BUFFER_START (3 dwords), PPGTT\n"
       "0x00000004: 0x00004000:    batch address 0x0000000000004000 (low)\n"
       "0x00000008: 0x00000000:    batch address (high)\n"},
      {GEN3, {0x18800080, 0x4001},
       "0x00000000: 0x18800080: MI_BATCH_BUFFER_START (2 dwords)\n"
       "0x00000004: 0x00004001:    batch address 0x00004000, non-secure\n"},
      {GEN7, {0x13000001, 0, 0x1234, 0x0040000f},
       "0x00000000: 0x13000001: MI_FLUSH_DW (3 dwords): post-sync none\n"
       "0x00000004: 0x00000000:    post-sync address 0x00000000\n"
       "0x00000008: 0x00001234:    data 0x00001234\n"
       "0x0000000c: 0x0040000f: MI_NOOP, write NOPID 0x00000f\n"},
      // The same opcode is the counter report on generation 5.
      {GEN5, {0x13000001, 0x40, 0},
       "0x00000000: 0x13000001: MI_REPORT_PERF_COUNT (3 dwords)\n"
       "0x00000004: 0x00000040:    report address 0x00000040\n"
       "0x00000008: 0x00000000:    report id 0x00000000\n"},
      {GEN6, {0x14000001, 0x1001, 0},
       "0x00000000: 0x14000001: MI_REPORT_PERF_COUNT (3 dwords)\n"
       "0x00000004: 0x00001001:    report address 0x00001000, global GTT\n"
       "0x00000008: 0x00000000:    report id 0x00000000\n"},
      {GEN7, {0x11000003, 0x2030, 0x10, 0x2034, 0x20},
       "0x00000000: 0x11000003: MI_LOAD_REGISTER_IMM (5 dwords)\n"
       "0x00000004: 0x00002030:    register 0x02030\n"
       "0x00000008: 0x00000010:    value 0x00000010\n"
       "0x0000000c: 0x00002034:    register 0x02034\n"
       "0x00000010: 0x00000020:    value 0x00000020\n"},
  };
  // The whole text is compared, so an extra or missing line fails as well as a wrong one.
  for (const auto &c : cases)
    EXPECT_EQ(decode(c.devid, c.dw), c.text);
}

// PIPE_CONTROL changes shape with the generation: 5 dwords on generation 8 because of the
// two-dword address, 4 on generations 6 and 7 with the flags in dword 1, and 4 on generation 4
// with the flags in the header, which frees a dword for the high half of the immediate data.
TEST(decode, pipe_control_by_generation) {
  // Here 0x104 is printed in full. The generation 6 check below passes the same value and expects
  // bit 2 to be split off as a flag.
  EXPECT_EQ(decode(GEN8, {0x7a000003, 0x00004000, 0x104, 0, 9}),
            "0x00000000: 0x7a000003: PIPE_CONTROL (5 dwords)\n"
            "0x00000004: 0x00004000:    post-sync write immediate\n"
            "0x00000008: 0x00000104:    post-sync address 0x0000000000000104 (low)\n"
            "0x0000000c: 0x00000000:    post-sync address (high)\n"
            "0x00000010: 0x00000009:    immediate data low 0x00000009\n");
  // Two flag bits and no post-sync operation: 0x00100002 has to give both stalls, joined by a
  // comma after the semicolon.
  EXPECT_EQ(decode(GEN7, {0x7a000002, 0x00100002, 0, 0}),
            "0x00000000: 0x7a000002: PIPE_CONTROL (4 dwords)\n"
            "0x00000004: 0x00100002:    post-sync none; stall at scoreboard, CS stall\n"
            "0x00000008: 0x00000000:    post-sync address 0x00000000\n"
            "0x0000000c: 0x00000000:    immediate data low 0x00000000\n");
  // On this generation bit 2 of the address dword selects the global GTT and is not part of the
  // address, so 0x104 prints as 0x00000100 with the flag named.
  EXPECT_EQ(decode(GEN6, {0x7a000002, 0x00004000, 0x104, 3}),
            "0x00000000: 0x7a000002: PIPE_CONTROL (4 dwords)\n"
            "0x00000004: 0x00004000:    post-sync write immediate\n"
            "0x00000008: 0x00000104:    post-sync address 0x00000100, global GTT\n"
            "0x0000000c: 0x00000003:    immediate data low 0x00000003\n");
  // Generations 4 and 5 carry the operation in the header.
  EXPECT_EQ(decode(GEN4, {0x7a005402, 0x104, 3, 0xdeadbeef}),
            "0x00000000: 0x7a005402: PIPE_CONTROL (4 dwords): post-sync write immediate, write "
            "cache flush, texture cache flush\n"
            "0x00000004: 0x00000104:    post-sync address 0x00000100, global GTT\n"
            "0x00000008: 0x00000003:    immediate data low 0x00000003\n"
            "0x0000000c: 0xdeadbeef:    immediate data high 0xdeadbeef\n");
}

// Decodes a whole generation 3 drawing batch of 42 dwords, from state setup to an inline
// rectangle. Single-dword commands are mixed with ones that carry a length, so the decoder has to
// get both kinds right to stay in step.
TEST(decode, legacy_3d_pipeline) {
  std::vector<uint32_t> batch = {0x66014140, 0x6ba008a1, 0x7d990000, 0,          0x76fac688,
                                 0x7d040382, 0,          0x009020c0, 0,          0x7c800002,
                                 0x7d810001, 0,          0,          0x7c880002, 0x68000002,
                                 0x7d000003, 1,          0x100000,   0x3fe7fd83, 0x3fe00000,
                                 0x7d8e0001, 0x03600800, 0x200000,   0x7d800003, 0,
                                 0,          0x01ff01ff, 0,          0x7f1c000b};
  // Twelve vertex dwords alternating 0.0 and 512.0, whose IEEE single precision bits are
  // 0x44000000. The count must match the last header above: 0x7f1c000b has length 0x0b, so 13
  // dwords including the header.
  for (int i = 0; i < 12; i++)
    batch.push_back(i % 2 ? 0x44000000 : 0);
  batch.push_back(0x05000000);
  std::string text = decode(GEN3, batch);
  // Comparing the names in order also checks the lengths: one wrong length would make the decoder
  // take a payload dword for a header and change the list from there on.
  EXPECT_EQ(names(text),
            (std::vector<std::string>{"3DSTATE_AA", "3DSTATE_INDEPENDENT_ALPHA_BLEND",
                                      "3DSTATE_DFLT_DIFFUSE", "3DSTATE_COORD_SET_BINDINGS",
                                      "3DSTATE_LOAD_STATE_IMMEDIATE_1", "3DSTATE_SCISSOR_ENABLE",
                                      "3DSTATE_SCISSOR_RECT_0", "3DSTATE_DEPTH_SUBRECT_DISABLE",
                                      "3DSTATE_BACKFACE_STENCIL_OPS", "3DSTATE_MAP_STATE",
                                      "3DSTATE_BUF_INFO", "3DSTATE_DRAW_RECT", "3DPRIMITIVE",
                                      "MI_BATCH_BUFFER_END"}));
  // Sizes are stored minus one. In 0x3fe7fd83 bits 21 and up are 0x1ff = 511, so height 512; bits
  // 10 to 20 are 511 again, so width 512; bits 7 to 9 are 3, the surface format. The dword is
  // number 18 of the batch, hence offset 0x48.
  EXPECT_NE(text.find("0x00000048: 0x3fe7fd83:    map 0 height 512, width 512, surface format 3, "
                      "texel format 0, Y tiled\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("0x00000050: 0x7d8e0001: 3DSTATE_BUF_INFO (3 dwords)\n"
                      "0x00000054: 0x03600800:    colour back buffer, tiled (Y), pitch 2048\n"),
            std::string::npos);
  // Inline vertex dwords are printed as floats, not as hex or integers.
  EXPECT_NE(text.find("0x00000070: 0x7f1c000b: 3DPRIMITIVE RECTLIST, inline vertices (13 dwords)\n"
                      "0x00000074: 0x00000000:    vertex data 0\n"
                      "0x00000078: 0x44000000:    vertex data 512\n"),
            std::string::npos);
  // The same dwords are not legacy state on a later generation.
  EXPECT_EQ(names(decode(GEN7, {0x7c800002}))[0], "unknown");
}

// Chains the media and compute commands of generation 7 into one batch. The number of dwords in
// each insert equals the length field plus two, for example 0x61010008 with nine operands for 10
// dwords; keep them equal when editing, or the name list shifts. The generation 5 check at the end
// reuses opcode 0x7000, which is MEDIA_STATE_POINTERS there instead of MEDIA_VFE_STATE.
TEST(decode, media_and_gpgpu_pipelines) {
  std::vector<uint32_t> batch = {0x69040002};                                  // PIPELINE_SELECT
  batch.insert(batch.end(), {0x61010008, 1, 1, 1, 1, 1, 1, 1, 1, 1});          // base addresses
  batch.insert(batch.end(), {0x70000006, 0, 0, 0, 0, 0, 0, 0});                // VFE state
  batch.insert(batch.end(), {0x70010002, 0, 64, 0x100});                       // CURBE
  batch.insert(batch.end(), {0x70020002, 0, 32, 0x200});                       // descriptors
  batch.insert(batch.end(), {0x71050009, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});       // walker
  batch.insert(batch.end(), {0x70040000, 0});                                  // flush
  batch.insert(batch.end(), {0x71000004, 0, 0, 0, 0, 0});                      // media object
  // The topology sits in dword 1 on this generation, where 0x0f is RECTLIST.
  batch.insert(batch.end(), {0x7b000005, 0x0000000f, 3, 0, 1, 0, 0});          // primitive
  batch.push_back(0x05000000);
  std::string text = decode(GEN7, batch);
  EXPECT_EQ(names(text),
            (std::vector<std::string>{"PIPELINE_SELECT", "STATE_BASE_ADDRESS", "MEDIA_VFE_STATE",
                                      "MEDIA_CURBE_LOAD", "MEDIA_INTERFACE_DESCRIPTOR_LOAD",
                                      "GPGPU_WALKER", "MEDIA_STATE_FLUSH", "MEDIA_OBJECT",
                                      "3DPRIMITIVE", "MI_BATCH_BUFFER_END"}))
      << text;
  EXPECT_NE(text.find("0x00000000: 0x69040002: PIPELINE_SELECT GPGPU\n"), std::string::npos);
  // This search and the next start at the colon after the raw dword, so they do not depend on the
  // command's offset in the batch.
  EXPECT_NE(text.find(":    interface descriptor data length 32\n"), std::string::npos);
  EXPECT_NE(text.find(":    topology RECTLIST, sequential access\n"), std::string::npos);
  // Generation 5 knows neither the compute walker nor the VFE state.
  EXPECT_EQ(names(decode(GEN5, {0x70000000, 0, 0x71050000, 0})),
            (std::vector<std::string>{"MEDIA_STATE_POINTERS", "unknown"}));
}

TEST(decode, batch_end_and_offsets) {
  // The third dword lies behind the batch end, so it appears only when dumping past the end is on.
  std::vector<uint32_t> batch = {0, 0x05000000, 0x01000000};
  // hw_offset only shifts the printed addresses: dword 1 is shown at 0x10000 + 4.
  EXPECT_EQ(decode(GEN7, batch, false, 0x10000),
            "0x00010000: 0x00000000: MI_NOOP\n"
            "0x00010004: 0x05000000: MI_BATCH_BUFFER_END\n");
  EXPECT_EQ(decode(GEN7, batch, true, 0x10000),
            "0x00010000: 0x00000000: MI_NOOP\n"
            "0x00010004: 0x05000000: MI_BATCH_BUFFER_END\n"
            "0x00010008: 0x01000000: MI_USER_INTERRUPT\n");
  // The top three bits are the command type: 0xe0000000 gives 7, which has no known length, so one
  // dword is consumed. 0x1f800001 is type 0 with opcode 0x3f in bits 23 to 28; its length 1 + 2 =
  // 3 is still honoured and the payload is dumped raw.
  EXPECT_EQ(decode(GEN7, {0xe0000000, 0x1f800001, 1, 2}),
            "0x00000000: 0xe0000000: unknown command type 7\n"
            "0x00000004: 0x1f800001: unknown MI command 0x3f (3 dwords)\n"
            "0x00000008: 0x00000001:    dword 1\n"
            "0x0000000c: 0x00000002:    dword 2\n");
  EXPECT_EQ(decode(GEN7, {}), "");
}

// Dwords placed right before an inaccessible page: a decoder that reads past
// the count it was given dies here.
class guarded_batch {
 public:
  // Maps two pages and makes the second inaccessible. A constructor cannot use gtest's fatal
  // assertions, so a failed mapping is left for the test to detect through ok().
  guarded_batch() {
    page = size_t(sysconf(_SC_PAGESIZE));
    base = static_cast<uint8_t *>(
        mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (base != MAP_FAILED)
      mprotect(base + page, page, PROT_NONE);
  }
  ~guarded_batch() {
    if (base != MAP_FAILED)
      munmap(base, 2 * page);
  }
  // Copies the dwords so that their last byte is the last one before the guard page: with
  // 4096-byte pages, two dwords start at base + 4088. The batch must fit in one page. The result
  // stays valid until the next place() call or the end of the object.
  const uint32_t *place(const std::vector<uint32_t> &dw) {
    uint8_t *at = base + page - 4 * dw.size();
    memcpy(at, dw.data(), 4 * dw.size());
    return reinterpret_cast<const uint32_t *>(at);
  }
  bool ok() const { return base != MAP_FAILED; }

 private:
  size_t page;
  // Start of the two-page mapping, owned by this object, or MAP_FAILED.
  uint8_t *base;
};

TEST(decode, commands_running_past_the_end_are_reported_not_read) {
  guarded_batch g;
  ASSERT_TRUE(g.ok());
  // The header lengths claim more than is present: 0x110000ff asks for 255 + 2 = 257 dwords and
  // 0x7000ffff, with a 16-bit length, for 65537. 0x7d0001ff also gives 257, so bit 8 is not part
  // of that command's length. 0x12000000 has a zero length field and still needs 3 dwords.
  struct {
    uint32_t devid;
    std::vector<uint32_t> dw;
    const char *first_line;
  } cases[] = {
      {GEN7, {0x54f00006, 0x03cc0400},
       "0x00000000: 0x54f00006: XY_SRC_COPY_BLT: command truncated, 2 of 8 dwords present\n"},
      {GEN8, {0x54f00008},
       "0x00000000: 0x54f00008: XY_SRC_COPY_BLT: command truncated, 1 of 10 dwords present\n"},
      {GEN7, {0x110000ff, 0x2030},
       "0x00000000: 0x110000ff: MI_LOAD_REGISTER_IMM: command truncated, 2 of 257 dwords present\n"},
      {GEN7, {0x7a0000ff, 0},
       "0x00000000: 0x7a0000ff: PIPE_CONTROL: command truncated, 2 of 257 dwords present\n"},
      {GEN7, {0x7000ffff},
       "0x00000000: 0x7000ffff: MEDIA_VFE_STATE: command truncated, 1 of 65537 dwords present\n"},
      {GEN3, {0x7f1cffff, 0},
       "0x00000000: 0x7f1cffff: 3DPRIMITIVE: command truncated, 2 of 65537 dwords present\n"},
      {GEN3, {0x7d0001ff},
       "0x00000000: 0x7d0001ff: 3DSTATE_MAP_STATE: command truncated, 1 of 257 dwords present\n"},
      {GEN7, {0x12000000, 0x2358},
       "0x00000000: 0x12000000: MI_STORE_REGISTER_MEM: command truncated, 2 of 3 dwords present\n"},
  };
  for (const auto &c : cases) {
    // Uses decode_at because decode() would read from the vector's own heap memory, where an
    // overrun need not fault.
    std::string text = decode_at(c.devid, g.place(c.dw), c.dw.size(), true);
    // Only the header line is compared. If there were no newline, npos + 1 wraps to 0 and the
    // comparison sees an empty string.
    EXPECT_EQ(text.substr(0, text.find('\n') + 1), c.first_line);
    // With a single dword there is no payload left to list after the header.
    if (c.dw.size() > 1) {
      EXPECT_NE(text.find(":    dword 1 (truncated command)\n"), std::string::npos) << text;
    }
  }
  // Every single dword value's command at the very end of the batch.
  std::string sink;
  for (uint32_t devid : {GEN3, GEN4, GEN5, GEN6, GEN7, GEN8, GEN9})
    for (uint32_t top = 0; top < 0x10000; top++) {
      // The upper half walks through all 65536 values, while the all-ones lower half gives any
      // length field there its largest value, far more than the one dword present.
      uint32_t dw = top << 16 | 0xffff;
      // Keeps one character per decode, which is enough to prove that something was printed
      // without storing all the text.
      sink += decode_at(devid, g.place({dw}), 1, true).substr(0, 1);
    }
  // One character from each of the 7 * 65536 decodes, so a single empty output makes the total
  // fall short. The 7 is the number of device ids in the loop above and has to change with it.
  EXPECT_EQ(sink.size(), 7u * 0x10000);
}

}  // namespace
