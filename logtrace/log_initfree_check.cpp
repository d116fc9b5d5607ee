// log_initfree_check: initialises and frees the DLT library many times and
// shows the process's memory after each round.

#include <dlt/dlt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#define LINE_SIZE 128

int num_repetitions = 1000;

// Runs command and leaves its last output line in output ("ERROR" when it
// cannot be started).
static void exec(const char *command, char *output, size_t length)
{
  snprintf(output, length, "%s", "ERROR");
  FILE *pipe = popen(command, "r");
  if (!pipe)
    return;
  char line[LINE_SIZE];
  while (fgets(line, (int)(length < LINE_SIZE ? length : LINE_SIZE), pipe))
    snprintf(output, length, "%s", line);
  pclose(pipe);
}

static void printMemoryUsage()
{
  char command[128];
  char result[LINE_SIZE];
  snprintf(command, sizeof command, "pmap %d | grep total", (int)getpid());
  exec(command, result, sizeof result);
  printf("%s", result);
}

static void do_dlt_test()
{
  for (int i = 0; i < num_repetitions; i++) {
    dlt_init();
    dlt_free();
    printf("Iteration %d) - currently used memory amount: ", i);
    printMemoryUsage();
  }
}

int main(int argc, char *argv[])
{
  if (argc > 1)
    num_repetitions = (int)strtol(argv[1], nullptr, 10);
  printf("Will do %d repetitions.\n", num_repetitions);
  fflush(stdout);
  do_dlt_test();
  printf("Done.\n");
  return 0;
}
