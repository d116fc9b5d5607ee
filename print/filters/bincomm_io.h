// Line reading and quoting shared by the binary-protocol PostScript filters.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

enum {
  BINCOMM_LINE_MAX = 1023,
  BINCOMM_BLOCK = 131072,  // input and output block size
};

// Buffered job input.
struct bincomm_input {
  FILE *fp;
  size_t pos, len;
  unsigned char buf[BINCOMM_BLOCK];
};

static inline bool bincomm_fill(bincomm_input *in)
{
  if (in->pos < in->len)
    return true;
  in->pos = 0;
  in->len = fread(in->buf, 1, sizeof in->buf, in->fp);
  return in->len > 0;
}

// Starts the input again from the beginning of the file.
static inline void bincomm_rewind(bincomm_input *in)
{
  rewind(in->fp);
  in->pos = in->len = 0;
}

// Reads one line of at most BINCOMM_LINE_MAX bytes: up to and including a
// line feed, a carriage return (with the line feed that follows it), or the
// end of input. A line-end byte that no longer fits is left for the next
// line. Returns the length; 0 at the end of input.
static inline size_t bincomm_read_line(bincomm_input *in, unsigned char *line)
{
  size_t n = 0;
  while (n < BINCOMM_LINE_MAX && bincomm_fill(in)) {
    const unsigned char *p = in->buf + in->pos;
    size_t limit = in->len - in->pos;
    if (limit > BINCOMM_LINE_MAX - n)
      limit = BINCOMM_LINE_MAX - n;
    const void *lf = memchr(p, '\n', limit);
    size_t i = lf ? (size_t)((const unsigned char *)lf - p) : limit;
    if (const void *cr = memchr(p, '\r', i))
      i = (size_t)((const unsigned char *)cr - p);
    memcpy(line + n, p, i);
    n += i;
    in->pos += i;
    if (i == limit)
      continue;
    unsigned char c = p[i];
    line[n++] = c;
    in->pos++;
    if (c == '\r' && n < BINCOMM_LINE_MAX && bincomm_fill(in) && in->buf[in->pos] == '\n') {
      line[n++] = '\n';
      in->pos++;
    }
    break;
  }
  return n;
}

// The protocol's special bytes below 0x20: 0x01, 0x03, 0x04, 0x05, 0x11,
// 0x13, 0x14 and 0x1C; the tagged protocol adds 0x1B.
static const uint32_t bincomm_special = 1u << 0x01 | 1u << 0x03 | 1u << 0x04 | 1u << 0x05 |
                                        1u << 0x11 | 1u << 0x13 | 1u << 0x14 | 1u << 0x1c;
static const uint32_t bincomm_tagged_special = bincomm_special | 1u << 0x1b;

// Quoted output collects here and goes to standard output in large blocks.
struct bincomm_output {
  size_t len;
  bool failed;
  unsigned char buf[BINCOMM_BLOCK + 2 * BINCOMM_LINE_MAX];
};
static bincomm_output bincomm_out;

// Starts a copy with no pending output and no failure.
static inline void bincomm_begin_copy(void)
{
  bincomm_out.len = 0;
  bincomm_out.failed = false;
}

// Hands the collected output to standard output; false when a write failed.
static inline bool bincomm_flush(void)
{
  if (bincomm_out.len && fwrite(bincomm_out.buf, 1, bincomm_out.len, stdout) != bincomm_out.len)
    bincomm_out.failed = true;
  bincomm_out.len = 0;
  return !bincomm_out.failed;
}

// The number of leading bytes of p[0..avail) that are not control bytes
// (below 0x20), 16 at a time where the processor allows.
static inline size_t bincomm_plain_run(const unsigned char *p, size_t avail)
{
  size_t i = 0;
#ifdef __SSE2__
  const __m128i top = _mm_set1_epi8(0x1f);
  for (; avail - i >= 16; i += 16) {
    __m128i v = _mm_loadu_si128((const __m128i *)(p + i));
    int low = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(v, top), v));
    if (low)
      return i + (size_t)__builtin_ctz((unsigned)low);
  }
#endif
  while (i < avail && p[i] >= 0x20)
    i++;
  return i;
}

// Adds a line with the special bytes quoted as 0x01 followed by the byte
// XOR 0x40. 0x04 goes out plain only as a line by itself. False when a
// write failed.
static inline bool bincomm_write_quoted(const unsigned char *line, size_t n, bool tagged)
{
  unsigned char *out = bincomm_out.buf + bincomm_out.len;
  if (n == 1 && line[0] == 0x04) {
    *out++ = 0x04;
  } else {
    uint32_t special = tagged ? bincomm_tagged_special : bincomm_special;
    for (size_t i = 0; i < n; i++) {
      unsigned char c = line[i];
      if (c < 0x20 && (special >> c & 1)) {
        *out++ = 0x01;
        c ^= 0x40;
      }
      *out++ = c;
    }
  }
  bincomm_out.len = (size_t)(out - bincomm_out.buf);
  if (bincomm_out.len >= BINCOMM_BLOCK)
    return bincomm_flush();
  return !bincomm_out.failed;
}

// Writes the rest of the document quoted, from the start of a line. This is
// the line-by-line quoting in one pass: lines end after a line feed, after a
// carriage return (a line feed behind it ends a line either way) and after
// BINCOMM_LINE_MAX bytes, and a line that is 0x04 alone can only be the last
// byte of the input at the start of a line. False when a write failed.
static inline bool bincomm_copy_quoted(bincomm_input *in, bool tagged)
{
  uint32_t special = tagged ? bincomm_tagged_special : bincomm_special;
  size_t col = 0;  // bytes of the current line so far
  while (!bincomm_out.failed && bincomm_fill(in)) {
    const unsigned char *p = in->buf + in->pos;
    const unsigned char *end = in->buf + in->len;
    unsigned char *out = bincomm_out.buf + bincomm_out.len;
    unsigned char *out_end = bincomm_out.buf + BINCOMM_BLOCK;
    while (p < end && out < out_end) {
      size_t avail = (size_t)(end - p);
      if (avail > BINCOMM_LINE_MAX - col)
        avail = BINCOMM_LINE_MAX - col;
      if (avail > (size_t)(out_end - out))
        avail = (size_t)(out_end - out);
      size_t run = bincomm_plain_run(p, avail);
      memcpy(out, p, run);
      out += run;
      p += run;
      col += run;
      if (col == BINCOMM_LINE_MAX)
        col = 0;
      if (run == avail)
        continue;
      unsigned char c = *p++;
      bool line_start = col++ == 0;
      if (c == '\n' || c == '\r' || col == BINCOMM_LINE_MAX)
        col = 0;
      if (c >= 0x20 || !(special >> c & 1)) {
        *out++ = c;
        continue;
      }
      if (c == 0x04 && line_start && p == end) {
        in->pos = in->len;
        if (!bincomm_fill(in)) {
          *out++ = 0x04;  // the document's own end-of-job byte
          p = end = in->buf;
          break;
        }
        p = in->buf + in->pos;
        end = in->buf + in->len;
      }
      *out++ = 0x01;
      *out++ = c ^ 0x40;
    }
    in->pos = (size_t)(p - in->buf);
    bincomm_out.len = (size_t)(out - bincomm_out.buf);
    if (bincomm_out.len >= BINCOMM_BLOCK)
      bincomm_flush();
  }
  return bincomm_flush();
}

// Opens the input named by the filter arguments (standard input with six)
// and sets the copy count. Returns NULL after reporting an open failure.
static inline bincomm_input *bincomm_open_input(int argc, char *argv[], int *copies)
{
  static char out_buffer[BINCOMM_BLOCK];
  static bincomm_input input;
  setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
  if (argc == 6) {
    *copies = 1;
    input.fp = stdin;
    return &input;
  }
  input.fp = fopen(argv[6], "rb");
  if (!input.fp) {
    perror(argv[6]);
    return nullptr;
  }
  *copies = atoi(argv[4]);
  return &input;
}

static inline void bincomm_close_input(bincomm_input *in)
{
  if (in->fp != stdin)
    fclose(in->fp);
}
