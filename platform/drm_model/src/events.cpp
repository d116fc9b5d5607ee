/* The event space of a DRM file, as the kernel keeps it. */
#include "model.h"

#include <sys/socket.h>

#include <cerrno>

namespace drm_model {

int Model::event_reserve(DrmFile &f, uint32_t len)
{
    if (f.event_space < len)
        return ENOMEM;
    f.event_space -= len;
    return 0;
}

void Model::event_cancel(DrmFile &f, uint32_t len) { events_read(f, len); }

void Model::event_send(DrmFile &f, const void *event, uint32_t len)
{
    /* One packet per event; 4096 bytes of them always fit the socket. */
    send(f.fd, event, len, MSG_DONTWAIT | MSG_NOSIGNAL);
}

void Model::events_read(DrmFile &f, uint32_t len)
{
    f.event_space = f.event_space + len > 4096 ? 4096 : f.event_space + len;
}

} // namespace drm_model
