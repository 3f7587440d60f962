// The side scales of the output scale: how much larger than the game asks
// ambient-occlusion targets and the shadow map are made, and the shadow
// settings the draws follow. A pure policy over the shadows and ambient-
// occlusion settings and the switches CORVHOST_AO_SCALE (1..4),
// CORVHOST_AO_SCALED (no special AO targets), CORVHOST_SHADOW_SCALE (0.5..4)
// and CORVHOST_SHADOW_BIAS_RAW (the depth-bias slope not scaled), each read
// once. The texture code asks it when it makes render targets, the draws
// when they set the depth bias; the output scale (output_scale.h) answers
// the main render scale.
#pragma once

#include <cstdint>

// The scale of ambient-occlusion targets for a base scale (0: no special AO
// targets).
float output_scale_ao(float base);
// The shadow map's resolution scale.
float output_scale_shadow(void);
// The factor on the shadow map's depth-bias slope.
float output_scale_shadow_slope(void);
// Shadows are turned off.
bool output_scale_shadow_off(void);
// A 2D texture (target 1) with `count` below 2 (its samples, as the texture
// code passes them), 2048 x 2048, NVN format 53, and the flag set.
bool output_scale_is_shadow_map(uint32_t target, uint32_t count, uint32_t width, uint32_t height, uint32_t format,
                                bool flag);

// For tests: the switches read again.
void side_scale_reset_for_test(void);
