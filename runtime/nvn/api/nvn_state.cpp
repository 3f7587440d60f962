// NVN state objects: the setters, getters and defaults of the packings
// described in nvn_state.h. Setters take their values in x1, x2, ...; getters
// answer in x0 or through out pointers.
#include "nvn/api/nvn_state.h"

#include <cstring>

#include "cpu.h"
#include "core/loader/hle_registry.h"

namespace {

// Packs the game's render-state values into the first bytes of its own objects and unpacks them
// again. There is no host record: x0 names the object and every entry point works on it in place.
// Plain byte and word fields get a setter and getter from one macro, while nibbles and single bits
// are read, changed and written back so that their neighbours survive. Those updates are not
// atomic, so two threads must not change the same object at once. A fresh object needs its
// SetDefaults call first, because the packed setters keep whatever bits they find.
inline uint8_t *obj(guest_context *ctx) { return static_cast<uint8_t *>(guest_ptr(ctx->x[0])); }

// The memcpy allows any alignment. Byte 0 is the low byte of the word, which relies on a
// little-endian host.
inline uint32_t get32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
inline void set32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }

// Out pointers the game passes are guest addresses; a null one is skipped.
inline void out32(uint64_t addr, uint32_t v) {
  if (addr) memcpy(guest_ptr(addr), &v, 4);
}
inline void out64(uint64_t addr, uint64_t v) {
  if (addr) memcpy(guest_ptr(addr), &v, 8);
}
inline void out8(uint64_t addr, uint8_t v) {
  if (addr) *static_cast<uint8_t *>(guest_ptr(addr)) = v;
}

// The stencil operations: the 24-bit value in bytes 5..7 of a depth-stencil state.
inline uint32_t stencil_ops(const uint8_t *s) { return s[5] | (s[6] << 8) | (s[7] << 16); }
inline void set_stencil_ops(uint8_t *s, uint32_t v) {
  s[5] = static_cast<uint8_t>(v);
  s[6] = static_cast<uint8_t>(v >> 8);
  s[7] = static_cast<uint8_t>(v >> 16);
}

}  // namespace

// Declares the handler, registers it and opens its definition, so the body follows the macro
// directly. ST_ENTRY(BlendStateSetDefaults) registers hle_nvnBlendStateSetDefaults as
// "nvnBlendStateSetDefaults".
#define ST_ENTRY(name)                                \
  extern "C" void hle_nvn##name(guest_context *ctx);  \
  HLE_IMPL("nvn" #name, hle_nvn##name);               \
  extern "C" void hle_nvn##name(guest_context *ctx)

// Registered like the others but with an empty body: the object and the registers, x0 included,
// stay as they were.
#define ST_NOOP(name)                              \
  extern "C" void hle_nvn##name(guest_context *);  \
  HLE_IMPL("nvn" #name, hle_nvn##name);            \
  extern "C" void hle_nvn##name(guest_context *) {}

// A byte field: the setter keeps the low byte of x1, the getter zero-extends.
#define ST_BYTE(object, field, offset)                                    \
  ST_ENTRY(object##Set##field) { obj(ctx)[offset] = static_cast<uint8_t>(ctx->x[1]); } \
  ST_ENTRY(object##Get##field) { ctx->x[0] = obj(ctx)[offset]; }

// A 32-bit field.
#define ST_WORD(object, field, offset)                                               \
  ST_ENTRY(object##Set##field) { set32(obj(ctx) + offset, static_cast<uint32_t>(ctx->x[1])); } \
  ST_ENTRY(object##Get##field) { ctx->x[0] = get32(obj(ctx) + offset); }

#define ST_ANSWER(name, value) \
  ST_ENTRY(name) { ctx->x[0] = value; }

// ---- blend state ----
ST_ENTRY(BlendStateSetDefaults) {
  static const uint8_t d[8] = {0, 2, 1, 2, 1, 1, 1, 0};
  memcpy(obj(ctx), d, sizeof d);
}
ST_BYTE(BlendState, BlendTarget, 0)
ST_BYTE(BlendState, AdvancedMode, 7)
ST_ENTRY(BlendStateSetBlendFunc) {
  // Register number and byte offset run together: x1 goes to byte 1, up to x4 to byte 4. Byte 0,
  // the colour target, is left alone.
  for (int i = 0; i < 4; i++) obj(ctx)[1 + i] = static_cast<uint8_t>(ctx->x[1 + i]);
}
ST_ENTRY(BlendStateGetBlendFunc) {
  for (int i = 0; i < 4; i++) out32(ctx->x[1 + i], obj(ctx)[1 + i]);
}
ST_ENTRY(BlendStateSetBlendEquation) {
  obj(ctx)[5] = static_cast<uint8_t>(ctx->x[1]);
  obj(ctx)[6] = static_cast<uint8_t>(ctx->x[2]);
}
ST_ENTRY(BlendStateGetBlendEquation) {
  out32(ctx->x[1], obj(ctx)[5]);
  out32(ctx->x[2], obj(ctx)[6]);
}
// These options have no place in the packed bytes, so the getters answer fixed values whatever the
// game set.
ST_NOOP(BlendStateSetAdvancedOverlap)
ST_NOOP(BlendStateSetAdvancedPremultipliedSrc)
ST_NOOP(BlendStateSetAdvancedNormalizedDst)
ST_ANSWER(BlendStateGetAdvancedOverlap, 0)
ST_ANSWER(BlendStateGetAdvancedPremultipliedSrc, 1)
ST_ANSWER(BlendStateGetAdvancedNormalizedDst, 1)

// ---- channel mask state ----
ST_ENTRY(ChannelMaskStateSetDefaults) { set32(obj(ctx), 0xFFFFFFFFu); }
ST_ENTRY(ChannelMaskStateSetChannelMask) {
  // Each target owns one nibble, and the index wraps at 8. Target 2 with only red and alpha gives
  // shift 8 and bits 9, which turns 0xFFFFFFFF into 0xFFFFF9FF.
  const uint32_t shift = 4 * (static_cast<uint32_t>(ctx->x[1]) & 7);
  const uint32_t bits = (ctx->x[2] != 0) | (ctx->x[3] != 0) << 1 | (ctx->x[4] != 0) << 2 | (ctx->x[5] != 0) << 3;
  const uint32_t w = get32(obj(ctx));
  set32(obj(ctx), (w & ~(0xFu << shift)) | bits << shift);
}
ST_ENTRY(ChannelMaskStateGetChannelMask) {
  const uint32_t bits = get32(obj(ctx)) >> (4 * (static_cast<uint32_t>(ctx->x[1]) & 7));
  for (int i = 0; i < 4; i++) out8(ctx->x[2 + i], (bits >> i) & 1);
}

// ---- colour state ----
ST_ENTRY(ColorStateSetDefaults) {
  obj(ctx)[0] = 0;
  obj(ctx)[1] = 3;
  obj(ctx)[2] = 8;
}
ST_BYTE(ColorState, LogicOp, 1)
ST_BYTE(ColorState, AlphaTest, 2)
ST_ENTRY(ColorStateSetBlendEnable) {
  // Only targets 0..7 have a bit in the byte; others change nothing.
  const uint32_t t = static_cast<uint32_t>(ctx->x[1]) & 31;
  // The index was reduced modulo 32 first, so 8 to 31 stop here while 32 acts as target 0.
  if (t >= 8) return;
  if (ctx->x[2])
    obj(ctx)[0] |= static_cast<uint8_t>(1u << t);
  else
    obj(ctx)[0] &= static_cast<uint8_t>(~(1u << t));
}
ST_ENTRY(ColorStateGetBlendEnable) {
  const uint64_t t = ctx->x[1];
  ctx->x[0] = t < 8 ? (obj(ctx)[0] >> t) & 1 : 0;
}

// ---- depth-stencil state ----
ST_ENTRY(DepthStencilStateSetDefaults) {
  // In memory order the bytes are 00 01 02 00 88 11 11 11: depth test off, depth write on, depth
  // function 2, stencil test off, stencil function 8 for both faces and 1 for all six operations.
  const uint64_t d = 0x1111118800020100ull;
  memcpy(obj(ctx), &d, 8);
}
ST_BYTE(DepthStencilState, DepthTestEnable, 0)
ST_BYTE(DepthStencilState, DepthWriteEnable, 1)
ST_BYTE(DepthStencilState, DepthFunc, 2)
ST_BYTE(DepthStencilState, StencilTestEnable, 3)
ST_ENTRY(DepthStencilStateSetStencilFunc) {
  uint8_t *s = obj(ctx);
  const uint8_t f = static_cast<uint8_t>(ctx->x[2] & 15);
  // Bit 0 of x1 selects the front face and bit 1 the back; 3 sets both and 0 changes nothing.
  if (ctx->x[1] & 1) s[4] = static_cast<uint8_t>((s[4] & 0xF0) | f);
  if (ctx->x[1] & 2) s[4] = static_cast<uint8_t>((s[4] & 0x0F) | f << 4);
}
ST_ENTRY(DepthStencilStateGetStencilFunc) {
  const uint8_t b = obj(ctx)[4];
  // One value is returned, so a mask with both bits set answers for the back face.
  ctx->x[0] = (ctx->x[1] & 2) ? b >> 4 : b & 15;
}
ST_ENTRY(DepthStencilStateSetStencilOp) {
  uint8_t *s = obj(ctx);
  // Three nibbles, first argument lowest: 1, 2, 3 become 0x321. Stored for the back face alone
  // over the default 0x111111, they give 0x321111.
  const uint32_t ops = (ctx->x[2] & 15) | (ctx->x[3] & 15) << 4 | (ctx->x[4] & 15) << 8;
  uint32_t v = stencil_ops(s);
  if (ctx->x[1] & 1) v = (v & ~0xFFFu) | ops;
  if (ctx->x[1] & 2) v = (v & ~0xFFF000u) | ops << 12;
  set_stencil_ops(s, v);
}
ST_ENTRY(DepthStencilStateGetStencilOp) {
  const uint32_t v = stencil_ops(obj(ctx)) >> ((ctx->x[1] & 2) ? 12 : 0);
  for (int i = 0; i < 3; i++) out32(ctx->x[2 + i], (v >> (4 * i)) & 15);
}

// ---- multisample state ----
ST_ENTRY(MultisampleStateSetDefaults) {
  // Clears the gaps between the fields too, since all 24 bytes are copied into command records.
  memset(obj(ctx), 0, 24);
  obj(ctx)[0] = 1;
  obj(ctx)[13] = 1;
}
ST_BYTE(MultisampleState, MultisampleEnable, 0)
ST_WORD(MultisampleState, Samples, 4)
ST_WORD(MultisampleState, RasterSamples, 8)
ST_BYTE(MultisampleState, AlphaToCoverageEnable, 12)
ST_BYTE(MultisampleState, AlphaToCoverageDither, 13)
ST_BYTE(MultisampleState, CoverageToColorEnable, 14)
ST_BYTE(MultisampleState, CoverageToColorOutput, 15)
ST_BYTE(MultisampleState, CoverageModulationMode, 16)
ST_NOOP(MultisampleStateSetSampleLocations)
ST_NOOP(MultisampleStateSetSampleLocationsEnable)
ST_NOOP(MultisampleStateSetSampleLocationsGridEnable)
ST_NOOP(MultisampleStateGetSampleLocationsGrid)
ST_ANSWER(MultisampleStateGetSampleLocationsEnable, 0)
ST_ANSWER(MultisampleStateGetSampleLocationsGridEnable, 0)

// ---- polygon state ----
ST_ENTRY(PolygonStateSetDefaults) { set32(obj(ctx), 0x00020100u); }
ST_BYTE(PolygonState, CullFace, 0)
ST_BYTE(PolygonState, FrontFace, 1)
ST_BYTE(PolygonState, PolygonMode, 2)
ST_BYTE(PolygonState, PolygonOffsetEnables, 3)

// ---- vertex attribute state ----
ST_ENTRY(VertexAttribStateSetDefaults) { set32(obj(ctx), 0); }
ST_ENTRY(VertexAttribStateSetFormat) {
  const uint32_t w = get32(obj(ctx));
  // The offset has 19 bits, 0 to 524287; higher bits fall off in the cast. Offset 16 becomes
  // 0x20000.
  const uint32_t offset = static_cast<uint32_t>(ctx->x[2] << 13);
  // Keeps just the stream index, so SetFormat and SetStreamIndex may come in either order.
  set32(obj(ctx), (w & 0x1F00u) | static_cast<uint32_t>(ctx->x[1] & 255) | offset);
}
ST_ENTRY(VertexAttribStateGetFormat) {
  const uint32_t w = get32(obj(ctx));
  out32(ctx->x[1], w & 255);
  // The offset goes out as 64 bits and the format as 32, so the game's two variables differ in
  // size.
  out64(ctx->x[2], w >> 13);
}
ST_ENTRY(VertexAttribStateSetStreamIndex) {
  const uint32_t w = get32(obj(ctx));
  // Stream 3 is stored as 0x300; the mask of 31 keeps a larger index from spilling into the
  // offset.
  set32(obj(ctx), (w & ~0x1F00u) | static_cast<uint32_t>(ctx->x[1] & 31) << 8);
}
ST_ENTRY(VertexAttribStateGetStreamIndex) { ctx->x[0] = (get32(obj(ctx)) >> 8) & 31; }

// ---- vertex stream state ----
ST_ENTRY(VertexStreamStateSetDefaults) { memset(obj(ctx), 0, 8); }
ST_WORD(VertexStreamState, Stride, 0)
ST_WORD(VertexStreamState, Divisor, 4)
