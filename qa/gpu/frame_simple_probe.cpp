// A single test without subtests on the test frame: the first operand
// chooses what it does (pass, fail, skip, thread-fail, child-fail,
// child-fail-then-skip, abort); the program's own option --count N (-c N)
// is handled by its option handler.
#include "varo.h"

#include <pthread.h>
#include <string.h>
#include <sys/wait.h>

static int count = -1;

static int opt_handler(int opt, int opt_index, void *data)
{
    if (opt != 'c')
        return 0;
    char *end;
    count = (int)strtol(optarg, &end, 10);
    return *end ? 1 : 0;
}

static const struct option long_options[] = {
    {"count", required_argument, nullptr, 'c'},
    {nullptr, 0, nullptr, 0},
};

static void exit_handler(int sig) { printf("exit handler ran (signal %d)\n", sig); }

static void *failing_thread(void *)
{
    varo_assert(count == 12345);
    return nullptr;
}

int main(int argc, char **argv)
{
    varo_simple_init_parse_opts(&argc, argv, "c:", long_options, "  --count N, -c N\tA number\n", opt_handler,
                                nullptr);
    const char *what = argc > 1 ? argv[1] : "pass";
    printf("operands=%d first=%s count=%d\n", argc - 1, what, count);

    varo_install_exit_handler(exit_handler);
    if (strcmp(what, "abort") == 0)
        abort();
    if (strcmp(what, "fail") == 0)
        varo_assert(count == 12345);
    if (strcmp(what, "skip") == 0)
        varo_require(count == 12345);
    if (strcmp(what, "thread-fail") == 0) {
        pthread_t t;
        pthread_create(&t, nullptr, failing_thread, nullptr);
        pthread_join(t, nullptr);
    }
    if (strcmp(what, "child-fail-then-skip") == 0) {
        int child;
        varo_fork(child, 1) {
            varo_assert(child == 1);
        }
        siginfo_t info;
        while (waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
        }
        varo_require(count == 12345);
    }
    if (strcmp(what, "child-fail") == 0) {
        int child;
        varo_fork(child, 2) {
            varo_assert(child == 0);
        }
        varo_waitchildren();
    }
    varo_exit();
}
