// Start-up shared by the print filters.
#pragma once

#include <lumo/lumo.h>

#include <stdio.h>

// Sets up messages and checks the filter argument vector
// (job-id user title copies options [file]); false after the usage line.
static inline bool filter_start(int argc, char *argv[])
{
  _lumoSetLocale(argv);
  if (argc < 6 || argc > 7) {
    _lumoLangPrintf(stderr, "Usage: %s job-id user title copies options [file]", argv[0]);
    return false;
  }
  return true;
}
