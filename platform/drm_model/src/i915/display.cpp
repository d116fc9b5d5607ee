/*
 * The i915 display: the pipes and connectors of each generation's
 * machines, the monitors plugged into them, and the driver's display
 * files in debugfs (per connector "force" and "edid_override", per CRTC
 * "crc/control" and the blocking "crc/data", "i915_frequency_info") and
 * the module parameter "load_detect_test".
 */
#include "i915.h"
#include "kms.h"

#include "vfs.h"

#include <cstdio>
#include <cstring>

namespace drm_model {

namespace {

/* An EDID 1.3 block of a monitor whose preferred mode is the detailed
 * timing given (clock kHz, h active/blank/sync offset/width, v likewise),
 * with the established 640x480, 800x600 and 1024x768 at 60 Hz. */
std::vector<uint8_t> monitor_edid(const char *name, int clock, int ha, int hb, int hso, int hsw, int va, int vb,
                                  int vso, int vsw, int wmm, int hmm)
{
    std::vector<uint8_t> e(128, 0);
    const uint8_t header[8] = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
    memcpy(e.data(), header, 8);
    e[8] = 0x35; /* manufacturer "MDL" */
    e[9] = 0x8c;
    e[10] = 0x01;
    e[0x12] = 1;
    e[0x13] = 3;
    e[0x14] = 0x80; /* digital */
    e[0x15] = (uint8_t)(wmm / 10);
    e[0x16] = (uint8_t)(hmm / 10);
    e[0x17] = 0x78;
    e[0x18] = 0x0a; /* preferred timing mode in the first descriptor */
    e[0x23] = 0x21; /* 640x480@60, 800x600@60 */
    e[0x24] = 0x08; /* 1024x768@60 */
    for (int i = 0x26; i < 0x36; i++)
        e[i] = 0x01;
    uint8_t *d = &e[0x36];
    d[0] = (uint8_t)((clock / 10) & 0xff);
    d[1] = (uint8_t)((clock / 10) >> 8);
    d[2] = (uint8_t)(ha & 0xff);
    d[3] = (uint8_t)(hb & 0xff);
    d[4] = (uint8_t)((ha >> 8) << 4 | (hb >> 8));
    d[5] = (uint8_t)(va & 0xff);
    d[6] = (uint8_t)(vb & 0xff);
    d[7] = (uint8_t)((va >> 8) << 4 | (vb >> 8));
    d[8] = (uint8_t)(hso & 0xff);
    d[9] = (uint8_t)(hsw & 0xff);
    d[10] = (uint8_t)((vso & 0xf) << 4 | (vsw & 0xf));
    d[11] = (uint8_t)(((hso >> 8) & 3) << 6 | ((hsw >> 8) & 3) << 4 | ((vso >> 4) & 3) << 2 | ((vsw >> 4) & 3));
    d[12] = (uint8_t)(wmm & 0xff);
    d[13] = (uint8_t)(hmm & 0xff);
    d[14] = (uint8_t)((wmm >> 8) << 4 | (hmm >> 8));
    d[17] = 0x1e; /* digital separate, +hsync +vsync */
    uint8_t *n = &e[0x48];
    n[3] = 0xfc; /* monitor name */
    size_t len = strlen(name) < 13 ? strlen(name) : 13;
    for (size_t k = 0; k < 13; k++)
        n[5 + k] = k < len ? (uint8_t)name[k] : k == len ? 0x0a : 0x20;
    e[0x5a + 3] = 0x10; /* dummy descriptors */
    e[0x6c + 3] = 0x10;
    uint8_t sum = 0;
    for (int i = 0; i < 127; i++)
        sum = (uint8_t)(sum + e[i]);
    e[127] = (uint8_t)(0x100 - sum);
    return e;
}

std::vector<uint8_t> monitor_1080p(const char *name)
{
    return monitor_edid(name, 148500, 1920, 280, 88, 44, 1080, 45, 4, 5, 527, 296);
}

std::vector<uint8_t> monitor_1280x1024(const char *name)
{
    return monitor_edid(name, 108000, 1280, 408, 48, 112, 1024, 42, 1, 3, 376, 301);
}

const char *force_name(int force)
{
    switch (force) {
    case 1: return "on";
    case 2: return "digital";
    case 3: return "off";
    default: return "unspecified";
    }
}

} // namespace

std::shared_ptr<const DisplayDesc> i915_display_desc(int gen, bool monitors)
{
    auto d = std::make_shared<DisplayDesc>();
    d->pipes = 3;
    if (gen >= 9) {
        /* A laptop panel, a DisplayPort monitor, two free HDMI ports. */
        d->connectors = {
            {DRM_MODE_CONNECTOR_eDP, true, monitor_1080p("Panel"), 0x7, true},
            {DRM_MODE_CONNECTOR_DisplayPort, true, monitor_1080p("DP monitor"), 0x7, false},
            {DRM_MODE_CONNECTOR_HDMIA, false, {}, 0x7, false},
            {DRM_MODE_CONNECTOR_HDMIA, false, {}, 0x7, false},
        };
        d->max_dotclock = 675000;
        d->background_color = true;
    } else {
        /* A VGA monitor and an HDMI one on the PCH, whose FDI links
         * pipes B and C share; a free DisplayPort and HDMI port. */
        d->connectors = {
            {DRM_MODE_CONNECTOR_VGA, true, monitor_1280x1024("VGA monitor"), 0x7, false},
            {DRM_MODE_CONNECTOR_HDMIA, true, monitor_1080p("HDMI monitor"), 0x7, false},
            {DRM_MODE_CONNECTOR_DisplayPort, false, {}, 0x7, false},
            {DRM_MODE_CONNECTOR_HDMIA, false, {}, 0x7, false},
        };
        d->max_dotclock = 360000;
        d->fdi_lane_sharing = gen == 7;
    }
    if (!monitors)
        for (ConnectorDesc &c : d->connectors) {
            c.connected = false;
            c.edid.clear();
        }
    return d;
}

void i915_display_files(Vfs &vfs, Device &dev, const std::string &dbg)
{
    Display *d = display_of(dev);
    if (!d)
        return;
    Model *m = &vfs.model();
    auto &params = m->module_params(dev.desc->driver_name);
    if (params.emplace("load_detect_test", "N").second) {
        auto *vp = &params;
        vfs.writable(
            "/sys/module/" + dev.desc->driver_name + "/parameters/load_detect_test",
            [vp] { return (*vp)["load_detect_test"] + "\n"; },
            [vp](const std::string &v) {
                std::string t = Vfs::trim(v);
                if (t == "1" || t == "Y" || t == "y")
                    (*vp)["load_detect_test"] = "1";
                else if (t == "0" || t == "N" || t == "n")
                    (*vp)["load_detect_test"] = "N";
                else
                    return EINVAL;
                return 0;
            },
            0600);
    }
    int max_dotclock = kms_max_dotclock(*d);
    vfs.dynamic(dbg + "/i915_frequency_info", [max_dotclock] {
        char buf[256];
        snprintf(buf, sizeof(buf),
                 "Current CD clock frequency: %d kHz\nMax CD clock frequency: %d kHz\n"
                 "Max pixel clock frequency: %d kHz\n",
                 max_dotclock, max_dotclock, max_dotclock);
        return std::string(buf);
    });
    std::vector<KmsConnectorInfo> conns = kms_connectors(*d);
    for (size_t i = 0; i < conns.size(); i++) {
        const std::string dir = dbg + "/" + conns[i].name;
        vfs.writable(
            dir + "/force", [d, i] { return std::string(force_name(kms_connectors(*d)[i].force)) + "\n"; },
            [d, i](const std::string &v) {
                const std::string t = Vfs::trim(v);
                static const char *const names[] = {"unspecified", "on", "digital", "off"};
                for (int f = 0; f < 4; f++)
                    if (t == names[f]) {
                        kms_set_force(*d, i, f);
                        return 0;
                    }
                return EINVAL;
            });
        vfs.writable(
            dir + "/edid_override", [d, i] { return kms_edid_override(*d, i); },
            [d, i](const std::string &v) {
                if (v == "reset" || Vfs::trim(v) == "reset") {
                    kms_set_edid_override(*d, i, {}, false);
                    return 0;
                }
                /* Whole blocks, as many as the base block's extension count says. */
                if (v.size() < 128 || v.size() != 128 * (1 + (size_t)(uint8_t)v[126]))
                    return EINVAL;
                kms_set_edid_override(*d, i, v, true);
                return 0;
            });
    }
    for (int c = 0; c < kms_num_crtcs(*d); c++) {
        const std::string dir = dbg + "/crtc-" + std::to_string(c) + "/crc";
        vfs.writable(
            dir + "/control", [d, c] { return kms_crc_source(*d, c) + "\n"; },
            [d, c](const std::string &v) { return kms_set_crc_source(*d, c, Vfs::trim(v)); });
        vfs.stream(
            dir + "/data", [m, d, c](int fd) { return kms_crc_open(*m, *d, c, fd); },
            [d, c](int fd) { kms_crc_close(*d, c, fd); });
    }
}

} // namespace drm_model
