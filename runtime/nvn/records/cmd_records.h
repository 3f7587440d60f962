// The command records: what an NVN command buffer writes into the memory
// the game gave it, and what the render thread's executor (and frame
// interpolation) walk later. The layout below is the contract between
// recording and execution. All fields are little-endian.
//
// Record layout (`cmd_record`, 80 bytes of header, then the payload):
//   offset  0  u32      op: a cmd_op value
//   offset  4  u32      size in bytes: (payload bytes + 87) & ~7, i.e. 80 +
//                       payload raised to a multiple of 8; the next record
//                       starts at this record's address + size
//   offset  8  7 x u64  a1..a7: the entry's integer arguments x1..x7 as the
//                       game passed them (x0 is the command buffer), except
//                       where the opcode list below says otherwise
//   offset 64  4 x u32  f0..f3: the low 32 bits of V0..V3 (raw float bits)
//   offset 80  payload  opcode-specific; bytes 8..79 of a new record are zero
//                       before the entry fills them, a payload whose source
//                       pointer is null is zero, and the padding up to the
//                       size is zero
//
// Walking a list: start at the handle (always an 80-byte CMD_BARRIER); op 0
// ends the list; op 1 (CMD_JUMP, size 80) continues at a1; every other record
// is passed by its size. A record never spans two memories: when a list
// outgrows one memory it continues behind a jump, in memory the game added or
// in a host chunk.
//
// Opcodes, their words and payloads:
//   0  CMD_END                       none
//   1  CMD_JUMP                      a1 = address of the next record
//   2  CMD_CALL_LISTS                a1 = count; payload count x u64 handles
//   3  CMD_BIND_PROGRAM              a1 = the program's host record (the
//                                    first word of the game's program object),
//                                    a2 = stage bits
//   4  CMD_BIND_BLEND_STATE          a1 = the game's object; payload 8 bytes
//   5  CMD_BIND_CHANNEL_MASK_STATE   payload 4 bytes
//   6  CMD_BIND_COLOR_STATE          payload 4 bytes
//   7  CMD_BIND_DEPTH_STENCIL_STATE  payload 8 bytes
//   8  CMD_BIND_MULTISAMPLE_STATE    payload 24 bytes
//   9  CMD_BIND_POLYGON_STATE        payload 4 bytes
//  10  CMD_BIND_VERTEX_ATTRIB_STATES a1 = count, a2 = the game's array;
//                                    payload count x 4 bytes
//  11  CMD_BIND_VERTEX_STREAM_STATES a1 = count; payload count x 8 bytes
//  12  CMD_BIND_VERTEX_BUFFERS       a1 = first, a2 = count; payload count x
//                                    {u64 address, u64 size}
//  13  CMD_BIND_UNIFORM_BUFFERS      a1 = stage, a2 = first, a3 = count;
//                                    payload count x {u64 address, u64 size}
//  14  CMD_BIND_STORAGE_BUFFERS      as 13
//  15  CMD_BIND_TEXTURES             a1 = stage, a2 = first, a3 = count;
//                                    payload count x u64 texture handles
//  16  CMD_BIND_IMAGES               as 15, image handles
//  17  CMD_SET_TEXTURE_POOL          a1 = the pool's host record
//  18  CMD_SET_SAMPLER_POOL          a1 = the pool's host record
//  19  CMD_SET_RENDER_TARGETS        a1 = colour-target count (0..8); payload
//                                    cmd_rt_block (336 bytes)
//  20  CMD_SET_VIEWPORTS             a1 = first, a2 = count; payload count x
//                                    4 f32 {x, y, width, height}
//  21  CMD_SET_SCISSORS              a1 = first, a2 = count; payload count x
//                                    4 i32 {x, y, width, height}
//  22  CMD_SET_DEPTH_RANGES          a1 = first, a2 = count; payload count x
//                                    2 f32 {near, far}
//  23  CMD_SET_BLEND_COLOR           payload 4 f32
//  24  CMD_SET_STENCIL               a1 = faces (bit 0 front, bit 1 back),
//                                    a2 = value, a7 = which (0 reference,
//                                    1 write mask, 2 compare mask)
//  25  CMD_SET_PRIMITIVE_RESTART     a1 = enable, a2 = index
//  26..32 alpha ref, depth bounds, polygon offset clamp (f0 factor, f1 units,
//        f2 clamp), line width, point size, sample mask, render enable:
//        arguments as passed
//  33  CMD_CLEAR_COLOR               a1 = target, a3 = channel mask, a6 =
//                                    colour type (0 float, 1 int, 2 uint);
//                                    payload 16-byte colour
//  34  CMD_CLEAR_DEPTH_STENCIL       f0 = depth, a1 = depth mask, a2 =
//                                    stencil value, a3 = stencil mask
//  35  CMD_CLEAR_TEXTURE             a5 = channel mask (0: all four), a7 =
//                                    colour type; payload copy_operand and a
//                                    16-byte colour
//  36  CMD_CLEAR_BUFFER              arguments as passed
//  37  CMD_DRAW_ARRAYS               a1..a5 = mode, first, count, base
//                                    instance, instance count
//  38  CMD_DRAW_ELEMENTS             a1..a7 = mode, index type, count, index
//                                    address, base vertex, base instance,
//                                    instance count
//  39, 40 indirect draws, 42 indirect dispatch: arguments as passed
//  41  CMD_DISPATCH                  a1..a3 = group counts x, y, z
//  43  CMD_COPY_BUFFER_TO_BUFFER     a1 = source, a2 = destination, a3 = size
//  44  CMD_COPY_BUFFER_TO_TEXTURE    a1 = source; payload destination operand
//  45  CMD_COPY_TEXTURE_TO_BUFFER    a4 = destination; payload source operand
//  46  CMD_COPY_TEXTURE_TO_TEXTURE   a7 = flags; payload source operand, then
//                                    destination operand (128 bytes)
//  47  CMD_DOWNSAMPLE                payload two operands, regions zero
//  48  CMD_UPDATE_UNIFORM_BUFFER     a1 = buffer address, a3 = offset, a4 =
//                                    byte count; payload the a4 bytes
//  49  CMD_FENCE_SYNC                a1 = the game's sync object, a2 =
//                                    condition, a3 = flags
//  50  CMD_WAIT_SYNC                 arguments as passed
//  51  CMD_BARRIER                   a1 = barrier bits; first record of a list
//  52, 53 signal and wait event: arguments as passed
//  54  CMD_REPORT_COUNTER            a1 = counter type, a2 = address of a
//                                    16-byte report
//  57  CMD_SET_COPY_STRIDES          a1 = row stride, a2 = image stride (the
//                                    values current when recorded)
// 55 and 56 are never written.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cpu.h"

enum cmd_op : uint32_t {
  CMD_END = 0,
  CMD_JUMP = 1,
  CMD_CALL_LISTS = 2,
  CMD_BIND_PROGRAM = 3,
  CMD_BIND_BLEND_STATE = 4,
  CMD_BIND_CHANNEL_MASK_STATE = 5,
  CMD_BIND_COLOR_STATE = 6,
  CMD_BIND_DEPTH_STENCIL_STATE = 7,
  CMD_BIND_MULTISAMPLE_STATE = 8,
  CMD_BIND_POLYGON_STATE = 9,
  CMD_BIND_VERTEX_ATTRIB_STATES = 10,
  CMD_BIND_VERTEX_STREAM_STATES = 11,
  CMD_BIND_VERTEX_BUFFERS = 12,
  CMD_BIND_UNIFORM_BUFFERS = 13,
  CMD_BIND_STORAGE_BUFFERS = 14,
  CMD_BIND_TEXTURES = 15,
  CMD_BIND_IMAGES = 16,
  CMD_SET_TEXTURE_POOL = 17,
  CMD_SET_SAMPLER_POOL = 18,
  CMD_SET_RENDER_TARGETS = 19,
  CMD_SET_VIEWPORTS = 20,
  CMD_SET_SCISSORS = 21,
  CMD_SET_DEPTH_RANGES = 22,
  CMD_SET_BLEND_COLOR = 23,
  CMD_SET_STENCIL = 24,
  CMD_SET_PRIMITIVE_RESTART = 25,
  CMD_SET_ALPHA_REF = 26,
  CMD_SET_DEPTH_BOUNDS = 27,
  CMD_SET_POLYGON_OFFSET_CLAMP = 28,
  CMD_SET_LINE_WIDTH = 29,
  CMD_SET_POINT_SIZE = 30,
  CMD_SET_SAMPLE_MASK = 31,
  CMD_SET_RENDER_ENABLE = 32,
  CMD_CLEAR_COLOR = 33,
  CMD_CLEAR_DEPTH_STENCIL = 34,
  CMD_CLEAR_TEXTURE = 35,
  CMD_CLEAR_BUFFER = 36,
  CMD_DRAW_ARRAYS = 37,
  CMD_DRAW_ELEMENTS = 38,
  CMD_DRAW_ARRAYS_INDIRECT = 39,
  CMD_DRAW_ELEMENTS_INDIRECT = 40,
  CMD_DISPATCH = 41,
  CMD_DISPATCH_INDIRECT = 42,
  CMD_COPY_BUFFER_TO_BUFFER = 43,
  CMD_COPY_BUFFER_TO_TEXTURE = 44,
  CMD_COPY_TEXTURE_TO_BUFFER = 45,
  CMD_COPY_TEXTURE_TO_TEXTURE = 46,
  CMD_DOWNSAMPLE = 47,
  CMD_UPDATE_UNIFORM_BUFFER = 48,
  CMD_FENCE_SYNC = 49,
  CMD_WAIT_SYNC = 50,
  CMD_BARRIER = 51,
  CMD_SIGNAL_EVENT = 52,
  CMD_WAIT_EVENT = 53,
  CMD_REPORT_COUNTER = 54,
  CMD_SET_COPY_STRIDES = 57,
};

struct cmd_record {
  uint32_t op;
  uint32_t size;
  uint64_t a1, a2, a3, a4, a5, a6, a7;
  uint32_t f0, f1, f2, f3;
};
static_assert(sizeof(cmd_record) == 80, "command record header is 80 bytes");
static_assert(offsetof(cmd_record, a1) == 8 && offsetof(cmd_record, a7) == 56, "a1..a7 at 8..63");
static_assert(offsetof(cmd_record, f0) == 64, "f0..f3 at 64..79");

enum : uint64_t {
  CMD_HEADER_SIZE = 80,
  CMD_JUMP_SIZE = 80,
  CMD_KEEP_FREE = 88,          // room always left behind the last record, for a jump
  CMD_CHUNK_MIN = 262144,      // smallest host chunk
  CMD_PAYLOAD_MAX = 0xFFFFFF00ull,  // the size field is 32 bits
};

// Size field of a record with this many payload bytes.
inline uint64_t cmd_record_size(uint64_t payload_bytes) { return (payload_bytes + 87) & ~7ull; }

inline cmd_record *cmd_at(uint64_t addr) { return static_cast<cmd_record *>(guest_ptr(addr)); }
inline uint8_t *cmd_payload(cmd_record *r) { return reinterpret_cast<uint8_t *>(r) + CMD_HEADER_SIZE; }

// The texture operand of copy and clear payloads.
struct copy_operand {
  uint64_t texture;     // the texture's host record; 0 when the game passed no texture
  uint8_t view[28];     // the first 28 bytes of the game's texture view, zero without one
  uint8_t has_view;     // 1 when a view was passed
  uint8_t zero[3];
  int32_t region[6];    // {x, y, z, width, height, depth}; zero without a region
};
static_assert(sizeof(copy_operand) == 64, "copy operand is 64 bytes");
static_assert(offsetof(copy_operand, has_view) == 36 && offsetof(copy_operand, region) == 40, "operand layout");

// Payload of CMD_SET_RENDER_TARGETS.
struct cmd_rt_block {
  uint64_t colour[8];         // texture host records; 0 for a missing target or beyond the count
  uint8_t view[8][28];
  uint8_t has_view[8];
  uint64_t depth;             // the depth-stencil target's host record
  uint8_t depth_view[28];
  uint8_t depth_has_view;
  uint8_t zero[3];
};
static_assert(sizeof(cmd_rt_block) == 336, "render-target block is 336 bytes");
static_assert(offsetof(cmd_rt_block, has_view) == 288 && offsetof(cmd_rt_block, depth) == 296 &&
                  offsetof(cmd_rt_block, depth_view) == 304 && offsetof(cmd_rt_block, depth_has_view) == 332,
              "render-target block layout");

// Offsets inside the game's texture-view object.
enum : uint32_t { TEXVIEW_COPY_BYTES = 28, TEXVIEW_FORMAT_OFFSET = 12, TEXVIEW_SET_FORMAT = 1u << 2 };
