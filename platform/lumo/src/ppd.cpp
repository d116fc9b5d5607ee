// PPD reader: main keyword lines become attributes; OpenUI groups become
// options with their choices; the job-control strings, the language level
// and the filter list are kept apart for the filters.

#include "lumo/ppd.h"
#include "lumo/file.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

namespace {

// A growing text buffer for lines and multi-line values.
struct text_buf {
  // Null until the first append and terminated from then on. The destructor frees it, so a
  // text_buf must not be copied.
  char *data = nullptr;
  size_t len = 0, cap = 0;

  bool append(const char *s, size_t n)
  {
    // The terminator is counted too: a first append of 300 bytes goes from 256 to a capacity of
    // 512. If realloc fails, the old text stays as it was.
    if (len + n + 1 > cap) {
      size_t ncap = cap ? cap * 2 : 256;
      while (ncap < len + n + 1)
        ncap *= 2;
      char *nd = (char *)realloc(data, ncap);
      if (!nd)
        return false;
      data = nd;
      cap = ncap;
    }
    memcpy(data + len, s, n);
    len += n;
    data[len] = '\0';
    return true;
  }
  void clear()
  {
    // The memory is kept for the next line.
    len = 0;
    if (data)
      data[0] = '\0';
  }
  ~text_buf() { free(data); }
};

// State of one read, passed from step to step. failed carries an allocation failure from helpers
// that return nothing back to parse_main.
struct parser {
  lumo_file_t *fp;
  ppd_file_t *ppd;
  // Points into ppd->options, which moves when it grows. Only add_option grows it, and take_attr
  // sets current anew from that call's result.
  ppd_option_t *current = nullptr;  // inside OpenUI ... CloseUI
  bool failed = false;
};

}  // namespace

// Reads one whole line (any length) without its line end; false at the end.
static bool read_line(lumo_file_t *fp, text_buf &line)
{
  line.clear();
  char chunk[1024];
  bool any = false;
  // A chunk without a line feed means that the line goes on. The last line of the file may lack
  // one and still counts.
  while (lumoFileGets(fp, chunk, sizeof chunk)) {
    any = true;
    size_t n = strlen(chunk);
    bool end = n && chunk[n - 1] == '\n';
    if (!line.append(chunk, n))
      return false;
    if (end)
      break;
  }
  if (!any)
    return false;
  // Only the line feed goes: a carriage return may belong to query code.
  if (line.len && line.data[line.len - 1] == '\n')
    line.data[--line.len] = '\0';
  return true;
}

// Cuts at size - 1 bytes, so overlong names are shortened rather than refused; size must be at
// least 1.
static void copy_name(char *dst, size_t size, const char *src, size_t n)
{
  if (n >= size)
    n = size - 1;
  memcpy(dst, src, n);
  dst[n] = '\0';
}

static int hex_digit(char c)
{
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Replaces <hex> parts of a quoted value by their bytes, in place. A '<'
// that does not start a well-formed hex part stays as it is.
static void decode_hex(char *s)
{
  char *out = s;
  for (char *p = s; *p;) {
    if (*p == '<') {
      char *q = p + 1;
      char *mark = out;
      bool ok = true;
      int nibble = -1;
      // White space between digits is skipped and two digits make one byte: in <1B 0A> the digits
      // 1 and B give 1 << 4 | 11 = 27, then 10 follows. Writing takes less room than reading, so
      // out does not overtake q.
      for (; *q && *q != '>'; q++) {
        if (*q == ' ' || *q == '\t' || *q == '\r' || *q == '\n')
          continue;
        int d = hex_digit(*q);
        if (d < 0) {
          ok = false;
          break;
        }
        if (nibble < 0) {
          nibble = d;
        } else {
          *out++ = (char)(nibble << 4 | d);
          nibble = -1;
        }
      }
      if (ok && *q == '>' && nibble < 0) {
        p = q + 1;
        continue;
      }
      out = mark;
    }
    *out++ = *p++;
  }
  *out = '\0';
}

// Makes room for one more element; the caller fills the new slot, whose content is undefined, and
// raises the count. Pointers into the array may go stale, and T must bear being moved as plain
// bytes.
template <typename T>
static bool grow(T *&array, int count)
{
  T *n = (T *)realloc(array, sizeof(T) * (size_t)(count + 1));
  if (!n)
    return false;
  array = n;
  return true;
}

static ppd_option_t *find_option(ppd_file_t *ppd, const char *keyword)
{
  for (int i = 0; i < ppd->num_options; i++)
    if (!strcasecmp(ppd->options[i].keyword, keyword))
      return &ppd->options[i];
  return nullptr;
}

// The spec *PageSize is stored as PageSize. A keyword opened a second time gives the existing
// option, to which further choices are added, and the new text and value are ignored.
static ppd_option_t *add_option(parser &ps, const char *spec, const char *text, const char *value)
{
  ppd_file_t *ppd = ps.ppd;
  const char *keyword = spec[0] == '*' ? spec + 1 : spec;
  ppd_option_t *opt = find_option(ppd, keyword);
  if (opt)
    return opt;
  // Choices point back at their option: fix them up after the array moves.
  ppd_option_t *old = ppd->options;
  if (!grow(ppd->options, ppd->num_options)) {
    ps.failed = true;
    return nullptr;
  }
  // Only the options array moved; the choices arrays stay where they are, with option pointers to
  // the old place. The new entry is not counted yet, so the loops pass over its undefined content.
  if (ppd->options != old)
    for (int i = 0; i < ppd->num_options; i++)
      for (int j = 0; j < ppd->options[i].num_choices; j++)
        ppd->options[i].choices[j].option = &ppd->options[i];
  opt = &ppd->options[ppd->num_options++];
  memset(opt, 0, sizeof *opt);
  copy_name(opt->keyword, sizeof opt->keyword, keyword, strlen(keyword));
  copy_name(opt->text, sizeof opt->text, text, strlen(text));
  opt->ui = PPD_UI_PICKONE;
  if (value && !strncasecmp(value, "Boolean", 7))
    opt->ui = PPD_UI_BOOLEAN;
  else if (value && !strncasecmp(value, "PickMany", 8))
    opt->ui = PPD_UI_PICKMANY;
  return opt;
}

static void add_choice(parser &ps, ppd_option_t *opt, const ppd_attr_t *attr)
{
  if (!grow(opt->choices, opt->num_choices)) {
    ps.failed = true;
    return;
  }
  ppd_choice_t *c = &opt->choices[opt->num_choices++];
  memset(c, 0, sizeof *c);
  // Copies whole arrays, terminator included, so the attribute's spec and text must be at least as
  // large as these fields.
  memcpy(c->choice, attr->spec, sizeof c->choice);
  memcpy(c->text, attr->text, sizeof c->text);
  // A copy of its own, since ppdClose frees code and the attribute's value separately.
  c->code = attr->value ? strdup(attr->value) : nullptr;
  c->option = opt;
}

// Gives the address of the field, so that take_attr can both test and fill it; null means that
// name is no job-control string.
static char **jcl_slot(ppd_file_t *ppd, const char *name)
{
  if (!strcmp(name, "JCLBegin"))
    return &ppd->jcl_begin;
  if (!strcmp(name, "JCLToPSInterpreter"))
    return &ppd->jcl_ps;
  if (!strcmp(name, "JCLEnd"))
    return &ppd->jcl_end;
  return nullptr;
}

// Acts on one parsed main keyword line.
static void take_attr(parser &ps, ppd_attr_t *attr, bool quoted)
{
  ppd_file_t *ppd = ps.ppd;
  const char *name = attr->name;
  if (!strcmp(name, "OpenUI") || !strcmp(name, "JCLOpenUI")) {
    ps.current = add_option(ps, attr->spec, attr->text, attr->value);
    return;
  }
  if (!strcmp(name, "CloseUI") || !strcmp(name, "JCLCloseUI")) {
    ps.current = nullptr;
    return;
  }
  if (char **slot = jcl_slot(ppd, name)) {
    // Decoded in the attribute itself, so ppdFindAttr gives the bytes too. The slot gets a copy,
    // and only from the first line that has a value.
    if (attr->value && quoted)
      decode_hex(attr->value);
    if (!*slot && attr->value)
      *slot = strdup(attr->value);
  } else if (!strcmp(name, "LanguageLevel") && attr->value) {
    ppd->language_level = atoi(attr->value);
  } else if ((!strcmp(name, "lumoFilter") || !strcmp(name, "lumoFilter2")) && attr->value) {
    if (grow(ppd->filters, ppd->num_filters))
      ppd->filters[ppd->num_filters++] = strdup(attr->value);
    else
      ps.failed = true;
  } else if (attr->spec[0]) {
    // In a line such as *PageSize A4/A4 Paper the name is the option and the spec its choice. The
    // open option is tried first, then the others, so a line after CloseUI can still add a choice.
    ppd_option_t *opt = ps.current && !strcasecmp(ps.current->keyword, name)
                            ? ps.current
                            : find_option(ppd, name);
    if (opt) {
      add_choice(ps, opt, attr);
      return;
    }
  }
}

// Splits "*name spec/text: value" (value read on as long as a quoted value
// stays open).
static bool parse_main(parser &ps, const char *line, text_buf &more)
{
  // Zeroed memory leaves name, spec and text empty and value null for parts that the line does not
  // have.
  ppd_attr_t *attr = (ppd_attr_t *)calloc(1, sizeof *attr);
  if (!attr)
    return false;
  // *OpenUI *PageSize/Page Size: PickOne gives the name OpenUI, the spec *PageSize, the text Page
  // Size and the value PickOne.
  const char *p = line + 1;
  const char *start = p;
  while (*p && *p != ':' && *p != ' ' && *p != '\t' && *p != '\r')
    p++;
  copy_name(attr->name, sizeof attr->name, start, (size_t)(p - start));
  while (*p == ' ' || *p == '\t')
    p++;
  if (*p && *p != ':') {
    start = p;
    while (*p && *p != '/' && *p != ':')
      p++;
    const char *end = p;
    while (end > start && (end[-1] == ' ' || end[-1] == '\t'))
      end--;
    copy_name(attr->spec, sizeof attr->spec, start, (size_t)(end - start));
    if (*p == '/') {
      start = ++p;
      while (*p && *p != ':')
        p++;
      copy_name(attr->text, sizeof attr->text, start, (size_t)(p - start));
    }
  }
  bool quoted = false;
  if (*p == ':') {
    p++;
    while (*p == ' ' || *p == '\t')
      p++;
    text_buf value;
    if (*p == '"') {
      quoted = true;
      p++;
      // Anything after the closing quote is ignored.
      const char *close = strchr(p, '"');
      if (close) {
        value.append(p, (size_t)(close - p));
      } else {
        // The value goes on over the following lines, line ends included.
        value.append(p, strlen(p));
        value.append("\n", 1);
        // Reads on in the same file as ppdOpenFile, whose loop then continues after the line with
        // the closing quote. If no quote comes, the rest of the file becomes the value.
        while (read_line(ps.fp, more)) {
          close = strchr(more.data, '"');
          if (close) {
            value.append(more.data, (size_t)(close - more.data));
            break;
          }
          value.append(more.data, more.len);
          value.append("\n", 1);
        }
      }
    } else {
      size_t n = strlen(p);
      while (n && (p[n - 1] == ' ' || p[n - 1] == '\t' || p[n - 1] == '\r'))
        n--;
      value.append(p, n);
    }
    attr->value = strdup(value.data ? value.data : "");
  }
  ppd_file_t *ppd = ps.ppd;
  // Stored before take_attr acts on it, so that from then on ppdClose frees it, even when
  // take_attr reports a failure.
  if (!grow(ppd->attrs, ppd->num_attrs)) {
    free(attr->value);
    free(attr);
    return false;
  }
  ppd->attrs[ppd->num_attrs++] = attr;
  take_attr(ps, attr, quoted);
  return !ps.failed;
}

// Fills each option's default choice from its Default keyword.
static void resolve_defaults(ppd_file_t *ppd)
{
  // Must run after the whole file is read, as a Default line may stand before its OpenUI. For
  // DefaultPageSize, skipping 7 characters leaves PageSize. Of several lines for one option the
  // last wins.
  for (int i = 0; i < ppd->num_attrs; i++) {
    const ppd_attr_t *a = ppd->attrs[i];
    if (strncmp(a->name, "Default", 7) || !a->value)
      continue;
    if (ppd_option_t *opt = find_option(ppd, a->name + 7))
      copy_name(opt->defchoice, sizeof opt->defchoice, a->value, strlen(a->value));
  }
}

ppd_file_t *ppdOpenFile(const char *path)
{
  lumo_file_t *fp = lumoFileOpen(path, "r");
  if (!fp)
    return nullptr;
  ppd_file_t *ppd = (ppd_file_t *)calloc(1, sizeof *ppd);
  if (!ppd) {
    lumoFileClose(fp);
    errno = ENOMEM;
    return nullptr;
  }
  ppd->language_level = 1;
  parser ps{fp, ppd};
  text_buf line, more;
  // A file that does not begin with this keyword is refused. The line itself is not stored as an
  // attribute.
  bool ok = read_line(fp, line) && !strncmp(line.data, "*PPD-Adobe:", 11);
  while (ok && read_line(fp, line)) {
    const char *l = line.data;
    // Passes over comments, *End lines, a lone star and lines that do not start with one.
    if (l[0] != '*' || l[1] == '%' || !strncmp(l, "*End", 4) || !l[1])
      continue;
    ok = parse_main(ps, l, more);
  }
  lumoFileClose(fp);
  if (!ok) {
    // errno is set after the cleanup, which might change it.
    ppdClose(ppd);
    errno = EINVAL;
    return nullptr;
  }
  resolve_defaults(ppd);
  return ppd;
}

void ppdClose(ppd_file_t *ppd)
{
  if (!ppd)
    return;
  // Attributes are separate blocks behind an array of pointers, while options and choices lie in
  // their arrays by value, so of those only the inner strings and arrays are freed one by one.
  for (int i = 0; i < ppd->num_attrs; i++) {
    free(ppd->attrs[i]->value);
    free(ppd->attrs[i]);
  }
  free(ppd->attrs);
  for (int i = 0; i < ppd->num_options; i++) {
    for (int j = 0; j < ppd->options[i].num_choices; j++)
      free(ppd->options[i].choices[j].code);
    free(ppd->options[i].choices);
  }
  free(ppd->options);
  for (int i = 0; i < ppd->num_filters; i++)
    free(ppd->filters[i]);
  free(ppd->filters);
  free(ppd->jcl_begin);
  free(ppd->jcl_ps);
  free(ppd->jcl_end);
  free(ppd);
}

// The position is kept in ppd, so only one walk over its options can run at a time.
ppd_option_t *ppdFirstOption(ppd_file_t *ppd)
{
  if (!ppd)
    return nullptr;
  ppd->cur_option = 0;
  return ppdNextOption(ppd);
}

ppd_option_t *ppdNextOption(ppd_file_t *ppd)
{
  if (!ppd || ppd->cur_option >= ppd->num_options)
    return nullptr;
  return &ppd->options[ppd->cur_option++];
}

ppd_option_t *ppdFindOption(ppd_file_t *ppd, const char *keyword)
{
  if (!ppd || !keyword)
    return nullptr;
  return find_option(ppd, keyword);
}

// Gives the first match in file order. A null spec accepts any line of that name, an empty one
// only a line without a spec.
ppd_attr_t *ppdFindAttr(ppd_file_t *ppd, const char *name, const char *spec)
{
  if (!ppd || !name)
    return nullptr;
  for (int i = 0; i < ppd->num_attrs; i++) {
    ppd_attr_t *a = ppd->attrs[i];
    if (!strcasecmp(a->name, name) && (!spec || !strcasecmp(a->spec, spec)))
      return a;
  }
  return nullptr;
}

ppd_choice_t *ppdFindChoice(ppd_option_t *option, const char *choice)
{
  if (!option || !choice)
    return nullptr;
  for (int i = 0; i < option->num_choices; i++)
    if (!strcasecmp(option->choices[i].choice, choice))
      return &option->choices[i];
  return nullptr;
}
