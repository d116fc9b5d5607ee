// Line reading and quoting shared by the binary-protocol PostScript filters.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { BINCOMM_LINE_MAX = 1023 };

// Reads one line of at most BINCOMM_LINE_MAX bytes: up to and including a
// line feed, a carriage return (with the line feed that follows it), or the
// end of input. A line-end byte that no longer fits is left for the next
// line. Returns the length; 0 at the end of input.
static inline size_t bincomm_read_line(FILE *fp, unsigned char *line)
{
  size_t n = 0;
  int c;
  while (n < BINCOMM_LINE_MAX && (c = getc_unlocked(fp)) != EOF) {
    line[n++] = (unsigned char)c;
    if (c == '\n')
      break;
    if (c == '\r') {
      c = getc_unlocked(fp);
      if (c == '\n' && n < BINCOMM_LINE_MAX)
        line[n++] = (unsigned char)c;
      else if (c != EOF)
        ungetc(c, fp);
      break;
    }
  }
  return n;
}

// Writes a line with the protocol's special bytes quoted as 0x01 followed by
// the byte XOR 0x40. 0x04 goes out plain only as a line by itself; 0x1B is
// special in the tagged protocol only. False when the write failed.
static inline bool bincomm_write_quoted(const unsigned char *line, size_t n, bool tagged)
{
  if (n == 1 && line[0] == 0x04)
    return putc_unlocked(0x04, stdout) != EOF;
  for (size_t i = 0; i < n; i++) {
    unsigned char c = line[i];
    bool special = c == 0x01 || c == 0x03 || c == 0x04 || c == 0x05 || c == 0x11 ||
                   c == 0x13 || c == 0x14 || c == 0x1c || (tagged && c == 0x1b);
    if (special) {
      putc_unlocked(0x01, stdout);
      c ^= 0x40;
    }
    if (putc_unlocked(c, stdout) == EOF)
      return false;
  }
  return true;
}

// Writes the rest of the document quoted; false when a write failed.
static inline bool bincomm_copy_quoted(FILE *fp, unsigned char *line, bool tagged)
{
  size_t n;
  while ((n = bincomm_read_line(fp, line)) > 0)
    if (!bincomm_write_quoted(line, n, tagged))
      return false;
  return true;
}

// Opens the input named by the filter arguments (standard input with six)
// and sets the copy count. Returns NULL after reporting an open failure.
static inline FILE *bincomm_open_input(int argc, char *argv[], int *copies)
{
  static char out_buffer[65536];
  setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
  if (argc == 6) {
    *copies = 1;
    return stdin;
  }
  FILE *fp = fopen(argv[6], "rb");
  if (!fp) {
    perror(argv[6]);
    return nullptr;
  }
  *copies = atoi(argv[4]);
  return fp;
}
