#version 450
// Depth copied between images of different sizes: each destination pixel
// takes the bilinear mix of the four source texels around its position, with
// texel coordinates kept inside the source rectangle.
//   a = (destination x, destination y, source / destination width, height)
//   b = (source x, source y, last source column, last source row)
layout(set = 0, binding = 0) uniform sampler2D t;
layout(push_constant) uniform P { vec4 a; vec4 b; } pc;
void main() {
  vec2 s = pc.b.xy + (gl_FragCoord.xy - pc.a.xy) * pc.a.zw - 0.5;
  vec2 i = floor(s);
  vec2 f = s - i;
  ivec2 lo = ivec2(pc.b.xy), hi = ivec2(pc.b.zw);
  ivec2 p0 = clamp(ivec2(i), lo, hi), p1 = clamp(ivec2(i) + 1, lo, hi);
  float d00 = texelFetch(t, ivec2(p0.x, p0.y), 0).r;
  float d10 = texelFetch(t, ivec2(p1.x, p0.y), 0).r;
  float d01 = texelFetch(t, ivec2(p0.x, p1.y), 0).r;
  float d11 = texelFetch(t, ivec2(p1.x, p1.y), 0).r;
  gl_FragDepth = mix(mix(d00, d10, f.x), mix(d01, d11, f.x), f.y);
}
