/*
 * The parts of the kernel around the DRM drivers that a program on the
 * model also reaches: the virtual consoles' mode switches and the uevent
 * netlink socket. The server keeps their state here, apart from the DRM
 * devices; the interposer reaches it with OP_VT_IOCTL and
 * OP_UEVENT_LISTEN (wire.h).
 */
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>

namespace drm_model {

/* A VT request: h.file the console number (0: the foreground one), the
 * request number, *value the argument in and the answer out. Returns 0
 * or an errno, as the kernel's vt_ioctl. */
int vt_request(uint32_t vt, uint64_t request, int64_t &value, uid_t uid);

/* A program's uevent socket listens from now on (its abstract name). */
void uevent_listen(const std::string &name);

/* Sends a uevent to every listening socket, in the kernel's format:
 * "ACTION@DEVPATH", then ACTION=, DEVPATH=, SUBSYSTEM=, the vars
 * ("KEY=value" lines) and SEQNUM=, each NUL-terminated. */
void uevent_send(const std::string &action, const std::string &devpath, const std::string &subsystem,
                 const std::string &vars);

} // namespace drm_model
