// Option lists: parsing, editing and encoding as IPP attributes.
#include "lumo_private.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

static char *dup(const char *s) { return strdup(s ? s : ""); }

int lumoAddOption(const char *name, const char *value, int num_options, lumo_option_t **options)
{
  if (!name || !*name || !options || num_options < 0)
    return num_options;
  for (int i = 0; i < num_options; i++) {
    if (!strcasecmp((*options)[i].name, name)) {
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
  char buf[16];
  snprintf(buf, sizeof buf, "%d", value);
  return lumoAddOption(name, buf, num_options, options);
}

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

// Option text: name=value pairs separated by white space. A value may be
// quoted with '...' or "..." and may hold backslash escapes; a name without
// "=" stands for name=true.
int lumoParseOptions(const char *arg, int num_options, lumo_option_t **options)
{
  if (!arg || !options || num_options < 0)
    return num_options;
  const char *p = arg;
  for (;;) {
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
      } else {
        value += *p++;
      }
    }
    if (!name.empty())
      num_options = lumoAddOption(name.c_str(), value.c_str(), num_options, options);
  }
  return num_options;
}

// ---------------------------------------------------------------------------
// Encoding. Known names have a fixed group and value type; other names go to
// the job group, typed by their values.

namespace {

struct option_type {
  const char *name;
  int group;
  int tag;
  bool multi;
};

const option_type known[] = {
    {"compression", IPP_TAG_OPERATION, IPP_TAG_KEYWORD, false},
    {"document-format", IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, false},
    {"document-name", IPP_TAG_OPERATION, IPP_TAG_NAME, false},
    {"exclude-schemes", IPP_TAG_OPERATION, IPP_TAG_NAME, true},
    {"include-schemes", IPP_TAG_OPERATION, IPP_TAG_NAME, true},
    {"ipp-attribute-fidelity", IPP_TAG_OPERATION, IPP_TAG_BOOLEAN, false},
    {"job-name", IPP_TAG_OPERATION, IPP_TAG_NAME, false},
    {"limit", IPP_TAG_OPERATION, IPP_TAG_INTEGER, false},
    {"requested-attributes", IPP_TAG_OPERATION, IPP_TAG_KEYWORD, true},
    {"requesting-user-name", IPP_TAG_OPERATION, IPP_TAG_NAME, false},
    {"timeout", IPP_TAG_OPERATION, IPP_TAG_INTEGER, false},
    {"copies", IPP_TAG_JOB, IPP_TAG_INTEGER, false},
    {"finishings", IPP_TAG_JOB, IPP_TAG_ENUM, true},
    {"fit-to-page", IPP_TAG_JOB, IPP_TAG_BOOLEAN, false},
    {"job-hold-until", IPP_TAG_JOB, IPP_TAG_KEYWORD, false},
    {"job-priority", IPP_TAG_JOB, IPP_TAG_INTEGER, false},
    {"job-sheets", IPP_TAG_JOB, IPP_TAG_NAME, true},
    {"media", IPP_TAG_JOB, IPP_TAG_KEYWORD, false},
    {"multiple-document-handling", IPP_TAG_JOB, IPP_TAG_KEYWORD, false},
    {"notify-events", IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, true},
    {"notify-recipient-uri", IPP_TAG_SUBSCRIPTION, IPP_TAG_URI, false},
    {"number-up", IPP_TAG_JOB, IPP_TAG_INTEGER, false},
    {"orientation-requested", IPP_TAG_JOB, IPP_TAG_ENUM, false},
    {"output-bin", IPP_TAG_JOB, IPP_TAG_KEYWORD, false},
    {"page-ranges", IPP_TAG_JOB, IPP_TAG_RANGE, true},
    {"prettyprint", IPP_TAG_JOB, IPP_TAG_BOOLEAN, false},
    {"print-color-mode", IPP_TAG_JOB, IPP_TAG_KEYWORD, false},
    {"print-quality", IPP_TAG_JOB, IPP_TAG_ENUM, false},
    {"printer-resolution", IPP_TAG_JOB, IPP_TAG_RESOLUTION, false},
    {"sides", IPP_TAG_JOB, IPP_TAG_KEYWORD, false},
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

// A base-10 number that fits an IPP integer (32 bits, signed).
bool all_digits(const std::string &s)
{
  size_t i = s[0] == '-' ? 1 : 0;
  if (i >= s.size() || s.size() - i > 10)
    return false;
  for (; i < s.size(); i++)
    if (s[i] < '0' || s[i] > '9')
      return false;
  long long v = atoll(s.c_str());
  return v >= -2147483648LL && v <= 2147483647LL;
}

// Whether the request already holds the attribute in that group.
bool in_group(ipp_t *ipp, int group, const char *name)
{
  for (const auto *a : ipp->attrs)
    if (a->group == group && !strcasecmp(a->name.c_str(), name))
      return true;
  return false;
}

std::vector<std::string> split_values(const char *value, bool multi)
{
  std::vector<std::string> out;
  std::string v = value ? value : "";
  if (!multi) {
    out.push_back(v);
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t c = v.find(',', start);
    out.push_back(v.substr(start, c == std::string::npos ? std::string::npos : c - start));
    if (c == std::string::npos)
      break;
    start = c + 1;
  }
  return out;
}

bool add_value(ipp_t *ipp, ipp_attribute_t *&attr, int group, int tag, const char *name,
               const std::string &v)
{
  switch (tag) {
    case IPP_TAG_INTEGER:
    case IPP_TAG_ENUM: {
      if (!all_digits(v))
        return false;
      int n = atoi(v.c_str());
      if (attr)
        ippAppendInteger(ipp, attr, n);
      else
        attr = ippAddInteger(ipp, group, tag, name, n);
      return true;
    }
    case IPP_TAG_BOOLEAN: {
      bool b = !strcasecmp(v.c_str(), "true") || !strcasecmp(v.c_str(), "yes") ||
               !strcasecmp(v.c_str(), "on") || v == "1";
      if (!attr)
        attr = ippAddBoolean(ipp, group, name, b ? 1 : 0);
      return true;
    }
    case IPP_TAG_RANGE: {
      int lo = 0, hi = 0;
      const char *s = v.c_str();
      char *end;
      lo = (int)strtol(s, &end, 10);
      if (end == s)
        return false;
      if (*end == '-') {
        const char *u = end + 1;
        hi = *u ? (int)strtol(u, &end, 10) : 2147483647;
      } else {
        hi = lo;
      }
      if (attr) {
        ipp_value_s val;
        val.tag = IPP_TAG_RANGE;
        val.integer = lo;
        val.upper = hi;
        attr->values.push_back(val);
      } else {
        attr = ippAddRange(ipp, group, name, lo, hi);
      }
      return true;
    }
    case IPP_TAG_RESOLUTION: {
      int x = 0, y = 0;
      char units[8] = "";
      int n = sscanf(v.c_str(), "%dx%d%7s", &x, &y, units);
      if (n < 2) {
        if (sscanf(v.c_str(), "%d%7s", &x, units) < 1)
          return false;
        y = x;
      }
      ipp_value_s val;
      val.tag = IPP_TAG_RESOLUTION;
      val.integer = x;
      val.upper = y;
      val.units = !strcmp(units, "dpcm") ? 4 : 3;
      if (!attr) {
        attr = ippAddOutOfBand(ipp, group, IPP_TAG_RESOLUTION, name);
        attr->values[0] = val;
      } else {
        attr->values.push_back(val);
      }
      return true;
    }
    default:
      if (attr)
        ippAppendString(ipp, attr, v.c_str());
      else
        attr = ippAddString(ipp, group, tag, name, nullptr, v.c_str());
      return true;
  }
}

}  // namespace

void lumoEncodeOptions2(ipp_t *ipp, int num_options, lumo_option_t *options, int group_tag)
{
  if (!ipp || !options)
    return;
  for (int i = 0; i < num_options; i++) {
    const char *name = options[i].name;
    const char *value = options[i].value ? options[i].value : "";
    bool skip = false;
    for (const char *l : local_only)
      if (!strcasecmp(l, name))
        skip = true;
    if (skip || !*name)
      continue;
    const option_type *k = find_known(name);
    int group = k ? k->group : IPP_TAG_JOB;
    // Subscription attributes travel with the job.
    if (group == IPP_TAG_SUBSCRIPTION)
      group = IPP_TAG_JOB;
    // An attribute the caller has set (job-name from the title, the
    // requesting user) is not sent a second time.
    if (group != group_tag || in_group(ipp, group, name))
      continue;
    std::vector<std::string> values = split_values(value, k ? k->multi : true);
    int tag = IPP_TAG_KEYWORD;
    if (k) {
      tag = k->tag;
    } else {
      // Type unknown names by their first value.
      const std::string &v = values[0];
      if (!v.empty() && all_digits(v))
        tag = IPP_TAG_INTEGER;
      else if (!strcasecmp(v.c_str(), "true") || !strcasecmp(v.c_str(), "false"))
        tag = IPP_TAG_BOOLEAN;
      else if (v.find_first_of(" :/\t") != std::string::npos || v.empty())
        tag = IPP_TAG_TEXT;
      if (tag != IPP_TAG_KEYWORD) {
        // Mixed values fall back to text.
        for (const auto &x : values)
          if ((tag == IPP_TAG_INTEGER && !all_digits(x)))
            tag = IPP_TAG_TEXT;
      }
      if (tag == IPP_TAG_TEXT)
        values = {value};
    }
    ipp_attribute_t *attr = nullptr;
    bool ok = true;
    for (const auto &v : values)
      ok = add_value(ipp, attr, group, tag, name, v) && ok;
    if (!attr) {
      // Values that do not fit the type are sent as text for the scheduler to judge.
      ippAddString(ipp, group, IPP_TAG_TEXT, name, nullptr, value);
    }
  }
}
