// image_fixture: makes and reads small test images with libgd.
//
//   image_fixture make FILE W H COLOUR [X,Y,COLOUR ...]
//       COLOUR is RRGGBB or RRGGBBAA (AA = libgd alpha, 00 opaque .. 7f
//       transparent); the first may also be "gradient", a colour ramp,
//       or "noise", fixed pseudo-random pixels.  The format follows the extension: .png (true colour
//       with alpha), .gif (palette), .jpg (quality 95).
//   image_fixture dump FILE
//       prints "W H truecolour" or "W H paletteN" (N colours), then one line per row: '#' black, '.' white, '?' other.
#include <gd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

static int parse_colour(const char *text)
{
	unsigned long v = strtoul(text, nullptr, 16);
	if (strlen(text) == 8)
		return gdTrueColorAlpha((int)(v >> 24) & 255, (int)(v >> 16) & 255, (int)(v >> 8) & 255, (int)v & 127);
	return gdTrueColorAlpha((int)(v >> 16) & 255, (int)(v >> 8) & 255, (int)v & 255, 0);
}

static int make(int argc, char **argv)
{
	const char *file = argv[2];
	int w = atoi(argv[3]), h = atoi(argv[4]);
	gdImagePtr im = gdImageCreateTrueColor(w, h);
	if (!im)
		return 2;
	gdImageAlphaBlending(im, 0);
	gdImageSaveAlpha(im, 1);
	if (!strcmp(argv[5], "gradient")) {
		for (int y = 0; y < h; y++)
			for (int x = 0; x < w; x++)
				gdImageTrueColorPixel(im, x, y) = gdTrueColorAlpha(x * 255 / w, y * 255 / h, (x ^ y) & 255, 0);
	} else if (!strcmp(argv[5], "noise")) {
		unsigned state = 2463534242u;
		for (int y = 0; y < h; y++)
			for (int x = 0; x < w; x++) {
				state ^= state << 13, state ^= state >> 17, state ^= state << 5;
				gdImageTrueColorPixel(im, x, y) = (int)(state & 0xffffff);
			}
	} else {
		gdImageFilledRectangle(im, 0, 0, w - 1, h - 1, parse_colour(argv[5]));
	}
	for (int i = 6; i < argc; i++) {
		int x, y;
		char colour[16];
		if (sscanf(argv[i], "%d,%d,%15s", &x, &y, colour) != 3)
			return 2;
		gdImageSetPixel(im, x, y, parse_colour(colour));
	}
	FILE *f = fopen(file, "wb");
	if (!f)
		return 2;
	const char *ext = strrchr(file, '.');
	if (ext && !strcasecmp(ext, ".gif")) {
		// Exact colours: a palette image built pixel by pixel, no quantising.
		gdImagePtr pal = gdImageCreate(w, h);
		for (int y = 0; y < h; y++)
			for (int x = 0; x < w; x++) {
				int c = gdImageTrueColorPixel(im, x, y);
				gdImageSetPixel(pal, x, y, gdImageColorResolve(pal, gdTrueColorGetRed(c), gdTrueColorGetGreen(c), gdTrueColorGetBlue(c)));
			}
		gdImageGif(pal, f);
		gdImageDestroy(pal);
	} else if (ext && !strcasecmp(ext, ".jpg")) {
		gdImageJpeg(im, f, 95);
	} else {
		gdImagePng(im, f);
	}
	fclose(f);
	gdImageDestroy(im);
	return 0;
}

static int dump(const char *file)
{
	FILE *f = fopen(file, "rb");
	if (!f)
		return 2;
	gdImagePtr im = gdImageCreateFromPng(f);
	fclose(f);
	if (!im)
		return 2;
	if (gdImageTrueColor(im))
		printf("%d %d truecolour\n", gdImageSX(im), gdImageSY(im));
	else
		printf("%d %d palette%d\n", gdImageSX(im), gdImageSY(im), gdImageColorsTotal(im));
	for (int y = 0; y < gdImageSY(im); y++) {
		for (int x = 0; x < gdImageSX(im); x++) {
			int c = gdImageGetTrueColorPixel(im, x, y) & 0xffffff;
			putchar(c == 0 ? '#' : c == 0xffffff ? '.' : '?');
		}
		putchar('\n');
	}
	gdImageDestroy(im);
	return 0;
}

int main(int argc, char **argv)
{
	if (argc >= 6 && !strcmp(argv[1], "make"))
		return make(argc, argv);
	if (argc == 3 && !strcmp(argv[1], "dump"))
		return dump(argv[2]);
	fprintf(stderr, "usage: image_fixture make FILE W H COLOUR [X,Y,COLOUR...] | dump FILE\n");
	return 2;
}
