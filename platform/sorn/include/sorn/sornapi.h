/* sornapi.h: embedding interface of the sorn PostScript interpreter.
 *
 * One instance runs one interpreter session.  All three standard streams
 * go through the callbacks given with sornapi_set_stdio.  Return codes:
 *   0                 success
 *   SORN_E_QUIT       (-101) the session finished normally (quit, or the
 *                     program named on the command line has run to its end)
 *   SORN_E_FATAL      (-100) fatal error (bad switch, unusable device, ...)
 *   SORN_E_INFO       (-110) informational finish (help or version shown)
 *   -1 .. -9          a PostScript error raised outside the interactive loop
 */
#ifndef SORN_SORNAPI_H
#define SORN_SORNAPI_H

#ifdef __cplusplus
extern "C" {
#endif

#define SORN_E_QUIT (-101)
#define SORN_E_FATAL (-100)
#define SORN_E_INFO (-110)

#define SORN_E_UNDEFINED (-1)
#define SORN_E_TYPECHECK (-2)
#define SORN_E_STACKUNDERFLOW (-3)
#define SORN_E_SYNTAXERROR (-4)
#define SORN_E_RANGECHECK (-5)
#define SORN_E_UNDEFINEDRESULT (-6)
#define SORN_E_LIMITCHECK (-7)
#define SORN_E_INVALIDACCESS (-8)
#define SORN_E_IOERROR (-9)

typedef int (*sorn_stdin_fn)(void *caller, char *buf, int len);
typedef int (*sorn_stdout_fn)(void *caller, const char *buf, int len);

int sornapi_new_instance(void **instance, void *caller);
int sornapi_set_stdio(void *instance, sorn_stdin_fn in, sorn_stdout_fn out, sorn_stdout_fn err);
int sornapi_init_with_args(void *instance, int argc, char **argv);
int sornapi_run_string(void *instance, const char *str, int user_errors, int *exit_code);
int sornapi_exit(void *instance);
void sornapi_delete_instance(void *instance);

#ifdef __cplusplus
}
#endif

#endif
