// The tiled layouts' address arithmetic, against offsets worked out by hand
// from the layouts: X tiles of 512 bytes by 8 rows (128 by 16 on gen 2),
// Y tiles of 128 bytes by 32 rows in 16-byte columns, and the bit-6
// swizzle of each mode; and the run-wise detiling loop of the GTT views
// against the same arithmetic.
#include "i915/tiling.h"

#include <gtest/gtest.h>

#include <vector>

using namespace drm_model::i915;

namespace {

struct Case {
    int gen;
    uint32_t tiling;
    int swizzle;
    uint64_t pitch, x, y;
    uint64_t expected;
};

const Case kCases[] = {
    // X, gen 9, four tiles a row (pitch 2048), no swizzle.
    {9, kTilingX, 0, 2048, 0, 0, 0},
    {9, kTilingX, 0, 2048, 4, 0, 4},
    {9, kTilingX, 0, 2048, 511, 0, 511},
    {9, kTilingX, 0, 2048, 512, 0, 4096},      // the next tile
    {9, kTilingX, 0, 2048, 0, 1, 512},         // the next row within the tile
    {9, kTilingX, 0, 2048, 0, 7, 3584},
    {9, kTilingX, 0, 2048, 0, 8, 16384},       // the next row of tiles
    {9, kTilingX, 0, 2048, 1000, 9, 21480},    // tile 5, row 1, byte 488
    // Swizzle 9: bit 6 ^= bit 9.
    {9, kTilingX, 1, 2048, 0, 1, 576},
    {9, kTilingX, 1, 2048, 0, 2, 1024},
    // Swizzle 9_10: bit 6 ^= bit 9 ^ bit 10.
    {9, kTilingX, 2, 2048, 0, 1, 576},
    {9, kTilingX, 2, 2048, 0, 2, 1088},
    {9, kTilingX, 2, 2048, 0, 3, 1536},
    {9, kTilingX, 2, 2048, 64, 1, 512},        // the other half of the 128 bytes
    // Swizzle 9_11 and 9_10_11.
    {9, kTilingX, 3, 2048, 0, 4, 2112},
    {9, kTilingX, 3, 2048, 0, 5, 2560},
    {9, kTilingX, 4, 2048, 0, 7, 3648},
    {9, kTilingX, 4, 2048, 0, 6, 3072},
    // The bit-17 modes act as their lower halves.
    {9, kTilingX, 6, 2048, 0, 1, 576},
    {9, kTilingX, 7, 2048, 0, 3, 1536},
    // Y, gen 9, four tiles a row (pitch 512).
    {9, kTilingY, 0, 512, 0, 0, 0},
    {9, kTilingY, 0, 512, 16, 0, 512},         // the next 16-byte column
    {9, kTilingY, 0, 512, 0, 1, 16},
    {9, kTilingY, 0, 512, 0, 31, 496},
    {9, kTilingY, 0, 512, 128, 0, 4096},
    {9, kTilingY, 0, 512, 0, 32, 16384},
    {9, kTilingY, 0, 512, 20, 3, 564},
    // Gen 2: X tiles 128 bytes by 16 rows, Y columns 16 rows high.
    {2, kTilingX, 0, 256, 0, 1, 128},
    {2, kTilingX, 0, 256, 128, 0, 2048},
    {2, kTilingX, 0, 256, 0, 16, 4096},
    {2, kTilingY, 0, 256, 16, 0, 256},
    {2, kTilingY, 0, 256, 0, 1, 16},
    // Untiled: rows of the pitch.
    {9, kTilingNone, 2, 2048, 100, 3, 6244},
};

TEST(Tiling, AddressesWorkedOutByHand)
{
    for (const Case &c : kCases)
        EXPECT_EQ(tiled_address(c.gen, c.tiling, c.swizzle, c.pitch, c.x, c.y), c.expected)
            << "gen " << c.gen << " tiling " << c.tiling << " swizzle " << c.swizzle << " pitch " << c.pitch
            << " at (" << c.x << ", " << c.y << ")";
}

// Every run the detiling loop visits holds bytes that stay together and
// lie where the arithmetic puts them; the runs together cover each byte
// of the object once.
TEST(Tiling, RunsFollowTheArithmetic)
{
    const struct {
        int gen;
        uint32_t tiling;
        int swizzle;
        uint64_t stride, size;
    } layouts[] = {
        {9, kTilingX, 0, 2048, 1 << 20}, {7, kTilingX, 2, 4096, 1 << 20}, {3, kTilingX, 3, 8192, 256 << 10},
        {9, kTilingY, 1, 1024, 128 << 10}, {2, kTilingX, 0, 1024, 64 << 10}, {2, kTilingY, 0, 512, 64 << 10},
    };
    for (const auto &l : layouts) {
        std::vector<int> seen(l.size);
        uint64_t next = 0;
        bool ordered = true;
        for_each_tile_run(l.gen, l.tiling, l.swizzle, l.stride, l.size, [&](uint64_t lin, uint64_t a, uint64_t n) {
            ordered = ordered && lin == next;
            next = lin + n;
            for (uint64_t i = 0; i < n; i++) {
                uint64_t want = tiled_address(l.gen, l.tiling, l.swizzle, l.stride, (lin + i) % l.stride,
                                              (lin + i) / l.stride);
                ASSERT_EQ(a + i, want) << "stride " << l.stride << " linear " << lin + i;
                seen[a + i]++;
            }
        });
        EXPECT_TRUE(ordered);
        for (uint64_t i = 0; i < l.size; i++)
            ASSERT_EQ(seen[i], 1) << "stride " << l.stride << " byte " << i;
    }
}

} // namespace
