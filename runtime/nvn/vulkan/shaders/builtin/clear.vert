#version 450
// Full-screen triangle at depth d.x for masked clears; c is read by the
// fragment stage.
layout(push_constant) uniform P { vec4 c; vec4 d; } pc;
void main() {
  vec2 p = vec2(float((gl_VertexIndex << 1) & 2), float(gl_VertexIndex & 2));
  gl_Position = vec4(p * 2.0 - 1.0, pc.d.x, 1.0);
}
