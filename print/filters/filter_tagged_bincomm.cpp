// filter_tagged_bincomm: sends PostScript over the Tagged Binary
// Communications Protocol. The protocol switch follows the job's PJL header,
// or a Universal Exit Language sequence of our own; then the document
// follows with the special bytes quoted.
//
//   filter_tagged_bincomm job-id user title copies options [file]

#include <lumo/lumo.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bincomm_io.h"
#include "filter_common.h"

static const char uel[] = "\033%-12345X";

static bool starts_with(const unsigned char *line, size_t n, const char *prefix)
{
  size_t len = strlen(prefix);
  return n >= len && !memcmp(line, prefix, len);
}

// Sends one copy; false at the end of input before the first line.
static bool send_copy(bincomm_input *in, unsigned char *line)
{
  size_t n = bincomm_read_line(in, line);
  if (!n)
    return false;
  if (starts_with(line, n, uel) || starts_with(line, n, "@PJL ")) {
    // The PJL header goes out as it is, up to the line entering the language.
    while (n && !memmem(line, n, "ENTER LANGUAGE", 14)) {
      fwrite(line, 1, n, stdout);
      n = bincomm_read_line(in, line);
    }
  } else {
    fputs(uel, stdout);
  }
  putchar(0x01);
  putchar('M');
  if (n && bincomm_write_quoted(line, n, true))
    bincomm_copy_quoted(in, true);
  bincomm_flush();
  return true;
}

int main(int argc, char *argv[])
{
  if (!filter_start(argc, argv))
    return 1;

  int copies;
  bincomm_input *in = bincomm_open_input(argc, argv, &copies);
  if (!in)
    return 1;

  static unsigned char line[BINCOMM_LINE_MAX + 1];
  for (int copy = 0; copy < copies; copy++) {
    if (copy)
      bincomm_rewind(in);
    bincomm_begin_copy();
    bool sent = send_copy(in, line);
    fflush(stdout);
    if (!sent)
      break;
  }

  bincomm_close_input(in);
  return 0;
}
