#version 450
// The scripted frame's vertices: moved by a push constant (xy) and placed at
// its depth (z).
layout(location = 0) in vec2 pos;
layout(push_constant) uniform Push { vec4 offset; } pc;
void main() { gl_Position = vec4(pos + pc.offset.xy, pc.offset.z, 1.0); }
