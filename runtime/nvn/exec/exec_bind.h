// Per-stage resource binding: one descriptor set per shader stage of a draw
// (set 0 vertex, 1 fragment, 3 geometry) or dispatch, built from the
// program's reflected bindings and filled from the game's uniform buffers,
// textures and images in the execution state and from the executor's own
// data (the driver constant buffer, the render-scale table, the tint). Every
// constant copy goes to upload memory of the current submission, so the
// copy cache lives at most one submission.
//
// The guest heap's storage bindings (GMem, GFast) come from the heap's
// buffers (vk_gmem.h) or the mirror (vk_gmir.h), whose copies graphics
// stages find through the map (GMap); a dispatch's map is its own.
//
// Command-list thread only; every cache here is an unlocked static.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

#include "nvn/vulkan/submit/vk_transient.h"

struct program_rec;
struct maxwell_result;

// Raised after an inline uniform-buffer update wrote guest memory, and by the
// executor's reset: no copy made before matches again.
extern uint64_t gcopy_gen;

// Per half (0 fragment, 1 other stages) and texture binding: the last bound
// texture's render scale, size and fraction.
extern float tex_sc[2][64][2];
extern uint32_t tex_wh[2][64][2];
extern float tex_fr[2][64][2];

// Statistics: constant copies uploaded and reused, sets written and reused.
extern uint64_t prof_cb_copied, prof_cb_reused, prof_sets_new, prof_sets_reused;
// Raised by the executor's reset: no set-reuse record matches again.
extern uint32_t ds_gen;
// The fragment hash of the draw being executed (set by the draw; the
// GPU-profile labels and the binding's reports name it).
extern uint64_t g_cur_fs_hash;

// The upload copy of `length` guest bytes at `address` for the submission
// being recorded: made once per (address, length, generation). Bytes outside
// guest memory read as zero. A constant block: counted in prof_cb_copied or
// prof_cb_reused.
vk_slice gcopy_copy(uint64_t address, uint64_t length);
// The same for a vertex stream, which the constant-block counters leave
// out; *copied tells whether the bytes were copied now.
vk_slice gcopy_stream(uint64_t address, uint64_t length, bool *copied);
// A stream's copy followed by zeros up to `span` bytes, made anew each time.
vk_slice gcopy_copy_zeroed(uint64_t address, uint64_t length, uint64_t span);

// The set for one stage. `pass_scale` (4 floats), `tint` (64 bytes),
// `image_infos` (per texture binding: the fragment stage's sampled textures,
// or a dispatch's storage views) and `offsets` may be null; dynamic uniform
// buffers append their offsets at *count, sorted by binding.
VkDescriptorSet stage_set(program_rec *program, VkDescriptorSetLayout layout, uint32_t set, int stage,
                          const maxwell_result *result, const float *pass_scale, const void *tint,
                          const uint32_t dispatch[3], const VkDescriptorImageInfo *image_infos, uint32_t *offsets,
                          uint32_t *count);

// Resolves texture binding `index` of a stage to a sampler and view, with
// the texture's render scale, size and fraction.
void texture_info(int stage, const maxwell_result *result, int index, VkDescriptorImageInfo *out, float scale[2],
                  uint32_t size[2], float fraction[2]);
