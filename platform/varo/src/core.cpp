// Test frame: option parsing, fixtures, subtests, failures and skips,
// logging, child processes, exit handlers and the exit status.
#include "varo_core.h"

#include <ctype.h>
#include <fnmatch.h>
#include <grp.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

// Defined by the program when it has a description (varo_test_description).
extern "C" const char *__varo_test_description __attribute__((weak));
// Where fail_now and skip_now land when they leave a subtest or fixture. It must have been filled
// by sigsetjmp in a frame that is still live at that moment.
sigjmp_buf varo_subtest_jmpbuf;

namespace {

// Stays plain until one of the two init functions runs. The mode decides how a failure or skip
// ends: in subtests mode it can jump out and carry on with the next subtest, in the others it
// exits the process.
enum class Mode { plain, subtests, simple };
enum class Result { pass, skip, fail };

// One of the two pointers is set and the other is null; run_exit_handlers calls whichever is
// there.
struct ExitHandler {
    varo_exit_handler_t with_sig;
    void (*without_sig)(void);
};

Mode mode = Mode::plain;
std::string program_name = "test";
bool list_only;
bool show_debug;
std::vector<std::string> selection;
bool selection_given; // --run-subtest was given, even if it named nothing
// Set once a subtest name passes the selection, even if that subtest is then skipped. If it is
// still false at the end, the program exits with VARO_EXIT_INVALID.
bool selection_matched;

bool in_fixture;
// Set when a fixture body completes, so that the next call of __varo_fixture returns false once
// and clears it. subtest_just_done does the same for __varo_run_subtest.
bool fixture_just_done;
bool in_subtest;
bool subtest_just_done;
std::string subtest_name;
struct timespec subtest_start;
// Set by a failed fixture, or by a skip outside any subtest. Later fixtures are then not entered
// and later selected subtests are counted as skipped.
bool skip_rest;
bool fixture_failed;
bool outside_failed;
int n_pass, n_skip, n_fail;

pid_t main_pid;
bool child_process; // a process started by __varo_fork or __varo_fork_helper
pthread_t main_thread;
// Set by a worker thread that fails or skips, since it cannot jump into the main thread's stack.
// The main thread reads it when a subtest, fixture or program ends, and clears it so that one
// failure is charged once.
std::atomic<bool> thread_failed;

// Children of __varo_fork: those of the running subtest, and those forked
// outside any subtest (in fixtures, between subtests), which no subtest is
// charged with.
std::vector<pid_t> children;
std::vector<pid_t> outside_children;

std::vector<ExitHandler> exit_handlers;
bool exit_handlers_hooked;
bool exit_handlers_running;

// Recursive because holders call functions that lock again: exit_inside_subtest keeps it across
// write_err and end_subtest.
std::recursive_mutex log_mutex;
// Complete lines without their newline, oldest first, at most log_capacity of them. Text after the
// last newline waits in log_partial.
std::deque<std::string> log_lines;
std::string log_partial;
constexpr size_t log_capacity = 4096;

// Runs before main, so the child and worker checks already work in a program that fails before it
// parses options, or never does.
__attribute__((constructor)) void frame_setup()
{
    main_pid = getpid();
    main_thread = pthread_self();
}

double seconds_since(const struct timespec &start)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond difference may be negative and the sum still holds: from 1.9 s to 2.1 s is 1
    // - 0.8 = 0.2.
    return (double)(now.tv_sec - start.tv_sec) + (double)(now.tv_nsec - start.tv_nsec) * 1e-9;
}

// The pid comparison also catches children the program made with a plain fork(), which do not set
// child_process.
bool in_child_process() { return child_process || getpid() != main_pid; }
bool in_worker_thread() { return !pthread_equal(pthread_self(), main_thread); }

void write_err(const std::string &text)
{
    std::lock_guard<std::recursive_mutex> lock(log_mutex);
    // Standard output is flushed first so that the two streams keep their order when they go to
    // the same place.
    fflush(stdout);
    fputs(text.c_str(), stderr);
    fflush(stderr);
}

std::string vformat(const char *format, va_list args)
{
    /* One pass for the usual short line: programs log per word checked. */
    char line[256];
    // The arguments may be read twice, and a va_list cannot be reused after vsnprintf, so the
    // first pass works on a copy.
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(line, sizeof(line), format, copy);
    va_end(copy);
    if (n <= 0)
        return std::string();
    // n leaves out the terminator, so 255 characters fit in line and 256 do not. Longer text is
    // formatted again into a string of exactly n characters, with the terminator landing on the
    // string's own.
    if ((size_t)n < sizeof(line))
        return std::string(line, (size_t)n);
    std::string out((size_t)n, '\0');
    vsnprintf(out.data(), (size_t)n + 1, format, args);
    return out;
}

void buffer_log(const std::string &text)
{
    // The caller must hold log_mutex. Each newline completes a line together with what log_partial
    // held: after "ab", the text "c\nd" stores "abc" and leaves "d" waiting.
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            log_partial.append(text, start, std::string::npos);
            break;
        }
        log_partial.append(text, start, nl - start);
        log_lines.push_back(std::move(log_partial));
        // A moved-from string has no specified content, so it is cleared before the next line is
        // gathered.
        log_partial.clear();
        if (log_lines.size() > log_capacity)
            log_lines.pop_front();
        start = nl + 1;
    }
}

// "file:line: function: <what><expression>" and the optional message.
std::string location_report(const char *file, int line, const char *func, const char *what, const char *expression,
                            const char *format, va_list args)
{
    std::string report = std::string(file ? file : "?") + ":" + std::to_string(line) + ": " + (func ? func : "?") +
                         ": " + what + (expression ? expression : "") + "\n";
    if (format) {
        report += vformat(format, args);
        // report is never empty here, as its first line ends in a newline. For the same reason an
        // empty message adds no blank line.
        if (report.back() != '\n')
            report += "\n";
    }
    return report;
}

// While listing, standard output carries the subtest names only: what
// would go there goes to standard error.
FILE *info_stream() { return list_only ? stderr : stdout; }

// Standard output, in order with standard error, and into the log buffer.
void write_out_logged(const std::string &text)
{
    std::lock_guard<std::recursive_mutex> lock(log_mutex);
    buffer_log(text);
    fflush(stderr);
    fputs(text.c_str(), info_stream());
    fflush(info_stream());
}

void run_exit_handlers(int sig)
{
    // A handler that raises a fatal signal comes back here through fatal_signal_handler. Returning
    // at once lets that signal end the process instead of starting the handlers again.
    if (exit_handlers_running)
        return;
    exit_handlers_running = true;
    while (!exit_handlers.empty()) {
        // Last installed runs first. Each handler is removed before it is called, so it runs once
        // at most, and one installed by a running handler is still picked up by the loop.
        ExitHandler h = exit_handlers.back();
        exit_handlers.pop_back();
        if (h.with_sig)
            h.with_sig(sig);
        else
            h.without_sig();
    }
    exit_handlers_running = false;
}

void exit_handlers_at_exit() { run_exit_handlers(0); }

const int fatal_signals[] = {SIGINT, SIGHUP, SIGTERM, SIGQUIT, SIGPIPE, SIGABRT,
                             SIGSEGV, SIGBUS, SIGFPE, SIGILL};

// Appends text to a fixed buffer, from a signal handler.
void append_text(char *buf, size_t cap, size_t &len, const char *text)
{
    // Keeps one byte for the terminator and silently cuts what does not fit: with cap 8, at most 7
    // characters are stored. len carries the end of the text from one call to the next.
    while (*text && len + 1 < cap)
        buf[len++] = *text++;
    buf[len] = '\0';
}

void append_number(char *buf, size_t cap, size_t &len, unsigned long n, int min_digits)
{
    char digits[24];
    int i = 0;
    // Digits come out lowest first and are reversed below. The do loop gives 0 its one digit, and
    // min_digits pads with zeros: 42 with 3 digits yields '2', '4', '0' and then "042". min_digits
    // must stay below 24, the size of both arrays.
    do {
        digits[i++] = (char)('0' + n % 10);
        n /= 10;
    } while (n || i < min_digits);
    char text[24];
    for (int k = 0; k < i; k++)
        text[k] = digits[i - 1 - k];
    text[i] = '\0';
    append_text(buf, cap, len, text);
}

// The running subtest ends with why (on standard error) and its failure
// line; its children go. Async-signal-safe calls only.
void subtest_dies(const char *why)
{
    // The children are only killed, not reaped, because the process itself is about to end.
    for (pid_t pid : children)
        kill(pid, SIGKILL);
    char buf[512];
    size_t len = 0;
    buf[0] = '\0';
    append_text(buf, sizeof(buf), len, why);
    append_text(buf, sizeof(buf), len, subtest_name.c_str());
    append_text(buf, sizeof(buf), len, "\n");
    (void)!write(2, buf, len);
    double seconds = seconds_since(subtest_start);
    // Whole milliseconds, so that the time can be printed without floating-point formatting: 1.234
    // s becomes 1234, split into "1" and "234". A negative time counts as 0.
    unsigned long ms = seconds > 0 ? (unsigned long)(seconds * 1000) : 0;
    len = 0;
    append_text(buf, sizeof(buf), len, "Subtest ");
    append_text(buf, sizeof(buf), len, subtest_name.c_str());
    append_text(buf, sizeof(buf), len, ": FAIL (");
    append_number(buf, sizeof(buf), len, ms / 1000, 1);
    append_text(buf, sizeof(buf), len, ".");
    append_number(buf, sizeof(buf), len, ms % 1000, 3);
    append_text(buf, sizeof(buf), len, "s)\n");
    (void)!write(1, buf, len);
}

void fatal_signal_handler(int sig)
{
    // A forked child inherits in_subtest, but the result line belongs to the main process, so a
    // child goes straight to its exit handlers and the signal.
    if (mode == Mode::subtests && in_subtest && !in_child_process()) {
        // Cleared before reporting, so that a second fatal signal arriving meanwhile does not
        // print another result line.
        in_subtest = false;
        char why[64];
        size_t len = 0;
        why[0] = '\0';
        append_text(why, sizeof(why), len, "Received signal ");
        append_number(why, sizeof(why), len, (unsigned long)sig, 1);
        append_text(why, sizeof(why), len, " in subtest ");
        subtest_dies(why);
    }
    run_exit_handlers(sig);
    // The signal is blocked while its handler runs, so the raise takes effect on return. With the
    // default action restored it then ends the process, and the parent sees a death by this signal
    // rather than an exit status.
    signal(sig, SIG_DFL);
    raise(sig);
}

// A crash in a subtest ends with the subtest's failure line.
const int crash_signals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};

void install_fatal_handler(int sig)
{
    struct sigaction old;
    sigaction(sig, nullptr, &old);
    // This also leaves an ignored signal ignored, and makes it harmless that the crash signals are
    // installed both at subtest init and by hook_exit_handlers.
    if (old.sa_handler != SIG_DFL)
        return; // the program chose its own disposition, or it is ours already
    struct sigaction sa = {};
    sa.sa_handler = fatal_signal_handler;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

void end_subtest(Result result);

// exit() in the middle of a subtest (not in a child of it) fails it.
void exit_inside_subtest()
{
    // Normal ends of a subtest clear in_subtest before the process exits, so finding it set here
    // means that exit() was called from the body.
    if (mode != Mode::subtests || !in_subtest || in_child_process())
        return;
    // Another thread may be in the middle of logging.
    std::unique_lock<std::recursive_mutex> lock(log_mutex, std::try_to_lock);
    // With the lock in hand the full reporting path can run. Otherwise waiting could hang the
    // exit, so subtest_dies reports without taking the lock.
    if (lock.owns_lock()) {
        write_err("exit() called in subtest " + subtest_name + "\n");
        end_subtest(Result::fail);
        fflush(stdout);
        fflush(stderr);
    } else {
        in_subtest = false;
        subtest_dies("exit() called in subtest ");
    }
    // The process is already inside exit(), which must not be entered again. _exit also replaces
    // the status passed to exit() with a failure, and since it does not flush stdio, the first
    // branch flushes beforehand.
    _exit(VARO_EXIT_FAILURE);
}

void hook_exit_handlers()
{
    // Done on the first installed handler. Until then SIGINT, SIGTERM and the other signals that
    // are not crashes keep the disposition they had.
    if (exit_handlers_hooked)
        return;
    exit_handlers_hooked = true;
    atexit(exit_handlers_at_exit);
    for (int sig : fatal_signals)
        install_fatal_handler(sig);
}

void add_exit_handler(ExitHandler h)
{
    hook_exit_handlers();
    // Installing the same function again changes nothing: it keeps its first place in the order
    // and runs once.
    for (const ExitHandler &e : exit_handlers)
        if (e.with_sig == h.with_sig && e.without_sig == h.without_sig)
            return;
    exit_handlers.push_back(h);
}

// Reaps the children of list, started by __varo_fork (only those: the
// program's own children are left to the program). Returns the first failure status (0
// when none failed); *skipped tells whether a child skipped. After the
// first failure the other children are killed. With kill_first, those
// that have already ended are judged and the others are killed unjudged.
int reap_children(std::vector<pid_t> &list, bool kill_first, bool *skipped)
{
    int failure = 0;
    *skipped = false;
    bool killed = false;
    // Polling starts at 0.1 ms and the pause doubles while nothing ends, stopping at 12.8 ms, the
    // first value not below 10 ms. Any reaped child resets it.
    long nap_ns = 100000;
    while (!list.empty()) {
        bool reaped = false;
        for (size_t i = 0; i < list.size();) {
            int status;
            pid_t pid = waitpid(list[i], &status, WNOHANG);
            if (pid == 0) {
                i++;
                continue;
            }
            // The next pid moves into slot i, so i is not advanced. Removing the entry also keeps
            // the kills below from hitting a pid that has been reaped.
            list.erase(list.begin() + (long)i);
            reaped = true;
            // A pid that can no longer be waited for is dropped without a verdict, as is a child
            // that ended after the kill_first kill.
            if (pid < 0 || killed)
                continue;
            bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
            bool skip = WIFEXITED(status) && WEXITSTATUS(status) == VARO_EXIT_SKIP;
            if (skip) {
                *skipped = true;
            } else if (!ok && failure == 0) {
                // This is the raw wait status, not the exit code: an exit with 1 gives 256 on
                // Linux. Callers only test it against 0.
                failure = status ? status : 1;
                if (WIFSIGNALED(status))
                    varo_warn("Child %d died from signal %d (%s)\n", (int)pid, WTERMSIG(status),
                              strsignal(WTERMSIG(status)));
                else
                    varo_warn("Child %d failed with exit status %d\n", (int)pid, WEXITSTATUS(status));
                // The loop goes on to reap these too. Their deaths are not reported, because
                // failure is no longer 0.
                for (pid_t other : list)
                    kill(other, SIGKILL);
            }
        }
        // The pass above has judged the children that had already ended. From here on, killed
        // makes the rest count for nothing.
        if (kill_first && !killed) {
            killed = true;
            for (pid_t pid : list)
                kill(pid, SIGKILL);
            continue;
        }
        if (reaped) {
            nap_ns = 100000;
        } else if (!list.empty()) {
            struct timespec nap = {0, nap_ns};
            nanosleep(&nap, nullptr);
            if (nap_ns < 10000000)
                nap_ns *= 2;
        }
    }
    return failure;
}

// Every child: the subtest's and those forked outside subtests.
int reap_all_children(bool kill_first, bool *skipped)
{
    bool outside_skipped;
    // Both lists are emptied even when the first holds a failure, so no forked child outlives the
    // program unreaped.
    int failure = reap_children(children, kill_first, skipped);
    int outside_failure = reap_children(outside_children, kill_first, &outside_skipped);
    *skipped = *skipped || outside_skipped;
    return failure ? failure : outside_failure;
}

void end_subtest(Result result)
{
    bool skipped;
    // A child that has already failed fails the subtest, even one that skips.
    if (reap_children(children, true, &skipped) && result == Result::skip)
        result = Result::fail;
    // thread_failed is not consulted for the verdict and is cleared at the end, so callers must
    // have turned a worker's failure into Result::fail already.
    const char *word = result == Result::pass ? "SUCCESS" : result == Result::skip ? "SKIP" : "FAIL";
    if (result == Result::pass)
        n_pass++;
    else if (result == Result::skip)
        n_skip++;
    else
        n_fail++;
    {
        // Held so that a log line from another thread cannot land between the flush and the result
        // line.
        std::lock_guard<std::recursive_mutex> lock(log_mutex);
        fflush(stderr);
        printf("Subtest %s: %s (%.3fs)\n", subtest_name.c_str(), word, seconds_since(subtest_start));
        fflush(stdout);
    }
    in_subtest = false;
    thread_failed = false;
}

[[noreturn]] void leave_with(int status)
{
    // Flushed before exit() so that the output so far comes ahead of whatever the exit handlers
    // print.
    fflush(stdout);
    fflush(stderr);
    exit(status);
}

// The verdict of a subtest program from the collected results.
int subtest_verdict()
{
    // A failure anywhere wins, and otherwise a single pass is enough: 3 passes and 2 skips
    // succeed, 0 passes and 2 skips are a skip. A program in which no subtest ran is also a skip.
    if (n_fail || fixture_failed || outside_failed)
        return VARO_EXIT_FAILURE;
    if (n_pass)
        return VARO_EXIT_SUCCESS;
    return VARO_EXIT_SKIP;
}

// cut_short: a skip or failure outside subtests ended the program before
// it reached every subtest, so whether the selection matches is not known.
[[noreturn]] void finish_subtest_program(bool cut_short = false)
{
    bool skipped;
    // Children still running are waited for, not killed, and their failure is charged to the
    // program. A child that skipped has no effect here.
    if (reap_all_children(false, &skipped))
        outside_failed = true;
    if (thread_failed)
        outside_failed = true;
    if (selection_given && !selection_matched && !cut_short) {
        std::string names;
        for (const std::string &s : selection)
            names += (names.empty() ? "" : ",") + s;
        write_err("No subtest matches the selection: " + names + "\n");
        leave_with(VARO_EXIT_INVALID);
    }
    leave_with(subtest_verdict());
}

// A failed fixture fails the program and skips the subtests after it.
void fixture_fails()
{
    // Only sets state, so the caller still decides how to leave. The program goes on to the
    // remaining subtests in order to report each as skipped.
    fixture_failed = true;
    skip_rest = true;
    write_err("Fixture failed: the following subtests are skipped\n");
}

[[noreturn]] void fail_now()
{
    // Checked first because a forked child has copies of in_subtest and the jump buffer: jumping
    // would make it run the remaining subtests alongside its parent.
    if (in_child_process())
        leave_with(VARO_EXIT_FAILURE);
    // siglongjmp into another thread's stack is undefined, so only this thread ends. The main
    // thread carries on until it next checks thread_failed.
    if (in_worker_thread()) {
        thread_failed = true;
        pthread_exit(nullptr);
    }
    if (mode != Mode::subtests)
        leave_with(VARO_EXIT_FAILURE);
    if (in_subtest) {
        // The result is recorded before the jump, since end_subtest also clears in_subtest and the
        // next subtest could not start with it set.
        end_subtest(Result::fail);
        siglongjmp(varo_subtest_jmpbuf, 1);
    }
    if (in_fixture) {
        // The jump bypasses __varo_fixture_complete, so the flag has to be cleared here.
        in_fixture = false;
        fixture_fails();
        siglongjmp(varo_subtest_jmpbuf, 1);
    }
    outside_failed = true;
    finish_subtest_program(true);
}

[[noreturn]] void skip_now()
{
    if (in_child_process())
        leave_with(VARO_EXIT_SKIP);
    if (in_worker_thread()) {
        write_err("A skip in a worker thread fails the test\n");
        thread_failed = true;
        pthread_exit(nullptr);
    }
    if (mode != Mode::subtests) {
        bool skipped;
        bool child_failed = reap_all_children(true, &skipped) != 0; // a child's failure stands
        leave_with(thread_failed || child_failed ? VARO_EXIT_FAILURE : VARO_EXIT_SKIP);
    }
    if (in_subtest) {
        end_subtest(thread_failed ? Result::fail : Result::skip); // a worker's failure stands
        siglongjmp(varo_subtest_jmpbuf, 1);
    }
    // Outside a subtest the skip covers everything that follows. Subtests that passed earlier
    // still count, so the program can end in success.
    skip_rest = true;
    if (in_fixture) {
        in_fixture = false;
        siglongjmp(varo_subtest_jmpbuf, 1);
    }
    finish_subtest_program(true);
}

bool selected(const char *name)
{
    // Without --run-subtest everything runs. If the option was given but named nothing, the loop
    // has no pattern to try and no subtest is selected.
    if (!selection_given)
        return true;
    for (const std::string &pattern : selection)
        if (fnmatch(pattern.c_str(), name, 0) == 0)
            return true;
    return false;
}

// The values start above any character code, so they cannot clash with short options. A program's
// own long options must avoid them, or the library would take them as its own.
enum {
    OPT_LIST = 0x1000,
    OPT_RUN,
    OPT_DEBUG,
    OPT_HELP,
};

const struct option library_options[] = {
    {"list-subtests", no_argument, nullptr, OPT_LIST},
    {"run-subtest", required_argument, nullptr, OPT_RUN},
    {"debug", no_argument, nullptr, OPT_DEBUG},
    {"help", no_argument, nullptr, OPT_HELP},
};

void print_usage(FILE *out, const char *help_str, bool with_subtests)
{
    fprintf(out, "Usage: %s [OPTIONS]%s\n", program_name.c_str(), with_subtests ? "" : " [ARGS]");
    // The symbol is weak: its address is null in a program that does not define it, so the address
    // is tested before the pointer is read.
    const char *description = &__varo_test_description ? __varo_test_description : nullptr;
    if (description && description[0])
        fprintf(out, "%s%s", description, description[strlen(description) - 1] == '\n' ? "" : "\n");
    fprintf(out, "Options:\n");
    if (with_subtests) {
        fprintf(out, "  --list-subtests\tList the subtests, one per line, and exit\n");
        fprintf(out, "  --run-subtest NAMES\tRun only these subtests (comma-separated; '*' and '?'\n"
                     "\t\t\tmatch any text and any character; may be repeated)\n");
    }
    fprintf(out, "  --debug\t\tShow debug-level log lines\n");
    fprintf(out, "  --help, -h\t\tShow this help and exit\n");
    if (help_str)
        fputs(help_str, out);
}

void add_selection(const char *arg)
{
    // Repeated options add to the same list. Empty items are dropped, so "a,,b" selects a and b,
    // while an empty argument sets only selection_given.
    selection_given = true;
    std::string list(arg);
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!item.empty())
            selection.push_back(item);
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
}

int parse_options(int *argc, char **argv, const char *extra_short_opts, const struct option *extra_long_opts,
                  const char *help_str, varo_opt_handler_t handler, void *handler_data, bool with_subtests)
{
    if (argv && argv[0]) {
        const char *slash = strrchr(argv[0], '/');
        program_name = slash ? slash + 1 : argv[0];
    }
    // Taken again here, so that a program which forked before parsing its options is treated as
    // the main process and not as a child.
    main_pid = getpid();
    main_thread = pthread_self();
    // Line-buffered, so that a crash loses no finished line of the log.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    std::vector<struct option> longs;
    size_t n_extra = 0;
    // The program's options come first, so an index below n_extra is also the position in the
    // program's own table.
    if (extra_long_opts)
        for (const struct option *o = extra_long_opts; o->name; o++) {
            longs.push_back(*o);
            n_extra++;
        }
    for (const struct option &o : library_options)
        longs.push_back(o);
    // getopt_long finds the end of the table by an all-zero entry.
    longs.push_back({nullptr, 0, nullptr, 0});

    std::string shorts = extra_short_opts ? extra_short_opts : "";
    if (shorts.find('h') == std::string::npos)
        shorts += "h";

    bool want_help = false;
    optind = 1;
    opterr = 1;
    for (;;) {
        int index = -1;
        int c = getopt_long(*argc, argv, shorts.c_str(), longs.data(), &index);
        if (c == -1)
            break;
        switch (c) {
        case OPT_LIST:
            list_only = true;
            break;
        case OPT_RUN:
            add_selection(optarg);
            break;
        case OPT_DEBUG:
            show_debug = true;
            break;
        case OPT_HELP:
            want_help = true;
            break;
        case '?':
            fprintf(stderr, "Try '%s --help' for more information.\n", program_name.c_str());
            exit(VARO_EXIT_USAGE);
        default:
            // -h means help only if the program has not claimed it; otherwise it goes to the
            // handler like its other short options.
            if (c == 'h' && (!extra_short_opts || !strchr(extra_short_opts, 'h'))) {
                want_help = true;
                break;
            }
            if (handler) {
                // The handler gets the position in its own long option table, or -1 for a short
                // option. A nonzero return is treated as a usage error; with no handler the option
                // has no effect.
                int opt_index = index >= 0 && (size_t)index < n_extra ? index : -1;
                if (handler(c, opt_index, handler_data) != 0) {
                    print_usage(stderr, help_str, with_subtests);
                    exit(VARO_EXIT_USAGE);
                }
            }
            break;
        }
    }
    // Acted on after the whole line is parsed, so a bad option after --help still ends in a usage
    // error.
    if (want_help) {
        print_usage(stdout, help_str, with_subtests);
        exit(VARO_EXIT_SUCCESS);
    }

    // Keep the program name and the operands.
    int out = 1;
    // Operands are moved down over the parsed options: "prog --debug x" leaves argv as "prog",
    // "x", null and argc as 2. The write position never passes the read position, so nothing is
    // overwritten before it is copied.
    for (int i = optind; i < *argc; i++)
        argv[out++] = argv[i];
    argv[out] = nullptr;
    *argc = out;
    optind = 1;
    return 0;
}

} // namespace

extern "C" {

int varo_subtest_init_parse_opts(int *argc, char **argv, const char *extra_short_opts,
                                 const struct option *extra_long_opts, const char *help_str,
                                 varo_opt_handler_t extra_opt_handler, void *handler_data)
{
    mode = Mode::subtests;
    atexit(exit_inside_subtest); // first registered: runs after the others
    // Only crashes are caught from the start. An interrupt or termination signal gets the handler
    // when the first exit handler is installed.
    for (int sig : crash_signals)
        install_fatal_handler(sig);
    return parse_options(argc, argv, extra_short_opts, extra_long_opts, help_str, extra_opt_handler,
                         handler_data, true);
}

int varo_simple_init_parse_opts(int *argc, char **argv, const char *extra_short_opts,
                                const struct option *extra_long_opts, const char *help_str,
                                varo_opt_handler_t extra_opt_handler, void *handler_data)
{
    mode = Mode::simple;
    int ret = parse_options(argc, argv, extra_short_opts, extra_long_opts, help_str, extra_opt_handler,
                            handler_data, false);
    if (list_only)
        leave_with(VARO_EXIT_SUCCESS); // a single test has no subtests to list
    if (selection_given) {
        write_err("This test has no subtests; --run-subtest cannot select any\n");
        leave_with(VARO_EXIT_INVALID);
    }
    return ret;
}

void varo_exit(void)
{
    // Listing ends here without looking at the selection, so a pattern that matches nothing is no
    // error in this mode.
    if (list_only)
        leave_with(VARO_EXIT_SUCCESS);
    if (mode == Mode::subtests)
        finish_subtest_program();
    // Children still running are waited for. A failure outranks a skip, and a child's skip becomes
    // the program's status only in simple mode.
    bool skipped;
    int child_failure = reap_all_children(false, &skipped);
    if (thread_failed || child_failure)
        leave_with(VARO_EXIT_FAILURE);
    if (mode == Mode::simple && skipped)
        leave_with(VARO_EXIT_SKIP);
    leave_with(VARO_EXIT_SUCCESS);
}

bool __varo_fixture(void)
{
    if (fixture_just_done) {
        fixture_just_done = false;
        return false;
    }
    // No fixture body runs while listing, so the names can be had without the setup the subtests
    // need.
    if (list_only || skip_rest)
        return false;
    if (in_subtest)
        __varo_fail_assert(nullptr, __FILE__, __LINE__, __func__, "!in_subtest",
                           "a fixture cannot be nested in a subtest\n");
    in_fixture = true;
    return true;
}

void __varo_fixture_complete(void)
{
    in_fixture = false;
    fixture_just_done = true;
    // A worker thread of the fixture failed: the fixture failed.
    if (mode == Mode::subtests && thread_failed.exchange(false))
        fixture_fails();
}

bool __varo_run_subtest(const char *name)
{
    if (subtest_just_done) {
        subtest_just_done = false;
        return false;
    }
    if (in_subtest)
        __varo_fail_assert(nullptr, __FILE__, __LINE__, __func__, "!in_subtest",
                           "subtest \"%s\" is nested in subtest \"%s\"\n", name, subtest_name.c_str());
    if (mode != Mode::subtests)
        __varo_fail_assert(nullptr, __FILE__, __LINE__, __func__, "mode == subtests",
                           "subtest \"%s\" outside varo_subtest_init_parse_opts\n", name);
    // Runners pass names back through --run-subtest: no separators, no wildcards.
    bool valid = name[0] != '\0';
    // The cast matters because isalnum is undefined for negative values, which a plain char may
    // hold.
    for (const char *p = name; *p; p++)
        valid = valid && (isalnum((unsigned char)*p) || *p == '-' || *p == '_');
    if (!valid)
        __varo_fail_assert(nullptr, __FILE__, __LINE__, __func__, "valid_name",
                           "invalid subtest name \"%s\": use letters, digits, '-' and '_'\n", name);
    // Comes after the name checks, so listing also fails on an invalid name, and before the
    // selection, so listing ignores --run-subtest.
    if (list_only) {
        printf("%s\n", name);
        return false;
    }
    if (!selected(name))
        return false;
    // Set before the skip_rest test: a selected subtest that is only reported as skipped still
    // counts as a match.
    selection_matched = true;
    subtest_name = name;
    if (skip_rest) {
        n_skip++;
        printf("Subtest %s: SKIP\n", name);
        fflush(stdout);
        return false;
    }
    printf("Starting subtest: %s\n", name);
    fflush(stdout);
    clock_gettime(CLOCK_MONOTONIC, &subtest_start);
    // A worker's failure outside any subtest fails the program, not this subtest.
    if (thread_failed.exchange(false))
        outside_failed = true;
    in_subtest = true;
    return true;
}

void varo_success(void)
{
    if (!in_subtest)
        return;
    bool skipped = false;
    // Waits for the subtest's children before the verdict. end_subtest then finds the list empty
    // and its kill has nothing to hit.
    int child_failure = reap_children(children, false, &skipped);
    if (child_failure || thread_failed)
        end_subtest(Result::fail);
    else
        end_subtest(skipped ? Result::skip : Result::pass);
    // Reached only when the body ran to its end; a failure or skip inside the body jumps away
    // without setting it.
    subtest_just_done = true;
}

bool varo_can_fail(void) { return in_subtest || in_fixture || mode == Mode::simple; }

bool varo_only_list_subtests(void) { return list_only; }

// The pointer refers to subtest_name's own storage, so a caller that needs the name beyond this
// subtest must copy it.
const char *varo_subtest_name(void) { return in_subtest ? subtest_name.c_str() : nullptr; }

void __varo_fail_assert(const char *domain, const char *file, int line, const char *func,
                        const char *expression, const char *format, ...)
{
    // The report is gone before the jump out (which skips destructors).
    {
        // Saved before formatting, which may itself change errno. It is reported whenever it is
        // nonzero, so it can stem from a call well before the failed check.
        int saved_errno = errno;
        va_list args;
        va_start(args, format);
        std::string report = location_report(file, line, func, "Assertion failed: ", expression, format, args);
        va_end(args);
        if (saved_errno)
            report += "Last errno: " + std::to_string(saved_errno) + ", " + strerror(saved_errno) + "\n";
        {
            std::lock_guard<std::recursive_mutex> lock(log_mutex);
            buffer_log(report);
        }
        write_err(report);
    }
    fail_now();
}

void __varo_skip_check(const char *file, int line, const char *func, const char *check, const char *format, ...)
{
    {
        va_list args;
        va_start(args, format);
        std::string report = location_report(file, line, func, "Test requirement not met: ", check, format, args);
        va_end(args);
        write_out_logged(report);
    }
    skip_now();
}

void varo_skip(const char *format, ...)
{
    {
        std::string text = "Skipping: ";
        va_list args;
        va_start(args, format);
        text += vformat(format, args);
        va_end(args);
        if (text.back() != '\n')
            text += "\n";
        write_out_logged(text);
    }
    skip_now();
}

void varo_fail(int exitcode)
{
    (void)exitcode; // one failure status for every failure
    fail_now();
}

void varo_vlog(const char *domain, int level, const char *format, va_list args)
{
    std::string text = vformat(format, args);
    std::lock_guard<std::recursive_mutex> lock(log_mutex);
    // Stored before the level is tested, so varo_log_buffer_inspect also sees debug lines that
    // were not shown. The domain prefix is printed but not stored.
    buffer_log(text);
    if (level <= VARO_LOG_DEBUG && !show_debug)
        return;
    if (level >= VARO_LOG_WARN) {
        fflush(stdout);
        if (domain)
            fprintf(stderr, "%s: ", domain);
        fputs(text.c_str(), stderr);
        fflush(stderr);
    } else {
        FILE *out = info_stream();
        if (domain)
            fprintf(out, "%s: ", domain);
        fputs(text.c_str(), out);
        // Info lines on standard output rely on its line buffering, which spares a flush for each
        // one.
        if (level <= VARO_LOG_DEBUG || out == stderr)
            fflush(out);
    }
}

void varo_log(const char *domain, int level, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    varo_vlog(domain, level, format, args);
    va_end(args);
}

void varo_log_buffer_inspect(bool (*check)(const char *line, void *data), void *data)
{
    std::lock_guard<std::recursive_mutex> lock(log_mutex);
    // Goes from the oldest line to the newest and then the unfinished one, until check returns
    // true. check runs with the lock held and must not log: adding to the deque would invalidate
    // this iteration.
    for (const std::string &line : log_lines)
        if (check(line.c_str(), data))
            return;
    if (!log_partial.empty())
        check(log_partial.c_str(), data);
}

int varo_system(const char *command)
{
    fflush(stdout);
    fflush(stderr);
    std::string cmd = std::string(command) + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return -1;
    char *line = nullptr;
    size_t cap = 0;
    // Output arrives with its newlines and is passed as an argument to "%s", so a percent sign in
    // it is not taken as a conversion.
    while (getline(&line, &cap, p) > 0)
        varo_log(nullptr, VARO_LOG_INFO, "%s", line);
    free(line);
    int status = pclose(p);
    if (status == -1)
        return -1;
    // Follows the shell's convention: the exit status, or 128 plus the signal number, so a command
    // killed by SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int varo_system_quiet(const char *command)
{
    fflush(stdout);
    fflush(stderr);
    // The parentheses make the redirection cover the whole command, also when it is a list such as
    // "a; b".
    std::string cmd = std::string("( ") + command + " ) >/dev/null 2>&1";
    int status = system(cmd.c_str());
    if (status == -1)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Forks with the streams flushed; in the child the library starts afresh
// (no children of its own, no inherited exit handlers). Returns the pid, 0
// in the child.
static pid_t fork_child(const char *func)
{
    // Text still buffered at the fork would exist in both processes and could be printed twice.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0)
        __varo_fail_assert(nullptr, __FILE__, __LINE__, func, "pid >= 0", "fork failed\n");
    if (pid == 0) {
        child_process = true;
        // The forking thread is the only one in the child and may have been a worker, so it
        // becomes the main thread there.
        main_thread = pthread_self();
        // These are siblings of the new process, which it cannot wait for and must not kill.
        children.clear();
        outside_children.clear();
        // Cleanup belongs to the parent. The atexit and signal hooks are inherited, so handlers
        // the child installs itself still run.
        exit_handlers.clear();
    }
    return pid;
}

bool __varo_fork(void)
{
    pid_t pid = fork_child(__func__);
    if (pid == 0)
        return true;
    (in_subtest ? children : outside_children).push_back(pid);
    return false;
}

void varo_waitchildren(void)
{
    // In a subtest its own children; elsewhere those forked outside subtests.
    bool skipped;
    int failure = reap_children(in_subtest ? children : outside_children, false, &skipped);
    if (failure)
        __varo_fail_assert(nullptr, __FILE__, __LINE__, __func__, "children succeeded",
                           "a child process failed\n");
    // Reached only without a failure, so one failed child outweighs any number that skipped.
    if (skipped)
        varo_skip("a child process skipped\n");
}

bool __varo_fork_helper(struct varo_helper_process *proc)
{
    pid_t pid = fork_child(__func__);
    if (pid == 0)
        return true;
    // The pid goes into neither child list: a helper's end is not judged, and it outlives the
    // subtest unless the caller stops or waits for it.
    proc->pid = pid;
    proc->running = true;
    return false;
}

int varo_wait_helper(struct varo_helper_process *proc)
{
    if (!proc->running)
        return -1;
    int status = 0;
    // A signal may interrupt the wait, as those of the signal helper do, so it is repeated until
    // the helper has really ended.
    while (waitpid(proc->pid, &status, 0) < 0 && errno == EINTR) {
    }
    proc->running = false;
    return status;
}

void varo_stop_helper(struct varo_helper_process *proc)
{
    // Makes a second stop harmless and keeps the kill from reaching a pid that has already been
    // reaped.
    if (!proc->running)
        return;
    kill(proc->pid, proc->use_sigkill ? SIGKILL : SIGTERM);
    varo_wait_helper(proc);
}

namespace {

struct varo_helper_process signal_helper;
uint64_t signals_sent_to_us;

void signal_helper_handler(int) { __atomic_add_fetch(&signals_sent_to_us, 1, __ATOMIC_RELAXED); }

} // namespace

void varo_fork_signal_helper(void)
{
    struct sigaction sa;
    // With no flags set there is no SA_RESTART, so a blocking system call that the signal
    // interrupts can return EINTR. The handler is needed for that: by default SIGCONT does not
    // interrupt a running process.
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = signal_helper_handler;
    sigaction(SIGCONT, &sa, nullptr);
    signal_helper.use_sigkill = true;
    pid_t parent = getpid();
    varo_fork_helper(&signal_helper) {
        for (;;) {
            // At most about 4000 signals a second. The loop ends when kill fails, as it does once
            // the parent no longer exists.
            usleep(250);
            if (kill(parent, SIGCONT) != 0)
                break;
        }
    }
}

void varo_stop_signal_helper(void)
{
    // The helper is killed and reaped first, so it sends nothing more when the count is read. The
    // count is not reset, so it adds up over several helpers.
    varo_stop_helper(&signal_helper);
    signal(SIGCONT, SIG_DFL);
    varo_debug("signal helper: %llu signals\n", (unsigned long long)signals_sent_to_us);
}

void varo_install_exit_handler(varo_exit_handler_t fn) { add_exit_handler({fn, nullptr}); }

void varo_drop_root(void)
{
    if (getuid() != 0)
        return;
    // The order matters: groups and gid can only be changed while the process is still root.
    // setuid called by root also sets the saved id, so the process cannot switch back.
    varo_assert(setgroups(0, nullptr) == 0);
    varo_assert(setgid(2) == 0);
    varo_assert(setuid(2) == 0);
    varo_assert(getgid() == 2);
    varo_assert(getuid() == 2);
}

uint64_t varo_nsec_elapsed(struct timespec *start)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // A zeroed timespec means not started: the first call records the time and returns 0, later
    // ones measure from it. From 1.9 s to 2.1 s the sum is 1000000000 - 800000000 = 200000000.
    if (start->tv_sec == 0 && start->tv_nsec == 0) {
        *start = now;
        return 0;
    }
    return (uint64_t)((now.tv_sec - start->tv_sec) * 1000000000LL + (now.tv_nsec - start->tv_nsec));
}

} // extern "C"

// The C++ overload for handlers that do not take the signal number. It has to stay outside extern
// "C", where two functions of one name cannot be overloaded.
void varo_install_exit_handler(void (*fn)(void)) { add_exit_handler({nullptr, fn}); }
