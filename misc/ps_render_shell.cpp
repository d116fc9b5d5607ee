// ps_render_shell: interactive front end to the PostScript interpreter
// library.  Every argument, argument 0 included, goes to the interpreter;
// its three streams are the process's own, and every write is flushed at
// once so output reaches a pipe while the session goes on.
//
// Exit status from the interpreter's final code: 0 (also for a normal quit
// or an informational finish), 1 for a fatal error, 255 for anything else.
#include <sorn/sornapi.h>

#include <cstdio>
#include <unistd.h>

static const char start_loop[] = "systemdict /start get exec\n";

static int stdin_callback(void *, char *buf, int len)
{
	return (int)read(STDIN_FILENO, buf, (size_t)len);
}

static int write_flushed(FILE *stream, const char *buf, int len)
{
	fwrite(buf, 1, (size_t)len, stream);
	fflush(stream);
	return len;
}

static int stdout_callback(void *, const char *buf, int len) { return write_flushed(stdout, buf, len); }
static int stderr_callback(void *, const char *buf, int len) { return write_flushed(stderr, buf, len); }

static int exit_status(int code)
{
	if (code == 0 || code == SORN_E_QUIT || code == SORN_E_INFO)
		return 0;
	if (code == SORN_E_FATAL)
		return 1;
	return 255;
}

int main(int argc, char **argv)
{
	void *instance = nullptr;
	int code = sornapi_new_instance(&instance, nullptr);
	if (code != 0)
		return exit_status(code);

	sornapi_set_stdio(instance, stdin_callback, stdout_callback, stderr_callback);
	code = sornapi_init_with_args(instance, argc, argv);
	if (code == 0) {
		int interpreter_exit = 0;
		code = sornapi_run_string(instance, start_loop, 0, &interpreter_exit);
	}
	int exit_code = sornapi_exit(instance);
	if (code == 0 || code == SORN_E_QUIT)
		code = exit_code;
	sornapi_delete_instance(instance);
	return exit_status(code);
}
