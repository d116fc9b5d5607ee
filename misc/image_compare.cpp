// image_compare: compare two images pixel by pixel.
//
//   image_compare image1 image2 [outimage]
//
// Writes a two-colour PNG (black where the pixels agree, white where they
// differ or where only one image has pixels) to outimage, or to standard
// output.  PostScript input is first rendered to <input>.png by `sorn`.
// Images, and the difference image, may have at most max_pixels pixels; the
// size is read from the file's header before anything is decoded.
// Exit status: 0 same, 1 different, 64 usage, 65 bad data (also too large,
// or a failed rendering), 66 unreadable input, 74 the difference image could
// not be written.
#include <gd.h>
#include <gd_io.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

static constexpr int status_usage = 64;
static constexpr int status_data = 65;
static constexpr int status_input = 66;
static constexpr int status_output = 74;

// 64 Mi pixels (8192 x 8192): at most 256 MiB for a true-colour input.
static constexpr long max_pixels = 64L << 20;
// How far into a file its header is looked for (JPEG and GIF may put
// metadata blocks before the size).
static constexpr size_t max_header_scan = 1 << 20;

[[noreturn]] static void load_failed(const char *name)
{
	fprintf(stderr, "Loading image from file  \"%s\" failed!\n", name);
	exit(status_data);
}

// A file being read by a libgd reader: the bytes already read to find the
// image size are handed out first, then the rest of the file, so that the
// check needs no seeking (the file may be a pipe).
struct peeked_file {
	gdIOCtx ctx; // first member: libgd calls back with its address
	FILE *f;
	std::vector<unsigned char> head;
	size_t pos;
};

// Makes the first n bytes of the file available in head; false when the
// file is shorter or n is beyond the scan limit.
static bool peek(peeked_file &p, size_t n)
{
	if (n > max_header_scan)
		return false;
	while (p.head.size() < n) {
		size_t have = p.head.size();
		p.head.resize(n);
		size_t got = fread(p.head.data() + have, 1, n - have, p.f);
		p.head.resize(have + got);
		if (!got)
			return false;
	}
	return true;
}

static int peeked_get_buf(gdIOCtx *ctx, void *buf, int len)
{
	peeked_file &p = *(peeked_file *)ctx;
	size_t from_head = 0;
	if (p.pos < p.head.size()) {
		from_head = p.head.size() - p.pos < (size_t)len ? p.head.size() - p.pos : (size_t)len;
		memcpy(buf, p.head.data() + p.pos, from_head);
		p.pos += from_head;
	}
	size_t rest = from_head < (size_t)len ? fread((char *)buf + from_head, 1, (size_t)len - from_head, p.f) : 0;
	return (int)(from_head + rest);
}

static int peeked_get_c(gdIOCtx *ctx)
{
	unsigned char c;
	return peeked_get_buf(ctx, &c, 1) == 1 ? c : EOF;
}

static int peeked_seek(gdIOCtx *, const int) { return 0; }
static long peeked_tell(gdIOCtx *ctx) { return (long)((peeked_file *)ctx)->pos; }

static unsigned be16(const unsigned char *b) { return (unsigned)b[0] << 8 | b[1]; }
static unsigned be32(const unsigned char *b) { return be16(b) << 16 | be16(b + 2); }
static unsigned le16(const unsigned char *b) { return b[0] | (unsigned)b[1] << 8; }

// PNG: the signature, then the IHDR chunk with width and height.
static bool png_size(peeked_file &p, unsigned long *w, unsigned long *h)
{
	static const unsigned char signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
	if (!peek(p, 24) || memcmp(p.head.data(), signature, 8) || memcmp(p.head.data() + 12, "IHDR", 4))
		return false;
	*w = be32(&p.head[16]);
	*h = be32(&p.head[20]);
	return true;
}

// GIF: the logical screen, and the first image (the one decoded), after the
// global colour table and any extension blocks.
static bool gif_size(peeked_file &p, unsigned long *w, unsigned long *h)
{
	if (!peek(p, 13) || (memcmp(p.head.data(), "GIF87a", 6) && memcmp(p.head.data(), "GIF89a", 6)))
		return false;
	*w = le16(&p.head[6]);
	*h = le16(&p.head[8]);
	size_t pos = 13;
	if (p.head[10] & 0x80)
		pos += 3u << ((p.head[10] & 7) + 1);
	for (;;) {
		if (!peek(p, pos + 1))
			return false;
		unsigned char block = p.head[pos];
		if (block == 0x2c) {
			if (!peek(p, pos + 9))
				return false;
			unsigned long iw = le16(&p.head[pos + 5]), ih = le16(&p.head[pos + 7]);
			*w = iw > *w ? iw : *w;
			*h = ih > *h ? ih : *h;
			return true;
		}
		if (block != 0x21)
			return false;
		pos += 2; // introducer and label, then data sub-blocks up to an empty one
		for (;;) {
			if (!peek(p, pos + 1))
				return false;
			unsigned char len = p.head[pos++];
			if (!len)
				break;
			pos += len;
		}
	}
}

// JPEG: the first start-of-frame marker, as the decoder finds it (bytes
// before a marker are skipped).
static bool jpeg_size(peeked_file &p, unsigned long *w, unsigned long *h)
{
	if (!peek(p, 2) || p.head[0] != 0xff || p.head[1] != 0xd8)
		return false;
	size_t pos = 2;
	for (;;) {
		while (peek(p, pos + 1) && p.head[pos] != 0xff)
			pos++;
		while (peek(p, pos + 2) && p.head[pos + 1] == 0xff)
			pos++;
		if (!peek(p, pos + 2))
			return false;
		unsigned marker = p.head[pos + 1];
		pos += 2;
		if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7))
			continue; // no length
		if (marker == 0xd9 || marker == 0xda)
			return false; // end of image or scan data before any frame
		if (!peek(p, pos + 2))
			return false;
		bool frame = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
		if (frame) {
			if (!peek(p, pos + 7))
				return false;
			*h = be16(&p.head[pos + 3]);
			*w = be16(&p.head[pos + 5]);
			return true;
		}
		pos += be16(&p.head[pos]);
	}
}

[[noreturn]] static void too_large(const char *what, const char *name, unsigned long w, unsigned long h)
{
	fprintf(stderr, "%s \"%s\" of %lu x %lu pixels is larger than %ld pixels\n", what, name, w, h, max_pixels);
	exit(status_data);
}

static bool too_many_pixels(unsigned long w, unsigned long h) { return w && h > (unsigned long)max_pixels / w; }

// Reads an image of the given kind ("png", "gif", "jpg") from f, refusing it
// without decoding when its header is unreadable or names too many pixels.
static gdImagePtr read_image(FILE *f, const char *kind, const char *name)
{
	peeked_file p{};
	p.ctx.getC = peeked_get_c;
	p.ctx.getBuf = peeked_get_buf;
	p.ctx.seek = peeked_seek;
	p.ctx.tell = peeked_tell;
	p.f = f;
	unsigned long w = 0, h = 0;
	bool sized = !strcmp(kind, "png") ? png_size(p, &w, &h) : !strcmp(kind, "gif") ? gif_size(p, &w, &h) : jpeg_size(p, &w, &h);
	if (!sized)
		return nullptr;
	if (too_many_pixels(w, h))
		too_large("Image", name, w, h);
	if (!strcmp(kind, "png"))
		return gdImageCreateFromPngCtx(&p.ctx);
	if (!strcmp(kind, "gif"))
		return gdImageCreateFromGifCtx(&p.ctx);
	return gdImageCreateFromJpegCtx(&p.ctx);
}

// Renders the PostScript file input with sorn (standard input the file,
// standard output a new private file beside <input>.png), then moves the
// result to <input>.png; rename replaces whatever is there, never following
// a link.  Returns the rendered file, open for reading.
static FILE *render_postscript(const char *input)
{
	static char *const args[] = {(char *)"sorn", (char *)"-dNOPAUSE", (char *)"-sDEVICE=pngalpha",
				     (char *)"-sOutputFile=-", (char *)"-q", (char *)"-", nullptr};
	std::string png = std::string(input) + ".png";
	int in_fd = open(input, O_RDONLY | O_CLOEXEC);
	if (in_fd < 0) {
		fprintf(stderr, "Failed to open \"%s\"\n", input);
		exit(status_input);
	}
	std::string tmp = png + ".XXXXXX";
	int out_fd = mkostemp(tmp.data(), O_CLOEXEC);
	if (out_fd < 0) {
		fprintf(stderr, "Failed to open converted \"%s%s\"\n", input, ".png");
		exit(status_input);
	}
	mode_t mask = umask(0);
	umask(mask);
	fchmod(out_fd, 0666 & ~mask);

	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_adddup2(&actions, in_fd, STDIN_FILENO);
	posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
	pid_t pid;
	int rc = posix_spawnp(&pid, "sorn", &actions, nullptr, args, environ);
	posix_spawn_file_actions_destroy(&actions);
	close(in_fd);
	int status = 0;
	if (rc == 0)
		while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
		}
	bool rendered = rc == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
	if (!rendered || rename(tmp.c_str(), png.c_str()) != 0) {
		unlink(tmp.c_str());
		if (rc == ENOENT)
			fprintf(stderr, "PostScript interpreter \"sorn\" not found on PATH\n");
		else if (rc)
			fprintf(stderr, "Failed to run the PostScript interpreter \"sorn\": %s\n", strerror(rc));
		else if (!WIFEXITED(status))
			fprintf(stderr, "Rendering \"%s\" failed: sorn was killed by signal %d\n", input, WTERMSIG(status));
		else if (!rendered)
			fprintf(stderr, "Rendering \"%s\" failed: sorn exited with status %d\n", input, WEXITSTATUS(status));
		else
			fprintf(stderr, "Failed to open converted \"%s%s\"\n", input, ".png");
		exit(rendered ? status_input : status_data);
	}
	FILE *f = lseek(out_fd, 0, SEEK_SET) == 0 ? fdopen(out_fd, "rb") : nullptr;
	if (!f) {
		fprintf(stderr, "Failed to open converted \"%s%s\"\n", input, ".png");
		exit(status_input);
	}
	return f;
}

static gdImagePtr load_image(const char *name)
{
	const char *ext = strrchr(name, '.');
	if (!ext) {
		fprintf(stderr, "Filename \"%s\" has no file extension.\n", name);
		exit(status_usage);
	}
	struct stat st;
	if (stat(name, &st) != 0) {
		fprintf(stderr, "Failed to stat \"%s\"\n", name);
		exit(status_input);
	}
	const char *kind = nullptr;
	if (!strcasecmp(ext, ".png") || !strcasecmp(ext, ".ps"))
		kind = "png";
	else if (!strcasecmp(ext, ".gif"))
		kind = "gif";
	else if (!strcasecmp(ext, ".jpg"))
		kind = "jpg";
	FILE *f;
	if (!strcasecmp(ext, ".ps")) {
		f = render_postscript(name);
	} else {
		f = fopen(name, "rb");
		if (!f) {
			fprintf(stderr, "Failed to open \"%s\"\n", name);
			exit(status_input);
		}
		if (!kind) {
			fclose(f);
			load_failed(name);
		}
	}
	gdImagePtr im = read_image(f, kind, name);
	fclose(f);
	if (!im)
		load_failed(name);
	return im;
}

// Marks the common area: black where image1 and image2 agree, white where
// they differ.  Returns whether any pixel differs.
static bool compare_common_area(gdImagePtr a, gdImagePtr b, gdImagePtr diff, int white, int black, int w, int h)
{
	bool differs = false;
	bool both_true_colour = gdImageTrueColor(a) && gdImageTrueColor(b);
	for (int y = 0; y < h; y++) {
		unsigned char *out = diff->pixels[y];
		if (both_true_colour) {
			const int *pa = a->tpixels[y], *pb = b->tpixels[y];
			if (!memcmp(pa, pb, (size_t)w * sizeof *pa)) {
				memset(out, black, (size_t)w);
				continue;
			}
			for (int x = 0; x < w; x++) {
				bool same = pb[x] == pa[x];
				out[x] = (unsigned char)(same ? black : white);
				differs |= !same;
			}
			continue;
		}
		for (int x = 0; x < w; x++) {
			bool same = gdImageGetTrueColorPixel(b, x, y) == gdImageGetTrueColorPixel(a, x, y);
			out[x] = (unsigned char)(same ? black : white);
			differs |= !same;
		}
	}
	return differs;
}

int main(int argc, char **argv)
{
	if (argc < 3) {
		fputs("Usage: image_compare image1 image2 [outimage]\n", stderr);
		return status_usage;
	}
	gdImagePtr a = load_image(argv[1]);
	gdImagePtr b = load_image(argv[2]);

	int wa = gdImageSX(a), ha = gdImageSY(a), wb = gdImageSX(b), hb = gdImageSY(b);
	int min_w = wa < wb ? wa : wb, max_w = wa < wb ? wb : wa;
	int min_h = ha < hb ? ha : hb, max_h = ha < hb ? hb : ha;

	gdImagePtr diff = nullptr;
	if (too_many_pixels((unsigned long)max_w, (unsigned long)max_h))
		fprintf(stderr, "Difference image of %d x %d pixels is larger than %ld pixels\n", max_w, max_h, max_pixels);
	else if (!(diff = gdImageCreate(max_w, max_h)))
		fputs("Failed to create the difference image\n", stderr);
	if (!diff) {
		gdImageDestroy(b);
		gdImageDestroy(a);
		return status_data;
	}
	int white = gdImageColorAllocate(diff, 255, 255, 255);
	int black = gdImageColorAllocate(diff, 0, 0, 0);
	if (wa != wb && ha != hb)
		gdImageFilledRectangle(diff, min_w, min_h, max_w - 1, max_h - 1, black);
	bool differs = compare_common_area(a, b, diff, white, black, min_w, min_h);

	const char *out_name = argc > 3 ? argv[3] : nullptr;
	FILE *out = out_name ? fopen(out_name, "wb") : nullptr;
	if (!out) {
		out = stdout;
		out_name = "standard output";
	}
	gdImagePng(diff, out);
	gdImageDestroy(diff);
	gdImageDestroy(b);
	gdImageDestroy(a);
	if (ferror(out) | (out == stdout ? fflush(out) : fclose(out))) {
		fprintf(stderr, "Failed to write the difference image to %s: %s\n", out_name, strerror(errno));
		return status_output;
	}
	return differs ? 1 : 0;
}
