// End-to-end runs of the four print filters: byte-exact output tables,
// copies, FINAL_CONTENT_TYPE, failures, and auto-configuration against a
// fake backend on descriptors 3 (back channel) and 4 (side channel).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

#ifndef FILTER_BIN_DIR
#error FILTER_BIN_DIR must name the folder of the built filters
#endif

namespace {

using bytes = std::string;

// The explicit length lets a document hold zero bytes, which a plain C string would end at. It has
// to match the literal: a smaller count cuts the data without notice, a larger one reads beyond
// it.
bytes B(const char *s, size_t n) { return bytes(s, n); }

// Tests fill this with brace lists in declaration order (name, args, env, input), so reordering
// the members would change what those lists mean. Members left out keep their defaults; -1 stands
// for a channel that is not given.
struct filter_run {
  std::string name;                  // program
  std::vector<std::string> args;     // after argv[0]
  std::vector<std::string> env;      // besides LC_ALL=C
  bytes input;
  int fd3 = -1, fd4 = -1;
  std::function<void()> child_setup;
};

// Turns the short description into the launcher's run_spec. The program is started by its full
// path, but argv[0] stays the bare name, which is the name the usage message is expected to print.
run_result run_filter(const filter_run &f)
{
  run_spec spec;
  spec.program = std::string(FILTER_BIN_DIR) + "/" + f.name;
  spec.argv.push_back(f.name);
  spec.argv.insert(spec.argv.end(), f.args.begin(), f.args.end());
  // The expected error texts are compared byte for byte, and some contain system messages such as
  // "No such file or directory", so the locale is pinned to C. Entries from the test follow these
  // two.
  spec.env = {"LC_ALL=C", "PATH=/usr/bin:/bin"};
  spec.env.insert(spec.env.end(), f.env.begin(), f.env.end());
  spec.input = f.input;
  spec.fd3 = f.fd3;
  spec.fd4 = f.fd4;
  spec.child_setup = f.child_setup;
  return run_program(spec);
}

// Copies is a string so that tests can pass "x" or "many" as well as numbers. With no file name
// the list has five entries and the filter reads standard input; with one it has six.
std::vector<std::string> job_args(const std::string &copies, const std::string &file = "")
{
  std::vector<std::string> a = {"42", "alice", "title", copies, "opts"};
  if (!file.empty())
    a.push_back(file);
  return a;
}

bytes gzip(const bytes &data)
{
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // wrapper.
  deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // The buffer is sized from zlib's upper bound, so one deflate call with Z_FINISH can complete
  // the stream. The string is cut to total_out afterwards, because the bound is usually larger
  // than the result.
  bytes out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = (Bytef *)data.data();
  zs.avail_in = (uInt)data.size();
  zs.next_out = (Bytef *)out.data();
  zs.avail_out = (uInt)out.size();
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A count of zero gives an empty string, which the tests with no expected copies rely on.
bytes repeat(const bytes &s, int n)
{
  bytes out;
  for (int i = 0; i < n; i++)
    out += s;
  return out;
}

const char *const all_filters[] = {"filter_cmd_ps", "filter_gunzip", "filter_bincomm",
                                   "filter_tagged_bincomm"};

TEST(Filters, WrongArgumentCountGivesUsage)
{
  // Five or six arguments are valid, so the lists below try the nearest wrong counts on both
  // sides, four and seven. The message goes to standard error and nothing may reach the printer
  // stream.
  for (const char *name : all_filters) {
    for (auto &args : {std::vector<std::string>{"1", "u", "t", "1"},
                       std::vector<std::string>{"1", "u", "t", "1", "o", "f", "extra"}}) {
      SCOPED_TRACE(name);
      run_result r = run_filter({name, args});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, std::string("Usage: ") + name + " job-id user title copies options [file]\n");
      EXPECT_EQ(r.out, "");
    }
  }
}

// ---------------------------------------------------------------------------
// Binary-protocol filters

const bytes level1_job =
    "%!PS-Adobe-3.0 ExitServer\n"
    "%%Title: (filter_bincomm - Level 1)\n"
    "%%EndComments\n"
    "%%BeginExitServer: 0\n"
    "serverdict begin 0 exitserver\n"
    "%%EndExitServer\n"
    "statusdict begin\n"
    "/setsoftwareiomode known {100 setsoftwareiomode}\n"
    "end\n"
    "%EOF\n";

// Neither switch job constant includes a closing 0x04, because whether that byte follows depends
// on the PPD. Tests append it where they expect it.
const bytes level2_job =
    "%!PS-Adobe-3.0\n"
    "%%Title: (filter_bincomm - Level 2)\n"
    "%%EndComments\n"
    "currentsysparams\n"
    "/CurInputDevice 2 copy known {\n"
    "get\n"
    "<</Protocol /Binary>> setdevparams\n"
    "}{\n"
    "pop pop\n"
    "} ifelse\n"
    "%EOF\n";

const bytes uel = "\x1b%-12345X";
// The letter M is not a hexadecimal digit, so the escape ends after 01 and the string is two bytes
// long, 0x01 and 0x4D.
const bytes tbcp_switch = "\x01M";

// Input and its quoted form in each protocol (tagged differs on 0x1B only).
struct quote_case {
  // Label shown by SCOPED_TRACE, so that a failing table row can be told from the others.
  const char *what;
  bytes in, bcp, tbcp;
};

// A quoted byte becomes 0x01 followed by the byte XOR 0x40, so 0x04 turns into 01 44 and 0x1B, in
// the tagged protocol, into 01 5B. A 0x04 that is a whole line by itself passes unquoted, so many
// rows probe where lines begin and end. For example, 1022 letters plus 0x04 make one full line of
// 1023 bytes and the 0x04 is quoted; after 1023 letters it starts a new line alone and stays.
std::vector<quote_case> quote_cases()
{
  bytes a1023(1023, 'a'), a1022(1022, 'a'), a2000(2000, 'a');
  return {
      {"every special byte", B("\x01\x03\x04\x05\x11\x13\x14\x1c\x1b\n", 10),
       B("\x01\x41\x01\x43\x01\x44\x01\x45\x01\x51\x01\x53\x01\x54\x01\x5c\x1b\n", 18),
       B("\x01\x41\x01\x43\x01\x44\x01\x45\x01\x51\x01\x53\x01\x54\x01\x5c\x01\x5b\n", 19)},
      {"plain bytes stay", B("\x00\x02\x06\x7f\x80\xff\r\n\t", 9), B("\x00\x02\x06\x7f\x80\xff\r\n\t", 9),
       B("\x00\x02\x06\x7f\x80\xff\r\n\t", 9)},
      {"0x04 inside a line", B("ab\x04" "c\n", 5), B("ab\x01\x44" "c\n", 6), B("ab\x01\x44" "c\n", 6)},
      {"0x04 alone at the end", B("x\n\x04", 3), B("x\n\x04", 3), B("x\n\x04", 3)},
      {"0x04 with its line feed is a two-byte line", B("x\n\x04\n", 4), B("x\n\x01\x44\n", 5),
       B("x\n\x01\x44\n", 5)},
      {"0x04 after a lone carriage return", B("x\r\x04", 3), B("x\r\x04", 3), B("x\r\x04", 3)},
      {"0x04 before CR LF", B("x\n\x04\r\n", 5), B("x\n\x01\x44\r\n", 6), B("x\n\x01\x44\r\n", 6)},
      // 2000 bytes split into lines of 1023 and 977: only a lone 0x04 shows it.
      {"2000 bytes then a lone 0x04", a2000 + "\n\x04", a2000 + "\n\x04", a2000 + "\n\x04"},
      {"1023 bytes then 0x04 at the end", a1023 + "\x04", a1023 + "\x04", a1023 + "\x04"},
      {"1023 bytes then 0x04 and LF", a1023 + "\x04\n", a1023 + "\x01\x44\n", a1023 + "\x01\x44\n"},
      {"1022 bytes and 0x04 share a line", a1022 + "\x04", a1022 + "\x01\x44", a1022 + "\x01\x44"},
      {"CR fills the line, its LF starts the next", a1022 + "\r\n\x04\n", a1022 + "\r\n\x01\x44\n",
       a1022 + "\r\n\x01\x44\n"},
      {"CR LF fits", B("ab\r\n\x04", 5), B("ab\r\n\x04", 5), B("ab\r\n\x04", 5)},
  };
}

TEST(Bincomm, WithoutPpdSendsTheLevel1JobThen04ThenTheQuotedDocument)
{
  // The documents arrive on standard input here and no PPD is set. Outputs are compared inside
  // EXPECT_TRUE, so a mismatch prints the size and not kilobytes of binary data.
  for (auto &c : quote_cases()) {
    SCOPED_TRACE(c.what);
    run_result r = run_filter({"filter_bincomm", job_args("1"), {}, c.in});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out == level1_job + "\x04" + c.bcp) << r.out.size();
    EXPECT_EQ(r.err, "");
  }
}

TEST(TaggedBincomm, AddsExitLanguageAndSwitchBeforeTheQuotedDocument)
{
  // None of these inputs starts with a PJL header, so the filter supplies the exit-language
  // sequence itself. Unlike the untagged filter it sends no PostScript switch job and no 0x04 of
  // its own.
  for (auto &c : quote_cases()) {
    SCOPED_TRACE(c.what);
    run_result r = run_filter({"filter_tagged_bincomm", job_args("1"), {}, c.in});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out == uel + tbcp_switch + c.tbcp) << r.out.size();
  }
}

// The quoting rule applied line by line, as a plain reference: lines end
// after LF, after CR (taking a following LF if it fits) and at 1023 bytes.
bytes reference_quote(const bytes &in, bool tagged)
{
  bytes out;
  size_t pos = 0;
  while (pos < in.size()) {
    size_t start = pos;
    // The line length is counted in input bytes, before quoting, so quoted output lines can be
    // longer than 1023 bytes.
    while (pos < in.size() && pos - start < 1023) {
      char c = in[pos++];
      if (c == '\n')
        break;
      if (c == '\r') {
        // The line feed joins the line only if there is room. When the carriage return is byte
        // 1023, the line feed is left to form a line of its own, as in the "CR fills the line"
        // case.
        if (pos < in.size() && in[pos] == '\n' && pos - start < 1023)
          pos++;
        break;
      }
    }
    // Only a line consisting of nothing but 0x04 is exempt. With a line feed behind it the line
    // has two bytes and the 0x04 is quoted below.
    if (pos - start == 1 && in[start] == '\x04') {
      out += '\x04';
      continue;
    }
    for (size_t i = start; i < pos; i++) {
      unsigned char c = (unsigned char)in[i];
      bool special = c == 0x01 || c == 0x03 || c == 0x04 || c == 0x05 || c == 0x11 || c == 0x13 ||
                     c == 0x14 || c == 0x1c || (tagged && c == 0x1b);
      // 0x01 is in the set because it introduces a quoted pair; left bare, it would make the next
      // byte look quoted. 0x1B counts for the tagged protocol only.
      if (special) {
        out += '\x01';
        c ^= 0x40;
      }
      out += (char)c;
    }
  }
  return out;
}

// Compares both filters with reference_quote on generated documents, which mix line ends, special
// bytes and long runs in orders the hand-written table does not cover.
TEST(BinaryFilters, QuotingMatchesTheLineByLineRuleOnRandomDocuments)
{
  temp_dir dir;
  std::vector<bytes> docs;
  unsigned seed = 99;
  // A linear congruential generator with a fixed seed, so each run tests the same documents.
  // Unsigned overflow wraps by definition. The comma operator first updates the seed, then yields
  // its upper 16 bits, which vary better than the low ones.
  auto next = [&] { return seed = seed * 1103515245u + 12345u, seed >> 16; };
  const char alphabet[] = {'a', 'b', '\r', '\n', '\x04', '\x1b', '\x01', '\x13', '\x7f', '\xc4', '\t', '\0'};
  for (int d = 0; d < 40; d++) {
    bytes doc;
    size_t len = next() % (d < 30 ? 4000 : 140000);
    while (doc.size() < len) {
      unsigned r = next();
      if (r % 7 == 0)
        doc += bytes(next() % 1100, 'x');  // long runs cross the 1023 limit
      else
        doc += alphabet[r % sizeof alphabet];
    }
    // The appended 0x04 stays bare if the document so far ends with a complete line, and is quoted
    // if it falls inside an unfinished one, so either outcome can occur.
    if (d % 3 == 0)
      doc += '\x04';
    docs.push_back(doc);
  }
  // 0x04 at a line start on either side of the 64 KiB read boundary.
  docs.push_back(bytes(65535, 'y').replace(65534, 1, "\n") + "\x04");
  // The line feed is at offset 65534 and 0x04 at 65535, the last byte of the first 64 KiB. Whether
  // it is alone on its line depends on the z in the next block, so a filter that decides at the
  // end of a block gets this one wrong.
  docs.push_back(bytes(65535, 'y').replace(65534, 1, "\n") + "\x04z");
  // Here the line feed is the last byte of the first block and 0x04 the first of the second, so
  // the knowledge that a new line has begun must survive the refill.
  docs.push_back(bytes(65536, 'y').replace(65535, 1, "\n") + "\x04");

  for (size_t d = 0; d < docs.size(); d++) {
    SCOPED_TRACE("document " + std::to_string(d));
    std::string file = dir.write("doc", docs[d]);
    // Passing the document as a file covers the other input path; the table tests above use
    // standard input.
    run_result r = run_filter({"filter_bincomm", job_args("1", file)});
    EXPECT_TRUE(r.out == level1_job + "\x04" + reference_quote(docs[d], false));
    // The generator has neither @ nor %, so no document can begin with a PJL header or the
    // exit-language sequence. An empty document gives no output at all here, while the untagged
    // filter still sends its switch job and 0x04.
    r = run_filter({"filter_tagged_bincomm", job_args("1", file)});
    // Without a PJL header the first line is quoted like the rest.
    EXPECT_TRUE(r.out == (docs[d].empty() ? "" : uel + tbcp_switch + reference_quote(docs[d], true)));
  }
}

// Each row pairs a PPD with the bytes expected before the quoted document. In these rows the
// switch job ends with JCLEnd when the PPD has one; without it, 0x04 follows if no filter is
// listed and nothing follows if one is. A missing language level is handled as level 1.
TEST(Bincomm, PpdDecidesLevelJclAndTheEndOfTheSwitchJob)
{
  temp_dir dir;
  const bytes head = "*PPD-Adobe: \"4.3\"\n";
  const bytes jcl =
      "*JCLBegin: \"<1B>%-12345X@PJL JOB<0A>\"\n"
      "*JCLToPSInterpreter: \"@PJL ENTER LANGUAGE=POSTSCRIPT<0A>\"\n"
      "*JCLEnd: \"<1B>%-12345X@PJL EOJ<0A>\"\n";
  // These are the three PPD values above after decoding: in a PPD, <1B> and <0A> are hexadecimal
  // notation for the bytes escape and line feed.
  const bytes jcl_begin = "\x1b%-12345X@PJL JOB\n", jcl_ps = "@PJL ENTER LANGUAGE=POSTSCRIPT\n",
              jcl_end = "\x1b%-12345X@PJL EOJ\n";
  const bytes filter = "*lumoFilter: \"application/vnd.lumo-postscript 0 -\"\n";
  struct {
    const char *what;
    bytes ppd;
    bytes prefix;
  } cases[] = {
      {"level 2 with JCL", head + "*LanguageLevel: \"2\"\n" + jcl,
       jcl_begin + jcl_ps + level2_job + jcl_end},
      {"level 3, no JCL, no filters", head + "*LanguageLevel: \"3\"\n", level2_job + "\x04"},
      {"level 2, no JCL, filters listed", head + "*LanguageLevel: \"2\"\n" + filter, level2_job},
      {"no level means level 1", head + filter, level1_job},
      {"level 1 with JCL", head + "*LanguageLevel: \"1\"\n" + jcl,
       jcl_begin + jcl_ps + level1_job + jcl_end},
      {"JCLToPSInterpreter alone", head + "*JCLToPSInterpreter: \"PS<0A>\"\n", "PS\n" + level1_job + "\x04"},
  };
  // The second line holds both 0x1B and 0x04. In the untagged protocol just the 0x04 is quoted, so
  // the document grows from 9 to 10 bytes.
  bytes doc = B("%!PS\n\x1b\x04x\n", 9), quoted = B("%!PS\n\x1b\x01\x44x\n", 10);
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string ppd = dir.write("p.ppd", c.ppd);
    run_result r = run_filter({"filter_bincomm", job_args("1"), {"PPD=" + ppd}, doc});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out == c.prefix + quoted) << r.out;
  }
  // A PPD that cannot be read counts as none.
  run_result r = run_filter({"filter_bincomm", job_args("1"), {"PPD=" + dir.path() + "/none.ppd"}, doc});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out == level1_job + "\x04" + quoted);
}

TEST(BinaryFilters, CopiesOfAFileAndFailures)
{
  temp_dir dir;
  bytes doc = B("%!PS\n\x03\n", 7);
  std::string file = dir.write("doc.ps", doc);
  // The expected copy includes the switch job, because the whole sequence, and not just the
  // document, is repeated for each copy.
  bytes bcp_copy = level1_job + "\x04" + B("%!PS\n\x01\x43\n", 8);
  bytes tbcp_copy = uel + tbcp_switch + B("%!PS\n\x01\x43\n", 8);

  struct {
    const char *name;
    // The references point at the two strings above, which live until the test ends.
    const bytes &one;
  } filters[] = {{"filter_bincomm", bcp_copy}, {"filter_tagged_bincomm", tbcp_copy}};
  for (auto &f : filters) {
    SCOPED_TRACE(f.name);
    run_result r = run_filter({f.name, job_args("3", file)});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out == repeat(f.one, 3));
    // Standard input always gives one copy.
    r = run_filter({f.name, job_args("3"), {}, doc});
    EXPECT_TRUE(r.out == f.one);
    // Zero, negative and non-numeric counts all mean no output, and the run still counts as a
    // success.
    for (const char *none : {"0", "-2", "x"}) {
      r = run_filter({f.name, job_args(none, file)});
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, "");
    }
    std::string missing = dir.path() + "/missing.ps";
    // The file has to be opened before anything is sent, or the switch sequence would already be
    // in the output when the error is reported.
    r = run_filter({f.name, job_args("1", missing)});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, missing + ": No such file or directory\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(TaggedBincomm, PjlHeaderGoesOutAsItIsUpToEnterLanguage)
{
  // The body contains 0x1B and 0x04, so the expected output shows where quoting begins: header
  // lines before ENTER LANGUAGE go out raw, and everything after the switch is quoted.
  bytes body = B("%!PS\n\x1b\x04\n", 8), qbody = B("%!PS\n\x01\x5b\x01\x44\n", 10);
  struct {
    const char *what;
    bytes in, out;
  } cases[] = {
      {"exit language then PJL",
       uel + "@PJL JOB\n@PJL SET COPIES=1\n@PJL ENTER LANGUAGE = POSTSCRIPT\n" + body,
       uel + "@PJL JOB\n@PJL SET COPIES=1\n" + tbcp_switch + "@PJL ENTER LANGUAGE = POSTSCRIPT\n" + qbody},
      {"PJL without exit language", "@PJL ENTER LANGUAGE=PS\x1b\n" + body,
       tbcp_switch + B("@PJL ENTER LANGUAGE=PS\x01\x5b\n", 25) + qbody},
      {"header bytes are not quoted", B("@PJL COMMENT \x01\x1b\n@PJL ENTER LANGUAGE=PS\n", 39) + body,
       B("@PJL COMMENT \x01\x1b\n", 16) + tbcp_switch + "@PJL ENTER LANGUAGE=PS\n" + qbody},
      {"binary-safe search", B("@PJL \x00 ENTER LANGUAGE\n", 21) + body,
       tbcp_switch + B("@PJL \x00 ENTER LANGUAGE\n", 21) + qbody},
      {"header ends without ENTER LANGUAGE", "@PJL JOB\n@PJL EOJ\n", "@PJL JOB\n@PJL EOJ\n" + tbcp_switch},
      {"@PJL needs its space", "@PJLX\n" + body, uel + tbcp_switch + "@PJLX\n" + qbody},
      {"empty input", "", ""},
  };
  // The rows fix where the two-byte switch goes: directly before the ENTER LANGUAGE line, which is
  // then quoted like the document, or at the end of the header if there is no such line. The
  // exit-language sequence is added only to input that has no PJL header. The zero byte in
  // "binary-safe search" must not end the search for ENTER LANGUAGE early.
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    run_result r = run_filter({"filter_tagged_bincomm", job_args("1"), {}, c.in});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out == c.out) << r.out;
  }
}

// ---------------------------------------------------------------------------
// filter_gunzip

TEST(Gunzip, CopiesPageLinesAndFinalContentType)
{
  temp_dir dir;
  bytes data;
  for (int i = 0; i < 20000; i++)
    data += "line " + std::to_string(i) + "\n";
  // The data ends with a zero byte and the gzip signature 1F 8B. In the plain file these must pass
  // through unchanged, since a signature counts only at the start of the data. With the 20000
  // lines the document comes to 208894 bytes.
  data += B("\x00\xff\x1f\x8b", 4);
  std::string gz = dir.write("job.gz", gzip(data));
  std::string plain = dir.write("job.raw", data);
  struct {
    const char *what;
    std::vector<std::string> args, env;
    bytes input;
    // The number of copies expected, not the number asked for. Standard input yields one even when
    // four are requested, and with FINAL_CONTENT_TYPE set a file also yields one, even when zero
    // are requested.
    int copies;
    // Whether PAGE lines are expected. They are absent when a later filter follows and when there
    // is nothing to copy.
    bool pages;
  } cases[] = {
      {"gzip file, 3 copies", job_args("3", gz), {}, "", 3, true},
      {"plain file, 2 copies", job_args("2", plain), {}, "", 2, true},
      {"a later filter follows", job_args("3", gz), {"FINAL_CONTENT_TYPE=application/pdf"}, "", 1, false},
      {"a later filter follows, copies 0", job_args("0", gz), {"FINAL_CONTENT_TYPE=x/y"}, "", 1, false},
      {"copies 0", job_args("0", gz), {}, "", 0, false},
      {"copies not a number", job_args("many", gz), {}, "", 0, false},
      {"gzip on standard input", job_args("4"), {}, gzip(data), 1, true},
      {"plain standard input", job_args("4"), {}, data, 1, true},
      {"plain standard input, later filter", job_args("4"), {"FINAL_CONTENT_TYPE=x/y"}, data, 1, false},
      {"empty standard input", job_args("1"), {}, "", 1, true},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    run_result r = run_filter({"filter_gunzip", c.args, c.env, c.input});
    EXPECT_EQ(r.status, 0);
    // File rows also leave the input empty, so the argument count tells them from the empty
    // standard input row. That row expects no data but still one PAGE line.
    bytes want = c.input.empty() && c.args.size() == 5 ? "" : repeat(data, c.copies);
    EXPECT_TRUE(r.out == want) << r.out.size() << " vs " << want.size();
    // Each copy is reported by its own "PAGE: 1 1" line, not by a rising page number.
    EXPECT_EQ(r.err, c.pages ? repeat("PAGE: 1 1\n", c.copies) : "");
  }
}

TEST(Gunzip, FailuresAreReported)
{
  temp_dir dir;
  bytes data(300000, 'q');
  // Three hundred thousand equal bytes would shrink to a few hundred, leaving little to damage or
  // cut off. The values written at every seventh position make the compressed stream longer.
  for (size_t i = 0; i < data.size(); i += 7)
    data[i] = (char)(i * 31);
  bytes gz = gzip(data);
  bytes corrupt = gz;
  // XOR with a nonzero value changes all 64 bytes, so the middle of the stream is certain to
  // differ while the gzip header stays intact and the file is still recognised.
  for (size_t i = gz.size() / 2; i < gz.size() / 2 + 64; i++)
    corrupt[i] ^= 0x33;

  // Open failure.
  std::string missing = dir.path() + "/missing.gz";
  run_result r = run_filter({"filter_gunzip", job_args("1", missing)});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "DEBUG: Unable to open \"" + missing +
                       "\".\nERROR: Unable to open print file: No such file or directory\n");

  // Corrupt and truncated data: an error, never a silently short job.
  for (auto &bad : {corrupt, gz.substr(0, gz.size() - 100)}) {
    // Two copies are requested, yet one PAGE line is expected, because the run stops in the first
    // copy. The truncated file is last in the list, and the check after the loop uses its result;
    // swapping the two would compare the wrong run.
    r = run_filter({"filter_gunzip", job_args("2", dir.write("bad.gz", bad))});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "PAGE: 1 1\nERROR: Unable to read print data: Input/output error\n");
    EXPECT_LT(r.out.size(), data.size());
  }
  EXPECT_TRUE(r.out == data.substr(0, r.out.size()));  // the truncated file's good part

  // Output that cannot be written.
  filter_run f{"filter_gunzip", job_args("1", dir.write("ok.gz", gz))};
  // With descriptor 1 closed, writing the data fails with EBADF, the "Bad file descriptor" below.
  // The PAGE line still appears because it goes to standard error before the first write.
  f.child_setup = [] { close(1); };
  r = run_filter(f);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "PAGE: 1 1\nERROR: Unable to write uncompressed print data: Bad file descriptor\n");
}

// ---------------------------------------------------------------------------
// filter_cmd_ps

const bytes ps_header = "%!\nuserdict dup(\\004)cvn{}put (\\004\\004)cvn{}put\n\n";

// These bytes are compared as they are and never used as a format string, so the four percent
// signs on either side of the message are expected on the wire as four.
const bytes self_test_page =
    "\r" + bytes(80, '%') + "\n"
    "\r%%%% If you can read this, you are using the wrong driver for your printer. %%%%\n"
    "\r" + bytes(80, '%') + "\n"
    "0 setgray\n"
    "2 setlinewidth\n"
    "initclip newpath clippath gsave stroke grestore pathbbox\n"
    "exch pop exch pop exch 9 add exch 9 sub moveto\n"
    "/Courier findfont 12 scalefont setfont\n"
    "0 -12 rmoveto gsave product show grestore\n"
    "0 -12 rmoveto gsave version show ( ) show revision 20 string cvs show grestore\n"
    "0 -12 rmoveto gsave serialnumber 20 string cvs show grestore\n"
    "showpage\n";

// Sent once per auto-configuration job, ahead of the queries. The handler prints the current
// lumo_query_keyword, which each query redefines; the initial ?Unknown covers errors raised before
// the first one. The newline in the last print string is a real line feed between the parentheses.
const bytes prologue =
    "/lumo_handleerror {\n"
    "  $error /newerror false put\n"
    "  (:PostScript error in \") print lumo_query_keyword print (\": ) print\n"
    "  $error /errorname get 128 string cvs print\n"
    "  (; offending command:) print $error /command get 128 string cvs print (\n) print flush\n"
    "} bind def\n"
    "errordict /timeout {} put\n"
    "/lumo_query_keyword (?Unknown) def\n"
    "\n";

// The longer PPDs below are built from this string when the program starts. Namespace constants in
// one source file are initialised from top to bottom, so it has to stay above them.
const bytes plain_ppd = "*PPD-Adobe: \"4.3\"\n*LanguageLevel: \"2\"\n";
const bytes jcl_ppd = plain_ppd +
                      "*JCLBegin: \"<1B>%-12345X@PJL<0A>\"\n"
                      "*JCLToPSInterpreter: \"@PJL ENTER LANGUAGE=POSTSCRIPT<0A>\"\n"
                      "*JCLEnd: \"<1B>%-12345X\"\n";
// What the filter should send for JCLBegin and JCLToPSInterpreter of jcl_ppd once their
// hexadecimal parts are decoded.
const bytes jcl_begin = "\x1b%-12345X@PJL\n@PJL ENTER LANGUAGE=POSTSCRIPT\n";
const bytes jcl_end = "\x1b%-12345X";

// Each valid command becomes a job of its own, with its own header and ending: JCLEnd if the PPD
// has job control, otherwise 0x04. ReportLevels adds nothing between the two. Commands match in
// any case, and words after the command are ignored.
TEST(CmdPs, CommandsBecomeJobs)
{
  temp_dir dir;
  std::string plain = dir.write("plain.ppd", plain_ppd), jcl = dir.write("jcl.ppd", jcl_ppd);
  struct {
    const char *what;
    std::string ppd;
    bytes commands, out, err;
    // An invalid command makes the final status 1 even when a later command succeeds.
    int status;
  } cases[] = {
      {"ReportLevels alone", plain, "ReportLevels\n", ps_header + "\x04", "", 0},
      {"with job control", jcl, "ReportLevels\n", jcl_begin + ps_header + jcl_end, "", 0},
      {"self-test page", plain, "PrintSelfTestPage\n", ps_header + self_test_page + "\x04", "", 0},
      {"case, comments, extra words", plain, "# maintenance\n\n  printselftestpage now # x\nREPORTLEVELS\n",
       ps_header + self_test_page + "\x04" + ps_header + "\x04", "", 0},
      {"an invalid command fails the run but not the rest", plain, "Clean\nReportLevels\n",
       ps_header + "\x04", "ERROR: Invalid printer command \"Clean\".\n", 1},
      {"empty file", plain, "# nothing to do\n", "", "", 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Each row runs twice, once with the commands in a file named on the command line and once
    // from standard input, and must give the same result.
    for (bool from_file : {true, false}) {
      filter_run f{"filter_cmd_ps", job_args("1"), {"PPD=" + c.ppd}, c.commands};
      if (from_file)
        f.args = job_args("1", dir.write("cmds", c.commands));
      run_result r = run_filter(f);
      EXPECT_EQ(r.status, c.status);
      EXPECT_TRUE(r.out == c.out) << r.out;
      EXPECT_EQ(r.err, c.err);
    }
  }
}

TEST(CmdPs, PpdAndCommandFileFailures)
{
  temp_dir dir;
  std::string plain = dir.write("plain.ppd", plain_ppd);
  std::string cmds = dir.write("cmds", "ReportLevels\n");
  // Every failure here has to be noticed before any PostScript is sent. The third row names an
  // existing file that is not a PPD, which must be reported just like a missing one.
  struct {
    std::vector<std::string> env, args;
    bytes err;
  } cases[] = {
      {{}, job_args("1", cmds), "ERROR: Unable to open PPD file!\n"},
      {{"PPD=" + dir.path() + "/none.ppd"}, job_args("1", cmds), "ERROR: Unable to open PPD file!\n"},
      {{"PPD=" + cmds}, job_args("1", cmds), "ERROR: Unable to open PPD file!\n"},
      {{"PPD=" + plain}, job_args("1", dir.path() + "/none"),
       "ERROR: Unable to open command file - : No such file or directory\n"},
  };
  for (auto &c : cases) {
    run_result r = run_filter({"filter_cmd_ps", c.args, c.env});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// The fake backend: answers side-channel requests and, after each drain
// request (sent right after a query), writes the next scripted answer to the
// back channel. A chatty one, after the first drain, writes its chatter
// again and again until it is stopped.
struct backend {
  // Status 1 marks a successful answer. A test sets 7 to act as a backend that does not implement
  // the request.
  int bidi_status = 1;   // status of the bidi answer
  int bidi = 1;          // its byte
  // With {0, 1} the first request is told "not connected" and all later ones "connected". The list
  // must not be empty, because the last entry is found with size() - 1.
  std::vector<int> connected = {1};  // answers to the connected request, last repeats
  // Indexed by drain request. Each inner string is written separately, so a test controls how an
  // answer is split. Requests beyond the end of the list get no answer on the back channel.
  std::vector<std::vector<bytes>> answers;  // per query: writes (empty: silence)
  bytes chatter;         // empty: none
  int chatter_gap_ms = 0;

  // Filled by the serving thread without a lock, so a test may read it only after finish() has
  // joined that thread.
  std::vector<int> commands;  // requests seen
  int sc = -1, bc = -1;       // our ends
  int child_sc = -1, child_bc = -1;
  // Read by both threads and set by finish(), hence atomic.
  std::atomic<bool> stop{false};
  std::thread thread, chatter_thread;

  // Creates the channels and then starts the serving thread, which uses sc at once and therefore
  // has to come last. Close-on-exec keeps the original descriptor numbers from staying open in the
  // filter.
  void start()
  {
    int sv[2], p[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) || pipe2(p, O_CLOEXEC))
      abort();
    sc = sv[0];
    child_sc = sv[1];
    child_bc = p[0];
    bc = p[1];
    thread = std::thread([this] { serve(); });
  }
  // Must follow every start(), since destroying a thread that was never joined ends the program.
  // The serving thread is joined first because it alone creates the chatter thread; after that,
  // joinable() can no longer change. The descriptors are closed last, when neither thread can use
  // them.
  void finish()
  {
    stop = true;
    thread.join();
    if (chatter_thread.joinable())
      chatter_thread.join();
    for (int fd : {sc, bc, child_sc, child_bc})
      close(fd);
  }
  // A message is a four-byte header (command, status, data length with the high byte first)
  // followed by the data. The usual bidi answer is therefore 03 01 00 01 01.
  void answer(int cmd, int status, const bytes &data)
  {
    bytes msg = {(char)cmd, (char)status, (char)(data.size() >> 8), (char)data.size()};
    msg += data;
    run_write_all(sc, msg);
  }
  // Never blocks on a full pipe, so that it always sees the stop.
  void chat()
  {
    fcntl(bc, F_SETFL, fcntl(bc, F_GETFL) | O_NONBLOCK);
    while (!stop) {
      // On a full pipe the write fails at once and the loop waits 1 ms before trying again. With a
      // gap set it waits that long after each write too; with a gap of 0 successful writes follow
      // each other without a pause.
      if (write(bc, chatter.data(), chatter.size()) < 0 || chatter_gap_ms)
        usleep(chatter_gap_ms ? chatter_gap_ms * 1000 : 1000);
    }
  }
  void serve()
  {
    size_t query = 0, connected_asked = 0;
    bytes pending;
    while (!stop) {
      struct pollfd pfd = {sc, POLLIN, 0};
      // The 20 ms timeout bounds how long a silent channel can delay noticing the stop flag.
      if (poll(&pfd, 1, 20) <= 0)
        continue;
      char buf[256];
      ssize_t n = read(sc, buf, sizeof buf);
      if (n <= 0)
        break;
      // A stream socket does not keep message borders: one read may bring half a request or
      // several. Bytes collect here until a complete message can be taken off the front.
      pending.append(buf, (size_t)n);
      while (pending.size() >= 4) {
        size_t len = (unsigned char)pending[2] << 8 | (unsigned char)pending[3];
        if (pending.size() < 4 + len)
          break;
        int cmd = (unsigned char)pending[0];
        pending.erase(0, 4 + len);
        commands.push_back(cmd);
        if (cmd == 3) {
          answer(3, bidi_status, bytes(1, (char)bidi));
        } else if (cmd == 8) {
          // The index stops at the last entry, so for {0, 1} the requests get 0, 1, 1 and so on.
          size_t i = std::min(connected_asked++, connected.size() - 1);
          answer(8, 1, bytes(1, (char)connected[i]));
        } else if (cmd == 2) {
          // The drain is confirmed before any answer is written, so the filter is not left waiting
          // for the confirmation while the printer's text arrives.
          answer(2, 1, "");
          // joinable() is true once the thread has been started, so later drain requests do not
          // start a second one.
          if (!chatter.empty() && !chatter_thread.joinable())
            chatter_thread = std::thread([this] { chat(); });
          if (query < answers.size())
            for (auto &piece : answers[query]) {
              run_write_all(bc, piece);
              // The pause gives the filter time to read each piece by itself. The expected logs
              // depend on that, for example "Got 4 bytes" and "Got 6 bytes" for "600" and "bogus"
              // instead of one count of 10.
              usleep(20000);
            }
          // Counts silent queries too, which keeps the answers lined up with the order in which
          // the filter asks.
          query++;
        } else {
          // Other requests are refused with status 7, so the filter gets a reply instead of
          // waiting, and the request still shows up in commands.
          answer(cmd, 7, "");
        }
      }
    }
  }
};

run_result run_autoconfigure(backend &be, const std::string &ppd, const bytes &commands = "AutoConfigure\n")
{
  // The channels exist only after start(), so the descriptors are copied from the backend
  // afterwards. A backend serves one run: finish() closes everything before this returns, and from
  // then on its commands can be read without a race.
  be.start();
  filter_run f{"filter_cmd_ps", job_args("1"), {"PPD=" + ppd}, commands};
  f.fd3 = be.child_bc;
  f.fd4 = be.child_sc;
  // The launcher leaves both channels non-blocking. A filter that never
  // ends is killed (status 128 + SIGALRM).
  f.child_setup = [] {
    for (int fd : {3, 4})
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    // A pending alarm survives exec, so it limits the filter itself. Thirty seconds leaves room
    // for the 10-second wait that a silent query needs.
    alarm(30);
  };
  run_result r = run_filter(f);
  be.finish();
  return r;
}

// PageSize, InputSlot, Resolution and MediaType carry query code; Duplex has
// none and Collate an empty one.
const bytes query_ppd = plain_ppd +
                        "*OpenUI *PageSize/Media Size: PickOne\n"
                        "*DefaultPageSize: A4\n"
                        "*PageSize Letter/US Letter: \"<</PageSize[612 792]>>setpagedevice\"\n"
                        "*PageSize A4/A4: \"<</PageSize[595 842]>>setpagedevice\"\n"
                        "*?PageSize: \"\n"
                        "save\n"
                        "  currentpagedevice /PageSize get (\\)) =\t\xe9\r\n"
                        "restore\n"
                        "\"\n"
                        "*End\n"
                        "*CloseUI: *PageSize\n"
                        "*OpenUI *Duplex: PickOne\n"
                        "*Duplex None: \"\"\n"
                        "*CloseUI: *Duplex\n"
                        "*OpenUI *InputSlot: PickOne\n"
                        "*InputSlot Upper: \"\"\n"
                        "*InputSlot Lower: \"\"\n"
                        "*?InputSlot: \"(Upper) = flush\"\n"
                        "*CloseUI: *InputSlot\n"
                        "*OpenUI *Collate: Boolean\n"
                        "*Collate True: \"\"\n"
                        "*?Collate: \"\"\n"
                        "*CloseUI: *Collate\n"
                        "*OpenUI *Resolution: PickOne\n"
                        "*Resolution 600dpi: \"\"\n"
                        "*?Resolution: \"(600dpi) = flush\"\n"
                        "*CloseUI: *Resolution\n"
                        "*OpenUI *MediaType: PickOne\n"
                        "*MediaType Plain: \"\"\n"
                        "*?MediaType: \"(plain) = flush\"\n"
                        "*CloseUI: *MediaType\n";

// Expects code whose parentheses and backslashes are already escaped, since it is placed inside a
// PostScript string. The string is made executable and run under stopped, so a failing query calls
// the error handler and the next one can still run; clear removes whatever the query left on the
// stack.
bytes query_job(const std::string &keyword, const bytes &escaped_code)
{
  return "/lumo_query_keyword (?" + keyword + ") def\n{ (" + escaped_code +
         ") cvx exec } stopped { lumo_handleerror } if clear\n";
}

TEST(CmdPsAutoConfigure, AnswersBecomeDefaults)
{
  temp_dir dir;
  // Both PPDs begin with plain_ppd, so its length is cut from the second to avoid repeating those
  // lines.
  std::string ppd = dir.write("q.ppd", jcl_ppd + query_ppd.substr(plain_ppd.size()));
  backend be;
  be.connected = {0, 1};
  be.answers = {
      {"Let", "ter\r\n"},                            // PageSize, in two pieces
      {"\r\n", "%%[ PrinterError: tray open ]%%\n"},  // InputSlot: empty, then an error report
      {"600\n", "bogus\n", "UNKNOWN\r"},             // Resolution: no choice, then "unknown"
      {"plain\r\n"},                                 // MediaType: reported as the printer spells it
  };
  run_result r = run_autoconfigure(be, ppd, "autoconfigure\n");
  EXPECT_EQ(r.status, 0);
  // One bidi request, two connected requests because the first answer was 0, then one drain for
  // each of the four options with query code. Duplex and Collate cause none.
  EXPECT_EQ(be.commands, (std::vector<int>{3, 8, 8, 2, 2, 2, 2}));

  // All queries share one job, with a single header and prologue. In the job, parentheses and
  // backslashes gain a backslash while the tab and byte 0xE9 stay raw; in the log below it is the
  // other way round, with \t and \351 written out.
  bytes want_out = jcl_begin + ps_header + prologue +
                   query_job("PageSize", "\nsave\n  currentpagedevice /PageSize get \\(\\\\\\)\\) =\t\xe9\r\nrestore\n") +
                   query_job("InputSlot", "\\(Upper\\) = flush") +
                   query_job("Resolution", "\\(600dpi\\) = flush") +
                   query_job("MediaType", "\\(plain\\) = flush") + jcl_end;
  EXPECT_TRUE(r.out == want_out) << r.out;

  // PageSize shows one count of 8 because "Let" and "ter" plus CR LF (3 + 5 bytes) are joined
  // until the line ends. An empty or unmatched line is counted and the wait goes on. An error
  // report or "unknown" in any case ends the query without a PPD line. MediaType keeps the
  // printer's "plain" although the PPD spells it "Plain".
  EXPECT_EQ(r.err,
            "DEBUG: Auto-configuring PostScript printer...\n"
            "DEBUG: Querying PageSize...\n"
            "DEBUG: \\n\n"
            "DEBUG: save\\n\n"
            "DEBUG:   currentpagedevice /PageSize get (\\)) =\\t\\351\\r\\n\n"
            "DEBUG: restore\\n\n"
            "DEBUG: Got 8 bytes.\n"
            "PPD: DefaultPageSize=Letter\n"
            "DEBUG: Skipping Duplex option...\n"
            "DEBUG: Querying InputSlot...\n"
            "DEBUG: (Upper) = flush\n"
            "DEBUG: Got 2 bytes.\n"
            "DEBUG: Got 32 bytes.\n"
            "DEBUG: tray open ]%%\n"
            "DEBUG: Skipping Collate option...\n"
            "DEBUG: Querying Resolution...\n"
            "DEBUG: (600dpi) = flush\n"
            "DEBUG: Got 4 bytes.\n"
            "DEBUG: Got 6 bytes.\n"
            "DEBUG: Got 8 bytes.\n"
            "DEBUG: Querying MediaType...\n"
            "DEBUG: (plain) = flush\n"
            "DEBUG: Got 7 bytes.\n"
            "PPD: DefaultMediaType=plain\n");
}

// One option with query code, so that a silent printer costs one timeout.
const bytes one_query_ppd = plain_ppd +
                            "*OpenUI *PageSize: PickOne\n*PageSize Letter: \"\"\n"
                            "*PageSize Evil: \"\"\n*?PageSize: \"(x) =\"\n*CloseUI: *PageSize\n";

TEST(CmdPsAutoConfigure, AnAnswerCannotForgeLogLines)
{
  temp_dir dir;
  std::string ppd = dir.write("q.ppd", one_query_ppd);
  backend be;
  // Evil is a real choice in this PPD, so a filter that echoed the later lines or parsed them as
  // answers would change the default. Of the 45 bytes (4 + 27 + 14) only the text after the first
  // colon on the first line is logged.
  be.answers = {{"a:b\nPPD: DefaultPageSize=Evil\r\nERROR: forged\n"}};
  run_result r = run_autoconfigure(be, ppd);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "DEBUG: Auto-configuring PostScript printer...\n"
            "DEBUG: Querying PageSize...\n"
            "DEBUG: (x) =\n"
            "DEBUG: Got 45 bytes.\n"
            "DEBUG:b\n");
}

TEST(CmdPsAutoConfigure, LongQueryCodeIsLoggedInPieces)
{
  // 1022 plain bytes, then an escape that no longer fits, then 2000 plain
  // bytes: pieces of 1022, 1023 (the 4-character escape and 1019 bytes) and
  // 981.
  temp_dir dir;
  bytes code = bytes(1022, 'a') + "\x01" + bytes(2000, 'b');
  std::string ppd = dir.write("q.ppd", plain_ppd + "*OpenUI *PageSize: PickOne\n*PageSize Letter: \"\"\n"
                                                  "*?PageSize: \"" + code + "\"\n*CloseUI: *PageSize\n");
  backend be;
  // "Unknown" ends the query at once, so the test does not wait for the timeout.
  be.answers = {{"Unknown\n"}};
  run_result r = run_autoconfigure(be, ppd);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "DEBUG: Auto-configuring PostScript printer...\n"
                   "DEBUG: Querying PageSize...\n"
                   "DEBUG: " + bytes(1022, 'a') + "\n"
                   "DEBUG: \\001" + bytes(1019, 'b') + "\n"
                   "DEBUG: " + bytes(981, 'b') + "\n"
                   "DEBUG: Got 8 bytes.\n");
  // Splitting and escaping apply to the log only; the job carries the code in one piece with the
  // raw 0x01 byte.
  EXPECT_TRUE(r.out == ps_header + prologue + query_job("PageSize", code) + "\x04");
}

TEST(CmdPsAutoConfigure, NoBidirectionalChannel)
{
  temp_dir dir;
  std::string ppd = dir.write("q.ppd", query_ppd);
  const bytes no_bidi =
      "DEBUG: Unable to auto-configure PostScript Printer - no bidirectional I/O available!\n";
  struct {
    const char *what;
    // The status of the bidi answer and its data byte. Either a 0 byte in a good answer or a
    // refusal with status 7 must count as no bidirectional channel.
    int status, byte;
  } cases[] = {{"byte 0", 1, 0}, {"not implemented", 7, 1}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    backend be;
    be.bidi_status = c.status;
    be.bidi = c.byte;
    // The second command shows that the refusal ends only its own command: ReportLevels still
    // prints, while the status remains 1.
    run_result r = run_autoconfigure(be, ppd, "AutoConfigure\nReportLevels\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, no_bidi);
    EXPECT_TRUE(r.out == ps_header + "\x04");  // only the second command's job
  }
  // No side channel at all: the answer comes at once.
  run_result r = run_filter({"filter_cmd_ps", job_args("1"), {"PPD=" + ppd}, "AutoConfigure\n"});
  // Without a backend the descriptors stay at -1. The result must equal a refusal: same message,
  // status 1 and no output.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, no_bidi);
  EXPECT_EQ(r.out, "");
}

TEST(CmdPsAutoConfigure, SilentPrinterEndsWithTheWarning)
{
  temp_dir dir;
  std::string ppd = dir.write("q.ppd", one_query_ppd);
  // With no scripted answers the backend confirms the drain but writes nothing to the back
  // channel. Missing answers produce a warning, not a failure, so the status is 0.
  backend be;
  run_result r = run_autoconfigure(be, ppd);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "DEBUG: Auto-configuring PostScript printer...\n"
            "DEBUG: Querying PageSize...\n"
            "DEBUG: (x) =\n"
            "DEBUG: No answer to query for option PageSize within 10 seconds.\n"
            "WARNING: Unable to configure printer options.\n");
  EXPECT_TRUE(r.out == ps_header + prologue + query_job("PageSize", "\\(x\\) =") + "\x04");
}

TEST(CmdPsAutoConfigure, AChattyPrinterCostsOneQueryAllowance)
{
  // A printer that keeps sending lines that answer nothing: the query ends
  // after 8192 bytes when they come fast, after 10 seconds when they trickle.
  temp_dir dir;
  std::string ppd = dir.write("q.ppd", one_query_ppd);
  // The two rows reach different limits. At 3 bytes every 250 ms, 10 seconds bring about 120
  // bytes, far below 8192, so time runs out first; the fast printer fills 8192 bytes long before
  // that.
  struct {
    const char *what;
    bytes chatter;
    int gap_ms;
    bytes last;
  } cases[] = {
      {"fast", "bogus\n", 0, "DEBUG: No answer to query for option PageSize within 8192 bytes.\n"},
      {"trickle", "x\r\n", 250, "DEBUG: No answer to query for option PageSize within 10 seconds.\n"},
  };
  const bytes head = "DEBUG: Auto-configuring PostScript printer...\n"
                     "DEBUG: Querying PageSize...\n"
                     "DEBUG: (x) =\n";
  const bytes tail = "WARNING: Unable to configure printer options.\n";
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    backend be;
    be.chatter = c.chatter;
    be.chatter_gap_ms = c.gap_ms;
    run_result r = run_autoconfigure(be, ppd);
    // ASSERT leaves the test function at once, which is possible here because run_autoconfigure
    // has already joined the backend's threads. The message is cut to 2000 bytes, as a chatty run
    // can log a great deal.
    ASSERT_EQ(r.status, 0) << r.err.substr(0, 2000);
    // This has to hold before the substr calls below: the lengths are unsigned, and a shorter log
    // would make the subtractions wrap to huge values.
    ASSERT_GT(r.err.size(), head.size() + c.last.size() + tail.size());
    EXPECT_EQ(r.err.substr(0, head.size()), head);
    EXPECT_EQ(r.err.substr(r.err.size() - c.last.size() - tail.size()), c.last + tail);
    // In between only the sizes of the discarded answers, within the allowance.
    bytes middle = r.err.substr(head.size(), r.err.size() - head.size() - c.last.size() - tail.size());
    size_t total = 0, pos = 0;
    int answers = 0;
    while (pos < middle.size()) {
      size_t nl = middle.find('\n', pos);
      ASSERT_NE(nl, bytes::npos);
      int n = 0;
      char extra = 0;
      // Two conversions are required, the number and the character after "bytes", so a line cut
      // off before its full stop fails as well as one with other text.
      ASSERT_EQ(sscanf(middle.substr(pos, nl - pos).c_str(), "DEBUG: Got %d bytes%c", &n, &extra), 2)
          << middle.substr(pos, nl - pos);
      EXPECT_EQ(extra, '.');
      total += (size_t)n;
      answers++;
      pos = nl + 1;
    }
    // More than one answer proves that the filter kept reading after the first useless line, and
    // the sum shows that it stopped within its allowance.
    EXPECT_GT(answers, 1);
    EXPECT_LE(total, 8192u);
    // However much the printer sends, the job holds the query once: chatter must not cause it to
    // be sent again.
    EXPECT_TRUE(r.out == ps_header + prologue + query_job("PageSize", "\\(x\\) =") + "\x04");
  }
}

}  // namespace
