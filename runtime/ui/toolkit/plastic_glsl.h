// The plastic look's shader sources, assembled from their pieces: the piece
// vertex and fragment shaders share a head, the shading library and the push
// block; the background shader stands alone.
#pragma once

#include <string>

std::string plastic_vert_glsl(void);
std::string plastic_frag_glsl(void);
const char *plastic_bg_glsl(void);
