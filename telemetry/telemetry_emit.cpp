// telemetry_emit: creates one custom telemetry record from the command line
// and hands it to the telemetry service, or prints it.

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <getopt.h>

#include "telemetry.h"

// Equal to three parts of class_part_max characters plus the two slashes: 3 * 40 + 2 = 122.
static const int class_max = 122;
static const int class_part_max = 40;
static const int event_id_len = 32;
static const char event_id_chars[] = "0123456789abcdef";
// Includes the terminating zero, so at most 8191 bytes of payload are taken.
static const size_t payload_size = 8192;

static int severity = 1;
static int record_version = 1;
// This string and the three below are heap copies made by replace_string and freed by
// release_settings. A null pointer means that the option was not given.
static char *classification;
static char *event_id;
static char *payload_text;
static char *payload_file;
static bool echo;
static bool no_post;

static void print_usage(void)
{
	printf("Usage:\n");
	printf("  telemetry_emit [OPTIONS] - create and send a custom telemetry record\n");
	printf("\n");
	printf("Help Options:\n");
	printf("  -h, --help            Show help options\n");
	printf("\n");
	printf("Application Options:\n");
	printf("  -V, --version         Print the program version\n");
	printf("  -s, --severity        Severity level (1-4) - (default 1)\n");
	printf("  -c, --class           Classification level_1/level_2/level_3 (required)\n");
	printf("  -p, --payload         Record body (max size = 8k) (required)\n");
	printf("  -P, --payload-file    File to read payload from\n");
	printf("  -R, --record-version  Version number for format of payload (default 1)\n");
	printf("  -e, --event-id        Event id to use in the record\n");
	printf("  -o, --echo            Echo record to stdout\n");
	printf("  -n, --no-post         Do not post record just print\n");
	printf("  -f, --config_file     Specify a configuration file other than default\n");
	printf("\n");
}

// Reads a decimal number option; prints the error and returns false when the
// text is not one.
static bool parse_number(const char *text, const char *what, unsigned long *out)
{
	char *end = nullptr;
	// strtoul sets errno on failure but does not clear it on success, so an old value would look
	// like a conversion error.
	errno = 0;
	unsigned long value = strtoul(text, &end, 10);
	if (errno) {
		fprintf(stderr, "ERROR: Failed to convert %s number: %s\n", what, strerror(errno));
		return false;
	}
	// end points at the first character that was not converted: "12x" stops at "x" and is refused,
	// while "12" stops at the terminating zero.
	if (*end) {
		fprintf(stderr, "Invalid %s number. Must be an integer\n", what);
		return false;
	}
	*out = value;
	return true;
}

// The old value is freed first, so an option given twice keeps the last text without a leak. On
// first use the slot is null, which free accepts.
static void replace_string(char **slot, const char *value)
{
	free(*slot);
	*slot = strdup(value);
}

static bool check_classification(void)
{
	if (!classification) {
		fprintf(stderr, "Error: Classification required. See --help.\n");
		return false;
	}
	size_t len = strlen(classification);
	if (len < 1 || len > (size_t)class_max) {
		fprintf(stderr, "Error: Valid size for classification is 1-%d chars\n", class_max);
		return false;
	}
	for (size_t i = 0; i < len; i++) {
		if ((unsigned char)classification[i] & 0x80) {
			fprintf(stderr, "Error: Non-ascii characters detected in classification - aborting\n");
			return false;
		}
	}
	// part counts the characters since the last slash and starts again at each one, so the 41st
	// character of a part ends the check. "a/b/c" leaves slashes at 2 and passes.
	int slashes = 0;
	int part = 0;
	for (size_t i = 0; i < len; i++) {
		if (classification[i] == '/') {
			slashes++;
			part = 0;
		} else if (++part > class_part_max) {
			fprintf(stderr, "Error: Classification strings between slashes should have at most %d chars\n",
				class_part_max);
			return false;
		}
	}
	if (slashes != 2) {
		fprintf(stderr, "Error: Classification needs to be in most/to/least specific format, 2 '/' required.\n");
		return false;
	}
	return true;
}

static bool check_event_id(void)
{
	size_t len = strlen(event_id);
	if (len != (size_t)event_id_len) {
		fprintf(stderr, "Error: event_id length %zu it should have %d characters\n", len, event_id_len);
		return false;
	}
	// strspn returns the length of the leading run of valid characters, which is also the index of
	// the first bad one. A "G" at index 5 gives 5, and the message reports that position.
	// Upper-case hex digits are refused too.
	size_t good = strspn(event_id, event_id_chars);
	if (good != len) {
		fprintf(stderr, "Error: event_id contains invalid character '%c' at position %zu, valid characters are %s\n",
			event_id[good], good, event_id_chars);
		return false;
	}
	return true;
}

static bool check_settings(void)
{
	if (!check_classification())
		return false;
	if (severity < 1 || severity > 4) {
		fprintf(stderr, "Error: Valid range for severity is 1-4\n");
		return false;
	}
	// The event id is optional, so its format is checked only when one was given.
	return !event_id || check_event_id();
}

// Fills the zero-filled buffer from the payload file, the payload text or
// standard input, in that order of precedence.
static bool read_payload(char *buf)
{
	// The last byte of the buffer is never written. As the caller zero-filled it, the payload ends
	// in a zero whichever source is used.
	size_t max = payload_size - 1;
	if (payload_file) {
		FILE *f = fopen(payload_file, "r");
		if (!f) {
			fprintf(stderr, "Error: file %s could not be opened for reading\n", payload_file);
			return false;
		}
		size_t n = fread(buf, 1, max, f);
		// An empty file is accepted as an empty payload; the call fails only when an error
		// occurred before a single byte was read. A longer file is cut at 8191 bytes.
		bool failed = n == 0 && ferror(f);
		fclose(f);
		return !failed;
	}
	if (payload_text) {
		// strncpy adds no terminating zero when the text has max characters or more; the untouched
		// last byte supplies it.
		strncpy(buf, payload_text, max);
		return true;
	}
	size_t n = fread(buf, 1, max, stdin);
	if (n == max) {
		// The input filled the buffer, so the rest is read and dropped. This lets a program
		// writing into the pipe finish instead of being stopped by a closed pipe.
		char rest[4096];
		while (fread(rest, 1, sizeof(rest), stdin) > 0) {
		}
	}
	return true;
}

// Makes a record with the settings and the payload; the result is that of
// the last step taken.
static int build_record(struct tm_record **record, char *payload)
{
	// A negative result means that no record was made, so the steps below, which use it, are
	// skipped. Both callers free the record themselves.
	int ret = tm_create_record(record, (uint32_t)severity, classification, (uint32_t)record_version);
	if (ret < 0)
		return ret;
	if (event_id)
		tm_set_event_id(*record, event_id);
	return tm_set_payload(*record, payload);
}

// Builds a record of its own, apart from the one post_record sends. If building fails nothing is
// printed, and the exit status is not affected.
static void echo_record(char *payload)
{
	struct tm_record *record = nullptr;
	if (build_record(&record, payload) == 0) {
		// fputs adds no line end, so the headers appear exactly as the record holds them; only the
		// payload gets one added.
		for (int i = 0; i < TM_HEADER_COUNT; i++)
			fputs(record->headers[i], stdout);
		printf("%s\n", record->payload);
	}
	tm_free_record(record);
}

// The record is sent only when building it gave no negative result. The caller treats every result
// other than 0 as a failure.
static int post_record(char *payload)
{
	struct tm_record *record = nullptr;
	int ret = build_record(&record, payload);
	if (ret >= 0)
		ret = tm_send_record(record);
	tm_free_record(record);
	return ret;
}

// Options that were not given are still null here, which free accepts.
static void release_settings(char *payload)
{
	free(classification);
	free(event_id);
	free(payload_text);
	free(payload_file);
	free(payload);
}

int main(int argc, char **argv)
{
	static const struct option options[] = {
		{"help", no_argument, nullptr, 'h'},
		{"version", no_argument, nullptr, 'V'},
		{"severity", required_argument, nullptr, 's'},
		{"class", required_argument, nullptr, 'c'},
		{"payload", required_argument, nullptr, 'p'},
		{"payload-file", required_argument, nullptr, 'P'},
		{"record-version", required_argument, nullptr, 'R'},
		{"event-id", required_argument, nullptr, 'e'},
		{"echo", no_argument, nullptr, 'o'},
		{"no-post", no_argument, nullptr, 'n'},
		{"config-file", required_argument, nullptr, 'f'},
		{nullptr, 0, nullptr, 0},
	};
	int opt;
	unsigned long number;
	while ((opt = getopt_long(argc, argv, "hc:Vs:c:p:P:R:e:onf:", options, nullptr)) != -1) {
		switch (opt) {
		case 'h':
			print_usage();
			return 0;
		case 'V':
			printf("2.2.0\n");
			return 0;
		case 's':
			if (!parse_number(optarg, "severity", &number))
				return 1;
			// A number too large for an int is out of range; it must not
			// wrap around into the valid severities.
			severity = number > INT_MAX ? INT_MAX : (int)number;
			break;
		case 'R':
			if (!parse_number(optarg, "record-version", &number))
				return 1;
			record_version = (int)number;
			break;
		case 'c':
			replace_string(&classification, optarg);
			break;
		case 'p':
			replace_string(&payload_text, optarg);
			break;
		case 'P':
			replace_string(&payload_file, optarg);
			break;
		case 'e':
			replace_string(&event_id, optarg);
			break;
		case 'o':
			echo = true;
			break;
		case 'n':
			no_post = true;
			break;
		case 'f':
			if (tm_set_config_file(optarg) != 0) {
				fprintf(stderr, "Configuration file path not valid\n");
				return 1;
			}
			break;
		default:
			break;
		}
	}

	// Settings are checked before the payload is read, so a bad option is reported at once instead
	// of after waiting for standard input.
	if (!check_settings())
		return 1;
	// The zero fill is required: read_payload does not write a terminating zero itself.
	char *payload = (char *)calloc(1, payload_size);
	if (!payload)
		return 1;
	if (!read_payload(payload)) {
		release_settings(payload);
		return 1;
	}
	// Echoing and posting are independent: with -o and -n together the record is printed and not
	// sent. The payload buffer serves both and is freed after them.
	if (echo)
		echo_record(payload);
	int status = 0;
	if (!no_post)
		status = post_record(payload) == 0 ? 0 : 1;
	release_settings(payload);
	return status;
}
