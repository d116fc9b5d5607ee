/*
 * Machine descriptions: the hardware a run of the model presents. One
 * description names its devices (one per DRM driver instance, each with a
 * primary and a render node) and the figures of the machine around them.
 * Add a machine by adding an entry to the table in machines.cpp.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace drm_model {

struct EngineDesc {
    std::string name;  /* "rcs0", "bcs0", ... */
    unsigned exec_id;  /* execbuffer ring selector */
    unsigned flags;    /* extra selector bits (BSD ring choice) */
};

enum class Driver { i915, vgem, vc4, amdgpu };

struct DeviceDesc {
    Driver driver;
    std::string driver_name; /* DRM_IOCTL_VERSION name */
    int version_major, version_minor, version_patch;
    std::string driver_date, driver_desc;

    /* PCI identity; an empty slot means a platform device without PCI. */
    std::string pci_slot; /* "0000:00:02.0" */
    uint16_t pci_vendor, pci_device, pci_subvendor, pci_subdevice;
    uint8_t pci_revision;
    uint32_t pci_class; /* 0x030000 VGA */

    /* i915 */
    int gen;                     /* GPU generation (9 for 9.x) */
    std::vector<EngineDesc> engines;
    uint64_t aperture_mappable;  /* CPU-visible part of the global GTT */
    uint64_t aperture_global;    /* global GTT size */
    int num_fences;
    int swizzle_x, swizzle_y;    /* bit-6 swizzle mode of X and Y tiling */
    bool has_llc;
    int ppgtt;                   /* 0 none, 1 aliasing, 2 full */
    int subslices, eus;          /* 0: GETPARAM answers ENODEV */
};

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
