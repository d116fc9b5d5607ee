// File layer of the print library: buffered reading of job and
// configuration files, with gzip data read decompressed.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct lumo_file_s lumo_file_t;

// Opens a file for reading (mode "r" or "rb"). Data that starts with the
// gzip magic bytes is read decompressed. NULL with errno set on failure.
lumo_file_t *lumoFileOpen(const char *path, const char *mode);

// Opens a file from an already open descriptor; the descriptor is closed by
// lumoFileClose.
lumo_file_t *lumoFileOpenFd(int fd, const char *mode);

// Standard input as a file (one shared record; closing it does not close
// descriptor 0).
lumo_file_t *lumoFileStdin(void);

// Reads up to n bytes: the count read, 0 at the end, -1 on an error
// (including corrupt or truncated compressed data).
ssize_t lumoFileRead(lumo_file_t *fp, void *buf, size_t n);

// Reads one line including its line feed into buf (NUL-terminated, at most
// len - 1 bytes). NULL at the end or on an error.
char *lumoFileGets(lumo_file_t *fp, char *buf, size_t len);

// Restarts reading (and decompression) at the start. Returns 0, or -1 when
// the input cannot seek. Standard input that has not been read yet rewinds.
off_t lumoFileRewind(lumo_file_t *fp);

// Whether the data is gzip-compressed (known after the first read).
int lumoFileCompressed(lumo_file_t *fp);

// Closes the file; 0, or -1 when closing the descriptor failed.
int lumoFileClose(lumo_file_t *fp);

// Reads the next configuration line: blank lines and comments (from an
// unescaped '#' to the line end) are skipped. The first word goes to buf;
// *value points at the rest of the line with outer white space removed, or
// is NULL when there is none. *line counts the lines read so far. Returns
// buf, or NULL at the end.
char *lumoFileGetConf(lumo_file_t *fp, char *buf, size_t buflen, char **value, int *line);

#ifdef __cplusplus
}
#endif
