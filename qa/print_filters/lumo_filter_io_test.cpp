// Units of the print library's filter layers: the file layer (gzip data
// read decompressed), the configuration reader, the PPD reader and the back
// and side channels on non-blocking descriptors.

#include <lumo/channel.h>
#include <lumo/file.h>
#include <lumo/ppd.h>

#include <gtest/gtest.h>

#include "harness.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// Checks each layer by building the input bytes in the test and comparing what the library hands
// back with what went in. The file, configuration and PPD cases mostly write plain or gzip data
// into a temp_dir, open it by path and drain it with read_all or a line reader. The channel cases
// instead replace the process-wide descriptors 3 and 4 through a fixture, keep the far ends, and
// play the backend with bytes queued beforehand, a thread or a forked child. Because those
// descriptors belong to the whole process, the fixture must put them back after each case.
std::string gzip(const std::string &data, int level = 6)
{
  // Zeroed because deflateInit2 reads the allocator fields, and null there selects zlib's default
  // allocators.
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // wrapper.
  deflateInit2(&zs, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // The bound is asked for after deflateInit2 so that it reflects the chosen settings. The buffer
  // must hold the whole result, since deflate is called just once.
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = (Bytef *)data.data();
  zs.avail_in = (uInt)data.size();
  zs.next_out = (Bytef *)out.data();
  zs.avail_out = (uInt)out.size();
  // Z_STREAM_END means that all input was consumed and the trailer written; Z_OK would mean that
  // the output buffer had run out.
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Deterministic, poorly compressible data.
std::string noise(size_t n, unsigned seed = 1)
{
  // The same n and seed give the same bytes on each run, so a test can compare against its own
  // copy without storing a fixture.
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) {
    // Unsigned arithmetic wraps modulo 2^32, which keeps the sequence well defined. From seed 1
    // the first state is 1103527590 (0x41C67EA6), so the first byte is 0xC6.
    seed = seed * 1103515245u + 12345u;
    // Bits 16 to 23 are taken because the low bits of such a generator repeat after short periods
    // and would compress well.
    s[i] = (char)(seed >> 16);
  }
  return s;
}

// Reads everything; sets *failed when a read reported an error.
std::string read_all(lumo_file_t *fp, bool *failed = nullptr, size_t block = 8192)
{
  std::string out;
  std::vector<char> buf(block);
  ssize_t n;
  // Stops at 0 (end) or a negative result (error), and n keeps that last value for the check
  // below. Bytes read before an error are still returned.
  while ((n = lumoFileRead(fp, buf.data(), buf.size())) > 0)
    out.append(buf.data(), (size_t)n);
  if (failed)
    *failed = n < 0;
  return out;
}

// ---------------------------------------------------------------------------
// File layer

TEST(LumoFile, PlainAndCompressedReadTheSame)
{
  temp_dir dir;
  // The noise stays large when compressed and so spans many reads, while the run of one letter
  // expands a few compressed bytes into a lot of output.
  const std::string data = noise(300000) + std::string(100000, 'a');
  // The cases cover the edges of format detection. Two gzip members back to back must read as one
  // stream, 1000 bytes and then the other 399000. A lone 0x1f is the first byte of the gzip
  // signature without the second, so it must come back as plain data.
  struct {
    const char *name;
    std::string bytes;
    // Size of each read request. A block of 1 makes the decoder keep its state across 5000
    // separate calls; 200000 asks for far more than a typical buffer.
    size_t block;
  } cases[] = {
      {"plain", data, 8192},
      {"plain-big-blocks", data, 200000},
      {"gzip", gzip(data), 8192},
      {"gzip-one-byte-blocks-head", gzip(data.substr(0, 5000)), 1},
      {"two-members", gzip(data.substr(0, 1000)) + gzip(data.substr(1000)), 8192},
      {"empty", "", 8192},
      {"gzip-of-empty", gzip(""), 8192},
      {"one-byte", "\x1f", 8192},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.write(c.name, c.bytes);
    lumo_file_t *fp = lumoFileOpen(path.c_str(), "r");
    ASSERT_NE(fp, nullptr);
    // Starts out true so that the check passes only if read_all really stored a result.
    bool failed = true;
    std::string got = read_all(fp, &failed, c.block);
    EXPECT_FALSE(failed);
    // The expected text is chosen by case name, so a renamed case must be renamed here too; any
    // other name expects the full data.
    std::string want = !strcmp(c.name, "gzip-one-byte-blocks-head") ? data.substr(0, 5000)
                       : !strcmp(c.name, "empty") || !strcmp(c.name, "gzip-of-empty") ? ""
                       : !strcmp(c.name, "one-byte") ? "\x1f" : data;
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    EXPECT_EQ(lumoFileClose(fp), 0);
  }
}

TEST(LumoFile, CorruptOrTruncatedGzipIsAnError)
{
  temp_dir dir;
  // Noise barely shrinks, so the compressed file is around 100000 bytes and offsets 100 to 199
  // fall well inside the deflate data, beyond the 10-byte header.
  std::string good = gzip(noise(100000));
  std::string corrupt = good;
  for (size_t i = 100; i < 200; i++)
    corrupt[i] ^= 0x5a;
  std::string bad_crc = good;
  // A gzip file ends in a 4-byte checksum and a 4-byte length, so the sixth byte from the end
  // belongs to the checksum. The data itself still decompresses, and only the comparison at the
  // end can notice the change.
  bad_crc[bad_crc.size() - 6] ^= 1;
  for (auto &[name, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"corrupt", corrupt}, {"truncated", good.substr(0, good.size() / 2)},
           {"bad-crc", bad_crc}, {"header-only", good.substr(0, 10)}}) {
    SCOPED_TRACE(name);
    lumo_file_t *fp = lumoFileOpen(dir.write(name, bytes).c_str(), "r");
    ASSERT_NE(fp, nullptr);
    bool failed = false;
    read_all(fp, &failed);
    EXPECT_TRUE(failed);
    // The error stays until a rewind.
    char c;
    // Reading again after the failure must report the error once more, not an end of file that a
    // caller could take for success.
    EXPECT_EQ(lumoFileRead(fp, &c, 1), -1);
    lumoFileClose(fp);
  }
}

TEST(LumoFile, RewindRestartsDecompression)
{
  temp_dir dir;
  std::string data = noise(50000, 7);
  lumo_file_t *fp = lumoFileOpen(dir.write("z", gzip(data)).c_str(), "r");
  ASSERT_NE(fp, nullptr);
  char buf[100];
  // Consumes part of the stream first, so that the rewind has decoder state and buffered output to
  // discard.
  ASSERT_EQ(lumoFileRead(fp, buf, sizeof buf), 100);
  EXPECT_TRUE(lumoFileCompressed(fp));
  EXPECT_EQ(lumoFileRewind(fp), 0);
  EXPECT_TRUE(read_all(fp) == data);
  // This second rewind starts from the end of the stream rather than from its middle.
  EXPECT_EQ(lumoFileRewind(fp), 0);
  EXPECT_TRUE(read_all(fp) == data);
  lumoFileClose(fp);
}

TEST(LumoFile, StdinPipeRewindsOnlyBeforeTheFirstRead)
{
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  std::string data = gzip("hello, pipe\n");
  // The few bytes fit into the pipe's buffer, so the write returns although nobody is reading yet.
  // Closing the write end afterwards is what lets read_all see the end.
  ASSERT_EQ(write(p[1], data.data(), data.size()), (ssize_t)data.size());
  close(p[1]);
  // Keeps the real standard input so that it can be put back at the end; later tests share this
  // process.
  int saved = dup(0);
  dup2(p[0], 0);
  close(p[0]);
  lumo_file_t *fp = lumoFileStdin();
  ASSERT_NE(fp, nullptr);
  // Repeated calls hand out the same object, so data buffered by one user of standard input is not
  // lost to the next.
  EXPECT_EQ(lumoFileStdin(), fp);
  EXPECT_EQ(lumoFileRewind(fp), 0);
  EXPECT_EQ(read_all(fp), "hello, pipe\n");
  // A pipe cannot seek, so once bytes have been consumed the rewind has to fail. The one above
  // succeeds because nothing had been read.
  EXPECT_EQ(lumoFileRewind(fp), -1);
  EXPECT_EQ(lumoFileClose(fp), 0);
  EXPECT_NE(fcntl(0, F_GETFD), -1);  // descriptor 0 stays open
  dup2(saved, 0);
  close(saved);
}

TEST(LumoFile, NonBlockingPipeIsReadCompletely)
{
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // Only the read end becomes non-blocking. The two ends of a pipe have separate status flags, so
  // the writer below still blocks when the pipe is full.
  fcntl(p[0], F_SETFL, fcntl(p[0], F_GETFL) | O_NONBLOCK);
  std::string data = noise(200000, 3);
  std::string z = gzip(data);
  std::thread writer([&] {
    for (size_t off = 0; off < z.size(); off += 1000) {
      // A pause of 200 microseconds before each 1000-byte piece lets the reader find the pipe
      // empty many times. A layer that took EAGAIN for an error or the end would return short
      // data.
      struct timespec ts = {0, 200000};
      nanosleep(&ts, nullptr);
      size_t n = std::min<size_t>(1000, z.size() - off);
      if (write(p[1], z.data() + off, n) != (ssize_t)n)
        break;
    }
    close(p[1]);
  });
  lumo_file_t *fp = lumoFileOpenFd(p[0], "r");
  ASSERT_NE(fp, nullptr);
  bool failed = true;
  EXPECT_TRUE(read_all(fp, &failed) == data);
  EXPECT_FALSE(failed);
  writer.join();
  lumoFileClose(fp);
}

TEST(LumoFile, OpenFailures)
{
  // Cleared so that ENOENT can only come from the call under test.
  errno = 0;
  EXPECT_EQ(lumoFileOpen("/nonexistent/dir/file", "r"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  temp_dir dir;
  // The file exists, so the refusal is due to the mode: anything but reading is tested here as
  // EINVAL.
  EXPECT_EQ(lumoFileOpen(dir.write("w", "x").c_str(), "w"), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(lumoFileOpen(dir.path().c_str(), "r"), nullptr);
  EXPECT_EQ(errno, EISDIR);
}

TEST(LumoFile, GetsAndReadShareTheDecodedStream)
{
  temp_dir dir;
  lumo_file_t *fp = lumoFileOpen(dir.write("g", gzip("one\ntwo\nrest")).c_str(), "r");
  char line[16];
  ASSERT_NE(lumoFileGets(fp, line, sizeof line), nullptr);
  EXPECT_STREQ(line, "one\n");
  // A size of 3 leaves room for two characters and the terminator, so the line is cut to "tw". The
  // remaining "o" and newline must stay in the stream for read_all.
  ASSERT_NE(lumoFileGets(fp, line, 3), nullptr);
  EXPECT_STREQ(line, "tw");
  EXPECT_EQ(read_all(fp), "o\nrest");
  EXPECT_EQ(lumoFileGets(fp, line, sizeof line), nullptr);
  lumoFileClose(fp);
}

TEST(LumoFile, GetConfYieldsWordsSkippingCommentsAndBlankLines)
{
  temp_dir dir;
  std::string text =
      "# a comment line\n"
      "\n"
      "   \t\n"
      "AutoConfigure\n"
      "  ReportLevels   trailing words  # comment\r\n"
      "#PrintSelfTestPage\n"
      "Print\\#Hash value\n" +
      std::string(2000, 'L') + " long\n"
      "last";
  lumo_file_t *fp = lumoFileOpen(dir.write("cmd", gzip(text)).c_str(), "r");
  char buf[1024];
  // Preset to a non-null pointer so that the check for null proves the reader resets it when a
  // line has no value.
  char *value = (char *)"x";
  int line = 0;
  ASSERT_NE(lumoFileGetConf(fp, buf, sizeof buf, &value, &line), nullptr);
  EXPECT_STREQ(buf, "AutoConfigure");
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(line, 4);
  ASSERT_NE(lumoFileGetConf(fp, buf, sizeof buf, &value, &line), nullptr);
  EXPECT_STREQ(buf, "ReportLevels");
  // The spaces before the comment, the comment and the carriage return are all stripped, while the
  // single space inside the value stays.
  EXPECT_STREQ(value, "trailing words");
  ASSERT_NE(lumoFileGetConf(fp, buf, sizeof buf, &value, &line), nullptr);
  EXPECT_STREQ(buf, "Print#Hash");
  EXPECT_STREQ(value, "value");
  EXPECT_EQ(line, 7);
  ASSERT_NE(lumoFileGetConf(fp, buf, sizeof buf, &value, &line), nullptr);
  EXPECT_EQ(strlen(buf), 1023u);  // cut; the rest of the long line is dropped
  ASSERT_NE(lumoFileGetConf(fp, buf, sizeof buf, &value, &line), nullptr);
  // The final line has no newline and must still be delivered. It also shows that the tail of the
  // overlong line did not turn up as a line of its own.
  EXPECT_STREQ(buf, "last");
  EXPECT_EQ(lumoFileGetConf(fp, buf, sizeof buf, &value, &line), nullptr);
  lumoFileClose(fp);
}

// ---------------------------------------------------------------------------
// PPD reader

const char sample_ppd[] =
    "*PPD-Adobe: \"4.3\"\n"
    "*% A comment\n"
    "*LanguageLevel: \"2\"\n"
    "*JCLBegin: \"<1B>%-12345X@PJL JOB<0D0A>\"\n"
    "*JCLToPSInterpreter: \"@PJL ENTER LANGUAGE = POSTSCRIPT <0A>\"\n"
    "*JCLEnd: \"<1B>%-12345X@PJL EOJ <0A><1B>%-12345X\"\n"
    "*lumoFilter: \"application/vnd.lumo-postscript 0 -\"\n"
    "*OpenGroup: General/General\n"
    "*OpenUI *PageSize/Media Size: PickOne\n"
    "*DefaultPageSize: A4\n"
    "*PageSize Letter/US Letter: \"<</PageSize[612 792]>>setpagedevice\"\n"
    "*PageSize A4/A4: \"<</PageSize[595 842]>>\n"
    "setpagedevice\"\n"
    "*End\n"
    "*?PageSize: \"\n"
    "  save currentpagedevice /PageSize get\n"
    "  (<1B>\\t) = \x01\xe9\r\n"
    "  restore\n"
    "\"\n"
    "*End\n"
    "*CloseUI: *PageSize\n"
    "*OpenUI *Duplex/Two-Sided: PickOne\n"
    "*Duplex None/Off: \"\"\n"
    "*Duplex DuplexNoTumble/Long Edge: \"\"\n"
    "*CloseUI: *Duplex\n"
    "*OpenUI *Collate/Collate: Boolean\n"
    "*Collate True: \"\"\n"
    "*Collate False: \"\"\n"
    "*CloseUI: *Collate\n"
    "*?Collate: \"\"\n"
    "*CloseGroup: General\n";

TEST(LumoPpd, ReadsJclLevelFiltersOptionsAndQueries)
{
  temp_dir dir;
  ppd_file_t *ppd = ppdOpenFile(dir.write("p.ppd", sample_ppd).c_str());
  ASSERT_NE(ppd, nullptr);
  EXPECT_EQ(ppd->language_level, 2);
  // Hex pairs in angle brackets become raw bytes in the JCL strings: <1B> is the escape character
  // and <0D0A> a carriage return and line feed.
  EXPECT_STREQ(ppd->jcl_begin, "\x1b%-12345X@PJL JOB\r\n");
  EXPECT_STREQ(ppd->jcl_ps, "@PJL ENTER LANGUAGE = POSTSCRIPT \n");
  EXPECT_STREQ(ppd->jcl_end, "\x1b%-12345X@PJL EOJ \n\x1b%-12345X");
  ASSERT_EQ(ppd->num_filters, 1);
  EXPECT_STREQ(ppd->filters[0], "application/vnd.lumo-postscript 0 -");

  std::vector<std::string> keywords;
  // ppdNextOption is given no current option, so the position of the walk is kept inside the
  // library. Options come back in file order.
  for (ppd_option_t *o = ppdFirstOption(ppd); o; o = ppdNextOption(ppd))
    keywords.push_back(o->keyword);
  EXPECT_EQ(keywords, (std::vector<std::string>{"PageSize", "Duplex", "Collate"}));

  ppd_option_t *size = ppdFindOption(ppd, "PageSize");
  ASSERT_NE(size, nullptr);
  EXPECT_STREQ(size->defchoice, "A4");
  EXPECT_STREQ(size->text, "Media Size");
  // The default line and the query for PageSize must not be counted as choices.
  ASSERT_EQ(size->num_choices, 2);
  ppd_choice_t *a4 = ppdFindChoice(size, "A4");
  ASSERT_NE(a4, nullptr);
  // A quoted value may run over several lines, and the newline inside it is part of the code.
  EXPECT_STREQ(a4->code, "<</PageSize[595 842]>>\nsetpagedevice");
  EXPECT_EQ(a4->option, size);
  // Choice names match regardless of case; the query lookup further down relies on the same rule
  // for keywords.
  EXPECT_NE(ppdFindChoice(size, "letter"), nullptr);
  EXPECT_EQ(ppdFindChoice(size, "Legal"), nullptr);
  EXPECT_EQ(ppdFindOption(ppd, "Collate")->ui, PPD_UI_BOOLEAN);

  // Query code is kept verbatim: no hex decoding, line ends and odd bytes kept.
  ppd_attr_t *q = ppdFindAttr(ppd, "?pagesize", nullptr);
  ASSERT_NE(q, nullptr);
  EXPECT_STREQ(q->value, "\n  save currentpagedevice /PageSize get\n  (<1B>\\t) = \x01\xe9\r\n  restore\n");
  ppd_attr_t *cq = ppdFindAttr(ppd, "?Collate", nullptr);
  ASSERT_NE(cq, nullptr);
  // An empty query is present with an empty value, which differs from Duplex below, where no query
  // exists and the lookup gives null.
  EXPECT_STREQ(cq->value, "");
  EXPECT_EQ(ppdFindAttr(ppd, "?Duplex", nullptr), nullptr);
  ppd_attr_t *letter = ppdFindAttr(ppd, "PageSize", "Letter");
  ASSERT_NE(letter, nullptr);
  EXPECT_STREQ(letter->text, "US Letter");
  ppdClose(ppd);
}

TEST(LumoPpd, DefaultsAndRejects)
{
  temp_dir dir;
  ppd_file_t *ppd = ppdOpenFile(dir.write("min.ppd", "*PPD-Adobe: \"4.3\"\n*ModelName: \"X\"\n").c_str());
  ASSERT_NE(ppd, nullptr);
  // Without a *LanguageLevel line the level falls back to 1, and absent JCL strings are null
  // rather than empty.
  EXPECT_EQ(ppd->language_level, 1);
  EXPECT_EQ(ppd->jcl_begin, nullptr);
  EXPECT_EQ(ppd->jcl_end, nullptr);
  EXPECT_EQ(ppd->num_filters, 0);
  EXPECT_EQ(ppdFirstOption(ppd), nullptr);
  EXPECT_STREQ(ppdFindAttr(ppd, "ModelName", nullptr)->value, "X");
  ppdClose(ppd);

  // The PPD reader accepts compressed files as well; the same three options must come out.
  ppd = ppdOpenFile(dir.write("z.ppd.gz", gzip(sample_ppd)).c_str());
  ASSERT_NE(ppd, nullptr);
  EXPECT_EQ(ppd->num_options, 3);
  ppdClose(ppd);

  // DOS line ends.
  ppd = ppdOpenFile(dir.write("dos.ppd",
                              "*PPD-Adobe: \"4.3\"\r\n*LanguageLevel: \"1\"\r\n"
                              "*OpenUI *InputSlot: PickOne\r\n*DefaultInputSlot: Tray1\r\n"
                              "*InputSlot Tray1: \"1 setslot\"\r\n*CloseUI: *InputSlot\r\n"
                              "*JCLEnd: \"<04>\"\r\n").c_str());
  ASSERT_NE(ppd, nullptr);
  ASSERT_NE(ppdFindOption(ppd, "InputSlot"), nullptr);
  // The carriage return must not end up in the unquoted default, or it would no longer equal the
  // name of the choice.
  EXPECT_STREQ(ppdFindOption(ppd, "InputSlot")->defchoice, "Tray1");
  EXPECT_NE(ppdFindChoice(ppdFindOption(ppd, "InputSlot"), "Tray1"), nullptr);
  EXPECT_STREQ(ppd->jcl_end, "\x04");
  ppdClose(ppd);

  // The *PPD-Adobe line has to come first; a file that has it on the second line is rejected.
  EXPECT_EQ(ppdOpenFile(dir.write("not.ppd", "hello\n*PPD-Adobe: \"4.3\"\n").c_str()), nullptr);
  EXPECT_EQ(ppdOpenFile(dir.write("empty.ppd", "").c_str()), nullptr);
  EXPECT_EQ(ppdOpenFile("/nonexistent.ppd"), nullptr);
}

// ---------------------------------------------------------------------------
// Channels

// Puts one end of a socketpair on descriptor 4 and a pipe's read end on
// descriptor 3, both non-blocking, as the launcher leaves them.
class Channels : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // dup gives -1 if the descriptor was not open, and restore later reads that as "close it
    // again".
    saved3_ = dup(3);
    saved4_ = dup(4);
    // Hold 3 and 4 so that the new descriptors land above them.
    for (int fd : {3, 4})
      if (fcntl(fd, F_GETFD) < 0)
        dup2(open("/dev/null", O_RDONLY | O_CLOEXEC), fd);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(dup2(sv[0], 4), 4);
    // Descriptor 4 must be the sole holder of this end. The number in sv[0] is above 4 thanks to
    // the placeholders, so this close does not hit the copy.
    close(sv[0]);
    backend_sc_ = sv[1];
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(dup2(p[0], 3), 3);
    close(p[0]);
    backend_bc_ = p[1];
    // Set on 3 and 4 after the dup2 calls; the ends kept by the test stay blocking, so the
    // simulated backend can use plain reads and writes.
    for (int fd : {3, 4})
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  void TearDown() override
  {
    close(backend_sc_);
    // A test that closes this end itself stores -1, which keeps the same number from being closed
    // twice.
    if (backend_bc_ >= 0)
      close(backend_bc_);
    restore(saved3_, 3);
    restore(saved4_, 4);
  }
  static void restore(int saved, int fd)
  {
    // A negative saved value means that fd was closed before SetUp, so closing it restores the
    // earlier state.
    if (saved >= 0) {
      dup2(saved, fd);
      close(saved);
    } else {
      close(fd);
    }
  }
  // Returns void because the ASSERT macros leave the function with a plain return.
  void send_raw(const std::string &bytes)
  {
    ASSERT_EQ(write(backend_sc_, bytes.data(), bytes.size()), (ssize_t)bytes.size());
  }
  std::string recv_raw(size_t n)
  {
    std::string s(n, '\0');
    size_t got = 0;
    // A stream socket may deliver fewer bytes than asked for, so reading goes on until n bytes,
    // the end or an error; the result is then cut to what arrived.
    while (got < n) {
      ssize_t r = read(backend_sc_, s.data() + got, n - got);
      if (r <= 0)
        break;
      got += (size_t)r;
    }
    s.resize(got);
    return s;
  }
  int saved3_ = -1, saved4_ = -1;
  int backend_sc_ = -1, backend_bc_ = -1;
};

TEST_F(Channels, SideChannelRequestAndAnswerFraming)
{
  // The answer arrives in pieces, after the request was seen.
  std::thread backend([&] {
    // A message is a command byte, a status byte, a two-byte length with the high byte first, then
    // the data. The explicit count is needed because the text contains zero bytes.
    EXPECT_EQ(recv_raw(4), std::string("\x03\x00\x00\x00", 4));
    send_raw(std::string("\x03\x01", 2));
    // The answer 03 01 00 01 01 is split in the middle of its 4-byte header, so the reader has to
    // wait for the rest instead of treating two bytes as a bad message.
    usleep(20000);
    send_raw(std::string("\x00\x01\x01", 3));
  });
  char data[4] = {0};
  // Holds the buffer's capacity on entry and the number of data bytes received on return.
  int len = sizeof data;
  EXPECT_EQ(lumoSideChannelDoRequest(LUMO_SC_CMD_GET_BIDI, data, &len, 5.0), LUMO_SC_STATUS_OK);
  EXPECT_EQ(len, 1);
  EXPECT_EQ(data[0], 1);
  backend.join();
}

TEST_F(Channels, SideChannelFailures)
{
  char data[1];
  int len;

  // Silence: a timeout, in about the time asked for.
  len = 1;
  time_t start = time(nullptr);
  EXPECT_EQ(lumoSideChannelDoRequest(LUMO_SC_CMD_GET_CONNECTED, data, &len, 0.2),
            LUMO_SC_STATUS_TIMEOUT);
  // time() counts whole seconds, so a wait of 0.2 s may show up as 1; the bound of 2 leaves room
  // for a slow machine.
  EXPECT_LE(time(nullptr) - start, 2);
  EXPECT_EQ(len, 0);
  // The request was sent even though no answer came. Each step drains its own 4 bytes so that
  // requests do not pile up in the socket.
  recv_raw(4);

  // An answer to another command, then one too big for the buffer.
  send_raw(std::string("\x02\x01\x00\x00", 4));
  len = 1;
  EXPECT_EQ(lumoSideChannelDoRequest(LUMO_SC_CMD_GET_BIDI, data, &len, 1.0),
            LUMO_SC_STATUS_BAD_MESSAGE);
  recv_raw(4);
  send_raw(std::string("\x03\x01\x00\x02xy", 6));
  len = 1;
  // The announced length is 2 and the buffer holds 1. The surplus must be consumed as well, or the
  // "xy" would be read as the start of the next answer.
  EXPECT_EQ(lumoSideChannelDoRequest(LUMO_SC_CMD_GET_BIDI, data, &len, 1.0),
            LUMO_SC_STATUS_TOO_BIG);
  recv_raw(4);

  // The backend's status is handed on.
  send_raw(std::string("\x04\x07\x00\x00", 4));
  len = 1;
  EXPECT_EQ(lumoSideChannelDoRequest(LUMO_SC_CMD_GET_DEVICE_ID, data, &len, 1.0),
            LUMO_SC_STATUS_NOT_IMPLEMENTED);
  recv_raw(4);

  // The backend went away; then no descriptor at all: an error at once.
  close(backend_sc_);
  // Gives TearDown a valid descriptor to close in place of the one closed here.
  backend_sc_ = dup(0);
  len = 1;
  EXPECT_EQ(lumoSideChannelDoRequest(LUMO_SC_CMD_GET_BIDI, data, &len, 30.0),
            LUMO_SC_STATUS_IO_ERROR);
  close(4);
  start = time(nullptr);
  // The long timeout makes a mistake visible: a missing descriptor has to fail within about a
  // second, not after 30.
  EXPECT_EQ(lumoSideChannelDoRequest(LUMO_SC_CMD_GET_BIDI, data, &len, 30.0),
            LUMO_SC_STATUS_IO_ERROR);
  EXPECT_LE(time(nullptr) - start, 1);
}

TEST_F(Channels, BackendSideCallsSpeakTheSameFraming)
{
  pid_t pid = fork();
  if (pid == 0) {
    // Child: the backend, on the other end of the socketpair.
    dup2(backend_sc_, 4);
    int cmd = 0, status = 0, len = 0;
    char buf[8];
    len = sizeof buf;
    // Command 8 is what the GET_CONNECTED request below puts on the wire, with no data. The exit
    // code tells the parent what failed: 1 for the read, 2 for the write.
    if (lumoSideChannelRead(&cmd, &status, buf, &len, 5.0) || cmd != 8 || len != 0)
      _exit(1);
    char answer = 0;
    _exit(lumoSideChannelWrite(cmd, LUMO_SC_STATUS_OK, &answer, 1, 5.0) ? 2 : 0);
  }
  // Starts as 9 so that the 0 in the answer can be told from an untouched buffer.
  char data[1] = {9};
  int len = 1;
  EXPECT_EQ(lumoSideChannelDoRequest(LUMO_SC_CMD_GET_CONNECTED, data, &len, 5.0), LUMO_SC_STATUS_OK);
  EXPECT_EQ(len, 1);
  EXPECT_EQ(data[0], 0);
  int ws;
  waitpid(pid, &ws, 0);
  EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0);
}

TEST_F(Channels, BackChannelReadsWhatArrivesAndTimesOut)
{
  char buf[64];
  EXPECT_EQ(lumoBackChannelRead(buf, sizeof buf, 0.1), -1);
  std::thread printer([&] {
    // The delay makes the call below start on an empty pipe, so it has to wait for data although
    // the descriptor is non-blocking.
    usleep(50000);
    write(backend_bc_, "Letter\r\n", 8);
  });
  ssize_t n = lumoBackChannelRead(buf, sizeof buf, 5.0);
  printer.join();
  ASSERT_EQ(n, 8);
  EXPECT_EQ(std::string(buf, 8), "Letter\r\n");
  close(backend_bc_);
  // Marks the end as closed so that TearDown leaves it alone.
  backend_bc_ = -1;
  time_t start = time(nullptr);
  EXPECT_EQ(lumoBackChannelRead(buf, sizeof buf, 10.0), -1);  // the end: no wait
  EXPECT_LE(time(nullptr) - start, 1);
}

}  // namespace
