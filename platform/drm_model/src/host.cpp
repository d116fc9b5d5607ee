/*
 * Keeps the state of the virtual consoles and sends uevents to the sockets that listen for them.
 * Both parts live in process-wide variables under one mutex, which each entry point takes for its
 * whole run. Console requests return 0 or an errno and use one value as both input and result. A
 * listener has to be registered by name before an event is sent, as nothing is stored for later
 * ones.
 */
#include "host.h"

#include <linux/kd.h>
#include <linux/vt.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace drm_model {

namespace {

struct Console {
    int kd_mode = KD_TEXT;
    int kb_mode = K_UNICODE;
};

std::mutex g_lock;
std::map<uint32_t, Console> g_consoles;
uint32_t g_active = 1; /* the foreground console, which tty0 is */
std::vector<std::string> g_listeners;
uint64_t g_seqnum = 1000;
int g_sender = -1;

} // namespace

int vt_request(uint32_t vt, uint64_t request, int64_t &value, uid_t uid)
{
    std::lock_guard<std::mutex> l(g_lock);
    // Indexing creates a console in text mode on its first request, even a query, and VT_GETSTATE
    // then reports it as in use. Number 0 resolves to the foreground console, so it has no entry
    // of its own.
    Console &c = g_consoles[vt == 0 ? g_active : vt];
    /* Changes need the console as controlling terminal or
     * CAP_SYS_TTY_CONFIG: on the model, root. */
    bool perm = uid == 0;
    switch (request) {
    case KDGETMODE:
        value = c.kd_mode;
        return 0;
    case KDSETMODE:
        // The value is checked before the permission, so a bad mode gives EINVAL even to a caller
        // who is not root; KDSKBMODE checks in the other order.
        if (value == KD_TEXT0 || value == KD_TEXT1)
            value = KD_TEXT;
        else if (value != KD_TEXT && value != KD_GRAPHICS)
            return EINVAL;
        if (!perm)
            return EPERM;
        c.kd_mode = (int)value;
        return 0;
    case KDGKBMODE:
        value = c.kb_mode;
        return 0;
    case KDSKBMODE:
        if (!perm)
            return EPERM;
        if (value != K_RAW && value != K_XLATE && value != K_MEDIUMRAW && value != K_UNICODE && value != K_OFF)
            return EINVAL;
        c.kb_mode = (int)value;
        return 0;
    case VT_GETSTATE: {
        /* v_active in the low half, v_state (consoles in use) above. */
        uint64_t state = 1;
        for (auto &[n, con] : g_consoles)
            if (n < 16)
                state |= 1u << n;
        // With console 1 in front and consoles 1 and 2 used, the state is 0b111 and the value
        // 0x700000001.
        value = (int64_t)(g_active | (state << 32));
        return 0;
    }
    case VT_ACTIVATE:
    case VT_WAITACTIVE:
        if (value == 0 || value > MAX_NR_CONSOLES)
            return ENXIO;
        // VT_WAITACTIVE changes nothing, needs no root and returns at once.
        if (request == VT_ACTIVATE) {
            if (!perm)
                return EPERM;
            g_active = (uint32_t)value;
        }
        return 0;
    case VT_OPENQRY:
        value = 2;
        return 0;
    default:
        return ENOTTY;
    }
}

void uevent_listen(const std::string &name)
{
    std::lock_guard<std::mutex> l(g_lock);
    g_listeners.push_back(name);
}

void uevent_send(const std::string &action, const std::string &devpath, const std::string &subsystem,
                 const std::string &vars)
{
    std::lock_guard<std::mutex> l(g_lock);
    // The message is a run of NUL-ended strings, "action@devpath" first and then the KEY=value
    // pairs.
    std::string msg = action + "@" + devpath;
    msg += '\0';
    auto add = [&msg](const std::string &kv) {
        msg += kv;
        msg += '\0';
    };
    add("ACTION=" + action);
    add("DEVPATH=" + devpath);
    add("SUBSYSTEM=" + subsystem);
    size_t i = 0;
    // vars holds one pair per line; empty lines are dropped and the last line needs no newline.
    while (i < vars.size()) {
        size_t j = vars.find('\n', i);
        if (j == std::string::npos)
            j = vars.size();
        if (j > i)
            add(vars.substr(i, j - i));
        i = j + 1;
    }
    add("SEQNUM=" + std::to_string(g_seqnum++));
    if (g_sender < 0)
        g_sender = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    for (size_t k = 0; k < g_listeners.size();) {
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        const std::string &n = g_listeners[k];
        memcpy(sa.sun_path + 1, n.data(), n.size() < sizeof(sa.sun_path) - 1 ? n.size() : sizeof(sa.sun_path) - 1);
        // The leading zero byte puts the name in Linux's abstract namespace, where the length is
        // part of the address, so padding must not be counted.
        socklen_t len = (socklen_t)(offsetof(sockaddr_un, sun_path) + 1 + n.size());
        /* A socket that is gone stops listening; a full one misses the
         * event (the kernel drops it too, and the reader sees ENOBUFS). */
        if (sendto(g_sender, msg.data(), msg.size(), MSG_NOSIGNAL, (sockaddr *)&sa, len) < 0 &&
            errno == ECONNREFUSED) {
            // k stays put, since the next listener has moved into this place.
            g_listeners.erase(g_listeners.begin() + (long)k);
            continue;
        }
        k++;
    }
}

} // namespace drm_model
