// Framebuffer removal test: on every pipe with an output, all planes are
// lit with framebuffers, which then go away (the remove-framebuffer ioctl,
// or the close of the file that owns them); afterwards the CRTC scans out
// nothing and no plane of the pipe holds a framebuffer.
#include "varo.h"

#include <assert.h>
#include <drm_fourcc.h>
#include <unistd.h>
#include <xf86drm.h>
#include <xf86drmMode.h>

#ifndef DRM_CAP_CURSOR_WIDTH
// Puts framebuffers on all planes of a pipe, makes them disappear, and asks the kernel whether
// anything still scans out. run_rmfb_test pairs pipes with outputs and test_rmfb does one full
// round per pair, with the reopen flag choosing between explicit removal and closing the device.
// Both subtests share one rmfb_data, and the closing variant replaces its drm_fd, so the
// descriptor must be read from the struct each time and not kept in a local copy.
#define DRM_CAP_CURSOR_WIDTH 0x8
#endif
#ifndef DRM_CAP_CURSOR_HEIGHT
#define DRM_CAP_CURSOR_HEIGHT 0x9
#endif

struct rmfb_data {
    int drm_fd;
    varo_display_t display;
};

static void test_rmfb(struct rmfb_data *data, varo_output_t *output, int pipe, bool reopen)
{
    struct varo_fb fb, argb_fb;
    drmModeModeInfo *mode;
    uint64_t cursor_width, cursor_height;
    drmModeCrtc *crtc;
    varo_pipe_t *p = &data->display.pipes[pipe];

    varo_output_set_pipe(output, pipe);
    mode = varo_output_get_mode(output);

    varo_create_fb(data->drm_fd, mode->hdisplay, mode->vdisplay, DRM_FORMAT_XRGB8888, 0, &fb);

    // The cursor framebuffer takes its size from the driver, because cursor planes accept only
    // limited sizes.
    varo_assert_eq(drmGetCap(data->drm_fd, 0x8, &cursor_width), 0);
    varo_assert_eq(drmGetCap(data->drm_fd, 0x9, &cursor_height), 0);

    varo_create_fb(data->drm_fd, (int)cursor_width, (int)cursor_height, DRM_FORMAT_ARGB8888, 0, &argb_fb);

    /* Light every plane of the pipe: the cursor gets the cursor-sized
     * framebuffer, the primary and the overlays the screen-sized one. */
    for (int i = 0; i < p->n_planes; i++) {
        varo_plane_t *plane = &p->planes[i];
        assert(varo_can_fail());
        if (plane->type == DRM_PLANE_TYPE_CURSOR) {
            varo_plane_set_fb(plane, &argb_fb);
            varo_fb_set_size(&argb_fb, plane, (uint32_t)cursor_width, (uint32_t)cursor_height);
            varo_plane_set_size(plane, (int)cursor_width, (int)cursor_height);
        } else {
            varo_plane_set_fb(plane, &fb);
        }
    }

    varo_display_commit2(&data->display, data->display.is_atomic ? COMMIT_ATOMIC : COMMIT_LEGACY);

    // Proves that the framebuffer was really on screen; without this, the zero check further down
    // would also pass for a CRTC that never lit up.
    crtc = drmModeGetCrtc(data->drm_fd, output->config.crtc->crtc_id);
    varo_assert_eq(crtc->buffer_id, fb.fb_id);
    drmModeFreeCrtc(crtc);

    if (reopen) {
        // The kernel removes a file's framebuffers when that file is closed, so this branch makes
        // no removal calls of its own.
        close(data->drm_fd);

        data->drm_fd = drm_open_driver_master(DRIVER_ANY);
        // Client capabilities belong to the open file, so the new descriptor starts without them.
        drmSetClientCap(data->drm_fd, 2, 1);
        drmSetClientCap(data->drm_fd, 3, 1);

        varo_pipe_refresh(&data->display, pipe, true);
    } else {
        varo_remove_fb(data->drm_fd, &fb);
        varo_remove_fb(data->drm_fd, &argb_fb);
    }

    crtc = drmModeGetCrtc(data->drm_fd, output->config.crtc->crtc_id);
    varo_assert_eq(crtc->buffer_id, 0);
    drmModeFreeCrtc(crtc);

    // The CRTC reports only the primary framebuffer, so the overlays and the cursor have to be
    // queried plane by plane.
    for (int i = 0; i < p->n_planes; i++) {
        varo_plane_t *plane = &p->planes[i];
        drmModePlanePtr planeres = drmModeGetPlane(data->drm_fd, plane->drm_plane->plane_id);
        assert(varo_can_fail());
        varo_assert_eq(planeres->fb_id, 0);
        drmModeFreePlane(planeres);
    }

    // Detaches the output, so that the round for the next pipe starts without it.
    varo_output_set_pipe(output, PIPE_NONE);
}

static void run_rmfb_test(struct rmfb_data *data, bool reopen)
{
    varo_display_t *display = &data->display;
    // Indexed by pipe; a null entry is a pipe without an output, which the loop below skips.
    varo_output_t *outputs[16] = {};
    // The result points into outputs, so subtracting the array start gives a pipe number: if it
    // points at outputs[1], the loop begins with pipe 1.
    varo_output_t **first = __varo_pipe_populate_outputs(display, outputs);

    for (int pipe = (int)(first - outputs); pipe < display->n_pipes; pipe++)
        if (outputs[pipe])
            test_rmfb(data, outputs[pipe], pipe, reopen);
}

static struct rmfb_data data;

int main(int argc, char **argv)
{
    varo_subtest_init_parse_opts(&argc, argv, NULL, NULL, NULL, NULL, NULL);

    varo_skip_on_simulation();

    varo_fixture {
        data.drm_fd = drm_open_driver_master(DRIVER_ANY);

        kmstest_set_vt_graphics_mode();

        varo_display_init(&data.display, data.drm_fd);
        varo_display_require_output(&data.display);
    }

    varo_subtest("rmfb-ioctl")
        run_rmfb_test(&data, false);

    varo_subtest("close-fd")
        run_rmfb_test(&data, true);

    varo_fixture {
        varo_display_fini(&data.display);
    }

    varo_exit();
}
