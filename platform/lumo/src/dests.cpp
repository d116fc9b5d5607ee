// Destinations: the scheduler's printers and classes, plus instances from the
// file named by LUMO_INSTANCES, and the default destination.
#include "lumo_private.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// One line of the instances file: "Dest name[/instance] opt=value ..." or
// "Default name[/instance] opt=value ...". '#' starts a comment line.
struct file_entry {
  // The word after the keyword, cut at its last slash: "lab/draft" gives name "lab" and instance
  // "draft". An empty instance means that the line is for the destination itself.
  std::string name, instance;
  bool is_default = false;
  // Still unparsed text; apply_file_options() hands it to lumoParseOptions() once the entry
  // matches a destination.
  std::string options;
};

// An unset or empty LUMO_INSTANCES, or a path that cannot be opened, gives an empty list and no
// error, so the callers go on with what the scheduler reports. Entries keep the order of the
// lines, and local_default() and apply_file_options() depend on that order.
std::vector<file_entry> read_instances()
{
  std::vector<file_entry> out;
  const char *path = getenv("LUMO_INSTANCES");
  if (!path || !*path)
    return out;
  FILE *fp = fopen(path, "r");
  if (!fp)
    return out;
  char line[4096];
  while (fgets(line, sizeof line, fp)) {
    std::string l = lumo::trim(line);
    if (l.empty() || l[0] == '#')
      continue;
    size_t sp = l.find_first_of(" \t");
    // Without a blank, sp is npos and substr() takes the whole line as the keyword. A lone "Dest"
    // then passes the keyword test and is dropped by the check after it, which must come before
    // l.substr(sp), since that would throw for npos.
    std::string kw = l.substr(0, sp);
    if (strcasecmp(kw.c_str(), "Dest") && strcasecmp(kw.c_str(), "Default"))
      continue;
    if (sp == std::string::npos)
      continue;
    std::string rest = lumo::trim(l.substr(sp));
    size_t sp2 = rest.find_first_of(" \t");
    std::string full = rest.substr(0, sp2);
    file_entry e;
    e.is_default = !strcasecmp(kw.c_str(), "Default");
    // For "Dest lab/draft sides=one-sided", rest starts at "lab", sp2 is 9 and full is
    // "lab/draft"; the slash at 3 splits it. Without a slash, substr(0, npos) keeps the whole word
    // as the name.
    size_t slash = full.rfind('/');
    e.name = full.substr(0, slash);
    if (slash != std::string::npos)
      e.instance = full.substr(slash + 1);
    e.options = sp2 == std::string::npos ? "" : rest.substr(sp2);
    // A word such as "/draft" leaves no name to match against, so its line is dropped.
    if (!e.name.empty())
      out.push_back(e);
  }
  fclose(fp);
  return out;
}

// Splits as read_instances() does, so that LUMO_DEST and the instances file name a destination
// alike. A value without a slash empties instance, whatever it held before.
void split_name(const std::string &full, std::string &name, std::string &instance)
{
  size_t slash = full.rfind('/');
  name = full.substr(0, slash);
  instance = slash == std::string::npos ? "" : full.substr(slash + 1);
}

// The configured default, from the environment or the instances file.
bool local_default(const std::vector<file_entry> &entries, std::string &name, std::string &instance)
{
  // LUMO_DEST wins over every Default line. Nothing here checks that the destination exists;
  // lumoGetNamedDest() tests the instance and asks the scheduler about the name.
  const char *e = getenv("LUMO_DEST");
  if (e && *e) {
    split_name(e, name, instance);
    return true;
  }
  // The first Default line wins. With no match the output strings stay untouched, and
  // lumoGetNamedDest() then lets scheduler_default() supply the name.
  for (const auto &f : entries)
    if (f.is_default) {
      name = f.name;
      instance = f.instance;
      return true;
    }
  return false;
}

// Printer attributes named "<name>-default" that are not the defaults of
// job options a user can set: the defaults of operation attributes (the
// document format comes from the user or the file, never from the printer)
// and of subscription template attributes (RFC 3995 section 5.3), which are
// no Job Template attributes (RFC 8011 section 5.2).
const char *const not_job_options[] = {
    "compression", "document-charset", "document-format", "document-format-details",
    "document-natural-language", "notify-events", "notify-lease-duration", "notify-pull-method",
    "notify-recipient-uri", "notify-time-interval", "notify-user-data",
};

// "printer-is-default" ends in the suffix but is a flag of the printer, which lumoGetDests2()
// reads by itself. The size test demands something before the suffix: "sides-default" has 13
// characters and is compared from 5, while a bare "-default" is refused.
bool is_default_name(const std::string &name)
{
  const std::string suffix = "-default";
  return name != "printer-is-default" && name.size() > suffix.size() &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The printer's job defaults become destination options: each "<name>-default"
// attribute of a Job Template attribute with a value (an out-of-band value
// such as no-value or unknown is no default), limited to the attributes of
// job-creation-attributes-supported (PWG 5100.11) when the printer lists them.
// Each is kept with its value tags, so that it goes out as reported.
void add_printer_options(const std::vector<ipp_attribute_t *> &attrs, int &n, lumo_option_t *&opts)
{
  // Found in a pass of its own, because the list may stand behind the defaults it limits. The
  // attributes still belong to the response, so both callers run this function before ippDelete().
  ipp_attribute_t *creatable = nullptr;
  for (ipp_attribute_t *a : attrs)
    if (ippGetName(a) && !strcmp(ippGetName(a), "job-creation-attributes-supported"))
      creatable = a;
  for (ipp_attribute_t *a : attrs) {
    const char *nm = ippGetName(a);
    if (!nm || !is_default_name(nm))
      continue;
    std::string name = nm;
    std::string opt = name.substr(0, name.size() - strlen("-default"));
    bool skip = ippGetCount(a) == 0;
    for (const char *n2 : not_job_options)
      skip = skip || opt == n2;
    // One out-of-band value is enough to drop the whole attribute.
    for (const auto &v : a->values)
      skip = skip || (v.tag >= 0x10 && v.tag <= 0x1f);
    if (creatable) {
      bool listed = false;
      for (int i = 0; i < ippGetCount(creatable); i++) {
        const char *s = ippGetString(creatable, i, nullptr);
        listed = listed || (s && opt == s);
      }
      skip = skip || !listed;
    }
    if (skip)
      continue;
    // The first call, without a buffer, only measures the text. The string then gets one byte more
    // for the terminator, and resize() cuts that byte off again.
    int len = ippAttributeString(a, nullptr, 0);
    std::string v((size_t)len + 1, '\0');
    ippAttributeString(a, &v[0], v.size());
    v.resize((size_t)len);
    lumo::keep_printer_default(opt, v, *a);
    n = lumoAddOption(opt.c_str(), v.c_str(), n, &opts);
  }
}

// Overwrites d without freeing anything, so it must be given a fresh structure. The copies made
// here are released by lumoFreeDests(). An empty instance becomes a null pointer, which is how the
// lookups recognize the destination itself.
void fill_dest(lumo_dest_t &d, const std::string &name, const std::string &instance)
{
  memset(&d, 0, sizeof d);
  d.name = strdup(name.c_str());
  d.instance = instance.empty() ? nullptr : strdup(instance.c_str());
}

void apply_file_options(lumo_dest_t &d, const std::vector<file_entry> &entries)
{
  // Options of the destination itself first, then those of the instance.
  for (int pass = 0; pass < 2; pass++)
    for (const auto &f : entries) {
      if (strcasecmp(f.name.c_str(), d.name))
        continue;
      bool inst_line = !f.instance.empty();
      // Two passes make the order of the lines irrelevant between the two kinds: with "Dest
      // lab/draft ..." above "Dest lab ...", the destination lab/draft still gets the options of
      // lab parsed first and its own after them.
      if (pass == 0 && inst_line)
        continue;
      if (pass == 1 && (!inst_line || !d.instance || strcasecmp(f.instance.c_str(), d.instance)))
        continue;
      d.num_options = lumoParseOptions(f.options.c_str(), d.num_options, &d.options);
    }
}

// Leaves name unchanged when it returns false. Status codes up to 2 count as success, here as in
// the other requests of this part.
bool scheduler_default(http_t *http, std::string &name)
{
  ipp_t *req = ippNewRequest(LUMO_OP_GET_DEFAULT);
  const char *attrs[] = {"printer-name"};
  ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 1, nullptr, attrs);
  ipp_t *resp = lumo::do_request(http, req, "/");
  if (!resp)
    return false;
  bool ok = false;
  if (ippGetStatusCode(resp) <= 2) {
    ipp_attribute_t *a = ippFindAttribute(resp, "printer-name", IPP_TAG_NAME);
    const char *s = a ? ippGetString(a, 0, nullptr) : nullptr;
    if (s && *s) {
      name = s;
      ok = true;
    }
  }
  ippDelete(resp);
  // An answer without a usable name leaves a success status as the last error, so a failure is
  // recorded here. An error status that the request itself left is kept.
  if (!ok && lumoLastError() <= 2)
    lumo::set_error(IPP_STATUS_ERROR_NOT_FOUND, "No default destination.");
  return ok;
}

}  // namespace

// Returns one allocated destination, or null with the last error set. It is built like an array of
// one, so lumoFreeDests(1, d) releases it.
lumo_dest_t *lumoGetNamedDest(http_t *http, const char *name, const char *instance)
{
  std::vector<file_entry> entries = read_instances();
  std::string dname = name ? name : "", dinst = instance ? instance : "";
  if (!name) {
    if (!local_default(entries, dname, dinst) && !scheduler_default(http, dname))
      return nullptr;
  }
  // Instances are known from the file alone, so an unknown one is refused before the scheduler is
  // asked. A destination without an instance needs no line there.
  if (!dinst.empty()) {
    bool known = false;
    for (const auto &f : entries)
      if (!strcasecmp(f.name.c_str(), dname.c_str()) && !strcasecmp(f.instance.c_str(), dinst.c_str()))
        known = true;
    if (!known) {
      lumo::set_error(IPP_STATUS_ERROR_NOT_FOUND,
                      "The instance \"" + dname + "/" + dinst + "\" does not exist.");
      return nullptr;
    }
  }
  std::string uri;
  if (!lumo::printer_uri(dname.c_str(), uri))
    return nullptr;
  ipp_t *req = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, lumoUser());
  ipp_t *resp = lumo::do_request(http, req, "/");
  if (!resp)
    return nullptr;
  // No error is set here: lumo::do_request() has already recorded the status and message of this
  // answer.
  if (ippGetStatusCode(resp) > 2) {
    ippDelete(resp);
    return nullptr;
  }
  lumo_dest_t *d = (lumo_dest_t *)calloc(1, sizeof(lumo_dest_t));
  fill_dest(*d, dname, dinst);
  // Set when the caller gave no name. Asking for the same destination by its name leaves the flag
  // at 0.
  d->is_default = !name;
  std::vector<ipp_attribute_t *> attrs;
  for (ipp_attribute_t *a = ippFirstAttribute(resp); a; a = ippNextAttribute(resp))
    if (ippGetGroupTag(a) == IPP_TAG_PRINTER)
      attrs.push_back(a);
  add_printer_options(attrs, d->num_options, d->options);
  ippDelete(resp);
  apply_file_options(*d, entries);
  // A success status of 1 or 2 may have left a message behind; the caller gets a plain OK.
  lumo::set_error(IPP_STATUS_OK, "");
  return d;
}

// Returns the number of destinations. Once dests is given, *dests is null whenever the result is
// 0; otherwise the caller frees the array with lumoFreeDests().
int lumoGetDests2(http_t *http, lumo_dest_t **dests)
{
  if (!dests)
    return 0;
  *dests = nullptr;
  std::vector<file_entry> entries = read_instances();
  // No requested-attributes: the job defaults come along with the names.
  ipp_t *req = ippNewRequest(LUMO_OP_GET_PRINTERS);
  ipp_t *resp = lumo::do_request(http, req, "/");
  if (!resp)
    return 0;
  if (ippGetStatusCode(resp) > 2) {
    ippDelete(resp);
    return 0;
  }
  std::vector<lumo_dest_t> list;
  lumo_dest_t cur{};
  bool have = false;
  std::vector<ipp_attribute_t *> attrs;   // of the current printer
  // Ends the printer being gathered. The options wait until now because add_printer_options()
  // needs all its attributes at once. The push copies the pointers, so the list takes over name
  // and options, and the memset must follow without freeing them. A printer without a name is
  // dropped and its options freed.
  auto flush = [&]() {
    add_printer_options(attrs, cur.num_options, cur.options);
    attrs.clear();
    if (have && cur.name)
      list.push_back(cur);
    else if (have)
      lumoFreeOptions(cur.num_options, cur.options);
    memset(&cur, 0, sizeof cur);
    have = false;
  };
  for (ipp_attribute_t *a = ippFirstAttribute(resp); a; a = ippNextAttribute(resp)) {
    // An attribute of another group marks the end of a printer. Several in a row do no harm, since
    // have is false after the first.
    if (ippGetGroupTag(a) != IPP_TAG_PRINTER) {
      flush();
      continue;
    }
    have = true;
    const char *nm = ippGetName(a);
    if (nm && !strcmp(nm, "printer-name") && ippGetValueTag(a) == IPP_TAG_NAME && !cur.name)
      cur.name = strdup(ippGetString(a, 0, nullptr));
    else if (nm && !strcmp(nm, "printer-is-default") && ippGetValueTag(a) == IPP_TAG_BOOLEAN)
      cur.is_default = ippGetBoolean(a, 0);
    else
      attrs.push_back(a);
  }
  // No attribute of another group need follow the last printer, so it is closed here, while the
  // response still holds its attributes.
  flush();
  ippDelete(resp);

  std::string def_name, def_inst;
  bool local_def = local_default(entries, def_name, def_inst);
  // Instances are appended behind the printers, and the loop must not visit them in turn. Elements
  // are reached by index because push_back() may move the array.
  size_t base = list.size();
  for (size_t i = 0; i < base; i++) {
    if (local_def)
      list[i].is_default = 0;
    for (const auto &f : entries) {
      if (f.instance.empty() || strcasecmp(f.name.c_str(), list[i].name))
        continue;
      lumo_dest_t inst{};
      fill_dest(inst, list[i].name, f.instance);
      // At this point the printer holds just the defaults from the scheduler, so the instance
      // starts from those. The loop over the whole list adds the options of the file for both.
      for (int k = 0; k < list[i].num_options; k++)
        inst.num_options = lumoAddOption(list[i].options[k].name, list[i].options[k].value,
                                         inst.num_options, &inst.options);
      list.push_back(inst);
    }
  }
  for (auto &d : list) {
    apply_file_options(d, entries);
    if (local_def && !strcasecmp(d.name, def_name.c_str()) &&
        (d.instance ? def_inst == d.instance : def_inst.empty()))
      d.is_default = 1;
  }
  if (list.empty()) {
    lumo::set_error(IPP_STATUS_OK, "");
    return 0;
  }
  *dests = (lumo_dest_t *)calloc(list.size(), sizeof(lumo_dest_t));
  // Hands the strings and option arrays over to the caller: the vector frees its plain structures
  // but nothing they point to.
  memcpy(*dests, list.data(), sizeof(lumo_dest_t) * list.size());
  lumo::set_error(IPP_STATUS_OK, "");
  return (int)list.size();
}

int lumoGetDests(lumo_dest_t **dests) { return lumoGetDests2(nullptr, dests); }

// Names compare without regard to ASCII case, as the scheduler does; a NULL
// name finds the default destination.
lumo_dest_t *lumoGetDest(const char *name, const char *instance, int num_dests, lumo_dest_t *dests)
{
  if (!dests || num_dests <= 0)
    return nullptr;
  for (int i = 0; i < num_dests; i++) {
    lumo_dest_t *d = dests + i;
    // Without a name the first destination flagged as default is taken, and instance is ignored.
    if (!name) {
      if (d->is_default)
        return d;
      continue;
    }
    if (strcasecmp(d->name, name))
      continue;
    // A null instance matches only an entry without one, so asking for "lab" does not find
    // "lab/draft". The result points into dests and lasts as long as that array.
    if (!instance ? !d->instance : (d->instance && !strcasecmp(d->instance, instance)))
      return d;
  }
  return nullptr;
}

// Frees the array as well as its contents, so dests must be the start of an allocated array and
// not an element found by lumoGetDest().
void lumoFreeDests(int num_dests, lumo_dest_t *dests)
{
  if (!dests)
    return;
  for (int i = 0; i < num_dests; i++) {
    free(dests[i].name);
    free(dests[i].instance);
    lumoFreeOptions(dests[i].num_options, dests[i].options);
  }
  free(dests);
}
