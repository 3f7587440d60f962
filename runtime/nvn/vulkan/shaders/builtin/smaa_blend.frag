#version 450
layout(push_constant) uniform P { vec4 a; vec4 b; } pc;
#define SMAA_RT_METRICS pc.a
#define SMAA_GLSL_4
#define SMAA_PRESET_HIGH
#include "smaa.h"
// Neighbourhood blending of the game image (t0) with the weights (t1); the
// result is opaque.
layout(set = 0, binding = 0) uniform sampler2D t0;
layout(set = 0, binding = 1) uniform sampler2D t1;
layout(location = 0) out vec4 o;
void main() {
  vec2 uv = gl_FragCoord.xy * SMAA_RT_METRICS.xy;
  vec4 off;
  SMAANeighborhoodBlendingVS(uv, off);
  o = vec4(SMAANeighborhoodBlendingPS(uv, off, t0, t1).rgb, 1.0);
}
