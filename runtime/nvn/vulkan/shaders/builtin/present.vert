#version 450
// Full-screen triangle for the present pass. a.x > 0.5 flips the image
// vertically (lower-left window origin); a.y is the swapchain's pre-rotation
// in quarter turns, applied to the clip position so that the image appears
// upright on a rotated surface. crop is the source rectangle (u, v, w, h).
layout(push_constant) uniform P { vec4 a; vec4 crop; } pc;
layout(location = 0) out vec2 uv;
void main() {
  vec2 p = vec2(float((gl_VertexIndex << 1) & 2), float(gl_VertexIndex & 2));
  vec2 pos = p * 2.0 - 1.0;
  if (pc.a.y > 0.5) pos = pc.a.y < 2.0 ? vec2(-pos.y, pos.x) : vec2(pos.y, -pos.x);
  vec2 q = p;
  if (pc.a.x > 0.5) q.y = 1.0 - q.y;
  uv = pc.crop.xy + q * pc.crop.zw;
  gl_Position = vec4(pos, 0.0, 1.0);
}
