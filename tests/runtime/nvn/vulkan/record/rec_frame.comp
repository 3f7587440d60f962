#version 450
// v[i] = 3 i + k, for the frame's dispatch.
layout(local_size_x = 64) in;
layout(set = 0, binding = 0) buffer Out { uint v[]; } o;
layout(push_constant) uniform Push { uint k; } pc;
void main() { o.v[gl_GlobalInvocationID.x] = gl_GlobalInvocationID.x * 3u + pc.k; }
