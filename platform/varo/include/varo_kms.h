/*
 * libvaro display helpers (names of pipes and connector types).
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* "A", "B", "C", ...; "None" for -1. */
const char *kmstest_pipe_name(int pipe);
const char *kmstest_connector_type_str(int type);

#ifdef __cplusplus
}
#endif
