// Pipe B/C lane sharing test: pipe B may take three FDI lanes only while
// pipe C is off, and pipe C needs two that pipe B must leave free; mode
// sets in different orders on outputs of pipes B and C are accepted or
// refused accordingly.
#include "varo.h"

#include <assert.h>
#include <drm_fourcc.h>
#include <xf86drm.h>
#include <xf86drmMode.h>

// Commits mode sets on pipes B and C in different orders and checks which ones the kernel accepts.
// Each test gets two distinct outputs from find_outputs, overrides their modes with the three-lane
// or two-lane timing, and then calls set_mode_on_pipe, whose result it compares with the expected
// outcome; set_pipe_off is used where a pipe must give its lanes back. An override has to come
// before the mode set that should use it. The tests share one display, and find_outputs detaches
// its outputs before choosing again.
varo_test_description("Exercise the FDI lane bifurcation code for DNM in the kernel by setting"
                      "different combinations of modes for pipes B and C.");

typedef struct {
    int drm_fd;
    varo_display_t display;
} data_t;

// The values match the pipe indices that find_outputs counts through.
enum { PIPE_A = 0, PIPE_B = 1, PIPE_C = 2 };

// Wide blanking pushes the clock up for an ordinary 1080p picture: 2576 x 1120 total pixels at
// 173000 kHz is about 59.96 Hz. The higher clock is what calls for the third lane.
static drmModeModeInfo mode_3_display = {
    .clock = 173000,
    .hdisplay = 1920, .hsync_start = 2048, .hsync_end = 2248, .htotal = 2576, .hskew = 0,
    .vdisplay = 1080, .vsync_start = 1083, .vsync_end = 1088, .vtotal = 1120, .vscan = 0,
    .vrefresh = 60,
    .flags = DRM_MODE_FLAG_NHSYNC | DRM_MODE_FLAG_PVSYNC,
    .type = 0,
    .name = "3_lanes",
};

// The same 1920x1080 picture with tighter blanking: 2080 x 1111 total pixels at 138500 kHz is
// about 59.93 Hz, which fits in two lanes.
static drmModeModeInfo mode_2_display = {
    .clock = 138500,
    .hdisplay = 1920, .hsync_start = 1968, .hsync_end = 2000, .htotal = 2080, .hskew = 0,
    .vdisplay = 1080, .vsync_start = 1083, .vsync_end = 1088, .vtotal = 1111, .vscan = 0,
    .vrefresh = 60,
    .flags = DRM_MODE_FLAG_PHSYNC | DRM_MODE_FLAG_NVSYNC,
    .type = 0,
    .name = "2_lanes",
};

// Stores in *chosen the first output that is valid for the pipe and is not the one passed as
// other. *chosen must be null on entry, since an earlier value is kept, and it stays null when
// nothing fits.
static varo_output_t *output_for(data_t *data, int pipe, varo_output_t *other, varo_output_t **chosen)
{
    varo_display_t *display = &data->display;
    for (int i = 0; i < display->n_outputs; i++) {
        varo_output_t *output = &display->outputs[i];
        assert(varo_can_fail());
        if (!varo_pipe_connector_valid(pipe, output))
            continue;
        if (!*chosen && output != other)
            *chosen = output;
        // The loop does not stop at the first match, because every valid output also has to lose
        // the pipe that an earlier test gave it.
        varo_output_set_pipe(output, PIPE_ANY);
    }
    return *chosen;
}

// Pipes are visited in ascending order, so pipe B chooses first, while *output2 is still null, and
// pipe C then has to take a different output.
static void find_outputs(data_t *data, varo_output_t **output1, varo_output_t **output2)
{
    *output1 = NULL;
    *output2 = NULL;

    for (int pipe = 0; pipe < varo_display_get_n_pipes(&data->display); pipe++) {
        // For other pipes the choice is thrown away; the call is made only to detach their
        // outputs.
        varo_output_t *unused = NULL;
        if (pipe == PIPE_B)
            output_for(data, pipe, *output2, output1);
        else if (pipe == PIPE_C)
            output_for(data, pipe, *output1, output2);
        else
            output_for(data, pipe, NULL, &unused);
    }

    // Must come before the names are logged, as either pointer may still be null here.
    varo_skip_on_f(!*output1 || !*output2, "Not enough connected outputs\n");

    varo_info("Pipe %s will use connector %s\n", kmstest_pipe_name(PIPE_B), varo_output_name(*output1));
    varo_info("Pipe %s will use connector %s\n", kmstest_pipe_name(PIPE_C), varo_output_name(*output2));
}

// Returns the commit's result instead of asserting on it, because some callers expect the mode set
// to be refused.
static int set_mode_on_pipe(data_t *data, int pipe, varo_output_t *output)
{
    varo_plane_t *primary;
    drmModeModeInfo *mode;
    struct varo_fb fb;
    int fb_id;

    varo_output_set_pipe(output, pipe);

    // Yields the overridden mode, so the framebuffer gets the size of the timing under test.
    mode = varo_output_get_mode(output);
    primary = varo_output_get_plane(output, 0);

    fb_id = (int)varo_create_color_fb(data->drm_fd, mode->hdisplay, mode->vdisplay, DRM_FORMAT_XRGB8888, 0, 1.0,
                                      1.0, 1.0, &fb);
    varo_assert_lte(0, fb_id);

    varo_plane_set_fb(primary, &fb);
    return varo_display_try_commit2(&data->display, COMMIT_LEGACY);
}

// Takes the framebuffer off the plane and commits at once, so the pipe is already off when the
// caller's next mode set is tried.
static void set_pipe_off(data_t *data, int pipe, varo_output_t *output)
{
    varo_output_set_pipe(output, pipe);
    varo_plane_set_fb(varo_output_get_plane(output, 0), NULL);
    varo_display_commit(&data->display);
}

// DPMS off blanks the output but leaves pipe B's mode configured, so its three lanes stay reserved
// and pipe C must still be refused.
static void test_dpms(data_t *data)
{
    varo_output_t *output1, *output2;
    int ret;

    find_outputs(data, &output1, &output2);

    varo_output_override_mode(output1, &mode_3_display);
    varo_output_override_mode(output2, &mode_3_display);

    ret = set_mode_on_pipe(data, PIPE_B, output1);
    varo_assert_eq(ret, 0);

    // Set directly on the connector and not through a display commit, so that pipe B's
    // configuration is left as it was.
    kmstest_set_connector_dpms(data->drm_fd, output1->config.connector, DRM_MODE_DPMS_OFF);

    ret = set_mode_on_pipe(data, PIPE_C, output2);
    varo_assert_neq(ret, 0);
}

// Pipe B goes from three lanes to two through a second mode set, without being switched off in
// between. The freed lane must then be available: two plus two is accepted, where three plus two
// is refused in the last test.
static void test_lane_reduction(data_t *data)
{
    varo_output_t *output1, *output2;
    int ret;

    find_outputs(data, &output1, &output2);

    varo_output_override_mode(output1, &mode_3_display);
    varo_output_override_mode(output2, &mode_2_display);

    ret = set_mode_on_pipe(data, PIPE_B, output1);
    varo_assert_eq(ret, 0);

    varo_output_override_mode(output1, &mode_2_display);
    ret = set_mode_on_pipe(data, PIPE_B, output1);
    varo_assert_eq(ret, 0);

    ret = set_mode_on_pipe(data, PIPE_C, output2);
    varo_assert_eq(ret, 0);
}

// Here the lanes are released by switching pipe B off. Pipe C then takes its two, and pipe B can
// come back beside it only because its mode has been changed to the two-lane one.
static void test_disable_pipe_B(data_t *data)
{
    varo_output_t *output1, *output2;
    int ret;

    find_outputs(data, &output1, &output2);

    varo_output_override_mode(output1, &mode_3_display);
    varo_output_override_mode(output2, &mode_2_display);

    ret = set_mode_on_pipe(data, PIPE_B, output1);
    varo_assert_eq(ret, 0);

    set_pipe_off(data, PIPE_B, output1);
    varo_output_override_mode(output1, &mode_2_display);

    ret = set_mode_on_pipe(data, PIPE_C, output2);
    varo_assert_eq(ret, 0);

    ret = set_mode_on_pipe(data, PIPE_B, output1);
    varo_assert_eq(ret, 0);
}

// The opposite direction: pipe C must return its lanes when it goes off, or pipe B could not get
// three.
static void test_from_C_to_B_with_3_lanes(data_t *data)
{
    varo_output_t *output1, *output2;
    int ret;

    find_outputs(data, &output1, &output2);

    varo_output_override_mode(output1, &mode_3_display);
    varo_output_override_mode(output2, &mode_2_display);

    ret = set_mode_on_pipe(data, PIPE_C, output2);
    varo_assert_eq(ret, 0);

    set_pipe_off(data, PIPE_C, output2);

    ret = set_mode_on_pipe(data, PIPE_B, output1);
    varo_assert_eq(ret, 0);
}

// The basic conflict, with pipe B active on three lanes and no step that frees one. Any nonzero
// result from pipe C counts as the refusal.
static void test_fail_enable_pipe_C_while_B_has_3_lanes(data_t *data)
{
    varo_output_t *output1, *output2;
    int ret;

    find_outputs(data, &output1, &output2);

    varo_output_override_mode(output1, &mode_3_display);
    varo_output_override_mode(output2, &mode_2_display);

    ret = set_mode_on_pipe(data, PIPE_B, output1);
    varo_assert_eq(ret, 0);

    ret = set_mode_on_pipe(data, PIPE_C, output2);
    varo_assert_neq(ret, 0);
}

static data_t data;

int main(int argc, char **argv)
{
    varo_subtest_init_parse_opts(&argc, argv, NULL, NULL, NULL, NULL, NULL);

    varo_skip_on_simulation();

    // The two negations in the requirement cancel out, so the subtests need a device that
    // IS_DUNMORE matches. The check comes before the display is set up.
    varo_fixture {
        int devid;

        data.drm_fd = drm_open_driver_master(DRIVER_I915);
        devid = (int)mirel_get_drm_devid(data.drm_fd);
        varo_require(!(!IS_DUNMORE(devid)));

        kmstest_set_vt_graphics_mode();

        varo_display_init(&data.display, data.drm_fd);
    }

    varo_subtest("pipe-B-dpms-off-modeset-pipe-C")
        test_dpms(&data);

    varo_subtest("pipe-B-double-modeset-then-modeset-pipe-C")
        test_lane_reduction(&data);

    varo_subtest("disable-pipe-B-enable-pipe-C")
        test_disable_pipe_B(&data);

    varo_subtest("from-pipe-C-to-B-with-3-lanes")
        test_from_C_to_B_with_3_lanes(&data);

    varo_subtest("enable-pipe-C-while-B-has-3-lanes")
        test_fail_enable_pipe_C_while_B_has_3_lanes(&data);

    varo_fixture {
        varo_display_fini(&data.display);
    }

    varo_exit();
}
