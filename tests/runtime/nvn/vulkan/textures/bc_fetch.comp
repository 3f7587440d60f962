#version 450
// Reads every texel of a sampled image into a buffer, row by row, as the
// device's sampler returns it (no filtering).
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0) uniform sampler2D src;
layout(set = 0, binding = 1, std430) writeonly buffer Out { vec4 texels[]; };
layout(push_constant) uniform Size { uint width; uint height; } size;

void main() {
  uvec2 p = gl_GlobalInvocationID.xy;
  if (p.x >= size.width || p.y >= size.height) return;
  texels[p.y * size.width + p.x] = texelFetch(src, ivec2(p), 0);
}
