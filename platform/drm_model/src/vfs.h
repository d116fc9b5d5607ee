/*
 * The files the model serves under /dev/dri, /sys and /proc. They live as a
 * real tree under the run's directory ("root/"), which the interposer
 * substitutes for the owned prefixes listed in the file "owned" beside it.
 * Dynamic files are regenerated when a program opens them (a new version
 * replaces the old whole, so each open reads a snapshot); what a program
 * writes to a writable file goes to its handler when it writes or closes
 * the file, and never into the tree.
 */
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace drm_model {

class Model;
struct Device;
struct DeviceDesc;

class Vfs {
public:
    Vfs(Model &m, std::string root)
        : model_(m), root_(std::move(root)), snap_(root_.substr(0, root_.rfind('/')) + "/snap")
    {
    }
    bool build(std::string &error);
    /* Both take the program's path ("/sys/..."); they return an errno.
     * written() gets what the program wrote. */
    int refresh(const std::string &path);
    int written(const std::string &path, const std::string &content);
    /* Files whose holding matters: held from open to the last close. */
    bool is_held(const std::string &path) const { return holders_.count(path) || streams_.count(path); }
    /* A stream file: held like the others, and the server writes its
     * entries to the holder's connection (fd), one packet each. */
    bool is_stream(const std::string &path) const { return streams_.count(path) != 0; }
    /* A stream's open may refuse (an errno); fd -1 only asks. */
    int take(const std::string &path, int fd = -1);
    void drop(const std::string &path, int fd = -1);

    /* What drivers build their files with (DriverOps::build_files). */
    using Generator = std::function<std::string()>;
    using Writer = std::function<int(const std::string &value)>;

    void dir(const std::string &path);
    void file(const std::string &path, const std::string &content, unsigned mode = 0444);
    void dynamic(const std::string &path, Generator gen, unsigned mode = 0444);
    void writable(const std::string &path, Generator gen, Writer w, unsigned mode = 0644);
    /* A symbolic link; link_to makes the target relative, as sysfs's are. */
    void link(const std::string &path, const std::string &target);
    void held(const std::string &path, std::function<void()> take, std::function<void()> drop, unsigned mode = 0400);
    void link_to(const std::string &path, const std::string &target);
    /* A blocking stream (a CRC data file): open and close get the
     * connection entries are written to. */
    void stream(const std::string &path, std::function<int(int)> open, std::function<void(int)> close,
                unsigned mode = 0444);
    void own(const std::string &prefix);
    Model &model() { return model_; }
    /* A written value without surrounding blanks and newline. */
    static std::string trim(std::string s);
    /* The device's directory under /sys/devices. */
    static std::string device_dir(const DeviceDesc &d);

private:
    bool put(const std::string &path, const std::string &content);

    void build_device(Device &dev);
    void build_bus(Device &dev, const std::string &devdir);
    void build_pci();
    void pci_function(const DeviceDesc &d, bool bars);
    void build_console();
    void build_power();
    void build_proc();

    Model &model_;
    std::string root_;
    std::string snap_; /* new versions of dynamic files are made here */
    unsigned long next_snap_ = 0;
    std::vector<std::string> owned_;
    std::map<std::string, Generator> generators_;
    std::map<std::string, Writer> writers_;
    std::map<std::string, std::pair<std::function<void()>, std::function<void()>>> holders_;
    std::map<std::string, std::pair<std::function<int(int)>, std::function<void(int)>>> streams_;
    bool ok_ = true;
};

} // namespace drm_model
