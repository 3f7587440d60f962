// Render passes and clears. The game binds render targets and draws; Vulkan
// wants a pass around the draws. The executor opens a dynamic-rendering pass
// lazily, when the first draw or clear needs one, from the targets bound in
// the execution state, and keeps it open until something ends it (a copy, a
// dispatch, new targets, a submission). Clears happen inside the pass: whole
// ones as attachment clears, masked ones (some colour channels, some stencil
// bits) as a full-area triangle of a small cached clear pipeline.
//
// Command-list thread only.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

#include "nvn/exec/exec_state.h"
#include "nvn/exec/exec_stats.h"

// The open pass (written by begin_pass; `in_pass` is cleared by its end).
extern uint8_t in_pass;
extern uint32_t pass_ncolor;
extern uint32_t pass_color[8];  // VkFormat of each colour attachment, 0 none
extern uint32_t pass_depth, pass_stencil;
extern uint32_t pass_samples;
extern uint32_t pass_w, pass_h;  // render area: the smallest attachment extent
extern float pass_sx, pass_sy;   // render scale of the pass
// Scale and offset from guest viewport units to pixels of the pass.
extern float vp_sx, vp_sy, vp_ox, vp_oy;

// Opens a pass for the bound targets, ending the one open; begin_pass calls
// it when the open pass is not that one.
void begin_pass_slow(void);
// Makes sure a pass for the bound targets is open. Most draws find it open,
// so that check is made inline.
inline void begin_pass(void) {
  if (!in_pass || st.targets_changed) begin_pass_slow();
}
// A clear in the open pass. `target` is a colour-attachment index, or -1
// for a depth-stencil clear; colour type 0 float, 1 signed, 2 unsigned.
void clear(int target, int colour_type, const void *colour, uint32_t channel_mask, bool depth, float depth_value,
           bool stencil, uint32_t stencil_value, uint32_t stencil_mask);
// The Vulkan scissor of scissor 0 of the execution state in the open pass.
void scissor_rect(VkRect2D *out);
// The pass's pixel size: the first colour target with a width (else the
// depth target) times the pass scale, rounded; 0 x 0 without targets.
void pass_size(uint32_t *w, uint32_t *h);
// Ends the open pass, if any (the submission calls this; `site` names the
// caller, its source line: with profiling on each site's ends are counted).
// In a debug frame the first colour target is then saved as
// build/pass_NNN.png (build/pass_FRAME_NNN.png with CORVHOST_DEBUG_FRAMES).
void vk_end_pass(void);
void vk_end_pass_at(int site);
enum { PROF_END_SITES = 4096 };
extern uint64_t prof_end_line[PROF_END_SITES];
// The running number of the next debug pass capture.
extern int debug_pass_no;

// The layout of the clear pipelines: no sets, 32 bytes of push constants for
// the vertex and fragment stages.
VkPipelineLayout pc_layout(void);

// Clear pipelines made so far (statistics and tests).
extern uint64_t stat_clear_pipelines;
