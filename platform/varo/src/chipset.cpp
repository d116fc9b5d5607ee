// Mirel device ids: generation, GT level and platform flags.
#include "mirel_chipset.h"

#include <stddef.h>

namespace {

// One bit per generation: GEN(1) is 0x1 and GEN(8) is 0x80. g starts at 1, because a shift by -1
// is undefined. mirel_gen turns the bit back into the number.
#define GEN(g) (1u << ((g) - 1))

struct DeviceEntry {
    uint32_t devid;
    struct mirel_device_info info;
};

// Searched from the top and the first match wins, so an id needs a single row. The third value
// counts from zero: gt1 parts have 0, gt2 parts 1, gt3 parts 2, and parts with no GT level in
// their name also have 0.
const DeviceEntry devices[] = {
    {0x3577, {GEN(2), MIREL_LEGACY | MIREL_MOBILE, 0, "i830"}},
    {0x2562, {GEN(2), MIREL_LEGACY, 0, "i845"}},
    {0x3582, {GEN(2), MIREL_LEGACY | MIREL_MOBILE, 0, "i855"}},
    {0x2572, {GEN(2), MIREL_LEGACY, 0, "i865"}},
    {0x2582, {GEN(3), MIREL_LEGACY, 0, "i915g"}},
    {0x2592, {GEN(3), MIREL_LEGACY | MIREL_MOBILE, 0, "i915gm"}},
    {0x2772, {GEN(3), MIREL_LEGACY, 0, "i945g"}},
    {0x27a2, {GEN(3), MIREL_LEGACY | MIREL_MOBILE, 0, "i945gm"}},
    {0x29c2, {GEN(3), MIREL_LEGACY, 0, "g33"}},
    {0xa011, {GEN(3), MIREL_LEGACY | MIREL_MOBILE, 0, "pineview"}},
    {0x2972, {GEN(4), MIREL_LEGACY, 0, "i965g"}},
    {0x2a02, {GEN(4), MIREL_LEGACY | MIREL_MOBILE, 0, "i965gm"}},
    {0x2e22, {GEN(4), MIREL_LEGACY, 0, "g45"}},
    {0x2a42, {GEN(4), MIREL_LEGACY | MIREL_MOBILE, 0, "gm45"}},
    {0x0042, {GEN(5), MIREL_ASHGROVE, 0, "ashgrove"}},
    {0x0046, {GEN(5), MIREL_ASHGROVE | MIREL_MOBILE, 0, "ashgrove-m"}},
    {0x0102, {GEN(6), MIREL_BRACKWATER, 0, "brackwater-gt1"}},
    {0x0112, {GEN(6), MIREL_BRACKWATER, 1, "brackwater-gt2"}},
    {0x0122, {GEN(6), MIREL_BRACKWATER, 1, "brackwater-gt2+"}},
    {0x0106, {GEN(6), MIREL_BRACKWATER | MIREL_MOBILE, 0, "brackwater-m-gt1"}},
    {0x0116, {GEN(6), MIREL_BRACKWATER | MIREL_MOBILE, 1, "brackwater-m-gt2"}},
    {0x0126, {GEN(6), MIREL_BRACKWATER | MIREL_MOBILE, 1, "brackwater-m-gt2+"}},
    {0x0152, {GEN(7), MIREL_DUNMORE, 0, "dunmore-gt1"}},
    {0x0162, {GEN(7), MIREL_DUNMORE, 1, "dunmore-gt2"}},
    {0x0156, {GEN(7), MIREL_DUNMORE | MIREL_MOBILE, 0, "dunmore-m-gt1"}},
    {0x0166, {GEN(7), MIREL_DUNMORE | MIREL_MOBILE, 1, "dunmore-m-gt2"}},
    {0x0f30, {GEN(7), MIREL_GLENROCK | MIREL_MOBILE, 0, "glenrock"}},
    {0x0f31, {GEN(7), MIREL_GLENROCK | MIREL_MOBILE, 0, "glenrock"}},
    {0x0402, {GEN(7), MIREL_ELMSTEAD, 0, "elmstead-gt1"}},
    {0x0412, {GEN(7), MIREL_ELMSTEAD, 1, "elmstead-gt2"}},
    {0x0422, {GEN(7), MIREL_ELMSTEAD, 2, "elmstead-gt3"}},
    {0x0416, {GEN(7), MIREL_ELMSTEAD | MIREL_MOBILE, 1, "elmstead-m-gt2"}},
    {0x1602, {GEN(8), MIREL_FENWICK, 0, "fenwick-gt1"}},
    {0x1612, {GEN(8), MIREL_FENWICK, 1, "fenwick-gt2"}},
    {0x1616, {GEN(8), MIREL_FENWICK | MIREL_MOBILE, 1, "fenwick-m-gt2"}},
    {0x1622, {GEN(8), MIREL_FENWICK, 2, "fenwick-gt3"}},
    {0x22b0, {GEN(8), MIREL_HOLLIN | MIREL_MOBILE, 0, "hollin"}},
    {0x22b1, {GEN(8), MIREL_HOLLIN | MIREL_MOBILE, 0, "hollin"}},
    {0x1902, {GEN(9), MIREL_VELD, 0, "veld-gt1"}},
    {0x1912, {GEN(9), MIREL_VELD, 1, "veld-gt2"}},
    {0x1916, {GEN(9), MIREL_VELD | MIREL_MOBILE, 1, "veld-m-gt2"}},
    {0x1926, {GEN(9), MIREL_VELD | MIREL_MOBILE, 2, "veld-m-gt3"}},
};

// Returned for ids the table lacks. Its empty generation mask is what makes mirel_gen return 0.
const struct mirel_device_info unknown_device = {0, 0, 0, "unknown"};

} // namespace

extern "C" {

// Never returns null, so callers can read the fields without a check. The result points to static
// storage and must not be freed.
const struct mirel_device_info *mirel_get_device_info(uint32_t devid)
{
    for (const DeviceEntry &d : devices)
        if (d.devid == devid)
            return &d.info;
    return &unknown_device;
}

int mirel_gen(uint32_t devid)
{
    unsigned mask = mirel_get_device_info(devid)->gen;
    if (!mask)
        return 0;
    // ffs counts bits from 1, which undoes GEN: GEN(6) is 1 << 5, or 0x20, and gives 6. An entry
    // must therefore hold a single generation bit; with several, only the lowest would be
    // reported.
    return __builtin_ffs((int)mask);
}

// An id missing from the table also gives 0, the same as a gt1 part; mirel_gen tells the two
// apart.
int mirel_gt(uint32_t devid) { return (int)mirel_get_device_info(devid)->gt; }

} // extern "C"
