// Text renderings of DLT messages: the header line and the payload as
// decoded verbose arguments, hex, or hex with ASCII. Every rendering stays
// inside the caller's buffer and is always terminated.

#include <dlt/dlt.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "dlt_internal.h"

// Turns the fields and payload of an already decoded dlt_message into printable text; the message
// is only read, never changed. The entry points first go through begin_text, which sets up a
// text_out over the caller's buffer, and the rendering functions then append to it through the
// out_ helpers. Verbose payloads are walked argument by argument with an arg_reader, whose
// position moves on with each successful take. The print functions render the header and then the
// payload into the same buffer, so each part has to reach standard output before the next is
// rendered.
#define DLT_VERSION_TEXT "DLT Package Version: 2.17.0 kaldor-suite libdlt"

void dlt_get_version(char *buf, size_t size)
{
  if (!buf || size == 0)
    return;
  snprintf(buf, size, "%s", DLT_VERSION_TEXT);
}

namespace {

// Appends text to a fixed buffer, cutting it at the end of the buffer.
struct text_out {
  // Between calls len stays below size and buf[len] is the terminator. Once full is set nothing
  // more is appended, so a short later piece cannot land behind a cut one.
  char *buf;
  size_t size;
  size_t len;
  bool full;
};

// Needs a size of at least 1, because the terminator is written at once; begin_text checks that.
void out_init(text_out *o, char *buf, size_t size)
{
  o->buf = buf;
  o->size = size;
  o->len = 0;
  o->full = false;
  buf[0] = '\0';
}

void out_printf(text_out *o, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void out_printf(text_out *o, const char *fmt, ...)
{
  if (o->full)
    return;
  va_list ap;
  va_start(ap, fmt);
  size_t room = o->size - o->len;
  int n = vsnprintf(o->buf + o->len, room, fmt, ap);
  va_end(ap);
  if (n < 0)
    return;
  // vsnprintf returns the length it wanted, without the terminator, so n equal to room is already
  // a cut. With size 8 and len 5, room is 3: "abc" gives n = 3, only "ab" is stored, and len
  // becomes 7.
  if ((size_t)n >= room) {
    o->len = o->size - 1;
    o->full = true;
  } else {
    o->len += (size_t)n;
  }
}

void out_char(text_out *o, char c)
{
  if (o->full)
    return;
  if (o->len + 1 >= o->size) {
    o->full = true;
    return;
  }
  o->buf[o->len++] = c;
  o->buf[o->len] = '\0';
}

// Text from a log message goes to terminals: control bytes are escaped.
void out_text(text_out *o, const uint8_t *s, size_t n)
{
  for (size_t i = 0; i < n && !o->full; i++) {
    uint8_t c = s[i];
    if (c == '\n')
      out_printf(o, "\\n");
    else if (c == '\r')
      out_printf(o, "\\r");
    else if (c == '\t')
      out_printf(o, "\\t");
    else if (c < 0x20 || c == 0x7f)
      out_printf(o, "\\x%02x", c);
    else
      out_char(o, (char)c);
  }
}

// The id need not be terminated: reading stops at a zero byte or after DLT_ID_SIZE characters.
// Blanks, control bytes and bytes outside ASCII become '-', and an empty id shows as a single '-',
// so the space-separated columns of the header line stay countable.
void out_id(text_out *o, const char *id)
{
  char shown[DLT_ID_SIZE + 1];
  int n = 0;
  for (; n < DLT_ID_SIZE && id[n]; n++)
    shown[n] = (id[n] > 0x20 && id[n] < 0x7f) ? id[n] : '-';
  if (n == 0)
    shown[n++] = '-';
  shown[n] = '\0';
  out_printf(o, "%-4s", shown);
}

void out_hex(text_out *o, const uint8_t *p, size_t n)
{
  for (size_t i = 0; i < n && !o->full; i++)
    out_printf(o, i ? " %02x" : "%02x", p[i]);
}

const char *type_name(uint8_t msin)
{
  static const char *const names[] = {"log", "app_trace", "nw_trace", "control"};
  unsigned t = DLT_MSIN_MSTP(msin);
  return t < 4 ? names[t] : "unknown";
}

const char *subtype_name(uint8_t msin)
{
  // Subtypes count from 1, so the empty entry at index 0 only keeps the numbers aligned and is
  // never returned.
  static const char *const log[] = {"",     "fatal", "error",  "warn",
                                    "info", "debug", "verbose"};
  static const char *const app[] = {"", "variable", "func_in", "func_out", "state", "vfb"};
  static const char *const nw[] = {"", "ipc", "can", "flexray", "most"};
  static const char *const ctrl[] = {"", "request", "response", "time"};
  unsigned t = DLT_MSIN_MSTP(msin), s = DLT_MSIN_MTIN(msin);
  switch (t) {
  case DLT_TYPE_LOG:
    return s >= 1 && s <= 6 ? log[s] : "unknown";
  case DLT_TYPE_APP_TRACE:
    return s >= 1 && s <= 5 ? app[s] : "unknown";
  case DLT_TYPE_NW_TRACE:
    return s >= 1 && s <= 4 ? nw[s] : "unknown";
  case DLT_TYPE_CONTROL:
    return s >= 1 && s <= 3 ? ctrl[s] : "unknown";
  }
  return "unknown";
}

// Reads the argument stream of a verbose payload, in its byte order.
struct arg_reader {
  const uint8_t *p;
  size_t left;
  bool big_endian;
};

// On failure the reader stays where it was and out is not set. On success out points into the
// payload itself, so it is valid only as long as the message's databuffer.
bool take(arg_reader *r, size_t n, const uint8_t **out)
{
  if (r->left < n)
    return false;
  *out = r->p;
  r->p += n;
  r->left -= n;
  return true;
}

// Takes the bytes from least to most significant: 01 02 gives 0x0201 in little-endian and 0x0102
// in big-endian order. n must not exceed 8, or the shift would pass the width of v.
uint64_t value_of(const arg_reader *r, const uint8_t *p, size_t n)
{
  uint64_t v = 0;
  for (size_t i = 0; i < n; i++)
    v |= (uint64_t)p[r->big_endian ? n - 1 - i : i] << (8 * i);
  return v;
}

bool take_uint(arg_reader *r, size_t n, uint64_t *v)
{
  const uint8_t *p;
  if (!take(r, n, &p))
    return false;
  *v = value_of(r, p, n);
  return true;
}

// Renders one argument; false when the payload does not hold it.
bool render_argument(text_out *o, arg_reader *r)
{
  uint64_t type;
  if (!take_uint(r, 4, &type))
    return false;
  const uint8_t *p;
  uint64_t n16, unit16 = 0;
  size_t tyle = type & DLT_TYPE_INFO_TYLE;
  // Length codes 1 to 5 mean 1, 2, 4, 8 and 16 bytes, so code 3 gives 1 << 2 = 4. Other codes give
  // 0, which is refused below for numeric arguments.
  size_t width = tyle >= 1 && tyle <= 5 ? (size_t)1 << (tyle - 1) : 0;
  bool numeric = type & (DLT_TYPE_INFO_BOOL | DLT_TYPE_INFO_SINT | DLT_TYPE_INFO_UINT |
                         DLT_TYPE_INFO_FLOA);
  if (type & (DLT_TYPE_INFO_ARAY | DLT_TYPE_INFO_STRU)) {
    out_printf(o, "<unsupported argument type 0x%08" PRIx64 ">", type);
    // The size of such an argument is not known here, so the start of the next one cannot be
    // found; false makes render_ascii stop.
    return false;
  }
  if (type & (DLT_TYPE_INFO_STRG | DLT_TYPE_INFO_RAWD | DLT_TYPE_INFO_TRAI)) {
    if (!take_uint(r, 2, &n16))
      return false;
    // The data length comes before the name length, and the name before the data. The name is
    // skipped, not shown.
    if (type & DLT_TYPE_INFO_VARI) {
      uint64_t name;
      if (!take_uint(r, 2, &name) || !take(r, name, &p))
        return false;
    }
    if (!take(r, n16, &p))
      return false;
    if (type & DLT_TYPE_INFO_RAWD) {
      out_hex(o, p, n16);
    } else {
      size_t len = 0;
      // The reader has already passed all n16 bytes, so stopping at the first zero byte only
      // shortens the display: "abc" with its terminator has n16 = 4 and shows 3 characters.
      while (len < n16 && p[len])
        len++;
      out_text(o, p, len);
    }
    return true;
  }
  if (!numeric || width == 0) {
    out_printf(o, "<unsupported argument type 0x%08" PRIx64 ">", type);
    return false;
  }
  if (type & DLT_TYPE_INFO_VARI) {
    uint64_t name;
    if (!take_uint(r, 2, &name))
      return false;
    // Both lengths precede both strings, so name and unit can be skipped in one step. A bool has
    // no unit length, and unit16 keeps its 0.
    if (!(type & DLT_TYPE_INFO_BOOL) && !take_uint(r, 2, &unit16))
      return false;
    if (!take(r, name + unit16, &p))
      return false;
  }
  if (type & DLT_TYPE_INFO_FIXP) {
    // Quantisation (float32) and offset (32 bits up to 32-bit values, else
    // as wide as the value): not applied.
    size_t offset = tyle == DLT_TYLE_128BIT ? 16 : tyle == DLT_TYLE_64BIT ? 8 : 4;
    if (!take(r, 4 + offset, &p))
      return false;
  }
  if (!take(r, width, &p))
    return false;
  // Must come before value_of, which holds at most 8 bytes. Any 16-byte value, signed or float
  // included, is shown as hex with the most significant byte first.
  if (width > 8) {
    out_printf(o, "0x");
    for (size_t i = 0; i < width; i++)
      out_printf(o, "%02x", p[r->big_endian ? i : width - 1 - i]);
    return true;
  }
  uint64_t v = value_of(r, p, width);
  if (type & DLT_TYPE_INFO_BOOL) {
    out_printf(o, "%s", v ? "true" : "false");
  } else if (type & DLT_TYPE_INFO_FLOA) {
    if (width == 4) {
      uint32_t b = (uint32_t)v;
      float f;
      memcpy(&f, &b, 4);
      out_printf(o, "%g", (double)f);
    } else if (width == 8) {
      double d;
      memcpy(&d, &v, 8);
      out_printf(o, "%g", d);
    } else {
      out_printf(o, "<float of %zu bytes>", width);
    }
  } else if (type & DLT_TYPE_INFO_SINT) {
    // Moves the value's sign bit to bit 63 and shifts back arithmetically. For width 1, 0xff is
    // shifted by 56 both ways and becomes -1; for width 8 the shift is 0.
    int64_t s = (int64_t)(v << (64 - 8 * width)) >> (64 - 8 * width);
    out_printf(o, "%" PRId64, s);
  } else {
    out_printf(o, "%" PRIu64, v);
  }
  return true;
}

void render_ascii(text_out *o, const dlt_message *m)
{
  arg_reader r = {m->databuffer, (size_t)m->datasize, (m->htyp & DLT_HTYP_MSBF) != 0};
  if (m->has_extended && (m->msin & DLT_MSIN_VERB)) {
    // The header's argument count sets the limit, but a payload that ends earlier stops the loop
    // through render_argument. Bytes left after the last counted argument are not shown.
    for (int i = 0; i < m->noar && !o->full; i++) {
      if (i)
        out_char(o, ' ');
      if (!render_argument(o, &r)) {
        out_printf(o, "<malformed argument %d>", i + 1);
        return;
      }
    }
    return;
  }
  // Non-verbose: message id, then the data as text.
  uint64_t id;
  // A payload under 4 bytes has no room for an id; the failed take consumed nothing, so the whole
  // payload is shown as text.
  if (!take_uint(&r, 4, &id)) {
    out_text(o, m->databuffer, (size_t)m->datasize);
    return;
  }
  out_printf(o, "[%" PRIu64 "] ", id);
  for (size_t i = 0; i < r.left && !o->full; i++) {
    uint8_t c = r.p[i];
    out_char(o, c >= 0x20 && c < 0x7f ? (char)c : '-');
  }
}

void render_mixed(text_out *o, const uint8_t *p, size_t n)
{
  for (size_t line = 0; line < n && !o->full; line += 16) {
    size_t k = n - line < 16 ? n - line : 16;
    out_printf(o, "%06zx: ", line);
    // Missing bytes of a short last line are padded with blanks so that the text column stays
    // aligned: with n = 20 the second line has k = 4 and 12 blank cells. The inner condition also
    // keeps p from being read past its end.
    for (size_t i = 0; i < 16; i++)
      out_printf(o, i < k ? "%02x " : "   ", i < k ? p[line + i] : 0);
    out_char(o, ' ');
    for (size_t i = 0; i < k; i++) {
      uint8_t c = p[line + i];
      out_char(o, c >= 0x20 && c < 0x7f ? (char)c : '.');
    }
    out_char(o, '\n');
  }
}

// Starts a rendering into text: empty, and false when there is nothing
// to render or nowhere to put it.
bool begin_text(const dlt_message *m, char *text, size_t size, text_out *o)
{
  if (!text || size == 0)
    return false;
  // Done before the message is checked, so the caller gets an empty string even when false is
  // returned for a missing or empty message.
  out_init(o, text, size);
  return m && m->headersize > 0;
}

} // namespace

int dlt_message_header(struct dlt_message *m, char *text, size_t size, int verbose)
{
  text_out o;
  if (!begin_text(m, text, size, &o))
    return DLT_RETURN_WRONG_PARAMETER;
  time_t t = (time_t)m->storage_seconds;
  struct tm tm;
  char when[32] = "----/--/-- --:--:--";
  if (localtime_r(&t, &tm))
    strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S", &tm);
  int32_t usec = m->storage_microseconds;
  // An out-of-range value would break the six-digit fraction, so it is shown as 0.
  if (usec < 0 || usec > 999999)
    usec = 0;
  // The timestamp is split into a whole part and four decimals: 123456 is shown as 12.3456.
  out_printf(&o, "%s.%06d %10u.%04u %03u ", when, (int)usec, m->timestamp / 10000,
             m->timestamp % 10000, m->mcnt);
  out_id(&o, m->ecu);
  out_char(&o, ' ');
  if (m->has_extended) {
    out_id(&o, m->apid);
    out_char(&o, ' ');
    out_id(&o, m->ctid);
    out_printf(&o, " %s %s %s %u", type_name(m->msin), subtype_name(m->msin),
               (m->msin & DLT_MSIN_VERB) ? "V" : "N", m->noar);
  } else {
    out_printf(&o, "---- ---- - - N 0");
  }
  if (verbose)
    out_printf(&o, " session %u", m->session_id);
  return DLT_RETURN_OK;
}

int dlt_message_payload(struct dlt_message *m, char *text, size_t size, int type,
                        int verbose)
{
  text_out o;
  if (!begin_text(m, text, size, &o))
    return DLT_RETURN_WRONG_PARAMETER;
  switch (type) {
  case DLT_OUTPUT_HEX:
    out_hex(&o, m->databuffer, (size_t)m->datasize);
    break;
  case DLT_OUTPUT_ASCII:
    render_ascii(&o, m);
    break;
  case DLT_OUTPUT_MIXED_FOR_PLAIN:
    render_mixed(&o, m->databuffer, (size_t)m->datasize);
    break;
  default:
    return DLT_RETURN_WRONG_PARAMETER;
  }
  return DLT_RETURN_OK;
}

// Header line, then the payload in the given rendering, on standard output.
static int print_message(struct dlt_message *m, char *text, size_t size, int type,
                         const char *between, const char *after, int verbose)
{
  if (dlt_message_header(m, text, size, verbose) < 0)
    return DLT_RETURN_ERROR;
  // Has to be written now, as the payload is rendered into the same buffer. If that rendering
  // fails, the header is already out.
  fputs(text, stdout);
  fputs(between, stdout);
  if (dlt_message_payload(m, text, size, type, verbose) < 0)
    return DLT_RETURN_ERROR;
  fputs(text, stdout);
  // Each message ends its line, also when its rendering was cut at the end
  // of the buffer: the next message starts a line of its own.
  size_t n = strlen(text);
  // Applies only when no closing text is given. An empty payload needs no newline here, since the
  // "\n" passed as between has already ended the header line.
  if (!*after && n && text[n - 1] != '\n')
    after = "\n";
  fputs(after, stdout);
  return DLT_RETURN_OK;
}

int dlt_message_print_hex(struct dlt_message *m, char *text, size_t size, int verbose)
{
  return print_message(m, text, size, DLT_OUTPUT_HEX, " [", "]\n", verbose);
}

int dlt_message_print_ascii(struct dlt_message *m, char *text, size_t size, int verbose)
{
  return print_message(m, text, size, DLT_OUTPUT_ASCII, " [", "]\n", verbose);
}

int dlt_message_print_mixed_plain(struct dlt_message *m, char *text, size_t size,
                                  int verbose)
{
  return print_message(m, text, size, DLT_OUTPUT_MIXED_FOR_PLAIN, "\n", "", verbose);
}
