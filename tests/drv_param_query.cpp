// Driver parameter query: the topology parameters of GETPARAM, the total
// number of subslices (33) and of execution units (34). A device from
// generation 8 on must answer with a non-zero figure; older devices,
// Fenwick and simulated ones may answer ENODEV instead. A kernel that does
// not know the parameter (EINVAL) skips the subtest.
#include "varo.h"

#include <drm_abi/i915.h>
#include <errno.h>
#include <unistd.h>
#include <xf86drm.h>

varo_test_description("Tests the export of parameters via DRM_IOCTL_I915_GETPARAM\n");

#define PARAM_SUBSLICE_TOTAL 33
#define PARAM_EU_TOTAL 34

static int drm_fd = -1;
static uint32_t devid;

/* The kernel's get-parameter argument: param, 4 bytes of padding, a
 * pointer to the int that receives the answer. 0 or -errno. */
static int getparam(int param, int *value)
{
    struct drm_i915_getparam gp;
    gp.param = param;
    gp.value = value;
    if (drmIoctl(drm_fd, DRM_IOCTL_I915_GETPARAM, &gp))
        return -errno;
    return 0;
}

/* Devices that may lack the figures. */
static bool may_be_unknown(void)
{
    return mirel_gen(devid) < 8 || IS_FENWICK(devid) || varo_run_in_simulation();
}

static void subslice_total(void)
{
    unsigned int subslice_total = 0;
    int ret = getparam(PARAM_SUBSLICE_TOTAL, (int *)&subslice_total);

    varo_skip_on_f(ret == -EINVAL && mirel_gen(devid), "Interface not supported by kernel\n");
    if (ret) {
        /* These devices may not have the figure. */
        if (may_be_unknown()) {
            varo_assert_eq(ret, -19);
            varo_info("subslice total: unknown\n");
        } else {
            varo_assert_eq(ret, 0);
        }
    } else {
        varo_assert_neq(subslice_total, 0);
        varo_info("subslice total: %u\n", subslice_total);
    }
}

static void eu_total(void)
{
    unsigned int eu_total = 0;
    int ret = getparam(PARAM_EU_TOTAL, (int *)&eu_total);

    varo_skip_on_f(ret == -EINVAL, "Interface not supported by kernel\n");
    if (ret) {
        if (may_be_unknown()) {
            varo_assert_eq(ret, -19);
            varo_info("EU total: unknown\n");
        } else {
            varo_assert_eq(ret, 0);
        }
    } else {
        varo_assert_neq(eu_total, 0);
        varo_info("EU total: %u\n", eu_total);
    }
}

static void exit_handler(int sig)
{
    (void)sig;
    close(drm_fd);
}

varo_main
{
    varo_fixture {
        varo_install_exit_handler(exit_handler);
        drm_fd = drm_open_driver(DRIVER_I915);
        devid = mirel_get_drm_devid(drm_fd);
    }

    varo_subtest("basic-subslice-total")
        subslice_total();

    varo_subtest("basic-eu-total")
        eu_total();
}
