// Back channel (descriptor 3, data from the printer) and side channel
// (descriptor 4, requests to the backend) of the print library. Both work on
// blocking and non-blocking descriptors; timeouts are in seconds (a negative
// timeout waits for ever).
//
// Side-channel messages, in both directions, are framed as
//   [command: 1 byte][status: 1 byte][data length: 2 bytes, big-endian][data]
// A request carries status 0; the backend answers with the same command.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  LUMO_BC_FD = 3,
  LUMO_SC_FD = 4,
};

// Side-channel commands.
enum {
  LUMO_SC_CMD_SOFT_RESET = 1,
  LUMO_SC_CMD_DRAIN_OUTPUT = 2,
  LUMO_SC_CMD_GET_BIDI = 3,
  LUMO_SC_CMD_GET_DEVICE_ID = 4,
  LUMO_SC_CMD_GET_STATE = 5,
  LUMO_SC_CMD_GET_CONNECTED = 8,
};

// Side-channel statuses.
enum {
  LUMO_SC_STATUS_NONE = 0,
  LUMO_SC_STATUS_OK = 1,
  LUMO_SC_STATUS_IO_ERROR = 2,
  LUMO_SC_STATUS_TIMEOUT = 3,
  LUMO_SC_STATUS_NO_RESPONSE = 4,
  LUMO_SC_STATUS_BAD_MESSAGE = 5,
  LUMO_SC_STATUS_TOO_BIG = 6,
  LUMO_SC_STATUS_NOT_IMPLEMENTED = 7,
};

enum { LUMO_SC_MAX_DATA = 65535 };

// Filter side: sends a request (no data) and waits for the answer. On entry
// *datalen is the size of data; on return it is the number of answer bytes
// stored. Returns the answer's status, or IO_ERROR / TIMEOUT / BAD_MESSAGE /
// TOO_BIG for a failed exchange.
int lumoSideChannelDoRequest(int command, char *data, int *datalen, double timeout);

// Backend side: reads one request. Returns 0, or -1 on an error or timeout.
int lumoSideChannelRead(int *command, int *status, char *data, int *datalen, double timeout);

// Backend side: writes one answer. Returns 0, or -1 on an error or timeout.
int lumoSideChannelWrite(int command, int status, const char *data, int datalen, double timeout);

// Filter side: reads what the printer sent, waiting up to timeout seconds.
// Returns the byte count, or -1 when nothing came (timeout, end or error).
ssize_t lumoBackChannelRead(char *buf, size_t bytes, double timeout);

// Backend side: writes printer data to the back channel. Returns the byte
// count written, or -1.
ssize_t lumoBackChannelWrite(const char *buf, size_t bytes, double timeout);

#ifdef __cplusplus
}
#endif
