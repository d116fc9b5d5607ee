/*
 * The command streamer of the i915 model: executes one batch from GPU
 * memory, command by command, reading each dword as memory holds it at
 * that moment (a CPU write that ends a spinning batch is seen on its next
 * pass). Every command's length field is honoured.
 *
 * Executed: MI_NOOP (with the identification write of bit 22),
 * MI_USER_INTERRUPT, MI_ARB_CHECK, MI_REPORT_HEAD, MI_ARB_ON_OFF (no-ops),
 * MI_BATCH_BUFFER_END, MI_BATCH_BUFFER_START (chained, self-looping and,
 * from gen 8, second level), MI_STORE_DWORD_IMM (dword and qword, global
 * GTT with bit 22), MI_LOAD_REGISTER_IMM, MI_STORE_REGISTER_MEM,
 * MI_FLUSH_DW (with its post-sync write), PIPE_CONTROL (post-sync
 * immediate, depth-count and timestamp writes), XY_SETUP_CLIP_BLT,
 * XY_COLOR_BLT (ROP 0xF0) and XY_SRC_COPY_BLT (ROP 0xCC), 8, 16 and 32
 * bits per pixel, linear or (from gen 4, with the tiling bits) X or Y
 * tiled as BCS_SWCTRL picks, swizzled as the device's memory is. Anything else is a hang: an unknown opcode, an
 * invalid command type (0xFFFFFFFF poison), 2D commands outside the copy
 * engine from gen 6, PIPE_CONTROL outside the render engine, a command too
 * short for its operands, a batch that runs into unbound memory.
 */
#pragma once

#include "i915/gpuvm.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace drm_model::i915 {

/* Engine classes, numbered as the kernel's uABI numbers them (busy flags). */
enum class EngineClass { render = 0, copy = 1, video = 2, video_enhance = 3 };

/* An engine's registers: what MI_LOAD_REGISTER_IMM wrote, read back by
 * MI_STORE_REGISTER_MEM; the timestamp counter runs by itself. Kept
 * across batches, cleared by a reset. Used by one engine thread. */
struct RegisterFile {
    uint32_t mmio_base = 0;
    std::unordered_map<uint32_t, uint32_t> values;
};
inline constexpr uint32_t kRegTimestamp = 0x358; /* from mmio_base; low, high at +4 */
inline constexpr uint32_t kRegNopid = 0x94;
inline constexpr uint32_t kRegBcsSwctrl = 0x22200; /* the copy engine's tiling of blits: bit 0 source Y, bit 1 destination Y */

/* The command streamer's cache of batch page translations, kept across
 * batches: what a stale_tlb fault reads from. */
struct TlbCache {
    const AddressSpace *vm = nullptr;
    std::unordered_map<uint64_t, const uint8_t *> pages; /* GPU page -> host page */
};

struct ExecEnv {
    int gen = 9;
    EngineClass engine = EngineClass::render;
    AddressSpace *vm = nullptr;   /* the context's space (the global GTT without PPGTT) */
    AddressSpace *ggtt = nullptr; /* the global GTT */
    RegisterFile *regs = nullptr;
    /* Set (by the hang timer or a reset) to stop the batch. */
    const std::atomic<bool> *stop = nullptr;
    /* A model fault: MI_STORE_DWORD_IMM writes one dword past its address. */
    bool misplace_stores = false;
    /* A model fault: XY_SRC_COPY_BLT leaves the last row of its rectangle. */
    bool blit_drops_last_row = false;
    /* The device's bit-6 swizzle of X and Y tiles (tiled blits). */
    int swizzle_x = 0, swizzle_y = 0;
    /* A model fault: 2D commands write a tiled destination as if it were
     * linear (its pitch still counted in dwords). */
    bool blit_ignores_dst_tiling = false;
    /* A model fault: the prefetch past a batch's last command faults (a
     * hang) where it leaves the batch's object. */
    bool prefetch_faults = false;
    /* A model fault: each batch dword is read from memory once; a loop
     * never sees a later CPU write (a spinner is never ended). */
    /* A model fault: the batch runs from a copy of its first bytes taken
     * at submission; a loop never sees a later CPU write (a spinner is
     * never ended). */
    bool stale_batch_reads = false;
    const std::vector<uint32_t> *snapshot = nullptr;
    uint64_t snapshot_addr = 0;
    /* A model fault: batch fetches go through tlb, which is never
     * invalidated when another object is bound at the same address. */
    bool stale_tlb = false;
    TlbCache *tlb = nullptr;
    /* A model fault: PIPE_CONTROL's post-sync write takes the low three
     * address bits as address, not as flags. */
    bool pipe_control_unmasked = false;
};

struct ExecResult {
    bool hung = false;
    bool stopped = false;    /* ended by *stop */
    std::string reason;      /* why it hung */
    uint64_t address = 0;    /* GPU address of the command that hung */
    uint64_t commands = 0;   /* commands executed */
    uint64_t blit_bytes = 0; /* bytes written by 2D commands */
};

/* Runs the batch at GPU address addr in env.vm (in the global GTT with
 * in_ggtt) until its MI_BATCH_BUFFER_END, a hang or a stop. */
ExecResult execute_batch(const ExecEnv &env, uint64_t addr, bool in_ggtt = false);

/* The engine's timestamp register (monotonic clock in 80 ns ticks). */
uint64_t engine_timestamp();

} // namespace drm_model::i915
