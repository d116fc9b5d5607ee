/*
 * Serves a modelled DRM machine to the processes of a run over a Unix packet socket. A client
 * connection's first message makes it a DRM file, a held virtual file or a channel; a channel then
 * gets its own thread and passes requests through a shared memory area. Both the event loop and
 * the channel threads enter dispatch with lock_ held, which guards the shared tables of
 * connections, processes, files and objects. Answers go through reply, and what must travel on a
 * socket waits in a per-thread outbox for flush_outbox. An object lives while handles or mappings
 * refer to it.
 */
#include "model.h"
#include "kms.h"

#include "host.h"
#include "i915/fences.h"
#include "vfs.h"
#include "views.h"

#include <fcntl.h>
#include <linux/ioctl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace drm_model {

using namespace wire;

// Ties each fault's text name to its flag in Faults through a member pointer, so that code can
// walk all faults without naming the fields, as write_report does to print those that are set. The
// entries are name, description, flag and a space-separated list of names, which may be empty. The
// table is built at the first call and the same one is returned from then on; its order is the
// order of the report.
const std::vector<FaultDesc> &fault_table()
{
    static const std::vector<FaultDesc> table = {
        {"gem-close-accepts-unknown", "DRM_IOCTL_GEM_CLOSE of a handle that does not exist succeeds",
         &Faults::gem_close_accepts_unknown, "bo_smoke"},
        {"file-release-keeps-objects", "releasing a DRM file leaves its objects allocated",
         &Faults::file_release_keeps_objects, ""},
        {"release-hangs-queued",
         "releasing a DRM file while its batches are still queued cuts them off on the engine: a GPU hang",
         &Faults::release_hangs_queued, "submit_release_race"},
        {"cpu-mmap-holds-no-reference",
         "a GEM_MMAP mapping holds no reference: closing the last handle frees the object under it",
         &Faults::cpu_mmap_holds_no_reference, "bo_cpuview_check"},
        {"cpu-mmap-refuses-large", "GEM_MMAP of more than the mappable aperture fails with ENOMEM",
         &Faults::cpu_mmap_refuses_large, ""},
        {"execbuf-writes-argument", "execbuffer2 writes its argument back to the caller (EFAULT where it is read-only)",
         &Faults::execbuf_writes_argument, "submit_smoke"},
        {"store-dword-misplaced", "MI_STORE_DWORD_IMM writes its value one dword past the address it names",
         &Faults::store_dword_misplaced, "submit_dword_store submit_dword_batches"},
        {"blit-drops-last-row", "XY_SRC_COPY_BLT copies every row of its rectangle but the last",
         &Faults::blit_drops_last_row, "copy_linear submit_cpu_fixup copy_then_download"},
        {"context-destroy-ignores-pad", "CONTEXT_DESTROY with a non-zero pad destroys the context instead of EINVAL",
         &Faults::context_destroy_ignores_pad, "submit_ctx_baddelete"},
        {"context-destroy-unknown-succeeds",
         "CONTEXT_DESTROY of the default context or of an id that names no context returns 0 instead of ENOENT",
         &Faults::context_destroy_unknown_succeeds, "submit_ctx_baddelete"},
        {"execbuf-ignores-context",
         "execbuffer2 runs a batch naming an unknown context id in the default context instead of ENOENT",
         &Faults::execbuf_ignores_context, "submit_ctx_run"},
        {"pread-clamps-range", "GEM_PREAD past the end of an object reads up to the end and succeeds instead of EINVAL",
         &Faults::pread_clamps_range, "bo_rw_ioctl_check"},
        {"pwrite-clamps-range", "GEM_PWRITE past the end of an object writes up to the end and succeeds instead of EINVAL",
         &Faults::pwrite_clamps_range, "bo_alloc_check"},
        {"purged-object-maps-zeros", "a purged object's GTT view maps zeroed pages instead of raising SIGBUS",
         &Faults::purged_object_maps_zeros, "bo_purgeable_check"},
        {"flink-names-anew", "GEM_FLINK gives an object a new global name each time; the old one is forgotten",
         &Faults::flink_names_anew, "bo_globalname_smoke"},
        {"flink-holds-reference", "a global name holds a reference on its object, which then outlives its last handle",
         &Faults::flink_holds_reference, "bo_globalname_race"},
        {"file-table-unlimited", "object creation ignores file-max: the machine's file table is never full",
         &Faults::file_table_unlimited, "bo_fdlimit_check"},
        {"flink-name-dies-with-file", "a global name goes when the file that made it is released, though others hold the object",
         &Faults::flink_name_dies_with_file, "bo_globalname_smoke"},
        {"execbuf-refuses-handle-lut",
         "execbuffer2 with I915_EXEC_HANDLE_LUT fails with EINVAL, as kernels before the handle table do",
         &Faults::execbuf_refuses_handle_lut, "submit_recycle"},
        {"gem-open-skips-handle",
         "GEM_OPEN gives the handle after the lowest free one (that one stays free), not the lowest",
         &Faults::gem_open_skips_handle, "perf_ctx_switch"},
        {"swizzle-reported-wrong",
         "GET_TILING reports a bit-6 swizzle mode (also as the physical one) other than the one the memory uses",
         &Faults::swizzle_reported_wrong, "bo_tiled_writeback_view bo_tiled_writecombine_view bo_tiled_download_smoke"},
        {"gtt-view-keeps-old-tiling", "a GTT mapping keeps showing the layout it was made for after a tiling change",
         &Faults::gtt_view_keeps_old_tiling, "bo_tiling_vs_aperture"},
        {"pwrite-not-inverse-of-pread",
         "pwrite into a tiled object swaps the 64 KiB halves of each 128 KiB of the object, which pread does not",
         &Faults::pwrite_not_inverse_of_pread, "bo_tiled_roundtrip bo_tiling_vs_upload"},
        {"stride-limit-past-maximum", "SET_TILING accepts strides up to a tile width beyond the maximum fence stride",
         &Faults::stride_limit_past_maximum, "bo_stride_limit"},
        {"fences-none-available", "GETPARAM reports no fence registers available",
         &Faults::fences_none_available, "bo_fence_churn submit_fence_churn"},
        {"blit-ignores-dst-tiling", "the copy engine writes a tiled destination as if it were linear",
         &Faults::blit_ignores_dst_tiling, "copy_tiled copy_tiled_fenced"},
        {"fences-deadlock-from-gen4",
         "execbuffer refuses with EDEADLK a submission needing more fences than there are, also from gen 4",
         &Faults::fences_deadlock_from_gen4, "submit_fence_churn"},
        {"fence-steal-from-freed-fails",
         "stealing the fence of an object its program freed (kept only by its request) fails the submission with "
         "EIO, as a use after free in the kernel's fence stealing would",
         &Faults::fence_steal_from_freed_fails, "submit_unfence_busy"},
        {"tiled-gtt-fault-sigbus",
         "an access through a GTT mapping of a tiled object raises SIGBUS, as when the fault handler gets no fence",
         &Faults::tiled_gtt_fault_sigbus, "bo_tiled_threads"},
        {"swapped-tiled-object-loses-swizzle",
         "a tiled object whose pages went to swap comes back with bit 6 of every address flipped",
         &Faults::swapped_tiled_object_loses_swizzle, "bo_tiled_swapout@mirel-swap"},
        {"rmfb-keeps-scanout",
         "a removed framebuffer (RMFB, or the close of its file) stays on the CRTC and the planes that showed it",
         &Faults::rmfb_keeps_scanout, "disp_fb_remove"},
        {"connector-ignores-force", "a probe ignores the connector's forced state (debugfs force)",
         &Faults::connector_ignores_force, "disp_connector_override@mirel-gen7 disp_stereo_modes"},
        {"load-detect-unknown", "a VGA probe under load_detect_test reports an unknown connection",
         &Faults::load_detect_unknown, "disp_connector_override@mirel-gen7"},
        {"edid-modes-not-pruned", "a probe keeps the modes of the connector's previous EDID",
         &Faults::edid_modes_not_pruned, "disp_connector_override@mirel-gen7"},
        {"dotclock-unchecked", "a mode set above the maximum pixel clock is accepted",
         &Faults::dotclock_unchecked, "disp_bad_pixelclock"},
        {"fdi-lanes-unchecked", "pipes B and C take FDI lanes without the sharing rule",
         &Faults::fdi_lanes_unchecked, "disp_pipe_pair_lanes@mirel-gen7"},
        {"bgcolor-refused", "setting a CRTC's background_color property fails with EINVAL",
         &Faults::bgcolor_refused, "disp_pipe_bgcolor"},
        {"scanout-reads-stale-pixels",
         "the display shows what a framebuffer held when it was first scanned out (stale cache lines), not later writes",
         &Faults::scanout_reads_stale_pixels, "disp_upload_crc"},
        {"scanout-keeps-caching", "an object the display scans out keeps its CPU caching (LLC) mode",
         &Faults::scanout_keeps_caching, "disp_upload_crc"},
        {"execbuf-accepts-duplicate-object",
         "execbuffer2 takes an object named twice under different handles (duplicates are found by handle)",
         &Faults::execbuf_accepts_duplicate_object, "bo_release_check"},
        {"placement-ignores-alignment", "execbuffer2 places objects at any page, whatever alignment they ask",
         &Faults::placement_ignores_alignment, "submit_align"},
        {"reloc-delta-unsigned", "a relocation's delta is added as an unsigned 32-bit value",
         &Faults::reloc_delta_unsigned, "submit_badfixup"},
        {"reloc-no-writeback", "execbuffer2 relocates but leaves the caller's presumed offsets as they were",
         &Faults::reloc_no_writeback, "submit_large_batch@mirel-gen9-tiny"},
        {"reloc-no-slow-path",
         "execbuffer2 fails with EFAULT where its first copy of a relocation list faults, instead of copying it again",
         &Faults::reloc_no_slow_path, "submit_fault_fixup"},
        {"reloc-list-one-page",
         "execbuffer2 copies at most one page of an object's relocation list and fails a longer list with EFAULT",
         &Faults::reloc_list_one_page, "submit_handle_table"},
        {"cs-prefetch-faults", "the command streamer's read-ahead past a batch's end hangs where it leaves the batch's object",
         &Faults::cs_prefetch_faults, "submit_prefetch_edge@mirel-gen9-tiny"},
        {"placement-never-evicts", "execbuffer2 fails with ENOSPC where its objects fit only once idle ones are evicted",
         &Faults::placement_never_evicts, "submit_evict_align@mirel-gen9-tiny"},
        {"busy-object-freed-at-close",
         "a submission holds no reference on its objects: the last close frees a busy one, whose pages the GPU "
         "still writes (the device is then lost: EIO)",
         &Faults::busy_object_freed_at_close, "submit_unref_busy"},
        {"syncobj-import-accepts-drm",
         "SYNCOBJ_FD_TO_HANDLE of a DRM file's descriptor gives a handle of a new, empty sync object instead of EINVAL",
         &Faults::syncobj_import_accepts_drm, "syncobj_smoke"},
        {"vgem-fence-hidden", "a vgem fence is not among its object's fences: poll of the dma-buf finds it idle at once",
         &Faults::vgem_fence_hidden, "vgem_delay_check@mirel-multi"},
        {"vgem-expiry-unreported", "signalling a vgem fence that expired succeeds instead of ETIMEDOUT",
         &Faults::vgem_expiry_unreported, "vgem_delay_check@mirel-multi"},
        {"prime-import-needs-handle",
         "PRIME_FD_TO_HANDLE of a dma-buf whose object has no handle left fails with EINVAL instead of importing it",
         &Faults::prime_import_needs_handle, "bo_share_roundtrip"},
        {"execbuf-context-einval",
         "execbuffer2 refuses a batch naming an unknown context id with EINVAL instead of ENOENT",
         &Faults::execbuf_context_einval, "submit_ctx_badrun"},
        {"auth-magic-twice", "AUTH_MAGIC authenticates the same magic a second time instead of EINVAL",
         &Faults::auth_magic_twice, "drm_auth_check"},
        {"magics-shared", "GET_MAGIC gives every DRM file the same magic", &Faults::magics_shared, "drm_auth_check"},
        {"slave-becomes-master",
         "SET_MASTER by a file that is not master takes the master over instead of EINVAL (drm_auth_check's "
         "basic-auth skips, many-magics fails)",
         &Faults::slave_becomes_master, "drm_auth_check"},
        {"auth-dropped-with-master", "closing the master's file takes the authentication of the device's other files",
         &Faults::auth_dropped_with_master, "drm_client_auth_query"},
        {"reg-read-accepts-any", "REG_READ of a register off the whitelist returns 0 and the value 0 instead of EINVAL",
         &Faults::reg_read_accepts_any, "submit_mmio_read"},
        {"timestamp-frozen", "the render timestamp REG_READ answers never moves", &Faults::timestamp_frozen,
         "submit_mmio_read"},
        {"timestamp-runs-backwards", "the render timestamp REG_READ answers counts down",
         &Faults::timestamp_runs_backwards, "submit_mmio_read"},
        {"topology-zero", "GETPARAM answers the subslice and EU totals with success and 0",
         &Faults::topology_zero, "drv_param_query"},
        {"topology-enodev", "GETPARAM answers the subslice and EU totals with ENODEV on every generation",
         &Faults::topology_enodev, "drv_param_query"},
        {"spinner-misses-cpu-write",
         "the command streamer reads each batch dword once: a looping batch never sees the CPU end it",
         &Faults::spinner_misses_cpu_write, "drv_lost_interrupt submit_async submit_spinner"},
        {"missed-interrupt-spurious",
         "every engine that completes a request is recorded as having missed its interrupt",
         &Faults::missed_interrupt_spurious, "drv_lost_interrupt submit_spinner submit_fresh_objects"},
        {"reset-drops-queued", "an engine reset also throws away the requests queued behind the hung one",
         &Faults::reset_drops_queued, ""},
        {"cs-tlb-stale",
         "the command streamer keeps batch page translations when another object is bound at the same address",
         &Faults::cs_tlb_stale, "submit_tlb_check"},
        {"pipe-control-unmasked",
         "PIPE_CONTROL's post-sync write goes to its address with the low flag bits taken as address bits",
         &Faults::pipe_control_unmasked, "submit_pipectl_store"},
        {"caching-change-skips-flush",
         "SET_CACHING from cached to uncached does not write the CPU's cache back: what the CPU wrote is lost",
         &Faults::caching_change_skips_flush, "bo_coherent_upload"},
        {"no-reloc-trusts-presumed",
         "execbuffer2 with NO_RELOC skips relocation even where objects are not at the offsets the caller gave",
         &Faults::no_reloc_trusts_presumed, "bo_aperture_squeeze"},
        {"context-destroy-busy-object",
         "CONTEXT_DESTROY fails with EBUSY while an object bound in the context's space is busy on another "
         "context's request",
         &Faults::context_destroy_busy_object, "submit_retire"},
        {"copy-interrupt-lost",
         "the copy engine's completion interrupt never reaches a waiter asleep on it; the hang check wakes it "
         "after 6 s and gives the device up (later submissions EIO)",
         &Faults::copy_interrupt_lost, "submit_twin_interrupt"},
        {"reset-leaks-context-pin",
         "an engine reset keeps a pin of the hung context's state image: after 15 resets its submissions are EBUSY",
         &Faults::reset_leaks_context_pin, "submit_ctx_run"},
    };
    return table;
}

// Queues bytes for the caller's address addr without writing them yet. The action holds an offset
// into extra rather than a pointer, because extra may move as it grows: copies of 16 and then 8
// bytes get src 0 and 16 in a 24-byte extra. do_ioctl drops the queue when the handler fails, so a
// failed request leaves the caller's memory as it was.
void Request::copy_out(uint64_t addr, const void *data, size_t len)
{
    Action a{};
    a.kind = ACT_COPY_OUT;
    a.addr = addr;
    a.len = len;
    a.src = extra.size();
    extra.append(static_cast<const char *>(data), len);
    actions.push_back(a);
}

namespace {

/* process_vm_readv refuses pages mapped without PROT_READ, which the CPU,
 * and so the kernel's copy_from_user, reads anyway: those are read
 * through /proc/PID/mem. */
bool read_write_only(pid_t pid, uint64_t addr, void *buf, size_t len)
{
    // A range that wraps past the end of the address space is refused first. The mappings are then
    // asked, because /proc/PID/mem can read pages that the process itself could not.
    if (addr + len < addr || !wire::maps_readable(pid, addr, len))
        return false;
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/mem", (int)pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t n = pread(fd, buf, len, (off_t)addr);
    close(fd);
    return n == (ssize_t)len;
}

} // namespace

// The calling process is asked where there is one, otherwise the process that opened the file. The
// uid is the opener's in both cases, and it matters only where the capabilities cannot be read.
bool Request::caller_is_admin() const
{
    return process_is_admin(proc ? proc->pid : file.pid, file.uid);
}

bool process_is_admin(pid_t pid, uid_t uid)
{
    /* The kernel asks capable(CAP_SYS_ADMIN) of the calling task at the
     * time of the call; the process's effective set says the same. */
    char path[64];
    // CapEff is a hexadecimal mask: 0000000000200000 has just bit 21 set and counts as admin.
    // Where pid is not positive, the file cannot be opened (the process may have ended) or the
    // line is not there, uid 0 decides instead.
    snprintf(path, sizeof(path), "/proc/%d/status", (int)pid);
    FILE *f = pid > 0 ? fopen(path, "re") : nullptr;
    if (!f)
        return uid == 0;
    char line[256];
    bool found = false, admin = false;
    while (!found && fgets(line, sizeof(line), f))
        if (strncmp(line, "CapEff:", 7) == 0) {
            found = true;
            admin = (strtoull(line + 7, nullptr, 16) >> 21) & 1; /* CAP_SYS_ADMIN */
        }
    fclose(f);
    return found ? admin : uid == 0;
}

/* Moves len bytes between our buffer and the memory of process pid. */
static bool peer_io(bool to_peer, pid_t pid, uint64_t addr, void *buf, size_t len)
{
    return move_all(static_cast<char *>(buf), addr, len, [&](char *p, uint64_t at, uint64_t n) {
        iovec local{p, n};
        iovec remote{reinterpret_cast<void *>(at), n};
        return to_peer ? process_vm_writev(pid, &local, 1, &remote, 1, 0)
                       : process_vm_readv(pid, &local, 1, &remote, 1, 0);
    });
}

// Length 0 succeeds even without a process. The second way starts again from the first byte, so
// whatever a failed first try left in buf is overwritten when it succeeds.
bool Request::read_user(uint64_t addr, void *buf, size_t len) const
{
    return len == 0 ||
           (proc && (peer_io(false, proc->pid, addr, buf, len) || read_write_only(proc->pid, addr, buf, len)));
}

bool Request::write_user(uint64_t addr, const void *buf, size_t len) const
{
    return len == 0 || (proc && peer_io(true, proc->pid, addr, const_cast<void *>(buf), len));
}

// Returns how many values from the start were written, so that values[result] is the first that
// could not be. 3000 values go in calls of 1024, 1024 and 952, which saves a system call for each
// value. Addresses need not be adjacent or sorted. Without a process nothing is written and the
// result is 0.
size_t Request::write_user_u64s(const uint64_t *addrs, const uint64_t *values, size_t n) const
{
    if (!proc)
        return 0;
    constexpr size_t kBatch = 1024; /* IOV_MAX */
    std::vector<iovec> local, remote;
    size_t done = 0;
    while (done < n) {
        const size_t k = std::min(kBatch, n - done);
        local.resize(k);
        remote.resize(k);
        for (size_t i = 0; i < k; i++) {
            local[i] = {const_cast<uint64_t *>(&values[done + i]), sizeof(uint64_t)};
            remote[i] = {reinterpret_cast<void *>(addrs[done + i]), sizeof(uint64_t)};
        }
        // The call may stop early at an address it cannot write. Its result counts bytes, and only
        // whole values are taken as done: 16 bytes mean 2 values, and the next round starts at the
        // third, which then decides between success and the end.
        ssize_t w = process_vm_writev(proc->pid, local.data(), k, remote.data(), k, 0);
        size_t whole = w > 0 ? (size_t)w / sizeof(uint64_t) : 0;
        if (whole == 0) {
            /* The first of them cannot be written in one piece: byte by
             * byte, as a single write would. */
            if (!write_user(addrs[done], &values[done], sizeof(uint64_t)))
                return done;
            whole = 1;
        }
        done += whole;
    }
    return done;
}

/* Messages for sockets, sent by the thread that made them once it no longer
 * holds the model's lock. */
static thread_local std::vector<Model::Outgoing> t_outbox;

static std::vector<Model::Outgoing> &outbox() { return t_outbox; }

// Sends what the calling thread itself queued, so each thread that dispatches has to call it. It
// belongs after lock_ is released; only the stream branch of OP_HOLD calls it earlier, for the
// order of its messages. The sends do not wait, so a slow peer cannot hold the server up.
void Model::flush_outbox()
{
    for (Outgoing &o : t_outbox) {
        iovec iov{o.bytes.data(), o.bytes.size()};
        msghdr mh{};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        char cbuf[CMSG_SPACE(sizeof(int))];
        if (o.pass_fd >= 0)
            attach_fd(mh, cbuf, o.pass_fd);
        /* The peer waits for this one message and has room for it; a peer
         * that is gone or does not read loses it. */
        while (sendmsg(o.fd, &mh, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == EINTR) {
        }
        // This is the duplicate that reply made. The peer gets a descriptor of its own with the
        // message, so ours is closed whether the send worked or not.
        if (o.pass_fd >= 0)
            close(o.pass_fd);
        if (o.close_after) {
            /* Closed with a message unread, the socket would give the
             * peer ECONNRESET instead of our reply: stop more coming,
             * take what came, then close. */
            shutdown(o.fd, SHUT_RDWR);
            char b[256];
            while (recv(o.fd, b, sizeof(b), MSG_DONTWAIT) > 0) {
            }
            close(o.fd);
        }
    }
    t_outbox.clear();
}

// The connection's entry and the channel's thread share the Chan, so the area stays mapped until
// the last of them lets go, and neither can lose it while still reading its state.
Model::Chan::~Chan()
{
    if (area)
        munmap(area, kAreaSize);
}

// Each Device keeps a pointer into machine_.devices, so that list must not change afterwards. With
// three devices of which the first and the third can render, the primary minors are 0, 1 and 2 and
// the render minors 128 and 129; a device without a render node keeps minor_render at its initial
// value. The Vfs is only made here; start builds its tree.
Model::Model(const MachineDesc &machine, const Faults &faults, const std::string &rundir)
    : file_max(machine.file_max), nr_open(machine.nr_open), machine_(machine), faults_(faults), rundir_(rundir)
{
    /* Minors as the kernel hands them out: primary ones from 0, render
     * ones from 128, each the lowest free of its kind. */
    int index = 0, renders = 0;
    std::set<const DriverOps *> drivers;
    for (const DeviceDesc &d : machine_.devices) {
        auto dev = std::make_unique<Device>();
        dev->desc = &d;
        dev->drv = &driver_ops(d.driver);
        dev->faults = &faults_;
        if (dev->drv->device_init)
            dev->drv->device_init(*dev);
        dev->index = index;
        dev->minor_primary = index;
        if (dev->drv->features & FEAT_RENDER)
            dev->minor_render = 128 + renders++;
        index++;
        drivers.insert(dev->drv);
        devices_.push_back(std::move(dev));
    }
    vfs_ = std::make_unique<Vfs>(*this, rundir_ + "/root");
    register_core(*this);
    // Devices may share a driver. The set makes each driver register its requests once, whatever
    // the number of its devices.
    for (const DriverOps *drv : drivers)
        if (drv->register_requests)
            drv->register_requests(*this);
}

Model::~Model()
{
    for (auto &[fd, c] : conns_)
        close(fd);
    if (listen_fd_ >= 0)
        close(listen_fd_);
    if (epoll_fd_ >= 0)
        close(epoll_fd_);
}

// Does nothing while log_ is null. Each line is flushed, so the log is complete up to the last
// message even if the server dies.
void Model::log(const char *fmt, ...)
{
    if (!log_)
        return;
    va_list ap;
    va_start(ap, fmt);
    fputs("drm-model: ", log_);
    vfprintf(log_, fmt, ap);
    fputc('\n', log_);
    fflush(log_);
    va_end(ap);
}

// Each connection and each memory pool costs the server a descriptor, so the soft limit is raised
// to the hard one. reserve_fd_ is a spare: when the table is full, accept_all and of_the_run close
// it to have one descriptor to work with, and open it again afterwards. A second call keeps the
// spare it has.
void Model::raise_fd_limit()
{
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    if (reserve_fd_ < 0)
        reserve_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// Must succeed before poll_once has anything to wait on. On failure error says why and false is
// returned; descriptors opened so far stay in their members, and the destructor closes them.
bool Model::start(std::string &error)
{
    if (devices_.size() > (size_t)kMaxDevices) {
        error = "machine " + machine_.name + " has " + std::to_string(devices_.size()) +
                " devices, more than the model's " + std::to_string(kMaxDevices);
        return false;
    }
    std::string path = rundir_ + "/sock";
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The comparison leaves room for the final NUL: with the 108-byte sun_path of Linux, a path
    // may have up to 107 characters.
    if (path.size() >= sizeof(sa.sun_path)) {
        error = "runtime directory path too long: " + rundir_;
        return false;
    }
    memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    listen_fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // Connecting needs write permission on the socket's file, and a process of the run may have
    // dropped root, hence mode 0666; accept_all then decides who is served. The socket is
    // non-blocking so that accept_all can take connections until none is left.
    if (listen_fd_ < 0 || bind(listen_fd_, (sockaddr *)&sa, sizeof(sa)) < 0 ||
        chmod(path.c_str(), 0666) < 0 || listen(listen_fd_, 4096) < 0) {
        error = "cannot listen on " + path + ": " + strerror(errno);
        return false;
    }
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listen_fd_;
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev);
    if (!vfs_->build(error))
        return false;
    return true;
}

// One turn of the event loop, waiting up to timeout_ms. Callbacks from watches_ run without lock_,
// while connections are served with it. The outbox is flushed only after the inner block has
// released the lock, so that sending does not keep the channel threads waiting.
void Model::poll_once(int timeout_ms)
{
    epoll_event evs[64];
    int n = epoll_wait(epoll_fd_, evs, 64, timeout_ms);
    for (int i = 0; i < n; i++) {
        int fd = evs[i].data.fd;
        auto w = watches_.find(fd);
        if (w != watches_.end()) {
            w->second();
            continue;
        }
        {
            std::lock_guard<std::mutex> l(lock_);
            if (fd == listen_fd_) {
                accept_all();
            } else {
                // Serving an earlier event of the same batch may have dropped this connection, so
                // it is looked up by descriptor rather than kept by pointer.
                auto it = conns_.find(fd);
                if (it != conns_.end())
                    serve(it->second);
            }
        }
        flush_outbox();
    }
}

void Model::take_releases()
{
    /* A DRM file whose last descriptor was closed shows as a hang-up on
     * its socket at once; the loop thread may not have seen it yet. */
    epoll_event evs[256];
    // A full batch may hide further events, so another one is fetched, but only if something was
    // served. Events left alone stay ready and would be reported again, and a batch made of
    // nothing else would keep the loop going for ever. An error from epoll_wait gives -1 and ends
    // the loop as well.
    for (;;) {
        int n = epoll_wait(epoll_fd_, evs, 256, 0);
        int taken = 0;
        for (int i = 0; i < n; i++) {
            auto it = conns_.find(evs[i].data.fd);
            if (it != conns_.end() && (it->second.kind == Conn::FILE || it->second.kind == Conn::HELD ||
                                       it->second.kind == Conn::SOCKET)) {
                serve(it->second);
                taken++;
            }
        }
        /* Other events stay pending for the loop thread. */
        if (n < 256 || taken == 0)
            break;
    }
    /* So does a process that has ended: its channels show the hang-up,
     * but their threads may not have run yet. */
    std::vector<pollfd> pfds;
    // Serving a channel changes conns_, so the descriptors are collected first and each is looked
    // up again when its turn comes.
    for (auto &[fd, c] : conns_)
        if (c.kind == Conn::CHANNEL)
            pfds.push_back({fd, POLLRDHUP, 0});
    if (pfds.empty() || poll(pfds.data(), pfds.size(), 0) <= 0)
        return;
    for (const pollfd &p : pfds) {
        if (!(p.revents & (POLLHUP | POLLRDHUP)))
            continue;
        auto it = conns_.find(p.fd);
        if (it == conns_.end() || it->second.kind != Conn::CHANNEL)
            continue;
        /* A request the process made before it went still counts, unless
         * its thread is answering it already. */
        std::shared_ptr<Chan> ch = it->second.chan;
        uint32_t want = AREA_REQUEST;
        // The channel's thread makes the same exchange from AREA_REQUEST to AREA_BUSY. Whoever
        // succeeds answers the request; the other finds a different state and leaves it, so it is
        // never carried out twice.
        if (ch->area->state.compare_exchange_strong(want, AREA_BUSY)) {
            Header h = ch->area->h;
            // A bulk request's payload lies in the memory of the process, which has ended, so it
            // is not tried.
            if (!(h.flags & REQ_BULK) && h.len <= kAreaData) {
                // A copy is needed because reply writes its answer into the same data area that
                // the payload comes from.
                std::vector<uint8_t> payload(ch->area->data, ch->area->data + h.len);
                dispatch(it->second, h, payload.data(), h.len, -1);
            }
            ch->area->state.store(AREA_DONE);
        }
        // The dispatched request may have dropped the connection, so the earlier iterator is not
        // used again.
        auto again = conns_.find(p.fd);
        if (again != conns_.end() && again->second.kind == Conn::CHANNEL)
            retire_channel(again->second);
        channel_gone(*ch);
    }
}

// Tells the channel's thread to stop, without closing the socket or removing the connection. The
// state goes to AREA_GONE only from idle or done: a request that is waiting or being answered
// keeps its state, and the dead flag, set before, is what the thread finds afterwards. A failed
// exchange reloads s, so the loop ends as soon as a request is seen.
void Model::channel_gone(Chan &ch)
{
    /* The channel's thread stops waiting for requests; it hangs the
     * connection up itself. */
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, ch.fd, nullptr);
    ch.dead.store(true);
    uint32_t s = ch.area->state.load();
    while ((s == AREA_IDLE || s == AREA_DONE) && !ch.area->state.compare_exchange_weak(s, AREA_GONE)) {
    }
    futex(&ch.area->state, FUTEX_WAKE, INT_MAX, nullptr);
}

// Gives up the channel's share of its process at once, before its thread has run, so that mappings
// of a process that has ended are released now. The kind DEAD and the null proc keep hang_up,
// which comes later from the thread, from lowering the count a second time; channel_loop also
// takes the changed kind as its sign to stop.
void Model::retire_channel(Conn &c)
{
    if (c.proc && --c.proc->channels == 0)
        release_process(c.proc);
    c.proc = nullptr;
    c.kind = Conn::DEAD;
}

// Takes over fd and calls on_close when the other end goes. hang_up first removes the entry and
// closes fd, so the callback must not use the descriptor any more.
void Model::hold_socket(int fd, std::function<void()> on_close)
{
    Conn &c = conns_[fd];
    c.fd = fd;
    c.kind = Conn::SOCKET;
    c.on_close = std::move(on_close);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
}

// For descriptors that are not client connections. poll_once looks here before conns_ and calls cb
// without lock_ each time fd is readable; cb has to read what is there, or the level-triggered
// event comes back at once.
void Model::watch(int fd, std::function<void()> cb)
{
    watches_[fd] = std::move(cb);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
}

/* Whether pid is the server or one of its descendants. The launcher is a
 * child subreaper: a process of the run that lost its parent becomes its
 * child, so every process of the run has it among its ancestors. */
bool Model::of_the_run(pid_t pid)
{
    // Climbs from parent to parent: with the server at 800, pid 900 whose parent is 850, a child
    // of 800, is accepted in the third round. The depth limit ends the climb even if processes
    // change while it runs. A process whose stat file can no longer be read counts as a stranger.
    const pid_t self = getpid();
    for (int depth = 0; depth < 4096 && pid > 1; depth++) {
        if (pid == self)
            return true;
        char path[64];
        snprintf(path, sizeof(path), "/proc/%d/stat", (int)pid);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        bool reserve = false;
        if (fd < 0 && (errno == EMFILE || errno == ENFILE) && reserve_fd_ >= 0) {
            /* The connection took the last descriptor: read with the
             * reserve's, then take it back. */
            close(reserve_fd_);
            reserve_fd_ = -1;
            reserve = true;
            fd = open(path, O_RDONLY | O_CLOEXEC);
        }
        char buf[512];
        ssize_t n = fd < 0 ? -1 : read(fd, buf, sizeof(buf) - 1);
        if (fd >= 0)
            close(fd);
        if (reserve)
            reserve_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (n <= 0)
            return false;
        buf[n] = 0;
        /* "pid (comm) state ppid ...": the name may hold anything. */
        const char *end = strrchr(buf, ')');
        char state;
        int ppid;
        if (!end || sscanf(end + 1, " %c %d", &state, &ppid) != 2)
            return false;
        pid = ppid;
    }
    // Reached at pid 1 or 0, or at the depth limit: true only if the climb stopped at the server
    // itself, for instance where the server is pid 1.
    return pid == self;
}

// Takes connections until accept4 has none left or fails. Runs with lock_ held, so the refusals
// below are queued in the outbox and sent later.
void Model::accept_all()
{
    for (;;) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0 && (errno == EMFILE || errno == ENFILE) && reserve_fd_ >= 0) {
            /* Out of descriptors: refuse the connection rather than leave
             * it waiting (and the listening socket ready forever). The
             * program's open fails with EMFILE. */
            close(reserve_fd_);
            reserve_fd_ = -1;
            // Closing the spare freed exactly the descriptor this call needs. The last field of
            // the queued message makes flush_outbox close the socket after sending, which is why
            // the spare is usually not available again until then.
            int refused = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (refused >= 0) {
                Header h{};
                h.result = EMFILE;
                outbox().push_back({refused, std::string(reinterpret_cast<char *>(&h), sizeof(h)), -1, true});
            }
            reserve_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (refused >= 0)
                continue;
        }
        if (fd < 0)
            return;
        ucred cred{};
        socklen_t len = sizeof(cred);
        // The kernel recorded these credentials when the peer connected. They stay with the
        // connection as the pid and uid that later permission checks and memory transfers use,
        // even if another process uses the socket afterwards.
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0 || !of_the_run(cred.pid)) {
            /* The socket is connectable by anyone who can reach it (a
             * process of the run may have dropped root); only the run's
             * processes are served. */
            log("connection of pid %d (uid %u) refused: not a process of the run", (int)cred.pid,
                (unsigned)cred.uid);
            stats_.refused++;
            close(fd);
            continue;
        }
        Conn &c = conns_[fd];
        c.fd = fd;
        c.pid = cred.pid;
        c.uid = cred.uid;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
    }
}

// Reads packets until the socket is empty; an end of file or a real error hangs the connection up.
// Must be called with lock_ held, as take_releases and poll_once do. For a channel only the thread
// is told, and it removes the connection itself.
void Model::serve(Conn &c)
{
    if (c.kind == Conn::CHANNEL) {
        /* Nothing but the end comes on a channel's socket. */
        channel_gone(*c.chan);
        return;
    }
    // Thread-local because channel threads also come here, through take_releases. Their own
    // request payload is in another buffer, so it is not overwritten meanwhile.
    thread_local std::vector<uint8_t> storage(kMaxPacket);
    uint8_t *buf = storage.data();
    int fd = c.fd;
    for (;;) {
        int passed;
        ssize_t n = recv_packet(fd, buf, kMaxPacket, &passed);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n <= 0) {
            hang_up(fd);
            return;
        }
        // A packet without a whole header is dropped, together with a descriptor that came with
        // it, which would otherwise stay open.
        if ((size_t)n < sizeof(Header)) {
            if (passed >= 0)
                close(passed);
            continue;
        }
        Header h;
        memcpy(&h, buf, sizeof(h));
        uint32_t len = (uint32_t)n - sizeof(Header);
        // dispatch only borrows the passed descriptor; it is closed below in all cases. A
        // channel's area stays mapped after that, since a mapping does not need its descriptor.
        // After this call c may refer to an entry that no longer exists.
        dispatch(c, h, buf + sizeof(Header), len, passed);
        if (passed >= 0)
            close(passed);
        /* The connection may have been dropped, or handed to a thread. */
        auto it = conns_.find(fd);
        if (it == conns_.end() || it->second.kind == Conn::CHANNEL)
            return;
    }
}

// Removes the connection and lets go of what it stood for. The entry is copied and erased first,
// because the release functions may look into conns_ or change it; the copy also keeps a channel's
// area mapped until the end. An unknown descriptor is ignored. References to the Conn are invalid
// after this call.
void Model::hang_up(int fd)
{
    auto it = conns_.find(fd);
    if (it == conns_.end())
        return;
    Conn c = it->second;
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    conns_.erase(it);
    if (c.kind == Conn::FILE && c.file) {
        release_file(c.file);
    } else if (c.kind == Conn::HELD) {
        vfs_->drop(c.held, fd);
    } else if (c.kind == Conn::SOCKET) {
        close(fd);
        if (c.on_close)
            c.on_close();
        return;
    } else if (c.kind == Conn::CHANNEL && c.proc) {
        // The last channel of a process takes the process with it, and with the process its
        // references on mapped objects.
        if (--c.proc->channels == 0)
            release_process(c.proc);
    }
    close(fd);
}

// Builds the answer as header, argument, actions and extra bytes, in that order, with len covering
// all but the header: a 16-byte argument, two actions and 10 extra bytes give 26 + 2 *
// sizeof(Action). A connection with a channel gets it in the shared area, any other as one packet
// through the outbox. The incoming h supplies the result and the request's identity; its counts
// and flags are replaced.
void Model::reply(int fd, Header h, const uint8_t *arg, uint32_t arg_len,
                  const std::vector<Action> &acts, const std::string &extra, int send_fd)
{
    h.nactions = (uint32_t)acts.size();
    h.len = arg_len + (uint32_t)(acts.size() * sizeof(Action) + extra.size());
    h.flags = 0;
    // The message leaves only after the lock is released, and by then the caller may have closed
    // send_fd. The duplicate belongs to the outbox, and flush_outbox closes it.
    int pass = send_fd >= 0 ? fcntl(send_fd, F_DUPFD_CLOEXEC, 0) : -1;
    auto it = conns_.find(fd);
    if (it != conns_.end() && it->second.chan) {
        /* Into the channel's area; its thread says it is there once the
         * lock is released. A descriptor follows on the socket. */
        Area *a = it->second.chan->area;
        // An answer that does not fit becomes EIO with an empty body. do_ioctl keeps its answers
        // from getting here by making the copies itself through copy_out_now.
        if (h.len > kAreaData) {
            h.result = EIO;
            h.len = h.nactions = 0;
        }
        uint8_t *p = a->data;
        if (h.len && arg_len)
            memcpy(p, arg, arg_len);
        if (h.len && !acts.empty())
            memcpy(p + arg_len, acts.data(), acts.size() * sizeof(Action));
        if (h.len && !extra.empty())
            memcpy(p + arg_len + acts.size() * sizeof(Action), extra.data(), extra.size());
        if (pass >= 0) {
            // A descriptor can only travel with a message, so one byte goes along on the socket
            // and the flag announces it. channel_loop flushes before it sets AREA_DONE, so the
            // message has been sent by the time the client sees the answer.
            h.flags |= REPLY_FD;
            outbox().push_back({fd, std::string(1, '\0'), pass, false});
        }
        a->h = h;
        return;
    }
    std::string bytes(reinterpret_cast<const char *>(&h), sizeof(h));
    bytes.append(reinterpret_cast<const char *>(arg), arg_len);
    bytes.append(reinterpret_cast<const char *>(acts.data()), acts.size() * sizeof(Action));
    bytes.append(extra);
    outbox().push_back({fd, std::move(bytes), pass, false});
}

// Answers with a result and no body. err 0 is the plain acknowledgement, and many requests use it
// that way.
void Model::reply_error(int fd, const Header &h, int err)
{
    Header r = h;
    r.result = err;
    reply(fd, r, nullptr, 0, {}, {});
}

// Render minors start at 128, so 0 in minor_render means that the device has no render node.
// render is set only when a device is found; otherwise the result is null and render keeps its
// value.
Device *Model::device_for_minor(uint32_t minor, bool &render)
{
    for (auto &d : devices_) {
        if (d->minor_primary == minor) {
            render = false;
            return d.get();
        }
        if (d->minor_render && d->minor_render == minor) {
            render = true;
            return d.get();
        }
    }
    return nullptr;
}

void Model::fill_process_reply(ProcessReply &r) const
{
    r.totalram = machine_.ram;
    r.totalswap = machine_.swap;
    r.ndevices = 0;
    for (const auto &d : devices_) {
        if (r.ndevices == (uint32_t)kMaxDevices)
            break;
        DeviceInfo &di = r.devices[r.ndevices++];
        di.minor_primary = d->minor_primary;
        di.minor_render = d->minor_render;
        device_queries(*d, di);
        if (faults_.fences_none_available)
            hide_fences(di);
    }
}

// Runs with lock_ held, both from serve and from channel_loop. The first switch takes the messages
// that give a new connection its role, the second the requests that are accepted on a channel
// only. A payload shorter than expected mostly leaves zeros in the arguments, which then name
// nothing. Some cases hang the connection up, so callers must look c up again. Notes such as
// OP_UNMAP and OP_EVENTS_READ get no reply; the sender goes by the header that channel_loop
// prepares.
void Model::dispatch(Conn &c, const Header &h, uint8_t *payload, uint32_t len, int passed_fd)
{
    switch (h.op) {
    case OP_OPEN: {
        if (c.kind != Conn::NEW || len < sizeof(OpenArgs)) {
            hang_up(c.fd);
            return;
        }
        OpenArgs a;
        memcpy(&a, payload, sizeof(a));
        open_file(c, h, a);
        return;
    }
    case OP_PROCESS:
    case OP_THREAD: {
        if (c.kind != Conn::NEW) {
            hang_up(c.fd);
            return;
        }
        stats_.channels++;
        Process *p = nullptr;
        if (h.op == OP_THREAD) {
            uint64_t token = 0;
            if (len >= sizeof(token))
                memcpy(&token, payload, sizeof(token));
            auto it = procs_.find(token);
            if (it == procs_.end()) {
                reply_error(c.fd, h, ESRCH);
                hang_up(c.fd);
                return;
            }
            p = it->second.get();
            // A further thread joins the process that its token names, and the process then lives
            // until its last channel goes.
            c.kind = Conn::CHANNEL;
            c.proc = p;
            p->channels++;
            // The connection has no Chan yet, so this answer still goes over the socket. Once
            // start_channel has set one, reply would put it into the area, so the two calls must
            // keep this order.
            reply(c.fd, h, nullptr, 0, {}, {});
            start_channel(c.fd, passed_fd);
            return;
        }
        // The second 64-bit word of the payload is the token a parent got from OP_FORK; 0 or a
        // shorter payload means none. A token that is no longer pending, because it was claimed or
        // has expired, gives a fresh process without inherited mappings.
        uint64_t fork_token = 0;
        if (len >= 2 * sizeof(uint64_t))
            memcpy(&fork_token, payload + sizeof(uint64_t), sizeof(uint64_t));
        auto pend = pending_.find(fork_token);
        if (fork_token && pend != pending_.end()) {
            /* A forked child claims what was kept for it. */
            pending_.erase(pend);
            // The process made at the fork already holds the child's mapping references under this
            // token; only its pid was not known until now.
            p = procs_[fork_token].get();
            p->pid = c.pid;
        } else {
            auto np = std::make_unique<Process>();
            np->token = next_token_++;
            np->pid = c.pid;
            p = np.get();
            procs_[p->token] = std::move(np);
        }
        c.kind = Conn::CHANNEL;
        c.proc = p;
        p->channels++;
        ProcessReply r{};
        r.token = p->token;
        fill_process_reply(r);
        reply(c.fd, h, reinterpret_cast<uint8_t *>(&r), sizeof(r), {}, {});
        start_channel(c.fd, passed_fd);
        return;
    }
    case OP_HOLD: {
        std::string path(reinterpret_cast<char *>(payload), len);
        if (c.kind != Conn::NEW || !vfs_->is_held(path)) {
            reply_error(c.fd, h, ENOENT);
            hang_up(c.fd);
            return;
        }
        /* A stream may refuse the open; its entries come after the
         * reply, which goes out first. */
        if (vfs_->is_stream(path)) {
            // Called without a descriptor, take lets the stream refuse the open before anything is
            // promised. The second call below passes the socket on.
            if (int err = vfs_->take(path, -1)) {
                reply_error(c.fd, h, err);
                flush_outbox(); /* before the hang-up closes the socket */
                hang_up(c.fd);
                return;
            }
            c.kind = Conn::HELD;
            c.held = path;
            reply_error(c.fd, h, 0);
            // Sent at once although the lock is held: the next call may write entries to the same
            // socket, and the client must find the reply before them.
            flush_outbox();
            vfs_->take(path, c.fd);
            return;
        }
        c.kind = Conn::HELD;
        c.held = path;
        vfs_->take(path, c.fd);
        reply_error(c.fd, h, 0);
        return;
    }
    default:
        break;
    }
    if (c.kind != Conn::CHANNEL) {
        /* Nothing else is said on a DRM file's own socket. */
        return;
    }
    stats_.requests++;
    switch (h.op) {
    case OP_IOCTL:
        do_ioctl(c, h, payload, len);
        return;
    case OP_MMAP: {
        MmapArgs a{};
        if (len >= sizeof(a))
            memcpy(&a, payload, sizeof(a));
        do_mmap(c, h, a);
        return;
    }
    case OP_POOL: {
        uint32_t pool = 0;
        if (len >= sizeof(pool))
            memcpy(&pool, payload, sizeof(pool));
        // The descriptor stays the pool's own; reply sends a duplicate of it.
        int pfd = memory_.pool_fd(pool);
        if (pfd < 0) {
            reply_error(c.fd, h, ENOENT);
            return;
        }
        reply(c.fd, h, nullptr, 0, {}, {}, pfd);
        return;
    }
    case OP_EVENTS_READ: {
        /* One-way: {DRM file key, bytes} the program has read. */
        uint64_t a[2] = {0, 0};
        if (len >= sizeof(a))
            memcpy(a, payload, sizeof(a));
        auto f = files_.find(a[0]);
        if (f != files_.end())
            events_read(*f->second, (uint32_t)a[1]);
        return;
    }
    case OP_UNMAP: {
        uint64_t id = 0;
        if (len >= sizeof(id))
            memcpy(&id, payload, sizeof(id));
        // maps counts how often this process has the object mapped. Both lookups come before any
        // change, so an id the process does not hold leaves everything as it is, and one process
        // cannot drop another's references. object_unref comes last because it may free the
        // object.
        auto pm = c.proc->maps.find(id);
        auto ob = objects_.find(id);
        if (pm == c.proc->maps.end() || ob == objects_.end())
            return;
        if (--pm->second == 0)
            c.proc->maps.erase(pm);
        view_unmapped(*this, ob->second.get());
        ob->second->map_refs--;
        object_unref(ob->second.get());
        return;
    }
    case OP_FORK: {
        /* A pending process holding the references a child will inherit. */
        expire_pending();
        // The child's references are taken while the parent still holds its own, so an object
        // cannot be freed between the fork and the child's first message. The new process has pid
        // 0 and no channel until the child claims it with the returned token.
        auto np = std::make_unique<Process>();
        np->token = next_token_++;
        np->pid = 0;
        // The payload is a list of object ids, and an id that comes twice counts twice: 7, 7, 9
        // gives two references on object 7 and one on 9. Unknown ids are passed over, and so are
        // bytes at the end that do not make a whole id.
        for (uint64_t off = 0; off + sizeof(uint64_t) <= len; off += sizeof(uint64_t)) {
            uint64_t id;
            memcpy(&id, payload + off, sizeof(id));
            auto ob = objects_.find(id);
            if (ob == objects_.end())
                continue;
            ob->second->map_refs++;
            np->maps[id]++;
        }
        uint64_t token = np->token;
        pending_[token] = std::chrono::steady_clock::now();
        procs_[token] = std::move(np);
        Header r = h;
        r.result = 0;
        reply(c.fd, r, reinterpret_cast<uint8_t *>(&token), sizeof(token), {}, {});
        return;
    }
    case OP_SYNC:
        take_releases();
        reply_error(c.fd, h, 0);
        return;
    case OP_VFILE_OPEN:
    case OP_VFILE_WRITE: {
        take_releases();
        /* OP_VFILE_WRITE: the path, a NUL, what was written. */
        std::string path(reinterpret_cast<char *>(payload), strnlen(reinterpret_cast<char *>(payload), len));
        // strnlen stops at len, so a payload without a NUL is all path and has no content.
        // Otherwise the content is what follows the NUL and may itself hold NULs: "a/b", NUL, "on"
        // gives the path "a/b" and two bytes of content.
        std::string content = path.size() < len ? std::string(reinterpret_cast<char *>(payload) + path.size() + 1,
                                                              len - path.size() - 1)
                                                : std::string();
        int err = h.op == OP_VFILE_OPEN ? vfs_->refresh(path) : vfs_->written(path, content);
        /* A file whose holding matters: the opener holds it on a
         * connection of its own (OP_HOLD). */
        /* 1: held, 2: a stream the server writes entries to. */
        uint8_t held = h.op == OP_VFILE_OPEN && vfs_->is_held(path) ? (vfs_->is_stream(path) ? 2 : 1) : 0;
        Header r = h;
        r.result = err;
        reply(c.fd, r, &held, err ? 0 : 1, {}, {});
        return;
    }
    case OP_NOTE_UNKNOWN:
        unknown_request(h.request);
        return;
    case OP_VT_IOCTL: {
        int64_t value = 0;
        if (len >= sizeof(value))
            memcpy(&value, payload, sizeof(value));
        // The value goes both ways: vt_request may change it, and the new one is returned whatever
        // the result is.
        Header r = h;
        r.result = vt_request((uint32_t)h.file, h.request, value, c.uid);
        reply(c.fd, r, reinterpret_cast<uint8_t *>(&value), sizeof(value), {}, {});
        return;
    }
    case OP_UEVENT_LISTEN:
        uevent_listen(std::string(reinterpret_cast<char *>(payload), len));
        reply_error(c.fd, h, 0);
        return;
    case OP_VIEW: {
        uint64_t id = 0;
        if (len >= sizeof(id))
            memcpy(&id, payload, sizeof(id));
        Action a{};
        int vfd = -1;
        int err = view_describe(*this, id, a, vfd);
        Header r = h;
        r.result = err;
        reply(c.fd, r, nullptr, 0, err ? std::vector<Action>{} : std::vector<Action>{a}, {}, err ? -1 : vfd);
        return;
    }
    case OP_DMABUF:
        do_dmabuf(c, h, payload, len);
        return;
    case OP_SYNCFILE:
        do_syncfile(c, h, payload, len);
        return;
    case OP_MEMINFO: {
        MemFigures f = ram_figures(*this);
        Header r = h;
        r.result = 0;
        reply(c.fd, r, reinterpret_cast<uint8_t *>(&f), sizeof(f), {}, {});
        return;
    }
    case OP_LOCK: {
        int64_t bytes = 0;
        if (len >= sizeof(bytes))
            memcpy(&bytes, payload, sizeof(bytes));
        reply_error(c.fd, h, ram_lock(*this, c.proc, bytes));
        return;
    }
    default:
        reply_error(c.fd, h, EINVAL);
        return;
    }
}

// Turns a new connection into a DRM file, keyed by the inode the client sent, which later requests
// carry as h.file. The file lives as long as the socket: its hang-up leads to release_file.
void Model::open_file(Conn &c, const Header &req, const OpenArgs &a)
{
    Header h{};
    h.op = OP_OPEN;
    h.id = req.id;
    bool render = false;
    Device *dev = device_for_minor(a.minor, render);
    if (!dev || files_.count(a.inode)) {
        reply_error(c.fd, h, ENODEV);
        hang_up(c.fd);
        return;
    }
    auto f = std::make_unique<DrmFile>();
    f->key = a.inode;
    f->id = next_file_++;
    f->fd = c.fd;
    f->dev = dev;
    f->minor = a.minor;
    f->render = render;
    f->pid = c.pid;
    f->uid = c.uid;
    // Slot 0 is filled with null so that the first real handle is 1; handle_lookup treats 0 as no
    // handle.
    f->handles.push_back(nullptr);
    /* The first opener of a primary node with no master becomes master;
     * later openers are opened under the current master. */
    if (!render && !dev->master) {
        f->master = true;
        f->made_master = true;
        f->master_unique = std::make_shared<std::string>();
        dev->master = f.get();
    } else if (!render) {
        // The string is shared, not copied: a change made through one file shows in all files
        // opened under this master, and it outlives the master's own file.
        f->master_unique = dev->master->master_unique;
    }
    // A file opened by uid 0 needs no authentication by the master.
    f->authenticated = f->master || c.uid == 0;
    c.kind = Conn::FILE;
    c.file = f.get();
    files_[a.inode] = std::move(f);
    stats_.files_opened++;
    reply(c.fd, h, nullptr, 0, {}, {});
}

// A handler may be waiting with the lock released and still use the file, so the release is put
// off while requests are in flight; do_ioctl finishes it when the last one returns. Until then the
// released flag makes new requests fail with EBADF.
void Model::release_file(DrmFile *f)
{
    f->released = true;
    if (f->in_flight == 0)
        finish_release(f);
}

// Undoes what the file held: mastership, handles, then driver state, global names and display
// state. The map entry owns f, so it goes last, and f must not be used after the call. No request
// may be in flight.
void Model::finish_release(DrmFile *f)
{
    Device *dev = f->dev;
    if (dev->master == f) {
        dev->master = nullptr;
        if (faults_.auth_dropped_with_master)
            for (auto &[key, other] : files_)
                if (other->dev == dev)
                    other->authenticated = false;
    }
    for (uint32_t h = 1; h < f->handles.size(); h++) {
        Object *obj = f->handles[h];
        if (!obj)
            continue;
        prime_handle_gone(*this, *f, obj);
        f->handles[h] = nullptr;
        if (faults_.file_release_keeps_objects)
            continue; /* the handle reference is never dropped */
        // Each handle is one reference, so an object opened under two handles is lowered twice and
        // freed at the second, if nothing else holds it.
        obj->handle_refs--;
        object_unref(obj);
    }
    if (dev->drv->file_release)
        dev->drv->file_release(*this, *f);
    names_file_gone(*f);
    kms_file_release(*this, *f);
    files_.erase(f->key);
}

void Model::expire_pending()
{
    /* A fork that failed leaves its references unclaimed. */
    auto now = std::chrono::steady_clock::now();
    // Runs at each fork, so an unclaimed entry stays for at least 30 seconds and goes at the first
    // fork after that, or at shut_down. A child that comes later finds its token gone and starts
    // without inherited mappings.
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (now - it->second < std::chrono::seconds(30)) {
            ++it;
            continue;
        }
        // Looked up before the erase, because it->first is not valid afterwards.
        auto p = procs_.find(it->first);
        it = pending_.erase(it);
        if (p != procs_.end())
            release_process(p->second.get());
    }
}

// Drops the references of all mappings the process still had. They are taken off in one step per
// object, n at a time, so one call of object_unref is enough. procs_ owns p, so it is erased last
// and the pointer is invalid from then on; callers must clear what still points to it.
void Model::release_process(Process *p)
{
    for (auto &[id, n] : p->maps) {
        auto ob = objects_.find(id);
        if (ob == objects_.end())
            continue;
        ob->second->map_refs -= n;
        object_unref(ob->second.get());
    }
    ram_process_gone(*this, p);
    procs_.erase(p->token);
}

// Each occurrence is counted, but a number is logged and listed in the report only once, so a
// program that repeats it does not flood the log.
void Model::unknown_request(uint64_t request)
{
    stats_.unknown_requests++;
    if (stats_.unknown.insert(request).second)
        log("unknown request 0x%08llx (type 0x%02x nr 0x%02x size %u)", (unsigned long long)request,
            (unsigned)_IOC_TYPE(request), (unsigned)_IOC_NR(request), (unsigned)_IOC_SIZE(request));
}

void Model::unknown_query(const char *what, uint64_t key)
{
    if (stats_.unknown_queries.insert({what, key}).second)
        log("unknown %s %lld", what, (long long)key);
}

// Files the handler under the driver and the request's number alone; size and direction are taken
// from the request code and kept for do_ioctl, which compares them with the caller's. A second
// registration of the same number replaces the first.
void Model::add_request(Driver drv, uint64_t request, uint32_t flags, Handler h)
{
    driver_requests_[{(int)drv, _IOC_NR(request)}] = {std::move(h), (uint32_t)_IOC_SIZE(request),
                                                      (uint32_t)_IOC_DIR(request), flags};
}

// The same for requests that do not depend on the driver. do_ioctl looks here for numbers outside
// 0x40 to 0x9f, so a handler registered under one of those would not be found.
void Model::add_core_request(uint64_t request, uint32_t flags, Handler h)
{
    core_requests_[_IOC_NR(request)] = {std::move(h), (uint32_t)_IOC_SIZE(request), (uint32_t)_IOC_DIR(request),
                                        flags};
}

// Finds the handler, builds its argument, runs it and sends the answer. The order of the checks
// decides which error a caller sees when several apply: EBADF for the file, EINVAL for an unknown
// number, EFAULT for an unreadable argument, EACCES for a missing right, and only then the
// handler's own result. The handler may release the lock while it waits, so nearly everything
// looked up before has to be checked again after it.
void Model::do_ioctl(Conn &c, const Header &h, uint8_t *payload, uint32_t len)
{
    auto fit = files_.find(h.file);
    if (fit == files_.end() || fit->second->released) {
        reply_error(c.fd, h, EBADF);
        return;
    }
    DrmFile &f = *fit->second;
    uint32_t nr = _IOC_NR(h.request);
    const Entry *e = nullptr;
    /* As drm_ioctl: the number alone picks the request, whatever the type. */
    if (nr >= 0x40 && nr < 0xa0) {
        auto it = driver_requests_.find({(int)f.dev->drv->driver, nr});
        if (it != driver_requests_.end())
            e = &it->second;
    } else {
        auto it = core_requests_.find(nr);
        if (it != core_requests_.end())
            e = &it->second;
    }
    if (!e) {
        unknown_request(h.request);
        reply_error(c.fd, h, EINVAL);
        return;
    }
    /* Copied in only when the caller's number and the request's own both
     * say so, and back likewise. */
    const bool copy_in = _IOC_DIR(h.request) & e->dir & _IOC_WRITE;
    const bool copy_back = _IOC_DIR(h.request) & e->dir & _IOC_READ;
    /* The argument could not be read from the caller (the interposer sends
     * none then): EFAULT, after the lookup and before the permission check. */
    if (len < _IOC_SIZE(h.request) && copy_in) {
        reply_error(c.fd, h, EFAULT);
        return;
    }
    // A render node takes only requests marked REQ_RENDER, and never asks for authentication.
    // Mastership and admin rights are checked on either kind of node, the latter for the process
    // that calls now, not the one that opened the file.
    if ((f.render && !(e->flags & REQ_RENDER)) || ((e->flags & REQ_MASTER) && !f.master) ||
        ((e->flags & REQ_AUTH) && !f.render && !f.authenticated) ||
        ((e->flags & REQ_ROOT) && !process_is_admin(c.proc ? c.proc->pid : c.pid, c.uid))) {
        reply_error(c.fd, h, EACCES);
        return;
    }
    /* As the kernel does: the argument is the kernel's structure, filled
     * with what the caller gave and zero beyond it. */
    thread_local std::vector<uint8_t> storage(1 << 14);
    // The size field of a request code has 14 bits, so an argument has at most 16383 bytes and
    // fits the buffer of 16384. The buffer belongs to the thread: a handler that waits with the
    // lock released keeps its argument while other threads run theirs.
    uint8_t *arg = storage.data();
    uint32_t user_len = _IOC_SIZE(h.request);
    // The larger size is cleared, so the handler can read its whole structure: with 16 bytes from
    // the caller and 24 in the table, the last 8 are zero. Only the caller's 16 go back.
    uint32_t size = e->size > user_len ? e->size : user_len;
    memset(arg, 0, size);
    if (copy_in)
        memcpy(arg, payload, len < user_len ? len : user_len);
    Request r{*this, f, c.proc, h.request, arg, size, {}, {}};
    /* A handler that waits with the lock released may outlive the caller:
     * its process and connection can go meanwhile. What is needed of them
     * afterwards is kept here and looked up again. */
    const int cfd = c.fd;
    const pid_t cpid = c.pid;
    const std::shared_ptr<Chan> chan = c.chan;
    const uint64_t token = c.proc ? c.proc->token : 0;
    Process *const proc = c.proc;
    // Keeps a hang-up that comes during the handler from destroying f; the matching decrement is
    // at the end of this function.
    f.in_flight++;
    int err = e->handler(r);
    // The pointer alone could be stale, so the process is found by its token and compared. If it
    // has gone, r.proc becomes null, and writes to its memory fail instead of reaching an ended
    // process.
    if (proc) {
        auto pit = procs_.find(token);
        r.proc = pit != procs_.end() && pit->second.get() == proc ? proc : nullptr;
    }
    // The descriptor's number may have been given to a new connection in the meantime. Comparing
    // the Chan tells the two apart, so the answer does not go to a stranger.
    auto cit = conns_.find(cfd);
    const bool caller_gone = cit == conns_.end() || (chan && cit->second.chan != chan);
    if (trace_)
        log("pid %d file %u request 0x%08llx -> %s", (int)cpid, f.id, (unsigned long long)h.request,
            err ? strerror(err) : "0");
    Header out = h;
    out.result = err;
    // A failed request makes no copies or mappings, but its argument still goes back below when
    // the direction asks for it, so a handler can report details along with an error.
    if (err)
        r.actions.clear(), r.extra.clear();
    /* Not copied back: the caller's bytes go back as they came. */
    if (!copy_back) {
        memset(arg, 0, user_len);
        memcpy(arg, payload, len < user_len ? len : user_len);
    }
    views_drain(r);
    // The same sum that reply would put into len. Above the limit the copies are made here, which
    // leaves the argument and the remaining actions for the area.
    if (!caller_gone && user_len + r.actions.size() * sizeof(Action) + r.extra.size() > kAreaData)
        copy_out_now(r, out);
    if (!caller_gone)
        reply(cfd, out, arg, user_len, r.actions, r.extra, err ? -1 : r.pass_fd);
    if (r.pass_fd >= 0)
        close(r.pass_fd);
    /* The file's last descriptor went while the request was waiting. */
    if (--f.in_flight == 0 && f.released)
        finish_release(&f);
}

/* A reply too big for the request area: its copies go straight into the
 * caller's memory now (the caller waits for the reply), EFAULT where one
 * cannot be made, as the kernel's copy_to_user would fail. */
void Model::copy_out_now(Request &r, Header &out)
{
    // Actions other than copies are kept in their order for the client to carry out. A copy that
    // fails does not stop the later ones, and EFAULT replaces only a success, not an error that is
    // already there.
    std::vector<Action> keep;
    for (const Action &a : r.actions) {
        if (a.kind != ACT_COPY_OUT) {
            keep.push_back(a);
            continue;
        }
        if (!r.write_user(a.addr, r.extra.data() + a.src, a.len) && out.result == 0)
            out.result = EFAULT;
    }
    r.actions = std::move(keep);
    r.extra.clear();
}

// The offset must be exactly one that object_mmap_offset gave out on this device; an address
// inside an object is not accepted. The length may be shorter than the object: for one of 8192
// bytes, 1 to 8192 pass, while 0 and 8193 give EINVAL. The driver may still refuse the mapping
// before a view is made.
void Model::do_mmap(Conn &c, const Header &h, const MmapArgs &a)
{
    auto fit = files_.find(h.file);
    if (fit == files_.end()) {
        reply_error(c.fd, h, EBADF);
        return;
    }
    Device &dev = *fit->second->dev;
    auto it = dev.by_mmap_offset.find(a.offset);
    if (it == dev.by_mmap_offset.end() || a.length > it->second->size || a.length == 0) {
        reply_error(c.fd, h, EINVAL);
        return;
    }
    // There is no ioctl behind this, so the request has number 0 and no argument; it serves to
    // collect the actions and extra bytes that the view code queues.
    Request r{*this, *fit->second, c.proc, 0, nullptr, 0, {}, {}};
    if (dev.drv->object_mmap) {
        int err = dev.drv->object_mmap(r, *it->second);
        if (err) {
            reply_error(c.fd, h, err);
            return;
        }
    }
    int view_fd = view_map(r, it->second, a.length);
    views_drain(r);
    reply(c.fd, h, nullptr, 0, r.actions, r.extra, view_fd);
}

// Returns ENFILE or 0 for the caller to pass on. With file_max 1024, 900 objects and 124
// descriptors reach the limit, since the comparison includes equality. Processes waiting for their
// forked child have pid 0 and are not counted.
int Model::file_table_full(const Request &r) const
{
    /* Open files: every object's backing file and the descriptors of every
     * process of the run (the size of /proc/PID/fd is their count; where
     * the host does not say, 0). Only CAP_SYS_ADMIN may go beyond. */
    uint64_t n = objects_.size();
    char path[48];
    for (const auto &[token, p] : procs_) {
        struct stat st;
        snprintf(path, sizeof(path), "/proc/%d/fd", (int)p->pid);
        if (p->pid > 0 && stat(path, &st) == 0)
            n += (uint64_t)st.st_size;
    }
    if (faults_.file_table_unlimited)
        return 0;
    return n >= file_max && !r.caller_is_admin() ? ENFILE : 0;
}

// The new object has no reference yet: the caller must install a handle or map it, as only a later
// object_unref frees it. err is set on failure only. The returned pointer is owned by objects_ and
// stays valid until the last reference goes.
Object *Model::object_create(Device &dev, uint64_t size, int &err)
{
    auto obj = std::make_unique<Object>();
    if (!memory_.alloc(size, obj->pool, obj->pool_off)) {
        err = ENOMEM;
        return nullptr;
    }
    obj->id = next_object_++;
    obj->dev = &dev;
    obj->size = size;
    if (dev.drv->object_init)
        dev.drv->object_init(*obj);
    dev.objects++;
    dev.object_bytes += size;
    stats_.objects_created++;
    Object *p = obj.get();
    objects_[p->id] = std::move(obj);
    if (objects_.size() > stats_.peak_objects)
        stats_.peak_objects = objects_.size();
    return p;
}

// Takes a handle from the free set before the table grows: with handles 1 to 4 and 2 closed, the
// next is 2 and the one after it 5. The handle adds a reference to the object, and handle_remove
// or the file's release takes it back.
uint32_t Model::handle_install(DrmFile &f, Object *obj)
{
    uint32_t h;
    if (!f.free_handles.empty()) {
        h = *f.free_handles.begin();
        f.free_handles.erase(f.free_handles.begin());
        f.handles[h] = obj;
    } else {
        h = (uint32_t)f.handles.size();
        f.handles.push_back(obj);
    }
    f.nhandles++;
    obj->handle_refs++;
    return h;
}

// A closed handle's slot holds null, so callers get the same answer for 0, for a number past the
// table and for a handle that was closed.
Object *Model::handle_lookup(DrmFile &f, uint32_t handle)
{
    if (handle == 0 || handle >= f.handles.size())
        return nullptr;
    return f.handles[handle];
}

// Returns false for a handle that names nothing, and changes nothing then. The object may be freed
// by the last step, so callers must not keep its pointer.
bool Model::handle_remove(DrmFile &f, uint32_t handle)
{
    Object *obj = handle_lookup(f, handle);
    if (!obj)
        return false;
    prime_handle_gone(*this, f, obj);
    f.handles[handle] = nullptr;
    f.nhandles--;
    // The table never ends in an empty slot other than 0. With handles 1, 2 and 5 open, removing 5
    // also drops the slots 4 and 3 and takes them out of the free set; left there, handle_install
    // would write past the end of the table.
    if (handle == f.handles.size() - 1) {
        f.handles.pop_back();
        /* Keep the free set below the end of the table. */
        while (f.handles.size() > 1 && !f.handles.back()) {
            f.free_handles.erase((uint32_t)f.handles.size() - 1);
            f.handles.pop_back();
        }
    } else {
        f.free_handles.insert(handle);
    }
    obj->handle_refs--;
    object_unref(obj);
    return true;
}

// Lowers nothing itself: the caller first takes its reference off handle_refs or map_refs and then
// calls this, which frees the object once both are 0. The driver's hook runs first, while the
// object is still complete. Views go before the memory is given back, so that no view is left on a
// range that alloc may hand to another object. The erase destroys obj.
void Model::object_unref(Object *obj)
{
    /* A global name lasts as long as a handle does, not a mapping. */
    if (!obj->handle_refs && obj->name)
        name_release(*obj);
    if (obj->handle_refs || obj->map_refs)
        return;
    Device &dev = *obj->dev;
    if (dev.drv->object_free)
        dev.drv->object_free(*obj);
    dev.objects--;
    dev.object_bytes -= obj->size;
    if (obj->mmap_offset)
        dev.by_mmap_offset.erase(obj->mmap_offset);
    object_release_views(*this, obj);
    memory_.free(obj->pool, obj->pool_off, obj->size);
    objects_.erase(obj->id);
}

// The offset is only a key that do_mmap looks up, not a position in a pool. It is given at the
// first request and stays the same for the object's life. The counter moves on by whole pages,
// 8192 for an object of 5000 bytes, and offsets of freed objects are not used again. 0 stands for
// none, so a device's counter must not start there.
uint64_t Model::object_mmap_offset(Object *obj)
{
    if (!obj->mmap_offset) {
        Device &dev = *obj->dev;
        obj->mmap_offset = dev.next_mmap_offset;
        dev.next_mmap_offset += (obj->size + 4095) & ~4095ull;
        dev.by_mmap_offset[obj->mmap_offset] = obj;
    }
    return obj->mmap_offset;
}

// Queues a mapping for the client and takes its reference at once, before the client has mapped
// anything, so the object cannot go in between. OP_UNMAP or the end of the process gives it back.
// do_ioctl drops the action of a failed request but not the reference, so a handler should call
// this only when nothing can fail any more.
void Model::map_object(Request &r, Object *obj, uint64_t off, uint64_t len, uint64_t field, uint32_t prot)
{
    Action a{};
    a.kind = ACT_MAP;
    a.pool = obj->pool;
    a.pool_off = obj->pool_off + off;
    a.len = len;
    a.src = field;
    a.object = obj->id;
    a.prot = prot;
    r.actions.push_back(a);
    obj->map_refs++;
    if (r.proc)
        r.proc->maps[obj->id]++;
}

void Model::start_channel(int fd, int area_fd)
{
    /* From now on the channel has a thread of its own: its requests may
     * block without holding up anyone else. Its requests come through the
     * area; the socket stays with the loop, which sees it end. */
    auto ch = std::make_shared<Chan>();
    ch->fd = fd;
    auto it = conns_.find(fd);
    ch->pid = it->second.pid;
    void *area = MAP_FAILED;
    struct stat st;
    // The client made the area's file. One shorter than kAreaSize is refused, because touching a
    // mapping beyond the end of its file raises SIGBUS in the server.
    if (area_fd >= 0 && fstat(area_fd, &st) == 0 && (size_t)st.st_size >= kAreaSize)
        area = mmap(nullptr, kAreaSize, PROT_READ | PROT_WRITE, MAP_SHARED, area_fd, 0);
    // Without an area the connection is of no use; hanging it up also takes back the channel count
    // that dispatch added to the process.
    if (area == MAP_FAILED) {
        hang_up(fd);
        return;
    }
    ch->area = static_cast<Area *>(area);
    // From here on reply writes into the area instead of queuing packets.
    it->second.chan = ch;
    channel_threads_++;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // There is a thread for each channel, so stacks are kept small; large buffers belong on the
    // heap, as in channel_loop. Nobody joins these threads, so they are detached, and shut_down
    // waits for channel_threads_ instead.
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // Gives the thread its own share of the Chan. The thread deletes the pair, or the error path
    // below does if the thread was never made.
    auto *arg = new std::pair<Model *, std::shared_ptr<Chan>>(this, ch);
    pthread_t t;
    int err = pthread_create(
        &t, &attr,
        [](void *p) -> void * {
            auto *a = static_cast<std::pair<Model *, std::shared_ptr<Chan>> *>(p);
            a->first->channel_loop(std::move(a->second));
            delete a;
            return nullptr;
        },
        arg);
    pthread_attr_destroy(&attr);
    if (err) {
        delete arg;
        channel_threads_--;
        hang_up(fd);
    }
}

// The thread of one channel. For each request the area's state goes from AREA_REQUEST, set by the
// client, to AREA_BUSY and then to AREA_DONE. Waiting and copying the payload happen without
// lock_, which is taken for the dispatch only, so an idle or slow client does not delay the
// others. The loop ends when the channel is marked gone or its connection is no longer a channel.
void Model::channel_loop(std::shared_ptr<Chan> ch)
{
    Area *a = ch->area;
    Spin spin;
    spin.init(20000);
    const timespec slice{1, 0};
    std::vector<uint8_t> payload(kAreaData);
    uint64_t spun = 0;
    bool go_on = true;
    while (go_on) {
        uint32_t s = area_wait(
            a, a->server_sleeps, spin, [](uint32_t v) { return v == AREA_REQUEST || v == AREA_GONE; },
            [&] { return ch->dead.load(); }, slice, spun);
        if (s != AREA_REQUEST)
            break;
        uint32_t want = AREA_REQUEST;
        // Fails when take_releases claimed the request first for a process that has ended; the
        // next wait then finds the new state or the dead flag.
        if (!a->state.compare_exchange_strong(want, AREA_BUSY))
            continue;
        // Header and payload are copied out of the area: the client can still write to it, and
        // reply overwrites it while the handler may be reading its arguments.
        Header h = a->h;
        uint32_t len = h.len;
        uint8_t *data = payload.data();
        std::vector<uint8_t> bulk;
        bool readable = true;
        if (h.flags & REQ_BULK) {
            /* Read where it lies in the caller's memory: no size limit. */
            bulk.resize(len);
            readable = peer_io(false, ch->pid, h.bulk, bulk.data(), len);
            data = bulk.data();
        } else {
            // A length the area cannot hold is treated as an empty payload, so nothing past the
            // data area is read.
            if (len > kAreaData)
                len = 0;
            memcpy(data, a->data, len);
        }
        /* A request that gets no reply of its own (a note) ends with the
         * header it came with. */
        a->h.result = readable ? 0 : EFAULT;
        a->h.len = a->h.nactions = a->h.flags = 0;
        {
            std::lock_guard<std::mutex> l(lock_);
            // The connection may have been retired while this thread waited for the lock, so its
            // kind is checked again under it.
            auto it = conns_.find(ch->fd);
            if (it == conns_.end() || it->second.kind != Conn::CHANNEL)
                go_on = false;
            else if (readable)
                dispatch(it->second, h, data, len, -1);
        }
        // Comes after the lock is released and before the state changes, so a descriptor that
        // belongs to the answer is on the socket when the client wakes.
        flush_outbox();
        a->state.store(AREA_DONE);
        area_wake(a->client_sleeps, a);
    }
    std::lock_guard<std::mutex> l(lock_);
    stats_.spins_skipped += spin.skipped + a->client_skips.load(std::memory_order_relaxed);
    // Until here the socket has stayed open, so its number could not be given to another
    // connection while this thread was still using it as a key.
    if (conns_.count(ch->fd))
        hang_up(ch->fd);
    // shut_down waits for this count to reach 0, and only the last thread wakes it.
    if (--channel_threads_ == 0)
        threads_done_.notify_all();
}

// To be called without lock_, since poll_once takes it. The rounds do not wait; they serve what is
// already pending, up to 64 events each. Then come the channel threads, unclaimed forks and the
// remaining connections, and the drivers last, when the files have been released.
void Model::shut_down()
{
    /* Every process of the program is gone: what they had connected goes
     * now. Channel threads see the end of their sockets by themselves. */
    for (int round = 0; round < 4; round++)
        poll_once(0);
    {
        std::unique_lock<std::mutex> l(lock_);
        for (auto &[fd, c] : conns_)
            if (c.chan)
                channel_gone(*c.chan);
        // The wait releases the lock, which the threads need to finish. After 5 seconds it goes on
        // without them, so a handler that is stuck cannot block the end of the run.
        threads_done_.wait_for(l, std::chrono::seconds(5), [this] { return channel_threads_ == 0; });
    }
    std::lock_guard<std::mutex> l(lock_);
    for (auto it = pending_.begin(); it != pending_.end(); it = pending_.erase(it)) {
        auto p = procs_.find(it->first);
        if (p != procs_.end())
            release_process(p->second.get());
    }
    // hang_up erases from conns_, so the descriptors are listed before the first call.
    std::vector<int> fds;
    for (auto &[fd, c] : conns_)
        fds.push_back(fd);
    for (int fd : fds)
        hang_up(fd);
    /* Work the drivers still run finishes; what it held is let go. */
    for (auto &dev : devices_)
        if (dev->drv->device_shutdown)
            dev->drv->device_shutdown(*this, *dev);
}

// Writes one key=value pair per line. The faults in force are joined by commas in table order, as
// in faults=topology-zero,timestamp-frozen with the order of the table, and the value is empty
// when none is set. unknown_request and the unknown_ lines repeat, one for each different number
// or key, whereas unknown_requests counts every occurrence.
void Model::write_report(FILE *out) const
{
    fprintf(out, "machine=%s\n", machine_.name.c_str());
    std::string faults;
    for (const FaultDesc &fd : fault_table())
        if (faults_.*(fd.flag))
            faults += (faults.empty() ? "" : ",") + std::string(fd.name);
    fprintf(out, "faults=%s\n", faults.c_str());
    fprintf(out, "requests=%llu\n", (unsigned long long)stats_.requests);
    fprintf(out, "channels=%llu\n", (unsigned long long)stats_.channels);
    fprintf(out, "files_opened=%llu\n", (unsigned long long)stats_.files_opened);
    fprintf(out, "objects_created=%llu\n", (unsigned long long)stats_.objects_created);
    fprintf(out, "objects_alive=%llu\n", (unsigned long long)objects_.size());
    fprintf(out, "objects_peak=%llu\n", (unsigned long long)stats_.peak_objects);
    fprintf(out, "spins_skipped=%llu\n", (unsigned long long)stats_.spins_skipped);
    fprintf(out, "refused=%llu\n", (unsigned long long)stats_.refused);
    fprintf(out, "reloc_slow_paths=%llu\n", (unsigned long long)stats_.reloc_slow_paths);
    fprintf(out, "unknown_requests=%llu\n", (unsigned long long)stats_.unknown_requests);
    for (uint64_t r : stats_.unknown)
        fprintf(out, "unknown_request=0x%08llx\n", (unsigned long long)r);
    for (const auto &[what, key] : stats_.unknown_queries)
        fprintf(out, "unknown_%s=%lld\n", what.c_str(), (long long)key);
}

} // namespace drm_model
