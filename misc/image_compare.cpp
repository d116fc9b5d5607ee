// image_compare: compare two images pixel by pixel.
//
//   image_compare image1 image2 [outimage]
//
// Writes a two-colour PNG (black where the pixels agree, white where they
// differ or where only one image has pixels) to outimage, or to standard
// output.  PostScript input is first rendered to <input>.png by `sorn`.
// Exit status: 0 same, 1 different, 64 usage, 65 bad data, 66 unreadable
// input, 74 the difference image could not be written.
#include <gd.h>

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

extern char **environ;

static constexpr int status_usage = 64;
static constexpr int status_data = 65;
static constexpr int status_input = 66;
static constexpr int status_output = 74;

[[noreturn]] static void load_failed(const char *name)
{
	fprintf(stderr, "Loading image from file  \"%s\" failed!\n", name);
	exit(status_data);
}

// Runs sorn with the PostScript file as standard input and the PNG file as
// standard output; its exit status tells nothing we use.
static void render_postscript(const char *input, const char *png)
{
	static char *const args[] = {(char *)"sorn", (char *)"-dNOPAUSE", (char *)"-sDEVICE=pngalpha",
				     (char *)"-sOutputFile=-", (char *)"-q", (char *)"-", nullptr};
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input, O_RDONLY, 0);
	posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, png, O_WRONLY | O_CREAT | O_TRUNC, 0666);
	pid_t pid;
	if (posix_spawnp(&pid, "sorn", &actions, nullptr, args, environ) == 0) {
		int status;
		while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
		}
	}
	posix_spawn_file_actions_destroy(&actions);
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
	if (!strcasecmp(ext, ".ps")) {
		std::string png = std::string(name) + ".png";
		render_postscript(name, png.c_str());
		FILE *f = fopen(png.c_str(), "rb");
		if (!f) {
			fprintf(stderr, "Failed to open converted \"%s%s\"\n", name, ".png");
			exit(status_input);
		}
		gdImagePtr im = gdImageCreateFromPng(f);
		fclose(f);
		if (!im)
			load_failed(name);
		return im;
	}
	FILE *f = fopen(name, "rb");
	if (!f) {
		fprintf(stderr, "Failed to open \"%s\"\n", name);
		exit(status_input);
	}
	gdImagePtr im;
	if (!strcasecmp(ext, ".png"))
		im = gdImageCreateFromPng(f);
	else if (!strcasecmp(ext, ".gif"))
		im = gdImageCreateFromGif(f);
	else if (!strcasecmp(ext, ".jpg"))
		im = gdImageCreateFromJpeg(f);
	else {
		fclose(f);
		load_failed(name);
	}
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

	gdImagePtr diff = gdImageCreate(max_w, max_h);
	if (!diff) {
		fputs("Failed to create the difference image\n", stderr);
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
