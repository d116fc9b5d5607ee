// print_devlist: lists the devices the scheduler's backends find (-v) and the
// printer drivers it knows (-m), in a short or a long form. Filters given
// before a listing option narrow that listing.
#include <lumo/lumo.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

static const char *prog;

// Settings, in the order the options set them.
static std::string device_id, include_schemes, exclude_schemes, language, make_and_model, product;
static int timeout;
static bool long_form;

static void error_exit(void)
{
  exit(1);
}

static void add_scheme_list(ipp_t *req, const char *name, const std::string &list)
{
  if (list.empty())
    return;
  lumo_option_t *opts = nullptr;
  int n = lumoAddOption(name, list.c_str(), 0, &opts);
  lumoEncodeOptions2(req, n, opts, IPP_TAG_OPERATION);
  lumoFreeOptions(n, opts);
}

static void print_model(const char *name, const char *lang, const char *mm, const char *id)
{
  if (long_form)
    _lumoLangPrintf(stdout,
                    "Model:  name = %s\n        natural_language = %s\n        make-and-model = %s\n"
                    "        device-id = %s",
                    name, lang, mm, id);
  else
    _lumoLangPrintf(stdout, "%s %s", name, mm);
}

static void list_drivers(void)
{
  ipp_t *req = ippNewRequest(LUMO_OP_GET_PPDS);
  if (!device_id.empty())
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_TEXT, "ppd-device-id", nullptr, device_id.c_str());
  if (!language.empty())
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_LANGUAGE, "ppd-language", nullptr, language.c_str());
  if (!make_and_model.empty())
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_TEXT, "ppd-make-and-model", nullptr, make_and_model.c_str());
  if (!product.empty())
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_TEXT, "ppd-product", nullptr, product.c_str());
  add_scheme_list(req, "include-schemes", include_schemes);
  add_scheme_list(req, "exclude-schemes", exclude_schemes);
  ipp_t *resp = lumoDoRequest(nullptr, req, "/");
  if (!resp || ippGetStatusCode(resp) > 2) {
    ippDelete(resp);
    _lumoLangPrintf(stderr, "print_devlist: %s", lumoLastErrorString());
    error_exit();
  }
  ipp_attribute_t *a = ippFirstAttribute(resp);
  while (a) {
    while (a && ippGetGroupTag(a) != IPP_TAG_PRINTER)
      a = ippNextAttribute(resp);
    if (!a)
      break;
    const char *id = "NONE", *lang = nullptr, *mm = nullptr, *name = nullptr;
    for (; a && ippGetGroupTag(a) == IPP_TAG_PRINTER; a = ippNextAttribute(resp)) {
      const char *n = ippGetName(a);
      int tag = ippGetValueTag(a);
      if (!n)
        continue;
      if (!strcmp(n, "ppd-device-id") && tag == IPP_TAG_TEXT)
        id = ippGetString(a, 0, nullptr);
      else if (!strcmp(n, "ppd-natural-language") && tag == IPP_TAG_LANGUAGE)
        lang = ippGetString(a, 0, nullptr);
      else if (!strcmp(n, "ppd-make-and-model") && tag == IPP_TAG_TEXT)
        mm = ippGetString(a, 0, nullptr);
      else if (!strcmp(n, "ppd-name") && tag == IPP_TAG_NAME)
        name = ippGetString(a, 0, nullptr);
    }
    if (lang && mm && name)
      print_model(name, lang, mm, id);
  }
  ippDelete(resp);

  bool everywhere = !(!include_schemes.empty() && include_schemes.find("everywhere") == std::string::npos) &&
                    exclude_schemes.find("everywhere") == std::string::npos;
  if (everywhere)
    print_model("everywhere", lumoLangDefault()->language, "IPP Everywhere", "CMD:PwgRaster");
}

// A device URI as shown: the password of its user information
// (scheme://user:password@host/...) becomes "****", so that credentials the
// URI carries for the backend do not show; the rest stays as sent. An empty
// password (user:@host) means none and stays.
static std::string shown_uri(const char *uri)
{
  std::string u = uri;
  size_t colon = u.find(':');
  if (colon == std::string::npos || u.compare(colon, 3, "://") != 0)
    return u;
  size_t start = colon + 3;
  size_t end = u.find_first_of("/?#", start);
  std::string authority = u.substr(start, end == std::string::npos ? std::string::npos : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string::npos)
    return u;
  size_t pw = authority.find(':');
  if (pw == std::string::npos || pw > at || pw + 1 == at)
    return u;
  return u.replace(start + pw + 1, at - pw - 1, "****");
}

static void device_cb(const char *device_class, const char *device_id_, const char *device_info,
                      const char *device_make_and_model, const char *device_uri,
                      const char *device_location, void *user_data)
{
  std::string uri = shown_uri(device_uri);
  if (*(bool *)user_data)
    _lumoLangPrintf(stdout,
                    "Device: uri = %s\n        class = %s\n        info = %s\n        make-and-model = %s\n"
                    "        device-id = %s\n        location = %s",
                    uri.c_str(), device_class, device_info, device_make_and_model, device_id_,
                    device_location);
  else
    _lumoLangPrintf(stdout, "%s %s", device_class, uri.c_str());
}

static void list_devices(void)
{
  bool lf = long_form;
  if (lumoGetDevices(nullptr, timeout, include_schemes.empty() ? nullptr : include_schemes.c_str(),
                     exclude_schemes.empty() ? nullptr : exclude_schemes.c_str(), device_cb, &lf) != 0) {
    _lumoLangPrintf(stderr, "print_devlist: %s", lumoLastErrorString());
    error_exit();
  }
}

struct long_option {
  const char *name;
  std::string *text;          // NULL: the timeout
  const char *missing;
};

static const long_option long_options[] = {
    {"--device-id", &device_id, "print_devlist: Expected 1284 device ID string after \"--device-id\"."},
    {"--exclude-schemes", &exclude_schemes, "print_devlist: Expected scheme list after \"--exclude-schemes\"."},
    {"--include-schemes", &include_schemes, "print_devlist: Expected scheme list after \"--include-schemes\"."},
    {"--language", &language, "print_devlist: Expected language after \"--language\"."},
    {"--make-and-model", &make_and_model, "print_devlist: Expected make and model after \"--make-and-model\"."},
    {"--product", &product, "print_devlist: Expected product string after \"--product\"."},
    {"--timeout", nullptr, "print_devlist: Expected timeout after \"--timeout\"."},
};

static void set_long(const long_option &o, const char *value)
{
  if (o.text)
    *o.text = value;
  else
    timeout = (int)strtol(value, nullptr, 10);
}

// Handles argv[i] when it is one of the long options; returns the index of
// the last argument used, or -1 when argv[i] is none of them. The "=" form
// needs a non-empty value to count as the option.
static int parse_long(int argc, char **argv, int i)
{
  const char *arg = argv[i];
  for (const auto &o : long_options) {
    size_t n = strlen(o.name);
    if (strncmp(arg, o.name, n) != 0)
      continue;
    if (arg[n] == '=' && arg[n + 1]) {
      set_long(o, arg + n + 1);
      return i;
    }
    if (arg[n] == 0) {
      if (i + 1 >= argc) {
        _lumoLangPuts(stderr, o.missing);
        error_exit();
      }
      set_long(o, argv[i + 1]);
      return i + 1;
    }
  }
  return -1;
}

static int parse_letters(int argc, char **argv, int i)
{
  const char *arg = argv[i];
  for (int j = 1; arg[j]; j++) {
    switch (arg[j]) {
      case 'E':
        lumoSetEncryption(HTTP_ENCRYPTION_REQUIRED);
        break;
      case 'h':
        if (arg[j + 1]) {
          lumoSetServer(arg + j + 1);
        } else if (i + 1 < argc) {
          lumoSetServer(argv[++i]);
        } else {
          _lumoLangPuts(stderr, "Error: need hostname after \"-h\" option.");
          error_exit();
        }
        return i;
      case 'l':
        long_form = true;
        break;
      case 'm':
        list_drivers();
        break;
      case 'v':
        list_devices();
        break;
      default:
        _lumoLangPrintf(stderr, "%s: Unknown option \"%c\".", prog, arg[j]);
        error_exit();
    }
  }
  return i;
}

int main(int argc, char **argv)
{
  _lumoSetLocale(argv);
  prog = argv[0];
  for (int i = 1; i < argc; i++) {
    int used = parse_long(argc, argv, i);
    if (used >= 0)
      i = used;
    else if (argv[i][0] == '-')
      i = parse_letters(argc, argv, i);
    else {
      _lumoLangPrintf(stderr, "%s: Unknown argument \"%s\".", prog, argv[i]);
      error_exit();
    }
  }
  return 0;
}
