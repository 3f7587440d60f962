// NVN state objects: blend, channel mask, colour, depth-stencil, multisample,
// polygon, vertex attribute and vertex stream state. Each is packed into the
// first bytes of the game's object; the command-buffer entry points copy
// those bytes into command records unchanged and the executor decodes them,
// so the packings below are a format shared with the executor. Every value is
// the game's NVN value, passed through unchanged.
//
// Blend state (8 bytes; defaults 00 02 01 02 01 01 01 00):
//   byte 0 colour target, 1 source colour factor, 2 destination colour
//   factor, 3 source alpha factor, 4 destination alpha factor, 5 colour
//   equation, 6 alpha equation, 7 advanced blend mode.
// Channel mask state (u32, default 0xFFFFFFFF): target t in bits 4t..4t+3,
//   bit 0 red, 1 green, 2 blue, 3 alpha; a set bit enables writing.
// Colour state (3 of 4 bytes; defaults 0, 3, 8): byte 0 blend-enable bit per
//   colour target 0..7, byte 1 logic operation, byte 2 alpha test function.
// Depth-stencil state (8 bytes; default word 0x1111118800020100): byte 0
//   depth test, 1 depth write, 2 depth function, 3 stencil test; byte 4 front
//   stencil function (bits 0-3) and back (bits 4-7); bytes 5-7 a 24-bit value
//   of stencil operations: front fail / depth-fail / depth-pass in bits 0-3,
//   4-7, 8-11, back in bits 12-15, 16-19, 20-23.
// Multisample state (24 bytes; defaults: all zero but bytes 0 and 13): byte 0
//   multisample enable, u32 at 4 samples, u32 at 8 raster samples, byte 12
//   alpha-to-coverage, 13 alpha-to-coverage dither, 14 coverage-to-colour,
//   15 coverage-to-colour output, 16 coverage modulation mode.
// Polygon state (4 bytes; default word 0x00020100): byte 0 cull face, 1 front
//   face, 2 polygon mode, 3 polygon-offset enable bits.
// Vertex attribute state (u32, default 0): bits 0-7 format, 8-12 stream index,
//   13-31 relative offset.
// Vertex stream state (8 bytes, default 0): u32 stride, u32 divisor.
#pragma once

#include <cstdint>

enum : uint32_t {
  NVN_BLEND_STATE_BYTES = 8,
  NVN_CHANNEL_MASK_STATE_BYTES = 4,
  NVN_COLOR_STATE_BYTES = 4,
  NVN_DEPTH_STENCIL_STATE_BYTES = 8,
  NVN_MULTISAMPLE_STATE_BYTES = 24,
  NVN_POLYGON_STATE_BYTES = 4,
  NVN_VERTEX_ATTRIB_STATE_BYTES = 4,
  NVN_VERTEX_STREAM_STATE_BYTES = 8,
};
