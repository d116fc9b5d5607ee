/*
 * Interprets a batch of GPU commands on the CPU. execute_batch makes one Streamer for the start
 * address, and its run loop fetches each command into d, takes the length from the header, hands
 * the command to mi, blt or pipe_control and then moves pc on. These handlers take operands from d
 * and reach GPU memory through an AddressSpace from env, while registers live in the caller's
 * env.regs, so one command sees what an earlier one loaded. A handler that returns false ends the
 * batch, after hang has put the reason in res. The fault switches in env make single steps go
 * wrong on purpose.
 */
#include "i915/parser.h"
#include "i915/tiling.h"

#include <algorithm>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace drm_model::i915 {

// One tick is 80 ns of the steady clock, so 1 ms is 12500 ticks. Register reads and post-sync
// writes share this clock, which makes their values comparable across engines.
uint64_t engine_timestamp()
{
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
    return (uint64_t)ns.count() / 80;
}

namespace {

/* Command types (bits 31:29). */
constexpr uint32_t kTypeMi = 0, kType2d = 2, kType3d = 3;

/* MI opcodes (bits 28:23). */
enum : uint32_t {
    MI_NOOP = 0x00,
    MI_USER_INTERRUPT = 0x02,
    MI_ARB_CHECK = 0x05,
    MI_REPORT_HEAD = 0x07,
    MI_ARB_ON_OFF = 0x08,
    MI_BATCH_BUFFER_END = 0x0a,
    MI_STORE_DWORD_IMM = 0x20,
    MI_LOAD_REGISTER_IMM = 0x22,
    MI_STORE_REGISTER_MEM = 0x24,
    MI_FLUSH_DW = 0x26,
    MI_BATCH_BUFFER_START = 0x31,
};

/* 2D opcodes (bits 28:22). */
enum : uint32_t {
    XY_SETUP_CLIP_BLT = 0x03,
    XY_COLOR_BLT = 0x50,
    XY_SRC_COPY_BLT = 0x53,
};

constexpr uint32_t kMiUseGgtt = 1u << 22;   /* store commands: global GTT */
// The same bit as kMiUseGgtt: what bit 22 means depends on the opcode.
constexpr uint32_t kBbsSecondLevel = 1u << 22;
constexpr uint32_t kBbsPpgtt = 1u << 8;     /* gen 8+: the address is in the PPGTT */
constexpr uint32_t kPcGlobalGtt = 1u << 24; /* PIPE_CONTROL dword 1, gen 7+ */
constexpr uint32_t kPcGlobalGttGen6 = 1u << 2; /* in the address dword */
constexpr uint32_t kFlushDwUseGtt = 1u << 2;  /* MI_FLUSH_DW address dword */
// The longest length field, 0xff, gives 257 dwords, so d holds whatever length run() decodes.
constexpr int kMaxDwords = 258;
constexpr int kMaxCallDepth = 4;
/* A loop that ran this many jumps without a pause sleeps between passes. */
constexpr uint64_t kSpinJumps = 64;

const char *class_name(EngineClass c)
{
    switch (c) {
    case EngineClass::render: return "render";
    case EngineClass::copy: return "copy";
    case EngineClass::video: return "video";
    case EngineClass::video_enhance: return "video-enhance";
    }
    return "?";
}

// Kept from XY_SETUP_CLIP_BLT until the Streamer ends, and applied to blits that ask for it with
// BR13 bit 30. x2 and y2 are exclusive, like a blit's own corner.
struct Clip {
    bool set = false;
    int32_t x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};

// The state of one batch execution, second-level batches included. env is held by reference and
// must outlive it.
struct Streamer {
    const ExecEnv &env;
    ExecResult res;
    AddressSpace *space; /* where the current batch is */
    uint64_t pc;
    /* The binding the last fetch came from. */
    Translation win;
    // win serves the addresses from win_addr up to win_addr + win.avail, in the current space
    // alone; a change of space must clear win_valid.
    uint64_t win_addr = 0;
    bool win_valid = false;
    // The current command. Dwords from its length onwards are left over from earlier commands,
    // hence the length checks in the handlers.
    uint32_t d[kMaxDwords];
    Clip clip;
    /* The colour fill just done: the same fill as the very next command
     * of the batch writes what is already there, and is counted only. */
    struct {
        AddressSpace *space = nullptr;
        uint64_t next_pc = 0;
        int len = 0;
        uint32_t cmd[kMaxDwords];
        uint64_t bytes = 0;
    } last_fill;

    Streamer(const ExecEnv &e, AddressSpace *s, uint64_t a) : env(e), space(s), pc(a) {}

    // Returns false so that a handler can end with "return hang(...)". pc moves on after a command
    // is done, so res.address is the start of the failing one.
    bool hang(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        char buf[256];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(buf, sizeof(buf), fmt, ap);
        va_end(ap);
        res.hung = true;
        res.reason = buf;
        res.address = pc;
        return false;
    }

    /* One dword of the batch, as memory holds it now; false on unbound
     * memory. */
    bool fetch(uint64_t addr, uint32_t &v)
    {
        // Dwords inside the snapshot come from it, so later changes to that memory go unseen;
        // other addresses fall through to live memory. A snapshot of 16 dwords at 0x1000 answers
        // 0x1000 to 0x103c.
        if (env.stale_batch_reads && env.snapshot && addr >= env.snapshot_addr &&
            addr - env.snapshot_addr < 4 * (uint64_t)env.snapshot->size() && !((addr - env.snapshot_addr) & 3)) {
            v = (*env.snapshot)[(addr - env.snapshot_addr) / 4];
            return true;
        }
        if (env.stale_tlb && env.tlb)
            return fetch_tlb(addr, v);
        return fetch_memory(addr, v);
    }

    /* Through the translation cache that nothing invalidates. */
    bool fetch_tlb(uint64_t addr, uint32_t &v)
    {
        TlbCache &tlb = *env.tlb;
        // The cached pages belong to one address space; the same address means other memory in
        // another, so a switch drops them all.
        if (tlb.vm != space) {
            tlb.vm = space;
            tlb.pages.clear();
        }
        const uint64_t page = addr & ~(uint64_t)(kGpuPage - 1);
        auto it = tlb.pages.find(page);
        if (it == tlb.pages.end()) {
            Translation t = space->translate(page);
            // An unbound or partly covered page is not cached, so a later fetch translates it
            // again and sees a new binding.
            if (!t.host || t.avail < kGpuPage)
                return fetch_memory(addr, v);
            it = tlb.pages.emplace(page, t.host).first;
        }
        // The batch can be changed by other threads while it runs, and a looping batch may wait
        // for just that. The atomic load takes the dword whole; relaxed gives no order between
        // dwords.
        v = __atomic_load_n((const uint32_t *)(it->second + (addr - page)), __ATOMIC_RELAXED);
        return true;
    }

    bool fetch_memory(uint64_t addr, uint32_t &v)
    {
        // The whole dword must fit in the window: one at 0x1000 with 0x1000 bytes available serves
        // fetches up to 0x1ffc before a new translation is needed.
        if (!win_valid || addr < win_addr || addr + 4 > win_addr + win.avail) {
            win = space->translate(addr);
            win_addr = addr;
            win_valid = true;
            // With 1 to 3 bytes left the dword straddles two bindings, so it is put together by
            // the address space. The window stays invalid, as it could not serve another fetch.
            if (!win.host || win.avail < 4) {
                win_valid = false;
                if (!win.host)
                    return false;
                uint8_t b[4];
                space->read(addr, b, 4);
                memcpy(&v, b, 4);
                return true;
            }
        }
        const uint32_t *p = (const uint32_t *)(win.host + (addr - win_addr));
        v = __atomic_load_n(p, __ATOMIC_RELAXED);
        return true;
    }

    AddressSpace *store_space(bool ggtt) const { return ggtt ? env.ggtt : env.vm; }

    void store(AddressSpace *vm, uint64_t addr, const uint32_t *vals, int n)
    {
        vm->write(addr, vals, 4 * (uint64_t)n);
    }

    // The timestamp is computed at each read, low and high half apart, so a value loaded into
    // those registers is never seen. Other registers read 0 until something loads them.
    uint32_t reg_read(uint32_t reg) const
    {
        uint32_t base = env.regs->mmio_base;
        if (reg == base + kRegTimestamp)
            return (uint32_t)engine_timestamp();
        if (reg == base + kRegTimestamp + 4)
            return (uint32_t)(engine_timestamp() >> 32);
        auto it = env.regs->values.find(reg);
        return it == env.regs->values.end() ? 0 : it->second;
    }

    /* Address of a command operand: one dword before gen 8, two from 8. */
    uint64_t address_at(int i) const
    {
        // The low dword comes first: 0x1000 followed by 1 is 0x100001000 on gen 8.
        uint64_t a = d[i];
        if (env.gen >= 8)
            a |= (uint64_t)d[i + 1] << 32;
        return a;
    }
    int address_dwords() const { return env.gen >= 8 ? 2 : 1; }

    /* The command streamer reads ahead of the command it runs; past the
     * end of a batch that is harmless (unbound pages read the scratch
     * page), unless the prefetch fault makes it a hang where the read-ahead
     * leaves the batch's object. */
    bool prefetch_check()
    {
        if (!env.prefetch_faults)
            return true;
        // Called with pc on the end command of the outermost batch. An end in the last dword of an
        // object hangs, even if another object is bound right behind it; one more dword of the
        // same object is enough to pass.
        Translation here = space->translate(pc), next = space->translate(pc + 4);
        if (here.host && (!next.host || next.object != here.object))
            return hang("prefetch past the batch end at 0x%llx faulted", (unsigned long long)(pc + 4));
        return true;
    }

    bool run();
    bool mi(uint32_t op, int len, bool &end);
    bool blt(uint32_t op, int len);
    bool pipe_control(int len);
    bool blit(int len, bool copy);
};

// Runs one MI command of len dwords. A batch end is just reported through end, since run() holds
// the return addresses.
bool Streamer::mi(uint32_t op, int len, bool &end)
{
    switch (op) {
    case MI_NOOP:
        // With bit 22 set, the low 22 bits are kept in a register.
        if (d[0] & (1u << 22))
            env.regs->values[env.regs->mmio_base + kRegNopid] = d[0] & 0x3fffff;
        return true;
    case MI_USER_INTERRUPT:
    case MI_ARB_CHECK:
    case MI_REPORT_HEAD:
    case MI_ARB_ON_OFF:
        // These are accepted and change neither memory nor registers.
        return true;
    case MI_BATCH_BUFFER_END:
        end = true;
        return true;
    case MI_STORE_DWORD_IMM: {
        /* gen 8+: address low, high; gen 4-7: a reserved dword, address;
         * before: address. Then one or two value dwords. */
        int at = env.gen >= 4 && env.gen < 8 ? 2 : 1;
        // What remains after header and address is data. On gen 8, 4 dwords give 4 - 1 - 2 = 1
        // value and 5 give 2; on gen 6, 4 dwords give 4 - 2 - 1 = 1.
        int values = len - at - (env.gen >= 8 ? 2 : 1);
        if (values < 1 || values > 2)
            return hang("MI_STORE_DWORD_IMM of %d dwords", len);
        uint64_t addr = (env.gen >= 8 ? address_at(at) : d[at]) & ~3ull;
        // The fault writes one dword past the address the command names.
        if (env.misplace_stores)
            addr += 4;
        store(store_space(d[0] & kMiUseGgtt), addr, &d[len - values], values);
        return true;
    }
    case MI_LOAD_REGISTER_IMM:
        // Register and value pairs follow the header, so the length is odd: 3 dwords load one
        // register, 5 load two.
        if ((len - 1) % 2)
            return hang("MI_LOAD_REGISTER_IMM of %d dwords", len);
        // The mask makes the offset a dword-aligned key. MI_STORE_REGISTER_MEM applies the same
        // mask, so both find the same entry.
        for (int i = 1; i + 1 < len; i += 2)
            env.regs->values[d[i] & 0x7ffffc] = d[i + 1];
        return true;
    case MI_STORE_REGISTER_MEM: {
        if (len < 2 + address_dwords())
            return hang("MI_STORE_REGISTER_MEM of %d dwords", len);
        uint32_t v = reg_read(d[1] & 0x7ffffc);
        store(store_space(d[0] & kMiUseGgtt), address_at(2) & ~3ull, &v, 1);
        return true;
    }
    case MI_FLUSH_DW: {
        if (env.gen < 6)
            return hang("MI_FLUSH_DW before gen 6");
        // Post-sync operation: 0 writes nothing, 3 writes the timestamp, and the other two write
        // the command's data.
        uint32_t op_post = (d[0] >> 14) & 3;
        if (op_post == 0)
            return true;
        if (len < 1 + address_dwords() + 1)
            return hang("MI_FLUSH_DW of %d dwords with a post-sync write", len);
        bool ggtt = d[1] & kFlushDwUseGtt;
        // The GTT choice sits in bit 2 of the address dword; aligning to a qword clears it from
        // the address.
        uint64_t addr = address_at(1) & ~7ull;
        int at = 1 + address_dwords();
        // A missing second data dword is set to 0 here but not stored: on gen 8 a command of 4
        // dwords writes one dword, one of 5 writes two.
        uint32_t v[2] = {d[at], at + 1 < len ? d[at + 1] : 0};
        if (op_post == 3) {
            uint64_t ts = engine_timestamp();
            memcpy(v, &ts, 8);
            store(store_space(ggtt), addr, v, 2);
        } else {
            store(store_space(ggtt), addr, v, std::min(len - at, 2));
        }
        return true;
    }
    case MI_BATCH_BUFFER_START:
        return true; /* run() follows it */
    default:
        return hang("unknown MI command 0x%08x (opcode 0x%02x)", d[0], op);
    }
}

bool Streamer::pipe_control(int len)
{
    if (env.engine != EngineClass::render)
        return hang("PIPE_CONTROL on the %s engine", class_name(env.engine));
    uint32_t flags;
    int at; /* first address dword */
    bool ggtt;
    // From gen 6 the flags have their own dword and the address follows. Before that they are in
    // the header, the address is dword 1 and the write goes to the global GTT.
    if (env.gen >= 6) {
        if (len < 3)
            return hang("PIPE_CONTROL of %d dwords", len);
        flags = d[1];
        at = 2;
        ggtt = (flags & kPcGlobalGtt) || (env.gen == 6 && (d[2] & kPcGlobalGttGen6));
    } else {
        flags = d[0];
        at = 1;
        ggtt = true;
    }
    uint32_t op_post = (flags >> 14) & 3;
    if (op_post == 0)
        return true;
    int adw = env.gen >= 8 ? 2 : 1;
    // Data dwords left after the address: on gen 8, 6 dwords give 6 - 2 - 2 = 2. Just operation 1
    // takes data from the command; the others make their own value.
    int data = len - at - adw;
    if (data < 1 && op_post == 1)
        return hang("PIPE_CONTROL of %d dwords with a post-sync write", len);
    /* The low address bits are flags: the write is qword aligned. */
    uint64_t addr = (env.gen >= 8 ? address_at(at) : d[at]) & ~(env.pipe_control_unmasked ? 3ull : 7ull);
    AddressSpace *vm = store_space(ggtt);
    if (op_post == 1) {
        store(vm, addr, &d[at + adw], std::min(data, 2));
    } else {
        // Operation 3 writes the timestamp, operation 2 a zero qword.
        uint64_t v = op_post == 3 ? engine_timestamp() : 0;
        uint32_t w[2];
        memcpy(w, &v, 8);
        store(vm, addr, w, 2);
    }
    return true;
}

/* Rows of a rectangle between two GPU ranges (or a fill): straight
 * between the objects' pages when each range lies in one binding, else
 * through the address space a row at a time. */
struct Surface {
    AddressSpace *vm;
    uint64_t addr;  /* of pixel (0, 0) */
    // May be negative for a linear surface, whose rows then go down in memory; blit() refuses that
    // when a tiled surface takes part.
    int64_t pitch;  /* bytes */
    uint32_t tiling = kTilingNone;
    int swizzle = 0;
};

/* Rows of a rectangle where a surface is tiled: in runs that stay
 * together under both layouts, through the address space. */
void tiled_rect_rows(int gen, const Surface &dst, const Surface *src, int32_t dx, int32_t dy, int32_t sx, int32_t sy,
                     uint64_t w_bytes, int32_t rows, int cpp, uint32_t color, uint64_t &bytes)
{
    // A copy one row high has no rows left when blit_drops_last_row is set.
    if (rows <= 0 || w_bytes == 0)
        return;
    bytes += w_bytes * (uint64_t)rows;
    auto at = [gen](const Surface &s, uint64_t x, uint64_t y) {
        if (s.tiling == kTilingNone)
            return s.addr + y * s.pitch + x;
        return s.addr + tiled_address(gen, s.tiling, s.swizzle, (uint64_t)s.pitch, x, y);
    };
    std::vector<uint8_t> run(64);
    std::vector<uint8_t> fill(64);
    // cpp is 1, 2 or 4 and divides 64, so the pattern fills the buffer exactly.
    for (size_t i = 0; i < fill.size(); i += cpp)
        memcpy(&fill[i], &color, cpp);
    const uint64_t dx0 = (uint64_t)dx * cpp, sx0 = (uint64_t)sx * cpp;
    for (int32_t r = 0; r < rows; r++) {
        for (uint64_t i = 0; i < w_bytes;) {
            uint64_t n = std::min<uint64_t>(w_bytes - i, 64);
            uint64_t dg = tile_run(dst.tiling);
            // Stop where the destination's run ends, since the next byte may lie elsewhere. With
            // runs of 16 bytes and dx0 + i at 20, at most 12 bytes go in this step. The source
            // limits n in the same way below.
            n = std::min(n, dg - (dx0 + i) % dg);
            if (src) {
                uint64_t sg = tile_run(src->tiling);
                n = std::min(n, sg - (sx0 + i) % sg);
                src->vm->read(at(*src, sx0 + i, (uint64_t)(sy + r)), run.data(), n);
            } else {
                /* A run starts on a pixel: the colour repeats from it. */
                memcpy(run.data(), fill.data(), n);
            }
            dst.vm->write(at(dst, dx0 + i, (uint64_t)(dy + r)), run.data(), n);
            i += n;
        }
    }
}

void rect_rows(Surface dst, const Surface *src, int32_t dx, int32_t dy, int32_t sx, int32_t sy, uint64_t w_bytes,
               int32_t rows, int cpp, uint32_t color, uint64_t &bytes)
{
    if (rows <= 0 || w_bytes == 0)
        return;
    bytes += w_bytes * (uint64_t)rows;
    // Signed offsets let negative coordinates and pitches move the start back. Address 0x10000,
    // pitch 4096, dy 2, dx 3 and 4 bytes a pixel give 0x1200c.
    uint64_t d0 = dst.addr + (int64_t)dy * dst.pitch + (int64_t)dx * cpp;
    uint64_t s0 = src ? src->addr + (int64_t)sy * src->pitch + (int64_t)sx * cpp : 0;
    auto span = [&](uint64_t first, int64_t pitch) {
        /* Lowest and highest byte the rows touch. */
        uint64_t last = first + (int64_t)(rows - 1) * pitch;
        // With a negative pitch the last row is the lowest: 3 rows of 64 bytes from 0x3000 at
        // pitch -0x1000 span 0x1000 to 0x3040.
        uint64_t lo = std::min(first, last), hi = std::max(first, last) + w_bytes;
        return std::pair<uint64_t, uint64_t>(lo, hi);
    };
    auto [dlo, dhi] = span(d0, dst.pitch);
    Translation td = dst.vm->translate(dlo);
    // One translation must cover the whole span for direct access. It starts at the lowest byte,
    // so d0 - dlo moves the pointer to the first row, which is 0 for a positive pitch.
    uint8_t *dp = td.host && td.avail >= dhi - dlo ? td.host + (d0 - dlo) : nullptr;
    uint8_t *sp = nullptr;
    if (src) {
        auto [slo, shi] = span(s0, src->pitch);
        Translation ts = src->vm->translate(slo);
        sp = ts.host && ts.avail >= shi - slo ? ts.host + (s0 - slo) : nullptr;
    }
    if (dp && (sp || !src)) {
        if (src) {
            /* Overlapping rows of one object: copy away from the overlap. */
            bool backward = dp > sp && dp < sp + (int64_t)(rows - 1) * src->pitch + w_bytes;
            // Moving rows down by one from the top would overwrite row 1 before it is read, so
            // such a copy starts at the last row. Overlap within a row is left to memmove.
            for (int32_t r = 0; r < rows; r++) {
                int32_t y = backward ? rows - 1 - r : r;
                memmove(dp + (int64_t)y * dst.pitch, sp + (int64_t)y * src->pitch, w_bytes);
            }
        } else {
            std::vector<uint8_t> row(w_bytes);
            for (uint64_t i = 0; i < w_bytes; i += cpp)
                memcpy(&row[i], &color, cpp);
            for (int32_t y = 0; y < rows; y++)
                memcpy(dp + (int64_t)y * dst.pitch, row.data(), w_bytes);
        }
        return;
    }
    // Reached when a span is unbound or crosses bindings. A source row is read in full before its
    // destination is written, so overlap within a row does no harm here either.
    std::vector<uint8_t> row(w_bytes);
    if (!src)
        for (uint64_t i = 0; i < w_bytes; i += cpp)
            memcpy(&row[i], &color, cpp);
    // The overlap test uses GPU addresses here, which compare only within one address space.
    bool backward = src && src->vm == dst.vm && d0 > s0 && d0 < s0 + (int64_t)(rows - 1) * src->pitch + w_bytes;
    for (int32_t r = 0; r < rows; r++) {
        int32_t y = backward ? rows - 1 - r : r;
        if (src)
            src->vm->read(s0 + (int64_t)y * src->pitch, row.data(), w_bytes);
        dst.vm->write(d0 + (int64_t)y * dst.pitch, row.data(), w_bytes);
    }
}

// Checks and decodes the whole command before it touches memory, so a refused blit writes nothing.
// The order is length, tiling, raster operation, format, corners, clip, surfaces.
bool Streamer::blit(int len, bool copy)
{
    /* XY_COLOR_BLT: BR13, top-left, bottom-right, address, colour.
     * XY_SRC_COPY_BLT: BR13, top-left, bottom-right, address, source
     * top-left, source pitch, source address. */
    int adw = address_dwords();
    // A copy needs 8 dwords before gen 8 and 10 from it, a fill 6 and 7.
    int need = copy ? 4 + adw + 2 + adw : 4 + adw + 1;
    const char *name = copy ? "XY_SRC_COPY_BLT" : "XY_COLOR_BLT";
    if (len < need)
        return hang("%s of %d dwords", name, len);
    /* From gen 4 the command says which surfaces are tiled (destination
     * bit 11, source bit 15), BCS_SWCTRL whether as Y (bits 1 and 0); a
     * tiled surface's pitch is in dwords. */
    const bool dst_tiled = env.gen >= 4 && (d[0] & (1u << 11));
    const bool src_tiled = env.gen >= 4 && copy && (d[0] & (1u << 15));
    if (env.gen < 4 && (d[0] & ((1u << 11) | (copy ? 1u << 15 : 0))))
        return hang("%s with tiling bits before gen 4 (not modelled)", name);
    uint32_t swctrl = 0;
    if ((dst_tiled || src_tiled) && env.regs) {
        auto it = env.regs->values.find(kRegBcsSwctrl);
        // For example 0x00030002 gives 2, a Y-tiled destination, and 0x00010003 gives 1, because
        // bit 17 does not enable bit 1. A register never loaded leaves 0, which means X.
        if (it != env.regs->values.end()) /* a masked register: bits 17:16 say which are written */
            swctrl = (it->second >> 16) & 3 ? it->second & (it->second >> 16) & 3 : it->second & 3;
    }
    uint32_t br13 = d[1];
    uint32_t rop = (br13 >> 16) & 0xff;
    // 0xcc is a plain source copy and 0xf0 a plain pattern fill; neither depends on what the
    // destination held.
    if (rop != (copy ? 0xccu : 0xf0u))
        return hang("%s with raster operation 0x%02x (not modelled)", name, rop);
    static const int cpp_of_depth[4] = {1, 2, 2, 4};
    int cpp = cpp_of_depth[(br13 >> 24) & 3];
    // Bits 21:20 enable alpha and colour writes of 32-bit pixels. Both must be set, because the
    // row copies write whole pixels.
    if (cpp == 4 && (d[0] & (3u << 20)) != (3u << 20))
        return hang("%s writing only some channels (not modelled)", name);
    // Coordinates are signed 16-bit, so 0xffff is -1. The bottom-right corner is exclusive.
    int32_t x1 = (int16_t)(d[2] & 0xffff), y1 = (int16_t)(d[2] >> 16);
    int32_t x2 = (int16_t)(d[3] & 0xffff), y2 = (int16_t)(d[3] >> 16);
    int32_t sx = 0, sy = 0;
    if (copy) {
        sx = (int16_t)(d[4 + adw] & 0xffff);
        sy = (int16_t)(d[4 + adw] >> 16);
    }
    if (br13 & (1u << 30) && clip.set) {
        int32_t cx1 = std::max(x1, clip.x1), cy1 = std::max(y1, clip.y1);
        int32_t cx2 = std::min(x2, clip.x2), cy2 = std::min(y2, clip.y2);
        // The source moves by as much as the clip cuts off at the left and top: x1 = 10 clipped to
        // 16 moves sx from 0 to 6, so each pixel keeps its source.
        sx += cx1 - x1;
        sy += cy1 - y1;
        x1 = cx1, y1 = cy1, x2 = cx2, y2 = cy2;
    }
    // An empty rectangle, perhaps emptied by the clip, is a success that writes nothing. Past this
    // point width and height are positive.
    if (x2 <= x1 || y2 <= y1)
        return true;
    auto surface = [&](uint64_t addr, uint32_t pitch_field, bool tiled, bool y_tiled) {
        // A linear pitch is signed bytes. A tiled one is unsigned dwords, so a field of 128 means
        // 512 bytes.
        Surface s{env.vm, addr, (int16_t)(pitch_field & 0xffff)};
        if (tiled) {
            s.pitch = (int64_t)(pitch_field & 0xffff) * 4;
            s.tiling = y_tiled ? kTilingY : kTilingX;
            s.swizzle = y_tiled ? env.swizzle_y : env.swizzle_x;
        }
        return s;
    };
    Surface dst = surface(address_at(4), br13, dst_tiled, swctrl & 2);
    // Done after the surface is built: the pitch keeps its conversion from dwords, and just the
    // layout turns linear.
    if (dst_tiled && env.blit_ignores_dst_tiling)
        dst.tiling = kTilingNone;
    const uint64_t w_bytes = (uint64_t)(x2 - x1) * cpp;
    if (copy) {
        Surface src = surface(address_at(4 + adw + 2), d[4 + adw + 1], src_tiled, swctrl & 1);
        int32_t rows = y2 - y1 - (env.blit_drops_last_row ? 1 : 0);
        if (dst.tiling != kTilingNone || src.tiling != kTilingNone) {
            // The linear side of a mixed copy can have a negative pitch, which the tiled path does
            // not handle.
            if (dst.pitch < 0 || src.pitch < 0)
                return hang("%s of a tiled surface with a negative pitch", name);
            tiled_rect_rows(env.gen, dst, &src, x1, y1, sx, sy, w_bytes, rows, cpp, 0, res.blit_bytes);
        } else {
            rect_rows(dst, &src, x1, y1, sx, sy, w_bytes, rows, cpp, 0, res.blit_bytes);
        }
        return true;
    }
    /* A fill repeated back to back (nothing ran between, so nothing of
     * the batch wrote in between) leaves memory as the first one left it. */
    const uint64_t next_pc = pc + 4 * (uint64_t)len;
    // A fill of 6 dwords at 0x1000 leaves next_pc at 0x1018; the same 6 dwords there match.
    // next_pc then moves on, so a third in a row matches too. Without this, long runs of equal
    // fills would rewrite the same memory each time.
    if (last_fill.space == space && last_fill.next_pc == pc && last_fill.len == len &&
        memcmp(last_fill.cmd, d, 4 * (size_t)len) == 0) {
        res.blit_bytes += last_fill.bytes;
        last_fill.next_pc = next_pc;
        return true;
    }
    const uint64_t before = res.blit_bytes;
    if (dst.tiling != kTilingNone) {
        if (dst.pitch < 0)
            return hang("%s of a tiled surface with a negative pitch", name);
        tiled_rect_rows(env.gen, dst, nullptr, x1, y1, 0, 0, w_bytes, y2 - y1, cpp, d[4 + adw], res.blit_bytes);
    } else {
        rect_rows(dst, nullptr, x1, y1, 0, 0, w_bytes, y2 - y1, cpp, d[4 + adw], res.blit_bytes);
    }
    // Recorded once the fill is done, so a refused one can never match.
    last_fill.space = space;
    last_fill.next_pc = next_pc;
    last_fill.len = len;
    memcpy(last_fill.cmd, d, 4 * (size_t)len);
    last_fill.bytes = res.blit_bytes - before;
    return true;
}

bool Streamer::blt(uint32_t op, int len)
{
    // From gen 6 2D commands belong to the copy engine; before that they are accepted on whichever
    // engine runs the batch.
    if (env.gen >= 6 && env.engine != EngineClass::copy)
        return hang("2D command 0x%08x on the %s engine", d[0], class_name(env.engine));
    switch (op) {
    case XY_SETUP_CLIP_BLT:
        if (len < 3)
            return hang("XY_SETUP_CLIP_BLT of %d dwords", len);
        clip.set = true;
        clip.x1 = (int16_t)(d[1] & 0xffff);
        clip.y1 = (int16_t)(d[1] >> 16);
        clip.x2 = (int16_t)(d[2] & 0xffff);
        clip.y2 = (int16_t)(d[2] >> 16);
        return true;
    case XY_COLOR_BLT:
        return blit(len, false);
    case XY_SRC_COPY_BLT:
        return blit(len, true);
    default:
        return hang("unknown 2D command 0x%08x (opcode 0x%02x)", d[0], op);
    }
}

// Returns true when the outermost batch ends, false on a hang or a stop; res tells which.
bool Streamer::run()
{
    // Where a second-level batch returns to: the caller's address space and the command after the
    // call.
    struct Frame {
        AddressSpace *space;
        uint64_t pc;
    };
    Frame calls[kMaxCallDepth];
    int depth = 0;
    uint64_t jumps = 0;
    for (;;) {
        // Looked at before the first command and then every 1024, so a stop already requested runs
        // nothing.
        if ((res.commands & 1023) == 0 && env.stop && env.stop->load(std::memory_order_relaxed)) {
            res.stopped = true;
            res.address = pc;
            return false;
        }
        if (!fetch(pc, d[0]))
            return hang("batch reached unbound address 0x%llx", (unsigned long long)pc);
        uint32_t type = d[0] >> 29;
        int len;
        if (type == kTypeMi) {
            uint32_t op = (d[0] >> 23) & 0x3f;
            // MI opcodes below 0x10 are one dword. Others hold their length minus 2, so a field of
            // 2 means 4 dwords; the field is 6 bits wide before gen 8.
            len = op < 0x10 ? 1 : (int)(d[0] & (env.gen >= 8 ? 0xff : 0x3f)) + 2;
        } else if (type == kType2d || type == kType3d) {
            len = (int)(d[0] & 0xff) + 2;
        } else {
            return hang("invalid command 0x%08x", d[0]);
        }
        // An unbound operand reads as 0, while an unbound header above hangs the batch.
        for (int i = 1; i < len; i++)
            if (!fetch(pc + 4 * (uint64_t)i, d[i]))
                d[i] = 0;
        res.commands++;
        if (type == kTypeMi) {
            uint32_t op = (d[0] >> 23) & 0x3f;
            bool end = false;
            if (!mi(op, len, end))
                return false;
            if (end) {
                if (depth == 0)
                    return prefetch_check();
                depth--;
                space = calls[depth].space;
                pc = calls[depth].pc;
                // The window was translated in the space just left; the same address may be other
                // memory in the caller's.
                win_valid = false;
                continue;
            }
            if (op == MI_BATCH_BUFFER_START) {
                if (len < 1 + address_dwords())
                    return hang("MI_BATCH_BUFFER_START of %d dwords", len);
                uint64_t target = address_at(1) & ~3ull;
                AddressSpace *to = space;
                if (env.gen >= 8)
                    to = d[0] & kBbsPpgtt ? env.vm : env.ggtt;
                // Without the second-level bit this is a plain jump that saves no return address:
                // an end in the target then ends the calling level as well. Four calls may be open
                // at once; a fifth hangs.
                if (env.gen >= 8 && (d[0] & kBbsSecondLevel)) {
                    if (depth == kMaxCallDepth)
                        return hang("second-level batches nested too deep");
                    calls[depth++] = {space, pc + 4 * (uint64_t)len};
                }
                /* A loop: check for a stop each pass and, once it has
                 * spun a while, give the CPU away between passes. */
                if (target <= pc && to == space) {
                    if (env.stop && env.stop->load(std::memory_order_relaxed)) {
                        res.stopped = true;
                        res.address = pc;
                        return false;
                    }
                    // The first 64 backward jumps run at full speed, and each later one sleeps for
                    // at least 20 us. The count covers the whole execution and is not reset
                    // between loops.
                    if (++jumps > kSpinJumps)
                        std::this_thread::sleep_for(std::chrono::microseconds(20));
                }
                space = to;
                pc = target;
                win_valid = false;
                continue;
            }
        } else if (type == kType2d) {
            if (!blt((d[0] >> 22) & 0x7f, len))
                return false;
        } else {
            /* 3D: sub-type 28:27, opcode 26:24, sub-opcode 23:16. */
            if ((d[0] & 0xffff0000u) == 0x7a000000u) {
                if (!pipe_control(len))
                    return false;
            } else {
                return hang("unknown 3D command 0x%08x", d[0]);
            }
        }
        // Jumps and returns set pc themselves and continue above, so they do not reach this step.
        pc += 4 * (uint64_t)len;
    }
}

} // namespace

// Runs the batch at addr on the calling thread until it ends, hangs or is stopped. in_ggtt chooses
// the address space it starts in; run()'s return value can be dropped because the result carries
// the outcome.
ExecResult execute_batch(const ExecEnv &env, uint64_t addr, bool in_ggtt)
{
    Streamer s(env, in_ggtt ? env.ggtt : env.vm, addr);
    s.run();
    return s.res;
}

} // namespace drm_model::i915
