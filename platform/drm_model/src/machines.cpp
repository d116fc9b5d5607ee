#include "machine.h"

namespace drm_model {

namespace {

constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t GiB = 1ull << 30;

DeviceDesc mirel_device(int gen, uint16_t devid)
{
    DeviceDesc d;
    d.driver = Driver::i915;
    d.driver_name = "i915";
    d.version_major = 1;
    d.version_minor = 6;
    d.version_patch = 0;
    d.driver_date = "20190822";
    d.driver_desc = "Mirel Graphics";
    d.pci_slot = "0000:00:02.0";
    d.pci_vendor = 0x8086;
    d.pci_device = devid;
    d.pci_subvendor = 0x8086;
    d.pci_subdevice = 0x2212;
    d.pci_revision = 0x07;
    d.pci_class = 0x030000;
    d.gen = gen;
    d.aperture_mappable = 256 * MiB;
    d.aperture_global = 1 * GiB;
    d.num_fences = gen >= 7 ? 32 : 16;
    d.swizzle_x = 0; /* I915_BIT_6_SWIZZLE_NONE */
    d.swizzle_y = 0;
    d.has_llc = true;
    d.ppgtt = gen >= 8 ? 2 : 1;
    d.subslices = gen >= 8 ? 3 : 0;
    d.eus = gen >= 8 ? 24 : 0;
    d.engines = {
        {"render", 1, 0},
        {"bsd", 2, 0},
        {"blt", 3, 0},
    };
    if (gen >= 8) {
        d.engines.push_back({"bsd1", 2, 1u << 13});
        d.engines.push_back({"bsd2", 2, 2u << 13});
    }
    if (gen >= 7)
        d.engines.push_back({"vebox", 4, 0});
    return d;
}

MachineDesc mirel_machine(const char *name, const char *summary, const DeviceDesc &gpu)
{
    MachineDesc m;
    m.name = name;
    m.summary = summary;
    m.ram = 2 * GiB;
    m.swap = 0;
    m.file_max = 262144;
    m.nr_open = 1048576;
    m.host_bridge_device = gpu.gen >= 9 ? 0x191f : 0x0150; /* the GPU's own generation of host bridge */
    m.devices.push_back(gpu);
    return m;
}

std::vector<MachineDesc> build_machines()
{
    std::vector<MachineDesc> m;
    m.push_back(mirel_machine("mirel-gen9", "Mirel gen9 GT2 (0x1912), 256 MiB mappable / 1 GiB GTT, 2 GiB RAM",
                              mirel_device(9, 0x1912)));
    DeviceDesc d7 = mirel_device(7, 0x0162);
    d7.swizzle_x = 2; /* I915_BIT_6_SWIZZLE_9_10 */
    d7.swizzle_y = 1; /* I915_BIT_6_SWIZZLE_9 */
    m.push_back(mirel_machine("mirel-gen7",
                              "Mirel gen7 GT2 (0x0162), X swizzle 9_10, 256 MiB mappable / 1 GiB GTT, 2 GiB RAM", d7));
    return m;
}

} // namespace

const std::vector<MachineDesc> &machines()
{
    static const std::vector<MachineDesc> all = build_machines();
    return all;
}

const MachineDesc *find_machine(const std::string &name)
{
    for (const MachineDesc &m : machines())
        if (m.name == name)
            return &m;
    return nullptr;
}

const char *default_machine_name() { return "mirel-gen9"; }

} // namespace drm_model
