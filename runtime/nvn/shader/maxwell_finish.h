// The finishing pass of a translation (glsl_finish, declared with the spine
// in maxwell_emit.h): dialect rewrite, push-constant promotion, resource
// checks, and the assembly of the final GLSL text with its frame and stage
// epilogue.
#pragma once

#include "nvn/shader/maxwell_emit.h"

// The recolour branch of the fragment tint: "  else if (ltint[0].w < 0.0f) {"
// ... "  }\n", shifting the hue, saturation and value of the colours that
// fall into one or two hue windows of the tint block.
void emit_recolour(sp_buf *out, const char *target, const char *vec3_name, const char *vec4_name);
// One hue window: `window` is the tint entry of its transform (0 or 2); its
// selection lies in the entry after it. Writes the window's colour and weight
// into the named variables.
void emit_recolour_window(sp_buf *out, const char *vec3_name, int window, const char *colour_name,
                          const char *weight_name);
