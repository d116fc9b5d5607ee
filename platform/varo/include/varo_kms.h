/*
 * libvaro display helpers: names of pipes and connector types, the console
 * mode, connector overrides and EDIDs, framebuffers painted through cairo,
 * the display model (pipes, planes, outputs) with legacy and universal
 * commits, and pipe CRCs.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <cairo.h>
#include <xf86drmMode.h>

#ifdef __cplusplus
extern "C" {
#endif

/* "A", "B", "C", ...; "None" for -1. */
const char *kmstest_pipe_name(int pipe);
const char *kmstest_connector_type_str(int type);

/* The console (/dev/tty0) in graphics mode until the process ends, or
 * back in text mode now. */
void kmstest_set_vt_graphics_mode(void);
void kmstest_restore_vt_mode(void);

/* Connector overrides through the driver's debugfs files: forced state
 * (0 none, 1 on, 2 digital, 3 off) and an EDID in place of the monitor's
 * (null, 0: none). Both probe the connector afterwards; false when the
 * override could not be written. */
enum kmstest_force_connector_state {
    FORCE_CONNECTOR_UNSPECIFIED = 0,
    FORCE_CONNECTOR_ON = 1,
    FORCE_CONNECTOR_DIGITAL = 2,
    FORCE_CONNECTOR_OFF = 3,
};
bool kmstest_force_connector(int fd, drmModeConnector *connector, enum kmstest_force_connector_state state);
bool kmstest_force_edid(int fd, drmModeConnector *connector, const unsigned char *edid, size_t length);
/* Every connector of the first Mirel device forced on, and undone. */
void varo_enable_connectors(void);
void varo_reset_connectors(void);

/* EDID 1.3 blocks of 128 bytes: the base one (first mode 1920x1080@60, no
 * 1400x1050) and the alternative one (with 1400x1050@60). */
const unsigned char *varo_kms_get_base_edid(void);
const unsigned char *varo_kms_get_alt_edid(void);
/* The EDID with a CEA extension holding an HDMI block that offers 3D
 * modes (the mandatory formats and top-and-bottom and side-by-side for
 * three more); malloc'd. */
void kmstest_edid_add_3d(const unsigned char *edid, size_t length, unsigned char *new_edid_ptr[], size_t *new_length);

struct kmstest_connector_config {
    drmModeCrtc *crtc;
    drmModeConnector *connector;
    drmModeEncoder *encoder;
    drmModeModeInfo default_mode;
    int pipe;
    unsigned valid_crtc_idx_mask;
};
bool kmstest_get_connector_config(int fd, uint32_t connector_id, unsigned long crtc_idx_mask,
                                  struct kmstest_connector_config *config);
void kmstest_free_connector_config(struct kmstest_connector_config *config);
int kmstest_find_crtc_for_connector(int fd, drmModeRes *res, drmModeConnector *connector, uint32_t crtc_blacklist_idx_mask);
void kmstest_dump_mode(drmModeModeInfo *mode);
void kmstest_unset_all_crtcs(int fd, drmModeRes *resources);
bool kmstest_get_property(int fd, uint32_t object_id, uint32_t object_type, const char *name, uint32_t *prop_id,
                          uint64_t *value, drmModePropertyPtr *prop);
void kmstest_set_connector_dpms(int fd, drmModeConnector *connector, int mode);

/* Framebuffers: a GEM object with a framebuffer on it. fb_id first. */
typedef struct varo_fb {
    uint32_t fb_id;
    int fd;
    uint32_t gem_handle;
    uint32_t width, height;
    uint32_t drm_format;
    uint64_t modifier;
    uint32_t stride;
    uint64_t size;
    cairo_surface_t *cairo_surface;
    void *map;
} varo_fb_t;

uint32_t varo_bpp_depth_to_drm_format(int bpp, int depth);
unsigned int varo_create_fb(int fd, int width, int height, uint32_t format, uint64_t modifier, varo_fb_t *fb);
unsigned int varo_create_color_fb(int fd, int width, int height, uint32_t format, uint64_t modifier, double r,
                                  double g, double b, varo_fb_t *fb);
unsigned int varo_create_pattern_fb(int fd, int width, int height, uint32_t format, uint64_t modifier, varo_fb_t *fb);
/* A framebuffer laid out for the mode's stereo format; its id. */
unsigned int varo_create_stereo_fb(int drm_fd, drmModeModeInfo *mode, uint32_t format, uint64_t modifier);
void varo_remove_fb(int fd, varo_fb_t *fb);
cairo_t *varo_get_cairo_ctx(int fd, varo_fb_t *fb);
void varo_put_cairo_ctx(int fd, varo_fb_t *fb, cairo_t *cr);
void varo_paint_color(cairo_t *cr, int x, int y, int w, int h, double r, double g, double b);
void varo_paint_color_alpha(cairo_t *cr, int x, int y, int w, int h, double r, double g, double b, double a);
void varo_paint_test_pattern(cairo_t *cr, int width, int height);
void varo_draw_fill_fb(int fd, varo_fb_t *fb, uint32_t color);

/* The display model. */
enum varo_commit_style { COMMIT_LEGACY = 0, COMMIT_UNIVERSAL = 1, COMMIT_ATOMIC = 2 };
enum varo_atomic_crtc_properties { VARO_CRTC_BACKGROUND = 0, VARO_NUM_CRTC_PROPS };
#define PIPE_NONE (-1)
#define PIPE_ANY (-1)

typedef struct varo_display varo_display_t;
typedef struct varo_pipe varo_pipe_t;

typedef struct varo_plane {
    varo_pipe_t *pipe;
    int index;
    int type; /* DRM_PLANE_TYPE_* */
    drmModePlane *drm_plane;
    varo_fb_t *fb;
    bool fb_changed;
    uint32_t src_w, src_h;       /* of the framebuffer shown */
    uint32_t crtc_w, crtc_h;     /* on the screen */
} varo_plane_t;

struct varo_pipe {
    varo_display_t *display;
    int pipe;
    uint32_t crtc_id;
    int n_planes;
    varo_plane_t *planes;
    bool enabled;                /* lit by the last commit */
    uint32_t shown_connector;    /* what the last mode set lit */
    drmModeModeInfo shown_mode;
    uint32_t props[VARO_NUM_CRTC_PROPS];
    uint64_t values[VARO_NUM_CRTC_PROPS];
    uint32_t changed;            /* properties to send with the next commit */
};

typedef struct varo_output {
    varo_display_t *display;
    uint32_t id;
    char *name;
    struct kmstest_connector_config config;
    int pending_pipe;
    bool use_override_mode;
    drmModeModeInfo override_mode;
} varo_output_t;

struct varo_display {
    int drm_fd;
    int n_pipes;
    varo_pipe_t *pipes;
    int n_outputs;
    varo_output_t *outputs;
    bool is_atomic;
};

void varo_display_init(varo_display_t *display, int drm_fd);
void varo_display_fini(varo_display_t *display);
void varo_display_require_output(varo_display_t *display);
int varo_display_get_n_pipes(varo_display_t *display);
int varo_display_commit(varo_display_t *display);
int varo_display_commit2(varo_display_t *display, enum varo_commit_style s);
int varo_display_try_commit2(varo_display_t *display, enum varo_commit_style s);
/* One entry per pipe: the output chosen for it, or null; returns the
 * array. */
varo_output_t **__varo_pipe_populate_outputs(varo_display_t *display, varo_output_t **chosen_outputs);
/* Whether the output's connector is known, connected, has modes and can
 * be driven by the pipe. */
bool varo_pipe_connector_valid(int pipe, varo_output_t *output);
void varo_pipe_refresh(varo_display_t *display, int pipe, bool force);
bool varo_pipe_has_prop(varo_display_t *display, int pipe, enum varo_atomic_crtc_properties prop);
void varo_pipe_set_prop_value(varo_display_t *display, int pipe, enum varo_atomic_crtc_properties prop,
                              uint64_t value);
void varo_output_set_pipe(varo_output_t *output, int pipe);
drmModeModeInfo *varo_output_get_mode(varo_output_t *output);
void varo_output_override_mode(varo_output_t *output, drmModeModeInfo *mode);
varo_plane_t *varo_output_get_plane(varo_output_t *output, int plane_idx);
varo_plane_t *varo_output_get_plane_type(varo_output_t *output, int plane_type);
const char *varo_output_name(varo_output_t *output);
void varo_plane_set_fb(varo_plane_t *plane, varo_fb_t *fb);
void varo_plane_set_size(varo_plane_t *plane, int w, int h);
void varo_fb_set_size(varo_fb_t *fb, varo_plane_t *plane, uint32_t w, uint32_t h);

/* Pipe CRCs through the driver's debugfs CRC files. */
#define VARO_PIPE_CRC_SOURCE_AUTO 9
typedef struct {
    unsigned int frame;
    int n_words;
    uint32_t crc[10];
} varo_crc_t;
typedef struct varo_pipe_crc varo_pipe_crc_t;
void varo_require_pipe_crc(int fd);
varo_pipe_crc_t *varo_pipe_crc_new(int fd, int pipe, int source);
void varo_pipe_crc_free(varo_pipe_crc_t *pipe_crc);
void varo_pipe_crc_collect_crc(varo_pipe_crc_t *pipe_crc, varo_crc_t *out_crc);
void varo_assert_crc_equal(const varo_crc_t *a, const varo_crc_t *b);

#ifdef __cplusplus
}
#endif
