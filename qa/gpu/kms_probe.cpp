// The model's display through the kernel's interfaces: vblank counters,
// waits and events, page flips with their events, the blocking CRC data
// file (read, poll, O_NONBLOCK), and the refusals around them.
#include "varo.h"

#include <drm_fourcc.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>
#include <xf86drm.h>
#include <xf86drmMode.h>

static int fd;
static drmModeRes *res;

static int wait_vblank(unsigned type, unsigned seq, union drm_wait_vblank *vbl)
{
    memset(vbl, 0, sizeof(*vbl));
    vbl->request.type = (drm_vblank_seq_type)type;
    vbl->request.sequence = seq;
    vbl->request.signal = 0x1234;
    return drmIoctl(fd, DRM_IOCTL_WAIT_VBLANK, vbl) ? errno : 0;
}

/* CRTC 0 lit with a framebuffer on the first connected connector. */
static uint32_t light_crtc0(varo_fb_t *fb)
{
    drmModeConnector *c = NULL;
    for (int i = 0; i < res->count_connectors && !c; i++) {
        c = drmModeGetConnector(fd, res->connectors[i]);
        if (c && (c->connection != DRM_MODE_CONNECTED || !c->count_modes)) {
            drmModeFreeConnector(c);
            c = NULL;
        }
    }
    varo_assert(c);
    uint32_t conn = c->connector_id;
    varo_create_color_fb(fd, c->modes[0].hdisplay, c->modes[0].vdisplay, DRM_FORMAT_XRGB8888, 0, 1, 1, 1, fb);
    varo_assert_eq(drmModeSetCrtc(fd, res->crtcs[0], fb->fb_id, 0, 0, &conn, 1, &c->modes[0]), 0);
    drmModeFreeConnector(c);
    return conn;
}

int main(int argc, char **argv)
{
    varo_subtest_init_parse_opts(&argc, argv, NULL, NULL, NULL, NULL, NULL);

    varo_fixture {
        fd = drm_open_driver_master(DRIVER_I915);
        res = drmModeGetResources(fd);
        varo_assert(res && res->count_crtcs >= 2);
    }

    varo_subtest("vblank") {
        union drm_wait_vblank vbl;
        struct drm_event_vblank ev;

        /* The counter advances: a blocking wait returns at the frame asked for. */
        varo_assert_eq(wait_vblank(_DRM_VBLANK_RELATIVE, 0, &vbl), 0);
        unsigned start = vbl.reply.sequence;
        varo_assert_eq(wait_vblank(_DRM_VBLANK_ABSOLUTE, start + 3, &vbl), 0);
        varo_assert_lte(start + 3, vbl.reply.sequence);
        varo_assert_eq(wait_vblank(_DRM_VBLANK_RELATIVE, 0, &vbl), 0);
        varo_assert_lte(start + 3, vbl.reply.sequence);

        /* An event two frames ahead: not there yet, then read whole. */
        varo_assert_eq(wait_vblank(_DRM_VBLANK_RELATIVE | _DRM_VBLANK_EVENT, 2, &vbl), 0);
        unsigned target = vbl.reply.sequence;
        struct pollfd p = {fd, POLLIN, 0};
        varo_assert_eq(poll(&p, 1, 5000), 1);
        varo_assert_eq(read(fd, &ev, sizeof(ev)), (int)sizeof(ev));
        varo_assert_eq(ev.base.type, DRM_EVENT_VBLANK);
        varo_assert_eq(ev.base.length, (int)sizeof(ev));
        varo_assert_eq(ev.sequence, target);
        varo_assert_eq(ev.crtc_id, res->crtcs[0]);
        varo_assert(ev.user_data == 0x1234);

        /* A CRTC that is off has no vblank; an unknown pipe neither. */
        varo_assert_eq(wait_vblank(_DRM_VBLANK_RELATIVE | (1 << _DRM_VBLANK_HIGH_CRTC_SHIFT), 0, &vbl), EINVAL);
        varo_assert_eq(wait_vblank(_DRM_VBLANK_RELATIVE | (9 << _DRM_VBLANK_HIGH_CRTC_SHIFT), 0, &vbl), EINVAL);
        varo_assert_eq(wait_vblank(_DRM_VBLANK_RELATIVE | _DRM_VBLANK_SIGNAL, 0, &vbl), EINVAL);
    }

    varo_subtest("page-flip") {
        varo_fb_t a, b;
        struct drm_event_vblank ev;
        uint32_t crtc = res->crtcs[0];

        light_crtc0(&a);
        varo_create_fb(fd, (int)a.width, (int)a.height, DRM_FORMAT_XRGB8888, 0, &b);
        varo_assert_eq(drmModePageFlip(fd, crtc, b.fb_id, DRM_MODE_PAGE_FLIP_EVENT, (void *)0x99), 0);
        varo_assert_eq(read(fd, &ev, sizeof(ev)), (int)sizeof(ev));
        varo_assert_eq(ev.base.type, DRM_EVENT_FLIP_COMPLETE);
        varo_assert(ev.user_data == 0x99);
        /* The flip is done once its event is there: the next one goes. */
        varo_assert_eq(drmModePageFlip(fd, crtc, b.fb_id, DRM_MODE_PAGE_FLIP_EVENT, (void *)0x9a), 0);
        varo_assert_eq(read(fd, &ev, sizeof(ev)), (int)sizeof(ev));
        varo_assert(ev.user_data == 0x9a);
        drmModeCrtc *c = drmModeGetCrtc(fd, crtc);
        varo_assert_eq(c->buffer_id, b.fb_id);
        drmModeFreeCrtc(c);
        /* The master gets a handle of its own for the object (closed
         * again: the report's objects_alive shows a reference left). */
        drmModeFBPtr info = drmModeGetFB(fd, b.fb_id);
        varo_assert(info && info->handle && info->width == b.width && info->pitch == b.stride);
        varo_assert_eq(info->depth, 24);
        bo_release_check(fd, info->handle);
        drmModeFreeFB(info);
        /* A CRTC that is off cannot flip. */
        varo_assert_eq(drmModePageFlip(fd, res->crtcs[1], a.fb_id, 0, NULL), -EBUSY);
        varo_remove_fb(fd, &a);
        varo_remove_fb(fd, &b);
    }

    varo_subtest("crc-stream") {
        varo_fb_t fb;
        char line[128];
        struct pollfd p;

        /* No CRCs of a CRTC that is off. */
        varo_assert_eq(varo_debugfs_open(fd, "crtc-1/crc/data", O_RDONLY), -1);
        varo_assert_eq(errno, EIO);

        light_crtc0(&fb);
        /* Nor before a source is chosen. */
        varo_assert_eq(varo_debugfs_open(fd, "crtc-0/crc/data", O_RDONLY), -1);
        varo_assert_eq(errno, EINVAL);
        int ctl = varo_debugfs_open(fd, "crtc-0/crc/control", O_WRONLY);
        varo_assert(ctl >= 0 && write(ctl, "auto", 4) == 4);
        close(ctl);
        varo_assert_eq(write(varo_debugfs_open(fd, "crtc-0/crc/control", O_WRONLY), "bogus", 5), -1);

        /* Blocking: the read waits for the next entry, one line each. */
        int data = varo_debugfs_open(fd, "crtc-0/crc/data", O_RDONLY);
        varo_assert(data >= 0);
        ssize_t n = read(data, line, sizeof(line));
        varo_assert_lt(0, (int)n);
        unsigned frame, crc[5];
        varo_assert_eq(sscanf(line, "%8u %8x %8x %8x %8x %8x", &frame, &crc[0], &crc[1], &crc[2], &crc[3], &crc[4]), 6);
        varo_assert_eq((int)n, 6 * 9);
        /* The same picture, the same CRC. */
        unsigned first = crc[0];
        varo_assert(read(data, line, sizeof(line)) == n);
        sscanf(line, "%8u %8x", &frame, &crc[0]);
        varo_assert_eq_u32(crc[0], first);
        /* Too small a buffer for an entry. */
        varo_assert_eq((int)read(data, line, 8), -1);
        varo_assert_eq(errno, EINVAL);
        /* poll says when one is queued. */
        p = {data, POLLIN, 0};
        varo_assert_eq(poll(&p, 1, 5000), 1);
        varo_assert(p.revents & POLLIN);
        close(data);

        /* Non-blocking: an entry once poll says one is there; with the
         * source off no more come, and once those queued are read, EAGAIN. */
        data = varo_debugfs_open(fd, "crtc-0/crc/data", O_RDONLY | O_NONBLOCK);
        varo_assert(data >= 0);
        p = {data, POLLIN, 0};
        varo_assert_eq(poll(&p, 1, 5000), 1);
        varo_assert_eq((int)read(data, line, sizeof(line)), (int)n);
        ctl = varo_debugfs_open(fd, "crtc-0/crc/control", O_WRONLY);
        varo_assert(ctl >= 0 && write(ctl, "none", 4) == 4);
        close(ctl);
        while (read(data, line, sizeof(line)) == n)
            ;
        varo_assert_eq(errno, EAGAIN);
        close(data);
        ctl = varo_debugfs_open(fd, "crtc-0/crc/control", O_WRONLY);
        varo_assert(ctl >= 0 && write(ctl, "auto", 4) == 4);
        close(ctl);

        /* Another picture, another CRC. */
        varo_draw_fill_fb(fd, &fb, 0x00ff00);
        data = varo_debugfs_open(fd, "crtc-0/crc/data", O_RDONLY);
        varo_assert((int)read(data, line, sizeof(line)) == n);
        sscanf(line, "%8u %8x", &frame, &crc[0]);
        varo_assert_neq_u32(crc[0], first);
        close(data);
        varo_remove_fb(fd, &fb);
    }

    varo_exit();
}
