// Tests of the test frame of libvaro: assertion texts and messages, the
// exit-status rule, subtest selection and listing, failures in children
// and threads, fixtures that skip or fail, logging and exit handlers.
// They run the probe programs and read what they print.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// What a finished probe left behind. Tests check out and err apart, since the frame puts
// assertions and warnings on standard error, and results, unmet requirements and info lines on
// standard output. Statuses met here: 0 pass, 77 skip, 79 nothing selected, 98 failure, 64 wrong
// usage.
struct ProbeRun {
    int status; // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Rewinds first because the probe wrote through a duplicate of this descriptor, which shares its
// file position, now at the end. Closes f, which also deletes a tmpfile.
std::string slurp(FILE *f)
{
    std::string s;
    rewind(f);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

// Runs one probe to its end and collects its status and both streams. Temporary files take the
// output instead of pipes, so a probe that prints a lot cannot block while the parent sits in
// waitpid. fixture_env and bad_name set the two FRAME_PROBE variables; env holds further
// NAME=value strings.
ProbeRun run(const char *program, const std::vector<std::string> &args, const char *fixture_env = nullptr,
             const char *bad_name = nullptr, const std::vector<std::string> &env = {})
{
    FILE *out = tmpfile();
    FILE *err = tmpfile();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fileno(out), 1);
        dup2(fileno(err), 2);
        // Null removes the variable, so a value in the caller's own environment cannot change what
        // the probe does.
        if (fixture_env)
            setenv("FRAME_PROBE_FIXTURE", fixture_env, 1);
        else
            unsetenv("FRAME_PROBE_FIXTURE");
        if (bad_name)
            setenv("FRAME_PROBE_BAD_NAME", bad_name, 1);
        else
            unsetenv("FRAME_PROBE_BAD_NAME");
        // putenv keeps the pointer itself; the strings of env stay alive until execv replaces the
        // process.
        for (const std::string &e : env)
            putenv(const_cast<char *>(e.c_str()));
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(program));
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(program, argv.data());
        // Reached only when execv failed. _exit leaves without running the exit handlers or
        // flushing the buffers copied from the test process; 127 equals none of the statuses the
        // tests expect.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ProbeRun r;
    // A probe killed by SIGABRT, 6, gives 128 + 6 = 134, which the expected statuses write as 128
    // + SIGABRT.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

ProbeRun probe(const std::vector<std::string> &args, const char *fixture_env = nullptr)
{
    return run(FRAME_PROBE, args, fixture_env);
}

// Line number of the first source line of the probe containing text.
int probe_line(const std::string &text)
{
    // Searched at run time, so edits that move statements in the probe need no change here. The
    // source must be the one the probe was built from. With no match the result is -1 and the
    // caller's check fails on the text.
    std::ifstream in(FRAME_PROBE_SOURCE);
    std::string line;
    for (int n = 1; std::getline(in, line); n++)
        if (line.find(text) != std::string::npos)
            return n;
    return -1;
}

// Names of the subtests that really began, in the order they ran; one skipped because of an
// earlier fixture prints no such line.
std::vector<std::string> started(const ProbeRun &r)
{
    std::vector<std::string> names;
    std::istringstream in(r.out);
    std::string line;
    const std::string prefix = "Starting subtest: ";
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0)
            names.push_back(line.substr(prefix.size()));
    return names;
}

// Moves on by one character, so overlapping matches count: aa is found twice in aaa.
int count_of(const std::string &haystack, const std::string &needle)
{
    int n = 0;
    for (size_t pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1))
        n++;
    return n;
}

} // namespace

// Pins the exit status a runner sees. A failure anywhere outweighs the rest, a pass outweighs
// skips, and 77 is left for runs that skipped without a pass or failure; a selection matching
// nothing has its own status, 79.
TEST(FrameExitStatus, RuleForSelectionsAndOptions)
{
    struct Case {
        std::vector<std::string> args;
        const char *fixture;
        int status;
    } cases[] = {
        {{"--run-subtest", "pass"}, nullptr, 0},
        {{"--run-subtest", "assert-plain"}, nullptr, 98},
        {{"--run-subtest", "require-unmet"}, nullptr, 77},
        {{"--run-subtest", "pass,require-unmet"}, nullptr, 0},      // pass and skip: pass
        {{"--run-subtest", "pass,require-unmet,fail-on"}, nullptr, 98}, // any failure: failure
        {{"--run-subtest", "no-such-subtest"}, nullptr, 79},
        {{"--run-subtest", ""}, nullptr, 79},  // an empty selection selects nothing, not everything
        {{"--run-subtest", ","}, nullptr, 79},
        {{"--run-subtest", "after-fixture-*"}, "skip", 77},
        {{"--run-subtest", "pass,after-fixture-*"}, "skip", 0},
        {{"--run-subtest", "pass,after-fixture-*"}, "fail", 98},    // a failed fixture fails the program
        {{"--run-subtest", "pass,after-fixture-*"}, "thread-fail", 98}, // also in a worker thread
        {{"--run-subtest", "pass,after-fixture-*"}, "thread-outside", 98}, // a worker failing outside subtests
        {{"--list-subtests"}, nullptr, 0},
        {{"--help"}, nullptr, 0},
        {{"--no-such-option"}, nullptr, 64},
        {{"--run-subtest"}, nullptr, 64},
    };
    for (const Case &c : cases) {
        std::string shown;
        for (const std::string &a : c.args)
            shown += a + " ";
        ProbeRun r = probe(c.args, c.fixture);
        EXPECT_EQ(r.status, c.status) << shown << (c.fixture ? c.fixture : "") << "\n" << r.out << r.err;
    }
}

// For each failing assertion, checks that the message names the right program, line and function,
// quotes the condition and prints the expected details. statement must be a piece of one source
// line that occurs nowhere earlier in the probe, as probe_line takes the first hit.
TEST(FrameAssertions, TextsAndMessages)
{
    struct Case {
        const char *subtest;
        const char *function;
        const char *statement; // finds the line in the probe source
        std::vector<std::string> texts;
    } cases[] = {
        {"assert-plain", "assert_plain", "varo_assert(ret == -1 && errno == EINVAL)",
         {"Assertion failed: ret == -1 && errno == EINVAL\n"}},
        {"assert-eq-errno", "assert_eq_errno", "varo_assert_eq(errno, 2)",
         {"Assertion failed: (*__errno_location ()) == 2\n", "error: 0 != 2\n"}},
        {"assert-f", "assert_f", "varo_assert_f(zero == 1", {"Assertion failed: zero == 1\n", "zero is 0\n"}},
        {"fail-on", "fail_on", "varo_fail_on(zero == 0)", {"Assertion failed: !(zero == 0)\n"}},
        {"assert-u32", "assert_u32", "varo_assert_eq_u32(", {"0x10u == 0x20u\n", "error: 0x10 != 0x20\n"}},
        {"assert-u64", "assert_u64", "varo_assert_eq_u64(", {"error: 0x10000000000 != 0x2\n"}},
        {"assert-lt", "assert_lt", "varo_assert_lt(5, 3)", {"Assertion failed: 5 < 3\n", "error: 5 >= 3\n"}},
        {"assert-within", "assert_within", "varo_assert_within(",
         {"Assertion failed: 100 * measured <= (100 + 5) * expected && 100 * measured >= (100 - 5) * expected\n",
          "'measured' != 'expected' (150 not within 5% tolerance of 100)\n"}},
        {"do-or-die", "do_or_die_call", "do_or_die(returns_three())", {"Assertion failed: (returns_three()) == 0\n"}},
    };
    for (const Case &c : cases) {
        ProbeRun r = probe({"--run-subtest", c.subtest});
        EXPECT_EQ(r.status, 98) << c.subtest;
        // The line comes from the probe's source, so a message that gave a place inside the frame
        // would not match.
        std::string where = "qa/gpu/frame_probe:" + std::to_string(probe_line(c.statement)) + ": " + c.function + ": ";
        EXPECT_NE(r.err.find(where), std::string::npos) << c.subtest << ": no '" << where << "' in\n" << r.err;
        for (const std::string &t : c.texts)
            EXPECT_NE(r.err.find(t), std::string::npos) << c.subtest << ": no '" << t << "' in\n" << r.err;
        EXPECT_NE(r.out.find(std::string("Subtest ") + c.subtest + ": FAIL"), std::string::npos) << r.out;
    }
}

// A requirement that fails prints its condition and its own message on standard output and skips;
// varo_skip_on shows its condition negated, since that is what had to hold.
TEST(FrameRequirements, SkipTextsAndDebugLines)
{
    ProbeRun unmet = probe({"--run-subtest", "require-unmet"});
    EXPECT_NE(unmet.out.find("require_unmet: Test requirement not met: zero == 2\n"), std::string::npos) << unmet.out;
    EXPECT_NE(unmet.out.find("zero is not two\n"), std::string::npos);
    EXPECT_NE(unmet.out.find("Subtest require-unmet: SKIP"), std::string::npos);

    ProbeRun skip_on = probe({"--run-subtest", "skip-on-holds"});
    EXPECT_EQ(skip_on.status, 77);
    EXPECT_NE(skip_on.out.find("Test requirement not met: !(zero == 0)\n"), std::string::npos) << skip_on.out;

    // Requirements that hold are logged at debug level only, so the two runs differ just by
    // --debug.
    ProbeRun quiet = probe({"--run-subtest", "require-holds"});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out.find("Test requirement passed"), std::string::npos) << "debug lines show without --debug";

    ProbeRun debug = probe({"--run-subtest", "require-holds", "--debug"});
    EXPECT_NE(debug.out.find("Test requirement passed: zero == 0\n"), std::string::npos) << debug.out;
    EXPECT_NE(debug.out.find("Test requirement passed: !(zero == 1)\n"), std::string::npos) << debug.out;
}

// Order in a selection has no effect: the subtests run in the order the program declares them,
// which is why pass precedes formatted-7 below.
TEST(FrameSelection, NamesListsAndWildcards)
{
    EXPECT_EQ(started(probe({"--run-subtest", "assert-*"})),
              (std::vector<std::string>{"assert-plain", "assert-eq-errno", "assert-f", "assert-u32", "assert-u64",
                                        "assert-lt", "assert-within"}));
    // ? stands for one character and a pattern must cover the whole name, so child-fail-then-skip
    // stays out.
    EXPECT_EQ(started(probe({"--run-subtest", "child-?ail"})), (std::vector<std::string>{"child-fail"}));
    EXPECT_EQ(started(probe({"--run-subtest", "formatted-7", "--run-subtest", "pass"})),
              (std::vector<std::string>{"pass", "formatted-7"}));
    EXPECT_EQ(started(probe({"--run-subtest=log-levels,pass"})), (std::vector<std::string>{"pass", "log-levels"}));

    ProbeRun unknown = probe({"--run-subtest", "no-such-subtest"});
    EXPECT_NE(unknown.err.find("No subtest matches the selection: no-such-subtest"), std::string::npos);
}

// Compares the whole output, so a subtest added to, removed from or moved in frame_probe.cpp has
// to be changed here too. Stray output from code that should not run while listing would show up
// as well.
TEST(FrameSelection, ListingRunsNothing)
{
    ProbeRun r = probe({"--list-subtests"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "pass\nassert-plain\nassert-eq-errno\nassert-f\nfail-on\nassert-u32\nassert-u64\nassert-lt\n"
              "assert-within\ndo-or-die\nrequire-holds\nrequire-unmet\nskip-on-holds\nthread-fail\nchild-fail\n"
              "child-fail-then-skip\nchild-pass\nchild-crash\nown-child\nhelpers\nlog-levels\nlog-buffer\nformatted-7\nsleep\nafter-fixture-a\n"
              "after-fixture-b\n");
    EXPECT_EQ(r.err, "");
    // Even a fixture that would fail does not run while listing.
    EXPECT_EQ(probe({"--list-subtests"}, "fail").status, 0);
}

// A comma separates names, a star is a wildcard and a newline ends a name in the listing, so a
// runner could not hand such names back to --run-subtest. They fail the program even when it is
// only listing.
TEST(FrameSelection, NamesARunnerCannotPassBackAreRefused)
{
    for (const char *bad : {"two,names", "star*", "with space", "new\nline"}) {
        ProbeRun r = run(FRAME_PROBE, {"--list-subtests"}, nullptr, bad);
        EXPECT_EQ(r.status, 98) << bad;
        EXPECT_NE(r.err.find("invalid subtest name"), std::string::npos) << bad << r.err;
    }
    EXPECT_EQ(run(FRAME_PROBE, {"--list-subtests"}, nullptr, "Fine_name-2").status, 0);
}

TEST(FrameChildren, FailureOrCrashOfAChildFailsTheSubtest)
{
    ProbeRun failed = probe({"--run-subtest", "child-fail"});
    EXPECT_EQ(failed.status, 98);
    // Reported once, by the parent; the child only exits with a failure status.
    EXPECT_EQ(count_of(failed.out, "Subtest child-fail: FAIL"), 1) << failed.out;
    EXPECT_EQ(failed.out.find("not reached"), std::string::npos);
    EXPECT_NE(failed.err.find("child_fail: Assertion failed: child == 0"), std::string::npos) << failed.err;

    // A skip of the parent after a child failed does not hide the failure.
    ProbeRun then_skip = probe({"--run-subtest", "child-fail-then-skip"});
    EXPECT_EQ(then_skip.status, 98) << then_skip.out << then_skip.err;
    EXPECT_NE(then_skip.out.find("Subtest child-fail-then-skip: FAIL"), std::string::npos) << then_skip.out;

    ProbeRun crashed = probe({"--run-subtest", "child-crash"});
    EXPECT_EQ(crashed.status, 98);
    EXPECT_NE(crashed.err.find("died from signal 6"), std::string::npos) << crashed.err;

    ProbeRun passed = probe({"--run-subtest", "child-pass"});
    EXPECT_EQ(passed.status, 0) << passed.out << passed.err;
    // Children start without the parent's exit handlers: it runs once.
    EXPECT_EQ(count_of(passed.out, "exit handler ran (signal 0)"), 1) << passed.out;
}

// Unlike in a child, the failing assertion ends just the worker; the main thread goes on, and the
// subtest is judged a failure all the same.
TEST(FrameThreads, FailureInAWorkerThreadFailsTheSubtest)
{
    ProbeRun r = probe({"--run-subtest", "thread-fail,pass"});
    EXPECT_EQ(r.status, 98);
    EXPECT_NE(r.err.find("failing_thread: Assertion failed: zero == 42"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("main thread carries on"), std::string::npos);
    EXPECT_NE(r.out.find("Subtest thread-fail: FAIL"), std::string::npos) << r.out;
    // The failure belongs to that subtest only.
    EXPECT_NE(r.out.find("Subtest pass: SUCCESS"), std::string::npos) << r.out;
}

TEST(FrameFixtures, SkipOrFailureInAFixtureSkipsTheLaterSubtests)
{
    // pass comes before the middle fixture and is untouched by it. The later subtests are reported
    // as skipped but not started, whether the fixture skipped, failed itself or had a worker
    // thread fail.
    for (const char *what : {"skip", "fail", "thread-fail"}) {
        ProbeRun r = probe({"--run-subtest", "pass,after-fixture-*"}, what);
        EXPECT_NE(r.out.find("Subtest pass: SUCCESS"), std::string::npos) << what << r.out;
        EXPECT_NE(r.out.find("Subtest after-fixture-a: SKIP"), std::string::npos) << what << r.out;
        EXPECT_NE(r.out.find("Subtest after-fixture-b: SKIP"), std::string::npos) << what << r.out;
        EXPECT_TRUE(started(r) == std::vector<std::string>{"pass"}) << what;
    }
}

// Two info calls without a line break between them come out as one line. Debug lines need --debug,
// and warnings go to standard error alone.
TEST(FrameLogging, LevelsStreamsAndBuffer)
{
    ProbeRun r = probe({"--run-subtest", "log-levels"});
    EXPECT_NE(r.out.find("an info line continued\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("a debug line"), std::string::npos);
    EXPECT_NE(r.err.find("a warning line\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("a warning line"), std::string::npos);

    ProbeRun debug = probe({"--run-subtest", "log-levels", "--debug"});
    EXPECT_NE(debug.out.find("a debug line\n"), std::string::npos);

    // The count is checked inside the probe: it passes without --debug only if the buffer also
    // holds the debug line.
    ProbeRun buffer = probe({"--run-subtest", "log-buffer"});
    EXPECT_EQ(buffer.status, 0) << buffer.out << buffer.err;
}

// The same rules for a program that is one test: its operands and own options reach it with the
// frame's options taken out. A --run-subtest matches nothing there and gives 79.
TEST(FrameSimpleTest, StatusesOperandsAndOwnOptions)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        // Start of standard output, or null for no check; only the start, as the exit handler's
        // line comes after it.
        const char *out;
    } cases[] = {
        {{}, 0, "operands=0 first=pass count=-1\n"},
        {{"fail"}, 98, nullptr},
        {{"skip"}, 77, nullptr},
        {{"thread-fail"}, 98, nullptr},
        {{"child-fail"}, 98, nullptr},
        {{"child-fail-then-skip"}, 98, nullptr},
        {{"pass", "extra"}, 0, "operands=2 first=pass count=-1\n"},
        {{"--count", "5", "pass"}, 0, "operands=1 first=pass count=5\n"},
        {{"-c", "7", "--debug"}, 0, "operands=0 first=pass count=7\n"},
        {{"--count", "x"}, 64, nullptr},
        {{"--list-subtests"}, 0, nullptr},
        {{"--run-subtest", "anything"}, 79, nullptr},
        {{"--run-subtest", ""}, 79, nullptr},
    };
    for (const Case &c : cases) {
        ProbeRun r = run(FRAME_SIMPLE_PROBE, c.args);
        std::string shown;
        for (const std::string &a : c.args)
            shown += a + " ";
        EXPECT_EQ(r.status, c.status) << shown << r.out << r.err;
        if (c.out) {
            EXPECT_EQ(r.out.substr(0, strlen(c.out)), c.out) << shown;
        }
    }
    // Exit handlers run whatever the outcome; a crash stays a crash.
    for (const char *what : {"pass", "fail", "skip"}) {
        ProbeRun r = run(FRAME_SIMPLE_PROBE, {what});
        EXPECT_NE(r.out.find("exit handler ran (signal 0)\n"), std::string::npos) << what << r.out;
    }
    // The handler runs with the signal's number, and the process still dies from that signal, so a
    // runner sees the crash.
    ProbeRun aborted = run(FRAME_SIMPLE_PROBE, {"abort"});
    EXPECT_EQ(aborted.status, 128 + SIGABRT);
    EXPECT_NE(aborted.out.find("exit handler ran (signal 6)\n"), std::string::npos) << aborted.out;

    EXPECT_EQ(run(FRAME_SIMPLE_PROBE, {"--list-subtests"}).out, ""); // the body does not run

    ProbeRun help = run(FRAME_SIMPLE_PROBE, {"--help"});
    EXPECT_NE(help.out.find("--count N, -c N"), std::string::npos) << help.out;
    EXPECT_EQ(help.out.find("--list-subtests"), std::string::npos);
    ProbeRun described = probe({"--help"});
    EXPECT_NE(described.out.find("Probe of the test frame."), std::string::npos) << described.out;
}

// Runs frame_edge_probe, whose FRAME_EDGE variable picks what happens outside its subtests.
// Listing must give the names and status 0 in the cases tried, a subtest that calls exit() must
// fail even with status 0, and a crash must keep its signal after the failure line is printed.
TEST(FrameEdges, ListingExitCrashAndChildrenOutsideSubtests)
{
    // The subtests of frame_edge_probe in their order. The table keeps pointers into this string,
    // so it must stay alive and unchanged.
    const std::string names = "pass\nexit-zero\nexit-in-thread\nsegfault\nabort\nlast\n";
    // Under AddressSanitizer or ThreadSanitizer their own SIGSEGV handler
    // would take the crash.
    const char *asan = getenv("ASAN_OPTIONS");
    // The setting goes after the caller's own options, so that those stay and this one wins: a=1
    // becomes a=1:handle_segv=0.
    const std::string no_asan_segv = std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":handle_segv=0";
    const char *tsan = getenv("TSAN_OPTIONS");
    const std::string no_tsan_segv = std::string("TSAN_OPTIONS=") + (tsan ? tsan : "") + ":handle_segv=0";
    struct Case {
        std::vector<std::string> env;
        std::vector<std::string> args;
        int status;
        const char *out;                 // the whole standard output, or null
        std::vector<std::string> texts;  // lines standard output or error must hold
    } cases[] = {
        // Listing: names only on standard output, whatever runs outside fixtures.
        {{"FRAME_EDGE=log"}, {"--list-subtests"}, 0, names.c_str(), {"a line outside any fixture\n"}},
        {{"FRAME_EDGE=require"}, {"--list-subtests"}, 0, names.c_str(), {}},
        {{"FRAME_EDGE=simulation", "VARO_SIMULATION=1"}, {"--list-subtests"}, 0, names.c_str(), {}},
        // Running, the same requirements skip.
        {{"FRAME_EDGE=simulation", "VARO_SIMULATION=1"}, {"--run-subtest", "pass"}, 77, nullptr,
         {"Test requirement not met: !(varo_run_in_simulation())\n"}},
        {{"FRAME_EDGE=require"}, {"--run-subtest", "pass"}, 77, nullptr, {"Test requirement not met: zero == 1\n"}},
        {{"FRAME_EDGE=assert"}, {"--run-subtest", "pass"}, 98, nullptr, {"Assertion failed: zero == 1\n"}},
        // exit() inside a subtest is a failure, from the main thread or another.
        {{}, {"--run-subtest", "exit-zero"}, 98, nullptr,
         {"exit() called in subtest exit-zero\n", "Subtest exit-zero: FAIL ("}},
        {{}, {"--run-subtest", "exit-in-thread"}, 98, nullptr, {"Subtest exit-in-thread: FAIL ("}},
        // A crash ends with the subtest's failure line and stays a crash.
        {{no_asan_segv, no_tsan_segv}, {"--run-subtest", "segfault"}, 128 + SIGSEGV, nullptr,
         {"Received signal 11 in subtest segfault\n", "Subtest segfault: FAIL ("}},
        {{}, {"--run-subtest", "abort"}, 128 + SIGABRT, nullptr, {"Subtest abort: FAIL ("}},
        // A fixture's child fails the program, not the subtests after it.
        {{"FRAME_EDGE=fixture-child"}, {"--run-subtest", "pass,last"}, 98, nullptr,
         {"Subtest pass: SUCCESS (", "Subtest last: SUCCESS ("}},
    };
    for (const Case &c : cases) {
        std::string shown;
        for (const std::string &a : c.env)
            shown += a + " ";
        for (const std::string &a : c.args)
            shown += a + " ";
        ProbeRun r = run(FRAME_EDGE_PROBE, c.args, nullptr, nullptr, c.env);
        EXPECT_EQ(r.status, c.status) << shown << "\n" << r.out << r.err;
        if (c.out) {
            EXPECT_EQ(r.out, c.out) << shown << "\n" << r.err;
        }
        // Searched in both streams joined, so these rows do not say which one a text is on. For
        // the listing with a log line the equality above does: the line is not in out, so it must
        // be on standard error.
        for (const std::string &t : c.texts)
            EXPECT_NE((r.out + r.err).find(t), std::string::npos) << shown << ": no '" << t << "' in\n"
                                                                 << r.out << r.err;
    }
}
