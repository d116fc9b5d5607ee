// Storage-file side of libdlt: reading, indexing and filtering DLT storage
// files, and decoding single messages.

#include <dlt/dlt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "dlt_internal.h"

static const uint8_t storage_pattern[4] = {'D', 'L', 'T', 0x01};

// The window must hold the largest message; small enough to stay in the
// cache while its messages are parsed.
static const size_t window_size = 256u << 10;
static const size_t largest_message = DLT_STORAGE_HEADER_SIZE + DLT_MESSAGE_LEN_MAX;
static_assert(window_size >= largest_message, "read window too small");

// Storage header and standard header: the least a message has.
static const size_t header_min = DLT_STORAGE_HEADER_SIZE + DLT_STANDARD_HEADER_SIZE;

static inline uint32_t load32(const void *p)
{
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

static inline bool is_pattern(const uint8_t *p) { return load32(p) == load32(storage_pattern); }

static size_t standard_extras(uint8_t htyp)
{
  return ((htyp & DLT_HTYP_WEID) ? 4 : 0) + ((htyp & DLT_HTYP_WSID) ? 4 : 0) +
         ((htyp & DLT_HTYP_WTMS) ? 4 : 0);
}

// Checks the headers at data (storage header first, at least 20 bytes).
// Returns the whole message size, or 0 when the headers are not valid.
static inline size_t message_extent(const uint8_t *data)
{
  if (!is_pattern(data))
    return 0;
  uint8_t htyp = data[DLT_STORAGE_HEADER_SIZE];
  if ((htyp & DLT_HTYP_VERSION_MASK) != DLT_HTYP_VERSION_1)
    return 0;
  size_t len = dlt_be16(data + DLT_STORAGE_HEADER_SIZE + 2);
  size_t need = DLT_STANDARD_HEADER_SIZE + standard_extras(htyp) +
                ((htyp & DLT_HTYP_UEH) ? DLT_EXTENDED_HEADER_SIZE : 0);
  if (len < need)
    return 0;
  return DLT_STORAGE_HEADER_SIZE + len;
}

// Where the ids of the extended header sit, or NULL without one.
static const uint8_t *extended_header(const uint8_t *data)
{
  uint8_t htyp = data[DLT_STORAGE_HEADER_SIZE];
  if (!(htyp & DLT_HTYP_UEH))
    return nullptr;
  return data + DLT_STORAGE_HEADER_SIZE + DLT_STANDARD_HEADER_SIZE +
         standard_extras(htyp);
}

int dlt_message_read(struct dlt_message *m, const uint8_t *data, size_t length,
                     int verbose)
{
  if (!m || !data || length < header_min)
    return DLT_RETURN_ERROR;
  size_t total = message_extent(data);
  if (total == 0 || total > length) {
    if (verbose)
      fprintf(stderr, "dlt_message_read: no whole message in %zu bytes\n", length);
    return DLT_RETURN_ERROR;
  }
  uint8_t htyp = data[DLT_STORAGE_HEADER_SIZE];
  size_t hsize = DLT_STORAGE_HEADER_SIZE + DLT_STANDARD_HEADER_SIZE +
                 standard_extras(htyp) +
                 ((htyp & DLT_HTYP_UEH) ? DLT_EXTENDED_HEADER_SIZE : 0);
  size_t psize = total - hsize;
  if ((int32_t)psize > m->databuffersize) {
    uint8_t *grown = (uint8_t *)realloc(m->databuffer, psize);
    if (!grown)
      return DLT_RETURN_ERROR;
    m->databuffer = grown;
    m->databuffersize = (int32_t)psize;
  }
  memcpy(m->headerbuffer, data, hsize);
  m->headersize = (int32_t)hsize;
  if (psize)
    memcpy(m->databuffer, data + hsize, psize);
  m->datasize = (int32_t)psize;

  // The storage header is little-endian, whatever the writer's host.
  m->storage_seconds = dlt_le32(data + 4);
  m->storage_microseconds = (int32_t)dlt_le32(data + 8);
  memcpy(m->storage_ecu, data + 12, DLT_ID_SIZE);
  const uint8_t *p = data + DLT_STORAGE_HEADER_SIZE;
  m->htyp = p[0];
  m->mcnt = p[1];
  m->len = dlt_be16(p + 2);
  p += DLT_STANDARD_HEADER_SIZE;
  memcpy(m->ecu, m->storage_ecu, DLT_ID_SIZE);
  m->session_id = 0;
  m->timestamp = 0;
  if (htyp & DLT_HTYP_WEID) {
    memcpy(m->ecu, p, DLT_ID_SIZE);
    p += 4;
  }
  if (htyp & DLT_HTYP_WSID) {
    m->session_id = dlt_be32(p);
    p += 4;
  }
  if (htyp & DLT_HTYP_WTMS) {
    m->timestamp = dlt_be32(p);
    p += 4;
  }
  m->has_extended = (htyp & DLT_HTYP_UEH) ? 1 : 0;
  if (m->has_extended) {
    m->msin = p[0];
    m->noar = p[1];
    memcpy(m->apid, p + 2, DLT_ID_SIZE);
    memcpy(m->ctid, p + 6, DLT_ID_SIZE);
  } else {
    m->msin = 0;
    m->noar = 0;
    memset(m->apid, 0, DLT_ID_SIZE);
    memset(m->ctid, 0, DLT_ID_SIZE);
  }
  return (int)total;
}

void dlt_message_free(struct dlt_message *m)
{
  if (!m)
    return;
  free(m->databuffer);
  memset(m, 0, sizeof(*m));
}

/* ---------------------------------------------------------------- filters */

int dlt_filter_init(struct dlt_filter *filter, int verbose)
{
  if (!filter)
    return DLT_RETURN_WRONG_PARAMETER;
  memset(filter, 0, sizeof(*filter));
  return DLT_RETURN_OK;
}

// An id token of a filter rule: 1 to 4 characters, "*" for any id.
static int filter_id(char *out, const char *token)
{
  memset(out, 0, DLT_ID_SIZE);
  if (!token || strcmp(token, "*") == 0)
    return 0;
  size_t n = strlen(token);
  if (n == 0 || n > DLT_ID_SIZE)
    return -1;
  memcpy(out, token, n);
  return 0;
}

int dlt_filter_add(struct dlt_filter *filter, const char *apid, const char *ctid,
                   int verbose)
{
  if (!filter)
    return DLT_RETURN_WRONG_PARAMETER;
  if (filter->counter >= DLT_FILTER_MAX) {
    fprintf(stderr, "dlt_filter_add: more than %d filter rules\n", DLT_FILTER_MAX);
    return DLT_RETURN_ERROR;
  }
  int i = filter->counter;
  if (filter_id(filter->apid[i], apid) < 0 || filter_id(filter->ctid[i], ctid) < 0)
    return DLT_RETURN_WRONG_PARAMETER;
  filter->counter++;
  return DLT_RETURN_OK;
}

int dlt_filter_load(struct dlt_filter *filter, const char *filename, int verbose)
{
  if (!filter || !filename)
    return DLT_RETURN_WRONG_PARAMETER;
  FILE *in = fopen(filename, "re");
  if (!in) {
    fprintf(stderr, "dlt_filter_load: cannot open %s: %s\n", filename, strerror(errno));
    return DLT_RETURN_ERROR;
  }
  dlt_filter_init(filter, verbose);
  char line[512];
  int lineno = 0;
  int rc = DLT_RETURN_OK;
  while (fgets(line, sizeof line, in)) {
    lineno++;
    size_t n = strlen(line);
    if (n == sizeof line - 1 && line[n - 1] != '\n') {
      fprintf(stderr, "dlt_filter_load: %s:%d: line too long\n", filename, lineno);
      rc = DLT_RETURN_ERROR;
      break;
    }
    char *hash = strchr(line, '#');
    if (hash)
      *hash = '\0';
    char *save = nullptr;
    char *apid = strtok_r(line, " \t\r\n", &save);
    if (!apid)
      continue;
    char *ctid = strtok_r(nullptr, " \t\r\n", &save);
    char *extra = ctid ? strtok_r(nullptr, " \t\r\n", &save) : nullptr;
    if (extra || dlt_filter_add(filter, apid, ctid, verbose) < 0) {
      fprintf(stderr,
              "dlt_filter_load: %s:%d: expected \"APID [CTID]\" with ids of 1 to 4 "
              "characters\n",
              filename, lineno);
      rc = DLT_RETURN_ERROR;
      break;
    }
  }
  if (rc == DLT_RETURN_OK && ferror(in)) {
    fprintf(stderr, "dlt_filter_load: reading %s failed\n", filename);
    rc = DLT_RETURN_ERROR;
  }
  fclose(in);
  if (rc == DLT_RETURN_OK && verbose)
    fprintf(stderr, "dlt_filter_load: %d rules from %s\n", filter->counter, filename);
  return rc;
}

static int id_matches(const char *rule, const char *id)
{
  uint32_t r = load32(rule);
  return r == 0 || (id && r == load32(id));
}

int dlt_filter_match(const struct dlt_filter *filter, const char *apid,
                     const char *ctid)
{
  if (!filter)
    return 1;
  for (int i = 0; i < filter->counter; i++)
    if (id_matches(filter->apid[i], apid) && id_matches(filter->ctid[i], ctid))
      return 1;
  return 0;
}

/* ------------------------------------------------------------------ files */

int dlt_file_init(struct dlt_file *file, int verbose)
{
  if (!file)
    return DLT_RETURN_WRONG_PARAMETER;
  memset(file, 0, sizeof(*file));
  file->fd = -1;
  return DLT_RETURN_OK;
}

int dlt_file_set_filter(struct dlt_file *file, struct dlt_filter *filter, int verbose)
{
  if (!file)
    return DLT_RETURN_WRONG_PARAMETER;
  file->filter = filter;
  return DLT_RETURN_OK;
}

static void forget_messages(struct dlt_file *file)
{
  file->counter = 0;
  file->counter_total = 0;
  file->file_position = 0;
  file->skipped_bytes = 0;
  file->window_offset = 0;
  file->window_length = 0;
  file->at_eof = 0;
  file->incomplete_offset = 0;
  file->incomplete_have = 0;
  file->incomplete_size = 0;
  file->msg.headersize = 0;
  file->msg.datasize = 0;
}

int dlt_file_open(struct dlt_file *file, const char *filename, int verbose)
{
  if (!file)
    return DLT_RETURN_WRONG_PARAMETER;
  if (file->fd >= 0)
    close(file->fd);
  file->fd = -1;
  forget_messages(file);
  if (!filename)
    return DLT_RETURN_WRONG_PARAMETER;
  if (!file->window) {
    file->window = (uint8_t *)malloc(window_size);
    if (!file->window)
      return DLT_RETURN_ERROR;
    file->window_capacity = window_size;
  }
  file->fd = open(filename, O_RDONLY | O_CLOEXEC);
  if (file->fd < 0) {
    if (verbose)
      fprintf(stderr, "dlt_file_open: cannot open %s: %s\n", filename, strerror(errno));
    return DLT_RETURN_ERROR;
  }
  // Files are read front to back: ask for a larger read-ahead.
  posix_fadvise(file->fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  if (verbose)
    fprintf(stderr, "dlt_file_open: %s\n", filename);
  return DLT_RETURN_OK;
}

// Makes the window hold the bytes from pos on, up to need of them when the
// file has them; returns how many it holds from pos.
static size_t window_fill(struct dlt_file *file, uint64_t pos, size_t need)
{
  uint64_t end = file->window_offset + file->window_length;
  if (pos < file->window_offset || pos > end) {
    file->window_offset = pos;
    file->window_length = 0;
    end = pos;
  }
  size_t have = (size_t)(end - pos);
  if (have >= need)
    return have;
  // Keep what is still ahead of pos at the front, then read behind it.
  size_t keep = have;
  if (pos != file->window_offset) {
    memmove(file->window, file->window + (pos - file->window_offset), keep);
    file->window_offset = pos;
    file->window_length = keep;
  }
  file->at_eof = 0;
  while (file->window_length < need && file->window_length < file->window_capacity) {
    ssize_t n = pread(file->fd, file->window + file->window_length,
                      file->window_capacity - file->window_length,
                      (off_t)(file->window_offset + file->window_length));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      file->at_eof = 1;
      break;
    }
    file->window_length += (size_t)n;
  }
  return file->window_length;
}

static int grow_index(struct dlt_file *file)
{
  if (file->index_capacity > INT32_MAX / 2)
    return DLT_RETURN_ERROR;
  int32_t cap = file->index_capacity ? file->index_capacity * 2 : 4096;
  uint64_t *grown = (uint64_t *)realloc(file->index, (size_t)cap * sizeof(uint64_t));
  if (!grown)
    return DLT_RETURN_ERROR;
  file->index = grown;
  file->index_capacity = cap;
  return DLT_RETURN_OK;
}

// Looks for the next storage header after the first byte at pos. Returns
// its position, or the point from which a later search has to go on.
static bool resync(struct dlt_file *file, uint64_t *pos)
{
  uint64_t from = *pos + 1;
  for (;;) {
    size_t have = window_fill(file, from, 4096);
    if (have < 4) {
      *pos = from;
      return false;
    }
    const uint8_t *start = file->window + (from - file->window_offset);
    const void *hit = memmem(start, have, storage_pattern, 4);
    if (hit) {
      *pos = from + (uint64_t)((const uint8_t *)hit - start);
      return true;
    }
    // A pattern may begin in the last three bytes; look there again.
    from += have - 3;
    if (file->at_eof) {
      *pos = from;
      return false;
    }
  }
}

// Notes that the data ends inside the message at pos: have of its bytes
// are there, of total (0 while its headers are not all there yet). have 0:
// the data does not end inside a message.
static void note_incomplete(struct dlt_file *file, uint64_t pos, size_t have, size_t total,
                            int verbose)
{
  bool news = file->incomplete_offset != pos || file->incomplete_have != have ||
              file->incomplete_size != total;
  file->incomplete_offset = pos;
  file->incomplete_have = have;
  file->incomplete_size = total;
  if (verbose && news && have)
    fprintf(stderr, "dlt_file_read: message at offset %llu incomplete: %zu of %zu bytes\n",
            (unsigned long long)pos, have, total ? total : (size_t)header_min);
}

// Counts the whole message of total bytes at pos (p in the window) and
// indexes it when it passes the filter.
static inline int take_message(struct dlt_file *file, const uint8_t *p, uint64_t pos,
                               size_t total)
{
  file->counter_total++;
  int pass = 1;
  if (file->filter) {
    const uint8_t *ext = extended_header(p);
    pass = ext ? dlt_filter_match(file->filter, (const char *)ext + 2, (const char *)ext + 6)
               : dlt_filter_match(file->filter, nullptr, nullptr);
  }
  if (pass) {
    if (file->counter >= file->index_capacity && grow_index(file) < 0)
      return DLT_RETURN_ERROR;
    file->index[file->counter++] = pos;
  }
  file->file_position = pos + total;
  if (file->incomplete_have) {
    file->incomplete_have = 0;
    file->incomplete_size = 0;
  }
  return DLT_RETURN_OK;
}

// The length field of a message is authoritative: a message is taken as the
// number of bytes its header declares, whatever its payload holds (a file
// transfer of a DLT file carries whole storage records). Only bytes that do
// not start a valid message are passed over, up to the next valid header.
__attribute__((noinline)) static int read_slowly(struct dlt_file *file, int verbose)
{
  uint64_t pos = file->file_position;
  for (;;) {
    size_t have = window_fill(file, pos, header_min);
    const uint8_t *p = file->window + (pos - file->window_offset);
    if (have < header_min && memcmp(p, storage_pattern, have < 4 ? have : 4) == 0) {
      // The start of a message whose headers are not all there yet.
      note_incomplete(file, pos, have, 0, verbose);
      return DLT_RETURN_ERROR;
    }
    size_t total = have >= header_min ? message_extent(p) : 0;
    if (total == 0) {
      // What looked like the start of a message was none.
      note_incomplete(file, pos, 0, 0, 0);
      uint64_t bad = pos;
      bool found = resync(file, &pos);
      file->skipped_bytes += pos - bad;
      if (verbose)
        fprintf(stderr, "dlt_file_read: %llu corrupt bytes at offset %llu\n",
                (unsigned long long)(pos - bad), (unsigned long long)bad);
      file->file_position = pos;
      if (!found)
        return DLT_RETURN_ERROR;
      continue;
    }
    if (have < total) {
      have = window_fill(file, pos, total);
      p = file->window + (pos - file->window_offset);
      if (have < total) {
        // Still being written, or cut short at the end of the file: wait
        // for the rest, never look inside.
        note_incomplete(file, pos, have, total, verbose);
        return DLT_RETURN_ERROR;
      }
    }
    return take_message(file, p, pos, total);
  }
}

int dlt_file_read(struct dlt_file *file, int verbose)
{
  if (!file || file->fd < 0)
    return DLT_RETURN_ERROR;
  // Most messages lie whole in the read window already.
  uint64_t pos = file->file_position;
  size_t at = (size_t)(pos - file->window_offset);
  if (pos >= file->window_offset && at + header_min <= file->window_length) {
    const uint8_t *p = file->window + at;
    size_t total = message_extent(p);
    if (total && at + total <= file->window_length)
      return take_message(file, p, pos, total);
  }
  return read_slowly(file, verbose);
}

int dlt_file_message(struct dlt_file *file, int index, int verbose)
{
  if (!file)
    return DLT_RETURN_WRONG_PARAMETER;
  file->msg.headersize = 0;
  file->msg.datasize = 0;
  if (file->fd < 0 || index < 0 || index >= file->counter)
    return DLT_RETURN_WRONG_PARAMETER;
  uint64_t pos = file->index[index];
  const size_t head = header_min;
  uint64_t wend = file->window_offset + file->window_length;
  if (pos >= file->window_offset && pos + head <= wend) {
    const uint8_t *p = file->window + (pos - file->window_offset);
    size_t total = message_extent(p);
    if (total && pos + total <= wend)
      return dlt_message_read(&file->msg, p, total, verbose) < 0 ? DLT_RETURN_ERROR
                                                                 : DLT_RETURN_OK;
  }
  // Outside the read window: read the message on its own.
  uint8_t first[header_min];
  if (dlt_pread_full(file->fd, first, head, pos) != (ssize_t)head)
    return DLT_RETURN_ERROR;
  size_t total = message_extent(first);
  if (total == 0)
    return DLT_RETURN_ERROR;
  uint8_t *whole = (uint8_t *)malloc(total);
  if (!whole)
    return DLT_RETURN_ERROR;
  int rc = DLT_RETURN_ERROR;
  if (dlt_pread_full(file->fd, whole, total, pos) == (ssize_t)total &&
      dlt_message_read(&file->msg, whole, total, verbose) >= 0)
    rc = DLT_RETURN_OK;
  free(whole);
  return rc;
}

int dlt_file_free(struct dlt_file *file, int verbose)
{
  if (!file)
    return DLT_RETURN_WRONG_PARAMETER;
  if (file->fd >= 0)
    close(file->fd);
  free(file->index);
  free(file->window);
  dlt_message_free(&file->msg);
  struct dlt_filter *filter = file->filter;
  memset(file, 0, sizeof(*file));
  file->fd = -1;
  file->filter = filter;
  return DLT_RETURN_OK;
}
