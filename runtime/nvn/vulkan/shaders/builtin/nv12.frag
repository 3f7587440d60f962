#version 450
// Limited-range BT.601 video (the movies' encoding) to full-range RGB: luma
// from the full-size plane, chroma from the half-size plane of (U, V) pairs.
layout(set = 0, binding = 0) uniform sampler2D ty;
layout(set = 0, binding = 1) uniform sampler2D tuv;
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 o;
void main() {
  float y = (texture(ty, uv).r - 16.0 / 255.0) * (255.0 / 219.0);
  vec2 c = (texture(tuv, uv).rg - 128.0 / 255.0) * (255.0 / 224.0);
  vec3 rgb = vec3(y + 1.402 * c.y, y - 0.344136 * c.x - 0.714136 * c.y, y + 1.772 * c.x);
  o = vec4(clamp(rgb, 0.0, 1.0), 1.0);
}
