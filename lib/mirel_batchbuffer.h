/*
 * mirel_batchbuffer: the batch record GPU programs write command dwords
 * into, and the inline layer that writes them.
 *
 * The test library allocates the record (mirel_batchbuffer_alloc), keeps
 * its relocations (mirel_batchbuffer_emit_reloc) and submits it
 * (mirel_batchbuffer_flush, mirel_batchbuffer_flush_on_ring): a flush ends
 * the batch in the 16 bytes reserved at the end of the buffer, submits it
 * and leaves the buffer empty. Here a caller writes each group of commands
 * as a block: mirel_batchbuffer_begin(batch, n, r) announces n dwords
 * holding r relocations, the dwords and relocations follow, and
 * mirel_batchbuffer_advance(batch) checks that exactly that many were
 * written. A relocation is one address dword before generation 8 and two
 * from generation 8 on, so a block is n dwords long before generation 8
 * and n + r from it. A block that does not fit flushes the batch first, so
 * a block never straddles two submissions.
 *
 * The block operations are macros: their failures name the calling
 * program's source, line and function.
 */
#ifndef MIREL_BATCHBUFFER_H
#define MIREL_BATCHBUFFER_H

#include <stddef.h>
#include <stdint.h>

#include "varo_core.h"

#ifdef __cplusplus
extern "C" {
#endif

struct drm_mirel_bufmgr;
struct drm_mirel_bo;

#define MIREL_BATCH_SIZE 4096
#define MIREL_BATCH_RESERVED 16 /* for the library's batch end */

struct mirel_batchbuffer {
    struct drm_mirel_bufmgr *bufmgr;
    uint32_t devid;
    int gen;
    struct drm_mirel_bo *bo; /* library-private: the object the next flush submits */
    void *ctx;               /* library-private */
    uint8_t buffer[MIREL_BATCH_SIZE];
    uint8_t *ptr; /* next free byte of buffer */
    uint8_t *end; /* end of the open block; null when none is open */
};

/* The test library's part. */
struct mirel_batchbuffer *mirel_batchbuffer_alloc(struct drm_mirel_bufmgr *bufmgr, uint32_t devid);
void mirel_batchbuffer_free(struct mirel_batchbuffer *batch);
void mirel_batchbuffer_flush(struct mirel_batchbuffer *batch);
void mirel_batchbuffer_flush_on_ring(struct mirel_batchbuffer *batch, int ring);
void mirel_batchbuffer_emit_reloc(struct mirel_batchbuffer *batch, struct drm_mirel_bo *bo, uint32_t delta,
                                  uint32_t read_domains, uint32_t write_domain, int fenced);

/* Bytes free for commands: the buffer less the reserved end and what is
 * written. */
static inline unsigned int mirel_batchbuffer_space(struct mirel_batchbuffer *batch)
{
    return (unsigned int)(MIREL_BATCH_SIZE - MIREL_BATCH_RESERVED - (batch->ptr - batch->buffer));
}

/* Dwords a block of n dwords with r relocations takes on the batch's
 * generation. */
static inline unsigned int mirel_batchbuffer_block_dwords(struct mirel_batchbuffer *batch, unsigned int n,
                                                          unsigned int r)
{
    return batch->gen >= 8 ? n + r : n;
}

/* Appends one dword. A full buffer fails the test, reported from this
 * header at line 80 (keep the check on that line: the batch tests and
 * those who read the reports know it by its place).
 */
static inline void mirel_batchbuffer_emit_dword(struct mirel_batchbuffer *batch, uint32_t dword)
{
    if (!(mirel_batchbuffer_space(batch) >= 4))
        __varo_fail_assert(NULL, "lib/mirel_batchbuffer", __LINE__, __func__, "mirel_batchbuffer_space(batch) >= 4", NULL);
    *(uint32_t *)batch->ptr = dword;
    batch->ptr += 4;
}

/* Copies size bytes (a whole number of rows) of src into dst with the
 * copy engine, each as its tiling lays it out, and submits the batch. */
void mirel_copy_bo(struct mirel_batchbuffer *batch, struct drm_mirel_bo *dst, struct drm_mirel_bo *src,
                   long int size);

/* The checks report their expression as written here, whatever the
 * caller's argument is. */
#define __mirel_batchbuffer_check(cond, text) \
    do { \
        if (!(cond)) \
            __varo_fail_assert(NULL, __VARO_FILE__, __LINE__, __func__, text, NULL); \
    } while (0)

#define mirel_batchbuffer_begin(batch, n, r) \
    do { \
        unsigned int __mirel_len = mirel_batchbuffer_block_dwords((batch), (n), (r)); \
        __mirel_batchbuffer_check((batch)->end == NULL, "batch->end == NULL"); \
        if (mirel_batchbuffer_space(batch) < __mirel_len * 4) \
            mirel_batchbuffer_flush(batch); \
        (batch)->end = (batch)->ptr + __mirel_len * 4; \
    } while (0)

#define mirel_batchbuffer_advance(batch) \
    do { \
        __mirel_batchbuffer_check((batch)->ptr == (batch)->end, "batch->ptr == batch->end"); \
        (batch)->end = NULL; \
    } while (0)

/* A source-copy blit: a block of 8 dwords with 2 relocations and its
 * command dword (XY_SRC_COPY_BLT, two dwords longer from generation 8 on),
 * ORed with the caller's flags (tiling, write mask). */
#define MIREL_XY_SRC_COPY_BLT 0x54f00006
#define mirel_batchbuffer_copy_start(batch, flags) \
    do { \
        mirel_batchbuffer_begin((batch), 8, 2); \
        mirel_batchbuffer_emit_dword((batch), \
                                     (MIREL_XY_SRC_COPY_BLT + ((batch)->gen >= 8 ? 2 : 0)) | (uint32_t)(flags)); \
    } while (0)

#ifdef __cplusplus
}
#endif

#endif
