/*
 * The model server: the kernel side of every DRM device of one machine,
 * shared by all processes of a run. One thread runs the request loop;
 * object memory lives in memfd pools that clients map and read directly.
 */
#pragma once

#include "channel.h"
#include "driver.h"
#include "machine.h"
#include "wire.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace drm_model {

inline constexpr unsigned DRM_IOCTL_BASE_TYPE = 'd';

class Vfs;
class Model;

/* Named misbehaviours, chosen with --fault. */
struct Faults {
    bool gem_close_accepts_unknown = false;
    bool file_release_keeps_objects = false;
    bool release_hangs_queued = false;
    bool cpu_mmap_holds_no_reference = false;
    bool cpu_mmap_refuses_large = false;
    bool execbuf_writes_argument = false;
    bool store_dword_misplaced = false;
    bool blit_drops_last_row = false;
    bool context_destroy_ignores_pad = false;
    bool context_destroy_unknown_succeeds = false;
    bool execbuf_ignores_context = false;
    bool pread_clamps_range = false;
    bool pwrite_clamps_range = false;
    bool purged_object_maps_zeros = false;
    bool flink_names_anew = false;
    bool flink_holds_reference = false;
    bool file_table_unlimited = false;
    bool flink_name_dies_with_file = false;
    bool execbuf_refuses_handle_lut = false;
    bool gem_open_skips_handle = false;
    bool swizzle_reported_wrong = false;
    bool gtt_view_keeps_old_tiling = false;
    bool pwrite_not_inverse_of_pread = false;
    bool stride_limit_past_maximum = false;
    bool fences_none_available = false;
    bool blit_ignores_dst_tiling = false;
    bool fences_deadlock_from_gen4 = false;
    bool fence_steal_from_freed_fails = false;
    bool tiled_gtt_fault_sigbus = false;
    bool swapped_tiled_object_loses_swizzle = false;
    bool rmfb_keeps_scanout = false;
    bool connector_ignores_force = false;
    bool load_detect_unknown = false;
    bool edid_modes_not_pruned = false;
    bool dotclock_unchecked = false;
    bool fdi_lanes_unchecked = false;
    bool bgcolor_refused = false;
    bool scanout_reads_stale_pixels = false;
    bool scanout_keeps_caching = false;
    bool execbuf_accepts_duplicate_object = false;
    bool placement_ignores_alignment = false;
    bool reloc_delta_unsigned = false;
    bool reloc_no_writeback = false;
    bool reloc_no_slow_path = false;
    bool reloc_list_one_page = false;
    bool cs_prefetch_faults = false;
    bool placement_never_evicts = false;
    bool busy_object_freed_at_close = false;
    bool syncobj_import_accepts_drm = false;
    bool vgem_fence_hidden = false;
    bool vgem_expiry_unreported = false;
    bool prime_import_needs_handle = false;
    bool execbuf_context_einval = false;
    bool topology_zero = false;
    bool topology_enodev = false;
    bool auth_magic_twice = false;
    bool magics_shared = false;
    bool slave_becomes_master = false;
    bool auth_dropped_with_master = false;
    bool reg_read_accepts_any = false;
    bool timestamp_frozen = false;
    bool timestamp_runs_backwards = false;
    bool spinner_misses_cpu_write = false;
    bool missed_interrupt_spurious = false;
    bool reset_drops_queued = false;
    bool cs_tlb_stale = false;
    bool pipe_control_unmasked = false;
    bool caching_change_skips_flush = false;
    bool no_reloc_trusts_presumed = false;
    bool context_destroy_busy_object = false;
    bool copy_interrupt_lost = false;
    bool reset_leaks_context_pin = false;
};
struct FaultDesc {
    const char *name;
    const char *summary;
    bool Faults::*flag;
    /* The test programs that must fail under the fault (one subtest at
     * least), space-separated: the suite's fault matrix. "PROGRAM@MACHINE"
     * names the machine it must fail on, where the default one makes it
     * skip. */
    const char *caught_by;
};
const std::vector<FaultDesc> &fault_table();

/* Object memory: large sparse memfds carved into page-aligned ranges.
 * Freed ranges have their pages punched out and are reused. */
class Memory {
public:
    ~Memory();
    /* false when no range could be had (ENOMEM) */
    bool alloc(uint64_t size, uint32_t &pool, uint64_t &offset);
    void free(uint32_t pool, uint64_t offset, uint64_t size);
    int pool_fd(uint32_t pool) const;
    bool read(uint32_t pool, uint64_t offset, void *buf, size_t len) const;
    bool write(uint32_t pool, uint64_t offset, const void *buf, size_t len);
    /* Drops the pages of a range; it stays allocated and reads as zeros. */
    void discard(uint32_t pool, uint64_t offset, uint64_t size);
    /* Whether any page of the range was ever touched. */
    bool touched(uint32_t pool, uint64_t offset, uint64_t size) const;
    /* Bytes of memory the pools take now. */
    uint64_t resident() const;

private:
    struct Pool {
        int fd = -1;
        uint64_t size = 0;
        uint64_t live = 0;
        std::map<uint64_t, uint64_t> free_by_off;          /* offset -> size */
        std::multimap<uint64_t, uint64_t> free_by_size;    /* size -> offset */
    };
    bool new_pool(uint64_t size, uint32_t &id);
    void insert_free(Pool &p, uint64_t off, uint64_t size);
    std::map<uint32_t, Pool> pools_;
    uint32_t next_pool_ = 1;
};

struct Device;
struct DrmFile;
struct DmaBuf;
struct Syncobj;

/* What object pages and locked memory take of the machine's RAM. */
struct RamAccount {
    uint64_t pinned = 0; /* pages of objects the driver holds */
    uint64_t locked = 0; /* mlock'd by the processes */
};

struct Object {
    uint64_t id = 0;
    Device *dev = nullptr;
    uint64_t size = 0;
    uint32_t pool = 0;
    uint64_t pool_off = 0;
    uint32_t handle_refs = 0; /* handles naming it, in any file */
    uint32_t map_refs = 0;    /* CPU mappings in any process */
    uint64_t mmap_offset = 0; /* fake offset for mmap of the descriptor */
    /* The layout the object's GTT and dumb views detile (views.cpp). */
    uint32_t tiling = 0, stride = 0;
    /* Backing pages (views.cpp): the driver holds them once it has pinned
     * them (set-domain, pread/pwrite, a GTT fault); madv is the advice of
     * GEM_MADVISE, PURGED once they were discarded. */
    bool has_pages = false;
    uint32_t madv = 0;
    struct View *view = nullptr; /* GTT and dumb mappings */
    std::unique_ptr<DriverPart> part; /* the driver's, from object_init */
    DmaBuf *dmabuf = nullptr; /* its dma-buf, kept while it has handles (prime.cpp) */
    uint32_t name = 0; /* global name (GEM_FLINK), 0 for none */
    uint64_t named_by = 0; /* the file whose GEM_FLINK gave it (DrmFile::key) */
};

/* A dma-buf (prime.cpp): an object shared through descriptors. Each
 * descriptor a program holds is a socket whose other end the server
 * keeps; the dma-buf lives while one is open, while its object has
 * handles, or while a request waits on it, and it keeps the object. */
struct DmaBuf {
    uint64_t id = 0;
    Object *obj = nullptr;
    int accmode = 0;   /* O_RDONLY or O_RDWR, from the first export */
    uint32_t refs = 0; /* open sockets, the object's link, waiters */
};

struct Device {
    const DeviceDesc *desc = nullptr;
    const DriverOps *drv = nullptr;
    const Faults *faults = nullptr; /* the run's, for what a driver answers */
    int index = 0;
    uint32_t minor_primary = 0;
    uint32_t minor_render = 0; /* 0: the driver has no render nodes */
    DrmFile *master = nullptr;
    uint64_t objects = 0, object_bytes = 0;
    uint64_t next_mmap_offset = 1ull << 32;
    std::unordered_map<uint64_t, Object *> by_mmap_offset;
    std::unique_ptr<DriverPart> part; /* the driver's, if it keeps one */
    /* Global names (names.cpp): the lowest free one is handed out. */
    std::map<uint32_t, Object *> names;
    std::set<uint32_t> free_names; /* below names' end */
    std::shared_ptr<struct Display> display; /* mode setting (kms.h), if it has a display */
};

struct DrmFile {
    uint64_t key = 0; /* inode of the file's socket */
    uint32_t id = 0;  /* serial, for debugfs "clients" */
    int fd = -1;
    Device *dev = nullptr;
    uint32_t minor = 0;
    bool render = false;
    pid_t pid = 0;
    std::vector<Object *> handles; /* index = handle; [0] unused */
    std::set<uint32_t> free_handles;
    uint32_t nhandles = 0;
    uint32_t magic = 0;
    bool magic_taken = false; /* AUTH_MAGIC used the magic up */
    bool master = false, was_master = false, authenticated = false;
    /* The master the file was opened under or made itself (primary nodes):
     * its bus id, set by SET_VERSION, is what GET_UNIQUE answers. */
    std::shared_ptr<std::string> master_unique;
    bool made_master = false;
    uid_t uid = 0;
    uint64_t client_caps = 0;
    uint32_t event_space = 4096; /* bytes of events not yet reserved (the kernel's event_space) */
    std::unordered_map<uint64_t, uint32_t> prime; /* dma-buf id -> handle: the file's prime lookup */
    std::map<uint32_t, std::shared_ptr<Syncobj>> syncobjs; /* by handle (syncobj.cpp) */
    /* Requests on the file being handled now (one may wait with the lock
     * released); its release waits for the last, as the kernel's file
     * reference held by an ioctl in progress makes it wait. */
    int in_flight = 0;
    bool released = false;
};

struct Process {
    uint64_t token = 0;
    pid_t pid = 0;
    std::unordered_map<uint64_t, uint32_t> maps; /* object id -> mappings */
    int channels = 0;
    uint64_t locked = 0;          /* bytes mlock'd, charged to the machine's RAM */
    std::set<uint64_t> zapped;    /* objects whose views it must map again */
};

/* One request being answered. */
struct Request {
    Model &model;
    DrmFile &file;
    Process *proc;
    uint64_t request;
    uint8_t *arg;      /* argument bytes, updated in place for the reply */
    uint32_t arg_len;
    std::vector<wire::Action> actions;
    std::string extra; /* bytes ACT_COPY_OUT takes from */
    int pass_fd = -1;  /* a descriptor of ours to pass with the reply (ACT_FD), closed after it */

    /* Copies bytes into the caller's memory at user address addr. */
    void copy_out(uint64_t addr, const void *data, size_t len);
    /* Whether the calling process holds CAP_SYS_ADMIN now. */
    bool caller_is_admin() const;
    /* Reads and writes the caller's memory at once, any amount (object
     * lists, relocations, mode-setting arrays); false where the kernel
     * would give EFAULT. */
    bool read_user(uint64_t addr, void *buf, size_t len) const;
    bool write_user(uint64_t addr, const void *buf, size_t len) const;
    /* Writes values[i] (8 bytes) at addrs[i], in order, in as few system
     * calls as the kernel allows; the number written before the first
     * that failed (n when all were). */
    size_t write_user_u64s(const uint64_t *addrs, const uint64_t *values, size_t n) const;
    template <class T> T &args() { return *reinterpret_cast<T *>(arg); }
};

/* Whether process pid holds CAP_SYS_ADMIN now (uid 0 if that cannot be
 * read). */
bool process_is_admin(pid_t pid, uid_t uid);

/* Returns 0 or a positive errno. */
using Handler = std::function<int(Request &)>;

/* Who may make a request, as the kernel's ioctl flags say. */
enum RequestFlags : uint32_t {
    REQ_RENDER = 1, /* allowed on render nodes */
    REQ_MASTER = 2, /* only the master */
    REQ_AUTH = 4,   /* only authenticated files (on primary nodes) */
    REQ_ROOT = 8,   /* only root */
};

struct Stats {
    uint64_t requests = 0;
    uint64_t channels = 0; /* request channels opened */
    uint64_t objects_created = 0;
    uint64_t files_opened = 0;
    uint64_t unknown_requests = 0;
    std::set<uint64_t> unknown;
    std::set<std::pair<std::string, uint64_t>> unknown_queries; /* ("getparam", 99) */
    uint64_t peak_objects = 0;
    uint64_t spins_skipped = 0; /* waits that slept at once: more runnable threads than CPUs */
    uint64_t refused = 0;       /* connections of processes not of the run */
    uint64_t reloc_slow_paths = 0; /* execbuffers that copied their relocations again, faulting */
};

class Model {
public:
    Model(const MachineDesc &machine, const Faults &faults, const std::string &rundir);
    ~Model();

    /* Opens the listening socket and builds the file tree. */
    bool start(std::string &error);
    int listen_fd() const { return listen_fd_; }
    /* Serves one batch of ready connections; waits at most timeout_ms. */
    void poll_once(int timeout_ms);
    /* Drains pending messages and releases what is left; then the figures
     * are final. */
    void shut_down();
    void write_report(FILE *out) const;
    void log(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    void set_log(FILE *f) { log_ = f; }
    /* Logs every request that reaches the server, with its result. */
    void set_trace(bool on) { trace_ = on; }
    /* Raises the server's descriptor limit to the hard limit and keeps a
     * descriptor in reserve for refusing connections when they run out. */
    void raise_fd_limit();
    /* Runs f with the model's lock released (a request that waits for the
     * GPU); what the request looked up may be gone afterwards. */
    template <class F> void unlocked(F &&f)
    {
        lock_.unlock();
        f();
        lock_.lock();
    }
    /* Calls cb from the loop whenever fd is readable. */
    void watch(int fd, std::function<void()> cb);
    /* Keeps our end of a socket whose other end is a program's descriptor
     * (a dma-buf, a sync file): on_close runs, with the lock held, once
     * the program has closed every copy of it. */
    void hold_socket(int fd, std::function<void()> on_close);
    /* dma-bufs by id (prime.cpp). */
    std::unordered_map<uint64_t, std::unique_ptr<DmaBuf>> &dmabufs() { return dmabufs_; }

    /* Requests: keyed by the full request number. */
    void add_request(Driver drv, uint64_t request, uint32_t flags, Handler h);
    void add_core_request(uint64_t request, uint32_t flags, Handler h);
    /* A query the model has no answer for (a parameter, a capability):
     * logged and reported, so that later work finds it. */
    void unknown_query(const char *what, uint64_t key);
    /* A request the model does not know, or not for this driver. */
    void unknown_request(uint64_t request);

    /* DRM events (events.cpp): a request that will send one reserves its
     * room first (ENOMEM when the file's 4096 bytes are taken, as
     * drm_event_reserve_init), then sends it or gives the room back; the
     * room returns when the program has read the event. */
    int event_reserve(DrmFile &f, uint32_t len);
    void event_cancel(DrmFile &f, uint32_t len);
    void event_send(DrmFile &f, const void *event, uint32_t len);
    void events_read(DrmFile &f, uint32_t len);

    /* ENFILE when the machine's file table (file-max) is full and the
     * caller may not exceed it, else 0: a driver asks before it makes an
     * object, whose backing is a file in the kernel. */
    int file_table_full(const Request &r) const;
    /* Object life, shared by every driver. */
    Object *object_create(Device &dev, uint64_t size, int &err);
    uint32_t handle_install(DrmFile &f, Object *obj);
    Object *handle_lookup(DrmFile &f, uint32_t handle);
    bool handle_remove(DrmFile &f, uint32_t handle);
    void object_unref(Object *obj);
    /* Drops the object's global name (names.cpp); names_file_gone is
     * told of each file released. */
    void name_release(Object &obj);
    void names_file_gone(DrmFile &f);
    uint64_t object_mmap_offset(Object *obj);
    /* Adds an ACT_MAP of [off, off+len) of the object to the reply. */
    void map_object(Request &r, Object *obj, uint64_t off, uint64_t len, uint64_t field, uint32_t prot);

    /* A module's parameters (/sys/module/<module>/parameters), shared by
     * all devices of its driver. */
    std::map<std::string, std::string> &module_params(const std::string &module) { return module_params_[module]; }
    Memory &memory() { return memory_; }
    const MachineDesc &machine() const { return machine_; }
    /* /proc/sys/fs/file-max and nr_open: the machine's figures until root
     * writes them (the model's own, never the host's). */
    uint64_t file_max = 0, nr_open = 0;
    const Faults &faults() const { return faults_; }
    std::vector<std::unique_ptr<Device>> &devices() { return devices_; }
    const std::map<uint64_t, std::unique_ptr<DrmFile>> &files() const { return files_; }
    Stats &stats() { return stats_; }
    Vfs &vfs() { return *vfs_; }
    /* Object memory and locked memory against the machine's RAM (views.cpp). */
    RamAccount &ram() { return ram_; }
    const std::unordered_map<uint64_t, std::unique_ptr<Object>> &objects() const { return objects_; }
    const std::unordered_map<uint64_t, std::unique_ptr<Process>> &processes() const { return procs_; }

private:
    /* The server's side of a channel: its request area and whether its
     * program side is gone. Shared by the connection and its thread. */
    struct Chan {
        int fd = -1;
        pid_t pid = 0;
        wire::Area *area = nullptr;
        std::atomic<bool> dead{false};
        ~Chan();
    };
    struct Conn {
        int fd = -1;
        /* DEAD: a channel whose process is gone and released; its thread
         * closes it. */
        enum { NEW, FILE, CHANNEL, DEAD, HELD, SOCKET } kind = NEW;
        DrmFile *file = nullptr;
        std::string held; /* HELD: the model's file held open (Vfs::held) */
        Process *proc = nullptr;
        pid_t pid = 0;
        uid_t uid = 0;
        std::shared_ptr<Chan> chan; /* CHANNEL */
        std::function<void()> on_close; /* SOCKET: hold_socket's */
    };

public:
    /* A message for a socket, sent once the lock is released. */
    struct Outgoing {
        int fd;
        std::string bytes;
        int pass_fd;      /* a descriptor of our own to pass and close, or -1 */
        bool close_after; /* a refused connection */
    };

private:

    void accept_all();
    bool of_the_run(pid_t pid);
    void serve(Conn &c);
    void start_channel(int fd, int area_fd);
    void channel_gone(Chan &ch);
    static void flush_outbox();
    void take_releases();
    void retire_channel(Conn &c);
    void channel_loop(std::shared_ptr<Chan> ch);
    void hang_up(int fd);
    void dispatch(Conn &c, const wire::Header &h, uint8_t *payload, uint32_t len, int passed_fd);
    void reply(int fd, wire::Header h, const uint8_t *arg, uint32_t arg_len,
               const std::vector<wire::Action> &acts, const std::string &extra, int send_fd = -1);
    void reply_error(int fd, const wire::Header &h, int err);
    void open_file(Conn &c, const wire::Header &req, const wire::OpenArgs &a);
    void release_file(DrmFile *f);
    void finish_release(DrmFile *f);
    void release_process(Process *p);
    void expire_pending();
    void do_ioctl(Conn &c, const wire::Header &h, uint8_t *payload, uint32_t len);
    void do_mmap(Conn &c, const wire::Header &h, const wire::MmapArgs &a);
    void copy_out_now(Request &r, wire::Header &out);
    void do_dmabuf(Conn &c, const wire::Header &h, const uint8_t *payload, uint32_t len); /* prime.cpp */
    void do_syncfile(Conn &c, const wire::Header &h, const uint8_t *payload, uint32_t len); /* syncfile.cpp */
    Device *device_for_minor(uint32_t minor, bool &render);
    void fill_process_reply(wire::ProcessReply &r) const;

    const MachineDesc &machine_;
    Faults faults_;
    std::string rundir_;
    /* One lock over all state: requests are short, and a request that
     * waits must wait on a condition of its own with the lock released. */
    std::mutex lock_;
    std::condition_variable threads_done_;
    int channel_threads_ = 0;
    int listen_fd_ = -1;
    int epoll_fd_ = -1;
    int reserve_fd_ = -1;
    FILE *log_ = nullptr;
    bool trace_ = false;
    Memory memory_;
    std::unique_ptr<Vfs> vfs_;
    std::vector<std::unique_ptr<Device>> devices_;
    std::unordered_map<int, Conn> conns_;
    std::unordered_map<int, std::function<void()>> watches_;
    std::map<uint64_t, std::unique_ptr<DrmFile>> files_;
    std::unordered_map<uint64_t, std::unique_ptr<Process>> procs_;
    std::map<uint64_t, std::chrono::steady_clock::time_point> pending_; /* forks */
    std::unordered_map<uint64_t, std::unique_ptr<Object>> objects_;
    std::unordered_map<uint64_t, std::unique_ptr<DmaBuf>> dmabufs_;
    struct Entry {
        Handler handler;
        uint32_t size; /* the kernel's argument size */
        uint32_t dir;  /* the kernel's _IOC_DIR: what is copied in and out */
        uint32_t flags;
    };
    std::map<std::pair<int, uint32_t>, Entry> driver_requests_;
    std::unordered_map<uint32_t, Entry> core_requests_;
    Stats stats_;
    RamAccount ram_;
    std::map<std::string, std::map<std::string, std::string>> module_params_;
    uint64_t next_object_ = 1;
    uint64_t next_token_ = 1;
    uint32_t next_file_ = 1;
    uint32_t next_magic_ = 0x1000;
};

/* Registration of the core requests (core.cpp); the drivers' come from
 * their DriverOps. */
void register_core(Model &m);
/* GEM_FLINK and GEM_OPEN (names.cpp). */
void register_names(Model &m);

/* PRIME (prime.cpp): the handle-to-fd and fd-to-handle requests; a handle
 * going from a file (before its reference is dropped), which ends the
 * file's lookup entry and, with the object's last handle, its link to its
 * dma-buf. */
void register_prime(Model &m);
void register_syncobj(Model &m);
void prime_handle_gone(Model &m, DrmFile &f, Object *obj);
/* The inode of the socket behind descriptor fd of the calling process:
 * 0, EBADF when fd is not open there, EINVAL when it is no socket. */
int caller_socket_inode(const Request &r, int fd, uint64_t &inode);
/* A descriptor the model owns for the caller (prime.cpp): a socket pair
 * whose program end goes with the reply (ACT_FD from a: its number at byte
 * field of the argument), named "<kind>.<tail>..." after the run's prefix
 * so that the interposer knows it; on_close(inode of the program's end)
 * runs as Model::hold_socket's. 0 or an errno (EMFILE). */
int give_descriptor(Request &r, const char *kind, const char *tail, bool cloexec, uint64_t field, wire::Action a,
                    uint64_t &inode, std::function<void(uint64_t inode)> on_close);

/* The pure queries of a device that clients may answer themselves:
 * version and capabilities (core.cpp) and the driver's parameters. */
void device_queries(const Device &dev, wire::DeviceInfo &di);

} // namespace drm_model
