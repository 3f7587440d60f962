#version 460
#extension GL_ARB_gpu_shader_int64 : require
#extension GL_KHR_shader_subgroup_basic : require
#extension GL_KHR_shader_subgroup_shuffle : require
#extension GL_KHR_shader_subgroup_shuffle_relative : require
uint as_u(float x) { return floatBitsToUint(x); }
uint as_u(uint x) { return x; }
float as_f(uint x) { return uintBitsToFloat(x); }
float as_f(float x) { return x; }
#define cbr(cb, off) cb[min((off) >> 4, uint(cb.length()) - 1u)][((off) >> 2) & 3u]
layout(std140, set = 0, binding = 0) uniform CB0 { uvec4 cb0[8]; };
layout(std140, set = 0, binding = 3) uniform CB3 { uvec4 cb3[4096]; };
layout(push_constant) uniform PC { layout(offset = 0) uint pcw[4]; };
layout(set = 0, binding = 32) uniform sampler2D t0;
layout(location = 0) in vec4 a0;
layout(location = 1) in uvec4 a1;
layout(location = 3) in vec4 a3;
precise gl_Position;
layout(location = 0) out vec4 v0;
layout(location = 1) out vec4 v1;
void main() {
  gl_Position = vec4(0, 0, 0, 1);
  v0 = vec4(0, 0, 0, 1);
  v1 = vec4(0, 0, 0, 1);
  uint r0 = 0u;
  uint r1 = 0u;
  uint r2 = 0u;
  uint r3 = 0u;
  bool p0 = false;
  do {
    r0 = as_u(a0.x);
    r1 = as_u(a0.y);
    r2 = cbr(cb3, a1.x * 16u);
    r3 = as_u(fma(as_f(r0), as_f(r2), as_f(cb0[1].y)));
    r1 = as_u(as_f(r1) * as_f(cb0[1].x) + as_f(pcw[2]));
    r2 = as_u(-as_f(r2) / as_f(cb0[2].w));
    r0 = as_u(as_f(r0) - as_f(r3));
    mat4 m = mat4(uintBitsToFloat(cb0[4]), uintBitsToFloat(cb0[5]), uintBitsToFloat(cb0[6]), uintBitsToFloat(cb0[7]));
    vec4 pos = m * vec4(as_f(r0), as_f(r1), as_f(r2), 1.0);
    vec4 tex = a3 * m * 0.5;
    mat4 mm = m * m;
    mat4 ms = mm * 2.0;
    p0 = dot(tex.xyz, pos.xyz) > 0.0;
    if (p0) { r3 = as_u(as_f(r3) * 0.25); }
    gl_Position = pos;
    v0 = ms[0] * as_f(r3) + textureLod(t0, tex.xy, 0.0);
    v1 = vec4(as_f(r1), as_f(r2), as_f(r3), 1.0);
  } while (false);
  gl_Position.y = -gl_Position.y;
  gl_Position.z = (gl_Position.z + gl_Position.w) * 0.5f;
}
