/*
 * libdlt: client library of the AUTOSAR Diagnostic Log and Trace protocol.
 *
 * Two halves:
 *  - the storage side reads DLT storage files (storage header "DLT\x01",
 *    standard header, optional extended header, payload), indexes and
 *    filters their messages and renders them as text;
 *  - the application side registers applications and contexts, builds
 *    verbose log messages and delivers each one, whole, as a storage-file
 *    record to the log sink (see docs/logtrace.md for the sink settings).
 */
#ifndef DLT_DLT_H
#define DLT_DLT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DLT_ID_SIZE 4

/* Sizes of the fixed header pieces, in bytes. */
#define DLT_STORAGE_HEADER_SIZE 16
#define DLT_STANDARD_HEADER_SIZE 4
#define DLT_STANDARD_HEADER_EXTRA_MAX 12
#define DLT_EXTENDED_HEADER_SIZE 10
#define DLT_HEADER_MAX                                                           \
  (DLT_STORAGE_HEADER_SIZE + DLT_STANDARD_HEADER_SIZE +                          \
   DLT_STANDARD_HEADER_EXTRA_MAX + DLT_EXTENDED_HEADER_SIZE)
/* The standard header's length field is 16 bits wide. */
#define DLT_MESSAGE_LEN_MAX 65535
/* Largest payload of a message with every optional header field present. */
#define DLT_USER_PAYLOAD_MAX                                                     \
  (DLT_MESSAGE_LEN_MAX - DLT_STANDARD_HEADER_SIZE -                              \
   DLT_STANDARD_HEADER_EXTRA_MAX - DLT_EXTENDED_HEADER_SIZE)

/* Header type (HTYP) bits of the standard header. */
#define DLT_HTYP_UEH 0x01  /* extended header present */
#define DLT_HTYP_MSBF 0x02 /* payload is big-endian */
#define DLT_HTYP_WEID 0x04 /* ECU id present */
#define DLT_HTYP_WSID 0x08 /* session id present */
#define DLT_HTYP_WTMS 0x10 /* timestamp present */
#define DLT_HTYP_VERSION_MASK 0xe0
#define DLT_HTYP_VERSION_1 0x20

/* Message info (MSIN) of the extended header. */
#define DLT_MSIN_VERB 0x01
#define DLT_MSIN_MSTP(msin) (((msin) >> 1) & 0x07)
#define DLT_MSIN_MTIN(msin) (((msin) >> 4) & 0x0f)
#define DLT_TYPE_LOG 0
#define DLT_TYPE_APP_TRACE 1
#define DLT_TYPE_NW_TRACE 2
#define DLT_TYPE_CONTROL 3

/* Log levels. */
#define DLT_LOG_OFF 0
#define DLT_LOG_FATAL 1
#define DLT_LOG_ERROR 2
#define DLT_LOG_WARN 3
#define DLT_LOG_INFO 4
#define DLT_LOG_DEBUG 5
#define DLT_LOG_VERBOSE 6

/* Verbose argument type info bits. */
#define DLT_TYPE_INFO_TYLE 0x0000000f
#define DLT_TYPE_INFO_BOOL 0x00000010
#define DLT_TYPE_INFO_SINT 0x00000020
#define DLT_TYPE_INFO_UINT 0x00000040
#define DLT_TYPE_INFO_FLOA 0x00000080
#define DLT_TYPE_INFO_ARAY 0x00000100
#define DLT_TYPE_INFO_STRG 0x00000200
#define DLT_TYPE_INFO_RAWD 0x00000400
#define DLT_TYPE_INFO_VARI 0x00000800
#define DLT_TYPE_INFO_FIXP 0x00001000
#define DLT_TYPE_INFO_TRAI 0x00002000
#define DLT_TYPE_INFO_STRU 0x00004000
#define DLT_TYPE_INFO_SCOD 0x00038000
#define DLT_TYLE_8BIT 1
#define DLT_TYLE_16BIT 2
#define DLT_TYLE_32BIT 3
#define DLT_TYLE_64BIT 4
#define DLT_TYLE_128BIT 5
#define DLT_SCOD_ASCII 0x00000000
#define DLT_SCOD_UTF8 0x00008000

/* Results. */
#define DLT_RETURN_TRUE 1
#define DLT_RETURN_OK 0
#define DLT_RETURN_ERROR (-1)
#define DLT_RETURN_WRONG_PARAMETER (-5)
#define DLT_RETURN_USER_BUFFER_FULL (-6)

/* Payload renderings of dlt_message_payload. */
#define DLT_OUTPUT_HEX 1
#define DLT_OUTPUT_ASCII 2
#define DLT_OUTPUT_MIXED_FOR_PLAIN 3

/* ------------------------------------------------------------------ */
/* Storage side                                                        */
/* ------------------------------------------------------------------ */

/* One message as loaded from a storage file. */
struct dlt_message {
  /* Header bytes as they stand in the file: storage header, standard
   * header with its optional fields, extended header when present. */
  uint8_t headerbuffer[DLT_HEADER_MAX];
  int32_t headersize;
  /* Payload bytes as they stand in the file. */
  uint8_t *databuffer;
  int32_t datasize;
  int32_t databuffersize;

  /* Decoded header fields. */
  uint32_t storage_seconds;
  int32_t storage_microseconds;
  char storage_ecu[DLT_ID_SIZE];
  uint8_t htyp;
  uint8_t mcnt;
  uint16_t len;
  char ecu[DLT_ID_SIZE];   /* standard header's ECU id, or the storage one */
  uint32_t session_id;     /* 0 when absent */
  uint32_t timestamp;      /* 0.1 ms units, 0 when absent */
  int32_t has_extended;
  uint8_t msin;
  uint8_t noar;
  char apid[DLT_ID_SIZE];
  char ctid[DLT_ID_SIZE];
};

#define DLT_FILTER_MAX 64

/* Messages pass when any rule matches; an all-zero id matches any id. */
struct dlt_filter {
  int32_t counter;
  char apid[DLT_FILTER_MAX][DLT_ID_SIZE];
  char ctid[DLT_FILTER_MAX][DLT_ID_SIZE];
};

struct dlt_file {
  int fd;
  int32_t counter;       /* indexed messages (passing the filter) */
  int32_t counter_total; /* messages read, filtered or not */
  struct dlt_filter *filter;
  struct dlt_message msg; /* current message, see dlt_file_message */

  /* Byte offset of every indexed message. */
  uint64_t *index;
  int32_t index_capacity;
  /* Where the next dlt_file_read starts. */
  uint64_t file_position;
  /* Bytes passed over while resynchronising on corrupt data. */
  uint64_t skipped_bytes;

  /* Read window over the file. */
  uint8_t *window;
  size_t window_capacity;
  uint64_t window_offset;
  size_t window_length;
  int32_t at_eof;

  /* Where the data ends inside a message (cut short, or still being
   * written): its offset, the bytes of it that are there and the size its
   * header declares (0 while its headers are not all there). incomplete_have
   * is 0 when the data read so far ends with a whole message. */
  uint64_t incomplete_offset;
  size_t incomplete_have;
  size_t incomplete_size;
};

int dlt_file_init(struct dlt_file *file, int verbose);
int dlt_file_set_filter(struct dlt_file *file, struct dlt_filter *filter, int verbose);
int dlt_file_open(struct dlt_file *file, const char *filename, int verbose);
/* Reads the next whole message; 0 when one was read (indexed or filtered
 * out), negative at the end of the data. A message is as long as its
 * header says; one that the file does not yet hold whole (still being
 * written, or cut short) is left in place (see incomplete_have) and picked
 * up by a later call once it is complete. */
int dlt_file_read(struct dlt_file *file, int verbose);
int dlt_file_message(struct dlt_file *file, int index, int verbose);
int dlt_file_free(struct dlt_file *file, int verbose);

int dlt_filter_init(struct dlt_filter *filter, int verbose);
int dlt_filter_add(struct dlt_filter *filter, const char *apid, const char *ctid,
                   int verbose);
int dlt_filter_load(struct dlt_filter *filter, const char *filename, int verbose);
/* 1 when the message with these ids passes the filter. */
int dlt_filter_match(const struct dlt_filter *filter, const char *apid,
                     const char *ctid);

/* Decodes a message from bytes: storage header first. Returns the number
 * of bytes the message occupies, or negative when they do not hold one
 * whole valid message. The payload is copied into message->databuffer. */
int dlt_message_read(struct dlt_message *message, const uint8_t *data,
                     size_t length, int verbose);
void dlt_message_free(struct dlt_message *message);

int dlt_message_header(struct dlt_message *message, char *text, size_t size,
                       int verbose);
int dlt_message_payload(struct dlt_message *message, char *text, size_t size,
                        int type, int verbose);
int dlt_message_print_hex(struct dlt_message *message, char *text, size_t size,
                          int verbose);
int dlt_message_print_ascii(struct dlt_message *message, char *text, size_t size,
                            int verbose);
int dlt_message_print_mixed_plain(struct dlt_message *message, char *text,
                                  size_t size, int verbose);

void dlt_get_version(char *buf, size_t size);

/* ------------------------------------------------------------------ */
/* Application side                                                    */
/* ------------------------------------------------------------------ */

struct dlt_context {
  char contextID[DLT_ID_SIZE];
  /* The context's current log level; NULL while it is not set. Points
   * into this record, so a registered record must not be copied. */
  int8_t *log_level_ptr;
  int8_t *trace_status_ptr;
  int8_t log_level;
  int8_t trace_status;
  uint8_t mcnt;
  uint32_t magic; /* set while registered */
};

/* One message under construction. */
struct dlt_context_data {
  struct dlt_context *handle;
  int32_t log_level;
  int32_t args_num;
  int32_t size;
  uint8_t buffer[DLT_USER_PAYLOAD_MAX];
};

int dlt_set_id(char *id, const char *text);
int dlt_check_library_version(const char *major, const char *minor);

int dlt_init(void);
int dlt_init_file(const char *filename);
int dlt_free(void);
int dlt_set_resend_timeout_atexit(uint32_t timeout_ms);

int dlt_register_app(const char *apid, const char *description);
int dlt_unregister_app(void);
int dlt_register_context(struct dlt_context *context, const char *ctid,
                         const char *description);
int dlt_unregister_context(struct dlt_context *context);

int dlt_user_log_write_start(struct dlt_context *context,
                             struct dlt_context_data *record, int level);
int dlt_user_log_write_string(struct dlt_context_data *record, const char *text);
int dlt_user_log_write_utf8_string(struct dlt_context_data *record,
                                   const char *text);
int dlt_user_log_write_int(struct dlt_context_data *record, int value);
int dlt_user_log_write_int32(struct dlt_context_data *record, int32_t value);
int dlt_user_log_write_uint32(struct dlt_context_data *record, uint32_t value);
int dlt_user_log_write_raw(struct dlt_context_data *record, void *data,
                           uint16_t length);
int dlt_user_log_write_finish(struct dlt_context_data *record);

/* Messages refused since dlt_init: not written, or not written whole. */
uint64_t dlt_user_lost_messages(void);

/* File transfer: file information, and the whole file in packages. */
#define DLT_FILETRANSFER_PACKAGE_SIZE 1024
int dlt_user_log_file_infoAbout(struct dlt_context *context, const char *filename);
int dlt_user_log_file_complete(struct dlt_context *context, const char *filename,
                               int delete_flag, int timeout_ms);

#ifdef __cplusplus
}
#endif

#endif
