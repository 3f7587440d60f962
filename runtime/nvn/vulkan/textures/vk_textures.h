// Vulkan textures: the record `vk_texture` that every NVN texture the back
// end touches gets, hung on its texture_host the first time the texture is
// used, and the image behind it.
//
// Creation decides whether a texture is a render target drawn at the dynamic
// resolution scale (and whether it is the shadow map or an ambient-occlusion
// target, which have scales of their own), chooses the image format (falling
// back to formats decoded on upload where the device lacks one), usage,
// flags and the formats the image may be viewed as, allocates it, moves it
// into the GENERAL layout on the current upload command buffer and clears
// new render targets. Every image of the back end stays in GENERAL from
// creation to destruction; only full memory barriers separate work.
//
//   vk_texture *b = tex_backend(t);      // created on first use
//   ... b->image, b->format, b->aspect ...
//
// Records, the live list and the scales belong to the thread that executes
// graphics work (the render thread, or the game thread without one). The
// movie thread touches only the pending-upload fields, under the upload
// code's own lock.
#pragma once

#include <vulkan/vulkan.h>

#include <atomic>
#include <cstdint>

typedef struct VmaAllocation_T *VmaAllocation;
struct texture_host;

struct vk_texture {
  VkImage image;        // null while being recreated
  VmaAllocation alloc;  // its memory
  uint32_t format;      // VkFormat of the image (possibly a fallback)
  uint32_t view_type;   // VkImageViewType of the texture's target
  uint32_t width, height, depth;  // the image's extent (scaled for scalable targets)
  uint32_t layers, levels, samples;
  uint32_t aspect;      // VkImageAspectFlags: colour 1, depth 2, stencil 4, both 6
  uint8_t gpu_owned;    // the GPU writes it: no more uploads from game memory
  uint8_t uploaded;     // game-memory contents uploaded at least once
  uint8_t dynamic;      // contents seen to change after the first upload
  uint8_t hash_stale;   // full_hash predates uploads made from the write watch
                        // alone; the image holds the storage as of the last one
  uint64_t full_hash, sample_hash;  // last full and sampled content hashes
  uint64_t check_frame, full_frame; // frames of the last change check and full hash
  uint32_t watch_cookie;            // the guest-memory write watch's cookie
  uint8_t scalable;     // drawn at a resolution scale
  uint8_t presented;    // shown in the window
  uint8_t storage;      // the image has storage usage
  uint8_t ao;           // an ambient-occlusion target
  uint8_t shadow;       // the shadow map
  uint64_t first_write_frame, fresh_frame;  // stamps of the once-per-frame marks
  int32_t level_gen;    // level generation this texture last saw
  float render_x, render_y;  // scale it is drawn at
  float alloc_x, alloc_y;    // scale its image was allocated at
  void *pending;             // movie pixels waiting for upload (malloc'd)
  uint32_t pending_w, pending_h, pending_stride;
  uint8_t pending_nv12;      // the pending pixels are NV12 planes
  uint32_t pending_uv;       // byte offset of the NV12 chroma plane
  uint8_t astc_bw, astc_bh;  // ASTC footprint when ASTC is decoded in software, else 0
  uint8_t astc_srgb;
  uint8_t bc_kind;           // BC kind (1..11) when BC is decoded in software, else 0
  int32_t watch_gen;         // 0 at creation, -1 from the first change check on
  int32_t live_index;        // position in the live list + 1; 0 when not listed
  uint32_t view_formats[2];  // formats the image may be viewed as
  uint8_t view_format_count; // 0: any format
  uint8_t cube_compatible;   // the image may be viewed as cubes
  uint32_t view_count;       // views of it in the view cache
  uint64_t upload_seq;       // submission whose upload buffer last copied into the image
};

// Scales: the render scale and the allocation scale of scalable targets,
// both set by the present path at each present (initially 1.0).
extern float g_rs_x, g_rs_y;
extern float g_al_x, g_al_y;
// The level generation (initially 1); rises on some level changes.
extern std::atomic<int32_t> g_level_gen;

// Every texture that has a record.
extern texture_host **g_live;
extern int32_t g_nlive, g_cap_live;
// Images of textures alive and the bytes of their allocations (0 in a
// program that makes no texture images).
inline uint32_t g_vk_tex_live = 0;
inline uint64_t g_vk_tex_live_bytes = 0;
// Both, for the statistics.
inline void vk_live_textures(uint32_t *count, uint64_t *bytes) {
  *count = g_vk_tex_live;
  *bytes = g_vk_tex_live_bytes;
}

// Finds or creates the texture's record; a scalable texture whose wanted
// allocation scale changed gets a new image in the same record (the old one
// goes to deferred destruction). Null for a null texture.
vk_texture *tex_backend(texture_host *t);

void renderer_get_scale(float *x, float *y);
void renderer_set_scale(float x, float y);
void renderer_set_alloc_scale(float x, float y);
// render_x, render_y of a scalable texture; (1, 1) for any other or none.
void renderer_texture_scale(const texture_host *t, float *x, float *y);
// render / alloc scale of a scalable texture allocated at a scale above 0;
// (1, 1) otherwise.
void renderer_texture_fraction(const texture_host *t, float *x, float *y);
// tex_backend, then marks it written by the GPU; a scalable texture that is
// neither AO nor the shadow map is drawn at the current render scale from
// then on.
vk_texture *renderer_mark_gpu_owned(texture_host *t);
bool renderer_is_gpu_owned(texture_host *t);
void renderer_texture_mark_presented(texture_host *t);
bool renderer_texture_presented(const texture_host *t);

// Once-per-frame marks that tell the pass code to clear an attachment:
// the first write in a frame of a presented texture drawn at an uneven
// scale, the first use in a frame of a scalable texture (not the shadow
// map), and the first use after a level change.
bool renderer_texture_first_write(texture_host *t);
bool renderer_texture_frame_fresh(texture_host *t);
bool renderer_texture_level_fresh(texture_host *t);
// Once per present: a new level whose name calls for it (or any new level
// with CORVHOST_CLEAR_ALL_LEVELS) raises the level generation.
void vk_level_change_check(void);

// Records a barrier taking every level and layer of `aspect` from UNDEFINED
// to GENERAL, after every earlier command.
void vk_image_init_layout(VkCommandBuffer cb, VkImage image, uint32_t aspect);

// What creation decides about the image format of an NVN format: the
// format, and for textures decoded on upload the ASTC footprint or BC kind.
struct vk_tex_format_choice {
  VkFormat format;
  uint8_t astc_bw, astc_bh, astc_srgb;
  uint8_t bc_kind;
  uint8_t fallback;  // neither the format nor a decodable one: RGBA8, never uploaded
};
// `row` is the texture's row of the NVN format table (may be null);
// `cpu_astc` and `cpu_bc` force software decoding of ASTC and BC formats the
// device could sample. Device capabilities come from vk_format_features.
vk_tex_format_choice vk_tex_choose_format(uint32_t nvn, const struct format_info *row, bool cpu_astc,
                                          bool cpu_bc);

// Creates the record's image for the texture (see above). A failed creation
// is retried once as a plain RGBA8 colour image; a second failure is fatal.
void create_image(texture_host *t, vk_texture *b);

// Where images come from; null means the allocator. A test puts a fake here
// to make creations fail. Returns the allocator's result.
struct VmaAllocationCreateInfo;
struct VmaAllocationInfo;
typedef VkResult (*vk_image_create_fn)(const VkImageCreateInfo *ci, const VmaAllocationCreateInfo *ai,
                                       VkImage *image, VmaAllocation *alloc, VmaAllocationInfo *info);
extern vk_image_create_fn g_tex_image_create_fn;
