// libFuzzer target: the sorn PostScript interpreter (scanner, operators,
// page device, interactive loop) on any bytes, through its embedding calls.
//
// The first byte chooses how the rest is run:
//   bit 0  0: a program read whole from standard input ("-" switch, as
//             image_compare runs sorn); 1: typed into the interactive loop
//             (as ps_render_shell runs it), in reads of 1 to 64 bytes
//   bit 1  device pngalpha (pages encoded as PNG and dropped) or nullpage
//   bit 2  a small page size from the switches, so that %%BoundingBox is
//          ignored
// Pages are at most 64 Mi pixels; run with -rss_limit_mb=1024 -timeout=30.
#include "sorn/sornapi.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

struct feed {
	const uint8_t *data;
	size_t size, pos;
	size_t chunk; // 0: as much as asked for
};

int feed_in(void *caller, char *buf, int len)
{
	feed *f = static_cast<feed *>(caller);
	size_t n = f->size - f->pos;
	if (n > (size_t)len)
		n = (size_t)len;
	if (f->chunk && n > f->chunk)
		n = f->chunk;
	memcpy(buf, f->data + f->pos, n);
	f->pos += n;
	return (int)n;
}

int drop(void *, const char *, int len) { return len; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	uint8_t mode = data[0];
	feed f{data + 1, size - 1, 0, (mode & 1) ? (size_t)(mode >> 3) % 64 + 1 : 0};

	std::vector<const char *> args = {"sorn", "-q", "-dNOPAUSE"};
	args.push_back((mode & 2) ? "-sDEVICE=pngalpha" : "-sDEVICE=nullpage");
	args.push_back("-sOutputFile=-");
	if (mode & 4) {
		args.push_back("-dDEVICEWIDTHPOINTS=17");
		args.push_back("-dDEVICEHEIGHTPOINTS=9");
	}
	if (!(mode & 1))
		args.push_back("-");

	void *inst = nullptr;
	if (sornapi_new_instance(&inst, &f) != 0)
		return 0;
	sornapi_set_stdio(inst, feed_in, drop, drop);
	int code = sornapi_init_with_args(inst, (int)args.size(), const_cast<char **>(args.data()));
	if (code == 0) {
		int exit_code;
		sornapi_run_string(inst, "systemdict /start get exec\n", 0, &exit_code);
	}
	sornapi_exit(inst);
	sornapi_delete_instance(inst);
	return 0;
}
