// Option lists: parsing, editing and encoding as IPP attributes.
#include "lumo_private.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>

// Keeps option lists as heap arrays of name and value strings, parses them from text and turns
// them into typed IPP attributes. The editing calls return the new count, which the caller must
// store along with the possibly moved array. lumoParseOptions feeds its pairs to lumoAddOption;
// encode_options later walks the list, picks a syntax for a value and lets convert check it, which
// recurses through parse_collection for values in braces. Defaults recorded by
// keep_printer_default steer that choice, so they must be recorded before the options are encoded.
static char *dup(const char *s) { return strdup(s ? s : ""); }

// Names match without regard to case and a match replaces the value, so a list built here holds a
// name once. The count comes back unchanged unless an entry was appended. *options must be null or
// a heap array, since realloc may move it.
int lumoAddOption(const char *name, const char *value, int num_options, lumo_option_t **options)
{
  if (!name || !*name || !options || num_options < 0)
    return num_options;
  for (int i = 0; i < num_options; i++) {
    if (!strcasecmp((*options)[i].name, name)) {
      // The new value is copied before the old one is freed, because value may point at the very
      // string being replaced.
      char *v = dup(value);
      free((*options)[i].value);
      (*options)[i].value = v;
      return num_options;
    }
  }
  lumo_option_t *grown =
      (lumo_option_t *)realloc(*options, sizeof(lumo_option_t) * (size_t)(num_options + 1));
  if (!grown)
    return num_options;
  *options = grown;
  grown[num_options].name = dup(name);
  grown[num_options].value = dup(value);
  return num_options + 1;
}

int lumoAddIntegerOption(const char *name, int value, int num_options, lumo_option_t **options)
{
  // The longest int text, -2147483648, takes 11 characters and a terminator, so it fits.
  char buf[16];
  snprintf(buf, sizeof buf, "%d", value);
  return lumoAddOption(name, buf, num_options, options);
}

// Frees the strings of the match and closes the gap: removing index 1 of 4 moves two entries down.
// The array keeps its size and must still go to lumoFreeOptions, even at a count of 0.
int lumoRemoveOption(const char *name, int num_options, lumo_option_t **options)
{
  if (!name || !options)
    return num_options;
  for (int i = 0; i < num_options; i++) {
    if (!strcasecmp((*options)[i].name, name)) {
      free((*options)[i].name);
      free((*options)[i].value);
      memmove(*options + i, *options + i + 1, sizeof(lumo_option_t) * (size_t)(num_options - i - 1));
      return num_options - 1;
    }
  }
  return num_options;
}

// The string returned belongs to the list and is gone once that option is replaced or removed.
const char *lumoGetOption(const char *name, int num_options, lumo_option_t *options)
{
  if (!name || !options)
    return nullptr;
  for (int i = 0; i < num_options; i++)
    if (!strcasecmp(options[i].name, name))
      return options[i].value;
  return nullptr;
}

void lumoFreeOptions(int num_options, lumo_option_t *options)
{
  if (!options)
    return;
  for (int i = 0; i < num_options; i++) {
    free(options[i].name);
    free(options[i].value);
  }
  free(options);
}

// A collection value "{member=value ...}" as written, up to its closing
// brace: white space, quotes and escapes inside are kept for the encoder.
static void copy_braces(const char *&p, std::string &value)
{
  // p is the caller's position, at the opening brace on entry and just past the matching one on
  // return. For {a={b=1}} depth runs 1, 2, 1, 0. Braces inside quotes are not counted, and text
  // without its closing brace is taken to the end.
  int depth = 0;
  char quote = 0;
  while (*p) {
    char c = *p++;
    value += c;
    if (quote) {
      if (c == '\\' && *p)
        value += *p++;
      else if (c == quote)
        quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '{') {
      depth++;
    } else if (c == '}' && --depth == 0) {
      return;
    }
  }
}

// Option text: name=value pairs separated by white space. A value may be
// quoted with '...' or "..." and may hold backslash escapes; a value in
// braces (a collection) runs to its closing brace, white space included; a
// name without "=" stands for name=true.
int lumoParseOptions(const char *arg, int num_options, lumo_option_t **options)
{
  if (!arg || !options || num_options < 0)
    return num_options;
  const char *p = arg;
  for (;;) {
    // Commas separate only between pairs: in page-ranges=1-4,7 the comma is read by the value loop
    // below and stays in the value.
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == ',')
      p++;
    if (!*p)
      break;
    std::string name;
    while (*p && *p != '=' && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r')
      name += *p++;
    if (*p != '=') {
      num_options = lumoAddOption(name.c_str(), "true", num_options, options);
      continue;
    }
    p++;
    std::string value;
    // A value may be made of several parts: a='x y'z gives x yz, with the quotes dropped. Only a
    // part in braces keeps its quotes, as parse_collection reads them again.
    while (*p && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') {
      if (*p == '\'' || *p == '"') {
        char q = *p++;
        while (*p && *p != q) {
          if (*p == '\\' && p[1])
            p++;
          value += *p++;
        }
        if (*p)
          p++;
      } else if (*p == '\\' && p[1]) {
        value += p[1];
        p += 2;
      } else if (*p == '{') {
        copy_braces(p, value);
      } else {
        value += *p++;
      }
    }
    // A pair with nothing before its = is read to the end and then dropped, so the parser still
    // moves on.
    if (!name.empty())
      num_options = lumoAddOption(name.c_str(), value.c_str(), num_options, options);
  }
  return num_options;
}

// ---------------------------------------------------------------------------
// UTF-8 (RFC 3629): attributes-charset is utf-8, so every text, name and
// keyword value must be valid UTF-8 (RFC 8011 section 5.1).

// Length of the valid UTF-8 sequence at s[i], or 0.
static size_t utf8_sequence(const std::string &s, size_t i)
{
  unsigned char c = (unsigned char)s[i];
  if (c < 0x80)
    return 1;
  size_t n;
  unsigned cp;
  // 0xc0 and 0xc1 could only start overlong forms, and bytes above 0xf4 would go past U+10FFFF, so
  // none of them counts as a lead byte.
  if (c >= 0xc2 && c <= 0xdf)
    n = 2, cp = c & 0x1f;
  else if (c >= 0xe0 && c <= 0xef)
    n = 3, cp = c & 0x0f;
  else if (c >= 0xf0 && c <= 0xf4)
    n = 4, cp = c & 0x07;
  else
    return 0;
  if (i + n > s.size())
    return 0;
  // Each continuation byte adds six bits: for E2 82 AC cp goes from 2 to 0x82 and then to 0x20ac.
  for (size_t k = 1; k < n; k++) {
    unsigned char d = (unsigned char)s[i + k];
    if ((d & 0xc0) != 0x80)
      return 0;
    cp = cp << 6 | (d & 0x3f);
  }
  // These pass the bit pattern test and are still invalid: overlong forms such as E0 80 80,
  // surrogates, and values past U+10FFFF.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
      (cp >= 0xd800 && cp <= 0xdfff))
    return 0;
  return n;
}

bool lumo::utf8_valid(const std::string &s)
{
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_sequence(s, i);
    if (!n)
      return false;
    i += n;
  }
  return true;
}

std::string lumo::utf8_clean(const std::string &s, size_t max)
{
  static const char replacement[] = "\xef\xbf\xbd";   // U+FFFD
  std::string out;
  for (size_t i = 0; i < s.size();) {
    // An invalid byte uses one octet of input but three of max: with max 4, an a followed by two
    // 0xff bytes gives the a and one U+FFFD. Stopping before a sequence that does not fit avoids
    // cutting a character in half.
    size_t n = utf8_sequence(s, i);
    size_t len = n ? n : 3;
    if (out.size() + len > max)
      break;
    out.append(n ? s.data() + i : replacement, len);
    i += n ? n : 1;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Printer defaults kept with their value tags (see lumo_private.h).

namespace {

// One default of a printer. The option, without regard to case, and the text together are the key,
// so one option may have several entries with different texts.
struct kept_default {
  std::string option, text;
  _ipp_attribute_s attr;
};

// Guards kept. The lookups copy the attribute out under the lock, so callers hold no pointer into
// the vector; a copy still shares its collections with the entry, so these must be treated as
// read-only.
std::mutex kept_lock;
std::vector<kept_default> kept;

// The attribute kept for the option with exactly this text.
bool kept_exact(const char *option, const std::string &text, _ipp_attribute_s &out)
{
  std::lock_guard<std::mutex> g(kept_lock);
  for (const auto &k : kept)
    if (!strcasecmp(k.option.c_str(), option) && k.text == text) {
      out = k.attr;
      return true;
    }
  return false;
}

// An attribute kept for the option, whatever its text: the printer's syntax.
bool kept_syntax(const char *option, _ipp_attribute_s &out)
{
  std::lock_guard<std::mutex> g(kept_lock);
  // Searched from the back, so the entry added last wins. An entry updated in place keeps its old
  // position.
  for (auto k = kept.rbegin(); k != kept.rend(); ++k)
    if (!strcasecmp(k->option.c_str(), option)) {
      out = k->attr;
      return true;
    }
  return false;
}

}  // namespace

// Updates the entry with the same option and text or appends a new one; entries are not removed,
// so the list grows with the number of distinct pairs. The stored attribute takes the option's
// name, whatever name it came with.
void lumo::keep_printer_default(const std::string &option, const std::string &text,
                                const _ipp_attribute_s &attr)
{
  std::lock_guard<std::mutex> g(kept_lock);
  for (auto &k : kept)
    if (!strcasecmp(k.option.c_str(), option.c_str()) && k.text == text) {
      k.attr = attr;
      k.attr.name = option;
      return;
    }
  kept.push_back({option, text, attr});
  kept.back().attr.name = option;
}

// ---------------------------------------------------------------------------
// Encoding. Known names have a fixed group and value type; a printer's
// default sent unchanged goes as the printer reported it; other names take
// the syntax the printer reported for them, else go to the job group typed
// by their values. Values that do not fit their syntax are not sent.

namespace {

// How a known option is sent: multi tells whether commas split its value, and alt_tag, 0 for none,
// is tried when tag refuses the value.
struct option_type {
  const char *name;
  int group;
  int tag;
  bool multi;
  int alt_tag;    // the other syntax of a "keyword | name" attribute
};

const option_type known[] = {
    {"compression", IPP_TAG_OPERATION, IPP_TAG_KEYWORD, false, 0},
    {"document-format", IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, false, 0},
    {"document-name", IPP_TAG_OPERATION, IPP_TAG_NAME, false, 0},
    {"exclude-schemes", IPP_TAG_OPERATION, IPP_TAG_NAME, true, 0},
    {"include-schemes", IPP_TAG_OPERATION, IPP_TAG_NAME, true, 0},
    {"ipp-attribute-fidelity", IPP_TAG_OPERATION, IPP_TAG_BOOLEAN, false, 0},
    {"job-name", IPP_TAG_OPERATION, IPP_TAG_NAME, false, 0},
    {"limit", IPP_TAG_OPERATION, IPP_TAG_INTEGER, false, 0},
    {"requested-attributes", IPP_TAG_OPERATION, IPP_TAG_KEYWORD, true, 0},
    {"requesting-user-name", IPP_TAG_OPERATION, IPP_TAG_NAME, false, 0},
    {"timeout", IPP_TAG_OPERATION, IPP_TAG_INTEGER, false, 0},
    {"copies", IPP_TAG_JOB, IPP_TAG_INTEGER, false, 0},
    {"finishings", IPP_TAG_JOB, IPP_TAG_ENUM, true, 0},
    {"finishings-col", IPP_TAG_JOB, IPP_TAG_BEGIN_COLLECTION, true, 0},
    {"fit-to-page", IPP_TAG_JOB, IPP_TAG_BOOLEAN, false, 0},
    {"job-hold-until", IPP_TAG_JOB, IPP_TAG_KEYWORD, false, IPP_TAG_NAME},
    {"job-priority", IPP_TAG_JOB, IPP_TAG_INTEGER, false, 0},
    {"job-sheets", IPP_TAG_JOB, IPP_TAG_NAME, true, 0},
    {"media", IPP_TAG_JOB, IPP_TAG_KEYWORD, false, IPP_TAG_NAME},
    {"media-col", IPP_TAG_JOB, IPP_TAG_BEGIN_COLLECTION, false, 0},
    {"multiple-document-handling", IPP_TAG_JOB, IPP_TAG_KEYWORD, false, 0},
    // Subscription Template attributes (RFC 3995 section 5.3) go in a
    // subscription group of their own after the job group.
    {"notify-events", IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, true, 0},
    {"notify-pull-method", IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, false, 0},
    {"notify-recipient-uri", IPP_TAG_SUBSCRIPTION, IPP_TAG_URI, false, 0},
    {"notify-user-data", IPP_TAG_SUBSCRIPTION, IPP_TAG_STRING, false, 0},
    {"number-up", IPP_TAG_JOB, IPP_TAG_INTEGER, false, 0},
    {"orientation-requested", IPP_TAG_JOB, IPP_TAG_ENUM, false, 0},
    {"output-bin", IPP_TAG_JOB, IPP_TAG_KEYWORD, false, IPP_TAG_NAME},
    {"page-ranges", IPP_TAG_JOB, IPP_TAG_RANGE, true, 0},
    {"prettyprint", IPP_TAG_JOB, IPP_TAG_BOOLEAN, false, 0},
    {"print-color-mode", IPP_TAG_JOB, IPP_TAG_KEYWORD, false, 0},
    {"print-quality", IPP_TAG_JOB, IPP_TAG_ENUM, false, 0},
    {"printer-resolution", IPP_TAG_JOB, IPP_TAG_RESOLUTION, false, 0},
    {"sides", IPP_TAG_JOB, IPP_TAG_KEYWORD, false, 0},
};

// Options that steer the library itself and are not sent.
const char *const local_only[] = {"raw"};

const option_type *find_known(const char *name)
{
  for (const auto &k : known)
    if (!strcasecmp(k.name, name))
      return &k;
  return nullptr;
}

// The IPP value tags in this range, such as unknown and no-value, say that there is no value, so
// they offer no syntax to convert text to.
bool is_out_of_band(int tag) { return tag >= 0x10 && tag <= 0x1f; }

// A base-10 number that fits an IPP integer (32 bits, signed).
bool all_digits(const std::string &s)
{
  // A minus sign alone has no digits and fails; a leading plus sign is not accepted.
  size_t i = !s.empty() && s[0] == '-' ? 1 : 0;
  if (i >= s.size() || s.size() - i > 10)
    return false;
  for (; i < s.size(); i++)
    if (s[i] < '0' || s[i] > '9')
      return false;
  // At most ten digits get here, so atoll cannot overflow and only the 32-bit range is left to
  // test: 2147483647 passes, 2147483648 does not.
  long long v = atoll(s.c_str());
  return v >= -2147483648LL && v <= 2147483647LL;
}

// Printable US-ASCII without spaces: keywords, URIs, media types.
bool ascii_token(const std::string &s)
{
  // This is why convert refuses an empty keyword or URI, while an empty text or name passes.
  if (s.empty())
    return false;
  for (unsigned char c : s)
    if (c <= 0x20 || c >= 0x7f)
      return false;
  return true;
}

// Whether the request already holds the attribute in that group.
bool in_group(ipp_t *ipp, int group, const char *name)
{
  // Also catches a name that stands twice in the option list: the first one sent wins.
  for (const auto *a : ipp->attrs)
    if (a->group == group && !strcasecmp(a->name.c_str(), name))
      return true;
  return false;
}

void skip_space(const char *&p)
{
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')
    p++;
}

// Values split at commas outside quotes and braces (one value unless multi).
std::vector<std::string> split_values(const std::string &v, bool multi)
{
  // The result has at least one entry, so values[0] exists even for an empty value. 1,,2 gives
  // three entries, the middle one empty.
  std::vector<std::string> out;
  if (!multi) {
    out.push_back(v);
    return out;
  }
  std::string cur;
  // Above 0 inside braces, where commas belong to the collection: {a=1,2},{a=3} gives two values.
  int depth = 0;
  char quote = 0;
  for (size_t i = 0; i < v.size(); i++) {
    char c = v[i];
    if (quote) {
      if (c == '\\' && i + 1 < v.size())
        cur += v[i++];
      else if (c == quote)
        quote = 0;
    } else if (depth && (c == '"' || c == '\'')) {
      // Quote marks count only inside braces; elsewhere an apostrophe is an ordinary character,
      // since lumoParseOptions has already taken off the quotes it read.
      quote = c;
    } else if (c == '{') {
      depth++;
    } else if (c == '}' && depth) {
      depth--;
    } else if (c == ',' && !depth) {
      out.push_back(cur);
      cur.clear();
      continue;
    }
    cur += c;
  }
  out.push_back(cur);
  return out;
}

// The syntax of a value of an option the printer says nothing about.
int auto_tag(const std::string &v, bool quoted)
{
  // The order of the tests matters: 12 is an integer, true a boolean and {a=1} a collection before
  // the rest is looked at, where A4 is a keyword and a/b, two words or an empty value are text.
  // Quoting skips the first three tests, so a quoted 12 becomes a keyword.
  if (!quoted && all_digits(v))
    return IPP_TAG_INTEGER;
  if (!quoted && (!strcasecmp(v.c_str(), "true") || !strcasecmp(v.c_str(), "false")))
    return IPP_TAG_BOOLEAN;
  if (!quoted && v.size() > 1 && v.front() == '{' && v.back() == '}')
    return IPP_TAG_BEGIN_COLLECTION;
  if (v.empty() || v.find_first_of(" :/\t") != std::string::npos || !ascii_token(v))
    return IPP_TAG_TEXT;
  return IPP_TAG_KEYWORD;
}

// convert_all starts at depth 1, so sixteen nested levels are read and the seventeenth is refused.
// This bounds the mutual recursion of convert and parse_collection.
const int max_depth = 16;

bool convert(int tag, const std::string &v, ipp_value_s &out, const _ipp_s *tmpl, int depth,
             std::string &why);

// The member's value syntax from a printer's collection, or 0.
const _ipp_attribute_s *template_member(const _ipp_s *tmpl, const std::string &name)
{
  // Only a member with a value and a real syntax is returned, so the caller may read values[0].
  // Unlike option names, member names must match in case.
  if (tmpl)
    for (const auto *m : tmpl->attrs)
      if (m->name == name && !m->values.empty() && !is_out_of_band(m->value_tag))
        return m;
  return nullptr;
}

// "{member=value[,value] ...}": members typed as in the printer's
// collection tmpl when it has them, else by their values.
std::shared_ptr<_ipp_s> parse_collection(const char *&p, const _ipp_s *tmpl, int depth, std::string &why)
{
  // In {a=1,2 b=3} member a gets 1 and 2, and b gets 3: a comma goes on with the same member,
  // white space leads to the next.
  if (depth > max_depth || *p != '{') {
    why = "a collection {member=value ...}";
    return nullptr;
  }
  p++;
  // With ippDelete as the deleter, the early returns below release the unfinished collection.
  std::shared_ptr<_ipp_s> col(ippNew(), ippDelete);
  for (;;) {
    skip_space(p);
    if (*p == '}') {
      p++;
      return col;
    }
    std::string name;
    while (*p && *p != '=' && *p != '{' && *p != '}' && *p != ',' && *p != ' ' && *p != '\t')
      name += *p++;
    if (name.empty() || *p != '=') {
      why = "a collection {member=value ...}";
      return nullptr;
    }
    p++;
    const _ipp_attribute_s *tm = template_member(tmpl, name);
    auto *m = new _ipp_attribute_s;
    m->group = IPP_TAG_ZERO;
    m->name = name;
    // Attached before its values are read, so that a failure further down does not leave the
    // member without an owner.
    col->attrs.push_back(m);
    for (;;) {
      std::string text;
      bool quoted = false;
      if (*p == '{') {
        copy_braces(p, text);
      } else if (*p == '"' || *p == '\'') {
        quoted = true;
        char q = *p++;
        while (*p && *p != q) {
          if (*p == '\\' && p[1])
            p++;
          text += *p++;
        }
        if (*p != q) {
          why = "a collection with closed quotes";
          return nullptr;
        }
        p++;
      } else {
        while (*p && *p != ',' && *p != '}' && *p != ' ' && *p != '\t') {
          if (*p == '\\' && p[1])
            p++;
          text += *p++;
        }
      }
      // The first value fixes the syntax of the whole member: {a=1,x} fails because x is not an
      // integer.
      if (m->values.empty())
        m->value_tag = tm ? tm->value_tag : auto_tag(text, quoted);
      // Nested members are typed after the first value the printer gave for this member. The
      // pointer is borrowed and valid only as long as tmpl.
      const _ipp_s *sub = tm && tm->value_tag == IPP_TAG_BEGIN_COLLECTION ? tm->values[0].collection.get()
                                                                          : nullptr;
      ipp_value_s val;
      if (!convert(m->value_tag, text, val, sub, depth + 1, why)) {
        // Wraps the inner reason, so that an error in a nested collection names the members
        // leading to it, outermost first.
        why = "a collection whose member \"" + name + "\" is " + why;
        return nullptr;
      }
      m->values.push_back(val);
      if (*p != ',')
        break;
      p++;
    }
  }
}

// The longest value of a string syntax (RFC 8011 section 5.1).
size_t max_octets(int tag)
{
  // Names, keywords and media types are among those that take the default. The limits count
  // octets, not characters.
  switch (tag) {
    case IPP_TAG_TEXT:
    case IPP_TAG_TEXTLANG:
    case IPP_TAG_URI:
    case IPP_TAG_STRING:
      return 1023;
    case IPP_TAG_CHARSET:
    case IPP_TAG_LANGUAGE:
    case IPP_TAG_URISCHEME:
      return 63;
    default:
      return 255;
  }
}

// One value of an option in the syntax of tag; false with why ("an integer").
bool convert(int tag, const std::string &v, ipp_value_s &out, const _ipp_s *tmpl, int depth,
             std::string &why)
{
  // Reset first, so that the fields a syntax does not use keep their defaults.
  out = ipp_value_s();
  out.tag = tag;
  switch (tag) {
    case IPP_TAG_INTEGER:
    case IPP_TAG_ENUM:
      if (!all_digits(v)) {
        why = "an integer";
        return false;
      }
      out.integer = atoi(v.c_str());
      return true;
    case IPP_TAG_BOOLEAN: {
      const char *s = v.c_str();
      if (!strcasecmp(s, "true") || !strcasecmp(s, "yes") || !strcasecmp(s, "on") || v == "1")
        out.integer = 1;
      else if (!strcasecmp(s, "false") || !strcasecmp(s, "no") || !strcasecmp(s, "off") || v == "0")
        out.integer = 0;
      else {
        why = "true or false";
        return false;
      }
      return true;
    }
    case IPP_TAG_RANGE: {
      // "N", "N-M" or "N-" (to the end); the lower bound not above the upper.
      const char *s = v.c_str();
      char *end;
      // strtoll reports overflow through errno and does not clear it on success. 5 gives the range
      // 5 to 5, 3-7 gives 3 to 7, and 5- gives 5 to 2147483647.
      errno = 0;
      long long lo = strtoll(s, &end, 10), hi = lo;
      bool ok = end != s && errno == 0;
      if (ok && *end == '-') {
        const char *u = end + 1;
        if (!*u) {
          hi = 2147483647LL;
          end = (char *)u;
        } else {
          hi = strtoll(u, &end, 10);
          ok = end != u && errno == 0;
        }
      }
      // As lo may not exceed hi, testing lo against the lower limit and hi against the upper is
      // enough for both to fit an int.
      if (!ok || *end || lo < -2147483648LL || hi > 2147483647LL || lo > hi) {
        why = "a range N or N-M with N <= M";
        return false;
      }
      out.integer = (int)lo;
      out.upper = (int)hi;
      return true;
    }
    case IPP_TAG_RESOLUTION: {
      int x = 0, y = 0, used = 0;
      char units[8] = "";
      // %n records where the numbers end: for 300x600dpi used is 7 and dpi is left as the unit.
      // 600dpi has no x after its number, so the single form below reads it, with used at 3 and y
      // equal to x.
      if (sscanf(v.c_str(), "%dx%d%n", &x, &y, &used) != 2) {
        used = 0;
        if (sscanf(v.c_str(), "%d%n", &x, &used) != 1) {
          why = "a resolution such as 600dpi or 300x600dpi";
          return false;
        }
        y = x;
      }
      snprintf(units, sizeof units, "%s", v.c_str() + used);
      if (x < 1 || y < 1 || (units[0] && strcmp(units, "dpi") && strcmp(units, "dpcm")) ||
          strlen(v.c_str() + used) > 4) {
        why = "a resolution such as 600dpi or 300x600dpi";
        return false;
      }
      out.integer = x;
      out.upper = y;
      // A number without a unit counts as dpi.
      out.units = !strcmp(units, "dpcm") ? 4 : 3;
      return true;
    }
    case IPP_TAG_BEGIN_COLLECTION: {
      const char *p = v.c_str();
      out.collection = parse_collection(p, tmpl, depth, why);
      if (!out.collection)
        return false;
      // parse_collection stops just past the closing brace, so anything but white space after it,
      // as in {a=1}x, is refused here.
      skip_space(p);
      if (*p) {
        why = "a collection {member=value ...}";
        return false;
      }
      return true;
    }
    default:
      if (is_out_of_band(tag)) {
        why = "a value";
        return false;
      }
      // An octetString may hold any bytes, so it skips this test; its length is still limited
      // below.
      if (tag != IPP_TAG_STRING && !lumo::utf8_valid(v)) {
        why = "valid UTF-8 text";
        return false;
      }
      if (v.size() > max_octets(tag)) {
        why = "at most " + std::to_string(max_octets(tag)) + " octets long";
        return false;
      }
      if ((tag == IPP_TAG_KEYWORD || tag == IPP_TAG_URI || tag == IPP_TAG_URISCHEME ||
           tag == IPP_TAG_MIMETYPE || tag == IPP_TAG_CHARSET || tag == IPP_TAG_LANGUAGE) &&
          !ascii_token(v)) {
        why = tag == IPP_TAG_KEYWORD ? "a keyword (US-ASCII, no spaces)" : "US-ASCII without spaces";
        return false;
      }
      out.text = v;
      return true;
  }
}

// All values in one syntax; false with why at the first that does not fit.
bool convert_all(int tag, const std::vector<std::string> &values, const _ipp_s *tmpl,
                 std::vector<ipp_value_s> &out, std::string &why)
{
  // A failed try may leave some values behind, and encode_options calls again with the same vector
  // for alt_tag.
  out.clear();
  for (const auto &v : values) {
    ipp_value_s val;
    if (!convert(tag, v, val, tmpl, 1, why))
      return false;
    out.push_back(val);
  }
  return true;
}

}  // namespace

// Appends only the options that belong to group_tag, so a request with several groups needs one
// call for each; options of other groups are passed over and do not count as bad. An attribute
// belongs to ipp once it is pushed, while a refused one is deleted here.
bool lumo::encode_options(ipp_t *ipp, int num_options, lumo_option_t *options, int group_tag,
                          std::string *bad)
{
  bool all_ok = true;
  if (!ipp || !options)
    return true;
  for (int i = 0; i < num_options; i++) {
    const char *name = options[i].name;
    const std::string value = options[i].value ? options[i].value : "";
    bool skip = false;
    for (const char *l : local_only)
      if (!strcasecmp(l, name))
        skip = true;
    if (skip || !*name)
      continue;
    const option_type *k = find_known(name);
    int group = k ? k->group : IPP_TAG_JOB;
    // An attribute the caller has set (job-name from the title, the
    // requesting user) is not sent a second time.
    if (group != group_tag || in_group(ipp, group, name))
      continue;
    auto *attr = new _ipp_attribute_s;
    attr->group = group;
    attr->name = name;
    _ipp_attribute_s printer;
    std::string why;
    bool ok;
    // Looked up before the known table is applied, so an unchanged default is copied without
    // passing through convert and keeps its tags even where the table names another.
    if (kept_exact(name, value, printer)) {
      // The printer's own default: its value tags as it reported them.
      attr->value_tag = printer.value_tag;
      attr->values = printer.values;
      ok = true;
    } else {
      bool have_syntax = kept_syntax(name, printer) && !printer.values.empty() &&
                         !is_out_of_band(printer.value_tag);
      // Points into printer, which lives until the end of this round and so outlasts convert_all.
      const _ipp_s *tmpl = have_syntax && printer.value_tag == IPP_TAG_BEGIN_COLLECTION
                               ? printer.values[0].collection.get()
                               : nullptr;
      int tag;
      std::vector<std::string> values;
      if (k) {
        tag = k->tag;
        values = split_values(value, k->multi);
      } else if (have_syntax) {
        tag = printer.value_tag;
        values = split_values(value, true);
      } else {
        values = split_values(value, true);
        // The first value sets the tag and the others must agree, except that integers may follow
        // a keyword: A4,3 goes as two keywords, while 3,A4 becomes one text.
        tag = auto_tag(values[0], false);
        // Mixed values fall back to one text value.
        for (const auto &x : values)
          if (auto_tag(x, false) != tag && !(tag == IPP_TAG_KEYWORD && auto_tag(x, false) == IPP_TAG_INTEGER))
            tag = IPP_TAG_TEXT;
        // Text may hold commas of its own, so the split is undone and the value goes whole.
        if (tag == IPP_TAG_TEXT)
          values = {value};
      }
      ok = convert_all(tag, values, tmpl, attr->values, why);
      // A media value of My Paper fails as a keyword because of its space and goes as a name. When
      // both fail, why still holds the reason from the first syntax.
      if (!ok && k && k->alt_tag) {
        std::string why2;
        if ((ok = convert_all(k->alt_tag, values, tmpl, attr->values, why2)))
          tag = k->alt_tag;
      }
      attr->value_tag = tag;
    }
    if (!ok) {
      delete attr;
      // Only the first refused option is described. Both texts are cleaned because the value may
      // have been refused for invalid UTF-8.
      if (all_ok && bad)
        *bad = "The option \"" + lumo::utf8_clean(name, 255) + "\" needs " + why + ", not \"" +
               lumo::utf8_clean(value, 255) + "\".";
      all_ok = false;
      continue;
    }
    ipp->attrs.push_back(attr);
    ipp->cur_group = group;
  }
  return all_ok;
}

void lumoEncodeOptions2(ipp_t *ipp, int num_options, lumo_option_t *options, int group_tag)
{
  // With no string for the reason, options that do not fit are left out without notice.
  lumo::encode_options(ipp, num_options, options, group_tag, nullptr);
}
