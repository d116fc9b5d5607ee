// telemetry_heartbeat: sends one small record that proves the telemetry path
// works, optionally carrying the locale, the uptime and the installed bundles.

#include <cerrno>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <getopt.h>
#include <sys/sysinfo.h>

#include "telemetry.h"

#define BUNDLES_DIR "/usr/share/kaldor/bundles"

static const size_t payload_size = 8192;

// Points into argv and is therefore not freed.
static char *config_file;
static bool heartbeat;
static bool with_locale;
static bool with_uptime;
static bool with_bundles;

// used is the length of the text without its terminating zero. It stays at or below payload_size -
// 1, so there is room for that zero at all times.
struct payload {
	char *buf;
	size_t used;
};

static void print_usage(const char *name)
{
	printf("%s: Usage\n", name);
	printf("  -f,  --config_file    Configuration file. This overides the other parameters\n");
	printf("  -H,  --heartbeat      Create a \"heartbeat\" record instead\n");
	printf("  -h,  --help           Display this help message\n");
	printf("  -l,  --locale         Include locale in the record\n");
	printf("  -u,  --uptime         Include uptime in the record\n");
	printf("  -b,  --bundles        Include installed bundles in the record\n");
	printf("  -V,  --version        Print the program version\n");
}

// Appends formatted text into the space left. Returns false when it did not
// fit; the text is then cut off and the buffer counts as full.
static bool append(struct payload *p, const char *fmt, ...)
{
	size_t left = payload_size - p->used;
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(p->buf + p->used, left, fmt, ap);
	va_end(ap);
	// vsnprintf returns the full length it wanted, without the zero, so n equal to left is already
	// one too many. With used at 8190, left is 2: "ab" is cut to "a" and used becomes 8191.
	if (n < 0 || (size_t)n >= left) {
		p->used = payload_size - 1;
		return false;
	}
	p->used += (size_t)n;
	return true;
}

// Filter for scandir; it also drops "." and "..", so the count covers only visible names.
static int visible_entry(const struct dirent *de)
{
	return de->d_name[0] != '.';
}

static bool append_bundles(struct payload *p)
{
	struct dirent **names = nullptr;
	// alphasort compares with strcoll, so the order follows the locale that main sets.
	int count = scandir(BUNDLES_DIR, &names, visible_entry, alphasort);
	if (count < 0) {
		fprintf(stderr, "ERROR: scandir failed: %s\n", strerror(errno));
		return false;
	}
	// The count is that of all visible entries, even when the list after it is cut short.
	bool fits = append(p, "\nBundles (%d):\n", count);
	for (int i = 0; i < count && fits; i++)
		fits = append(p, "%s\n", names[i]->d_name);
	// The mark takes 5 bytes with its zero and overwrites the end of the cut text, bytes 8187 to
	// 8191. A cut list still counts as success.
	if (!fits)
		memcpy(p->buf + payload_size - 5, "\n...", 5);
	// scandir allocates each name and the array separately. This loop runs over all of them, even
	// when the one above stopped early.
	for (int i = 0; i < count; i++)
		free(names[i]);
	free(names);
	return true;
}

static bool build_payload(struct payload *p)
{
	append(p, "hello\n");
	if (with_locale) {
		// A null second argument only asks for the current setting.
		const char *locale = setlocale(LC_ALL, nullptr);
		append(p, "LC_ALL: %s\n", locale ? locale : "");
	}
	if (with_uptime) {
		struct sysinfo info;
		long uptime = sysinfo(&info) == 0 ? info.uptime : 0;
		append(p, "uptime: %ld\n", uptime);
	}
	return !with_bundles || append_bundles(p);
}

// Creates, fills and sends the record; false after the first failure.
static bool send_heartbeat(char *payload)
{
	// Arrays rather than pointers to literals, because a literal does not convert to the plain
	// char * that is passed on.
	char hello[] = "org.kaldorlinux/hello/world";
	char ping[] = "org.kaldorlinux/heartbeat/ping";
	struct tm_record *record = nullptr;
	int ret = tm_create_record(&record, 1, heartbeat ? ping : hello, 1);
	if (ret < 0) {
		fprintf(stderr, "Failed to create record: %s\n", strerror(-ret));
		free(payload);
		return false;
	}
	ret = tm_set_payload(record, payload);
	// This function owns the payload and frees it on each path, so main must not touch it after
	// the call. Freeing before the result is checked covers both outcomes.
	free(payload);
	if (ret < 0) {
		fprintf(stderr, "Failed to set record payload: %s\n", strerror(-ret));
		tm_free_record(record);
		return false;
	}
	ret = tm_send_record(record);
	tm_free_record(record);
	if (ret < 0) {
		fprintf(stderr, "Failed to send record to daemon: %s\n", strerror(-ret));
		return false;
	}
	printf("Successfully sent record to daemon.\n");
	return true;
}

int main(int argc, char **argv)
{
	static const struct option options[] = {
		{"config_file", required_argument, nullptr, 'f'},
		{"heartbeat", no_argument, nullptr, 'H'},
		{"help", no_argument, nullptr, 'h'},
		{"version", no_argument, nullptr, 'V'},
		{"locale", no_argument, nullptr, 'l'},
		{"uptime", no_argument, nullptr, 'u'},
		{"bundles", no_argument, nullptr, 'b'},
		{nullptr, 0, nullptr, 0},
	};
	int opt;
	while ((opt = getopt_long(argc, argv, "f:hHVlub", options, nullptr)) != -1) {
		switch (opt) {
		case 'f':
			config_file = optarg;
			if (tm_set_config_file(config_file) != 0) {
				fprintf(stderr, "Configuration file path not valid\n");
				return 1;
			}
			break;
		case 'H':
			heartbeat = true;
			break;
		case 'h':
			print_usage(argv[0]);
			return 0;
		case 'V':
			printf("2.2.0\n");
			return 0;
		case 'l':
			with_locale = true;
			break;
		case 'u':
			with_uptime = true;
			break;
		case 'b':
			with_bundles = true;
			break;
		default:
			return 1;
		}
	}

	// A program starts in the "C" locale; without this call the locale line would show that
	// instead of the user's setting. It must come before build_payload.
	setlocale(LC_ALL, "");
	struct payload p = {(char *)calloc(1, payload_size), 0};
	if (!p.buf)
		return 1;
	// Until send_heartbeat takes the buffer over, main has to free it.
	if (!build_payload(&p)) {
		free(p.buf);
		return 1;
	}
	return send_heartbeat(p.buf) ? 0 : 1;
}
