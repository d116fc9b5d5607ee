/*
 * libdrm's device discovery and core calls on the model, as GPU programs
 * use them: version, device list with PCI identity and nodes, bus id,
 * render node name, master state, capabilities.
 */
#include <xf86drm.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// Asks libdrm about the primary node and the device list and compares each answer with a fixed
// expected value. A failed check prints a line and adds to failures, which becomes exit status 1
// at the end, so one mismatch does not hide the later ones. One descriptor serves nearly the whole
// run and the order matters: the bus id is read before and after the interface version is set, and
// master is given up last.
static int failures;

#define CHECK(cond, what)                                                                                              \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            printf("FAIL: %s\n", what);                                                                                \
            failures++;                                                                                                \
        }                                                                                                              \
    } while (0)

int main()
{
    int fd = open("/dev/dri/card0", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        perror("/dev/dri/card0");
        return 1;
    }
    drmVersionPtr v = drmGetVersion(fd);
    CHECK(v && strcmp(v->name, "i915") == 0 && v->version_major == 1, "drmGetVersion");
    drmFreeVersion(v);

    drmDevicePtr devs[8];
    int n = drmGetDevices2(0, devs, 8);
    CHECK(n == 1, "drmGetDevices2 finds one device");
    // The details are read from devs[0] just for a count of 1; a failed drmGetDevices2 returns a
    // negative number and leaves nothing to look at.
    if (n == 1) {
        drmDevicePtr d = devs[0];
        CHECK(d->bustype == DRM_BUS_PCI, "device on PCI");
        CHECK(d->deviceinfo.pci->vendor_id == 0x8086 && d->deviceinfo.pci->device_id == 0x1912, "PCI ids");
        CHECK(d->businfo.pci->bus == 0 && d->businfo.pci->dev == 2 && d->businfo.pci->func == 0, "PCI slot");
        // available_nodes is a bit mask over the node types that also index nodes[]. Testing the
        // bit first keeps strcmp away from a node the device lacks.
        CHECK((d->available_nodes & (1 << DRM_NODE_PRIMARY)) &&
                  strcmp(d->nodes[DRM_NODE_PRIMARY], "/dev/dri/card0") == 0,
              "primary node");
        CHECK((d->available_nodes & (1 << DRM_NODE_RENDER)) &&
                  strcmp(d->nodes[DRM_NODE_RENDER], "/dev/dri/renderD128") == 0,
              "render node");
        drmFreeDevices(devs, n);
    }
    drmDevicePtr self;
    CHECK(drmGetDevice2(fd, 0, &self) == 0, "drmGetDevice2 of the descriptor");
    if (self == nullptr)
        failures++;
    else
        drmFreeDevice(&self);
    /* The bus id is the master's: empty until it sets interface 1.1 or later. */
    char *bus = drmGetBusid(fd);
    CHECK(bus && strcmp(bus, "") == 0, "drmGetBusid before drmSetInterfaceVersion");
    drmFreeBusid(bus);
    // The pair of -1 asks for no particular driver version. The call writes the versions in use
    // back into sv, which is why drm_di_minor is read afterwards.
    drmSetVersion sv = {1, 4, -1, -1};
    CHECK(drmSetInterfaceVersion(fd, &sv) == 0 && sv.drm_di_minor == 4, "drmSetInterfaceVersion 1.4");
    bus = drmGetBusid(fd);
    CHECK(bus && strcmp(bus, "pci:0000:00:02.0") == 0, "drmGetBusid");
    drmFreeBusid(bus);
    char *render = drmGetRenderDeviceNameFromFd(fd);
    CHECK(render && strcmp(render, "/dev/dri/renderD128") == 0, "render node name");
    free(render);
    CHECK(drmGetNodeTypeFromFd(fd) == DRM_NODE_PRIMARY, "node type");
    CHECK(drmIsMaster(fd), "first opener is master");
    // Starts at 7, so the 1 checked below can come only from the call.
    uint64_t value = 7;
    CHECK(drmGetCap(fd, DRM_CAP_DUMB_BUFFER, &value) == 0 && value == 1, "drmGetCap");
    /* Only root may drop (and set) master. */
    if (geteuid() == 0)
        CHECK(drmDropMaster(fd) == 0 && !drmIsMaster(fd), "drmDropMaster");
    else
        CHECK(drmDropMaster(fd) != 0 && drmIsMaster(fd), "drmDropMaster refused");
    close(fd);
    return failures ? 1 : 0;
}
