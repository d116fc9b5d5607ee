// Units of the print library for issue 20: collections in the codec (byte
// sequences written out from RFC 8010 section 3.1.6), option values checked
// against their syntax, the subscription group, and printer URIs that would
// pass uri(MAX).
#include <lumo/lumo.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

// Going through int lets member() pass a computed length beside the literals; only its low byte
// survives.
bytes B(std::initializer_list<int> v)
{
  bytes out;
  for (int x : v)
    out.push_back((unsigned char)x);
  return out;
}

bytes S(const char *s) { return bytes(s, s + strlen(s)); }

bytes cat(std::initializer_list<bytes> parts)
{
  bytes out;
  for (const auto &p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

bytes encode(ipp_t *ipp)
{
  bytes out(ippLength(ipp));
  EXPECT_EQ((ssize_t)out.size(), ippEncode(ipp, out.data(), out.size()));
  return out;
}

// Asks twice: the first call, without a buffer, returns the length, and the second fills a string
// one larger to hold the terminator, which the last resize cuts off. For "abc" that is 3, then 4,
// then 3 again, so long values are not truncated.
std::string text(ipp_attribute_t *a)
{
  std::string s((size_t)ippAttributeString(a, nullptr, 0) + 1, '\0');
  ippAttributeString(a, &s[0], s.size());
  s.resize(s.size() - 1);
  return s;
}

// A member of a collection: memberAttrName with its name as the value.
bytes member(const char *name)
{
  // The name length is zero because the member's name travels as the value: member("m") gives 4a
  // 00 00 00 01 6d. The high byte of the value length is fixed at 0, so names must stay below 256
  // characters.
  return cat({B({0x4a, 0x00, 0x00, 0x00, (int)strlen(name)}), S(name)});
}
const bytes begin_value = B({0x34, 0x00, 0x00, 0x00, 0x00});   // a nested begCollection
// Closes the innermost open collection; name and value length are both zero.
const bytes end_value = B({0x37, 0x00, 0x00, 0x00, 0x00});

// Carries no group delimiter, so whatever follows it has to bring one, as media_col does with
// 0x04.
const bytes head = B({0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01});

// media-col-default = {media-size={x-dimension=21000 y-dimension=29700} media-type=stationery}
const bytes media_col = cat({B({0x04, 0x34, 0x00, 0x11}), S("media-col-default"), B({0x00, 0x00}),
                             member("media-size"), begin_value,
                             member("x-dimension"), B({0x21, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x52, 0x08}),
                             member("y-dimension"), B({0x21, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x74, 0x04}),
                             end_value,
                             member("media-type"), B({0x44, 0x00, 0x00, 0x00, 0x0a}), S("stationery"),
                             end_value});

TEST(IppCollection, DecodesAndEncodesAsOnTheWire)
{
  bytes in = cat({head, media_col, B({0x03})});
  ipp_t *resp = ippDecode(in.data(), in.size(), nullptr);
  ASSERT_NE(nullptr, resp);
  ipp_attribute_t *a = ippFindAttribute(resp, "media-col-default", 0);
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(IPP_TAG_BEGIN_COLLECTION, ippGetValueTag(a));
  EXPECT_EQ(1, ippGetCount(a));
  // A collection has no string form here, so the string getter returns null instead of failing.
  EXPECT_EQ(nullptr, ippGetString(a, 0, nullptr));
  ipp_t *col = ippGetCollection(a, 0);
  ASSERT_NE(nullptr, col);
  // A collection is an ipp_t like a message, so its members are found with the same functions, one
  // ippGetCollection for each level.
  ipp_attribute_t *size = ippFindAttribute(col, "media-size", IPP_TAG_BEGIN_COLLECTION);
  ASSERT_NE(nullptr, size);
  ipp_attribute_t *x = ippFindAttribute(ippGetCollection(size, 0), "x-dimension", IPP_TAG_INTEGER);
  // On the wire this is 00 00 52 08, that is 82 * 256 + 8 = 21000.
  EXPECT_EQ(21000, ippGetInteger(x, 0));
  EXPECT_STREQ("stationery", ippGetString(ippFindAttribute(col, "media-type", IPP_TAG_KEYWORD), 0, nullptr));
  EXPECT_EQ("{media-size={x-dimension=21000 y-dimension=29700} media-type=stationery}", text(a));
  EXPECT_EQ(in, encode(resp));
  ippDelete(resp);
}

TEST(IppCollection, SetOfCollectionsAndQuotedMembers)
{
  ipp_t *c1 = ippNew();
  // Members are added with the group tag zero, as the group belongs to the attribute that holds
  // the collection.
  ippAddString(c1, IPP_TAG_ZERO, IPP_TAG_TEXT, "media-info", nullptr, "heavy, \"glossy\"");
  ipp_t *req = ippNew();
  ipp_attribute_t *a = ippAddCollection(req, IPP_TAG_JOB, "finishings-col", c1);
  ippDelete(c1);   // the attribute holds its own copy
  ASSERT_NE(nullptr, a);
  // The blank, comma and quotes would make the text ambiguous, so the value is quoted and its own
  // quotes get a backslash.
  EXPECT_EQ("{media-info=\"heavy, \\\"glossy\\\"\"}", text(a));
  bytes out = encode(req);
  size_t used = 0;
  ipp_t *back = ippDecode(out.data(), out.size(), &used);
  ASSERT_NE(nullptr, back);
  EXPECT_EQ(out.size(), used);
  // Compares bytes rather than values, so a changed order, tag or length would show as well.
  EXPECT_EQ(out, encode(back));
  ippDelete(back);
  ippDelete(req);
}

TEST(IppCollection, RejectsMalformedCollections)
{
  std::string deep;
  bytes nested = cat({B({0x04, 0x34, 0x00, 0x01}), S("d"), B({0x00, 0x00})});
  // Each pass opens one more collection inside the previous one, which puts twenty of them inside
  // d.
  for (int i = 0; i < 20; i++)
    nested = cat({nested, member("m"), begin_value});
  // The first two cases use collection tags where no collection is open. The next five open c in
  // group 0x04 with 34 00 01 63 00 00 and then go wrong inside it.
  struct {
    const char *what;
    bytes data;
  } cases[] = {
      {"member name outside a collection", cat({head, B({0x04}), member("x"), B({0x03})})},
      {"end outside a collection", cat({head, B({0x04}), end_value, B({0x03})})},
      {"no end of collection",
       cat({head, B({0x04, 0x34, 0x00, 0x01}), S("c"), B({0x00, 0x00}), member("m"),
            B({0x21, 0x00, 0x00, 0x00, 0x04, 0, 0, 0, 1}), B({0x03})})},
      {"member without a value", cat({head, B({0x04, 0x34, 0x00, 0x01}), S("c"), B({0x00, 0x00}), member("m"), end_value, B({0x03})})},
      {"value before a member name",
       cat({head, B({0x04, 0x34, 0x00, 0x01}), S("c"), B({0x00, 0x00}), B({0x21, 0x00, 0x00, 0x00, 0x04, 0, 0, 0, 1}),
            end_value, B({0x03})})},
      {"named value inside a collection",
       cat({head, B({0x04, 0x34, 0x00, 0x01}), S("c"), B({0x00, 0x00}), member("m"), B({0x21, 0x00, 0x01}), S("n"),
            B({0x00, 0x04, 0, 0, 0, 1}), end_value, B({0x03})})},
      {"group delimiter inside a collection",
       cat({head, B({0x04, 0x34, 0x00, 0x01}), S("c"), B({0x00, 0x00}), member("m"), B({0x02}), end_value, B({0x03})})},
      {"nested 20 deep", cat({head, nested, B({0x03})})},
  };
  for (const auto &c : cases) {
    ipp_t *ipp = ippDecode(c.data.data(), c.data.size(), nullptr);
    EXPECT_EQ(nullptr, ipp) << c.what;
    ippDelete(ipp);
  }
}

// Gives one line per attribute, as "group name:type=value", in message order, so that a single
// comparison covers grouping, types and values. Attributes need a name; a separator would pass
// null to the string.
std::string describe(ipp_t *ipp)
{
  std::string s;
  for (ipp_attribute_t *a = ippFirstAttribute(ipp); a; a = ippNextAttribute(ipp))
    s += std::to_string(ippGetGroupTag(a)) + " " + ippGetName(a) + ":" + ippTagString(ippGetValueTag(a)) + "=" +
         text(a) + "\n";
  return s;
}

TEST(Options, CollectionTextParsesWithBraces)
{
  int n = 0;
  lumo_option_t *o = nullptr;
  // Blanks inside braces or quotes do not end the value, so this text holds two options, not four.
  n = lumoParseOptions("media-col={media-size={x-dimension=1 y-dimension=2} media-info=\"a b\"} copies=2", n, &o);
  ASSERT_EQ(2, n);
  // The value is stored as written, with braces and inner quotes; it is taken apart only when the
  // options are encoded.
  EXPECT_STREQ("{media-size={x-dimension=1 y-dimension=2} media-info=\"a b\"}", lumoGetOption("media-col", n, o));
  ipp_t *job = ippNew();
  lumoEncodeOptions2(job, n, o, IPP_TAG_JOB);
  EXPECT_EQ("2 media-col:collection={media-size={x-dimension=1 y-dimension=2} media-info=\"a b\"}\n"
            "2 copies:integer=2\n",
            describe(job));
  ipp_attribute_t *col = ippFindAttribute(job, "media-col", 0);
  ipp_t *members = ippGetCollection(col, 0);
  // Members are typed one by one: media-info becomes text, while y-dimension, one level further
  // down, becomes an integer.
  EXPECT_EQ(IPP_TAG_TEXT, ippGetValueTag(ippFindAttribute(members, "media-info", 0)));
  EXPECT_EQ(IPP_TAG_INTEGER,
            ippGetValueTag(ippFindAttribute(ippGetCollection(ippFindAttribute(members, "media-size", 0), 0),
                                            "y-dimension", 0)));
  ippDelete(job);
  lumoFreeOptions(n, o);
}

TEST(Options, ValuesThatDoNotFitTheirSyntaxAreNotSent)
{
  int n = 0;
  lumo_option_t *o = nullptr;
  n = lumoAddOption("copies", "abc", n, &o);
  n = lumoAddOption("fit-to-page", "maybe", n, &o);
  // A range has to run upwards, so 5-2 is dropped like a value that is no range at all.
  n = lumoAddOption("page-ranges", "5-2", n, &o);
  n = lumoAddOption("printer-resolution", "fine", n, &o);
  n = lumoAddOption("sides", "two sided", n, &o);
  n = lumoAddOption("media", "A4 paper", n, &o);          // keyword | name: a name
  n = lumoAddOption("job-hold-until", "night", n, &o);
  n = lumoAddOption("note", "caf\xe9", n, &o);            // not UTF-8
  n = lumoAddOption("title2", "caf\xc3\xa9", n, &o);      // UTF-8, not a keyword: text
  n = lumoAddOption("number-up", "2", n, &o);
  // The first part alone would be an integer, but the second is neither integer nor keyword, so
  // the whole value goes out as one text with its comma.
  n = lumoAddOption("mixed", "1,x y", n, &o);
  n = lumoAddOption("notify-recipient-uri", "mailto:a@b", n, &o);
  n = lumoAddOption("notify-events", "job-completed,job-state-changed", n, &o);
  ipp_t *req = ippNew();
  // The whole list is passed for each group and the encoder picks what belongs there. The groups
  // follow in wire order, since attributes are encoded as they were added.
  for (int g : {IPP_TAG_OPERATION, IPP_TAG_JOB, IPP_TAG_SUBSCRIPTION})
    lumoEncodeOptions2(req, n, o, g);
  // Seven of the thirteen options remain: copies, fit-to-page, page-ranges, printer-resolution,
  // sides and note are left out without stopping the others.
  EXPECT_EQ("2 media:name=A4 paper\n"
            "2 job-hold-until:keyword=night\n"
            "2 title2:text=caf\xc3\xa9\n"
            "2 number-up:integer=2\n"
            "2 mixed:text=1,x y\n"
            "6 notify-recipient-uri:uri=mailto:a@b\n"
            "6 notify-events:keyword=job-completed,job-state-changed\n",
            describe(req));
  // On the wire: operation (none here), job, then a subscription group.
  bytes out = encode(req);
  ipp_t *back = ippDecode(out.data(), out.size(), nullptr);
  ASSERT_NE(nullptr, back);
  // After decoding, the group is known only from the delimiter in the bytes, so this shows that
  // the subscription group was really written.
  EXPECT_EQ(IPP_TAG_SUBSCRIPTION, ippGetGroupTag(ippFindAttribute(back, "notify-recipient-uri", 0)));
  ippDelete(back);
  ippDelete(req);
  lumoFreeOptions(n, o);
}

// A port where nothing listens: a request that went out would fail with
// 0x0502 (could not connect).
std::string dead_server()
{
  int s = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t l = sizeof a;
  EXPECT_EQ(0, bind(s, (struct sockaddr *)&a, sizeof a));
  EXPECT_EQ(0, getsockname(s, (struct sockaddr *)&a, &l));
  // The socket was bound but did not listen; the call above has already read its port, so the
  // number is still known after closing.
  close(s);
  return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

TEST(Jobs, DestinationTooLongForAUriSendsNothing)
{
  std::string server = dead_server();
  lumoSetServer(server.c_str());
  std::string name(1100, 'a');
  std::string want = "The destination name \"" + name + "\" is too long for a printer URI (at most 1023 octets).";
  // The status tells the two outcomes apart: a request that went out would end in
  // service-unavailable from the dead server, so request-value means the name was refused
  // beforehand.
  EXPECT_EQ(IPP_STATUS_ERROR_REQUEST_VALUE, lumoCancelJob2(nullptr, name.c_str(), 0, 0));
  EXPECT_EQ(want, lumoLastErrorString());
  EXPECT_EQ(IPP_STATUS_ERROR_REQUEST_VALUE, lumoCancelJob2(nullptr, name.c_str(), LUMO_JOBID_ALL, 1));
  // A job id of 0 is the only sign of failure in the result; the reason has to be read from
  // lumoLastError.
  EXPECT_EQ(0, lumoCreateJob(nullptr, name.c_str(), "t", 0, nullptr));
  EXPECT_EQ(IPP_STATUS_ERROR_REQUEST_VALUE, lumoLastError());
  EXPECT_EQ(nullptr, lumoGetNamedDest(nullptr, name.c_str(), nullptr));
  EXPECT_EQ(IPP_STATUS_ERROR_REQUEST_VALUE, lumoLastError());
  EXPECT_EQ(HTTP_STATUS_ERROR, lumoStartDocument(nullptr, name.c_str(), 1, nullptr, "text/plain", 1));
  EXPECT_EQ(IPP_STATUS_ERROR_REQUEST_VALUE, lumoLastError());
  // 200 x "é" escapes to 1200 characters.
  std::string accents;
  for (int i = 0; i < 200; i++)
    accents += "\xc3\xa9";
  // The name itself has just 400 octets and would fit, but each octet grows to three characters,
  // so the limit has to apply to the escaped URI.
  EXPECT_EQ(IPP_STATUS_ERROR_REQUEST_VALUE, lumoCancelJob2(nullptr, accents.c_str(), 0, 0));
  // A name that fits is tried: the dead server answers for it.
  EXPECT_EQ(IPP_STATUS_ERROR_SERVICE_UNAVAILABLE, lumoCancelJob2(nullptr, std::string(900, 'a').c_str(), 0, 0));
  // The server setting outlives the test, so it goes back to the default for those that follow.
  lumoSetServer(nullptr);
}

TEST(Jobs, BadOptionStopsTheJobUnsent)
{
  std::string server = dead_server();
  lumoSetServer(server.c_str());
  int n = 0;
  lumo_option_t *o = nullptr;
  n = lumoAddOption("copies", "abc", n, &o);
  // Encoding alone would leave the bad copies value out, as the test above shows; creating a job
  // refuses it instead. With the dead server set, bad-request rather than service-unavailable
  // shows that nothing was sent.
  EXPECT_EQ(0, lumoCreateJob(nullptr, "laser", "t", n, o));
  EXPECT_EQ(IPP_STATUS_ERROR_BAD_REQUEST, lumoLastError());
  // The message names the option, the expected type and the value given, so the caller can see
  // which option to correct.
  EXPECT_STREQ("The option \"copies\" needs an integer, not \"abc\".", lumoLastErrorString());
  lumoFreeOptions(n, o);
  lumoSetServer(nullptr);
}

}  // namespace
