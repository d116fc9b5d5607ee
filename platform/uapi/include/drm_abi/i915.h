/*
 * i915 driver ioctl ABI: request numbers and argument layouts as the kernel
 * defines them (LP64). Only the driver-specific part lives here; the core
 * requests (version, GEM close/flink/open, caps, prime, syncobj, mode
 * setting) come from libdrm's <drm.h>.
 */
#pragma once

#include <drm.h>
#include <stdint.h>

/* Request numbers, relative to DRM_COMMAND_BASE (0x40). */
#define DRM_I915_GETPARAM 0x06
#define DRM_I915_SETPARAM 0x07
#define DRM_I915_GEM_EXECBUFFER2 0x29
#define DRM_I915_GEM_BUSY 0x17
#define DRM_I915_GEM_THROTTLE 0x18
#define DRM_I915_GEM_CREATE 0x1b
#define DRM_I915_GEM_PREAD 0x1c
#define DRM_I915_GEM_PWRITE 0x1d
#define DRM_I915_GEM_MMAP 0x1e
#define DRM_I915_GEM_SET_DOMAIN 0x1f
#define DRM_I915_GEM_SW_FINISH 0x20
#define DRM_I915_GEM_SET_TILING 0x21
#define DRM_I915_GEM_GET_TILING 0x22
#define DRM_I915_GEM_GET_APERTURE 0x23
#define DRM_I915_GEM_MMAP_GTT 0x24
#define DRM_I915_GET_PIPE_FROM_CRTC_ID 0x25
#define DRM_I915_GEM_MADVISE 0x26
#define DRM_I915_OVERLAY_PUT_IMAGE 0x27
#define DRM_I915_OVERLAY_ATTRS 0x28
#define DRM_I915_GET_SPRITE_COLORKEY 0x2a
#define DRM_I915_SET_SPRITE_COLORKEY 0x2b
#define DRM_I915_GEM_WAIT 0x2c
#define DRM_I915_GEM_CONTEXT_CREATE 0x2d
#define DRM_I915_GEM_CONTEXT_DESTROY 0x2e
#define DRM_I915_GEM_SET_CACHING 0x2f
#define DRM_I915_GEM_GET_CACHING 0x30
#define DRM_I915_REG_READ 0x31
#define DRM_I915_GET_RESET_STATS 0x32
#define DRM_I915_GEM_USERPTR 0x33
#define DRM_I915_GEM_CONTEXT_GETPARAM 0x34
#define DRM_I915_GEM_CONTEXT_SETPARAM 0x35

/* Four bytes of padding follow param on LP64, so the struct is 16 bytes. The kernel stores the
   answer through value, so it must point at a live int; the struct itself comes back unchanged. */
struct drm_i915_getparam {
    int32_t param;
    int *value;
};

struct drm_i915_setparam {
    int param;
    int value;
};

/* size goes in as bytes and comes back rounded up to whole pages; handle is output. A zero size is
   rejected. */
struct drm_i915_gem_create {
    uint64_t size;
    uint32_t handle;
    uint32_t pad;
};

/* Copies from the object at offset into user memory at data_ptr. The kernel writes through the
   pointer and not into the struct, which is why the request is write-only (DRM_IOW), like pwrite
   with the opposite copy direction. */
struct drm_i915_gem_pread {
    uint32_t handle;
    uint32_t pad;
    uint64_t offset;
    uint64_t size;
    uint64_t data_ptr;
};

struct drm_i915_gem_pwrite {
    uint32_t handle;
    uint32_t pad;
    uint64_t offset;
    uint64_t size;
    uint64_t data_ptr;
};

#define I915_MMAP_WC 0x1
/* addr_ptr is output: the kernel makes the mapping itself and returns its address. I915_MMAP_WC
   goes in flags and needs a kernel whose I915_PARAM_MMAP_VERSION is at least 1. */
struct drm_i915_gem_mmap {
    uint32_t handle;
    uint32_t pad;
    uint64_t offset;
    uint64_t size;
    uint64_t addr_ptr;
    uint64_t flags;
};

struct drm_i915_gem_mmap_gtt {
    uint32_t handle;
    uint32_t pad;
    uint64_t offset; /* out: fake offset to hand to mmap() */
};

/* A nonzero write_domain must equal read_domains, so preparing a CPU write passes
   I915_GEM_DOMAIN_CPU (1) in both fields. For read access write_domain stays 0. */
struct drm_i915_gem_set_domain {
    uint32_t handle;
    uint32_t read_domains;
    uint32_t write_domain;
};

struct drm_i915_gem_sw_finish {
    uint32_t handle;
};

#define I915_TILING_NONE 0
#define I915_TILING_X 1
#define I915_TILING_Y 2

/* The digits name the address bits XORed into bit 6. With 9_10, address 0x200 becomes 0x240, while
   0x600 stays as it is because bits 9 and 10 cancel out. Bit 17 lies above the 4 KiB page offset,
   so the two _17 modes depend on the physical page and cannot be worked out from an object offset. */
#define I915_BIT_6_SWIZZLE_NONE 0
#define I915_BIT_6_SWIZZLE_9 1
#define I915_BIT_6_SWIZZLE_9_10 2
#define I915_BIT_6_SWIZZLE_9_11 3
#define I915_BIT_6_SWIZZLE_9_10_11 4
#define I915_BIT_6_SWIZZLE_UNKNOWN 5
#define I915_BIT_6_SWIZZLE_9_17 6
#define I915_BIT_6_SWIZZLE_9_10_17 7

/* In and out: the kernel writes back the mode, stride and swizzle it settled on, so use the
   returned values rather than the requested ones. An object set to I915_TILING_NONE gets stride 0. */
struct drm_i915_gem_set_tiling {
    uint32_t handle;
    uint32_t tiling_mode;
    uint32_t stride;
    uint32_t swizzle_mode;
};

struct drm_i915_gem_get_tiling {
    uint32_t handle;
    uint32_t tiling_mode;
    uint32_t swizzle_mode;
    /* Differs from swizzle_mode where the hardware also swizzles on bit 17: swizzle_mode then
       leaves that bit out, and this field keeps it. */
    uint32_t phys_swizzle_mode;
};

struct drm_i915_gem_get_aperture {
    uint64_t aper_size;
    uint64_t aper_available_size;
};

struct drm_i915_get_pipe_from_crtc_id {
    uint32_t crtc_id;
    uint32_t pipe;
};

#define I915_MADV_WILLNEED 0
#define I915_MADV_DONTNEED 1
struct drm_i915_gem_madvise {
    uint32_t handle;
    uint32_t madv;
    /* Output: 0 means the backing pages were already discarded. Check it after I915_MADV_WILLNEED
       and before reusing a cached buffer, since the contents are then gone. */
    uint32_t retained;
};

struct drm_i915_gem_busy {
    uint32_t handle;
    /* The + 1 keeps 0 free to mean no writer. For example 0x00010001 is a write by class 0 with
       class 0 also in the reader mask, and 0 as a whole means idle. */
    uint32_t busy; /* out: low 16 bits writer engine class + 1, high 16 bits reader mask */
};

struct drm_i915_gem_wait {
    uint32_t bo_handle;
    uint32_t flags;
    /* Signed: a negative value waits without limit and 0 only polls. The kernel writes back the
       time left, hence the DRM_IOWR request. */
    int64_t timeout_ns;
};

struct drm_i915_gem_context_create {
    uint32_t ctx_id;
    uint32_t pad;
};

struct drm_i915_gem_context_destroy {
    uint32_t ctx_id;
    uint32_t pad;
};

/* Used by both context GETPARAM and SETPARAM, and embedded in the setparam create extension. value
   holds either a plain number or a user pointer, depending on param; size is the byte length for
   the pointer kind. */
struct drm_i915_gem_context_param {
    uint32_t ctx_id;
    uint32_t size;
    uint64_t param;
    uint64_t value;
};

/* The extended create: flags and a chain of extensions (i915_user_extension). */
#define I915_CONTEXT_CREATE_FLAGS_USE_EXTENSIONS (1u << 0)
#define I915_CONTEXT_CREATE_FLAGS_SINGLE_TIMELINE (1u << 1)
/* Negating the unsigned next-higher bit sets that bit and all above it: -(2u << 1) is 0xfffffffc,
   every bit except the two defined flags. It must be based on the highest flag, so change it when
   adding one. */
#define I915_CONTEXT_CREATE_FLAGS_UNKNOWN (-(I915_CONTEXT_CREATE_FLAGS_SINGLE_TIMELINE << 1))
struct drm_i915_gem_context_create_ext {
    uint32_t ctx_id;
    uint32_t flags;
    uint64_t extensions;
};

/* Node of a singly linked list in user memory: next_extension is the address of the next node, 0
   at the end. name tells the kernel which larger struct surrounds the node, so the node has to be
   that struct's first member. */
struct i915_user_extension {
    uint64_t next_extension;
    uint32_t name;
    uint32_t flags; /* must be zero */
    uint32_t rsvd[4]; /* must be zero */
};

#define I915_CONTEXT_CREATE_EXT_SETPARAM 0
#define I915_CONTEXT_CREATE_EXT_CLONE 1
/* Applies one parameter while the context is being created. param.ctx_id must be 0, because the
   new context has no id yet. */
struct drm_i915_gem_context_create_ext_setparam {
    struct i915_user_extension base;
    struct drm_i915_gem_context_param param;
};

#define I915_CONTEXT_CLONE_ENGINES (1u << 0)
#define I915_CONTEXT_CLONE_FLAGS (1u << 1)
#define I915_CONTEXT_CLONE_SCHEDATTR (1u << 2)
#define I915_CONTEXT_CLONE_SSEU (1u << 3)
#define I915_CONTEXT_CLONE_TIMELINE (1u << 4)
#define I915_CONTEXT_CLONE_VM (1u << 5)
/* Same construction as the create flags: -(0x20u << 1) is 0xffffffc0, all bits above the six clone
   flags. */
#define I915_CONTEXT_CLONE_UNKNOWN (-(I915_CONTEXT_CLONE_VM << 1))
struct drm_i915_gem_context_create_ext_clone {
    struct i915_user_extension base;
    /* Id of the existing context to copy from; flags selects which parts are taken over. */
    uint32_t clone_id;
    uint32_t flags;
    uint64_t rsvd;
};

#define I915_CONTEXT_PARAM_BAN_PERIOD 0x1
#define I915_CONTEXT_PARAM_NO_ZEROMAP 0x2
#define I915_CONTEXT_PARAM_GTT_SIZE 0x3
#define I915_CONTEXT_PARAM_NO_ERROR_CAPTURE 0x4
#define I915_CONTEXT_PARAM_BANNABLE 0x5
#define I915_CONTEXT_PARAM_PRIORITY 0x6
#define I915_CONTEXT_PARAM_SSEU 0x7
#define I915_CONTEXT_PARAM_RECOVERABLE 0x8
#define I915_CONTEXT_PARAM_VM 0x9
#define I915_CONTEXT_PARAM_ENGINES 0xa

#define I915_CACHING_NONE 0
#define I915_CACHING_CACHED 1
#define I915_CACHING_DISPLAY 2
/* One layout for both requests: caching is input for SET_CACHING and output for GET_CACHING. */
struct drm_i915_gem_caching {
    uint32_t handle;
    uint32_t caching;
};

/* An 8-byte register has an aligned offset, which leaves bit 0 free for the flag below: a register
   at 0x1000 is requested as 0x1001. */
struct drm_i915_reg_read {
    uint64_t offset;
    uint64_t val;
};
/* Bit 0 of the offset of an 8-byte register: read it as two dwords. */
#define I915_REG_READ_8B_WA 0x1

struct drm_i915_reset_stats {
    uint32_t ctx_id;
    uint32_t flags;
    uint32_t reset_count;
    /* Counts batches of this context that were running when a reset hit; batch_pending counts
       those still queued, which tells the likely culprit from a bystander. */
    uint32_t batch_active;
    uint32_t batch_pending;
    uint32_t pad;
};

#define I915_USERPTR_READ_ONLY 0x1
#define I915_USERPTR_UNSYNCHRONIZED 0x80000000
/* user_ptr and user_size must both be page-aligned, since whole pages of the process are wrapped.
   handle is output. */
struct drm_i915_gem_userptr {
    uint64_t user_ptr;
    uint64_t user_size;
    uint32_t flags;
    uint32_t handle;
};

struct drm_intel_sprite_colorkey {
    uint32_t plane_id;
    uint32_t min_value;
    uint32_t channel_mask;
    uint32_t max_value;
    uint32_t flags;
};

/* Execution. */
struct drm_i915_gem_relocation_entry {
    /* A GEM handle, or an index into the execbuffer's object array when I915_EXEC_HANDLE_LUT is
       set. */
    uint32_t target_handle;
    uint32_t delta;
    /* Byte position of the patched address within the object that owns this entry. The stored
       value is the target's address plus delta: a target at 0x100000 with delta 0x40 gives
       0x100040. */
    uint64_t offset;
    /* The target address the batch was already written with. If it matches the real one, the
       kernel can skip the patch, so it must agree with what the batch contains. */
    uint64_t presumed_offset;
    uint32_t read_domains;
    uint32_t write_domain;
};

#define EXEC_OBJECT_NEEDS_FENCE (1 << 0)
#define EXEC_OBJECT_NEEDS_GTT (1 << 1)
#define EXEC_OBJECT_WRITE (1 << 2)
/* Without this flag the object is kept within the low 4 GiB of the GPU address space. */
#define EXEC_OBJECT_SUPPORTS_48B_ADDRESS (1 << 3)
/* Turns offset from a hint into a demand: execution fails if the object cannot be placed there. */
#define EXEC_OBJECT_PINNED (1 << 4)
#define EXEC_OBJECT_PAD_TO_SIZE (1 << 5)
#define EXEC_OBJECT_ASYNC (1 << 6)
#define EXEC_OBJECT_CAPTURE (1 << 7)

struct drm_i915_gem_exec_object2 {
    uint32_t handle;
    uint32_t relocation_count;
    uint64_t relocs_ptr;
    uint64_t alignment;
    /* In and out: the address proposed by the caller, replaced by the one actually used. Feeding
       it back into the next submission avoids relocations. */
    uint64_t offset;
    uint64_t flags;
    /* Carries the padded size when EXEC_OBJECT_PAD_TO_SIZE is set. */
    uint64_t rsvd1;
    uint64_t rsvd2;
};

struct drm_i915_gem_exec_fence {
    uint32_t handle;
    uint32_t flags;
};
#define I915_EXEC_FENCE_WAIT (1 << 0)
#define I915_EXEC_FENCE_SIGNAL (1 << 1)

/* buffers_ptr refers to an array of drm_i915_gem_exec_object2. The batch is its last element
   unless I915_EXEC_BATCH_FIRST is set. batch_start_offset and batch_len must be multiples of 8. */
struct drm_i915_gem_execbuffer2 {
    uint64_t buffers_ptr;
    uint32_t buffer_count;
    uint32_t batch_start_offset;
    uint32_t batch_len;
    uint32_t DR1;
    uint32_t DR4;
    uint32_t num_cliprects;
    uint64_t cliprects_ptr;
    uint64_t flags;
    uint64_t rsvd1; /* context id */
    uint64_t rsvd2; /* in/out fence descriptors */
};

/* The low six bits hold an engine number, not a bit set: I915_EXEC_BLT is 3, which does not mean
   render plus BSD. Compare with (flags & mask) == value. */
#define I915_EXEC_RING_MASK (0x3f)
#define I915_EXEC_DEFAULT (0 << 0)
#define I915_EXEC_RENDER (1 << 0)
#define I915_EXEC_BSD (2 << 0)
#define I915_EXEC_BLT (3 << 0)
#define I915_EXEC_VEBOX (4 << 0)
#define I915_EXEC_CONSTANTS_MASK (3 << 6)
#define I915_EXEC_GEN7_SOL_RESET (1 << 8)
#define I915_EXEC_SECURE (1 << 9)
#define I915_EXEC_IS_PINNED (1 << 10)
/* Promises that object offsets and presumed offsets agree with the batch, so relocation can be
   skipped if nothing moved. Written objects then need EXEC_OBJECT_WRITE, because relocation write
   domains may go unread. */
#define I915_EXEC_NO_RELOC (1 << 11)
#define I915_EXEC_HANDLE_LUT (1 << 12)
/* Two-bit field at bits 13 and 14, so RING2 is 0x4000. It is valid only together with
   I915_EXEC_BSD. */
#define I915_EXEC_BSD_SHIFT (13)
#define I915_EXEC_BSD_MASK (3 << I915_EXEC_BSD_SHIFT)
#define I915_EXEC_BSD_DEFAULT (0 << I915_EXEC_BSD_SHIFT)
#define I915_EXEC_BSD_RING1 (1 << I915_EXEC_BSD_SHIFT)
#define I915_EXEC_BSD_RING2 (2 << I915_EXEC_BSD_SHIFT)
#define I915_EXEC_RESOURCE_STREAMER (1 << 15)
#define I915_EXEC_FENCE_IN (1 << 16)
/* The new fence descriptor comes back in the upper 32 bits of rsvd2, while I915_EXEC_FENCE_IN
   reads the lower 32. Submit with the _WR request, or the result is not copied back. */
#define I915_EXEC_FENCE_OUT (1 << 17)
#define I915_EXEC_BATCH_FIRST (1 << 18)
/* Reuses the cliprect fields: cliprects_ptr then refers to drm_i915_gem_exec_fence entries and
   num_cliprects is their number. */
#define I915_EXEC_FENCE_ARRAY (1 << 19)

/* eb is the struct itself, not a pointer. The assignment replaces all of rsvd1, leaving the upper
   32 bits zero. */
#define i915_execbuffer2_set_context_id(eb, context) (eb).rsvd1 = (context) & 0xffffffff
#define i915_execbuffer2_get_context_id(eb) ((eb).rsvd1 & 0xffffffff)

/* GEM domains. */
#define I915_GEM_DOMAIN_CPU 0x00000001
/* The domains from here to VERTEX describe GPU access and belong in relocations; SET_DOMAIN takes
   the CPU, GTT and WC ones. */
#define I915_GEM_DOMAIN_RENDER 0x00000002
#define I915_GEM_DOMAIN_SAMPLER 0x00000004
#define I915_GEM_DOMAIN_COMMAND 0x00000008
#define I915_GEM_DOMAIN_INSTRUCTION 0x00000010
#define I915_GEM_DOMAIN_VERTEX 0x00000020
#define I915_GEM_DOMAIN_GTT 0x00000040
#define I915_GEM_DOMAIN_WC 0x00000080

/* GETPARAM parameters. */
#define I915_PARAM_IRQ_ACTIVE 1
/* A kernel that does not know a parameter fails the GETPARAM call with EINVAL, so probing code
   should read failure as absent. */
#define I915_PARAM_ALLOW_BATCHBUFFER 2
#define I915_PARAM_LAST_DISPATCH 3
#define I915_PARAM_CHIPSET_ID 4
#define I915_PARAM_HAS_GEM 5
#define I915_PARAM_NUM_FENCES_AVAIL 6
#define I915_PARAM_HAS_OVERLAY 7
#define I915_PARAM_HAS_PAGEFLIPPING 8
#define I915_PARAM_HAS_EXECBUF2 9
#define I915_PARAM_HAS_BSD 10
#define I915_PARAM_HAS_BLT 11
#define I915_PARAM_HAS_RELAXED_FENCING 12
#define I915_PARAM_HAS_COHERENT_RINGS 13
#define I915_PARAM_HAS_EXEC_CONSTANTS 14
#define I915_PARAM_HAS_RELAXED_DELTA 15
#define I915_PARAM_HAS_GEN7_SOL_RESET 16
#define I915_PARAM_HAS_LLC 17
/* A level rather than a yes or no: 1 is aliasing only, and larger values mean full per-process
   address spaces. */
#define I915_PARAM_HAS_ALIASING_PPGTT 18
#define I915_PARAM_HAS_WAIT_TIMEOUT 19
#define I915_PARAM_HAS_SEMAPHORES 20
#define I915_PARAM_HAS_PRIME_VMAP_FLUSH 21
#define I915_PARAM_HAS_VEBOX 22
#define I915_PARAM_HAS_SECURE_BATCHES 23
#define I915_PARAM_HAS_PINNED_BATCHES 24
#define I915_PARAM_HAS_EXEC_NO_RELOC 25
#define I915_PARAM_HAS_EXEC_HANDLE_LUT 26
#define I915_PARAM_HAS_WT 27
#define I915_PARAM_CMD_PARSER_VERSION 28
#define I915_PARAM_HAS_COHERENT_PHYS_GTT 29
#define I915_PARAM_MMAP_VERSION 30
#define I915_PARAM_HAS_BSD2 31
#define I915_PARAM_REVISION 32
#define I915_PARAM_SUBSLICE_TOTAL 33
#define I915_PARAM_EU_TOTAL 34
#define I915_PARAM_HAS_GPU_RESET 35
#define I915_PARAM_HAS_RESOURCE_STREAMER 36
#define I915_PARAM_HAS_EXEC_SOFTPIN 37
#define I915_PARAM_HAS_POOLED_EU 38
#define I915_PARAM_MIN_EU_IN_POOL 39
#define I915_PARAM_MMAP_GTT_VERSION 40
/* The result is a mask of scheduler capabilities, so test its bits instead of comparing with 1. */
#define I915_PARAM_HAS_SCHEDULER 41
#define I915_PARAM_HUC_STATUS 42
#define I915_PARAM_HAS_EXEC_ASYNC 43
#define I915_PARAM_HAS_EXEC_FENCE 44
#define I915_PARAM_HAS_EXEC_CAPTURE 45
#define I915_PARAM_SLICE_MASK 46
#define I915_PARAM_SUBSLICE_MASK 47
#define I915_PARAM_HAS_EXEC_BATCH_FIRST 48
#define I915_PARAM_HAS_EXEC_FENCE_ARRAY 49

/* Full request numbers. */
#define DRM_IOCTL_I915_GETPARAM DRM_IOWR(DRM_COMMAND_BASE + DRM_I915_GETPARAM, struct drm_i915_getparam)
/* Direction, argument size and number are all encoded in the request (here 0x40 + 0x07 = 0x47), so
   resizing a struct changes its request value. DRM_IOW fits because nothing is returned. */
#define DRM_IOCTL_I915_SETPARAM DRM_IOW(DRM_COMMAND_BASE + DRM_I915_SETPARAM, struct drm_i915_setparam)
#define DRM_IOCTL_I915_GEM_EXECBUFFER2 DRM_IOW(DRM_COMMAND_BASE + DRM_I915_GEM_EXECBUFFER2, struct drm_i915_gem_execbuffer2)
/* Same number and struct as the plain request, but with the read direction added so that the
   struct is copied back. */
#define DRM_IOCTL_I915_GEM_EXECBUFFER2_WR DRM_IOWR(DRM_COMMAND_BASE + DRM_I915_GEM_EXECBUFFER2, struct drm_i915_gem_execbuffer2)
#define DRM_IOCTL_I915_GEM_BUSY DRM_IOWR(DRM_COMMAND_BASE + DRM_I915_GEM_BUSY, struct drm_i915_gem_busy)
#define DRM_IOCTL_I915_GEM_THROTTLE DRM_IO(DRM_COMMAND_BASE + DRM_I915_GEM_THROTTLE)
#define DRM_IOCTL_I915_GEM_CREATE DRM_IOWR(DRM_COMMAND_BASE + DRM_I915_GEM_CREATE, struct drm_i915_gem_create)
#define DRM_IOCTL_I915_GEM_PREAD DRM_IOW(DRM_COMMAND_BASE + DRM_I915_GEM_PREAD, struct drm_i915_gem_pread)
#define DRM_IOCTL_I915_GEM_PWRITE DRM_IOW(DRM_COMMAND_BASE + DRM_I915_GEM_PWRITE, struct drm_i915_gem_pwrite)
#define DRM_IOCTL_I915_GEM_MMAP DRM_IOWR(DRM_COMMAND_BASE + DRM_I915_GEM_MMAP, struct drm_i915_gem_mmap)
#define DRM_IOCTL_I915_GEM_MMAP_GTT DRM_IOWR(DRM_COMMAND_BASE + DRM_I915_GEM_MMAP_GTT, struct drm_i915_gem_mmap_gtt)
#define DRM_IOCTL_I915_GEM_SET_DOMAIN DRM_IOW(DRM_COMMAND_BASE + DRM_I915_GEM_SET_DOMAIN, struct drm_i915_gem_set_domain)
#define DRM_IOCTL_I915_GEM_SW_FINISH DRM_IOW(DRM_COMMAND_BASE + DRM_I915_GEM_SW_FINISH, struct drm_i915_gem_sw_finish)
#define DRM_IOCTL_I915_GEM_SET_TILING DRM_IOWR(DRM_COMMAND_BASE + DRM_I915_GEM_SET_TILING, struct drm_i915_gem_set_tiling)
#define DRM_IOCTL_I915_GEM_GET_TILING DRM_IOWR(DRM_COMMAND_BASE + DRM_I915_GEM_GET_TILING, struct drm_i915_gem_get_tiling)
#define DRM_IOCTL_I915_GEM_GET_APERTURE DRM_IOR(DRM_COMMAND_BASE + DRM_I915_GEM_GET_APERTURE, struct drm_i915_gem_get_aperture)
#define DRM_IOCTL_I915_GET_PIPE_FROM_CRTC_ID DRM_IOWR(DRM_COMMAND_BASE + DRM_I915_GET_PIPE_FROM_CRTC_ID, struct drm_i915_get_pipe_from_crtc_id)
#define DRM_IOCTL_I915_GEM_MADVISE DRM_IOWR(DRM_COMMAND_BASE + DRM_I915_GEM_MADVISE, struct drm_i915_gem_madvise)
#define DRM_IOCTL_I915_GET_SPRITE_COLORKEY DRM_IOWR(DRM_COMMAND_BASE + DRM_I915_GET_SPRITE_COLORKEY, struct drm_intel_sprite_colorkey)
#define DRM_IOCTL_I915_SET_SPRITE_COLORKEY DRM_IOWR(DRM_COMMAND_BASE + DRM_I915_SET_SPRITE_COLORKEY, struct drm_intel_sprite_colorkey)
#define DRM_IOCTL_I915_GEM_WAIT DRM_IOWR(DRM_COMMAND_BASE + DRM_I915_GEM_WAIT, struct drm_i915_gem_wait)
#define DRM_IOCTL_I915_GEM_CONTEXT_CREATE DRM_IOWR(DRM_COMMAND_BASE + DRM_I915_GEM_CONTEXT_CREATE, struct drm_i915_gem_context_create)
/* Shares number 0x2d with the plain create; the 16-byte struct instead of 8 bytes makes the
   request value differ. */
#define DRM_IOCTL_I915_GEM_CONTEXT_CREATE_EXT DRM_IOWR(DRM_COMMAND_BASE + DRM_I915_GEM_CONTEXT_CREATE, struct drm_i915_gem_context_create_ext)
#define DRM_IOCTL_I915_GEM_CONTEXT_DESTROY DRM_IOW(DRM_COMMAND_BASE + DRM_I915_GEM_CONTEXT_DESTROY, struct drm_i915_gem_context_destroy)
#define DRM_IOCTL_I915_GEM_SET_CACHING DRM_IOW(DRM_COMMAND_BASE + DRM_I915_GEM_SET_CACHING, struct drm_i915_gem_caching)
#define DRM_IOCTL_I915_GEM_GET_CACHING DRM_IOWR(DRM_COMMAND_BASE + DRM_I915_GEM_GET_CACHING, struct drm_i915_gem_caching)
#define DRM_IOCTL_I915_REG_READ DRM_IOWR(DRM_COMMAND_BASE + DRM_I915_REG_READ, struct drm_i915_reg_read)
#define DRM_IOCTL_I915_GET_RESET_STATS DRM_IOWR(DRM_COMMAND_BASE + DRM_I915_GET_RESET_STATS, struct drm_i915_reset_stats)
#define DRM_IOCTL_I915_GEM_USERPTR DRM_IOWR(DRM_COMMAND_BASE + DRM_I915_GEM_USERPTR, struct drm_i915_gem_userptr)
#define DRM_IOCTL_I915_GEM_CONTEXT_GETPARAM DRM_IOWR(DRM_COMMAND_BASE + DRM_I915_GEM_CONTEXT_GETPARAM, struct drm_i915_gem_context_param)
#define DRM_IOCTL_I915_GEM_CONTEXT_SETPARAM DRM_IOWR(DRM_COMMAND_BASE + DRM_I915_GEM_CONTEXT_SETPARAM, struct drm_i915_gem_context_param)
