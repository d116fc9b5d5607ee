// sorn: command-line front end of the sorn PostScript interpreter.
//
//   sorn [switches] [-]
//
// With "-" the program on standard input is run to its end (pages go to the
// device chosen with -sDEVICE= and -sOutputFile=); without it the
// interpreter reads and runs standard input interactively.  Exit status 0
// when the session ended normally, 1 otherwise.
#include "sorn/sornapi.h"

#include <cstdio>
#include <unistd.h>

static int read_stdin(void *, char *buf, int len)
{
	return (int)read(STDIN_FILENO, buf, len);
}

static int write_stream(FILE *f, const char *buf, int len)
{
	return (int)fwrite(buf, 1, len, f);
}

static int write_stdout(void *, const char *buf, int len) { return write_stream(stdout, buf, len); }
static int write_stderr(void *, const char *buf, int len) { return write_stream(stderr, buf, len); }

int main(int argc, char **argv)
{
	void *sorn = nullptr;
	int code = sornapi_new_instance(&sorn, nullptr);
	if (code != 0)
		return 1;
	sornapi_set_stdio(sorn, read_stdin, write_stdout, write_stderr);
	code = sornapi_init_with_args(sorn, argc, argv);
	if (code == 0) {
		int status = 0;
		code = sornapi_run_string(sorn, "systemdict /start get exec\n", 0, &status);
	}
	int exit_code = sornapi_exit(sorn);
	if (code == 0 || code == SORN_E_QUIT)
		code = exit_code;
	sornapi_delete_instance(sorn);
	if (fflush(stdout) != 0)
		return 1;
	return code == 0 || code == SORN_E_QUIT || code == SORN_E_INFO ? 0 : 1;
}
