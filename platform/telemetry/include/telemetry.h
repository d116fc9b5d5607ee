/*
 * libtelemetry: the telemetry client library.
 *
 * A record is made with tm_create_record, given an optional event id and a
 * payload, handed to the telemetry service with tm_send_record and released
 * with tm_free_record. Calls that can fail return 0 on success and a negative
 * errno value on failure.
 *
 * The service side lives in the library: a delivered record becomes one
 * line of the telemetry journal and, when record retention is enabled, a
 * record file named by the record id. Where the journal lives and whether
 * records are kept is read from the configuration file (see
 * tm_set_config_file and docs/telemetry.md).
 */
#ifndef TELEMETRY_H
#define TELEMETRY_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Number of header strings of a record. */
#define TM_HEADER_COUNT 15

/* Largest payload in bytes, the terminating zero included. */
#define TM_PAYLOAD_MAX 8192

/* Limits of a classification "level_1/level_2/level_3". */
#define TM_CLASS_MAX 122
#define TM_CLASS_PART_MAX 40

/* An event id or a record id: 32 lower-case hexadecimal digits. */
#define TM_ID_LEN 32

/* Default configuration file, read when none was selected. */
#define TM_DEFAULT_CONFIG_FILE "/etc/telemetry/telemetry.conf"

struct tm_record {
	/* "key: value\n" lines, in a fixed order (see docs/telemetry.md). */
	char *headers[TM_HEADER_COUNT];
	/* The record body; an empty string until tm_set_payload. */
	char *payload;
	/* Owned copies of the record's identity. */
	char *classification;
	uint32_t severity;
	uint32_t version;
	int64_t created;
	char record_id[TM_ID_LEN + 1];
	char event_id[TM_ID_LEN + 1];
	char boot_id[37];
};

/*
 * Selects the configuration file. Returns 0 when the file can be read and
 * every line is a valid setting, else a negative errno value (and the
 * previous selection stays).
 */
int tm_set_config_file(char *path);

/*
 * Makes a record. Checks severity (1-4) and the classification: 1-122
 * printable ASCII characters, exactly two '/', at most 40 characters in each
 * part. Returns 0 and sets *record, or -EINVAL / -ENOMEM with *record NULL.
 */
int tm_create_record(struct tm_record **record, uint32_t severity,
		     char *classification, uint32_t version);

/* Sets the event id: exactly 32 characters of "0123456789abcdef". */
int tm_set_event_id(struct tm_record *record, char *id);

/* Copies the payload: at most TM_PAYLOAD_MAX - 1 bytes. */
int tm_set_payload(struct tm_record *record, char *payload);

/* Hands the record to the telemetry service. */
int tm_send_record(struct tm_record *record);

/* Releases a record; NULL is allowed. */
void tm_free_record(struct tm_record *record);

#ifdef __cplusplus
}
#endif

#endif
