// Writes DLT storage-file fixtures for the log-and-trace test scripts.
//
//   logtrace_fixture write FILE APID CTID FIRST COUNT [be] [bare] [noext]
//       appends COUNT messages "message N", N = FIRST..; be = big-endian
//       payload, bare = no optional standard-header fields, noext = no
//       extended header (non-verbose payload)
//   logtrace_fixture garbage FILE COUNT
//       appends COUNT bytes that hold no storage header

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dlt_fixture.h"

static int append(const char *path, const fixture::bytes &b)
{
  FILE *f = fopen(path, "ab");
  if (!f || fwrite(b.data(), 1, b.size(), f) != b.size() || fclose(f) != 0) {
    perror(path);
    return 1;
  }
  return 0;
}

int main(int argc, char *argv[])
{
  if (argc >= 7 && strcmp(argv[1], "write") == 0) {
    uint8_t htyp = fixture::V1 | fixture::UEH | fixture::WEID | fixture::WSID | fixture::WTMS;
    for (int i = 7; i < argc; i++) {
      if (strcmp(argv[i], "be") == 0)
        htyp |= fixture::MSBF;
      else if (strcmp(argv[i], "bare") == 0)
        htyp &= (uint8_t) ~(fixture::WEID | fixture::WSID | fixture::WTMS);
      else if (strcmp(argv[i], "noext") == 0)
        htyp &= (uint8_t)~fixture::UEH;
    }
    int first = atoi(argv[5]), count = atoi(argv[6]);
    fixture::bytes all;
    for (int n = first; n < first + count; n++) {
      fixture::bytes one = fixture::encode(fixture::text_message(argv[3], argv[4], n, htyp));
      all.insert(all.end(), one.begin(), one.end());
    }
    return append(argv[2], all);
  }
  if (argc == 4 && strcmp(argv[1], "garbage") == 0) {
    fixture::bytes junk((size_t)atoi(argv[3]));
    for (size_t i = 0; i < junk.size(); i++)
      junk[i] = (uint8_t)("xyzDL"[i % 5]);
    return append(argv[2], junk);
  }
  fprintf(stderr, "usage: logtrace_fixture write FILE APID CTID FIRST COUNT [be] [bare] [noext]\n"
                  "       logtrace_fixture garbage FILE COUNT\n");
  return 2;
}
