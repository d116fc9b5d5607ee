// Units of the print library: the IPP codec against byte sequences written
// out by hand from the wire format, URIs, options, settings and errors.
#include <lumo/lumo.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using bytes = std::vector<unsigned char>;

// Keeps only the low eight bits of each int, so a two-byte length takes two entries, high byte
// first: 0x00, 0x12 for the 18 characters of attributes-charset.
static bytes B(std::initializer_list<int> v)
{
  bytes out;
  for (int x : v)
    out.push_back((unsigned char)x);
  return out;
}

// Stops at the first zero byte and leaves the terminator out, since strings on the wire carry a
// length instead; bytes of value zero have to come from B().
static bytes S(const char *s) { return bytes(s, s + strlen(s)); }

static bytes cat(std::initializer_list<bytes> parts)
{
  bytes out;
  for (const auto &p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The buffer gets exactly the size ippLength promises, so the check fails as soon as ippLength and
// ippEncode disagree. It is an EXPECT because gtest allows ASSERT only in functions that return
// void.
static bytes encode(ipp_t *ipp)
{
  bytes out(ippLength(ipp));
  EXPECT_EQ((ssize_t)out.size(), ippEncode(ipp, out.data(), out.size()));
  return out;
}

// The operation attributes every request starts with.
static const bytes charset_lang = cat({B({0x47, 0x00, 0x12}), S("attributes-charset"), B({0x00, 0x05}), S("utf-8"),
                                       B({0x48, 0x00, 0x1b}), S("attributes-natural-language"), B({0x00, 0x02}),
                                       S("en")});

TEST(IppCodec, EncodesRequestAsOnTheWire)
{
  ipp_t *req = ippNew();
  ippSetVersion(req, 2, 0);
  ippSetStatusCode(req, IPP_OP_CANCEL_JOB);   // the operation shares the field
  ippSetRequestId(req, 7);
  // Attributes are encoded in the order they are added, and charset_lang leads the expected bytes,
  // so these two calls must stay ahead of the others.
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_CHARSET, "attributes-charset", nullptr, "utf-8");
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_LANGUAGE, "attributes-natural-language", nullptr, "en");
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, "ipp://localhost/jobs/42");
  ippAddInteger(req, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", 42);
  ippAddBoolean(req, IPP_TAG_OPERATION, "my-jobs", 1);
  const char *media[] = {"a4", "letter"};
  // Two values under one name: the second goes out as its tag 0x44 with a name length of zero,
  // which marks it as a further value of media.
  ippAddStrings(req, IPP_TAG_JOB, IPP_TAG_KEYWORD, "media", 2, nullptr, media);
  ippAddRange(req, IPP_TAG_JOB, "page-ranges", 1, 3);
  // The first nine bytes are version 2.0, operation 0x0008, request id 7 and the delimiter 0x01 of
  // the operation group. A delimiter is written only where the group changes, so 0x02 stands once
  // before media and page-ranges follows without one. Lengths count octets: 0x17 is the 23
  // characters of the job URI.
  bytes want = cat({B({0x02, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x07, 0x01}), charset_lang,
                    B({0x45, 0x00, 0x07}), S("job-uri"), B({0x00, 0x17}), S("ipp://localhost/jobs/42"),
                    B({0x21, 0x00, 0x06}), S("job-id"), B({0x00, 0x04, 0x00, 0x00, 0x00, 0x2a}),
                    B({0x22, 0x00, 0x07}), S("my-jobs"), B({0x00, 0x01, 0x01}),
                    B({0x02, 0x44, 0x00, 0x05}), S("media"), B({0x00, 0x02}), S("a4"),
                    B({0x44, 0x00, 0x00, 0x00, 0x06}), S("letter"),
                    B({0x33, 0x00, 0x0b}), S("page-ranges"), B({0x00, 0x08, 0, 0, 0, 1, 0, 0, 0, 3}),
                    B({0x03})});
  EXPECT_EQ(want, encode(req));
  ippDelete(req);
}

TEST(IppCodec, NewRequestStartsWithCharsetAndLanguage)
{
  ipp_t *a = ippNewRequest(IPP_OP_GET_JOBS);
  ipp_t *b = ippNewRequest(IPP_OP_GET_JOBS);
  bytes e = encode(a);
  // Must be an ASSERT: the iterator ranges below would run past the end of a shorter message. The
  // 9 is the eight header bytes plus the group delimiter.
  ASSERT_GE(e.size(), 9u + charset_lang.size());
  // Relies on the default version 2.0, so a test that sets a server with another version has to
  // reset it before it ends.
  EXPECT_EQ(B({0x02, 0x00, 0x00, 0x0a}), bytes(e.begin(), e.begin() + 4));
  EXPECT_EQ(charset_lang, bytes(e.begin() + 9, e.begin() + 9 + (long)charset_lang.size()));
  EXPECT_GT(ippGetRequestId(a), 0);
  EXPECT_NE(ippGetRequestId(a), ippGetRequestId(b));
  ippDelete(a);
  ippDelete(b);
}

// Two printer objects back to back: the repeated delimiter becomes a separator.
static const bytes two_printers =
    cat({B({0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x09, 0x01}), charset_lang,
         B({0x04, 0x42, 0x00, 0x0c}), S("printer-name"), B({0x00, 0x05}), S("laser"),
         B({0x21, 0x00, 0x10}), S("queued-job-count"), B({0x00, 0x04, 0x00, 0x00, 0x00, 0x02}),
         B({0x04, 0x42, 0x00, 0x0c}), S("printer-name"), B({0x00, 0x06}), S("inkjet"),
         B({0x44, 0x00, 0x00, 0x00, 0x03}), S("odd"), B({0x03})});

TEST(IppCodec, DecodeSplitsObjectsAndKeepsExtraValues)
{
  // Document data follows the end tag directly, as in a print request; the decoder has to stop at
  // 0x03 and report in used where the data begins.
  bytes in = cat({two_printers, S("%!PS document data")});
  size_t used = 0;
  ipp_t *resp = ippDecode(in.data(), in.size(), &used);
  ASSERT_NE(nullptr, resp);
  EXPECT_EQ(two_printers.size(), used);
  EXPECT_EQ(0, ippGetStatusCode(resp));
  EXPECT_EQ(9, ippGetRequestId(resp));
  struct seen {
    int group;
    std::string name;
    int count;
  };
  std::vector<seen> got;
  // A separator has no name, and a std::string must not be built from null, hence the substitute
  // text.
  for (ipp_attribute_t *a = ippFirstAttribute(resp); a; a = ippNextAttribute(resp))
    got.push_back({ippGetGroupTag(a), ippGetName(a) ? ippGetName(a) : "(separator)", ippGetCount(a)});
  // The second 0x04 shows up as an entry of group 0 with no values, and the nameless value "odd"
  // raises the count of the last printer-name to 2 instead of making a seventh entry.
  std::vector<seen> want = {{1, "attributes-charset", 1}, {1, "attributes-natural-language", 1},
                            {4, "printer-name", 1},       {4, "queued-job-count", 1},
                            {0, "(separator)", 0},        {4, "printer-name", 2}};
  // Stops here on a mismatch because the loop indexes got by the size of want.
  ASSERT_EQ(want.size(), got.size());
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(want[i].group, got[i].group) << i;
    EXPECT_EQ(want[i].name, got[i].name) << i;
    EXPECT_EQ(want[i].count, got[i].count) << i;
  }
  // Both printers have a printer-name, so the second one is reached by walking to the end rather
  // than by name.
  ipp_attribute_t *last = nullptr;
  for (ipp_attribute_t *a = ippFirstAttribute(resp); a; a = ippNextAttribute(resp))
    last = a;
  EXPECT_STREQ("inkjet", ippGetString(last, 0, nullptr));
  // This value came with tag 0x44 while the first had 0x42. The byte comparison below holds only
  // if the tag is kept for each value.
  EXPECT_STREQ("odd", ippGetString(last, 1, nullptr));
  EXPECT_EQ(2, ippGetInteger(ippFindAttribute(resp, "queued-job-count", IPP_TAG_INTEGER), 0));
  // Encoding again gives the same bytes.
  EXPECT_EQ(two_printers, encode(resp));
  ippDelete(resp);
}

TEST(IppCodec, DecodesLanguageStrings)
{
  // The value of tag 0x35 nests two strings with lengths of their own: 2 + 2 for "de" and 2 + 4
  // for "Weg!" make the outer length 0x0a.
  bytes in = cat({B({0x01, 0x01, 0x04, 0x06, 0x00, 0x00, 0x00, 0x01, 0x01}), charset_lang,
                  B({0x35, 0x00, 0x0e}), S("status-message"), B({0x00, 0x0a, 0x00, 0x02}), S("de"),
                  B({0x00, 0x04}), S("Weg!"), B({0x03})});
  ipp_t *resp = ippDecode(in.data(), in.size(), nullptr);
  ASSERT_NE(nullptr, resp);
  EXPECT_EQ(IPP_STATUS_ERROR_NOT_FOUND, ippGetStatusCode(resp));
  int minor = 0;
  EXPECT_EQ(1, ippGetVersion(resp, &minor));
  EXPECT_EQ(1, minor);
  const char *lang = nullptr;
  // The tag 0 finds the attribute whatever its value type; the language comes back through the
  // third argument.
  EXPECT_STREQ("Weg!", ippGetString(ippFindAttribute(resp, "status-message", 0), 0, &lang));
  EXPECT_STREQ("de", lang);
  ippDelete(resp);
}

TEST(IppCodec, RejectsMalformedMessages)
{
  // Header only, without a group delimiter, so that a case can leave the delimiter out or put a
  // wrong tag in its place.
  const bytes head = B({0x02, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x01});
  struct {
    const char *what;
    bytes data;
  } cases[] = {
      {"short header", B({0x02, 0x00, 0x00})},
      {"no end tag", cat({head, B({0x01}), charset_lang})},
      {"value before any group", cat({head, B({0x44, 0x00, 0x01}), S("a"), B({0x00, 0x01}), S("b"), B({0x03})})},
      {"integer of 3 bytes", cat({head, B({0x01, 0x21, 0x00, 0x01}), S("n"), B({0x00, 0x03, 0, 0, 1, 0x03})})},
      {"boolean of value 2", cat({head, B({0x01, 0x22, 0x00, 0x01}), S("b"), B({0x00, 0x01, 0x02, 0x03})})},
      {"extra value first", cat({head, B({0x01, 0x44, 0x00, 0x00, 0x00, 0x01}), S("x"), B({0x03})})},
      {"name past the end", cat({head, B({0x01, 0x44, 0x00, 0x40}), S("abc")})},
      {"extended tag", cat({head, B({0x01, 0x7f, 0x00, 0x01}), S("x"), B({0x00, 0x00, 0x03})})},
      {"language string lengths disagree",
       cat({head, B({0x01, 0x35, 0x00, 0x01}), S("t"), B({0x00, 0x06, 0x00, 0x02}), S("de"), B({0x00, 0x09}), S("x"), B({0x03})})},
  };
  // The lengths decide most of these cases. In the last one the outer length 6 covers 2 + 2 + 2
  // octets, yet the inner string claims 9 more; in "name past the end" 0x40 asks for 64 octets
  // where three are left.
  for (const auto &c : cases) {
    ipp_t *ipp = ippDecode(c.data.data(), c.data.size(), nullptr);
    EXPECT_EQ(nullptr, ipp) << c.what;
    ippDelete(ipp);
  }
}

TEST(IppCodec, SeparatorEncodesAsRepeatedDelimiter)
{
  ipp_t *r = ippNew();
  ippAddString(r, IPP_TAG_PRINTER, IPP_TAG_NAME, "printer-name", nullptr, "a");
  // Both names belong to the printer group, so without the separator no second 0x04 would be
  // written and the two printers would merge into one object.
  ippAddSeparator(r);
  ippAddString(r, IPP_TAG_PRINTER, IPP_TAG_NAME, "printer-name", nullptr, "b");
  // ippNew alone gives version 2.0 with code and request id zero, and adds no charset or language,
  // unlike ippNewRequest.
  bytes want = cat({B({0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}),
                    B({0x04, 0x42, 0x00, 0x0c}), S("printer-name"), B({0x00, 0x01}), S("a"),
                    B({0x04, 0x42, 0x00, 0x0c}), S("printer-name"), B({0x00, 0x01}), S("b"), B({0x03})});
  EXPECT_EQ(want, encode(r));
  ippDelete(r);
}

TEST(HttpUri, AssemblesEscapedPrinterUris)
{
  struct {
    const char *name;
    int port;
    const char *want;
  } cases[] = {
      {"laser", 0, "ipp://localhost/printers/laser"},
      {"my printer", 0, "ipp://localhost/printers/my%20printer"},
      {"a/b", 0, "ipp://localhost/printers/a/b"},
      {"x?y#z%", 0, "ipp://localhost/printers/x%3Fy%23z%25"},
      {"caf\xc3\xa9", 631, "ipp://localhost:631/printers/caf%C3%A9"},
      {"", 0, "ipp://localhost/printers/"},
  };
  // Port 0 leaves the port out, while 631 is written even though it is the standard one. A slash
  // in the name stays as it is; other reserved characters and each octet above 0x7f turn into %XX
  // with capital digits.
  for (const auto &c : cases) {
    char uri[1024];
    EXPECT_EQ(HTTP_URI_OK, httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost",
                                            c.port, "/printers/%s", c.name));
    EXPECT_STREQ(c.want, uri) << c.name;
  }
  char small[16];
  EXPECT_EQ(HTTP_URI_OVERFLOW, httpAssembleURIf(HTTP_URI_CODING_ALL, small, sizeof small, "ipp", nullptr,
                                                "localhost", 0, "/printers/%s", "laser"));
}

TEST(Options, ParseReplaceAndQuote)
{
  int n = 0;
  lumo_option_t *o = nullptr;
  n = lumoParseOptions("media=a4 sides=one-sided", n, &o);
  // Parsing into the same list merges: Media replaces media regardless of case, so two old and
  // four new options make five. A bare word gets the value "true", and \" inside quotes stands for
  // a plain quote.
  n = lumoParseOptions("Media=letter title='two words' fit-to-page job-name=\"a \\\"q\\\"\"", n, &o);
  ASSERT_EQ(5, n);
  EXPECT_STREQ("letter", lumoGetOption("media", n, o));
  EXPECT_STREQ("one-sided", lumoGetOption("sides", n, o));
  EXPECT_STREQ("two words", lumoGetOption("title", n, o));
  EXPECT_STREQ("true", lumoGetOption("fit-to-page", n, o));
  EXPECT_STREQ("a \"q\"", lumoGetOption("job-name", n, o));
  EXPECT_EQ(nullptr, lumoGetOption("copies", n, o));
  // The new count has to be taken over, because n and o together describe the list for the calls
  // that follow.
  n = lumoRemoveOption("SIDES", n, &o);
  EXPECT_EQ(4, n);
  EXPECT_EQ(nullptr, lumoGetOption("sides", n, o));
  lumoFreeOptions(n, o);
}

TEST(Options, EncodeTypesAndGroups)
{
  int n = 0;
  lumo_option_t *o = nullptr;
  // The list mixes names of both groups with unknown ones. The value 2147483647 is the largest
  // that fits a signed 32-bit integer and must pass unchanged.
  n = lumoParseOptions("copies=2 sides=one-sided job-sheets=none,standard page-ranges=1-3,7 "
                       "document-format=text/plain raw fit-to-page=true foo=12 bar=x,y "
                       "note='hello world' include-schemes=usb,dnssd number-up=2147483647 "
                       "job-name=other", n, &o);
  ipp_t *job = ippNew();
  lumoEncodeOptions2(job, n, o, IPP_TAG_JOB);
  ipp_t *op = ippNew();
  // An attribute the request already holds is not sent twice.
  ippAddString(op, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, "title");
  lumoEncodeOptions2(op, n, o, IPP_TAG_OPERATION);
  // Use it only on messages without separators, since a null name cannot be appended to the
  // string.
  auto describe = [](ipp_t *ipp) {
    std::string s;
    for (ipp_attribute_t *a = ippFirstAttribute(ipp); a; a = ippNextAttribute(ipp)) {
      char buf[256];
      ippAttributeString(a, buf, sizeof buf);
      s += std::to_string(ippGetGroupTag(a)) + " " + ippGetName(a) + ":" + ippTagString(ippGetValueTag(a)) + "=" +
           buf + "\n";
    }
    return s;
  };
  // Unknown names get a type from their value: 12 is an integer, x,y are keywords, and a value
  // with a blank is text. The single page 7 becomes the range 7-7. The option raw appears in
  // neither group.
  EXPECT_EQ("2 copies:integer=2\n"
            "2 sides:keyword=one-sided\n"
            "2 job-sheets:name=none,standard\n"
            "2 page-ranges:rangeOfInteger=1-3,7-7\n"
            "2 fit-to-page:boolean=true\n"
            "2 foo:integer=12\n"
            "2 bar:keyword=x,y\n"
            "2 note:text=hello world\n"
            "2 number-up:integer=2147483647\n",
            describe(job));
  // The job-name added by hand comes first and keeps "title"; the option's value "other" is
  // dropped.
  EXPECT_EQ("1 job-name:name=title\n"
            "1 document-format:mimeMediaType=text/plain\n"
            "1 include-schemes:name=usb,dnssd\n",
            describe(op));
  ippDelete(job);
  ippDelete(op);
  lumoFreeOptions(n, o);
}

TEST(Settings, ServerForms)
{
  // One string sets host, port and protocol version; the version shows only in requests created
  // afterwards.
  lumoSetServer("printhost:8631/version=1.1");
  EXPECT_STREQ("printhost", lumoServer());
  EXPECT_EQ(8631, ippPort());
  ipp_t *r = ippNewRequest(IPP_OP_GET_JOBS);
  int minor;
  EXPECT_EQ(1, ippGetVersion(r, &minor));
  EXPECT_EQ(1, minor);
  ippDelete(r);
  lumoSetServer("/run/lumo/lumo.sock");
  EXPECT_STREQ("/run/lumo/lumo.sock", lumoServer());
  // The brackets keep the colons of the address apart from the one before the port and are not
  // part of the host name returned.
  lumoSetServer("[::1]:999");
  EXPECT_STREQ("::1", lumoServer());
  EXPECT_EQ(999, ippPort());
  setenv("LUMO_SERVER", "envhost", 1);
  setenv("LUMO_PORT", "7631", 1);
  // Null drops the explicit setting, which lets the environment variables take effect.
  lumoSetServer(nullptr);
  EXPECT_STREQ("envhost", lumoServer());
  EXPECT_EQ(7631, ippPort());
  // The version 1.1 from the first form must be gone by now.
  r = ippNewRequest(IPP_OP_GET_JOBS);
  EXPECT_EQ(2, ippGetVersion(r, &minor));
  ippDelete(r);
  // Environment and server setting are shared by the whole process. The variables go first, so
  // that the reset finds nothing to fall back on but localhost:631.
  unsetenv("LUMO_SERVER");
  unsetenv("LUMO_PORT");
  lumoSetServer(nullptr);
  EXPECT_STREQ("localhost", lumoServer());
  EXPECT_EQ(631, ippPort());
}

TEST(Status, TransportFailureIsServiceUnavailable)
{
  int s = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t l = sizeof a;
  // The port in the zeroed address is 0, so the kernel picks a free one, and getsockname is needed
  // to learn which.
  ASSERT_EQ(0, bind(s, (struct sockaddr *)&a, sizeof a));
  ASSERT_EQ(0, getsockname(s, (struct sockaddr *)&a, &l));
  close(s);   // nothing listens there now
  std::string server = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  lumoSetServer(server.c_str());
  EXPECT_EQ(nullptr, lumoDoRequest(nullptr, ippNewRequest(IPP_OP_GET_JOBS), "/"));
  EXPECT_EQ(IPP_STATUS_ERROR_SERVICE_UNAVAILABLE, lumoLastError());
  // The text comes from the system error of the failed connect, not from the IPP status.
  EXPECT_STREQ(strerror(ECONNREFUSED), lumoLastErrorString());
  EXPECT_EQ(nullptr, lumoGetNamedDest(nullptr, nullptr, nullptr));
  EXPECT_EQ(IPP_STATUS_ERROR_SERVICE_UNAVAILABLE, lumoLastError());
  // Cleared first, so that ECONNREFUSED can only stem from the call below.
  errno = 0;
  EXPECT_EQ(nullptr, httpConnectEncrypt("127.0.0.1", ntohs(a.sin_port), HTTP_ENCRYPTION_IF_REQUESTED));
  EXPECT_EQ(ECONNREFUSED, errno);
  lumoSetServer(nullptr);
  // Without a message of its own, the error string falls back to the keyword of the status.
  lumoSetLastError(IPP_STATUS_ERROR_NOT_FOUND, nullptr);
  EXPECT_STREQ("client-error-not-found", lumoLastErrorString());
}

TEST(Dests, LookupIgnoresCaseAndMatchesInstances)
{
  lumo_dest_t d[3] = {};
  d[0].name = (char *)"Laser";
  d[1].name = (char *)"Laser";
  d[1].instance = (char *)"draft";
  d[2].name = (char *)"inkjet";
  d[2].is_default = 1;
  EXPECT_EQ(&d[0], lumoGetDest("laser", nullptr, 3, d));
  EXPECT_EQ(&d[1], lumoGetDest("LASER", "Draft", 3, d));
  // An instance that does not exist yields null, not the plain Laser entry; only a null name
  // selects the default entry.
  EXPECT_EQ(nullptr, lumoGetDest("laser", "photo", 3, d));
  EXPECT_EQ(&d[2], lumoGetDest(nullptr, nullptr, 3, d));
  EXPECT_EQ(nullptr, lumoGetDest("laser", nullptr, 0, nullptr));
}

TEST(Lang, FilterLinesAndOverlappingCopy)
{
  char buf[256];
  FILE *fp = fmemopen(buf, sizeof buf, "w");
  _lumoLangPrintFilter(fp, "ERROR", "Invalid printer command \"%s\".", "x");
  _lumoLangPrintf(fp, "%s: done", "prog");
  // Closing flushes the stream and puts the terminating zero into buf, so the comparison must come
  // after it.
  fclose(fp);
  EXPECT_STREQ("ERROR: Invalid printer command \"x\".\nprog: done\n", buf);
  char s[] = "   trimmed";
  // Source and target overlap by design: the text moves three places to the left within one array,
  // which plain strcpy does not allow.
  _lumo_strcpy(s, s + 3);
  EXPECT_STREQ("trimmed", s);
  EXPECT_EQ(0, _lumo_strcasecmp("AutoConfigure", "autoconfigure"));
  EXPECT_NE(0, _lumo_strcasecmp("a", "ab"));
}
