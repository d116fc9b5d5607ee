// The kernel's client list marks the calling process as authenticated: on
// a freshly opened device, and on a second file after the first opener
// (the master) has closed its own.
#include "varo.h"

#include <sys/syscall.h>
#include <unistd.h>
#include <xf86drm.h>

/* True once an authenticated client entry carries our process or thread
 * id; false when the list ends. */
static bool check_auth(int fd)
{
    pid_t client_pid;
    int i, auth, pid, uid;
    unsigned long magic, iocs;
    bool is_authenticated = false;

    client_pid = getpid();
    for (i = 0; !is_authenticated; i++) {
        if (drmGetClient(fd, i, &auth, &pid, &uid, &magic, &iocs) != 0)
            break;
        is_authenticated = auth && (pid == client_pid || pid == (pid_t)syscall(SYS_gettid));
    }
    return is_authenticated;
}

varo_main
{
    varo_subtest("simple") {
        int fd = drm_open_driver(~4);

        varo_assert(check_auth(fd) == true);
        close(fd);
    }

    varo_subtest("master-drop") {
        int fd = drm_open_driver(~4);
        int fd2 = drm_open_driver(~4);

        varo_assert(check_auth(fd2) == true);
        /* The first opener is the master; it goes. */
        close(fd);
        varo_assert(check_auth(fd2) == true);
        close(fd2);
    }
}
