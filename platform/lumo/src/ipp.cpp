// IPP messages: the attribute model and the RFC 8010 wire codec.
#include "lumo_private.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <strings.h>

// Atomic, so requests built on several threads at once still get different ids. The first request
// gets id 1, since the post-increment in ippNewRequest hands out the old value.
static std::atomic<int> next_request_id{1};

// The tag byte alone tells the decoder what follows: a delimiter (0x00 to 0x0f) stands by itself,
// while a higher tag is followed by a name and a value, each with a length.
static bool is_delimiter(int tag) { return tag >= 0x00 && tag <= 0x0f; }
// These tags are the whole value, such as no-value or unknown. The codec writes them with length 0
// and the string getter returns null for them.
static bool is_out_of_band(int tag) { return tag >= 0x10 && tag <= 0x1f; }
static bool is_integer_tag(int tag) { return tag == IPP_TAG_INTEGER || tag == IPP_TAG_ENUM; }

ipp_t *ippNew(void) { return new _ipp_s; }

// Builds a request that already holds the two attributes IPP requires first in the operation
// group, charset and then natural language. Callers add their own attributes after these, since
// encode() writes them in the order they were added.
ipp_t *ippNewRequest(int op)
{
  ipp_t *ipp = ippNew();
  if (lumo::server_wants_ipp11()) {
    ipp->major = 1;
    ipp->minor = 1;
  }
  ipp->op_status = op;
  ipp->request_id = next_request_id++;
  ippAddString(ipp, IPP_TAG_OPERATION, IPP_TAG_CHARSET, "attributes-charset", nullptr, "utf-8");
  // An empty language or the "C" locale is not a usable language tag, so both become "en". A
  // language such as "de" is sent as it is.
  ippAddString(ipp, IPP_TAG_OPERATION, IPP_TAG_LANGUAGE, "attributes-natural-language", nullptr,
               lumoLangDefault()->language[0] && strcmp(lumoLangDefault()->language, "C") != 0
                   ? lumoLangDefault()->language
                   : "en");
  return ipp;
}

// Echoes the version and request id so that the client can match the answer to its request. With a
// null request the defaults of ippNew stay. The status is not set here; ippSetStatusCode does
// that.
ipp_t *ippNewResponse(ipp_t *request)
{
  ipp_t *ipp = ippNew();
  if (request) {
    ipp->major = request->major;
    ipp->minor = request->minor;
    ipp->request_id = request->request_id;
  }
  ippAddString(ipp, IPP_TAG_OPERATION, IPP_TAG_CHARSET, "attributes-charset", nullptr, "utf-8");
  ippAddString(ipp, IPP_TAG_OPERATION, IPP_TAG_LANGUAGE, "attributes-natural-language", nullptr,
               "en");
  return ipp;
}

// The message owns its attributes through raw pointers, so each one is deleted before the message.
// Attribute pointers obtained from it earlier are dead afterwards.
void ippDelete(ipp_t *ipp)
{
  if (!ipp)
    return;
  for (auto *a : ipp->attrs)
    delete a;
  delete ipp;
}

// The common path of the ippAdd functions. It appends without looking for an attribute of the same
// name, so duplicates can exist. A null message yields null, which is why the callers test the
// result before adding values.
static ipp_attribute_t *add_attr(ipp_t *ipp, int group, int tag, const char *name)
{
  if (!ipp)
    return nullptr;
  auto *a = new _ipp_attribute_s;
  a->group = group;
  a->value_tag = tag;
  a->name = name ? name : "";
  ipp->attrs.push_back(a);
  ipp->cur_group = group;
  return a;
}

// Builds a value that holds its own copies of the strings. A null text becomes an empty string,
// and a null language leaves the language member as constructed.
static ipp_value_s string_value(int tag, const char *language, const char *value)
{
  ipp_value_s v;
  v.tag = tag;
  v.text = value ? value : "";
  if (language)
    v.language = language;
  return v;
}

ipp_attribute_t *ippAddString(ipp_t *ipp, int group, int value_tag, const char *name,
                              const char *language, const char *value)
{
  ipp_attribute_t *a = add_attr(ipp, group, value_tag, name);
  if (a)
    a->values.push_back(string_value(value_tag, language, value));
  return a;
}

// A null values array still adds num_values values, each an empty string. A count of 0 gives an
// attribute without values, which encode() writes as no-value.
ipp_attribute_t *ippAddStrings(ipp_t *ipp, int group, int value_tag, const char *name,
                               int num_values, const char *language, const char *const *values)
{
  ipp_attribute_t *a = add_attr(ipp, group, value_tag, name);
  if (!a)
    return nullptr;
  for (int i = 0; i < num_values; i++)
    a->values.push_back(string_value(value_tag, language, values ? values[i] : ""));
  return a;
}

// A single integer is passed on as an array of one. The address of the parameter is enough because
// ippAddIntegers copies the number before it returns.
ipp_attribute_t *ippAddInteger(ipp_t *ipp, int group, int value_tag, const char *name, int value)
{
  return ippAddIntegers(ipp, group, value_tag, name, 1, &value);
}

ipp_attribute_t *ippAddIntegers(ipp_t *ipp, int group, int value_tag, const char *name,
                                int num_values, const int *values)
{
  ipp_attribute_t *a = add_attr(ipp, group, value_tag, name);
  if (!a)
    return nullptr;
  for (int i = 0; i < num_values; i++) {
    ipp_value_s v;
    v.tag = value_tag;
    v.integer = values[i];
    a->values.push_back(v);
  }
  return a;
}

ipp_attribute_t *ippAddBoolean(ipp_t *ipp, int group, const char *name, char value)
{
  ipp_attribute_t *a = add_attr(ipp, group, IPP_TAG_BOOLEAN, name);
  if (a) {
    ipp_value_s v;
    v.tag = IPP_TAG_BOOLEAN;
    // Any nonzero char is stored as 1, so the encoder and ippGetBoolean see just 0 or 1.
    v.integer = value ? 1 : 0;
    a->values.push_back(v);
  }
  return a;
}

ipp_attribute_t *ippAddRange(ipp_t *ipp, int group, const char *name, int lower, int upper)
{
  ipp_attribute_t *a = add_attr(ipp, group, IPP_TAG_RANGE, name);
  if (a) {
    ipp_value_s v;
    v.tag = IPP_TAG_RANGE;
    // A range shares its storage with the other numeric types: the lower bound lives in integer
    // and the upper bound in upper. Resolutions use the same two members for their two numbers.
    v.integer = lower;
    v.upper = upper;
    a->values.push_back(v);
  }
  return a;
}

ipp_attribute_t *ippAddOutOfBand(ipp_t *ipp, int group, int value_tag, const char *name)
{
  ipp_attribute_t *a = add_attr(ipp, group, value_tag, name);
  if (a) {
    ipp_value_s v;
    v.tag = value_tag;
    a->values.push_back(v);
  }
  return a;
}

std::shared_ptr<_ipp_s> lumo::copy_collection(const _ipp_s *col)
{
  // The deleter must be ippDelete, because it also frees the attributes, which the message holds
  // as raw pointers. The attributes are copied one by one, so later additions to col do not show
  // up in the copy. A null col gives an empty collection.
  std::shared_ptr<_ipp_s> out(ippNew(), ippDelete);
  if (col)
    for (const auto *a : col->attrs)
      out->attrs.push_back(new _ipp_attribute_s(*a));   // nested collections are never changed: shared
  return out;
}

// Stores a copy made by copy_collection, so the caller still owns value and has to delete it.
ipp_attribute_t *ippAddCollection(ipp_t *ipp, int group, const char *name, ipp_t *value)
{
  ipp_attribute_t *a = add_attr(ipp, group, IPP_TAG_BEGIN_COLLECTION, name);
  if (a) {
    ipp_value_s v;
    v.tag = IPP_TAG_BEGIN_COLLECTION;
    v.collection = lumo::copy_collection(value);
    a->values.push_back(v);
  }
  return a;
}

// The returned message still belongs to the attribute's value and must not be passed to ippDelete.
// A value of another type has no collection, so the result is null there as well.
ipp_t *ippGetCollection(ipp_attribute_t *a, int element)
{
  if (!a || element < 0 || element >= (int)a->values.size())
    return nullptr;
  return a->values[element].collection.get();
}

// A separator is an attribute with group zero, no name and no values. It never reaches the wire
// itself; it makes encode() repeat the group delimiter, which is how two jobs in one response are
// kept apart.
ipp_attribute_t *ippAddSeparator(ipp_t *ipp)
{
  ipp_attribute_t *a = add_attr(ipp, IPP_TAG_ZERO, IPP_TAG_ZERO, nullptr);
  return a;
}

int ippAppendString(ipp_t *ipp, ipp_attribute_t *attr, const char *value)
{
  if (!ipp || !attr)
    return 0;
  // Appended strings take the language of the first value. The pointer refers into values[0], and
  // string_value copies the text before push_back can move the elements.
  const char *lang = attr->values.empty() || attr->values[0].language.empty()
                         ? nullptr
                         : attr->values[0].language.c_str();
  attr->values.push_back(string_value(attr->value_tag, lang, value));
  return 1;
}

int ippAppendInteger(ipp_t *ipp, ipp_attribute_t *attr, int value)
{
  if (!ipp || !attr)
    return 0;
  // The new value takes the attribute's tag, so appending to an enum attribute adds an enum, not a
  // plain integer.
  ipp_value_s v;
  v.tag = attr->value_tag;
  v.integer = value;
  attr->values.push_back(v);
  return 1;
}

int ippGetVersion(ipp_t *ipp, int *minor)
{
  if (!ipp)
    return 0;
  if (minor)
    *minor = ipp->minor;
  return ipp->major;
}

void ippSetVersion(ipp_t *ipp, int major, int minor)
{
  if (ipp) {
    ipp->major = major;
    ipp->minor = minor;
  }
}

// Operation and status share one member, just as they share one 16-bit field on the wire. Whether
// the message is a request or a response decides which getter makes sense.
int ippGetOperation(ipp_t *ipp) { return ipp ? ipp->op_status : 0; }
// A null message reads as an internal error, so a caller that got no response at all does not
// mistake it for success.
int ippGetStatusCode(ipp_t *ipp) { return ipp ? ipp->op_status : IPP_STATUS_ERROR_INTERNAL; }
void ippSetStatusCode(ipp_t *ipp, int status)
{
  if (ipp)
    ipp->op_status = status;
}
int ippGetRequestId(ipp_t *ipp) { return ipp ? ipp->request_id : 0; }
void ippSetRequestId(ipp_t *ipp, int id)
{
  if (ipp)
    ipp->request_id = id;
}

// Starts a walk that ippNextAttribute continues. The position is kept in the message, so two walks
// over the same message at once would disturb each other.
ipp_attribute_t *ippFirstAttribute(ipp_t *ipp)
{
  if (!ipp)
    return nullptr;
  ipp->cursor = 0;
  return ipp->attrs.empty() ? nullptr : ipp->attrs[0];
}

ipp_attribute_t *ippNextAttribute(ipp_t *ipp)
{
  // At the end the cursor is parked at size(), so further calls keep returning null. With two
  // attributes, the first call moves the cursor from 0 to 1 and returns the second; the next finds
  // 2 >= 2, sets it to 2 and returns null. Separators are returned by the walk too.
  if (!ipp || ipp->cursor + 1 >= ipp->attrs.size()) {
    if (ipp)
      ipp->cursor = ipp->attrs.size();
    return nullptr;
  }
  return ipp->attrs[++ipp->cursor];
}

// Returns the first match in message order, whatever its group. The name is compared
// case-sensitively, and a value_tag of 0 accepts any type. The cursor of a running walk is left
// alone.
ipp_attribute_t *ippFindAttribute(ipp_t *ipp, const char *name, int value_tag)
{
  if (!ipp || !name)
    return nullptr;
  for (auto *a : ipp->attrs)
    if (a->name == name && (value_tag == 0 || a->value_tag == value_tag))
      return a;
  return nullptr;
}

int ippGetGroupTag(ipp_attribute_t *a) { return a ? a->group : 0; }
int ippGetValueTag(ipp_attribute_t *a) { return a ? a->value_tag : 0; }
// Null for an unnamed attribute, which lets a caller walking the message recognise separators and
// so the start of the next object.
const char *ippGetName(ipp_attribute_t *a) { return a && !a->name.empty() ? a->name.c_str() : nullptr; }
int ippGetCount(ipp_attribute_t *a) { return a ? (int)a->values.size() : 0; }

// The text and language pointers refer to strings inside the attribute, so they must not be used
// after the message is deleted. A bad element returns before *language is written, so the caller
// should initialise it.
const char *ippGetString(ipp_attribute_t *a, int element, const char **language)
{
  if (!a || element < 0 || element >= (int)a->values.size())
    return nullptr;
  const ipp_value_s &v = a->values[element];
  if (language)
    *language = v.language.empty() ? nullptr : v.language.c_str();
  if (is_integer_tag(v.tag) || v.tag == IPP_TAG_BOOLEAN || v.tag == IPP_TAG_RANGE ||
      v.tag == IPP_TAG_RESOLUTION || v.tag == IPP_TAG_BEGIN_COLLECTION || is_out_of_band(v.tag))
    return nullptr;
  return v.text.c_str();
}

// A null attribute or a bad element gives 0, which looks the same as a stored 0. Callers that need
// to tell them apart check ippGetCount first.
int ippGetInteger(ipp_attribute_t *a, int element)
{
  if (!a || element < 0 || element >= (int)a->values.size())
    return 0;
  return a->values[element].integer;
}

// Also reads a resolution, returning its first number and giving the second through upper.
int ippGetRange(ipp_attribute_t *a, int element, int *upper)
{
  if (!a || element < 0 || element >= (int)a->values.size()) {
    if (upper)
      *upper = 0;
    return 0;
  }
  if (upper)
    *upper = a->values[element].upper;
  return a->values[element].integer;
}

int ippGetBoolean(ipp_attribute_t *a, int element)
{
  return ippGetInteger(a, element) != 0;
}

// A string value inside a collection, quoted when it holds characters of the
// collection syntax ("{name=value,value name=value}") so that it reads back.
static void append_member_string(std::string &out, const std::string &text)
{
  // Empty text takes the quoted path as well, because name= with nothing after it would not show
  // that a value exists. Inside the quotes, a quote or backslash gets a backslash before it, so
  // a"b becomes "a\"b".
  if (!text.empty() && text.find_first_of(" \t\r\n,{}=\"'\\") == std::string::npos) {
    out += text;
    return;
  }
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\')
      out += '\\';
    out += c;
  }
  out += '"';
}

// Declared early because values and collections print each other: a collection value calls
// append_collection, which calls back here for its members.
static void append_values(std::string &out, const ipp_attribute_t *a, bool in_collection);

// Members are separated by spaces and the values of one member by commas, as in {x-dimension=21000
// y-dimension=29700}. A null collection prints as {}.
static void append_collection(std::string &out, const _ipp_s *col)
{
  out += '{';
  bool first = true;
  if (col)
    for (const auto *m : col->attrs) {
      if (!first)
        out += ' ';
      first = false;
      out += m->name + "=";
      append_values(out, m, true);
    }
  out += '}';
}

static void append_values(std::string &out, const ipp_attribute_t *a, bool in_collection)
{
  for (size_t i = 0; i < a->values.size(); i++) {
    const ipp_value_s &v = a->values[i];
    if (i)
      out += ',';
    char tmp[64];
    switch (v.tag) {
      case IPP_TAG_INTEGER:
      case IPP_TAG_ENUM:
        snprintf(tmp, sizeof tmp, "%d", v.integer);
        out += tmp;
        break;
      case IPP_TAG_BOOLEAN:
        out += v.integer ? "true" : "false";
        break;
      case IPP_TAG_RANGE:
        snprintf(tmp, sizeof tmp, "%d-%d", v.integer, v.upper);
        out += tmp;
        break;
      case IPP_TAG_RESOLUTION:
        snprintf(tmp, sizeof tmp, "%dx%d%s", v.integer, v.upper, v.units == 4 ? "dpcm" : "dpi");
        out += tmp;
        break;
      case IPP_TAG_STRING:
      case IPP_TAG_DATE:
        // The bytes may be binary, so they are printed as two hex digits each. The loop variable
        // must be unsigned: a negative char would be widened to int and print as ffffff80 instead
        // of 80.
        for (unsigned char c : v.text) {
          snprintf(tmp, sizeof tmp, "%02x", c);
          out += tmp;
        }
        break;
      case IPP_TAG_BEGIN_COLLECTION:
        append_collection(out, v.collection.get());
        break;
      default:
        if (is_out_of_band(v.tag))
          out += ippTagString(v.tag);
        else if (in_collection)
          append_member_string(out, v.text);
        else
          out += v.text;
    }
  }
}

// Returns the full length without the terminator, even when buf was too short and the text was
// cut. A call with a null buf therefore measures the text first; the buffer then needs one byte
// more.
int ippAttributeString(ipp_attribute_t *a, char *buf, size_t len)
{
  std::string out;
  if (a)
    append_values(out, a, false);
  if (buf && len) {
    snprintf(buf, len, "%s", out.c_str());
  }
  return (int)out.size();
}

const char *ippTagString(int tag)
{
  switch (tag) {
    case IPP_TAG_ZERO: return "zero";
    case IPP_TAG_OPERATION: return "operation";
    case IPP_TAG_JOB: return "job";
    case IPP_TAG_END: return "end";
    case IPP_TAG_PRINTER: return "printer";
    case IPP_TAG_UNSUPPORTED_GROUP: return "unsupported";
    case IPP_TAG_SUBSCRIPTION: return "subscription";
    case IPP_TAG_EVENT_NOTIFICATION: return "event";
    case IPP_TAG_DOCUMENT: return "document";
    case IPP_TAG_UNSUPPORTED_VALUE: return "unsupported-value";
    case IPP_TAG_DEFAULT: return "default";
    case IPP_TAG_UNKNOWN: return "unknown";
    case IPP_TAG_NOVALUE: return "no-value";
    case IPP_TAG_NOTSETTABLE: return "not-settable";
    case IPP_TAG_DELETEATTR: return "delete-attribute";
    case IPP_TAG_ADMINDEFINE: return "admin-define";
    case IPP_TAG_INTEGER: return "integer";
    case IPP_TAG_BOOLEAN: return "boolean";
    case IPP_TAG_ENUM: return "enum";
    case IPP_TAG_STRING: return "octetString";
    case IPP_TAG_DATE: return "dateTime";
    case IPP_TAG_RESOLUTION: return "resolution";
    case IPP_TAG_RANGE: return "rangeOfInteger";
    case IPP_TAG_BEGIN_COLLECTION: return "collection";
    case IPP_TAG_TEXTLANG: return "textWithLanguage";
    case IPP_TAG_NAMELANG: return "nameWithLanguage";
    case IPP_TAG_END_COLLECTION: return "endCollection";
    case IPP_TAG_TEXT: return "text";
    case IPP_TAG_NAME: return "name";
    case IPP_TAG_KEYWORD: return "keyword";
    case IPP_TAG_URI: return "uri";
    case IPP_TAG_URISCHEME: return "uriScheme";
    case IPP_TAG_CHARSET: return "charset";
    case IPP_TAG_LANGUAGE: return "naturalLanguage";
    case IPP_TAG_MIMETYPE: return "mimeMediaType";
    case IPP_TAG_MEMBERNAME: return "memberAttrName";
  }
  return "unknown-tag";
}

struct code_name {
  int code;
  const char *name;
};

static const code_name op_names[] = {
    {0x0002, "Print-Job"}, {0x0004, "Validate-Job"}, {0x0005, "Create-Job"},
    {0x0006, "Send-Document"}, {0x0008, "Cancel-Job"}, {0x0009, "Get-Job-Attributes"},
    {0x000A, "Get-Jobs"}, {0x000B, "Get-Printer-Attributes"}, {0x000C, "Hold-Job"},
    {0x000D, "Release-Job"}, {0x0010, "Pause-Printer"}, {0x0011, "Resume-Printer"},
    {0x0012, "Purge-Jobs"}, {0x0025, "Hold-New-Jobs"}, {0x0026, "Release-Held-New-Jobs"},
    {0x0038, "Cancel-Jobs"}, {0x0039, "Cancel-My-Jobs"}, {0x4001, "LUMO-Get-Default"},
    {0x4002, "LUMO-Get-Printers"}, {0x4005, "LUMO-Get-Classes"}, {0x4008, "LUMO-Accept-Jobs"},
    {0x4009, "LUMO-Reject-Jobs"}, {0x400B, "LUMO-Get-Devices"}, {0x400C, "LUMO-Get-PPDs"},
    {0x400D, "LUMO-Move-Job"}, {0x400F, "LUMO-Get-PPD"},
    {0x4020, "LUMO-Get-Server-Settings"}, {0x4021, "LUMO-Set-Server-Settings"},
};

// The name of code in table, else its number in hex written into unknown.
template <size_t N>
static const char *code_string(const code_name (&table)[N], int code, char (&unknown)[16])
{
  for (const auto &c : table)
    if (c.code == code)
      return c.name;
  // Only the low 16 bits are shown, the width of the field on the wire, so -1 prints as 0xffff.
  // That is 6 characters and a terminator, well within the 16 bytes.
  snprintf(unknown, sizeof unknown, "0x%04x", code & 0xffff);
  return unknown;
}

const char *ippOpString(int op)
{
  // One buffer per thread, so threads do not overwrite each other's text. A second unknown code on
  // the same thread replaces the first result, whereas names from the table stay valid.
  static thread_local char buf[16];
  return code_string(op_names, op, buf);
}

static const code_name status_names[] = {
    {0x0000, "successful-ok"},
    {0x0001, "successful-ok-ignored-or-substituted-attributes"},
    {0x0002, "successful-ok-conflicting-attributes"},
    {0x0400, "client-error-bad-request"},
    {0x0401, "client-error-forbidden"},
    {0x0402, "client-error-not-authenticated"},
    {0x0403, "client-error-not-authorized"},
    {0x0404, "client-error-not-possible"},
    {0x0405, "client-error-timeout"},
    {0x0406, "client-error-not-found"},
    {0x0407, "client-error-gone"},
    {0x0408, "client-error-request-entity-too-large"},
    {0x0409, "client-error-request-value-too-long"},
    {0x040A, "client-error-document-format-not-supported"},
    {0x040B, "client-error-attributes-or-values-not-supported"},
    {0x0500, "server-error-internal-error"},
    {0x0501, "server-error-operation-not-supported"},
    {0x0502, "server-error-service-unavailable"},
    {0x0503, "server-error-version-not-supported"},
    {0x0504, "server-error-device-error"},
    {0x0505, "server-error-temporary-error"},
    {0x0506, "server-error-not-accepting-jobs"},
    {0x0507, "server-error-busy"},
    {0x0508, "server-error-job-canceled"},
};

const char *ippErrorString(int status)
{
  static thread_local char buf[16];
  return code_string(status_names, status, buf);
}

// ---------------------------------------------------------------------------
// Encoding

static void put16(std::string &o, unsigned v)
{
  o += (char)((v >> 8) & 0xff);
  o += (char)(v & 0xff);
}

static void put32(std::string &o, unsigned v)
{
  put16(o, v >> 16);
  put16(o, v & 0xffff);
}

static bool encode_value(std::string &o, const ipp_value_s &v);

// The members of a collection (RFC 8010 section 3.1.6): each a
// memberAttrName value naming it, then its values, all with empty names;
// an endCollection value closes it.
static bool encode_members(std::string &o, const _ipp_s *col)
{
  if (col)
    for (const auto *m : col->attrs) {
      // A member without a name or a value is refused because read_members rejects both, so the
      // message could not be read back. Lengths stop at 32767, the limit the decoder also applies.
      if (m->name.empty() || m->name.size() > 32767 || m->values.empty())
        return false;
      // For a member x-dimension this writes the tag, 00 00 for the empty name, 00 0B for the
      // length and then the 11 characters. The name travels as the value of this field.
      o += (char)IPP_TAG_MEMBERNAME;
      put16(o, 0);
      put16(o, (unsigned)m->name.size());
      o += m->name;
      for (const auto &v : m->values) {
        o += (char)v.tag;
        put16(o, 0);
        if (!encode_value(o, v))
          return false;
      }
    }
  // The closing field has an empty name and an empty value, but both lengths must be written,
  // since read_field reads them after any tag that is not a delimiter.
  o += (char)IPP_TAG_END_COLLECTION;
  put16(o, 0);
  put16(o, 0);
  return true;
}

// Writes the value length and the data; the caller has already written the tag and the name. A
// false result can leave part of the value in o, so the whole output must then be dropped.
static bool encode_value(std::string &o, const ipp_value_s &v)
{
  switch (v.tag) {
    case IPP_TAG_BEGIN_COLLECTION:
      // The collection value itself has length 0. Its members follow as separate fields up to
      // endCollection.
      put16(o, 0);
      return encode_members(o, v.collection.get());
    case IPP_TAG_INTEGER:
    case IPP_TAG_ENUM:
      put16(o, 4);
      put32(o, (unsigned)v.integer);
      return true;
    case IPP_TAG_BOOLEAN:
      put16(o, 1);
      o += (char)(v.integer ? 1 : 0);
      return true;
    case IPP_TAG_RANGE:
      put16(o, 8);
      put32(o, (unsigned)v.integer);
      put32(o, (unsigned)v.upper);
      return true;
    case IPP_TAG_RESOLUTION:
      put16(o, 9);
      put32(o, (unsigned)v.integer);
      put32(o, (unsigned)v.upper);
      o += (char)v.units;
      return true;
    case IPP_TAG_TEXTLANG:
    case IPP_TAG_NAMELANG: {
      // The value wraps two strings with a 2-byte length each, hence the 4. For "en" and "Hi" n is
      // 8, and the bytes are 00 08, 00 02 en, 00 02 Hi.
      size_t n = 4 + v.language.size() + v.text.size();
      if (n > 32767)
        return false;
      put16(o, (unsigned)n);
      put16(o, (unsigned)v.language.size());
      o += v.language;
      put16(o, (unsigned)v.text.size());
      o += v.text;
      return true;
    }
    default:
      if (is_out_of_band(v.tag)) {
        put16(o, 0);
        return true;
      }
      if (v.text.size() > 32767)
        return false;
      put16(o, (unsigned)v.text.size());
      o += v.text;
      return true;
  }
}

static bool encode(ipp_t *ipp, std::string &o)
{
  o += (char)ipp->major;
  o += (char)ipp->minor;
  put16(o, (unsigned)ipp->op_status);
  put32(o, (unsigned)ipp->request_id);
  // No group tag is negative, so the first attribute always writes its delimiter. The separator
  // branch below resets to the same value to force a repeat: job attributes, a separator and more
  // job attributes give two job delimiters.
  int group = -1;
  for (auto *a : ipp->attrs) {
    if (a->group == IPP_TAG_ZERO) {
      // A separator: the next attribute repeats its group delimiter.
      group = -1;
      continue;
    }
    if (a->group != group) {
      o += (char)a->group;
      group = a->group;
    }
    if (a->name.size() > 32767)
      return false;
    // A value is needed to carry the attribute on the wire, so an empty one is sent as no-value.
    // After decoding it has one value instead of none.
    if (a->values.empty()) {
      ipp_value_s v;
      v.tag = IPP_TAG_NOVALUE;
      o += (char)IPP_TAG_NOVALUE;
      put16(o, (unsigned)a->name.size());
      o += a->name;
      encode_value(o, v);
      continue;
    }
    for (size_t i = 0; i < a->values.size(); i++) {
      // The tag comes from the value, not from the attribute, so values of mixed types keep their
      // own types.
      o += (char)a->values[i].tag;
      if (i == 0) {
        put16(o, (unsigned)a->name.size());
        o += a->name;
      } else {
        // An empty name marks a further value of the same attribute. Repeating the name would make
        // the decoder start a second attribute.
        put16(o, 0);
      }
      if (!encode_value(o, a->values[i]))
        return false;
    }
  }
  o += (char)IPP_TAG_END;
  return true;
}

// Encodes the whole message just to measure it. Zero means a null message or one that cannot be
// encoded; a real message has at least 9 bytes, the 8-byte header and the end tag.
size_t ippLength(ipp_t *ipp)
{
  std::string o;
  if (!ipp || !encode(ipp, o))
    return 0;
  return o.size();
}

ssize_t ippEncode(ipp_t *ipp, unsigned char *buf, size_t len)
{
  std::string o;
  // The size is checked before copying, so on failure buf is untouched.
  if (!ipp || !encode(ipp, o) || o.size() > len)
    return -1;
  memcpy(buf, o.data(), o.size());
  return (ssize_t)o.size();
}

// ---------------------------------------------------------------------------
// Decoding

namespace {

struct reader {
  void *ctx;
  ipp_io_cb_t cb;
  size_t max_size;
  size_t consumed = 0;

  bool get(void *dst, size_t n)
  {
    // The limit covers the whole message, not one read. With max_size 10 and 8 bytes consumed, a
    // read of 2 passes and one more byte fails, before the callback is asked for it.
    if (consumed + n > max_size)
      return false;
    unsigned char *p = (unsigned char *)dst;
    while (n) {
      // The callback may deliver less than asked, as sockets do, so the loop continues until n
      // bytes have arrived. End of data counts as failure, because a message must finish with its
      // end tag.
      ssize_t r = cb(ctx, p, n);
      if (r <= 0)
        return false;
      p += r;
      n -= (size_t)r;
      consumed += (size_t)r;
    }
    return true;
  }
  bool get16(unsigned &v)
  {
    unsigned char b[2];
    if (!get(b, 2))
      return false;
    v = (unsigned)b[0] << 8 | b[1];
    return true;
  }
  bool get_string(std::string &s, size_t n)
  {
    // Callers check n against 32767 before coming here, which bounds the memory that a length from
    // the wire can claim.
    s.resize(n);
    return n == 0 || get(&s[0], n);
  }
};

int be32(const unsigned char *p)
{
  // The bytes are widened to unsigned so that a high first byte is not shifted into the sign bit
  // of an int. FF FF FF FE gives -2.
  return (int)((unsigned)p[0] << 24 | (unsigned)p[1] << 16 | (unsigned)p[2] << 8 | p[3]);
}

// Turns the raw bytes of one field into a value. Types with a fixed size are refused at any other
// length, which also keeps the reads through p inside raw.
bool decode_value(int tag, const std::string &raw, ipp_value_s &v)
{
  v.tag = tag;
  const unsigned char *p = (const unsigned char *)raw.data();
  switch (tag) {
    case IPP_TAG_INTEGER:
    case IPP_TAG_ENUM:
      if (raw.size() != 4)
        return false;
      v.integer = be32(p);
      return true;
    case IPP_TAG_BOOLEAN:
      if (raw.size() != 1 || p[0] > 1)
        return false;
      v.integer = p[0];
      return true;
    case IPP_TAG_RANGE:
      if (raw.size() != 8)
        return false;
      v.integer = be32(p);
      v.upper = be32(p + 4);
      return true;
    case IPP_TAG_RESOLUTION:
      if (raw.size() != 9)
        return false;
      v.integer = be32(p);
      v.upper = be32(p + 4);
      v.units = p[8];
      return true;
    case IPP_TAG_DATE:
      if (raw.size() != 11)
        return false;
      v.text = raw;
      return true;
    case IPP_TAG_TEXTLANG:
    case IPP_TAG_NAMELANG: {
      if (raw.size() < 4)
        return false;
      size_t ll = (size_t)p[0] << 8 | p[1];
      // The language length must leave room for the text length before that is read, and the next
      // check wants the parts to fill the value exactly. For 00 02 en 00 02 Hi, ll is 2 and 6 <= 8
      // holds; then tl is 2 and 4 + 2 + 2 equals 8.
      if (2 + ll + 2 > raw.size())
        return false;
      size_t tl = (size_t)p[2 + ll] << 8 | p[3 + ll];
      if (4 + ll + tl != raw.size())
        return false;
      v.language = raw.substr(2, ll);
      v.text = raw.substr(4 + ll, tl);
      return true;
    }
    default:
      if (is_out_of_band(tag)) {
        // Out-of-band values carry no data; tolerate and drop any.
        return true;
      }
      v.text = raw;
      return true;
  }
}

// read_members calls itself for nested collections, so input could otherwise drive the recursion
// as deep as it liked. ippReadIO starts at depth 1, so 16 levels are accepted and the 17th is
// refused.
const int max_collection_depth = 16;

// One field: tag, then (for a value) name and value with their lengths.
bool read_field(reader &r, unsigned char &tag, std::string &name, std::string &raw)
{
  if (!r.get(&tag, 1))
    return false;
  if (is_delimiter(tag))
    return true;
  unsigned nl, vl;
  return r.get16(nl) && nl <= 32767 && r.get_string(name, nl) && r.get16(vl) && vl <= 32767 &&
         r.get_string(raw, vl);
}

// The members of a collection, after its begCollection value, up to and
// including the endCollection value (RFC 8010 section 3.1.6).
std::shared_ptr<_ipp_s> read_members(reader &r, int depth)
{
  if (depth > max_collection_depth)
    return nullptr;
  std::shared_ptr<_ipp_s> col(ippNew(), ippDelete);
  ipp_attribute_t *member = nullptr;
  for (;;) {
    unsigned char tag;
    std::string name, raw;
    // Inside a collection every field has an empty name, as member names travel as values. A group
    // delimiter here means that the collection was never closed.
    if (!read_field(r, tag, name, raw) || is_delimiter(tag) || tag == 0x7f || !name.empty())
      return nullptr;
    // Both tags end the member being read, so this is the point where its lack of a value shows.
    // An empty collection passes, since member is still null.
    if (tag == IPP_TAG_END_COLLECTION || tag == IPP_TAG_MEMBERNAME) {
      if (member && member->values.empty())
        return nullptr;   // a member without a value
      if (tag == IPP_TAG_END_COLLECTION)
        return col;
      if (raw.empty())
        return nullptr;
      member = new _ipp_attribute_s;
      member->group = IPP_TAG_ZERO;
      member->name = raw;
      // The collection owns the member from here on, so the later error returns free it along with
      // col.
      col->attrs.push_back(member);
      continue;
    }
    ipp_value_s v;
    if (!member || !decode_value(tag, raw, v))
      return nullptr;
    if (tag == IPP_TAG_BEGIN_COLLECTION) {
      // decode_value has no case for collections and puts the raw bytes in text. They are dropped,
      // as the content comes from the fields that follow.
      v.text.clear();
      if (!(v.collection = read_members(r, depth + 1)))
        return nullptr;
    }
    // The type of the first value becomes the type of the member, because the memberAttrName field
    // does not tell it.
    if (member->values.empty())
      member->value_tag = tag;
    member->values.push_back(v);
  }
}

}  // namespace

// Reads one message through the callback and returns it to the caller, who must delete it, or null
// on any error. It stops right after the end tag, so document data behind the message stays
// unread. A max_size of 0 means 16 MiB.
ipp_t *ippReadIO(void *ctx, ipp_io_cb_t read_cb, size_t max_size)
{
  reader r{ctx, read_cb, max_size ? max_size : (size_t)16 << 20};
  unsigned char hdr[8];
  // The fixed header is read before the message is created, so this early return has nothing to
  // free.
  if (!r.get(hdr, 8))
    return nullptr;
  ipp_t *ipp = ippNew();
  ipp->major = hdr[0];
  ipp->minor = hdr[1];
  ipp->op_status = hdr[2] << 8 | hdr[3];
  ipp->request_id = be32(hdr + 4);
  int group = -1;
  ipp_attribute_t *last = nullptr;
  for (;;) {
    unsigned char tag;
    if (!r.get(&tag, 1))
      goto bad;
    if (tag == IPP_TAG_END)
      return ipp;
    if (is_delimiter(tag)) {
      // A delimiter that repeats the current group starts a new object.
      if (tag == group)
        ippAddSeparator(ipp);
      group = tag;
      // A value without a name continues the attribute before it, and that must not reach across a
      // delimiter into the previous group.
      last = nullptr;
      continue;
    }
    if (group < 0 || tag == 0x7f)   // value before any group, or extended tag
      goto bad;
    if (tag == IPP_TAG_END_COLLECTION || tag == IPP_TAG_MEMBERNAME)
      goto bad;                     // only inside a collection
    unsigned nl;
    std::string name, raw;
    if (!r.get16(nl) || nl > 32767 || !r.get_string(name, nl))
      goto bad;
    unsigned vl;
    if (!r.get16(vl) || vl > 32767 || !r.get_string(raw, vl))
      goto bad;
    ipp_value_s v;
    if (!decode_value(tag, raw, v))
      goto bad;
    if (tag == IPP_TAG_BEGIN_COLLECTION) {
      v.text.clear();
      // Reads on from the same stream up to the matching endCollection, so the loop then resumes
      // with the next field of the message itself.
      if (!(v.collection = read_members(r, 1)))
        goto bad;
    }
    if (nl == 0) {
      // An additional value of the previous attribute.
      if (!last)
        goto bad;
      last->values.push_back(v);
    } else {
      last = add_attr(ipp, group, tag, name.c_str());
      last->values.push_back(v);
    }
  }
// The errors after the message is created end here, so a partly read message is freed and never
// returned.
bad:
  ippDelete(ipp);
  return nullptr;
}

namespace {
struct membuf {
  const unsigned char *p;
  size_t left;
};
// Hands out at most what is left and returns 0 once the buffer is used up, which the reader treats
// as an early end of data.
ssize_t mem_read(void *ctx, unsigned char *buf, size_t len)
{
  membuf *m = (membuf *)ctx;
  size_t n = len < m->left ? len : m->left;
  memcpy(buf, m->p, n);
  m->p += n;
  m->left -= n;
  return (ssize_t)n;
}
}  // namespace

// Decodes from memory with the buffer length as the size limit. *used is set only on success and
// tells where the data after the message begins. With len 0 the reader falls back to its default
// limit, but the first read returns 0 and the result is null.
ipp_t *ippDecode(const unsigned char *buf, size_t len, size_t *used)
{
  membuf m{buf, len};
  ipp_t *ipp = ippReadIO(&m, mem_read, len);
  if (ipp && used)
    *used = len - m.left;
  return ipp;
}
