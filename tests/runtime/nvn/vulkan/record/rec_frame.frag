#version 450
// One flat colour per draw, from the draw's uniform buffer.
layout(set = 0, binding = 0) uniform Colour { vec4 colour; } u;
layout(location = 0) out vec4 o;
void main() { o = u.colour; }
