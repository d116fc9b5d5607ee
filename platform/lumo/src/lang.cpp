// Messages: locale selection, translation lookup and the line writers.
// No catalogue is installed yet, so every language prints the message texts
// as they are written in the programs.
#include "lumo_private.h"

#include <cctype>
#include <cerrno>
#include <clocale>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

// Turns the locale environment into one process-wide language record and writes message lines to a
// stream. The record is filled by _lumoSetLocale, or on the first lumoLangDefault call if that did
// not run. The printf-like writers meet in vprint_line, which builds the whole line before a
// single write, while _lumoLangPrintError formats straight to stderr. The string helpers at the
// end compare and copy without regard to the locale.
static lumo_lang_t default_lang;
static bool lang_ready = false;

static void pick_language()
{
  const char *names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  const char *loc = nullptr;
  for (const char *n : names) {
    const char *v = getenv(n);
    if (v && *v) {
      loc = v;
      break;
    }
  }
  std::string lang;
  // de_AT.UTF-8 becomes de-at. C, POSIX and C.UTF-8 leave lang empty and so end as en, even when a
  // later variable names a language.
  if (loc && strcmp(loc, "C") != 0 && strcmp(loc, "POSIX") != 0 && strncmp(loc, "C.", 2) != 0) {
    // ll[_CC][.charset][@modifier] -> ll or ll-cc
    for (const char *p = loc; *p && *p != '.' && *p != '@' && lang.size() < 15; p++)
      lang += *p == '_' ? '-' : (char)tolower((unsigned char)*p);
  }
  if (lang.empty())
    lang = "en";
  snprintf(default_lang.language, sizeof default_lang.language, "%s", lang.c_str());
  default_lang.encoding = "UTF-8";
  lang_ready = true;
}

void _lumoSetLocale(char **argv)
{
  setlocale(LC_ALL, "");
  // Numbers in the protocol and in messages use the C conventions.
  setlocale(LC_NUMERIC, "C");
  pick_language();
}

lumo_lang_t *lumoLangDefault(void)
{
  if (!lang_ready)
    pick_language();
  return &default_lang;
}

const char *_lumoLangString(lumo_lang_t *lang, const char *message)
{
  return message ? message : "";
}

static int vprint_line(FILE *fp, const char *prefix, const char *format, va_list ap)
{
  if (!fp || !format)
    return -1;
  char stackbuf[2048];
  va_list ap2;
  // The first vsnprintf uses up ap, so the second pass needs its own copy. A text of exactly 2048
  // bytes already takes that pass, because the terminator must fit too.
  va_copy(ap2, ap);
  int n = vsnprintf(stackbuf, sizeof stackbuf, _lumoLangString(lumoLangDefault(), format), ap);
  std::string line;
  if (n < 0) {
    va_end(ap2);
    return -1;
  }
  if ((size_t)n < sizeof stackbuf) {
    line.assign(stackbuf, (size_t)n);
  } else {
    line.resize((size_t)n);
    vsnprintf(&line[0], (size_t)n + 1, _lumoLangString(lumoLangDefault(), format), ap2);
  }
  va_end(ap2);
  std::string out;
  if (prefix) {
    out = prefix;
    out += ": ";
  }
  out += line;
  out += '\n';
  size_t w = fwrite(out.data(), 1, out.size(), fp);
  fflush(fp);
  return w == out.size() ? (int)out.size() : -1;
}

int _lumoLangPrintf(FILE *fp, const char *format, ...)
{
  va_list ap;
  va_start(ap, format);
  int r = vprint_line(fp, nullptr, format, ap);
  va_end(ap);
  return r;
}

int _lumoLangPuts(FILE *fp, const char *message)
{
  return _lumoLangPrintf(fp, "%s", _lumoLangString(lumoLangDefault(), message));
}

int _lumoLangPrintFilter(FILE *fp, const char *prefix, const char *format, ...)
{
  va_list ap;
  va_start(ap, format);
  int r = vprint_line(fp, prefix ? prefix : "", format, ap);
  va_end(ap);
  return r;
}

void _lumoLangPrintError(const char *prefix, const char *message)
{
  // Taken before any other call can change it, and put back at the end so that the caller still
  // sees the same errno.
  int err = errno;
  const char *text = _lumoLangString(lumoLangDefault(), message ? message : "");
  if (prefix)
    fprintf(stderr, "%s: %s: %s\n", prefix, text, strerror(err));
  else
    fprintf(stderr, "%s: %s\n", text, strerror(err));
  fflush(stderr);
  errno = err;
}

static int ascii_lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

int _lumo_strcasecmp(const char *a, const char *b)
{
  return _lumo_strncasecmp(a, b, (size_t)-1);
}

int _lumo_strncasecmp(const char *a, const char *b, size_t n)
{
  // A null string sorts before any other, and two nulls are equal.
  if (!a || !b)
    return a ? 1 : b ? -1 : 0;
  for (; n; n--, a++, b++) {
    int ca = ascii_lower((unsigned char)*a), cb = ascii_lower((unsigned char)*b);
    if (ca != cb)
      return ca < cb ? -1 : 1;
    if (!ca)
      return 0;
  }
  return 0;
}

void _lumo_strcpy(char *dst, const char *src)
{
  // memmove allows dst and src to overlap; dst must have room for the text and its terminator.
  if (dst && src)
    memmove(dst, src, strlen(src) + 1);
}
