/*
 * Tiled layouts of i915 memory: where byte (x, y) of a surface with a
 * given pitch lies in memory under X or Y tiling, with the bit-6 swizzle
 * the memory controller applies. The GTT views (detiling through a fence)
 * and the copy engine's tiled blits use the same arithmetic.
 *
 * X tiles: 512 bytes by 8 rows (128 by 16 on gen 2), row by row.
 * Y tiles: 128 bytes by 32 rows (16 rows on gen 2), in columns of 16
 * bytes, each column 32 rows high.
 * Swizzle: bit 6 of the address is XORed with bit 9 (mode 1), bits 9 and
 * 10 (2), 9 and 11 (3), 9, 10 and 11 (4); the bit-17 modes (6, 7) act as
 * 1 and 2 here (the model's pages have no physical address).
 */
#pragma once

#include <cstdint>

namespace drm_model::i915 {

inline constexpr uint32_t kTilingNone = 0, kTilingX = 1, kTilingY = 2;

inline uint64_t tile_width(int gen, uint32_t tiling) { return (gen == 2 || tiling == kTilingY) ? 128 : 512; }
inline uint64_t tile_height(int gen, uint32_t tiling) { return gen == 2 ? 16 : tiling == kTilingY ? 32 : 8; }

/* Bytes that stay together under the tiling and swizzle: 16 for Y
 * columns, 64 for the swizzled halves of X rows. */
inline uint64_t tile_run(uint32_t tiling) { return tiling == kTilingY ? 16 : tiling == kTilingX ? 64 : ~0ull; }

inline uint64_t swizzle_bit6(uint64_t a, int mode)
{
    uint64_t bit = 0;
    switch (mode) {
    case 1: case 6: bit = a >> 9; break;
    case 2: case 7: bit = (a >> 9) ^ (a >> 10); break;
    case 3: bit = (a >> 9) ^ (a >> 11); break;
    case 4: bit = (a >> 9) ^ (a >> 10) ^ (a >> 11); break;
    default: break;
    }
    return a ^ ((bit & 1) << 6);
}

/* Offset from the surface's start of byte x of row y. */
inline uint64_t tiled_address(int gen, uint32_t tiling, int swizzle, uint64_t pitch, uint64_t x, uint64_t y)
{
    if (tiling == kTilingNone)
        return y * pitch + x;
    const uint64_t tw = tile_width(gen, tiling), th = tile_height(gen, tiling);
    const uint64_t tile = (y / th) * (pitch / tw) + x / tw;
    uint64_t within;
    if (tiling == kTilingX)
        within = (y % th) * tw + x % tw;
    else
        within = (x % tw / 16) * (th * 16) + (y % th) * 16 + x % 16;
    return swizzle_bit6(tile * tw * th + within, swizzle);
}

/* Calls f(linear offset, tiled offset, bytes) for every run of a surface
 * of size bytes with the given stride, in linear order; runs whose tiled
 * place lies beyond size are left out. The same arithmetic as
 * tiled_address, a row at a time with shifts (tile widths and heights are
 * powers of two). */
template <class F>
void for_each_tile_run(int gen, uint32_t tiling, int swizzle, uint64_t stride, uint64_t size, F f)
{
    const uint64_t tw = tile_width(gen, tiling), th = tile_height(gen, tiling), run = tile_run(tiling);
    const unsigned tws = tw == 128 ? 7 : 9, ths = th == 8 ? 3 : th == 16 ? 4 : 5;
    const uint64_t tile_bytes = tw * th, tiles_per_row = stride >> tws;
    for (uint64_t y = 0, lin = 0; lin < size; y++) {
        const uint64_t row_base = (y >> ths) * tiles_per_row * tile_bytes, yin = y & (th - 1);
        for (uint64_t x = 0; x < stride && lin + run <= size; x += run, lin += run) {
            const uint64_t xin = x & (tw - 1);
            uint64_t a = row_base + (x >> tws) * tile_bytes;
            if (tiling == kTilingX)
                a += (yin << tws) + xin;
            else
                a += ((xin >> 4) << (ths + 4)) + (yin << 4) + (xin & 15);
            if (a < size)
                f(lin, swizzle_bit6(a, swizzle), run);
        }
        if (lin + run > size)
            break;
    }
}

/* Copies one run of a tiled layout (16 or 64 bytes) with a copy of fixed
 * length. */
inline void copy_run(uint8_t *dst, const uint8_t *src, uint64_t n)
{
    if (n == 16)
        __builtin_memcpy(dst, src, 16);
    else
        __builtin_memcpy(dst, src, 64);
}

} // namespace drm_model::i915
