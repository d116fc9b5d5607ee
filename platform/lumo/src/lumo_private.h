// Internal declarations shared by the library's sources.
#pragma once

#include "lumo/lumo.h"

#include <memory>
#include <string>
#include <vector>

struct ipp_value_s {
  int tag = 0;                // value tag of this value
  int integer = 0;            // integer, enum, boolean, range lower, resolution x
  int upper = 0;              // range upper, resolution y
  int units = 0;              // resolution units
  std::string text;           // strings; raw bytes for octetString/dateTime/unknown tags
  std::string language;       // textWithLanguage / nameWithLanguage
  std::shared_ptr<_ipp_s> collection;   // begCollection: the members (group IPP_TAG_ZERO)
};

struct _ipp_attribute_s {
  int group = 0;
  int value_tag = 0;
  std::string name;
  std::vector<ipp_value_s> values;
};

struct _ipp_s {
  int major = 2, minor = 0;
  int op_status = 0;
  int request_id = 0;
  std::vector<_ipp_attribute_s *> attrs;
  size_t cursor = 0;
  int cur_group = 0;          // group of the last added attribute (for separators)
};

namespace lumo {

// Server setting helpers (http.cpp).
bool server_wants_ipp11();
// ipp://localhost/printers/<escaped name>; false, with the last error set
// (0x0409, naming the destination), when the URI would exceed the 1023
// octets of RFC 8011's uri(MAX).
bool printer_uri(const char *name, std::string &uri);

// A copy of a collection (for attributes kept beyond their message).
std::shared_ptr<_ipp_s> copy_collection(const _ipp_s *col);

// A printer's default of a job option, kept as the printer reported it
// (options.cpp): the option's text value and the attribute, named after the
// option. lumoEncodeOptions2 sends the kept attribute, value tags and all,
// when an option still has that text.
void keep_printer_default(const std::string &option, const std::string &text,
                          const _ipp_attribute_s &attr);

// Encodes the options of one group; false, with *bad describing the first
// option whose value does not fit its IPP syntax, and that option left out.
bool encode_options(ipp_t *ipp, int num_options, lumo_option_t *options, int group_tag,
                    std::string *bad);

// Valid UTF-8 of at most max octets: invalid bytes become U+FFFD and the
// text is cut at a character boundary.
std::string utf8_clean(const std::string &s, size_t max);
bool utf8_valid(const std::string &s);

// Sends a request and reads the response on the connection (NULL: default).
// A null request (one that could not be built, with the error set) gives
// null and leaves the error as it is.
ipp_t *do_request(http_t *http, ipp_t *request, const char *resource);

// A new request with the requesting user added; null, with the error set,
// when the printer's URI cannot be built.
ipp_t *new_user_request(int op, const char *printer);

// Last error of the calling thread.
void set_error(int status, const std::string &message);
void set_errno_error(int err);

// Trimmed copy.
std::string trim(const std::string &s);

// Trailing data after the IPP message of the last response (e.g. a PPD).
const std::string &last_response_data();

}  // namespace lumo

// Streamed request bodies (http.cpp): start sends the request and opens a
// chunked body; finish ends it and reads the response.
int lumo_start_stream(http_t *http, ipp_t *request, const char *resource);
ipp_t *lumo_finish_stream(http_t *http);
// Ends an open body without its closing chunk, so that the scheduler sees it
// cut short and keeps no document; closes the connection.
void lumo_abort_stream(http_t *http);
