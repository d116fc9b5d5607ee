// gpu_acpi_region_parse: prints the graphics ACPI OpRegion (the memory block
// the system firmware shares with the GPU driver), header and mailboxes, field
// by field, from the driver's debugfs file or a saved copy.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// Loads the whole block into memory, by mapping a file with a known size or by reading one
// without, and hands it to decode_opregion. That function checks length and signature, points
// region at the buffer and calls the printer of each mailbox whose bit is set in the header. The
// printers read fixed offsets through the small accessors, which check no bounds, so the length
// check has to come before them.
static const char default_input[] = "/sys/kernel/debug/dri/0/i915_opregion";
// Exactly 16 characters; the comparison leaves out the terminating zero, which the block does not
// have.
static const char signature[] = "MirelGraphicsMem";

// Mailbox 5 ends here: the smallest block that holds every field.
enum { OPREGION_MIN_SIZE = 0x1D04 };

// Borrowed from main, which unmaps or frees the buffer once decode_opregion has returned; nothing
// may read through it after that.
static const unsigned char *region;

// Little-endian, put together byte by byte, so that host byte order and odd offsets do not matter:
// bytes 34 12 give 0x1234. The unsigned 32-bit result lets u32_at shift it by 16 without overflow.
static uint32_t u16_at(size_t off) { return uint32_t(region[off]) | uint32_t(region[off + 1]) << 8; }

static uint32_t u32_at(size_t off) { return u16_at(off) | u16_at(off + 2) << 16; }

// The upper half is widened before the shift, as a 32-bit value cannot be shifted by 32.
static uint64_t u64_at(size_t off) { return u32_at(off) | uint64_t(u32_at(off + 4)) << 32; }

static void text_field(const char *name, size_t off, int width) {
  // Up to the width or the first zero byte, whichever comes first.
  int n = 0;
  while (n < width && region[off + n])
    n++;
  // The precision is needed because a field filled to its full width has no zero byte to stop
  // printf.
  printf("\t%s:\t%.*s\n", name, n, reinterpret_cast<const char *>(region + off));
}

static void hex_field(const char *name, size_t off) { printf("\t%s:\t0x%08x\n", name, u32_at(off)); }

// names and offs run in parallel, and n must not exceed the length of either.
static void hex_fields(const char *const *names, const size_t *offs, int n) {
  for (int i = 0; i < n; i++)
    hex_field(names[i], offs[i]);
}

static void word_array(const char *name, size_t off, int n) {
  printf("\t%s:\n", name);
  for (int i = 0; i < n; i++)
    printf("\t\t%s[%d]:\t0x%08x\n", name, i, u32_at(off + 4u * i));
}

// Rows are labelled with the byte offset or the row number: the second row is bddc[0x10] in one
// style and plut[1] in the other. The line break comes after a full row, so n must be a multiple
// of per_row, as 63 is of 7 and 256 of 16.
static void byte_rows(const char *name, size_t off, int n, int per_row, bool hex_index) {
  printf("\t%s:\n", name);
  for (int i = 0; i < n; i++) {
    if (i % per_row == 0) {
      if (hex_index)
        printf("\t\t%s[0x%02x]:\t", name, i);
      else
        printf("\t\t%s[%d]:\t", name, i / per_row);
    }
    printf("%02x ", region[off + i]);
    if (i % per_row == per_row - 1)
      printf("\n");
  }
}

static void print_header() {
  printf("OpRegion Header:\n");
  text_field("sign", 0x00, 16);
  hex_field("size", 0x10);
  hex_field("over", 0x14);
  text_field("sver", 0x18, 32);
  text_field("vver", 0x38, 16);
  text_field("gver", 0x48, 16);
  hex_field("mbox", 0x58);
  hex_field("dmod", 0x5C);
  hex_field("pcon", 0x60);
  text_field("dver", 0x64, 32);
  printf("\n");
}

static void print_mailbox1() {
  static const char *const first[] = {"drdy", "csts", "cevt"};
  static const size_t first_off[] = {0x100, 0x104, 0x108};
  static const char *const arrays[] = {"didl", "cpdl", "cadl", "nadl"};
  static const char *const words[] = {"aslp", "tidx", "chpd", "clid", "cdck",
                                      "sxsw", "evts", "cnot", "nrdy"};
  static const size_t words_off[] = {0x1A0, 0x1A4, 0x1A8, 0x1AC, 0x1B0,
                                     0x1B4, 0x1B8, 0x1BC, 0x1C0};
  printf("OpRegion Mailbox 1: Public ACPI Methods:\n");
  hex_fields(first, first_off, 3);
  // Four arrays of 8 dwords, 0x20 bytes each, at 0x120, 0x140, 0x160 and 0x180; they end where
  // aslp starts, at 0x1A0.
  for (int i = 0; i < 4; i++)
    word_array(arrays[i], 0x120 + 0x20u * i, 8);
  hex_fields(words, words_off, 9);
  word_array("did2", 0x1C4, 7);
  word_array("cpd2", 0x1E0, 7);
  printf("\n");
}

static void print_mailbox2() {
  static const char *const names[] = {"scic", "parm", "dslp"};
  static const size_t offs[] = {0x200, 0x204, 0x208};
  printf("OpRegion Mailbox 2: Software SCI Interface (SWSCI):\n");
  hex_fields(names, offs, 3);
  printf("\n");
}

static void print_mailbox3() {
  static const char *const first[] = {"ardy", "aslc", "tche", "alsi", "bclp", "pfit", "cblv"};
  static const size_t first_off[] = {0x300, 0x304, 0x308, 0x30C, 0x310, 0x314, 0x318};
  static const char *const mid[] = {"pfmb", "ccdv", "pcft", "srot", "iuer"};
  // These dwords are not 4-byte aligned, because the plut bytes before them end at 0x395.
  static const size_t mid_off[] = {0x396, 0x39A, 0x39E, 0x3A2, 0x3A6};
  printf("OpRegion Mailbox 3: BIOS to Driver Notification (ASLE):\n");
  hex_fields(first, first_off, 7);
  printf("\tbclm:\n");
  for (int i = 0; i < 20; i++) {
    uint32_t v = u16_at(0x31C + 2u * i);
    printf("\t\tbclm[%d]:\t0x%04x", i, v);
    // Bit 15 marks an entry in use, bits 8-14 hold the percentage and the low byte the level:
    // 0xB27F prints as 50% -> 0x7f.
    if (v & 0x8000)
      printf(" (%3d%% -> 0x%02x)\n", int((v >> 8) & 0x7f), v & 0xff);
    else
      printf("\n");
  }
  hex_field("cpfm", 0x344);
  hex_field("epfm", 0x348);
  printf("\tplut header:\t0x%02x\n", region[0x34C]);
  printf("\tplut identifier:");
  for (int i = 0; i < 10; i++)
    printf(" %02x", region[0x34D + i]);
  printf("\n");
  byte_rows("plut", 0x357, 63, 7, false);
  hex_fields(mid, mid_off, 5);
  printf("\tfdss:\t");
  for (int i = 0; i < 8; i++)
    printf("%02x ", region[0x3AA + i]);
  printf("\n");
  hex_field("fdsp", 0x3B2);
  hex_field("stat", 0x3B6);
  printf("\trvda:\t0x%016llx\n", (unsigned long long)u64_at(0x3BA));
  hex_field("rvds", 0x3C2);
  printf("\n");
}

static void print_mailbox4() {
  printf("OpRegion Mailbox 4: Video BIOS Table (VBT):\n");
  // The string stops at 20 bytes or at the first zero byte, like text_field, but under a label of
  // its own.
  int n = 0;
  while (n < 20 && region[0x400 + n])
    n++;
  printf("\tproduct string:\t%.*s\n", n, reinterpret_cast<const char *>(region + 0x400));
  printf("\t(use gpu_vbt_parse to decode the VBT)\n");
  printf("\n");
}

static void print_mailbox5() {
  printf("OpRegion Mailbox 5: BIOS to Driver Notification Extension:\n");
  hex_field("phed", 0x1C00);
  byte_rows("bddc", 0x1C04, 256, 16, true);
  printf("\n");
}

// Decodes a whole OpRegion block; returns the exit status.
static int decode_opregion(const unsigned char *buf, size_t len) {
  // Must come first: the signature comparison and all the printers rely on this length. The size
  // field in the header is printed but not used as a limit.
  if (len < OPREGION_MIN_SIZE) {
    fprintf(stderr, "buffer too small\n");
    return 1;
  }
  if (memcmp(buf, signature, 16) != 0) {
    fprintf(stderr, "invalid opregion signature\n");
    return 1;
  }
  region = buf;
  print_header();
  // Bit n stands for mailbox n + 1: 0x1D prints mailboxes 1, 3, 4 and 5 and leaves out 2. With no
  // bit set, the header alone is printed and the status is still 0.
  uint32_t mbox = u32_at(0x58);
  if (mbox & (1u << 0))
    print_mailbox1();
  if (mbox & (1u << 1))
    print_mailbox2();
  if (mbox & (1u << 2))
    print_mailbox3();
  if (mbox & (1u << 3))
    print_mailbox4();
  if (mbox & (1u << 4))
    print_mailbox5();
  return 0;
}

// Reads a file whose size is not known beforehand (debugfs reports 0).
static unsigned char *read_unsized(int fd, const char *path, size_t *len) {
  size_t cap = 8192, got = 0;
  unsigned char *buf = static_cast<unsigned char *>(malloc(cap));
  if (!buf) {
    printf("failed to read \"%s\": %s\n", path, strerror(ENOMEM));
    exit(1);
  }
  for (;;) {
    ssize_t n = read(fd, buf + got, cap - got);
    if (n < 0) {
      // A read interrupted by a signal has lost nothing and is simply repeated.
      if (errno == EINTR)
        continue;
      printf("failed to read \"%s\": %s\n", path, strerror(errno));
      exit(1);
    }
    if (n == 0)
      break;
    got += size_t(n);
    // A full buffer must grow before the next read, since a read of 0 bytes returns 0 and would
    // pass for the end of the file. An 8192-byte input therefore grows the buffer to 16384 before
    // the end is seen.
    if (got == cap) {
      // The test on cap keeps the doubling from overflowing size_t; that case is reported as out
      // of memory too.
      unsigned char *grown = cap <= SIZE_MAX / 2 ? static_cast<unsigned char *>(realloc(buf, 2 * cap)) : nullptr;
      if (!grown) {
        printf("failed to read \"%s\": %s\n", path, strerror(ENOMEM));
        exit(1);
      }
      buf = grown;
      cap *= 2;
    }
  }
  *len = got;
  // The caller owns the buffer and frees it.
  return buf;
}

static void usage() { printf("usage: gpu_acpi_region_parse [-f|--file=<input>]\n"); }

int main(int argc, char **argv) {
  static const struct option long_options[] = {
      {"file", required_argument, nullptr, 'f'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  const char *path = default_input;
  int c;
  // Silences getopt's own message, so that the one in the default case is the only one printed.
  opterr = 0;
  while ((c = getopt_long(argc, argv, "hf:", long_options, nullptr)) != -1) {
    switch (c) {
    case 'h':
      usage();
      return 0;
    case 'f':
      path = optarg;
      break;
    default:
      fprintf(stderr, "unkown command options\n");
      return 1;
    }
  }

  int fd = open(path, O_RDONLY);
  if (fd < 0) {
    printf("Couldn't open \"%s\": %s\n", path, strerror(errno));
    return 1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    printf("failed to stat \"%s\": %s\n", path, strerror(errno));
    return 1;
  }
  size_t len;
  int status;
  // A size of 0 cannot be mapped, so such files are read instead. A file that really is empty ends
  // up there too and is refused as too small.
  if (st.st_size > 0) {
    len = size_t(st.st_size);
    void *map = mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
      printf("failed to map \"%s\": %s\n", path, strerror(errno));
      return 1;
    }
    status = decode_opregion(static_cast<const unsigned char *>(map), len);
    munmap(map, len);
  } else {
    unsigned char *buf = read_unsized(fd, path, &len);
    status = decode_opregion(buf, len);
    free(buf);
  }
  close(fd);
  return status;
}
