// Connector override test: forcing the first VGA connector on and off,
// replacing its EDID, the driver's load-detection test mode, and the
// pruning of modes a new EDID no longer offers. With --reset it resets
// every connector's forced state and EDID and exits.
#include "varo.h"

#include <getopt.h>
#include <stdlib.h>
#include <unistd.h>
#include <xf86drm.h>
#include <xf86drmMode.h>

// Overrides the state and EDID of one VGA connector and checks what the kernel then reports for
// it. The first fixture clears old overrides, picks the connector and records its mode count and
// connection as a baseline. Each subtest then changes something, reads the connector again into
// temp, compares it with fixed values or the baseline, and undoes its change at the end, so that
// the next subtest starts from normal detection. The last fixture frees the shared objects and
// runs the same reset that the command line option runs alone.
varo_test_description("Check the debugfs force connector/edid features work correctly.");

// Opens its own descriptor because it runs both during option parsing, before the first fixture
// has opened one, and in the last fixture, after the shared one is closed.
static void reset_connectors(void)
{
    int drm_fd = drm_open_driver_master(DRIVER_I915);
    drmModeRes *res = drmModeGetResources(drm_fd);
    if (!res)
        return;

    for (int i = 0; i < res->count_connectors; i++) {
        drmModeConnector *connector = drmModeGetConnectorCurrent(drm_fd, res->connectors[i]);
        if (!connector)
            continue;
        kmstest_force_connector(drm_fd, connector, FORCE_CONNECTOR_UNSPECIFIED);
        // A null EDID with length 0 withdraws the override, as the subtests also do when they
        // finish.
        kmstest_force_edid(drm_fd, connector, NULL, 0);
        drmModeFreeConnector(connector);
    }
    drmModeFreeResources(res);

    // Needed for a run that stopped between the two writes in force-load-detect, which would leave
    // the parameter at 1.
    varo_set_module_param_int("load_detect_test", 0);
}

static int opt_handler(int opt, int opt_index, void *data)
{
    (void)opt_index;
    (void)data;
    // The reset happens while the options are still being parsed, and exit(0) ends the program
    // before a fixture or subtest starts.
    if (opt == 'r') {
        reset_connectors();
        exit(0);
    }
    return 0;
}

int main(int argc, char **argv)
{
    /* main() holds the state for the subtests below, as one program. */
    static int drm_fd;
    static drmModeRes *res;
    static drmModeConnector *vga_connector;
    static drmModeConnector *temp;
    // Baseline taken after the VGA overrides are cleared, so it describes the driver's own
    // detection; later subtests expect to return to exactly these values.
    static int start_n_modes, start_connection;
    // With a zero flag pointer, getopt_long returns the last field, so the option reaches
    // opt_handler as 'r'. The all-zero entry ends the table.
    static const struct option long_opts[] = {{"reset", 0, 0, 'r'}, {0, 0, 0, 0}};
    static const char *help_str = "  --reset\t\tReset all connector force states and edid.\n";

    varo_subtest_init_parse_opts(&argc, argv, "", long_opts, help_str, opt_handler, NULL);

    varo_fixture {
        unsigned vga_connector_id = 0;

        drm_fd = drm_open_driver_master(DRIVER_I915);

        res = drmModeGetResources(drm_fd);
        varo_assert(res);

        /* Every VGA connector without an override; the first is tested. */
        for (int i = 0; i < res->count_connectors; i++) {
            drmModeConnector *c = drmModeGetConnectorCurrent(drm_fd, res->connectors[i]);
            if (c && c->connector_type == DRM_MODE_CONNECTOR_VGA) {
                kmstest_force_connector(drm_fd, c, FORCE_CONNECTOR_UNSPECIFIED);
                // Zero means that none has been chosen yet, so the first VGA connector wins while
                // the loop goes on to clear the override on the others.
                if (!vga_connector_id)
                    vga_connector_id = res->connectors[i];
            }
            // This also runs when c is null, which drmModeFreeConnector accepts.
            drmModeFreeConnector(c);
        }

        varo_require(vga_connector_id);

        vga_connector = drmModeGetConnector(drm_fd, vga_connector_id);
        start_n_modes = vga_connector->count_modes;
        start_connection = vga_connector->connection;
    }

    varo_subtest("force-load-detect") {
        kmstest_set_vt_graphics_mode();
        kmstest_unset_all_crtcs(drm_fd, res);

        // The probe has to fall between the two parameter writes. drmModeGetConnector is used
        // because it makes the kernel detect again, whereas the Current variant only returns the
        // state already known. The parameter goes back to 0 before the assertion, so a failed
        // check cannot leave it set.
        varo_set_module_param_int("load_detect_test", 1);
        temp = drmModeGetConnector(drm_fd, vga_connector->connector_id);
        varo_set_module_param_int("load_detect_test", 0);
        // Connected and disconnected both pass; the detection only has to reach a decision.
        varo_assert(temp->connection != DRM_MODE_UNKNOWNCONNECTION);
        drmModeFreeConnector(temp);
    }

    varo_subtest("force-connector-state") {
        varo_display_t display;

        /* Forced on. */
        kmstest_force_connector(drm_fd, vga_connector, FORCE_CONNECTOR_ON);
        temp = drmModeGetConnectorCurrent(drm_fd, vga_connector->connector_id);
        varo_assert_eq(temp->connection, DRM_MODE_CONNECTED);
        // Being connected is not enough: a forced connector must also offer at least one mode,
        // whether or not a monitor is attached.
        varo_assert_lt(0, temp->count_modes);
        drmModeFreeConnector(temp);

        kmstest_set_vt_graphics_mode();
        // The display is built while the connector is still forced on, and the commit must work in
        // that state.
        varo_display_init(&display, drm_fd);
        varo_display_commit(&display);
        varo_display_fini(&display);

        /* Forced off. */
        kmstest_force_connector(drm_fd, vga_connector, FORCE_CONNECTOR_OFF);
        temp = drmModeGetConnectorCurrent(drm_fd, vga_connector->connector_id);
        // Forcing off must win over a monitor that is really attached, so both the connection and
        // the mode list are checked.
        varo_assert_eq(temp->connection, DRM_MODE_DISCONNECTED);
        varo_assert_eq(0, temp->count_modes);
        drmModeFreeConnector(temp);

        /* The driver's own detection again. */
        kmstest_force_connector(drm_fd, vga_connector, FORCE_CONNECTOR_UNSPECIFIED);
        temp = drmModeGetConnectorCurrent(drm_fd, vga_connector->connector_id);
        varo_assert_eq(temp->connection, start_connection);
        drmModeFreeConnector(temp);
    }

    varo_subtest("force-edid") {
        // Forced on first, so that the EDID's modes can be listed even with no monitor plugged in.
        kmstest_force_connector(drm_fd, vga_connector, FORCE_CONNECTOR_ON);
        temp = drmModeGetConnectorCurrent(drm_fd, vga_connector->connector_id);
        drmModeFreeConnector(temp);

        /* An EDID in place of the monitor's. */
        kmstest_force_edid(drm_fd, vga_connector, varo_kms_get_base_edid(), 128);
        temp = drmModeGetConnectorCurrent(drm_fd, vga_connector->connector_id);
        varo_debug("num_conn %i\n", temp->count_modes);

        // Index 0 is checked, so 1920x1080 at 60 Hz must come first in the list, not merely appear
        // in it.
        varo_assert_eq(temp->modes[0].hdisplay, 1920);
        varo_assert_eq(temp->modes[0].vdisplay, 1080);
        varo_assert_eq(temp->modes[0].vrefresh, 60);
        drmModeFreeConnector(temp);

        /* The monitor's own modes again. */
        kmstest_force_edid(drm_fd, vga_connector, NULL, 0);
        kmstest_force_connector(drm_fd, vga_connector, FORCE_CONNECTOR_UNSPECIFIED);
        temp = drmModeGetConnectorCurrent(drm_fd, vga_connector->connector_id);
        // Compared with the count from the first fixture, so modes left over from the replaced
        // EDID would show up here as a difference.
        varo_assert_eq(temp->count_modes, start_n_modes);
        drmModeFreeConnector(temp);
    }

    varo_subtest("prune-stale-modes") {
        int i;

        kmstest_force_connector(drm_fd, vga_connector, FORCE_CONNECTOR_ON);

        /* The alternative EDID offers 1400x1050. */
        kmstest_force_edid(drm_fd, vga_connector, varo_kms_get_alt_edid(), 128);
        temp = drmModeGetConnectorCurrent(drm_fd, vga_connector->connector_id);
        // The index outlives the loop and tells the result: with 10 modes, a match at position 4
        // leaves i at 4, while no match leaves it at 10, equal to count_modes.
        for (i = 0; i < temp->count_modes; i++)
            if (temp->modes[i].hdisplay == 1400 && temp->modes[i].vdisplay == 1050)
                break;
        varo_assert_f(i != temp->count_modes, "1400x1050 not on mode list\n");
        drmModeFreeConnector(temp);

        /* The base EDID does not: the mode must be gone. */
        kmstest_force_edid(drm_fd, vga_connector, varo_kms_get_base_edid(), 128);
        // The connector stayed forced on between the two EDIDs, so only the change of EDID can
        // account for the mode disappearing.
        temp = drmModeGetConnectorCurrent(drm_fd, vga_connector->connector_id);
        for (i = 0; i < temp->count_modes; i++)
            if (temp->modes[i].hdisplay == 1400 && temp->modes[i].vdisplay == 1050)
                break;
        varo_assert_f(i == temp->count_modes, "1400x1050 not pruned from mode list\n");
        drmModeFreeConnector(temp);

        kmstest_force_edid(drm_fd, vga_connector, NULL, 0);
        kmstest_force_connector(drm_fd, vga_connector, FORCE_CONNECTOR_UNSPECIFIED);
    }

    // The shared descriptor is closed before reset_connectors opens the device as master again,
    // since a DRM device has one current master at a time.
    varo_fixture {
        drmModeFreeConnector(vga_connector);
        drmModeFreeResources(res);
        close(drm_fd);

        reset_connectors();
    }

    varo_exit();
}
