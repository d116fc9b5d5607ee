// filter_bincomm: sends PostScript over Adobe's Binary Communications
// Protocol. A short job first switches the printer's input channel to binary
// mode; then the document follows with the special bytes quoted.
//
//   filter_bincomm job-id user title copies options [file]

#include <lumo/lumo.h>

#include <stdio.h>
#include <stdlib.h>

#include "bincomm_io.h"
#include "filter_common.h"

// Each copy goes to standard output as a switch program followed by the quoted document. The PPD
// is opened in the first pass and kept open for the later ones, which rewind the input instead. It
// decides which switch program is sent and how that program is wrapped and ended.
static const char *const level2_job[] = {
    "%!PS-Adobe-3.0",
    "%%Title: (filter_bincomm - Level 2)",
    "%%EndComments",
    "currentsysparams",
    "/CurInputDevice 2 copy known {",
    "get",
    "<</Protocol /Binary>> setdevparams",
    "}{",
    "pop pop",
    "} ifelse",
    "%EOF",
    nullptr,
};

static const char *const level1_job[] = {
    "%!PS-Adobe-3.0 ExitServer",
    "%%Title: (filter_bincomm - Level 1)",
    "%%EndComments",
    "%%BeginExitServer: 0",
    "serverdict begin 0 exitserver",
    "%%EndExitServer",
    "statusdict begin",
    "/setsoftwareiomode known {100 setsoftwareiomode}",
    "end",
    "%EOF",
    nullptr,
};

static void write_switch_job(const ppd_file_t *ppd)
{
  if (ppd) {
    if (ppd->jcl_begin)
      fputs(ppd->jcl_begin, stdout);
    if (ppd->jcl_ps)
      fputs(ppd->jcl_ps, stdout);
  }
  // Without a PPD this picks the Level 1 program, as the test needs both a PPD and a level other
  // than 1.
  const char *const *job = ppd && ppd->language_level != 1 ? level2_job : level1_job;
  for (; *job; job++) {
    fputs(*job, stdout);
    putchar('\n');
  }
  // Control-D marks the end of a PostScript job. jcl_end takes its place when set; a PPD without
  // one gets the byte if num_filters is 0, otherwise nothing is written here.
  if (!ppd)
    putchar(0x04);
  else if (ppd->jcl_end)
    fputs(ppd->jcl_end, stdout);
  else if (ppd->num_filters == 0)
    putchar(0x04);
}

int main(int argc, char *argv[])
{
  if (!filter_start(argc, argv))
    return 1;

  int copies;
  bincomm_input *in = bincomm_open_input(argc, argv, &copies);
  if (!in)
    return 1;

  ppd_file_t *ppd = nullptr;
  for (int copy = 0; copy < copies; copy++) {
    if (copy == 0) {
      const char *path = getenv("PPD");
      ppd = path ? ppdOpenFile(path) : nullptr;
    } else {
      bincomm_rewind(in);
    }
    bincomm_begin_copy();
    write_switch_job(ppd);
    bincomm_copy_quoted(in, false);
    fflush(stdout);
  }

  ppdClose(ppd);
  bincomm_close_input(in);
  return 0;
}
