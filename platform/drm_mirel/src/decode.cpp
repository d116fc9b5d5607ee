// libdrm_mirel batch decoder: turns Mirel GPU command dwords into text.
//
// A command is recognised by its client type (bits 31:29) and opcode; its
// length comes from its length field (or is fixed for single-dword
// commands). Known commands get their operands explained, one line per
// dword; unknown ones are skipped by their length field where the client
// has one. Nothing is read outside the dwords handed in.

#include "drm_mirel/decode.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

// Turns GPU command dwords into one text line per dword for a single hardware generation. The
// context is allocated for a device id, given a batch and optionally another output, then run by
// drm_mirel_decode, which picks a decoder by the client type in the top three bits. That decoder
// finds the command in a table by opcode and generation, works out its length and calls emit,
// which prints the header line, lets the table's field function explain operands and prints the
// rest raw. The length emit returns moves the loop to the next header, so a wrong length misreads
// what follows.
struct drm_mirel_decode {
  uint32_t devid;
  // Between 2 and 9 in a context that came from the allocator, which refuses a device id of
  // generation 0. Table lookups and operand layouts depend on it.
  int gen;
  FILE *out;
  // Borrowed from the caller and not freed with the context. Null until a batch is set, and
  // drm_mirel_decode returns at once while it is null.
  const uint32_t *data;
  uint32_t hw_offset;
  // In dwords, not bytes. It is the bound that keeps reads inside the batch: the loop stops at it
  // and emit compares every command's length with what is left of it.
  uint32_t count;
  bool dump_past_end;
};

// The function drm_mirel_decode hides the struct's plain name.
typedef struct drm_mirel_decode dctx;

// ---------------------------------------------------------------------------
// Device ids

struct devid_gen {
  uint16_t id;
  uint8_t gen;
};

// Ids matched exactly, for the GPUs that the prefix rules in drm_mirel_devid_gen do not cover. An
// id that is in neither gives generation 0, and then no context can be allocated for it.
static const devid_gen known_devids[] = {
    {0x3577, 2}, {0x2562, 2}, {0x3582, 2}, {0x358e, 2}, {0x2572, 2},
    {0x2582, 3}, {0x258a, 3}, {0x2592, 3}, {0x2772, 3}, {0x27a2, 3},
    {0x27ae, 3}, {0x29b2, 3}, {0x29c2, 3}, {0x29d2, 3}, {0xa001, 3},
    {0xa011, 3},
    {0x2972, 4}, {0x2982, 4}, {0x2992, 4}, {0x29a2, 4}, {0x2a02, 4},
    {0x2a12, 4}, {0x2a42, 4}, {0x2e02, 4}, {0x2e12, 4}, {0x2e22, 4},
    {0x2e32, 4}, {0x2e42, 4}, {0x2e92, 4},
    {0x0042, 5}, {0x0046, 5},
    {0x0102, 6}, {0x0106, 6}, {0x010a, 6}, {0x0112, 6}, {0x0116, 6},
    {0x0122, 6}, {0x0126, 6},
    {0x0152, 7}, {0x0156, 7}, {0x015a, 7}, {0x0162, 7}, {0x0166, 7},
    {0x016a, 7}, {0x0155, 7}, {0x0157, 7}, {0x0f30, 7}, {0x0f31, 7},
    {0x0f32, 7}, {0x0f33, 7},
    {0x22b0, 8}, {0x22b1, 8}, {0x22b2, 8}, {0x22b3, 8},
    {0x0a84, 9}, {0x1a84, 9}, {0x1a85, 9}, {0x5a84, 9}, {0x5a85, 9},
    {0x3184, 9}, {0x3185, 9}, {0x87c0, 9},
};

// Looks for an exact id first, then tries the family rules on the high and low byte. For example
// 0x162b is not in the table; its high byte 0x16 with low byte 0x2b, below 0x40, gives 8.
extern "C" int drm_mirel_devid_gen(uint32_t devid) {
  // The table holds 16-bit ids, and the family rules take the high byte from devid >> 8, so a
  // larger value is refused before either sees it.
  if (devid > 0xffff)
    return 0;
  for (const devid_gen &k : known_devids)
    if (k.id == devid)
      return k.gen;
  uint32_t hi = devid >> 8, lo = devid & 0xff;
  // The large families share an id prefix.
  if ((hi == 0x04 || hi == 0x0a || hi == 0x0c || hi == 0x0d) && (lo >> 4) <= 2) {
    // Within these prefixes the low digit decides as well. 0x0412 has second digit 1 and last
    // digit 2 and gives 7, while 0x0413 passes the prefix test but not this one and falls through
    // to 0.
    uint32_t v = lo & 0x0f;
    if (v == 0x2 || v == 0x6 || v == 0xa || v == 0xb || v == 0xe)
      return 7;
  }
  if (hi == 0x16 && lo < 0x40)
    return 8;
  if (hi == 0x19 || hi == 0x59 || hi == 0x3e || hi == 0x9b)
    return 9;
  return 0;
}

extern "C" struct drm_mirel_decode *drm_mirel_decode_context_alloc(uint32_t devid) {
  int gen = drm_mirel_devid_gen(devid);
  if (!gen)
    return nullptr;
  // The zeroed memory is the initial state: no batch, count 0, and stopping at the end of the
  // batch. Only the fields that must differ from zero are set below. It pairs with free in
  // drm_mirel_decode_context_free, so the struct must stay free of members that need construction.
  auto *ctx = static_cast<dctx *>(calloc(1, sizeof(dctx)));
  if (!ctx)
    return nullptr;
  ctx->devid = devid;
  ctx->gen = gen;
  ctx->out = stdout;
  return ctx;
}

extern "C" void drm_mirel_decode_context_free(struct drm_mirel_decode *ctx) { free(ctx); }

extern "C" void drm_mirel_decode_set_batch_pointer(struct drm_mirel_decode *ctx, void *data,
                                                   uint32_t hw_offset, int count) {
  ctx->data = static_cast<const uint32_t *>(data);
  ctx->hw_offset = hw_offset;
  // A null pointer or a negative count becomes an empty batch. Without the test a count of -1
  // would turn into 0xffffffff dwords.
  ctx->count = (data && count > 0) ? uint32_t(count) : 0;
}

extern "C" void drm_mirel_decode_set_dump_past_end(struct drm_mirel_decode *ctx,
                                                   int dump_past_end) {
  ctx->dump_past_end = dump_past_end != 0;
}

extern "C" void drm_mirel_decode_set_output_file(struct drm_mirel_decode *ctx, FILE *out) {
  ctx->out = out ? out : stdout;
}

// ---------------------------------------------------------------------------
// One command being printed

struct cmd {
  dctx *ctx;
  const char *name;
  uint32_t idx;   // index of the header in the batch
  uint32_t len;   // dwords of the command, all present
  // Stays 0 until the first operand is printed. It makes put fill gaps and refuse to go backwards,
  // and tells finish where to start, so that each operand dword is printed once and in order.
  uint32_t done;  // operands printed so far (1 + last index)
};

// Dword k of the command, 0 past its end.
static uint32_t at(const cmd &c, uint32_t k) { return k < c.len ? c.ctx->data[c.idx + k] : 0; }

// Writes the prefix common to the output lines: offset, then raw value. Offsets are in bytes, so
// with hw_offset 0x1000 the dword at index 3 is shown at 0x0000100c. The value at idx is read
// without a check, so callers must pass an index inside the batch.
static void print_at(dctx *ctx, uint32_t idx, const char *indent, const char *fmt,
                     va_list ap) {
  fprintf(ctx->out, "0x%08x: 0x%08x: %s", ctx->hw_offset + 4u * idx, ctx->data[idx], indent);
  vfprintf(ctx->out, fmt, ap);
  fputc('\n', ctx->out);
}

static void __attribute__((format(printf, 3, 4)))
raw_line(dctx *ctx, uint32_t idx, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  print_at(ctx, idx, "", fmt, ap);
  va_end(ap);
}

// Operand k of the command; printed only when the command has it.
static void __attribute__((format(printf, 3, 4))) put(cmd &c, uint32_t k, const char *fmt, ...) {
  if (k == 0 || k >= c.len || k < c.done)
    return;
  // Operands that were skipped over are printed raw first. After operand 1, a call for operand 4
  // prints 2 and 3 as plain dwords, so the listing has no holes.
  for (uint32_t j = c.done ? c.done : 1; j < k; j++)
    raw_line(c.ctx, c.idx + j, "   dword %u", j);
  va_list ap;
  va_start(ap, fmt);
  print_at(c.ctx, c.idx + k, "   ", fmt, ap);
  va_end(ap);
  c.done = k + 1;
}

// Prints what the field function left, from the first operand not yet printed to the end of the
// command. With nothing printed it starts at 1, because dword 0 is the header line's. A command
// without a field function gets all its operands this way.
static void finish(cmd &c) {
  for (uint32_t j = c.done ? c.done : 1; j < c.len; j++)
    raw_line(c.ctx, c.idx + j, "   dword %u", j);
}

static bool wide_addr(const cmd &c) { return c.ctx->gen >= 8; }

// An address operand at k: one dword before generation 8, two from 8 on.
// Returns the index after it.
static uint32_t put_addr(cmd &c, uint32_t k, const char *what) {
  if (wide_addr(c)) {
    uint64_t a = at(c, k) | (uint64_t(at(c, k + 1)) << 32);
    put(c, k, "%s address 0x%016llx (low)", what, (unsigned long long)a);
    put(c, k + 1, "%s address (high)", what);
    return k + 2;
  }
  put(c, k, "%s address 0x%08x", what, at(c, k));
  return k + 1;
}

// The x coordinate is in the low half and y in the high half: 0x00200010 prints as (16, 32). Both
// are shown unsigned.
static void put_xy(cmd &c, uint32_t k, const char *what) {
  put(c, k, "%s (%u, %u)", what, at(c, k) & 0xffff, at(c, k) >> 16);
}

// The index into names is the bit number, and the array must have 32 entries. A set bit whose
// entry is null adds no text, but still shows in the raw value at the start of the line. lead goes
// before the list; none is printed when no named bit is set.
static void put_flags(cmd &c, uint32_t k, uint32_t value, const char *const names[32],
                      const char *lead, const char *none) {
  char buf[512];
  size_t n = 0;
  buf[0] = 0;
  for (int b = 0; b < 32; b++) {
    if (!(value & (1u << b)) || !names[b])
      continue;
    // The separator is written only once something is in the buffer. Stopping at the first name
    // that does not fit keeps n below the buffer size, so the unsigned subtraction for the space
    // left cannot wrap.
    int w = snprintf(buf + n, sizeof(buf) - n, "%s%s", n ? ", " : "", names[b]);
    if (w < 0 || size_t(w) >= sizeof(buf) - n)
      break;
    n += size_t(w);
  }
  if (n)
    put(c, k, "%s%s", lead, buf);
  else
    put(c, k, "%s", none);
}

// ---------------------------------------------------------------------------
// Command tables

typedef void (*field_fn)(cmd &c);

// One row of a command table. What opcode means depends on the table: six bits for MI, seven for
// 2D, a sub-opcode for some of the older 3D tables and the header's whole upper half for gfx_cmds.
// A null fields leaves the operands to finish, which prints them raw.
struct cmd_desc {
  uint32_t opcode;
  // Both ends are included, and 99 stands for no upper end. An opcode that changed its meaning has
  // one row per range: MI opcode 0x26 is MI_REPORT_PERF_COUNT on generation 5 and MI_FLUSH_DW from
  // 6 on.
  uint8_t min_gen, max_gen;
  uint32_t len_mask;  // 0: a single dword
  uint32_t min_len;   // length used when the field gives less
  const char *name;
  field_fn fields;
};

// Takes the first row that matches, so rows with the same opcode should keep their generation
// ranges apart; otherwise the later one is hidden where they overlap. A null result makes the
// callers print the command as unknown.
static const cmd_desc *find_desc(const cmd_desc *table, size_t n, uint32_t opcode, int gen) {
  for (size_t i = 0; i < n; i++)
    if (table[i].opcode == opcode && gen >= table[i].min_gen && gen <= table[i].max_gen)
      return &table[i];
  return nullptr;
}

// --- MI commands -----------------------------------------------------------

static void f_mi_noop(cmd &c) {
  (void)c;
}

static void f_mi_flush(cmd &c) {
  (void)c;
}

// The address moves with the generation. From 8 on it fills dwords 1 and 2; on 4 to 7 dword 1 is
// reserved and the address is dword 2; in both cases the values start at 3. Before 4 the address
// is dword 1 and the values start at 2.
static void f_mi_store_dword_imm(cmd &c) {
  uint32_t k;
  if (c.ctx->gen >= 8) {
    k = put_addr(c, 1, "destination");
  } else if (c.ctx->gen >= 4) {
    put(c, 1, "reserved");
    k = put_addr(c, 2, "destination");
  } else {
    k = put_addr(c, 1, "destination");
  }
  for (uint32_t j = k; j < c.len; j++)
    put(c, j, "value 0x%08x", at(c, j));
}

static void f_mi_store_data_index(cmd &c) {
  put(c, 1, "offset 0x%x in the hardware status page", at(c, 1));
  for (uint32_t j = 2; j < c.len; j++)
    put(c, j, "value 0x%08x", at(c, j));
}

// Takes register and value pairs for as long as both halves are there, and leaves an odd last
// dword to finish. Header 0x11000001 has length 1 + 2 = 3, which is one pair. The mask keeps bits
// 22:2, the dword-aligned register offset.
static void f_mi_lri(cmd &c) {
  for (uint32_t j = 1; j + 1 < c.len; j += 2) {
    put(c, j, "register 0x%05x", at(c, j) & 0x7ffffc);
    put(c, j + 1, "value 0x%08x", at(c, j + 1));
  }
}

// Serves both the store and the load command, since their operands have the same layout; only the
// name in the table tells the direction.
static void f_mi_srm(cmd &c) {
  put(c, 1, "register 0x%05x", at(c, 1) & 0x7ffffc);
  put_addr(c, 2, "memory");
}

static void f_mi_lrr(cmd &c) {
  put(c, 1, "source register 0x%05x", at(c, 1) & 0x7ffffc);
  put(c, 2, "destination register 0x%05x", at(c, 2) & 0x7ffffc);
}

// Before generation 4 the two low bits are not part of the address, and bit 0 is the non-secure
// flag. So 0x00010001 prints as address 0x00010000, non-secure.
static void f_mi_bb_start(cmd &c) {
  if (c.ctx->gen < 4)
    put(c, 1, "batch address 0x%08x%s", at(c, 1) & ~3u, (at(c, 1) & 1) ? ", non-secure" : "");
  else
    put_addr(c, 1, "batch");
}

// The data follows the address, so it starts at dword 2 before generation 8 and at dword 3 from
// there on.
static void f_mi_flush_dw(cmd &c) {
  uint32_t k = put_addr(c, 1, "post-sync");
  for (uint32_t j = k; j < c.len; j++)
    put(c, j, "data 0x%08x", at(c, j));
}

static void f_mi_report_perf(cmd &c) {
  put(c, 1, "report address 0x%08x%s", at(c, 1) & ~0x3fu, (at(c, 1) & 1) ? ", global GTT" : "");
  put(c, 2, "report id 0x%08x", at(c, 2));
}

// The address is aligned to 4096 bytes, so the low 12 bits are free for flags and are split off:
// 0x0001210c is address 0x00012000 with flags 0x10c.
static void f_mi_set_context(cmd &c) {
  put(c, 1, "context address 0x%08x, flags 0x%03x", at(c, 1) & ~0xfffu, at(c, 1) & 0xfff);
}

static void f_mi_cond_bb_end(cmd &c) {
  put(c, 1, "compare data 0x%08x", at(c, 1));
  put_addr(c, 2, "compare");
}

// Used by two commands whose table rows do not overlap: the mailbox form up to generation 7 and
// the wait form from 8 on. The generation test therefore also tells the commands apart.
static void f_mi_semaphore(cmd &c) {
  put(c, 1, "semaphore data 0x%08x", at(c, 1));
  if (c.ctx->gen >= 8)
    put_addr(c, 2, "semaphore");
  else
    put(c, 2, "semaphore address 0x%08x", at(c, 2));
}

static void f_mi_copy_mem_mem(cmd &c) {
  uint32_t k = put_addr(c, 1, "destination");
  put_addr(c, k, "source");
}

static void f_mi_update_gtt(cmd &c) {
  put(c, 1, "entry address 0x%08x", at(c, 1));
  for (uint32_t j = 2; j < c.len; j++)
    put(c, j, "entry 0x%08x", at(c, j));
}

// The opcode is bits 28:23 of the header. Rows with length mask 0 are single dwords; the others
// keep a length field in the low bits, whose width differs from command to command.
static const cmd_desc mi_cmds[] = {
    {0x00, 2, 99, 0, 1, "MI_NOOP", f_mi_noop},
    {0x01, 2, 3, 0, 1, "MI_SET_PREDICATE", nullptr},
    {0x02, 2, 99, 0, 1, "MI_USER_INTERRUPT", nullptr},
    {0x03, 2, 99, 0, 1, "MI_WAIT_FOR_EVENT", nullptr},
    {0x04, 2, 99, 0, 1, "MI_FLUSH", f_mi_flush},
    {0x05, 2, 99, 0, 1, "MI_ARB_CHECK", nullptr},
    {0x06, 7, 99, 0, 1, "MI_RS_CONTROL", nullptr},
    {0x07, 2, 99, 0, 1, "MI_REPORT_HEAD", nullptr},
    {0x08, 2, 99, 0, 1, "MI_ARB_ON_OFF", nullptr},
    {0x0a, 2, 99, 0, 1, "MI_BATCH_BUFFER_END", nullptr},
    {0x0b, 2, 99, 0, 1, "MI_SUSPEND_FLUSH", nullptr},
    {0x0c, 7, 99, 0, 1, "MI_PREDICATE", nullptr},
    {0x0d, 7, 99, 0, 1, "MI_TOPOLOGY_FILTER", nullptr},
    {0x0e, 7, 99, 0, 1, "MI_SET_APPID", nullptr},
    {0x0f, 7, 99, 0, 1, "MI_RS_CONTEXT", nullptr},
    {0x11, 2, 99, 0x3f, 2, "MI_OVERLAY_FLIP", nullptr},
    {0x12, 2, 99, 0x3f, 2, "MI_LOAD_SCAN_LINES_INCL", nullptr},
    {0x13, 2, 99, 0x3f, 2, "MI_LOAD_SCAN_LINES_EXCL", nullptr},
    {0x14, 2, 99, 0x3f, 2, "MI_DISPLAY_BUFFER_INFO", nullptr},
    {0x16, 6, 7, 0x3f, 2, "MI_SEMAPHORE_MBOX", f_mi_semaphore},
    {0x18, 4, 99, 0x3f, 2, "MI_SET_CONTEXT", f_mi_set_context},
    {0x19, 7, 99, 0x3f, 2, "MI_URB_CLEAR", nullptr},
    {0x1a, 7, 99, 0xff, 2, "MI_MATH", nullptr},
    {0x1b, 8, 99, 0x3f, 2, "MI_SEMAPHORE_SIGNAL", nullptr},
    {0x1c, 8, 99, 0x3f, 2, "MI_SEMAPHORE_WAIT", f_mi_semaphore},
    {0x20, 2, 99, 0x3ff, 2, "MI_STORE_DWORD_IMM", f_mi_store_dword_imm},
    {0x21, 2, 99, 0x3f, 2, "MI_STORE_DATA_INDEX", f_mi_store_data_index},
    {0x22, 2, 99, 0xff, 2, "MI_LOAD_REGISTER_IMM", f_mi_lri},
    {0x23, 2, 99, 0x3ff, 2, "MI_UPDATE_GTT", f_mi_update_gtt},
    // Before generation 8 the store and load register commands are three
    // dwords whatever their length field says.
    {0x24, 2, 7, 0x3f, 3, "MI_STORE_REGISTER_MEM", f_mi_srm},
    {0x24, 8, 99, 0x3f, 2, "MI_STORE_REGISTER_MEM", f_mi_srm},
    {0x26, 5, 5, 0x3f, 2, "MI_REPORT_PERF_COUNT", f_mi_report_perf},
    {0x26, 6, 99, 0x3f, 2, "MI_FLUSH_DW", f_mi_flush_dw},
    {0x27, 2, 99, 0x3ff, 2, "MI_CLFLUSH", nullptr},
    {0x28, 6, 99, 0x3f, 2, "MI_REPORT_PERF_COUNT", f_mi_report_perf},
    {0x29, 2, 7, 0x3f, 3, "MI_LOAD_REGISTER_MEM", f_mi_srm},
    {0x29, 8, 99, 0x3f, 2, "MI_LOAD_REGISTER_MEM", f_mi_srm},
    {0x2a, 7, 99, 0x3f, 2, "MI_LOAD_REGISTER_REG", f_mi_lrr},
    {0x2b, 7, 99, 0x3f, 2, "MI_RS_STORE_DATA_IMM", nullptr},
    {0x2e, 8, 99, 0x3f, 2, "MI_COPY_MEM_MEM", f_mi_copy_mem_mem},
    {0x2f, 8, 99, 0xff, 2, "MI_ATOMIC", nullptr},
    {0x30, 2, 3, 0x3f, 2, "MI_BATCH_BUFFER", nullptr},
    {0x31, 2, 99, 0x3f, 2, "MI_BATCH_BUFFER_START", f_mi_bb_start},
    {0x36, 6, 99, 0x3f, 2, "MI_CONDITIONAL_BATCH_BUFFER_END", f_mi_cond_bb_end},
};

// --- copy-engine (2D) commands ---------------------------------------------

static const char *bpp_name(uint32_t depth) {
  static const char *const names[4] = {"8bpp", "16bpp (565)", "16bpp (1555)", "32bpp"};
  return names[depth & 3];
}

// The dword holds the depth in bits 25:24, the raster operation in 23:16 and a signed pitch in
// 15:0. For example 0x01f0ff00 is 16bpp (565), rop 0xf0, pitch -256. The cast through int16_t is
// what makes the pitch negative.
static void put_br13(cmd &c, uint32_t k) {
  uint32_t v = at(c, k);
  put(c, k, "format %s, rop 0x%02x, pitch %d", bpp_name(v >> 24), (v >> 16) & 0xff,
      int(int16_t(v & 0xffff)));
}

// Writes the whole header line itself, in the same layout as print_at. Header 0x54f00006 has bits
// 21 and 20 set and so shows both write flags. Bit 15 is reported only for commands called with
// has_src.
static void put_blt_header(cmd &c, bool has_src) {
  uint32_t h = at(c, 0);
  const char *name = c.name;
  fprintf(c.ctx->out, "0x%08x: 0x%08x: %s (%u dwords)%s%s%s%s\n", c.ctx->hw_offset + 4u * c.idx,
          h, name, c.len, (h & (1u << 21)) ? ", write alpha" : "",
          (h & (1u << 20)) ? ", write rgb" : "", (has_src && (h & (1u << 15))) ? ", src tiled" : "",
          (h & (1u << 11)) ? ", dst tiled" : "");
}

static void f_xy_setup_clip(cmd &c) {
  put_xy(c, 1, "clip top-left");
  put_xy(c, 2, "clip bottom-right");
}

static void f_xy_setup(cmd &c) {
  put_br13(c, 1);
  put_xy(c, 2, "clip top-left");
  put_xy(c, 3, "clip bottom-right");
  uint32_t k = put_addr(c, 4, "destination");
  put(c, k, "background colour 0x%08x", at(c, k));
  put(c, k + 1, "foreground colour 0x%08x", at(c, k + 1));
  put(c, k + 2, "pattern base address 0x%08x", at(c, k + 2));
}

static void f_xy_color_blt(cmd &c) {
  put_br13(c, 1);
  put_xy(c, 2, "destination top-left");
  put_xy(c, 3, "destination bottom-right");
  uint32_t k = put_addr(c, 4, "destination");
  put(c, k, "colour 0x%08x", at(c, k));
}

// The operands after the destination address shift with its width. Before generation 8 the source
// corner, pitch and address are dwords 5, 6 and 7, eight dwords in all; from 8 on they are 6, 7
// and 8 to 9, ten in all.
static void f_xy_src_copy_blt(cmd &c) {
  put_br13(c, 1);
  put_xy(c, 2, "destination top-left");
  put_xy(c, 3, "destination bottom-right");
  uint32_t k = put_addr(c, 4, "destination");
  put_xy(c, k, "source top-left");
  put(c, k + 1, "source pitch %d", int(int16_t(at(c, k + 1) & 0xffff)));
  put_addr(c, k + 2, "source");
}

// Dword 1 is laid out differently from the other copies, so put_br13 does not fit: there is no
// raster operation, and the pitch is unsigned. 0x43000100 reads as tiling 1, depth 3, pitch 256.
static void f_xy_fast_copy_blt(cmd &c) {
  put(c, 1, "destination tiling %u, colour depth %u, destination pitch %u", at(c, 1) >> 30,
      (at(c, 1) >> 24) & 7, at(c, 1) & 0xffff);
  put_xy(c, 2, "destination top-left");
  put_xy(c, 3, "destination bottom-right");
  uint32_t k = put_addr(c, 4, "destination");
  put_xy(c, k, "source top-left");
  put(c, k + 1, "source pitch %u", at(c, k + 1) & 0xffff);
  put_addr(c, k + 2, "source");
}

// This form has a size instead of two corners: height in the high half, width in bytes in the low
// half. The address therefore comes at dword 3, one earlier than in the XY commands.
static void f_color_blt(cmd &c) {
  put_br13(c, 1);
  put(c, 2, "height %u, width %u bytes", at(c, 2) >> 16, at(c, 2) & 0xffff);
  uint32_t k = put_addr(c, 3, "destination");
  put(c, k, "colour 0x%08x", at(c, k));
}

static void f_src_copy_blt(cmd &c) {
  put_br13(c, 1);
  put(c, 2, "height %u, width %u bytes", at(c, 2) >> 16, at(c, 2) & 0xffff);
  uint32_t k = put_addr(c, 3, "destination");
  put(c, k, "source pitch %d", int(int16_t(at(c, k) & 0xffff)));
  put_addr(c, k + 1, "source");
}

// The opcode is bits 28:22 of the header. Opcode 0x42 is known from generation 9 on; for an older
// GPU it is printed as an unknown 2D command, still skipped by its length.
static const cmd_desc blt_cmds[] = {
    {0x01, 2, 99, 0xff, 2, "XY_SETUP_BLT", f_xy_setup},
    {0x03, 2, 99, 0xff, 2, "XY_SETUP_CLIP_BLT", f_xy_setup_clip},
    {0x11, 2, 99, 0xff, 2, "XY_SETUP_MONO_PATTERN_SL_BLT", nullptr},
    {0x24, 2, 99, 0xff, 2, "XY_PIXEL_BLT", nullptr},
    {0x25, 2, 99, 0xff, 2, "XY_SCANLINES_BLT", nullptr},
    {0x26, 2, 99, 0xff, 2, "XY_TEXT_BLT", nullptr},
    {0x31, 2, 99, 0xff, 2, "XY_TEXT_IMMEDIATE_BLT", nullptr},
    {0x40, 2, 99, 0xff, 2, "COLOR_BLT", f_color_blt},
    {0x42, 9, 99, 0xff, 2, "XY_FAST_COPY_BLT", f_xy_fast_copy_blt},
    {0x43, 2, 99, 0xff, 2, "SRC_COPY_BLT", f_src_copy_blt},
    {0x50, 2, 99, 0xff, 2, "XY_COLOR_BLT", f_xy_color_blt},
    {0x51, 2, 99, 0xff, 2, "XY_PAT_BLT", nullptr},
    {0x52, 2, 99, 0xff, 2, "XY_MONO_PAT_BLT", nullptr},
    {0x53, 2, 99, 0xff, 2, "XY_SRC_COPY_BLT", f_xy_src_copy_blt},
    {0x54, 2, 99, 0xff, 2, "XY_MONO_SRC_COPY_BLT", nullptr},
    {0x55, 2, 99, 0xff, 2, "XY_FULL_BLT", nullptr},
    {0x56, 2, 99, 0xff, 2, "XY_FULL_MONO_SRC_BLT", nullptr},
    {0x57, 2, 99, 0xff, 2, "XY_FULL_MONO_PATTERN_BLT", nullptr},
    {0x58, 2, 99, 0xff, 2, "XY_FULL_MONO_PATTERN_MONO_SRC_BLT", nullptr},
    {0x59, 2, 99, 0xff, 2, "XY_MONO_PAT_FIXED_BLT", nullptr},
    {0x71, 2, 99, 0xff, 2, "XY_MONO_SRC_COPY_IMMEDIATE_BLT", nullptr},
    {0x72, 2, 99, 0xff, 2, "XY_PAT_BLT_IMMEDIATE", nullptr},
    {0x73, 2, 99, 0xff, 2, "XY_SRC_COPY_CHROMA_BLT", nullptr},
    {0x74, 2, 99, 0xff, 2, "XY_FULL_IMMEDIATE_PATTERN_BLT", nullptr},
    {0x75, 2, 99, 0xff, 2, "XY_FULL_MONO_SRC_IMMEDIATE_PATTERN_BLT", nullptr},
    {0x76, 2, 99, 0xff, 2, "XY_PAT_CHROMA_BLT", nullptr},
    {0x77, 2, 99, 0xff, 2, "XY_PAT_CHROMA_BLT_IMMEDIATE", nullptr},
};

// --- 3D commands of generations 2 and 3 ------------------------------------

static float as_float(uint32_t v) {
  float f;
  memcpy(&f, &v, sizeof(f));
  return f;
}

// The buffer id is bits 26:24, and bit 21 chooses between X and Y only when bit 22 says the buffer
// is tiled. 0x03400200 prints as a colour back buffer, tiled (X), pitch 512.
static void f_legacy_buf_info(cmd &c) {
  static const char *const ids[8] = {"?", "?", "?", "colour back", "?", "?", "?", "depth"};
  uint32_t v = at(c, 1);
  put(c, 1, "%s buffer, %s%s, pitch %u", ids[(v >> 24) & 7], (v & (1u << 22)) ? "tiled" : "untiled",
      (v & (1u << 22)) ? ((v & (1u << 21)) ? " (Y)" : " (X)") : "", v & 0x3fff);
  put(c, 2, "address 0x%08x", at(c, 2));
}

static void f_legacy_draw_rect(cmd &c) {
  put(c, 1, "flags 0x%08x", at(c, 1));
  put_xy(c, 2, "top-left");
  put_xy(c, 3, "bottom-right");
  put_xy(c, 4, "origin");
}

// After the mask come three dwords per map, and m numbers these groups in order. The loop takes
// whole groups only; leftover dwords go to finish.
static void f_legacy_map_state(cmd &c) {
  put(c, 1, "map mask 0x%04x", at(c, 1) & 0xffff);
  for (uint32_t j = 2, m = 0; j + 2 < c.len; j += 3, m++) {
    put(c, j, "map %u address 0x%08x", m, at(c, j));
    // Height and width are stored less one, so a field of 255 means 256.
    uint32_t ms3 = at(c, j + 1);
    put(c, j + 1, "map %u height %u, width %u, surface format %u, texel format %u, %s%s", m,
        ((ms3 >> 21) & 0x7ff) + 1, ((ms3 >> 10) & 0x7ff) + 1, (ms3 >> 7) & 7, (ms3 >> 3) & 0xf,
        (ms3 & 2) ? ((ms3 & 1) ? "Y tiled" : "X tiled") : "untiled",
        (ms3 & 4) ? ", fence registers" : "");
    // The pitch is stored in dwords less one: a field of 255 gives (255 + 1) * 4 = 1024 bytes.
    put(c, j + 2, "map %u pitch %u", m, ((at(c, j + 2) >> 21) + 1) * 4);
  }
}

// Prints each operand as a float. With indirect vertices decode_3d_legacy gives the command a
// length of 1, so this loop then prints nothing.
static void f_legacy_prim(cmd &c) {
  for (uint32_t j = 1; j < c.len; j++)
    put(c, j, "vertex data %g", double(as_float(at(c, j))));
}

// The key is bits 23:16 of a header whose opcode is 0x1d. The length masks are not all alike: 0x04
// has four bits and 0x05 has nine, so the mask has to come from the row.
static const cmd_desc legacy_multi[] = {
    {0x00, 2, 3, 0xff, 2, "3DSTATE_MAP_STATE", f_legacy_map_state},
    {0x01, 2, 3, 0xff, 2, "3DSTATE_SAMPLER_STATE", nullptr},
    {0x04, 2, 3, 0x0f, 2, "3DSTATE_LOAD_STATE_IMMEDIATE_1", nullptr},
    {0x05, 2, 3, 0x1ff, 2, "3DSTATE_PIXEL_SHADER_PROGRAM", nullptr},
    {0x06, 2, 3, 0xff, 2, "3DSTATE_PIXEL_SHADER_CONSTANTS", nullptr},
    {0x07, 2, 3, 0xff, 2, "3DSTATE_LOAD_INDIRECT", nullptr},
    {0x80, 2, 3, 0xff, 2, "3DSTATE_DRAW_RECT", f_legacy_draw_rect},
    {0x81, 2, 3, 0xff, 2, "3DSTATE_SCISSOR_RECT_0", nullptr},
    {0x83, 2, 3, 0xff, 2, "3DSTATE_SPAN_STIPPLE", nullptr},
    {0x85, 2, 3, 0xff, 2, "3DSTATE_DST_BUF_VARS", nullptr},
    {0x88, 2, 3, 0xff, 2, "3DSTATE_CONST_BLEND_COLOR", nullptr},
    {0x89, 2, 3, 0xff, 2, "3DSTATE_FOG_MODE", nullptr},
    {0x8e, 2, 3, 0xff, 2, "3DSTATE_BUF_INFO", f_legacy_buf_info},
    {0x97, 2, 3, 0xff, 2, "3DSTATE_DEPTH_OFFSET_SCALE", nullptr},
    {0x98, 2, 3, 0xff, 2, "3DSTATE_DFLT_Z", nullptr},
    {0x99, 2, 3, 0xff, 2, "3DSTATE_DFLT_DIFFUSE", nullptr},
    {0x9a, 2, 3, 0xff, 2, "3DSTATE_DFLT_SPECULAR", nullptr},
    {0x9c, 2, 3, 0xff, 2, "3DSTATE_CLEAR_PARAMETERS", nullptr},
};

static const cmd_desc legacy_single[] = {
    {0x01, 2, 3, 0, 1, "3DSTATE_COLOR_FACTOR", nullptr},
    {0x05, 2, 3, 0, 1, "3DSTATE_VERTEX_FORMAT", nullptr},
    {0x06, 2, 3, 0, 1, "3DSTATE_AA", nullptr},
    {0x07, 2, 3, 0, 1, "3DSTATE_RASTER_RULES", nullptr},
    {0x08, 2, 3, 0, 1, "3DSTATE_BACKFACE_STENCIL_OPS", nullptr},
    {0x09, 2, 3, 0, 1, "3DSTATE_BACKFACE_STENCIL_MASKS", nullptr},
    {0x0a, 2, 3, 0, 1, "3DSTATE_VERTEX_FORMAT_2", nullptr},
    {0x0b, 2, 3, 0, 1, "3DSTATE_INDEPENDENT_ALPHA_BLEND", nullptr},
    {0x0c, 2, 3, 0, 1, "3DSTATE_MODES_5", nullptr},
    {0x0d, 2, 3, 0, 1, "3DSTATE_MODES_4", nullptr},
    {0x15, 2, 3, 0, 1, "3DSTATE_FOG_COLOR", nullptr},
    {0x16, 2, 3, 0, 1, "3DSTATE_COORD_SET_BINDINGS", nullptr},
};

// Opcode 0x1c single-dword state, told apart by bits 23:19.
static const cmd_desc legacy_1c[] = {
    {0x01, 2, 3, 0, 1, "3DSTATE_MAP_COORD_SET", nullptr},
    {0x0a, 2, 3, 0, 1, "3DSTATE_MAP_CUBE", nullptr},
    {0x10, 2, 3, 0, 1, "3DSTATE_SCISSOR_ENABLE", nullptr},
    {0x11, 2, 3, 0, 1, "3DSTATE_DEPTH_SUBRECT_DISABLE", nullptr},
};

// Indexed by a four-bit header field, so all 16 entries must be there.
static const char *const legacy_prim_names[16] = {
    "TRILIST", "TRISTRIP", "TRISTRIP_RVRSE", "TRIFAN",    "POLY",       "LINELIST",
    "LINESTRIP", "RECTLIST", "POINTLIST",   "DIB",        "CLEAR_RECT", "ZONE_INIT",
    "?",       "?",        "?",             "?"};

// --- GFXPIPE commands of generation 4 on -------------------------------------

static void f_pipeline_select(cmd &c) { (void)c; }

// Low address bits hold flags because the bases are aligned to 4096 bytes: 0x00100001 is base
// 0x00100000 with the modify bit set.
static void f_state_base_address(cmd &c) {
  static const char *const names[] = {"general state",  "surface state", "dynamic state",
                                      "indirect object", "instruction",  "general state bound",
                                      "dynamic state bound", "indirect object bound",
                                      "instruction bound"};
  if (c.ctx->gen >= 8) {
    uint32_t k = 1;
    // Bases take two dwords here, with one extra dword after the first. That puts general state at
    // 1 and 2, the data port dword at 3, surface state at 4 and 5, and instruction at 10 and 11.
    // The dwords after these are printed raw by finish.
    for (int i = 0; i < 5 && k < c.len; i++) {
      uint64_t a = at(c, k) | (uint64_t(at(c, k + 1)) << 32);
      put(c, k, "%s base 0x%016llx%s (low)", names[i], (unsigned long long)(a & ~0xfffull),
          (a & 1) ? ", modify" : "");
      put(c, k + 1, "%s base (high)", names[i]);
      k += 2;
      if (i == 0)
        put(c, k++, "stateless data port access");
    }
    return;
  }
  size_t n = sizeof(names) / sizeof(names[0]);
  // One dword per entry: dword k belongs to names[k - 1], with the bases in 1 to 5 and the bounds
  // in 6 to 9.
  for (uint32_t k = 1; k < c.len && k - 1 < n; k++)
    put(c, k, "%s %s 0x%08x%s", names[k - 1], k <= 5 ? "base" : "upper bound", at(c, k) & ~0xfffu,
        (at(c, k) & 1) ? ", modify" : "");
}

static void f_3dprimitive(cmd &c) {
  static const char *const topo[0x16] = {
      "?",        "POINTLIST", "LINELIST", "LINESTRIP", "TRILIST",       "TRISTRIP",
      "TRIFAN",   "QUADLIST",  "QUADSTRIP", "LINELIST_ADJ", "LINESTRIP_ADJ", "TRILIST_ADJ",
      "TRISTRIP_ADJ", "TRISTRIP_REVERSE", "POLYGON", "RECTLIST", "LINELOOP", "POINTLIST_BF",
      "LINESTRIP_CONT", "LINESTRIP_BF", "LINESTRIP_CONT_BF", "TRIFAN_NOSTIPPLE"};
  uint32_t t = c.ctx->gen >= 7 ? (at(c, 1) & 0x3f) : ((at(c, 0) >> 10) & 0x1f);
  // From generation 7 on a topology dword comes first and moves the five counts from dwords 1 to 5
  // to dwords 2 to 6. The topology field has six bits but the table 22 names, hence the range
  // test. The base vertex is signed: 0xffffffff prints as -1.
  uint32_t k = 1;
  if (c.ctx->gen >= 7)
    put(c, k++, "topology %s, %s access", t < 0x16 ? topo[t] : "?",
        (at(c, 1) & 0x100) ? "random" : "sequential");
  put(c, k, "vertex count %u", at(c, k));
  put(c, k + 1, "start vertex %u", at(c, k + 1));
  put(c, k + 2, "instance count %u", at(c, k + 2));
  put(c, k + 3, "start instance %u", at(c, k + 3));
  put(c, k + 4, "base vertex %d", int(at(c, k + 4)));
}

static void f_drawing_rectangle(cmd &c) {
  put_xy(c, 1, "top-left");
  put_xy(c, 2, "bottom-right");
  put_xy(c, 3, "origin");
}

// Generation 6 and later keep the flags in dword 1, with the address from dword 2. Generations 4
// and 5 keep them in the header, which print_pipe_control_header explains, so the address is
// already dword 1 there.
static void f_pipe_control(cmd &c) {
  static const char *const flags6[32] = {
      "depth cache flush", "stall at scoreboard", "state cache invalidate",
      "constant cache invalidate", "VF cache invalidate", "DC flush", nullptr,
      "pipe control flush", "notify", "indirect state pointers disable",
      "texture cache invalidate", "instruction cache invalidate", "render target cache flush",
      "depth stall", nullptr, nullptr, "generic media state clear", "sync GFDT",
      "TLB invalidate", "global snapshot count reset", "CS stall", "store data index",
      nullptr, "LRI post-sync", "global GTT", nullptr, nullptr, nullptr, nullptr, nullptr,
      nullptr, nullptr};
  static const char *const post_sync[4] = {"none", "write immediate", "write PS depth count",
                                           "write timestamp"};
  if (c.ctx->gen >= 6) {
    uint32_t f = at(c, 1);
    char lead[64], none[64];
    snprintf(lead, sizeof(lead), "post-sync %s; ", post_sync[(f >> 14) & 3]);
    snprintf(none, sizeof(none), "post-sync %s", post_sync[(f >> 14) & 3]);
    // Bits 15:14 are a two-bit number and not flags, so they are taken out of the list and named
    // in front of it. 0x00104000 prints as post-sync write immediate; CS stall. Without any flag
    // only the post-sync part is printed.
    put_flags(c, 1, f & ~0xc000u, flags6, lead, none);
    // Index of the immediate data when the address is a single dword. put_addr replaces it from
    // generation 7 on: still 3 on 7, and 4 where the address takes two dwords.
    uint32_t k = 3;
    if (c.ctx->gen == 6)  // the address type is bit 2 of the address here
      put(c, 2, "post-sync address 0x%08x%s", at(c, 2) & ~7u, (at(c, 2) & 4) ? ", global GTT" : "");
    else
      k = put_addr(c, 2, "post-sync");
    put(c, k, "immediate data low 0x%08x", at(c, k));
    put(c, k + 1, "immediate data high 0x%08x", at(c, k + 1));
    return;
  }
  put(c, 1, "post-sync address 0x%08x%s", at(c, 1) & ~7u, (at(c, 1) & 4) ? ", global GTT" : "");
  put(c, 2, "immediate data low 0x%08x", at(c, 2));
  put(c, 3, "immediate data high 0x%08x", at(c, 3));
}

// For generations 4 and 5 the flags are decoded from the header itself: 0x7a00e002 gives post-sync
// write timestamp and depth stall, with four dwords. Newer headers have only the length to show.
static void print_pipe_control_header(cmd &c) {
  uint32_t h = at(c, 0);
  if (c.ctx->gen >= 6) {
    fprintf(c.ctx->out, "0x%08x: 0x%08x: PIPE_CONTROL (%u dwords)\n",
            c.ctx->hw_offset + 4u * c.idx, h, c.len);
    return;
  }
  static const char *const post_sync[4] = {"none", "write immediate", "write PS depth count",
                                           "write timestamp"};
  fprintf(c.ctx->out, "0x%08x: 0x%08x: PIPE_CONTROL (%u dwords): post-sync %s%s%s%s%s%s%s\n",
          c.ctx->hw_offset + 4u * c.idx, h, c.len, post_sync[(h >> 14) & 3],
          (h & (1u << 13)) ? ", depth stall" : "", (h & (1u << 12)) ? ", write cache flush" : "",
          (h & (1u << 11)) ? ", instruction cache invalidate" : "",
          (h & (1u << 10)) ? ", texture cache flush" : "",
          (h & (1u << 9)) ? ", indirect state pointers disable" : "",
          (h & (1u << 8)) ? ", notify" : "");
}

static void f_media_idl(cmd &c) {
  put(c, 1, "reserved");
  put(c, 2, "interface descriptor data length %u", at(c, 2));
  put(c, 3, "interface descriptor data offset 0x%08x", at(c, 3));
}

static void f_media_curbe(cmd &c) {
  put(c, 1, "reserved");
  put(c, 2, "CURBE data length %u", at(c, 2));
  put(c, 3, "CURBE data offset 0x%08x", at(c, 3));
}

static void f_media_object(cmd &c) {
  put(c, 1, "interface descriptor offset %u", at(c, 1) & 0x3f);
}

// key = bits 31:16 of the header
static const cmd_desc gfx_cmds[] = {
    {0x6000, 4, 5, 0xff, 2, "URB_FENCE", nullptr},
    {0x6001, 4, 5, 0xff, 2, "CS_URB_STATE", nullptr},
    {0x6002, 4, 5, 0xff, 2, "CONSTANT_BUFFER", nullptr},
    {0x6003, 4, 5, 0xff, 2, "STATE_PREFETCH", nullptr},
    {0x6101, 4, 99, 0xff, 2, "STATE_BASE_ADDRESS", f_state_base_address},
    {0x6102, 4, 99, 0xff, 2, "STATE_SIP", nullptr},
    {0x6104, 4, 4, 0, 1, "PIPELINE_SELECT", f_pipeline_select},
    {0x6904, 4, 99, 0, 1, "PIPELINE_SELECT", f_pipeline_select},
    {0x680b, 5, 99, 0, 1, "3DSTATE_VF_STATISTICS", nullptr},
    {0x780b, 4, 4, 0, 1, "3DSTATE_VF_STATISTICS", nullptr},
    {0x7000, 4, 5, 0xffff, 2, "MEDIA_STATE_POINTERS", nullptr},
    {0x7000, 6, 99, 0xffff, 2, "MEDIA_VFE_STATE", nullptr},
    {0x7001, 6, 99, 0xffff, 2, "MEDIA_CURBE_LOAD", f_media_curbe},
    {0x7002, 6, 99, 0xffff, 2, "MEDIA_INTERFACE_DESCRIPTOR_LOAD", f_media_idl},
    {0x7003, 6, 99, 0xffff, 2, "MEDIA_GATEWAY_STATE", nullptr},
    {0x7004, 6, 99, 0xffff, 2, "MEDIA_STATE_FLUSH", nullptr},
    {0x7100, 4, 99, 0xffff, 2, "MEDIA_OBJECT", f_media_object},
    {0x7101, 4, 5, 0xffff, 2, "MEDIA_OBJECT_EX", nullptr},
    {0x7102, 6, 99, 0xffff, 2, "MEDIA_OBJECT_PRT", nullptr},
    {0x7103, 6, 99, 0xffff, 2, "MEDIA_OBJECT_WALKER", nullptr},
    {0x7105, 7, 99, 0xffff, 2, "GPGPU_WALKER", nullptr},
    {0x7800, 4, 5, 0xff, 2, "3DSTATE_PIPELINED_POINTERS", nullptr},
    {0x7801, 4, 6, 0xff, 2, "3DSTATE_BINDING_TABLE_POINTERS", nullptr},
    {0x7802, 6, 6, 0xff, 2, "3DSTATE_SAMPLER_STATE_POINTERS", nullptr},
    {0x7804, 7, 99, 0xff, 2, "3DSTATE_CLEAR_PARAMS", nullptr},
    {0x7805, 6, 6, 0xff, 2, "3DSTATE_URB", nullptr},
    {0x7805, 7, 99, 0xff, 2, "3DSTATE_DEPTH_BUFFER", nullptr},
    {0x7806, 7, 99, 0xff, 2, "3DSTATE_STENCIL_BUFFER", nullptr},
    {0x7807, 7, 99, 0xff, 2, "3DSTATE_HIER_DEPTH_BUFFER", nullptr},
    {0x7808, 4, 99, 0xff, 2, "3DSTATE_VERTEX_BUFFERS", nullptr},
    {0x7809, 4, 99, 0xff, 2, "3DSTATE_VERTEX_ELEMENTS", nullptr},
    {0x780a, 4, 99, 0xff, 2, "3DSTATE_INDEX_BUFFER", nullptr},
    {0x780c, 7, 99, 0xff, 2, "3DSTATE_VF", nullptr},
    {0x780d, 6, 6, 0xff, 2, "3DSTATE_VIEWPORT_STATE_POINTERS", nullptr},
    {0x780d, 8, 99, 0xff, 2, "3DSTATE_MULTISAMPLE", nullptr},
    {0x780e, 6, 6, 0xff, 2, "3DSTATE_CC_STATE_POINTERS", nullptr},
    {0x780f, 6, 99, 0xff, 2, "3DSTATE_SCISSOR_STATE_POINTERS", nullptr},
    {0x7810, 6, 99, 0xff, 2, "3DSTATE_VS", nullptr},
    {0x7811, 6, 99, 0xff, 2, "3DSTATE_GS", nullptr},
    {0x7812, 6, 99, 0xff, 2, "3DSTATE_CLIP", nullptr},
    {0x7813, 6, 99, 0xff, 2, "3DSTATE_SF", nullptr},
    {0x7814, 6, 99, 0xff, 2, "3DSTATE_WM", nullptr},
    {0x7815, 6, 99, 0xff, 2, "3DSTATE_CONSTANT_VS", nullptr},
    {0x7816, 6, 99, 0xff, 2, "3DSTATE_CONSTANT_GS", nullptr},
    {0x7817, 6, 99, 0xff, 2, "3DSTATE_CONSTANT_PS", nullptr},
    {0x7818, 6, 99, 0xff, 2, "3DSTATE_SAMPLE_MASK", nullptr},
    {0x7819, 7, 99, 0xff, 2, "3DSTATE_CONSTANT_HS", nullptr},
    {0x781a, 7, 99, 0xff, 2, "3DSTATE_CONSTANT_DS", nullptr},
    {0x781b, 7, 99, 0xff, 2, "3DSTATE_HS", nullptr},
    {0x781c, 7, 99, 0xff, 2, "3DSTATE_TE", nullptr},
    {0x781d, 7, 99, 0xff, 2, "3DSTATE_DS", nullptr},
    {0x781e, 7, 99, 0xff, 2, "3DSTATE_STREAMOUT", nullptr},
    {0x781f, 7, 99, 0xff, 2, "3DSTATE_SBE", nullptr},
    {0x7820, 7, 99, 0xff, 2, "3DSTATE_PS", nullptr},
    {0x7821, 7, 99, 0xff, 2, "3DSTATE_VIEWPORT_STATE_POINTERS_SF_CLIP", nullptr},
    {0x7823, 7, 99, 0xff, 2, "3DSTATE_VIEWPORT_STATE_POINTERS_CC", nullptr},
    {0x7824, 7, 99, 0xff, 2, "3DSTATE_BLEND_STATE_POINTERS", nullptr},
    {0x7825, 7, 99, 0xff, 2, "3DSTATE_DEPTH_STENCIL_STATE_POINTERS", nullptr},
    {0x7826, 7, 99, 0xff, 2, "3DSTATE_BINDING_TABLE_POINTERS_VS", nullptr},
    {0x7827, 7, 99, 0xff, 2, "3DSTATE_BINDING_TABLE_POINTERS_HS", nullptr},
    {0x7828, 7, 99, 0xff, 2, "3DSTATE_BINDING_TABLE_POINTERS_DS", nullptr},
    {0x7829, 7, 99, 0xff, 2, "3DSTATE_BINDING_TABLE_POINTERS_GS", nullptr},
    {0x782a, 7, 99, 0xff, 2, "3DSTATE_BINDING_TABLE_POINTERS_PS", nullptr},
    {0x782b, 7, 99, 0xff, 2, "3DSTATE_SAMPLER_STATE_POINTERS_VS", nullptr},
    {0x782c, 7, 99, 0xff, 2, "3DSTATE_SAMPLER_STATE_POINTERS_HS", nullptr},
    {0x782d, 7, 99, 0xff, 2, "3DSTATE_SAMPLER_STATE_POINTERS_DS", nullptr},
    {0x782e, 7, 99, 0xff, 2, "3DSTATE_SAMPLER_STATE_POINTERS_GS", nullptr},
    {0x782f, 7, 99, 0xff, 2, "3DSTATE_SAMPLER_STATE_POINTERS_PS", nullptr},
    {0x7830, 7, 99, 0xff, 2, "3DSTATE_URB_VS", nullptr},
    {0x7831, 7, 99, 0xff, 2, "3DSTATE_URB_HS", nullptr},
    {0x7832, 7, 99, 0xff, 2, "3DSTATE_URB_DS", nullptr},
    {0x7833, 7, 99, 0xff, 2, "3DSTATE_URB_GS", nullptr},
    {0x7849, 8, 99, 0xff, 2, "3DSTATE_VF_INSTANCING", nullptr},
    {0x784a, 8, 99, 0xff, 2, "3DSTATE_VF_SGVS", nullptr},
    {0x784b, 8, 99, 0xff, 2, "3DSTATE_VF_TOPOLOGY", nullptr},
    {0x784c, 8, 99, 0xff, 2, "3DSTATE_WM_CHROMAKEY", nullptr},
    {0x784d, 8, 99, 0xff, 2, "3DSTATE_PS_BLEND", nullptr},
    {0x784e, 8, 99, 0xff, 2, "3DSTATE_WM_DEPTH_STENCIL", nullptr},
    {0x784f, 8, 99, 0xff, 2, "3DSTATE_PS_EXTRA", nullptr},
    {0x7850, 8, 99, 0xff, 2, "3DSTATE_RASTER", nullptr},
    {0x7851, 8, 99, 0xff, 2, "3DSTATE_SBE_SWIZ", nullptr},
    {0x7852, 8, 99, 0xff, 2, "3DSTATE_WM_HZ_OP", nullptr},
    {0x7900, 4, 99, 0xff, 2, "3DSTATE_DRAWING_RECTANGLE", f_drawing_rectangle},
    {0x7901, 4, 5, 0xff, 2, "3DSTATE_CONSTANT_COLOR", nullptr},
    {0x7902, 4, 99, 0xff, 2, "3DSTATE_SAMPLER_PALETTE_LOAD0", nullptr},
    {0x7904, 4, 99, 0xff, 2, "3DSTATE_CHROMA_KEY", nullptr},
    {0x7905, 4, 6, 0xff, 2, "3DSTATE_DEPTH_BUFFER", nullptr},
    {0x7906, 4, 99, 0xff, 2, "3DSTATE_POLY_STIPPLE_OFFSET", nullptr},
    {0x7907, 4, 99, 0xff, 2, "3DSTATE_POLY_STIPPLE_PATTERN", nullptr},
    {0x7908, 4, 99, 0xff, 2, "3DSTATE_LINE_STIPPLE", nullptr},
    {0x7909, 4, 99, 0xff, 2, "3DSTATE_GLOBAL_DEPTH_OFFSET_CLAMP", nullptr},
    {0x790a, 4, 99, 0xff, 2, "3DSTATE_AA_LINE_PARAMS", nullptr},
    {0x790b, 4, 6, 0xff, 2, "3DSTATE_GS_SVB_INDEX", nullptr},
    {0x790d, 6, 7, 0xff, 2, "3DSTATE_MULTISAMPLE", nullptr},
    {0x790e, 6, 6, 0xff, 2, "3DSTATE_STENCIL_BUFFER", nullptr},
    {0x790f, 6, 6, 0xff, 2, "3DSTATE_HIER_DEPTH_BUFFER", nullptr},
    {0x7910, 5, 6, 0xff, 2, "3DSTATE_CLEAR_PARAMS", nullptr},
    {0x7911, 6, 99, 0xff, 2, "3DSTATE_MONOFILTER_SIZE", nullptr},
    {0x7912, 7, 99, 0xff, 2, "3DSTATE_PUSH_CONSTANT_ALLOC_VS", nullptr},
    {0x7913, 7, 99, 0xff, 2, "3DSTATE_PUSH_CONSTANT_ALLOC_HS", nullptr},
    {0x7914, 7, 99, 0xff, 2, "3DSTATE_PUSH_CONSTANT_ALLOC_DS", nullptr},
    {0x7915, 7, 99, 0xff, 2, "3DSTATE_PUSH_CONSTANT_ALLOC_GS", nullptr},
    {0x7916, 7, 99, 0xff, 2, "3DSTATE_PUSH_CONSTANT_ALLOC_PS", nullptr},
    {0x7917, 7, 99, 0xff, 2, "3DSTATE_SO_DECL_LIST", nullptr},
    {0x7918, 7, 99, 0xff, 2, "3DSTATE_SO_BUFFER", nullptr},
    {0x7a00, 4, 99, 0xff, 2, "PIPE_CONTROL", f_pipe_control},
    {0x7b00, 4, 99, 0xff, 2, "3DPRIMITIVE", f_3dprimitive},
};

// ---------------------------------------------------------------------------
// Decoding loop

#define N_OF(t) (sizeof(t) / sizeof((t)[0]))

// Prints the line for dword 0 in place of emit's default. Such a function must write the complete
// line, since emit then prints nothing for the header itself.
typedef void (*header_fn)(cmd &c);

// Prints a command whose length is known; returns the dwords it takes.
static uint32_t emit(dctx *ctx, uint32_t i, uint32_t len, const char *name,
                     field_fn fields, header_fn header = nullptr) {
  uint32_t left = ctx->count - i;
  // A command that runs past the end is listed raw, and its header and field functions are not
  // called, since they rely on all dwords being present. With 10 dwords in the batch, a length of
  // 4 at index 8 reports 2 of 4 present. Returning left ends the loop.
  if (len > left) {
    raw_line(ctx, i, "%s: command truncated, %u of %u dwords present", name, left, len);
    for (uint32_t j = 1; j < left; j++)
      raw_line(ctx, i + j, "   dword %u (truncated command)", j);
    return left;
  }
  cmd c = {ctx, name, i, len, 0};
  if (header)
    header(c);
  else if (len == 1)
    raw_line(ctx, i, "%s", name);
  else
    raw_line(ctx, i, "%s (%u dwords)", name, len);
  if (fields)
    fields(c);
  finish(c);
  return len;
}

// The length field holds the number of dwords less two. min_len raises a result that is too small:
// before generation 8 a MI_STORE_REGISTER_MEM with field 0 gives 2 and is taken as 3, so that its
// address is not read as the next header.
static uint32_t cmd_len(const cmd_desc *d, uint32_t dw) {
  if (!d->len_mask)
    return 1;
  uint32_t len = (dw & d->len_mask) + 2;
  return len < d->min_len ? d->min_len : len;
}

// Used when bit 22 is set, just below the opcode; the 22 bits under it are the value written.
static void mi_noop_header(cmd &c) {
  raw_line(c.ctx, c.idx, "MI_NOOP, write NOPID 0x%06x", at(c, 0) & 0x3fffff);
}

// The post-sync codes are not the same as for PIPE_CONTROL: value 2 has no name here, so the
// tables cannot be shared.
static void mi_flush_dw_header(cmd &c) {
  static const char *const ps[4] = {"none", "write immediate", "?", "write timestamp"};
  uint32_t dw = at(c, 0);
  raw_line(c.ctx, c.idx, "MI_FLUSH_DW (%u dwords): post-sync %s%s%s%s", c.len, ps[(dw >> 14) & 3],
           (dw & (1u << 21)) ? ", store data index" : "",
           (dw & (1u << 18)) ? ", TLB invalidate" : "",
           (dw & (1u << 7)) ? ", video pipeline cache invalidate" : "");
}

static void mi_bb_start_header(cmd &c) {
  uint32_t dw = at(c, 0);
  // The address space is told by different bits: bit 8 from generation 6 on, bits 7:6 on 4 and 5,
  // and nothing before. These bits lie above the six-bit length field, so they do not disturb
  // cmd_len.
  const char *space = "";
  if (c.ctx->gen >= 6)
    space = (dw & (1u << 8)) ? ", PPGTT" : ", GGTT";
  else if (c.ctx->gen >= 4 && ((dw >> 6) & 3) == 2)
    space = ", GTT";
  raw_line(c.ctx, c.idx, "MI_BATCH_BUFFER_START (%u dwords)%s", c.len, space);
}

static uint32_t decode_mi(dctx *ctx, uint32_t i, bool *end) {
  uint32_t dw = ctx->data[i];
  uint32_t op = (dw >> 23) & 0x3f;
  const cmd_desc *d = find_desc(mi_cmds, N_OF(mi_cmds), op, ctx->gen);
  if (!d) {
    // The name may live on the stack because emit has finished printing before it returns.
    char name[48];
    snprintf(name, sizeof(name), "unknown MI command 0x%02x", op);
    // The opcodes from 0x10 on carry a length field.
    return emit(ctx, i, op >= 0x10 ? (dw & 0x3f) + 2 : 1, name, nullptr);
  }
  // Only tells the loop that the batch ends here. The command is still printed below, and the loop
  // decides whether to go on.
  if (op == 0x0a)
    *end = true;
  // The default header is replaced for three commands. The generation test on 0x26 is needed
  // because the same opcode is a different command on generation 5.
  header_fn header = nullptr;
  if (op == 0x00 && (dw & (1u << 22)))
    header = mi_noop_header;
  else if (op == 0x26 && ctx->gen >= 6)
    header = mi_flush_dw_header;
  else if (op == 0x31)
    header = mi_bb_start_header;
  return emit(ctx, i, cmd_len(d, dw), d->name, d->fields, header);
}

static void blt_header_src(cmd &c) { put_blt_header(c, true); }
static void blt_header_dst(cmd &c) { put_blt_header(c, false); }

static uint32_t decode_2d(dctx *ctx, uint32_t i) {
  uint32_t dw = ctx->data[i];
  uint32_t op = (dw >> 22) & 0x7f;
  const cmd_desc *d = find_desc(blt_cmds, N_OF(blt_cmds), op, ctx->gen);
  // Here the length always comes from the low eight bits, for known and unknown opcodes alike, and
  // cmd_len is not used.
  uint32_t len = (dw & 0xff) + 2;
  if (!d) {
    char name[48];
    snprintf(name, sizeof(name), "unknown 2D command 0x%02x", op);
    return emit(ctx, i, len, name, nullptr);
  }
  // The opcodes for which bit 15 of the header is reported as source tiling.
  bool src = op == 0x53 || op == 0x43 || op == 0x42 || op == 0x54;
  return emit(ctx, i, len, d->name, d->fields, src ? blt_header_src : blt_header_dst);
}

static void legacy_prim_header(cmd &c) {
  raw_line(c.ctx, c.idx, "3DPRIMITIVE %s, %s (%u dwords)", legacy_prim_names[(at(c, 0) >> 18) & 0xf],
           (at(c, 0) & (1u << 23)) ? "indirect vertices" : "inline vertices", c.len);
}

// Bits 28:24 choose between multi-dword state (0x1d), primitives (0x1f), single-dword state with a
// second opcode (0x1c) and plain single-dword state. For example 0x7d8e0001 is opcode 0x1d with
// sub-opcode 0x8e, 3DSTATE_BUF_INFO, 1 + 2 = 3 dwords.
static uint32_t decode_3d_legacy(dctx *ctx, uint32_t i) {
  uint32_t dw = ctx->data[i];
  uint32_t op = (dw >> 24) & 0x1f;
  const cmd_desc *d = nullptr;
  char name[48];
  if (op == 0x1d) {
    uint32_t sub = (dw >> 16) & 0xff;
    d = find_desc(legacy_multi, N_OF(legacy_multi), sub, ctx->gen);
    if (d)
      return emit(ctx, i, cmd_len(d, dw), d->name, d->fields);
    snprintf(name, sizeof(name), "unknown 3D state 0x1d%02x", sub);
    return emit(ctx, i, (dw & 0xff) + 2, name, nullptr);
  }
  if (op == 0x1f) {
    // Indirect vertices lie outside the command, so it is a single dword. Inline ones follow it
    // and are counted by the low 16 bits: 0x7f1c0004 is a RECTLIST of six dwords, header included.
    uint32_t len = (dw & (1u << 23)) ? 1 : (dw & 0xffff) + 2;
    return emit(ctx, i, len, "3DPRIMITIVE", f_legacy_prim, legacy_prim_header);
  }
  if (op == 0x1c) {
    uint32_t sub = (dw >> 19) & 0x1f;
    d = find_desc(legacy_1c, N_OF(legacy_1c), sub, ctx->gen);
    if (d)
      return emit(ctx, i, 1, d->name, nullptr);
    snprintf(name, sizeof(name), "unknown 3D state 0x1c/0x%02x", sub);
    return emit(ctx, i, 1, name, nullptr);
  }
  d = find_desc(legacy_single, N_OF(legacy_single), op, ctx->gen);
  if (d)
    return emit(ctx, i, 1, d->name, nullptr);
  snprintf(name, sizeof(name), "unknown 3D command 0x%02x", op);
  return emit(ctx, i, 1, name, nullptr);
}

static const char *pipeline_names[4] = {"3D", "media", "GPGPU", "?"};
static void pipeline_select_header(cmd &c) {
  raw_line(c.ctx, c.idx, "PIPELINE_SELECT %s", pipeline_names[at(c, 0) & 3]);
}

static uint32_t decode_gfx(dctx *ctx, uint32_t i) {
  uint32_t dw = ctx->data[i];
  // The key keeps the client type and subtype bits, so table keys read like the start of the
  // dword: 0x7a000003 has key 0x7a00 and five dwords.
  uint32_t key = dw >> 16;
  const cmd_desc *d = find_desc(gfx_cmds, N_OF(gfx_cmds), key, ctx->gen);
  if (!d) {
    char name[48];
    uint32_t subtype = (dw >> 27) & 3;
    snprintf(name, sizeof(name), "unknown 3D command 0x%04x", key);
    // Without a table row the subtype in bits 28:27 gives the length: 1 is a single dword, 2 has a
    // 16-bit length field, the others an 8-bit one. This lets the loop find the next header after
    // an unknown command.
    uint32_t len = subtype == 1 ? 1 : subtype == 2 ? (dw & 0xffff) + 2 : (dw & 0xff) + 2;
    return emit(ctx, i, len, name, nullptr);
  }
  // The field function serves as a marker here. Its address in the table row picks the special
  // header, and nullptr is passed on, so it is not called. The test below uses f_pipe_control as a
  // marker too, but passes it on to print the operands.
  if (d->fields == f_pipeline_select)
    return emit(ctx, i, 1, d->name, nullptr, pipeline_select_header);
  if (d->fields == f_pipe_control)
    return emit(ctx, i, cmd_len(d, dw), d->name, d->fields, print_pipe_control_header);
  return emit(ctx, i, cmd_len(d, dw), d->name, d->fields);
}

// Walks the batch from header to header, in the order the dwords lie in memory. A batch start
// command is printed like the others and its target is not followed. Without a context or a batch
// it returns before touching the output.
extern "C" void drm_mirel_decode(struct drm_mirel_decode *ctx) {
  if (!ctx || !ctx->data)
    return;
  uint32_t i = 0;
  while (i < ctx->count) {
    uint32_t dw = ctx->data[i];
    uint32_t type = dw >> 29;
    bool end = false;
    uint32_t n;
    switch (type) {
    case 0:
      n = decode_mi(ctx, i, &end);
      break;
    case 2:
      n = decode_2d(ctx, i);
      break;
    case 3:
      n = ctx->gen <= 3 ? decode_3d_legacy(ctx, i) : decode_gfx(ctx, i);
      break;
    // No length is known for these client types, so one dword is taken and the next is tried as a
    // header.
    default: {
      char name[48];
      snprintf(name, sizeof(name), "unknown command type %u", type);
      n = emit(ctx, i, 1, name, nullptr);
      break;
    }
    }
    // Moving on by at least one dword keeps the loop from hanging should a decoder ever return 0.
    i += n ? n : 1;
    if (end && !ctx->dump_past_end)
      break;
  }
  // Pushes the text out before returning, also for an empty batch. The stream stays open and
  // remains the caller's.
  fflush(ctx->out);
}
