// Command records, command memory and the command-buffer entry points, all
// reached the way the game reaches them: the function obtained by name from
// the bootstrap loader, called from the game library's code with the guest
// context. Records are checked against the documented layout by the tests'
// own walker; command memory ends at a page without access, so a record or a
// jump written past the memory the game gave faults.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <malloc.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/allocator_interface.h>
// Stays undefined in an ordinary build, where `#if VELL_ASAN_HEAP` further down reads it as 0 and
// picks the malloc statistics. The __has_feature test sits inside the defined() check because a
// preprocessor without that operator could not parse the call.
#define VELL_ASAN_HEAP 1
#endif
#endif

#include <algorithm>
#include <random>
#include <set>

#include "core/loader/gamelib.h"
#include "core/loader/hle_registry.h"
#include "nvn/api/nvn_cmd.h"
#include "nvn_cmd_fixture.h"
#include "runtime/hle/services/heaps_capture.h"
#include "support/own_process.h"

// Nothing of the loader or the game library is needed here.
uint64_t loader_find_symbol(const char *) { return 0; }
const char *loader_symbol_at(uint64_t, uint64_t *) { return nullptr; }
const corvgame_tables_t *gamelib_tables(void) { return nullptr; }

// The texture record as these tests lay it out: its NVN format in the first word.
uint32_t texture_host_format(const texture_host *t) { return nct::r32(reinterpret_cast<uint64_t>(t)); }
// Log of the calls the runtime makes to backend_texture_view_format: texture record address and
// format, in call order. It outlives a single test, so a reader has to clear it before the call it
// wants to judge.
std::vector<std::pair<uint64_t, uint32_t>> g_view_notices;
// Stands in for the backend's function and only notes the call. By the recording table a notice is
// due when the view's mask has bit 4 and its format differs from the texture's: mask 5 with format
// 12 on a texture of format 37 gives one, mask 4 with format 37 gives none, and mask 1 with format
// 99 gives none.
void backend_texture_view_format(texture_host *t, uint32_t format) {
  g_view_notices.push_back({reinterpret_cast<uint64_t>(t), format});
}

namespace {

using nct::bytes_at;
using nct::bytes_of;
using nct::cat;
using nct::fbits;

// Must stay equal to the filler that nct::game::cb puts in unused x registers, since as_passed
// also judges records made through cb.
uint64_t filler_x(int i) { return 0xA0A0A0A000000000ull | static_cast<uint64_t>(i); }
// The same bit pattern that nct::game::cb uses for unused V registers; change both together.
uint32_t filler_v(int i) { return 0x3F000000u + static_cast<uint32_t>(i); }

// The words a record holds when the entry changes none of them: the
// arguments as the game passed them (the fixture passes fillers beyond them).
nct::want_record as_passed(uint32_t op, const std::vector<uint64_t> &x, const std::vector<float> &v) {
  // x[0] is the argument in x1, so word a[i] comes from x[i - 1]. For DrawArrays with {4, 10,
  // 300}, a1 to a3 are 4, 10 and 300, and a4 to a7 are the fillers until the caller overrides the
  // words the entry sets itself. a[0] stays 0 and is not compared.
  nct::want_record w{};
  w.op = op;
  for (int i = 1; i <= 7; i++) w.a[i] = static_cast<size_t>(i) <= x.size() ? x[i - 1] : filler_x(i);
  for (int i = 0; i < 4; i++) w.f[i] = static_cast<size_t>(i) < v.size() ? fbits(v[i]) : filler_v(i);
  return w;
}

// Does what nct::game::cb does, but takes vectors, so that table rows and random arguments built
// at run time can be passed. At most seven integer and four float arguments reach the registers;
// further ones would be dropped without notice.
uint64_t call_v(nct::game &g, const char *name, const std::vector<uint64_t> &x, const std::vector<float> &v) {
  g.ctx.x[0] = g.cmdbuf;
  for (int i = 1; i < 8; i++) g.ctx.x[i] = static_cast<size_t>(i) <= x.size() ? x[i - 1] : filler_x(i);
  for (int i = 0; i < 4; i++) {
    // The whole register is cleared first, because a float argument sets only the lowest lane and
    // the rest could still hold what an earlier call left there.
    g.ctx.v[i] = {};
    if (static_cast<size_t>(i) < v.size())
      g.ctx.v[i].f[0] = v[i];
    else
      g.ctx.v[i].s[0] = filler_v(i);
  }
  // ncg_invoke takes its target from this global, so it has to be set for each call. proc asks the
  // bootstrap loader on the first use of a name and answers from its map afterwards.
  ncg_target = g.proc(std::string("nvnCommandBuffer") + name);
  ncg_invoke(&g.ctx);
  return g.ctx.x[0];
}

// The record at `addr`, read as the walker reads records.
nct::seen_record record_at(uint64_t addr) {
  nct::seen_record r{};
  r.addr = addr;
  r.op = nct::r32(addr);
  r.size = nct::r32(addr + 4);
  for (int i = 1; i <= 7; i++) r.a[i] = nct::r64(addr + 8 * i);
  for (int i = 0; i < 4; i++) r.f[i] = nct::r32(addr + 64 + 4 * i);
  // A size below 80 would wrap in the unsigned subtraction and ask for a huge copy; the payload
  // then stays empty and the comparison reports the wrong size.
  if (r.size >= 80) r.payload = bytes_at(addr + 80, r.size - 80);
  return r;
}

// Builds the half-open ranges in which walk accepts records: the blocks the test gave plus the
// host chunks of the command buffer. Call it after recording, so that new chunks are included, and
// before Finalize, which drops the chunk list.
std::vector<nct::span> memories_of(const std::vector<const nct::guarded_block *> &blocks, uint64_t cmdbuf) {
  std::vector<nct::span> m;
  for (const auto *b : blocks) m.push_back({b->addr(), b->addr() + b->size()});
  for (cmd_chunk *c = cmdbuf_of(cmdbuf)->chunks; c; c = c->next) {
    const uint64_t d = reinterpret_cast<uint64_t>(cmd_chunk_data(c));
    m.push_back({d, d + c->capacity});
  }
  return m;
}

// Counts chunks in use and chunks freed for reuse alike, since both stay on the list until
// Finalize.
int chunk_count(uint64_t cmdbuf) {
  int n = 0;
  for (cmd_chunk *c = cmdbuf_of(cmdbuf)->chunks; c; c = c->next) n++;
  return n;
}

// A texture view object (40 bytes): set mask, levels 1+2, layers 3+4, format,
// target 5, depth-stencil mode 6, swizzle 2 3 4 5, then bytes that a copy of
// the view must not take.
std::vector<uint8_t> view_bytes(uint32_t mask, int32_t format) {
  // Bytes 28 to 39 keep 0xEE. The runtime's copy is 28 bytes long, so a copy of the whole object
  // would put 0xEE where the operand and the render-target block expect the has-view flag and
  // zeros.
  std::vector<uint8_t> v(40, 0xEE);
  const uint16_t levels[4] = {1, 2, 3, 4};
  const int32_t rest[3] = {format, 5, 6};
  const uint8_t swz[4] = {2, 3, 4, 5};
  memcpy(&v[0], &mask, 4);
  memcpy(&v[4], levels, 8);
  // Twelve bytes from offset 12: format at 12, target at 16, depth-stencil mode at 20. The swizzle
  // then follows at 24.
  memcpy(&v[12], rest, 12);
  memcpy(&v[24], swz, 4);
  return v;
}

// A copy operand as documented: record, 28 view bytes, has-view, 3 zeros, region.
std::vector<uint8_t> operand(uint64_t record, uint64_t view, uint64_t region) {
  // The parts add up to 64 bytes: record 0 to 7, view 8 to 35, flag 36, zeros 37 to 39, region 40
  // to 63. `record` is the texture's host record, not the game's object, while `view` and `region`
  // are addresses to copy from. A null view or region leaves its part zero.
  std::vector<uint8_t> o(64, 0);
  memcpy(&o[0], &record, 8);
  if (view) {
    memcpy(&o[8], guest_ptr(view), 28);
    o[36] = 1;
  }
  if (region) memcpy(&o[40], guest_ptr(region), 24);
  return o;
}

// The render-target block as documented.
std::vector<uint8_t> rt_block(const std::vector<uint64_t> &colours, const std::vector<uint64_t> &views, uint64_t depth,
                              uint64_t depth_view) {
  // Eight record pointers fill 0 to 63, eight 28-byte views 64 to 287, their flags 288 to 295, the
  // depth record 296 to 303, its view 304 to 331 and its flag 332. Everything not supplied stays
  // zero, which is what the runtime must write for unused slots. Colours and depth are passed as
  // host records, views as addresses of view objects.
  std::vector<uint8_t> b(336, 0);
  for (size_t i = 0; i < colours.size(); i++) memcpy(&b[8 * i], &colours[i], 8);
  for (size_t i = 0; i < views.size(); i++)
    if (views[i]) {
      // Slot 1, for example, has its view at 64 + 28 = 92 and its flag at 289.
      memcpy(&b[64 + 28 * i], guest_ptr(views[i]), 28);
      b[288 + i] = 1;
    }
  memcpy(&b[296], &depth, 8);
  if (depth_view) {
    memcpy(&b[304], guest_ptr(depth_view), 28);
    b[332] = 1;
  }
  return b;
}

// Game objects the recording table refers to.
struct objects {
  // Addresses of source arrays in the arena. Most end in an extra value such as 0xEE, 99 or 77
  // that no record may contain, so an entry that copies one element too many is caught by the
  // payload comparison. The arena has to outlive this struct.
  uint64_t blend, s4, s24, attribs, streams, ranges, handles, rects, irects, dranges, colour, data;
  // t1 and t2 are game objects whose first word points to the records t1rec and t2rec. The game
  // passes the object and the record must hold what it points to; the same goes for prog, tpool
  // and spool, whose first words are 0x5050, 0x7070 and 0x8080.
  uint64_t t1rec, t1, t2rec, t2, prog, tpool, spool, sync;
  uint64_t vsame, vother, vnofmt, r1, r2;
  explicit objects(nct::arena &m) {
    blend = m.put<uint8_t>({1, 2, 3, 4, 5, 6, 7, 8, 0xEE});
    s4 = m.put<uint8_t>({0x11, 0x22, 0x33, 0x44, 0xEE});
    std::vector<uint8_t> b24(25, 0xEE);
    // The values run 1, 4, 7 up to 70, all different, so a shifted or partial copy of the 24 bytes
    // shows.
    for (int i = 0; i < 24; i++) b24[i] = static_cast<uint8_t>(3 * i + 1);
    s24 = m.put(b24.data(), b24.size());
    attribs = m.put<uint32_t>({0x10203, 0x40506, 0x70809, 0xEEEEEEEE});
    streams = m.put<uint64_t>({0x100000010, 0x200000020, 0xEE});
    // Two {address, size} pairs, 32 bytes, which the plural buffer bindings copy as they are; the
    // last pair is the guard.
    ranges = m.put<uint64_t>({0xA000, 0x100, 0xB000, 0x200, 0xEE, 0xEE});
    handles = m.put<uint64_t>({0x100001, 0x200002, 0x300003, 0xEE});
    rects = m.put<float>({0, 0, 1280, 720, 10, 20, 30, 40, 99});
    irects = m.put<int32_t>({-1, 2, 3, 4, 99});
    dranges = m.put<float>({0, 1, 0.5f, 0.75f, 9});
    colour = m.put<float>({0.1f, 0.2f, 0.3f, 0.4f, 9});
    // The uniform-update row takes 20 of these 40 bytes. Its record is padded to (20 + 87) & ~7 =
    // 104 bytes, and the four padding bytes must be zero, not data[20] = 0x54 and its neighbours.
    std::vector<uint8_t> d(40);
    for (int i = 0; i < 40; i++) d[i] = static_cast<uint8_t>(0x40 + i);
    data = m.put(d.data(), d.size());
    // The first word is the format that this file's texture_host_format returns. Both textures
    // have 37, so a view of format 37 changes nothing and one of format 12 does.
    t1rec = m.put<uint32_t>({37, 0, 0, 0});
    t1 = m.put<uint64_t>({t1rec});
    t2rec = m.put<uint32_t>({37, 0, 0, 0});
    t2 = m.put<uint64_t>({t2rec});
    prog = m.put<uint64_t>({0x5050});
    tpool = m.put<uint64_t>({0x7070});
    spool = m.put<uint64_t>({0x8080});
    sync = m.zeroed(16);
    // Three views for three outcomes: vsame sets the format bit (4) with the texture's own format,
    // vother sets it with another format, and vnofmt leaves it out, so that its format 99 must be
    // ignored.
    const auto vs = view_bytes(4, 37), vo = view_bytes(5, 12), vn = view_bytes(1, 99);
    vsame = m.put(vs.data(), vs.size());
    vother = m.put(vo.data(), vo.size());
    vnofmt = m.put(vn.data(), vn.size());
    // A region is six 32-bit values, 24 bytes; 77 is the guard behind it. r2 starts with a
    // negative value to show that the bytes are copied unchanged.
    r1 = m.put<int32_t>({1, 2, 3, 4, 5, 6, 77});
    r2 = m.put<int32_t>({-7, 8, 0, 64, 32, 1, 77});
  }
};

// One call and the record it must leave. x and v are the arguments from x1 and V0 on; words not
// named in `changed` must come through as passed, fillers included. `payload` is given without
// padding, which compare adds.
struct table_row {
  const char *name;
  std::vector<uint64_t> x;
  std::vector<float> v;
  uint32_t op;
  std::vector<std::pair<int, uint64_t>> changed;  // a-words the entry sets itself
  std::vector<uint8_t> payload;
  std::vector<std::pair<uint64_t, uint32_t>> notices;  // view-format notices expected
};

// Expected payloads are read from the objects while the table is built, so the objects must
// already be filled. The two arrays made here live in `m`, which has to outlive the rows.
std::vector<table_row> recording_table(const objects &o, nct::arena &m) {
  const std::vector<uint8_t> none;
  // The render-target row passes a count of 2, so the third colour, t2, must not show up in the
  // block, and slot 1 has a view without a texture.
  const uint64_t colours = m.put<uint64_t>({o.t1, 0, o.t2}), views = m.put<uint64_t>({o.vsame, o.vother});
  // Negative arguments as the 64-bit registers hold them. SetViewport must turn the first into the
  // float -8; the base vertex is recorded as the full word.
  const uint64_t minus8 = static_cast<uint64_t>(-8), minus3 = static_cast<uint64_t>(-3);
  // Single forms share the op of the plural form and set its count themselves: BindVertexBuffer
  // with {3, 0xA000, 0x100} gives a2 = 1 and the pair as payload, while a3 keeps the 0x100 it was
  // passed. DrawArrays likewise fixes a4 = 0 and a5 = 1, words that DrawArraysInstanced passes
  // itself. Clears and stencil setters that share an op are told apart by the last word set, such
  // as a6 = 0, 1 or 2. SetScissor keeps the low 32 bits, so 0x100000040 becomes 0x40.
  return {
      {"BindProgram", {o.prog, 0x1F}, {}, 3, {{1, 0x5050}}, none, {}},
      {"BindBlendState", {o.blend}, {}, 4, {}, bytes_at(o.blend, 8), {}},
      {"BindChannelMaskState", {o.s4}, {}, 5, {}, bytes_at(o.s4, 4), {}},
      {"BindColorState", {o.s4}, {}, 6, {}, bytes_at(o.s4, 4), {}},
      {"BindDepthStencilState", {o.blend}, {}, 7, {}, bytes_at(o.blend, 8), {}},
      {"BindMultisampleState", {o.s24}, {}, 8, {}, bytes_at(o.s24, 24), {}},
      {"BindPolygonState", {o.s4}, {}, 9, {}, bytes_at(o.s4, 4), {}},
      {"BindVertexAttribState", {3, o.attribs}, {}, 10, {}, bytes_at(o.attribs, 12), {}},
      {"BindVertexStreamState", {2, o.streams}, {}, 11, {}, bytes_at(o.streams, 16), {}},
      {"BindVertexBuffers", {1, 2, o.ranges}, {}, 12, {}, bytes_at(o.ranges, 32), {}},
      {"BindVertexBuffer", {3, 0xA000, 0x100}, {}, 12, {{2, 1}}, bytes_of<uint64_t>({0xA000, 0x100}), {}},
      {"BindUniformBuffers", {2, 1, 2, o.ranges}, {}, 13, {}, bytes_at(o.ranges, 32), {}},
      {"BindUniformBuffer", {4, 5, 0xB000, 0x200}, {}, 13, {{3, 1}}, bytes_of<uint64_t>({0xB000, 0x200}), {}},
      {"BindStorageBuffers", {1, 0, 2, o.ranges}, {}, 14, {}, bytes_at(o.ranges, 32), {}},
      {"BindStorageBuffer", {1, 6, 0xC000, 0x40}, {}, 14, {{3, 1}}, bytes_of<uint64_t>({0xC000, 0x40}), {}},
      {"BindTextures", {0, 2, 3, o.handles}, {}, 15, {}, bytes_at(o.handles, 24), {}},
      {"BindTexture", {4, 7, 0x123456}, {}, 15, {{3, 1}}, bytes_of<uint64_t>({0x123456}), {}},
      {"BindSeparateTextures", {0, 2, 3, o.handles}, {}, 15, {}, bytes_at(o.handles, 24), {}},
      {"BindSeparateTexture", {4, 7, 0x123456}, {}, 15, {{3, 1}}, bytes_of<uint64_t>({0x123456}), {}},
      {"BindImages", {1, 0, 2, o.handles}, {}, 16, {}, bytes_at(o.handles, 16), {}},
      {"BindImage", {1, 3, 0x654321}, {}, 16, {{3, 1}}, bytes_of<uint64_t>({0x654321}), {}},
      {"SetTexturePool", {o.tpool}, {}, 17, {{1, 0x7070}}, none, {}},
      {"SetSamplerPool", {o.spool}, {}, 18, {{1, 0x8080}}, none, {}},
      // Colour 1 has a view but no texture: no notice; the depth view reformats t2.
      {"SetRenderTargets", {2, colours, views, o.t2, o.vother}, {}, 19, {{1, 2}},
       rt_block({o.t1rec, 0}, {o.vsame, o.vother}, o.t2rec, o.vother), {{o.t2rec, 12}}},
      {"SetViewports", {1, 2, o.rects}, {}, 20, {}, bytes_at(o.rects, 32), {}},
      {"SetViewport", {minus8, 0, 1280, 720}, {}, 20, {{1, 0}, {2, 1}}, bytes_of<float>({-8, 0, 1280, 720}), {}},
      {"SetScissors", {0, 1, o.irects}, {}, 21, {}, bytes_at(o.irects, 16), {}},
      {"SetScissor", {0xFFFFFFFFFFFFFFFBull, 2, 0x100000040ull, 100}, {}, 21, {{1, 0}, {2, 1}},
       bytes_of<uint32_t>({0xFFFFFFFBu, 2, 0x40, 100}), {}},
      {"SetDepthRanges", {0, 2, o.dranges}, {}, 22, {}, bytes_at(o.dranges, 16), {}},
      {"SetDepthRange", {}, {0.25f, 0.75f}, 22, {{1, 0}, {2, 1}}, bytes_of<float>({0.25f, 0.75f}), {}},
      {"SetBlendColor", {o.colour}, {}, 23, {}, bytes_at(o.colour, 16), {}},
      {"SetStencilRef", {3, 0x80}, {}, 24, {{7, 0}}, none, {}},
      {"SetStencilMask", {1, 0xF0}, {}, 24, {{7, 1}}, none, {}},
      {"SetStencilValueMask", {2, 0x0F}, {}, 24, {{7, 2}}, none, {}},
      {"SetPrimitiveRestart", {1, 0xFFFF}, {}, 25, {}, none, {}},
      {"SetAlphaRef", {5}, {}, 26, {}, none, {}},
      {"SetDepthBounds", {1}, {0.1f, 0.9f}, 27, {}, none, {}},
      {"SetPolygonOffsetClamp", {}, {1.5f, 2.5f, 0.125f}, 28, {}, none, {}},
      {"SetLineWidth", {}, {2.0f}, 29, {}, none, {}},
      {"SetPointSize", {}, {4.0f}, 30, {}, none, {}},
      {"SetSampleMask", {0xF}, {}, 31, {}, none, {}},
      {"SetRenderEnable", {1}, {}, 32, {}, none, {}},
      {"ClearColor", {2, o.colour, 0xF}, {}, 33, {{6, 0}}, bytes_at(o.colour, 16), {}},
      {"ClearColori", {2, o.colour, 0x7}, {}, 33, {{6, 1}}, bytes_at(o.colour, 16), {}},
      {"ClearColorui", {2, o.colour, 0x3}, {}, 33, {{6, 2}}, bytes_at(o.colour, 16), {}},
      {"ClearDepthStencil", {1, 0x7F, 0xFF}, {1.0f}, 34, {}, none, {}},
      {"ClearTexture", {o.t1, o.vsame, o.r1, o.colour, 0}, {}, 35, {{7, 0}},
       cat({operand(o.t1rec, o.vsame, o.r1), bytes_at(o.colour, 16)}), {}},
      {"ClearTexturei", {o.t2, o.vother, o.r2, o.colour, 5}, {}, 35, {{7, 1}},
       cat({operand(o.t2rec, o.vother, o.r2), bytes_at(o.colour, 16)}), {{o.t2rec, 12}}},
      {"ClearTextureui", {o.t1, o.vnofmt, 0, o.colour, 3}, {}, 35, {{7, 2}},
       cat({operand(o.t1rec, o.vnofmt, 0), bytes_at(o.colour, 16)}), {}},
      {"ClearBuffer", {0xD000, 0, 64, 0}, {}, 36, {}, none, {}},
      {"DrawArrays", {4, 10, 300}, {}, 37, {{4, 0}, {5, 1}}, none, {}},
      {"DrawArraysInstanced", {4, 10, 300, 2, 5}, {}, 37, {}, none, {}},
      {"DrawElements", {4, 2, 36, 0xE000}, {}, 38, {{5, 0}, {6, 0}, {7, 1}}, none, {}},
      {"DrawElementsBaseVertex", {4, 2, 36, 0xE000, minus3}, {}, 38, {{6, 0}, {7, 1}}, none, {}},
      {"DrawElementsInstanced", {4, 2, 36, 0xE000, 5, 1, 7}, {}, 38, {}, none, {}},
      {"DrawArraysIndirect", {4, 0xF000}, {}, 39, {}, none, {}},
      {"DrawElementsIndirect", {4, 2, 0xF000}, {}, 40, {}, none, {}},
      {"DispatchCompute", {8, 4, 1}, {}, 41, {}, none, {}},
      {"DispatchComputeIndirect", {0xF100}, {}, 42, {}, none, {}},
      {"CopyBufferToBuffer", {0x1000, 0x2000, 0x300, 0}, {}, 43, {}, none, {}},
      {"CopyBufferToTexture", {0x1000, o.t1, o.vsame, o.r1, 0}, {}, 44, {}, operand(o.t1rec, o.vsame, o.r1), {}},
      {"CopyTextureToBuffer", {o.t2, o.vother, o.r2, 0x2000, 0}, {}, 45, {}, operand(o.t2rec, o.vother, o.r2),
       {{o.t2rec, 12}}},
      {"CopyTextureToTexture", {o.t1, o.vsame, o.r1, o.t2, 0, o.r2, 3}, {}, 46, {},
       cat({operand(o.t1rec, o.vsame, o.r1), operand(o.t2rec, 0, o.r2)}), {}},
      {"Downsample", {o.t1, o.t2}, {}, 47, {}, cat({operand(o.t1rec, 0, 0), operand(o.t2rec, 0, 0)}), {}},
      {"DownsampleTextureView", {o.t1, o.vother, o.t2, o.vnofmt}, {}, 47, {},
       cat({operand(o.t1rec, o.vother, 0), operand(o.t2rec, o.vnofmt, 0)}), {{o.t1rec, 12}}},
      {"UpdateUniformBuffer", {0xA000, 256, 16, 20, o.data}, {}, 48, {}, bytes_at(o.data, 20), {}},
      {"FenceSync", {o.sync, 0x1, 0}, {}, 49, {}, none, {}},
      {"WaitSync", {o.sync}, {}, 50, {}, none, {}},
      {"Barrier", {0x30}, {}, 51, {}, none, {}},
      {"SignalEvent", {0x500, 1, 7}, {}, 52, {}, none, {}},
      {"WaitEvent", {0x500, 1, 7}, {}, 53, {}, none, {}},
      {"ReportCounter", {3, 0x600}, {}, 54, {}, none, {}},
      {"CallCommands", {2, o.handles}, {}, 2, {}, bytes_at(o.handles, 16), {}},
      {"CopyCommands", {3, o.handles}, {}, 2, {}, bytes_at(o.handles, 24), {}},
      {"CallCommands", {0, o.handles}, {}, 2, {}, none, {}},
      // A null source gives a zero payload, never the bytes the memory held.
      {"BindBlendState", {0}, {}, 4, {}, std::vector<uint8_t>(8, 0), {}},
      {"BindMultisampleState", {0}, {}, 8, {}, std::vector<uint8_t>(24, 0), {}},
      {"BindVertexBuffers", {0, 1, 0}, {}, 12, {}, std::vector<uint8_t>(16, 0), {}},
      {"UpdateUniformBuffer", {0xA000, 256, 0, 24, 0}, {}, 48, {}, std::vector<uint8_t>(24, 0), {}},
      {"ClearColor", {1, 0, 0xF}, {}, 33, {{6, 0}}, std::vector<uint8_t>(16, 0), {}},
      {"ClearTexture", {0, 0, 0, 0, 0}, {}, 35, {{7, 0}}, std::vector<uint8_t>(80, 0), {}},
      {"SetBlendColor", {0}, {}, 23, {}, std::vector<uint8_t>(16, 0), {}},
  };
}

// Runs the table through one open list. The bytes used before a call give the place of its record,
// which is then compared word by word.
TEST(CommandRecords, EveryRecordingEntryWritesItsRecord) {
  nct::game g;
  const objects o(g.mem);
  const auto rows = recording_table(o, g.mem);
  // One MiB holds all rows, so no jump comes between them and address plus bytes used is the place
  // of the next record. With 0xAB underneath, a field or padding byte the entry forgets to write
  // shows up as a difference.
  nct::guarded_block mem(1 << 20, 0xAB);  // stale bytes everywhere
  g.new_cmdbuf();
  g.add(mem.addr(), mem.size());
  // Writes the 80-byte barrier that starts a list, so the first row's record lies at offset 80.
  g.cb("BeginRecording");
  for (const table_row &r : rows) {
    SCOPED_TRACE(r.name);
    // The notices compared below must belong to this row alone.
    g_view_notices.clear();
    const uint64_t before = g.cb("GetCommandMemoryUsed");
    call_v(g, r.name, r.x, r.v);
    nct::want_record w = as_passed(r.op, r.x, r.v);
    // Replaces only the words the entry computes; the others keep the expectation that they pass
    // through untouched.
    for (const auto &c : r.changed) w.a[c.first] = c.second;
    w.payload = r.payload;
    const nct::seen_record got = record_at(mem.addr() + before);
    EXPECT_EQ(nct::compare(got, w), "");
    // The memory used must grow by the size written in the record, or the next record would not
    // lie where a reader of the list looks for it.
    EXPECT_EQ(g.cb("GetCommandMemoryUsed"), before + got.size);
    EXPECT_EQ(g_view_notices, r.notices);
  }
  g.cb("EndRecording");
  g.cb("Finalize");
}

// The block has eight colour slots, so a larger count must be cut before copying and a negative
// one must count as zero. The depth target is recorded in every case.
TEST(CommandRecords, RenderTargetCountIsCutToEightAndZeroKeepsOnlyDepth) {
  nct::game g;
  const objects o(g.mem);
  // Twelve real objects, so that a count of 12 has valid entries beyond the eighth; their records
  // differ in the first word and in address.
  std::vector<uint64_t> objs, recs;
  for (int i = 0; i < 12; i++) {
    recs.push_back(g.mem.put<uint32_t>({static_cast<uint32_t>(100 + i)}));
    objs.push_back(g.mem.put<uint64_t>({recs.back()}));
  }
  const uint64_t colours = g.mem.put(objs.data(), objs.size() * 8);
  // No list is begun, so the first record lies at offset 0. Each record takes 80 + 336 = 416 bytes
  // and the five cases fit without a jump.
  nct::guarded_block mem(8192, 0xAB);
  g.new_cmdbuf();
  g.add(mem.addr(), mem.size());
  struct {
    int64_t count;
    uint64_t a1;
    size_t colours;
  } cases[] = {{12, 8, 8}, {8, 8, 8}, {3, 3, 3}, {0, 0, 0}, {-1, 0, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.count);
    const uint64_t before = g.cb("GetCommandMemoryUsed");
    // The count of -1 arrives as a 64-bit value with all bits set. The colour views and the depth
    // view are null, so the block's view parts and flags must be zero.
    g.cb("SetRenderTargets", {static_cast<uint64_t>(c.count), colours, 0, o.t1, 0});
    const nct::seen_record r = record_at(mem.addr() + before);
    EXPECT_EQ(r.op, 19u);
    EXPECT_EQ(r.a[1], c.a1);
    const std::vector<uint64_t> want(recs.begin(), recs.begin() + static_cast<long>(c.colours));
    EXPECT_EQ(r.payload, rt_block(want, {}, o.t1rec, 0));
  }
  g.cb("Finalize");
}

// Five times in a process: the case runs in a process of its own.
TEST(CommandRecords, DiscardBecomesAClearToZeroAndIsLoggedFiveTimes) {
  testsupport::in_own_process([] {
    nct::game g;
    nct::guarded_block mem(4096, 0xAB);
    g.new_cmdbuf();
    g.add(mem.addr(), mem.size());
    stderr_capture cap;
    // Seven calls against a limit of five log lines: the records for index 5 and 6 must still be
    // written after the logging has stopped.
    for (uint64_t i = 0; i < 7; i++) {
      const uint64_t before = g.cb("GetCommandMemoryUsed");
      g.cb("DiscardColor", {i});
      // Only the index is passed. The entry itself sets a3 to 15 and a6 to 0, the words of a
      // ClearColor with mask 0xF, and adds 16 zero bytes as the colour.
      nct::want_record w = as_passed(33, {i}, {});
      w.a[3] = 15;
      w.a[6] = 0;
      w.payload.assign(16, 0);
      EXPECT_EQ(nct::compare(record_at(mem.addr() + before), w), "") << i;
    }
    const std::string log = cap.stop();
    EXPECT_EQ(count_of(log, "[nvn] DiscardColor index "), 5);
    EXPECT_EQ(count_of(log, "[nvn] DiscardColor index 4 -> clear\n"), 1);
    EXPECT_EQ(count_of(log, "index 5"), 0);
    g.cb("Finalize");
  });
}

// The strides belong to the process, not to a command buffer: a record written through one buffer
// carries the value set through another. The reset hooks bring both back to 0.
TEST(CommandRecords, CopyStridesAreSharedAndResetAtReboot) {
  nct::game g;
  nct::guarded_block mem(4096, 0xAB);
  // new_cmdbuf also makes the new object the one that add works on, so the first buffer must get
  // its memory before the second is created.
  const uint64_t a = g.new_cmdbuf();
  g.add(mem.addr(), mem.size());
  nct::guarded_block mem2(4096, 0xAB);
  const uint64_t b = g.new_cmdbuf();
  g.add(mem2.addr(), mem2.size());
  // Clears strides that an earlier test in this process may have set; without it the expected a2 =
  // 0 would depend on test order.
  EXPECT_GE(reset_hooks_run(), 1);
  g.cb("SetCopyRowStride", a, {0x400});
  g.cb("SetCopyImageStride", b, {0x9000});
  // No list was begun, so each buffer's first record lies at the very start of its memory.
  const nct::seen_record ra = record_at(mem.addr()), rb = record_at(mem2.addr());
  EXPECT_EQ(ra.op, 57u);
  EXPECT_EQ(ra.a[1], 0x400u);
  // The image stride is still 0 when this record is written; the entry puts that over the filler
  // passed in x2.
  EXPECT_EQ(ra.a[2], 0u);
  EXPECT_EQ(rb.op, 57u);
  EXPECT_EQ(rb.a[1], 0x400u) << "the row stride another buffer set";
  EXPECT_EQ(rb.a[2], 0x9000u);
  EXPECT_EQ(ra.a[3], filler_x(3)) << "the other words stay as passed";
  const uint64_t used = g.cb("GetCommandMemoryUsed", a);
  EXPECT_EQ(g.cb("GetCopyRowStride", a), 0x400u);
  EXPECT_EQ(g.cb("GetCopyImageStride", b), 0x9000u);
  EXPECT_EQ(g.cb("GetCommandMemoryUsed", a), used) << "the getters record nothing";
  reset_hooks_run();
  EXPECT_EQ(g.cb("GetCopyRowStride", a), 0u);
  EXPECT_EQ(g.cb("GetCopyImageStride", a), 0u);
  g.cb("Finalize", a);
  g.cb("Finalize", b);
}

// Checks the answers of the memory functions through the life of one object: before it has memory,
// around lists in memories of three sizes, after refused additions and after Finalize.
TEST(CommandMemory, MemoryAndListEntriesAnswer) {
  nct::game g;
  const uint64_t obj = g.mem.zeroed(64);
  EXPECT_EQ(g.cb("Initialize", obj), 1u);
  cmdbuf_host *h = cmdbuf_of(obj);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->object, obj);
  // The object was initialised by hand instead of through new_cmdbuf, so the short form of cb has
  // to be told which one to use.
  g.cmdbuf = obj;
  EXPECT_EQ(g.cb("IsRecording"), 0u);
  EXPECT_EQ(g.cb("GetCommandMemorySize"), 0u);
  EXPECT_EQ(g.cb("GetCommandMemoryFree"), 0u);
  EXPECT_EQ(g.cb("GetControlMemorySize"), 65536u);
  EXPECT_EQ(g.cb("GetControlMemoryUsed"), 0u);
  EXPECT_EQ(g.cb("GetControlMemoryFree"), 65536u);
  g.cb("SetMemoryCallback", {0x7000123450});
  g.cb("SetMemoryCallbackData", {0xDA7A});
  EXPECT_EQ(g.cb("GetMemoryCallback"), 0x7000123450u);
  EXPECT_EQ(g.cb("GetMemoryCallbackData"), 0xDA7Au);
  // The address set above has no function behind it. The lists below overflow in two of the three
  // cases and would call it, so the callback has to be removed first.
  g.cb("SetMemoryCallback", {0});

  // Free: capacity - used - 88, and 0 once fewer than 89 bytes remain.
  struct {
    // With 936 bytes used and 88 held back for a jump, 1024 leaves 0, 1025 leaves 1 and 1200
    // leaves 1200 - 936 - 88 = 176.
    uint64_t capacity, free_after;
  } cases[] = {{1024, 0}, {1025, 1}, {1200, 176}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.capacity);
    // The block is unmapped at the end of each pass while the command buffer still refers to it.
    // Nothing may be recorded until the next add, and nothing after the loop either.
    nct::guarded_block m(c.capacity, 0xAB);
    g.add(m.addr(), m.size());
    // Size and use describe only the memory added last: every add starts again at 0 bytes used and
    // does not add up capacities.
    EXPECT_EQ(g.cb("GetCommandMemorySize"), c.capacity);
    EXPECT_EQ(g.cb("GetCommandMemoryUsed"), 0u);
    g.cb("BeginRecording");
    EXPECT_EQ(g.cb("IsRecording"), 1u);
    g.cb("UpdateUniformBuffer", {0, 0, 0, 776, 0});  // 856 bytes: used 936
    EXPECT_EQ(g.cb("GetCommandMemoryUsed"), 936u);
    EXPECT_EQ(g.cb("GetCommandMemoryFree"), c.free_after);
    // The handle is the place of the first barrier, even where the end record (936 + 80 + 88 =
    // 1104) no longer fits 1024 or 1025 bytes and goes to a host chunk.
    EXPECT_EQ(g.cb("EndRecording"), m.addr());
    EXPECT_EQ(g.cb("IsRecording"), 0u);
  }

  // Memory from a pool without a record is refused, not read through a null pointer.
  stderr_capture cap;
  const uint64_t size_before = g.cb("GetCommandMemorySize");
  // This pool object exists but its first word, the record pointer, is null; the next call passes
  // no pool object at all. Both must leave the current memory as it was.
  g.cb("AddCommandMemory", {g.mem.put<uint64_t>({0}), 0, 4096});
  g.cb("AddCommandMemory", {0, 0, 4096});
  EXPECT_EQ(g.cb("GetCommandMemorySize"), size_before);
  EXPECT_EQ(count_of(cap.stop(), "without a record; ignored"), 2);

  g.cb("Finalize");
  // Finalize clears the object's first word, by which its host record is found.
  EXPECT_EQ(nct::r64(obj), 0u);
  g.cb("Finalize");  // a second Finalize finds no record
}

// A record that exactly fills the memory stays there; 8 bytes more and it
// goes whole to the next memory, behind a jump.
TEST(CommandMemory, ARecordThatExactlyFitsStaysAndOneStepMoreMovesWhole) {
  // A payload of 776 makes a record of 856 bytes: 80 for the barrier + 856 + 88 held back = 1024,
  // an exact fit. With 784 the sum is 1032 and the record has to move.
  struct {
    uint64_t payload;
    bool fits;
  } cases[] = {{776, true}, {784, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.payload);
    nct::game g;
    nct::guarded_block m(1024, 0xAB);
    g.new_cmdbuf();
    g.add(m.addr(), m.size());
    g.cb("BeginRecording");
    g.cb("UpdateUniformBuffer", {0xA000, 0, 0, c.payload, 0});
    // In the fitting case this draw is the one that overflows: 936 + 80 + 88 = 1104 is more than
    // 1024. So both cases contain one jump, at different places.
    g.cb("DrawArrays", {4, 0, 3});
    const uint64_t handle = g.cb("EndRecording");
    EXPECT_EQ(handle, m.addr());
    std::vector<nct::seen_record> got;
    std::string why;
    int jumps = 0;
    ASSERT_TRUE(nct::walk(handle, memories_of({&m}, g.cmdbuf), &got, &why, &jumps)) << why;
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].op, 48u);
    EXPECT_EQ(got[1].op, 37u);
    EXPECT_EQ(jumps, 1);
    // A list continues in a chunk without a new barrier, so the first record behind the jump lies
    // at the chunk's first data byte.
    const uint64_t chunk = reinterpret_cast<uint64_t>(cmd_chunk_data(cmdbuf_of(g.cmdbuf)->chunks));
    if (c.fits) {
      EXPECT_EQ(got[0].addr, m.addr() + 80);
      EXPECT_EQ(got[1].addr, chunk) << "the draw went behind a jump";
    } else {
      EXPECT_EQ(got[0].addr, chunk) << "the record went whole behind a jump";
      EXPECT_EQ(got[1].addr, chunk + got[0].size);
    }
    EXPECT_EQ(chunk_count(g.cmdbuf), 1);
    g.cb("Finalize");
  }
}

// Already the barrier of BeginRecording finds no memory. With no earlier record to leave from, no
// jump is written, and the chunk's start itself becomes the handle.
TEST(CommandMemory, NoMemoryAtAllStartsAHostChunkWithoutAJump) {
  nct::game g;
  g.new_cmdbuf();
  stderr_capture cap;
  g.cb("BeginRecording");
  g.cb("DrawArrays", {4, 0, 3});
  const uint64_t handle = g.cb("EndRecording");
  const std::string log = cap.stop();
  cmd_chunk *c = cmdbuf_of(g.cmdbuf)->chunks;
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->next, nullptr);
  EXPECT_EQ(c->capacity, 262144u);
  EXPECT_EQ(handle, reinterpret_cast<uint64_t>(cmd_chunk_data(c)));
  char line[160];
  snprintf(line, sizeof line,
           "[nvn] command buffer %llx: a list outgrew its command memory, 256 KB more in host memory\n",
           static_cast<unsigned long long>(g.cmdbuf));
  // One line only: the barrier, the draw and the end record share the one chunk of 262144 bytes.
  EXPECT_EQ(count_of(log, line), 1) << log;
  std::vector<nct::seen_record> got;
  std::string why;
  int jumps = 0;
  // No game memory is given to the walker, so every record has to lie in a host chunk.
  ASSERT_TRUE(nct::walk(handle, memories_of({}, g.cmdbuf), &got, &why, &jumps)) << why;
  EXPECT_EQ(jumps, 0);
  ASSERT_EQ(got.size(), 1u);
  g.cb("Finalize");
}

TEST(CommandMemory, ARecordLargerThanAChunkGetsAChunkOfItsOwnSize) {
  nct::game g;
  nct::guarded_block m(4096, 0xAB);
  std::vector<uint8_t> data(300000);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7 + 1);
  g.new_cmdbuf();
  g.add(m.addr(), m.size());
  stderr_capture cap;
  g.cb("BeginRecording");
  g.cb("UpdateUniformBuffer", {0xA000, 0, 0, data.size(), reinterpret_cast<uint64_t>(data.data())});
  const uint64_t handle = g.cb("EndRecording");
  const std::string log = cap.stop();
  // 300000 is a multiple of 8, so the record is 300080 bytes. Its chunk has 88 more, 300168, which
  // the log shows as 293 KB.
  const uint64_t size = (300000 + 87) & ~7ull;
  std::set<uint64_t> caps;
  for (cmd_chunk *c = cmdbuf_of(g.cmdbuf)->chunks; c; c = c->next) caps.insert(c->capacity);
  // The end record no longer fits behind the big one: it takes a chunk of the usual size.
  EXPECT_EQ(caps, (std::set<uint64_t>{size + 88, 262144}));
  // Two chunks, two lines: behind the big record only the 88 bytes held back remain, enough for a
  // jump to the second chunk but not for the end record and a new reserve.
  EXPECT_EQ(count_of(log, "KB more in host memory"), 2);
  EXPECT_EQ(count_of(log, ", " + std::to_string((size + 88) >> 10) + " KB more in host memory\n"), 1);
  std::vector<nct::seen_record> got;
  std::string why;
  ASSERT_TRUE(nct::walk(handle, memories_of({&m}, g.cmdbuf), &got, &why)) << why;
  ASSERT_EQ(got.size(), 1u);
  // The payload is compared with the full source, so bytes lost or moved anywhere in the 300000
  // are noticed, not just at the ends.
  EXPECT_EQ(std::vector<uint8_t>(got[0].payload.begin(), got[0].payload.begin() + 300000), data);
  g.cb("Finalize");
}

// The game's memory callback: asked with the object, event 0, the size wanted
// and its data; what it adds receives the record behind a jump; too little
// or nothing leads to a host chunk. Whatever it leaves in the argument
// registers, the record keeps the entry's arguments.
TEST(CommandMemory, TheMemoryCallbackIsAskedFirst) {
  // The record needs 88 + 88 = 176 bytes. 176 takes it, but the end record then overflows again
  // into a chunk, hence two jumps; 256 also holds the end record (88 + 80 + 88). 100 is too small
  // for the record yet has room for a jump, so the list passes through it to a chunk. 40 cannot
  // hold even a jump and is skipped, and 0 adds nothing: one jump straight to the chunk.
  struct {
    uint64_t adds;  // 0: nothing
    bool chunk;
    int jumps;
  } cases[] = {{0, true, 1}, {176, true, 2}, {256, false, 1}, {100, true, 2}, {40, true, 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.adds);
    nct::game g;
    // One byte less than the 256 that barrier, record and reserve need, so the depth range
    // overflows in every case. If nothing is to be added, `extra` is a one-byte block that the
    // script never offers.
    nct::guarded_block first(255, 0xAB), extra(c.adds ? c.adds : 1, 0xAB);
    // Zeroed memory matters here: the callback reads its step index and call count from the
    // script, and both must begin at 0.
    auto *script = static_cast<ncg_script *>(calloc(1, sizeof(ncg_script)));
    script->add_memory = g.proc("nvnCommandBufferAddCommandMemory");
    script->pool = g.pool;
    // A single step, so a second question from the end record gets no memory and has to be
    // answered by a host chunk.
    script->nsteps = 1;
    script->steps[0] = {extra.addr() - nct::POOL_BASE, c.adds};
    g.new_cmdbuf();
    g.cb("SetMemoryCallback", {nct::FN_CALLBACK});
    g.cb("SetMemoryCallbackData", {reinterpret_cast<uint64_t>(script)});
    g.add(first.addr(), first.size());
    g.cb("BeginRecording");
    EXPECT_EQ(script->ncalls, 0u);
    // 80 + 88 + 88 > 255: the depth range does not fit behind the barrier.
    call_v(g, "SetDepthRange", {}, {0.25f, 0.75f});
    // A copy, because the EndRecording call below fills the registers anew before everything has
    // been checked.
    const guest_context before = g.ctx;
    // One question per overflow: too small an addition does not make the runtime ask again for the
    // same record.
    ASSERT_EQ(script->ncalls, 1u);
    EXPECT_EQ(script->seen[0].x0, g.cmdbuf);
    EXPECT_EQ(script->seen[0].x1, 0u);
    EXPECT_EQ(script->seen[0].x2, 88u + 88u);
    EXPECT_EQ(script->seen[0].x3, reinterpret_cast<uint64_t>(script));
    // The callback left 0xDEAD0000 and following values in x0 to x7 and garbage in the V
    // registers. The runtime must put the caller's values back, or the record would be built from
    // the garbage.
    for (int i = 1; i < 8; i++) EXPECT_EQ(before.x[i], filler_x(i)) << "x" << i;
    EXPECT_EQ(before.v[0].f[0], 0.25f);
    EXPECT_EQ(before.v[1].f[0], 0.75f);
    const uint64_t handle = g.cb("EndRecording");
    EXPECT_EQ(handle, first.addr());
    EXPECT_EQ(chunk_count(g.cmdbuf) > 0, c.chunk);
    std::vector<nct::seen_record> got;
    std::string why;
    int jumps = 0;
    ASSERT_TRUE(nct::walk(handle, memories_of({&first, &extra}, g.cmdbuf), &got, &why, &jumps)) << why;
    EXPECT_EQ(jumps, c.jumps);
    ASSERT_EQ(got.size(), 1u);
    // The record has to match the original arguments although the callback ran while it was being
    // made.
    nct::want_record w = as_passed(22, {}, {0.25f, 0.75f});
    w.a[1] = 0;
    w.a[2] = 1;
    w.payload = bytes_of<float>({0.25f, 0.75f});
    EXPECT_EQ(nct::compare(got[0], w), "");
    if (c.adds >= 176) EXPECT_EQ(got[0].addr, extra.addr()) << "the record went to the memory the callback added";
    if (c.adds == 40) EXPECT_EQ(bytes_at(extra.addr(), 40), std::vector<uint8_t>(40, 0xAB)) << "too small for a jump: untouched";
    g.cb("Finalize");
    free(script);
  }
}

// A chunk is taken with the memory added last as its tag; adding that memory
// again frees it for later overflows, which take the newest free chunk that
// is large enough.
TEST(CommandMemory, AddingMemoryAgainFreesItsChunksForReuse) {
  nct::game g;
  // Too small for any record of 1000 payload bytes (80 + 1080 + 88 is over 500), so each list made
  // below overflows into a chunk.
  nct::guarded_block m1(500, 0xAB), m2(500, 0xAB);
  g.new_cmdbuf();
  // Records one list with one update and returns where that record landed, which is the start of a
  // chunk. The list is walked at once, before a later call can reuse its memory.
  auto list = [&](uint64_t payload) {
    g.cb("BeginRecording");
    g.cb("UpdateUniformBuffer", {0, 0, 0, payload, 0});
    const uint64_t handle = g.cb("EndRecording");
    std::vector<nct::seen_record> got;
    std::string why;
    EXPECT_TRUE(nct::walk(handle, memories_of({&m1, &m2}, g.cmdbuf), &got, &why)) << why;
    return got.empty() ? 0 : got[0].addr;  // at the start of the chunk it overflowed into
  };
  stderr_capture cap;
  g.add(m1.addr(), m1.size());
  const uint64_t c1 = list(1000);
  // Adding m2 frees only chunks tagged m2. The first chunk is tagged m1 and its list may still be
  // in use, so the next overflow needs a new chunk.
  g.add(m2.addr(), m2.size());
  const uint64_t c2 = list(1000);
  EXPECT_NE(c1, c2) << "the first chunk is still in use";
  EXPECT_EQ(chunk_count(g.cmdbuf), 2);
  // Frees the first chunk alone; the second one still belongs to the list in m2.
  g.add(m1.addr(), m1.size());
  EXPECT_EQ(list(1000), c1);
  g.add(m2.addr(), m2.size());
  EXPECT_EQ(list(1000), c2);
  EXPECT_EQ(chunk_count(g.cmdbuf), 2);
  EXPECT_EQ(count_of(cap.stop(), "KB more in host memory"), 2) << "reused chunks log nothing";

  // Both free now: a small overflow takes the newest, a big one neither.
  g.add(m1.addr(), m1.size());
  g.add(m2.addr(), m2.size());
  EXPECT_EQ(list(1000), c2);
  g.add(m2.addr(), m2.size());
  // The record of 270080 bytes is larger than either free chunk of 262144, so a third chunk is
  // made. Its end record overflows once more but finds a free chunk, which is why the count stops
  // at 3.
  const uint64_t big = list(270000);
  EXPECT_NE(big, c1);
  EXPECT_NE(big, c2);
  EXPECT_EQ(chunk_count(g.cmdbuf), 3);
  g.cb("Finalize");
}

// A freed chunk takes a record only with the 88 bytes for a jump behind it
// to spare: a record that fills a 256 KiB chunk to exactly that reserve
// goes into it, one 8 bytes larger gets a chunk of its own.
TEST(CommandMemory, AFreedChunkIsReusedOnlyWithRoomForTheJumpBehindTheRecord) {
  nct::game g;
  nct::guarded_block m1(500, 0xAB);
  g.new_cmdbuf();
  auto list = [&](uint64_t payload) {
    g.cb("BeginRecording");
    g.cb("UpdateUniformBuffer", {0, 0, 0, payload, 0});
    const uint64_t handle = g.cb("EndRecording");
    std::vector<nct::seen_record> got;
    std::string why;
    EXPECT_TRUE(nct::walk(handle, memories_of({&m1}, g.cmdbuf), &got, &why)) << why;
    return got.empty() ? 0 : got[0].addr;
  };
  stderr_capture cap;
  g.add(m1.addr(), m1.size());
  const uint64_t c1 = list(1000);
  ASSERT_EQ(chunk_count(g.cmdbuf), 1);
  ASSERT_EQ(cmdbuf_of(g.cmdbuf)->chunks->capacity, 262144u);
  // Record sizes are the payload plus the 80-byte header.
  g.add(m1.addr(), m1.size());
  // The payload of 261976 gives a record of 262056 bytes, and with the reserve of 88 that is
  // exactly 262144.
  EXPECT_EQ(list(262144 - 88 - 80), c1) << "the record and its reserve fill the chunk exactly";
  // Taken only now, because the end record of the full chunk needed another chunk; the next step
  // counts from here.
  const int chunks = chunk_count(g.cmdbuf);
  // Both chunks carry the tag m1, so this frees the two of them.
  g.add(m1.addr(), m1.size());
  // Eight bytes more need 262152, which no free chunk has. The end record can go to a freed chunk,
  // so the count rises by one only.
  const uint64_t bigger = list(262144 - 88 - 80 + 8);
  EXPECT_NE(bigger, c1);
  // Starts behind the head of the list, where the chunk just made for this record stands; the rest
  // are the older ones it must not have used.
  for (cmd_chunk *c = cmdbuf_of(g.cmdbuf)->chunks->next; c; c = c->next)
    EXPECT_NE(bigger, reinterpret_cast<uint64_t>(cmd_chunk_data(c))) << "a free chunk without the reserve was taken";
  EXPECT_EQ(chunk_count(g.cmdbuf), chunks + 1);
  cap.stop();
  g.cb("Finalize");
}

// Finalizing a command buffer frees every host chunk it took: the heap's
// bytes in use (AddressSanitizer's own count in the sanitizer tree).
TEST(CommandMemory, FinalizeFreesEveryChunk) {
  nct::game g;
  // Three different memories, so that no add frees the chunk of an earlier list and three chunks
  // are held at once.
  nct::guarded_block m1(500, 0xAB), m2(500, 0xAB), m3(500, 0xAB);
  g.new_cmdbuf();
  auto in_use = [] {
#if VELL_ASAN_HEAP
    // AddressSanitizer replaces malloc, so the C library's own statistics would not see these
    // allocations.
    return uint64_t(__sanitizer_get_current_allocated_bytes());
#else
    // Both counts are needed: the C library may serve blocks as large as a chunk by mmap, and
    // these appear in hblkhd, not in uordblks.
    const struct mallinfo2 mi = mallinfo2();
    return uint64_t(mi.uordblks + mi.hblkhd);
#endif
  };
  const uint64_t before = in_use();
  stderr_capture cap;
  for (nct::guarded_block *m : {&m1, &m2, &m3}) {
    g.add(m->addr(), m->size());
    g.cb("BeginRecording");
    g.cb("UpdateUniformBuffer", {0, 0, 0, 1000, 0});
    g.cb("EndRecording");
  }
  cap.stop();
  ASSERT_EQ(chunk_count(g.cmdbuf), 3);
  const uint64_t recorded = in_use();
  EXPECT_GE(recorded, before + 3 * 262144);
  g.cb("Finalize");
  // The allowance covers small allocations made meanwhile, such as the fixture's function names.
  // It is well below the 262144 bytes of a chunk, so even one chunk left behind fails the test.
  EXPECT_LT(in_use(), before + 65536) << "chunks left behind";
}

// Random command memories, callback behaviours and record sizes; the tests'
// own walker must find exactly the records made, in order, and every record
// inside memory the game gave or a host chunk.
TEST(CommandMemory, RandomMemoriesAndCallbacksKeepEveryListWalkable) {
  nct::game g;
  std::vector<uint8_t> source(700000);
  std::mt19937_64 fill(99);
  for (auto &b : source) b = static_cast<uint8_t>(fill());
  const uint64_t src = reinterpret_cast<uint64_t>(source.data());
  for (uint32_t seed = 1; seed <= 120; seed++) {
    SCOPED_TRACE(seed);
    // Each case has its own generator with the seed from the trace, so a failure can be repeated.
    // An additional rng() call anywhere in the loop changes all choices that follow it.
    std::mt19937_64 rng(seed);
    g.new_cmdbuf();
    auto *script = static_cast<ncg_script *>(calloc(1, sizeof(ncg_script)));
    script->add_memory = g.proc("nvnCommandBufferAddCommandMemory");
    script->pool = g.pool;
    std::vector<nct::guarded_block> blocks;
    // Room for one block per script step and the one the test may add itself, so the vector never
    // has to move its blocks.
    blocks.reserve(NCG_STEPS + 1);
    // Index into `blocks` of the memory a step adds, or -1 for a step that adds nothing.
    std::vector<int> step_block(NCG_STEPS, -1);
    script->nsteps = NCG_STEPS;
    for (int i = 0; i < NCG_STEPS; i++) {
      const uint64_t kind = rng() % 8;
      // Of eight kinds, two add nothing, one adds 8 to 79 bytes, too few for an 80-byte jump, and
      // five add 88 to 6087 bytes.
      const uint64_t size = kind < 2 ? 0 : kind == 2 ? 8 + rng() % 72 : 88 + rng() % 6000;
      // The script came zeroed from calloc, so a skipped step has size 0 and the callback adds
      // nothing.
      if (!size) continue;
      step_block[i] = static_cast<int>(blocks.size());
      blocks.emplace_back(size, 0xAB);
      script->steps[i] = {blocks.back().addr() - nct::POOL_BASE, size};
    }
    std::vector<int> used_blocks;  // memories that only lists already checked use
    // One case in four has no callback and overflows straight into host chunks.
    if (rng() % 4) {
      g.cb("SetMemoryCallback", {nct::FN_CALLBACK});
      g.cb("SetMemoryCallbackData", {reinterpret_cast<uint64_t>(script)});
    }
    // One case in three starts without memory, so that its first barrier already has to look for
    // some.
    if (rng() % 3) {
      used_blocks.push_back(static_cast<int>(blocks.size()));
      blocks.emplace_back(88 + rng() % 4000, 0xAB);
      g.add(blocks.back().addr(), blocks.back().size());
    }
    // Collected after the last block was made, since these are pointers into the vector. All
    // blocks are given to the walker, whether or not the script has offered them yet.
    std::vector<const nct::guarded_block *> all;
    for (const auto &b : blocks) all.push_back(&b);
    const int lists = 1 + static_cast<int>(rng() % 3);
    for (int l = 0; l < lists; l++) {
      // script->next tells how many steps the callback has used up. Their memories served lists
      // that were already walked, so from here on they may be overwritten.
      for (uint32_t i = 0; i < script->next && i < NCG_STEPS; i++)
        if (step_block[i] >= 0 && std::find(used_blocks.begin(), used_blocks.end(), step_block[i]) == used_blocks.end())
          used_blocks.push_back(step_block[i]);
      // The first list is left out because nothing has been checked before it. The memory added
      // here is chosen among checked ones only, or a list still to be walked could be destroyed.
      if (l > 0 && !used_blocks.empty() && rng() % 2) {
        const auto &b = blocks[static_cast<size_t>(used_blocks[rng() % used_blocks.size()])];
        g.add(b.addr(), b.size());  // memory of a list already checked: its chunks are freed
      }
      g.cb("BeginRecording");
      std::vector<nct::want_record> want;
      const int n = 1 + static_cast<int>(rng() % 60);
      for (int i = 0; i < n; i++) {
        switch (rng() % 5) {
          case 0: {
            // About one update in fifty has 262100 to 302099 bytes, around and above the usual
            // chunk size. The others have 0 to 2999, with lengths that need padding and the empty
            // payload among them.
            const uint64_t size = rng() % 50 == 0 ? 262100 + rng() % 40000 : rng() % 3000;
            // Chosen so that `size` bytes from here stay inside the source.
            const uint64_t from = src + rng() % (source.size() - size);
            const std::vector<uint64_t> x = {0x7100000000ull + rng() % 0x1000, 0x10000, 0x40, size, from};
            call_v(g, "UpdateUniformBuffer", x, {});
            want.push_back(as_passed(48, x, {}));
            want.back().payload = bytes_at(from, size);
            break;
          }
          case 1: {
            const std::vector<uint64_t> x = {rng() % 8, rng() % 1000, rng() % 100000};
            call_v(g, "DrawArrays", x, {});
            want.push_back(as_passed(37, x, {}));
            want.back().a[4] = 0;
            want.back().a[5] = 1;
            break;
          }
          case 2: {
            const std::vector<float> v = {static_cast<float>(rng() % 1000) / 1000.0f, 1.0f};
            call_v(g, "SetDepthRange", {}, v);
            want.push_back(as_passed(22, {}, v));
            want.back().a[1] = 0;
            want.back().a[2] = 1;
            want.back().payload = bytes_of<float>({v[0], v[1]});
            break;
          }
          case 3: {
            // Up to five handles, read from any byte offset; a count of 0 must give a record
            // without payload.
            const uint64_t count = rng() % 6, from = src + rng() % 1000;
            call_v(g, "CallCommands", {count, from}, {});
            want.push_back(as_passed(2, {count, from}, {}));
            want.back().payload = bytes_at(from, count * 8);
            break;
          }
          default: {
            const std::vector<uint64_t> x = {rng() % 16, 0x7200000000ull + rng() % 0x100000, rng() % 0x10000};
            call_v(g, "BindVertexBuffer", x, {});
            want.push_back(as_passed(12, x, {}));
            want.back().a[2] = 1;
            want.back().payload = bytes_of<uint64_t>({x[1], x[2]});
            break;
          }
        }
      }
      const uint64_t handle = g.cb("EndRecording");
      std::vector<nct::seen_record> got;
      std::string why;
      ASSERT_TRUE(nct::walk(handle, memories_of(all, g.cmdbuf), &got, &why)) << "list " << l << ": " << why;
      // A lost record or one seen twice after a jump changes the count; the comparison below then
      // fixes the order and contents.
      ASSERT_EQ(got.size(), want.size()) << "list " << l;
      for (size_t i = 0; i < want.size(); i++) ASSERT_EQ(nct::compare(got[i], want[i]), "") << "list " << l << " record " << i;
    }
    g.cb("Finalize");
    EXPECT_EQ(nct::r64(g.cmdbuf), 0u);
    // Freed after Finalize, since until then the command buffer holds this address as its callback
    // data.
    free(script);
  }
}

// The 144 command-buffer functions, as the game asks for them.
const char *const k_memory_entries[] = {
    "Initialize", "Finalize", "AddCommandMemory", "GetCommandMemorySize", "GetCommandMemoryUsed",
    "GetCommandMemoryFree", "GetControlMemorySize", "GetControlMemoryUsed", "GetControlMemoryFree",
    "SetMemoryCallback", "GetMemoryCallback", "SetMemoryCallbackData", "GetMemoryCallbackData", "BeginRecording",
    "EndRecording", "IsRecording"};
const char *const k_recording_entries[] = {
    "BindProgram", "BindBlendState", "BindChannelMaskState", "BindColorState", "BindDepthStencilState",
    "BindMultisampleState", "BindPolygonState", "BindVertexAttribState", "BindVertexStreamState",
    "BindVertexBuffers", "BindVertexBuffer", "BindUniformBuffers", "BindUniformBuffer", "BindStorageBuffers",
    "BindStorageBuffer", "BindTextures", "BindTexture", "BindSeparateTextures", "BindSeparateTexture", "BindImages",
    "BindImage", "SetTexturePool", "SetSamplerPool", "SetRenderTargets", "SetViewports", "SetViewport",
    "SetScissors", "SetScissor", "SetDepthRanges", "SetDepthRange", "SetBlendColor", "SetStencilRef",
    "SetStencilMask", "SetStencilValueMask", "SetPrimitiveRestart", "SetAlphaRef", "SetDepthBounds",
    "SetPolygonOffsetClamp", "SetLineWidth", "SetPointSize", "SetSampleMask", "SetRenderEnable",
    "SetCopyRowStride", "SetCopyImageStride", "ClearColor", "ClearColori", "ClearColorui", "DiscardColor",
    "ClearDepthStencil", "ClearTexture", "ClearTexturei", "ClearTextureui", "ClearBuffer", "DrawArrays",
    "DrawArraysInstanced", "DrawElements", "DrawElementsBaseVertex", "DrawElementsInstanced",
    "DrawArraysIndirect", "DrawElementsIndirect", "DispatchCompute", "DispatchComputeIndirect",
    "CopyBufferToBuffer", "CopyBufferToTexture", "CopyTextureToBuffer", "CopyTextureToTexture", "Downsample",
    "DownsampleTextureView", "UpdateUniformBuffer", "FenceSync", "WaitSync", "Barrier", "SignalEvent",
    "WaitEvent", "ReportCounter", "CallCommands", "CopyCommands"};
const char *const k_getters[] = {"GetCopyRowStride", "GetCopyImageStride"};
// Entries that are present but record nothing. Both tests below use the list: an entry that begins
// to record moves to k_recording_entries and needs a row in the recording table.
const char *const k_noops[] = {
    "SetDebugLabel", "AddControlMemory", "SetCommandMemoryCallbackEnabled", "BindSeparateSamplers",
    "BindSeparateSampler", "BindTransformFeedbackBuffers", "BindTransformFeedbackBuffer",
    "BindCoverageModulationTable", "SetRenderEnableConditional", "SetDepthClamp", "SetRasterizerDiscard",
    "SetConservativeRasterEnable", "SetConservativeRasterDilate", "SetSubpixelPrecisionBias",
    "SetViewportSwizzles", "SetStencilCullCriteria", "SetColorReductionEnable", "SetColorReductionThresholds",
    "SetTiledCacheAction", "SetTiledCacheTileSize", "SetShaderScratchMemory", "SetPatchSize",
    "SetInnerTessellationLevels", "SetOuterTessellationLevels", "SetProgramSubroutines", "SaveZCullData",
    "RestoreZCullData", "DiscardDepthStencil", "MultiDrawArraysIndirectCount", "MultiDrawElementsIndirectCount",
    "DrawTransformFeedback", "DrawTexture", "BeginTransformFeedback", "EndTransformFeedback",
    "PauseTransformFeedback", "ResumeTransformFeedback", "TiledDownsample", "TiledDownsampleTextureView",
    "ResolveDepthBuffer", "ReportValue", "ResetCounter", "InsertDebugMarker", "InsertDebugMarkerDynamic",
    "InsertDebugMarkerStatic", "PushDebugGroup", "PushDebugGroupDynamic", "PushDebugGroupStatic", "PopDebugGroup",
    "PopDebugGroupId"};

// Follows each name from the loader to its stub, from the stub to its slot and from the slot to
// the host function, and requires a different function for each name.
TEST(CommandBufferNames, EveryNameResolvesToItsOwnFunction) {
  nct::game g;
  std::vector<std::string> names;
  for (const char *n : k_memory_entries) names.push_back(n);
  for (const char *n : k_recording_entries) names.push_back(n);
  for (const char *n : k_getters) names.push_back(n);
  for (const char *n : k_noops) names.push_back(n);
  // Guards the lists themselves: a name dropped from one of them would otherwise just go untested.
  ASSERT_EQ(names.size(), 144u);
  std::set<guest_fn> fns;
  for (const std::string &n : names) {
    const std::string full = "nvnCommandBuffer" + n;
    SCOPED_TRACE(full);
    const uint64_t stub = g.proc(full);
    // Checks that the address lies in the same 1 MiB region as the stub base before the slot index
    // is computed from it.
    ASSERT_EQ(stub >> 20, GUEST_HLE_STUB_BASE >> 20);
    // Stubs stand at a fixed stride, so the distance from the base divided by the stride is the
    // slot index.
    const hle_slot *slot = hle_slot_at(static_cast<uint32_t>((stub - GUEST_HLE_STUB_BASE) / GUEST_HLE_STUB_STRIDE));
    ASSERT_NE(slot, nullptr);
    EXPECT_STREQ(slot->name, full.c_str());
    // Looks the function up by its plain exported name. This needs C linkage and a test binary
    // that puts its symbols in the dynamic table; otherwise dlsym returns null and the test stops
    // here.
    void *own = dlsym(RTLD_DEFAULT, ("hle_" + full).c_str());
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(reinterpret_cast<void *>(slot->fn), own);
    EXPECT_NE(slot->fn, hle_unimplemented);
    fns.insert(slot->fn);
  }
  // The no-ops count too, so a linker set to merge identical functions would make this fail.
  EXPECT_EQ(fns.size(), names.size()) << "every name has a function of its own";
}

// Calls the no-op entries inside an open list. The two stride getters are checked by
// CopyStridesAreSharedAndResetAtReboot.
TEST(CommandBufferNames, NoOpsAndGettersRecordNothingAndLeaveX0) {
  nct::game g;
  nct::guarded_block m(4096, 0xAB);
  g.new_cmdbuf();
  g.add(m.addr(), m.size());
  g.cb("BeginRecording");
  const uint64_t used = g.cb("GetCommandMemoryUsed");
  for (const char *n : k_noops) {
    SCOPED_TRACE(n);
    g.ctx.x[0] = g.cmdbuf;
    for (int i = 1; i < 8; i++) g.ctx.x[i] = 0x7000777000ull + static_cast<uint64_t>(i);
    ncg_target = g.proc(std::string("nvnCommandBuffer") + n);
    ncg_invoke(&g.ctx);
    // x0 still holds the object that was passed, so a no-op must not write a return value either.
    EXPECT_EQ(g.ctx.x[0], g.cmdbuf);
  }
  EXPECT_EQ(g.cb("GetCommandMemoryUsed"), used);
  // Looks past the counted bytes as well: an entry could write a record there without adding it to
  // the memory used.
  EXPECT_EQ(bytes_at(m.addr() + used, 256), std::vector<uint8_t>(256, 0xAB));
  g.cb("Finalize");
}

}  // namespace
