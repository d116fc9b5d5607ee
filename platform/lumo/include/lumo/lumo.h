// liblumo: client library of the printing system.
//
// IPP (RFC 8010 encoding, RFC 8011 semantics) over HTTP/1.1 to a print
// scheduler, print options and destinations, message localisation, and (in
// the headers included at the end) file reading, the filter channels and PPD
// access.
//
// Settings come from the environment (see docs/print.md):
//   LUMO_SERVER      host[:port][/version=1.1] or /path/to/socket (default "localhost")
//   LUMO_PORT        default port when LUMO_SERVER names none (default 631)
//   LUMO_USER        requesting user name (default: the login name)
//   LUMO_ENCRYPTION  "never", "if-requested" (default), "required" or "always"
//   LUMO_CA_FILE     PEM file of trusted CA certificates for TLS (added to the system store)
//   LUMO_DEST        default destination, name[/instance] (default: the scheduler's)
//   LUMO_INSTANCES   file of destination instances ("Dest name/inst opt=value ...")
//   LUMO_TIMEOUT     seconds that any one wait of a request may last: connecting, the TLS
//                    handshake, each wait to send more, each wait for more of the
//                    answer (default 300)
//   LUMO_SMB_TOOL    program that carries out lumoAdminExportSamba (default "lumo-smb-export")
#pragma once

#include <stddef.h>
#include <stdio.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------------------
// IPP codes

typedef enum ipp_tag_e {
  IPP_TAG_ZERO = 0x00,        // separator between objects in a response walk
  IPP_TAG_OPERATION = 0x01,
  IPP_TAG_JOB = 0x02,
  IPP_TAG_END = 0x03,
  IPP_TAG_PRINTER = 0x04,
  IPP_TAG_UNSUPPORTED_GROUP = 0x05,
  IPP_TAG_SUBSCRIPTION = 0x06,
  IPP_TAG_EVENT_NOTIFICATION = 0x07,
  IPP_TAG_DOCUMENT = 0x09,
  IPP_TAG_UNSUPPORTED_VALUE = 0x10,
  IPP_TAG_DEFAULT = 0x11,
  IPP_TAG_UNKNOWN = 0x12,
  IPP_TAG_NOVALUE = 0x13,
  IPP_TAG_NOTSETTABLE = 0x15,
  IPP_TAG_DELETEATTR = 0x16,
  IPP_TAG_ADMINDEFINE = 0x17,
  IPP_TAG_INTEGER = 0x21,
  IPP_TAG_BOOLEAN = 0x22,
  IPP_TAG_ENUM = 0x23,
  IPP_TAG_STRING = 0x30,      // octetString
  IPP_TAG_DATE = 0x31,
  IPP_TAG_RESOLUTION = 0x32,
  IPP_TAG_RANGE = 0x33,
  IPP_TAG_BEGIN_COLLECTION = 0x34,
  IPP_TAG_TEXTLANG = 0x35,
  IPP_TAG_NAMELANG = 0x36,
  IPP_TAG_END_COLLECTION = 0x37,
  IPP_TAG_TEXT = 0x41,
  IPP_TAG_NAME = 0x42,
  IPP_TAG_KEYWORD = 0x44,
  IPP_TAG_URI = 0x45,
  IPP_TAG_URISCHEME = 0x46,
  IPP_TAG_CHARSET = 0x47,
  IPP_TAG_LANGUAGE = 0x48,
  IPP_TAG_MIMETYPE = 0x49,
  IPP_TAG_MEMBERNAME = 0x4A
} ipp_tag_t;

// Operations: RFC 8011, PWG 5100.11 and the scheduler's vendor range.
enum {
  IPP_OP_PRINT_JOB = 0x0002,
  IPP_OP_VALIDATE_JOB = 0x0004,
  IPP_OP_CREATE_JOB = 0x0005,
  IPP_OP_SEND_DOCUMENT = 0x0006,
  IPP_OP_CANCEL_JOB = 0x0008,
  IPP_OP_GET_JOB_ATTRIBUTES = 0x0009,
  IPP_OP_GET_JOBS = 0x000A,
  IPP_OP_GET_PRINTER_ATTRIBUTES = 0x000B,
  IPP_OP_HOLD_JOB = 0x000C,
  IPP_OP_RELEASE_JOB = 0x000D,
  IPP_OP_PAUSE_PRINTER = 0x0010,
  IPP_OP_RESUME_PRINTER = 0x0011,
  IPP_OP_PURGE_JOBS = 0x0012,
  IPP_OP_HOLD_NEW_JOBS = 0x0025,
  IPP_OP_RELEASE_HELD_NEW_JOBS = 0x0026,
  IPP_OP_CANCEL_JOBS = 0x0038,
  IPP_OP_CANCEL_MY_JOBS = 0x0039,
  LUMO_OP_GET_DEFAULT = 0x4001,
  LUMO_OP_GET_PRINTERS = 0x4002,
  LUMO_OP_GET_CLASSES = 0x4005,
  LUMO_OP_ACCEPT_JOBS = 0x4008,
  LUMO_OP_REJECT_JOBS = 0x4009,
  LUMO_OP_GET_DEVICES = 0x400B,
  LUMO_OP_GET_PPDS = 0x400C,
  LUMO_OP_MOVE_JOB = 0x400D,
  LUMO_OP_GET_PPD = 0x400F,
  LUMO_OP_GET_SERVER_SETTINGS = 0x4020,
  LUMO_OP_SET_SERVER_SETTINGS = 0x4021
};

// Status codes (0x0000-0x0002 are success; everything above is failure).
enum {
  IPP_STATUS_OK = 0x0000,
  IPP_STATUS_OK_IGNORED_OR_SUBSTITUTED = 0x0001,
  IPP_STATUS_OK_CONFLICTING = 0x0002,
  IPP_STATUS_ERROR_BAD_REQUEST = 0x0400,
  IPP_STATUS_ERROR_FORBIDDEN = 0x0401,
  IPP_STATUS_ERROR_NOT_AUTHENTICATED = 0x0402,
  IPP_STATUS_ERROR_NOT_POSSIBLE = 0x0404,
  IPP_STATUS_ERROR_NOT_FOUND = 0x0406,
  IPP_STATUS_ERROR_GONE = 0x0407,
  IPP_STATUS_ERROR_REQUEST_ENTITY = 0x0408,
  IPP_STATUS_ERROR_REQUEST_VALUE = 0x0409,         // a value too long (e.g. a printer URI)
  IPP_STATUS_ERROR_DOCUMENT_FORMAT_NOT_SUPPORTED = 0x040A,
  IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES = 0x040B,
  IPP_STATUS_ERROR_NOT_ACCEPTING_JOBS = 0x0506,
  IPP_STATUS_ERROR_INTERNAL = 0x0500,
  IPP_STATUS_ERROR_OPERATION_NOT_SUPPORTED = 0x0501,
  IPP_STATUS_ERROR_SERVICE_UNAVAILABLE = 0x0502,   // also: the scheduler could not be reached
  IPP_STATUS_ERROR_VERSION_NOT_SUPPORTED = 0x0503,
  IPP_STATUS_ERROR_DEVICE = 0x0504,
  IPP_STATUS_ERROR_TEMPORARY = 0x0505,
  IPP_STATUS_ERROR_BUSY = 0x0507,
  IPP_STATUS_ERROR_JOB_CANCELED = 0x0508
};

// Printer states.
enum { IPP_PSTATE_IDLE = 3, IPP_PSTATE_PROCESSING = 4, IPP_PSTATE_STOPPED = 5 };

// Job states.
enum {
  IPP_JSTATE_PENDING = 3, IPP_JSTATE_HELD = 4, IPP_JSTATE_PROCESSING = 5,
  IPP_JSTATE_STOPPED = 6, IPP_JSTATE_CANCELED = 7, IPP_JSTATE_ABORTED = 8,
  IPP_JSTATE_COMPLETED = 9
};

// HTTP status values returned by the streaming calls.
enum {
  HTTP_STATUS_ERROR = -1,     // transport failure (connection lost or refused)
  HTTP_STATUS_CONTINUE = 100,
  HTTP_STATUS_OK = 200,
  HTTP_STATUS_BAD_REQUEST = 400,
  HTTP_STATUS_FORBIDDEN = 403,
  HTTP_STATUS_NOT_FOUND = 404,
  HTTP_STATUS_REQUEST_TOO_LARGE = 413,
  HTTP_STATUS_SERVER_ERROR = 500
};

// Encryption settings.
enum {
  HTTP_ENCRYPTION_IF_REQUESTED = 0,
  HTTP_ENCRYPTION_NEVER = 1,
  HTTP_ENCRYPTION_REQUIRED = 2,   // TLS with the certificate verified
  HTTP_ENCRYPTION_ALWAYS = 3      // same as required
};

// httpAssembleURIf coding.
enum { HTTP_URI_CODING_NONE = 0, HTTP_URI_CODING_ALL = 0x0f };
enum { HTTP_URI_OK = 0, HTTP_URI_BAD_ARGUMENTS = -1, HTTP_URI_OVERFLOW = -2 };

// Job ids with a special meaning for lumoCancelJob2.
enum { LUMO_JOBID_CURRENT = 0, LUMO_JOBID_ALL = -1 };

// ---------------------------------------------------------------------------
// Types

typedef struct _http_s http_t;
typedef struct _ipp_s ipp_t;
typedef struct _ipp_attribute_s ipp_attribute_t;

typedef struct lumo_option_s {
  char *name;
  char *value;
} lumo_option_t;

typedef struct lumo_dest_s {
  char *name;
  char *instance;             // NULL for the destination itself
  int is_default;
  int num_options;
  lumo_option_t *options;
} lumo_dest_t;

typedef struct lumo_lang_s {
  char language[16];          // e.g. "en" or "C"
  const char *encoding;       // "UTF-8"
} lumo_lang_t;

// Device callback of lumoGetDevices.
typedef void (*lumo_device_cb_t)(const char *device_class, const char *device_id,
                                 const char *device_info, const char *device_make_and_model,
                                 const char *device_uri, const char *device_location,
                                 void *user_data);

// Byte source/sink for the stream codec: returns bytes moved, 0 at end, -1 on error.
typedef ssize_t (*ipp_io_cb_t)(void *ctx, unsigned char *buf, size_t len);

// ---------------------------------------------------------------------------
// Settings (process-wide)

void lumoSetServer(const char *server);     // NULL: back to the environment/default
const char *lumoServer(void);               // host name or socket path
int ippPort(void);
void ippSetPort(int port);
void lumoSetUser(const char *user);         // NULL: back to the default
const char *lumoUser(void);
void lumoSetEncryption(int encryption);
int lumoEncryption(void);

// ---------------------------------------------------------------------------
// Connections

http_t *httpConnectEncrypt(const char *host, int port, int encryption); // NULL, errno set
int httpEncryption(http_t *http, int encryption);                      // 0 ok, -1 error
void httpClose(http_t *http);
char *httpGetHostname(http_t *http, char *buf, int len);
int httpAssembleURIf(int encoding, char *uri, int urilen, const char *scheme,
                     const char *username, const char *host, int port,
                     const char *resourcef, ...) __attribute__((format(printf, 8, 9)));
const char *httpStatus(int http_status);

// ---------------------------------------------------------------------------
// IPP messages

ipp_t *ippNew(void);
ipp_t *ippNewRequest(int op);
ipp_t *ippNewResponse(ipp_t *request);      // status 0, same version and id, charset+language
void ippDelete(ipp_t *ipp);

ipp_attribute_t *ippAddString(ipp_t *ipp, int group, int value_tag, const char *name,
                              const char *language, const char *value);
ipp_attribute_t *ippAddStrings(ipp_t *ipp, int group, int value_tag, const char *name,
                               int num_values, const char *language,
                               const char *const *values);
ipp_attribute_t *ippAddInteger(ipp_t *ipp, int group, int value_tag, const char *name,
                               int value);
ipp_attribute_t *ippAddIntegers(ipp_t *ipp, int group, int value_tag, const char *name,
                                int num_values, const int *values);
ipp_attribute_t *ippAddBoolean(ipp_t *ipp, int group, const char *name, char value);
ipp_attribute_t *ippAddRange(ipp_t *ipp, int group, const char *name, int lower, int upper);
ipp_attribute_t *ippAddOutOfBand(ipp_t *ipp, int group, int value_tag, const char *name);
// A collection value (RFC 8010 section 3.1.6): a copy of the members of value,
// which the caller still owns; members are added with group IPP_TAG_ZERO.
ipp_attribute_t *ippAddCollection(ipp_t *ipp, int group, const char *name, ipp_t *value);
ipp_attribute_t *ippAddSeparator(ipp_t *ipp);
// Appends one more value (same tag) to an attribute.
int ippAppendString(ipp_t *ipp, ipp_attribute_t *attr, const char *value);
int ippAppendInteger(ipp_t *ipp, ipp_attribute_t *attr, int value);

int ippGetVersion(ipp_t *ipp, int *minor);
void ippSetVersion(ipp_t *ipp, int major, int minor);
int ippGetOperation(ipp_t *ipp);
int ippGetStatusCode(ipp_t *ipp);
void ippSetStatusCode(ipp_t *ipp, int status);
int ippGetRequestId(ipp_t *ipp);
void ippSetRequestId(ipp_t *ipp, int id);

// Walk in wire order; a separator (group IPP_TAG_ZERO, no name) ends an object.
ipp_attribute_t *ippFirstAttribute(ipp_t *ipp);
ipp_attribute_t *ippNextAttribute(ipp_t *ipp);
ipp_attribute_t *ippFindAttribute(ipp_t *ipp, const char *name, int value_tag); // tag 0: any
int ippGetGroupTag(ipp_attribute_t *attr);
int ippGetValueTag(ipp_attribute_t *attr);
const char *ippGetName(ipp_attribute_t *attr);
int ippGetCount(ipp_attribute_t *attr);
const char *ippGetString(ipp_attribute_t *attr, int element, const char **language);
int ippGetInteger(ipp_attribute_t *attr, int element);     // integer, enum, range lower
int ippGetRange(ipp_attribute_t *attr, int element, int *upper);
int ippGetBoolean(ipp_attribute_t *attr, int element);
ipp_t *ippGetCollection(ipp_attribute_t *attr, int element);  // owned by the attribute
// Values as text, comma-separated; a collection as {member=value,value member=value},
// string members quoted with "..." when they hold spaces or those signs.
int ippAttributeString(ipp_attribute_t *attr, char *buf, size_t len);

const char *ippTagString(int tag);
const char *ippOpString(int op);
const char *ippErrorString(int status);

// Wire codec (RFC 8010). Encode: the whole message up to and including the
// end-of-attributes tag. Decode: reads exactly the message from the source and
// stops after the end tag, so document data can follow. NULL on malformed data.
size_t ippLength(ipp_t *ipp);
ssize_t ippEncode(ipp_t *ipp, unsigned char *buf, size_t len);  // -1 if too small
ipp_t *ippDecode(const unsigned char *buf, size_t len, size_t *used);
ipp_t *ippReadIO(void *ctx, ipp_io_cb_t read_cb, size_t max_size);

// ---------------------------------------------------------------------------
// Requests

ipp_t *lumoDoRequest(http_t *http, ipp_t *request, const char *resource);  // frees request
int lumoLastError(void);
const char *lumoLastErrorString(void);
void lumoSetLastError(int status, const char *message);   // message NULL: ippErrorString

// ---------------------------------------------------------------------------
// Options and destinations

int lumoParseOptions(const char *arg, int num_options, lumo_option_t **options);
int lumoAddOption(const char *name, const char *value, int num_options,
                  lumo_option_t **options);
int lumoAddIntegerOption(const char *name, int value, int num_options,
                         lumo_option_t **options);
int lumoRemoveOption(const char *name, int num_options, lumo_option_t **options);
const char *lumoGetOption(const char *name, int num_options, lumo_option_t *options);
void lumoFreeOptions(int num_options, lumo_option_t *options);
void lumoEncodeOptions2(ipp_t *ipp, int num_options, lumo_option_t *options, int group_tag);

lumo_dest_t *lumoGetNamedDest(http_t *http, const char *name, const char *instance);
int lumoGetDests(lumo_dest_t **dests);
int lumoGetDests2(http_t *http, lumo_dest_t **dests);
lumo_dest_t *lumoGetDest(const char *name, const char *instance, int num_dests,
                         lumo_dest_t *dests);
void lumoFreeDests(int num_dests, lumo_dest_t *dests);

// ---------------------------------------------------------------------------
// Jobs

int lumoPrintFiles(const char *name, int num_files, const char **files, const char *title,
                   int num_options, lumo_option_t *options);
int lumoPrintFiles2(http_t *http, const char *name, int num_files, const char **files,
                    const char *title, int num_options, lumo_option_t *options);
int lumoCreateJob(http_t *http, const char *name, const char *title, int num_options,
                  lumo_option_t *options);
int lumoStartDocument(http_t *http, const char *name, int job_id, const char *docname,
                      const char *format, int last_document);
int lumoWriteRequestData(http_t *http, const char *buffer, size_t length);
int lumoFinishDocument(http_t *http, const char *name);
// Gives up the document being sent (after a read error, say): the body ends
// without its closing chunk, so the scheduler keeps no part of it, and the
// connection closes. The job stays; cancel it with lumoCancelJob2.
void lumoAbortDocument(http_t *http);
int lumoCancelJob2(http_t *http, const char *name, int job_id, int purge);

// ---------------------------------------------------------------------------
// Administration

int lumoAdminGetServerSettings(http_t *http, int *num_settings, lumo_option_t **settings);
int lumoAdminSetServerSettings(http_t *http, int num_settings, lumo_option_t *settings);
char *lumoAdminCreateWindowsPPD(http_t *http, const char *dest, char *buffer, int bufsize);
int lumoAdminExportSamba(const char *dest, const char *ppd, const char *samba_server,
                         const char *samba_user, const char *samba_password, FILE *logfile);
int lumoGetDevices(http_t *http, int timeout, const char *include_schemes,
                   const char *exclude_schemes, lumo_device_cb_t callback, void *user_data);
const char *lumoGetPassword(const char *prompt);

// ---------------------------------------------------------------------------
// Messages. The C locale (and any language without a catalogue) prints the
// message texts unchanged.

void _lumoSetLocale(char **argv);
int _lumoLangPrintf(FILE *fp, const char *format, ...) __attribute__((format(printf, 2, 3)));
int _lumoLangPuts(FILE *fp, const char *message);
int _lumoLangPrintFilter(FILE *fp, const char *prefix, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void _lumoLangPrintError(const char *prefix, const char *message);
const char *_lumoLangString(lumo_lang_t *lang, const char *message);
lumo_lang_t *lumoLangDefault(void);

// ASCII helpers shared with the filters.
int _lumo_strcasecmp(const char *a, const char *b);
int _lumo_strncasecmp(const char *a, const char *b, size_t n);
void _lumo_strcpy(char *dst, const char *src);    // overlapping source and destination allowed

#ifdef __cplusplus
}
#endif

#include "lumo/file.h"
#include "lumo/channel.h"
#include "lumo/ppd.h"
