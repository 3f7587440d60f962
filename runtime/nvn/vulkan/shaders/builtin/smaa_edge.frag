#version 450
layout(push_constant) uniform P { vec4 a; vec4 b; } pc;
#define SMAA_RT_METRICS pc.a
#define SMAA_GLSL_4
#define SMAA_PRESET_HIGH
#include "smaa.h"
// Luma edge detection of the game image. Pixels without an edge are
// discarded, so the stencil that goes with this pass marks only edges.
layout(set = 0, binding = 0) uniform sampler2D t0;
layout(location = 0) out vec4 o;
void main() {
  vec2 uv = gl_FragCoord.xy * SMAA_RT_METRICS.xy;
  vec4 off[3];
  SMAAEdgeDetectionVS(uv, off);
  o = vec4(SMAALumaEdgeDetectionPS(uv, off, t0), 0.0, 0.0);
}
