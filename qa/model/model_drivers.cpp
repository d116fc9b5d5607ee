/*
 * The model's drivers side by side, on the machine "mirel-multi": vgem
 * (card0, a platform device), i915 (card1), udl (card2, on USB, no render
 * node) and two more i915 devices (card3, card4), more than the model once
 * had room for. Checks what each driver answers to the core's requests,
 * vgem's dumb buffers, and how libvaro and libdrm find the devices.
 *
 * Prints one line per failed check and exits 1 if any failed, 0 otherwise.
 */
#include "check.h"
#include "varo_debugfs.h"
#include "varo_drm.h"

#include <drm_abi/i915.h>
#include <xf86drm.h>

#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>

/* Descriptors by name: "card0" is the first opener (master), "card0+" a
 * second one (not master). */
static int node(const std::string &name)
{
    static std::map<std::string, int> fds;
    auto it = fds.find(name);
    if (it != fds.end())
        return it->second;
    std::string path = "/dev/dri/" + name.substr(0, name.find('+'));
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        fail("open %s: %s", path.c_str(), strerror(errno));
    fds[name] = fd;
    return fd;
}

/* A small file's text, "" if it cannot be read. */
static std::string read_text(const std::string &path)
{
    char buf[4096];
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t n = fd >= 0 ? read(fd, buf, sizeof(buf)) : -1;
    if (fd >= 0)
        close(fd);
    return n > 0 ? std::string(buf, (size_t)n) : std::string();
}

constexpr int64_t kAny = -1;

/* One request on one node: the errno it must fail with (0: success) and,
 * for GET_CAP, the value. The argument starts with a0 and a1 (the cap and
 * its value for GET_CAP and SET_CLIENT_CAP), zero beyond. */
struct RequestCase {
    const char *node;
    const char *what;
    unsigned long request;
    uint64_t a0, a1;
    int want;
    int64_t value;
};

static const RequestCase request_cases[] = {
    /* vgem: no mode setting. */
    {"card0", "GETRESOURCES", DRM_IOCTL_MODE_GETRESOURCES, 0, 0, EOPNOTSUPP, kAny},
    {"card0", "GETCONNECTOR", DRM_IOCTL_MODE_GETCONNECTOR, 0, 0, EOPNOTSUPP, kAny},
    {"card0", "GETPLANERESOURCES", DRM_IOCTL_MODE_GETPLANERESOURCES, 0, 0, EOPNOTSUPP, kAny},
    {"card0", "OBJ_GETPROPERTIES", DRM_IOCTL_MODE_OBJ_GETPROPERTIES, 0, 0, EOPNOTSUPP, kAny},
    {"card0", "ADDFB", DRM_IOCTL_MODE_ADDFB, 0, 0, EOPNOTSUPP, kAny},
    {"card0", "ADDFB2", DRM_IOCTL_MODE_ADDFB2, 0, 0, EOPNOTSUPP, kAny},
    {"card0", "RMFB", DRM_IOCTL_MODE_RMFB, 0, 0, EOPNOTSUPP, kAny},
    {"card0", "GETFB2 (a later kernel's)", DRM_IOCTL_MODE_GETFB2, 0, 0, EINVAL, kAny},
    {"card0", "CREATEPROPBLOB", DRM_IOCTL_MODE_CREATEPROPBLOB, 0, 0, EOPNOTSUPP, kAny},
    {"card0", "CRTC_GET_SEQUENCE", DRM_IOCTL_CRTC_GET_SEQUENCE, 0, 0, EOPNOTSUPP, kAny},
    {"card0", "SETCRTC as master", DRM_IOCTL_MODE_SETCRTC, 0, 0, EOPNOTSUPP, kAny},
    {"card0", "PAGE_FLIP as master", DRM_IOCTL_MODE_PAGE_FLIP, 0, 0, EOPNOTSUPP, kAny},
    {"card0", "ATOMIC as master", DRM_IOCTL_MODE_ATOMIC, 0, 0, EOPNOTSUPP, kAny},
    {"card0", "CREATE_LEASE as master", DRM_IOCTL_MODE_CREATE_LEASE, 0, 0, EOPNOTSUPP, kAny},
    {"card0", "ATTACHMODE (ignored)", DRM_IOCTL_MODE_ATTACHMODE, 0, 0, 0, kAny},
    {"card0", "MODESET_CTL (ignored)", DRM_IOCTL_MODESET_CTL, 0, 0, 0, kAny},
    /* The master check comes first, the render-node check too. */
    {"card0+", "SETCRTC not master", DRM_IOCTL_MODE_SETCRTC, 0, 0, EACCES, kAny},
    {"card0+", "ATOMIC not master", DRM_IOCTL_MODE_ATOMIC, 0, 0, EACCES, kAny},
    {"card0+", "GETRESOURCES not master", DRM_IOCTL_MODE_GETRESOURCES, 0, 0, EOPNOTSUPP, kAny},
    {"renderD128", "GETRESOURCES on render", DRM_IOCTL_MODE_GETRESOURCES, 0, 0, EACCES, kAny},
    {"renderD128", "CREATE_DUMB on render", DRM_IOCTL_MODE_CREATE_DUMB, 0, 0, EACCES, kAny},
    /* vgem's capabilities: a few of every driver, the rest refused. */
    {"card0", "cap TIMESTAMP_MONOTONIC", DRM_IOCTL_GET_CAP, DRM_CAP_TIMESTAMP_MONOTONIC, 0, 0, 1},
    {"card0", "cap PRIME", DRM_IOCTL_GET_CAP, DRM_CAP_PRIME, 0, 0, DRM_PRIME_CAP_IMPORT | DRM_PRIME_CAP_EXPORT},
    {"card0", "cap SYNCOBJ", DRM_IOCTL_GET_CAP, DRM_CAP_SYNCOBJ, 0, 0, 0},
    {"card0", "cap DUMB_BUFFER", DRM_IOCTL_GET_CAP, DRM_CAP_DUMB_BUFFER, 0, EOPNOTSUPP, kAny},
    {"card0", "cap CURSOR_WIDTH", DRM_IOCTL_GET_CAP, DRM_CAP_CURSOR_WIDTH, 0, EOPNOTSUPP, kAny},
    {"card0", "cap unknown", DRM_IOCTL_GET_CAP, 0x7777, 0, EOPNOTSUPP, kAny},
    {"renderD128", "cap PRIME on render", DRM_IOCTL_GET_CAP, DRM_CAP_PRIME, 0, 0, 3},
    {"card0", "client cap UNIVERSAL_PLANES", DRM_IOCTL_SET_CLIENT_CAP, DRM_CLIENT_CAP_UNIVERSAL_PLANES, 1,
     EOPNOTSUPP, kAny},
    /* A request of another driver is not vgem's. */
    {"card0", "i915 GEM_SET_DOMAIN", DRM_IOCTL_I915_GEM_SET_DOMAIN, 0, 0, EINVAL, kAny},
    {"card0", "i915 GETPARAM", DRM_IOCTL_I915_GETPARAM, 0, 0, EINVAL, kAny},
    /* i915 has mode setting and a display: the counts come back. */
    {"card1", "i915 GETRESOURCES", DRM_IOCTL_MODE_GETRESOURCES, 0, 0, 0, kAny},
    {"card1", "i915 cap DUMB_BUFFER", DRM_IOCTL_GET_CAP, DRM_CAP_DUMB_BUFFER, 0, 0, 1},
    {"card1", "i915 cap SYNCOBJ", DRM_IOCTL_GET_CAP, DRM_CAP_SYNCOBJ, 0, 0, 1},
    {"card1", "i915 cap CURSOR_WIDTH", DRM_IOCTL_GET_CAP, DRM_CAP_CURSOR_WIDTH, 0, 0, 256},
    {"card1", "i915 client cap UNIVERSAL_PLANES", DRM_IOCTL_SET_CLIENT_CAP, DRM_CLIENT_CAP_UNIVERSAL_PLANES, 1, 0,
     kAny},
    /* udl: mode setting, the core's cursor size, no shadow, no sync objects. */
    {"card2", "udl cap DUMB_PREFER_SHADOW", DRM_IOCTL_GET_CAP, DRM_CAP_DUMB_PREFER_SHADOW, 0, 0, 0},
    {"card2", "udl cap DUMB_BUFFER", DRM_IOCTL_GET_CAP, DRM_CAP_DUMB_BUFFER, 0, 0, 1},
    {"card2", "udl cap CURSOR_WIDTH", DRM_IOCTL_GET_CAP, DRM_CAP_CURSOR_WIDTH, 0, 0, 64},
    {"card2", "udl cap SYNCOBJ", DRM_IOCTL_GET_CAP, DRM_CAP_SYNCOBJ, 0, 0, 0},
    {"card2", "udl i915 GETPARAM", DRM_IOCTL_I915_GETPARAM, 0, 0, EINVAL, kAny},
};

static void check_requests()
{
    for (const RequestCase &c : request_cases) {
        uint64_t arg[64] = {};
        arg[0] = c.a0;
        arg[1] = c.a1;
        int fd = node(c.node);
        int got = req(fd, c.request, arg);
        CHECK(got == c.want, "%s %s: %s, want %s", c.node, c.what, strerror(got), strerror(c.want));
        if (c.value != kAny && got == 0)
            CHECK(arg[1] == (uint64_t)c.value, "%s %s: value %llu, want %lld", c.node, c.what,
                  (unsigned long long)arg[1], (long long)c.value);
    }
}

/* The driver of every node, the old device limit crossed. */
static void check_nodes()
{
    const struct {
        const char *node;
        const char *driver;
        const char *debugfs_name;
    } nodes[] = {
        {"card0", "vgem", "vgem dev=vgem unique=vgem\n"},
        {"card1", "i915", "i915 dev=0000:00:02.0 unique=0000:00:02.0\n"},
        {"card2", "udl", "udl dev=1-1:1.0 unique=1-1:1.0\n"},
        {"card3", "i915", "i915 dev=0000:01:00.0 unique=0000:01:00.0\n"},
        {"card4", "i915", "i915 dev=0000:02:00.0 unique=0000:02:00.0\n"},
        {"renderD128", "vgem", nullptr},
        {"renderD129", "i915", nullptr},
        {"renderD130", "i915", nullptr},
        {"renderD131", "i915", nullptr},
    };
    for (const auto &n : nodes) {
        char name[32];
        CHECK(varo_drm_driver_name(node(n.node), name, sizeof(name)) && strcmp(name, n.driver) == 0,
              "%s: driver %s, want %s", n.node, name, n.driver);
        if (!n.debugfs_name)
            continue;
        std::string path = "/sys/kernel/debug/dri/" + std::string(n.node + 4) + "/name";
        std::string text = read_text(path);
        CHECK(text == n.debugfs_name, "%s: \"%s\", want \"%s\"", path.c_str(), text.c_str(), n.debugfs_name);
    }
    /* libvaro finds a render node's debugfs directory, its card's. */
    const struct {
        const char *node;
        int card;
    } cards[] = {{"renderD128", 0}, {"renderD129", 1}, {"renderD130", 3}, {"renderD131", 4}, {"card2", 2}};
    for (const auto &c : cards) {
        char name[128] = {};
        int idx = -1;
        int dir = varo_sysfs_open(node(c.node), &idx);
        if (dir >= 0)
            close(dir);
        __varo_debugfs_read(node(c.node), "name", name, sizeof(name));
        std::string card_name = read_text("/sys/kernel/debug/dri/" + std::to_string(c.card) + "/name");
        CHECK(idx == c.card && !card_name.empty() && card_name == name, "%s: card %d, debugfs name \"%s\"",
              c.node, idx, name);
    }
    /* A render minor's debugfs directory has the core's files too: the
     * device's clients, the render file opened above among them. */
    std::string clients = read_text("/sys/kernel/debug/dri/129/clients");
    CHECK(clients.find(" 129 ") != std::string::npos, "debugfs dri/129/clients: \"%s\"", clients.c_str());
    /* A master's bus id after SET_VERSION 1.1: "pci:" and the slot on PCI,
     * the device's name on the other buses. */
    const struct {
        const char *node, *unique;
    } uniques[] = {{"card0", "vgem"}, {"card1", "pci:0000:00:02.0"}, {"card2", "1-1:1.0"}};
    for (const auto &u : uniques) {
        drmSetVersion sv{1, 1, -1, -1};
        CHECK(drmSetInterfaceVersion(node(u.node), &sv) == 0, "%s: SET_VERSION 1.1", u.node);
        char *bus = drmGetBusid(node(u.node));
        CHECK(bus && strcmp(bus, u.unique) == 0, "%s: bus id \"%s\", want \"%s\"", u.node, bus ? bus : "",
              u.unique);
        drmFreeBusid(bus);
    }
    /* udl has no render node: renderD131 is the last, card4's. */
    CHECK(access("/dev/dri/renderD132", F_OK) != 0, "renderD132 exists");
    /* The fifth device's queries are answered like the first's. */
    int chipset = 0;
    drm_i915_getparam gp{I915_PARAM_CHIPSET_ID, &chipset};
    CHECK(req(node("card4"), DRM_IOCTL_I915_GETPARAM, &gp) == 0 && chipset == 0x0162, "card4 chipset 0x%x",
          chipset);
    drm_i915_gem_create create{};
    create.size = 4096;
    CHECK(req(node("renderD131"), DRM_IOCTL_I915_GEM_CREATE, &create) == 0 && create.handle == 1,
          "GEM_CREATE on renderD131");
    drm_i915_gem_set_domain sd{create.handle, I915_GEM_DOMAIN_GTT, I915_GEM_DOMAIN_GTT};
    CHECK(req(node("renderD131"), DRM_IOCTL_I915_GEM_SET_DOMAIN, &sd) == 0, "SET_DOMAIN on renderD131");
}

/* vgem's objects: dumb buffers, mapped through the descriptor. */
static void check_dumb()
{
    const int fd = node("card0");
    const struct {
        uint32_t width, height, bpp;
        int want;
        uint32_t pitch;
        uint64_t size;
    } creates[] = {
        {1, 1, 32, 0, 4, 4096},
        {2024, 2024, 4, 0, 2024, 1001 * 4096ull}, /* 4 bits: one byte a pixel */
        {640, 480, 16, 0, 1280, 150 * 4096ull},
        {0, 1, 32, EINVAL, 0, 0},
        {1, 0, 32, EINVAL, 0, 0},
        {1, 1, 0, EINVAL, 0, 0},
        {1, 1, 0xfffffff8u, EINVAL, 0, 0},
        {0x10000, 0x10000, 32, EINVAL, 0, 0}, /* the size does not fit 32 bits */
    };
    for (const auto &c : creates) {
        drm_mode_create_dumb cd{};
        cd.width = c.width;
        cd.height = c.height;
        cd.bpp = c.bpp;
        cd.pitch = 77; /* outputs, whatever the caller left there */
        cd.size = 77;
        int got = req(fd, DRM_IOCTL_MODE_CREATE_DUMB, &cd);
        CHECK(got == c.want, "CREATE_DUMB %ux%ux%u: %s, want %s", c.width, c.height, c.bpp, strerror(got),
              strerror(c.want));
        if (got == 0) {
            CHECK(cd.pitch == c.pitch && cd.size == c.size && cd.handle != 0,
                  "CREATE_DUMB %ux%ux%u: handle %u pitch %u size %llu", c.width, c.height, c.bpp, cd.handle,
                  cd.pitch, (unsigned long long)cd.size);
            drm_mode_destroy_dumb dd{cd.handle};
            CHECK(req(fd, DRM_IOCTL_MODE_DESTROY_DUMB, &dd) == 0, "DESTROY_DUMB");
        }
    }

    drm_mode_create_dumb cd{};
    cd.width = 1024;
    cd.height = 4;
    cd.bpp = 32;
    CHECK(req(fd, DRM_IOCTL_MODE_CREATE_DUMB, &cd) == 0 && cd.size == 16384, "CREATE_DUMB 1024x4");
    drm_mode_map_dumb md{};
    md.handle = cd.handle;
    CHECK(req(fd, DRM_IOCTL_MODE_MAP_DUMB, &md) == 0 && md.offset != 0, "MAP_DUMB");
    drm_mode_map_dumb again{};
    again.handle = cd.handle;
    CHECK(req(fd, DRM_IOCTL_MODE_MAP_DUMB, &again) == 0 && again.offset == md.offset, "MAP_DUMB twice");
    void *a = mmap(nullptr, cd.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, (off_t)md.offset);
    void *b = mmap(nullptr, cd.size, PROT_READ, MAP_SHARED, fd, (off_t)md.offset);
    CHECK(a != MAP_FAILED && b != MAP_FAILED, "mmap of the dumb buffer: %s", strerror(errno));
    if (a != MAP_FAILED && b != MAP_FAILED) {
        static_cast<uint32_t *>(a)[4095] = 0xc0ffee;
        CHECK(static_cast<uint32_t *>(b)[4095] == 0xc0ffee, "two mappings, one object");
        CHECK(static_cast<uint32_t *>(b)[0] == 0, "a new object reads zero");
    }
    if (a != MAP_FAILED)
        munmap(a, cd.size);
    if (b != MAP_FAILED)
        munmap(b, cd.size);
    drm_mode_map_dumb bad{};
    bad.handle = 99;
    CHECK(req(fd, DRM_IOCTL_MODE_MAP_DUMB, &bad) == ENOENT, "MAP_DUMB of an unknown handle");
    drm_mode_destroy_dumb dd{cd.handle};
    CHECK(req(fd, DRM_IOCTL_MODE_DESTROY_DUMB, &dd) == 0, "DESTROY_DUMB");
    CHECK(req(fd, DRM_IOCTL_MODE_DESTROY_DUMB, &dd) == EINVAL, "DESTROY_DUMB twice");
    /* A GEM handle like any other. */
    CHECK(req(fd, DRM_IOCTL_MODE_CREATE_DUMB, &cd) == 0, "CREATE_DUMB again");
    drm_gem_close gc{cd.handle, 0};
    CHECK(req(fd, DRM_IOCTL_GEM_CLOSE, &gc) == 0, "GEM_CLOSE of a dumb buffer");
    /* i915's dumb buffers are not modelled yet. */
    CHECK(req(node("card1"), DRM_IOCTL_MODE_CREATE_DUMB, &cd) == EINVAL, "i915 CREATE_DUMB");
}

/* libvaro's device-open calls by driver class, and libdrm's device list. */
static void check_discovery()
{
    const struct {
        int chipset;
        bool render;
        int card;
    } opens[] = {
        {DRIVER_I915, false, 1},  {DRIVER_VGEM, false, 0},  {DRIVER_ANY, false, 1},
        {DRIVER_VGEM, true, 0},   {DRIVER_I915, true, 1},   {DRIVER_ANY, true, 1},
        {DRIVER_VC4, false, -1},  {DRIVER_AMDGPU, false, -1},
        {DRIVER_I915 | DRIVER_VGEM, false, 0},
    };
    for (const auto &o : opens) {
        int fd = o.render ? __drm_open_driver_render(o.chipset) : __drm_open_driver(o.chipset);
        int card = fd >= 0 ? drm_get_card() : -1;
        CHECK(card == o.card, "open class 0x%x%s: card %d, want %d", (unsigned)o.chipset, o.render ? " render" : "",
              card, o.card);
        if (fd >= 0)
            close(fd);
    }

    drmDevicePtr devs[16];
    int n = drmGetDevices2(0, devs, 16);
    CHECK(n == 5, "drmGetDevices2: %d devices", n);
    const struct {
        const char *primary, *render;
        int bus;
        uint16_t vendor, device;
        uint8_t pci_bus;
    } want[] = {
        {"/dev/dri/card0", "/dev/dri/renderD128", DRM_BUS_PLATFORM, 0, 0, 0},
        {"/dev/dri/card1", "/dev/dri/renderD129", DRM_BUS_PCI, 0x8086, 0x1912, 0},
        {"/dev/dri/card2", nullptr, DRM_BUS_USB, 0x17e9, 0x0198, 0},
        {"/dev/dri/card3", "/dev/dri/renderD130", DRM_BUS_PCI, 0x8086, 0x1912, 1},
        {"/dev/dri/card4", "/dev/dri/renderD131", DRM_BUS_PCI, 0x8086, 0x0162, 2},
    };
    for (const auto &w : want) {
        drmDevicePtr d = nullptr;
        for (int i = 0; i < n; i++)
            if ((devs[i]->available_nodes & (1 << DRM_NODE_PRIMARY)) &&
                strcmp(devs[i]->nodes[DRM_NODE_PRIMARY], w.primary) == 0)
                d = devs[i];
        if (!d) {
            fail("drmGetDevices2: no %s", w.primary);
            continue;
        }
        bool has_render = d->available_nodes & (1 << DRM_NODE_RENDER);
        CHECK(w.render ? has_render && strcmp(d->nodes[DRM_NODE_RENDER], w.render) == 0 : !has_render,
              "%s: render node %s", w.primary, has_render ? d->nodes[DRM_NODE_RENDER] : "none");
        CHECK(d->bustype == w.bus, "%s: bus %d, want %d", w.primary, d->bustype, w.bus);
        if (d->bustype != w.bus)
            continue;
        if (w.bus == DRM_BUS_PLATFORM) {
            CHECK(strcmp(d->businfo.platform->fullname, "vgem") == 0, "%s: platform name %s", w.primary,
                  d->businfo.platform->fullname);
        } else if (w.bus == DRM_BUS_PCI) {
            CHECK(d->deviceinfo.pci->vendor_id == w.vendor && d->deviceinfo.pci->device_id == w.device,
                  "%s: PCI %04x:%04x", w.primary, d->deviceinfo.pci->vendor_id, d->deviceinfo.pci->device_id);
            CHECK(d->businfo.pci->bus == w.pci_bus && d->businfo.pci->dev == (w.pci_bus ? 0 : 2),
                  "%s: PCI slot %02x:%02x", w.primary, d->businfo.pci->bus, d->businfo.pci->dev);
        } else {
            CHECK(d->deviceinfo.usb->vendor == w.vendor && d->deviceinfo.usb->product == w.device,
                  "%s: USB %04x:%04x", w.primary, d->deviceinfo.usb->vendor, d->deviceinfo.usb->product);
            CHECK(d->businfo.usb->bus == 1 && d->businfo.usb->dev == 2, "%s: USB bus %u dev %u", w.primary,
                  d->businfo.usb->bus, d->businfo.usb->dev);
        }
    }
    if (n > 0)
        drmFreeDevices(devs, n);
}

int main()
{
    check_requests();
    check_nodes();
    check_dumb();
    check_discovery();
    return failures ? 1 : 0;
}
