// Unit tests of libdlt: storage-file reading against byte-built fixtures,
// filters, renderings, and the application side's records.

#include <dlt/dlt.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "dlt_fixture.h"

using fixture::bytes;

namespace {

// A private temporary directory per test.
class temp_dir {
public:
  temp_dir()
  {
    const char *base = getenv("TMPDIR");
    path_ = std::string(base && *base ? base : "/tmp") + "/dlt_test.XXXXXX";
    if (!mkdtemp(path_.data()))
      abort();
  }
  ~temp_dir()
  {
    std::string cmd = "rm -rf '" + path_ + "'";
    if (system(cmd.c_str()) != 0) {
    }
  }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

void append_file(const std::string &path, const bytes &b)
{
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, b.data(), b.size()), (ssize_t)b.size());
  close(fd);
}

bytes cat(std::initializer_list<bytes> parts)
{
  bytes out;
  for (const bytes &p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

bytes read_file(const std::string &path)
{
  bytes out;
  FILE *f = fopen(path.c_str(), "rb");
  if (!f)
    return out;
  int c;
  while ((c = fgetc(f)) != EOF)
    out.push_back((uint8_t)c);
  fclose(f);
  return out;
}

// Reads a whole file through the library.
struct reader {
  dlt_file file;
  reader() { dlt_file_init(&file, 0); }
  ~reader() { dlt_file_free(&file, 0); }
  int open(const std::string &path)
  {
    if (dlt_file_open(&file, path.c_str(), 0) < 0)
      return -1;
    return drain();
  }
  int drain()
  {
    while (dlt_file_read(&file, 0) >= 0) {
    }
    return file.counter;
  }
  std::string ascii(int i)
  {
    char text[10024];
    if (dlt_file_message(&file, i, 0) < 0)
      return "<no message>";
    dlt_message_payload(&file.msg, text, sizeof text, DLT_OUTPUT_ASCII, 0);
    return text;
  }
};

std::string ids(const dlt_message &m)
{
  return std::string(m.apid, strnlen(m.apid, 4)) + ":" + std::string(m.ctid, strnlen(m.ctid, 4));
}

/* ------------------------------------------------------- storage reading */

struct layout_case {
  const char *name;
  uint8_t htyp;
  int header_size;
};

class StorageLayout : public ::testing::TestWithParam<layout_case> {};

// Each combination of the optional header fields and both byte orders is
// decoded to the same fields and the same argument text.
TEST_P(StorageLayout, DecodesHeadersAndArguments)
{
  const layout_case &c = GetParam();
  temp_dir dir;
  for (uint8_t order : {(uint8_t)0, (uint8_t)fixture::MSBF}) {
    fixture::message m;
    m.htyp = c.htyp | order;
    m.mcnt = 7;
    m.arg_string("hello").arg_int(-5, 3).arg_int(300, 2, false).arg_int(-2, 1);
    m.arg_int(1234567890123LL, 4).arg_bool(true).arg_double(2.5).arg_raw({0xde, 0xad});
    std::string path = dir.file(std::string(c.name) + (order ? ".be" : ".le"));
    append_file(path, fixture::encode(m));

    reader r;
    ASSERT_EQ(r.open(path), 1);
    ASSERT_EQ(dlt_file_message(&r.file, 0, 0), 0);
    const dlt_message &msg = r.file.msg;
    EXPECT_EQ(msg.headersize, c.header_size);
    EXPECT_EQ(msg.headersize + msg.datasize, (int)fixture::encode(m).size());
    EXPECT_EQ(0, memcmp(msg.headerbuffer, fixture::encode(m).data(), msg.headersize));
    EXPECT_EQ(msg.mcnt, 7);
    EXPECT_EQ(msg.storage_seconds, 1700000000u);
    EXPECT_EQ(msg.storage_microseconds, 250000);
    EXPECT_EQ(msg.session_id, (c.htyp & fixture::WSID) ? 42u : 0u);
    EXPECT_EQ(msg.timestamp, (c.htyp & fixture::WTMS) ? 123456u : 0u);
    EXPECT_EQ(r.ascii(0), "hello -5 300 -2 1234567890123 true 2.5 de ad")
        << c.name << (order ? " big-endian" : " little-endian");
  }
}

INSTANTIATE_TEST_SUITE_P(
    HeaderFields, StorageLayout,
    ::testing::Values(layout_case{"all", 0x3d, 42}, layout_case{"none", 0x21, 30},
                      layout_case{"ecu", 0x25, 34}, layout_case{"session", 0x29, 34},
                      layout_case{"time", 0x31, 34}, layout_case{"ecu_time", 0x35, 38}),
    [](const ::testing::TestParamInfo<layout_case> &i) { return std::string(i.param.name); });

TEST(Storage, MessageWithoutExtendedHeaderIsNonVerbose)
{
  temp_dir dir;
  std::string path = dir.file("a.dlt");
  append_file(path, fixture::encode(fixture::text_message("APP1", "CTX1", 3, 0x3c)));
  reader r;
  ASSERT_EQ(r.open(path), 1);
  EXPECT_EQ(r.ascii(0), "[1003] data 3");
  EXPECT_EQ(r.file.msg.has_extended, 0);
  EXPECT_EQ(r.file.msg.headersize, 16 + 4 + 12);
}

struct corrupt_case {
  const char *name;
  bytes data;
  int messages;
  std::vector<std::string> texts;
};

bytes msg(int n, const char *apid = "APP1")
{
  return fixture::encode(fixture::text_message(apid, "CTX1", n));
}

bytes long_msg(int n)
{
  fixture::message m = fixture::text_message("APP1", "CTX1", n);
  m.arg_raw(bytes(500, 0x33));
  return fixture::encode(m);
}

// A message whose raw argument holds the storage pattern, as a file
// transfer of a DLT file does.
bytes pattern_msg(int n)
{
  fixture::message m = fixture::text_message("APP1", "CTX1", n);
  bytes raw(20, 0);
  memcpy(raw.data(), "DLT\x01", 4);
  m.arg_raw(raw);
  return fixture::encode(m);
}

bytes with_byte(bytes b, size_t at, uint8_t v)
{
  b[at] = v;
  return b;
}

bytes head_of(const bytes &b, size_t n) { return bytes(b.begin(), b.begin() + (long)n); }

class StorageCorrupt : public ::testing::TestWithParam<corrupt_case> {};

// Corrupt or cut data is passed over and the reader finds the next message.
TEST_P(StorageCorrupt, ResynchronisesOnTheNextMessage)
{
  const corrupt_case &c = GetParam();
  temp_dir dir;
  std::string path = dir.file("c.dlt");
  append_file(path, c.data);
  reader r;
  ASSERT_EQ(r.open(path), c.messages);
  for (size_t i = 0; i < c.texts.size(); i++) {
    if (c.texts[i] != "*") {
      EXPECT_EQ(r.ascii((int)i), c.texts[i]) << "message " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StorageCorrupt,
    ::testing::Values(
        corrupt_case{"garbage_between", cat({msg(1), bytes(100, 'x'), msg(2)}), 2,
                     {"message 1", "message 2"}},
        corrupt_case{"garbage_first", cat({bytes{'D', 'L', 'T', 'D', 'L'}, msg(1)}), 1,
                     {"message 1"}},
        // version bits 0 instead of 1
        corrupt_case{"bad_version", cat({with_byte(msg(1), 16, 0x1d), msg(2)}), 1,
                     {"message 2"}},
        // LEN smaller than the headers it announces
        corrupt_case{"length_too_small", cat({with_byte(with_byte(msg(1), 18, 0), 19, 8), msg(2)}),
                     1, {"message 2"}},
        // a writer died in the middle of message 2 and message 3 follows:
        // message 2 is as long as its header says, so it runs into message
        // 3, and reading goes on at the next header after it
        corrupt_case{"cut_short", cat({msg(1), head_of(msg(2), 30), msg(3), msg(4)}), 3,
                     {"message 1", "*", "message 4"}},
        // the storage pattern inside a whole message is no cut-short sign
        corrupt_case{"pattern_in_payload", cat({pattern_msg(1), bytes(50, 'x'), msg(2)}), 2,
                     {"message 1 44 4c 54 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
                      "message 2"}},
        // the same at the end of the file: message 3 lies inside the span
        // that message 2 declares, which the file does not hold whole
        corrupt_case{"cut_short_at_end", cat({msg(1), head_of(long_msg(2), 40), msg(3)}), 1,
                     {"message 1"}},
        // a string argument longer than the payload
        corrupt_case{"argument_overrun", with_byte(msg(1), 42 + 4, 0xff), 1,
                     {"<malformed argument 1>"}},
        corrupt_case{"only_garbage", bytes(70000, 'z'), 0, {}},
        corrupt_case{"empty", bytes{}, 0, {}}),
    [](const ::testing::TestParamInfo<corrupt_case> &i) { return std::string(i.param.name); });

// A message from the file transfer of a DLT file: its raw argument holds
// whole storage records of other messages (application "INNR").
bytes carrier_msg(int n)
{
  fixture::message m = fixture::text_message("FLTR", "FLTR", n);
  m.arg_raw(cat({fixture::encode(fixture::text_message("INNR", "CTX1", 70 + n)),
                 fixture::encode(fixture::text_message("INNR", "CTX1", 80 + n))}));
  m.arg_string("FLDA");
  return fixture::encode(m);
}

// Where the second inner record of carrier_msg ends: header and string
// argument, raw argument head, two records of 59 bytes.
const size_t after_inner = 42 + 16 + 6 + 2 * 59;

struct growth_case {
  const char *name;
  std::vector<bytes> pieces; // appended one after the other, read after each
  std::string apids;         // of the indexed messages, in order
  uint64_t skipped;
  size_t incomplete;         // bytes of a message the file does not yet hold whole
};

class StorageLength : public ::testing::TestWithParam<growth_case> {};

// The length field is authoritative: a message is never re-parsed from
// inside its payload, whether it is still arriving, followed by zero bytes
// or by damaged data.
TEST_P(StorageLength, MessagesAreAsLongAsTheirHeaderSays)
{
  const growth_case &c = GetParam();
  temp_dir dir;
  std::string path = dir.file("g.dlt");
  append_file(path, bytes{});
  reader r;
  ASSERT_EQ(r.open(path), 0);
  for (const bytes &piece : c.pieces) {
    append_file(path, piece);
    r.drain();
  }
  std::string apids;
  for (int i = 0; i < r.file.counter; i++) {
    ASSERT_EQ(dlt_file_message(&r.file, i, 0), 0);
    apids += (i ? " " : "") + std::string(r.file.msg.apid, 4);
  }
  EXPECT_EQ(apids, c.apids);
  EXPECT_EQ(r.file.counter_total, r.file.counter);
  EXPECT_EQ(r.file.skipped_bytes, c.skipped);
  EXPECT_EQ(r.file.incomplete_have, c.incomplete);
  if (c.incomplete) {
    EXPECT_EQ(r.file.incomplete_size, carrier_msg(2).size());
    EXPECT_EQ(r.file.incomplete_offset, msg(1).size());
  }
}

bytes part(const bytes &b, size_t from, size_t to = SIZE_MAX)
{
  return bytes(b.begin() + (long)from, b.begin() + (long)std::min(to, b.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StorageLength,
    ::testing::Values(
        growth_case{"whole_carriers", {cat({carrier_msg(1), carrier_msg(2), msg(3)})},
                    "FLTR FLTR APP1", 0, 0},
        // the first piece ends right after the inner records
        growth_case{"carrier_in_two_pieces",
                    {cat({msg(1), part(carrier_msg(2), 0, after_inner)}),
                     part(carrier_msg(2), after_inner), msg(3)},
                    "APP1 FLTR APP1", 0, 0},
        growth_case{"carrier_in_three_pieces",
                    {part(carrier_msg(2), 0, 10), part(carrier_msg(2), 10, after_inner - 30),
                     part(carrier_msg(2), after_inner - 30)},
                    "FLTR", 0, 0},
        growth_case{"carrier_then_zero_bytes", {cat({carrier_msg(1), bytes(100, 0), msg(3)})},
                    "FLTR APP1", 100, 0},
        growth_case{"carrier_then_zero_bytes_growing",
                    {cat({carrier_msg(1), bytes(30, 0)}), msg(3)}, "FLTR APP1", 30, 0},
        // resynchronising after damage lands on the carrier's own header
        growth_case{"damage_then_carrier", {cat({bytes(40, 'x'), carrier_msg(1), msg(3)})},
                    "FLTR APP1", 40, 0},
        // a record with a damaged storage header after the carrier
        growth_case{"carrier_then_damaged_record",
                    {cat({carrier_msg(1), with_byte(msg(2), 0, 'X'), msg(3)})}, "FLTR APP1",
                    58, 0},
        growth_case{"carrier_then_damaged_carrier",
                    // passed over: the damaged headers up to the first inner record,
                    // and the tail but its last 3 bytes (a later read looks at them again)
                    {cat({carrier_msg(1), with_byte(carrier_msg(2), 16, 0x1d)})}, "FLTR INNR INNR",
                    42 + 16 + 6 + 11 - 3, 0},
        // what looked like the start of a message at the end turns out to be
        // none once the rest arrives: nothing is left incomplete
        growth_case{"false_start_at_the_end",
                    {cat({msg(1), part(with_byte(msg(2), 16, 0x1d), 0, 10)}),
                     part(with_byte(msg(2), 16, 0x1d), 10)},
                    "APP1", 58 - 3, 0},
        // cut short at the end of the file: left in place, reported, and
        // nothing inside it is read
        growth_case{"carrier_cut_at_the_end",
                    {cat({msg(1), part(carrier_msg(2), 0, after_inner - 30)})}, "APP1", 0,
                    after_inner - 30}),
    [](const ::testing::TestParamInfo<growth_case> &i) { return std::string(i.param.name); });

// Random damage to a file of assorted messages: reading and rendering stay
// inside the data (run under the sanitizer build to see overruns).
TEST(Storage, RandomDamageIsSurvived)
{
  temp_dir dir;
  bytes clean;
  for (int i = 0; i < 6; i++) {
    fixture::message m = fixture::text_message("APP1", "CTX1", i, (uint8_t)(0x21 | (i % 2) * 2 | (i % 3) * 4 | (i % 4) * 8));
    m.arg_raw(bytes((size_t)i * 40, 0x11)).arg_int(i, 4).arg_double(i / 3.0);
    bytes b = fixture::encode(m);
    clean.insert(clean.end(), b.begin(), b.end());
  }
  unsigned seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 8) & 0xffffff; };
  char text[512];
  for (int round = 0; round < 300; round++) {
    bytes b = clean;
    int flips = 1 + (int)(next() % 12);
    for (int i = 0; i < flips; i++)
      b[next() % b.size()] = (uint8_t)next();
    b.erase(b.end() - (long)(next() % 64), b.end());
    std::string path = dir.file("damaged" + std::to_string(round));
    append_file(path, b);
    reader r;
    int n = r.open(path);
    ASSERT_LE(n, 6 + 2) << "round " << round;
    for (int i = 0; i < n; i++) {
      ASSERT_EQ(dlt_file_message(&r.file, i, 0), 0);
      dlt_message_header(&r.file.msg, text, sizeof text, 1);
      for (int type : {DLT_OUTPUT_HEX, DLT_OUTPUT_ASCII, DLT_OUTPUT_MIXED_FOR_PLAIN})
        dlt_message_payload(&r.file.msg, text, sizeof text, type, 0);
    }
    unlink(path.c_str());
  }
}

// A message still being written is not lost: the next read after the
// writer finished it picks it up whole.
TEST(Storage, FollowsAGrowingFile)
{
  temp_dir dir;
  std::string path = dir.file("grow.dlt");
  bytes second = msg(2);
  append_file(path, cat({msg(1), bytes{'D', 'L'}}));
  reader r;
  ASSERT_EQ(r.open(path), 1);
  append_file(path, bytes(second.begin() + 2, second.begin() + 25));
  EXPECT_LT(dlt_file_read(&r.file, 0), 0);
  EXPECT_EQ(r.file.counter, 1);
  append_file(path, bytes(second.begin() + 25, second.end()));
  EXPECT_EQ(r.drain(), 2);
  EXPECT_EQ(r.ascii(1), "message 2");
  EXPECT_EQ(r.file.skipped_bytes, 0u);
  append_file(path, msg(3));
  EXPECT_EQ(r.drain(), 3);
  EXPECT_EQ(r.file.counter_total, 3);
}

// Files larger than the read window, with messages across its edges.
TEST(Storage, ReadsPastTheReadWindow)
{
  temp_dir dir;
  std::string path = dir.file("big.dlt");
  bytes all;
  fixture::message big;
  big.arg_raw(bytes(60000, 0x5a));
  bytes big_bytes = fixture::encode(big);
  for (int i = 0; i < 200; i++) {
    bytes one = (i % 3 == 0) ? big_bytes : msg(i);
    all.insert(all.end(), one.begin(), one.end());
  }
  append_file(path, all);
  reader r;
  ASSERT_EQ(r.open(path), 200);
  EXPECT_EQ(r.file.skipped_bytes, 0u);
  EXPECT_EQ(r.ascii(199), "message 199");
  ASSERT_EQ(dlt_file_message(&r.file, 198, 0), 0);
  EXPECT_EQ(r.file.msg.datasize, 60006);
  ASSERT_EQ(dlt_file_message(&r.file, 1, 0), 0);
  EXPECT_EQ(r.ascii(1), "message 1");
}

TEST(Storage, OpenStartsANewIndexEvenWhenItFails)
{
  temp_dir dir;
  std::string path = dir.file("a.dlt");
  append_file(path, cat({msg(1), msg(2)}));
  reader r;
  ASSERT_EQ(r.open(path), 2);
  EXPECT_LT(dlt_file_open(&r.file, dir.file("missing.dlt").c_str(), 0), 0);
  EXPECT_EQ(r.file.counter, 0);
  EXPECT_EQ(r.file.counter_total, 0);
  EXPECT_LT(dlt_file_read(&r.file, 0), 0);
  EXPECT_LT(dlt_file_message(&r.file, 0, 0), 0);
  EXPECT_EQ(r.file.msg.headersize, 0);
}

/* ---------------------------------------------------------------- filters */

TEST(Filter, IndexesOnlyPassingMessages)
{
  temp_dir dir;
  std::string path = dir.file("f.dlt");
  fixture::message other = fixture::text_message("APP1", "CTX2", 9);
  append_file(path, cat({msg(1, "APP1"), msg(2, "APP2"), fixture::encode(other),
                         fixture::encode(fixture::text_message("APP1", "CTX1", 4, 0x3c))}));
  std::string rules = dir.file("rules");
  FILE *f = fopen(rules.c_str(), "w");
  fputs("# comment\n\nAPP1 CTX1\n  APP2\t\n", f);
  fclose(f);
  dlt_filter flt;
  ASSERT_EQ(dlt_filter_load(&flt, rules.c_str(), 0), 0);
  EXPECT_EQ(flt.counter, 2);
  reader r;
  dlt_file_set_filter(&r.file, &flt, 0);
  ASSERT_EQ(r.open(path), 2);
  EXPECT_EQ(r.file.counter_total, 4);
  ASSERT_EQ(dlt_file_message(&r.file, 0, 0), 0);
  EXPECT_EQ(ids(r.file.msg), "APP1:CTX1");
  ASSERT_EQ(dlt_file_message(&r.file, 1, 0), 0);
  EXPECT_EQ(ids(r.file.msg), "APP2:CTX1");
}

TEST(Filter, RefusesBadFiles)
{
  temp_dir dir;
  dlt_filter flt;
  EXPECT_LT(dlt_filter_load(&flt, dir.file("missing").c_str(), 0), 0);
  for (const char *text : {"TOOLONG\n", "APP1 CTX1 EXTRA\n", "APP1 CTXLONG\n"}) {
    std::string rules = dir.file("bad");
    FILE *f = fopen(rules.c_str(), "w");
    fputs(text, f);
    fclose(f);
    EXPECT_LT(dlt_filter_load(&flt, rules.c_str(), 0), 0) << text;
  }
  std::string many = dir.file("many");
  FILE *f = fopen(many.c_str(), "w");
  for (int i = 0; i <= DLT_FILTER_MAX; i++)
    fprintf(f, "A%d\n", i);
  fclose(f);
  EXPECT_LT(dlt_filter_load(&flt, many.c_str(), 0), 0);
}

/* ------------------------------------------------------------- renderings */

// Renderings never write past the buffer they are given.
TEST(Render, StaysInsideTheBuffer)
{
  fixture::message m;
  m.arg_raw(bytes(65000, 0xab));
  bytes b = fixture::encode(m);
  dlt_message dm = {};
  ASSERT_GT(dlt_message_read(&dm, b.data(), b.size(), 0), 0);
  for (int type : {DLT_OUTPUT_HEX, DLT_OUTPUT_ASCII, DLT_OUTPUT_MIXED_FOR_PLAIN}) {
    for (size_t size : {(size_t)1, (size_t)2, (size_t)100, (size_t)10024}) {
      std::vector<char> buf(size + 64, '#');
      ASSERT_EQ(dlt_message_payload(&dm, buf.data(), size, type, 0), 0);
      EXPECT_LT(strlen(buf.data()), size);
      for (size_t i = size; i < buf.size(); i++)
        ASSERT_EQ(buf[i], '#') << "type " << type << " size " << size;
    }
  }
  std::vector<char> head(20 + 8, '#');
  dlt_message_header(&dm, head.data(), 20, 0);
  EXPECT_EQ(strlen(head.data()), 19u);
  EXPECT_EQ(head[20], '#');
  dlt_message_free(&dm);
}

TEST(Render, HeaderLineAndEscapedText)
{
  setenv("TZ", "UTC", 1);
  tzset();
  fixture::message m;
  m.arg_string("line\n\x1b[2Jend");
  bytes b = fixture::encode(m);
  dlt_message dm = {};
  ASSERT_EQ(dlt_message_read(&dm, b.data(), b.size(), 0), (int)b.size());
  char text[256];
  dlt_message_header(&dm, text, sizeof text, 0);
  EXPECT_STREQ(text, "2023/11/14 22:13:20.250000         12.3456 000 ECU1 APP1 CTX1 log info V 1");
  dlt_message_payload(&dm, text, sizeof text, DLT_OUTPUT_ASCII, 0);
  EXPECT_STREQ(text, "line\\n\\x1b[2Jend");
  dlt_message_payload(&dm, text, sizeof text, DLT_OUTPUT_HEX, 0);
  EXPECT_EQ(std::string(text).substr(0, 17), "00 02 00 00 0d 00");
  dlt_message_free(&dm);
}

// Fixed-point arguments carry a 32-bit float quantisation and an offset as
// wide as the value (32 bits up to 32-bit values, then 64 and 128 bits);
// the value and the arguments after it are read past both.
TEST(Render, FixedPointArgumentsOfEveryWidth)
{
  struct fixp_case {
    int tyle;
    const char *text;
  } cases[] = {{1, "-5 after"},
               {2, "-5 after"},
               {3, "-5 after"},
               {4, "-5 after"},
               {5, "0xfffffffffffffffffffffffffffffffb after"}};
  for (uint8_t order : {(uint8_t)0, (uint8_t)fixture::MSBF}) {
    for (const fixp_case &c : cases) {
      fixture::message m;
      m.htyp |= order;
      int width = 1 << (c.tyle - 1);
      int offset = c.tyle == 5 ? 16 : c.tyle == 4 ? 8 : 4;
      m.put(0x20 | 0x1000 | c.tyle, 4); // signed, fixed point
      m.put(0x3f800000, 4);             // quantisation 1.0
      for (int i = 0; i < offset; i += 4)
        m.put(0x11111111, 4);
      if (width == 16) { // -5 in 128 bits: low half -5, high half all ones
        m.put(order ? ~0ull : (uint64_t)-5, 8);
        m.put(order ? (uint64_t)-5 : ~0ull, 8);
      } else {
        m.put((uint64_t)-5, width);
      }
      m.noar++;
      m.arg_string("after");
      bytes b = fixture::encode(m);
      dlt_message dm = {};
      ASSERT_GT(dlt_message_read(&dm, b.data(), b.size(), 0), 0);
      char text[256];
      dlt_message_payload(&dm, text, sizeof text, DLT_OUTPUT_ASCII, 0);
      EXPECT_STREQ(text, c.text) << "width " << width << (order ? " big-endian" : "");
      dlt_message_free(&dm);
    }
  }
}

TEST(Render, RefusesBytesThatHoldNoWholeMessage)
{
  bytes b = msg(1);
  dlt_message dm = {};
  EXPECT_LT(dlt_message_read(&dm, b.data(), b.size() - 1, 0), 0);
  EXPECT_LT(dlt_message_read(&dm, b.data(), 10, 0), 0);
  dlt_message_free(&dm);
}

/* --------------------------------------------------------- application side */

// Library state with a sink in a private directory.
class UserSide : public ::testing::Test {
protected:
  temp_dir dir;
  std::string sink = dir.file("sink.dlt");
  void SetUp() override
  {
    unsetenv("DLT_LOG_LEVEL");
    unsetenv("DLT_SINK_FILE");
    setenv("DLT_ECU_ID", "TST1", 1);
    dlt_free();
  }
  void TearDown() override
  {
    dlt_free();
    unsetenv("DLT_LOG_LEVEL");
    unsetenv("DLT_ECU_ID");
  }
  void start_app(const char *apid = "APPL")
  {
    ASSERT_EQ(dlt_init_file(sink.c_str()), 0);
    ASSERT_EQ(dlt_register_app(apid, "test application"), 0);
  }
};

TEST_F(UserSide, WritesVerboseRecordsInTheStorageLayout)
{
  time_t before = time(nullptr);
  start_app();
  dlt_context ctx;
  ASSERT_EQ(dlt_register_context(&ctx, "CTXA", "test context"), 0);
  ASSERT_NE(ctx.log_level_ptr, nullptr);
  EXPECT_EQ(*ctx.log_level_ptr, DLT_LOG_INFO);
  dlt_context_data rec;
  ASSERT_EQ(dlt_user_log_write_start(&ctx, &rec, DLT_LOG_WARN), 1);
  EXPECT_EQ(dlt_user_log_write_string(&rec, "text"), 0);
  EXPECT_EQ(dlt_user_log_write_int32(&rec, -7), 0);
  uint8_t raw[3] = {1, 2, 3};
  EXPECT_EQ(dlt_user_log_write_raw(&rec, raw, 3), 0);
  EXPECT_EQ(dlt_user_log_write_finish(&rec), 0);
  EXPECT_EQ(dlt_user_log_write_start(&ctx, &rec, DLT_LOG_DEBUG), 0);

  time_t after = time(nullptr);

  bytes b = read_file(sink);
  ASSERT_EQ(b.size(), 42u + 11 + 8 + 9);
  EXPECT_EQ(0, memcmp(b.data(), "DLT\x01", 4));
  // Storage time, little-endian on every host.
  uint32_t seconds = (uint32_t)(b[4] | b[5] << 8 | b[6] << 16 | (uint32_t)b[7] << 24);
  uint32_t usec = (uint32_t)(b[8] | b[9] << 8 | b[10] << 16 | (uint32_t)b[11] << 24);
  EXPECT_GE(seconds, (uint32_t)before);
  EXPECT_LE(seconds, (uint32_t)after);
  EXPECT_LT(usec, 1000000u);
  EXPECT_EQ(0, memcmp(b.data() + 12, "TST1", 4));
  EXPECT_EQ(b[16], 0x3d);                          // HTYP
  EXPECT_EQ(b[18] << 8 | b[19], (int)b.size() - 16); // LEN
  EXPECT_EQ(0, memcmp(b.data() + 20, "TST1", 4));
  uint32_t session = (uint32_t)(b[24] << 24 | b[25] << 16 | b[26] << 8 | b[27]);
  EXPECT_EQ(session, (uint32_t)getpid());
  EXPECT_EQ(b[32], 0x31); // verbose log, warn
  EXPECT_EQ(b[33], 3);    // NOAR
  EXPECT_EQ(0, memcmp(b.data() + 34, "APPLCTXA", 8));
  const uint8_t payload[] = {0x00, 0x02, 0, 0, 5, 0, 't', 'e', 'x', 't', 0,
                             0x23, 0,    0, 0, 0xf9, 0xff, 0xff, 0xff,
                             0x00, 0x04, 0, 0, 3, 0, 1, 2, 3};
  ASSERT_EQ(sizeof payload, b.size() - 42);
  EXPECT_EQ(0, memcmp(b.data() + 42, payload, sizeof payload));

  reader r;
  ASSERT_EQ(r.open(sink), 1);
  EXPECT_EQ(r.ascii(0), "text -7 01 02 03");
}

TEST_F(UserSide, LevelsFromTheSetting)
{
  setenv("DLT_LOG_LEVEL", "APPL:CTXB:2,APPL:CTXC:unset,*:CTXD:verbose,bogus,3", 1);
  start_app();
  struct expect {
    const char *ctid;
    int level; // -1: unset
  } cases[] = {{"CTXA", 3}, {"CTXB", 2}, {"CTXC", -1}, {"CTXD", 6}};
  for (const expect &e : cases) {
    dlt_context ctx;
    ASSERT_EQ(dlt_register_context(&ctx, e.ctid, "c"), 0);
    if (e.level < 0) {
      EXPECT_EQ(ctx.log_level_ptr, nullptr) << e.ctid;
      continue;
    }
    ASSERT_NE(ctx.log_level_ptr, nullptr) << e.ctid;
    EXPECT_EQ(*ctx.log_level_ptr, e.level) << e.ctid;
    dlt_context_data rec;
    EXPECT_EQ(dlt_user_log_write_start(&ctx, &rec, e.level), 1);
    EXPECT_EQ(dlt_user_log_write_start(&ctx, &rec, e.level + 1), e.level == 6 ? -5 : 0);
  }
}

// Arguments that do not fit are refused and leave the record as it was.
TEST_F(UserSide, RefusesArgumentsBeyondTheMessageLimit)
{
  start_app();
  dlt_context ctx;
  ASSERT_EQ(dlt_register_context(&ctx, "CTXA", "c"), 0);
  std::vector<uint8_t> block(65535, 7);
  dlt_context_data rec;
  ASSERT_EQ(dlt_user_log_write_start(&ctx, &rec, DLT_LOG_INFO), 1);
  EXPECT_EQ(dlt_user_log_write_int(&rec, 1), 0);
  EXPECT_LT(dlt_user_log_write_raw(&rec, block.data(), 65535), 0);
  EXPECT_EQ(rec.size, 8);
  EXPECT_EQ(rec.args_num, 1);
  // Exactly the largest payload fits.
  EXPECT_EQ(dlt_user_log_write_raw(&rec, block.data(), DLT_USER_PAYLOAD_MAX - 8 - 6), 0);
  EXPECT_LT(dlt_user_log_write_int(&rec, 2), 0);
  EXPECT_EQ(dlt_user_log_write_finish(&rec), 0);
  reader r;
  ASSERT_EQ(r.open(sink), 1);
  ASSERT_EQ(dlt_file_message(&r.file, 0, 0), 0);
  EXPECT_EQ(r.file.msg.len, 65535);
  EXPECT_EQ(r.file.msg.datasize, DLT_USER_PAYLOAD_MAX);
}

TEST_F(UserSide, WithoutASinkMessagesAreRefusedNotFaked)
{
  ASSERT_EQ(dlt_register_app("APPL", "a"), 0);
  dlt_context ctx;
  ASSERT_EQ(dlt_register_context(&ctx, "CTXA", "c"), 0);
  dlt_context_data rec;
  ASSERT_EQ(dlt_user_log_write_start(&ctx, &rec, DLT_LOG_INFO), 1);
  dlt_user_log_write_string(&rec, "nowhere");
  EXPECT_LT(dlt_user_log_write_finish(&rec), 0);
  EXPECT_EQ(dlt_user_lost_messages(), 1u);
  EXPECT_LT(dlt_init_file(dir.file("no/such/dir/x.dlt").c_str()), 0);
}

TEST_F(UserSide, UnregisteredContextsAndAppsDoNotLog)
{
  start_app();
  dlt_context ctx;
  dlt_context_data rec;
  memset(&ctx, 0, sizeof ctx);
  EXPECT_LT(dlt_user_log_write_start(&ctx, &rec, DLT_LOG_INFO), 0);
  ASSERT_EQ(dlt_register_context(&ctx, "CTXA", "c"), 0);
  ASSERT_EQ(dlt_unregister_context(&ctx), 0);
  EXPECT_EQ(ctx.log_level_ptr, nullptr);
  EXPECT_LT(dlt_user_log_write_start(&ctx, &rec, DLT_LOG_INFO), 0);
  EXPECT_EQ(dlt_unregister_app(), 0);
  EXPECT_LT(dlt_register_context(&ctx, "CTXA", "c"), 0);
}

int open_descriptors()
{
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  while (d && readdir(d))
    n++;
  if (d)
    closedir(d);
  return n;
}

TEST_F(UserSide, InitAndFreeReleaseTheSink)
{
  setenv("DLT_SINK_FILE", sink.c_str(), 1);
  dlt_init();
  dlt_free();
  int before = open_descriptors();
  for (int i = 0; i < 200; i++) {
    ASSERT_EQ(dlt_init(), 0);
    ASSERT_EQ(dlt_init_file(sink.c_str()), 0);
    ASSERT_EQ(dlt_free(), 0);
  }
  EXPECT_EQ(open_descriptors(), before);
  unsetenv("DLT_SINK_FILE");
}

// Parallel writers, in threads and in forked processes, leave only whole
// records in the sink.
TEST_F(UserSide, ParallelWritersNeverInterleave)
{
  start_app();
  const int per_writer = 300;
  auto writer = [](const char *ctid, int count) {
    dlt_context ctx;
    if (dlt_register_context(&ctx, ctid, "c") < 0)
      return;
    std::string text(700, ctid[3]);
    for (int i = 0; i < count; i++) {
      dlt_context_data rec;
      if (dlt_user_log_write_start(&ctx, &rec, DLT_LOG_INFO) > 0) {
        dlt_user_log_write_string(&rec, text.c_str());
        dlt_user_log_write_int(&rec, i);
        dlt_user_log_write_finish(&rec);
      }
    }
  };
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dlt_register_app("CHLD", "child");
    std::thread t(writer, "CTXC", per_writer);
    writer("CTXD", per_writer);
    t.join();
    _exit(0);
  }
  std::thread t(writer, "CTXA", per_writer);
  writer("CTXB", per_writer);
  t.join();
  int status;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  reader r;
  ASSERT_EQ(r.open(sink), 4 * per_writer);
  EXPECT_EQ(r.file.skipped_bytes, 0u);
  int seen[4] = {0, 0, 0, 0};
  for (int i = 0; i < r.file.counter; i++) {
    ASSERT_EQ(dlt_file_message(&r.file, i, 0), 0);
    int which = r.file.msg.ctid[3] - 'A';
    ASSERT_TRUE(which >= 0 && which < 4);
    EXPECT_EQ(std::string(r.file.msg.apid, 4), which < 2 ? "APPL" : "CHLD");
    seen[which]++;
  }
  for (int n : seen)
    EXPECT_EQ(n, per_writer);
}

/* ------------------------------------------------------------ file transfer */

TEST_F(UserSide, FileTransferCarriesTheWholeFile)
{
  start_app();
  dlt_context ctx;
  ASSERT_EQ(dlt_register_context(&ctx, "FLTR", "c"), 0);
  std::string path = dir.file("payload.bin");
  bytes content;
  for (int i = 0; i < 2500; i++)
    content.push_back((uint8_t)(i * 7));
  append_file(path, content);
  ASSERT_EQ(dlt_user_log_file_infoAbout(&ctx, path.c_str()), 0);
  ASSERT_EQ(dlt_user_log_file_complete(&ctx, path.c_str(), 1, 0), 0);
  EXPECT_NE(access(path.c_str(), F_OK), 0);

  reader r;
  ASSERT_EQ(r.open(sink), 1 + 1 + 3 + 1);
  EXPECT_EQ(r.ascii(0).substr(0, 15), "FLIF file name ");
  EXPECT_EQ(r.ascii(1).substr(0, 5), "FLST ");
  EXPECT_EQ(r.ascii(5).substr(0, 5), "FLFI ");
  // Put the packages back together from their raw arguments.
  bytes rebuilt;
  for (int i = 2; i < 5; i++) {
    ASSERT_EQ(dlt_file_message(&r.file, i, 0), 0);
    const uint8_t *p = r.file.msg.databuffer;
    size_t off = 11 + 8 + 8; // "FLDA" string, serial, package number
    ASSERT_EQ(p[off + 1], 0x04);
    size_t n = (size_t)(p[off + 4] | p[off + 5] << 8);
    EXPECT_EQ(p[off - 4], (uint8_t)(i - 1)); // package number, from 1
    rebuilt.insert(rebuilt.end(), p + off + 6, p + off + 6 + n);
  }
  EXPECT_EQ(rebuilt, content);
}

TEST_F(UserSide, FileTransferFailuresAreReported)
{
  start_app();
  dlt_context ctx;
  ASSERT_EQ(dlt_register_context(&ctx, "FLTR", "c"), 0);
  EXPECT_LT(dlt_user_log_file_complete(&ctx, dir.file("missing").c_str(), 0, 0), 0);
  EXPECT_LT(dlt_user_log_file_infoAbout(&ctx, dir.file("missing").c_str()), 0);
  EXPECT_LT(dlt_user_log_file_complete(&ctx, dir.file("").c_str(), 0, 0), 0); // a directory
  // A context that does not let INFO through cannot transfer.
  std::string path = dir.file("small");
  append_file(path, bytes{1, 2, 3});
  ctx.log_level = DLT_LOG_WARN;
  EXPECT_LT(dlt_user_log_file_complete(&ctx, path.c_str(), 1, 0), 0);
  EXPECT_EQ(access(path.c_str(), F_OK), 0);
}

} // namespace
