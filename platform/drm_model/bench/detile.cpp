/*
 * Detiling of a GTT view against memcpy of the same bytes, in one run (not
 * a test):
 *   drm-model-detile [MiB]   (default 64)
 * The model's loop that makes a tiled object's linear image from its
 * pages (and puts GTT writes back), for X tiles swizzled 9_10 and for Y
 * tiles, stride 4096, best of five; memcpy of the same bytes between the
 * same buffers beside it.
 */
#include "i915/tiling.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <algorithm>
#include <vector>

using namespace drm_model::i915;

static double best_of_five(const std::function<void()> &f)
{
    double best = 1e30;
    for (int i = 0; i < 5; i++) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

int main(int argc, char **argv)
{
    uint64_t mib = argc > 1 ? strtoull(argv[1], nullptr, 0) : 64;
    if (mib == 0 || mib > 4096) {
        fprintf(stderr, "drm-model-detile: 1 to 4096 MiB\n");
        return 64;
    }
    const uint64_t bytes = mib << 20, stride = 4096;
    std::vector<uint8_t> pages(bytes), image(bytes);
    for (uint64_t i = 0; i < bytes; i += 4096)
        memset(&pages[i], (int)(i >> 12), 4096);
    uint8_t *p = pages.data(), *img = image.data();

    double copy = best_of_five([&] { memcpy(img, p, bytes); });
    printf("memcpy          %6.2f GB/s\n", bytes / copy / 1e9);
    const struct {
        const char *name;
        uint32_t tiling;
        int swizzle;
    } kinds[] = {{"detile X 9_10", kTilingX, 2}, {"detile Y", kTilingY, 0}, {"retile X 9_10", kTilingX, 2}};
    for (const auto &k : kinds) {
        const bool back = k.name[0] == 'r';
        double t = best_of_five([&] {
            for_each_tile_run(9, k.tiling, k.swizzle, stride, bytes, [&](uint64_t lin, uint64_t a, uint64_t n) {
                if (back)
                    copy_run(p + a, img + lin, n);
                else
                    copy_run(img + lin, p + a, n);
            });
        });
        printf("%-15s %6.2f GB/s, %.2f times memcpy's time\n", k.name, bytes / t / 1e9, t / copy);
    }
    return 0;
}
