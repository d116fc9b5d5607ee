// A program on the test frame for what happens at the edges of subtests:
// code outside fixtures while listing, a subtest that calls exit() or
// crashes, and children forked outside any subtest. frame_test.cpp runs it.
// FRAME_EDGE chooses what the code outside the subtests does:
//   log            logs a line before the subtests
//   require        a requirement that is not met, before the subtests
//   assert         an assertion that fails, before the subtests
//   simulation     the simulation check before the subtests (with
//                  VARO_SIMULATION=1 it skips)
//   fixture-child  a fixture forks a child that fails
#include "varo.h"

#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int zero;

static bool edge(const char *what)
{
    const char *e = getenv("FRAME_EDGE");
    return e && strcmp(e, what) == 0;
}

static void *exiting_thread(void *)
{
    exit(0);
}

int main(int argc, char **argv)
{
    varo_subtest_init_parse_opts(&argc, argv, NULL, NULL, NULL, NULL, NULL);

    if (edge("log"))
        varo_info("a line outside any fixture\n");
    if (edge("require"))
        varo_require(zero == 1);
    if (edge("assert"))
        varo_assert(zero == 1);
    if (edge("simulation"))
        varo_skip_on_simulation();
    varo_fixture {
        int child;
        if (edge("fixture-child"))
            varo_fork(child, 1) {
                varo_assert(zero == 1);
            }
    }

    varo_subtest("pass") {}
    varo_subtest("exit-zero") exit(0);
    varo_subtest("exit-in-thread") {
        pthread_t t;
        pthread_create(&t, nullptr, exiting_thread, nullptr);
        pthread_join(t, nullptr);
    }
    varo_subtest("segfault") *(volatile int *)(uintptr_t)zero = 1;
    varo_subtest("abort") abort();
    varo_subtest("last") {}

    varo_exit();
}
