#version 450
// The present pass with FSR 1 sharpening folded in: the upscaled image is
// sharpened on the 5-tap cross around the texel under uv (sharpness 0.2
// stops), saving a full-size pass. The window image is opaque.
layout(set = 0, binding = 0) uniform mediump sampler2D t;
// Declared where the present layout's push range gives the fragment stage
// its vector; the sharpening does not read it.
layout(push_constant) uniform P { layout(offset = 32) vec4 pf; } pc;
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 o;
#define A_GPU 1
#define A_GLSL 1
#include "ffx_a.h"
#define FSR_RCAS_F 1
AF4 FsrRcasLoadF(ASU2 p) { return texelFetch(t, clamp(p, ivec2(0), textureSize(t, 0) - 1), 0); }
void FsrRcasInputF(inout AF1 r, inout AF1 g, inout AF1 b) {}
#include "ffx_fsr1.h"
void main() {
  float sharp = exp2(-0.2);
  uvec4 con = uvec4(floatBitsToUint(sharp), packHalf2x16(vec2(sharp)), 0u, 0u);
  vec3 c;
  FsrRcasF(c.r, c.g, c.b, uvec2(floor(uv * vec2(textureSize(t, 0)))), con);
  o = vec4(c, 1.0);
}
