// Upload-and-blit benchmark: a 1280 x 720 frame written into a fresh
// object through its GTT (aperture) mapping and blitted.
#include "perf_upload.h"

static void upload(drm_mirel_bo *src, uint32_t *counter, const struct upload_surface *s)
{
    varo_assert_eq(drm_mirel_gem_bo_map_gtt(src), 0);
    fill_words((uint32_t *)src->virt, s->width * s->height, counter);
    drm_mirel_gem_bo_unmap_gtt(src);
}

int main(void)
{
    const struct upload_surface s = {1280, 720, 60, 200, 703.125};
    return upload_main(&s, upload);
}
