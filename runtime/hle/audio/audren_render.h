// One audio frame of a renderer: every playing voice is decoded from its
// wave buffers, resampled, filtered and mixed with volume ramps into its
// destination mix; the effects of each mix run; the sub-mixes are sent down
// the mix graph into the final mix, which the device sink maps to 2 or 6
// output channels. The caller holds the renderer lock.
#pragma once

#include <cstdint>

#include "hle/audio/audren_core.h"

struct audren_render_opts {
  bool effects_off;  // the player's reverb setting is off: effects pass their input through
  int32_t solo;      // only this voice is mixed; -1 for all
  bool hf_report;    // per-voice energy near 19.6 kHz, logged every 200 frames
};

// Renders samples-per-frame samples into r->out, interleaved by
// r->out_channels, on the [-1, 1] scale. Frames rendered is the caller's.
void audren_render_frame(audren_core *r, const audren_render_opts *opts);

// Decodes up to m samples of one voice channel from its wave buffers into
// out, moving the channel state on; returns how many were decoded.
uint32_t audren_decode(audren_core *r, audren_voice *v, uint32_t ch, audren_channel *cs, uint32_t m, int16_t *out);
