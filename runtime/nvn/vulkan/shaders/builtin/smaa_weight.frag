#version 450
layout(push_constant) uniform P { vec4 a; vec4 b; } pc;
#define SMAA_RT_METRICS pc.a
#define SMAA_GLSL_4
#define SMAA_PRESET_HIGH
#include "smaa.h"
// Blending weights from the edges (t0) with the precomputed area (t1) and
// search (t2) tables; no temporal subsample offsets.
layout(set = 0, binding = 0) uniform sampler2D t0;
layout(set = 0, binding = 1) uniform sampler2D t1;
layout(set = 0, binding = 2) uniform sampler2D t2;
layout(location = 0) out vec4 o;
void main() {
  vec2 uv = gl_FragCoord.xy * SMAA_RT_METRICS.xy;
  vec2 pix;
  vec4 off[3];
  SMAABlendingWeightCalculationVS(uv, pix, off);
  o = SMAABlendingWeightCalculationPS(uv, pix, off, t0, t1, t2, vec4(0.0));
}
