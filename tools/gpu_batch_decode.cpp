// gpu_batch_decode: prints a decoding of GPU command batches from dump files,
// raw binary dwords or text lines "offset : dword", through libdrm_mirel's
// batch decoder.

#include <drm_mirel/decode.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <string>
#include <unistd.h>

enum { BINARY_BLOCK = 65536 };

// Device id used when neither -d nor MIREL_DEVID_OVERRIDE names one.
static const uint32_t default_devid = 0x0166;

static struct drm_mirel_decode *decoder;

static void open_failed(const char *path) {
  fprintf(stderr, "Failed to open %s: %s\n", path, strerror(errno));
  exit(1);
}

// Fills buf with up to len bytes, going on after short reads; returns the
// bytes read (less than len only at the end of the file), or -1.
static ssize_t read_full(int fd, unsigned char *buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    ssize_t n = read(fd, buf + got, len - got);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return -1;
    }
    if (n == 0)
      break;
    got += size_t(n);
  }
  return ssize_t(got);
}

// Decodes a binary dump from fd in blocks; the first head_len bytes of the
// dump were already read from the stream (by the sniffing) and are in head.
static void decode_binary_stream(const char *path, int fd, const unsigned char *head, size_t head_len) {
  static uint32_t block[BINARY_BLOCK / 4];
  unsigned char *bytes = reinterpret_cast<unsigned char *>(block);
  uint32_t offset = 0;
  drm_mirel_decode_set_dump_past_end(decoder, 1);
  for (;;) {
    size_t from_head = head_len < sizeof(block) ? head_len : sizeof(block);
    memcpy(bytes, head, from_head);
    head += from_head;
    head_len -= from_head;
    ssize_t n = read_full(fd, bytes + from_head, sizeof(block) - from_head);
    if (n < 0) {
      fprintf(stderr, "Failed to read %s: %s\n", path, strerror(errno));
      exit(1);
    }
    n += ssize_t(from_head);
    if (n == 0)
      break;
    if (n % 4)
      fprintf(stderr, "%s: ignoring %d trailing bytes after offset 0x%08x\n", path, int(n % 4),
              offset + uint32_t(n - n % 4));
    drm_mirel_decode_set_batch_pointer(decoder, block, offset, int(n / 4));
    drm_mirel_decode(decoder);
    offset += uint32_t(n);
    if (size_t(n) < sizeof(block))
      break;
  }
}

static void decode_binary(const char *path) {
  int fd = open(path, O_RDONLY);
  if (fd < 0)
    open_failed(path);
  decode_binary_stream(path, fd, nullptr, 0);
  close(fd);
}

static void decode_text_stream(const char *path, FILE *in) {
  size_t cap = 1024, count = 0;
  uint32_t *dwords = static_cast<uint32_t *>(malloc(cap * sizeof(uint32_t)));
  if (!dwords) {
    fprintf(stderr, "Out of memory.\n");
    exit(1);
  }
  char *line = nullptr;
  size_t line_cap = 0;
  while (getline(&line, &line_cap, in) > 0) {
    unsigned int offset, value;
    if (sscanf(line, "%08x : %08x", &offset, &value) != 2) {
      printf("ignoring line %s", line);
      continue;
    }
    if (count == cap) {
      void *grown = cap <= SIZE_MAX / (2 * sizeof(uint32_t))
                        ? realloc(dwords, 2 * cap * sizeof(uint32_t))
                        : nullptr;
      if (!grown) {
        fprintf(stderr, "Out of memory.\n");
        exit(1);
      }
      dwords = static_cast<uint32_t *>(grown);
      cap *= 2;
    }
    dwords[count++] = value;
  }
  if (ferror(in)) {
    fprintf(stderr, "Failed to read %s: %s\n", path, strerror(errno));
    exit(1);
  }
  free(line);
  if (count > 0) {
    if (count > size_t(INT32_MAX)) {
      fprintf(stderr, "%s: too many dwords\n", path);
      exit(1);
    }
    drm_mirel_decode_set_batch_pointer(decoder, dwords, 0, int(count));
    drm_mirel_decode(decoder);
  }
  free(dwords);
}

static void decode_text(const char *path) {
  FILE *in = strcmp(path, "-") == 0 ? stdin : fopen(path, "r");
  if (!in)
    open_failed(path);
  decode_text_stream(path, in);
  if (in != stdin)
    fclose(in);
}

// Reads the start of the stream until a byte below '\n' shows that it is
// binary, or to its end (text); what was read is kept in *seen.
static bool sniff(const char *path, int fd, std::string *seen) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      fprintf(stderr, "Failed to read %s: %s\n", path, strerror(errno));
      exit(1);
    }
    if (n == 0)
      return false;
    seen->append(buf, size_t(n));
    for (ssize_t i = 0; i < n; i++)
      if (static_cast<unsigned char>(buf[i]) < 0x0a)
        return true;
  }
}

// A file argument without -a or -b: binary when one of its bytes is below
// '\n', else text.  A file that can seek is read again from its start; a
// pipe cannot be, so the decoders get the bytes the sniffing read first (for
// text, the whole stream).
static void decode_sniffed(const char *path) {
  int fd = open(path, O_RDONLY);
  if (fd < 0)
    open_failed(path);
  std::string seen;
  bool binary = sniff(path, fd, &seen);
  bool again = lseek(fd, 0, SEEK_SET) == 0;
  if (again)
    seen.clear();
  if (binary) {
    decode_binary_stream(path, fd, reinterpret_cast<const unsigned char *>(seen.data()), seen.size());
    close(fd);
    return;
  }
  if (!again) {
    close(fd);
    if (seen.empty())
      return;
  }
  FILE *in = again ? fdopen(fd, "r") : fmemopen(&seen[0], seen.size(), "r");
  if (!in) {
    fprintf(stderr, "Failed to read %s: %s\n", path, strerror(errno));
    exit(1);
  }
  decode_text_stream(path, in);
  fclose(in);
}

static bool parse_devid(const char *text, uint32_t *devid) {
  char *end;
  errno = 0;
  unsigned long v = strtoul(text, &end, 0);
  if (errno || end == text || *end || v > UINT32_MAX)
    return false;
  *devid = uint32_t(v);
  return true;
}

int main(int argc, char **argv) {
  static const struct option long_options[] = {
      {"ascii", no_argument, nullptr, 'a'},
      {"binary", no_argument, nullptr, 'b'},
      {"devid", required_argument, nullptr, 'd'},
      {nullptr, 0, nullptr, 0},
  };
  enum { SNIFF, TEXT, BINARY } mode = SNIFF;  // the last of -a and -b wins
  const char *devid_text = nullptr;
  int c;
  while ((c = getopt_long(argc, argv, "ad:b", long_options, nullptr)) != -1) {
    switch (c) {
    case 'a':
      mode = TEXT;
      break;
    case 'b':
      mode = BINARY;
      break;
    case 'd':
      devid_text = optarg;
      break;
    default:
      printf("unkown command options\n");
      break;
    }
  }
  if (optind >= argc) {
    fprintf(stderr, "no input file given\n");
    return 255;
  }

  uint32_t devid = default_devid;
  if (!devid_text)
    devid_text = getenv("MIREL_DEVID_OVERRIDE");
  if (devid_text && !parse_devid(devid_text, &devid)) {
    fprintf(stderr, "invalid device id \"%s\"\n", devid_text);
    return 1;
  }
  decoder = drm_mirel_decode_context_alloc(devid);
  if (!decoder) {
    fprintf(stderr, "unsupported device id 0x%04x\n", devid);
    return 1;
  }

  for (int i = optind; i < argc; i++) {
    const char *path = argv[i];
    if (strcmp(path, "-") == 0 || mode == TEXT)
      decode_text(path);
    else if (mode == BINARY)
      decode_binary(path);
    else
      decode_sniffed(path);
  }
  drm_mirel_decode_context_free(decoder);
  return 0;
}
