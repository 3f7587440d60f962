#version 450
// One flat colour.
layout(location = 0) out vec4 o;
void main() { o = vec4(0.9, 0.6, 0.1, 1.0); }
