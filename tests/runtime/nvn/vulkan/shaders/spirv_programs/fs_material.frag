#version 460
#extension GL_ARB_gpu_shader_int64 : require
#extension GL_KHR_shader_subgroup_basic : require
#extension GL_KHR_shader_subgroup_shuffle : require
#extension GL_KHR_shader_subgroup_shuffle_relative : require
uint as_u(float x) { return floatBitsToUint(x); }
uint as_u(uint x) { return x; }
float as_f(uint x) { return uintBitsToFloat(x); }
float as_f(float x) { return x; }
layout(std140, set = 1, binding = 0) uniform CB0 { uvec4 cb0[16]; };
layout(std140, set = 1, binding = 3) uniform CB3 { uvec4 cb3[2]; };
layout(push_constant) uniform PC { layout(offset = 64) uint pcw[8]; };
layout(std430, set = 1, binding = 17) readonly buffer GMem { uint w[]; } gmem_;
#define GMR(i) gmem_.w[i]
layout(std140, set = 1, binding = 18) uniform RScale { vec4 rscale[65]; };
layout(std140, set = 1, binding = 19) uniform Tint { vec4 ltint[4]; };
layout(constant_id = 100) const bool RECOLOUR = false;
layout(std140, set = 1, binding = 20) uniform GMap { uvec4 gmap[17]; };
layout(std430, set = 1, binding = 21) readonly buffer GFast { uint w[]; } gfast_;
layout(set = 1, binding = 32) uniform sampler2D t0;
ivec3 tsize0(int l) { return ivec3(textureSize(t0, l), 1); }
layout(set = 1, binding = 33) uniform usampler2D t1;
ivec3 tsize1(int l) { return ivec3(textureSize(t1, l), 1); }
layout(set = 1, binding = 34) uniform sampler2DShadow t2;
layout(set = 1, binding = 35) uniform samplerCubeArray t3;
layout(set = 1, binding = 36) uniform writeonly image2D t4;
layout(location = 0) in vec4 v0;
layout(location = 1) flat in vec4 v1;
layout(location = 0) out vec4 c0;
layout(location = 1) out uvec4 c1;
void main() {
  uint r0 = 0u;
  uint r1 = 0u;
  uint r2 = 0u;
  uint r3 = 0u;
  do {
    vec2 uv = v0.xy * rscale[1].zw;
    vec4 s = texture(t0, uv);
    uvec4 u = texelFetch(t1, ivec2(uv * vec2(tsize1(0).xy)), 0);
    float d = texture(t2, vec3(uv, v0.z));
    vec4 cube = textureLod(t3, vec4(v0.xyz, 0.0), 0.0);
    r0 = as_u(fma(s.x, as_f(cb0[0].x), -as_f(cb3[1].y)));
    r1 = as_u(as_f(GMR(u.x & 255u)) / as_f(pcw[1]) - d);
    r2 = as_u(dot(cube.xyz, v1.xyz) * as_f(gfast_.w[gmap[0].z]));
    mat2 m = mat2(ltint[0].xy, ltint[0].zw);
    vec2 t = m * uv;
    vec2 q = uv * m;
    mat2 mm = (m * m) * 0.5;
    r3 = as_u(t.x + q.y + mm[1].x);
    if (RECOLOUR) { r0 = as_u(as_f(r0) * ltint[1].x); }
    imageStore(t4, ivec2(gl_FragCoord.xy), vec4(as_f(r0)));
  } while (false);
  c0[0] = as_f(r0);
  c0[1] = as_f(r1);
  c0[2] = as_f(r2);
  c0[3] = as_f(r3);
  c1 = uvec4(r0, r1, r2, r3);
}
