/* The debugfs files of the engines' completion interrupts: the test mask
 * that suppresses them, the record of missed ones and the counts. */
#include "i915.h"

#include "vfs.h"
#include "i915/engines.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace drm_model {

namespace {

/* A debugfs attribute's value: an unsigned number in C notation (kstrtoull
 * with base 0), blanks and a newline around it allowed. */
bool parse_value(const std::string &text, uint64_t &v)
{
    std::string t = Vfs::trim(text);
    if (t.empty() || t[0] == '-')
        return false;
    char *end = nullptr;
    errno = 0;
    v = strtoull(t.c_str(), &end, 0);
    return errno == 0 && end && *end == '\0';
}

std::string hex_line(uint32_t v)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "0x%08x\n", v);
    return buf;
}

} // namespace

void i915_irq_files(Vfs &vfs, Device &dev, const std::string &dbg)
{
    const I915Desc &d = i915_desc(dev);
    int video = 1;
    for (const EngineDesc &e : d.engines)
        if (e.name == "bsd2")
            video = 2;
    i915::Interrupts *irq = &i915_device(dev).irq;
    std::vector<i915::EngineInfo> engines = i915::engine_set(d.gen, video);
    irq->engine_mask = 0;
    for (const i915::EngineInfo &e : engines)
        irq->engine_mask |= i915::engine_id_bit(e);

    /* Engines outside the device's mask are dropped from what is written. */
    vfs.writable(
        dbg + "/i915_ring_test_irq", [irq] { return hex_line(irq->test_mask.load()); },
        [irq](const std::string &text) {
            uint64_t v;
            if (!parse_value(text, v))
                return EINVAL;
            irq->test_mask = (uint32_t)v & irq->engine_mask;
            return 0;
        },
        0644);
    vfs.writable(
        dbg + "/i915_ring_missed_irq", [irq] { return hex_line(irq->missed.load()); },
        [irq](const std::string &text) {
            uint64_t v;
            if (!parse_value(text, v))
                return EINVAL;
            irq->missed = (uint32_t)v;
            return 0;
        },
        0644);
    vfs.dynamic(dbg + "/i915_gem_interrupt", [irq, engines] {
        std::string s;
        char line[96];
        for (const i915::EngineInfo &e : engines) {
            uint32_t bit = i915::engine_id_bit(e);
            int id = __builtin_ctz(bit);
            snprintf(line, sizeof(line), "%s: user interrupts %llu%s\n", e.name,
                     (unsigned long long)irq->count[id].load(), irq->test_mask.load() & bit ? " (suppressed)" : "");
            s += line;
        }
        return s;
    });
}

} // namespace drm_model
