/*
 * The display of a mode-setting device: CRTCs, planes, encoders,
 * connectors with their EDIDs, framebuffers, properties and blobs, vblank
 * counters and events, page flips and the CRCs of what a CRTC scans out.
 * The requests are the core's mode-setting requests (kms.cpp); a driver
 * gives its devices a display from a DisplayDesc and adds its own files
 * (i915/display.cpp).
 */
#pragma once

#include "model.h"

#include <drm.h>
#include <drm_mode.h>

#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace drm_model {

namespace i915 {
class Timer;
}

/* A connector of the machine and what is plugged into it. */
struct ConnectorDesc {
    uint32_t type;             /* DRM_MODE_CONNECTOR_* */
    bool connected;            /* a monitor is there */
    std::vector<uint8_t> edid; /* what the monitor answers; empty: none */
    uint32_t possible_crtcs;   /* pipes its encoder can use, a bit each */
    bool scaling_mode;         /* a panel with the "scaling mode" property */
};

struct DisplayDesc {
    int pipes = 3;
    std::vector<ConnectorDesc> connectors;
    int max_dotclock = 0;        /* kHz; a mode above it is refused */
    bool fdi_lane_sharing = false; /* pipes B and C share the FDI lanes of B */
    bool background_color = false; /* the CRTCs' "background_color" property */
    int max_width = 8192, max_height = 8192;
};

/* One EDID parsed into modes (edid.cpp): detailed timings (the first
 * preferred), standard timings, established timings, the CEA extension's
 * video data block and detailed timings, and the HDMI block's 3D modes
 * (mandatory formats, 3D_Structure_ALL with or without 3D_MASK). */
struct EdidInfo {
    bool valid = false;
    uint32_t width_mm = 0, height_mm = 0;
    std::vector<drm_mode_modeinfo> modes;
};
EdidInfo edid_parse(const uint8_t *edid, size_t len);
/* A mode's refresh rate as the kernel rounds it. */
int mode_vrefresh(const drm_mode_modeinfo &m);
/* Whether two modes have the same timings and flags. */
bool mode_equal(const drm_mode_modeinfo &a, const drm_mode_modeinfo &b);
/* The modes a forced-on connector without an EDID offers (up to 1024x768). */
std::vector<drm_mode_modeinfo> modes_without_edid();

struct Display;

/* Gives a device its display (from the driver's device_init). */
void display_create(Device &dev, const DisplayDesc &desc);
/* The display of a device, or none. */
Display *display_of(Device &dev);
/* A file is being released: its framebuffers go, and with them the
 * scanout they fed; its pending events are dropped. */
void kms_file_release(Model &m, DrmFile &f);
/* The handler of a core mode-setting request on a device with a display;
 * null where the model does not answer the request. */
Handler kms_handler(uint64_t request);

/* What drivers build their files on (i915/display.cpp). */
struct KmsConnectorInfo {
    std::string name;     /* "VGA-1" */
    uint32_t type;
    int force;            /* 0 unspecified, 1 on, 2 digital, 3 off */
};
std::vector<KmsConnectorInfo> kms_connectors(Display &d);
int kms_num_crtcs(Display &d);
/* What the driver does to an object it scans out (its caching mode). */
void kms_set_scanout_pin(Display &d, std::function<void(Model &, Object &)> pin);
/* Force state and EDID override of connector index i (debugfs). */
void kms_set_force(Display &d, size_t i, int force);
void kms_set_edid_override(Display &d, size_t i, const std::string &edid, bool set);
std::string kms_edid_override(Display &d, size_t i);
int kms_max_dotclock(Display &d);
/* CRC capture of CRTC index c: the source ("auto", "none"), and the
 * descriptors of the opened data files entries go to. */
std::string kms_crc_source(Display &d, int c);
int kms_set_crc_source(Display &d, int c, const std::string &source);
/* EIO while the CRTC is off; fd -1 only asks. */
int kms_crc_open(Model &m, Display &d, int c, int fd);
void kms_crc_close(Display &d, int c, int fd);

} // namespace drm_model
