#include "machine.h"

#include "i915/i915.h"

#include <tuple>

namespace drm_model {

namespace {

constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t GiB = 1ull << 30;

/* What DRM_IOCTL_VERSION tells of the driver. */
DeviceDesc identity(Driver driver, const char *name, int major, int minor, int patch, const char *date,
                    const char *desc)
{
    DeviceDesc d{};
    d.driver = driver;
    d.driver_name = name;
    d.version_major = major;
    d.version_minor = minor;
    d.version_patch = patch;
    d.driver_date = date;
    d.driver_desc = desc;
    return d;
}

DeviceDesc mirel_device(int gen, uint16_t devid, const char *slot = "0000:00:02.0")
{
    DeviceDesc d = identity(Driver::i915, "i915", 1, 6, 0, "20190822", "Mirel Graphics");
    d.bus = Bus::pci;
    d.pci_slot = slot;
    d.pci_vendor = 0x8086;
    d.pci_device = devid;
    d.pci_subvendor = 0x8086;
    d.pci_subdevice = 0x2212;
    d.pci_revision = 0x07;
    d.pci_class = 0x030000;
    auto i = std::make_shared<I915Desc>();
    i->gen = gen;
    i->aperture_mappable = 256 * MiB;
    i->aperture_global = 1 * GiB;
    i->num_fences = gen >= 7 ? 32 : 16;
    i->swizzle_x = 0; /* I915_BIT_6_SWIZZLE_NONE */
    i->swizzle_y = 0;
    if (gen == 7) {
        i->swizzle_x = 2; /* I915_BIT_6_SWIZZLE_9_10 */
        i->swizzle_y = 1; /* I915_BIT_6_SWIZZLE_9 */
    }
    i->has_llc = gen >= 6;
    i->ppgtt = gen >= 8 ? 2 : gen >= 6 ? 1 : 0;
    i->subslices = gen >= 8 ? 3 : 0;
    i->eus = gen >= 8 ? 24 : 0;
    i->engines = {
        {"render", 1, 0},
        {"bsd", 2, 0},
    };
    if (gen >= 6)
        i->engines.push_back({"blt", 3, 0});
    if (gen >= 8) {
        i->engines.push_back({"bsd1", 2, 1u << 13});
        i->engines.push_back({"bsd2", 2, 2u << 13});
    }
    if (gen >= 7)
        i->engines.push_back({"vebox", 4, 0});
    i->display = i915_display_desc(gen);
    d.part = i;
    return d;
}

/* A copy of an i915 device whose driver part f changes. */
template <class F> DeviceDesc varied(DeviceDesc d, F f)
{
    auto i = std::make_shared<I915Desc>(i915_desc(d));
    f(*i);
    d.part = i;
    return d;
}

/* The virtual GEM device: a platform device, no display. */
DeviceDesc vgem_device()
{
    DeviceDesc d = identity(Driver::vgem, "vgem", 1, 0, 0, "20120112", "Virtual GEM provider");
    d.bus = Bus::platform;
    d.platform_name = "vgem";
    return d;
}

/* A DisplayLink USB display adapter on port 1 of the root hub. */
DeviceDesc udl_device()
{
    DeviceDesc d = identity(Driver::udl, "udl", 0, 0, 1, "20120220", "DisplayLink");
    d.bus = Bus::usb;
    d.usb_port = 1;
    d.usb_vendor = 0x17e9;
    d.usb_product = 0x0198;
    d.usb_manufacturer = "DisplayLink";
    d.usb_product_name = "USB Display Adapter";
    return d;
}

MachineDesc mirel_machine(const char *name, const char *summary, const DeviceDesc &gpu)
{
    MachineDesc m;
    m.name = name;
    m.summary = summary;
    m.ram = 2 * GiB;
    m.swap = 0;
    /* A file table a process can fill within its own descriptor limit
     * (the hard limits of CI hosts lie above it), so that descriptor
     * exhaustion reaches the machine's limit too. */
    m.file_max = 16384;
    m.nr_open = 1048576;
    /* The GPU's own generation of host bridge. */
    const int gen = i915_desc(gpu).gen;
    m.host_bridge_device = gen >= 9 ? 0x191f : gen == 8 ? 0x1604 : gen == 5 ? 0x0040 : 0x0150;
    m.devices.push_back(gpu);
    return m;
}

std::vector<MachineDesc> build_machines()
{
    std::vector<MachineDesc> m;
    m.push_back(mirel_machine("mirel-gen9", "Mirel gen9 GT2 (0x1912), 256 MiB mappable / 1 GiB GTT, 2 GiB RAM",
                              mirel_device(9, 0x1912)));
    m.push_back(mirel_machine("mirel-gen7",
                              "Mirel gen7 GT2 (0x0162), X swizzle 9_10, 256 MiB mappable / 1 GiB GTT, 2 GiB RAM",
                              mirel_device(7, 0x0162)));
    /* A small aperture, so that working sets sized from it (1.5 times
     * the GTT) are evicted and rebound within seconds. */
    DeviceDesc small = varied(mirel_device(7, 0x0162), [](I915Desc &i) {
        i.aperture_global = 64 * MiB;
        i.aperture_mappable = 32 * MiB;
    });
    m.push_back(mirel_machine("mirel-small", "Mirel gen7 GT2 (0x0162), 32 MiB mappable / 64 MiB GTT, 2 GiB RAM", small));
    /* Nothing plugged into the display: the console lights no CRTC, and
     * programs that need a connected output skip. */
    DeviceDesc headless = mirel_device(9, 0x1912);
    auto hi = std::make_shared<I915Desc>(i915_desc(headless));
    hi->display = i915_display_desc(9, false);
    headless.part = hi;
    m.push_back(mirel_machine("mirel-headless", "Mirel gen9 GT2 (0x1912) without monitors, 2 GiB RAM", headless));
    /* Gen9 with small apertures and aliasing PPGTT (the global GTT is the
     * one address space), so that programs sized from the address space
     * fill it within seconds: 128 MiB, and 8 MiB for the ones that
     * relocate or submit once per page of it. */
    for (auto [name, summary, global, mappable] :
         {std::tuple{"mirel-gen9-small", "Mirel gen9 GT2 (0x1912), aliasing PPGTT, 32 MiB mappable / 128 MiB GTT, 2 GiB RAM",
                     128 * MiB, 32 * MiB},
          std::tuple{"mirel-gen9-tiny", "Mirel gen9 GT2 (0x1912), aliasing PPGTT, 4 MiB mappable / 8 MiB GTT, 2 GiB RAM",
                     8 * MiB, 4 * MiB}}) {
        DeviceDesc gpu = mirel_device(9, 0x1912);
        auto gi = std::make_shared<I915Desc>(i915_desc(gpu));
        gi->aperture_global = global;
        gi->aperture_mappable = mappable;
        gi->ppgtt = 1;
        gpu.part = gi;
        m.push_back(mirel_machine(name, summary, gpu));
    }
    /* Generation 8 without topology figures: GETPARAM's subslice and EU
     * totals answer ENODEV, which this platform is allowed. */
    DeviceDesc fenwick = varied(mirel_device(8, 0x1622), [](I915Desc &i) { i.subslices = i.eus = 0; });
    m.push_back(mirel_machine("mirel-fenwick",
                              "Mirel gen8 Fenwick GT3 (0x1622) without topology figures, 256 MiB mappable / 1 GiB GTT, "
                              "2 GiB RAM",
                              fenwick));
    /* A kernel without the full-width timestamp read, on a device whose
     * counter's low dword wraps two seconds into the run. */
    DeviceDesc ts32 = varied(mirel_device(7, 0x0162), [](I915Desc &i) {
        i.reg_read_wide = false;
        i.timestamp_wrap_ms = 2000;
    });
    m.push_back(mirel_machine("mirel-gen7-ts32",
                              "as mirel-gen7, REG_READ without the full-width timestamp read, the timestamp's low dword "
                              "wrapping 2 s after the first read",
                              ts32));
    /* Generation 5: no hardware contexts, no copy engine, no LLC, no PPGTT. */
    DeviceDesc gen5 = varied(mirel_device(5, 0x0042), [](I915Desc &i) {
        i.aperture_global = 512 * MiB;
        i.swizzle_x = 2; /* I915_BIT_6_SWIZZLE_9_10 */
        i.swizzle_y = 1; /* I915_BIT_6_SWIZZLE_9 */
    });
    m.push_back(mirel_machine("mirel-gen5",
                              "Mirel gen5 Ashgrove (0x0042): no contexts, no copy engine, 256 MiB mappable / 512 MiB "
                              "GTT, 2 GiB RAM",
                              gen5));
    /* Several drivers and buses at once; vgem registered first. */
    MachineDesc multi = mirel_machine("mirel-multi",
                                      "vgem, Mirel gen9 (0x1912), a DisplayLink USB display, two more Mirel GPUs "
                                      "(gen9 at 01:00.0, gen7 at 02:00.0), 2 GiB RAM",
                                      mirel_device(9, 0x1912));
    multi.devices.insert(multi.devices.begin(), vgem_device());
    multi.devices.push_back(udl_device());
    multi.devices.push_back(mirel_device(9, 0x1912, "0000:01:00.0"));
    multi.devices.push_back(mirel_device(7, 0x0162, "0000:02:00.0"));
    m.push_back(multi);
    /* Swap beside a small RAM, so that objects beyond the RAM left after
     * locking go to swap (tiled, swizzled 9_10). */
    MachineDesc swap = mirel_machine("mirel-swap",
                                     "Mirel gen7 GT2 (0x0162), X swizzle 9_10, 1 GiB RAM, 1 GiB swap",
                                     mirel_device(7, 0x0162));
    swap.ram = 1 * GiB;
    swap.swap = 1 * GiB;
    m.push_back(swap);
    /* Unequal memory channels: the swizzle is no fixed function of the
     * offset, reported as none with an unknown physical mode. */
    DeviceDesc lshaped = mirel_device(7, 0x0162);
    auto li = std::make_shared<I915Desc>(i915_desc(lshaped));
    li->swizzle_x = 0;
    li->swizzle_y = 0;
    li->l_shaped = true;
    lshaped.part = li;
    m.push_back(mirel_machine("mirel-lshaped", "Mirel gen7 GT2 (0x0162), L-shaped memory, 2 GiB RAM", lshaped));
    /* The oldest fence rules: eight fences, power-of-two strides up to
     * 8 KiB, EDEADLK for a submission needing more fences than there are;
     * one engine, X swizzle 9_11. */
    DeviceDesc gen3 = mirel_device(3, 0x29c2);
    auto g3 = std::make_shared<I915Desc>(i915_desc(gen3));
    g3->num_fences = 8;
    g3->swizzle_x = 3; /* I915_BIT_6_SWIZZLE_9_11 */
    g3->swizzle_y = 1;
    g3->aperture_mappable = 256 * MiB;
    g3->aperture_global = 256 * MiB;
    g3->has_llc = false;
    g3->ppgtt = 0;
    g3->engines = {{"render", 1, 0}};
    gen3.part = g3;
    m.push_back(mirel_machine("mirel-gen3", "Mirel gen3 (0x29c2), 8 fences, X swizzle 9_11, 256 MiB GTT, 2 GiB RAM",
                              gen3));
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

std::string bus_id(const DeviceDesc &d)
{
    switch (d.bus) {
    case Bus::platform:
        return d.platform_name;
    case Bus::usb:
        return "1-" + std::to_string(d.usb_port) + ":1.0";
    case Bus::pci:
        break;
    }
    return d.pci_slot;
}

} // namespace drm_model
