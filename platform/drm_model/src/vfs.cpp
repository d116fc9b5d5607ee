#include "vfs.h"
#include "views.h"

#include "host.h"
#include "model.h"

#include <fcntl.h>
#include <time.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace drm_model {

namespace {

std::string hex(unsigned v, int width)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "0x%0*x\n", width, v);
    return buf;
}

std::string trim(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
        s.pop_back();
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
        i++;
    return s.substr(i);
}

/* The whole of a file of the tree, "" if it cannot be read (write-only). */
std::string read_all(const std::string &real)
{
    std::string content;
    int fd = open(real.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return content;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        content.append(buf, (size_t)n);
    close(fd);
    return content;
}

std::string pci_config(const DeviceDesc &d, bool bars = true)
{
    std::string c(256, '\0');
    auto put16 = [&](int off, unsigned v) {
        c[off] = (char)(v & 0xff);
        c[off + 1] = (char)(v >> 8);
    };
    auto put32 = [&](int off, uint32_t v) {
        put16(off, v & 0xffff);
        put16(off + 2, v >> 16);
    };
    put16(0x00, d.pci_vendor);
    put16(0x02, d.pci_device);
    put16(0x04, 0x0007); /* io, memory, bus master */
    put16(0x06, 0x0010); /* capability list */
    c[0x08] = (char)d.pci_revision;
    c[0x09] = (char)(d.pci_class & 0xff);
    c[0x0a] = (char)((d.pci_class >> 8) & 0xff);
    c[0x0b] = (char)((d.pci_class >> 16) & 0xff);
    if (bars) {
        put32(0x10, 0xf0000004); /* BAR0: registers, 64-bit memory */
        put32(0x18, 0xe000000c); /* BAR2: aperture, 64-bit prefetchable */
        put32(0x20, 0x0000f001); /* BAR4: i/o */
    }
    put16(0x2c, d.pci_subvendor);
    put16(0x2e, d.pci_subdevice);
    c[0x34] = (char)0x40;
    if (bars) {
        c[0x3c] = (char)0x10;
        c[0x3d] = (char)0x01;
    }
    return c;
}

/* Writing to a device's uevent file makes the kernel send a synthetic
 * uevent: the action, optionally a UUID and KEY=value arguments. */
std::function<int(const std::string &)> synth_uevent(std::string devpath, std::string subsystem, std::string vars)
{
    return [devpath, subsystem, vars](const std::string &v) {
        std::string t = trim(v);
        std::string action = t.substr(0, t.find(' '));
        static const char *const actions[] = {"add", "remove", "change", "move", "online", "offline", "bind", "unbind"};
        for (const char *a : actions)
            if (action == a) {
                uevent_send(action, devpath, subsystem, vars + "SYNTH_UUID=0\n");
                return 0;
            }
        return EINVAL;
    };
}

} // namespace

bool Vfs::put(const std::string &path, const std::string &content)
{
    std::string real = root_ + path;
    int fd = open(real.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = write(fd, content.data(), content.size()) == (ssize_t)content.size();
    close(fd);
    return ok;
}

void Vfs::dir(const std::string &path)
{
    std::string real = root_;
    size_t pos = 0;
    while (pos != std::string::npos) {
        size_t next = path.find('/', pos + 1);
        real = root_ + path.substr(0, next);
        if (mkdir(real.c_str(), 0755) < 0 && errno != EEXIST)
            ok_ = false;
        pos = next;
    }
}

void Vfs::file(const std::string &path, const std::string &content, unsigned mode)
{
    dir(path.substr(0, path.rfind('/')));
    if (!put(path, content) || chmod((root_ + path).c_str(), mode) < 0)
        ok_ = false;
}

void Vfs::dynamic(const std::string &path, Generator gen, unsigned mode)
{
    file(path, gen(), mode);
    generators_[path] = std::move(gen);
}

void Vfs::writable(const std::string &path, Generator gen, Writer w, unsigned mode)
{
    dynamic(path, std::move(gen), mode);
    writers_[path] = std::move(w);
}

void Vfs::held(const std::string &path, std::function<void()> take, std::function<void()> drop, unsigned mode)
{
    file(path, "", mode);
    holders_[path] = {std::move(take), std::move(drop)};
}

void Vfs::take(const std::string &path)
{
    auto it = holders_.find(path);
    if (it != holders_.end())
        it->second.first();
}

void Vfs::drop(const std::string &path)
{
    auto it = holders_.find(path);
    if (it != holders_.end())
        it->second.second();
}

void Vfs::link(const std::string &path, const std::string &target)
{
    dir(path.substr(0, path.rfind('/')));
    if (symlink(target.c_str(), (root_ + path).c_str()) < 0 && errno != EEXIST)
        ok_ = false;
}

/* A new version of a dynamic file replaces the old one whole (a rename):
 * a program that has it open goes on reading the version it opened, as a
 * snapshot taken at open, and nobody ever sees it half written. */
int Vfs::refresh(const std::string &path)
{
    auto it = generators_.find(path);
    if (it == generators_.end())
        return 0;
    std::string real = root_ + path;
    struct stat st;
    if (stat(real.c_str(), &st) < 0)
        return ENOENT;
    std::string content = it->second();
    if (read_all(real) == content)
        return 0;
    std::string tmp = snap_ + "/" + std::to_string(next_snap_++);
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
    if (fd < 0)
        return EIO;
    bool ok = write(fd, content.data(), content.size()) == (ssize_t)content.size();
    close(fd);
    if (!ok || rename(tmp.c_str(), real.c_str()) < 0) {
        unlink(tmp.c_str());
        return EIO;
    }
    return 0;
}

int Vfs::written(const std::string &path, const std::string &content)
{
    auto it = writers_.find(path);
    if (it == writers_.end())
        return 0;
    /* Opened for writing and closed with nothing written: nothing to do.
     * The file shows its value again when it is next opened. */
    if (trim(content).empty())
        return 0;
    int err = it->second(content);
    model_.log("%s written: \"%s\" -> %s", path.c_str(), trim(content).c_str(), err ? strerror(err) : "ok");
    return err;
}

void Vfs::build_device(Device &dev)
{
    const DeviceDesc &d = *dev.desc;
    const std::string slot = d.pci_slot;
    const std::string pci = "/sys/devices/pci0000:00/" + slot;
    const std::string card = "card" + std::to_string(dev.minor_primary);
    const std::string render = "renderD" + std::to_string(dev.minor_render);

    own("/sys/module/" + d.driver_name);
    own("/sys/dev/char/226:" + std::to_string(dev.minor_primary));
    own("/sys/dev/char/226:" + std::to_string(dev.minor_render));

    /* Device nodes: listed by readdir; the interposer opens and stats them. */
    file("/dev/dri/" + card, "", 0666);
    file("/dev/dri/" + render, "", 0666);
    link("/dev/dri/by-path/pci-" + slot + "-card", "../" + card);
    link("/dev/dri/by-path/pci-" + slot + "-render", "../" + render);

    /* The PCI function. */
    pci_function(d, true);
    file(pci + "/irq", "16\n");
    file(pci + "/boot_vga", "1\n");
    char res[512];
    snprintf(res, sizeof(res),
             "0x00000000f0000000 0x00000000f0ffffff 0x0000000000140204\n"
             "0x0000000000000000 0x0000000000000000 0x0000000000000000\n"
             "0x00000000e0000000 0x%016llx 0x000000000014220c\n"
             "0x0000000000000000 0x0000000000000000 0x0000000000000000\n"
             "0x000000000000f000 0x000000000000f03f 0x0000000000040101\n",
             (unsigned long long)(0xe0000000ull + d.aperture_mappable - 1));
    file(pci + "/resource", res);
    link(pci + "/driver", "../../../bus/pci/drivers/" + d.driver_name);
    link("/sys/bus/pci/drivers/" + d.driver_name + "/" + slot, "../../../../devices/pci0000:00/" + slot);
    link("/sys/bus/pci/drivers/" + d.driver_name + "/module", "../../../../module/" + d.driver_name);

    /* DRM minors. */
    const struct {
        std::string name;
        uint32_t minor;
    } minors[] = {{card, dev.minor_primary}, {render, dev.minor_render}};
    for (const auto &m : minors) {
        std::string base = pci + "/drm/" + m.name;
        file(base + "/dev", "226:" + std::to_string(m.minor) + "\n");
        std::string vars =
            "MAJOR=226\nMINOR=" + std::to_string(m.minor) + "\nDEVNAME=dri/" + m.name + "\nDEVTYPE=drm_minor\n";
        writable(base + "/uevent", [vars] { return vars; }, synth_uevent(base.substr(4), "drm", vars), 0644);
        link(base + "/device", "../../../" + slot);
        link(base + "/subsystem", "../../../../../class/drm");
        link("/sys/class/drm/" + m.name, "../../devices/pci0000:00/" + slot + "/drm/" + m.name);
        link("/sys/dev/char/226:" + std::to_string(m.minor), "../../devices/pci0000:00/" + slot + "/drm/" + m.name);
    }

    /* Module parameters. */
    const std::string params = "/sys/module/" + d.driver_name + "/parameters/";
    const std::pair<const char *, const char *> defaults[] = {
        {"modeset", "-1"},       {"enable_hangcheck", "Y"}, {"reset", "3"},
        {"enable_fbc", "-1"},    {"enable_psr", "-1"},      {"enable_ppgtt", "-1"},
        {"semaphores", "-1"},    {"prefault_disable", "N"}, {"fastboot", "N"},
        {"enable_guc", "0"},     {"force_probe", ""},       {"mmio_debug", "0"},
    };
    for (const auto &[name, value] : defaults) {
        dev.params[name] = value;
        Device *dp = &dev;
        std::string key = name;
        writable(
            params + name, [dp, key] { return dp->params[key] + "\n"; },
            [dp, key](const std::string &v) {
                dp->params[key] = trim(v);
                return 0;
            },
            0600);
    }

    /* debugfs. */
    const std::string dbg = "/sys/kernel/debug/dri/" + std::to_string(dev.minor_primary);
    const std::string name = d.driver_name + " dev=" + slot + " unique=" + slot + "\n";
    file(dbg + "/name", name);
    file("/sys/kernel/debug/dri/" + std::to_string(dev.minor_render) + "/name", name);
    Device *dp = &dev;
    Model *m = &model_;
    dynamic(dbg + "/clients", [dp, m] {
        std::string s = "             command   pid dev master a   uid      magic\n";
        for (const auto &[key, f] : m->files()) {
            if (f->dev != dp)
                continue;
            char line[160];
            snprintf(line, sizeof(line), "%20s %5d %3u   %c    %c %5u %10u\n", "client", (int)f->pid, f->minor,
                     f->master ? 'y' : 'n', f->authenticated ? 'y' : 'n', (unsigned)f->uid, f->magic);
            s += line;
        }
        return s;
    });
    if (d.driver == Driver::i915) {
        dynamic(dbg + "/i915_gem_objects", [dp] {
            char buf[128];
            snprintf(buf, sizeof(buf), "%llu objects, %llu bytes\n", (unsigned long long)dp->objects,
                     (unsigned long long)dp->object_bytes);
            return std::string(buf);
        });
        char caps[256];
        snprintf(caps, sizeof(caps), "gen: %d\nplatform: MIREL\npci_id: %04x\nhas_llc: %s\n", d.gen, d.pci_device,
                 d.has_llc ? "yes" : "no");
        file(dbg + "/i915_capabilities", caps);
        char swz[128];
        static const char *const swizzle_names[] = {"none", "bit9", "bit9/bit10", "bit9/bit11", "bit9/bit10/bit11"};
        snprintf(swz, sizeof(swz), "bit6 swizzle for X-tiling = %s\nbit6 swizzle for Y-tiling = %s\n",
                 swizzle_names[d.swizzle_x % 5], swizzle_names[d.swizzle_y % 5]);
        file(dbg + "/i915_swizzle_info", swz);
        /* Held open, i915_forcewake_user keeps every forcewake domain
         * awake until its last close. */
        held(
            dbg + "/i915_forcewake_user",
            [dp, m] { m->log("user forcewake taken (%u)", ++dp->user_forcewake); },
            [dp, m] { m->log("user forcewake released (%u)", --dp->user_forcewake); });
        const std::vector<std::string> domains =
            d.gen >= 9 ? std::vector<std::string>{"render", "blitter", "media"} : std::vector<std::string>{"render"};
        dynamic(dbg + "/i915_forcewake_domains", [dp, domains] {
            std::string s = "user.bypass_count = " + std::to_string(dp->user_forcewake) + "\n";
            for (const std::string &dom : domains)
                s += dom + ".wake_count = " + std::to_string(dp->user_forcewake) + "\n";
            return s;
        });
    }
}

/* A PCI function under /sys/devices/pci0000:00, listed in
 * /sys/bus/pci/devices. */
void Vfs::pci_function(const DeviceDesc &d, bool bars)
{
    const std::string pci = "/sys/devices/pci0000:00/" + d.pci_slot;
    file(pci + "/vendor", hex(d.pci_vendor, 4));
    file(pci + "/device", hex(d.pci_device, 4));
    file(pci + "/subsystem_vendor", hex(d.pci_subvendor, 4));
    file(pci + "/subsystem_device", hex(d.pci_subdevice, 4));
    file(pci + "/revision", hex(d.pci_revision, 2));
    file(pci + "/class", hex(d.pci_class, 6));
    file(pci + "/config", pci_config(d, bars), 0644);
    file(pci + "/enable", "1\n", 0644);
    char uevent[256];
    snprintf(uevent, sizeof(uevent), "%s%s%sPCI_CLASS=%X\nPCI_ID=%04X:%04X\nPCI_SUBSYS_ID=%04X:%04X\nPCI_SLOT_NAME=%s\n",
             d.driver_name.empty() ? "" : "DRIVER=", d.driver_name.c_str(), d.driver_name.empty() ? "" : "\n",
             d.pci_class, d.pci_vendor, d.pci_device, d.pci_subvendor, d.pci_subdevice, d.pci_slot.c_str());
    std::string vars = uevent;
    writable(pci + "/uevent", [vars] { return vars; }, synth_uevent(pci.substr(4), "pci", vars), 0644);
    link(pci + "/subsystem", "../../../bus/pci");
    link("/sys/bus/pci/devices/" + d.pci_slot, "../../../devices/pci0000:00/" + d.pci_slot);
}

/* All of the PCI tree is the model's: its functions only, with a host
 * bridge at 0000:00:00.0, as libpciaccess and lspci enumerate them. */
void Vfs::build_pci()
{
    own("/sys/bus/pci");
    own("/sys/devices/pci*");
    dir("/sys/bus/pci/devices");
    dir("/sys/bus/pci/slots");
    file("/sys/bus/pci/drivers_autoprobe", "1\n", 0644);
    Model *m = &model_;
    writable("/sys/bus/pci/rescan", [] { return std::string(); },
             [m](const std::string &v) {
                 m->log("PCI rescan '%s': no new functions", trim(v).c_str());
                 return 0;
             },
             0200);
    const MachineDesc &md = model_.machine();
    if (md.host_bridge_device) {
        DeviceDesc bridge{};
        bridge.pci_slot = "0000:00:00.0";
        bridge.pci_vendor = 0x8086;
        bridge.pci_device = md.host_bridge_device;
        bridge.pci_subvendor = 0x8086;
        bridge.pci_subdevice = 0x2015;
        bridge.pci_revision = 0x07;
        bridge.pci_class = 0x060000;
        pci_function(bridge, false);
        file("/sys/devices/pci0000:00/0000:00:00.0/irq", "0\n");
        std::string none;
        for (int bar = 0; bar < 7; bar++)
            none += "0x0000000000000000 0x0000000000000000 0x0000000000000000\n";
        file("/sys/devices/pci0000:00/0000:00:00.0/resource", none);
    }
}

/* The kernel log, the virtual consoles and ACPI's procfs files. */
void Vfs::build_console()
{
    own("/dev/kmsg");
    for (int d = 0; d <= 9; d++)
        own("/dev/tty" + std::to_string(d) + "*");
    own("/proc/acpi");
    for (int n = 0; n < 64; n++)
        file("/dev/tty" + std::to_string(n), "", 0620);
    /* /dev/kmsg: a write is one record ("<level>" first, else level 4 of
     * facility user); a read shows the records. */
    auto records = std::make_shared<std::string>();
    auto record = [records](int pri, const std::string &text) {
        static uint64_t seq = 0;
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        char head[64];
        snprintf(head, sizeof(head), "%d,%llu,%llu,-;", pri, (unsigned long long)seq++,
                 (unsigned long long)ts.tv_sec * 1000000 + (unsigned long long)ts.tv_nsec / 1000);
        *records += head + text + "\n";
    };
    for (auto &dev : model_.devices())
        record(6, "[drm] Initialized " + dev->desc->driver_name + " " + std::to_string(dev->desc->version_major) +
                      "." + std::to_string(dev->desc->version_minor) + "." + std::to_string(dev->desc->version_patch) +
                      " " + dev->desc->driver_date + " for " + dev->desc->pci_slot + " on minor " +
                      std::to_string(dev->minor_primary));
    writable("/dev/kmsg", [records] { return *records; },
             [record](const std::string &v) {
                 std::string text = v;
                 int level = 4;
                 if (text.size() >= 3 && text[0] == '<' && text[1] >= '0' && text[1] <= '7' && text[2] == '>') {
                     level = text[1] - '0';
                     text = text.substr(3);
                 }
                 while (!text.empty() && text.back() == '\n')
                     text.pop_back();
                 record(8 + level, text);
                 return 0;
             },
             0644);
    file("/proc/acpi/button/lid/LID0/state", "state:      open\n");
}

void Vfs::build_power()
{
    own("/sys/power");
    Model *m = &model_;
    auto choice = [m](const char *file, std::vector<std::string> allowed) {
        return [m, file, allowed](const std::string &v) {
            std::string want = trim(v);
            for (const std::string &a : allowed)
                if (a == want) {
                    m->log("%s: %s (modelled as done at once)", file, want.c_str());
                    return 0;
                }
            return EINVAL;
        };
    };
    writable("/sys/power/state", [] { return std::string("freeze mem disk\n"); },
             choice("/sys/power/state", {"freeze", "mem", "disk", "standby"}));
    writable("/sys/power/disk", [] { return std::string("[platform] shutdown reboot suspend test_resume\n"); },
             choice("/sys/power/disk", {"platform", "shutdown", "reboot", "suspend", "test_resume"}));
    writable("/sys/power/mem_sleep", [] { return std::string("s2idle [deep]\n"); },
             choice("/sys/power/mem_sleep", {"s2idle", "deep"}));
    writable("/sys/power/pm_test", [] { return std::string("[none] core processors platform devices freezer\n"); },
             choice("/sys/power/pm_test", {"none", "core", "processors", "platform", "devices", "freezer"}));
    file("/sys/power/wakeup_count", "0\n", 0644);
}

void Vfs::build_proc()
{
    own("/proc/meminfo");
    own("/proc/sys");
    own("/proc/sysrq-trigger");
    Model *m = &model_;
    dynamic("/proc/meminfo", [m] {
        const MachineDesc &md = m->machine();
        wire::MemFigures f = ram_figures(*m);
        uint64_t total = md.ram >> 10, used = f.sharedram >> 10, avail = f.availram >> 10;
        char buf[1024];
        snprintf(buf, sizeof(buf),
                 "MemTotal:       %8llu kB\nMemFree:        %8llu kB\nMemAvailable:   %8llu kB\n"
                 "Buffers:               0 kB\nCached:         %8llu kB\nSwapCached:            0 kB\n"
                 "SwapTotal:      %8llu kB\nSwapFree:       %8llu kB\nShmem:          %8llu kB\n"
                 "HugePages_Total:       0\nHugepagesize:       2048 kB\n",
                 (unsigned long long)total, (unsigned long long)avail, (unsigned long long)avail,
                 (unsigned long long)used, (unsigned long long)(md.swap >> 10),
                 (unsigned long long)(md.swap >> 10), (unsigned long long)used);
        return std::string(buf);
    });
    const MachineDesc &md = model_.machine();
    file("/proc/sys/fs/file-max", std::to_string(md.file_max) + "\n", 0644);
    file("/proc/sys/fs/nr_open", std::to_string(md.nr_open) + "\n", 0644);
    writable("/proc/sys/vm/drop_caches", [] { return std::string(); },
             [](const std::string &v) {
                 std::string t = trim(v);
                 return (t == "1" || t == "2" || t == "3") ? 0 : EINVAL;
             },
             0200);
    writable("/proc/sysrq-trigger", [] { return std::string(); },
             [m](const std::string &v) {
                 m->log("sysrq '%s' ignored", trim(v).c_str());
                 return 0;
             },
             0200);
}

bool Vfs::build(std::string &error)
{
    if (mkdir(snap_.c_str(), 0700) < 0 && errno != EEXIST)
        ok_ = false;
    own("/dev/dri");
    own("/sys/class/drm");
    own("/sys/kernel/debug"); /* all of debugfs: the model serves its dri tree */
    dir("/dev/dri");
    file("/sys/class/drm/version", "drm 1.1.0 20060810\n");
    build_pci();
    for (auto &d : model_.devices())
        build_device(*d);
    build_console();
    build_power();
    build_proc();
    std::string list;
    for (const std::string &p : owned_)
        list += p + "\n";
    std::string owned_path = root_.substr(0, root_.rfind('/')) + "/owned";
    int fd = open(owned_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, list.data(), list.size()) != (ssize_t)list.size())
        ok_ = false;
    if (fd >= 0)
        close(fd);
    if (!ok_)
        error = "cannot build the file tree under " + root_ + ": " + strerror(errno);
    return ok_;
}

} // namespace drm_model
