// Running the audio renderer's effects: each mix's effects in their
// processing order on the mix's buffers, once per rendered frame, and the
// effect-level report (CORVHOST_AUDIO_FX_LOG).
#pragma once

#include <cstdint>

struct audren_core;
struct audren_mix;

// Runs, in processing order, the effects attached to mix `index` on its
// buffers. With `bypass` each effect copies its inputs to its outputs.
void apply_effects(audren_core *r, uint32_t index, audren_mix *mix, bool bypass);

// Effect-level report: called once per rendered frame.
void fx_report_frame(uint64_t frames_rendered, uint32_t n);
