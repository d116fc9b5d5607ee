// Stereo 3D mode test: a disconnected HDMI connector gets an EDID that
// offers 3D modes and is forced on; exactly 13 stereo modes must appear,
// and each is set with a framebuffer laid out for its stereo format.
#include "varo.h"

#include <stdint.h>
#include <stdlib.h>
#include <xf86drm.h>
#include <xf86drmMode.h>

varo_test_description("Tests 3D mode setting.");

/*
 * The HDMI block the library adds to the base EDID offers, besides the
 * two-dimensional modes of its video codes:
 *   the mandatory formats of the modes that have them:
 *     1280x720 at 60 Hz     frame packing, top-and-bottom
 *     1280x720 at 50 Hz     frame packing, top-and-bottom
 *     1920x1080 at 24 Hz    frame packing, top-and-bottom
 *     1920x1080i at 60 Hz   side-by-side (half)
 *   and, for the codes of its 3D mask, top-and-bottom and
 *   side-by-side (half):
 *     1920x1080 at 60, 50 and 30 Hz
 * that is 13 stereo modes. They are shown to clients that asked for
 * stereo modes only; the framebuffer of a frame-packed mode holds both
 * eyes with the vertical blanking between them.
 */

varo_simple_main
{
    int drm_fd;
    drmModeRes *res;
    drmModeConnector *connector;
    const unsigned char *edid;
    unsigned char *new_edid;
    size_t length;
    int mode_count;

    drm_fd = drm_open_driver_master(DRIVER_I915);
    res = drmModeGetResources(drm_fd);
    varo_require(res);

    varo_assert(drmSetClientCap(drm_fd, DRM_CLIENT_CAP_STEREO_3D, 1) >= 0);

    /* A disconnected HDMI connector to use. */
    connector = NULL;
    for (int i = 0; i < res->count_connectors; i++) {
        connector = drmModeGetConnectorCurrent(drm_fd, res->connectors[i]);
        if (connector->connector_type == DRM_MODE_CONNECTOR_HDMIA &&
            connector->connection == DRM_MODE_DISCONNECTED)
            break;
        drmModeFreeConnector(connector);
        connector = NULL;
    }
    varo_require(connector);

    edid = varo_kms_get_base_edid();
    kmstest_edid_add_3d(edid, 128, &new_edid, &length);
    kmstest_force_edid(drm_fd, connector, new_edid, length);

    if (!kmstest_force_connector(drm_fd, connector, FORCE_CONNECTOR_ON))
        varo_skip("Could not force connector on\n");

    /* The connector as it is now. */
    {
        uint32_t id = connector->connector_id;
        drmModeFreeConnector(connector);
        connector = drmModeGetConnectorCurrent(drm_fd, id);
    }

    /* Check for 3D modes. */
    mode_count = 0;
    for (int i = 0; i < connector->count_modes; i++)
        if (connector->modes[i].flags & DRM_MODE_FLAG_3D_MASK)
            mode_count++;

    varo_assert_eq(mode_count, 13);

    /* Set each of the stereo modes. */
    varo_info("Testing:\n");
    for (int i = 0; i < connector->count_modes; i++) {
        struct kmstest_connector_config config;
        drmModeModeInfo *mode = &connector->modes[i];
        unsigned int fb_id;
        int ret;

        if (!(mode->flags & DRM_MODE_FLAG_3D_MASK))
            continue;

        if (kmstest_get_connector_config(drm_fd, connector->connector_id, -1, &config)) {
            varo_info("  ");
            kmstest_dump_mode(mode);

            fb_id = varo_create_stereo_fb(drm_fd, mode, varo_bpp_depth_to_drm_format(32, 24), 0);

            ret = drmModeSetCrtc(drm_fd, config.crtc->crtc_id, fb_id, 0, 0, &connector->connector_id, 1, mode);
            varo_assert(ret == 0);
            kmstest_free_connector_config(&config);
        } else {
            varo_info("Error creating configuration for:\n  ");
            kmstest_dump_mode(mode);
        }
    }

    kmstest_force_connector(drm_fd, connector, FORCE_CONNECTOR_UNSPECIFIED);
    kmstest_force_edid(drm_fd, connector, NULL, 0);

    drmModeFreeConnector(connector);
    drmModeFreeResources(res);
    free(new_edid);
}
