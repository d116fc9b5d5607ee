/*
 * Builds, under root_, a tree of real files, directories and symlinks that shows the modelled
 * machine where programs look for it: /sys, /proc and /dev. Files with computed content, or with
 * an action on write, open or close, also have callbacks in maps keyed by their path in the tree,
 * without root_. build() walks the model's devices, so these must be registered first; its steps
 * note a failure in ok_ and go on. Afterwards refresh() renews a computed file, written() hands
 * text to a writer, and take() and drop() run the open and close callbacks. The paths collected by
 * own() go to a list beside root_.
 */
#include "vfs.h"
#include "views.h"

#include "host.h"
#include "model.h"

#include <fcntl.h>
#include <time.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace drm_model {

namespace {

/* The PCI function of the USB host controller USB devices sit behind. */
constexpr char kUsbHost[] = "0000:00:14.0";

// Formats a sysfs number: width counts the digits after 0x, so hex(0x30000, 6) gives "0x030000"
// and a newline.
std::string hex(unsigned v, int width)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "0x%0*x\n", width, v);
    return buf;
}

// The end loses newlines, spaces and tabs, the front only spaces and tabs. Text of nothing but
// these characters becomes empty, which written() relies on to spot a write without content.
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
    // A read error ends the loop like the end of the file does, so the caller gets what was read
    // up to then.
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        content.append(buf, (size_t)n);
    close(fd);
    return content;
}

// Fills the 256 bytes of a function's configuration space, low byte first as PCI has it: vendor
// 0x8086 becomes 86 80. The identity must agree with the text files pci_function() writes from the
// same description, since programs may read either. Without bars the base addresses and the
// interrupt bytes stay zero.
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
    // The class is split over three bytes, lowest first: 0x030000 puts 00 at 0x09, 00 at 0x0a and
    // 03 at 0x0b.
    c[0x09] = (char)(d.pci_class & 0xff);
    c[0x0a] = (char)((d.pci_class >> 8) & 0xff);
    c[0x0b] = (char)((d.pci_class >> 16) & 0xff);
    if (bars) {
        // A 64-bit BAR takes two slots, which is why the numbers go 0, 2, 4: the words at 0x14 and
        // 0x1c are the high halves and stay zero.
        put32(0x10, 0xf0000004); /* BAR0: registers, 64-bit memory */
        put32(0x18, 0xe000000c); /* BAR2: aperture, 64-bit prefetchable */
        put32(0x20, 0x0000f001); /* BAR4: i/o */
    }
    put16(0x2c, d.pci_subvendor);
    put16(0x2e, d.pci_subdevice);
    // The capability list announced in the status word starts at 0x40. The bytes there are zero,
    // so the next pointer is 0 and a walk ends after that entry.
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
    // The strings are captured by value because the writer is kept in writers_ long after the
    // builder that made it has returned.
    return [devpath, subsystem, vars](const std::string &v) {
        std::string t = trim(v);
        // The action is the first word: "add" and "add 1234 A=1" both give "add". Without a space
        // find returns npos and substr takes the whole text.
        std::string action = t.substr(0, t.find(' '));
        static const char *const actions[] = {"add", "remove", "change", "move", "online", "offline", "bind", "unbind"};
        for (const char *a : actions)
            if (action == a) {
                // vars must end in a newline, since the next KEY=value is appended directly to it.
                uevent_send(action, devpath, subsystem, vars + "SYNTH_UUID=0\n");
                return 0;
            }
        return EINVAL;
    };
}

} // namespace

// Rewrites the file in place, so a reader could see it truncated for a moment; that is why
// refresh() goes through a rename instead. A short write counts as failure.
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

// Makes every missing directory along the path, like mkdir -p. For "/a/b" the first round makes
// "/a" and the second, where find returns npos, the whole path. The path starts with a slash and
// root_ itself must exist already. A directory that is there is no error, as many files share
// parents.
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
    // The chmod is needed because the mode given to open passes through the umask and counts only
    // for a new file, so modes such as 0200 or 0600 are set explicitly.
    if (!put(path, content) || chmod((root_ + path).c_str(), mode) < 0)
        ok_ = false;
}

void Vfs::dynamic(const std::string &path, Generator gen, unsigned mode)
{
    // The generator runs once now, so the file exists with its first content even before a
    // refresh. It is then kept for later calls, so whatever it captures must live as long as this
    // tree is in use.
    file(path, gen(), mode);
    generators_[path] = std::move(gen);
}

void Vfs::writable(const std::string &path, Generator gen, Writer w, unsigned mode)
{
    // The file is dynamic as well as writable, so that written() can refresh it and show the
    // effect of an accepted write.
    dynamic(path, std::move(gen), mode);
    writers_[path] = std::move(w);
}

void Vfs::held(const std::string &path, std::function<void()> take, std::function<void()> drop, unsigned mode)
{
    // The file itself stays empty; what matters is the pair of callbacks that take() and drop()
    // run, so each take needs its drop to keep them balanced.
    file(path, "", mode);
    holders_[path] = {std::move(take), std::move(drop)};
}

void Vfs::stream(const std::string &path, std::function<int(int)> open, std::function<void(int)> close,
                 unsigned mode)
{
    // Like held(), but the callbacks get the descriptor, and the result of the open callback goes
    // back through take(). Inside this function the parameters hide the system's open and close.
    file(path, "", mode);
    streams_[path] = {std::move(open), std::move(close)};
}

// A path may be in both maps; the holder then runs before the stream. Only a stream can give a
// result other than 0, and a path in neither map is simply 0.
int Vfs::take(const std::string &path, int fd)
{
    auto it = holders_.find(path);
    if (it != holders_.end())
        it->second.first();
    auto st = streams_.find(path);
    return st != streams_.end() ? st->second.first(fd) : 0;
}

// Runs the closing halves in the same order as take(): the holder, then the stream. A path without
// callbacks is left alone.
void Vfs::drop(const std::string &path, int fd)
{
    auto it = holders_.find(path);
    if (it != holders_.end())
        it->second.second();
    auto st = streams_.find(path);
    if (st != streams_.end())
        st->second.second(fd);
}

void Vfs::link(const std::string &path, const std::string &target)
{
    dir(path.substr(0, path.rfind('/')));
    // A name that exists already keeps the target it has. Devices sharing a driver or a host
    // controller ask for the same links again, so this must not count as failure.
    if (symlink(target.c_str(), (root_ + path).c_str()) < 0 && errno != EEXIST)
        ok_ = false;
}

void Vfs::own(const std::string &prefix)
{
    /* Devices of one driver share its module and driver directories. */
    for (const std::string &p : owned_)
        if (p == prefix)
            return;
    owned_.push_back(prefix);
}

// Turns an absolute target into a relative one, so the link stays inside the tree wherever root_
// lies. For "/sys/class/drm/card0" and a target "/sys/devices/x", the shared part is "/sys", two
// levels lie below it on the link's side, and the result is "../../devices/x".
void Vfs::link_to(const std::string &path, const std::string &target)
{
    /* From the link's directory up to what both share, then down. */
    std::string from = path.substr(0, path.rfind('/'));
    size_t common = 0;
    for (size_t i = 0; i <= from.size() && i <= target.size(); i++) {
        // A shared part counts only where both paths end a component. "/sys/bus" and
        // "/sys/business" agree on eight characters, but common stays at 4, after "/sys".
        bool end_from = i == from.size() || from[i] == '/';
        bool end_to = i == target.size() || target[i] == '/';
        if (end_from && end_to)
            common = i;
        if (i == from.size() || i == target.size() || from[i] != target[i])
            break;
    }
    std::string rel;
    // One step up for each slash from the shared part on, which is one for each directory of the
    // link's path below it.
    for (size_t i = common; i < from.size(); i++)
        if (from[i] == '/')
            rel += "../";
    // The slash after the shared part is skipped. When the target is itself a parent of the link's
    // directory nothing is left to add, and the steps up are the whole link.
    rel += target.substr(common < target.size() ? common + 1 : common);
    link(path, rel);
}

std::string Vfs::trim(std::string s) { return drm_model::trim(std::move(s)); }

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
    // Unchanged content leaves the file alone, so its inode and times stay as they were.
    if (read_all(real) == content)
        return 0;
    // The counter gives each version its own name, and O_EXCL refuses one that is taken. snap_
    // must lie on the same file system as root_, or the rename fails.
    std::string tmp = snap_ + "/" + std::to_string(next_snap_++);
    // The old file's permission bits are passed on because the rename puts a new inode in its
    // place; the mask strips the file type from st_mode.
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

// Gives the text to the path's writer and returns the writer's errno value, 0 for accepted. A path
// without a writer also gives 0. A failed refresh afterwards does not change the result, since the
// write itself has taken effect.
int Vfs::written(const std::string &path, const std::string &content)
{
    auto it = writers_.find(path);
    if (it == writers_.end())
        return 0;
    /* Opened for writing and closed with nothing written: nothing to do.
     * The file shows its value again when it is next opened. */
    if (trim(content).empty())
        return 0;
    // The writer gets the text untrimmed, with its newline, and does its own trimming.
    int err = it->second(content);
    model_.log("%s written: \"%s\" -> %s", path.c_str(), trim(content).c_str(), err ? strerror(err) : "ok");
    /* What the file shows may have changed with it (readers of the tree
     * itself, such as the descriptor limit's check, see it at once). */
    if (!err)
        refresh(path);
    return err;
}

// The one place that fixes where a device lives in sysfs; the other paths and links are built from
// it. A USB device on port 3 gives the interface directory
// "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0". build_bus() spells out the levels above
// that directory again, so the two must agree.
std::string Vfs::device_dir(const DeviceDesc &d)
{
    switch (d.bus) {
    case Bus::platform:
        return "/sys/devices/platform/" + d.platform_name;
    case Bus::usb: {
        const std::string port = "1-" + std::to_string(d.usb_port);
        return "/sys/devices/pci0000:00/" + std::string(kUsbHost) + "/usb1/" + port + "/" + port + ":1.0";
    }
    case Bus::pci:
        break;
    }
    return "/sys/devices/pci0000:00/" + d.pci_slot;
}

/* The device's own directory and its bus: a PCI function, a platform
 * device, or the first interface of a USB device on the root hub of a
 * PCI host controller. */
void Vfs::build_bus(Device &dev, const std::string &devdir)
{
    const DeviceDesc &d = *dev.desc;
    const std::string id = bus_id(d);
    if (d.bus == Bus::platform) {
        // A platform directory is claimed here for itself, whereas PCI and USB devices lie below
        // the "/sys/devices/pci*" that build_pci() claims.
        own(devdir);
        own("/sys/bus/platform/devices/" + id);
        file(devdir + "/modalias", "platform:" + id + "\n");
        file(devdir + "/uevent", "MODALIAS=platform:" + id + "\n");
        file(devdir + "/driver_override", "(null)\n", 0644);
        link_to(devdir + "/subsystem", "/sys/bus/platform");
        link_to("/sys/bus/platform/devices/" + id, devdir);
        return;
    }
    if (d.bus == Bus::usb) {
        const std::string host = "/sys/devices/pci0000:00/" + std::string(kUsbHost);
        const std::string port = "1-" + std::to_string(d.usb_port);
        const std::string usbdev = host + "/usb1/" + port;
        own("/sys/bus/usb/devices/" + port);
        own("/sys/bus/usb/devices/" + id);
        own("/sys/bus/usb/drivers/" + d.driver_name);
        /* The host controller and its root hub. */
        DeviceDesc xhci{};
        // With a driver name set, pci_function() also makes the controller's driver links. With
        // several USB devices this part runs once for each and writes the same content again.
        xhci.driver_name = "xhci_hcd";
        xhci.pci_slot = kUsbHost;
        xhci.pci_vendor = 0x8086;
        xhci.pci_device = 0xa12f;
        xhci.pci_subvendor = 0x8086;
        xhci.pci_subdevice = 0x2212;
        xhci.pci_revision = 0x21;
        xhci.pci_class = 0x0c0330;
        pci_function(xhci, false);
        file(host + "/usb1/idVendor", "1d6b\n");
        file(host + "/usb1/idProduct", "0002\n");
        file(host + "/usb1/busnum", "1\n");
        file(host + "/usb1/devnum", "1\n");
        link_to(host + "/usb1/subsystem", "/sys/bus/usb");
        /* The device. */
        char ids[160];
        // These lines go into the uevent of both the device and its interface, hence the newline
        // at the end. The ids are unpadded here but four digits wide in idVendor and idProduct:
        // 0x0424 is "424" here and "0424" there.
        snprintf(ids, sizeof(ids), "PRODUCT=%x/%x/100\nTYPE=0/0/0\n", d.usb_vendor, d.usb_product);
        char buf[32];
        snprintf(buf, sizeof(buf), "%04x\n", d.usb_vendor);
        file(usbdev + "/idVendor", buf);
        snprintf(buf, sizeof(buf), "%04x\n", d.usb_product);
        file(usbdev + "/idProduct", buf);
        file(usbdev + "/manufacturer", d.usb_manufacturer + "\n");
        file(usbdev + "/product", d.usb_product_name + "\n");
        file(usbdev + "/busnum", "1\n");
        file(usbdev + "/devnum", std::to_string(d.usb_port + 1) + "\n");
        file(usbdev + "/devpath", std::to_string(d.usb_port) + "\n");
        // The root hub is device 1, so the device on port 3 is number 4, with minor 3 and node
        // bus/usb/001/004. buf must keep these three digits until the uevent below has used them
        // twice.
        snprintf(buf, sizeof(buf), "%03d", d.usb_port + 1);
        file(usbdev + "/uevent", "MAJOR=189\nMINOR=" + std::to_string(d.usb_port) + "\nDEVNAME=bus/usb/001/" + buf +
                                     "\nDEVTYPE=usb_device\nDRIVER=usb\n" + ids + "BUSNUM=001\nDEVNUM=" + buf + "\n");
        link_to(usbdev + "/subsystem", "/sys/bus/usb");
        link_to("/sys/bus/usb/devices/" + port, usbdev);
        /* Its interface, which the DRM driver drives. */
        char alias[96];
        // The alias repeats what other files say: d0100 is the 100 of PRODUCT, and icFF the
        // interface class ff and the 255 of INTERFACE. They have to change together, as modules
        // are matched by this string.
        snprintf(alias, sizeof(alias), "usb:v%04Xp%04Xd0100dc00dsc00dp00icFFisc00ip00in00", d.usb_vendor,
                 d.usb_product);
        file(devdir + "/bInterfaceClass", "ff\n");
        file(devdir + "/bInterfaceNumber", "00\n");
        file(devdir + "/modalias", std::string(alias) + "\n");
        file(devdir + "/uevent", "DEVTYPE=usb_interface\nDRIVER=" + d.driver_name + "\n" + ids +
                                     "INTERFACE=255/0/0\nMODALIAS=" + alias + "\n");
        link_to(devdir + "/subsystem", "/sys/bus/usb");
        link_to(devdir + "/driver", "/sys/bus/usb/drivers/" + d.driver_name);
        link_to("/sys/bus/usb/devices/" + id, devdir);
        link_to("/sys/bus/usb/drivers/" + d.driver_name + "/" + id, devdir);
        link_to("/sys/bus/usb/drivers/" + d.driver_name + "/module", "/sys/module/" + d.driver_name);
        return;
    }
    pci_function(d, true);
    file(devdir + "/irq", "16\n");
    /* The firmware's display: the first PCI device. */
    bool first = true;
    // The lowest index among the PCI devices wins; other buses do not count. With USB at index 0
    // and PCI devices at 1 and 2, the device at 1 shows "1" and the one at 2 shows "0".
    for (const auto &other : model_.devices())
        if (other.get() != &dev && other->desc->bus == Bus::pci && other->index < dev.index)
            first = false;
    file(devdir + "/boot_vga", first ? "1\n" : "0\n");
}

void Vfs::build_device(Device &dev)
{
    const DeviceDesc &d = *dev.desc;
    const std::string id = bus_id(d);
    const std::string devdir = device_dir(d);
    const std::string card = "card" + std::to_string(dev.minor_primary);
    // A render minor of 0 means the device has no render node. The name is then "renderD0" and
    // goes unused, because each use below tests the minor first.
    const std::string render = "renderD" + std::to_string(dev.minor_render);

    own("/sys/module/" + d.driver_name);
    own("/sys/dev/char/226:" + std::to_string(dev.minor_primary));
    if (dev.minor_render)
        own("/sys/dev/char/226:" + std::to_string(dev.minor_render));
    // The directory is made even if nothing is put in it, so that the module links of the drivers
    // have something to point to.
    dir("/sys/module/" + d.driver_name);
    build_bus(dev, devdir);

    /* Device nodes: listed by readdir; the interposer opens and stats them.
     * by-path names as udev gives them. */
    std::string path_id = "pci-" + id;
    // A USB device is named after its host controller and port: port 3 gives
    // "pci-0000:00:14.0-usb-0:3:1.0".
    if (d.bus == Bus::platform)
        path_id = "platform-" + id;
    else if (d.bus == Bus::usb)
        path_id = "pci-" + std::string(kUsbHost) + "-usb-0:" + std::to_string(d.usb_port) + ":1.0";
    file("/dev/dri/" + card, "", 0644);
    link("/dev/dri/by-path/" + path_id + "-card", "../" + card);
    if (dev.minor_render) {
        file("/dev/dri/" + render, "", 0644);
        link("/dev/dri/by-path/" + path_id + "-render", "../" + render);
    }

    /* DRM minors. */
    struct Minor {
        std::string name;
        uint32_t minor;
    };
    std::vector<Minor> minors = {{card, dev.minor_primary}};
    if (dev.minor_render)
        minors.push_back({render, dev.minor_render});
    for (const Minor &m : minors) {
        std::string base = devdir + "/drm/" + m.name;
        file(base + "/dev", "226:" + std::to_string(m.minor) + "\n");
        std::string vars =
            "MAJOR=226\nMINOR=" + std::to_string(m.minor) + "\nDEVNAME=dri/" + m.name + "\nDEVTYPE=drm_minor\n";
        // A uevent's device path leaves out the mount point, so substr(4) drops "/sys". The same
        // vars serve as the file's content and as the body of the event sent.
        writable(base + "/uevent", [vars] { return vars; }, synth_uevent(base.substr(4), "drm", vars), 0644);
        // From the minor's directory, three steps up lead past drm and the device's directory to
        // its parent; the last component of devdir then leads back down.
        link(base + "/device", "../../../" + devdir.substr(devdir.rfind('/') + 1));
        link_to(base + "/subsystem", "/sys/class/drm");
        link_to("/sys/class/drm/" + m.name, base);
        link_to("/sys/dev/char/226:" + std::to_string(m.minor), base);
    }

    /* debugfs: the core's files in a directory per minor, the driver's in
     * the primary one's. */
    const std::string dbg = "/sys/kernel/debug/dri/" + std::to_string(dev.minor_primary);
    const std::string name = d.driver_name + " dev=" + id + " unique=" + id + "\n";
    // The generators keep these plain pointers, so the device and the model must outlive the
    // registered files.
    Device *dp = &dev;
    Model *m = &model_;
    // Makes the table anew at each refresh from the model's open files. It filters by device and
    // not by minor, so the primary and the render directory show the same rows, told apart by the
    // dev column.
    auto clients = [dp, m] {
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
    };
    for (const Minor &mn : minors) {
        const std::string dir = "/sys/kernel/debug/dri/" + std::to_string(mn.minor);
        file(dir + "/name", name);
        dynamic(dir + "/clients", clients);
    }
    // The hook is optional. It runs after the core's files are in place and gets the primary
    // minor's debugfs directory.
    if (dev.drv->build_files)
        dev.drv->build_files(*this, dev, dbg);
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
    // An empty driver name blanks all three leading pieces, so an unbound function has no DRIVER
    // line. PCI_CLASS is unpadded: class 0x030000 reads "30000" here and "0x030000" in the class
    // file.
    snprintf(uevent, sizeof(uevent), "%s%s%sPCI_CLASS=%X\nPCI_ID=%04X:%04X\nPCI_SUBSYS_ID=%04X:%04X\nPCI_SLOT_NAME=%s\n",
             d.driver_name.empty() ? "" : "DRIVER=", d.driver_name.c_str(), d.driver_name.empty() ? "" : "\n",
             d.pci_class, d.pci_vendor, d.pci_device, d.pci_subvendor, d.pci_subdevice, d.pci_slot.c_str());
    std::string vars = uevent;
    writable(pci + "/uevent", [vars] { return vars; }, synth_uevent(pci.substr(4), "pci", vars), 0644);
    link(pci + "/subsystem", "../../../bus/pci");
    link("/sys/bus/pci/devices/" + d.pci_slot, "../../../devices/pci0000:00/" + d.pci_slot);
    // This return has to come before the links below, which would otherwise be built with an empty
    // driver name.
    if (d.driver_name.empty())
        return;
    /* Bound to its driver. */
    link_to(pci + "/driver", "/sys/bus/pci/drivers/" + d.driver_name);
    link_to("/sys/bus/pci/drivers/" + d.driver_name + "/" + d.pci_slot, pci);
    link_to("/sys/bus/pci/drivers/" + d.driver_name + "/module", "/sys/module/" + d.driver_name);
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
    // A device id of 0 means the machine shows no host bridge. The bridge gets no driver name, so
    // pci_function() leaves it unbound.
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
        // Seven lines of start, end and flags: six BARs and the expansion ROM. All are zero, in
        // keeping with the configuration space built without bars.
        for (int bar = 0; bar < 7; bar++)
            none += "0x0000000000000000 0x0000000000000000 0x0000000000000000\n";
        file("/sys/devices/pci0000:00/0000:00:00.0/resource", none);
    }
}

/* The kernel log, the virtual consoles and ACPI's procfs files. */
void Vfs::build_console()
{
    own("/dev/kmsg");
    // One pattern per leading digit: "/dev/tty1*" stands for tty1 and tty10 to tty19, while plain
    // /dev/tty and names such as /dev/ttyS0 fit none of them.
    for (int d = 0; d <= 9; d++)
        own("/dev/tty" + std::to_string(d) + "*");
    own("/proc/acpi");
    for (int n = 0; n < 64; n++)
        file("/dev/tty" + std::to_string(n), "", 0600); /* stat shows 0620 */
    /* /dev/kmsg: a write is one record ("<level>" first, else level 4 of
     * facility user); a read shows the records. */
    auto records = std::make_shared<std::string>();
    // Appends one record as priority, sequence number, microseconds and a flag, then the text; 2.5
    // seconds reads 2500000. The text is behind a shared pointer because the reading and the
    // writing callback both use it after this function has returned.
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
                 // Only a single digit from 0 to 7 in brackets is a level: "<3>disk" becomes level
                 // 3 with the text "disk" and, with facility user, priority 8 + 3 = 11. Other text
                 // is kept whole at level 4, priority 12.
                 if (text.size() >= 3 && text[0] == '<' && text[1] >= '0' && text[1] <= '7' && text[2] == '>') {
                     level = text[1] - '0';
                     text = text.substr(3);
                 }
                 // The record adds its own newline, so those at the end are taken off first to
                 // avoid blank lines.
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
    // Makes a writer that accepts exactly the listed words after trimming and gives EINVAL for
    // others. The name is captured as a bare pointer, so it has to be a string literal or
    // something else that lasts.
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
        // Bytes become kB by the shift: 8 GiB of RAM shows as 8388608. Free and available are the
        // same figure, as are Cached and Shmem, so the lines stay consistent with ram_figures().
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
    /* The descriptor limits: root may set the model's (the host's stay as
     * they are), within the kernel's bounds for each. */
    const struct {
        const char *path;
        uint64_t Model::*value;
        uint64_t min, max;
    } limits[] = {
        {"/proc/sys/fs/file-max", &Model::file_max, 0, (uint64_t)LONG_MAX},
        {"/proc/sys/fs/nr_open", &Model::nr_open, 64, 2147483584},
    };
    for (const auto &l : limits) {
        // The fields are copied out because the table is local, while the callbacks made from them
        // stay registered. The member pointer lets one pair of callbacks serve both limits.
        uint64_t Model::*value = l.value;
        uint64_t min = l.min, max = l.max;
        writable(l.path, [m, value] { return std::to_string(m->*value) + "\n"; },
                 [m, value, min, max](const std::string &v) {
                     std::string t = trim(v);
                     char *end = nullptr;
                     errno = 0;
                     // strtoull would wrap a negative number to a huge one, so a minus sign is
                     // refused beforehand. In that case, and for empty text, end stays null and
                     // the test below gives EINVAL.
                     unsigned long long n = t.empty() || t[0] == '-' ? 0 : strtoull(t.c_str(), &end, 10);
                     // *end rejects trailing text such as "64x", and errno, cleared above, reports
                     // overflow. The bounds are inclusive: for nr_open 64 is accepted and 63 is
                     // EINVAL.
                     if (!end || *end || errno || n < min || n > max)
                         return EINVAL;
                     m->*value = n;
                     return 0;
                 },
                 0644);
    }
    writable("/proc/sys/vm/drop_caches", [] { return std::string(); },
             [](const std::string &v) {
                 std::string t = trim(v);
                 // The value is checked, but there is nothing to drop, so an accepted write has no
                 // other effect.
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
    // refresh() writes its new versions here before renaming them into the tree; the directory may
    // be left from an earlier run.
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
    // Written after the build steps because each of them may still add paths through own().
    std::string list;
    for (const std::string &p : owned_)
        list += p + "\n";
    // The list lies next to the tree and not in it: for a root of "/run/m/root" it is
    // "/run/m/owned". root_ must therefore have no slash at its end.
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
