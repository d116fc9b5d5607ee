// Upload-and-blit benchmark: a 256 x 128 image written into a fresh object
// in pieces of 1 to 64 pixels, one pwrite each, and blitted.
#include "perf_upload.h"

static void upload(drm_mirel_bo *src, uint32_t *counter, const struct upload_surface *s)
{
    const int words = s->width * s->height;
    uint32_t piece[64];
    for (int at = 0; at < words;) {
        int n = (int)(random() % 64) + 1;
        if (n > words - at)
            n = words - at;
        fill_words(piece, n, counter);
        varo_assert_eq(drm_mirel_bo_subdata(src, (unsigned long)at * 4, (unsigned long)n * 4, piece), 0);
        at += n;
    }
}

int main(void)
{
    const struct upload_surface s = {256, 128, 20, 1000, 125};
    return upload_main(&s, upload);
}
