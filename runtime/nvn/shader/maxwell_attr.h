// Attribute reads and writes of a translated program (maxwell_attr.cpp), for
// the families that move attributes.
//
// Attribute space (byte addresses of IPA, ALD and AST; 32-bit words,
// component = (address / 4) mod 4):
//   0x064          layer (written)
//   0x068          viewport index (written)
//   0x06C          point size (written)
//   0x070..0x07F   position x, y, z, w
//   0x080..0x27F   generic attribute i = (address - 0x80) / 16, i in 0..31
//   0x2C0..0x2DF   clip distances 0..7 (written)
//   0x2E0, 0x2E4   point coordinate x, y (fragment)
//   0x2F8          instance index (vertex)
//   0x2FC          vertex index (vertex)
//   0x3FC          front facing (fragment)
#pragma once

#include "nvn/shader/maxwell_emit.h"

enum {
  MX_ATTR_LAYER = 0x064,
  MX_ATTR_VIEWPORT = 0x068,
  MX_ATTR_PSIZE = 0x06C,
  MX_ATTR_POS = 0x070,
  MX_ATTR_GENERIC = 0x080,
  MX_ATTR_GENERIC_END = 0x280,
  MX_ATTR_CLIP = 0x2C0,
  MX_ATTR_POINT_COORD = 0x2E0,
  MX_ATTR_INSTANCE = 0x2F8,
  MX_ATTR_VERTEX = 0x2FC,
  MX_ATTR_FRONT = 0x3FC,
};

// "    r%d = <value>;\n" of the attribute word at `address` as this stage
// reads it, recording the inputs and built-ins it uses; nothing for RZ.
// `vertex` is the register text of a geometry program's input vertex (null
// elsewhere). A fragment program's generic inputs follow the interpolation
// mode in ctx->ipa_mode and ctx->ipa_mul.
void attr_load(maxwell_ctx *ctx, unsigned d, uint32_t address, const char *vertex);
// The store of register `r` (RZ stores 0) to the attribute word at `address`,
// recording the outputs it writes.
void attr_store(maxwell_ctx *ctx, unsigned r, uint32_t address);
