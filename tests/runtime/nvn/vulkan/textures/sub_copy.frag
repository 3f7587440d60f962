#version 450
// Each pixel takes the texel at its own position, so the target becomes a
// copy of the texture.
layout(set = 0, binding = 0) uniform sampler2D tex;
layout(location = 0) out vec4 o;
void main() { o = texelFetch(tex, ivec2(gl_FragCoord.xy), 0); }
