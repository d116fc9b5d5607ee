// A program on the test frame whose subtests each show one behaviour of
// the frame; frame_test.cpp runs it and checks the output and exit status.
// FRAME_PROBE_FIXTURE=skip|fail|thread-fail makes the middle fixture skip,
// fail, or fail in a worker thread; =thread-outside fails a worker thread
// between the middle fixture and the subtests after it.
#include "varo.h"

#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

// The --help output carries this text, and frame_test.cpp looks for it there.
varo_test_description("Probe of the test frame.");

// Nothing here assigns it, so conditions on it have a known result, while assertion texts still
// quote the name.
static int zero;

static int returns_three(void) { return 3; }

// frame_test.cpp finds the expected place of the message by searching this source for the
// statement's text and taking the first hit. Keep the statement on one line, and do not repeat it
// in a comment above.
static void assert_plain(void)
{
    int ret = 0;
    errno = 0;
    varo_assert(ret == -1 && errno == EINVAL);
}

// errno is a macro, so the assertion text shows its expansion, not the name.
static void assert_eq_errno(void)
{
    errno = 0;
    varo_assert_eq(errno, 2);
}

static void assert_f(void) { varo_assert_f(zero == 1, "zero is %d\n", zero); }

static void fail_on(void) { varo_fail_on(zero == 0); }

static void assert_u32(void) { varo_assert_eq_u32(0x10u, 0x20u); }

// 1 << 40 does not fit in 32 bits, so the message shows whether the whole value is compared and
// printed.
static void assert_u64(void) { varo_assert_eq_u64(0x1ull << 40, 0x2ull); }

static void assert_lt(void) { varo_assert_lt(5, 3); }

// 5 is a tolerance in percent: 95 to 105 would pass, 150 does not.
static void assert_within(void)
{
    long long measured = 150, expected = 100;
    varo_assert_within(measured, expected, 5);
}

static void do_or_die_call(void) { do_or_die(returns_three()); }

static void require_holds(void)
{
    varo_require(zero == 0);
    varo_skip_on(zero == 1);
}

static void require_unmet(void) { varo_require_f(zero == 2, "zero is not two\n"); }

static void skip_on_holds(void) { varo_skip_on(zero == 0); }

static void *failing_thread(void *)
{
    varo_assert(zero == 42);
    return nullptr;
}

// The worker is joined but its result is not looked at: the frame alone must note the failure.
// Also called from the middle fixture and from outside fixtures.
static void run_failing_thread(void)
{
    pthread_t t;
    varo_assert(pthread_create(&t, nullptr, failing_thread, nullptr) == 0);
    pthread_join(t, nullptr);
}

static void thread_fail(void)
{
    run_failing_thread();
    varo_info("main thread carries on after the worker failed\n");
}

// The block runs in three children, numbered 0 to 2; only number 1 fails. varo_waitchildren does
// not return after that, which the absence of the last line shows.
static void child_fail(void)
{
    int child;
    varo_fork(child, 3) {
        if (child == 1)
            varo_assert(child == 0);
    }
    varo_waitchildren();
    varo_info("not reached: the parent passed varo_waitchildren\n");
}

// The parent skips after a child has failed: the failure stands.
static void child_fail_then_skip(void)
{
    int child;
    varo_fork(child, 1) {
        varo_assert(child == 1);
    }
    siginfo_t info;
    // WNOWAIT leaves the ended child to be reaped, so the frame can still collect its failure when
    // the requirement below skips.
    while (waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    varo_require(zero == 1);
}

static void child_pass(void)
{
    int child;
    varo_fork(child, 3) {
        varo_assert(child < 3);
    }
    varo_waitchildren();
}

static void child_crash(void)
{
    int child;
    varo_fork(child, 1) {
        abort();
    }
    varo_waitchildren();
}

// The library waits for its own children only; the program's are its own.
static void own_child(void)
{
    pid_t own = fork();
    if (own == 0)
        _exit(7);
    int child;
    varo_fork(child, 1) {
        // Keeps varo_waitchildren waiting while the plain child has most likely ended; if it
        // reaped that one, the waitpid below would fail.
        usleep(50000);
    }
    varo_waitchildren();
    int status = 0;
    varo_assert(waitpid(own, &status, 0) == own);
    varo_assert(WIFEXITED(status) && WEXITSTATUS(status) == 7);
}

// A helper runs in the background; its own failure is not the test's.
static void helpers(void)
{
    struct varo_helper_process sleeper = {};
    sleeper.use_sigkill = true;
    varo_fork_helper(&sleeper) {
        // Does not end by itself, so varo_stop_helper has to kill it.
        pause();
    }
    struct varo_helper_process failing = {};
    varo_fork_helper(&failing) {
        varo_assert(zero == 1);
    }
    varo_assert(sleeper.running && failing.running);
    int status = varo_wait_helper(&failing);
    varo_assert(WIFEXITED(status) && WEXITSTATUS(status) == VARO_EXIT_FAILURE);
    varo_stop_helper(&sleeper);
    varo_assert(!sleeper.running);
    varo_waitchildren(); // helpers are not children of the subtest
}

static void log_levels(void)
{
    varo_debug("a debug line\n");
    varo_info("an info line");
    varo_info(" continued\n");
    varo_warn("a warning line\n");
}

static bool count_marks(const char *line, void *data)
{
    if (strstr(line, "mark"))
        (*(int *)data)++;
    // False lets the walk go on; log_buffer needs all its lines seen to count 3.
    return false;
}

// Counts lines of three origins: info, debug even when --debug is not given, and the output of a
// shell command.
static void log_buffer(void)
{
    varo_info("mark one\n");
    varo_debug("mark two\n");
    varo_system("echo mark three");
    int marks = 0;
    varo_log_buffer_inspect(count_marks, &marks);
    varo_assert_eq(marks, 3);
}

static void exit_handler(int sig) { printf("exit handler ran (signal %d)\n", sig); }

int main(int argc, char **argv)
{
    varo_subtest_init_parse_opts(&argc, argv, NULL, NULL, NULL, NULL, NULL);

    varo_fixture
        varo_install_exit_handler(exit_handler);

    // The name comes from the environment so that one program can try names the frame must refuse.
    if (getenv("FRAME_PROBE_BAD_NAME"))
        varo_subtest(getenv("FRAME_PROBE_BAD_NAME")) {}
    varo_subtest("pass") {}
    varo_subtest("assert-plain") assert_plain();
    varo_subtest("assert-eq-errno") assert_eq_errno();
    varo_subtest("assert-f") assert_f();
    varo_subtest("fail-on") fail_on();
    varo_subtest("assert-u32") assert_u32();
    varo_subtest("assert-u64") assert_u64();
    varo_subtest("assert-lt") assert_lt();
    varo_subtest("assert-within") assert_within();
    varo_subtest("do-or-die") do_or_die_call();
    varo_subtest("require-holds") require_holds();
    varo_subtest("require-unmet") require_unmet();
    varo_subtest("skip-on-holds") skip_on_holds();
    varo_subtest("thread-fail") thread_fail();
    varo_subtest("child-fail") child_fail();
    varo_subtest("child-fail-then-skip") child_fail_then_skip();
    varo_subtest("child-pass") child_pass();
    varo_subtest("child-crash") child_crash();
    varo_subtest("own-child") own_child();
    varo_subtest("helpers") helpers();
    varo_subtest("log-levels") log_levels();
    varo_subtest("log-buffer") log_buffer();
    varo_subtest_f("formatted-%d", 7) {}
    varo_subtest("sleep") sleep(30);

    // The subtests above are done by now, so a skip or failure here can touch only the two that
    // follow.
    varo_fixture {
        const char *what = getenv("FRAME_PROBE_FIXTURE");
        if (what && strcmp(what, "skip") == 0)
            varo_require(zero == 1);
        if (what && strcmp(what, "fail") == 0)
            varo_assert(zero == 1);
        if (what && strcmp(what, "thread-fail") == 0)
            run_failing_thread();
    }
    // Code outside fixtures also runs while listing, hence the extra check.
    if (getenv("FRAME_PROBE_FIXTURE") && strcmp(getenv("FRAME_PROBE_FIXTURE"), "thread-outside") == 0 &&
        !varo_only_list_subtests())
        run_failing_thread();

    varo_subtest("after-fixture-a") {}
    varo_subtest("after-fixture-b") {}

    varo_exit();
}
