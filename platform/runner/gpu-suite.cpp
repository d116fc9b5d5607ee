// gpu-suite: runs the GPU test programs of the suite manifest, one subtest
// per run, on the device model (drm-model run) or on the real machine,
// prints a summary per program and writes a JUnit-style XML report.
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Verdict of one run or subtest. judge and judge_subtest choose it, count tallies it, and a single
// fail in the totals makes main return 1; skips never do.
enum class Outcome { pass, skip, fail };

// One line of the manifest, as read_manifest parses it. The name is what PROGRAM patterns, shard
// units and fault matrix lines are matched against; the path is what gets executed.
struct Program {
    std::string name;
    // Passed to execv as it stands, so there is no search of PATH and a relative path counts from
    // the working directory.
    std::string path;
    // A third field makes the program one run with these arguments, never
    // listed (a benchmark in its short form).
    bool fixed_args = false;
    // Placed by launch_args before the arguments of the single run. Stays empty unless the
    // manifest line has a third field.
    std::vector<std::string> args;
};

// One testcase of the report. A program that could not be started or listed gets one too, named
// "(program)" or "(listing)", so that it counts as a failure instead of vanishing from the totals.
struct Result {
    std::string name;
    Outcome outcome;
    // Empty for a pass. The console shows it for failures only, while the XML report carries it
    // for skips as well.
    std::string reason; // why it failed or skipped
    std::string output;
    double seconds;
};

// A copy of the program goes with its results, because the summary and the report need the name
// even when no result was recorded.
struct ProgramResults {
    Program program;
    std::vector<Result> results;
};

// What run_command brings back. When the pipe, the temporary file or the fork fails, status stays
// -1 and output holds the error text, so callers can judge it like any failed run. A failed execv
// is different: the child exits with 127.
struct RunOutput {
    int status = -1; // exit status, 128 + signal, or -1 when it could not start
    bool timed_out = false;
    std::string output;
    std::string errors; // standard error, when kept apart from the output
    double seconds = 0;
};

const char *usage_text =
    "Usage: gpu-suite [OPTIONS] [PROGRAM...]\n"
    "Runs the GPU test programs of the suite, one subtest per run, on the device\n"
    "model (or on this machine with --real-machine), prints a summary per program\n"
    "and writes a JUnit-style report. PROGRAM names (wildcards allowed) select\n"
    "programs of the manifest; without them all run.\n"
    "Options:\n"
    "  --build-dir DIR     Build tree: manifest DIR/gpu-suite.manifest, model\n"
    "                      DIR/platform/drm_model/drm-model\n"
    "  --manifest FILE     The list of programs (\"name<TAB>path[<TAB>arguments]\" lines)\n"
    "  --junit FILE        Write the JUnit-style XML report to FILE\n"
    "  --machine NAME      Model machine description (drm-model machines lists them)\n"
    "  --fault NAME        Run with a model fault (repeatable)\n"
    "  --model PATH        The drm-model launcher to use\n"
    "  --real-machine      Run on this machine's devices, without the model\n"
    "  --timeout SECONDS   Time limit of one run (default 120)\n"
    "  --jobs N, -j N      Run up to N programs at a time (default 1)\n"
    "  --list              List the selected programs and their subtests, run nothing\n"
    "  --quiet             Do not show the output of failed runs\n"
    "  --shard K/N         Run only the K-th of N slices of the selected subtests\n"
    "  --fault-matrix      For each model fault, run the programs that must catch it\n"
    "                      under it: \"FAULT PROGRAM caught|missed\" lines\n"
    "  --compare OLD NEW   Show what changed between two JUnit reports\n"
    "  --help              Show this help\n"
    "Exit status: 0 when no subtest failed, 1 when one did (with --fault-matrix: a pair\n"
    "was missed; with --compare: a subtest newly fails), 2 on a usage or setup error.\n";

// The settings below are written by main while it reads the options and only read afterwards, so
// the worker threads use them without a lock.
std::string manifest_path;
std::string junit_path;
std::string machine;
std::vector<std::string> faults;
std::string model_path;
bool real_machine;
// Limit for each single run, listings included, not for the whole program or suite.
int timeout_seconds = 120;
bool list_only;
bool quiet;
// At most max_jobs, which main enforces: the worker number indexes running_groups, so a larger
// value would write past its end.
int jobs = 1;
constexpr int max_jobs = 64;
// Zero marks a worker without a run. The type is one that a signal handler may read while a worker
// changes it.
volatile sig_atomic_t running_groups[max_jobs]; // process group of each worker's run

// Interrupted: the runs in progress go with the runner.
void stop_signal(int sig)
{
    // Each run has its own process group, so a Ctrl-C at the terminal does not reach it and the
    // handler has to kill it. The test for values above 0 matters: kill with 0 would hit the
    // runner's own group.
    for (int i = 0; i < max_jobs; i++)
        if (running_groups[i] > 0)
            kill(-running_groups[i], SIGKILL);
    // With the default action back in place, the raised signal ends the runner itself, and its
    // parent sees a death by signal instead of an ordinary exit status.
    signal(sig, SIG_DFL);
    raise(sig);
}

// Held while a block or line is written, so that output of two workers cannot interleave.
std::mutex print_mutex;

// What one program prints: at once with one job, as a block when the
// program is done with several (so that blocks do not mix).
struct Printer {
    // Text collected while several jobs run. With one job it stays empty, and done() then writes
    // nothing.
    std::string block;
    void line(const char *format, ...) __attribute__((format(printf, 2, 3)))
    {
        // One call yields at most 4095 bytes; vsnprintf drops the rest. The attribute above
        // numbers its arguments from 2 because the hidden object pointer is argument 1.
        char buf[4096];
        va_list args;
        va_start(args, format);
        vsnprintf(buf, sizeof(buf), format, args);
        va_end(args);
        if (jobs == 1) {
            std::lock_guard<std::mutex> lock(print_mutex);
            fputs(buf, stdout);
            fflush(stdout);
        } else {
            block += buf;
        }
    }
    // Must be called on every way out of a function that prints through a Printer, early returns
    // included: with several jobs the collected block is otherwise lost.
    void done()
    {
        std::lock_guard<std::mutex> lock(print_mutex);
        fputs(block.c_str(), stdout);
        fflush(stdout);
        block.clear();
    }
};

// Uses the monotonic clock, so setting the system time during a run neither triggers nor delays a
// timeout. Only differences between two values mean anything.
double now_seconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

// A directory can pass the X_OK test as well, hence the check for a regular file. stat follows
// symbolic links, so a link to a program is accepted.
bool is_executable(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Ends with status 2, which keeps usage and setup errors apart from status 1, a failed subtest, a
// missed pair or a new failure.
[[noreturn]] void die(const std::string &message)
{
    fprintf(stderr, "gpu-suite: %s\n", message.c_str());
    exit(2);
}

// Turns each manifest line into a Program, in file order, which later fixes the order of the
// results and of the shard slices. Blank lines and lines starting with # are passed over; a
// malformed line stops the runner, so a broken manifest cannot silently shrink the suite.
std::vector<Program> read_manifest(const std::string &path)
{
    // The "e" flag closes the descriptor on exec, so no test program inherits it.
    FILE *f = fopen(path.c_str(), "re");
    if (!f)
        die("cannot read the manifest " + path + ": " + strerror(errno));
    std::vector<Program> programs;
    char *line = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&line, &cap, f)) > 0) {
        std::string text(line, (size_t)n);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        if (text.empty() || text[0] == '#')
            continue;
        size_t tab = text.find('\t');
        // Name and path are both required: a line with no tab, one starting with a tab, or one
        // whose only tab is its last character is refused.
        if (tab == std::string::npos || tab == 0 || tab + 1 == text.size())
            die("malformed manifest line in " + path + ": " + text);
        // At this point path holds everything after the first tab. For
        // "bench<TAB>/opt/bench<TAB>-n 1" it is "/opt/bench<TAB>-n 1", and the block below cuts it
        // down to "/opt/bench" with the arguments "-n" and "1".
        Program p{text.substr(0, tab), text.substr(tab + 1)};
        size_t tab2 = p.path.find('\t');
        if (tab2 != std::string::npos) {
            std::string args = p.path.substr(tab2 + 1);
            p.path.erase(tab2);
            // Set by the second tab alone, so a line that ends right after that tab is still one
            // unlisted run, without arguments.
            p.fixed_args = true;
            for (size_t at = 0; at < args.size();) {
                size_t sp = args.find(' ', at);
                if (sp == std::string::npos)
                    sp = args.size();
                // Two spaces in a row give an empty piece, which is dropped. There is no quoting:
                // an argument cannot contain a space.
                if (sp > at)
                    p.args.push_back(args.substr(at, sp - at));
                at = sp + 1;
            }
        }
        // Catches "name<TAB><TAB>arguments", which passes the first check but leaves nothing
        // before the second tab.
        if (p.path.empty())
            die("malformed manifest line in " + path + ": " + text);
        programs.push_back(p);
    }
    free(line);
    fclose(f);
    return programs;
}

// Runs argv with standard output and error into one buffer (standard error
// into r.errors instead with errors_apart), in its own process group,
// killed when it runs past the time limit.
RunOutput run_command(const std::vector<std::string> &args, int slot, bool errors_apart = false)
{
    RunOutput r;
    int pipefd[2];
    // Close-on-exec keeps these descriptors out of programs started by other workers; a stray copy
    // of the write end would hold back the end of file. The dup2 copies made in the child do not
    // inherit the flag, so the program still gets its output.
    if (pipe2(pipefd, O_CLOEXEC) != 0) {
        r.output = std::string("pipe: ") + strerror(errno) + "\n";
        return r;
    }
    // A file instead of a second pipe: the loop below has only one pipe to drain, and a program
    // that writes much to standard error cannot block on it.
    FILE *errors = errors_apart ? tmpfile() : nullptr;
    if (errors_apart && !errors) {
        close(pipefd[0]);
        close(pipefd[1]);
        r.output = std::string("temporary file: ") + strerror(errno) + "\n";
        return r;
    }
    if (errors)
        fcntl(fileno(errors), F_SETFD, FD_CLOEXEC); // other workers' runs must not hold it
    fflush(stdout);
    fflush(stderr);
    double start = now_seconds();
    pid_t pid = fork();
    if (pid < 0) {
        close(pipefd[0]);
        close(pipefd[1]);
        if (errors)
            fclose(errors);
        r.output = std::string("fork: ") + strerror(errno) + "\n";
        return r;
    }
    if (pid == 0) {
        // Done here and again in the parent, because either process may run first. Whichever call
        // wins, the group exists before the parent signals it and before the program starts
        // children of its own.
        setpgid(0, 0);
        dup2(pipefd[1], 1);
        dup2(errors ? fileno(errors) : pipefd[1], 2);
        // With standard input on /dev/null, a program that reads from it sees end of file instead
        // of waiting on the terminal.
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0)
            dup2(null, 0);
        std::vector<char *> argv;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only when execv failed. The message goes into the captured output and _exit
        // leaves without flushing the stdio buffers copied from the runner, which could print
        // their text twice.
        const char *msg = "cannot run the program: ";
        const char *err = strerror(errno);
        (void)!write(2, msg, strlen(msg));
        (void)!write(2, err, strlen(err));
        (void)!write(2, "\n", 1);
        _exit(127);
    }
    setpgid(pid, pid);
    running_groups[slot] = pid;
    // The runner has to give up its own write end, or read would never report end of file.
    close(pipefd[1]);

    // Keeps a program that prints without end from filling the runner's memory. Whole chunks are
    // appended, so the kept text may exceed 1 MiB by less than one 8 KiB buffer.
    const size_t output_cap = 1 << 20;
    // Counted from before the fork. Once SIGTERM is sent the same variable holds the end of the
    // grace period: with the default limit of 120 s, SIGTERM comes at 120 s and SIGKILL about 5 s
    // later.
    double deadline = start + timeout_seconds;
    bool term_sent = false;
    bool exited = false;
    int status = 0;
    int eof_waits = 0;
    // Non-blocking, so the inner read loop returns when the pipe is empty and the loop gets to
    // check for the exit and the deadline.
    fcntl(pipefd[0], F_SETFL, O_NONBLOCK);
    for (;;) {
        char buf[8192];
        ssize_t n;
        // Reading goes on past the cap and the data is thrown away: if it stopped, the program
        // would block on a full pipe and be taken for a hang.
        while ((n = read(pipefd[0], buf, sizeof(buf))) > 0)
            if (r.output.size() < output_cap)
                r.output.append(buf, (size_t)n);
        // read gives 0 once no process holds the write end, and -1 when the pipe is merely empty.
        bool eof = n == 0;
        // Asked only until the child is reaped; after that the status is final and the process
        // number no longer names the child.
        if (!exited && waitpid(pid, &status, WNOHANG) == pid)
            exited = true;
        // Done when the program ended and its output is drained (helpers it
        // left holding the pipe are not waited for).
        if (exited && (eof || n < 0))
            break;
        double left = deadline - now_seconds();
        // First time round the whole group gets SIGTERM and the loop continues, so output written
        // while it shuts down is still collected. The second time it is killed outright, and the
        // wait after the loop reaps it.
        if (left <= 0) {
            if (!term_sent) {
                r.timed_out = true;
                kill(-pid, SIGTERM);
                term_sent = true;
                deadline = now_seconds() + 5; // then SIGKILL
                continue;
            }
            kill(-pid, SIGKILL);
            break;
        }
        struct pollfd pfd = {pipefd[0], POLLIN, 0};
        // The added millisecond avoids a wait of 0: with 0.0004 s left, the product truncates to 0
        // and the loop would spin. The cap of 100 ms bounds how late an exit is noticed when a
        // helper still holds the pipe open.
        int wait_ms = (int)(left * 1000) + 1;
        if (wait_ms > 100)
            wait_ms = 100;
        // A closed pipe makes poll return at once, so after end of file the loop sleeps instead:
        // 49 waits of 1 ms, then 20 ms each.
        if (!eof)
            poll(&pfd, 1, wait_ms);
        else
            usleep(++eof_waits < 50 ? 1000 : 20000); // output closed: the exit is near
    }
    close(pipefd[0]);
    // Only after SIGKILL is the child still unreaped here, so this wait blocks briefly. It is
    // repeated when a signal interrupts it.
    if (!exited)
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    // Anything the program left behind in its group goes too.
    kill(-pid, SIGKILL);
    // Cleared once the run is over, so that stop_signal does not signal a process group number
    // that may since belong to something else.
    running_groups[slot] = 0;
    r.seconds = now_seconds() - start;
    // Follows the shell's convention: a program killed by signal 11 gives 139. describe_status
    // turns that back into the signal.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r.output.size() >= output_cap)
        r.output += "\n[output cut at 1 MiB]\n";
    if (errors) {
        // The child wrote through a duplicate of this descriptor and so moved the shared file
        // position; without going back to the start there would be nothing to read.
        rewind(errors);
        char buf[8192];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), errors)) > 0 && r.errors.size() < output_cap)
            r.errors.append(buf, n);
        fclose(errors);
    }
    return r;
}

// Builds the command line for run_command. On the model it reads: launcher, "run", options, "--",
// program path, the manifest's arguments, then program_args; on the real machine it starts at the
// program path. The default arguments are evaluated at each call, so they give the faults and
// machine from the options, while check_pair passes its own.
std::vector<std::string> launch_args(const Program &p, const std::vector<std::string> &program_args,
                                     const std::vector<std::string> &run_faults = faults,
                                     const std::string &run_machine = machine)
{
    std::vector<std::string> args;
    if (!real_machine) {
        args = {model_path, "run"};
        if (!run_machine.empty()) {
            args.push_back("--machine");
            args.push_back(run_machine);
        }
        for (const std::string &f : run_faults) {
            args.push_back("--fault");
            args.push_back(f);
        }
        // Ends the launcher's options, so an argument such as --run-subtest goes to the program.
        args.push_back("--");
    }
    args.push_back(p.path);
    for (const std::string &a : p.args)
        args.push_back(a);
    for (const std::string &a : program_args)
        args.push_back(a);
    return args;
}

std::string describe_status(const RunOutput &r)
{
    // Tested first, since a run stopped for its time also has a status, usually that of the signal
    // that ended it.
    if (r.timed_out)
        return "timed out after " + std::to_string(timeout_seconds) + " s";
    // Covers signals 1 to 64, that is 129 to 192. A status of 137 reads as signal 9 whether the
    // child was killed or exited with that number itself.
    if (r.status > 128 && r.status < 128 + 65)
        return "killed by signal " + std::to_string(r.status - 128) + " (" + strsignal(r.status - 128) + ")";
    return "exit status " + std::to_string(r.status);
}

// Verdict from the exit status alone, enough for a program that is a single test. 0 passes, 77
// skips, and the rest fails, including -1 for a run that could not start.
Result judge(const std::string &name, const RunOutput &r)
{
    Result res{name, Outcome::fail, "", r.output, r.seconds};
    // Comes before the status: a program may catch SIGTERM and exit with 0, and must still not
    // pass.
    if (r.timed_out) {
        res.reason = describe_status(r);
    } else if (r.status == 0) {
        res.outcome = Outcome::pass;
    } else if (r.status == 77) {
        res.outcome = Outcome::skip;
        res.reason = "skipped";
    } else {
        res.reason = describe_status(r);
    }
    return res;
}

// The word of the result line "Subtest NAME: WORD ..." the run printed
// last for the subtest, or "" when it printed none.
std::string result_word(const std::string &name, const std::string &output)
{
    const std::string prefix = "Subtest " + name + ": ";
    std::string word;
    size_t start = 0;
    while (start < output.size()) {
        size_t nl = output.find('\n', start);
        size_t end = nl == std::string::npos ? output.size() : nl;
        if (output.compare(start, prefix.size(), prefix) == 0) {
            size_t w = start + prefix.size();
            size_t stop = output.find(' ', w);
            // The word ends at the first space or at the end of the line. "Subtest a: SUCCESS
            // (0.01s)" gives "SUCCESS", and a space found on a later line is ignored.
            word = output.substr(w, (stop == std::string::npos || stop > end ? end : stop) - w);
        }
        if (nl == std::string::npos)
            break;
        start = nl + 1;
    }
    return word;
}

// A subtest's verdict is its result line, checked against the exit status:
// a run that ended without one (exit() in the middle of the subtest, a
// program that never reached it) passed nothing.
Result judge_subtest(const std::string &name, const RunOutput &r)
{
    // Bad exit statuses and timeouts are settled here, so below only 0 and 77 remain, and the
    // output is consulted just for those.
    Result res = judge(name, r);
    if (res.outcome == Outcome::fail)
        return res;
    std::string word = result_word(name, r.output);
    // Both signs must agree. SUCCESS with exit status 77 falls through to a failure with the
    // reason "result SUCCESS, exit status 77".
    if (word == "SUCCESS" && r.status == 0)
        return res;
    // SKIP counts with either remaining status. Without a result line, only 77 makes a skip; exit
    // status 0 alone becomes a failure.
    if (word == "SKIP" || (word.empty() && r.status == 77)) {
        res.outcome = Outcome::skip;
        res.reason = "skipped";
        return res;
    }
    res.outcome = Outcome::fail;
    if (word.empty())
        res.reason = "no result line for the subtest, " + describe_status(r);
    else
        res.reason = "result " + word + ", " + describe_status(r);
    return res;
}

// Failures are in capitals to stand out on the console. outcome_name has the lower-case form for
// comparisons.
const char *outcome_word(Outcome o) { return o == Outcome::pass ? "pass" : o == Outcome::skip ? "skip" : "FAIL"; }

void show_output(Printer &out, const std::string &output)
{
    // The last lines of a failed run, indented.
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < output.size()) {
        size_t nl = output.find('\n', start);
        lines.push_back(output.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        if (nl == std::string::npos)
            break;
        start = nl + 1;
    }
    // Keeps the last 40 lines: of 100 lines, the first shown is the one at index 60. The report
    // still receives the captured output in full.
    size_t first = lines.size() > 40 ? lines.size() - 40 : 0;
    for (size_t i = first; i < lines.size(); i++)
        out.line("      | %s\n", lines[i].c_str());
}

// Failed results carry their reason on the same line, followed by the end of their output unless
// --quiet was given.
void print_result(Printer &out, const Result &res)
{
    out.line("  %s: %s (%.2fs)%s%s\n", res.name.c_str(), outcome_word(res.outcome), res.seconds,
             res.outcome == Outcome::fail ? " - " : "", res.outcome == Outcome::fail ? res.reason.c_str() : "");
    if (res.outcome == Outcome::fail && !quiet)
        show_output(out, res.output);
}

// The subtests a program lists (none for a single test). Listed where the
// subtests run (on the model, the program sees only the model's files). The
// names are the lines of standard output; what goes to standard error is no
// name. A listing that fails gives false and its result in `failed`.
bool list_subtests(const Program &p, int slot, std::vector<std::string> &subtests, Result &failed)
{
    if (p.fixed_args)
        return true; // one run, nothing to list
    // Standard error is kept apart so that a warning is not taken for a subtest name.
    RunOutput listing = run_command(launch_args(p, {"--list-subtests"}), slot, true);
    if (listing.status != 0) {
        // The names alone would not explain a failed listing, so standard error joins the output
        // that is shown and reported.
        listing.output += listing.errors;
        failed = judge("(listing)", listing);
        // judge would call exit status 77 a skip, but without a list no subtest can run, so a
        // failed listing is forced to a failure.
        failed.outcome = Outcome::fail;
        failed.reason = "listing the subtests failed: " + describe_status(listing);
        return false;
    }
    size_t start = 0;
    const std::string &text = listing.output;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        std::string name = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (!name.empty())
            subtests.push_back(name);
        if (nl == std::string::npos)
            break;
        start = nl + 1;
    }
    return true;
}

// Declared ahead because run_program filters by it, while the sharding state is defined further
// down.
bool in_shard(const std::string &program, const std::string &subtest);

// Runs or lists one program and prints as it goes. It works in a worker thread and touches no
// shared state beyond its slot and the print lock; its results go back by value.
ProgramResults run_program(const Program &p, int slot)
{
    ProgramResults pr{p, {}};
    Printer out;
    out.line("%s\n", p.name.c_str());
    if (!is_executable(p.path)) {
        // A missing program is recorded as a failure, so a test that was not built turns the whole
        // run red instead of being left out.
        pr.results.push_back({"(program)", Outcome::fail, "not found or not executable: " + p.path, "", 0});
        print_result(out, pr.results.back());
        out.done();
        return pr;
    }
    std::vector<std::string> subtests;
    Result failed;
    if (!list_subtests(p, slot, subtests, failed)) {
        pr.results.push_back(failed);
        print_result(out, failed);
        out.done();
        return pr;
    }
    // Leaves the results empty. A program without subtests shows only its name.
    if (list_only) {
        for (const std::string &s : subtests)
            if (in_shard(p.name, s))
                out.line("  %s\n", s.c_str());
    } else if (subtests.empty()) {
        // A single test: one run, one result.
        pr.results.push_back(judge(p.name, run_command(launch_args(p, {}), slot)));
        print_result(out, pr.results.back());
    } else {
        for (const std::string &s : subtests) {
            if (!in_shard(p.name, s))
                continue;
            // Each subtest gets a fresh process, so a crash or hang costs that subtest alone and
            // the following ones still run.
            pr.results.push_back(judge_subtest(s, run_command(launch_args(p, {"--run-subtest", s}), slot)));
            print_result(out, pr.results.back());
        }
    }
    out.done();
    return pr;
}

// Calls work(i, slot) for i below n, with up to `jobs` at a time; slot is
// the worker's number (its entry of running_groups).
void parallel_for(size_t n, const std::function<void(size_t, int)> &work)
{
    // The shared counter gives each index to exactly one worker. A worker stops when it draws a
    // number from n up, so a long program does not hold up work that others could take.
    std::atomic<size_t> next{0};
    auto worker = [&](int slot) {
        for (size_t i; (i = next++) < n;)
            work(i, slot);
    };
    if (jobs == 1) {
        // With one job the work stays in the calling thread, in order, and no thread is created.
        worker(0);
        return;
    }
    std::vector<std::thread> threads;
    // No more threads than items: 3 programs with --jobs 8 start 3 workers, with slots 0 to 2.
    for (int slot = 0; slot < jobs && (size_t)slot < n; slot++)
        threads.emplace_back(worker, slot);
    // The workers refer to next and work by reference, so all of them have to finish before this
    // function returns.
    for (std::thread &t : threads)
        t.join();
}

// Runs the programs, with up to `jobs` at a time; results in manifest order.
std::vector<ProgramResults> run_programs(const std::vector<Program> &programs)
{
    // Sized beforehand, so that each worker assigns only its own element and the vector never
    // moves. That makes a lock needless and keeps the order whatever finishes first.
    std::vector<ProgramResults> all(programs.size());
    parallel_for(programs.size(), [&](size_t i, int slot) { all[i] = run_program(programs[i], slot); });
    return all;
}

// Length of the well-formed UTF-8 sequence at s[i] whose character XML
// allows, or 0 (bad byte, overlong form, surrogate, U+FFFE/U+FFFF).
size_t xml_utf8_length(const std::string &s, size_t i)
{
    unsigned char c = (unsigned char)s[i];
    size_t len = 0;
    // The first byte gives the length. 0xc0 and 0xc1 could only start overlong forms, and above
    // 0xf4 the character would lie past U+10FFFF.
    if (c >= 0xc2 && c <= 0xdf)
        len = 2;
    else if (c >= 0xe0 && c <= 0xef)
        len = 3;
    else if (c >= 0xf0 && c <= 0xf4)
        len = 4;
    // Also refuses a sequence cut short by the end of the text, so the loop below stays inside the
    // string.
    if (len == 0 || i + len > s.size())
        return 0;
    // The mask leaves the payload bits of the first byte: 0x1f for two bytes, 0x0f for three, 0x07
    // for four. For 0xc3 0xa9 that is 3, then 3 * 64 + 0x29 = 0xe9.
    unsigned long cp = c & (0x7f >> len);
    for (size_t k = 1; k < len; k++) {
        unsigned char t = (unsigned char)s[i + k];
        if ((t & 0xc0) != 0x80)
            return 0;
        cp = (cp << 6) | (t & 0x3f);
    }
    // Each length must be needed for its value: 0xe0 0x80 0x80 decodes to 0, which is below 0x800,
    // and is refused.
    bool shortest = (len == 2 && cp >= 0x80) || (len == 3 && cp >= 0x800) || (len == 4 && cp >= 0x10000);
    if (!shortest || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff) || cp == 0xfffe || cp == 0xffff)
        return 0;
    return len;
}

// Text for an XML 1.0 attribute or element: markup escaped, and what the
// report may not hold (control characters, bytes that are not UTF-8, as a
// program's output may have) shown as '?'.
std::string xml_escape(const std::string &s)
{
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); i++) {
        unsigned char c = (unsigned char)s[i];
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default:
            if (c >= 0x80) {
                size_t len = xml_utf8_length(s, i);
                if (len == 0) {
                    // Only this one byte is replaced. The bytes after it are examined on their
                    // own, so valid text resumes as soon as possible.
                    out += '?';
                } else {
                    out.append(s, i, len);
                    // The loop adds the last step itself, hence one less than the length.
                    i += len - 1;
                }
            } else if (c < 0x20 && c != '\n' && c != '\t' && c != '\r') {
                out += '?';
            } else {
                out += (char)c;
            }
        }
    }
    return out;
}

// Totals of one program or of the whole suite. The seconds add up the durations of the runs, so
// with several jobs they can exceed the elapsed time.
struct Counts {
    int pass = 0, skip = 0, fail = 0;
    double seconds = 0;
};

Counts count(const std::vector<Result> &results)
{
    Counts c;
    for (const Result &r : results) {
        if (r.outcome == Outcome::pass)
            c.pass++;
        else if (r.outcome == Outcome::skip)
            c.skip++;
        else
            c.fail++;
        c.seconds += r.seconds;
    }
    return c;
}

// Builds the whole document in memory first, since the opening tag already needs the totals of all
// programs.
void write_junit(const std::string &path, const std::vector<ProgramResults> &all)
{
    Counts total;
    for (const ProgramResults &pr : all) {
        Counts c = count(pr.results);
        total.pass += c.pass;
        total.skip += c.skip;
        total.fail += c.fail;
        total.seconds += c.seconds;
    }
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    char buf[512];
    // Only numbers and fixed text go in, so the result fits the buffer whatever the programs are
    // called.
    snprintf(buf, sizeof(buf), "<testsuites name=\"gpu-suite\" tests=\"%d\" failures=\"%d\" skipped=\"%d\" time=\"%.3f\">\n",
             total.pass + total.skip + total.fail, total.fail, total.skip, total.seconds);
    xml += buf;
    for (const ProgramResults &pr : all) {
        Counts c = count(pr.results);
        // Names may be long: only the numbers go through the fixed buffer.
        snprintf(buf, sizeof(buf), "\" tests=\"%d\" failures=\"%d\" skipped=\"%d\" time=\"%.3f\">\n",
                 c.pass + c.skip + c.fail, c.fail, c.skip, c.seconds);
        xml += "  <testsuite name=\"" + xml_escape(pr.program.name) + buf;
        for (const Result &r : pr.results) {
            // Starts with the quote that closes the name attribute appended before it. The buffer
            // is reused here, which is fine because the suite's line has already been copied into
            // xml.
            snprintf(buf, sizeof(buf), "\" time=\"%.3f\">\n", r.seconds);
            xml += "    <testcase classname=\"" + xml_escape(pr.program.name) + "\" name=\"" + xml_escape(r.name) + buf;
            if (r.outcome == Outcome::fail)
                xml += "      <failure message=\"" + xml_escape(r.reason) + "\"/>\n";
            else if (r.outcome == Outcome::skip)
                xml += "      <skipped message=\"" + xml_escape(r.reason) + "\"/>\n";
            if (!r.output.empty())
                xml += "      <system-out>" + xml_escape(r.output) + "</system-out>\n";
            xml += "    </testcase>\n";
        }
        xml += "  </testsuite>\n";
    }
    xml += "</testsuites>\n";

    // Written beside the target and renamed over it at the end, so a reader finds the old report
    // or the complete new one, never half of one.
    std::string tmp = path + ".tmp";
    FILE *f = fopen(tmp.c_str(), "we");
    if (!f)
        die("cannot write " + tmp + ": " + strerror(errno));
    bool ok = fwrite(xml.data(), 1, xml.size(), f) == xml.size();
    // fclose comes first in the condition so that it runs even after a short write. Its result
    // counts, because buffered data may fail to reach the disk only then.
    ok = fclose(f) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        die("cannot write " + path + ": " + strerror(errno));
    }
}

// Sharding: the selection's subtests (a single test, or a program whose
// listing fails, counts as one) in manifest and listing order, cut into N
// contiguous slices whose sizes differ by one at most. The same selection
// gives the same slices on every machine.
int shard_index; // K of --shard K/N, 0 without sharding
int shard_count;
// Filled by plan_shard before the programs run and only read from then on, so workers can query it
// without a lock. A program that is one unit has an empty subtest name here.
std::set<std::pair<std::string, std::string>> shard_units; // (program, subtest) of this slice

bool in_shard(const std::string &program, const std::string &subtest)
{
    return shard_index == 0 || shard_units.count({program, subtest}) != 0;
}

void parse_shard(const char *text)
{
    // %n stores how many characters were read and does not count towards the 2 conversions. "2/5x"
    // converts both numbers, but text[used] is then 'x' and the value is refused.
    int k, n, used = 0;
    if (sscanf(text, "%d/%d%n", &k, &n, &used) != 2 || text[used] || n < 1 || n > 100000 || k < 1 || k > n)
        die(std::string("bad --shard value (K/N with 1 <= K <= N): ") + text);
    shard_index = k;
    shard_count = n;
}

// Keeps the programs with a unit in this slice; returns the number of units
// of the slice and of the whole selection.
std::vector<Program> plan_shard(const std::vector<Program> &selected, size_t &mine, size_t &total)
{
    std::vector<std::vector<std::string>> lists(selected.size());
    parallel_for(selected.size(), [&](size_t i, int slot) {
        Result failed;
        if (!is_executable(selected[i].path) || !list_subtests(selected[i], slot, lists[i], failed) ||
            lists[i].empty())
            lists[i] = {""};
    });
    // Collected after the parallel part, in index order, so the numbering does not depend on which
    // listing finished first.
    std::vector<std::pair<size_t, std::string>> units;
    for (size_t i = 0; i < selected.size(); i++)
        for (const std::string &s : lists[i])
            units.push_back({i, s});
    total = units.size();
    // Neighbouring slices share their bound, so no unit is lost or run twice. 10 units in 3 slices
    // give 0 to 3, 3 to 6 and 6 to 10, that is 3, 3 and 4 units; 2 units in 5 slices leave some
    // slices empty.
    size_t first = total * (size_t)(shard_index - 1) / (size_t)shard_count;
    size_t last = total * (size_t)shard_index / (size_t)shard_count;
    std::vector<Program> kept;
    for (size_t u = first; u < last; u++) {
        const Program &p = selected[units[u].first];
        shard_units.insert({p.name, units[u].second});
        // Units of one program are adjacent, so comparing with the last kept one is enough to add
        // it once.
        if (kept.empty() || kept.back().name != p.name)
            kept.push_back(p);
    }
    mine = last - first;
    return kept;
}

// The fault matrix: each fault of the model's table with the programs that
// must fail under it ("drm-model faults --matrix": "FAULT PROGRAM" lines, a
// fault alone when no program catches it yet). "PROGRAM@MACHINE" runs the
// program on that machine (one whose hardware the program needs).
struct MatrixPair {
    std::string fault;
    std::string program;
    std::string machine; // "PROGRAM@MACHINE": the machine it must fail on; empty: --machine or the default
    bool caught = false;
    std::string detail; // why it was missed
};

std::vector<MatrixPair> read_fault_matrix(std::vector<std::string> &unchecked)
{
    // Standard error is kept apart here too, so that a message of the launcher is not parsed as a
    // pair. Slot 0 is free because no worker is running yet.
    RunOutput r = run_command({model_path, "faults", "--matrix"}, 0, true);
    if (r.status != 0)
        die(model_path + " faults --matrix failed (" + describe_status(r) + "): " + r.errors);
    std::vector<MatrixPair> pairs;
    size_t start = 0;
    while (start < r.output.size()) {
        size_t nl = r.output.find('\n', start);
        std::string line = r.output.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        size_t sp = line.find(' ');
        // A line without a space is a fault with no program. It goes to the caller's list, which
        // is printed as a reminder and does not affect the exit status.
        if (!line.empty() && sp == std::string::npos)
            unchecked.push_back(line);
        else if (!line.empty()) {
            std::string program = line.substr(sp + 1), on;
            // "fault-x prog@board" gives fault "fault-x", program "prog" and machine "board";
            // without the @ the machine stays empty.
            size_t at = program.find('@');
            if (at != std::string::npos) {
                on = program.substr(at + 1);
                program.resize(at);
            }
            pairs.push_back({line.substr(0, sp), program, on});
        }
        if (nl == std::string::npos)
            break;
        start = nl + 1;
    }
    return pairs;
}

// Runs the program's subtests under the fault until one fails.
void check_pair(MatrixPair &m, const Program &p, int slot)
{
    if (!is_executable(p.path)) {
        m.detail = "not found or not executable: " + p.path;
        return;
    }
    std::vector<std::string> subtests;
    Result failed;
    // The subtests are listed without the fault, since main refuses --fault together with
    // --fault-matrix. A listing that fails leaves the pair missed, not caught.
    if (!list_subtests(p, slot, subtests, failed)) {
        m.detail = failed.reason;
        return;
    }
    int pass = 0, skip = 0;
    // An empty name stands for the single run of a program without subtests, so one loop serves
    // both kinds.
    if (subtests.empty())
        subtests.push_back("");
    for (const std::string &s : subtests) {
        RunOutput r = run_command(launch_args(p, s.empty() ? std::vector<std::string>{}
                                                           : std::vector<std::string>{"--run-subtest", s},
                                              {m.fault}, m.machine.empty() ? machine : m.machine),
                                  slot);
        Result res = s.empty() ? judge(p.name, r) : judge_subtest(s, r);
        if (res.outcome == Outcome::fail) {
            m.caught = true;
            return;
        }
        (res.outcome == Outcome::pass ? pass : skip)++;
    }
    // Also reached when all subtests were skipped; the counts let the reader tell that from tests
    // that ran and passed.
    m.detail = "no subtest failed (" + std::to_string(pass) + " pass, " + std::to_string(skip) + " skip)";
}

// The patterns filter the pairs by program name, while programs is the full manifest, in which
// each pair's program is looked up.
int run_fault_matrix(const std::vector<Program> &programs, const std::vector<std::string> &patterns)
{
    std::vector<std::string> unchecked;
    std::vector<MatrixPair> pairs;
    for (MatrixPair &m : read_fault_matrix(unchecked)) {
        bool wanted = patterns.empty();
        for (const std::string &pat : patterns)
            wanted = wanted || fnmatch(pat.c_str(), m.program.c_str(), 0) == 0;
        if (wanted)
            pairs.push_back(m);
    }
    printf("Fault matrix: %zu pair%s, on the device model%s\n", pairs.size(), pairs.size() == 1 ? "" : "s",
           machine.empty() ? "" : (" (" + machine + ")").c_str());
    fflush(stdout);
    parallel_for(pairs.size(), [&](size_t i, int slot) {
        MatrixPair &m = pairs[i];
        const Program *p = nullptr;
        for (const Program &q : programs)
            if (q.name == m.program)
                p = &q;
        if (p)
            check_pair(m, *p, slot);
        else
            m.detail = "not in the manifest";
    });
    size_t missed = 0;
    for (const MatrixPair &m : pairs) {
        printf("%s %s%s%s %s\n", m.fault.c_str(), m.program.c_str(), m.machine.empty() ? "" : "@",
               m.machine.c_str(), m.caught ? "caught" : "missed");
        missed += !m.caught;
    }
    printf("\nSummary: %zu pair%s, %zu caught, %zu missed\n", pairs.size(), pairs.size() == 1 ? "" : "s",
           pairs.size() - missed, missed);
    for (const MatrixPair &m : pairs)
        if (!m.caught && !quiet)
            printf("  missed: %s %s: %s\n", m.fault.c_str(), m.program.c_str(), m.detail.c_str());
    if (patterns.empty())
        for (const std::string &f : unchecked)
            printf("  no program is named to fail under %s\n", f.c_str());
    // Returns 0 also when no pair was wanted, as nothing was missed then.
    return missed ? 1 : 0;
}

// Comparing two reports: the outcome of each (program, subtest) testcase.
struct Case {
    std::string program, name;
    Outcome outcome;
};

// Reverses the entities that xml_escape writes. It makes one pass, so "&amp;lt;" becomes "&lt;"
// and is not decoded again. Other entities are copied unchanged.
std::string xml_unescape(const std::string &s)
{
    static const std::pair<const char *, char> entities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        bool done = false;
        if (s[i] == '&') {
            for (const auto &[text, c] : entities)
                if (s.compare(i, strlen(text), text) == 0) {
                    out += c;
                    i += strlen(text) - 1;
                    done = true;
                    break;
                }
        }
        if (!done)
            out += s[i];
    }
    return out;
}

// The value of attribute `name` in the start tag `tag`, or false.
bool xml_attribute(const std::string &tag, const char *name, std::string &value)
{
    // The leading space keeps "name" from matching inside "classname".
    std::string key = std::string(" ") + name + "=\"";
    size_t at = tag.find(key);
    if (at == std::string::npos)
        return false;
    size_t begin = at + key.size();
    size_t end = tag.find('"', begin);
    if (end == std::string::npos)
        return false;
    value = xml_unescape(tag.substr(begin, end - begin));
    return true;
}

// A plain text search for testcase elements, not an XML parser. It relies on > being escaped
// inside attribute values, as write_junit does, and stops the runner on a report it cannot follow.
std::vector<Case> read_junit(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "re");
    if (!f)
        die("cannot read the report " + path + ": " + strerror(errno));
    std::string xml;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        xml.append(buf, n);
    fclose(f);
    if (xml.find("<testsuites") == std::string::npos && xml.find("<testsuite") == std::string::npos)
        die("not a JUnit report: " + path);
    std::vector<Case> cases;
    for (size_t at = 0; (at = xml.find("<testcase", at)) != std::string::npos;) {
        size_t tag_end = xml.find('>', at);
        if (tag_end == std::string::npos)
            die("malformed testcase in " + path);
        std::string tag = xml.substr(at, tag_end - at);
        Case c{"", "", Outcome::pass};
        if (!xml_attribute(tag, "classname", c.program) || !xml_attribute(tag, "name", c.name))
            die("testcase without classname or name in " + path);
        size_t body_end = tag_end;
        // A self-closing testcase has no body and no end tag; searching for one would swallow the
        // next testcase. The body then stays empty and the outcome is a pass.
        if (xml[tag_end - 1] != '/') {
            body_end = xml.find("</testcase>", tag_end);
            if (body_end == std::string::npos)
                die("unterminated testcase in " + path);
        }
        std::string body = xml.substr(tag_end, body_end - tag_end);
        // Failure is looked for before skipped, so a testcase holding both counts as failed. An
        // <error> element, which write_junit does not produce, is treated as a failure too.
        if (body.find("<failure") != std::string::npos || body.find("<error") != std::string::npos)
            c.outcome = Outcome::fail;
        else if (body.find("<skipped") != std::string::npos)
            c.outcome = Outcome::skip;
        cases.push_back(c);
        at = body_end;
    }
    return cases;
}

const char *outcome_name(Outcome o) { return o == Outcome::pass ? "pass" : o == Outcome::skip ? "skip" : "fail"; }

// Matches testcases by program and name. The lists are printed with new failures first, and only
// those decide the exit status: subtests that still fail, or that were removed, do not.
int compare_reports(const std::string &old_path, const std::string &new_path)
{
    std::vector<Case> before = read_junit(old_path), after = read_junit(new_path);
    std::map<std::pair<std::string, std::string>, Outcome> was;
    // If the old report names a testcase twice, the last one counts.
    for (const Case &c : before)
        was[{c.program, c.name}] = c.outcome;
    std::set<std::pair<std::string, std::string>> now;
    for (const Case &c : after)
        now.insert({c.program, c.name});
    std::vector<std::string> failures, fixes, added, removed;
    size_t still_failing = 0;
    for (const Case &c : after) {
        auto old = was.find({c.program, c.name});
        std::string id = c.program + " " + c.name;
        // A failing subtest the old report does not know is a new failure as well, so a test added
        // in a broken state makes the comparison fail.
        if (c.outcome == Outcome::fail && (old == was.end() || old->second != Outcome::fail))
            failures.push_back("new failure: " + id +
                               (old == was.end() ? " (new subtest)" : std::string(" (was ") + outcome_name(old->second) + ")"));
        else if (c.outcome == Outcome::fail)
            still_failing++;
        else if (old != was.end() && old->second == Outcome::fail)
            fixes.push_back("fixed: " + id + " (now " + outcome_name(c.outcome) + ")");
        else if (old == was.end())
            added.push_back("new subtest: " + id + " (" + outcome_name(c.outcome) + ")");
    }
    for (const Case &c : before)
        if (!now.count({c.program, c.name}))
            removed.push_back("removed subtest: " + c.program + " " + c.name + " (was " + outcome_name(c.outcome) + ")");
    for (const auto *list : {&failures, &fixes, &added, &removed})
        for (const std::string &line : *list)
            printf("%s\n", line.c_str());
    printf("Compared %zu subtest%s with %zu: %zu new failure%s, %zu fixed, %zu new, %zu removed, %zu still failing\n",
           before.size(), before.size() == 1 ? "" : "s", after.size(), failures.size(),
           failures.size() == 1 ? "" : "s", fixes.size(), added.size(), removed.size(), still_failing);
    return failures.empty() ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    // The values start at 1000 to stay clear of the characters 'j' and 'h', which getopt_long
    // returns for the short options.
    enum { OPT_BUILD = 1000, OPT_MANIFEST, OPT_JUNIT, OPT_MACHINE, OPT_FAULT, OPT_MODEL, OPT_REAL, OPT_TIMEOUT,
           OPT_LIST, OPT_QUIET, OPT_HELP, OPT_JOBS, OPT_SHARD, OPT_MATRIX, OPT_COMPARE };
    static const struct option options[] = {
        {"build-dir", required_argument, nullptr, OPT_BUILD},
        {"manifest", required_argument, nullptr, OPT_MANIFEST},
        {"junit", required_argument, nullptr, OPT_JUNIT},
        {"machine", required_argument, nullptr, OPT_MACHINE},
        {"fault", required_argument, nullptr, OPT_FAULT},
        {"model", required_argument, nullptr, OPT_MODEL},
        {"real-machine", no_argument, nullptr, OPT_REAL},
        {"timeout", required_argument, nullptr, OPT_TIMEOUT},
        {"list", no_argument, nullptr, OPT_LIST},
        {"quiet", no_argument, nullptr, OPT_QUIET},
        {"jobs", required_argument, nullptr, OPT_JOBS},
        {"help", no_argument, nullptr, OPT_HELP},
        {"shard", required_argument, nullptr, OPT_SHARD},
        {"fault-matrix", no_argument, nullptr, OPT_MATRIX},
        {"compare", no_argument, nullptr, OPT_COMPARE},
        {nullptr, 0, nullptr, 0},
    };
    std::string build_dir;
    bool fault_matrix = false, compare = false;
    // Installed before the first run is started, so there is no moment at which an interrupt would
    // leave a test program behind.
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        signal(sig, stop_signal);
    int c;
    while ((c = getopt_long(argc, argv, "hj:", options, nullptr)) != -1) {
        switch (c) {
        case OPT_BUILD: build_dir = optarg; break;
        case OPT_MANIFEST: manifest_path = optarg; break;
        case OPT_JUNIT: junit_path = optarg; break;
        case OPT_MACHINE: machine = optarg; break;
        case OPT_FAULT: faults.push_back(optarg); break;
        case OPT_MODEL: model_path = optarg; break;
        case OPT_REAL: real_machine = true; break;
        case OPT_TIMEOUT: {
            char *end;
            long v = strtol(optarg, &end, 10);
            // *end rejects trailing text such as "10s". An empty value parses as 0 and is refused
            // by the lower bound. The upper bound is one day.
            if (*end || v <= 0 || v > 86400)
                die(std::string("bad --timeout value: ") + optarg);
            timeout_seconds = (int)v;
            break;
        }
        case 'j':
        case OPT_JOBS: {
            char *end;
            long v = strtol(optarg, &end, 10);
            if (*end || v <= 0 || v > max_jobs)
                die(std::string("bad --jobs value (1 to 64): ") + optarg);
            jobs = (int)v;
            break;
        }
        case OPT_LIST: list_only = true; break;
        case OPT_QUIET: quiet = true; break;
        case OPT_SHARD: parse_shard(optarg); break;
        case OPT_MATRIX: fault_matrix = true; break;
        case OPT_COMPARE: compare = true; break;
        case 'h':
        case OPT_HELP: fputs(usage_text, stdout); return 0;
        default: fputs(usage_text, stderr); return 2;
        }
    }
    // Handled before the manifest and the launcher are looked at, so comparing two reports needs
    // neither a build nor the model.
    if (compare) {
        if (argc - optind != 2)
            die("--compare takes two reports: OLD.xml NEW.xml");
        return compare_reports(argv[optind], argv[optind + 1]);
    }
    if (fault_matrix && (real_machine || !faults.empty() || shard_index || list_only))
        die("--fault-matrix chooses the faults itself and runs on the model (no --fault, --real-machine, --shard, --list)");
    // The defaults are filled in after all options are read, so --build-dir works in any position
    // and an explicit --manifest or --model takes precedence over it.
    if (manifest_path.empty())
        manifest_path = build_dir.empty() ? SUITE_GPU_INSTALLED_MANIFEST : build_dir + "/gpu-suite.manifest";
    if (model_path.empty())
        model_path = build_dir.empty() ? SUITE_DRM_MODEL_INSTALLED : build_dir + "/platform/drm_model/drm-model";
    if (real_machine && (!machine.empty() || !faults.empty()))
        die("--machine and --fault need the model, not --real-machine");
    if (!real_machine && !is_executable(model_path))
        die("the device model launcher " + model_path +
            " is missing (build the drm-model target, or pass --model PATH or --real-machine)");

    std::vector<Program> programs = read_manifest(manifest_path);
    std::vector<Program> selected;
    if (optind >= argc) {
        selected = programs;
    } else {
        // Programs are added pattern by pattern, so the order of the arguments comes first and the
        // manifest order applies within one pattern. The order also decides the shard slices.
        for (int i = optind; i < argc; i++) {
            bool found = false;
            for (const Program &p : programs)
                if (fnmatch(argv[i], p.name.c_str(), 0) == 0) {
                    found = true;
                    // A program matched by two patterns is kept once, or it would run and be
                    // counted twice.
                    bool dup = false;
                    for (const Program &s : selected)
                        dup = dup || s.name == p.name;
                    if (!dup)
                        selected.push_back(p);
                }
            // A pattern without a match is an error, so a mistyped name cannot pass as a run with
            // nothing to do.
            if (!found)
                die(std::string("no program of the manifest matches ") + argv[i]);
        }
    }
    if (selected.empty())
        die("the manifest " + manifest_path + " lists no programs");
    if (fault_matrix)
        return run_fault_matrix(programs, std::vector<std::string>(argv + optind, argv + argc));
    size_t shard_units_mine = 0, shard_units_total = 0;
    // From here on only the programs with a unit in this slice remain, which may be none; the run
    // then ends with 0 results and status 0.
    if (shard_index)
        selected = plan_shard(selected, shard_units_mine, shard_units_total);

    printf("GPU suite: %zu program%s, %s\n", selected.size(), selected.size() == 1 ? "" : "s",
           real_machine ? "on this machine" : ("on the device model" + (machine.empty() ? std::string() : " (" + machine + ")")).c_str());
    if (shard_index)
        printf("Shard %d/%d: %zu of %zu subtests\n", shard_index, shard_count, shard_units_mine, shard_units_total);
    std::vector<ProgramResults> all = run_programs(selected);
    // When only listing, no results were collected, so there is no summary or report.
    if (list_only)
        return 0;

    printf("\nSummary\n");
    Counts total;
    for (const ProgramResults &pr : all) {
        Counts c = count(pr.results);
        printf("  %-32s %3d pass %3d skip %3d fail  (%.2fs)\n", pr.program.name.c_str(), c.pass, c.skip, c.fail,
               c.seconds);
        total.pass += c.pass;
        total.skip += c.skip;
        total.fail += c.fail;
        total.seconds += c.seconds;
    }
    printf("Total: %zu program%s, %d subtest%s: %d pass, %d skip, %d fail (%.2fs)\n", all.size(),
           all.size() == 1 ? "" : "s", total.pass + total.skip + total.fail,
           total.pass + total.skip + total.fail == 1 ? "" : "s", total.pass, total.skip, total.fail, total.seconds);
    if (!junit_path.empty()) {
        write_junit(junit_path, all);
        printf("JUnit report: %s\n", junit_path.c_str());
    }
    return total.fail ? 1 : 0;
}
