// gpu_acpi_region_parse on hand-built OpRegion blocks: every field the layout
// names, at its offset, in the printed form; short, unsigned and streamed
// inputs.
#include "tool_run.h"

namespace {

// Builds a complete block in memory, writes it to a file, runs the tool on it and compares the
// printed text with text built here independently. opregion fills every mailbox whatever its mbox
// argument says, so the mask alone decides what should appear: bit 0 stands for mailbox 1, up to
// bit 4 for mailbox 5. header, mailbox3 and mailbox5 and the constant texts hold the expected
// output, so a value changed in opregion has to be changed there too.
const char *const tool = GPU_ACPI_REGION_PARSE;

// Keeps the low 8 bits of v. at() throws on an offset outside the block; put16 and put32 inherit
// that check.
void put8(std::vector<uint8_t> &b, size_t off, uint32_t v) { b.at(off) = uint8_t(v); }
void put16(std::vector<uint8_t> &b, size_t off, uint32_t v) {
  put8(b, off, v);
  put8(b, off + 1, v >> 8);
}
// Little-endian: 0x11223344 is stored as 44 33 22 11.
void put32(std::vector<uint8_t> &b, size_t off, uint32_t v) {
  put16(b, off, v);
  put16(b, off + 2, v >> 16);
}
// Writes no terminator and checks no bounds. Shorter texts end at the zeros already in the block,
// and one that fills its field has no end mark at all.
void put_text(std::vector<uint8_t> &b, size_t off, const char *s) {
  memcpy(b.data() + off, s, strlen(s));
}

// Every hex word holds its own offset tagged with its mailbox, so a field
// read from the wrong place shows at once.
std::vector<uint8_t> opregion(uint32_t mbox, size_t size = 7428) {
  // Always built at 7428 bytes, which is 0x1C04 + 256, the end of the last array, so every write
  // below fits. The requested size is applied only at the end.
  std::vector<uint8_t> b(7428, 0);
  put_text(b, 0x00, "MirelGraphicsMem");
  put32(b, 0x10, 0x00002000);
  put32(b, 0x14, 0x00020001);
  put_text(b, 0x18, "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345");  // fills its 32 bytes
  put_text(b, 0x38, "VBIOS 1.0");
  put_text(b, 0x48, "gver-2.1");
  put32(b, 0x58, mbox);
  put32(b, 0x5C, 0xd0d0d0d0);
  put32(b, 0x60, 0x00000101);
  put_text(b, 0x64, "DriverVersionString-0123456789AB");  // fills its 32 bytes
  // The byte right after the 32 of the driver version: it would show up in the output if the tool
  // read on to a null.
  put_text(b, 0x84, "Z");
  // Mailbox 1
  for (size_t off : {0x100, 0x104, 0x108, 0x1A0, 0x1A4, 0x1A8, 0x1AC, 0x1B0, 0x1B4, 0x1B8, 0x1BC,
                     0x1C0})
    put32(b, off, 0x10000000 | uint32_t(off));
  // Four arrays of eight words, 0x20 bytes apart. Array 2, entry 3 lies at 0x120 + 0x40 + 0xC =
  // 0x16C and holds 0x80000303, so both indexes can be read off the value.
  for (int i = 0; i < 8; i++)
    for (int a = 0; a < 4; a++)
      put32(b, 0x120 + 0x20 * a + 4 * i, 0x80000000 | uint32_t(0x100 * (a + 1) + i));
  // Two arrays of seven words that touch: 0x1C4 + 7 * 4 = 0x1E0.
  for (int i = 0; i < 7; i++) {
    put32(b, 0x1C4 + 4 * i, 0x500 + i);
    put32(b, 0x1E0 + 4 * i, 0x600 + i);
  }
  // Mailbox 2
  for (size_t off : {0x200, 0x204, 0x208})
    put32(b, off, 0x20000000 | uint32_t(off));
  // Mailbox 3, with its fields at odd offsets
  for (size_t off : {0x300, 0x304, 0x308, 0x30C, 0x310, 0x314, 0x318, 0x344, 0x348, 0x396, 0x39A,
                     0x39E, 0x3A2, 0x3A6, 0x3B2, 0x3B6, 0x3C2})
    put32(b, off, 0x30000000 | uint32_t(off));
  // Entries 0, 1 and 19 of 20; the others stay 0. With the top bit set, the high byte's other bits
  // are a percentage and the low byte a level: 0x8A40 gives 10% and 0x40, 0xE4FF gives 100% and
  // 0xff. Entry 1 has the same bits without the top one and must be printed plain.
  put16(b, 0x31C + 0, 0x8A40);
  put16(b, 0x31C + 2, 0x0A40);
  put16(b, 0x31C + 38, 0xE4FF);
  put8(b, 0x34C, 0x5a);
  for (int i = 0; i < 10; i++)
    put8(b, 0x34D + i, 0xa0 + i);
  // Nine rows of seven bytes, counting up, which end at 0x396 where the next word starts.
  for (int i = 0; i < 63; i++)
    put8(b, 0x357 + i, i);
  for (int i = 0; i < 8; i++)
    put8(b, 0x3AA + i, 0xf0 + i);
  // The low half comes first; the tool joins the two into 0x1122334455667788.
  put32(b, 0x3BA, 0x55667788);
  put32(b, 0x3BE, 0x11223344);
  // Mailbox 4: a product string longer than its 20 bytes
  put_text(b, 0x400, "MirelVBTproductstr01-and-more");
  // Mailbox 5
  put32(b, 0x1C00, 0x50001c00);
  // 7 is odd, so the 256 values are all different and a shifted or swapped byte can't go
  // unnoticed.
  for (int i = 0; i < 256; i++)
    put8(b, 0x1C04 + i, (i * 7) & 0xff);
  // A smaller size cuts bytes off the end, a larger one adds zeros.
  b.resize(size);
  return b;
}

// A printf format, not plain text: the mbox line takes the mask. header() has to be used to
// compare it.
const char header_text[] =
    "OpRegion Header:\n"
    "\tsign:\tMirelGraphicsMem\n"
    "\tsize:\t0x00002000\n"
    "\tover:\t0x00020001\n"
    "\tsver:\tABCDEFGHIJKLMNOPQRSTUVWXYZ012345\n"
    "\tvver:\tVBIOS 1.0\n"
    "\tgver:\tgver-2.1\n"
    "\tmbox:\t0x%08x\n"
    "\tdmod:\t0xd0d0d0d0\n"
    "\tpcon:\t0x00000101\n"
    "\tdver:\tDriverVersionString-0123456789AB\n"
    "\n";

std::string header(uint32_t mbox) {
  // The mask prints as 8 characters in place of the 4 of its conversion, well within the 16 spare
  // bytes.
  char buf[sizeof(header_text) + 16];
  snprintf(buf, sizeof(buf), header_text, mbox);
  return buf;
}

const char mailbox2_text[] =
    "OpRegion Mailbox 2: Software SCI Interface (SWSCI):\n"
    "\tscic:\t0x20000200\n"
    "\tparm:\t0x20000204\n"
    "\tdslp:\t0x20000208\n"
    "\n";

// The first 20 bytes of the product string only; "-and-more" must not appear.
const char mailbox4_text[] =
    "OpRegion Mailbox 4: Video BIOS Table (VBT):\n"
    "\tproduct string:\tMirelVBTproductstr01\n"
    "\t(use gpu_vbt_parse to decode the VBT)\n"
    "\n";

std::string mailbox3() {
  std::string s = "OpRegion Mailbox 3: BIOS to Driver Notification (ASLE):\n"
                  "\tardy:\t0x30000300\n"
                  "\taslc:\t0x30000304\n"
                  "\ttche:\t0x30000308\n"
                  "\talsi:\t0x3000030c\n"
                  "\tbclp:\t0x30000310\n"
                  "\tpfit:\t0x30000314\n"
                  "\tcblv:\t0x30000318\n"
                  "\tbclm:\n"
                  "\t\tbclm[0]:\t0x8a40 ( 10% -> 0x40)\n"
                  "\t\tbclm[1]:\t0x0a40\n";
  // Entries 2 to 18, which opregion leaves at 0.
  for (int i = 2; i < 19; i++)
    s += "\t\tbclm[" + std::to_string(i) + "]:\t0x0000\n";
  // The plut rows and fdss end in a space, the identifier line does not. The comparison is exact,
  // so these spaces matter.
  s += "\t\tbclm[19]:\t0xe4ff (100% -> 0xff)\n"
       "\tcpfm:\t0x30000344\n"
       "\tepfm:\t0x30000348\n"
       "\tplut header:\t0x5a\n"
       "\tplut identifier: a0 a1 a2 a3 a4 a5 a6 a7 a8 a9\n"
       "\tplut:\n"
       "\t\tplut[0]:\t00 01 02 03 04 05 06 \n"
       "\t\tplut[1]:\t07 08 09 0a 0b 0c 0d \n"
       "\t\tplut[2]:\t0e 0f 10 11 12 13 14 \n"
       "\t\tplut[3]:\t15 16 17 18 19 1a 1b \n"
       "\t\tplut[4]:\t1c 1d 1e 1f 20 21 22 \n"
       "\t\tplut[5]:\t23 24 25 26 27 28 29 \n"
       "\t\tplut[6]:\t2a 2b 2c 2d 2e 2f 30 \n"
       "\t\tplut[7]:\t31 32 33 34 35 36 37 \n"
       "\t\tplut[8]:\t38 39 3a 3b 3c 3d 3e \n"
       "\tpfmb:\t0x30000396\n"
       "\tccdv:\t0x3000039a\n"
       "\tpcft:\t0x3000039e\n"
       "\tsrot:\t0x300003a2\n"
       "\tiuer:\t0x300003a6\n"
       "\tfdss:\tf0 f1 f2 f3 f4 f5 f6 f7 \n"
       "\tfdsp:\t0x300003b2\n"
       "\tstat:\t0x300003b6\n"
       "\trvda:\t0x1122334455667788\n"
       "\trvds:\t0x300003c2\n"
       "\n";
  return s;
}

std::string mailbox5() {
  std::string s = "OpRegion Mailbox 5: BIOS to Driver Notification Extension:\n"
                  "\tphed:\t0x50001c00\n"
                  "\tbddc:\n";
  char buf[64];
  for (int row = 0; row < 16; row++) {
    snprintf(buf, sizeof(buf), "\t\tbddc[0x%02x]:\t", row * 16);
    s += buf;
    for (int i = 0; i < 16; i++) {
      // The same formula as in opregion, by offset in the array: row 1 starts at byte 16, and 16 *
      // 7 = 0x70.
      snprintf(buf, sizeof(buf), "%02x ", ((row * 16 + i) * 7) & 0xff);
      s += buf;
    }
    s += "\n";
  }
  return s + "\n";
}

class acpi_region_parse : public tool_test {
 protected:
  tool_result parse(const std::vector<uint8_t> &block) {
    spit(path("opregion.bin"), block);
    return run({tool, "-f", path("opregion.bin")});
  }
};

TEST_F(acpi_region_parse, header_only_when_no_mailbox_announced) {
  // All the mailboxes hold data, yet none may be printed without its bit.
  tool_result r = parse(opregion(0));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, header(0));
  EXPECT_EQ(r.err, "");
}

TEST_F(acpi_region_parse, mailbox_5_alone) {
  tool_result r = parse(opregion(0x10));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, header(0x10) + mailbox5());
}

TEST_F(acpi_region_parse, mailboxes_2_to_4_field_by_field) {
  // 0x0e is 2 + 4 + 8, the bits of mailboxes 2, 3 and 4.
  tool_result r = parse(opregion(0x0e));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, header(0x0e) + mailbox2_text + mailbox3() + mailbox4_text);
}

TEST_F(acpi_region_parse, mailbox_1_arrays_and_words) {
  tool_result r = parse(opregion(0x01));
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> want = {"OpRegion Mailbox 1: Public ACPI Methods:",
                                   "\tdrdy:\t0x10000100", "\tcsts:\t0x10000104",
                                   "\tcevt:\t0x10000108"};
  const char *arrays[] = {"didl", "cpdl", "cadl", "nadl"};
  char buf[64];
  for (int a = 0; a < 4; a++) {
    want.push_back(std::string("\t") + arrays[a] + ":");
    for (int i = 0; i < 8; i++) {
      snprintf(buf, sizeof(buf), "\t\t%s[%d]:\t0x%08x", arrays[a], i,
               0x80000000u | uint32_t(0x100 * (a + 1) + i));
      want.push_back(buf);
    }
  }
  const char *words[] = {"aslp", "tidx", "chpd", "clid", "cdck", "sxsw", "evts", "cnot", "nrdy"};
  for (int i = 0; i < 9; i++) {
    // These nine words are consecutive from 0x1A0, so each value is the tag plus its own offset,
    // up to 0x100001c0 for the last.
    snprintf(buf, sizeof(buf), "\t%s:\t0x%08x", words[i], 0x100001a0u + 4 * i);
    want.push_back(buf);
  }
  for (int a = 0; a < 2; a++) {
    want.push_back(a ? "\tcpd2:" : "\tdid2:");
    for (int i = 0; i < 7; i++) {
      snprintf(buf, sizeof(buf), "\t\t%s[%d]:\t0x%08x", a ? "cpd2" : "did2", i, 0x500 + 0x100 * a + i);
      want.push_back(buf);
    }
  }
  // The blank line that closes the mailbox.
  want.push_back("");
  std::vector<std::string> got = lines_of(r.out);
  std::vector<std::string> head = lines_of(header(1));
  // Has to stop the test on a mismatch, because the erase below would run past the end of a
  // shorter output.
  ASSERT_EQ(got.size(), head.size() + want.size());
  got.erase(got.begin(), got.begin() + long(head.size()));
  EXPECT_EQ(got, want);
}

TEST_F(acpi_region_parse, all_mailboxes_in_order) {
  tool_result r = parse(opregion(0x1f));
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> titles;
  for (const auto &l : lines_of(r.out))
    if (l.rfind("OpRegion ", 0) == 0)
      titles.push_back(l);
  EXPECT_EQ(titles, (std::vector<std::string>{
                        "OpRegion Header:", "OpRegion Mailbox 1: Public ACPI Methods:",
                        "OpRegion Mailbox 2: Software SCI Interface (SWSCI):",
                        "OpRegion Mailbox 3: BIOS to Driver Notification (ASLE):",
                        "OpRegion Mailbox 4: Video BIOS Table (VBT):",
                        "OpRegion Mailbox 5: BIOS to Driver Notification Extension:"}));
  // The four texts must follow each other with nothing in between, which the list of titles alone
  // would not show.
  EXPECT_NE(r.out.find(mailbox2_text + mailbox3() + mailbox4_text + mailbox5()), std::string::npos);
}

TEST_F(acpi_region_parse, short_and_unsigned_blocks_fail) {
  struct {
    std::vector<uint8_t> block;
    const char *err;
  } cases[] = {
      {opregion(0x1f, 7427), "buffer too small\n"},
      {{}, "buffer too small\n"},
      {[] {
         auto b = opregion(0x1f);
         // Index 15 is the last letter of the signature, so all 16 bytes have to be compared, case
         // included.
         b[15] = 'M';  // one letter off
         return b;
       }(),
       "invalid opregion signature\n"},
  };
  for (auto &c : cases) {
    tool_result r = parse(c.block);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    // Both checks come before any printing: a refused block leaves no partial output.
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(acpi_region_parse, longer_block_decodes_like_the_exact_one) {
  tool_result exact = parse(opregion(0x1f));
  tool_result longer = parse(opregion(0x1f, 8192));
  EXPECT_EQ(longer.status, 0);
  EXPECT_EQ(longer.out, exact.out);
}

// debugfs reports size 0: the tool reads until the end, past 8192 bytes too.
TEST_F(acpi_region_parse, stream_of_unknown_size_is_read_in_full) {
  for (size_t size : {size_t(7428), size_t(8192), size_t(20000)}) {
    std::vector<uint8_t> b = opregion(0x1f, size);
    // The same bytes read from a regular file give the expected output.
    tool_result want = parse(b);
    std::string data(b.begin(), b.end());
    tool_result r = run({tool, "--file=/dev/stdin"}, &data);
    EXPECT_EQ(r.status, 0) << size << ": " << r.out << r.err;
    EXPECT_EQ(r.out, want.out) << size;
  }
  // The data is too short and has no signature either. The message shows that the size is checked
  // first.
  std::string short_data(opregion(0x1f, 7427).size(), 'x');
  tool_result r = run({tool, "-f", "/dev/stdin"}, &short_data);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "buffer too small\n");
}

TEST_F(acpi_region_parse, command_line) {
  tool_result r = run({tool, "-h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "usage: gpu_acpi_region_parse [-f|--file=<input>]\n");
  r = run({tool, "--help"});
  EXPECT_EQ(r.out, "usage: gpu_acpi_region_parse [-f|--file=<input>]\n");

  // The file doesn't exist, but the error is about the option, so options are settled before
  // anything is opened.
  r = run({tool, "-x", "-f", path("none")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "unkown command options\n");

  r = run({tool, "-f", path("missing.bin")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Couldn't open \"" + path("missing.bin") + "\": No such file or directory\n");

  r = run({tool, "-f", dir});  // a size but nothing to map
  EXPECT_EQ(r.status, 1);
  // Only the start is compared; the system's error text after it is left open.
  EXPECT_EQ(r.out.rfind("failed to map \"" + dir + "\": ", 0), 0u) << r.out;
}

}  // namespace
