/*
 * libdrm_mirel: batch decoder.
 *
 * Prints a human-readable decoding of Mirel GPU command dwords (MI commands,
 * copy-engine commands, PIPE_CONTROL, the 3D, media and GPGPU state commands)
 * for the command encodings of one GPU generation, chosen by PCI device id.
 *
 * Every output line names the dword's hardware offset and its value:
 *   0x00001000: 0x54f00006: XY_SRC_COPY_BLT (8 dwords) ...
 *   0x00001004: 0x03cc0400:    format 32bpp, rop 0xcc, pitch 1024
 * The decoder never reads outside the dwords it was given: a command whose
 * length runs past them is reported as truncated.
 */
#ifndef DRM_MIREL_DECODE_H
#define DRM_MIREL_DECODE_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef DRM_MIREL_PUBLIC
#define DRM_MIREL_PUBLIC __attribute__((visibility("default")))
#endif

struct drm_mirel_decode;

/* Generation (2 to 9) of a Mirel GPU device id, or 0 when it is unknown. */
DRM_MIREL_PUBLIC int drm_mirel_devid_gen(uint32_t devid);

/* A decoder for the device id's GPU generation; null for an unknown id. */
DRM_MIREL_PUBLIC struct drm_mirel_decode *drm_mirel_decode_context_alloc(uint32_t devid);
DRM_MIREL_PUBLIC void drm_mirel_decode_context_free(struct drm_mirel_decode *ctx);

/*
 * The dwords to decode next: count dwords at data (not copied: they must stay
 * valid until drm_mirel_decode returns); hw_offset is the GPU address or file
 * offset of the first one, used for the offsets printed.
 */
DRM_MIREL_PUBLIC void drm_mirel_decode_set_batch_pointer(struct drm_mirel_decode *ctx,
                                        void *data, uint32_t hw_offset,
                                        int count);

/* Non-zero: go on decoding after MI_BATCH_BUFFER_END (default: stop there). */
DRM_MIREL_PUBLIC void drm_mirel_decode_set_dump_past_end(struct drm_mirel_decode *ctx,
                                        int dump_past_end);

/* Where the decoding goes (default: standard output). */
DRM_MIREL_PUBLIC void drm_mirel_decode_set_output_file(struct drm_mirel_decode *ctx, FILE *out);

/* Decode the dwords set by drm_mirel_decode_set_batch_pointer. */
DRM_MIREL_PUBLIC void drm_mirel_decode(struct drm_mirel_decode *ctx);

#ifdef __cplusplus
}
#endif

#endif
