#version 450
// Samples every texel of an unsigned-integer image through its sampler (the
// sampler's filters apply), one texel per invocation, into a buffer.
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0) uniform usampler2D src;
layout(set = 0, binding = 1, std430) writeonly buffer Out { uvec4 texels[]; };
layout(push_constant) uniform Size { uint width; uint height; } size;

void main() {
  uvec2 p = gl_GlobalInvocationID.xy;
  if (p.x >= size.width || p.y >= size.height) return;
  texels[p.y * size.width + p.x] = textureLod(src, (vec2(p) + 0.5) / vec2(size.width, size.height), 0.0);
}
