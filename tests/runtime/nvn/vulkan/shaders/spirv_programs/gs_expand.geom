#version 460
#extension GL_ARB_gpu_shader_int64 : require
#extension GL_KHR_shader_subgroup_basic : require
uint as_u(float x) { return floatBitsToUint(x); }
float as_f(uint x) { return uintBitsToFloat(x); }
layout(std140, set = 3, binding = 0) uniform CB0 { uvec4 cb0[4]; };
layout(std140, set = 3, binding = 18) uniform RScale { vec4 rscale[65]; };
layout(set = 3, binding = 32) uniform sampler2DArray t0;
layout(triangles) in;
layout(invocations = 2) in;
layout(triangle_strip, max_vertices = 6) out;
layout(location = 0) in vec4 gin0[];
layout(location = 1) in vec4 gin1[];
precise gl_Position;
layout(location = 0) out vec4 v0;
void main() {
  for (int i = 0; i < 3; i++) {
    vec4 p = gl_in[i].gl_Position;
    float k = as_f(cb0[0].x) * float(gl_InvocationID);
    vec4 o = p + gin1[i] * k - vec4(rscale[0].xy, 0.0, 0.0);
    mat3 m = mat3(uintBitsToFloat(cb0[1].xyz), uintBitsToFloat(cb0[2].xyz), uintBitsToFloat(cb0[3].xyz));
    vec3 n = m * gin0[i].xyz;
    vec3 nn = gin0[i].xyz * m;
    mat3 m2 = (m * m) * k;
    float l = dot(n, nn) / max(k, 1.0);
    gl_Position = vec4(o.xy, -o.z, fma(o.w, l, 0.5));
    v0 = vec4(m2[0], l) + textureLod(t0, vec3(o.xy, 0.0), 0.0);
    EmitVertex();
  }
  EndPrimitive();
}
