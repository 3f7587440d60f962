#version 450
// Copies the game image; the window image is opaque.
layout(set = 0, binding = 0) uniform sampler2D t;
// Declared where the present layout's push range gives the fragment stage
// its vector; the plain copy does not read it.
layout(push_constant) uniform P { layout(offset = 32) vec4 pf; } pc;
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 o;
void main() { o = vec4(texture(t, uv).rgb, 1.0); }
