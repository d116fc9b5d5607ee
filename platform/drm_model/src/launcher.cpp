/*
 * drm-model: runs a program on the software model of the DRM drivers.
 *
 *   drm-model run [--machine NAME] [--fault NAME]... [--report FILE]
 *                 [--log FILE [--trace]] -- PROGRAM [ARGS...]
 *   drm-model machines
 *   drm-model faults
 */
#include "model.h"

#include <fcntl.h>
#include <ftw.h>
#include <getopt.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifndef DRM_MODEL_PRELOAD_INSTALLED
#define DRM_MODEL_PRELOAD_INSTALLED "/usr/local/lib/kaldor-suite/libdrm-model-preload.so"
#endif

using namespace drm_model;

static const char *const usage_text =
    "usage: drm-model run [--machine NAME] [--fault NAME]... [--report FILE] [--log FILE [--trace]] -- PROGRAM [ARGS...]\n"
    "       drm-model machines\n"
    "       drm-model faults [--matrix]\n";

static int usage()
{
    fputs(usage_text, stderr);
    return 2;
}

static std::string preload_path()
{
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n > 0) {
        exe[n] = '\0';
        std::string dir(exe);
        dir = dir.substr(0, dir.rfind('/'));
        std::string beside = dir + "/libdrm-model-preload.so";
        if (access(beside.c_str(), R_OK) == 0)
            return beside;
    }
    return DRM_MODEL_PRELOAD_INSTALLED;
}

static int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    remove(path);
    return 0;
}

static void remove_tree(const std::string &dir)
{
    nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

static void janitor_done(int fd)
{
    if (fd < 0)
        return;
    char done = 1;
    if (write(fd, &done, 1) != 1) {
        /* It is gone; nothing to tell. */
    }
    close(fd);
}

/* Starts a process outside the run that removes the runtime directory if
 * the launcher dies without doing so (killed with SIGKILL, say). It waits
 * for the end of a pipe whose writing end only the launcher holds; the
 * launcher writes one byte once it has cleaned up itself. Returns that
 * writing end, or -1. */
static int start_janitor(const std::string &rundir)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) < 0)
        return -1;
    pid_t mid = fork();
    if (mid < 0) {
        close(p[0]);
        close(p[1]);
        return -1;
    }
    if (mid == 0) {
        /* Detached from the launcher's children and process group, so that
         * neither the run's wait nor a kill of the group reaches it. */
        if (fork() != 0)
            _exit(0);
        setsid();
        if (chdir("/") != 0) {
            /* It works from absolute paths only. */
        }
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE})
            signal(sig, SIG_IGN);
        dup2(p[0], 3);
        close_range(4, ~0u, 0);
        int null = open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3; fd++)
            dup2(null, fd);
        char done = 0;
        ssize_t n;
        while ((n = read(3, &done, 1)) < 0 && errno == EINTR) {
        }
        if (n != 1)
            remove_tree(rundir);
        _exit(0);
    }
    close(p[0]);
    waitpid(mid, nullptr, 0);
    return p[1];
}

static int list_machines()
{
    for (const MachineDesc &m : machines())
        printf("%s%s  %s\n", m.name.c_str(), m.name == default_machine_name() ? " (default)" : "",
               m.summary.c_str());
    return 0;
}

/* Each fault and the programs that must catch it; with --matrix one
 * "FAULT PROGRAM" line per pair, the fault alone when no program catches
 * it yet (what gpu-suite --fault-matrix reads). */
static int list_faults(int argc, char **argv)
{
    bool matrix = argc == 3 && strcmp(argv[2], "--matrix") == 0;
    if (argc > 2 && !matrix) {
        fputs(usage_text, stderr);
        return 2;
    }
    for (const FaultDesc &f : fault_table()) {
        std::vector<std::string> programs;
        for (const char *p = f.caught_by; *p;) {
            size_t n = strcspn(p, " ");
            if (n)
                programs.emplace_back(p, n);
            p += n + (p[n] == ' ');
        }
        if (matrix) {
            for (const std::string &p : programs)
                printf("%s %s\n", f.name, p.c_str());
            if (programs.empty())
                printf("%s\n", f.name);
            continue;
        }
        printf("%s  %s\n", f.name, f.summary);
        std::string list;
        for (const std::string &p : programs)
            list += " " + p;
        printf("    caught by:%s\n", list.empty() ? " (no program named)" : list.c_str());
    }
    return 0;
}

static int run(int argc, char **argv)
{
    static const option opts[] = {
        {"machine", required_argument, nullptr, 'm'},
        {"fault", required_argument, nullptr, 'f'},
        {"report", required_argument, nullptr, 'r'},
        {"log", required_argument, nullptr, 'l'},
        {"trace", no_argument, nullptr, 't'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    std::string machine_name = default_machine_name(), report, logfile;
    Faults faults;
    bool trace = false;
    optind = 1;
    int c;
    while ((c = getopt_long(argc, argv, "+m:f:r:l:th", opts, nullptr)) != -1) {
        switch (c) {
        case 'm':
            machine_name = optarg;
            break;
        case 'f': {
            bool found = false;
            for (const FaultDesc &f : fault_table())
                if (strcmp(f.name, optarg) == 0) {
                    faults.*(f.flag) = true;
                    found = true;
                }
            if (!found) {
                fprintf(stderr, "drm-model: unknown fault '%s' (drm-model faults lists them)\n", optarg);
                return 2;
            }
            break;
        }
        case 'r':
            report = optarg;
            break;
        case 'l':
            logfile = optarg;
            break;
        case 't':
            trace = true;
            break;
        case 'h':
            fputs(usage_text, stdout);
            return 0;
        default:
            return usage();
        }
    }
    if (optind >= argc) {
        fprintf(stderr, "drm-model: no program given\n");
        return usage();
    }
    const MachineDesc *machine = find_machine(machine_name);
    if (!machine) {
        fprintf(stderr, "drm-model: unknown machine '%s' (drm-model machines lists them)\n", machine_name.c_str());
        return 2;
    }
    FILE *log = nullptr;
    if (!logfile.empty() && !(log = fopen(logfile.c_str(), "ae"))) {
        fprintf(stderr, "drm-model: cannot open log %s: %s\n", logfile.c_str(), strerror(errno));
        return 2;
    }
    /* Check the report can be written before running anything. */
    if (!report.empty()) {
        FILE *f = fopen(report.c_str(), "we");
        if (!f) {
            fprintf(stderr, "drm-model: cannot write report %s: %s\n", report.c_str(), strerror(errno));
            return 2;
        }
        fclose(f);
    }

    const char *tmp = getenv("TMPDIR");
    /* The socket's path must fit a Unix socket address. */
    if (!tmp || !*tmp || strlen(tmp) > 80)
        tmp = "/tmp";
    std::string tmpl = std::string(tmp) + "/drm-model.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        fprintf(stderr, "drm-model: cannot create a runtime directory in %s: %s\n", tmp, strerror(errno));
        return 2;
    }
    /* Absolute, so that the program's and the janitor's working
     * directories do not matter (TMPDIR may be relative). */
    char *abs = realpath(buf.data(), nullptr);
    std::string rundir = abs ? abs : buf.data();
    free(abs);
    /* Others may pass through (to the socket and the file tree), not list
     * it: a process of the run may have dropped root. */
    chmod(rundir.c_str(), 0711);
    mkdir((rundir + "/root").c_str(), 0755);
    int janitor = start_janitor(rundir);

    Model model(*machine, faults, rundir);
    model.set_log(log);
    model.set_trace(trace && log);
    std::string error;
    if (!model.start(error)) {
        fprintf(stderr, "drm-model: %s\n", error.c_str());
        remove_tree(rundir);
        janitor_done(janitor);
        return 2;
    }

    unsigned rnd = 0;
    if (getrandom(&rnd, sizeof(rnd), 0) != sizeof(rnd))
        rnd = (unsigned)time(nullptr);
    char instance[64];
    snprintf(instance, sizeof(instance), "%d-%08x", (int)getpid(), rnd);
    /* The server names the descriptors it makes for the program (dma-bufs)
     * with it too. */
    setenv(wire::kEnvInstance, instance, 1);

    /* Orphaned descendants come back to us, so that the run ends only when
     * every process of the program is gone. */
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGQUIT);
    sigprocmask(SIG_BLOCK, &set, &old);
    int sfd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);

    fflush(nullptr);
    pid_t launcher = getpid();
    pid_t child = fork();
    if (child < 0) {
        fprintf(stderr, "drm-model: fork: %s\n", strerror(errno));
        remove_tree(rundir);
        janitor_done(janitor);
        return 2;
    }
    if (child == 0) {
        /* The program does not outlive a launcher that was killed. */
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != launcher)
            _exit(137);
        sigprocmask(SIG_SETMASK, &old, nullptr);
        std::string preload = preload_path();
        const char *prev = getenv("LD_PRELOAD");
        if (prev && *prev)
            preload += std::string(":") + prev;
        setenv("LD_PRELOAD", preload.c_str(), 1);
        /* Programs built with AddressSanitizer want its runtime first; the
         * interposer before it is fine. */
        std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
        if (asan.find("verify_asan_link_order") == std::string::npos)
            setenv("ASAN_OPTIONS", (asan.empty() ? "" : asan + ":").append("verify_asan_link_order=0").c_str(), 1);
        setenv(wire::kEnvDir, rundir.c_str(), 1);
        setenv(wire::kEnvInstance, instance, 1);
        execvp(argv[optind], argv + optind);
        fprintf(stderr, "drm-model: cannot run %s: %s\n", argv[optind], strerror(errno));
        _exit(errno == ENOENT ? 127 : 126);
    }

    /* The program keeps the limits it was started with; the server takes
     * what it may have (every DRM file and channel is a descriptor here). */
    model.raise_fd_limit();
    int status = 0;
    bool child_done = false, all_done = false;
    model.watch(sfd, [&] {
        signalfd_siginfo si;
        while (read(sfd, &si, sizeof(si)) == (ssize_t)sizeof(si)) {
            /* Pass on what was sent to us; a terminal's signals reach the
             * program's process group by themselves. */
            if (si.ssi_signo != SIGCHLD && !child_done && si.ssi_code != SI_KERNEL)
                kill(child, (int)si.ssi_signo);
        }
        for (;;) {
            int st;
            pid_t p = waitpid(-1, &st, WNOHANG);
            if (p == child) {
                status = st;
                child_done = true;
            } else if (p < 0 && errno == ECHILD) {
                all_done = child_done;
                return;
            } else if (p <= 0) {
                return;
            }
        }
    });
    while (!all_done)
        model.poll_once(1000);

    model.shut_down();
    if (!report.empty()) {
        FILE *f = fopen(report.c_str(), "we");
        if (f) {
            model.write_report(f);
            fclose(f);
        } else {
            fprintf(stderr, "drm-model: cannot write report %s: %s\n", report.c_str(), strerror(errno));
        }
    }
    remove_tree(rundir);
    janitor_done(janitor);
    if (log)
        fclose(log);
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return 1;
}

int main(int argc, char **argv)
{
    if (argc < 2)
        return usage();
    std::string cmd = argv[1];
    if (cmd == "machines")
        return list_machines();
    if (cmd == "faults")
        return list_faults(argc, argv);
    if (cmd == "run")
        return run(argc - 1, argv + 1);
    if (cmd == "--help" || cmd == "-h") {
        fputs(usage_text, stdout);
        return 0;
    }
    fprintf(stderr, "drm-model: unknown command '%s'\n", cmd.c_str());
    return usage();
}
