/*
 * Throughput of the model's copy engine on a large linear blit against
 * memcpy of the same bytes in the same run (not a test):
 *   drm-model-blit [MiB]   (default 64; rows of 16 KiB)
 * The blit runs through the engine (queue, thread, parser, translation);
 * both copy between the same two objects of the model's memory pools.
 * Also prints what a store-dword batch costs from submission to
 * completion on the engine (the core's share of an execbuffer and wait).
 */
#include "i915/engines.h"
#include "model.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace drm_model;
using namespace drm_model::i915;

static double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int main(int argc, char **argv)
{
    uint64_t mib = argc > 1 ? strtoull(argv[1], nullptr, 0) : 64;
    const uint32_t pitch = 16384, width = pitch / 4;
    uint64_t rows = mib * 1024 * 1024 / pitch;
    if (rows == 0 || rows > 32767) {
        fprintf(stderr, "drm-model-blit: 1 to 511 MiB\n");
        return 64;
    }
    uint64_t bytes = rows * pitch;
    Memory mem;
    PoolMap maps(mem);
    uint8_t *obj[3];
    for (int i = 0; i < 3; i++) {
        uint32_t pool;
        uint64_t off;
        if (!mem.alloc(i == 2 ? 4096 : bytes, pool, off) || !(obj[i] = maps.at(pool, off))) {
            fprintf(stderr, "drm-model-blit: no memory\n");
            return 1;
        }
    }
    memset(obj[0], 0, bytes);
    for (uint64_t i = 0; i < bytes; i += 4096)
        memset(obj[1] + i, (int)(i >> 12), 4096);

    AddressSpace ppgtt(1ull << 48), ggtt(1ull << 30);
    std::vector<Placement> p(3);
    for (int i = 0; i < 3; i++) {
        p[i].object = i + 1;
        p[i].host = obj[i];
        p[i].size = i == 2 ? 4096 : bytes;
    }
    std::vector<Binding *> bound;
    if (ppgtt.reserve(p, bound)) {
        fprintf(stderr, "drm-model-blit: no room\n");
        return 1;
    }
    uint64_t dst, src, batch;
    ppgtt.lookup(1, dst);
    ppgtt.lookup(2, src);
    ppgtt.lookup(3, batch);
    uint32_t cmd[] = {0x54f00008, 0x03cc0000 | pitch, 0, (uint32_t)(rows << 16 | width), (uint32_t)dst,
                      (uint32_t)(dst >> 32), 0, pitch, (uint32_t)src, (uint32_t)(src >> 32), 0x05000000, 0};
    memcpy(obj[2], cmd, sizeof(cmd));

    Timer timer;
    GpuConfig cfg;
    cfg.gen = 9;
    cfg.engines = engine_set(9, 1);
    Gpu gpu(cfg, ggtt, timer);
    int bcs = engine_for_selector(cfg.engines, 3);

    double best_blit = 1e9, best_memcpy = 1e9;
    for (int rep = 0; rep < 5; rep++) {
        auto t0 = std::chrono::steady_clock::now();
        Submission s;
        s.engine = bcs;
        s.vm = &ppgtt;
        s.batch = batch;
        s.objects = {{1, true, false}, {2, false, false}, {3, false, false}};
        RequestRef r = gpu.submit(std::move(s));
        gpu.wait(r, std::chrono::steady_clock::now() + std::chrono::seconds(60));
        double t = seconds_since(t0);
        if (r->hung) {
            fprintf(stderr, "drm-model-blit: the blit hung: %s\n", r->result.reason.c_str());
            return 1;
        }
        best_blit = std::min(best_blit, t);
        memset(obj[0], 0, 4096); /* the next check sees the blit's bytes */
        t0 = std::chrono::steady_clock::now();
        memcpy(obj[0], obj[1], bytes);
        best_memcpy = std::min(best_memcpy, seconds_since(t0));
    }
    /* A store-dword batch, submitted and waited for, again and again. */
    uint32_t store[] = {0x10000002, (uint32_t)dst, (uint32_t)(dst >> 32), 0, 0x05000000};
    const int n = 20000;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; i++) {
        store[3] = (uint32_t)i;
        memcpy(obj[2] + 64, store, sizeof(store));
        Submission s;
        s.engine = bcs;
        s.vm = &ppgtt;
        s.batch = batch + 64;
        s.objects = {{1, true, false}, {3, false, false}};
        RequestRef r = gpu.submit(std::move(s));
        gpu.wait(r, std::chrono::steady_clock::now() + std::chrono::seconds(60));
    }
    double store_us = seconds_since(t0) / n * 1e6;
    uint32_t last;
    memcpy(&last, obj[0], 4);
    if (last != (uint32_t)(n - 1)) {
        fprintf(stderr, "drm-model-blit: the last store left 0x%x\n", last);
        return 1;
    }
    memcpy(obj[0], obj[1], 4);

    if (memcmp(obj[0], obj[1], bytes)) {
        fprintf(stderr, "drm-model-blit: the copy differs\n");
        return 1;
    }
    double gb = (double)bytes / 1e9;
    printf("bytes          %llu (%llu rows of %u)\n", (unsigned long long)bytes, (unsigned long long)rows, pitch);
    printf("model blit     %.2f GB/s (%.3f ms)\n", gb / best_blit, best_blit * 1e3);
    printf("memcpy         %.2f GB/s (%.3f ms)\n", gb / best_memcpy, best_memcpy * 1e3);
    printf("ratio          %.2f\n", best_memcpy / best_blit);
    printf("store dword    %.1f us submitted and waited for\n", store_us);
    return 0;
}
