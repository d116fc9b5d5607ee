/*
 * EDID 1.3 and its CEA-861 extension, parsed into the modes a connector
 * offers, in the kernel's order (preferred first, then larger, faster).
 * Standard and established timings resolve through the VESA DMT table
 * below, CEA video codes through the CEA table; codes of neither are
 * passed over.
 */
#include "kms.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace drm_model {

namespace {

constexpr uint32_t PH = DRM_MODE_FLAG_PHSYNC, NH = DRM_MODE_FLAG_NHSYNC, PV = DRM_MODE_FLAG_PVSYNC,
                   NV = DRM_MODE_FLAG_NVSYNC, IL = DRM_MODE_FLAG_INTERLACE;

// Clock in kHz, then display, sync start, sync end and total, first across and then down;
// interlaced rows give the lines of a whole frame, not of a field. vrefresh is only a key for
// dmt_find and need not equal the mode's own rate: the 1024x768 interlaced row says 43, while
// make_mode works out 87 for it.
struct Timing {
    int clock, hd, hss, hse, ht, vd, vss, vse, vt;
    uint32_t flags;
    int vrefresh; /* for look-ups */
};

/* VESA DMT timings the EDIDs here name (established and standard). */
const Timing kDmt[] = {
    {28320, 720, 738, 846, 900, 400, 412, 414, 449, NH | PV, 70},
    {35500, 720, 738, 846, 900, 400, 421, 423, 449, NH | NV, 88},
    {25175, 640, 656, 752, 800, 480, 490, 492, 525, NH | NV, 60},
    {30240, 640, 704, 768, 864, 480, 483, 486, 525, NH | NV, 67},
    {31500, 640, 664, 704, 832, 480, 489, 492, 520, NH | NV, 72},
    {31500, 640, 656, 720, 840, 480, 481, 484, 500, NH | NV, 75},
    {36000, 800, 824, 896, 1024, 600, 601, 603, 625, PH | PV, 56},
    {40000, 800, 840, 968, 1056, 600, 601, 605, 628, PH | PV, 60},
    {50000, 800, 856, 976, 1040, 600, 637, 643, 666, PH | PV, 72},
    {49500, 800, 816, 896, 1056, 600, 601, 604, 625, PH | PV, 75},
    {57284, 832, 864, 928, 1152, 624, 625, 628, 667, NH | NV, 75},
    {44900, 1024, 1032, 1208, 1264, 768, 768, 776, 817, PH | PV | IL, 43},
    {65000, 1024, 1048, 1184, 1344, 768, 771, 777, 806, NH | NV, 60},
    {75000, 1024, 1048, 1184, 1328, 768, 771, 777, 806, NH | NV, 70},
    {78750, 1024, 1040, 1136, 1312, 768, 769, 772, 800, PH | PV, 75},
    {135000, 1280, 1296, 1440, 1688, 1024, 1025, 1028, 1066, PH | PV, 75},
    {100000, 1152, 1184, 1280, 1472, 870, 871, 874, 914, NH | NV, 75},
    {108000, 1280, 1328, 1440, 1688, 1024, 1025, 1028, 1066, PH | PV, 60},
    {121750, 1400, 1488, 1632, 1864, 1050, 1053, 1057, 1089, NH | PV, 60},
    {148500, 1920, 2008, 2052, 2200, 1080, 1084, 1089, 1125, PH | PV, 60},
    {146250, 1680, 1784, 1960, 2240, 1050, 1053, 1059, 1089, NH | PV, 60},
    {162000, 1600, 1664, 1856, 2160, 1200, 1201, 1204, 1250, PH | PV, 60},
    {83500, 1280, 1352, 1480, 1680, 800, 803, 809, 831, NH | PV, 60},
    {106500, 1440, 1520, 1672, 1904, 900, 903, 909, 934, NH | PV, 60},
    {108000, 1280, 1376, 1488, 1800, 960, 961, 964, 1000, PH | PV, 60},
    {74250, 1280, 1390, 1430, 1650, 720, 725, 730, 750, PH | PV, 60},
};

/* The established timings, bit 7 of byte 0x23 first; index into kDmt. */
const int kEstablished[17] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

struct Cea {
    int vic;
    Timing t;
};
/* CEA-861 video codes the EDIDs here name. */
const Cea kCea[] = {
    {1, {25175, 640, 656, 752, 800, 480, 490, 492, 525, NH | NV, 60}},
    {4, {74250, 1280, 1390, 1430, 1650, 720, 725, 730, 750, PH | PV, 60}},
    {5, {74250, 1920, 2008, 2052, 2200, 1080, 1084, 1094, 1125, PH | PV | IL, 60}},
    {16, {148500, 1920, 2008, 2052, 2200, 1080, 1084, 1089, 1125, PH | PV, 60}},
    {19, {74250, 1280, 1720, 1760, 1980, 720, 725, 730, 750, PH | PV, 50}},
    {20, {74250, 1920, 2448, 2492, 2640, 1080, 1084, 1094, 1125, PH | PV | IL, 50}},
    {31, {148500, 1920, 2448, 2492, 2640, 1080, 1084, 1089, 1125, PH | PV, 50}},
    {32, {74250, 1920, 2558, 2602, 2750, 1080, 1084, 1089, 1125, PH | PV, 24}},
    {33, {74250, 1920, 2448, 2492, 2640, 1080, 1084, 1089, 1125, PH | PV, 25}},
    {34, {74250, 1920, 2008, 2052, 2200, 1080, 1084, 1089, 1125, PH | PV, 30}},
};

// Flags must be set before mode_vrefresh runs, since it reads the interlace bit from m. The
// table's vrefresh is not copied.
drm_mode_modeinfo make_mode(const Timing &t, uint32_t type)
{
    drm_mode_modeinfo m{};
    m.clock = (uint32_t)t.clock;
    m.hdisplay = (uint16_t)t.hd;
    m.hsync_start = (uint16_t)t.hss;
    m.hsync_end = (uint16_t)t.hse;
    m.htotal = (uint16_t)t.ht;
    m.vdisplay = (uint16_t)t.vd;
    m.vsync_start = (uint16_t)t.vss;
    m.vsync_end = (uint16_t)t.vse;
    m.vtotal = (uint16_t)t.vt;
    m.flags = t.flags;
    m.type = type;
    m.vrefresh = (uint32_t)mode_vrefresh(m);
    snprintf(m.name, sizeof(m.name), "%dx%d%s", t.hd, t.vd, (t.flags & IL) ? "i" : "");
    return m;
}

// Matches the nominal refresh exactly, with no tolerance; null means the timing has no row here
// and the caller drops it.
const Timing *dmt_find(int hd, int vd, int refresh)
{
    for (const Timing &t : kDmt)
        if (t.hd == hd && t.vd == vd && t.vrefresh == refresh)
            return &t;
    return nullptr;
}

const Timing *cea_find(int vic)
{
    for (const Cea &c : kCea)
        if (c.vic == vic)
            return &c.t;
    return nullptr;
}

// The first copy of a mode wins. mode_equal ignores the type, so a later duplicate cannot add or
// remove the preferred bit; that is why edid_parse adds the detailed timings before the standard
// and established ones.
void add(std::vector<drm_mode_modeinfo> &modes, const drm_mode_modeinfo &m)
{
    for (const auto &o : modes)
        if (mode_equal(o, m))
            return;
    modes.push_back(m);
}

/* A standard timing (two bytes); aspect codes of EDID 1.3. */
void standard_timing(std::vector<drm_mode_modeinfo> &modes, uint8_t a, uint8_t b)
{
    // Filler pairs; 01 01 is how EDID marks an unused slot.
    if ((a == 0x01 && b == 0x01) || a == 0 || (a == 0x20 && b == 0x20))
        return;
    // Example: a = 0xd1, b = 0xc0 gives (209 + 31) * 8 = 1920 across, aspect code 3 gives 1920 * 9
    // / 16 = 1080 down, and the low six bits give 0 + 60 Hz, which finds the 1920x1080 row of
    // kDmt.
    int hd = (a + 31) * 8;
    int vd;
    switch (b >> 6) {
    case 0: vd = hd * 10 / 16; break;
    case 1: vd = hd * 3 / 4; break;
    case 2: vd = hd * 4 / 5; break;
    default: vd = hd * 9 / 16; break;
    }
    int refresh = (b & 0x3f) + 60;
    if (const Timing *t = dmt_find(hd, vd, refresh))
        add(modes, make_mode(*t, DRM_MODE_TYPE_DRIVER));
}

/* An 18-byte detailed timing descriptor; false for a display descriptor. */
bool detailed_timing(std::vector<drm_mode_modeinfo> &modes, const uint8_t *d, bool preferred, uint32_t *wmm,
                     uint32_t *hmm)
{
    // Stored low byte first in units of 10 kHz: 02 3a is 14850, so 148500 kHz. A zero clock marks
    // a display descriptor, which the caller then reads by its tag.
    int clock = (d[0] | d[1] << 8) * 10;
    if (clock == 0)
        return false;
    // The low eight bits have a byte each and the high nibbles share one, active above blanking:
    // d[2] = 0x80 with d[4] = 0x70 gives 0x780, 1920 pixels.
    int ha = d[2] | (d[4] & 0xf0) << 4, hb = d[3] | (d[4] & 0x0f) << 8;
    int va = d[5] | (d[7] & 0xf0) << 4, vb = d[6] | (d[7] & 0x0f) << 8;
    // d[11] holds the top two bits of all four values, so the horizontal ones have ten bits and
    // the vertical ones six.
    int hso = d[8] | (d[11] & 0xc0) << 2, hsw = d[9] | (d[11] & 0x30) << 4;
    int vso = (d[10] >> 4) | (d[11] & 0x0c) << 2, vsw = (d[10] & 0x0f) | (d[11] & 0x03) << 4;
    uint8_t misc = d[17];
    // True although no mode is added: the bytes are still a timing, not a display descriptor. In
    // edid_parse this also uses up the first place, so no later timing becomes preferred.
    if (misc & 0x61) /* stereo timings are not offered */
        return true;
    if (!ha || !va || !hsw || !vsw)
        return true;
    // Sync start and end build on the active size, the total on active plus blanking: 1920 active,
    // offset 88, width 44 and blanking 280 give 1920, 2008, 2052, 2200.
    Timing t{clock, ha, ha + hso, ha + hso + hsw, ha + hb, va, va + vso, va + vso + vsw, va + vb, 0, 0};
    t.flags |= (misc & 0x02) ? PH : NH;
    t.flags |= (misc & 0x04) ? PV : NV;
    // The descriptor counts the lines of one field while a mode counts those of the frame. The
    // total is made odd for the half line of each field: 540 + 22 = 562 becomes 1125.
    if (misc & 0x80) {
        t.flags |= IL;
        t.vd *= 2;
        t.vss *= 2;
        t.vse *= 2;
        t.vt = t.vt * 2 | 1;
    }
    // The first timing with a non-zero width sets the physical size in millimetres; cea_block
    // passes null, so extension timings never change it.
    if (wmm && !*wmm) {
        *wmm = d[12] | (d[14] & 0xf0) << 4;
        *hmm = d[13] | (d[14] & 0x0f) << 8;
    }
    add(modes, make_mode(t, DRM_MODE_TYPE_DRIVER | (preferred ? DRM_MODE_TYPE_PREFERRED : 0)));
    return true;
}

// Sync positions are not compared, so a detailed timing with other sync pulses still counts as the
// video code's mode. Modes that already carry a 3D layout never match.
bool same_timing(const drm_mode_modeinfo &m, const Timing &t)
{
    return m.hdisplay == t.hd && m.vdisplay == t.vd && m.htotal == t.ht && m.vtotal == t.vt &&
           m.clock == (uint32_t)t.clock && (m.flags & IL) == (t.flags & IL) && !(m.flags & DRM_MODE_FLAG_3D_MASK);
}

// The layout flag makes the copy differ from its base in mode_equal, so both stay in the list,
// while the same layout added twice is kept once.
void add_stereo(std::vector<drm_mode_modeinfo> &modes, const drm_mode_modeinfo &base, uint32_t layout)
{
    drm_mode_modeinfo m = base;
    m.type &= ~DRM_MODE_TYPE_PREFERRED;
    m.flags |= layout;
    add(modes, m);
}

/* The HDMI vendor block's 3D part: mandatory formats for the modes that
 * have them, and the structures of 3D_Structure_ALL for the first sixteen
 * video codes (all of them, or those of 3D_MASK). */
void hdmi_3d(std::vector<drm_mode_modeinfo> &modes, const uint8_t *vsdb, int len, const std::vector<int> &vics)
{
    // len leaves out the block's header byte, so vsdb[len] is the last byte and a length of 8 is
    // what makes vsdb[8] readable.
    if (len < 8 || !(vsdb[8] & 0x20))
        return;
    int i = 9;
    // Each of these two flags announces a pair of latency bytes that stands before the 3D part and
    // has to be stepped over.
    if (vsdb[8] & 0x80)
        i += 2;
    if (vsdb[8] & 0x40)
        i += 2;
    if (i + 1 > len)
        return;
    bool present = vsdb[i] & 0x80;
    int multi = (vsdb[i] >> 5) & 3;
    i++;
    // One byte holds both lengths: the HDMI video codes, which are skipped, and the 3D data that
    // follows them.
    int vic_len = vsdb[i] >> 5, len3d = vsdb[i] & 0x1f;
    i += 1 + vic_len;
    if (present) {
        // A copy, because add_stereo appends to modes: walking modes itself would break the
        // iterators when the vector grows.
        const std::vector<drm_mode_modeinfo> base = modes;
        const struct {
            int vic;
            uint32_t layouts[2];
        } mandatory[] = {
            {32, {DRM_MODE_FLAG_3D_FRAME_PACKING, DRM_MODE_FLAG_3D_TOP_AND_BOTTOM}},
            {4, {DRM_MODE_FLAG_3D_FRAME_PACKING, DRM_MODE_FLAG_3D_TOP_AND_BOTTOM}},
            {19, {DRM_MODE_FLAG_3D_FRAME_PACKING, DRM_MODE_FLAG_3D_TOP_AND_BOTTOM}},
            {5, {DRM_MODE_FLAG_3D_SIDE_BY_SIDE_HALF, 0}},
            {20, {DRM_MODE_FLAG_3D_SIDE_BY_SIDE_HALF, 0}},
        };
        for (const auto &mand : mandatory) {
            // The result is used unchecked, so every code listed in mandatory must have a row in
            // kCea.
            const Timing *t = cea_find(mand.vic);
            for (const auto &m : base)
                if (same_timing(m, *t)) {
                    for (uint32_t l : mand.layouts)
                        if (l)
                            add_stereo(modes, m, l);
                    break;
                }
        }
    }
    // 1 means the structures apply to all of the first sixteen codes, 2 that a mask follows them.
    // Without room for the mask, the default of all ones stays.
    if ((multi == 1 || multi == 2) && len3d >= 2 && i + 1 <= len) {
        uint16_t all = (uint16_t)(vsdb[i] << 8 | vsdb[i + 1]);
        uint16_t mask = 0xffff;
        if (multi == 2 && len3d >= 4 && i + 3 <= len)
            mask = (uint16_t)(vsdb[i + 2] << 8 | vsdb[i + 3]);
        const std::pair<int, uint32_t> structures[] = {
            {0, DRM_MODE_FLAG_3D_FRAME_PACKING},
            {6, DRM_MODE_FLAG_3D_TOP_AND_BOTTOM},
            {8, DRM_MODE_FLAG_3D_SIDE_BY_SIDE_HALF},
        };
        // Bit v stands for the code at position v in the video data, not for the code's number: a
        // mask of 0x0005 picks the first and third codes.
        for (size_t v = 0; v < vics.size() && v < 16; v++) {
            if (!(mask & (1u << v)))
                continue;
            const Timing *t = cea_find(vics[v]);
            if (!t)
                continue;
            for (const auto &[bit, layout] : structures)
                if (all & (1u << bit))
                    add_stereo(modes, make_mode(*t, DRM_MODE_TYPE_DRIVER), layout);
        }
    }
}

void cea_block(std::vector<drm_mode_modeinfo> &modes, const uint8_t *b)
{
    if (b[0] != 0x02)
        return;
    // Byte 2 is where the detailed timings start and so where the data blocks end. Out of range,
    // the blocks may run up to the checksum at byte 127; the timing loop below reads the raw byte
    // again, so a 0 there means no detailed timings.
    int dtd = b[2];
    if (dtd < 4 || dtd > 127)
        dtd = 127;
    std::vector<int> vics;
    const uint8_t *vsdb = nullptr;
    int vsdb_len = 0;
    for (int i = 4; i < dtd;) {
        int tag = b[i] >> 5, len = b[i] & 0x1f;
        if (i + len >= dtd + 1)
            break;
        if (tag == 2)
            for (int k = 1; k <= len; k++) {
                int vic = b[i + k] & 0x7f;
                // Stored even when kCea has no row for it, since hdmi_3d matches mask bits to
                // positions in this list.
                vics.push_back(vic);
                if (const Timing *t = cea_find(vic))
                    add(modes, make_mode(*t, DRM_MODE_TYPE_DRIVER));
            }
        // The HDMI identifier 00-0C-03, stored lowest byte first.
        if (tag == 3 && len >= 5 && b[i + 1] == 0x03 && b[i + 2] == 0x0c && b[i + 3] == 0x00) {
            vsdb = b + i;
            vsdb_len = len;
        }
        i += len + 1;
    }
    // The limit keeps a descriptor off the checksum byte, so the last possible start is 109. The
    // first zero clock is padding and ends the list.
    for (int d = b[2]; d >= 4 && d + 18 <= 127; d += 18)
        if (!detailed_timing(modes, b + d, false, nullptr, nullptr))
            break;
    // Runs last: it needs the complete list of codes, and the modes of both the video blocks and
    // the detailed timings as bases for stereo copies.
    if (vsdb)
        hdmi_3d(modes, vsdb, vsdb_len, vics);
}

bool checksum_ok(const uint8_t *b)
{
    uint8_t sum = 0;
    for (int i = 0; i < 128; i++)
        sum = (uint8_t)(sum + b[i]);
    return sum == 0;
}

} // namespace

// Rounds to the nearest whole Hz: 25175 kHz over 800 * 525 is 59.94 and gives 60. Interlaced modes
// count fields, so 74250 kHz over 2200 * 1125 is doubled from 30 to 60. A zero total gives 0
// instead of a division by zero.
int mode_vrefresh(const drm_mode_modeinfo &m)
{
    if (!m.htotal || !m.vtotal)
        return 0;
    uint64_t num = (uint64_t)m.clock * 1000, den = (uint64_t)m.htotal * m.vtotal;
    if (m.flags & DRM_MODE_FLAG_INTERLACE)
        num *= 2;
    if (m.flags & DRM_MODE_FLAG_DBLSCAN)
        den *= 2;
    if (m.vscan > 1)
        den *= m.vscan;
    return (int)((num + den / 2) / den);
}

// Name, type and vrefresh are left out: two modes are the same when their timing and flags are.
bool mode_equal(const drm_mode_modeinfo &a, const drm_mode_modeinfo &b)
{
    return a.clock == b.clock && a.hdisplay == b.hdisplay && a.hsync_start == b.hsync_start &&
           a.hsync_end == b.hsync_end && a.htotal == b.htotal && a.hskew == b.hskew && a.vdisplay == b.vdisplay &&
           a.vsync_start == b.vsync_start && a.vsync_end == b.vsync_end && a.vtotal == b.vtotal && a.vscan == b.vscan &&
           a.flags == b.flags;
}

std::vector<drm_mode_modeinfo> modes_without_edid()
{
    std::vector<drm_mode_modeinfo> modes;
    // Rows of kDmt by position: 1024x768, 800x600 and 640x480, all at 60 Hz. Inserting a row
    // before them changes what is offered here and what kEstablished names.
    for (int i : {12, 7, 2})
        add(modes, make_mode(kDmt[i], DRM_MODE_TYPE_DRIVER));
    return modes;
}

EdidInfo edid_parse(const uint8_t *e, size_t len)
{
    EdidInfo info;
    static const uint8_t header[8] = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
    // A failed check returns before valid is set and with no modes added.
    if (len < 128 || memcmp(e, header, 8) != 0 || !checksum_ok(e))
        return info;
    info.valid = true;
    auto &modes = info.modes;
    /* Detailed timings first: the first is the preferred mode. */
    bool first = true;
    // Four descriptors of 18 bytes, at 0x36, 0x48, 0x5a and 0x6c. Only the first timing can be
    // preferred, and only if the feature byte 0x18 says so; a 0xfa descriptor holds six standard
    // timings from its byte 5.
    for (int d = 0x36; d < 0x7e; d += 18) {
        if (detailed_timing(modes, e + d, first && (e[0x18] & 0x02), &info.width_mm, &info.height_mm))
            first = false;
        else if (e[d + 3] == 0xfa) /* more standard timings */
            for (int k = 5; k + 1 < 18; k += 2)
                standard_timing(modes, e[d + k], e[d + k + 1]);
    }
    for (int k = 0; k < 8; k++)
        standard_timing(modes, e[0x26 + 2 * k], e[0x27 + 2 * k]);
    // Seventeen bits with the first timing on top: 0x20 in byte 0x23 becomes bit 14, which is
    // index 2, 640x480 at 60 Hz.
    uint32_t est = (uint32_t)e[0x23] << 9 | (uint32_t)e[0x24] << 1 | (e[0x25] >> 7);
    for (int bit = 0; bit < 17; bit++)
        if (est & (1u << (16 - bit)))
            add(modes, make_mode(kDmt[kEstablished[bit]], DRM_MODE_TYPE_DRIVER));
    // The base block gives the size in whole centimetres, so it only stands in when no detailed
    // timing had one.
    if (!info.width_mm) {
        info.width_mm = e[0x15] * 10u;
        info.height_mm = e[0x16] * 10u;
    }
    // The block count comes from the data, so len bounds it too. An extension with a bad checksum
    // is passed over alone; the base modes stay.
    for (size_t x = 1; x <= e[0x7e] && (x + 1) * 128 <= len; x++)
        if (checksum_ok(e + 128 * x))
            cea_block(modes, e + 128 * x);
    /* The kernel's order: preferred first, then by size, refresh, clock. */
    std::stable_sort(modes.begin(), modes.end(), [](const drm_mode_modeinfo &a, const drm_mode_modeinfo &b) {
        bool pa = a.type & DRM_MODE_TYPE_PREFERRED, pb = b.type & DRM_MODE_TYPE_PREFERRED;
        if (pa != pb)
            return pa;
        uint32_t sa = (uint32_t)a.hdisplay * a.vdisplay, sb = (uint32_t)b.hdisplay * b.vdisplay;
        if (sa != sb)
            return sa > sb;
        if (a.vrefresh != b.vrefresh)
            return a.vrefresh > b.vrefresh;
        // With 1920x1080 at 60 Hz both progressive and interlaced, 148500 kHz comes before 74250.
        // Full ties keep the order in which they were added.
        return a.clock > b.clock;
    });
    return info;
}

} // namespace drm_model
