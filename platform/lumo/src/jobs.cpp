// Jobs: creation, documents (streamed as chunked bodies) and cancellation.
#include "lumo_private.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// The HTTP resource of a printer; false with the error set when its URI
// cannot be built.
static bool printer_resource(const char *name, std::string &resource)
{
  std::string uri;
  if (!lumo::printer_uri(name, uri))
    return false;
  resource = uri.substr(strlen("ipp://localhost"));
  return true;
}

ipp_t *lumo::new_user_request(int op, const char *printer)
{
  std::string uri;
  if (printer && !lumo::printer_uri(printer, uri))
    return nullptr;
  ipp_t *req = ippNewRequest(op);
  if (printer)
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, lumoUser());
  return req;
}

static int ok_status(int status) { return status <= 2 ? 0 : status; }

int lumoCreateJob(http_t *http, const char *name, const char *title, int num_options,
                  lumo_option_t *options)
{
  if (!name || !*name) {
    lumo::set_error(IPP_STATUS_ERROR_NOT_FOUND, "No destination.");
    return 0;
  }
  std::string resource;
  if (!printer_resource(name, resource))
    return 0;
  ipp_t *req = lumo::new_user_request(IPP_OP_CREATE_JOB, name);
  // job-name is a name(MAX): valid UTF-8 (the request's charset) of at most
  // 255 octets (RFC 8011 section 5.1.3); a title that is not is mended.
  if (title && *title)
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr,
                 lumo::utf8_clean(title, 255).c_str());
  // Operation, job, then subscription attributes, each group once (RFC 8010
  // section 3.1.2; RFC 3995 section 5.3 for the subscription template); an
  // option whose value does not fit its syntax stops the job unsent.
  std::string bad;
  bool ok = true;
  for (int group : {IPP_TAG_OPERATION, IPP_TAG_JOB, IPP_TAG_SUBSCRIPTION})
    ok = lumo::encode_options(req, num_options, options, group, ok ? &bad : nullptr) && ok;
  if (!ok) {
    ippDelete(req);
    lumo::set_error(IPP_STATUS_ERROR_BAD_REQUEST, bad);
    return 0;
  }
  ipp_t *resp = lumo::do_request(http, req, resource.c_str());
  if (!resp)
    return 0;
  int id = 0;
  if (ippGetStatusCode(resp) <= 2) {
    ipp_attribute_t *a = ippFindAttribute(resp, "job-id", IPP_TAG_INTEGER);
    id = a ? ippGetInteger(a, 0) : 0;
    if (id < 1)
      lumo::set_error(IPP_STATUS_ERROR_INTERNAL, "The scheduler returned no job id.");
  }
  ippDelete(resp);
  return id > 0 ? id : 0;
}

int lumoStartDocument(http_t *http, const char *name, int job_id, const char *docname,
                      const char *format, int last_document)
{
  if (!name || job_id < 1) {
    lumo::set_error(IPP_STATUS_ERROR_BAD_REQUEST, "No job to send a document to.");
    return HTTP_STATUS_ERROR;
  }
  std::string uri, resource;
  if (!lumo::printer_uri(name, uri) || !printer_resource(name, resource))
    return HTTP_STATUS_ERROR;
  ipp_t *req = ippNewRequest(IPP_OP_SEND_DOCUMENT);
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddInteger(req, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job_id);
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, lumoUser());
  if (docname && *docname)   // a name(MAX), as job-name
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "document-name", nullptr,
                 lumo::utf8_clean(docname, 255).c_str());
  if (format && *format)
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, format);
  ippAddBoolean(req, IPP_TAG_OPERATION, "last-document", last_document ? 1 : 0);
  return lumo_start_stream(http, req, resource.c_str());
}

int lumoFinishDocument(http_t *http, const char *name)
{
  ipp_t *resp = lumo_finish_stream(http);
  ippDelete(resp);
  return ok_status(lumoLastError());
}

void lumoAbortDocument(http_t *http) { lumo_abort_stream(http); }

int lumoCancelJob2(http_t *http, const char *name, int job_id, int purge)
{
  if (name && !*name)
    name = nullptr;
  if (job_id == LUMO_JOBID_CURRENT && !name) {
    lumo::set_error(IPP_STATUS_ERROR_NOT_FOUND, "No default destination.");
    return IPP_STATUS_ERROR_NOT_FOUND;
  }
  if (job_id < LUMO_JOBID_ALL) {
    lumo::set_error(IPP_STATUS_ERROR_BAD_REQUEST, "Bad job id.");
    return IPP_STATUS_ERROR_BAD_REQUEST;
  }
  // Without a destination, "ipp://localhost/printers/" stands for every one;
  // a destination whose URI cannot be built is an error, never that.
  std::string uri = "ipp://localhost/printers/";
  if (name && !lumo::printer_uri(name, uri))
    return lumoLastError();
  ipp_t *req;
  const char *resource = "/jobs/";
  if (job_id == LUMO_JOBID_ALL) {
    // Every job of the destination; without one, of every destination.
    req = ippNewRequest(purge ? IPP_OP_PURGE_JOBS : IPP_OP_CANCEL_JOBS);
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
    resource = "/admin/";
  } else {
    req = ippNewRequest(IPP_OP_CANCEL_JOB);
    if (name) {
      ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
      ippAddInteger(req, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job_id);
    } else {
      char uri[64];
      snprintf(uri, sizeof uri, "ipp://localhost/jobs/%d", job_id);
      ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri);
    }
  }
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, lumoUser());
  if (purge)
    ippAddBoolean(req, IPP_TAG_OPERATION, "purge-jobs", 1);
  ipp_t *resp = lumo::do_request(http, req, resource);
  ippDelete(resp);
  return ok_status(lumoLastError());
}

// Opens a file to send; on failure sets the error and gives -1.
static int open_file(const char *path)
{
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    lumo::set_error(IPP_STATUS_ERROR_NOT_FOUND, std::string("Unable to open \"") + path + "\": " + strerror(err));
  }
  return fd;
}

static const char *base_name(const char *path)
{
  const char *s = strrchr(path, '/');
  return s ? s + 1 : path;
}

int lumoPrintFiles2(http_t *http, const char *name, int num_files, const char **files,
                    const char *title, int num_options, lumo_option_t *options)
{
  if (num_files < 1 || !files) {
    lumo::set_error(IPP_STATUS_ERROR_BAD_REQUEST, "No files to print.");
    return 0;
  }
  // Try every file first, so that nothing is queued for a file that cannot
  // be read; each is opened again only while it is sent, so a job of many
  // files needs one descriptor, not one per file.
  for (int i = 0; i < num_files; i++) {
    int fd = open_file(files[i]);
    if (fd < 0)
      return 0;
    close(fd);
  }
  int job = lumoCreateJob(http, name, title, num_options, options);
  if (job < 1)
    return 0;
  const char *format = lumoGetOption("raw", num_options, options)
                           ? "application/vnd.lumo-raw"
                           : lumoGetOption("document-format", num_options, options);
  if (!format)
    format = "application/octet-stream";
  std::vector<char> buf(65536);
  bool ok = true;
  for (int i = 0; i < num_files && ok; i++) {
    int fd = open_file(files[i]);
    if (fd < 0) {
      ok = false;
      break;
    }
    int st = lumoStartDocument(http, name, job, base_name(files[i]), format, i == num_files - 1);
    bool started = st == HTTP_STATUS_CONTINUE;
    while (st == HTTP_STATUS_CONTINUE) {
      ssize_t n = read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0) {
        // Not the end of the document: it goes unfinished (no closing
        // chunk, so no last document), and the job is cancelled below.
        int err = errno;
        lumoAbortDocument(http);
        lumo::set_error(IPP_STATUS_ERROR_INTERNAL,
                        std::string("Unable to read \"") + files[i] + "\": " + strerror(err));
        ok = false;
        break;
      }
      if (n == 0)
        break;
      st = lumoWriteRequestData(http, buf.data(), (size_t)n);
    }
    close(fd);
    if (!ok)
      break;
    if (st != HTTP_STATUS_CONTINUE) {
      if (started)
        lumoFinishDocument(http, name);   // reads the scheduler's early answer
      if (lumoLastError() <= 2)
        lumo::set_error(IPP_STATUS_ERROR_SERVICE_UNAVAILABLE,
                        std::string("Unable to send the document: ") + httpStatus(st));
      ok = false;
    } else if (lumoFinishDocument(http, name) != 0) {
      ok = false;
    }
  }
  if (!ok) {
    int status = lumoLastError();
    std::string msg = lumoLastErrorString();
    lumoCancelJob2(http, name, job, 0);
    lumo::set_error(status, msg);
    return 0;
  }
  return job;
}

int lumoPrintFiles(const char *name, int num_files, const char **files, const char *title,
                   int num_options, lumo_option_t *options)
{
  return lumoPrintFiles2(nullptr, name, num_files, files, title, num_options, options);
}
