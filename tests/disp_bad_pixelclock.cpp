// Excessive pixel clock test: every connected output's mode, with its
// clock one kHz above the device's maximum, must be refused on every CRTC.
#include "varo.h"

#include <assert.h>
#include <drm_fourcc.h>
#include <stdio.h>
#include <string.h>
#include <xf86drm.h>
#include <xf86drmMode.h>

// Reads the device's top dotclock from debugfs, then tries a legacy mode set just past that limit
// on every CRTC, for each connected output that has modes and no scaling property. One data_t
// carries everything: main fills in the descriptor, display and resources, test adds the limit and
// the current output, and test_output works from those. The CRTCs are switched off before the
// first attempt, and a single accepted mode set fails the run.
varo_test_description("Make sure all modesets are rejected when the requested dotclock is too high");

typedef struct {
    int drm_fd;
    varo_display_t display;
    varo_output_t *output;
    drmModeRes *res;
    // In kHz, the same unit as the clock field of drmModeModeInfo, so the two can be combined
    // without conversion.
    int max_dotclock;
} data_t;

static int i915_max_dotclock(data_t *data)
{
    char buf[4096];
    char *s;
    int max_dotclock = 0;

    __varo_debugfs_read(data->drm_fd, "i915_frequency_info", buf, sizeof(buf));
    s = strstr(buf, "Max pixel clock frequency:");
    // strstr gives null when the line is absent; stopping here keeps that null out of sscanf.
    varo_assert(s);
    varo_assert_eq(sscanf(s, "Max pixel clock frequency: %d kHz", &max_dotclock), 1);

    /* 100 MHz to 5 GHz seem like reasonable values to expect */
    varo_assert_lt(max_dotclock, 5000000);
    // Both bounds are exclusive, so a reading of exactly 100000 kHz fails too.
    varo_assert_lt(100000, max_dotclock);

    varo_info("Max dotclock: %d kHz\n", max_dotclock);

    return max_dotclock;
}

static void test_output(data_t *data)
{
    varo_output_t *output = data->output;
    drmModeModeInfo mode;
    struct varo_fb fb;
    int i;

    // Copied by value, so the raised clock stays out of the output's own mode. A limit of 400000
    // kHz, for example, gives a request for 400001.
    mode = *varo_output_get_mode(output);
    mode.clock = (uint32_t)data->max_dotclock + 1;

    varo_create_fb(data->drm_fd, mode.hdisplay, mode.vdisplay, DRM_FORMAT_XRGB8888, 0, &fb);

    for (i = 0; i < data->res->count_crtcs; i++) {
        int ret;

        varo_info("Checking pipe %c connector %s with mode %s\n", 'A' + i, varo_output_name(output), mode.name);

        // libdrm returns zero when the mode set is accepted and a negative error when it is
        // refused, so only a negative result passes.
        ret = drmModeSetCrtc(data->drm_fd, data->res->crtcs[i], fb.fb_id, 0, 0, &output->id, 1, &mode);
        varo_assert_lt(ret, 0);
    }

    varo_remove_fb(data->drm_fd, &fb);
}

static bool has_scaling_mode_prop(data_t *data)
{
    return kmstest_get_property(data->drm_fd, data->output->id, DRM_MODE_OBJECT_CONNECTOR, "scaling mode", NULL,
                                NULL, NULL);
}

static void test(data_t *data)
{
    varo_display_t *display = &data->display;
    int valid_connectors = 0;

    data->max_dotclock = i915_max_dotclock(data);

    for (int i = 0; i < display->n_outputs; i++) {
        varo_output_t *output = &display->outputs[i];
        drmModeConnector *c = output->config.connector;

        assert(varo_can_fail());
        if (!c || c->connection != DRM_MODE_CONNECTED || c->count_modes == 0)
            continue;
        // Must be set before the property check, which takes the connector id from data->output.
        data->output = output;
        /* Panels can scale; a raised clock does not reach the pipe. */
        if (has_scaling_mode_prop(data))
            continue;

        valid_connectors++;
        test_output(data);
    }

    // Only outputs that reached test_output are counted, so a run that tried no mode set does not
    // end as a pass.
    varo_require_f(valid_connectors, "No suitable connectors found\n");
}

static data_t data;

int main(int argc, char **argv)
{
    varo_simple_init_parse_opts(&argc, argv, NULL, NULL, NULL, NULL, NULL);

    varo_skip_on_simulation();

    data.drm_fd = drm_open_driver_master(DRIVER_I915);
    varo_require_mirel(data.drm_fd);

    varo_enable_connectors();

    kmstest_set_vt_graphics_mode();

    varo_display_init(&data.display, data.drm_fd);
    data.res = drmModeGetResources(data.drm_fd);

    kmstest_unset_all_crtcs(data.drm_fd, data.res);

    test(&data);

    varo_display_fini(&data.display);
    varo_reset_connectors();
    drmModeFreeResources(data.res);

    varo_exit();
}
