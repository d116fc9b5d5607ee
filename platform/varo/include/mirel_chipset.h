/*
 * Mirel GPU device ids, generations and platform flags.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Platform flags of a device-info record. */
#define MIREL_MOBILE (1u << 0)
#define MIREL_ASHGROVE (1u << 1)   /* generation 5 */
#define MIREL_BRACKWATER (1u << 2) /* generation 6 */
#define MIREL_DUNMORE (1u << 3)    /* generation 7 */
#define MIREL_GLENROCK (1u << 4)   /* generation 7, media RC6 */
#define MIREL_ELMSTEAD (1u << 5)   /* generation 7.5 */
#define MIREL_FENWICK (1u << 6)    /* generation 8 */
#define MIREL_HOLLIN (1u << 7)     /* generation 8, media RC6 */
#define MIREL_VELD (1u << 8)       /* generation 9 */
#define MIREL_LEGACY (1u << 9)     /* generations 2 to 4 */

struct mirel_device_info {
    unsigned gen;   /* bit (g - 1) set for generation g */
    unsigned flags; /* MIREL_* platform flags */
    unsigned gt;    /* GT level, 0 is the lowest */
    const char *codename;
};

/* The record of a device id; an all-zero record for an unknown id. */
const struct mirel_device_info *mirel_get_device_info(uint32_t devid);
/* Generation (2 to 9), 0 when the device id is unknown. */
int mirel_gen(uint32_t devid);
int mirel_gt(uint32_t devid);

#define IS_GEN(devid, g) (mirel_get_device_info(devid)->gen & (1u << ((g) - 1)))
#define IS_GEN2(devid) IS_GEN(devid, 2)
#define IS_GEN3(devid) IS_GEN(devid, 3)
#define IS_GEN4(devid) IS_GEN(devid, 4)
#define IS_GEN5(devid) IS_GEN(devid, 5)
#define IS_GEN6(devid) IS_GEN(devid, 6)
#define IS_GEN7(devid) IS_GEN(devid, 7)
#define IS_GEN8(devid) IS_GEN(devid, 8)
#define IS_GEN9(devid) IS_GEN(devid, 9)
#define IS_MOBILE(devid) (mirel_get_device_info(devid)->flags & MIREL_MOBILE)
#define IS_ASHGROVE(devid) (mirel_get_device_info(devid)->flags & MIREL_ASHGROVE)
#define IS_BRACKWATER(devid) (mirel_get_device_info(devid)->flags & MIREL_BRACKWATER)
#define IS_DUNMORE(devid) (mirel_get_device_info(devid)->flags & MIREL_DUNMORE)
#define IS_GLENROCK(devid) (mirel_get_device_info(devid)->flags & MIREL_GLENROCK)
#define IS_ELMSTEAD(devid) (mirel_get_device_info(devid)->flags & MIREL_ELMSTEAD)
#define IS_FENWICK(devid) (mirel_get_device_info(devid)->flags & MIREL_FENWICK)
#define IS_HOLLIN(devid) (mirel_get_device_info(devid)->flags & MIREL_HOLLIN)
#define HAS_BLT_RING(devid) (mirel_gen(devid) >= 6)
#define HAS_BSD_RING(devid) (mirel_gen(devid) >= 5)

/* Device ids with a name of their own in the tests. */
#define PCI_CHIP_VELD_G 0x1902 /* veld-gt1 */

#ifdef __cplusplus
}
#endif
