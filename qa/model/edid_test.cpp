// The model's EDID parser on EDIDs built here byte by byte from the public
// EDID 1.3 and CEA-861 layouts; the expected timings are worked out by
// hand from the bytes (and the VESA DMT / CEA tables they name).
#include "kms.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace drm_model;

namespace {

using Bytes = std::vector<uint8_t>;

// Chooses byte 127 so that the block's 128 bytes sum to 0 modulo 256. If the first 127 bytes
// already sum to 0, 0x100 - 0 wraps to 0 in the cast, which is the right checksum. It must run
// after the last edit of the block.
void fix_checksum(uint8_t *block)
{
    uint8_t sum = 0;
    for (int i = 0; i < 127; i++)
        sum = (uint8_t)(sum + block[i]);
    block[127] = (uint8_t)(0x100 - sum);
}

/* A base block: header, version 1.3, digital input, 52 x 29 cm, no
 * established or standard timings, four dummy descriptors. */
Bytes base_block()
{
    // The checksum byte is still 0 here, so a case edits the block first and then passes it
    // through finish().
    Bytes e(128, 0);
    const uint8_t header[8] = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
    memcpy(e.data(), header, 8);
    e[0x12] = 1;
    e[0x13] = 3;
    e[0x14] = 0x80;
    e[0x15] = 52;
    e[0x16] = 29;
    e[0x18] = 0x0a; /* the first detailed timing is the preferred mode */
    // The eight two-byte standard timing slots; the pair 0x01 0x01 marks a slot as unused, whereas
    // zeros would read as a timing.
    for (int i = 0x26; i < 0x36; i++)
        e[i] = 0x01;
    // Descriptors start at 0x36, 0x48, 0x5a and 0x6c, 18 bytes each. The leading zero bytes say
    // that it is not a detailed timing, and 0x10 at byte 3 makes it a dummy. A case turns one into
    // a timing by copying 18 bytes over it.
    for (int d = 0x36; d < 0x7e; d += 18)
        e[d + 3] = 0x10;
    return e;
}

// Takes a copy, so the caller's bytes keep their old checksum, and fixes each whole 128-byte block
// on its own. An EDID with one extension is 256 bytes and gets two checksums.
Bytes finish(Bytes e)
{
    for (size_t b = 0; b + 128 <= e.size(); b += 128)
        fix_checksum(e.data() + b);
    return e;
}

/* 1920x1080 at 60 Hz, 148.5 MHz, +h +v, 527 x 296 mm. */
const uint8_t kDtd1080p[18] = {0x02, 0x3a, 0x80, 0x18, 0x71, 0x38, 0x2d, 0x40, 0x58,
                               0x2c, 0x45, 0x00, 0x0f, 0x28, 0x21, 0x00, 0x00, 0x1e};
/* 1920x1080 interlaced, 74.25 MHz: 540 lines a field, 22 of blanking. */
const uint8_t kDtd1080i[18] = {0x01, 0x1d, 0x80, 0x18, 0x71, 0x1c, 0x16, 0x20, 0x58,
                               0x2c, 0x25, 0x00, 0x0f, 0x28, 0x21, 0x00, 0x00, 0x9e};

// Horizontal values are in pixels, vertical ones in lines of the whole frame even when interlaced,
// the clock in kHz and the refresh in Hz.
struct Expect {
    int hd, hss, hse, ht, vd, vss, vse, vt, clock, vrefresh;
    uint32_t flags; /* sync, interlace and 3D bits */
    bool preferred;
};

struct Case {
    const char *what;
    Bytes edid;
    bool valid;
    std::vector<Expect> modes; /* in the order the connector lists them */
    uint32_t width_mm, height_mm;
};

constexpr uint32_t PH = DRM_MODE_FLAG_PHSYNC, NH = DRM_MODE_FLAG_NHSYNC, PV = DRM_MODE_FLAG_PVSYNC,
                   NV = DRM_MODE_FLAG_NVSYNC, IL = DRM_MODE_FLAG_INTERLACE,
                   FP = DRM_MODE_FLAG_3D_FRAME_PACKING, TB = DRM_MODE_FLAG_3D_TOP_AND_BOTTOM,
                   SBSH = DRM_MODE_FLAG_3D_SIDE_BY_SIDE_HALF;

// The refresh follows from the other numbers: 148500000 / (2200 * 1125) = 60. In the same way
// 74250000 / (1650 * 750) = 60 and 148500000 / (2640 * 1125) = 50.
const Expect k1080p60 = {1920, 2008, 2052, 2200, 1080, 1084, 1089, 1125, 148500, 60, PH | PV, false};
const Expect k720p60 = {1280, 1390, 1430, 1650, 720, 725, 730, 750, 74250, 60, PH | PV, false};
const Expect k1080p50 = {1920, 2448, 2492, 2640, 1080, 1084, 1089, 1125, 148500, 50, PH | PV, false};

// Flags are added to those of e, but preferred is replaced, so a 3D variant made without the third
// argument is not preferred.
Expect with(Expect e, uint32_t flags, bool preferred = false)
{
    e.flags |= flags;
    e.preferred = preferred;
    return e;
}

std::vector<Case> cases()
{
    std::vector<Case> v;
    {
        // The expected size is the timing's own 527 x 296 mm. Cases without a detailed timing fall
        // back to the base block's 52 x 29 cm, hence their 520 x 290.
        Bytes e = base_block();
        memcpy(&e[0x36], kDtd1080p, 18);
        v.push_back({"one detailed timing", finish(e), true, {with(k1080p60, 0, true)}, 527, 296});
    }
    {
        Bytes e = base_block();
        e[0x23] = 0x20; /* 640x480@60 */
        e[0x24] = 0x08; /* 1024x768@60 */
        v.push_back({"established timings, larger first",
                     finish(e),
                     true,
                     {{1024, 1048, 1184, 1344, 768, 771, 777, 806, 65000, 60, NH | NV, false},
                      {640, 656, 752, 800, 480, 490, 492, 525, 25175, 60, NH | NV, false}},
                     520,
                     290});
    }
    {
        // The top two bits of the second byte give the shape and thus the height: 1280 * 4 / 5 =
        // 1024, 1400 * 3 / 4 = 1050, 1920 * 9 / 16 = 1080. The modes are expected largest first,
        // the reverse of their order in the block.
        Bytes e = base_block();
        e[0x26] = 0x81; /* (0x81 + 31) * 8 = 1280, 5:4, 60 Hz */
        e[0x27] = 0x80;
        e[0x28] = 0x90; /* (0x90 + 31) * 8 = 1400, 4:3, 60 Hz */
        e[0x29] = 0x40;
        e[0x2a] = 0xd1; /* (0xd1 + 31) * 8 = 1920, 16:9, 60 Hz */
        e[0x2b] = 0xc0;
        v.push_back({"standard timings through the DMT table",
                     finish(e),
                     true,
                     {k1080p60,
                      {1400, 1488, 1632, 1864, 1050, 1053, 1057, 1089, 121750, 60, NH | PV, false},
                      {1280, 1328, 1440, 1688, 1024, 1025, 1028, 1066, 108000, 60, PH | PV, false}},
                     520,
                     290});
    }
    {
        // The frame has 2 * 540 = 1080 visible lines and 2 * (540 + 22) + 1 = 1125 in total. The
        // clock gives 30 frames a second, reported as 60 fields.
        Bytes e = base_block();
        memcpy(&e[0x36], kDtd1080i, 18);
        v.push_back({"an interlaced detailed timing: fields doubled, odd total",
                     finish(e),
                     true,
                     {{1920, 2008, 2052, 2200, 1080, 1084, 1094, 1125, 74250, 60, PH | PV | IL, true}},
                     527,
                     296});
    }
    {
        Bytes e = base_block();
        memcpy(&e[0x36], kDtd1080p, 18);
        e[0x36 + 17] |= 0x20; /* a stereo timing is not offered */
        // The usable timing sits in the second descriptor, so it is listed without the preferred
        // mark, which belongs to the first descriptor alone.
        memcpy(&e[0x48], kDtd1080i, 18);
        v.push_back({"a stereo detailed timing passed over",
                     finish(e),
                     true,
                     {{1920, 2008, 2052, 2200, 1080, 1084, 1094, 1125, 74250, 60, PH | PV | IL, false}},
                     527,
                     296});
    }
    {
        Bytes e = base_block();
        memcpy(&e[0x36], kDtd1080p, 18);
        Bytes f = finish(e);
        // The bit is flipped after finish(), as an earlier change would be covered by the new
        // checksum.
        f[127] ^= 1;
        v.push_back({"a bad checksum: no EDID", f, false, {}, 0, 0});
    }
    {
        Bytes e = base_block();
        memcpy(&e[0x36], kDtd1080p, 18);
        // Changed before finish(), so the checksum is right and the header is the sole reason to
        // refuse the block.
        e[7] = 0x01;
        v.push_back({"a bad header: no EDID", finish(e), false, {}, 0, 0});
    }
    {
        /* CEA extension: video codes 16 (1080p60) and 4 (720p60); HDMI
         * block with 3D_present: the mandatory 720p60 frame packing and
         * top-and-bottom. */
        Bytes e = base_block();
        // The extension count is part of the base block's checksum, so it is set before finish()
        // runs.
        e[0x7e] = 1;
        Bytes x(128, 0);
        x[0] = 0x02;
        x[1] = 0x03;
        const uint8_t blocks[] = {0x42, 16, 4, 0x6a, 0x03, 0x0c, 0x00, 0x10, 0x00, 0x00, 0x00, 0x20, 0x80, 0x00};
        memcpy(&x[4], blocks, sizeof(blocks));
        // The data blocks begin at byte 4, and this byte says where they end: 4 + 14 = 18. Taking
        // it from sizeof keeps it right when the blocks change.
        x[2] = 4 + sizeof(blocks);
        e.insert(e.end(), x.begin(), x.end());
        v.push_back({"HDMI 3D: the mandatory formats of 720p60",
                     finish(e),
                     true,
                     {k1080p60, k720p60, with(k720p60, FP), with(k720p60, TB)},
                     520,
                     290});
    }
    {
        /* Video codes 16 and 31 (1080p50); no mandatory formats;
         * 3D_Multi_present 2 with 3D_Structure_ALL top-and-bottom and
         * side-by-side (half) and a mask of the second code only. */
        Bytes e = base_block();
        e[0x7e] = 1;
        Bytes x(128, 0);
        x[0] = 0x02;
        x[1] = 0x03;
        const uint8_t blocks[] = {0x42, 16,   31,   0x6e, 0x03, 0x0c, 0x00, 0x10, 0x00, 0x00,
                                  0x00, 0x20, 0x40, 0x04, 0x01, 0x40, 0x00, 0x02};
        memcpy(&x[4], blocks, sizeof(blocks));
        // Here the blocks take 18 bytes, so the end is at 22.
        x[2] = 4 + sizeof(blocks);
        e.insert(e.end(), x.begin(), x.end());
        v.push_back({"HDMI 3D: structures of the masked codes only",
                     finish(e),
                     true,
                     {k1080p60, k1080p50, with(k1080p50, TB), with(k1080p50, SBSH)},
                     520,
                     290});
    }
    return v;
}

TEST(Edid, ModesOfHandBuiltEdids)
{
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.what);
        EdidInfo info = edid_parse(c.edid.data(), c.edid.size());
        EXPECT_EQ(info.valid, c.valid);
        // A fatal check, since the loop below indexes info.modes by the expected count. A mismatch
        // ends the whole test, later cases included.
        ASSERT_EQ(info.modes.size(), c.modes.size());
        for (size_t i = 0; i < c.modes.size(); i++) {
            SCOPED_TRACE(i);
            const drm_mode_modeinfo &m = info.modes[i];
            const Expect &x = c.modes[i];
            EXPECT_EQ(m.hdisplay, x.hd);
            EXPECT_EQ(m.hsync_start, x.hss);
            EXPECT_EQ(m.hsync_end, x.hse);
            EXPECT_EQ(m.htotal, x.ht);
            EXPECT_EQ(m.vdisplay, x.vd);
            EXPECT_EQ(m.vsync_start, x.vss);
            EXPECT_EQ(m.vsync_end, x.vse);
            EXPECT_EQ(m.vtotal, x.vt);
            EXPECT_EQ(m.clock, (uint32_t)x.clock);
            EXPECT_EQ(m.vrefresh, (uint32_t)x.vrefresh);
            EXPECT_EQ(m.flags, x.flags);
            // Compares the preferred bit alone, so other type bits the parser sets do not matter
            // here.
            EXPECT_EQ((m.type & DRM_MODE_TYPE_PREFERRED) != 0, x.preferred);
        }
        if (c.valid) {
            EXPECT_EQ(info.width_mm, c.width_mm);
            EXPECT_EQ(info.height_mm, c.height_mm);
        }
    }
}

// The buffer is one block of 128 bytes although byte 0x7e announces more. The parser must go by
// the size it is given and still return the base block's mode.
TEST(Edid, TruncatedExtensionIsIgnored)
{
    Bytes e = base_block();
    memcpy(&e[0x36], kDtd1080p, 18);
    e[0x7e] = 2; /* two extensions announced, none there */
    e = finish(e);
    EdidInfo info = edid_parse(e.data(), e.size());
    EXPECT_TRUE(info.valid);
    EXPECT_EQ(info.modes.size(), 1u);
}

// Refresh is clock * 1000 / (ht * vt), rounded to nearest: 25175000 / (800 * 525) = 59.94 becomes
// 60. The interlaced row counts fields, so 30 frames become 60. The row of zeros must give 0
// rather than divide by zero.
TEST(Edid, RefreshRounding)
{
    const struct {
        int clock, ht, vt;
        uint32_t flags;
        int want;
    } rows[] = {
        {25175, 800, 525, 0, 60},        /* 59.94 */
        {74250, 2200, 1125, IL, 60},     /* 30 frames, 60 fields */
        {74250, 2750, 1125, 0, 24},
        {173000, 2576, 1120, 0, 60},     /* 59.96 */
        {0, 0, 0, 0, 0},
    };
    for (const auto &r : rows) {
        drm_mode_modeinfo m{};
        m.clock = (uint32_t)r.clock;
        m.htotal = (uint16_t)r.ht;
        m.vtotal = (uint16_t)r.vt;
        m.flags = r.flags;
        EXPECT_EQ(mode_vrefresh(m), r.want) << r.clock;
    }
}

} // namespace
