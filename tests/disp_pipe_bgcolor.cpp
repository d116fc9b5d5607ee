// Pipe background colour test: on every usable pipe and output a
// framebuffer is shown, then taken off, and a series of background colours
// is set on the CRTC; every commit must succeed.
#include "varo.h"

#include <assert.h>
#include <drm_fourcc.h>
#include <xf86drm.h>
#include <xf86drmMode.h>

varo_test_description("Test crtc background color feature");

typedef struct {
    int gfx_fd;
    varo_display_t display;
    struct varo_fb fb;
    varo_pipe_crc_t *pipe_crc;
} data_t;

#define BLACK 0x000000         /* BGR 8bpc */
#define CYAN 0xFFFF00          /* BGR 8bpc */
#define PURPLE 0xFF00FF        /* BGR 8bpc */
#define WHITE 0xFFFFFF         /* BGR 8bpc */

#define BLACK64 0x000000000000 /* BGR 16bpc */
#define CYAN64 0xFFFFFFFF0000  /* BGR 16bpc */
#define PURPLE64 0xFFFF0000FFFF /* BGR 16bpc */
#define YELLOW64 0x0000FFFFFFFF /* BGR 16bpc */
#define WHITE64 0xFFFFFFFFFFFF /* BGR 16bpc */
#define RED64 0x00000000FFFF   /* BGR 16bpc */
#define GREEN64 0x0000FFFF0000 /* BGR 16bpc */
#define BLUE64 0xFFFF00000000  /* BGR 16bpc */

static void paint_background(data_t *data, struct varo_fb *fb, drmModeModeInfo *mode, uint32_t background,
                             double alpha)
{
    cairo_t *cr;
    int w, h;
    double r, g, b;

    w = mode->hdisplay;
    h = mode->vdisplay;

    cr = varo_get_cairo_ctx(data->gfx_fd, &data->fb);

    /* Paint requested background colour on full screen. */
    r = (double)(background & 0xFF) / 255.0;
    b = (double)((background & 0xFF0000) >> 16) / 255.0;
    g = (double)((background & 0xFF00) >> 8) / 255.0;

    varo_paint_color_alpha(cr, 0, 0, w, h, r, g, b, alpha);
    varo_put_cairo_ctx(data->gfx_fd, &data->fb, cr);
    (void)fb;
}

static void prepare_crtc(data_t *data, varo_output_t *output, int pipe, varo_plane_t *plane, int opaque_buffer,
                         int plane_color, uint64_t pipe_background_color)
{
    drmModeModeInfo *mode;
    varo_display_t *display = &data->display;
    int fb_id;

    varo_output_set_pipe(output, pipe);

    /* create the pipe_crc object for this pipe */
    if (data->pipe_crc)
        varo_pipe_crc_free(data->pipe_crc);

    data->pipe_crc = varo_pipe_crc_new(data->gfx_fd, pipe, VARO_PIPE_CRC_SOURCE_AUTO);

    mode = varo_output_get_mode(output);

    fb_id = (int)varo_create_fb(data->gfx_fd, mode->hdisplay, mode->vdisplay, DRM_FORMAT_XRGB8888, 0, &data->fb);
    varo_assert(fb_id);

    /* To make FB pixel win with background color, set alpha as full opaque */
    varo_pipe_set_prop_value(display, pipe, VARO_CRTC_BACKGROUND, pipe_background_color);
    if (opaque_buffer)
        paint_background(data, &data->fb, mode, (uint32_t)plane_color, 1.0); /* alpha 1.0 */

    varo_plane_set_fb(plane, &data->fb);
    varo_display_commit2(display, COMMIT_UNIVERSAL);
}

static void cleanup_crtc(data_t *data, varo_output_t *output, varo_plane_t *plane)
{
    varo_display_t *display = &data->display;

    varo_pipe_crc_free(data->pipe_crc);
    data->pipe_crc = NULL;

    varo_remove_fb(data->gfx_fd, &data->fb);

    varo_pipe_set_prop_value(display, plane->pipe->pipe, VARO_CRTC_BACKGROUND, BLACK64);
    varo_plane_set_fb(plane, NULL);
    varo_output_set_pipe(output, PIPE_ANY);

    varo_display_commit2(display, COMMIT_UNIVERSAL);
}

static void test_crtc_background(data_t *data)
{
    varo_display_t *display = &data->display;
    int valid_tests = 0;

    for (int pipe = 0; pipe < varo_display_get_n_pipes(display); pipe++)
        for (int i = 0; i < display->n_outputs; i++) {
            varo_output_t *output = &display->outputs[i];
            varo_plane_t *plane;

            assert(varo_can_fail());
            if (!varo_pipe_connector_valid(pipe, output))
                continue;

            varo_output_set_pipe(output, pipe);

            plane = varo_output_get_plane_type(output, DRM_PLANE_TYPE_PRIMARY);
            varo_require(varo_pipe_has_prop(display, pipe, VARO_CRTC_BACKGROUND));

            prepare_crtc(data, output, pipe, plane, 1, PURPLE, BLACK64);

            /* Now set background without using a plane, i.e.,
             * Disable the plane to let hw background color win blend. */
            varo_plane_set_fb(plane, NULL);
            varo_pipe_set_prop_value(display, pipe, VARO_CRTC_BACKGROUND, PURPLE64);
            varo_display_commit2(display, COMMIT_UNIVERSAL);

            /* Try few other background colors */
            varo_pipe_set_prop_value(display, pipe, VARO_CRTC_BACKGROUND, CYAN64);
            varo_display_commit2(display, COMMIT_UNIVERSAL);

            varo_pipe_set_prop_value(display, pipe, VARO_CRTC_BACKGROUND, YELLOW64);
            varo_display_commit2(display, COMMIT_UNIVERSAL);

            varo_pipe_set_prop_value(display, pipe, VARO_CRTC_BACKGROUND, RED64);
            varo_display_commit2(display, COMMIT_UNIVERSAL);

            varo_pipe_set_prop_value(display, pipe, VARO_CRTC_BACKGROUND, GREEN64);
            varo_display_commit2(display, COMMIT_UNIVERSAL);

            varo_pipe_set_prop_value(display, pipe, VARO_CRTC_BACKGROUND, BLUE64);
            varo_display_commit2(display, COMMIT_UNIVERSAL);

            varo_pipe_set_prop_value(display, pipe, VARO_CRTC_BACKGROUND, WHITE64);
            varo_display_commit2(display, COMMIT_UNIVERSAL);

            valid_tests++;
            cleanup_crtc(data, output, plane);
        }
    varo_require_f(valid_tests, "no valid crtc/connector combinations found\n");
}

varo_simple_main
{
    data_t data = {};

    varo_skip_on_simulation();

    data.gfx_fd = drm_open_driver(DRIVER_I915);
    varo_require_pipe_crc(data.gfx_fd);
    varo_display_init(&data.display, data.gfx_fd);

    test_crtc_background(&data);

    varo_display_fini(&data.display);
}
