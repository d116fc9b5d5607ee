/*
 * Machine descriptions: the hardware a run of the model presents. One
 * description names its devices (one per DRM driver instance, each with a
 * primary node and, if its driver has them, a render node) and the figures
 * of the machine around them.
 * Add a machine by adding an entry to the table in machines.cpp.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace drm_model {

enum class Driver { i915, vgem, vc4, amdgpu, udl };

/* The bus a device sits on: it decides where the device appears in sysfs,
 * its bus id (GET_UNIQUE, debugfs "name") and what libdrm reports. */
enum class Bus { pci, platform, usb };

/* What only one driver knows of its devices (i915's generation, engines,
 * apertures, ...): defined by the driver, see i915/i915.h. */
struct DriverPart {
    virtual ~DriverPart() = default;
};

struct DeviceDesc {
    Driver driver;
    std::string driver_name; /* DRM_IOCTL_VERSION name */
    int version_major, version_minor, version_patch;
    std::string driver_date, driver_desc;

    Bus bus = Bus::pci;
    /* PCI identity */
    std::string pci_slot; /* "0000:00:02.0" */
    uint16_t pci_vendor, pci_device, pci_subvendor, pci_subdevice;
    uint8_t pci_revision;
    uint32_t pci_class; /* 0x030000 VGA */
    /* A platform device: its name ("vgem"). */
    std::string platform_name;
    /* A USB device on the root hub of bus 1, port usb_port: the DRM device
     * is its interface 0 ("1-<port>:1.0"). */
    int usb_port;
    uint16_t usb_vendor, usb_product;
    std::string usb_manufacturer, usb_product_name;

    /* The driver's own description, or none. */
    std::shared_ptr<const DriverPart> part;
};

/* The device's name on its bus: "0000:00:02.0", "vgem", "1-1:1.0". */
std::string bus_id(const DeviceDesc &d);

struct MachineDesc {
    std::string name;
    std::string summary;
    uint64_t ram;       /* bytes, what sysinfo and /proc/meminfo report */
    uint64_t swap;      /* bytes */
    uint64_t file_max;  /* /proc/sys/fs/file-max */
    uint64_t nr_open;   /* /proc/sys/fs/nr_open */
    uint16_t host_bridge_device; /* 8086:this at 0000:00:00.0; 0: none */
    std::vector<DeviceDesc> devices;
};

const std::vector<MachineDesc> &machines();
const MachineDesc *find_machine(const std::string &name);
const char *default_machine_name();

} // namespace drm_model
