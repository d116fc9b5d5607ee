// Display helpers: console mode, connector overrides and EDIDs,
// framebuffers, the display model and its commits, pipe CRCs.
#include "varo_kms.h"

#include "varo_core.h"
#include "varo_debugfs.h"
#include "varo_drm.h"
#include "varo_gem.h"

#include <drm_fourcc.h>
#include <drm_mode.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/kd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xf86drm.h>

#include <string>
#include <vector>

namespace {

// Stays -1 until the console is first opened, then is kept open so that the exit handler can still
// restore the mode.
int g_vt_fd = -1;
// The mode found before the first change; -1 means that it could not be read.
int g_vt_mode = -1;

// Adapts the restore function to the signature that exit handlers need; the argument is ignored.
void restore_vt_at_exit(int) { kmstest_restore_vt_mode(); }

// Builds the name the kernel uses, such as "HDMI-A-1" for type HDMIA with type id 1. It doubles as
// the connector's debugfs directory, so the type strings must match the kernel's.
std::string connector_name(const drmModeConnector *c)
{
    return std::string(kmstest_connector_type_str((int)c->connector_type)) + "-" +
           std::to_string(c->connector_type_id);
}

/* Writes len bytes to a debugfs file of the device in one write. */
bool debugfs_write(int fd, const std::string &name, const void *data, size_t len)
{
    int file = varo_debugfs_open(fd, name.c_str(), O_WRONLY);
    if (file < 0)
        return false;
    // A short write counts as failure, since the kernel treats one write as one complete command
    // or EDID.
    bool ok = write(file, data, len) == (ssize_t)len;
    // close stands first in the expression so that the file is closed even when the write failed.
    ok = close(file) == 0 && ok;
    return ok;
}

// The full drmModeGetConnector call makes the kernel detect the connector anew. The returned data
// is thrown away; the point is that later "current" reads see the fresh state.
void probe(int fd, uint32_t id)
{
    if (drmModeConnector *c = drmModeGetConnector(fd, id))
        drmModeFreeConnector(c);
}

// Sets the last byte so that all 128 add up to 0 modulo 256. A sum of 0x30 gives 0xd0, and a sum
// of 0 gives 0x100, which the cast cuts to 0. It must run after the last change to the block.
void edid_checksum(unsigned char *block)
{
    unsigned char sum = 0;
    for (int i = 0; i < 127; i++)
        sum = (unsigned char)(sum + block[i]);
    block[127] = (unsigned char)(0x100 - sum);
}

/* A detailed timing descriptor from a mode's figures. */
void detailed_timing(unsigned char *d, int clock, int ha, int hss, int hse, int ht, int va, int vss, int vse, int vt,
                     int wmm, int hmm)
{
    // The format stores blanking, sync offsets and sync widths, not absolute positions. For the
    // 1920x1080 mode used below this gives hb 280, vb 45, hso 88, hsw 44, vso 4 and vsw 5.
    int hb = ht - ha, vb = vt - va, hso = hss - ha, hsw = hse - hss, vso = vss - va, vsw = vse - vss;
    // The clock comes in kHz and is stored in units of 10 kHz, low byte first: 148500 becomes
    // 14850, or 0x3a02, stored as 0x02, 0x3a.
    d[0] = (unsigned char)((clock / 10) & 0xff);
    d[1] = (unsigned char)((clock / 10) >> 8);
    d[2] = (unsigned char)(ha & 0xff);
    d[3] = (unsigned char)(hb & 0xff);
    // Active and blanking sizes have 12 bits, with the upper four of each sharing a byte. For 1920
    // (0x780) and 280 (0x118) the three bytes are 0x80, 0x18 and 0x71, so values above 4095 do not
    // fit.
    d[4] = (unsigned char)((ha >> 8) << 4 | (hb >> 8));
    d[5] = (unsigned char)(va & 0xff);
    d[6] = (unsigned char)(vb & 0xff);
    d[7] = (unsigned char)((va >> 8) << 4 | (vb >> 8));
    d[8] = (unsigned char)(hso & 0xff);
    d[9] = (unsigned char)(hsw & 0xff);
    d[10] = (unsigned char)((vso & 0xf) << 4 | (vsw & 0xf));
    // Collects the top two bits of all four sync figures. The vertical ones have just 6 bits in
    // total, so an offset or width above 63 lines cannot be stored.
    d[11] = (unsigned char)(((hso >> 8) & 3) << 6 | ((hsw >> 8) & 3) << 4 | ((vso >> 4) & 3) << 2 | ((vsw >> 4) & 3));
    d[12] = (unsigned char)(wmm & 0xff);
    d[13] = (unsigned char)(hmm & 0xff);
    // The image size in millimetres is split in the same way: 527 (0x20f) and 296 (0x128) give
    // 0x0f, 0x28 and 0x21.
    d[14] = (unsigned char)((wmm >> 8) << 4 | (hmm >> 8));
    d[17] = 0x1e; /* digital separate sync, +h +v */
}

/* The library's monitor: 1920x1080@60 preferred, standard timings
 * 1280x1024@60 and 1280x720@60 (and 1400x1050@60 in the alternative),
 * established 640x480, 800x600 and 1024x768 at 60 Hz. */
void build_edid(unsigned char *e, bool alt)
{
    // Bytes not set below rely on this zeroing, among them the extension count at 126 that
    // kmstest_edid_add_3d raises.
    memset(e, 0, 128);
    const unsigned char header[8] = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
    memcpy(e, header, 8);
    e[8] = 0x59; /* "VAR" */
    e[9] = 0x32;
    // The differing product byte lets the two monitors be told apart.
    e[10] = alt ? 0x02 : 0x01;
    e[0x12] = 1;
    e[0x13] = 3;
    e[0x14] = 0x80;
    e[0x15] = 52;
    e[0x16] = 29;
    e[0x17] = 0x78;
    e[0x18] = 0x0a;
    e[0x23] = 0x21;
    e[0x24] = 0x08;
    // Marks all eight two-byte standard timing slots as unused; the slots wanted are then
    // overwritten.
    for (int i = 0x26; i < 0x36; i++)
        e[i] = 0x01;
    // The first byte is width / 8 - 31, so 1280 gives 129, or 0x81, and 1400 below gives 144, or
    // 0x90. The second byte holds the aspect ratio in its top two bits and the refresh rate less
    // 60 in the rest.
    e[0x26] = 0x81; /* 1280x1024@60 (5:4) */
    e[0x27] = 0x80;
    e[0x28] = 0x81; /* 1280x720@60 (16:9) */
    e[0x29] = 0xc0;
    if (alt) {
        e[0x2a] = 0x90; /* 1400x1050@60 (4:3) */
        e[0x2b] = 0x40;
    }
    // Four descriptors of 18 bytes start at 0x36, 0x48, 0x5a and 0x6c. The first carries the
    // preferred mode.
    detailed_timing(e + 0x36, 148500, 1920, 2008, 2052, 2200, 1080, 1084, 1089, 1125, 527, 296);
    unsigned char *n = e + 0x48;
    // A descriptor that starts with zero bytes, where a timing would have its clock, is read by
    // the tag in its fourth byte; this tag marks the monitor's name.
    n[3] = 0xfc;
    const char *name = "VARO";
    // The text field is 13 bytes long: the four letters, a newline that ends the name, then spaces
    // as padding.
    for (int k = 0; k < 13; k++)
        n[5 + k] = k < 4 ? (unsigned char)name[k] : k == 4 ? 0x0a : 0x20;
    // The last two descriptors are tagged as dummies, so they are not read as timings.
    e[0x5a + 3] = 0x10;
    e[0x6c + 3] = 0x10;
    edid_checksum(e);
}

// Formats not listed count as four bytes. varo_create_fb sizes its buffers from this, so a format
// with another pixel size needs a case here first.
uint32_t bytes_per_pixel(uint32_t format)
{
    switch (format) {
    case DRM_FORMAT_C8: return 1;
    case DRM_FORMAT_RGB565:
    case DRM_FORMAT_XRGB1555: return 2;
    default: return 4;
    }
}

} // namespace

extern "C" {

// Values outside the table give a fixed string rather than an error, so the result can go straight
// into a message. The strings are static and must not be freed.
const char *kmstest_pipe_name(int pipe)
{
    static const char *names[] = {"A", "B", "C", "D", "E", "F"};
    if (pipe == -1)
        return "None";
    if (pipe < 0 || pipe >= (int)(sizeof(names) / sizeof(names[0])))
        return "invalid";
    return names[pipe];
}

// connector_name builds debugfs paths from these strings, so they must keep the kernel's spelling,
// for example "DIN" for the 9-pin type. A changed string would make the force and EDID writes miss
// their files.
const char *kmstest_connector_type_str(int type)
{
    switch (type) {
    case DRM_MODE_CONNECTOR_Unknown: return "Unknown";
    case DRM_MODE_CONNECTOR_VGA: return "VGA";
    case DRM_MODE_CONNECTOR_DVII: return "DVI-I";
    case DRM_MODE_CONNECTOR_DVID: return "DVI-D";
    case DRM_MODE_CONNECTOR_DVIA: return "DVI-A";
    case DRM_MODE_CONNECTOR_Composite: return "Composite";
    case DRM_MODE_CONNECTOR_SVIDEO: return "SVIDEO";
    case DRM_MODE_CONNECTOR_LVDS: return "LVDS";
    case DRM_MODE_CONNECTOR_Component: return "Component";
    case DRM_MODE_CONNECTOR_9PinDIN: return "DIN";
    case DRM_MODE_CONNECTOR_DisplayPort: return "DP";
    case DRM_MODE_CONNECTOR_HDMIA: return "HDMI-A";
    case DRM_MODE_CONNECTOR_HDMIB: return "HDMI-B";
    case DRM_MODE_CONNECTOR_TV: return "TV";
    case DRM_MODE_CONNECTOR_eDP: return "eDP";
    case DRM_MODE_CONNECTOR_VIRTUAL: return "Virtual";
    case DRM_MODE_CONNECTOR_DSI: return "DSI";
    default: return "unknown";
    }
}

// Keeps the text console from drawing while the display is in use. The first successful open also
// saves the old mode and installs the exit handler; later calls just set graphics mode again.
void kmstest_set_vt_graphics_mode(void)
{
    if (g_vt_fd < 0) {
        g_vt_fd = open("/dev/tty0", O_RDONLY | O_CLOEXEC);
        // Failing to open the console is not an error: the descriptor stays negative, so a later
        // call tries again and a restore does nothing.
        if (g_vt_fd < 0)
            return;
        int mode = 0;
        if (ioctl(g_vt_fd, KDGETMODE, &mode) == 0)
            g_vt_mode = mode;
        // Installed inside the first-open branch, so repeated calls do not add the handler again.
        varo_install_exit_handler(restore_vt_at_exit);
    }
    if (ioctl(g_vt_fd, KDSETMODE, KD_GRAPHICS) == 0)
        varo_debug("VT: graphics mode\n");
}

void kmstest_restore_vt_mode(void)
{
    if (g_vt_fd < 0)
        return;
    // Falls back to text mode when the old mode could not be read.
    ioctl(g_vt_fd, KDSETMODE, g_vt_mode >= 0 ? g_vt_mode : KD_TEXT);
}

bool kmstest_force_connector(int fd, drmModeConnector *connector, enum kmstest_force_connector_state state)
{
    // The enum value is used as the index, so this order must follow the enum's.
    static const char *const names[] = {"unspecified", "on", "digital", "off"};
    if ((int)state < 0 || state > FORCE_CONNECTOR_OFF)
        return false;
    const char *value = names[state];
    if (!debugfs_write(fd, connector_name(connector) + "/force", value, strlen(value)))
        return false;
    // The write alone does not refresh the connector's status and modes; probing makes them match
    // the forced state before the function returns.
    probe(fd, connector->connector_id);
    return true;
}

// A null or empty EDID writes the word "reset", which removes the override and brings back the
// monitor's own data. The connector is probed after a successful write so that its mode list is
// rebuilt.
bool kmstest_force_edid(int fd, drmModeConnector *connector, const unsigned char *edid, size_t length)
{
    const std::string file = connector_name(connector) + "/edid_override";
    bool ok = edid && length ? debugfs_write(fd, file, edid, length) : debugfs_write(fd, file, "reset", 5);
    if (ok)
        probe(fd, connector->connector_id);
    return ok;
}

// Ids of the connectors whose force write succeeded, so that varo_reset_connectors undoes just
// those.
static std::vector<uint32_t> g_forced;
// The descriptor opened by varo_enable_connectors; the reset works through it as well, and does
// nothing while it is negative.
static int g_forced_fd = -1;

void varo_enable_connectors(void)
{
    g_forced_fd = __drm_open_driver(DRIVER_I915);
    if (g_forced_fd < 0)
        return;
    drmModeRes *res = drmModeGetResources(g_forced_fd);
    if (!res)
        return;
    for (int i = 0; i < res->count_connectors; i++) {
        // The "current" variant reads the known state without a probe. The type and type id are
        // enough to name the debugfs file, and forcing the connector probes it afterwards.
        drmModeConnector *c = drmModeGetConnectorCurrent(g_forced_fd, res->connectors[i]);
        if (!c)
            continue;
        if (kmstest_force_connector(g_forced_fd, c, FORCE_CONNECTOR_ON))
            g_forced.push_back(c->connector_id);
        drmModeFreeConnector(c);
    }
    drmModeFreeResources(res);
}

void varo_reset_connectors(void)
{
    if (g_forced_fd < 0)
        return;
    // Just the ids were kept, so each connector is read again to get its name. One that can no
    // longer be read is passed over.
    for (uint32_t id : g_forced)
        if (drmModeConnector *c = drmModeGetConnectorCurrent(g_forced_fd, id)) {
            kmstest_force_connector(g_forced_fd, c, FORCE_CONNECTOR_UNSPECIFIED);
            drmModeFreeConnector(c);
        }
    // Emptying the list makes a second reset harmless.
    g_forced.clear();
}

// Built on the first call and kept in static storage, so the pointer stays valid and must not be
// freed or written to.
const unsigned char *varo_kms_get_base_edid(void)
{
    static unsigned char edid[128];
    static bool made;
    if (!made) {
        build_edid(edid, false);
        made = true;
    }
    return edid;
}

// Works like varo_kms_get_base_edid but has its own buffer, so both EDIDs can be in use at once.
const unsigned char *varo_kms_get_alt_edid(void)
{
    static unsigned char edid[128];
    static bool made;
    if (!made) {
        build_edid(edid, true);
        made = true;
    }
    return edid;
}

// Copies the EDID and appends one 128-byte CEA extension after the blocks already there, so length
// must be a multiple of 128. The caller frees the new buffer; the input is not changed.
void kmstest_edid_add_3d(const unsigned char *edid, size_t length, unsigned char *new_edid_ptr[], size_t *new_length)
{
    unsigned char *e = (unsigned char *)calloc(1, length + 128);
    varo_assert(e);
    memcpy(e, edid, length);
    // The extension count sits in the base block, so that block's checksum has to be redone after
    // the change.
    e[126] = (unsigned char)(e[126] + 1);
    edid_checksum(e);
    unsigned char *x = e + length;
    x[0] = 0x02; /* CEA-861 */
    x[1] = 0x03;
    // Data blocks start after the four header bytes. Byte 2 of the header is filled in at the end,
    // when their length is known.
    int i = 4;
    /* Video: 1080p60, 720p60, 720p50, 1080p24, 1080i60, 480p60, 1080p50, 1080p30. */
    const unsigned char vics[] = {16, 4, 19, 32, 5, 1, 31, 34};
    // A data block header has its tag in the top three bits and its length in the lower five, so a
    // block holds at most 31 bytes. Tag 2 with 8 codes gives 0x48.
    x[i++] = (unsigned char)(2 << 5 | sizeof(vics));
    memcpy(x + i, vics, sizeof(vics));
    i += (int)sizeof(vics);
    /* HDMI: 3D present (the mandatory formats), 3D_Multi_present 2:
     * top-and-bottom and side-by-side (half) for the codes of the mask
     * (1080p60, 1080p50, 1080p30). */
    const unsigned char hdmi[] = {0x03, 0x0c, 0x00, 0x10, 0x00, 0x00, 0x00, 0x20,
                                  0x80 | 0x40, 0x04, 0x01, 0x40, 0x00, 0xc1};
    // Tag 3 with 14 bytes gives 0x6e. The mask 0x00c1 that ends the block has bits 0, 6 and 7 set,
    // which pick codes 16, 31 and 34 by their position in vics. Reordering that list therefore
    // needs a new mask.
    x[i++] = (unsigned char)(3 << 5 | sizeof(hdmi));
    memcpy(x + i, hdmi, sizeof(hdmi));
    i += (int)sizeof(hdmi);
    // The offset of the first byte after the data blocks, here 4 + 1 + 8 + 1 + 14 = 28.
    x[2] = (unsigned char)i; /* no detailed timings */
    edid_checksum(x);
    *new_edid_ptr = e;
    *new_length = length + 128;
}

// Picks an encoder and a CRTC for a connector from the state the kernel already has, without
// probing. On success the caller releases the contents with kmstest_free_connector_config; on
// failure the config is all zero and nothing is left to free.
bool kmstest_get_connector_config(int fd, uint32_t connector_id, unsigned long crtc_idx_mask,
                                  struct kmstest_connector_config *config)
{
    memset(config, 0, sizeof(*config));
    drmModeRes *res = drmModeGetResources(fd);
    if (!res)
        return false;
    drmModeConnector *c = drmModeGetConnectorCurrent(fd, connector_id);
    bool ok = false;
    if (c && c->count_encoders > 0) {
        // Collects the CRTCs that at least one of the encoders can drive. The first encoder that
        // can be read is kept in the config and the others are freed.
        unsigned mask = 0;
        for (int e = 0; e < c->count_encoders; e++)
            if (drmModeEncoder *enc = drmModeGetEncoder(fd, c->encoders[e])) {
                mask |= enc->possible_crtcs;
                if (!config->encoder)
                    config->encoder = enc;
                else
                    drmModeFreeEncoder(enc);
            }
        config->valid_crtc_idx_mask = mask;
        // Takes the lowest CRTC index allowed by both masks: a connector mask of 0b110 and a
        // caller mask of 0b101 give pipe 2.
        for (int p = 0; p < res->count_crtcs; p++)
            if ((mask & crtc_idx_mask) & (1u << p)) {
                config->pipe = p;
                config->crtc = drmModeGetCrtc(fd, res->crtcs[p]);
                ok = config->crtc != nullptr;
                break;
            }
        if (c->count_modes)
            config->default_mode = c->modes[0];
    }
    // Stored before the failure check, so that the cleanup there frees the connector too.
    config->connector = c;
    drmModeFreeResources(res);
    if (!ok) {
        kmstest_free_connector_config(config);
        // Also clears the CRTC mask and the default mode. output_probe has to rebuild the mask for
        // this reason.
        memset(config, 0, sizeof(*config));
    }
    return ok;
}

// Null members are skipped and freed ones set to null, so a second call does nothing. The mask,
// pipe number and mode keep their values.
void kmstest_free_connector_config(struct kmstest_connector_config *config)
{
    if (config->crtc)
        drmModeFreeCrtc(config->crtc);
    if (config->encoder)
        drmModeFreeEncoder(config->encoder);
    if (config->connector)
        drmModeFreeConnector(config->connector);
    config->crtc = nullptr;
    config->encoder = nullptr;
    config->connector = nullptr;
}

// Goes through the encoders in order and returns the id, not the index, of the first CRTC that the
// encoder can drive and the mask does not exclude. Bit n of the mask stands for res->crtcs[n].
// Finding none is an assertion failure.
int kmstest_find_crtc_for_connector(int fd, drmModeRes *res, drmModeConnector *connector, uint32_t crtc_blacklist_idx_mask)
{
    for (int e = 0; e < connector->count_encoders; e++) {
        drmModeEncoder *enc = drmModeGetEncoder(fd, connector->encoders[e]);
        if (!enc)
            continue;
        unsigned possible = enc->possible_crtcs & ~crtc_blacklist_idx_mask;
        drmModeFreeEncoder(enc);
        for (int p = 0; p < res->count_crtcs; p++)
            if (possible & (1u << p))
                return (int)res->crtcs[p];
    }
    varo_assert_f(false, "no CRTC found for connector %u\n", connector->connector_id);
    return 0;
}

void kmstest_dump_mode(drmModeModeInfo *mode)
{
    varo_info("  %s %d %d %d %d %d %d %d %d %d 0x%x 0x%x %d\n", mode->name, mode->vrefresh, mode->hdisplay,
              mode->hsync_start, mode->hsync_end, mode->htotal, mode->vdisplay, mode->vsync_start, mode->vsync_end,
              mode->vtotal, mode->flags, mode->type, mode->clock);
}

// Setting a CRTC with no framebuffer, connector or mode turns it off.
void kmstest_unset_all_crtcs(int fd, drmModeRes *resources)
{
    for (int i = 0; i < resources->count_crtcs; i++)
        varo_assert(drmModeSetCrtc(fd, resources->crtcs[i], 0, 0, 0, nullptr, 0, nullptr) == 0);
}

// Looks a property up by name, because the kernel assigns the ids at run time. Each of the three
// output pointers may be null; they are written only on a match, and the loop stops there.
bool kmstest_get_property(int fd, uint32_t object_id, uint32_t object_type, const char *name, uint32_t *prop_id,
                          uint64_t *value, drmModePropertyPtr *prop)
{
    drmModeObjectProperties *props = drmModeObjectGetProperties(fd, object_id, object_type);
    if (!props)
        return false;
    bool found = false;
    for (uint32_t i = 0; i < props->count_props && !found; i++) {
        drmModePropertyPtr p = drmModeGetProperty(fd, props->props[i]);
        if (p && strcmp(p->name, name) == 0) {
            found = true;
            if (prop_id)
                *prop_id = p->prop_id;
            if (value)
                *value = props->prop_values[i];
            if (prop) {
                *prop = p;
                // The property now belongs to the caller, who must free it; clearing p keeps the
                // code below from doing so.
                p = nullptr;
            }
        }
        if (p)
            drmModeFreeProperty(p);
    }
    drmModeFreeObjectProperties(props);
    return found;
}

void kmstest_set_connector_dpms(int fd, drmModeConnector *connector, int mode)
{
    uint32_t prop = 0;
    varo_assert(kmstest_get_property(fd, connector->connector_id, DRM_MODE_OBJECT_CONNECTOR, "DPMS", &prop, nullptr,
                                     nullptr));
    varo_assert(drmModeConnectorSetProperty(fd, connector->connector_id, prop, (uint64_t)mode) == 0);
}

// Both figures are needed, since 32 bits per pixel covers three formats: depth 24 is XRGB8888, 30
// is XRGB2101010 and 32 is ARGB8888. A pair not in the table is an assertion failure.
uint32_t varo_bpp_depth_to_drm_format(int bpp, int depth)
{
    const struct {
        int bpp, depth;
        uint32_t format;
    } table[] = {
        {8, 8, DRM_FORMAT_C8},           {16, 15, DRM_FORMAT_XRGB1555},   {16, 16, DRM_FORMAT_RGB565},
        {32, 24, DRM_FORMAT_XRGB8888},   {32, 30, DRM_FORMAT_XRGB2101010}, {32, 32, DRM_FORMAT_ARGB8888},
    };
    for (const auto &t : table)
        if (t.bpp == bpp && t.depth == depth)
            return t.format;
    varo_assert_f(false, "can't find drm format with bpp=%d, depth=%d\n", bpp, depth);
    return 0;
}

// Allocates a buffer object, registers it as a framebuffer and records both in fb. Failures
// assert, so the id returned is usable; varo_remove_fb releases the two again.
unsigned int varo_create_fb(int fd, int width, int height, uint32_t format, uint64_t modifier, varo_fb_t *fb)
{
    memset(fb, 0, sizeof(*fb));
    uint32_t cpp = bytes_per_pixel(format);
    // Rows are rounded up to 64 bytes: 1366 pixels of 4 bytes take 5464 bytes, rounded to 5504.
    uint32_t stride = ((uint32_t)width * cpp + 63) & ~63u;
    // An X tile is 512 bytes wide, so a tiled row must be a whole number of tiles: 5504 becomes
    // 5632.
    if (modifier == I915_FORMAT_MOD_X_TILED)
        stride = (stride + 511) & ~511u;
    // Widened to 64 bits before the multiplication so that large sizes do not wrap, then rounded
    // up to whole 4096-byte pages.
    uint64_t size = ((uint64_t)stride * (uint32_t)height + 4095) & ~4095ull;
    fb->fd = fd;
    fb->gem_handle = bo_alloc_check(fd, size);
    // Done before the framebuffer is added, with the same stride, as the kernel checks the
    // object's tiling against what the framebuffer asks for.
    if (modifier == I915_FORMAT_MOD_X_TILED)
        gem_set_tiling(fd, fb->gem_handle, 1, stride);
    fb->width = (uint32_t)width;
    fb->height = (uint32_t)height;
    fb->drm_format = format;
    fb->modifier = modifier;
    fb->stride = stride;
    fb->size = size;
    uint32_t handles[4] = {fb->gem_handle}, pitches[4] = {stride}, offsets[4] = {0};
    uint64_t modifiers[4] = {modifier};
    // A modifier of 0 goes through plain AddFB2, which also works on drivers that do not take
    // modifiers.
    int ret = modifier ? drmModeAddFB2WithModifiers(fd, fb->width, fb->height, format, handles, pitches, offsets,
                                                    modifiers, &fb->fb_id, DRM_MODE_FB_MODIFIERS)
                       : drmModeAddFB2(fd, fb->width, fb->height, format, handles, pitches, offsets, &fb->fb_id, 0);
    varo_assert_eq(ret, 0);
    return fb->fb_id;
}

// The drawing goes through varo_get_cairo_ctx and varo_put_cairo_ctx, so the CPU view is gone
// again by the time the id is returned.
unsigned int varo_create_color_fb(int fd, int width, int height, uint32_t format, uint64_t modifier, double r,
                                  double g, double b, varo_fb_t *fb)
{
    unsigned int id = varo_create_fb(fd, width, height, format, modifier, fb);
    cairo_t *cr = varo_get_cairo_ctx(fd, fb);
    varo_paint_color(cr, 0, 0, width, height, r, g, b);
    varo_put_cairo_ctx(fd, fb, cr);
    return id;
}

unsigned int varo_create_pattern_fb(int fd, int width, int height, uint32_t format, uint64_t modifier, varo_fb_t *fb)
{
    unsigned int id = varo_create_fb(fd, width, height, format, modifier, fb);
    cairo_t *cr = varo_get_cairo_ctx(fd, fb);
    varo_paint_test_pattern(cr, width, height);
    varo_put_cairo_ctx(fd, fb, cr);
    return id;
}

unsigned int varo_create_stereo_fb(int drm_fd, drmModeModeInfo *mode, uint32_t format, uint64_t modifier)
{
    int w = mode->hdisplay, h = mode->vdisplay;
    // Frame packing stacks both eyes with the blanking between them, so 1080 visible of 1125 total
    // lines need 2205. Full side-by-side doubles the width. The other layouts fit both eyes into
    // the normal size.
    switch (mode->flags & DRM_MODE_FLAG_3D_MASK) {
    case DRM_MODE_FLAG_3D_FRAME_PACKING:
        h = mode->vtotal + mode->vdisplay; /* both eyes and the blanking between */
        break;
    case DRM_MODE_FLAG_3D_SIDE_BY_SIDE_FULL:
        w *= 2;
        break;
    default:
        break;
    }
    varo_fb_t *fb = (varo_fb_t *)calloc(1, sizeof(*fb));
    varo_assert(fb);
    unsigned int id = varo_create_fb(drm_fd, w, h, format, modifier, fb);
    cairo_t *cr = varo_get_cairo_ctx(drm_fd, fb);
    varo_paint_test_pattern(cr, w, h);
    varo_put_cairo_ctx(drm_fd, fb, cr);
    /* The framebuffer keeps its object; the record is not needed. */
    free(fb);
    return id;
}

// Accepts null and records already removed: fb_id is set to 0 at the end, so a second call returns
// at once. Errors from the kernel are ignored, which lets it run during cleanup.
void varo_remove_fb(int fd, varo_fb_t *fb)
{
    if (!fb || !fb->fb_id)
        return;
    drmModeRmFB(fd, fb->fb_id);
    __bo_release_check(fd, fb->gem_handle);
    fb->fb_id = 0;
}

// Maps the whole object and wraps it in a cairo surface without copying, so drawing lands directly
// in the buffer. The view and the surface are kept in fb, so each call must be paired with
// varo_put_cairo_ctx before the next one on the same fb.
cairo_t *varo_get_cairo_ctx(int fd, varo_fb_t *fb)
{
    fb->map = bo_cpuview_check__cpu(fd, fb->gem_handle, 0, fb->size, PROT_READ | PROT_WRITE);
    // Comes before any drawing, as changing the domain waits until the GPU has finished with the
    // object.
    gem_set_domain(fd, fb->gem_handle, 1, 1);
    // Formats other than these two are drawn as 32-bit pixels without alpha.
    cairo_format_t cf = fb->drm_format == DRM_FORMAT_ARGB8888 ? CAIRO_FORMAT_ARGB32
                        : fb->drm_format == DRM_FORMAT_RGB565 ? CAIRO_FORMAT_RGB16_565
                                                              : CAIRO_FORMAT_RGB24;
    fb->cairo_surface =
        cairo_image_surface_create_for_data((unsigned char *)fb->map, cf, (int)fb->width, (int)fb->height, (int)fb->stride);
    cairo_t *cr = cairo_create(fb->cairo_surface);
    // A failed surface also gives a context in an error state, so this one check covers both
    // calls.
    varo_assert(cairo_status(cr) == CAIRO_STATUS_SUCCESS);
    return cr;
}

void varo_put_cairo_ctx(int fd, varo_fb_t *fb, cairo_t *cr)
{
    (void)fd;
    // The order matters: the context holds a reference to the surface, and the surface points into
    // the mapping, so the mapping has to go last.
    cairo_destroy(cr);
    cairo_surface_flush(fb->cairo_surface);
    cairo_surface_destroy(fb->cairo_surface);
    fb->cairo_surface = nullptr;
    munmap(fb->map, fb->size);
    fb->map = nullptr;
}

void varo_paint_color(cairo_t *cr, int x, int y, int w, int h, double r, double g, double b)
{
    cairo_rectangle(cr, x, y, w, h);
    cairo_set_source_rgb(cr, r, g, b);
    cairo_fill(cr);
}

// With cairo's default operator the colour is blended over what is already there, unlike the
// opaque varo_paint_color.
void varo_paint_color_alpha(cairo_t *cr, int x, int y, int w, int h, double r, double g, double b, double a)
{
    cairo_rectangle(cr, x, y, w, h);
    cairo_set_source_rgba(cr, r, g, b, a);
    cairo_fill(cr);
}

/* Four bands (red, green, blue, white), each a ramp from dark to full. */
void varo_paint_test_pattern(cairo_t *cr, int width, int height)
{
    const double colours[4][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}};
    // At least one row, so that very small heights still have a band to draw.
    int band = height / 4 ? height / 4 : 1;
    for (int k = 0; k < 4; k++) {
        cairo_pattern_t *pat = cairo_pattern_create_linear(0, 0, width, 0);
        cairo_pattern_add_color_stop_rgb(pat, 0, 0, 0, 0);
        cairo_pattern_add_color_stop_rgb(pat, 1, colours[k][0], colours[k][1], colours[k][2]);
        // The last band takes the rows left over by the division: at height 1082 three bands have
        // 270 rows and the white one 272.
        cairo_rectangle(cr, 0, k * band, width, k == 3 ? height - 3 * band : band);
        cairo_set_source(cr, pat);
        cairo_fill(cr);
        cairo_pattern_destroy(pat);
    }
}

void varo_draw_fill_fb(int fd, varo_fb_t *fb, uint32_t color)
{
    cairo_t *cr = varo_get_cairo_ctx(fd, fb);
    // Takes the colour as 0xRRGGBB and scales each byte to the range 0 to 1, so 0xff8000 becomes
    // 1.0, about 0.5 and 0. Higher bits are ignored.
    varo_paint_color(cr, 0, 0, (int)fb->width, (int)fb->height, ((color >> 16) & 0xff) / 255.0,
                     ((color >> 8) & 0xff) / 255.0, (color & 0xff) / 255.0);
    varo_put_cairo_ctx(fd, fb, cr);
}

/* ---- the display model ---------------------------------------------- */

static void output_probe(varo_output_t *o)
{
    // The old contents are released first, as the config is filled again from scratch.
    kmstest_free_connector_config(&o->config);
    // Fetched just for the probe it causes; the config below is then read from the refreshed
    // state.
    drmModeConnector *c = drmModeGetConnector(o->display->drm_fd, o->id);
    if (!c)
        return;
    drmModeFreeConnector(c);
    // A connector without a usable CRTC leaves the config empty. It is read once more so that the
    // output still has its name and connection state.
    if (!kmstest_get_connector_config(o->display->drm_fd, o->id, ~0ul, &o->config))
        o->config.connector = drmModeGetConnectorCurrent(o->display->drm_fd, o->id);
    // The failed lookup cleared the mask, so it is put together again from the encoders here.
    if (o->config.connector && !o->config.valid_crtc_idx_mask)
        for (int e = 0; e < o->config.connector->count_encoders; e++)
            if (drmModeEncoder *enc = drmModeGetEncoder(o->display->drm_fd, o->config.connector->encoders[e])) {
                o->config.valid_crtc_idx_mask |= enc->possible_crtcs;
                drmModeFreeEncoder(enc);
            }
}

// Reads pipes, planes and outputs into the model without changing what is shown. Pipes and outputs
// point back to display, so the struct must stay at its address until varo_display_fini.
void varo_display_init(varo_display_t *display, int drm_fd)
{
    memset(display, 0, sizeof(*display));
    display->drm_fd = drm_fd;
    // Must come before the planes are listed: without this capability the kernel leaves primary
    // and cursor planes out.
    drmSetClientCap(drm_fd, DRM_CLIENT_CAP_UNIVERSAL_PLANES, 1);
    drmModeRes *res = drmModeGetResources(drm_fd);
    if (!res)
        return;
    display->n_pipes = res->count_crtcs;
    display->pipes = (varo_pipe_t *)calloc((size_t)res->count_crtcs, sizeof(varo_pipe_t));
    drmModePlaneRes *pres = drmModeGetPlaneResources(drm_fd);
    for (int p = 0; p < res->count_crtcs; p++) {
        varo_pipe_t *pipe = &display->pipes[p];
        pipe->display = display;
        pipe->pipe = p;
        pipe->crtc_id = res->crtcs[p];
        // Sized for every plane on the device, so the list cannot overflow whichever of them this
        // pipe can use.
        pipe->planes = (varo_plane_t *)calloc(pres ? pres->count_planes : 1, sizeof(varo_plane_t));
        /* The primary plane first, then the others in the kernel's order. */
        for (int pass = 0; pass < 2 && pres; pass++)
            for (uint32_t i = 0; i < pres->count_planes; i++) {
                drmModePlane *dp = drmModeGetPlane(drm_fd, pres->planes[i]);
                if (!dp)
                    continue;
                uint64_t type = 0;
                kmstest_get_property(drm_fd, dp->plane_id, DRM_MODE_OBJECT_PLANE, "type", nullptr, &type, nullptr);
                // Bit p of the mask stands for the pipe's index. A plane that several pipes can
                // use gets an entry, with its own drm_plane, in each of them.
                bool mine = dp->possible_crtcs & (1u << p);
                // Pass 0 keeps primary planes and pass 1 the rest. An overlay gives true != false
                // in pass 0 and is skipped, then false != false in pass 1 and is kept.
                if (!mine || (pass == 0) != (type == DRM_PLANE_TYPE_PRIMARY)) {
                    drmModeFreePlane(dp);
                    continue;
                }
                varo_plane_t *pl = &pipe->planes[pipe->n_planes];
                pl->pipe = pipe;
                pl->index = pipe->n_planes++;
                pl->type = (int)type;
                // Ownership moves to the model; varo_pipe_refresh replaces the plane data and
                // varo_display_fini frees it.
                pl->drm_plane = dp;
            }
        uint32_t prop = 0;
        // The current value is the starting value. An id left at 0 means that the pipe lacks the
        // property, which is what varo_pipe_has_prop tests.
        if (kmstest_get_property(drm_fd, pipe->crtc_id, DRM_MODE_OBJECT_CRTC, "background_color", &prop,
                                 &pipe->values[VARO_CRTC_BACKGROUND], nullptr))
            pipe->props[VARO_CRTC_BACKGROUND] = prop;
    }
    if (pres)
        drmModeFreePlaneResources(pres);
    display->n_outputs = res->count_connectors;
    display->outputs = (varo_output_t *)calloc((size_t)res->count_connectors, sizeof(varo_output_t));
    for (int i = 0; i < res->count_connectors; i++) {
        varo_output_t *o = &display->outputs[i];
        o->display = display;
        o->id = res->connectors[i];
        // Set explicitly, because the zero from calloc would assign the output to the first pipe.
        o->pending_pipe = PIPE_NONE;
        output_probe(o);
        if (o->config.connector)
            o->name = strdup(connector_name(o->config.connector).c_str());
    }
    drmModeFreeResources(res);
}

// Frees the model only: the hardware state and the framebuffers set on planes are left alone. The
// final memset drops the counts to 0, so a second call finds nothing to free.
void varo_display_fini(varo_display_t *display)
{
    for (int p = 0; p < display->n_pipes; p++) {
        for (int i = 0; i < display->pipes[p].n_planes; i++)
            drmModeFreePlane(display->pipes[p].planes[i].drm_plane);
        free(display->pipes[p].planes);
    }
    free(display->pipes);
    for (int i = 0; i < display->n_outputs; i++) {
        kmstest_free_connector_config(&display->outputs[i].config);
        free(display->outputs[i].name);
    }
    free(display->outputs);
    memset(display, 0, sizeof(*display));
}

// A connected output without modes does not count, since there would be nothing to set.
static bool output_connected(const varo_output_t *o)
{
    return o->config.connector && o->config.connector->connection == DRM_MODE_CONNECTED &&
           o->config.connector->count_modes > 0;
}

void varo_display_require_output(varo_display_t *display)
{
    for (int i = 0; i < display->n_outputs; i++)
        if (output_connected(&display->outputs[i]))
            return;
    varo_skip("No outputs connected\n");
}

int varo_display_get_n_pipes(varo_display_t *display) { return display->n_pipes; }

bool varo_pipe_connector_valid(int pipe, varo_output_t *output)
{
    return output_connected(output) && (output->config.valid_crtc_idx_mask & (1u << pipe));
}

// Serves the pipes in index order, giving each the first connected output that is still free and
// can run on it, with no going back over earlier choices. Pipes without one get null, so
// chosen_outputs needs n_pipes entries.
varo_output_t **__varo_pipe_populate_outputs(varo_display_t *display, varo_output_t **chosen_outputs)
{
    std::vector<bool> taken((size_t)display->n_outputs);
    for (int p = 0; p < display->n_pipes; p++) {
        chosen_outputs[p] = nullptr;
        for (int i = 0; i < display->n_outputs; i++)
            if (!taken[(size_t)i] && varo_pipe_connector_valid(p, &display->outputs[i])) {
                taken[(size_t)i] = true;
                chosen_outputs[p] = &display->outputs[i];
                break;
            }
    }
    return chosen_outputs;
}

// Brings the model back in line with the kernel after something else changed the display. With
// force, each plane of the pipe is marked to be sent again at the next commit.
void varo_pipe_refresh(varo_display_t *display, int pipe, bool force)
{
    varo_pipe_t *p = &display->pipes[pipe];
    for (int i = 0; i < p->n_planes; i++) {
        varo_plane_t *pl = &p->planes[i];
        // Saved first, as the structure holding it is freed before the new read.
        uint32_t id = pl->drm_plane->plane_id;
        drmModeFreePlane(pl->drm_plane);
        pl->drm_plane = drmModeGetPlane(display->drm_fd, id);
        varo_assert(pl->drm_plane);
        if (force)
            pl->fb_changed = true;
    }
    if (drmModeCrtc *crtc = drmModeGetCrtc(display->drm_fd, p->crtc_id)) {
        // A pipe found off also loses its shown connector, so the next commit that shows a
        // framebuffer on it does a full mode set.
        p->enabled = crtc->mode_valid;
        if (!p->enabled)
            p->shown_connector = 0;
        drmModeFreeCrtc(crtc);
    }
}

bool varo_pipe_has_prop(varo_display_t *display, int pipe, enum varo_atomic_crtc_properties prop)
{
    return display->pipes[pipe].props[prop] != 0;
}

// Records the value only; commit_pipe sends it. On a pipe without the property the value is kept
// but not sent.
void varo_pipe_set_prop_value(varo_display_t *display, int pipe, enum varo_atomic_crtc_properties prop,
                              uint64_t value)
{
    display->pipes[pipe].values[prop] = value;
    display->pipes[pipe].changed |= 1u << prop;
}

// Takes effect at the next commit. Whether the output can run on the pipe is for the caller to
// check with varo_pipe_connector_valid. A value outside the range, such as PIPE_NONE, detaches the
// output and leaves its config as it was.
void varo_output_set_pipe(varo_output_t *output, int pipe)
{
    output->pending_pipe = pipe;
    varo_display_t *d = output->display;
    if (pipe < 0 || pipe >= d->n_pipes)
        return;
    if (output->config.crtc)
        drmModeFreeCrtc(output->config.crtc);
    output->config.crtc = drmModeGetCrtc(d->drm_fd, d->pipes[pipe].crtc_id);
    output->config.pipe = pipe;
}

// Points into the output itself, so it must not be freed, and its contents change with a later
// override or probe.
drmModeModeInfo *varo_output_get_mode(varo_output_t *output)
{
    if (output->use_override_mode)
        return &output->override_mode;
    return &output->config.default_mode;
}

// The mode is copied, so the caller's need not outlive the call. Null goes back to the default
// mode.
void varo_output_override_mode(varo_output_t *output, drmModeModeInfo *mode)
{
    output->use_override_mode = mode != nullptr;
    if (mode)
        output->override_mode = *mode;
}

// Needs an earlier varo_output_set_pipe with a valid pipe. Index 0 is the primary plane where the
// pipe has one, owing to the order set up by varo_display_init.
varo_plane_t *varo_output_get_plane(varo_output_t *output, int plane_idx)
{
    varo_assert(output->pending_pipe >= 0 && output->pending_pipe < output->display->n_pipes);
    varo_pipe_t *p = &output->display->pipes[output->pending_pipe];
    varo_assert(plane_idx >= 0 && plane_idx < p->n_planes);
    return &p->planes[plane_idx];
}

varo_plane_t *varo_output_get_plane_type(varo_output_t *output, int plane_type)
{
    varo_assert(output->pending_pipe >= 0 && output->pending_pipe < output->display->n_pipes);
    varo_pipe_t *p = &output->display->pipes[output->pending_pipe];
    for (int i = 0; i < p->n_planes; i++)
        if (p->planes[i].type == plane_type)
            return &p->planes[i];
    varo_assert_f(false, "plane type %d not found on pipe %s\n", plane_type, kmstest_pipe_name(p->pipe));
    return nullptr;
}

const char *varo_output_name(varo_output_t *output) { return output->name ? output->name : "unknown"; }

// Resets source and screen size to the whole framebuffer, so varo_plane_set_size and
// varo_fb_set_size must come after it. The pointer is kept, so fb must outlive the next commit;
// null turns the plane off then.
void varo_plane_set_fb(varo_plane_t *plane, varo_fb_t *fb)
{
    plane->fb = fb;
    plane->fb_changed = true;
    plane->src_w = fb ? fb->width : 0;
    plane->src_h = fb ? fb->height : 0;
    plane->crtc_w = fb ? fb->width : 0;
    plane->crtc_h = fb ? fb->height : 0;
}

// Sets the size on screen. When it differs from the source size, the plane has to scale.
void varo_plane_set_size(varo_plane_t *plane, int w, int h)
{
    plane->crtc_w = (uint32_t)w;
    plane->crtc_h = (uint32_t)h;
    plane->fb_changed = true;
}

// Sets how much of the framebuffer the plane reads, from its top left corner; the framebuffer
// record itself is not touched.
void varo_fb_set_size(varo_fb_t *fb, varo_plane_t *plane, uint32_t w, uint32_t h)
{
    (void)fb;
    plane->src_w = w;
    plane->src_h = h;
    plane->fb_changed = true;
}

// If several outputs were given the same pipe, the first in the list is used.
static varo_output_t *output_of_pipe(varo_display_t *display, int pipe)
{
    for (int i = 0; i < display->n_outputs; i++)
        if (display->outputs[i].pending_pipe == pipe)
            return &display->outputs[i];
    return nullptr;
}

// Turns a libdrm failure into a negative errno and falls back to the return value when errno is 0.
// This relies on errno being cleared before commit_pipe is called.
static int err_of(int ret) { return ret < 0 ? (errno ? -errno : ret) : ret; }

/* One pipe: a mode set where its output, mode or (legacy) primary
 * framebuffer changed; the other planes (and with universal commits the
 * primary plane) with SETPLANE; then the pipe's properties. */
static int commit_pipe(varo_display_t *display, varo_pipe_t *p, enum varo_commit_style s)
{
    int fd = display->drm_fd;
    varo_output_t *o = output_of_pipe(display, p->pipe);
    varo_plane_t *primary = nullptr;
    for (int i = 0; i < p->n_planes; i++)
        if (p->planes[i].type == DRM_PLANE_TYPE_PRIMARY)
            primary = &p->planes[i];
    // Without an output the pipe is turned off, unless the model already has it as off. The
    // enabled flag is the model's own record: false after init, then updated by commits and
    // varo_pipe_refresh.
    if (!o) {
        if (p->enabled) {
            if (drmModeSetCrtc(fd, p->crtc_id, 0, 0, 0, nullptr, 0, nullptr))
                return err_of(-1);
            p->enabled = false;
            p->shown_connector = 0;
        }
        return 0;
    }
    drmModeModeInfo *mode = varo_output_get_mode(o);
    // The mode is compared byte by byte, name included, so a change in any field leads to a mode
    // set.
    bool modeset = !p->enabled || p->shown_connector != o->id || memcmp(&p->shown_mode, mode, sizeof(*mode)) != 0;
    if (primary && primary->fb) {
        // In the legacy style a new primary framebuffer also goes through SETCRTC; otherwise it is
        // left for the plane loop below.
        if (modeset || (s == COMMIT_LEGACY && primary->fb_changed)) {
            uint32_t conn = o->id;
            if (drmModeSetCrtc(fd, p->crtc_id, primary->fb->fb_id, 0, 0, &conn, 1, mode))
                return err_of(-1);
            p->enabled = true;
            p->shown_connector = o->id;
            p->shown_mode = *mode;
            // The mode set has already shown this framebuffer, so the loop below must not send it
            // again.
            primary->fb_changed = false;
        }
    } else if (p->enabled && (s == COMMIT_LEGACY || !primary)) {
        // A legacy commit cannot keep a pipe running without a primary framebuffer, so the pipe
        // goes off. In the other styles the loop below turns off just the primary plane.
        if (drmModeSetCrtc(fd, p->crtc_id, 0, 0, 0, nullptr, 0, nullptr))
            return err_of(-1);
        p->enabled = false;
        p->shown_connector = 0;
    }
    for (int i = 0; i < p->n_planes; i++) {
        varo_plane_t *pl = &p->planes[i];
        if (!pl->fb_changed || (pl == primary && s == COMMIT_LEGACY))
            continue;
        int ret;
        // The source size is in 16.16 fixed point, hence the shifts: 1920 becomes 0x7800000. Each
        // plane is placed at the top left corner of the screen.
        if (pl->fb)
            ret = drmModeSetPlane(fd, pl->drm_plane->plane_id, p->crtc_id, pl->fb->fb_id, 0, 0, 0, pl->crtc_w,
                                  pl->crtc_h, 0, 0, pl->src_w << 16, pl->src_h << 16);
        else
            ret = drmModeSetPlane(fd, pl->drm_plane->plane_id, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
        if (ret)
            return err_of(ret);
        // Cleared only after success, so a failed plane is tried again at the next commit. Planes
        // sent before it stay changed.
        pl->fb_changed = false;
    }
    // Bits in changed follow the property enum. Each is cleared once its value has been accepted,
    // and so is not sent twice.
    for (int k = 0; k < VARO_NUM_CRTC_PROPS; k++)
        if ((p->changed & (1u << k)) && p->props[k]) {
            if (drmModeObjectSetProperty(fd, p->crtc_id, DRM_MODE_OBJECT_CRTC, p->props[k], p->values[k]))
                return err_of(-1);
            p->changed &= ~(1u << k);
        }
    return 0;
}

// Returns 0 or the first failure as a negative value. A failure stops the run, and pipes committed
// before it keep their new state.
int varo_display_try_commit2(varo_display_t *display, enum varo_commit_style s)
{
    varo_assert_f(s != COMMIT_ATOMIC || display->is_atomic, "atomic commit on a display without atomic\n");
    /* Pipes losing their output first, so that it is free for its new pipe. */
    for (int pass = 0; pass < 2; pass++)
        for (int p = 0; p < display->n_pipes; p++) {
            bool has = output_of_pipe(display, p) != nullptr;
            // Pass 0 skips pipes that have an output and pass 1 those that have none, so each pipe
            // is committed once.
            if ((pass == 0) == has)
                continue;
            // Keeps err_of from reporting an error left over from an earlier call.
            errno = 0;
            if (int ret = commit_pipe(display, &display->pipes[p], s))
                return ret;
        }
    return 0;
}

// Asserts on failure; callers that expect a commit to be refused use varo_display_try_commit2.
int varo_display_commit2(varo_display_t *display, enum varo_commit_style s)
{
    int ret = varo_display_try_commit2(display, s);
    varo_assert_eq(ret, 0);
    return 0;
}

int varo_display_commit(varo_display_t *display) { return varo_display_commit2(display, COMMIT_LEGACY); }

/* ---- pipe CRCs ------------------------------------------------------ */

struct varo_pipe_crc {
    int fd;
    int pipe;
    int source;
};

// The debugfs directory for the pipe's CRC files, for example "crtc-1/crc" for pipe 1.
static std::string crc_dir(int pipe) { return "crtc-" + std::to_string(pipe) + "/crc"; }

// Opens the control file of pipe 0 just to see that it exists and can be written; nothing is sent
// to it.
void varo_require_pipe_crc(int fd)
{
    int file = varo_debugfs_open(fd, (crc_dir(0) + "/control").c_str(), O_WRONLY);
    varo_require_f(file >= 0, "CRC sources not available\n");
    close(file);
}

// Keeps the descriptor without owning it, so it must stay open while CRCs are collected. Nothing
// is started yet; the record is freed with varo_pipe_crc_free.
varo_pipe_crc_t *varo_pipe_crc_new(int fd, int pipe, int source)
{
    varo_pipe_crc_t *crc = (varo_pipe_crc_t *)calloc(1, sizeof(*crc));
    varo_assert(crc);
    crc->fd = fd;
    crc->pipe = pipe;
    crc->source = source;
    return crc;
}

void varo_pipe_crc_free(varo_pipe_crc_t *pipe_crc) { free(pipe_crc); }

void varo_pipe_crc_collect_crc(varo_pipe_crc_t *pipe_crc, varo_crc_t *out_crc)
{
    const char *source = pipe_crc->source == VARO_PIPE_CRC_SOURCE_AUTO ? "auto" : "none";
    const std::string dir = crc_dir(pipe_crc->pipe);
    // The source has to be chosen before the data file is opened, as the capture starts with that
    // open.
    varo_assert(debugfs_write(pipe_crc->fd, dir + "/control", source, strlen(source)));
    int data = varo_debugfs_open(pipe_crc->fd, (dir + "/data").c_str(), O_RDONLY);
    varo_assert(data >= 0);
    char line[128] = {};
    // One byte is left unread in a zeroed buffer, so the line is terminated for sscanf.
    ssize_t n = read(data, line, sizeof(line) - 1);
    close(data);
    // Comes before the check on n, so that the capture is switched off even when nothing could be
    // read.
    varo_assert(debugfs_write(pipe_crc->fd, dir + "/control", "none", 4));
    varo_assert(n > 0);
    memset(out_crc, 0, sizeof(*out_crc));
    out_crc->n_words = 5;
    // The line must hold the frame number in decimal and five CRC words in hexadecimal, six values
    // in all; a line with fewer fails the assertion.
    int got = sscanf(line, "%8u %8x %8x %8x %8x %8x", &out_crc->frame, &out_crc->crc[0], &out_crc->crc[1],
                     &out_crc->crc[2], &out_crc->crc[3], &out_crc->crc[4]);
    varo_assert_eq(got, 6);
}

// Compares the words only, not the frame numbers, so CRCs from different frames can be equal. The
// count is taken from a.
void varo_assert_crc_equal(const varo_crc_t *a, const varo_crc_t *b)
{
    for (int i = 0; i < a->n_words; i++)
        varo_assert_f(a->crc[i] == b->crc[i], "CRC mismatch at index %d: 0x%x != 0x%x\n", i, a->crc[i], b->crc[i]);
}

} // extern "C"
