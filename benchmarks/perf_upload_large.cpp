// Upload-and-blit benchmark: a 1280 x 720 frame written into a fresh
// object with one pwrite (the buffer manager's subdata) and blitted.
#include "perf_upload.h"

static uint32_t *frame;

static void upload(drm_mirel_bo *src, uint32_t *counter, const struct upload_surface *s)
{
    const int words = s->width * s->height;
    fill_words(frame, words, counter);
    varo_assert_eq(drm_mirel_bo_subdata(src, 0, (unsigned long)words * 4, frame), 0);
}

int main(void)
{
    const struct upload_surface s = {1280, 720, 60, 200, 703.125};
    frame = (uint32_t *)malloc((size_t)s.width * s.height * 4);
    varo_assert(frame);
    int ret = upload_main(&s, upload);
    free(frame);
    return ret;
}
