// gpu_fwimage_parse on hand-built DMC firmware images: CSS header, package
// header with its stepping entries, DMC headers with their register writes;
// hostile counts and offsets, truncated files, the two fatal errors.
#include "tool_run.h"

namespace {

// Program under test, used as the first argument of each run; the usage test also expects this
// exact string in the message.
const char *const tool = GPU_FWIMAGE_PARSE;

// Builds a firmware file byte by byte. Offsets given to u8, u16 and u32 count from the start of
// the file, and writing past the end grows it with zeros, so the last field written determines the
// file size.
struct image {
  // 128 bytes of CSS header plus 256 bytes of package header; the DMC area starts right after, at
  // 384.
  std::vector<uint8_t> b = std::vector<uint8_t>(384, 0);

  void u8(size_t off, uint32_t v) {
    if (b.size() <= off)
      b.resize(off + 1, 0);
    b[off] = uint8_t(v);
  }
  // Low byte first, so the image is little-endian whatever the host: 0x0201 is stored as 01 02.
  // u32 builds on this in the same way.
  void u16(size_t off, uint32_t v) {
    u8(off, v);
    u8(off + 1, v >> 8);
  }
  void u32(size_t off, uint32_t v) {
    u16(off, v);
    u16(off + 2, v >> 16);
  }
  // Entries of 12 bytes follow the first 16 bytes of the package header, so entry 2 starts at 128
  // + 16 + 24 = 168. The header has room for 20, as 16 + 12 * 20 = 256; a higher index would write
  // into the DMC area.
  void entry(int i, char stepping, char sub, uint32_t offset) {
    size_t e = 128 + 16 + 12 * size_t(i);
    u8(e + 2, uint8_t(stepping));
    u8(e + 3, uint8_t(sub));
    u32(e + 4, offset);
  }
  // Writes one DMC header at a byte offset counted from 384. It takes 88 bytes: 24 of fields, then
  // eight register addresses, then eight values.
  void dmc(uint32_t offset, uint32_t project, uint32_t mmio_count) {
    size_t h = 384 + offset;
    u32(h, 0x40403e3e);
    u8(h + 4, 35);
    u8(h + 5, 1);
    u16(h + 6, 0x0201);
    u32(h + 8, project);
    u32(h + 12, 0x3000);
    u32(h + 16, 0x00010004);
    u32(h + 20, mmio_count);
    // Fills all eight slots whatever mmio_count says, so a parser that ignored a count of 3 would
    // print extra, plausible writes and fail the exact comparison.
    for (uint32_t k = 0; k < 8; k++) {
      u32(h + 24 + 4 * k, 0x8f000 + 4 * k);
      u32(h + 56 + 4 * k, 0xc0de0000 + k);
    }
    u32(h + 88, 0xffffffff);  // firmware payload follows
  }
};

// The valid image the tests start from, 676 bytes long: 384 + 200 + 88 and the four payload bytes.
// Its size field, 0x1234 = 4660, does not match that length, and parsing is still expected to
// succeed.
image sample() {
  image im;
  im.u32(0, 9);
  im.u32(4, 32);
  im.u32(8, 0x10000);
  im.u32(12, 0x1);
  im.u32(16, 0x1aa5);
  im.u32(20, 0x20261218);
  im.u32(24, 0x1234);
  im.u32(28, 64);
  im.u32(32, 65);
  im.u32(36, 1);
  im.u32(88, 0x00010004);
  im.u32(124, 0x70);
  im.u8(128, 64);
  im.u8(129, 1);
  im.u32(128 + 12, 3);
  im.entry(0, 'A', '0', 0);
  // An offset of 0xffffffff marks an entry without firmware: the entry is listed, but no DMC
  // header follows and no error is raised.
  im.entry(1, 'B', '*', 0xffffffff);
  im.entry(2, 'C', '1', 200);
  // The two headers differ in project and count, so mixing them up shows in the output.
  im.dmc(0, 0x0900, 3);
  im.dmc(200, 0x0901, 8);
  return im;
}

// Expected CSS section for sample(). The module type line is passed in whole because it is the
// only one that varies between tests.
std::string css_text(const char *type_line) {
  return std::string("CSS header (128 bytes)\n") + type_line +
         "    header_len: 32\n"
         "    header_ver: 0x10000\n"
         "    module_id: 0x1\n"
         "    module_vendor: 0x1aa5\n"
         "    date: 0x20261218\n"
         "    size: 4660\n"
         "    key_size: 64\n"
         "    modulus_size: 65\n"
         "    exponent_size: 1\n"
         "    version: 1.4 (0x10004)\n"
         "    kernel_header_info: 0x70\n";
}

// Expected text of one DMC header written by image::dmc. The number of write lines and the printed
// mmio_count are separate arguments.
std::string dmc_text(const char *project, int writes, uint32_t count) {
  std::string s = "    signature: 0x40403e3e\n"
                  "    header_len: 35\n"
                  "    header_ver: 1\n"
                  "    dmcc_ver: 513\n"
                  "    project: " +
                  std::string(project) +
                  "\n"
                  "    fw_size: 12288\n"
                  "    fw_version: 0x10004\n"
                  "    mmio_count: " +
                  std::to_string(count) + "\n";
  char buf[64];
  // Repeats the pattern of image::dmc: k = 7 gives address 0x0008f01c and value 0xc0de0007. The
  // two formulas have to stay in step.
  for (int k = 0; k < writes; k++) {
    snprintf(buf, sizeof(buf), "        write(0x%08x, 0x%08x)\n", 0x8f000 + 4 * k, 0xc0de0000 + k);
    s += buf;
  }
  return s;
}

class fwimage_parse : public tool_test {
 protected:
  // Set by parse(), so first_line() is meaningful only after it. That line takes the size from the
  // file on disk, so it follows whatever was parsed last.
  std::string file;
  tool_result parse(const image &im) {
    file = path("dmc.bin");
    spit(file, im.b);
    return run({tool, file});
  }
  std::string first_line() { return "Firmware: " + file + " (" + std::to_string(slurp(file).size()) + " bytes)\n"; }
};

// Exact comparison of a complete run. Firmware #2 has only its stepping and offset, and the first
// DMC header prints three of its eight filled writes.
TEST_F(fwimage_parse, whole_image_field_by_field) {
  image im = sample();
  tool_result r = parse(im);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, first_line() + css_text("    module_type: DMC (9)\n") +
                       "Package header (256 bytes)\n"
                       "    header_len: 64\n"
                       "    header_ver: 1\n"
                       "    num_entries: 3\n"
                       "Firmware #1\n"
                       "    stepping: A.0\n"
                       "    offset: 0\n" +
                       dmc_text("0x900", 3, 3) +
                       "Firmware #2\n"
                       "    stepping: B.*\n"
                       "    offset: 4294967295\n"
                       "Firmware #3\n"
                       "    stepping: C.1\n"
                       "    offset: 200\n" +
                       dmc_text("0x901", 8, 8));
}

// An unfamiliar module type is no error: the number is shown as Unknown and the remaining fields
// are still printed.
TEST_F(fwimage_parse, unknown_module_type) {
  image im = sample();
  im.u32(0, 7);
  tool_result r = parse(im);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find(css_text("    module_type: Unknown (7)\n")), std::string::npos) << r.out;
}

// Counts and offsets that point outside the headers or the file are reported
// and never followed.
TEST_F(fwimage_parse, hostile_counts_and_offsets) {
  // Each case must give status 1, exactly one message, and output showing how far parsing went on.
  // 0xfffffff0 + 384 = 4294967664 exceeds 32 bits, so a wrapped sum would give 368 and look valid.
  // The cut file has 671 bytes, one short of the 584 + 88 = 672 the third header needs. With 1000
  // entries, numbers 4 to 20 are all zero, so they point at the valid header at offset 0 and add
  // no messages.
  struct {
    const char *what;
    void (*change)(image &);
    const char *err;
    const char *out_has;
  } cases[] = {
      {"mmio_count above 8",
       [](image &im) { im.u32(384 + 200 + 20, 0xffffffff); },
       "Firmware #3: mmio_count 4294967295 exceeds the 8 register writes of the header\n",
       "        write(0x0008f01c, 0xc0de0007)\n"},
      {"num_entries above 20",
       [](image &im) { im.u32(128 + 12, 1000); },
       "num_entries 1000 exceeds the 20 entries of the package header\n", "Firmware #20\n"},
      {"offset past the file",
       [](image &im) { im.entry(0, 'A', '0', 0xfffffff0); },
       "Firmware #1: DMC header at offset 4294967664 runs past the end of the file (676 bytes)\n",
       "Firmware #3\n"},
      {"header cut by the end of the file",
       [](image &im) { im.b.resize(384 + 200 + 87); },
       "Firmware #3: DMC header at offset 584 runs past the end of the file (671 bytes)\n",
       "    offset: 200\n"},
  };
  for (auto &c : cases) {
    // A fresh image per case, so that changes do not add up.
    image im = sample();
    c.change(im);
    tool_result r = parse(im);
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_NE(r.out.find(c.out_has), std::string::npos) << c.what << "\n" << r.out;
  }
  // The loop can only show that text is present; this run checks that entry 21, which would lie
  // beyond the package header, is not printed.
  image im = sample();
  im.u32(128 + 12, 1000);
  tool_result r = parse(im);
  EXPECT_EQ(r.out.find("Firmware #21\n"), std::string::npos);
}

TEST_F(fwimage_parse, truncated_headers) {
  image im = sample();
  im.b.resize(100);
  tool_result r = parse(im);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, first_line());
  EXPECT_EQ(r.err, "CSS header truncated: 100 of 128 bytes\n");

  im = sample();
  // Leaves the CSS header whole and 300 - 128 = 172 bytes of the package header, so the CSS
  // section is still printed before the error.
  im.b.resize(300);
  r = parse(im);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, first_line() + css_text("    module_type: DMC (9)\n"));
  EXPECT_EQ(r.err, "Package header truncated: 172 of 256 bytes\n");
}

TEST_F(fwimage_parse, open_and_map_failures_are_assertions) {
  tool_result r = run({tool, path("missing.bin")});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.status, 77);
  EXPECT_NE(r.err.find("tools/gpu_fwimage_parse:"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("csr_open"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("!(ctx->fd == -1)"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Couldn't open " + path("missing.bin") + "\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");

  // An empty file opens normally, but mmap rejects a length of zero, which leads to the second
  // assertion. The expected condition is MAP_FAILED in its macro-expanded form.
  spit(path("empty.bin"), std::string());
  r = run({tool, path("empty.bin")});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("!(ctx->base == ((void *) -1))"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Couldn't mmap " + path("empty.bin") + "\n"), std::string::npos) << r.err;
}

TEST_F(fwimage_parse, usage) {
  // One argument too few and one too many; both must be refused with nothing but the usage line on
  // stderr.
  for (auto args : {std::vector<std::string>{tool}, std::vector<std::string>{tool, "a", "b"}}) {
    tool_result r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("Usage: ") + tool + " firmware.bin\n");
  }
}

}  // namespace
