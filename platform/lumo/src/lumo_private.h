// Internal declarations shared by the library's sources.
#pragma once

#include "lumo/lumo.h"

#include <string>
#include <vector>

struct ipp_value_s {
  int tag = 0;                // value tag of this value
  int integer = 0;            // integer, enum, boolean, range lower, resolution x
  int upper = 0;              // range upper, resolution y
  int units = 0;              // resolution units
  std::string text;           // strings; raw bytes for octetString/dateTime/unknown tags
  std::string language;       // textWithLanguage / nameWithLanguage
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
std::string printer_uri(const char *name);     // ipp://localhost/printers/<escaped>

// Sends a request and reads the response on the connection (NULL: default).
ipp_t *do_request(http_t *http, ipp_t *request, const char *resource);

// A new request with the requesting user added.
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
