// server_settings: shows the scheduler's configuration settings as
// name=value lines, or changes the ones given on the command line.
#include <lumo/lumo.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Reads or changes the scheduler's settings, depending on whether the command line names any. main
// collects name=value arguments and the long switches into one list, refuses it if it touches
// Listen or Port, and only then connects. A non-empty list is sent to the server; with an empty
// one the server's settings are fetched into the same two statics and printed. Since usage and
// fail also free that list, it is kept at file level.
static int num_settings;
static lumo_option_t *settings;

// Does not return. The argument loop depends on this: after an unknown long option, found is null
// and would otherwise be dereferenced.
static void usage(void)
{
  static const char *const lines[] = {
      "Usage: server_settings [options] [param=value ... paramN=valueN]",
      "",
      "Options:",
      "",
      "  -E                      Encrypt the connection.",
      "  -U username             Specify username.",
      "  -h server[:port]        Specify server address.",
      "",
      "  --[no-]debug-logging    Turn debug logging on/off.",
      "  --[no-]remote-admin     Turn remote administration on/off.",
      "  --[no-]remote-any       Allow/prevent access from the Internet.",
      "  --[no-]share-printers   Turn printer sharing on/off.",
      "  --[no-]user-cancel-any  Allow/prevent users to cancel any job.",
  };
  for (const char *l : lines)
    _lumoLangPuts(stdout, l);
  lumoFreeOptions(num_settings, settings);
  exit(1);
}

struct long_option {
  const char *arg;
  const char *setting;
  const char *value;
};

// Both forms of a switch set the same name, to "1" or "0": "--no-remote-any" becomes
// _remote_any=0. A switch must match in full; abbreviations are not accepted.
static const long_option long_options[] = {
    {"--debug-logging", "_debug_logging", "1"},     {"--no-debug-logging", "_debug_logging", "0"},
    {"--remote-admin", "_remote_admin", "1"},       {"--no-remote-admin", "_remote_admin", "0"},
    {"--remote-any", "_remote_any", "1"},           {"--no-remote-any", "_remote_any", "0"},
    {"--share-printers", "_share_printers", "1"},   {"--no-share-printers", "_share_printers", "0"},
    {"--user-cancel-any", "_user_cancel_any", "1"}, {"--no-user-cancel-any", "_user_cancel_any", "0"},
};

// The scheduler reads its directives without regard to letter case, so
// "port" or "LISTEN" would set the same thing.
static bool sets_listen_or_port(void)
{
  for (int i = 0; i < num_settings; i++)
    if (!_lumo_strcasecmp(settings[i].name, "Listen") || !_lumo_strcasecmp(settings[i].name, "Port"))
      return true;
  return false;
}

// For failed requests only: it prints the library's last error, frees the list and exits with
// status 1. A failed connection is reported in main from errno instead.
static void fail(void)
{
  _lumoLangPrintf(stderr, "server_settings: %s", lumoLastErrorString());
  lumoFreeOptions(num_settings, settings);
  exit(1);
}

int main(int argc, char **argv)
{
  _lumoSetLocale(argv);
  for (int i = 1; i < argc; i++) {
    const char *arg = argv[i];
    if (arg[0] != '-') {
      if (!strchr(arg, '=')) {
        _lumoLangPrintf(stderr, "server_settings: Unknown option \"-%c\"", arg[0]);
        usage();
      }
      // The list may already hold entries, and the updated count must be stored together with the
      // pointer.
      num_settings = lumoParseOptions(arg, num_settings, &settings);
    } else if (arg[1] == '-') {
      const long_option *found = nullptr;
      for (const auto &o : long_options)
        if (!strcmp(arg, o.arg))
          found = &o;
      if (!found) {
        _lumoLangPrintf(stderr, "server_settings: Unknown option \"%s\"", arg);
        usage();
      }
      num_settings = lumoAddOption(found->setting, found->value, num_settings, &settings);
    } else {
      // Letters may be combined, and h and U each take the next whole argument. In "-hU host ann",
      // h takes "host" and U takes "ann"; arg still points at the letters while i moves on.
      for (int j = 1; arg[j]; j++) {
        switch (arg[j]) {
          case 'E':
            lumoSetEncryption(HTTP_ENCRYPTION_REQUIRED);
            break;
          case 'h':
          case 'U':
            if (i + 1 >= argc)
              usage();
            if (arg[j] == 'h')
              lumoSetServer(argv[++i]);
            else
              lumoSetUser(argv[++i]);
            break;
          default:
            _lumoLangPrintf(stderr, "server_settings: Unknown option \"-%c\"", arg[j]);
            usage();
        }
      }
    }
  }

  // Checked once after the loop, so it covers every way a setting can enter the list, and before
  // connecting, so a refused change never reaches the server.
  if (sets_listen_or_port()) {
    _lumoLangPuts(stderr, "server_settings: Cannot set Listen or Port directly.");
    lumoFreeOptions(num_settings, settings);
    return 1;
  }

  // Connects only now, when all -h and -E options have been applied.
  http_t *http = httpConnectEncrypt(lumoServer(), ippPort(), lumoEncryption());
  if (!http) {
    _lumoLangPrintf(stderr, "server_settings: Unable to connect to server: %s", strerror(errno));
    lumoFreeOptions(num_settings, settings);
    return 1;
  }
  // The count is still that of the command line here. Options such as -h add nothing to it, so "-h
  // host" alone lists the settings.
  if (num_settings > 0) {
    if (!lumoAdminSetServerSettings(http, num_settings, settings))
      fail();
  } else {
    // Fills the same count and pointer that were empty until now, so the final lumoFreeOptions
    // releases the fetched list too.
    if (!lumoAdminGetServerSettings(http, &num_settings, &settings))
      fail();
    for (int i = 0; i < num_settings; i++)
      _lumoLangPrintf(stdout, "%s=%s", settings[i].name, settings[i].value);
  }
  httpClose(http);
  lumoFreeOptions(num_settings, settings);
  return 0;
}
