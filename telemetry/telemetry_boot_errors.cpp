// telemetry_boot_errors: sends the firmware's ACPI boot error region (BERT
// data) as Base64 text in one telemetry record.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <getopt.h>

#include "telemetry.h"

#define BERT_PATH "/sys/firmware/acpi/tables/data/BERT"

static const size_t payload_size = 8192;
static const size_t text_max = 8191;
static const int line_chars = 76;
static const char alphabet[] =
	"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

static void print_usage(const char *name)
{
	printf("%s: Usage\n", name);
	printf("  -f,  --config_file    Specify a configuration file other than default\n");
	printf("  -h,  --help           Display this help message\n");
	printf("  -V,  --version        Print the program version\n");
}

// Encodes the whole file into buf (payload_size bytes, zero-filled) as
// Base64 with a line feed after every 76 characters of data. Room is checked
// before a group is written. Returns false when the text does not fit or the
// file cannot be read.
static bool encode_base64(FILE *f, char *buf)
{
	size_t len = 0;
	size_t kept = 0;
	size_t padding = 0;
	unsigned char group[3];
	for (;;) {
		memset(group, 0, sizeof(group));
		size_t n = fread(group, 1, sizeof(group), f);
		if (n == 0)
			break;
		unsigned long value = (unsigned long)group[0] << 16 | (unsigned long)group[1] << 8 | group[2];
		size_t chars = n + 1;
		bool line_feed = (kept + chars) % line_chars == 0;
		padding = 3 - n;
		if (len + chars + (line_feed ? 1 : 0) + padding + 1 > text_max)
			return false;
		for (size_t i = 0; i < chars; i++)
			buf[len++] = alphabet[(value >> (18 - 6 * i)) & 0x3f];
		kept += chars;
		if (line_feed)
			buf[len++] = '\n';
		if (n < sizeof(group))
			break;
	}
	if (ferror(f))
		return false;
	for (size_t i = 0; i < padding; i++)
		buf[len++] = '=';
	buf[len] = '\0';
	return true;
}

// Exit status for a failed library call: its negative result modulo 256,
// never 0.
static int library_failure(const char *what, int ret)
{
	printf("%s: %s\n", what, strerror(-ret));
	int status = ret & 0xff;
	return status ? status : 1;
}

static int send_payload(char *payload)
{
	char classification[] = "org.kaldorlinux/bert/debug";
	struct tm_record *record = nullptr;
	int ret = tm_create_record(&record, 2, classification, 1);
	if (ret < 0)
		return library_failure("Failed to create record", ret);
	ret = tm_set_payload(record, payload);
	if (ret < 0) {
		tm_free_record(record);
		return library_failure("Failed to set record payload", ret);
	}
	ret = tm_send_record(record);
	tm_free_record(record);
	if (ret < 0)
		return library_failure("Failed to send record to daemon", ret);
	return 0;
}

int main(int argc, char **argv)
{
	static const struct option options[] = {
		{"config_file", required_argument, nullptr, 'f'},
		{"help", no_argument, nullptr, 'h'},
		{"version", no_argument, nullptr, 'V'},
		{nullptr, 0, nullptr, 0},
	};
	int opt;
	while ((opt = getopt_long(argc, argv, "f:hV", options, nullptr)) != -1) {
		switch (opt) {
		case 'f':
			if (tm_set_config_file(optarg) != 0) {
				fprintf(stderr, "Configuration file path not valid\n");
				return 1;
			}
			break;
		case 'h':
			print_usage(argv[0]);
			return 0;
		case 'V':
			printf("2.2.0\n");
			return 0;
		case '?':
			return 1;
		default:
			break;
		}
	}

	char *payload = (char *)calloc(1, payload_size);
	if (!payload) {
		printf("Unable to allocate more memory.\n");
		return -12 & 0xff;
	}
	FILE *f = fopen(BERT_PATH, "rb");
	if (!f) {
		printf("Failed to read payload from: %s\n", BERT_PATH);
		free(payload);
		return 1;
	}
	bool encoded = encode_base64(f, payload);
	fclose(f);
	if (!encoded) {
		printf("Failed to read payload from: %s\n", BERT_PATH);
		free(payload);
		return 1;
	}
	int status = send_payload(payload);
	free(payload);
	return status;
}
