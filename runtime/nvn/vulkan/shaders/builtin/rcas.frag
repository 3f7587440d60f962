#version 450
// FSR 1 sharpening of the upscaled image (b.xy pixels) with the sharpness
// factor a.x (2 to the minus stops).
layout(push_constant) uniform P { vec4 a; vec4 b; } pc;
layout(set = 0, binding = 0) uniform mediump sampler2D t;
layout(location = 0) out vec4 o;
#define A_GPU 1
#define A_GLSL 1
#include "ffx_a.h"
#define FSR_RCAS_F 1
AF4 FsrRcasLoadF(ASU2 p) { return texelFetch(t, clamp(p, ivec2(0), ivec2(pc.b.xy) - 1), 0); }
void FsrRcasInputF(inout AF1 r, inout AF1 g, inout AF1 b) {}
#include "ffx_fsr1.h"
void main() {
  uvec4 con = uvec4(floatBitsToUint(pc.a.x), packHalf2x16(vec2(pc.a.x)), 0u, 0u);
  vec3 c;
  FsrRcasF(c.r, c.g, c.b, uvec2(gl_FragCoord.xy), con);
  o = vec4(c, 1.0);
}
