/*
 * The mode-setting requests of a device with a display, as the kernel's
 * DRM core and the atomic helpers answer them for a legacy client:
 * resources, connectors (probing and current state), encoders, CRTCs,
 * planes, framebuffers, properties and blobs, vblank waits and events,
 * page flips. The vblank counter of an active CRTC advances with its
 * mode's refresh; events go out on the file's socket at their vblank
 * through the display's timer, which never takes the model's lock (each
 * pending event holds a descriptor of its own for the socket).
 */
#include "kms.h"

#include "i915/timer.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include <drm_fourcc.h>

namespace drm_model {

using Clock = std::chrono::steady_clock;

// A framebuffer. The console's one, made in display_create(), has no owner, a null obj and a
// pool_fd of -1; code that uses these fields must allow for that, and scanout_image() shows it as
// black.
struct KFb {
    uint32_t id;
    DrmFile *owner;
    Object *obj;
    uint32_t handle;
    int pool_fd; /* the object's pool, read without the model's lock */
    uint64_t pool_off;
    uint32_t width, height, format, pitch, offset, bpp, depth;
    uint64_t modifier;
    /* What the display read when it first scanned the framebuffer out
     * (kept only under the fault scanout-reads-stale-pixels). */
    std::shared_ptr<std::vector<uint8_t>> stale;
};

// pipe and type are fixed at creation. fb and crtc are both 0 while the plane is off and both
// nonzero while it shows something.
struct KPlane {
    uint32_t id;
    int pipe;
    int type; /* 0 overlay, 1 primary, 2 cursor */
    uint32_t fb = 0, crtc = 0;
};

// A CRTC's index in Display::crtcs equals its pipe. An inactive one keeps base, so the count
// neither falls nor restarts when it is lit again.
struct KCrtc {
    uint32_t id;
    int pipe;
    bool active = false;
    drm_mode_modeinfo mode{};
    uint32_t x = 0, y = 0;
    // FDI lanes counted by set_crtc() for its mode, 0 where the device does not share lanes;
    // check_modeset() reads pipe 1's when pipe 2 asks.
    int lanes = 0;
    /* The vblank counter: base at t0, one more every period while active. */
    uint64_t base = 0;
    Clock::time_point t0{};
    Clock::duration period{std::chrono::milliseconds(16)};
    // The vblank at which the last flip completes; page_flip() answers EBUSY until then.
    Clock::time_point flip_done{};
    std::string crc_source = "none";
    std::set<int> crc_fds; /* the opened data files' connections */
    // The pending crc_tick(), or 0 when no capture runs; kms_crc_open() starts one only from 0, so
    // one chain of ticks serves a CRTC however many files are open.
    uint64_t crc_timer = 0;
};

struct KConnector {
    uint32_t id, encoder;
    // Points into Display::desc.connectors, which therefore must not be resized or replaced once
    // display_create() has run.
    const ConnectorDesc *desc;
    uint32_t type_id;
    std::string name;
    // 0 lets the monitor decide, 1 and 2 force connected, 3 forces disconnected; read at the next
    // probe().
    int force = 0;
    bool has_override = false;
    std::string override_edid;
    uint32_t status = 2; /* connected 1, disconnected 2, unknown 3 */
    std::vector<drm_mode_modeinfo> modes;
    uint32_t width_mm = 0, height_mm = 0;
    uint32_t crtc = 0;
    uint64_t dpms = 0;
    uint32_t edid_blob = 0;
    bool probed = false;
};

struct KProp {
    uint32_t id;
    std::string name;
    uint32_t flags;
    std::vector<uint64_t> values;                          /* range: min, max */
    std::vector<std::pair<uint64_t, std::string>> enums;
};

struct Display {
    Device *dev;
    Model *model = nullptr;
    DisplayDesc desc;
    // One counter for planes, CRTCs, encoders, connectors, properties, framebuffers and blobs: an
    // id names one thing, so values and obj_props can be keyed by it alone. It starts at 1,
    // leaving 0 to mean none.
    uint32_t next_id = 1;
    std::vector<KPlane> planes;
    std::vector<KCrtc> crtcs;
    std::vector<KConnector> connectors;
    std::map<uint32_t, KFb> fbs;
    std::map<uint32_t, KProp> props;
    std::map<uint32_t, std::pair<DrmFile *, std::string>> blobs;
    std::map<std::pair<uint32_t, uint32_t>, uint64_t> values; /* (object, property) -> value */
    std::map<uint32_t, std::vector<uint32_t>> obj_props;     /* object -> its properties */
    std::map<DrmFile *, std::set<uint64_t>> pending;          /* timer ids of events to come */
    std::function<void(Model &, Object &)> pin_for_scanout;           /* the driver's, may be empty */
    uint32_t prop_dpms = 0, prop_edid = 0, prop_type = 0, prop_scaling = 0, prop_bg = 0;
    /* The timer and what its callbacks read: the scanout of each CRTC. */
    std::mutex crc_lock;
    // Declared last so that it is destroyed first: its destructor joins the thread while the lock,
    // CRTCs, planes and framebuffers its callbacks use still exist.
    std::unique_ptr<i915::Timer> timer;
};

namespace {

constexpr uint32_t OBJ_CRTC = DRM_MODE_OBJECT_CRTC, OBJ_CONNECTOR = DRM_MODE_OBJECT_CONNECTOR,
                   OBJ_PLANE = DRM_MODE_OBJECT_PLANE;

const char *connector_type_name(uint32_t type)
{
    switch (type) {
    case DRM_MODE_CONNECTOR_VGA: return "VGA";
    case DRM_MODE_CONNECTOR_DVII: return "DVI-I";
    case DRM_MODE_CONNECTOR_DVID: return "DVI-D";
    case DRM_MODE_CONNECTOR_LVDS: return "LVDS";
    case DRM_MODE_CONNECTOR_SVIDEO: return "SVIDEO";
    case DRM_MODE_CONNECTOR_DisplayPort: return "DP";
    case DRM_MODE_CONNECTOR_HDMIA: return "HDMI-A";
    case DRM_MODE_CONNECTOR_HDMIB: return "HDMI-B";
    case DRM_MODE_CONNECTOR_TV: return "TV";
    case DRM_MODE_CONNECTOR_eDP: return "eDP";
    default: return "Unknown";
    }
}

uint32_t encoder_type(uint32_t connector)
{
    switch (connector) {
    case DRM_MODE_CONNECTOR_VGA: return DRM_MODE_ENCODER_DAC;
    case DRM_MODE_CONNECTOR_LVDS: return DRM_MODE_ENCODER_LVDS;
    case DRM_MODE_CONNECTOR_TV:
    case DRM_MODE_CONNECTOR_SVIDEO: return DRM_MODE_ENCODER_TVDAC;
    case DRM_MODE_CONNECTOR_DisplayPort:
    case DRM_MODE_CONNECTOR_eDP: return DRM_MODE_ENCODER_TMDS;
    default: return DRM_MODE_ENCODER_TMDS;
    }
}

// The result is used untested by the handlers, so they may run only for a device that has a
// display.
Display *disp(Request &r)
{
    Display *d = display_of(*r.file.dev);
    d->model = &r.model;
    return d;
}

uint32_t add_prop(Display &d, const std::string &name, uint32_t flags, std::vector<uint64_t> values,
                  std::vector<std::pair<uint64_t, std::string>> enums)
{
    uint32_t id = d.next_id++;
    d.props[id] = KProp{id, name, flags, std::move(values), std::move(enums)};
    return id;
}

void attach(Display &d, uint32_t obj, uint32_t prop, uint64_t value)
{
    d.obj_props[obj].push_back(prop);
    d.values[{obj, prop}] = value;
}

KCrtc *crtc_by_id(Display &d, uint32_t id)
{
    for (auto &c : d.crtcs)
        if (c.id == id)
            return &c;
    return nullptr;
}
KPlane *plane_by_id(Display &d, uint32_t id)
{
    for (auto &p : d.planes)
        if (p.id == id)
            return &p;
    return nullptr;
}
KConnector *connector_by_id(Display &d, uint32_t id)
{
    for (auto &c : d.connectors)
        if (c.id == id)
            return &c;
    return nullptr;
}
KPlane *primary_of(Display &d, const KCrtc &c)
{
    for (auto &p : d.planes)
        if (p.pipe == c.pipe && p.type == 1)
            return &p;
    return nullptr;
}

bool copy_array(Request &r, uint64_t ptr, const void *data, size_t bytes)
{
    return bytes == 0 || r.write_user(ptr, data, bytes);
}

/* The vblank counter of a CRTC now. */
uint64_t vblank_count(const KCrtc &c, Clock::time_point now)
{
    if (!c.active || now < c.t0)
        return c.base;
    // Whole periods since t0: with base 100 and a 16 ms period, 40 ms after t0 gives 102.
    return c.base + (uint64_t)((now - c.t0) / c.period);
}
Clock::time_point vblank_time(const KCrtc &c, uint64_t seq)
{
    // The inverse of vblank_count(). The signed cast lets a seq below base give a time before t0:
    // with base 100, seq 98 lies two periods back.
    return c.t0 + c.period * (int64_t)(seq - c.base);
}

void crtc_start(KCrtc &c, const drm_mode_modeinfo &mode)
{
    auto now = Clock::now();
    // Counted with the old t0 and period before they are replaced, so the counter carries on over
    // a mode change.
    c.base = vblank_count(c, now);
    c.t0 = now;
    c.mode = mode;
    // The clock is in kHz, so total pixels times 1000000 over it is nanoseconds: 2200 by 1125 at
    // 148500 gives 16666666. A clock of 0 is divided as 1.
    uint64_t ns = (uint64_t)mode.htotal * mode.vtotal * 1000000ull / (mode.clock ? mode.clock : 1);
    if (mode.flags & DRM_MODE_FLAG_INTERLACE)
        ns /= 2;
    // Totals of 0 would give a period of 0, which vblank_count() divides by; 60 Hz stands in.
    c.period = std::chrono::nanoseconds(ns ? ns : 16666666);
    c.active = true;
}

// Turns a CRTC off with its connectors and planes. The callers hold crc_lock, since crc_tick()
// reads this state on the timer's thread.
void crtc_stop(Display &d, KCrtc &c)
{
    // Before active is cleared: after that vblank_count() answers the old base and the vblanks
    // since t0 would be lost.
    c.base = vblank_count(c, Clock::now());
    c.active = false;
    c.mode = {};
    c.lanes = 0;
    for (auto &conn : d.connectors)
        if (conn.crtc == c.id)
            conn.crtc = 0;
    for (auto &p : d.planes)
        if (p.pipe == c.pipe) {
            p.fb = 0;
            p.crtc = 0;
        }
}

/* A framebuffer goes: the planes that show it are turned off, and a CRTC
 * whose primary plane showed it with them (the atomic helpers' rmfb). */
void fb_remove(Model &m, Display &d, uint32_t id)
{
    auto it = d.fbs.find(id);
    if (it == d.fbs.end())
        return;
    if (!m.faults().rmfb_keeps_scanout) {
        std::lock_guard<std::mutex> g(d.crc_lock);
        for (auto &p : d.planes) {
            if (p.fb != id)
                continue;
            // crtc_stop() clears this plane as well; the two assignments after it count for
            // overlays and cursors, whose CRTC stays on.
            if (p.type == 1)
                for (auto &c : d.crtcs)
                    if (c.pipe == p.pipe)
                        crtc_stop(d, c);
            p.fb = 0;
            p.crtc = 0;
        }
    }
    Object *obj = it->second.obj;
    {
        std::lock_guard<std::mutex> g(d.crc_lock);
        d.fbs.erase(it);
    }
    // The reference taken in add_fb_common() goes last, when no CRC tick can find the framebuffer
    // and read its object's pool any more.
    if (obj) {
        obj->handle_refs--;
        m.object_unref(obj);
    }
}

/* The EDID a probe reads: the override, else the monitor's. */
std::string edid_of(const KConnector &c)
{
    if (c.has_override)
        return c.override_edid;
    if (c.desc->connected)
        return std::string(c.desc->edid.begin(), c.desc->edid.end());
    // A connector forced on without a monitor ends here; probe() then offers modes_without_edid().
    return {};
}

// Refreshes status, modes, physical size and the EDID blob in one go. get_connector() calls it, so
// a changed force or override shows at the next probe and not before.
void probe(Model &m, Display &d, KConnector &c)
{
    int force = m.faults().connector_ignores_force ? 0 : c.force;
    if (force == 3)
        c.status = 2;
    else if (force == 1 || force == 2)
        c.status = 1;
    else
        c.status = c.desc->connected ? 1 : 2;
    // Status 3 skips the EDID reading below, leaving the connector without modes or blob.
    if (c.desc->type == DRM_MODE_CONNECTOR_VGA && m.module_params("i915")["load_detect_test"] == "1" &&
        m.faults().load_detect_unknown)
        c.status = 3;
    // Gathered apart from c.modes, whose old content the edid_modes_not_pruned fault still needs.
    std::vector<drm_mode_modeinfo> modes;
    std::string edid;
    if (c.status == 1) {
        edid = edid_of(c);
        EdidInfo info = edid_parse(reinterpret_cast<const uint8_t *>(edid.data()), edid.size());
        modes = info.modes;
        c.width_mm = info.width_mm;
        c.height_mm = info.height_mm;
        // A broken EDID is not published: the property reads 0.
        if (!info.valid)
            edid.clear();
        if (modes.empty())
            modes = modes_without_edid();
        /* Modes above the device's dot clock are pruned. */
        modes.erase(std::remove_if(modes.begin(), modes.end(),
                                   [&](const drm_mode_modeinfo &mo) {
                                       return d.desc.max_dotclock && (int)mo.clock > d.desc.max_dotclock;
                                   }),
                    modes.end());
    }
    if (m.faults().edid_modes_not_pruned && c.status == 1)
        for (const auto &old : c.modes)
            if (std::none_of(modes.begin(), modes.end(), [&](const auto &n) { return mode_equal(n, old); }))
                modes.push_back(old);
    c.modes = modes;
    /* The EDID property: a blob of what was read. */
    if (c.edid_blob)
        d.blobs.erase(c.edid_blob);
    c.edid_blob = 0;
    if (!edid.empty()) {
        // A fresh id for each probe; the one a client read earlier was erased above and now gives
        // ENOENT.
        c.edid_blob = d.next_id++;
        d.blobs[c.edid_blob] = {nullptr, edid};
    }
    d.values[{c.id, d.prop_edid}] = c.edid_blob;
    c.probed = true;
}

/* Modes a client sees: stereo ones only with the stereo client cap. */
std::vector<drm_mode_modeinfo> visible_modes(Request &r, const KConnector &c)
{
    std::vector<drm_mode_modeinfo> out;
    bool stereo = r.file.client_caps & (1ull << DRM_CLIENT_CAP_STEREO_3D);
    for (const auto &m : c.modes)
        if (stereo || !(m.flags & DRM_MODE_FLAG_3D_MASK))
            out.push_back(m);
    return out;
}

// Clients call twice: with counts of 0 to learn the sizes, then with arrays to fill. An array is
// written only when its count suffices, and the true count is returned either way: with three
// connectors and a count of 2, nothing is copied and 3 comes back. The other list requests below
// follow the same rule.
int get_resources(Request &r)
{
    Display &d = *disp(r);
    auto &a = r.args<drm_mode_card_res>();
    std::vector<uint32_t> fbs, crtcs, connectors, encoders;
    for (const auto &[id, fb] : d.fbs)
        if (fb.owner == &r.file)
            fbs.push_back(id);
    for (const auto &c : d.crtcs)
        crtcs.push_back(c.id);
    for (const auto &c : d.connectors) {
        connectors.push_back(c.id);
        encoders.push_back(c.encoder);
    }
    struct {
        uint32_t *count;
        __u64 *ptr;
        std::vector<uint32_t> *list;
    } lists[] = {
        {&a.count_fbs, &a.fb_id_ptr, &fbs},
        {&a.count_crtcs, &a.crtc_id_ptr, &crtcs},
        {&a.count_connectors, &a.connector_id_ptr, &connectors},
        {&a.count_encoders, &a.encoder_id_ptr, &encoders},
    };
    for (const auto &l : lists) {
        if (*l.count >= l.list->size() && !copy_array(r, *l.ptr, l.list->data(), l.list->size() * 4))
            return EFAULT;
        *l.count = (uint32_t)l.list->size();
    }
    a.min_width = a.min_height = 0;
    a.max_width = (uint32_t)d.desc.max_width;
    a.max_height = (uint32_t)d.desc.max_height;
    return 0;
}

int get_crtc(Request &r)
{
    Display &d = *disp(r);
    auto &a = r.args<drm_mode_crtc>();
    KCrtc *c = crtc_by_id(d, a.crtc_id);
    if (!c)
        return ENOENT;
    KPlane *p = primary_of(d, *c);
    a.fb_id = p ? p->fb : 0;
    a.x = c->x;
    a.y = c->y;
    a.gamma_size = 256;
    a.mode_valid = c->active;
    a.mode = c->active ? c->mode : drm_mode_modeinfo{};
    return 0;
}

int get_encoder(Request &r)
{
    Display &d = *disp(r);
    auto &a = r.args<drm_mode_get_encoder>();
    for (const auto &c : d.connectors)
        if (c.encoder == a.encoder_id) {
            a.encoder_type = encoder_type(c.desc->type);
            a.crtc_id = c.crtc;
            a.possible_crtcs = c.desc->possible_crtcs;
            a.possible_clones = 0;
            return 0;
        }
    return ENOENT;
}

// Answers from the last probe. A connector not yet probed is probed for whoever asks; later a
// probe takes both a zero count_modes and the master, so other clients see what was probed last.
int get_connector(Request &r)
{
    Display &d = *disp(r);
    auto &a = r.args<drm_mode_get_connector>();
    KConnector *c = connector_by_id(d, a.connector_id);
    if (!c)
        return ENOENT;
    /* A count of no modes asks for a probe (only the master's). */
    if ((a.count_modes == 0 && (r.file.master || !c->probed)) || !c->probed)
        probe(r.model, d, *c);
    std::vector<drm_mode_modeinfo> modes = visible_modes(r, *c);
    if (a.count_modes >= modes.size() && !copy_array(r, a.modes_ptr, modes.data(), modes.size() * sizeof(modes[0])))
        return EFAULT;
    a.count_modes = (uint32_t)modes.size();
    std::vector<uint32_t> props;
    std::vector<uint64_t> vals;
    for (uint32_t p : d.obj_props[c->id]) {
        props.push_back(p);
        vals.push_back(d.values[{c->id, p}]);
    }
    if (a.count_props >= props.size() &&
        (!copy_array(r, a.props_ptr, props.data(), props.size() * 4) ||
         !copy_array(r, a.prop_values_ptr, vals.data(), vals.size() * 8)))
        return EFAULT;
    a.count_props = (uint32_t)props.size();
    if (a.count_encoders >= 1 && !copy_array(r, a.encoders_ptr, &c->encoder, 4))
        return EFAULT;
    a.count_encoders = 1;
    a.encoder_id = c->crtc ? c->encoder : 0;
    a.connector_type = c->desc->type;
    a.connector_type_id = c->type_id;
    a.connection = c->status;
    // probe() leaves the old size in place when a monitor is gone, so status decides.
    a.mm_width = c->status == 1 ? c->width_mm : 0;
    a.mm_height = c->status == 1 ? c->height_mm : 0;
    a.subpixel = 1; /* unknown */
    return 0;
}

int get_property(Request &r)
{
    Display &d = *disp(r);
    auto &a = r.args<drm_mode_get_property>();
    auto it = d.props.find(a.prop_id);
    if (it == d.props.end())
        return ENOENT;
    const KProp &p = it->second;
    snprintf(a.name, sizeof(a.name), "%s", p.name.c_str());
    a.flags = p.flags;
    if (p.flags & DRM_MODE_PROP_ENUM) {
        std::vector<uint64_t> vals;
        std::vector<drm_mode_property_enum> en;
        for (const auto &[v, name] : p.enums) {
            vals.push_back(v);
            // Zeroed because the whole struct is copied out, the bytes after the name included.
            drm_mode_property_enum e{};
            e.value = v;
            snprintf(e.name, sizeof(e.name), "%s", name.c_str());
            en.push_back(e);
        }
        if (a.count_values >= vals.size() && !copy_array(r, a.values_ptr, vals.data(), vals.size() * 8))
            return EFAULT;
        if (a.count_enum_blobs >= en.size() && !copy_array(r, a.enum_blob_ptr, en.data(), en.size() * sizeof(en[0])))
            return EFAULT;
        a.count_values = (uint32_t)vals.size();
        a.count_enum_blobs = (uint32_t)en.size();
    } else {
        if (a.count_values >= p.values.size() &&
            !copy_array(r, a.values_ptr, p.values.data(), p.values.size() * 8))
            return EFAULT;
        a.count_values = (uint32_t)p.values.size();
        a.count_enum_blobs = 0;
    }
    return 0;
}

int get_blob(Request &r)
{
    Display &d = *disp(r);
    auto &a = r.args<drm_mode_get_blob>();
    auto it = d.blobs.find(a.blob_id);
    if (it == d.blobs.end())
        return ENOENT;
    const std::string &data = it->second.second;
    if (a.length >= data.size() && !copy_array(r, a.data, data.data(), data.size()))
        return EFAULT;
    a.length = (uint32_t)data.size();
    return 0;
}

uint32_t object_type(Display &d, uint32_t id)
{
    if (crtc_by_id(d, id))
        return OBJ_CRTC;
    if (connector_by_id(d, id))
        return OBJ_CONNECTOR;
    if (plane_by_id(d, id))
        return OBJ_PLANE;
    // Encoders, framebuffers and the rest end here, and the callers answer ENOENT.
    return 0;
}

int obj_get_properties(Request &r)
{
    Display &d = *disp(r);
    auto &a = r.args<drm_mode_obj_get_properties>();
    uint32_t type = object_type(d, a.obj_id);
    if (!type || (a.obj_type && a.obj_type != type))
        return ENOENT;
    std::vector<uint32_t> props;
    std::vector<uint64_t> vals;
    for (uint32_t p : d.obj_props[a.obj_id]) {
        props.push_back(p);
        vals.push_back(d.values[{a.obj_id, p}]);
    }
    if (a.count_props >= props.size() &&
        (!copy_array(r, a.props_ptr, props.data(), props.size() * 4) ||
         !copy_array(r, a.prop_values_ptr, vals.data(), vals.size() * 8)))
        return EFAULT;
    a.count_props = (uint32_t)props.size();
    return 0;
}

// The shared end of both set-property requests. The callers have made sure that obj and prop
// exist; here the property must belong to obj and the value must fit its kind before anything is
// stored.
int set_property_of(Request &r, uint32_t obj, uint32_t prop, uint64_t value)
{
    Display &d = *disp(r);
    const auto &list = d.obj_props[obj];
    // A known property that this object lacks is EINVAL, where an unknown id was ENOENT in the
    // caller.
    if (std::find(list.begin(), list.end(), prop) == list.end())
        return EINVAL;
    const KProp &p = d.props[prop];
    if (p.flags & DRM_MODE_PROP_IMMUTABLE)
        return EINVAL;
    if ((p.flags & DRM_MODE_PROP_RANGE) && (value < p.values[0] || value > p.values[1]))
        return EINVAL;
    if ((p.flags & DRM_MODE_PROP_ENUM) &&
        std::none_of(p.enums.begin(), p.enums.end(), [&](const auto &e) { return e.first == value; }))
        return EINVAL;
    if (prop == d.prop_bg && r.model.faults().bgcolor_refused)
        return EINVAL;
    d.values[{obj, prop}] = value;
    if (prop == d.prop_dpms)
        if (KConnector *c = connector_by_id(d, obj))
            c->dpms = value; /* the CRTC stays enabled, keeping its lanes */
    return 0;
}

int obj_set_property(Request &r)
{
    Display &d = *disp(r);
    auto &a = r.args<drm_mode_obj_set_property>();
    uint32_t type = object_type(d, a.obj_id);
    if (!type || (a.obj_type && a.obj_type != type))
        return ENOENT;
    if (!d.props.count(a.prop_id))
        return ENOENT;
    return set_property_of(r, a.obj_id, a.prop_id, a.value);
}

int connector_set_property(Request &r)
{
    Display &d = *disp(r);
    auto &a = r.args<drm_mode_connector_set_property>();
    if (!connector_by_id(d, a.connector_id) || !d.props.count(a.prop_id))
        return ENOENT;
    return set_property_of(r, a.connector_id, a.prop_id, a.value);
}

/* Formats: fourcc, bits per pixel, depth (0: no legacy depth). */
struct Format {
    uint32_t fourcc, bpp, depth;
};
// Searched by fourcc, and by bpp and depth in add_fb(): no two entries with a nonzero depth share
// both numbers, and a new one must not either. The order is the one plane_formats() reports.
const Format kFormats[] = {
    {DRM_FORMAT_C8, 8, 8},           {DRM_FORMAT_XRGB1555, 16, 15}, {DRM_FORMAT_RGB565, 16, 16},
    {DRM_FORMAT_XRGB8888, 32, 24},   {DRM_FORMAT_ARGB8888, 32, 32}, {DRM_FORMAT_XBGR8888, 32, 0},
    {DRM_FORMAT_XRGB2101010, 32, 30}, {DRM_FORMAT_XBGR2101010, 32, 0},
};
const Format *format_find(uint32_t fourcc)
{
    for (const auto &f : kFormats)
        if (f.fourcc == fourcc)
            return &f;
    return nullptr;
}

// Checks and registers a framebuffer for both the old and the new request. The reference and the
// table entry come after the last check, so a refusal leaves nothing to undo.
int add_fb_common(Request &r, drm_mode_fb_cmd2 &a)
{
    Display &d = *disp(r);
    constexpr uint64_t kXTiled = 0x0100000000000001ull, kYTiled = 0x0100000000000002ull;
    if (a.flags & ~(DRM_MODE_FB_INTERLACED | DRM_MODE_FB_MODIFIERS))
        return EINVAL;
    if ((a.flags & DRM_MODE_FB_MODIFIERS) && !r.file.dev->drv->mode_config.fb_modifiers)
        return EINVAL;
    if (!a.width || !a.height || a.width > (uint32_t)d.desc.max_width || a.height > (uint32_t)d.desc.max_height)
        return EINVAL;
    const Format *f = format_find(a.pixel_format);
    if (!f)
        return EINVAL;
    // Without the flag the modifier field is not looked at and the layout is linear.
    uint64_t modifier = (a.flags & DRM_MODE_FB_MODIFIERS) ? a.modifier[0] : 0;
    if (modifier != 0 && modifier != kXTiled && modifier != kYTiled)
        return EINVAL;
    Object *obj = r.model.handle_lookup(r.file, a.handles[0]);
    if (!obj)
        return ENOENT;
    // Bytes a row's pixels take; the pitch must also be a multiple of 64. At 1366 pixels of 32
    // bits the row is 5464 bytes and the smallest pitch 5504.
    uint64_t min_pitch = (uint64_t)a.width * f->bpp / 8;
    if (a.pitches[0] < min_pitch || (a.pitches[0] & 63))
        return EINVAL;
    // The last row needs its pixels but not the rest of its pitch: two rows of 5464 bytes at pitch
    // 5504 need 10968. Height is at least 1 by now, so height - 1 does not wrap.
    if ((uint64_t)a.offsets[0] + (uint64_t)a.pitches[0] * (a.height - 1) + min_pitch > obj->size)
        return EINVAL;
    uint32_t id = d.next_id++;
    obj->handle_refs++; /* the framebuffer's reference */
    // crc_tick() searches the map on the timer's thread, so an insertion must not run beside it.
    std::lock_guard<std::mutex> g(d.crc_lock);
    d.fbs[id] = KFb{id,        &r.file,      obj,       a.handles[0],   r.model.memory().pool_fd(obj->pool),
                    obj->pool_off, a.width,  a.height,  a.pixel_format, a.pitches[0],
                    a.offsets[0], f->bpp,    f->depth,  modifier};
    a.fb_id = id;
    return 0;
}

int add_fb2(Request &r) { return add_fb_common(r, r.args<drm_mode_fb_cmd2>()); }

int add_fb(Request &r)
{
    auto &a = r.args<drm_mode_fb_cmd>();
    drm_mode_fb_cmd2 b{};
    b.width = a.width;
    b.height = a.height;
    // Entries of depth 0 have no legacy name and are passed over; 32 bits at depth 24 finds
    // XRGB8888.
    for (const auto &f : kFormats)
        if (f.bpp == a.bpp && f.depth == a.depth && f.depth)
            b.pixel_format = f.fourcc;
    if (!b.pixel_format)
        return EINVAL;
    b.handles[0] = a.handle;
    b.pitches[0] = a.pitch;
    int err = add_fb_common(r, b);
    a.fb_id = b.fb_id;
    return err;
}

int rm_fb(Request &r)
{
    Display &d = *disp(r);
    uint32_t id = r.args<uint32_t>();
    auto it = d.fbs.find(id);
    // The console's framebuffer has no owner, so no client can remove it.
    if (it == d.fbs.end() || it->second.owner != &r.file)
        return ENOENT;
    fb_remove(r.model, d, id);
    return 0;
}

int get_fb(Request &r)
{
    Display &d = *disp(r);
    auto &a = r.args<drm_mode_fb_cmd>();
    auto it = d.fbs.find(a.fb_id);
    if (it == d.fbs.end())
        return ENOENT;
    const KFb &fb = it->second;
    a.width = fb.width;
    a.height = fb.height;
    a.pitch = fb.pitch;
    a.bpp = fb.bpp;
    a.depth = fb.depth;
    // Geometry is open to whoever asks; a handle, which opens the pixels, is left to the master
    // and administrators.
    a.handle = 0;
    if (fb.obj && (r.file.master || r.caller_is_admin()))
        a.handle = r.model.handle_install(r.file, fb.obj);
    return 0;
}

int dirty_fb(Request &r)
{
    Display &d = *disp(r);
    return d.fbs.count(r.args<drm_mode_fb_dirty_cmd>().fb_id) ? 0 : ENOENT;
}

/* FDI lanes a mode needs at 24 bits per pixel, 2.7 GHz links. */
int fdi_lanes(const drm_mode_modeinfo &m)
{
    // kHz times 24 bits plus 5 percent is kbit/s; a lane carries 2160000. At 148500 kHz that is
    // 3742200, rounded up to two lanes.
    uint64_t bps = (uint64_t)m.clock * 24 * 21 / 20;
    uint64_t per_lane = 270000ull * 8;
    return (int)((bps + per_lane - 1) / per_lane);
}

/* Whether the device can drive mode on CRTC c with these connectors. */
int check_modeset(Request &r, Display &d, KCrtc &c, const drm_mode_modeinfo &mode,
                  const std::vector<KConnector *> &conns)
{
    uint64_t clock = mode.clock;
    // Frame packing sends both eyes in each frame, at twice the pixel rate.
    if ((mode.flags & DRM_MODE_FLAG_3D_MASK) == DRM_MODE_FLAG_3D_FRAME_PACKING)
        clock *= 2;
    if (d.desc.max_dotclock && clock > (uint64_t)d.desc.max_dotclock && !r.model.faults().dotclock_unchecked)
        return EINVAL;
    for (KConnector *k : conns)
        if (!(k->desc->possible_crtcs & (1u << c.pipe)))
            return EINVAL;
    // Pipes 1 and 2 share four lanes. Pipe 1 may take more than two only while pipe 2 is off; pipe
    // 2 takes two at most, and none while pipe 1 holds more than two. A mode of 241500 kHz needs
    // three, so pipe 1 is refused it while pipe 2 is active.
    if (d.desc.fdi_lane_sharing && !r.model.faults().fdi_lanes_unchecked) {
        int lanes = fdi_lanes(mode);
        const KCrtc *b = d.crtcs.size() > 1 ? &d.crtcs[1] : nullptr;
        const KCrtc *cc = d.crtcs.size() > 2 ? &d.crtcs[2] : nullptr;
        if (lanes > 4)
            return EINVAL;
        if (c.pipe == 1 && lanes > 2 && cc && cc->active)
            return EINVAL;
        if (c.pipe == 2 && (lanes > 2 || (b && b->active && b->lanes > 2)))
            return EINVAL;
    }
    return 0;
}

// On both axes display end, sync start, sync end and total must follow in this order, equal values
// allowed. A clock of 0 is refused here, so crtc_start() gets a real one from set_crtc().
int check_mode(const drm_mode_modeinfo &m)
{
    if (m.clock > INT32_MAX)
        return ERANGE;
    if (!m.hdisplay || !m.vdisplay || m.hsync_start < m.hdisplay || m.hsync_end < m.hsync_start ||
        m.htotal < m.hsync_end || m.vsync_start < m.vdisplay || m.vsync_end < m.vsync_start ||
        m.vtotal < m.vsync_end || !m.clock)
        return EINVAL;
    return 0;
}

/* Rows a framebuffer needs for a mode: frame packing puts both eyes in
 * one frame with the blanking between them. */
uint32_t fb_rows_for(const drm_mode_modeinfo &m)
{
    // For 1080 lines with a vtotal of 1125 that makes 2205 rows.
    if ((m.flags & DRM_MODE_FLAG_3D_MASK) == DRM_MODE_FLAG_3D_FRAME_PACKING)
        return (uint32_t)m.vtotal + m.vdisplay;
    return m.vdisplay;
}

/* The visible pixels of a framebuffer as a CRTC shows them, read from
 * the pool without the model's lock. */
std::vector<uint8_t> scanout_image(const KFb &fb, const KCrtc &c)
{
    uint32_t cpp = fb.bpp / 8;
    size_t row_len = (size_t)c.mode.hdisplay * cpp;
    std::vector<uint8_t> image(row_len * c.mode.vdisplay);
    for (uint32_t y = 0; y < c.mode.vdisplay; y++) {
        uint8_t *row = image.data() + row_len * y;
        uint64_t off = fb.offset + (uint64_t)(y + c.y) * fb.pitch + (uint64_t)c.x * cpp;
        // pread() leaves the descriptor's position alone, so other users of the pool are not
        // disturbed. A row that cannot be read in full turns black, as does the console's
        // framebuffer with its descriptor of -1.
        if (fb.pool_fd < 0 || pread(fb.pool_fd, row, row_len, (off_t)(fb.pool_off + off)) != (ssize_t)row_len)
            std::fill(row, row + row_len, 0);
    }
    return image;
}

/* A framebuffer goes on a CRTC's primary plane: the driver pins its
 * object for the display. */
void scanout_begin(Model &m, Display &d, uint32_t fb_id, const KCrtc &c)
{
    // The callers hold crc_lock and have set the CRTC's mode and pan first, as the image may be
    // read with them at once.
    auto it = d.fbs.find(fb_id);
    if (it == d.fbs.end())
        return;
    if (it->second.obj && d.pin_for_scanout)
        d.pin_for_scanout(m, *it->second.obj);
    // The image is taken once and lives as long as the framebuffer; coming back to it later does
    // not refresh it.
    if (!m.faults().scanout_reads_stale_pixels || it->second.stale)
        return;
    it->second.stale = std::make_shared<std::vector<uint8_t>>(scanout_image(it->second, c));
}

// Lights a CRTC, changes its mode, pan or connectors, or turns it off. Whatever can be refused is
// refused before crc_lock is taken, so a failed call leaves the display as it was.
int set_crtc(Request &r)
{
    Display &d = *disp(r);
    auto &a = r.args<drm_mode_crtc>();
    KCrtc *c = crtc_by_id(d, a.crtc_id);
    if (!c)
        return ENOENT;
    if (!a.mode_valid) {
        if (a.count_connectors)
            return EINVAL;
        std::lock_guard<std::mutex> g(d.crc_lock);
        crtc_stop(d, *c);
        return 0;
    }
    KPlane *p = primary_of(d, *c);
    // -1 keeps the framebuffer now shown. With none shown the id becomes 0, which no framebuffer
    // has, and the lookup gives ENOENT.
    uint32_t fb_id = a.fb_id == (uint32_t)-1 ? (p ? p->fb : 0) : a.fb_id;
    auto fit = d.fbs.find(fb_id);
    if (fit == d.fbs.end())
        return ENOENT;
    if (int err = check_mode(a.mode))
        return err;
    const KFb &fb = fit->second;
    // In 64 bits, so a pan near the top of its range cannot wrap around and pass.
    if ((uint64_t)a.x + a.mode.hdisplay > fb.width || (uint64_t)a.y + fb_rows_for(a.mode) > fb.height)
        return ENOSPC;
    if (!a.count_connectors)
        return EINVAL;
    // Bounds the caller's count before a vector is sized by it.
    if (a.count_connectors > d.connectors.size())
        return ENOENT;
    std::vector<uint32_t> ids(a.count_connectors);
    if (!r.read_user(a.set_connectors_ptr, ids.data(), ids.size() * 4))
        return EFAULT;
    std::vector<KConnector *> conns;
    for (uint32_t id : ids) {
        KConnector *k = connector_by_id(d, id);
        if (!k)
            return ENOENT;
        conns.push_back(k);
    }
    if (int err = check_modeset(r, d, *c, a.mode, conns))
        return err;
    std::lock_guard<std::mutex> g(d.crc_lock);
    /* Connectors taken from other CRTCs; a CRTC left without any goes off. */
    for (KConnector *k : conns) {
        if (k->crtc && k->crtc != c->id) {
            uint32_t old = k->crtc;
            // Cleared first so that the search sees what remains: the old CRTC goes off unless
            // another connector still names it.
            k->crtc = 0;
            if (std::none_of(d.connectors.begin(), d.connectors.end(), [&](const auto &o) { return o.crtc == old; }))
                crtc_stop(d, *crtc_by_id(d, old));
        }
    }
    // Connectors dropped from the list lose the CRTC. The listed ones lose it too and get it back
    // just below, so the order of the two loops matters.
    for (auto &k : d.connectors)
        if (k.crtc == c->id)
            k.crtc = 0;
    for (KConnector *k : conns)
        k->crtc = c->id;
    // An active CRTC given the same mode keeps its vblank counter and phase; a pan or a new
    // framebuffer is no restart.
    if (!c->active || !mode_equal(c->mode, a.mode))
        crtc_start(*c, a.mode);
    c->mode = a.mode;
    c->x = a.x;
    c->y = a.y;
    c->lanes = d.desc.fdi_lane_sharing ? fdi_lanes(a.mode) : 0;
    if (p) {
        p->fb = fb_id;
        p->crtc = c->id;
        scanout_begin(r.model, d, fb_id, *c);
    }
    return 0;
}

int get_plane_resources(Request &r)
{
    Display &d = *disp(r);
    auto &a = r.args<drm_mode_get_plane_res>();
    bool universal = r.file.client_caps & (1ull << DRM_CLIENT_CAP_UNIVERSAL_PLANES);
    std::vector<uint32_t> ids;
    // Clients that have not asked for universal planes see overlays alone, without the primary and
    // cursor planes.
    for (const auto &p : d.planes)
        if (universal || p.type == 0)
            ids.push_back(p.id);
    if (a.count_planes >= ids.size() && !copy_array(r, a.plane_id_ptr, ids.data(), ids.size() * 4))
        return EFAULT;
    a.count_planes = (uint32_t)ids.size();
    return 0;
}

std::vector<uint32_t> plane_formats(const KPlane &p)
{
    if (p.type == 2)
        return {DRM_FORMAT_ARGB8888};
    std::vector<uint32_t> f;
    for (const auto &fmt : kFormats)
        f.push_back(fmt.fourcc);
    return f;
}

int get_plane(Request &r)
{
    Display &d = *disp(r);
    auto &a = r.args<drm_mode_get_plane>();
    KPlane *p = plane_by_id(d, a.plane_id);
    if (!p)
        return ENOENT;
    a.crtc_id = p->fb ? p->crtc : 0;
    a.fb_id = p->fb;
    // One bit, as a plane cannot leave its pipe: pipe 1 gives 2.
    a.possible_crtcs = 1u << p->pipe;
    a.gamma_size = 0;
    std::vector<uint32_t> formats = plane_formats(*p);
    if (a.count_format_types >= formats.size() &&
        !copy_array(r, a.format_type_ptr, formats.data(), formats.size() * 4))
        return EFAULT;
    a.count_format_types = (uint32_t)formats.size();
    return 0;
}

int set_plane(Request &r)
{
    Display &d = *disp(r);
    auto &a = r.args<drm_mode_set_plane>();
    KPlane *p = plane_by_id(d, a.plane_id);
    if (!p)
        return ENOENT;
    // A zero fb_id turns the plane off and the other arguments are not looked at. The CRTC runs on
    // even without its primary plane; crc_of() then counts black pixels.
    if (!a.fb_id) {
        std::lock_guard<std::mutex> g(d.crc_lock);
        p->fb = 0;
        p->crtc = 0;
        return 0;
    }
    KCrtc *c = crtc_by_id(d, a.crtc_id);
    if (!c)
        return ENOENT;
    auto fit = d.fbs.find(a.fb_id);
    if (fit == d.fbs.end())
        return ENOENT;
    if (c->pipe != p->pipe)
        return EINVAL;
    std::vector<uint32_t> formats = plane_formats(*p);
    if (std::find(formats.begin(), formats.end(), fit->second.format) == formats.end())
        return EINVAL;
    const KFb &fb = fit->second;
    // Source coordinates are 16.16 fixed point: a width of 1920 pixels arrives as 125829120,
    // compared with the framebuffer's width shifted alike in 64 bits.
    if ((uint64_t)a.src_x + a.src_w > (uint64_t)fb.width << 16 ||
        (uint64_t)a.src_y + a.src_h > (uint64_t)fb.height << 16)
        return ENOSPC;
    if ((int32_t)a.crtc_w < 0 || (int32_t)a.crtc_h < 0)
        return ERANGE;
    std::lock_guard<std::mutex> g(d.crc_lock);
    p->fb = a.fb_id;
    p->crtc = c->id;
    if (p->type == 1 && c->active)
        scanout_begin(r.model, d, a.fb_id, *c);
    return 0;
}

/* Holds a descriptor of a file's socket for an event still to be sent. */
struct EventFd {
    int fd;
    // From 3 up, so that the copy never lands on a standard stream. It is -1 when duplication
    // fails; send() then fails and the event is lost.
    explicit EventFd(int f) : fd(fcntl(f, F_DUPFD_CLOEXEC, 3)) {}
    ~EventFd()
    {
        if (fd >= 0)
            close(fd);
    }
};

void fill_time(drm_event_vblank &e, Clock::time_point t)
{
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    e.tv_sec = (uint32_t)(us / 1000000);
    e.tv_usec = (uint32_t)(us % 1000000);
}

/* Sends an event now, or at its vblank through the timer. */
void queue_event(Request &r, Display &d, const KCrtc &c, drm_event_vblank e, uint64_t seq)
{
    // The callers have reserved room with event_reserve() first, as nothing here reports a
    // failure.
    Clock::time_point when = vblank_time(c, seq);
    fill_time(e, when);
    e.sequence = (uint32_t)seq;
    if (when <= Clock::now()) {
        r.model.event_send(r.file, &e, sizeof(e));
        return;
    }
    // The event can go out though the file's own descriptor is closed by then. Shared because
    // std::function copies its callable, and a copied EventFd would close the descriptor twice.
    auto holder = std::make_shared<EventFd>(r.file.fd);
    // On the timer's one thread nothing may block or raise SIGPIPE: a full or closed socket just
    // loses the event.
    uint64_t id = d.timer->at(when, [holder, e] { send(holder->fd, &e, sizeof(e), MSG_DONTWAIT | MSG_NOSIGNAL); });
    d.pending[&r.file].insert(id);
}

int wait_vblank(Request &r)
{
    Display &d = *disp(r);
    auto &vbl = r.args<drm_wait_vblank>();
    uint32_t type = vbl.request.type;
    const uint32_t known = _DRM_VBLANK_TYPES_MASK | _DRM_VBLANK_FLAGS_MASK | _DRM_VBLANK_HIGH_CRTC_MASK;
    if (type & ~known || (type & _DRM_VBLANK_SIGNAL))
        return EINVAL;
    unsigned pipe = (type & _DRM_VBLANK_HIGH_CRTC_MASK) >> _DRM_VBLANK_HIGH_CRTC_SHIFT;
    if (type & _DRM_VBLANK_SECONDARY)
        pipe = 1;
    if (pipe >= d.crtcs.size())
        return EINVAL;
    // The reference outlasts the sleep below, as crtcs is not resized after display_create().
    KCrtc &c = d.crtcs[pipe];
    if (!c.active)
        return EINVAL;
    auto now = Clock::now();
    uint64_t cur = vblank_count(c, now);
    uint64_t seq = vbl.request.sequence;
    if (type & _DRM_VBLANK_RELATIVE)
        seq += cur;
    else /* the counter's low 32 bits as the caller knows them */
        seq = (cur & ~0xffffffffull) | seq;
    // Compared in 32 bits, as clients see the counter: up to 2^23 behind it is past, the rest is
    // still to come. With the counter at 100, 98 differs by 2 and has passed, while 101 differs by
    // 0xffffffff and has not.
    auto passed = [&](uint64_t now_seq) { return (uint32_t)(now_seq - seq) <= (1u << 23); };
    // A missed vblank becomes the next one instead of an immediate answer.
    if ((type & _DRM_VBLANK_NEXTONMISS) && passed(cur))
        seq = cur + 1;
    if (type & _DRM_VBLANK_EVENT) {
        if (int err = r.model.event_reserve(r.file, sizeof(drm_event_vblank)))
            return err;
        drm_event_vblank e{};
        e.base.type = DRM_EVENT_VBLANK;
        e.base.length = sizeof(e);
        e.user_data = vbl.request.signal;
        e.crtc_id = c.id;
        // An event for a passed vblank carries the present count and time, and queue_event() sends
        // it at once.
        if (passed(cur))
            seq = cur;
        queue_event(r, d, c, e, seq);
        // request and reply are one union: nothing of the request may be read after this.
        vbl.reply.sequence = (uint32_t)seq;
        return 0;
    }
    if (!passed(cur)) {
        Clock::time_point when = vblank_time(c, seq);
        if (when - now > std::chrono::seconds(3))
            return EBUSY;
        r.model.unlocked([&] { std::this_thread::sleep_until(when); });
        /* The display outlives requests; the CRTC may have changed. */
        cur = vblank_count(c, Clock::now());
    }
    drm_event_vblank t{};
    fill_time(t, vblank_time(c, cur));
    vbl.reply.sequence = (uint32_t)cur;
    vbl.reply.tval_sec = t.tv_sec;
    vbl.reply.tval_usec = t.tv_usec;
    return 0;
}

// Swaps the framebuffer under a running mode. The event is reserved before any state changes, and
// completion is modelled by flip_done and the event: the plane itself changes at once.
int page_flip(Request &r)
{
    Display &d = *disp(r);
    auto &a = r.args<drm_mode_crtc_page_flip_target>();
    if (a.flags & ~DRM_MODE_PAGE_FLIP_FLAGS || (a.flags & DRM_MODE_PAGE_FLIP_TARGET) == DRM_MODE_PAGE_FLIP_TARGET)
        return EINVAL;
    if ((a.flags & DRM_MODE_PAGE_FLIP_ASYNC) || (a.flags & DRM_MODE_PAGE_FLIP_TARGET))
        return EINVAL; /* neither asynchronous flips nor targets on this device */
    KCrtc *c = crtc_by_id(d, a.crtc_id);
    if (!c)
        return ENOENT;
    KPlane *p = primary_of(d, *c);
    if (!c->active || !p || !p->fb)
        return EBUSY;
    auto fit = d.fbs.find(a.fb_id);
    if (fit == d.fbs.end())
        return ENOENT;
    if ((uint64_t)c->x + c->mode.hdisplay > fit->second.width ||
        (uint64_t)c->y + fb_rows_for(c->mode) > fit->second.height)
        return ENOSPC;
    auto now = Clock::now();
    // One flip at a time: a second before the vblank of the first is refused.
    if (now < c->flip_done)
        return EBUSY;
    // The first vblank after now, for both the event and flip_done, so a client that flips again
    // on the event is not told EBUSY.
    uint64_t next = vblank_count(*c, now) + 1;
    if (a.flags & DRM_MODE_PAGE_FLIP_EVENT) {
        if (int err = r.model.event_reserve(r.file, sizeof(drm_event_vblank)))
            return err;
        drm_event_vblank e{};
        e.base.type = DRM_EVENT_FLIP_COMPLETE;
        e.base.length = sizeof(e);
        e.user_data = a.user_data;
        e.crtc_id = c->id;
        queue_event(r, d, *c, e, next);
    }
    c->flip_done = vblank_time(*c, next);
    std::lock_guard<std::mutex> g(d.crc_lock);
    p->fb = a.fb_id;
    scanout_begin(r.model, d, a.fb_id, *c);
    return 0;
}

/* The CRC of what a CRTC shows: a CRC-32 over the visible pixels of its
 * primary plane, the colour channels only (the X byte of XRGB is not
 * scanned out). Read from the pool without the model's lock. */
uint32_t crc_of(Model &m, Display &d, const KCrtc &c)
{
    // Called with crc_lock held, which keeps the planes and framebuffers still.
    if (!c.active)
        return 0;
    const KPlane *p = nullptr;
    for (const auto &pl : d.planes)
        if (pl.pipe == c.pipe && pl.type == 1)
            p = &pl;
    // Built on the first call. The inner subtraction gives a mask of ones when the low bit is set,
    // so the polynomial is applied without a branch; entry 128 comes out as the polynomial itself,
    // 0xedb88320.
    static const std::vector<uint32_t> table = [] {
        std::vector<uint32_t> t(256);
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t v = i;
            for (int k = 0; k < 8; k++)
                v = (v >> 1) ^ (0xedb88320u & (0u - (v & 1)));
            t[i] = v;
        }
        return t;
    }();
    uint32_t crc = 0xffffffffu;
    auto feed = [&](uint8_t byte) { crc = (crc >> 8) ^ table[(crc ^ byte) & 0xff]; };
    auto fit = p && p->fb ? d.fbs.find(p->fb) : d.fbs.end();
    if (fit == d.fbs.end()) {
        // Three zero bytes a pixel, which gives the same CRC as a black 32-bit framebuffer.
        for (uint32_t i = 0; i < (uint32_t)c.mode.vdisplay * c.mode.hdisplay * 3; i++)
            feed(0);
        return ~crc;
    }
    KFb &fb = fit->second;
    uint32_t cpp = fb.bpp / 8;
    // The stale copy serves while it has the size of the present mode; after a change of size the
    // pool is read.
    std::vector<uint8_t> image =
        fb.stale && fb.stale->size() == (size_t)c.mode.hdisplay * cpp * c.mode.vdisplay ? *fb.stale : scanout_image(fb, c);
    for (size_t px = 0; px < image.size(); px += cpp)
        for (uint32_t k = 0; k < std::min(cpp, 3u); k++)
            feed(image[px + k]);
    return ~crc;
}

void crc_tick(Model *m, Display *d, int idx);

// Callers hold crc_lock. at() takes the timer's lock inside it; the reverse cannot happen, because
// loop() releases its lock before it runs a callback.
void crc_schedule(Model &m, Display &d, KCrtc &c, int idx)
{
    auto now = Clock::now();
    // An inactive CRTC is looked at again every 16 ms, so the capture goes on once it is lit.
    Clock::time_point when = c.active ? vblank_time(c, vblank_count(c, now) + 1) : now + std::chrono::milliseconds(16);
    Model *mp = &m;
    Display *dp = &d;
    c.crc_timer = d.timer->at(when, [mp, dp, idx] { crc_tick(mp, dp, idx); });
}

/* At each vblank of a CRTC whose CRC is captured: one entry to every
 * opened data file, "frame crc crc crc crc crc". */
void crc_tick(Model *m, Display *d, int idx)
{
    std::lock_guard<std::mutex> g(d->crc_lock);
    KCrtc &c = d->crtcs[(size_t)idx];
    // With no reader left or no source the chain ends; the 0 lets kms_crc_open() start another.
    if (c.crc_fds.empty() || c.crc_source == "none") {
        c.crc_timer = 0;
        return;
    }
    if (c.active) {
        uint32_t crc = crc_of(*m, *d, c);
        char line[64];
        // At most 56 characters: six numbers of 8, the first up to 10 digits, five spaces and a
        // newline.
        int n = snprintf(line, sizeof(line), "%8u %8x %8x %8x %8x %8x\n",
                         (unsigned)vblank_count(c, Clock::now()), crc, 0u, 0u, 0u, 0u);
        // Without waiting, so a reader that falls behind loses lines instead of holding up the
        // timer.
        for (int fd : c.crc_fds)
            send(fd, line, (size_t)n, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    crc_schedule(*m, *d, c, idx);
}

} // namespace

Display *display_of(Device &dev) { return dev.display.get(); }

// Builds the display in the order the parts lean on each other: the copied description first, as
// connectors point into it; properties before the objects they are attached to; planes and CRTCs
// before the console that lights them. No lock is needed, as the timer has no entries and
// dev.display is set last.
void display_create(Device &dev, const DisplayDesc &desc)
{
    auto d = std::make_shared<Display>();
    d->dev = &dev;
    d->desc = desc;
    d->timer = std::make_unique<i915::Timer>();
    d->prop_dpms = add_prop(*d, "DPMS", DRM_MODE_PROP_ENUM, {}, {{0, "On"}, {1, "Standby"}, {2, "Suspend"}, {3, "Off"}});
    d->prop_edid = add_prop(*d, "EDID", DRM_MODE_PROP_BLOB | DRM_MODE_PROP_IMMUTABLE, {}, {});
    d->prop_type = add_prop(*d, "type", DRM_MODE_PROP_ENUM | DRM_MODE_PROP_IMMUTABLE, {},
                            {{0, "Overlay"}, {1, "Primary"}, {2, "Cursor"}});
    d->prop_scaling = add_prop(*d, "scaling mode", DRM_MODE_PROP_ENUM, {},
                               {{0, "None"}, {1, "Full"}, {2, "Center"}, {3, "Full aspect"}});
    if (desc.background_color)
        d->prop_bg = add_prop(*d, "background_color", DRM_MODE_PROP_RANGE, {0, 0xffffffffffffull}, {});
    for (int pipe = 0; pipe < desc.pipes; pipe++) {
        for (int type : {1, 0, 2}) {
            KPlane p{d->next_id++, pipe, type};
            attach(*d, p.id, d->prop_type, (uint64_t)type);
            d->planes.push_back(p);
        }
        KCrtc c;
        c.id = d->next_id++;
        c.pipe = pipe;
        if (desc.background_color)
            attach(*d, c.id, d->prop_bg, 0);
        d->crtcs.push_back(c);
    }
    std::map<uint32_t, uint32_t> per_type;
    for (const ConnectorDesc &cd : d->desc.connectors) {
        KConnector k;
        k.encoder = d->next_id++;
        k.id = d->next_id++;
        k.desc = &cd;
        // Numbered from 1 within a type: two DisplayPort connectors become DP-1 and DP-2.
        k.type_id = ++per_type[cd.type];
        k.name = std::string(connector_type_name(cd.type)) + "-" + std::to_string(k.type_id);
        attach(*d, k.id, d->prop_edid, 0);
        attach(*d, k.id, d->prop_dpms, 0);
        if (cd.scaling_mode)
            attach(*d, k.id, d->prop_scaling, 3);
        d->connectors.push_back(k);
    }
    /* The console lights CRTC 0 with the first connected connector that
     * can use it, in its preferred mode, on a framebuffer of its own. */
    for (auto &k : d->connectors) {
        if (!k.desc->connected || !(k.desc->possible_crtcs & 1) || d->crtcs.empty())
            continue;
        EdidInfo info = edid_parse(k.desc->edid.data(), k.desc->edid.size());
        if (info.modes.empty())
            continue;
        const drm_mode_modeinfo &mode = info.modes[0];
        uint32_t id = d->next_id++;
        // No owner, object or pool: it scans out black. The pitch is rounded up to 64 bytes, 5464
        // becoming 5504 for 1366 pixels.
        d->fbs[id] = KFb{id, nullptr, nullptr, 0, -1, 0, mode.hdisplay, mode.vdisplay, DRM_FORMAT_XRGB8888,
                         ((uint32_t)mode.hdisplay * 4 + 63) & ~63u, 0, 32, 24, 0};
        KCrtc &c = d->crtcs[0];
        crtc_start(c, mode);
        k.crtc = c.id;
        for (auto &p : d->planes)
            if (p.pipe == 0 && p.type == 1) {
                p.fb = id;
                p.crtc = c.id;
            }
        break;
    }
    dev.display = d;
}

// Undoes what a closing file left behind: pending events first, then its framebuffers with the
// planes and CRTCs showing them, then its blobs.
void kms_file_release(Model &m, DrmFile &f)
{
    Display *d = display_of(*f.dev);
    if (!d)
        return;
    auto it = d->pending.find(&f);
    if (it != d->pending.end()) {
        // An id whose event has gone out is still in the set; cancel() finds nothing for it and
        // returns false.
        for (uint64_t id : it->second)
            d->timer->cancel(id);
        // The key is the file's address, which a later file could get again.
        d->pending.erase(it);
    }
    // Collected first, because fb_remove() erases from the map being walked.
    std::vector<uint32_t> mine;
    for (const auto &[id, fb] : d->fbs)
        if (fb.owner == &f)
            mine.push_back(id);
    for (uint32_t id : mine)
        fb_remove(m, *d, id);
    /* Framebuffers whose scanout a fault kept: no owner any more. */
    for (auto &[id, fb] : d->fbs)
        if (fb.owner == &f)
            fb.owner = nullptr;
    // Blobs made by probe() have a null owner and stay.
    for (auto bit = d->blobs.begin(); bit != d->blobs.end();)
        bit = bit->second.first == &f ? d->blobs.erase(bit) : std::next(bit);
}

Handler kms_handler(uint64_t request)
{
    static const std::map<uint64_t, int (*)(Request &)> table = {
        {DRM_IOCTL_MODE_GETRESOURCES, get_resources},
        {DRM_IOCTL_MODE_GETCRTC, get_crtc},
        {DRM_IOCTL_MODE_SETCRTC, set_crtc},
        {DRM_IOCTL_MODE_GETENCODER, get_encoder},
        {DRM_IOCTL_MODE_GETCONNECTOR, get_connector},
        {DRM_IOCTL_MODE_GETPROPERTY, get_property},
        {DRM_IOCTL_MODE_SETPROPERTY, connector_set_property},
        {DRM_IOCTL_MODE_GETPROPBLOB, get_blob},
        {DRM_IOCTL_MODE_GETFB, get_fb},
        {DRM_IOCTL_MODE_ADDFB, add_fb},
        {DRM_IOCTL_MODE_RMFB, rm_fb},
        {DRM_IOCTL_MODE_PAGE_FLIP, page_flip},
        {DRM_IOCTL_MODE_DIRTYFB, dirty_fb},
        {DRM_IOCTL_MODE_GETPLANERESOURCES, get_plane_resources},
        {DRM_IOCTL_MODE_GETPLANE, get_plane},
        {DRM_IOCTL_MODE_SETPLANE, set_plane},
        {DRM_IOCTL_MODE_ADDFB2, add_fb2},
        {DRM_IOCTL_MODE_OBJ_GETPROPERTIES, obj_get_properties},
        {DRM_IOCTL_MODE_OBJ_SETPROPERTY, obj_set_property},
        {DRM_IOCTL_WAIT_VBLANK, wait_vblank},
    };
    auto it = table.find(request);
    return it == table.end() ? Handler() : Handler(it->second);
}

std::vector<KmsConnectorInfo> kms_connectors(Display &d)
{
    std::vector<KmsConnectorInfo> out;
    for (const auto &c : d.connectors)
        out.push_back({c.name, c.desc->type, c.force});
    return out;
}

int kms_num_crtcs(Display &d) { return (int)d.crtcs.size(); }
void kms_set_scanout_pin(Display &d, std::function<void(Model &, Object &)> pin) { d.pin_for_scanout = std::move(pin); }
int kms_max_dotclock(Display &d) { return d.desc.max_dotclock; }

// Takes effect at the next probe(); an index out of range is ignored.
void kms_set_force(Display &d, size_t i, int force)
{
    if (i < d.connectors.size())
        d.connectors[i].force = force;
}

void kms_set_edid_override(Display &d, size_t i, const std::string &edid, bool set)
{
    if (i >= d.connectors.size())
        return;
    d.connectors[i].has_override = set;
    d.connectors[i].override_edid = set ? edid : std::string();
}

std::string kms_edid_override(Display &d, size_t i)
{
    return i < d.connectors.size() ? d.connectors[i].override_edid : std::string();
}

// The index is not tested, here and in the three functions below: c must be below kms_num_crtcs().
std::string kms_crc_source(Display &d, int c)
{
    std::lock_guard<std::mutex> g(d.crc_lock);
    return d.crtcs[(size_t)c].crc_source;
}

int kms_set_crc_source(Display &d, int c, const std::string &source)
{
    if (source != "auto" && source != "none" && source != "pipe" && source != "plane1")
        return EINVAL;
    std::lock_guard<std::mutex> g(d.crc_lock);
    // A running capture notices none at its next tick and stops.
    d.crtcs[(size_t)c].crc_source = source == "none" ? "none" : source;
    return 0;
}

int kms_crc_open(Model &m, Display &d, int c, int fd)
{
    std::lock_guard<std::mutex> g(d.crc_lock);
    KCrtc &k = d.crtcs[(size_t)c];
    /* Only an active CRTC's CRCs can be captured, and only once a source
     * was chosen (so that a walk reading every file does not wait). */
    if (!k.active)
        return EIO;
    if (k.crc_source == "none")
        return EINVAL;
    // A negative fd just asks whether the file could be opened.
    if (fd < 0)
        return 0;
    k.crc_fds.insert(fd);
    // Later files join the chain already running; a second one would send every line twice.
    if (!k.crc_timer)
        crc_schedule(m, d, k, c);
    return 0;
}

void kms_crc_close(Display &d, int c, int fd)
{
    // crc_tick() sends under the same lock, so once this returns fd gets no more lines and may be
    // closed. The chain ends by itself at its next tick when the set is empty.
    std::lock_guard<std::mutex> g(d.crc_lock);
    d.crtcs[(size_t)c].crc_fds.erase(fd);
}

} // namespace drm_model
