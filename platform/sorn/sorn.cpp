// libsorn: a small PostScript interpreter behind the sornapi embedding calls.
//
// It runs a documented subset of the language (see docs/misc.md): numbers,
// strings, names, literal names and procedures; stack, arithmetic,
// comparison and dictionary operators; `=`, `==`, `print`, `stack`; `if`,
// `ifelse`, `exec`, `quit`; the interactive loop `start` in systemdict; and a
// page device with `setrgbcolor`, `setgray`, `rectfill` and `showpage` that
// writes RGBA PNG pages (device "pngalpha") or discards them ("nullpage").
// There are no file or system operators.
#include "sorn/sornapi.h"

#include <gd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The tag says which field of an object holds its value: i for integer and boolean, r for real,
// text for string, name, literal and op, body for proc, op for op, dict for dict. A name is
// executable, while a literal is the same text pushed as data.
enum class kind { integer, real, boolean, string, name, literal, proc, op, dict };

struct instance;
struct object;
using proc_body = std::vector<object>;
using op_fn = int (*)(instance &);
using dictionary = std::map<std::string, object>;

// Objects are passed and stored by value. A copy is cheap because text and body are shared through
// reference counts, so neither may be changed once an object holds it.
struct object {
	kind k = kind::integer;
	long i = 0;
	double r = 0;
	// Characters of a string, name or operator name.  Copies of an object
	// share them, as copies of a PostScript string share its characters
	// (nothing here changes a string in place).
	std::shared_ptr<const std::string> text;
	// Falls back to one static empty string, so it can be called on an object of any kind. The
	// reference lasts only as long as some object still shares the text.
	const std::string &s() const
	{
		static const std::string none;
		return text ? *text : none;
	}
	std::shared_ptr<const proc_body> body;
	op_fn op = nullptr;
	// Not owned: push_dict points it at a map inside the instance, so an object holding it must
	// not outlive that instance.
	dictionary *dict = nullptr;
};

constexpr size_t max_stack = 65536;
// Bounds both nested procedure calls (run_body) and nested braces in the source (scan_proc), since
// both recurse on the C++ stack.
constexpr int max_depth = 200;
// Bounds the incomplete line left over in the interactive loop, not the total input of a session.
constexpr size_t max_pending = 1 << 20;
constexpr size_t max_program = 64u << 20;
constexpr int max_side = 16384;
// A separate limit from max_side: 16384 x 4096 is exactly 67108864 pixels and passes, while 16384
// x 4097 is refused although both sides are within range.
constexpr long max_pixels = 64L << 20;

// State of one session. Dictionaries, operand stack, colour and page carry over from one run of
// program text to the next; an error clears none of them.
struct instance {
	void *caller = nullptr;
	sorn_stdin_fn in = nullptr;
	sorn_stdout_fn out = nullptr;
	sorn_stdout_fn err = nullptr;
	bool quiet = false;
	bool initialised = false;
	bool in_loop = false;
	dictionary systemdict, userdict;
	std::vector<object> stack;
	int depth = 0;
	// Written by fail and printed later by report, so a code must go through fail before it is
	// reported.
	std::string error_name, error_command;
	// page device
	std::string device = "nullpage";
	std::string output = "-";
	// Opened by the first page written to a path and kept open, so later pages follow in the same
	// file. sornapi_exit or sornapi_delete_instance closes it.
	FILE *output_file = nullptr;
	int width = 612, height = 792;
	// Page coordinates of the lower left corner, taken from %%BoundingBox and subtracted by
	// rectfill.
	double origin_x = 0, origin_y = 0;
	bool size_from_switches = false;
	// Null until something is painted or shown. While it exists the page size can no longer change
	// through a comment.
	gdImagePtr page = nullptr;
	int colour = 0;
	int pages = 0;
};

// ---- call trace for tests (SORN_STANDIN_TRACE names a file to append to) ----

void trace(const char *fmt, ...)
{
	const char *path = getenv("SORN_STANDIN_TRACE");
	if (!path || !*path)
		return;
	char line[256];
	va_list ap;
	va_start(ap, fmt);
	// One byte less than the buffer is offered, which leaves room for the newline. vsnprintf
	// returns the untruncated length, so n has to be cut back to 254 before it is used as an
	// index.
	int n = vsnprintf(line, sizeof line - 1, fmt, ap);
	va_end(ap);
	if (n < 0)
		return;
	if (n > (int)sizeof line - 2)
		n = sizeof line - 2;
	line[n++] = '\n';
	int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
	if (fd < 0)
		return;
	// A failed write is ignored, so tracing does not alter the result of the call being traced.
	if (write(fd, line, n) < 0) {
	}
	close(fd);
}

// Reads a whole decimal integer from an environment variable. Unset, empty or partly numeric text
// such as "12x" returns false and leaves *value alone.
bool knob(const char *name, int *value)
{
	const char *v = getenv(name);
	if (!v || !*v)
		return false;
	char *end;
	long l = strtol(v, &end, 10);
	if (*end)
		return false;
	*value = (int)l;
	return true;
}

// ---- streams ----

int default_in(void *, char *buf, int len) { return (int)read(0, buf, len); }
int default_out(void *, const char *buf, int len) { return (int)write(1, buf, len); }
int default_err(void *, const char *buf, int len) { return (int)write(2, buf, len); }

// Repeats the callback until all bytes are taken, since it may accept only part of them. A result
// of 0 or less drops the rest without raising a PostScript error.
void emit(instance &in, sorn_stdout_fn fn, const char *p, size_t len)
{
	while (len > 0) {
		// The callback takes its length as an int, so a longer buffer is handed over in pieces of
		// at most 2^30 bytes.
		int chunk = len > (1u << 30) ? (1 << 30) : (int)len;
		int n = fn(in.caller, p, chunk);
		if (n <= 0)
			return;
		p += n;
		len -= n;
	}
}
void out_text(instance &in, const std::string &s) { emit(in, in.out, s.data(), s.size()); }
void err_text(instance &in, const std::string &s) { emit(in, in.err, s.data(), s.size()); }

// ---- errors ----

const char *error_text(int code)
{
	switch (code) {
	case SORN_E_UNDEFINED: return "undefined";
	case SORN_E_TYPECHECK: return "typecheck";
	case SORN_E_STACKUNDERFLOW: return "stackunderflow";
	case SORN_E_SYNTAXERROR: return "syntaxerror";
	case SORN_E_RANGECHECK: return "rangecheck";
	case SORN_E_UNDEFINEDRESULT: return "undefinedresult";
	case SORN_E_LIMITCHECK: return "limitcheck";
	case SORN_E_INVALIDACCESS: return "invalidaccess";
	case SORN_E_IOERROR: return "ioerror";
	default: return "unknownerror";
	}
}

// Records the error and hands the code back, so callers can write "return fail(...)". Nothing is
// printed here; that is left to report at the point where the error stops travelling.
int fail(instance &in, int code, const std::string &command)
{
	in.error_name = error_text(code);
	in.error_command = command;
	return code;
}

void report(instance &in, int code)
{
	// Quit travels as a negative code like an error, but it is a normal finish and prints nothing.
	if (code >= 0 || code == SORN_E_QUIT)
		return;
	err_text(in, "Error: /" + in.error_name + " in " + in.error_command + "\n");
}

// ---- text forms ----

std::string number_text(const object &o)
{
	if (o.k == kind::integer)
		return std::to_string(o.i);
	char buf[64];
	snprintf(buf, sizeof buf, "%g", o.r);
	// Keeps a real recognisable as one: 3 prints as "3.0", while "2.5", "1e+06", "inf" and "nan"
	// already contain one of these characters and stay as they are.
	if (!strpbrk(buf, ".eninf"))
		strcat(buf, ".0");
	return buf;
}

// With full set this gives the form of ==, which keeps string parentheses and the slash of a
// literal; otherwise the plain form of =. The recursion into procedures is bounded because
// scan_proc limits how deep they can nest.
std::string show(const object &o, bool full)
{
	switch (o.k) {
	case kind::integer:
	case kind::real: return number_text(o);
	case kind::boolean: return o.i ? "true" : "false";
	case kind::string: {
		if (!full)
			return o.s();
		std::string t = "(";
		for (unsigned char c : o.s()) {
			if (c == '(' || c == ')' || c == '\\') {
				t += '\\';
				t += (char)c;
			} else if (c < 32 || c > 126) {
				char esc[8];
				// Three digits are written even for small values: byte 10 becomes \012. A shorter
				// form would swallow a digit that follows it when the text is scanned again.
				snprintf(esc, sizeof esc, "\\%03o", c);
				t += esc;
			} else {
				t += (char)c;
			}
		}
		return t + ")";
	}
	case kind::name: return o.s();
	case kind::literal: return full ? "/" + o.s() : o.s();
	case kind::proc: {
		if (!full)
			return "--nostringval--";
		std::string t = "{";
		for (size_t n = 0; n < o.body->size(); n++)
			t += (n ? " " : "") + show((*o.body)[n], true);
		return t + "}";
	}
	case kind::op: return full ? "--" + o.s() + "--" : "--nostringval--";
	// The contents are not listed. A dictionary can hold itself, as after "/d userdict def", and
	// walking it would not end.
	case kind::dict: return "-dict-";
	}
	return "";
}

// ---- operand stack helpers ----

int need(instance &in, size_t n, const char *op)
{
	// Operators call this first, because pop and direct stack indexing make no check of their own.
	return in.stack.size() < n ? fail(in, SORN_E_STACKUNDERFLOW, op) : 0;
}

int push(instance &in, object o, const char *op)
{
	if (in.stack.size() >= max_stack)
		return fail(in, SORN_E_LIMITCHECK, op);
	in.stack.push_back(std::move(o));
	return 0;
}

// The stack must not be empty; callers establish that with need.
object pop(instance &in)
{
	object o = std::move(in.stack.back());
	in.stack.pop_back();
	return o;
}

bool is_number(const object &o) { return o.k == kind::integer || o.k == kind::real; }
double as_real(const object &o) { return o.k == kind::integer ? (double)o.i : o.r; }

object make_int(long v)
{
	object o;
	o.i = v;
	return o;
}
object make_real(double v)
{
	object o;
	o.k = kind::real;
	o.r = v;
	return o;
}
object make_bool(bool v)
{
	object o;
	o.k = kind::boolean;
	o.i = v;
	return o;
}

// Pops n numbers into v[] (bottom first); typecheck leaves the stack as it was.
int pop_numbers(instance &in, int n, double *v, const char *op)
{
	if (int rc = need(in, n, op))
		return rc;
	for (int k = 0; k < n; k++)
		if (!is_number(in.stack[in.stack.size() - n + k]))
			return fail(in, SORN_E_TYPECHECK, op);
	// The top of the stack is the last operand, so the array is filled from its end: "1 2 3" gives
	// v = {1, 2, 3}. All types were checked before the first pop.
	for (int k = n - 1; k >= 0; k--)
		v[k] = as_real(pop(in));
	return 0;
}

// ---- execution ----

int exec_object(instance &in, const object &o, const std::string &where);

// Runs the names in a body and pushes everything else, so a nested procedure becomes an operand,
// as in "{ 1 2 add } if". The caller must keep the body alive, because the program may drop or
// redefine the object it came from.
int run_body(instance &in, const proc_body &body)
{
	if (in.depth >= max_depth)
		return fail(in, SORN_E_LIMITCHECK, "exec");
	in.depth++;
	int rc = 0;
	for (const object &o : body) {
		if (o.k == kind::name)
			rc = exec_object(in, o, o.s());
		else
			rc = push(in, o, "exec");
		// Quit stops the loop just as an error does. Leaving by break rather than return keeps the
		// depth count balanced.
		if (rc)
			break;
	}
	in.depth--;
	return rc;
}

// userdict comes first, so a program can shadow an operator or even true. The pointer leads into
// the map and is only good until that entry is next changed.
const object *lookup(instance &in, const std::string &name)
{
	auto u = in.userdict.find(name);
	if (u != in.userdict.end())
		return &u->second;
	auto s = in.systemdict.find(name);
	return s == in.systemdict.end() ? nullptr : &s->second;
}

// Executes an executable object: a name is looked up, a procedure runs, an
// operator is called; anything else is pushed.
int exec_object(instance &in, const object &o, const std::string &where)
{
	switch (o.k) {
	case kind::name: {
		const object *v = lookup(in, o.s());
		if (!v)
			return fail(in, SORN_E_UNDEFINED, o.s());
		// A name held as a value is pushed instead of being looked up in turn, so lookups cannot
		// chain without end.
		if (v->k == kind::name)
			return push(in, *v, "exec");
		// The copy keeps the procedure alive while it runs. In "/f { /f 1 def 2 } def f" the body
		// replaces its own dictionary entry, which would otherwise free the body in the middle of
		// the loop.
		object copy = *v;
		return exec_object(in, copy, o.s());
	}
	case kind::proc: return run_body(in, *o.body);
	case kind::op: {
		// Names the command as the program called it, which differs from the operator's own name
		// when it was stored under another one. An operator that calls fail overwrites this.
		in.error_command = where;
		return o.op(in);
	}
	default: return push(in, o, "exec");
	}
}

// ---- scanner ----

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == 0; }
// strchr also matches the terminating zero, so a NUL byte counts as a delimiter, in line with
// is_space.
bool is_delim(char c) { return strchr("()<>[]{}/%", c) != nullptr; }

// A window on the program text. line_start is true while the next character begins a line; only
// there is a comment examined for a page size.
struct scanner {
	const char *p;
	const char *end;
	bool line_start;
};

// The one page-size limit, for the size switches and %%BoundingBox alike:
// whole sides of 1 to max_side pixels, at most max_pixels in all.
bool page_size_ok(double w, double h)
{
	// The product is formed in double, so large sides cannot overflow, and a NaN fails the
	// comparisons.
	return w >= 1 && h >= 1 && w <= max_side && h <= max_side && w * h <= (double)max_pixels;
}

void page_size_from_comment(instance &in, const char *p, const char *end)
{
	std::string line(p, end);
	double llx, lly, urx, ury;
	// The size is frozen once a page exists or has been finished, and a size given by a switch
	// wins over the comment.
	if (in.page || in.pages || in.size_from_switches)
		return;
	// sscanf needs terminated text, hence the copy of the line above. Fewer than four numbers, as
	// with "(atend)", leaves the size unchanged.
	if (sscanf(line.c_str(), "%%%%BoundingBox: %lf %lf %lf %lf", &llx, &lly, &urx, &ury) != 4)
		return;
	// %lf also accepts "inf" and "nan", which must not reach the page origin.
	if (!std::isfinite(llx) || !std::isfinite(lly) || !std::isfinite(urx) || !std::isfinite(ury))
		return;
	// Partial pixels round up: "10.5 20 110 220" gives a width of ceil(99.5) = 100, a height of
	// 200 and an origin of (10.5, 20).
	double w = std::ceil(urx - llx), h = std::ceil(ury - lly);
	if (!page_size_ok(w, h))
		return;
	in.width = (int)w;
	in.height = (int)h;
	in.origin_x = llx;
	in.origin_y = lly;
}

// Accepts the token only if all of it is a number; otherwise o is untouched and next_token makes
// it a name. So "-", ".", "1e" and "12abc" are names, while "5." and ".5" are reals.
bool parse_number(const std::string &t, object &o)
{
	size_t n = 0, digits = 0;
	bool real = false;
	if (n < t.size() && (t[n] == '+' || t[n] == '-'))
		n++;
	while (n < t.size() && isdigit((unsigned char)t[n]))
		n++, digits++;
	if (n < t.size() && t[n] == '.') {
		real = true;
		n++;
		while (n < t.size() && isdigit((unsigned char)t[n]))
			n++, digits++;
	}
	if (!digits)
		return false;
	if (n < t.size() && (t[n] == 'e' || t[n] == 'E')) {
		real = true;
		n++;
		if (n < t.size() && (t[n] == '+' || t[n] == '-'))
			n++;
		size_t exp_digits = 0;
		while (n < t.size() && isdigit((unsigned char)t[n]))
			n++, exp_digits++;
		if (!exp_digits)
			return false;
	}
	if (n != t.size())
		return false;
	if (!real) {
		// strtol signals overflow only through errno, which it never resets, so it is cleared
		// first. An integer that does not fit a long falls through and becomes a real.
		errno = 0;
		long v = strtol(t.c_str(), nullptr, 10);
		if (errno != ERANGE) {
			o = make_int(v);
			return true;
		}
	}
	o = make_real(strtod(t.c_str(), nullptr));
	return true;
}

// Token results share an int with the negative error codes. tok_end is 0 so that run_text can
// return it directly as success.
enum { tok_end = 0, tok_object = 1, tok_close = 2 };

// Starts after the opening parenthesis. Balanced inner parentheses belong to the string, so
// "(a(b)c)" yields a(b)c; running out of text before the last one closes is a syntaxerror.
int scan_string(instance &in, scanner &sc, object &o)
{
	int nest = 1;
	std::string t;
	while (sc.p < sc.end) {
		char c = *sc.p++;
		if (c == '\\' && sc.p < sc.end) {
			char e = *sc.p++;
			switch (e) {
			case 'n': t += '\n'; break;
			case 't': t += '\t'; break;
			case 'r': t += '\r'; break;
			case 'b': t += '\b'; break;
			case 'f': t += '\f'; break;
			// A backslash before a newline joins the two lines, and neither character is kept.
			case '\n': break;
			default:
				if (e >= '0' && e <= '7') {
					int v = e - '0';
					// Takes up to two more octal digits: \101 gives (1*8+0)*8+1 = 65, an "A".
					// Values above 255, such as \777, keep only their low eight bits.
					for (int k = 0; k < 2 && sc.p < sc.end && *sc.p >= '0' && *sc.p <= '7'; k++)
						v = v * 8 + (*sc.p++ - '0');
					t += (char)(v & 0xff);
				} else {
					// An unknown escape drops just the backslash. This is how \( and \) enter a
					// string without changing the nesting count.
					t += e;
				}
			}
			continue;
		}
		if (c == '(')
			nest++;
		else if (c == ')' && --nest == 0) {
			o = object();
			o.k = kind::string;
			o.text = std::make_shared<const std::string>(std::move(t));
			return tok_object;
		}
		t += c;
	}
	return fail(in, SORN_E_SYNTAXERROR, "--string--");
}

int next_token(instance &in, scanner &sc, object &o, int nest);

// Collects tokens up to the matching brace without executing them; next_token calls back here for
// inner braces. nest counts the braces already open, so 200 levels are accepted and the next is a
// limitcheck.
int scan_proc(instance &in, scanner &sc, object &o, int nest)
{
	if (nest >= max_depth)
		return fail(in, SORN_E_LIMITCHECK, "{");
	auto body = std::make_shared<proc_body>();
	for (;;) {
		object e;
		int rc = next_token(in, sc, e, nest + 1);
		if (rc < 0)
			return rc;
		if (rc == tok_end)
			return fail(in, SORN_E_SYNTAXERROR, "{");
		if (rc == tok_close)
			break;
		body->push_back(std::move(e));
	}
	o = object();
	o.k = kind::proc;
	o.body = std::move(body);
	return tok_object;
}

int next_token(instance &in, scanner &sc, object &o, int nest)
{
	for (;;) {
		while (sc.p < sc.end && is_space(*sc.p)) {
			// Set again for each blank, so only a line break directly before the next character
			// leaves it true. An indented %%BoundingBox is therefore an ordinary comment.
			sc.line_start = *sc.p == '\n' || *sc.p == '\r';
			sc.p++;
		}
		if (sc.p >= sc.end)
			return tok_end;
		if (*sc.p != '%')
			break;
		const char *eol = (const char *)memchr(sc.p, '\n', sc.end - sc.p);
		if (!eol)
			eol = sc.end;
		if (sc.line_start)
			page_size_from_comment(in, sc.p, eol);
		// Stops on the newline rather than after it, so the blank-skipping loop sees it and marks
		// the next line start.
		sc.p = eol;
	}
	sc.line_start = false;
	char c = *sc.p++;
	switch (c) {
	case '(': return scan_string(in, sc, o);
	case '{': return scan_proc(in, sc, o, nest);
	case '}':
		// A closing brace ends a procedure only when one is open; at the top level it is an error.
		if (nest == 0)
			return fail(in, SORN_E_SYNTAXERROR, "}");
		return tok_close;
	case ')': return fail(in, SORN_E_SYNTAXERROR, ")");
	case '[':
	case ']':
	case '<':
	case '>': return fail(in, SORN_E_SYNTAXERROR, std::string(1, c));
	default: break;
	}
	bool literal = c == '/';
	// c has already been consumed, so an ordinary token starts one character back, while a literal
	// starts after its slash.
	const char *start = literal ? sc.p : sc.p - 1;
	while (sc.p < sc.end && !is_space(*sc.p) && !is_delim(*sc.p))
		sc.p++;
	std::string text(start, sc.p);
	o = object();
	// A literal is never tried as a number: /12 is the name "12".
	if (!literal && parse_number(text, o))
		return tok_object;
	o.k = literal ? kind::literal : kind::name;
	o.text = std::make_shared<const std::string>(std::move(text));
	return tok_object;
}

// Runs program text; returns 0, SORN_E_QUIT or an error code (not yet reported).
int run_text(instance &in, const char *text, size_t len)
{
	// Tokens run as they are scanned, so whatever precedes a syntax error has already taken
	// effect. The rest of the text is abandoned at the first nonzero result.
	scanner sc{text, text + len, true};
	for (;;) {
		object o;
		int rc = next_token(in, sc, o, 0);
		if (rc <= 0)
			return rc;
		// Only names execute at this level. A procedure is pushed, waiting for an operator such as
		// exec or if.
		rc = o.k == kind::name ? exec_object(in, o, o.s()) : push(in, std::move(o), "--scan--");
		if (rc)
			return rc;
	}
}

// ---- operators ----

int op_pop(instance &in)
{
	if (int rc = need(in, 1, "pop"))
		return rc;
	pop(in);
	return 0;
}

int op_dup(instance &in)
{
	if (int rc = need(in, 1, "dup"))
		return rc;
	// push takes its argument by value, so the copy is made before the vector can grow and move
	// its elements.
	return push(in, in.stack.back(), "dup");
}

int op_exch(instance &in)
{
	if (int rc = need(in, 2, "exch"))
		return rc;
	std::swap(in.stack[in.stack.size() - 1], in.stack[in.stack.size() - 2]);
	return 0;
}

int op_clear(instance &in)
{
	in.stack.clear();
	return 0;
}

int op_count(instance &in) { return push(in, make_int((long)in.stack.size()), "count"); }

// Operands stay on the stack until the result is known, so an error leaves both in place. Two
// integers give an integer except for div, which always yields a real, and for results that
// overflow.
int arith(instance &in, const char *name, char how)
{
	if (int rc = need(in, 2, name))
		return rc;
	object &a = in.stack[in.stack.size() - 2];
	object &b = in.stack[in.stack.size() - 1];
	if (!is_number(a) || !is_number(b))
		return fail(in, SORN_E_TYPECHECK, name);
	object r;
	long v;
	bool ints = a.k == kind::integer && b.k == kind::integer;
	if (how == '/' || how == 'i' || how == '%') {
		// Checked before the operand types of idiv and mod, so "1.5 0 idiv" is an undefinedresult
		// and not a typecheck.
		if (as_real(b) == 0)
			return fail(in, SORN_E_UNDEFINEDRESULT, name);
		// A divisor of -1 is handled without dividing, because LONG_MIN / -1 overflows in C++.
		// Other quotients truncate towards zero: "-7 2 idiv" gives -3 and "-7 2 mod" gives -1.
		if (how == '/')
			r = make_real(as_real(a) / as_real(b));
		else if (!ints)
			return fail(in, SORN_E_TYPECHECK, name);
		else if (b.i == -1)
			r = how == 'i' ? make_int(a.i == LONG_MIN ? LONG_MIN : -a.i) : make_int(0);
		else
			r = make_int(how == 'i' ? a.i / b.i : a.i % b.i);
	} else if (ints && how == '+' && !__builtin_add_overflow(a.i, b.i, &v)) {
		r = make_int(v);
	} else if (ints && how == '-' && !__builtin_sub_overflow(a.i, b.i, &v)) {
		r = make_int(v);
	} else if (ints && how == '*' && !__builtin_mul_overflow(a.i, b.i, &v)) {
		r = make_int(v);
	} else {
		// Reached with at least one real operand or after an integer overflow; the result is then
		// computed in double.
		double x = as_real(a), y = as_real(b);
		r = make_real(how == '+' ? x + y : how == '-' ? x - y : x * y);
	}
	in.stack.pop_back();
	in.stack.back() = r;
	return 0;
}

int op_add(instance &in) { return arith(in, "add", '+'); }
int op_sub(instance &in) { return arith(in, "sub", '-'); }
int op_mul(instance &in) { return arith(in, "mul", '*'); }
int op_div(instance &in) { return arith(in, "div", '/'); }
int op_idiv(instance &in) { return arith(in, "idiv", 'i'); }
int op_mod(instance &in) { return arith(in, "mod", '%'); }

int op_neg(instance &in)
{
	if (int rc = need(in, 1, "neg"))
		return rc;
	object &a = in.stack.back();
	// The negative of LONG_MIN does not fit a long, so that one value becomes a real.
	if (a.k == kind::integer && a.i != LONG_MIN)
		a.i = -a.i;
	else if (is_number(a))
		a = make_real(-as_real(a));
	else
		return fail(in, SORN_E_TYPECHECK, "neg");
	return 0;
}

// Numbers compare by value across integer and real, and strings, names and literals by their
// characters, so "1 1.0 eq" and "(a) /a eq" are both true. Procedures are equal only if they share
// one body: "{1} {1} eq" is false, "{1} dup eq" is true.
bool same(const object &a, const object &b)
{
	if (is_number(a) && is_number(b))
		return as_real(a) == as_real(b);
	bool a_text = a.k == kind::string || a.k == kind::name || a.k == kind::literal;
	bool b_text = b.k == kind::string || b.k == kind::name || b.k == kind::literal;
	if (a_text && b_text)
		return a.s() == b.s();
	if (a.k != b.k)
		return false;
	switch (a.k) {
	case kind::boolean: return a.i == b.i;
	case kind::proc: return a.body == b.body;
	case kind::op: return a.op == b.op;
	case kind::dict: return a.dict == b.dict;
	default: return false;
	}
}

// how runs from 0 to 5 for eq, ne, lt, gt, le, ge. The first two take operands of any kind; the
// ordering ones need two numbers or two strings.
int compare(instance &in, const char *name, int how)
{
	if (int rc = need(in, 2, name))
		return rc;
	object &a = in.stack[in.stack.size() - 2];
	object &b = in.stack[in.stack.size() - 1];
	bool r;
	if (how == 0 || how == 1) {
		r = same(a, b) == (how == 0);
	} else if (is_number(a) && is_number(b)) {
		double x = as_real(a), y = as_real(b);
		r = how == 2 ? x < y : how == 3 ? x > y : how == 4 ? x <= y : x >= y;
	} else if (a.k == kind::string && b.k == kind::string) {
		int c = a.s().compare(b.s());
		r = how == 2 ? c < 0 : how == 3 ? c > 0 : how == 4 ? c <= 0 : c >= 0;
	} else {
		return fail(in, SORN_E_TYPECHECK, name);
	}
	in.stack.pop_back();
	in.stack.back() = make_bool(r);
	return 0;
}

int op_eq(instance &in) { return compare(in, "eq", 0); }
int op_ne(instance &in) { return compare(in, "ne", 1); }
int op_lt(instance &in) { return compare(in, "lt", 2); }
int op_gt(instance &in) { return compare(in, "gt", 3); }
int op_le(instance &in) { return compare(in, "le", 4); }
int op_ge(instance &in) { return compare(in, "ge", 5); }

int op_print_eq(instance &in)
{
	if (int rc = need(in, 1, "="))
		return rc;
	out_text(in, show(pop(in), false) + "\n");
	return 0;
}

int op_print_eqeq(instance &in)
{
	if (int rc = need(in, 1, "=="))
		return rc;
	out_text(in, show(pop(in), true) + "\n");
	return 0;
}

int op_print(instance &in)
{
	if (int rc = need(in, 1, "print"))
		return rc;
	if (in.stack.back().k != kind::string)
		return fail(in, SORN_E_TYPECHECK, "print");
	out_text(in, pop(in).s());
	return 0;
}

int op_stack(instance &in)
{
	// One line at a time: the stack may hold many copies of one long string.
	for (size_t n = in.stack.size(); n-- > 0;)
		out_text(in, show(in.stack[n], true) + "\n");
	return 0;
}

int op_exec(instance &in)
{
	if (int rc = need(in, 1, "exec"))
		return rc;
	object o = pop(in);
	// A string is handed back as data; its characters are not scanned as a program.
	if (o.k == kind::literal || o.k == kind::string)
		return push(in, std::move(o), "exec");
	return exec_object(in, o, "exec");
}

int op_if(instance &in)
{
	if (int rc = need(in, 2, "if"))
		return rc;
	object &c = in.stack[in.stack.size() - 2];
	object &p = in.stack[in.stack.size() - 1];
	if (c.k != kind::boolean || p.k != kind::proc)
		return fail(in, SORN_E_TYPECHECK, "if");
	// Popping invalidates the references c and p, so they are not used from here on. The local
	// object keeps the body alive even if the procedure clears the stack.
	object proc = pop(in);
	bool yes = pop(in).i;
	return yes ? run_body(in, *proc.body) : 0;
}

int op_ifelse(instance &in)
{
	if (int rc = need(in, 3, "ifelse"))
		return rc;
	size_t n = in.stack.size();
	if (in.stack[n - 3].k != kind::boolean || in.stack[n - 2].k != kind::proc || in.stack[n - 1].k != kind::proc)
		return fail(in, SORN_E_TYPECHECK, "ifelse");
	// The second procedure is on top, so it is popped first and is the one for false.
	object no = pop(in), yes = pop(in);
	bool c = pop(in).i;
	return run_body(in, *(c ? yes : no).body);
}

int op_def(instance &in)
{
	if (int rc = need(in, 2, "def"))
		return rc;
	object &key = in.stack[in.stack.size() - 2];
	if (key.k != kind::literal && key.k != kind::name && key.k != kind::string)
		return fail(in, SORN_E_TYPECHECK, "def");
	object value = pop(in);
	// Definitions go to userdict only. A program can thus hide a systemdict entry but not replace
	// it.
	in.userdict[pop(in).s()] = std::move(value);
	return 0;
}

int op_get(instance &in)
{
	if (int rc = need(in, 2, "get"))
		return rc;
	object &d = in.stack[in.stack.size() - 2];
	object &key = in.stack[in.stack.size() - 1];
	if (d.k != kind::dict || (key.k != kind::literal && key.k != kind::name && key.k != kind::string))
		return fail(in, SORN_E_TYPECHECK, "get");
	// Searches just the given dictionary, without the fallback that lookup has. The value found is
	// pushed and not executed, so "systemdict /add get" leaves the operator itself on the stack.
	auto it = d.dict->find(key.s());
	if (it == d.dict->end())
		return fail(in, SORN_E_UNDEFINED, "get");
	object v = it->second;
	in.stack.pop_back();
	in.stack.back() = std::move(v);
	return 0;
}

int push_dict(instance &in, dictionary *d, const char *name)
{
	object o;
	o.k = kind::dict;
	o.dict = d;
	return push(in, std::move(o), name);
}
int op_systemdict(instance &in) { return push_dict(in, &in.systemdict, "systemdict"); }
int op_userdict(instance &in) { return push_dict(in, &in.userdict, "userdict"); }

// The nonzero code unwinds all nested procedures and the interactive loop through their usual
// error paths.
int op_quit(instance &) { return SORN_E_QUIT; }

// ---- page device ----

int start_page(instance &in, const char *op)
{
	// Called by whichever operator needs the page first; later calls find it and do nothing.
	if (in.page)
		return 0;
	in.page = gdImageCreateTrueColor(in.width, in.height);
	if (!in.page)
		return fail(in, SORN_E_LIMITCHECK, op);
	// With blending off, gd stores colours as given. Otherwise the transparent fill below would
	// leave the image's initial black showing.
	gdImageAlphaBlending(in.page, 0);
	gdImageSaveAlpha(in.page, 1);
	gdImageFilledRectangle(in.page, 0, 0, in.width - 1, in.height - 1, gdTrueColorAlpha(255, 255, 255, gdAlphaTransparent));
	return 0;
}

// Clamps to 0..1 before scaling and rounds halves up, so 0.5 gives 127.5 and then 128. A NaN ends
// up as 0.
int channel(double v) { return (int)std::lround(std::fmin(1.0, std::fmax(0.0, v)) * 255.0); }

int op_setrgbcolor(instance &in)
{
	double v[3];
	if (int rc = pop_numbers(in, 3, v, "setrgbcolor"))
		return rc;
	in.colour = gdTrueColorAlpha(channel(v[0]), channel(v[1]), channel(v[2]), gdAlphaOpaque);
	return 0;
}

int op_setgray(instance &in)
{
	double v[1];
	if (int rc = pop_numbers(in, 1, v, "setgray"))
		return rc;
	in.colour = gdTrueColorAlpha(channel(v[0]), channel(v[0]), channel(v[0]), gdAlphaOpaque);
	return 0;
}

// Fills the device pixels whose centres lie inside the rectangle; one unit is
// one pixel and y grows upward from the bottom edge of the page.
int op_rectfill(instance &in)
{
	double v[4];
	if (int rc = pop_numbers(in, 4, v, "rectfill"))
		return rc;
	if (int rc = start_page(in, "rectfill"))
		return rc;
	double x0 = v[0] - in.origin_x, y0 = v[1] - in.origin_y;
	double x1 = x0 + v[2], y1 = y0 + v[3];
	// A negative width or height extends the other way: x 20 with width -10 covers 10 to 20.
	if (x1 < x0)
		std::swap(x0, x1);
	if (y1 < y0)
		std::swap(y0, y1);
	// Rounding the edges selects pixels by their centres: 1.4 to 3.6 becomes 1 to 4, that is
	// pixels 1, 2 and 3. Clipping happens in double, so huge coordinates are cut down before the
	// casts to int.
	double left = std::fmax(0, std::round(x0)), right = std::fmin(in.width, std::round(x1));
	double bottom = std::fmax(0, std::round(y0)), top = std::fmin(in.height, std::round(y1));
	if (left >= right || bottom >= top)
		return 0;
	// gd counts rows downward and includes both corners. On a page 792 high, a rectangle from 0 to
	// 10 fills rows 782 to 791.
	gdImageFilledRectangle(in.page, (int)left, in.height - (int)top, (int)right - 1, in.height - 1 - (int)bottom, in.colour);
	return 0;
}

int op_showpage(instance &in)
{
	if (in.device == "nullpage") {
		if (in.page)
			gdImageDestroy(in.page);
		in.page = nullptr;
		in.pages++;
		return 0;
	}
	// A page on which nothing was painted is still written, as a fully transparent image.
	if (int rc = start_page(in, "showpage"))
		return rc;
	int size = 0;
	void *png = gdImagePngPtr(in.page, &size);
	// Released before the result is tested, so the next page starts blank even when encoding
	// fails.
	gdImageDestroy(in.page);
	in.page = nullptr;
	in.pages++;
	if (!png)
		return fail(in, SORN_E_IOERROR, "showpage");
	int rc = 0;
	if (in.output == "-") {
		emit(in, in.out, (const char *)png, size);
	} else {
		// Opening with "wb" empties an existing file, which is why it happens once and not for
		// each page. If it fails, the pointer stays null and the next showpage tries again.
		if (!in.output_file)
			in.output_file = fopen(in.output.c_str(), "wb");
		if (!in.output_file || fwrite(png, 1, size, in.output_file) != (size_t)size)
			rc = fail(in, SORN_E_IOERROR, "showpage");
	}
	gdFree(png);
	return rc;
}

int op_start(instance &in);

void define_operators(instance &in)
{
	static const struct {
		const char *name;
		op_fn fn;
	} table[] = {
		{"pop", op_pop}, {"dup", op_dup}, {"exch", op_exch}, {"clear", op_clear}, {"count", op_count},
		{"add", op_add}, {"sub", op_sub}, {"mul", op_mul}, {"div", op_div}, {"idiv", op_idiv},
		{"mod", op_mod}, {"neg", op_neg}, {"eq", op_eq}, {"ne", op_ne}, {"lt", op_lt},
		{"gt", op_gt}, {"le", op_le}, {"ge", op_ge}, {"=", op_print_eq}, {"==", op_print_eqeq},
		{"print", op_print}, {"stack", op_stack}, {"exec", op_exec}, {"if", op_if},
		{"ifelse", op_ifelse}, {"def", op_def}, {"get", op_get}, {"systemdict", op_systemdict},
		{"userdict", op_userdict}, {"quit", op_quit}, {"start", op_start},
		{"setrgbcolor", op_setrgbcolor}, {"setgray", op_setgray}, {"rectfill", op_rectfill},
		{"showpage", op_showpage},
	};
	for (const auto &t : table) {
		object o;
		o.k = kind::op;
		o.text = std::make_shared<const std::string>(t.name);
		o.op = t.fn;
		in.systemdict[t.name] = o;
	}
	// These are plain values, not operators, so looking them up simply pushes a boolean.
	in.systemdict["true"] = make_bool(true);
	in.systemdict["false"] = make_bool(false);
}

// ---- interactive loop ----

// Length of the first line of the pending input that is complete: it ends
// with a newline outside any string and procedure.  0 when there is none.
// An error ends only the line it arises in.
size_t runnable_prefix(const std::string &s)
{
	int strings = 0, braces = 0;
	bool comment = false, escape = false;
	for (size_t n = 0; n < s.size(); n++) {
		char c = s[n];
		// A comment ends here before the test below, so the same newline can still complete the
		// line.
		if (c == '\n')
			comment = false;
		if (comment)
			continue;
		if (strings) {
			if (escape)
				escape = false;
			else if (c == '\\')
				escape = true;
			else if (c == '(')
				strings++;
			else if (c == ')')
				strings--;
			continue;
		}
		// A closing brace with none open is not counted. The line then still completes and the
		// scanner reports the syntaxerror. For "{1\n2} exec\n" the first newline lies inside the
		// braces, so the result is 11, the whole text.
		if (c == '%')
			comment = true;
		else if (c == '(')
			strings++;
		else if (c == '{')
			braces++;
		else if (c == '}' && braces > 0)
			braces--;
		else if (c == '\n' && braces == 0)
			return n + 1;
	}
	return 0;
}

// Turns an error into a printed message and 0, so the loop goes on with the stack and definitions
// as they were; only quit gets through.
int run_interactive(instance &in, const std::string &chunk)
{
	int rc = run_text(in, chunk.data(), chunk.size());
	if (rc == SORN_E_QUIT)
		return rc;
	report(in, rc);
	return 0;
}

int op_start(instance &in)
{
	// A nested loop would read from the same input as the outer one, so start refuses to run
	// inside itself.
	if (in.in_loop)
		return fail(in, SORN_E_INVALIDACCESS, "start");
	in.in_loop = true;
	std::string pending;
	char buf[4096];
	int rc = 0;
	for (;;) {
		// No prompt appears while an unfinished line, string or procedure is waiting for more
		// input.
		if (!in.quiet && pending.empty())
			out_text(in, "SORN> ");
		int n = in.in(in.caller, buf, sizeof buf);
		if (n < 0) {
			rc = fail(in, SORN_E_IOERROR, "start");
			break;
		}
		if (n == 0) {
			// Text left without a final newline still runs once at the end of input. If it stops
			// inside a string or procedure, the scanner reports a syntaxerror.
			if (!pending.empty())
				rc = run_interactive(in, pending);
			break;
		}
		pending.append(buf, n);
		size_t cut;
		// One read may bring several lines. They run one at a time, so an error costs only its own
		// line, and quit leaves the remaining ones unexecuted.
		while (rc != SORN_E_QUIT && (cut = runnable_prefix(pending)) > 0) {
			std::string chunk = pending.substr(0, cut);
			pending.erase(0, cut);
			rc = run_interactive(in, chunk);
		}
		if (rc == SORN_E_QUIT)
			break;
		if (pending.size() > max_pending) {
			// A line this long ends the session with the error: the input
			// that follows may lie inside a string or procedure and must
			// never run as code.
			rc = fail(in, SORN_E_LIMITCHECK, "--input--");
			break;
		}
	}
	in.in_loop = false;
	return rc;
}

// ---- command line ----

const char help_text[] =
	"Usage: sorn [switches] [-]\n"
	"  -q                 quiet: no banner or prompt\n"
	"  -dNAME[=value]     define a name (DEVICEWIDTHPOINTS, DEVICEHEIGHTPOINTS set the page size)\n"
	"  -sDEVICE=name      output device: pngalpha or nullpage (default)\n"
	"  -sOutputFile=path  where pages go; - is standard output\n"
	"  -                  run the program read from standard input, then finish\n"
	"  -h, --help         this text\n";

// Prints its message directly; these failures do not pass through fail and report.
int fatal(instance &in, const std::string &message)
{
	err_text(in, message);
	return SORN_E_FATAL;
}

int page_switch(instance &in, const char *value, int *side)
{
	char *end;
	double given = strtod(value, &end), v = std::ceil(given);
	bool width = side == &in.width;
	// The new side is checked against the other one's current value, so after a width of 16384 a
	// height of 5000 (81920000 pixels) is refused. Writing !(given >= 1) rejects NaN as well, and
	// an empty value parses as 0.
	if (*end || !(given >= 1) || !page_size_ok(width ? v : in.width, width ? in.height : v))
		return -1;
	*side = (int)v;
	in.size_from_switches = true;
	return 0;
}

// Reads to the end of input before running anything, unlike start. Errors are reported here, so
// the caller just passes the code on.
int run_standard_input(instance &in)
{
	std::string program;
	char buf[65536];
	for (;;) {
		int n = in.in(in.caller, buf, sizeof buf);
		if (n < 0) {
			report(in, fail(in, SORN_E_IOERROR, "-"));
			return SORN_E_IOERROR;
		}
		if (n == 0)
			break;
		program.append(buf, n);
		if (program.size() > max_program) {
			report(in, fail(in, SORN_E_LIMITCHECK, "-"));
			return SORN_E_LIMITCHECK;
		}
	}
	int rc = run_text(in, program.data(), program.size());
	report(in, rc);
	return rc;
}

// Arguments take effect from left to right, so a program run by "-" sees only the switches placed
// before it. argv[0] is skipped.
int parse_args(instance &in, int argc, char **argv)
{
	bool ran = false;
	for (int n = 1; n < argc && argv && argv[n]; n++) {
		const char *a = argv[n];
		if (!strcmp(a, "-q") || !strcmp(a, "-dQUIET")) {
			in.quiet = true;
		} else if (!strcmp(a, "-h") || !strcmp(a, "--help")) {
			out_text(in, help_text);
			return SORN_E_INFO;
		} else if (!strncmp(a, "-dDEVICEWIDTHPOINTS=", 20)) {
			if (page_switch(in, a + 20, &in.width))
				return fatal(in, std::string("Invalid value for ") + a + "\n");
		} else if (!strncmp(a, "-dDEVICEHEIGHTPOINTS=", 21)) {
			if (page_switch(in, a + 21, &in.height))
				return fatal(in, std::string("Invalid value for ") + a + "\n");
		} else if (!strncmp(a, "-d", 2) && a[2]) {
			// other definitions (NOPAUSE, BATCH, SAFER, ...) change nothing here
		} else if (!strncmp(a, "-sDEVICE=", 9)) {
			if (strcmp(a + 9, "pngalpha") && strcmp(a + 9, "nullpage"))
				return fatal(in, std::string("Unknown device: ") + (a + 9) + "\n");
			in.device = a + 9;
		} else if (!strncmp(a, "-sOutputFile=", 13)) {
			if (!a[13])
				return fatal(in, "Empty OutputFile\n");
			in.output = a + 13;
		} else if (!strncmp(a, "-s", 2) && strchr(a, '=')) {
			// other string definitions change nothing here
		} else if (!strcmp(a, "-")) {
			in.initialised = true;
			// A program that quits has finished normally, so the remaining arguments are still
			// processed.
			if (int rc = run_standard_input(in); rc != 0 && rc != SORN_E_QUIT)
				return rc;
			ran = true;
		} else if (a[0] == '-') {
			return fatal(in, std::string("Unrecognized switch: ") + a + "\n");
		} else {
			return fatal(in, std::string("Cannot run ") + a + ": this interpreter reads programs from standard input only\n");
		}
	}
	// Once a program has run, success is reported as quit, which tells the embedder that the
	// session is over.
	return ran ? SORN_E_QUIT : 0;
}

instance *get(void *p) { return static_cast<instance *>(p); }

} // namespace

extern "C" {

int sornapi_new_instance(void **handle, void *caller)
{
	int forced;
	if (!handle)
		return SORN_E_FATAL;
	*handle = nullptr;
	// A nonzero value makes creation fail with that code before anything is allocated, and the
	// handle stays null.
	if (knob("SORN_STANDIN_NEW_CODE", &forced) && forced != 0) {
		trace("new_instance %d", forced);
		return forced;
	}
	instance *in = new (std::nothrow) instance;
	if (!in)
		return SORN_E_FATAL;
	in->caller = caller;
	// The process's own streams serve until sornapi_set_stdio replaces them.
	in->in = default_in;
	in->out = default_out;
	in->err = default_err;
	define_operators(*in);
	*handle = in;
	trace("new_instance 0");
	return 0;
}

int sornapi_set_stdio(void *handle, sorn_stdin_fn in_fn, sorn_stdout_fn out_fn, sorn_stdout_fn err_fn)
{
	instance *in = get(handle);
	if (!in)
		return SORN_E_FATAL;
	// A null callback selects the default stream again; it does not keep the previous callback.
	in->in = in_fn ? in_fn : default_in;
	in->out = out_fn ? out_fn : default_out;
	in->err = err_fn ? err_fn : default_err;
	trace("set_stdio");
	return 0;
}

int sornapi_init_with_args(void *handle, int argc, char **argv)
{
	instance *in = get(handle);
	if (!in)
		return SORN_E_FATAL;
	int rc;
	// When this variable holds a number, it becomes the result and the arguments are not parsed at
	// all.
	if (knob("SORN_STANDIN_INIT_CODE", &rc)) {
		in->initialised = rc == 0;
	} else {
		rc = parse_args(*in, argc, argv);
		// A finished session still counts as initialised, so sornapi_run_string keeps working
		// until sornapi_exit.
		in->initialised = rc == 0 || rc == SORN_E_QUIT;
	}
	trace("init_with_args %d", rc);
	return rc;
}

int sornapi_run_string(void *handle, const char *str, int user_errors, int *exit_code)
{
	instance *in = get(handle);
	if (exit_code)
		*exit_code = 0;
	if (!in || !str || !in->initialised)
		return SORN_E_FATAL;
	int rc = run_text(*in, str, strlen(str));
	// Quit is returned to the caller but is neither reported nor counted as a failure in
	// *exit_code.
	if (rc < 0 && rc != SORN_E_QUIT) {
		report(*in, rc);
		if (exit_code)
			*exit_code = 1;
	}
	trace("run_string %d", rc);
	return rc;
}

int sornapi_exit(void *handle)
{
	instance *in = get(handle);
	if (!in)
		return SORN_E_FATAL;
	int rc = 0;
	// Buffered page data may reach the disk only at this point, so a failed close is returned as
	// an ioerror.
	if (in->output_file && fclose(in->output_file) != 0) {
		err_text(*in, "Error closing the output file\n");
		rc = SORN_E_IOERROR;
	}
	// Clearing the pointer, as with the page below, keeps sornapi_delete_instance from releasing
	// it a second time.
	in->output_file = nullptr;
	if (in->page)
		gdImageDestroy(in->page);
	in->page = nullptr;
	in->initialised = false;
	int forced;
	// Read after the cleanup, so a forced code changes the result but not what has been released.
	if (knob("SORN_STANDIN_EXIT_CODE", &forced))
		rc = forced;
	trace("exit %d", rc);
	return rc;
}

void sornapi_delete_instance(void *handle)
{
	instance *in = get(handle);
	if (!in)
		return;
	// Covers a session deleted without sornapi_exit; after that call both pointers are already
	// null.
	if (in->output_file)
		fclose(in->output_file);
	if (in->page)
		gdImageDestroy(in->page);
	delete in;
	trace("delete_instance");
}

} // extern "C"
