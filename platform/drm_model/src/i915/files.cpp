/* The i915 driver's own sysfs and debugfs files. */
#include "i915.h"

#include "vfs.h"

#include <cstdio>

namespace drm_model {

// Fixed text is formatted once here, while the forcewake, parameter and object count callbacks
// keep raw pointers to the device, its i915 state, the model or the parameter map. All of these
// must therefore outlive the files registered on vfs.
void i915_files(Vfs &vfs, Device &dev, const std::string &dbg)
{
    const DeviceDesc &pci = *dev.desc;
    const I915Desc &d = i915_desc(dev);
    const std::string devdir = Vfs::device_dir(pci);

    /* BARs: registers, the mappable aperture, i/o. */
    char res[512];
    // Each line is start, inclusive end and flags, so the aperture's end is base plus size minus
    // one: 256 MiB mappable gives 0xe0000000 to 0xefffffff.
    snprintf(res, sizeof(res),
             "0x00000000f0000000 0x00000000f0ffffff 0x0000000000140204\n"
             "0x0000000000000000 0x0000000000000000 0x0000000000000000\n"
             "0x00000000e0000000 0x%016llx 0x000000000014220c\n"
             "0x0000000000000000 0x0000000000000000 0x0000000000000000\n"
             "0x000000000000f000 0x000000000000f03f 0x0000000000040101\n",
             (unsigned long long)(0xe0000000ull + d.aperture_mappable - 1));
    vfs.file(devdir + "/resource", res);

    /* Module parameters: the module's, made with its first device. */
    auto &values = vfs.model().module_params(pci.driver_name);
    const std::string params = "/sys/module/" + pci.driver_name + "/parameters/";
    const std::pair<const char *, const char *> defaults[] = {
        {"modeset", "-1"},       {"enable_hangcheck", "Y"}, {"reset", "3"},
        {"enable_fbc", "-1"},    {"enable_psr", "-1"},      {"enable_ppgtt", "-1"},
        {"semaphores", "-1"},    {"prefault_disable", "N"}, {"fastboot", "N"},
        {"enable_guc", "0"},     {"force_probe", ""},       {"mmio_debug", "0"},
    };
    for (const auto &[name, value] : defaults) {
        // emplace fails when an earlier device of the same driver made the parameter. Skipping it
        // keeps a value written since then and avoids registering the file twice.
        if (!values.emplace(name, value).second)
            continue;
        auto *vp = &values;
        // The callbacks need a plain variable to capture, since C++17 lambdas cannot capture a
        // structured binding.
        std::string key = name;
        // Reads add the newline that the stored value lacks. A write is trimmed and accepted
        // whatever it says, and it changes only this map entry.
        vfs.writable(
            params + name, [vp, key] { return (*vp)[key] + "\n"; },
            [vp, key](const std::string &v) {
                (*vp)[key] = Vfs::trim(v);
                return 0;
            },
            0600);
    }

    /* debugfs. */
    Device *dp = &dev;
    vfs.dynamic(dbg + "/i915_gem_objects", [dp] {
        char buf[128];
        snprintf(buf, sizeof(buf), "%llu objects, %llu bytes\n", (unsigned long long)dp->objects,
                 (unsigned long long)dp->object_bytes);
        return std::string(buf);
    });
    char caps[256];
    snprintf(caps, sizeof(caps), "gen: %d\nplatform: MIREL\npci_id: %04x\nhas_llc: %s\n", d.gen, pci.pci_device,
             d.has_llc ? "yes" : "no");
    vfs.file(dbg + "/i915_capabilities", caps);
    char swz[128];
    static const char *const swizzle_names[] = {"none", "bit9", "bit9/bit10", "bit9/bit11", "bit9/bit10/bit11"};
    // The modulo keeps the index inside the five names.
    snprintf(swz, sizeof(swz), "bit6 swizzle for X-tiling = %s\nbit6 swizzle for Y-tiling = %s\n",
             swizzle_names[d.swizzle_x % 5], swizzle_names[d.swizzle_y % 5]);
    std::string swizzle_info = swz;
    if (d.l_shaped)
        swizzle_info += "L-shaped memory detected\n";
    vfs.file(dbg + "/i915_swizzle_info", swizzle_info);
    /* Held open, i915_forcewake_user keeps every forcewake domain awake
     * until its last close. */
    I915Device *id = &i915_device(dev);
    Model *m = &vfs.model();
    // The count changes before it is logged, so the first open logs 1 and the matching close logs
    // 0.
    vfs.held(
        dbg + "/i915_forcewake_user", [id, m] { m->log("user forcewake taken (%u)", ++id->user_forcewake); },
        [id, m] { m->log("user forcewake released (%u)", --id->user_forcewake); });
    const std::vector<std::string> domains =
        d.gen >= 9 ? std::vector<std::string>{"render", "blitter", "media"} : std::vector<std::string>{"render"};
    i915_display_files(vfs, dev, dbg);
    i915_irq_files(vfs, dev, dbg);
    // The list is captured by value because the local one ends with this function. One counter
    // serves all domains: with two opens outstanding, every wake_count reads 2.
    vfs.dynamic(dbg + "/i915_forcewake_domains", [id, domains] {
        std::string s = "user.bypass_count = " + std::to_string(id->user_forcewake) + "\n";
        for (const std::string &dom : domains)
            s += dom + ".wake_count = " + std::to_string(id->user_forcewake) + "\n";
        return s;
    });
}

} // namespace drm_model
