#version 450
// FSR 1 edge-adaptive upscaling of the game region (b.xy pixels of the
// texture) to the output. a is the first constant vector of the filter
// (output pixel to region position); the rest follows from the texture's
// size. The gathers are four clamped texel fetches, so the filter never
// reads past the region even where the texture is larger.
layout(push_constant) uniform P { vec4 a; vec4 b; } pc;
layout(set = 0, binding = 0) uniform mediump sampler2D t;
layout(location = 0) out vec4 o;
#define A_GPU 1
#define A_GLSL 1
#include "ffx_a.h"
#define FSR_EASU_F 1
// textureGather's order: (0, 1), (1, 1), (1, 0), (0, 0) from the texel below
// and left of p.
vec4 easu_gather(vec2 p, int c) {
  ivec2 hi = ivec2(pc.b.xy) - 1;
  ivec2 i = ivec2(floor(p * vec2(textureSize(t, 0)) - 0.5));
  return vec4(texelFetch(t, clamp(i + ivec2(0, 1), ivec2(0), hi), 0)[c],
              texelFetch(t, clamp(i + ivec2(1, 1), ivec2(0), hi), 0)[c],
              texelFetch(t, clamp(i + ivec2(1, 0), ivec2(0), hi), 0)[c],
              texelFetch(t, clamp(i, ivec2(0), hi), 0)[c]);
}
AF4 FsrEasuRF(AF2 p) { return easu_gather(p, 0); }
AF4 FsrEasuGF(AF2 p) { return easu_gather(p, 1); }
AF4 FsrEasuBF(AF2 p) { return easu_gather(p, 2); }
#include "ffx_fsr1.h"
void main() {
  vec2 r = 1.0 / vec2(textureSize(t, 0));
  uvec4 c0 = floatBitsToUint(pc.a);
  uvec4 c1 = floatBitsToUint(vec4(r.x, r.y, r.x, -r.y));
  uvec4 c2 = floatBitsToUint(vec4(-r.x, 2.0 * r.y, r.x, 2.0 * r.y));
  uvec4 c3 = floatBitsToUint(vec4(0.0, 4.0 * r.y, 0.0, 0.0));
  vec3 c;
  FsrEasuF(c, uvec2(gl_FragCoord.xy), c0, c1, c2, c3);
  o = vec4(c, 1.0);
}
