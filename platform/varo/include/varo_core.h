/*
 * libvaro test frame: start and option parsing, fixtures, subtests,
 * assertions and requirements, logging, child processes and exit status.
 *
 * A program with subtests looks like this:
 *
 *     int main(int argc, char **argv)
 *     {
 *         varo_subtest_init_parse_opts(&argc, argv, NULL, NULL, NULL, NULL, NULL);
 *         varo_fixture
 *             fd = drm_open_driver(DRIVER_I915);
 *         varo_subtest("create-close")
 *             test_create_close(fd);
 *         varo_exit();
 *     }
 *
 * A failed assertion or an unmet requirement ends the running subtest (it
 * jumps back to varo_subtest_jmpbuf); the next subtests still run. The exit
 * status is 0 (pass), 77 (skip) or another value (failure), see varo_exit().
 */
#pragma once

#include <errno.h>
#include <getopt.h>
#include <setjmp.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Exit statuses of a test program. */
#define VARO_EXIT_SUCCESS 0
#define VARO_EXIT_SKIP 77
#define VARO_EXIT_INVALID 79 /* the subtest selection matched no subtest */
#define VARO_EXIT_FAILURE 98
#define VARO_EXIT_USAGE 64 /* bad command line */

/* Log levels of varo_log. */
#define VARO_LOG_DEBUG 0
#define VARO_LOG_INFO 1
#define VARO_LOG_WARN 2

/* Source path shown in assertion texts: "tests/bo_smoke" for a suite program. */
#ifdef SUITE_SOURCE_PATH
#define __VARO_FILE__ SUITE_SOURCE_PATH
#else
#define __VARO_FILE__ __FILE__
#endif

#define __VARO_NORETURN __attribute__((noreturn))
#define __VARO_PRINTF(f, a) __attribute__((format(printf, f, a)))

#ifndef ARRAY_SIZE
#define ARRAY_SIZE(arr) (sizeof(arr) / sizeof((arr)[0]))
#endif

/* The program's description, shown by --help. A program sets it with
 * varo_test_description("..."). */
extern const char *__varo_test_description;
#define varo_test_description(str) const char *__varo_test_description = (str)

/* Option handler of a program's own options: called with the option
 * character (or the long option's value), its index in the long option
 * table (-1 for a short option) and the handler data. It returns 0 when
 * the option was fine, anything else for a usage error. optarg holds the
 * option's argument. */
typedef int (*varo_opt_handler_t)(int opt, int opt_index, void *data);

int varo_subtest_init_parse_opts(int *argc, char **argv, const char *extra_short_opts,
                                 const struct option *extra_long_opts, const char *help_str,
                                 varo_opt_handler_t extra_opt_handler, void *handler_data);
int varo_simple_init_parse_opts(int *argc, char **argv, const char *extra_short_opts,
                                const struct option *extra_long_opts, const char *help_str,
                                varo_opt_handler_t extra_opt_handler, void *handler_data);
void varo_exit(void) __VARO_NORETURN;

/* Fixture and subtest brackets. */
extern sigjmp_buf varo_subtest_jmpbuf;
bool __varo_fixture(void);
void __varo_fixture_complete(void);
bool __varo_run_subtest(const char *name);
void varo_success(void);
bool varo_can_fail(void);
bool varo_only_list_subtests(void);
const char *varo_subtest_name(void);

#define varo_fixture \
    for (; __varo_fixture() && (sigsetjmp(varo_subtest_jmpbuf, 1) == 0); __varo_fixture_complete())

#define varo_subtest(name) \
    for (; __varo_run_subtest((name)) && (sigsetjmp(varo_subtest_jmpbuf, 1) == 0); varo_success())

#define varo_subtest_f(...) \
    for (char __varo_name[256]; \
         __varo_run_subtest((snprintf(__varo_name, sizeof(__varo_name), __VA_ARGS__), __varo_name)) && \
         (sigsetjmp(varo_subtest_jmpbuf, 1) == 0); \
         varo_success())

/* main() forms; the body becomes a function named __real_main<line>. */
#define __VARO_CONCAT2(a, b) a##b
#define __VARO_CONCAT(a, b) __VARO_CONCAT2(a, b)
#define __varo_main_form(init, short_opts, long_opts, help, handler, data) \
    static void __VARO_CONCAT(__real_main, __LINE__)(void); \
    int main(int argc, char **argv) \
    { \
        init(&argc, argv, short_opts, long_opts, help, handler, data); \
        __VARO_CONCAT(__real_main, __LINE__)(); \
        varo_exit(); \
    } \
    static void __VARO_CONCAT(__real_main, __LINE__)(void)
#define varo_main_args(short_opts, long_opts, help, handler, data) \
    __varo_main_form(varo_subtest_init_parse_opts, short_opts, long_opts, help, handler, data)
#define varo_main varo_main_args(NULL, NULL, NULL, NULL, NULL)
#define varo_simple_main_args(short_opts, long_opts, help, handler, data) \
    __varo_main_form(varo_simple_init_parse_opts, short_opts, long_opts, help, handler, data)
#define varo_simple_main varo_simple_main_args(NULL, NULL, NULL, NULL, NULL)

/* Failure and skip entry points. They never return. */
void __varo_fail_assert(const char *domain, const char *file, int line, const char *func,
                        const char *expression, const char *format, ...)
    __VARO_NORETURN __VARO_PRINTF(6, 7);
void __varo_skip_check(const char *file, int line, const char *func, const char *check,
                       const char *format, ...) __VARO_NORETURN __VARO_PRINTF(5, 6);
void varo_skip(const char *format, ...) __VARO_NORETURN __VARO_PRINTF(1, 2);
void varo_fail(int exitcode) __VARO_NORETURN;

/* Logging: domain is NULL; level 0 debug (shown with --debug), 1 info
 * (standard output), 2 warning (standard error). Every line also goes to
 * the in-memory log buffer. */
void varo_log(const char *domain, int level, const char *format, ...) __VARO_PRINTF(3, 4);
void varo_vlog(const char *domain, int level, const char *format, va_list args);
void varo_log_buffer_inspect(bool (*check)(const char *line, void *data), void *data);
#define varo_debug(...) varo_log(NULL, VARO_LOG_DEBUG, __VA_ARGS__)
#define varo_info(...) varo_log(NULL, VARO_LOG_INFO, __VA_ARGS__)
#define varo_warn(...) varo_log(NULL, VARO_LOG_WARN, __VA_ARGS__)

/* Shell commands; varo_system's output joins the log (info level). */
int varo_system(const char *command);
int varo_system_quiet(const char *command);

/* Assertions. The expression text is the source text as written. */
#define varo_assert(expr) \
    do { \
        if (!(expr)) \
            __varo_fail_assert(NULL, __VARO_FILE__, __LINE__, __func__, #expr, NULL); \
    } while (0)

#define varo_assert_f(expr, ...) \
    do { \
        if (!(expr)) \
            __varo_fail_assert(NULL, __VARO_FILE__, __LINE__, __func__, #expr, __VA_ARGS__); \
    } while (0)

#define varo_fail_on(expr) \
    do { \
        if ((expr)) \
            __varo_fail_assert(NULL, __VARO_FILE__, __LINE__, __func__, "!(" #expr ")", NULL); \
    } while (0)

#define varo_fail_on_f(expr, ...) \
    do { \
        if ((expr)) \
            __varo_fail_assert(NULL, __VARO_FILE__, __LINE__, __func__, "!(" #expr ")", __VA_ARGS__); \
    } while (0)

/* Comparisons: the operands are macro-expanded before they are shown. */
#define varo_assert_cmptype(type, fmt, n1, cmp, ncmp, n2) \
    do { \
        type __n1 = (n1), __n2 = (n2); \
        if (!(__n1 cmp __n2)) \
            __varo_fail_assert(NULL, __VARO_FILE__, __LINE__, __func__, #n1 " " #cmp " " #n2, \
                               "error: " fmt " " #ncmp " " fmt "\n", __n1, __n2); \
    } while (0)

#define varo_assert_cmpint(n1, cmp, ncmp, n2) varo_assert_cmptype(int, "%d", n1, cmp, ncmp, n2)
#define varo_assert_cmpuint(n1, cmp, ncmp, n2) varo_assert_cmptype(unsigned int, "%#x", n1, cmp, ncmp, n2)
#define varo_assert_cmpu64(n1, cmp, ncmp, n2) \
    varo_assert_cmptype(unsigned long long, "%#llx", n1, cmp, ncmp, n2)
#define varo_assert_cmpdouble(n1, cmp, ncmp, n2) varo_assert_cmptype(double, "%#lf", n1, cmp, ncmp, n2)

#define varo_assert_eq(n1, n2) varo_assert_cmpint(n1, ==, !=, n2)
#define varo_assert_neq(n1, n2) varo_assert_cmpint(n1, !=, ==, n2)
#define varo_assert_lt(n1, n2) varo_assert_cmpint(n1, <, >=, n2)
#define varo_assert_lte(n1, n2) varo_assert_cmpint(n1, <=, >, n2)
#define varo_assert_eq_u32(n1, n2) varo_assert_cmpuint(n1, ==, !=, n2)
#define varo_assert_neq_u32(n1, n2) varo_assert_cmpuint(n1, !=, ==, n2)
#define varo_assert_lt_u32(n1, n2) varo_assert_cmpuint(n1, <, >=, n2)
#define varo_assert_lte_u32(n1, n2) varo_assert_cmpuint(n1, <=, >, n2)
#define varo_assert_eq_u64(n1, n2) varo_assert_cmpu64(n1, ==, !=, n2)
#define varo_assert_neq_u64(n1, n2) varo_assert_cmpu64(n1, !=, ==, n2)
#define varo_assert_lt_u64(n1, n2) varo_assert_cmpu64(n1, <, >=, n2)
#define varo_assert_lte_u64(n1, n2) varo_assert_cmpu64(n1, <=, >, n2)
#define varo_assert_eq_double(n1, n2) varo_assert_cmpdouble(n1, ==, !=, n2)

/* x lies within pct percent of ref. */
#define varo_assert_within(x, ref, pct) \
    varo_assert_f(100 * x <= (100 + pct) * ref && 100 * x >= (100 - pct) * ref, \
                  "'%s' != '%s' (%lld not within %d%% tolerance of %lld)\n", #x, #ref, \
                  (long long)(x), (int)(pct), (long long)(ref))

/* Requirements: an unmet one skips; one that holds is logged at debug level.
 * While listing subtests they are not checked (only code outside fixtures
 * runs then), so that a requirement there does not end the list. */
#define varo_require(expr) \
    do { \
        if (varo_only_list_subtests()) \
            break; \
        if (!(expr)) \
            __varo_skip_check(__VARO_FILE__, __LINE__, __func__, #expr, NULL); \
        varo_debug("Test requirement passed: %s\n", #expr); \
    } while (0)

#define varo_require_f(expr, ...) \
    do { \
        if (varo_only_list_subtests()) \
            break; \
        if (!(expr)) \
            __varo_skip_check(__VARO_FILE__, __LINE__, __func__, #expr, __VA_ARGS__); \
        varo_debug("Test requirement passed: %s\n", #expr); \
    } while (0)

#define varo_skip_on(expr) \
    do { \
        if (varo_only_list_subtests()) \
            break; \
        if ((expr)) \
            __varo_skip_check(__VARO_FILE__, __LINE__, __func__, "!(" #expr ")", NULL); \
        varo_debug("Test requirement passed: !(%s)\n", #expr); \
    } while (0)

#define varo_skip_on_f(expr, ...) \
    do { \
        if (varo_only_list_subtests()) \
            break; \
        if ((expr)) \
            __varo_skip_check(__VARO_FILE__, __LINE__, __func__, "!(" #expr ")", __VA_ARGS__); \
        varo_debug("Test requirement passed: !(%s)\n", #expr); \
    } while (0)

/* A warning with the location; no failure. Evaluates to the condition. */
#define varo_warn_on(cond) \
    ({ \
        bool __c = (cond); \
        if (__c) \
            varo_warn("Warning on condition %s in function %s, file %s:%d\n", #cond, __func__, \
                      __VARO_FILE__, __LINE__); \
        __c; \
    })

#define do_or_die(x) varo_assert((x) == 0)
#define do_ioctl(fd, ioc, ioc_data) \
    do { \
        varo_assert_eq(varo_ioctl((fd), (ioc), (ioc_data)), 0); \
        errno = 0; \
    } while (0)
#define do_ioctl_err(fd, ioc, ioc_data, err) \
    do { \
        varo_assert_eq(varo_ioctl((fd), (ioc), (ioc_data)), -1); \
        varo_assert_eq(errno, err); \
        errno = 0; \
    } while (0)

/* Child processes. The body of a varo_fork loop runs in the child, which
 * then exits with 0; a failure in the child exits with a failure status,
 * and varo_waitchildren() turns it into a failure of the running subtest. */
bool __varo_fork(void);
void varo_waitchildren(void);
#define varo_fork(child, num_children) \
    for (child = 0; child < (num_children); child++) \
        for (; __varo_fork(); exit(0))

struct varo_helper_process {
    bool running;
    bool use_sigkill;
    pid_t pid;
    int id;
};
bool __varo_fork_helper(struct varo_helper_process *proc);
void varo_stop_helper(struct varo_helper_process *proc);
int varo_wait_helper(struct varo_helper_process *proc);
#define varo_fork_helper(proc) for (; __varo_fork_helper(proc); exit(0))

/* The signal helper: a child that interrupts this process with SIGCONT
 * every few hundred microseconds (a handler without SA_RESTART, so system
 * calls see EINTR and the library's ioctl restarts them), until stopped. */
void varo_fork_signal_helper(void);
void varo_stop_signal_helper(void);

/* Exit handlers run when the process ends, whatever the outcome (also on a
 * fatal signal). A forked child starts with none. */
typedef void (*varo_exit_handler_t)(int sig);
void varo_install_exit_handler(varo_exit_handler_t fn);

void varo_drop_root(void);

/* Nanoseconds since the first call on a zeroed timespec (which returns 0). */
uint64_t varo_nsec_elapsed(struct timespec *start);

#ifdef __cplusplus
}

/* C++ programs may also install a handler without the signal argument. */
void varo_install_exit_handler(void (*fn)(void));
#endif
