// gpu_fwimage_parse: prints the headers of a display microcontroller (DMC)
// firmware file field by field: the CSS header, the package header with its
// per-stepping entries, and each entry's DMC header with its register writes.

#include <varo_core.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// Maps the file named on the command line into memory and decodes it at fixed byte offsets,
// printing fields to stdout and complaints about bad sizes to stderr. main opens the mapping and
// hands it to dump_fw, which stores it in two file-wide variables that the little-endian readers
// use. Those readers check no bounds, so each header's extent is compared with the file size
// before its fields are read. A truncated CSS or package header ends the dump, while a bad entry
// only turns the exit status to 1 and the remaining entries are still printed.
enum {
  CSS_HEADER_SIZE = 128,
  PACKAGE_HEADER_SIZE = 256,
  PACKAGE_ENTRY_TABLE = 16,  // within the package header
  PACKAGE_ENTRY_SIZE = 12,
  // The entries that fit into the package header.
  PACKAGE_MAX_ENTRIES = (PACKAGE_HEADER_SIZE - PACKAGE_ENTRY_TABLE) / PACKAGE_ENTRY_SIZE,
  DMC_HEADERS = CSS_HEADER_SIZE + PACKAGE_HEADER_SIZE,
  // 24 bytes of fixed fields, then 8 addresses and 8 values of 4 bytes each: 24 + 32 + 32 = 88.
  DMC_HEADER_SIZE = 88,  // up to the end of the register values
  DMC_MAX_WRITES = 8,
  NO_FIRMWARE = -1,
};

struct csr_ctx {
  int fd;
  void *base;
  size_t size;
};

// Set by dump_fw before the first read; the u*_at helpers depend on it.
static const uint8_t *image;
static size_t image_size;

static uint32_t u8_at(size_t off) { return image[off]; }
// Assembles bytes lowest first, so the result doesn't depend on the host's byte order or on
// alignment: bytes 34 12 give 0x1234.
static uint32_t u16_at(size_t off) { return u8_at(off) | u8_at(off + 1) << 8; }
static uint32_t u32_at(size_t off) { return u16_at(off) | u16_at(off + 2) << 16; }

static void csr_open(struct csr_ctx *ctx, const char *path) {
  // Read-only is enough for a private mapping, and lets the tool read images
  // on read-only media.
  ctx->fd = open(path, O_RDONLY);
  varo_fail_on_f(ctx->fd == -1, "Couldn't open %s\n", path);
  struct stat st;
  // An empty file and a failed fstat both end up as size 0, which mmap rejects, so the check after
  // it reports them.
  ctx->size = fstat(ctx->fd, &st) == 0 && st.st_size > 0 ? size_t(st.st_size) : 0;
  ctx->base = mmap(nullptr, ctx->size, PROT_READ | PROT_WRITE, MAP_PRIVATE, ctx->fd, 0);
  varo_fail_on_f(ctx->base == ((void *) -1), "Couldn't mmap %s\n", path);
}

static void broken(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void broken(const char *fmt, ...) {
  // Pushes out the fields printed so far, so the message follows them when both streams go to the
  // same place.
  fflush(stdout);
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
}

static void print_css_header() {
  uint32_t type = u32_at(0), version = u32_at(88);
  printf("CSS header (%zd bytes)\n", ssize_t(CSS_HEADER_SIZE));
  printf("    module_type: %s (%d)\n", type == 9 ? "DMC" : "Unknown", int(type));
  printf("    header_len: %u\n", u32_at(4));
  printf("    header_ver: 0x%x\n", u32_at(8));
  printf("    module_id: 0x%x\n", u32_at(12));
  printf("    module_vendor: 0x%x\n", u32_at(16));
  printf("    date: 0x%x\n", u32_at(20));
  printf("    size: %u\n", u32_at(24));
  printf("    key_size: %u\n", u32_at(28));
  printf("    modulus_size: %u\n", u32_at(32));
  printf("    exponent_size: %u\n", u32_at(36));
  // The high half is the major number and the low half the minor: 0x00020005 prints as 2.5.
  printf("    version: %d.%d (0x%x)\n", int(version >> 16), int(version & 0xffff), version);
  printf("    kernel_header_info: 0x%x\n", u32_at(124));
}

// Returns false when the header runs past the end of the file.
static bool print_dmc_header(int n, uint32_t offset) {
  // Entry offsets count from the end of the package header, byte 384. The sum is 64 bits wide
  // because 0xfffffff0 + 384 would wrap to 368 in 32 bits and pass the check below.
  uint64_t at = uint64_t(DMC_HEADERS) + offset;
  if (at + DMC_HEADER_SIZE > image_size) {
    broken("Firmware #%d: DMC header at offset %llu runs past the end of the file (%zu bytes)\n", n,
           (unsigned long long)at, image_size);
    return false;
  }
  size_t h = size_t(at);
  uint32_t count = u32_at(h + 20);
  printf("    signature: 0x%x\n", u32_at(h));
  printf("    header_len: %u\n", u8_at(h + 4));
  printf("    header_ver: %u\n", u8_at(h + 5));
  printf("    dmcc_ver: %u\n", u16_at(h + 6));
  printf("    project: 0x%x\n", u32_at(h + 8));
  printf("    fw_size: %u\n", u32_at(h + 12));
  printf("    fw_version: 0x%x\n", u32_at(h + 16));
  printf("    mmio_count: %u\n", count);
  // The count comes from the file, so it is capped at the 8 slots: a count of 12 prints 8 writes,
  // then fails below.
  uint32_t writes = count < uint32_t(DMC_MAX_WRITES) ? count : uint32_t(DMC_MAX_WRITES);
  for (uint32_t k = 0; k < writes; k++)
    printf("        write(0x%08x, 0x%08x)\n", u32_at(h + 24 + 4 * k), u32_at(h + 56 + 4 * k));
  if (count > uint32_t(DMC_MAX_WRITES)) {
    broken("Firmware #%d: mmio_count %u exceeds the %d register writes of the header\n", n, count,
           DMC_MAX_WRITES);
    return false;
  }
  return true;
}

// Prints the headers of an image; returns the exit status.
static int dump_fw(const uint8_t *base, size_t size) {
  image = base;
  image_size = size;
  if (size < CSS_HEADER_SIZE) {
    broken("CSS header truncated: %zu of %d bytes\n", size, CSS_HEADER_SIZE);
    return 1;
  }
  print_css_header();
  if (size < DMC_HEADERS) {
    broken("Package header truncated: %zu of %d bytes\n", size - CSS_HEADER_SIZE,
           PACKAGE_HEADER_SIZE);
    return 1;
  }
  const size_t pkg = CSS_HEADER_SIZE;
  uint32_t entries = u32_at(pkg + 12);
  printf("Package header (%zd bytes)\n", ssize_t(PACKAGE_HEADER_SIZE));
  printf("    header_len: %u\n", u8_at(pkg));
  printf("    header_ver: %u\n", u8_at(pkg + 1));
  printf("    num_entries: %u\n", entries);
  int status = 0;
  if (entries > uint32_t(PACKAGE_MAX_ENTRIES)) {
    broken("num_entries %u exceeds the %d entries of the package header\n", entries,
           PACKAGE_MAX_ENTRIES);
    entries = PACKAGE_MAX_ENTRIES;
    status = 1;
  }
  for (uint32_t i = 0; i < entries; i++) {
    // Entry 2 starts at 128 + 16 + 24 = 168. The last possible one, entry 19, ends at 384, exactly
    // where the package header does.
    size_t e = pkg + PACKAGE_ENTRY_TABLE + PACKAGE_ENTRY_SIZE * i;
    uint32_t offset = u32_at(e + 4);
    printf("Firmware #%d\n", int(i + 1));
    printf("    stepping: %c.%c\n", char(u8_at(e + 2)), char(u8_at(e + 3)));
    printf("    offset: %u\n", offset);
    // An offset of 0xffffffff marks an entry without firmware, which is not an error and leaves
    // the status alone.
    if (offset == uint32_t(NO_FIRMWARE))
      continue;
    if (!print_dmc_header(int(i + 1), offset))
      status = 1;
  }
  fflush(stdout);
  return status;
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "Usage: %s firmware.bin\n", argc > 0 ? argv[0] : "gpu_fwimage_parse");
    return 1;
  }
  struct csr_ctx ctx;
  csr_open(&ctx, argv[1]);
  printf("Firmware: %s (%ld bytes)\n", argv[1], long(ctx.size));
  return dump_fw(static_cast<const uint8_t *>(ctx.base), ctx.size);
}
