// Software decoders for the block-compressed formats BC1 to BC7, used when the
// device cannot sample a format, or when a copy or readback needs the texels
// on the processor. The texture upload path hands in one un-swizzled level.
#pragma once

#include <cstddef>
#include <cstdint>

// Kind numbers: the caller picks one from the texture's format.
enum bc_kind : int {
  BC_KIND_BC1 = 1,          // opaque: alpha always 255
  BC_KIND_BC1_ALPHA = 2,    // one-bit alpha
  BC_KIND_BC2 = 3,
  BC_KIND_BC3 = 4,
  BC_KIND_BC4_UNORM = 5,    // red = value, green = blue = 0, alpha = 255
  BC_KIND_BC4_SNORM = 6,    // signed bytes, alpha = 127
  BC_KIND_BC5_UNORM = 7,    // red, green, blue = 0, alpha = 255
  BC_KIND_BC5_SNORM = 8,    // signed bytes, alpha = 127
  BC_KIND_BC6H_UFLOAT = 9,  // RGBA16F, alpha 1.0
  BC_KIND_BC6H_SFLOAT = 10, // RGBA16F, alpha 1.0
  BC_KIND_BC7 = 11,
};

// Bytes of one 4x4 block of a kind (8 or 16); 0 for an unknown kind.
size_t bc_block_bytes(int kind);

// Bytes of one decoded texel: 8 for the BC6H kinds, else 4 (unknown kinds
// decode to four zero bytes per texel).
size_t bc_texel_bytes(int kind);

// Decodes a whole image. `source` holds ceil(width / 4) x ceil(height / 4)
// blocks in row-major block order; `destination` receives width x height
// texels, rows of width texels without padding. Edge blocks write only the
// texels inside the image; a width or height of 0 writes nothing. An unknown
// kind writes zero texels and reads nothing. Reserved modes decode to fixed
// texels. A source of fewer bytes (`source_size`) than the image's blocks is
// refused: nothing is read or written and the result is false; otherwise
// true.
bool bc_decode(int kind, const void *source, size_t source_size, uint32_t width, uint32_t height,
               void *destination);

// The 8-byte colour part of BC1, BC2 and BC3 into 16 RGBA8 texels. With
// three colours allowed and colour 0 <= colour 1, index 2 is the midpoint
// and index 3 transparent black.
void colour_block(const uint8_t *block, bool three_colour_allowed, uint8_t *texels);

// One 8-byte single-channel block (BC3 alpha, BC4, one channel of BC5) into
// 16 values; signed values are stored as two's-complement bytes.
void channel_block(const uint8_t *block, bool is_signed, uint8_t *values);
