// Texture-to-texture copies of a command list (CMD_COPY_TEXTURE_TO_TEXTURE
// with its flags, CMD_DOWNSAMPLE with flags 1).
//
// Textures may be drawn at a render scale (their images larger or smaller
// than the game believes), multisampled or depth-stencil: the copy maps the
// game's texel regions onto the scaled images and chooses a resolve, an
// image copy, a blit, a copy alias (no copy at all) or one of the depth
// copies of exec_alias.h. Silent when it cannot copy.
//
// Runs on the thread that executes command lists; ends any open pass.
#pragma once

#include <cstdint>

struct copy_operand;

// Copy flags: bit 0 linear filtering, bit 3 vertical mirror.
enum : uint64_t { COPY_FLAG_LINEAR = 1, COPY_FLAG_MIRROR_Y = 8 };

void copy_texture(const copy_operand *source, const copy_operand *destination, uint64_t flags);
