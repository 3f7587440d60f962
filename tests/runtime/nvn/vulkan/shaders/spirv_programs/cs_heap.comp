#version 460
#extension GL_EXT_buffer_reference : require
#extension GL_ARB_gpu_shader_int64 : require
#extension GL_KHR_shader_subgroup_basic : require
uint as_u(float x) { return floatBitsToUint(x); }
float as_f(uint x) { return uintBitsToFloat(x); }
layout(std140, set = 0, binding = 0) uniform CB0 { uvec4 cb0[4]; };
layout(std140, set = 1, binding = 0) uniform GChunks { uvec4 gchunk[256]; };
layout(buffer_reference, std430, buffer_reference_align = 4) buffer GW { uint w[]; };
layout(std430, set = 1, binding = 1) buffer GMiss { uint n[256]; uint w[256]; } gmiss_;
void gmiss(uint c, uint i) { atomicAdd(gmiss_.n[c], 1u); atomicMin(gmiss_.w[c], i); }
#define GMC(i) ((i) >> 20u)
#define GMO(i) ((i) & 0xfffffu)
uint GMR1(uint i) { uint o; uint c = GMC(i); o = GMO(i); uvec4 e = gchunk[c]; if (o < e.z) { GW p = GW((uint64_t(e.y) << 32) | uint64_t(e.x)); return p.w[o]; } gmiss(c, i); return 0u; }
void GMW1(uint i, uint v) { uint o; uint c = GMC(i); o = GMO(i); uvec4 e = gchunk[c]; if (o < e.z) { GW p = GW((uint64_t(e.y) << 32) | uint64_t(e.x)); p.w[o] = v; return; } gmiss(c, i); }
#define GMR(i) GMR1(i)
#define GMW(i, v) GMW1(i, v)
layout(set = 0, binding = 32) uniform writeonly image2D t0;
layout(set = 0, binding = 33) uniform sampler3D t1;
layout(local_size_x_id = 0, local_size_y_id = 1, local_size_z_id = 2) in;
shared uint smem[64];
void main() {
  uint r0 = gl_LocalInvocationID.x;
  uint r1 = GMR(cb0[0].x + r0);
  smem[r0 & 63u] = r1;
  barrier();
  float f = as_f(smem[(r0 + 1u) & 63u]) * as_f(cb0[0].y) + texelFetch(t1, ivec3(gl_WorkGroupID), 0).x;
  GMW(cb0[0].z + r0, as_u(f));
  imageStore(t0, ivec2(gl_GlobalInvocationID.xy), vec4(f));
}
