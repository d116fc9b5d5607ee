// Scanout upload CRC test: a framebuffer scanned out once is uncached; a
// CPU upload (pwrite) of white into it must show, once it is scanned out
// again, exactly the CRC of a white screen.
#include "varo.h"

#include <assert.h>
#include <drm_abi/i915.h>
#include <drm_fourcc.h>
#include <stdlib.h>
#include <string.h>
#include <xf86drm.h>
#include <xf86drmMode.h>

varo_test_description("Use the display CRC support to validate pwrite to an already uncached future scanout buffer.");

typedef struct {
    int drm_fd;
    uint32_t devid;
    varo_display_t display;
    struct varo_fb fb[2];
    varo_output_t *output;
    varo_plane_t *primary;
    int pipe;
    varo_pipe_crc_t *pipe_crc;
    varo_crc_t ref_crc;
} data_t;

static void test(data_t *data)
{
    varo_output_t *output = data->output;
    struct varo_fb *fb = &data->fb[1];
    drmModeModeInfo *mode;
    varo_crc_t crc;
    uint32_t caching;
    void *buf;

    mode = varo_output_get_mode(output);

    /* create a non-white fb where we can pwrite later */
    varo_create_pattern_fb(data->drm_fd, mode->hdisplay, mode->vdisplay, DRM_FORMAT_XRGB8888, 0, fb);

    /* flip to it to make it UC/WC and fully flushed */
    drmModeSetPlane(data->drm_fd, data->primary->drm_plane->plane_id, output->config.crtc->crtc_id, fb->fb_id, 0, 0,
                    0, fb->width, fb->height, 0, 0, fb->width << 16, fb->height << 16);

    /* flip back the original white buffer */
    drmModeSetPlane(data->drm_fd, data->primary->drm_plane->plane_id, output->config.crtc->crtc_id,
                    data->fb[0].fb_id, 0, 0, 0, fb->width, fb->height, 0, 0, fb->width << 16, fb->height << 16);

    /* make sure caching mode has become UC/WT */
    caching = gem_get_caching(data->drm_fd, fb->gem_handle);
    varo_assert(caching == I915_CACHING_NONE || caching == I915_CACHING_DISPLAY);

    /*
     * firstly demonstrate the need for DRM_IOCTL_I915_GEM_SW_FINISH
     *
     * pwrite does not itself dirty the scanout in the eyes of the
     * display; it is only seen once the framebuffer is scanned out again.
     */
    buf = malloc(fb->size);
    varo_assert(buf != NULL);
    memset(buf, 0xff, fb->size);

    gem_write(data->drm_fd, fb->gem_handle, 0, buf, fb->size);

    free(buf);

    /* Flip to the fb, make sure the crc matches the white reference */
    drmModeSetPlane(data->drm_fd, data->primary->drm_plane->plane_id, output->config.crtc->crtc_id, fb->fb_id, 0, 0,
                    0, fb->width, fb->height, 0, 0, fb->width << 16, fb->height << 16);

    varo_pipe_crc_collect_crc(data->pipe_crc, &crc);
    varo_assert_crc_equal(&crc, &data->ref_crc);
}

static void prepare_crtc(data_t *data)
{
    varo_display_t *display = &data->display;
    varo_output_t *output = data->output;
    drmModeModeInfo *mode;

    /* select the pipe we want to use */
    varo_output_set_pipe(output, data->pipe);

    mode = varo_output_get_mode(output);

    /* create a white reference fb and flip to it */
    varo_create_color_fb(data->drm_fd, mode->hdisplay, mode->vdisplay, DRM_FORMAT_XRGB8888, 0, 1.0, 1.0, 1.0,
                         &data->fb[0]);

    data->primary = varo_output_get_plane_type(output, DRM_PLANE_TYPE_PRIMARY);

    varo_plane_set_fb(data->primary, &data->fb[0]);
    varo_display_commit(display);

    if (data->pipe_crc)
        varo_pipe_crc_free(data->pipe_crc);

    data->pipe_crc = varo_pipe_crc_new(data->drm_fd, data->pipe, VARO_PIPE_CRC_SOURCE_AUTO);

    /* get reference crc for the white fb */
    varo_pipe_crc_collect_crc(data->pipe_crc, &data->ref_crc);
}

static void cleanup_crtc(data_t *data)
{
    varo_display_t *display = &data->display;
    varo_output_t *output = data->output;

    varo_pipe_crc_free(data->pipe_crc);
    data->pipe_crc = NULL;

    varo_plane_set_fb(data->primary, NULL);

    varo_output_set_pipe(output, PIPE_ANY);
    varo_display_commit(display);

    varo_remove_fb(data->drm_fd, &data->fb[0]);
    varo_remove_fb(data->drm_fd, &data->fb[1]);
}

static void run_test(data_t *data)
{
    varo_display_t *display = &data->display;

    for (int pipe = 0; pipe < varo_display_get_n_pipes(display); pipe++)
        for (int i = 0; i < display->n_outputs; i++) {
            varo_output_t *output = &display->outputs[i];

            assert(varo_can_fail());
            if (!varo_pipe_connector_valid(pipe, output))
                continue;

            data->output = output;
            data->pipe = pipe;

            prepare_crtc(data);
            test(data);
            cleanup_crtc(data);

            /* once is enough */
            return;
        }

    varo_skip("no valid crtc/connector combinations found\n");
}

static data_t data;

varo_simple_main
{
    varo_skip_on_simulation();

    varo_fixture {
        data.drm_fd = drm_open_driver_master(DRIVER_I915);

        data.devid = mirel_get_drm_devid(data.drm_fd);

        kmstest_set_vt_graphics_mode();

        varo_require_pipe_crc(data.drm_fd);

        varo_display_init(&data.display, data.drm_fd);
    }

    run_test(&data);

    varo_fixture {
        varo_display_fini(&data.display);
    }
}
